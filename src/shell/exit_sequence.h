#pragma once
// The program's one way out. Every request to leave (the exit dialog, the tray's exit, a forced
// update, SIGTERM, SIGINT, the end of the user's session) runs this one sequence: what must stop
// first, then the bounded clean-up with its steps together (a step's failure is logged and holds up
// no other) and, last within the same bound, the wait for the preferences' last write, then what
// the screen does last (the window goes), then the end of the event loop with code 0. It runs
// once: a request while it runs joins it, one after it has ended changes nothing.
//
// Whoever takes part adds to it where it is made: the program its standard steps (disconnect, core
// stop, system-proxy restore), the main screen its own (the tray, the tests) and the progress dialog
// and the window around them. A part added with an owner leaves with that owner. A further bounded
// step is one addStep() call, for example beside addStandardSteps() where the program is made.
#include "core/attempt.h"
#include "engine/completion.h"
#include "shell/exit_steps.h"
#include "ui/desktop_services.h"

#include <QObject>
#include <QPointer>
#include <QString>
#include <chrono>
#include <functional>
#include <optional>
#include <qcoro/qcorotask.h>
#include <vector>

namespace tarnix {

class ConnectionProvider;
class ProxyService;
class V2RayService;

// What the standard steps do; an empty entry leaves its part out.
struct ExitParticipants {
    // The connection stops taking connects and gives up the one under way.
    std::function<void()> closeForExit;
    // Whether the connection is up, and its disconnect (run only when it is).
    std::function<bool()> isConnected;
    std::function<QCoro::Task<void>()> disconnect;
    std::function<QCoro::Task<void>()> stopCore;
    std::function<QCoro::Task<void>()> restoreProxy;

    // Over the services, each looked up when the exit runs (a service that was never needed is made
    // then rather than at start-up); a getter that answers none leaves its part out.
    static ExitParticipants over(std::function<ConnectionProvider*()> connection,
                                 std::function<V2RayService*()> core, std::function<ProxyService*()> proxy);
};

class ExitSequence : public QObject, public ProcessExit {
    Q_OBJECT
public:
    using Step = std::function<QCoro::Task<void>()>;
    static constexpr std::chrono::milliseconds kDefaultLimit{5000};

    explicit ExitSequence(std::chrono::milliseconds limit = kDefaultLimit, QObject* parent = nullptr);
    ~ExitSequence() override;

    // The sequence every way out of the program goes through: the one installed last, none before.
    static ExitSequence* current();
    // Makes this the current sequence and the desktop's process exit, so that a forced update's
    // exit runs it too; its end is then the process exit it replaced. Undone when it goes.
    void install();

    // Runs, in the order added, before the steps start: what must stop before anything is undone.
    void addFirst(std::function<void()> action, QObject* owner = nullptr);
    // A step of the bounded clean-up; failureText is logged, with the cause, when it throws.
    void addStep(QString failureText, Step step, QObject* owner = nullptr);
    // Runs, in the order added, after the clean-up and before the end: the window goes.
    void addLast(Step action, QObject* owner = nullptr);
    // Before the steps, the connection stops taking connects and gives up the one under way, so
    // that nothing starts behind the clean-up; then the connection's disconnect when it is up, the
    // core's stop and the system proxy's restore.
    void addStandardSteps(ExitParticipants participants);

    // The clean-up alone: the first actions and the bounded steps, once; a call while it runs
    // joins it, a call after it has finished completes at once.
    QCoro::Task<void> run();
    // The whole exit: the clean-up, the last actions, then the end with code 0. A second request
    // joins the one under way and starts nothing.
    QCoro::Task<void> exit(QString reason);
    // The same, not awaited.
    void requestExit(const QString& reason);
    // ProcessExit: every exit of the program goes through the sequence (the code is always 0).
    void exitProcess(int code) override;

    bool isStarted() const { return m_cleanup.has_value(); }
    bool isFinished() const { return m_cleanup && m_cleanup->isCompleted(); }
    bool isRunning() const { return isStarted() && !isFinished(); }
    bool isExiting() const { return m_exit.has_value(); }
    bool hasEnded() const { return m_exit && m_exit->isCompleted(); }

Q_SIGNALS:
    void started();
    void finished();

private:
    struct Part {
        QPointer<QObject> owner;
        bool owned = false;
        bool gone() const { return owned && !owner; }
    };
    struct FirstPart : Part {
        std::function<void()> action;
    };
    struct StepPart : Part {
        ExitStep step;
    };
    struct LastPart : Part {
        Step action;
    };
    static Part partOf(QObject* owner) { return Part{QPointer<QObject>(owner), owner != nullptr}; }
    QCoro::Task<void> cleanUp(Completion done);
    void end();

    std::chrono::milliseconds m_limit;
    std::vector<FirstPart> m_first;
    std::vector<StepPart> m_steps;
    std::vector<LastPart> m_last;
    std::optional<Completion> m_cleanup;
    std::optional<Completion> m_exit;
    bool m_installed = false;
    ProcessExit* m_end = nullptr;          // the process exit this one replaced
    ProcessExit* m_replacedSlot = nullptr; // what the desktop held before, to put back
    ExitSequence* m_previousCurrent = nullptr;
    Lifetime m_life; // last, so flows resumed while the rest goes see it ended
};

} // namespace tarnix
