#pragma once
// Runs a program with CreateProcessW: the argument list is quoted by the Windows rules (so the
// program's CommandLineToArgvW gives it back unchanged), never passed through cmd.exe. Standard
// output and error come through pipes read while the program runs; at the time-out the program
// and everything it started (one job object) are terminated. Thread-safe.
#include "platform/command_runner.h"

namespace tarnix::platform {

class WinCommandRunner : public CommandRunner {
public:
    CommandResult run(const std::string& program, const std::vector<std::string>& args,
                      std::chrono::milliseconds timeout) override;
};

} // namespace tarnix::platform
