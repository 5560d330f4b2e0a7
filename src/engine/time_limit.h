#pragma once
// Waiting for a piece of work with an upper bound on the event loop, without a nested loop.
// The work is never cancelled: when the bound passes first, it goes on by itself and its result
// (or error) is dropped.
#include <QFuture>
#include <QObject>
#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <qcoro/qcorofuture.h>
#include <qcoro/qcorosignal.h>
#include <qcoro/qcorotask.h>
#include <type_traits>

namespace tarnix {

class CompletionSignal : public QObject {
    Q_OBJECT
Q_SIGNALS:
    void finished();
};

namespace detail {

struct Unit {};

template <typename T>
struct LimitState {
    using Value = std::conditional_t<std::is_void_v<T>, Unit, T>;
    std::optional<Value> value;
    std::exception_ptr error;
    bool done = false;
    CompletionSignal signal;
};

template <typename T>
QCoro::Task<void> runInto(QCoro::Task<T> task, std::shared_ptr<LimitState<T>> state)
{
    try {
        if constexpr (std::is_void_v<T>) {
            co_await std::move(task);
            state->value = Unit{};
        } else {
            state->value = co_await std::move(task);
        }
    } catch (...) {
        state->error = std::current_exception();
    }
    state->done = true;
    Q_EMIT state->signal.finished();
}

template <typename T>
QCoro::Task<T> fromFuture(QFuture<T> future)
{
    if constexpr (std::is_void_v<T>)
        co_await future;
    else
        co_return co_await future;
}

} // namespace detail

// The outcome of a bounded wait: timedOut, or the value (an error of the work is rethrown by get()).
template <typename T>
class Limited {
public:
    explicit Limited(std::shared_ptr<detail::LimitState<T>> s) : m_state(std::move(s)) {}
    bool timedOut() const { return !m_state->done; }
    // Rethrows the work's error.
    auto get() const
    {
        if (m_state->error)
            std::rethrow_exception(m_state->error);
        if constexpr (!std::is_void_v<T>)
            return *m_state->value;
    }

private:
    std::shared_ptr<detail::LimitState<T>> m_state;
};

template <typename T>
QCoro::Task<Limited<T>> withinLimit(QCoro::Task<T> task, std::chrono::milliseconds limit)
{
    auto state = std::make_shared<detail::LimitState<T>>();
    // Eager: runs up to its first wait right here, and on by itself if we stop waiting.
    detail::runInto<T>(std::move(task), state);
    if (!state->done)
        co_await qCoro(&state->signal, &CompletionSignal::finished, limit);
    co_return Limited<T>(state);
}

template <typename T>
QCoro::Task<Limited<T>> withinLimit(QFuture<T> future, std::chrono::milliseconds limit)
{
    return withinLimit<T>(detail::fromFuture<T>(std::move(future)), limit);
}

} // namespace tarnix
