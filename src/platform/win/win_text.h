#pragma once
// UTF-8 <-> UTF-16 for the Win32 calls.
#include <optional>
#include <string>

namespace tarnix::platform::win {

// nullopt when the text is not valid UTF-8.
std::optional<std::wstring> toWide(const std::string& utf8);
std::string toUtf8(const std::wstring& wide);
// Output of a console program: kept when it is UTF-8 already, else read in the console code page.
std::string consoleBytesToUtf8(const std::string& bytes);
// The system's text for an error code, without the trailing line break.
std::string errorText(unsigned long code);

} // namespace tarnix::platform::win
