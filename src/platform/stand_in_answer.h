#pragma once
// Pieces shared by this machine's stand-ins for Windows commands.
#include "platform/command_runner.h"

#include <string>
#include <utility>

namespace tarnix::platform::stand_in {

// ASCII upper case: Windows reads command words and switches without regard to case.
inline std::string upper(std::string s) {
    for (char& c : s)
        if (c >= 'a' && c <= 'z')
            c = char(c - 'a' + 'A');
    return s;
}

// The result of a command that ran and ended with `code`.
inline CommandResult answer(int code, std::string output, std::string error = {}) {
    CommandResult r;
    r.started = true;
    r.exitCode = code;
    r.output = std::move(output);
    r.error = std::move(error);
    return r;
}

} // namespace tarnix::platform::stand_in
