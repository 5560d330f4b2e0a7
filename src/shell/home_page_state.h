#pragma once
// The home page's state and flows, without widgets: what the status chip, the connect button, the
// node card and the action row show, the traffic figures and the connected time, the operation look
// of the button, and the switching flows; the automatic connect and the connect loop over the
// candidates are AutoConnectFlow's, run on this state. Connecting and disconnecting go through
// HomeConnection; the page context (the HomePage widget) is used only for toasts and dialogs and to
// tell whether the page is still shown.
#include "core/app_localizations.h"
#include "core/attempt.h"
#include "core/tagged_log.h"
#include "core/value_notifier.h"
#include "engine/v2ray_status.h"
#include "nodes/server_node.h"
#include "shell/auto_connect_flow.h"
#include "ui/connect_failure.h"
#include "ui/icon_table.h"

#include <QColor>
#include <QObject>
#include <QPointer>
#include <QString>
#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <qcoro/qcorotask.h>
#include <vector>

class QTimer;
class QWidget;

namespace tarnix {

class HomeConnection;
class ServerListSource;
enum class AppLifecycleState;
namespace platform {
class Clock;
}

struct HomePageTimings {
    std::chrono::milliseconds trafficRedraw{300};
    std::chrono::milliseconds clockTick{1000};
    std::chrono::milliseconds autoConnectDelay{800};
    // The disconnecting look after a manual disconnect, and the pause before a switch connects.
    std::chrono::milliseconds disconnectHold{2000};
    std::chrono::milliseconds autoSelectPause{500};
    // Ends the look of a tray disconnect when no notification did.
    std::chrono::milliseconds trayDisconnectReset{2000};
    std::chrono::milliseconds statusToast{5000};
    std::chrono::milliseconds noNodesToast{6000};
    std::chrono::milliseconds loopEndToast{5000};
    std::chrono::milliseconds nextNodeToast{5000};
    std::chrono::milliseconds stoppingToast{3000};
};

class HomePageState : public QObject {
    Q_OBJECT
public:
    using Timings = HomePageTimings;
    // A uniform pick in [0, bound).
    using RandomIndex = std::function<int(int bound)>;

    enum class AnimationType { connecting, disconnecting };
    enum class OperationSource { manual, tray, automatic };
    enum class ButtonLook { connect, disconnect, connecting, disconnecting };

    struct Deps {
        platform::Clock* clock = nullptr; // none: the wall clock
        RandomIndex random{};             // none: the global generator
        Timings timings{};
        // none: the texts of the current language at each use
        std::optional<AppLocalizations> texts{};
    };

    // The connection and the list must outlive the state; context is the page (held weakly).
    HomePageState(HomeConnection& connection, ServerListSource& servers, QWidget* context, Deps deps);
    HomePageState(HomeConnection& connection, ServerListSource& servers, QWidget* context)
        : HomePageState(connection, servers, context, Deps{}) {}
    ~HomePageState() override;

    // Observables.
    ValueNotifier<FormattedBytes> uploadTraffic{FormattedBytes{QStringLiteral("0"), QStringLiteral("KB")}};
    ValueNotifier<FormattedBytes> downloadTraffic{FormattedBytes{QStringLiteral("0"), QStringLiteral("KB")}};
    ValueNotifier<QString> durationText{QStringLiteral("00:00:00")};
    ValueNotifier<bool> isOperating{false};
    ValueNotifier<bool> isDisconnectingLook{false};
    ValueNotifier<bool> isAutoSelecting{false};
    ValueNotifier<bool> isStopping{false};

    // Flags.
    bool manualOperationActive() const { return m_manualOperationActive; }
    bool externalOperationActive() const { return m_externalOperationActive; }
    bool autoConnectRunning() const { return m_auto.isRunning(); }
    bool stopRequested() const { return m_auto.stopRequested(); }
    bool inBackground() const { return m_inBackground; }
    // A flow the user started on this page runs, its dialogs included.
    bool userFlowRunning() const { return m_userFlows > 0; }
    bool isDisposed() const { return m_life.hasEnded(); }
    bool isAlive() const;
    // Started (after the page's first frame) and not yet disposed.
    bool isStarted() const { return m_started && !m_life.hasEnded(); }

    // Start: listens to the connection, the list and the lifecycle, keeps the selection valid and
    // shows the current state; then, in the next turn, considers the automatic connect.
    void start();
    void dispose();

    // Pure rules of the display.
    static QColor latencyColor(int ping);
    static QColor buttonColor(ButtonLook look);
    static ui::Icon buttonIcon(ButtonLook look);
    static QString buttonLabel(ButtonLook look, const AppLocalizations& texts);
    static std::vector<ServerNode> sortCandidates(const std::vector<ServerNode>& nodes) {
        return AutoConnectFlow::sortCandidates(nodes);
    }

    // What the page shows now.
    ButtonLook buttonLook() const;
    bool isButtonTappable() const { return !isOperating.value(); }
    struct StatusChip {
        bool connected = false;
        QString text;
        QString detail; // " • " and the duration while connected
    };
    StatusChip statusChip() const;
    // The selected node as the list has it; none when nothing is selected or it left the list.
    std::optional<ServerNode> cardNode() const;
    bool isConnectedNode(const ServerNode& node) const;
    bool isCardTappable(const ServerNode& node) const;
    bool isAutoSelectEnabled() const;
    bool isSwitchEnabled() const { return !isOperating.value(); }
    QString displayName(const ServerNode& node) const;
    const AppLocalizations& texts() const;
    HomeConnection& connection() const { return m_connection; }
    ServerListSource& servers() const { return m_servers; }

    // The look of the button while an operation runs.
    void startAnimation(AnimationType type, OperationSource source, bool useTimer = true);
    void resetAnimation();
    // A one-shot action of the page; the timer is the page's and ends with it.
    QTimer* runLater(std::chrono::milliseconds delay, std::function<void()> action);
    int pendingTimers() const { return int(m_timers.size()); }

    // Listeners.
    void onConnectionChanged();
    void onServerListChanged();
    void updateTraffic(const V2RayStatus& status);
    void updateDuration();
    void onAppLifecycleChanged(AppLifecycleState state);

    // Flows.
    QCoro::Task<void> onConnectButton(bool wasConnected);
    void validateSelection();
    void maybeAutoConnect() { m_auto.maybeAutoConnect(); }
    void scheduleAutoConnect() { m_auto.scheduleAutoConnect(); }
    QCoro::Task<void> autoConnect() { return m_auto.autoConnect(); }
    // True when a node connected and no stop was asked.
    QCoro::Task<bool> connectWithRetry();
    // A connect that failed: logged, counted against the node when the failure is the node's and
    // the node was tried (not after a failed disconnect), and told in the words of its cause
    // (describeConnectFailure); nodeText is the flow's own for a failure of the node, shown only
    // when showNodeText. Answers what was decided, for the loop.
    ConnectFailureView handleConnectError(const std::exception_ptr& error,
                                          const std::optional<ServerNode>& node, const QString& reason,
                                          const QString& nodeText, bool nodeTried = true,
                                          bool showNodeText = true);
    QCoro::Task<void> autoSelectBestNode();
    QCoro::Task<void> switchNode();
    QCoro::Task<void> connectToNode(std::optional<QString> title, QString failureText, QString reason,
                                    QString successText, ServerNode node,
                                    std::function<QWidget*()> content = {});
    QCoro::Task<void> showSwitchNodeDialog(ServerNode node, bool wasConnected);
    // The two lines of the switching dialogs.
    static QWidget* buildDialogContent(const QString& first, const QString& second, const QWidget* context);

Q_SIGNALS:
    // The connection or the list changed: the parts that follow them rebuild.
    void connectionChanged();
    void serversChanged();
    // The third action button: the page pushes the recommended apps.
    void recommendedAppsRequested();

private:
    friend class AutoConnectFlow;
    // Counts one user flow for as long as it lives; harmless when the state has gone first.
    class UserFlow {
    public:
        explicit UserFlow(HomePageState* state)
            : m_state(state)
            , m_alive(state->m_life.token()) {
            ++state->m_userFlows;
        }
        ~UserFlow() {
            if (m_alive)
                --m_state->m_userFlows;
        }
        UserFlow(const UserFlow&) = delete;
        UserFlow& operator=(const UserFlow&) = delete;

    private:
        HomePageState* m_state;
        Attempt m_alive;
    };
    void toast(const QString& text, const QColor& color, std::chrono::milliseconds duration = {});
    void showStatusMessage(const QString& code);
    void showConnectedState();
    void showDisconnectedState();
    void startClock();
    void stopClock();
    void setTraffic(const V2RayStatus& status);
    void clearTrayFlags();
    void purgeFinishedTimers();
    void endAutoSelection();
    qint64 nowMs() const;
    int pick(int bound) const;

    HomeConnection& m_connection;
    ServerListSource& m_servers;
    QPointer<QWidget> m_context;
    platform::Clock& m_clock;
    RandomIndex m_random;
    Timings m_timings;
    std::optional<AppLocalizations> m_texts;
    TaggedLog m_log{QStringLiteral("HomePage")};

    QString m_lastDurationText = QStringLiteral("00:00:00");
    QTimer* m_clockTimer = nullptr;
    qint64 m_lastTrafficUpdateMs = 0;
    QString m_lastUploadText = QStringLiteral("0 KB");
    QString m_lastDownloadText = QStringLiteral("0 KB");
    std::map<int, QPointer<QTimer>> m_timers;
    int m_timerCounter = 0;
    bool m_manualOperationActive = false;
    bool m_externalOperationActive = false;
    bool m_inBackground = false;
    int m_userFlows = 0;
    Lifetime m_life; // ended by dispose(): flows still waiting take no further effect
    bool m_started = false;
    QList<QMetaObject::Connection> m_listeners;
    AutoConnectFlow m_auto{*this};
};

} // namespace tarnix
