/*
 * Runs exit steps in two rounds, the given ones and then the closing ones, with a single time
 * limit laid around both. Each step is wrapped by runGuarded(), which turns an exception into a
 * log line, so a failure cannot keep runTogether() from awaiting the rest.
 */
#include "shell/exit_steps.h"

#include "core/app_logger.h"
#include "core/error_text.h"
#include "core/preferences_store.h"
#include "engine/time_limit.h"

namespace tarnix {

namespace {

// Takes the step by value: the coroutine made by step.run() may use the function object's
// captures, which live as long as this frame.
QCoro::Task<void> runGuarded(ExitStep step, QString tag) {
    try {
        if (step.run) {
            auto task = step.run();
            co_await std::move(task);
        }
    } catch (const std::exception& e) {
        AppLogger::instance().error(step.failureText, tag, errorText(e));
    } catch (...) {
        AppLogger::instance().error(step.failureText, tag);
    }
}

QCoro::Task<void> runTogether(std::vector<ExitStep> steps, QString tag) {
    std::vector<QCoro::Task<void>> running;
    running.reserve(steps.size());
    for (ExitStep& step : steps)
        running.push_back(runGuarded(std::move(step), tag));
    // The tasks already run, so awaiting them in turn takes as long as the slowest: 1 s, 3 s and 2
    // s end after 3 s.
    for (auto& task : running)
        co_await std::move(task);
}

QCoro::Task<void> runInTurn(std::vector<ExitStep> steps, std::vector<ExitStep> closing, QString tag) {
    auto first = runTogether(std::move(steps), tag);
    co_await std::move(first);
    auto last = runTogether(std::move(closing), tag);
    co_await std::move(last);
}

} // namespace

QCoro::Task<bool> runExitSteps(std::vector<ExitStep> steps, std::chrono::milliseconds limit, QString tag,
                               std::vector<ExitStep> closing) {
    auto all = runInTurn(std::move(steps), std::move(closing), tag);
    const auto outcome = co_await withinLimit(std::move(all), limit);
    co_return outcome.timedOut();
}

ExitStep storeWritesStep() {
    return {QStringLiteral("等待偏好设置写入失败"), []() -> QCoro::Task<void> {
                auto settling = PreferencesStore::settleAll();
                co_await std::move(settling);
            }};
}

} // namespace tarnix
