#include "platform/stand_in_command_runner.h"

// This machine only; Windows uses the Win32 implementations in win/.
#if !defined(_WIN32)

#include "platform/reg_command.h"
#include "platform/stand_in_answer.h"

#include <cerrno>
#include <csignal>

#include <sys/types.h>

namespace tarnix::platform {

namespace {

using stand_in::answer;
using namespace std::chrono_literals;

// taskkill answers once the processes are gone, so their ports are free when it returns.
constexpr auto kOrphanWait = 2000ms;

using stand_in::upper;

bool sameArgs(const std::vector<std::string>& args, const std::vector<std::string>& expected) {
    if (args.size() != expected.size())
        return false;
    for (std::size_t i = 0; i < args.size(); ++i)
        if (upper(args[i]) != upper(expected[i]))
            return false;
    return true;
}

CommandResult unknown(const std::string& name, const std::vector<std::string>& args) {
    std::string line = name;
    for (const auto& a : args)
        line += " " + a;
    return answer(1, {}, "This machine has no stand-in for \"" + line + "\"\r\n");
}

// SIGKILL to a registered process. False when it no longer exists.
bool killRegistered(std::int64_t pid) {
    if (pid <= 0)
        return false;
    return ::kill(pid_t(pid), SIGKILL) == 0 || errno == EPERM;
}

} // namespace

StandInCommandRunner::StandInCommandRunner(Registry& registry, DnsCache& dns, CommandRunner& local,
                                           StartedProcesses& processes)
    : m_registry(registry)
    , m_dns(dns)
    , m_local(local)
    , m_processes(processes) {}

CommandResult StandInCommandRunner::run(const std::string& program, const std::vector<std::string>& args,
                                        std::chrono::milliseconds timeout) {
    m_log.add({program, args});
    const std::string name = commandName(program);
    if (name == "ipconfig") {
        if (!sameArgs(args, {"/flushdns"}))
            return unknown(name, args);
        if (!m_dns.flush())
            return answer(1, "\r\nWindows IP Configuration\r\n\r\n",
                          "Could not flush the DNS Resolver Cache.\r\n");
        return answer(0,
                      "\r\nWindows IP Configuration\r\n\r\nSuccessfully flushed the DNS Resolver Cache.\r\n");
    }
    if (name == "netsh") {
        if (sameArgs(args, {"winhttp", "reset", "proxy"}))
            return answer(
                0, "\r\nCurrent WinHTTP proxy settings:\r\n\r\n    Direct access (no proxy server).\r\n\r\n");
        if (sameArgs(args, {"winhttp", "import", "proxy", "source=ie"}))
            return answer(
                0,
                "\r\nCurrent WinHTTP proxy settings:\r\n\r\n    Imported from the user's settings.\r\n\r\n");
        return unknown(name, args);
    }
    if (name == "reg")
        return runRegCommand(m_registry, args);
    if (name == "taskkill")
        return taskkill(args);
    return m_local.run(program, args, timeout);
}

CommandResult StandInCommandRunner::taskkill(const std::vector<std::string>& args) {
    bool force = false;
    std::string image, pidText;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string opt = upper(args[i]);
        if (opt == "/F")
            force = true;
        else if (opt == "/T")
            continue; // the tree of a registered core is the core itself here
        else if ((opt == "/IM" || opt == "/PID") && i + 1 < args.size() && image.empty() && pidText.empty())
            (opt == "/IM" ? image : pidText) = args[++i];
        else
            return answer(1, {}, "ERROR: Invalid argument/option - '" + args[i] + "'.\r\n");
    }
    // Without /F taskkill asks the program to close; the cores are only ever ended with /F.
    if (!force || (image.empty() == pidText.empty()))
        return answer(1, {}, "ERROR: Invalid syntax.\r\n");

    if (!image.empty()) {
        std::string out;
        for (const std::int64_t pid : m_processes.pidsOf(image)) {
            if (killRegistered(pid))
                out += "SUCCESS: The process \"" + image + "\" with PID " + std::to_string(pid) +
                       " has been terminated.\r\n";
            else
                m_processes.remove(pid); // gone already; its number may be given to another process
        }
        // Cores that an earlier run started and left behind when it was killed: on Windows this
        // command ends them too.
        for (const std::int64_t pid : m_processes.endOrphans(image, kOrphanWait).ended)
            out += "SUCCESS: The process \"" + image + "\" with PID " + std::to_string(pid) +
                   " has been terminated.\r\n";
        if (out.empty())
            return answer(128, {}, "ERROR: The process \"" + image + "\" not found.\r\n");
        return answer(0, out);
    }

    std::int64_t pid = 0;
    bool digits = pidText.size() <= 18 && !pidText.empty();
    for (char c : pidText)
        digits = digits && c >= '0' && c <= '9';
    if (digits)
        pid = std::stoll(pidText);
    if (!digits || !m_processes.contains(pid))
        return answer(128, {}, "ERROR: The process \"" + pidText + "\" not found.\r\n");
    if (!killRegistered(pid)) {
        m_processes.remove(pid);
        return answer(128, {}, "ERROR: The process \"" + pidText + "\" not found.\r\n");
    }
    return answer(0, "SUCCESS: The process with PID " + pidText + " has been terminated.\r\n");
}

} // namespace tarnix::platform

#endif // !_WIN32
