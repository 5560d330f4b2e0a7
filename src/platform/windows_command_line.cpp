#include "platform/windows_command_line.h"

namespace tarnix::platform {

std::string quoteWindowsArgument(const std::string& arg) {
    if (!arg.empty() && arg.find_first_of(" \t\n\v\"") == std::string::npos)
        return arg;
    std::string out = "\"";
    std::size_t backslashes = 0;
    for (const char c : arg) {
        if (c == '\\') {
            ++backslashes;
            continue;
        }
        // Backslashes are literal unless they come before a quote: then each one is doubled and
        // the quote itself is escaped.
        if (c == '"')
            out.append(backslashes * 2 + 1, '\\');
        else
            out.append(backslashes, '\\');
        backslashes = 0;
        out += c;
    }
    // Before the closing quote they are doubled too.
    out.append(backslashes * 2, '\\');
    out += '"';
    return out;
}

std::string windowsCommandLine(const std::string& program, const std::vector<std::string>& args) {
    // The program name is read up to the next space, or between quotes without any escapes.
    // Appended piece by piece: g++ 12 at -O3 warns falsely (restrict) on chained operator+.
    std::string line;
    const bool quote = program.empty() || program.find_first_of(" \t") != std::string::npos;
    if (quote)
        line += '"';
    line += program;
    if (quote)
        line += '"';
    for (const auto& a : args) {
        line += ' ';
        line += quoteWindowsArgument(a);
    }
    return line;
}

} // namespace tarnix::platform
