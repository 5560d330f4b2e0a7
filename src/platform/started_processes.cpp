#include "platform/started_processes.h"

#include "platform/command_log.h"

#include <algorithm>
#include <mutex>
#include <utility>

namespace tarnix::platform {

namespace {

struct Registered {
    std::mutex mutex;
    std::vector<std::pair<std::string, std::int64_t>> entries; // commandName, pid
};

Registered& registered()
{
    static Registered r;
    return r;
}

} // namespace

StartedProcesses& StartedProcesses::instance()
{
    static StartedProcesses processes;
    return processes;
}

void StartedProcesses::add(const std::string& imageName, std::int64_t pid)
{
    auto& r = registered();
    std::lock_guard lock(r.mutex);
    // A pid is reused by the system only after the process ended, so the newest entry wins.
    std::erase_if(r.entries, [pid](const auto& e) { return e.second == pid; });
    r.entries.emplace_back(commandName(imageName), pid);
}

void StartedProcesses::remove(std::int64_t pid)
{
    auto& r = registered();
    std::lock_guard lock(r.mutex);
    std::erase_if(r.entries, [pid](const auto& e) { return e.second == pid; });
}

std::vector<std::int64_t> StartedProcesses::pidsOf(const std::string& imageName) const
{
    auto& r = registered();
    const std::string name = commandName(imageName);
    std::lock_guard lock(r.mutex);
    std::vector<std::int64_t> pids;
    for (const auto& [n, pid] : r.entries)
        if (n == name)
            pids.push_back(pid);
    return pids;
}

bool StartedProcesses::contains(std::int64_t pid) const
{
    auto& r = registered();
    std::lock_guard lock(r.mutex);
    return std::any_of(r.entries.begin(), r.entries.end(), [pid](const auto& e) { return e.second == pid; });
}

} // namespace tarnix::platform
