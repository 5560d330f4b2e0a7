#pragma once
// The one way tests wait for a coroutine: runs the event loop until the task has finished, hands its
// value back or rethrows its exception, and gives up after a time limit with AwaitTimeout (a hung task
// fails its test instead of hanging the run). QCoro::waitFor alone never returns when the awaited
// task throws, and has no limit.
#include <QEventLoop>
#include <QTimer>
#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <qcoro/qcorotask.h>
#include <stdexcept>
#include <string>
#include <type_traits>

namespace tarnix::testkit {

class AwaitTimeout : public std::runtime_error {
public:
    explicit AwaitTimeout(std::chrono::milliseconds limit)
        : std::runtime_error("the task did not finish within " + std::to_string(limit.count()) + " ms") {}
};

inline constexpr std::chrono::milliseconds kAwaitLimit{60000};

namespace detail {

template <typename T> struct AwaitState {
    std::optional<std::conditional_t<std::is_void_v<T>, bool, T>> value;
    std::exception_ptr error;
    bool done = false;
    QEventLoop* loop = nullptr; // cleared when the wait is over, so a late finish touches nothing
};

// The state is shared: after a timeout the task may still finish later, and then it only writes here.
template <typename T> QCoro::Task<void> settle(QCoro::Task<T> task, std::shared_ptr<AwaitState<T>> state) {
    try {
        if constexpr (std::is_void_v<T>) {
            co_await std::move(task);
            state->value = true;
        } else {
            state->value.emplace(co_await std::move(task));
        }
    } catch (...) {
        state->error = std::current_exception();
    }
    state->done = true;
    if (state->loop)
        state->loop->quit();
}

} // namespace detail

template <typename T> T await(QCoro::Task<T> task, std::chrono::milliseconds limit = kAwaitLimit) {
    auto state = std::make_shared<detail::AwaitState<T>>();
    auto settling = detail::settle<T>(std::move(task), state);
    if (!state->done) {
        QEventLoop loop;
        QTimer deadline;
        deadline.setSingleShot(true);
        QObject::connect(&deadline, &QTimer::timeout, &loop, &QEventLoop::quit);
        deadline.start(limit);
        state->loop = &loop;
        loop.exec();
        state->loop = nullptr;
    }
    if (!state->done)
        throw AwaitTimeout(limit);
    if (state->error)
        std::rethrow_exception(state->error);
    if constexpr (!std::is_void_v<T>)
        return std::move(*state->value);
}

} // namespace tarnix::testkit
