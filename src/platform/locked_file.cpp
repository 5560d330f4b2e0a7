/*
 * Provides the exclusive lock around a data file and the name under which a damaged one is set
 * aside. The lock is tried in the constructor and ends with the object, so a caller has to check
 * locked() before touching the data. On Windows the same functions are plain substitutes that lock
 * nothing.
 */
#include "platform/locked_file.h"

// This machine only; the Windows build keeps its data in the registry.
#if !defined(_WIN32)

#include <cerrno>
#include <cstring>
#include <ctime>
#include <thread>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tarnix::platform::locked_file {

std::string errnoText(int err) {
    return std::string(std::strerror(err));
}

FileLock::FileLock(const std::string& path, std::chrono::milliseconds timeout) {
    // A companion file is locked because the data file may be replaced by a rename, which would
    // leave a lock on the old file.
    m_fd = ::open((path + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (m_fd < 0) {
        m_error = errnoText(errno);
        return;
    }
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (int attempt = 0; attempt < 100000; ++attempt) {
        if (::flock(m_fd, LOCK_EX | LOCK_NB) == 0) {
            m_locked = true;
            return;
        }
        // Only a busy lock or a signal is worth another try.
        if (errno != EWOULDBLOCK && errno != EINTR) {
            m_error = errnoText(errno);
            return;
        }
        // Checked after the attempt, so a timeout of zero still tries once.
        if (std::chrono::steady_clock::now() >= deadline)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    m_error = "the file is locked by another process";
}

FileLock::~FileLock() {
    if (m_fd >= 0)
        ::close(m_fd); // also releases the lock
}

std::string asideName(const std::string& path) {
    char stamp[32];
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &tm);
    const std::string base = path + ".corrupt-" + stamp + "-" + std::to_string(::getpid());
    std::string candidate = base;
    struct stat st {};
    // lstat also sees a dangling link as taken. A second file set aside by one process within the
    // same second gets "-1" added.
    for (int i = 1; i < 1000 && ::lstat(candidate.c_str(), &st) == 0; ++i)
        candidate = base + "-" + std::to_string(i);
    return candidate;
}

} // namespace tarnix::platform::locked_file

#else

namespace tarnix::platform::locked_file {

std::string errnoText(int err) {
    return "error " + std::to_string(err);
}
FileLock::FileLock(const std::string&, std::chrono::milliseconds)
    : m_error("not on this system") {}
FileLock::~FileLock() = default;
std::string asideName(const std::string& path) {
    return path + ".corrupt";
}

} // namespace tarnix::platform::locked_file

#endif // !_WIN32
