#pragma once
// The lock that keeps one program per data folder: an exclusive lock on an open file, which the
// operating system lets go of when its holder ends, however it ends (a kill, a crash, a power cut).
// Advisory flock() here, a file opened without write sharing on Windows. What the file holds is
// never read: whatever a crash, a restore or another machine left in it, only a live holder blocks.
#include <string>
#include <utility>

namespace tarnix::platform {

class InstanceLock {
public:
    enum class Result { Held, HeldByAnother, Failed };

    explicit InstanceLock(std::string path)
        : m_path(std::move(path)) {}
    ~InstanceLock() { release(); }
    InstanceLock(const InstanceLock&) = delete;
    InstanceLock& operator=(const InstanceLock&) = delete;

    // Takes the lock without waiting; once held, the file's content is replaced by note (for people
    // who look: which process holds it). Held again at once when this object already holds it.
    Result tryHold(const std::string& note);
    void release();
    bool held() const {
#if defined(_WIN32)
        return m_file != nullptr;
#else
        return m_fd >= 0;
#endif
    }
    const std::string& path() const {
        return m_path;
    }
    // Why the last tryHold failed.
    const std::string& error() const {
        return m_error;
    }

private:
    std::string m_path;
    std::string m_error;
#if defined(_WIN32)
    void* m_file = nullptr;
#else
    int m_fd = -1;
#endif
};

} // namespace tarnix::platform
