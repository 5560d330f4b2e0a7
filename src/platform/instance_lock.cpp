#include "platform/instance_lock.h"

// The Windows side is in win/win_instance_lock.cpp.
#if !defined(_WIN32)

#include "platform/locked_file.h"

#include <cerrno>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace tarnix::platform {

InstanceLock::Result InstanceLock::tryHold(const std::string& note) {
    if (m_fd >= 0)
        return Result::Held;
    m_error.clear();
    const int fd = ::open(m_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        m_error = locked_file::errnoText(errno);
        return Result::Failed;
    }
    int rc;
    do {
        rc = ::flock(fd, LOCK_EX | LOCK_NB);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        const int err = errno;
        ::close(fd);
        if (err == EWOULDBLOCK)
            return Result::HeldByAnother;
        m_error = locked_file::errnoText(err);
        return Result::Failed;
    }
    m_fd = fd;
    // The note is for people only; a note that cannot be written takes nothing from the lock.
    if (::ftruncate(fd, 0) == 0) {
        for (std::size_t done = 0; done < note.size();) {
            const ssize_t n = ::pwrite(fd, note.data() + done, note.size() - done, off_t(done));
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                break;
            done += std::size_t(n);
        }
    }
    return Result::Held;
}

void InstanceLock::release() {
    if (m_fd < 0)
        return;
    ::close(m_fd); // also lets go of the lock
    m_fd = -1;
}

} // namespace tarnix::platform

#endif // !_WIN32
