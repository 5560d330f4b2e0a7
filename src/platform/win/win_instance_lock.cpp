#include "platform/instance_lock.h"

#include "platform/win/win_text.h"

#include <windows.h>

namespace tarnix::platform {

InstanceLock::Open InstanceLock::openLocked(const std::filesystem::path& path, Handle* handle,
                                            std::string* why) {
    // Others may read the note, never open the file for writing: the open itself is the lock, and
    // the system closes it when the process ends, however it ends.
    HANDLE file = ::CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                                OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        const DWORD err = ::GetLastError();
        if (err == ERROR_SHARING_VIOLATION || err == ERROR_LOCK_VIOLATION)
            return Open::Busy;
        *why = win::errorText(err);
        return Open::Unusable;
    }
    *handle = reinterpret_cast<Handle>(file);
    return Open::Locked;
}

bool InstanceLock::removeUnusable(const std::filesystem::path& path) {
    const DWORD attributes = ::GetFileAttributesW(path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES)
        return ::GetLastError() == ERROR_FILE_NOT_FOUND;
    // A folder only when it is empty: what a person put in it stays.
    if (attributes & FILE_ATTRIBUTE_DIRECTORY)
        return ::RemoveDirectoryW(path.c_str());
    if (attributes & FILE_ATTRIBUTE_READONLY)
        ::SetFileAttributesW(path.c_str(), attributes & ~DWORD(FILE_ATTRIBUTE_READONLY));
    return ::DeleteFileW(path.c_str());
}

void InstanceLock::writeNote(Handle handle, const std::string& note) {
    HANDLE file = reinterpret_cast<HANDLE>(handle);
    if (!::SetEndOfFile(file))
        return;
    DWORD written = 0;
    ::WriteFile(file, note.data(), DWORD(note.size()), &written, nullptr);
}

void InstanceLock::close(Handle handle) {
    ::CloseHandle(reinterpret_cast<HANDLE>(handle));
}

} // namespace tarnix::platform
