/*
 * Keeps the calls in the order they were added, behind one mutex, and hands out copies, so a
 * caller can go through a result while other threads add more. Counting compares programs by their
 * reduced name but arguments exactly.
 */
#include "platform/command_log.h"

#include <algorithm>

namespace tarnix::platform {

std::vector<std::string> CommandCall::argv() const {
    std::vector<std::string> all;
    all.reserve(args.size() + 1);
    all.push_back(program);
    all.insert(all.end(), args.begin(), args.end());
    return all;
}

std::string commandName(const std::string& program) {
    const auto slash = program.find_last_of("/\\");
    std::string name = slash == std::string::npos ? program : program.substr(slash + 1);
    std::transform(name.begin(), name.end(), name.begin(),
                   [](unsigned char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : char(c); });
    // A name that is just ".exe" stays whole, as cutting it would leave nothing.
    // "C:\Tools\REG.EXE" becomes "REG.EXE", then "reg.exe", then "reg".
    if (name.size() > 4 && name.compare(name.size() - 4, 4, ".exe") == 0)
        name.resize(name.size() - 4);
    return name;
}

void CommandLog::add(CommandCall call) {
    std::lock_guard lock(m_mutex);
    m_calls.push_back(std::move(call));
}

std::vector<CommandCall> CommandLog::calls() const {
    std::lock_guard lock(m_mutex);
    return m_calls;
}

std::vector<std::vector<std::string>> CommandLog::argvs() const {
    std::lock_guard lock(m_mutex);
    std::vector<std::vector<std::string>> all;
    for (const auto& c : m_calls)
        all.push_back(c.argv());
    return all;
}

int CommandLog::count(const std::string& program, const std::vector<std::string>& args) const {
    // The mutex is not recursive: code under this lock must not call size() or calls(), which lock
    // it again.
    std::lock_guard lock(m_mutex);
    const std::string name = commandName(program);
    return int(std::count_if(m_calls.begin(), m_calls.end(), [&](const CommandCall& c) {
        return commandName(c.program) == name && c.args == args;
    }));
}

std::size_t CommandLog::size() const {
    std::lock_guard lock(m_mutex);
    return m_calls.size();
}

void CommandLog::clear() {
    std::lock_guard lock(m_mutex);
    m_calls.clear();
}

} // namespace tarnix::platform
