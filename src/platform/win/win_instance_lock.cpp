#include "platform/instance_lock.h"

#include "platform/win/win_text.h"

#include <windows.h>

namespace tarnix::platform {

InstanceLock::Result InstanceLock::tryHold(const std::string& note) {
    if (m_file)
        return Result::Held;
    m_error.clear();
    // Others may read the note, never open the file for writing: the open itself is the lock, and
    // the system closes it when the process ends, however it ends.
    const auto wide = win::toWide(m_path);
    if (!wide) {
        m_error = "the path is not UTF-8";
        return Result::Failed;
    }
    HANDLE file = ::CreateFileW(wide->c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                                OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        const DWORD err = ::GetLastError();
        if (err == ERROR_SHARING_VIOLATION || err == ERROR_LOCK_VIOLATION)
            return Result::HeldByAnother;
        m_error = win::errorText(err);
        return Result::Failed;
    }
    m_file = file;
    if (::SetEndOfFile(file)) {
        DWORD written = 0;
        ::WriteFile(file, note.data(), DWORD(note.size()), &written, nullptr);
    }
    return Result::Held;
}

void InstanceLock::release() {
    if (!m_file)
        return;
    ::CloseHandle(static_cast<HANDLE>(m_file));
    m_file = nullptr;
}

} // namespace tarnix::platform
