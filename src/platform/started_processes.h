#pragma once
// The core processes this program started. On this machine nothing is ever killed by image name:
// the stand-in of "taskkill /F /IM xray.exe" ends only the processes registered here. Thread-safe.
#include <cstdint>
#include <string>
#include <vector>

namespace tarnix::platform {

class StartedProcesses {
public:
    static StartedProcesses& instance();
    // imageName: the executable's file name as taskkill would see it, e.g. "xray.exe" (compared
    // case-insensitively, with or without ".exe").
    void add(const std::string& imageName, std::int64_t pid);
    void remove(std::int64_t pid);
    std::vector<std::int64_t> pidsOf(const std::string& imageName) const;
    bool contains(std::int64_t pid) const;
};

} // namespace tarnix::platform
