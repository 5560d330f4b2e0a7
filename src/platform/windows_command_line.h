#pragma once
// Builds a Windows command line from an argument list so that CommandLineToArgvW (and the C
// runtime's own parsing) gives back exactly those arguments. Plain C++; used by the Win32 runner.
#include <string>
#include <vector>

namespace tarnix::platform {

// One argument, quoted only when it needs it.
std::string quoteWindowsArgument(const std::string& arg);
// The program (quoted when it has spaces; it cannot hold quotes) followed by the quoted arguments.
std::string windowsCommandLine(const std::string& program, const std::vector<std::string>& args);

} // namespace tarnix::platform
