#pragma once
#include <QCoreApplication>
#include <QElapsedTimer>
#include <memory>
#include <optional>
#include <qcoro/qcorotask.h>

namespace tarnix::testing {

// Drives the event loop until a task has finished or timeoutMs has passed (like QTRY_VERIFY, for
// test code only). Answers whether the task finished without an exception.
inline bool awaitTask(QCoro::Task<void> task, int timeoutMs = 30000) {
    auto done = std::make_shared<int>(0); // 0 running, 1 finished, 2 threw
    auto continuation = task.then([done] { *done = 1; }, [done](const std::exception&) { *done = 2; });
    QElapsedTimer timer;
    timer.start();
    while (*done == 0 && timer.elapsed() < timeoutMs)
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 20);
    return *done == 1;
}

template <typename T> std::optional<T> awaitTask(QCoro::Task<T> task, int timeoutMs = 30000) {
    auto result = std::make_shared<std::optional<T>>();
    auto done = std::make_shared<bool>(false);
    auto continuation = task.then(
        [result, done](T value) {
            *result = std::move(value);
            *done = true;
        },
        [done](const std::exception&) { *done = true; });
    QElapsedTimer timer;
    timer.start();
    while (!*done && timer.elapsed() < timeoutMs)
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 20);
    return *result;
}

} // namespace tarnix::testing
