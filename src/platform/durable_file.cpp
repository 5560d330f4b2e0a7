#include "platform/durable_file.h"

namespace tarnix::platform {

std::string pathText(const std::filesystem::path& path) {
    const std::u8string text = path.u8string();
    return std::string(text.begin(), text.end());
}

} // namespace tarnix::platform

// The Windows side is in win/win_durable_file.cpp.
#if !defined(_WIN32)

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

namespace tarnix::platform {

namespace {

std::string failed(const char* what, const std::filesystem::path& path, int err) {
    return std::string(what) + " " + pathText(path) + ": " + std::strerror(err);
}

} // namespace

std::string replaceFileDurably(const std::filesystem::path& path, std::string_view bytes,
                               const std::filesystem::path& copy) {
    const int fd = ::open(copy.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0)
        return failed("Cannot write", copy, errno);
    std::string failure;
    for (std::size_t done = 0; failure.empty() && done < bytes.size();) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            failure = failed("Cannot write", copy, n < 0 ? errno : ENOSPC);
        else
            done += std::size_t(n);
    }
    // Flushed before the rename: renamed first, a power cut could leave the name on the disk with
    // data that never reached it.
    if (failure.empty() && ::fsync(fd) != 0)
        failure = failed("Cannot flush", copy, errno);
    if (::close(fd) != 0 && failure.empty() && errno != EINTR)
        failure = failed("Cannot write", copy, errno);
    if (failure.empty() && ::rename(copy.c_str(), path.c_str()) != 0)
        failure = failed("Cannot replace", path, errno);
    if (!failure.empty()) {
        ::unlink(copy.c_str());
        return failure;
    }
    // The rename lives in the folder: flushed too, or a power cut could bring the old name back.
    const std::filesystem::path folder = path.has_parent_path() ? path.parent_path() : ".";
    const int dfd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
        ::fsync(dfd);
        ::close(dfd);
    }
    return {};
}

} // namespace tarnix::platform

#endif // !_WIN32
