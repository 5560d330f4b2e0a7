#pragma once
// The program's one clean exit. Its steps (disconnect, core stop, system-proxy restore) run
// together and are waited for together, bounded in time; closing the window and SIGTERM or SIGINT
// all end the program through it, and a request while it runs joins the one under way.
#include "shell/exit_steps.h"

#include <QObject>
#include <QString>
#include <chrono>
#include <functional>
#include <qcoro/qcorotask.h>
#include <vector>

namespace tarnix {

class ConnectionProvider;
class ProxyService;
class V2RayService;

class MainWindow;
class TerminationSignals;

// Who takes part in the standard clean-up, looked up when it runs (a service that was never needed
// is created then rather than at start-up). Each may answer nullptr: that step is skipped.
struct ExitParticipants {
    std::function<ConnectionProvider*()> provider;
    std::function<V2RayService*()> core;
    std::function<ProxyService*()> proxy;
};

class ExitCleanup : public QObject {
    Q_OBJECT
public:
    using Step = std::function<QCoro::Task<void>()>;
    static constexpr std::chrono::milliseconds kDefaultLimit{5000};

    explicit ExitCleanup(std::chrono::milliseconds limit = kDefaultLimit, QObject* parent = nullptr);

    // A step's failure is logged and does not hold up the others.
    void addStep(QString name, Step step);
    // Runs, in the order added, before the steps start: what must stop before anything is undone.
    void addFirst(std::function<void()> action);
    // The standard steps: the provider's disconnect (when there is one), the core's stop and the
    // system proxy's restore; before them the provider stops taking connects and gives up the one
    // under way, so that nothing starts behind the clean-up.
    void addStandardSteps(ExitParticipants participants);
    // The window's close requests (until the main screen takes them over), SIGTERM and SIGINT
    // request the exit.
    void endOn(MainWindow& window, TerminationSignals& signals);

    // Runs every step at once; completes when all are done or the limit has passed. A second call
    // joins the first; a call after it finished completes at once.
    QCoro::Task<void> run();
    // Runs the clean-up (once), then ends the event loop with code 0.
    void requestExit(const QString& reason);

    bool isRunning() const { return m_running; }
    bool isFinished() const { return m_finished; }

Q_SIGNALS:
    void finished();

private:
    std::chrono::milliseconds m_limit;
    std::vector<ExitStep> m_steps;
    std::vector<std::function<void()>> m_first;
    bool m_running = false;
    bool m_finished = false;
    bool m_exitRequested = false;
};

} // namespace tarnix
