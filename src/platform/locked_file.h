#pragma once
// Small pieces for the data files that several processes share on this machine (the registry
// stand-in, the record of started processes): an exclusive lock on a companion "<file>.lock" and a
// free name to set an unreadable file aside under. They are replaced whole through
// replaceFileDurably (platform/durable_file.h), under the lock.
#include <chrono>
#include <string>

namespace tarnix::platform::locked_file {

// Holds the exclusive lock on "<file>.lock" for one operation. The lock dies with its process,
// so a killed holder never blocks the others.
class FileLock {
public:
    FileLock(const std::string& path, std::chrono::milliseconds timeout);
    ~FileLock();
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;
    bool locked() const { return m_locked; }
    const std::string& error() const { return m_error; }

private:
    int m_fd = -1;
    bool m_locked = false;
    std::string m_error;
};

// "<file>.corrupt-<local time>-<pid>", with a number added while that name is taken.
std::string asideName(const std::string& path);

std::string errnoText(int err);

} // namespace tarnix::platform::locked_file
