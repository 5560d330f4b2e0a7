#include "platform/durable_file.h"

#include "platform/win/win_text.h"

#include <windows.h>

namespace tarnix::platform {

namespace {

std::string failed(const char* what, const std::filesystem::path& path, DWORD err) {
    return std::string(what) + " " + pathText(path) + ": " + win::errorText(err);
}

} // namespace

std::string replaceFileDurably(const std::filesystem::path& path, std::string_view bytes,
                               const std::filesystem::path& copy) {
    HANDLE file =
        ::CreateFileW(copy.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return failed("Cannot write", copy, ::GetLastError());
    std::string failure;
    for (std::size_t done = 0; failure.empty() && done < bytes.size();) {
        const std::size_t left = bytes.size() - done;
        const DWORD chunk = left > (1u << 30) ? DWORD(1u << 30) : DWORD(left);
        DWORD written = 0;
        if (!::WriteFile(file, bytes.data() + done, chunk, &written, nullptr) || written == 0)
            failure = failed("Cannot write", copy, ::GetLastError());
        else
            done += written;
    }
    // On the disk before the move: moved first, a power cut could leave the new name with data
    // that never reached the disk.
    if (failure.empty() && !::FlushFileBuffers(file))
        failure = failed("Cannot flush", copy, ::GetLastError());
    ::CloseHandle(file);
    // Write-through: the move returns once it is on the disk.
    if (failure.empty() &&
        !::MoveFileExW(copy.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
        failure = failed("Cannot replace", path, ::GetLastError());
    if (!failure.empty()) {
        ::DeleteFileW(copy.c_str());
        return failure;
    }
    return {};
}

} // namespace tarnix::platform
