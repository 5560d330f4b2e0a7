#include "shell/exit_steps.h"

#include "core/app_logger.h"
#include "engine/time_limit.h"

namespace tarnix {

namespace {

QCoro::Task<void> runGuarded(ExitStep step, QString tag) {
    try {
        if (step.run) {
            auto task = step.run();
            co_await std::move(task);
        }
    } catch (const std::exception& e) {
        AppLogger::instance().error(step.failureText, tag, QString::fromUtf8(e.what()));
    } catch (...) {
        AppLogger::instance().error(step.failureText, tag);
    }
}

QCoro::Task<void> runTogether(std::vector<ExitStep> steps, QString tag) {
    std::vector<QCoro::Task<void>> running;
    running.reserve(steps.size());
    for (ExitStep& step : steps)
        running.push_back(runGuarded(std::move(step), tag));
    for (auto& task : running)
        co_await std::move(task);
}

} // namespace

QCoro::Task<bool> runExitSteps(std::vector<ExitStep> steps, std::chrono::milliseconds limit, QString tag) {
    auto together = runTogether(std::move(steps), tag);
    const auto outcome = co_await withinLimit(std::move(together), limit);
    co_return outcome.timedOut();
}

} // namespace tarnix
