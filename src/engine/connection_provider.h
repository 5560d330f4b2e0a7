#pragma once
// The connection state the interface watches and the one entry for connecting and disconnecting:
// it chooses the node, sets the system proxy first and then starts the core, rolls the proxy back
// when the core fails, bounds a connect and a disconnect in time, reacts when the core ends by
// itself, keeps the selected node across runs and counts failed connections per node.
#include "core/attempt.h"
#include "engine/completion.h"
#include "engine/v2ray_status.h"
#include "nodes/server_node.h"

#include <QDateTime>
#include <QHash>
#include <QMap>
#include <QObject>
#include <QPointer>
#include <QTimer>
#include <chrono>
#include <exception>
#include <optional>
#include <qcoro/qcorotask.h>
#include <stdexcept>
#include <vector>

namespace tarnix {

class ConnectionContext;
class PreferencesStore;
class ProxyService;
class ServerListSource;
class V2RayService;
namespace platform {
class Clock;
}

// A connect that ran out of its time limit; what() is the text shown to the user.
class ConnectionTimeoutError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct ConnectionTimings {
    std::chrono::milliseconds connect{30000};
    std::chrono::milliseconds disconnect{8000};
    std::chrono::milliseconds timeoutProxyCleanup{3000};
    std::chrono::milliseconds timeoutCoreCleanup{5000};
    std::chrono::milliseconds notifyDebounce{300};
};

struct ConnectionDeps {
    V2RayService* core = nullptr;      // none: the shared core service
    ProxyService* proxy = nullptr;     // none: the shared system proxy
    PreferencesStore* store = nullptr; // none: the shared store
    platform::Clock* clock = nullptr;  // none: the wall clock
};

class ConnectionProvider : public QObject {
    Q_OBJECT
public:
    using Timings = ConnectionTimings;
    using Deps = ConnectionDeps;

    static constexpr const char* kCurrentServerKey = "current_server";
    static constexpr const char* kAutoConnectKey = "auto_connect";
    static constexpr const char* kGlobalProxyKey = "global_proxy";
    static constexpr const char* kUnexpectedExit = "unexpected_exit";
    static constexpr const char* kDisconnectTimeout = "disconnect_timeout";

    explicit ConnectionProvider(Deps deps = {}, Timings timings = {}, QObject* parent = nullptr);
    ~ConnectionProvider() override;

    // State
    bool isConnected() const { return m_isConnected; }
    std::optional<ServerNode> selectedServer() const { return m_selectedServer; }
    std::optional<ServerNode> connectedServer() const { return m_connectedServer; }
    std::optional<QDateTime> connectedSince() const { return m_connectedSince; }
    std::optional<QString> lastStatusCode() const { return m_lastStatusCode; }
    bool autoConnect() const { return m_autoConnect; }
    bool globalProxy() const { return m_globalProxy; }
    bool isBusy() const { return m_isBusy; }
    bool isDisconnecting() const { return m_isDisconnecting; }
    bool isSwitching() const { return false; }
    bool isDisposed() const { return m_isDisposed; }
    bool isClosedForExit() const { return m_closedForExit; }
    bool isInitialized() const { return m_isInitialized; }
    QHash<QString, int> failureCounts() const { return m_failureCounts; }
    QMap<QString, QString> notificationTexts() const { return m_notificationTexts; }

    // One-time initialisation; a second caller joins the first. Throws the failure of the first.
    QCoro::Task<void> init();
    // Connects to the selected node or to one chosen for the user. Answers true when the node is
    // connected now (also when it already was: a connect while connected is refused as such);
    // false when the call was refused (another operation holds the lock) or the system proxy
    // could not be set (the dialog told the user). Throws ConnectionError with
    // "NO_SERVERS_AVAILABLE", "REMOTE_UNREACHABLE" or "UNKNOWN_ERROR", PortOccupiedError
    // ("PORT_OCCUPIED", with the busy local ports), CoreUnavailableError (the core's file cannot
    // run) or ConnectionTimeoutError.
    QCoro::Task<bool> connect();
    // Stops the core and gives the user's proxy back. A refused call (a connect holds the lock) and
    // one that ran out of time complete normally; a call while a disconnect runs waits for it.
    QCoro::Task<void> disconnect();

    void setCurrentServer(const std::optional<ServerNode>& node);
    QCoro::Task<void> setGlobalProxy(bool value);
    QCoro::Task<void> setAutoConnect(bool value);
    // Counts a failed connection; after too many the node is marked unreachable (999 ms).
    void recordNodeFailure(const ServerNode& node, const QString& label);
    void clearFailureCounts();
    void clearLastStatusCode();

    void attachContext(ConnectionContext* context);
    void attachServerProvider(ServerListSource* provider);
    void buildNotificationTexts(ConnectionContext* context);
    void updateNotificationTexts(ConnectionContext* context);

    void dispose();
    // The program is ending: from now on every connect is refused, and a connect under way is given
    // up (it starts nothing more; the exit's own core stop and proxy restore undo what it applied).
    // State and a connection that is up stay as they are, for the exit's disconnect.
    void closeForExit();

    // The best node: the lowest latency when it is 300 ms or more, else one picked at random among
    // those within 300 ms of the lowest and below 300 ms.
    static std::optional<ServerNode> pickBestServer(const std::vector<ServerNode>& servers);
    static QMap<QString, QString> defaultNotificationTexts();

    // Asks for one notification after the debounce time (restarting it).
    void notifyDebounced();

Q_SIGNALS:
    // Debounced: several changes within the debounce time produce one notification.
    void changed();

private:
    QCoro::Task<bool> performConnect(Attempt attempt);
    QCoro::Task<void> onConnectTimeout();
    void onCoreExited(bool requested);
    void onCoreStatus(const V2RayStatus& status);
    // Gives back what a connection or an attempt in flight applied, proxy first, then core, without
    // touching this provider (it may be going).
    void rollBackDetached();
    void onServerListChanged();
    void loadCurrentServer();
    void saveCurrentServer();
    std::vector<ServerNode> availableServers() const;
    bool contextLive() const;
    void clearConnection();

    V2RayService& m_core;
    ProxyService& m_proxy;
    PreferencesStore& m_store;
    platform::Clock& m_clock;
    Timings m_timings;

    bool m_isConnected = false;
    std::optional<ServerNode> m_selectedServer;
    std::optional<ServerNode> m_connectedServer;
    std::optional<QDateTime> m_connectedSince;
    std::optional<QString> m_lastStatusCode;
    bool m_autoConnect = false;
    bool m_globalProxy = false;
    bool m_isBusy = false;
    bool m_isDisconnecting = false;
    bool m_isDisposed = false;
    bool m_closedForExit = false;
    bool m_isInitialized = false;
    bool m_initRunning = false;
    bool m_updatingTexts = false;
    std::exception_ptr m_initError;
    // The connect under way; a time-out, dispose or the provider's end gives it up.
    AttemptSlot m_connect;
    // The disconnect under way, which a second one waits for.
    std::optional<Completion> m_disconnecting;
    QHash<QString, int> m_failureCounts;
    QMap<QString, QString> m_notificationTexts;
    QPointer<ConnectionContext> m_context;
    QPointer<ServerListSource> m_serverProvider;
    QMetaObject::Connection m_serverListConnection;
    QTimer m_notifyDebouncer;
    Lifetime m_life; // last, so flows resumed while the rest goes see it ended

Q_SIGNALS:
    void initFinished();
};

} // namespace tarnix
