/*
 * Logs each command and answers it from scripted rules, else from the fallback runner, else with
 * the default result. run copies the matching rule under the lock but sleeps or calls the fallback
 * after releasing it, so a slow answer does not hold up other threads. The static helpers build
 * results to hand to answer or setDefault.
 */
#include "support/platform_fakes/recording_command_runner.h"

#include <optional>
#include <thread>

namespace tarnix::fakes {

using platform::CommandResult;

RecordingCommandRunner::RecordingCommandRunner(platform::CommandRunner* fallback)
    : m_fallback(fallback) {}

CommandResult RecordingCommandRunner::run(const std::string& program, const std::vector<std::string>& args,
                                          std::chrono::milliseconds timeout) {
    m_log.add({program, args});
    std::optional<Rule> hit;
    {
        std::lock_guard lock(m_mutex);
        m_timeouts.push_back(timeout);
        const std::string name = platform::commandName(program);
        // Goes from newest to oldest, so a later answer overrides an earlier one for the same
        // command.
        for (auto it = m_rules.rbegin(); it != m_rules.rend(); ++it) {
            const auto& m = it->match;
            // A rule matches as a prefix: {"tool", "show"} also answers "tool show all". The size
            // check keeps args[i - 1] in range below, and an empty rule matches nothing.
            if (m.empty() || platform::commandName(m.front()) != name || m.size() - 1 > args.size())
                continue;
            bool same = true;
            for (std::size_t i = 1; i < m.size() && same; ++i)
                same = m[i] == args[i - 1];
            if (!same)
                continue;
            hit = *it;
            // The rule was copied into hit first, as erasing destroys it. A reverse iterator's
            // base() points one element further on, so std::next(it).base() is the rule itself.
            if (it->times > 0 && --it->times == 0)
                m_rules.erase(std::next(it).base());
            break;
        }
        if (!hit && !m_fallback)
            return m_default;
    }
    if (!hit)
        return m_fallback->run(program, args, timeout);
    // With a delay of 500 ms and a timeout of 200 ms this sleeps 200 ms and reports a time-out in
    // place of the scripted result. A delay equal to the timeout still delivers the result.
    if (hit->delay > timeout) {
        std::this_thread::sleep_for(timeout);
        CommandResult r;
        r.started = true;
        r.timedOut = true;
        r.error = "timed out";
        return r;
    }
    if (hit->delay.count() > 0)
        std::this_thread::sleep_for(hit->delay);
    return hit->result;
}

void RecordingCommandRunner::answer(std::vector<std::string> programAndArgs, CommandResult result,
                                    std::chrono::milliseconds delay, int times) {
    // Zero is dropped because run counts down only positive values, so the rule would never
    // expire. A negative count keeps it until clearAnswers.
    if (times == 0)
        return;
    std::lock_guard lock(m_mutex);
    m_rules.push_back({std::move(programAndArgs), std::move(result), delay, times});
}

void RecordingCommandRunner::setDefault(CommandResult result) {
    std::lock_guard lock(m_mutex);
    m_default = std::move(result);
}

void RecordingCommandRunner::clearAnswers() {
    std::lock_guard lock(m_mutex);
    m_rules.clear();
}

std::vector<std::chrono::milliseconds> RecordingCommandRunner::timeouts() const {
    std::lock_guard lock(m_mutex);
    return m_timeouts;
}

// Forgets what was recorded; the rules and the default result stay in force.
void RecordingCommandRunner::clear() {
    m_log.clear();
    std::lock_guard lock(m_mutex);
    m_timeouts.clear();
}

CommandResult RecordingCommandRunner::success(std::string output) {
    CommandResult r;
    r.started = true;
    r.exitCode = 0;
    r.output = std::move(output);
    return r;
}

CommandResult RecordingCommandRunner::exitCode(int code, std::string error, std::string output) {
    CommandResult r;
    r.started = true;
    r.exitCode = code;
    r.error = std::move(error);
    r.output = std::move(output);
    return r;
}

CommandResult RecordingCommandRunner::notStarted(std::string why) {
    CommandResult r;
    r.started = false;
    r.error = std::move(why);
    return r;
}

} // namespace tarnix::fakes
