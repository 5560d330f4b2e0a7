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
        if (errno != EWOULDBLOCK && errno != EINTR) {
            m_error = errnoText(errno);
            return;
        }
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

std::string replaceFile(const std::string& path, const std::string& text) {
    // The lock serialises writers, so one temporary name is enough; a leftover from a killed
    // writer is simply overwritten.
    const std::string tmp = path + ".tmp";
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0)
        return "Cannot write " + tmp + ": " + errnoText(errno);
    std::string failure;
    for (std::size_t done = 0; failure.empty() && done < text.size();) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            failure = "Cannot write " + tmp + ": " + errnoText(errno);
        else
            done += std::size_t(n);
    }
    if (failure.empty() && ::fsync(fd) != 0)
        failure = "Cannot flush " + tmp + ": " + errnoText(errno);
    ::close(fd);
    if (failure.empty() && ::rename(tmp.c_str(), path.c_str()) != 0)
        failure = "Cannot replace " + path + ": " + errnoText(errno);
    if (!failure.empty()) {
        ::unlink(tmp.c_str());
        return failure;
    }
    const auto slash = path.find_last_of('/');
    const std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
    const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
        ::fsync(dfd);
        ::close(dfd);
    }
    return {};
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
std::string replaceFile(const std::string&, const std::string&) {
    return "not on this system";
}
std::string asideName(const std::string& path) {
    return path + ".corrupt";
}

} // namespace tarnix::platform::locked_file

#endif // !_WIN32
