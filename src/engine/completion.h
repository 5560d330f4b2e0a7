#pragma once
// A completion that many callers can wait for: the first caller of a one-time operation creates it,
// later callers join it, and every waiter sees the same end (a failure is rethrown to each). It is
// shared, so an owner that goes away while others wait leaves them a completion that still ends.
#include "engine/time_limit.h"

#include <QString>
#include <exception>
#include <memory>
#include <qcoro/qcorosignal.h>
#include <qcoro/qcorotask.h>
#include <stdexcept>

namespace tarnix {

class Completion {
public:
    bool isCompleted() const { return m_state->done; }
    bool hasFailed() const { return m_state->done && m_state->error != nullptr; }

    // Ends the completion; later calls of either change nothing.
    void complete() { finish(nullptr); }
    void fail(std::exception_ptr error) { finish(std::move(error)); }
    void fail(const QString& message) {
        finish(std::make_exception_ptr(std::runtime_error(message.toStdString())));
    }

    // Waits for the end; rethrows a failure.
    QCoro::Task<void> wait() const { return waitFor(m_state); }

private:
    struct State {
        bool done = false;
        std::exception_ptr error;
        CompletionSignal signal;
    };

    void finish(std::exception_ptr error) {
        if (m_state->done)
            return;
        m_state->done = true;
        m_state->error = std::move(error);
        Q_EMIT m_state->signal.finished();
    }

    static QCoro::Task<void> waitFor(std::shared_ptr<State> state) {
        if (!state->done)
            co_await qCoro(&state->signal, &CompletionSignal::finished);
        if (state->error)
            std::rethrow_exception(state->error);
    }

    std::shared_ptr<State> m_state = std::make_shared<State>();
};

// Completes a completion when it goes, so that its waiters hear of the end on every way out of the
// scope (or coroutine) that holds it; a failure set before stays the end.
class CompleteOnExit {
public:
    explicit CompleteOnExit(Completion completion)
        : m_completion(std::move(completion)) {}
    ~CompleteOnExit() { m_completion.complete(); }
    CompleteOnExit(const CompleteOnExit&) = delete;
    CompleteOnExit& operator=(const CompleteOnExit&) = delete;

private:
    Completion m_completion;
};

} // namespace tarnix
