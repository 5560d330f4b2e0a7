#pragma once
// Runs a system command with an argument list and a time-out, never through a shell. Blocking:
// callers on the event loop run it on a worker (QtConcurrent) and await the future.
#include <chrono>
#include <string>
#include <vector>

namespace tarnix::platform {

struct CommandResult {
    bool started = false;  // false when the program could not be started
    bool timedOut = false; // ended because the time-out passed (the process was killed)
    int exitCode = -1;
    std::string output; // standard output, UTF-8
    std::string error;  // standard error, or why it could not start
    bool ok() const { return started && !timedOut && exitCode == 0; }
};

class CommandRunner {
public:
    virtual ~CommandRunner() = default;
    // program is a bare name ("ipconfig", "netsh", "taskkill", "reg") or a path. Thread-safe.
    virtual CommandResult run(const std::string& program, const std::vector<std::string>& args,
                              std::chrono::milliseconds timeout) = 0;
};

// Windows: CreateProcessW. Elsewhere: the stand-in that records the Windows commands and maps
// them to harmless local equivalents.
CommandRunner& defaultCommandRunner();

} // namespace tarnix::platform
