#pragma once
// This machine's answer to the Windows commands the program runs. Every call is recorded in
// order; the Windows commands are mapped to harmless local equivalents and everything else runs
// for real through the local runner:
//   ipconfig /flushdns                  -> the DNS cache stand-in's flush
//   netsh winhttp reset proxy           -> recorded, success
//   netsh winhttp import proxy source=ie -> recorded, success
//   reg query|add|delete HKCU\... /v N  -> the registry stand-in, with reg.exe's exit codes and output
//   taskkill /F /IM NAME                -> SIGKILL to the processes registered in StartedProcesses
//                                          under NAME only, this run's and those an earlier run
//                                          left behind (checked against their record); exit 0
//                                          when any ended, else 128
//   taskkill /F [/T] /PID N             -> SIGKILL to N only when it is registered
// Nothing is ever killed by name. Thread-safe.
#include "platform/command_log.h"
#include "platform/command_runner.h"
#include "platform/dns_cache.h"
#include "platform/registry.h"
#include "platform/started_processes.h"

namespace tarnix::platform {

class StandInCommandRunner : public CommandRunner {
public:
    StandInCommandRunner(Registry& registry, DnsCache& dns, CommandRunner& local,
                         StartedProcesses& processes = StartedProcesses::instance());

    CommandResult run(const std::string& program, const std::vector<std::string>& args,
                      std::chrono::milliseconds timeout) override;

    const CommandLog& log() const { return m_log; }
    CommandLog& log() { return m_log; }

private:
    CommandResult taskkill(const std::vector<std::string>& args);

    Registry& m_registry;
    DnsCache& m_dns;
    CommandRunner& m_local;
    StartedProcesses& m_processes;
    CommandLog m_log;
};

} // namespace tarnix::platform
