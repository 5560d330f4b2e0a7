#include "platform/instance_lock.h"

#include "platform/durable_file.h"

namespace tarnix::platform {

InstanceLock::Result InstanceLock::tryHold(const std::string& note) {
    if (held())
        return Result::Held;
    m_error.clear();
    Handle handle = kNone;
    std::string why;
    switch (openLocked(m_path, &handle, &why)) {
    case Open::Locked:
        return holdAt(handle, Place::File, m_path, note);
    case Open::Busy:
        return Result::HeldByAnother;
    case Open::Unusable:
        break;
    }
    m_error = pathText(m_path) + ": " + why;
    const std::filesystem::path fallback = m_fallback ? m_fallback() : std::filesystem::path();
    if (fallback.empty())
        return Result::Failed;
    Handle guard = kNone;
    switch (openLocked(fallback, &guard, &why)) {
    case Open::Locked:
        break;
    case Open::Busy:
        return Result::HeldByAnother;
    case Open::Unusable:
        m_error += "; " + pathText(fallback) + ": " + why;
        return Result::Failed;
    }
    // Every start that cannot use the file comes here one at a time, so only one replaces it; the
    // file may have been mended or replaced by the one before.
    for (int attempt = 0; attempt < 2; ++attempt) {
        switch (openLocked(m_path, &handle, &why)) {
        case Open::Locked:
            close(guard);
            return holdAt(handle, attempt == 0 ? Place::File : Place::ReplacedFile, m_path, note);
        case Open::Busy:
            close(guard);
            return Result::HeldByAnother;
        case Open::Unusable:
            break;
        }
        // The data folder is the user's: what stands in the lock's place is a leftover.
        if (attempt == 0 && !removeUnusable(m_path))
            break;
    }
    return holdAt(guard, Place::Fallback, fallback, note);
}

InstanceLock::Result InstanceLock::holdAt(Handle handle, Place place, const std::filesystem::path& where,
                                          const std::string& note) {
    m_handle = handle;
    m_place = place;
    m_heldPath = where;
    // The note is for people only; a note that cannot be written takes nothing from the lock.
    writeNote(handle, note);
    return Result::Held;
}

void InstanceLock::release() {
    if (!held())
        return;
    close(m_handle); // also lets go of the lock
    m_handle = kNone;
    m_place = Place::None;
    m_heldPath.clear();
}

} // namespace tarnix::platform

// The Windows side is in win/win_instance_lock.cpp.
#if !defined(_WIN32)

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tarnix::platform {

InstanceLock::Open InstanceLock::openLocked(const std::filesystem::path& path, Handle* handle,
                                            std::string* why) {
    // Never through a link: the lock is the data folder's own file.
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        *why = std::strerror(errno);
        return Open::Unusable;
    }
    int rc;
    do {
        rc = ::flock(fd, LOCK_EX | LOCK_NB);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        const int err = errno;
        ::close(fd);
        if (err == EWOULDBLOCK)
            return Open::Busy;
        *why = std::strerror(err);
        return Open::Unusable;
    }
    *handle = fd;
    return Open::Locked;
}

bool InstanceLock::removeUnusable(const std::filesystem::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0)
        return errno == ENOENT;
    // A folder only when it is empty: what a person put in it stays.
    if (S_ISDIR(st.st_mode))
        return ::rmdir(path.c_str()) == 0;
    return ::unlink(path.c_str()) == 0;
}

void InstanceLock::writeNote(Handle handle, const std::string& note) {
    const int fd = int(handle);
    if (::ftruncate(fd, 0) != 0)
        return;
    for (std::size_t done = 0; done < note.size();) {
        const ssize_t n = ::pwrite(fd, note.data() + done, note.size() - done, off_t(done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        done += std::size_t(n);
    }
}

void InstanceLock::close(Handle handle) {
    ::close(int(handle));
}

} // namespace tarnix::platform

#endif // !_WIN32
