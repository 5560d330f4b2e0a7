#pragma once
// Waiting for a piece of work with an upper bound on the event loop, without a nested loop.
// The work is never cancelled: when the bound passes first, it goes on by itself and its result
// (or error) is dropped.
#include <QFuture>
#include <QObject>
#include <QTimer>
#include <chrono>
#include <coroutine>
#include <exception>
#include <memory>
#include <optional>
#include <qcoro/qcorofuture.h>
#include <qcoro/qcorosignal.h>
#include <qcoro/qcorotask.h>
#include <type_traits>
#include <utility>

namespace tarnix {

class CompletionSignal : public QObject {
    Q_OBJECT
Q_SIGNALS:
    void finished();
};

namespace detail {

struct Unit {};

template <typename T> struct LimitState {
    using Value = std::conditional_t<std::is_void_v<T>, Unit, T>;
    std::optional<Value> value;
    std::exception_ptr error;
    bool done = false;
    CompletionSignal signal;
};

template <typename T> QCoro::Task<void> runInto(QCoro::Task<T> task, std::shared_ptr<LimitState<T>> state) {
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

// Resumes the waiting coroutine once: the first of the work's end and the bound wins, and a late
// second wake (a queued signal already on its way, a timer in the same turn) finds no one to resume.
struct Waker {
    std::coroutine_handle<> handle;
    void wake() {
        if (auto h = std::exchange(handle, {}))
            h.resume();
    }
};

// Waits for the work's finished signal or the bound. The connections live on a context object of
// the wait's own, and the slots hold only the shared waker, so nothing they touch can dangle.
template <typename T> class LimitAwaiter {
public:
    LimitAwaiter(std::shared_ptr<LimitState<T>> state, std::chrono::milliseconds limit)
        : m_state(std::move(state))
        , m_limit(limit) {}
    // Moved only before the wait begins, when there is nothing yet to hand over but the state.
    LimitAwaiter(LimitAwaiter&& other) noexcept
        : m_state(other.m_state)
        , m_limit(other.m_limit)
        , m_waker(std::move(other.m_waker))
        , m_context(std::exchange(other.m_context, nullptr)) {}
    LimitAwaiter(const LimitAwaiter&) = delete;
    LimitAwaiter& operator=(const LimitAwaiter&) = delete;
    LimitAwaiter& operator=(LimitAwaiter&&) = delete;
    ~LimitAwaiter() { release(); }

    bool await_ready() const noexcept { return m_state->done; }
    void await_suspend(std::coroutine_handle<> awaiting) {
        m_waker = std::make_shared<Waker>(Waker{awaiting});
        m_context = new QObject;
        auto* timer = new QTimer(m_context);
        timer->setSingleShot(true);
        QObject::connect(timer, &QTimer::timeout, m_context, [waker = m_waker] { waker->wake(); });
        QObject::connect(
            &m_state->signal, &CompletionSignal::finished, m_context, [waker = m_waker] { waker->wake(); },
            Qt::QueuedConnection);
        timer->start(m_limit);
    }
    void await_resume() { release(); }

private:
    void release() {
        if (m_waker)
            m_waker->handle = {};
        if (m_context) {
            // Possibly inside one of its own slots right now: delete it from the event loop.
            QObject::disconnect(&m_state->signal, nullptr, m_context, nullptr);
            for (QTimer* timer : m_context->findChildren<QTimer*>())
                timer->stop();
            m_context->deleteLater();
            m_context = nullptr;
        }
    }

    std::shared_ptr<LimitState<T>> m_state;
    std::chrono::milliseconds m_limit;
    std::shared_ptr<Waker> m_waker;
    QObject* m_context = nullptr;
};

template <typename T> QCoro::Task<T> fromFuture(QFuture<T> future) {
    if constexpr (std::is_void_v<T>)
        co_await future;
    else
        co_return co_await future;
}

} // namespace detail

// The outcome of a bounded wait: timedOut, or the value (an error of the work is rethrown by get()).
template <typename T> class Limited {
public:
    explicit Limited(std::shared_ptr<detail::LimitState<T>> s)
        : m_state(std::move(s)) {}
    bool timedOut() const { return !m_state->done; }
    // Rethrows the work's error.
    auto get() const {
        if (m_state->error)
            std::rethrow_exception(m_state->error);
        if constexpr (!std::is_void_v<T>)
            return *m_state->value;
    }

private:
    std::shared_ptr<detail::LimitState<T>> m_state;
};

template <typename T>
QCoro::Task<Limited<T>> withinLimit(QCoro::Task<T> task, std::chrono::milliseconds limit) {
    auto state = std::make_shared<detail::LimitState<T>>();
    // Eager: runs up to its first wait right here, and on by itself if we stop waiting.
    detail::runInto<T>(std::move(task), state);
    if (!state->done)
        co_await detail::LimitAwaiter<T>(state, limit);
    co_return Limited<T>(state);
}

template <typename T>
QCoro::Task<Limited<T>> withinLimit(QFuture<T> future, std::chrono::milliseconds limit) {
    return withinLimit<T>(detail::fromFuture<T>(std::move(future)), limit);
}

} // namespace tarnix
