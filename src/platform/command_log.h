#pragma once
// An ordered, thread-safe record of the commands a runner was asked to run, for tests and for the
// stand-in's own diagnostics. Plain C++ so that the Windows build can share it.
#include <mutex>
#include <string>
#include <vector>

namespace tarnix::platform {

struct CommandCall {
    std::string program;
    std::vector<std::string> args;
    // program followed by args, the way tests usually compare a call.
    std::vector<std::string> argv() const;
    bool operator==(const CommandCall&) const = default;
};

// The name a program is known by, as Windows finds it: the file name without folder, lower case,
// without ".exe". "C:\\Windows\\System32\\IPCONFIG.EXE" and "ipconfig" are both "ipconfig".
std::string commandName(const std::string& program);

class CommandLog {
public:
    void add(CommandCall call);
    std::vector<CommandCall> calls() const;
    // Every call as program followed by its arguments.
    std::vector<std::vector<std::string>> argvs() const;
    // How many calls had this program (by commandName) and exactly these arguments.
    int count(const std::string& program, const std::vector<std::string>& args) const;
    std::size_t size() const;
    void clear();

private:
    mutable std::mutex m_mutex;
    std::vector<CommandCall> m_calls;
};

} // namespace tarnix::platform
