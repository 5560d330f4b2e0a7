#pragma once
// The servers tab without its widgets: the node-type filter with its two settings keys, the sort
// mode, the watch on a running real-connection test, and the handlers behind the rows, the app bar
// and the add button; which nodes it lists, in what order and with which ads, it asks the plain
// rules of servers_list_rules.h. What it shows or asks goes through ServersPageHost, which the page
// implements; tests drive it directly.
#include "core/app_localizations.h"
#include "core/attempt.h"
#include "nodes/server_node.h"
#include "pages/server_form_model.h"
#include "pages/servers_list_rules.h"
#include "services/ad_service.h"
#include "sources/ad_item.h"
#include "sources/server_provider.h"

#include <QColor>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QVariant>
#include <chrono>
#include <functional>
#include <optional>
#include <qcoro/qcorotask.h>
#include <variant>
#include <vector>

class QTimer;

namespace tarnix {

class BatchTestGlobalState;
class ConnectionProvider;
class PreferencesStore;
class SubscriptionManager;

inline constexpr char kFilterTypesKey[] = "server_list_filter_types";
inline constexpr char kFilterActiveKey[] = "server_list_filter_active";
inline constexpr char kServersPageLogTag[] = "ServersPage";

// What the handlers need of the connection; of() reads the real provider.
struct ServersConnection {
    std::function<bool()> isConnected;
    std::function<std::optional<ServerNode>()> currentServer;
    std::function<std::optional<ServerNode>()> connectedServer;
    std::function<void(const std::optional<ServerNode>&)> setCurrentServer;
    // True only when connected now.
    std::function<QCoro::Task<bool>()> connect;
    std::function<QCoro::Task<void>()> disconnect;
    std::function<void(const ServerNode&, const QString&)> recordNodeFailure;
    std::function<void()> clearFailureCounts;

    static ServersConnection of(ConnectionProvider& provider);
};

struct ConfirmRequest {
    QString title;
    QString message;
    QString confirmText;
    std::optional<QColor> confirmColor;
};

enum class DeleteChoice { None, DeleteInvalid, DeleteAll };
enum class TestChoice { None, TcpPing, RealConnection };

// What the state shows and asks; the page carries it out over its window.
class ServersPageHost {
public:
    virtual ~ServersPageHost() = default;
    virtual bool isShown() const = 0;
    virtual void rebuild() = 0;
    virtual void showToast(const QString& text, const QColor& color, std::chrono::milliseconds duration) = 0;
    virtual QCoro::Task<bool> confirm(ConfirmRequest request) = 0;
    virtual QCoro::Task<DeleteChoice> askDeleteChoice() = 0;
    virtual QCoro::Task<TestChoice> askTestMethod() = 0;
    // Opens a loading dialog; the answer closes it.
    virtual std::function<void()> showLoading(const QString& message, const QString& detail) = 0;
    virtual QCoro::Task<QVariant> pushServerPage(ServerPageArguments arguments) = 0;
    virtual QCoro::Task<QVariant> showSubscriptionDialog() = 0;
    // The real-connection test dialog over these nodes (while a test runs: that test); completes
    // when it closes. Throws when it cannot be shown.
    virtual QCoro::Task<void> showRealTestDialog(std::vector<ServerNode> nodes) = 0;
    virtual void showCloudflareDialog(std::function<void()> onNodesAdded) = 0;
};

struct ServersPageTimings {
    std::chrono::milliseconds switchPause{500};
    std::chrono::milliseconds busyClear{2000};
    std::chrono::milliseconds latencyTestBound{60000};
    int latencyTimeoutMs = 500;
};

struct ServersPageDeps {
    ServersConnection connection;
    ServerProvider* servers = nullptr;
    AdService* ads = nullptr;                     // none: no ads
    PreferencesStore* preferences = nullptr;      // none: the program's store
    SubscriptionManager* subscriptions = nullptr; // none: the program's manager
    BatchTestGlobalState* batch = nullptr;        // none: the process-wide state
    // The background refresh of the Cloudflare flow; none: the program's built-in subscription and
    // server groups.
    std::function<QCoro::Task<void>(std::function<void()> onDone)> refreshBuiltInSubscription;
    std::function<QCoro::Task<void>()> warmUpServerGroups;
};

class ServersPageState : public QObject {
    Q_OBJECT
public:
    using Timings = ServersPageTimings;

    ServersPageState(ServersPageDeps deps, ServersPageHost* host, Timings timings = {},
                     AppLocalizations texts = AppLocalizations::current(), QObject* parent = nullptr);
    ~ServersPageState() override;

    // Starts the filter load and the watch of the real-connection test.
    void init();
    void dispose();
    bool isDisposed() const { return m_disposed; }

    SortMode sortMode() const { return m_sortMode; }
    bool isTesting() const { return m_isTesting; }
    bool busy() const { return m_busy; }
    bool realTestDialogOpen() const { return m_realTestDialogOpen; }
    bool lastBatchRunning() const { return m_lastBatchRunning; }
    const QStringList& selectedTypes() const { return m_selectedTypes; }
    bool filterActive() const { return m_filterActive; }
    bool filterLoaded() const { return m_filterLoaded; }
    const Timings& timings() const { return m_timings; }
    const AppLocalizations& texts() const { return m_texts; }
    ServerProvider& servers() const { return *m_servers; }
    const ServersConnection& connection() const { return m_connection; }

    QStringList presentTypes() const;
    std::vector<ServerNode> listedNodes() const;
    // The listed nodes with their ads; no ads are asked for while an active filter hides every node.
    std::vector<ServerListItem> listItems() const;
    // Shown instead of the list: an active filter lets no node through.
    bool showsFilteredEmpty() const;

    // ---- filter and sort ----
    void cycleSortMode();
    void toggleType(const QString& type);
    // The sheet's select button: all present types, or none when all are selected.
    void toggleSelectAll();
    QCoro::Task<void> applyFilter();
    // The filtered-empty view's button.
    QCoro::Task<void> clearFilter();
    QCoro::Task<void> loadFilterSettings();
    QCoro::Task<void> saveFilterSettings();
    QCoro::Task<void> clearFilterSettings();
    void onBatchTestStateChanged();

    // ---- node actions ----
    void onNodeTap(const ServerNode& node);
    void onNodeConnect(const ServerNode& node);
    QCoro::Task<void> connectToNode(ServerNode node);
    QCoro::Task<void> switchToNode(ServerNode node);
    QCoro::Task<void> confirmDeleteNode(ServerNode node);
    QCoro::Task<void> editNode(ServerNode node);

    // ---- page actions ----
    QCoro::Task<void> onTestAction();
    QCoro::Task<void> resumeRealConnectionTest();
    QCoro::Task<void> startRealConnectionTest();
    QCoro::Task<void> runLatencyTest();
    QCoro::Task<void> batchDeleteByType();
    QCoro::Task<void> deleteFailedNodes();
    void fetchCloudflareNodes();
    QCoro::Task<void> runBackgroundUpdate();
    QCoro::Task<void> openAddServerPage(int tab);
    QCoro::Task<void> openSubscriptionDialog();

Q_SIGNALS:
    // After a change of what the page shows (also told to the host).
    void changed();
    // A handler that the page started has ended (tests follow it).
    void actionFinished(const QString& name);

private:
    bool shown() const;
    void rebuild();
    void toast(const QString& text, const QColor& color, int ms);
    QString text(const char* key) const;
    QString nameOf(const ServerNode& node) const;
    void startBusyTimer();
    // Pushes the add/edit page and, when it saved, reloads the custom nodes. The page's answer, or
    // nothing when it was left without saving or the page or list is gone by then.
    QCoro::Task<std::optional<QVariant>> pushServerPageAndReload(ServerPageArguments arguments);

    ServersConnection m_connection;
    QPointer<ServerProvider> m_servers;
    QPointer<AdService> m_ads;
    PreferencesStore& m_prefs;
    SubscriptionManager& m_subscriptions;
    BatchTestGlobalState& m_batch;
    std::function<QCoro::Task<void>(std::function<void()>)> m_refreshBuiltIn;
    std::function<QCoro::Task<void>()> m_warmUp;
    ServersPageHost* m_host;
    Timings m_timings;
    AppLocalizations m_texts;

    SortMode m_sortMode = SortMode::byName;
    bool m_isTesting = false;
    bool m_latencyRunning = false;
    bool m_busy = false;
    bool m_realTestDialogOpen = false;
    bool m_lastBatchRunning = false;
    QStringList m_selectedTypes;
    bool m_filterActive = false;
    QTimer* m_busyTimer = nullptr;
    bool m_filterLoaded = false;
    bool m_disposed = false;
    QMetaObject::Connection m_batchWatch;
    Lifetime m_life; // last, so flows resumed while the rest goes see it ended
};

} // namespace tarnix
