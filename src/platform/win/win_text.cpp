/*
 * Converts text between UTF-8 and the UTF-16 of Win32, and builds on that to decode console output
 * and fetch system error messages. The conversions call the system twice, first for the length and
 * then for the text.
 */
#include "platform/win/win_text.h"

#include <windows.h>

namespace tarnix::platform::win {

std::optional<std::wstring> toWide(const std::string& utf8) {
    // Handled apart because the system call rejects a length of 0, which would make an empty text
    // look invalid.
    if (utf8.empty())
        return std::wstring();
    const int n =
        MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(), int(utf8.size()), nullptr, 0);
    if (n <= 0)
        return std::nullopt;
    std::wstring out(std::size_t(n), L'\0');
    MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(), int(utf8.size()), out.data(), n);
    return out;
}

// Does not fail on broken UTF-16: with flags 0 an unpaired surrogate becomes the replacement
// character.
std::string toUtf8(const std::wstring& wide) {
    if (wide.empty())
        return {};
    const int n =
        WideCharToMultiByte(CP_UTF8, 0, wide.data(), int(wide.size()), nullptr, 0, nullptr, nullptr);
    std::string out(std::size_t(n > 0 ? n : 0), '\0');
    if (n > 0)
        WideCharToMultiByte(CP_UTF8, 0, wide.data(), int(wide.size()), out.data(), n, nullptr, nullptr);
    return out;
}

std::string consoleBytesToUtf8(const std::string& bytes) {
    // The strict conversion serves as the UTF-8 test here; its result is thrown away.
    if (bytes.empty() || toWide(bytes))
        return bytes;
    UINT cp = GetConsoleOutputCP();
    // 0 means there is no console to ask, as in a windowed program.
    if (cp == 0)
        cp = GetOEMCP();
    const int n = MultiByteToWideChar(cp, 0, bytes.data(), int(bytes.size()), nullptr, 0);
    if (n <= 0)
        return bytes;
    std::wstring wide(std::size_t(n), L'\0');
    MultiByteToWideChar(cp, 0, bytes.data(), int(bytes.size()), wide.data(), n);
    return toUtf8(wide);
}

std::string errorText(unsigned long code) {
    // The system allocates this buffer, so it must go back through LocalFree. An unknown code
    // leaves it null and gives an empty text.
    wchar_t* buf = nullptr;
    const DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                       FORMAT_MESSAGE_IGNORE_INSERTS,
                                   nullptr, code, 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
    std::wstring text = n && buf ? std::wstring(buf, n) : std::wstring();
    if (buf)
        LocalFree(buf);
    while (!text.empty() && (text.back() == L'\n' || text.back() == L'\r' || text.back() == L' '))
        text.pop_back();
    return toUtf8(text);
}

} // namespace tarnix::platform::win
