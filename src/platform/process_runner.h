#pragma once
// Runs a program of this machine directly (posix_spawn, argument list, no shell), captures its
// standard output and error, and kills it (with everything it started in its process group) when
// the time-out passes. Thread-safe.
#include "platform/command_runner.h"

namespace tarnix::platform {

class ProcessRunner : public CommandRunner {
public:
    CommandResult run(const std::string& program, const std::vector<std::string>& args,
                      std::chrono::milliseconds timeout) override;
};

} // namespace tarnix::platform
