#pragma once
// The home page's node logic that runs by itself: the order in which nodes are tried, the single
// automatic connect after start and the connect loop over the candidates. It works through the page
// state's look, timers, toasts and error handler, and it yields to every operation it did not start
// (the page's buttons, the tray, the servers page): it does not start while one runs, and when one
// takes the connection from it, it stands down without touching the selection or the look.
#include "core/tagged_log.h"
#include "nodes/server_node.h"

#include <qcoro/qcorotask.h>
#include <vector>

namespace tarnix {

class HomePageState;

class AutoConnectFlow {
public:
    // How one pass of the connect loop ended. refused: the connection was not the loop's to make
    // (another operation held it, the system proxy failed, a local port is busy); the user has been told.
    enum class LoopOutcome { connected, exhausted, stopped, connectedAfterStop, refused };

    // The page state owns the flow and outlives it.
    explicit AutoConnectFlow(HomePageState& page);

    // Usable ping, preferred nodes first, then by ping; equal ones keep their list order.
    static std::vector<ServerNode> sortCandidates(const std::vector<ServerNode>& nodes);
    static bool isPreferred(const ServerNode& node);
    static bool hasUsableLatency(const ServerNode& node) { return node.ping < kFailedPing; }

    bool isRunning() const { return m_running; }
    bool stopRequested() const { return m_stopRequested; }
    // A new selection starts without a stop; a stop is read between attempts.
    void clearStop() { m_stopRequested = false; }
    void requestStop() { m_stopRequested = true; }

    void maybeAutoConnect();
    void scheduleAutoConnect();
    QCoro::Task<void> autoConnect();
    // Tries the candidates one after another until one connects, a stop is asked or someone else's
    // operation holds the connection.
    QCoro::Task<LoopOutcome> runLoop();
    // The toast for how a loop ended, shared by the automatic connect and the auto-select.
    void toastLoopEnd(LoopOutcome outcome);

private:
    // An operation this flow did not start holds the page's look or the connection.
    bool otherOperationRuns() const;

    HomePageState& m_page;
    TaggedLog m_log{QStringLiteral("HomePage")};
    bool m_running = false;
    bool m_stopRequested = false;
};

} // namespace tarnix
