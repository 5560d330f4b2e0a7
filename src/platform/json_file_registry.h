#pragma once
// This machine's stand-in for HKCU: the values live in one JSON file ("registry.json" in the data
// folder). Every operation re-reads the file under an exclusive lock on a companion lock file, so a
// second process sees a write at once; a write replaces the file atomically (temporary file, fsync,
// rename), so a process killed mid-write leaves the previous or the new content, never a torn one.
// A file that does not decode is renamed aside and reported, never silently emptied. Key and value
// names compare case-insensitively, as in the Windows registry. Thread-safe and process-safe.
#include "platform/registry.h"

#include <chrono>
#include <string>

namespace tarnix::platform {

class JsonFileRegistry : public Registry {
public:
    explicit JsonFileRegistry(std::string path,
                              std::chrono::milliseconds lockTimeout = std::chrono::milliseconds(10000));

    std::optional<RegistryValue> read(const std::string& key, const std::string& name,
                                      RegistryResult* error = nullptr) override;
    RegistryResult write(const std::string& key, const std::string& name,
                         const RegistryValue& value) override;
    RegistryResult remove(const std::string& key, const std::string& name) override;
    bool exists(const std::string& key, const std::string& name) override;

    const std::string& path() const { return m_path; }

private:
    std::string m_path;
    std::chrono::milliseconds m_lockTimeout;
};

} // namespace tarnix::platform
