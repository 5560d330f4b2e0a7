#pragma once
// A command runner for tests: records every call in order and answers from a script instead of
// running anything. Rules match on the program (by platform::commandName, so "ipconfig" matches
// "IPCONFIG.EXE") and on the leading arguments; the most recently added matching rule wins. An
// answer can take time: a delay longer than the caller's time-out ends as a time-out after the
// time-out, as a real runner would. Unmatched calls go to the fallback runner when one is given,
// else answer the default result (exit code 0). Thread-safe.
#include "platform/command_log.h"
#include "platform/command_runner.h"

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

namespace tarnix::fakes {

class RecordingCommandRunner : public platform::CommandRunner {
public:
    explicit RecordingCommandRunner(platform::CommandRunner* fallback = nullptr);

    platform::CommandResult run(const std::string& program, const std::vector<std::string>& args,
                                std::chrono::milliseconds timeout) override;

    // programAndArgs: the program followed by the leading arguments that must match exactly.
    // times < 0: answers every matching call; otherwise only the next `times`.
    void answer(std::vector<std::string> programAndArgs, platform::CommandResult result,
                std::chrono::milliseconds delay = std::chrono::milliseconds(0), int times = -1);
    void setDefault(platform::CommandResult result);
    void clearAnswers();

    const platform::CommandLog& log() const { return m_log; }
    std::vector<platform::CommandCall> calls() const { return m_log.calls(); }
    // The time-out each call was given, in the order of the calls.
    std::vector<std::chrono::milliseconds> timeouts() const;
    void clear();

    static platform::CommandResult success(std::string output = {});
    static platform::CommandResult exitCode(int code, std::string error = {}, std::string output = {});
    static platform::CommandResult notStarted(std::string why = "The system cannot find the file specified.");

private:
    struct Rule {
        std::vector<std::string> match;
        platform::CommandResult result;
        std::chrono::milliseconds delay;
        int times;
    };

    platform::CommandRunner* m_fallback;
    platform::CommandLog m_log;
    mutable std::mutex m_mutex;
    std::vector<Rule> m_rules;
    std::vector<std::chrono::milliseconds> m_timeouts;
    platform::CommandResult m_default = success();
};

} // namespace tarnix::fakes
