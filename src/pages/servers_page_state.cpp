/*
 * Decides what the server list shows and carries out what the user does with its nodes: filtering,
 * sorting, connecting, testing, adding and deleting. The visible list is computed from the
 * provider on demand, so an action changes the provider or the filter fields and then calls
 * rebuild(), which emits changed() and redraws the host. Longer actions are coroutines that ask
 * the host a question, await the answer, do the work and report by toast and actionFinished.
 * Because the page can go away during a wait, they take a token from m_life first and test it
 * before using members again. init() loads the saved filter and starts watching the batch test;
 * dispose() ends that watch and makes shown() false for good.
 */
#include "pages/servers_page_state.h"

#include "core/app_logger.h"
#include "core/error_text.h"
#include "core/http_service.h"
#include "core/preferences_store.h"
#include "core/subscription_ids.h"
#include "engine/connection_provider.h"
#include "latency/batch_test_global_state.h"
#include "latency/cloudflare_test_service.h"
#include "pages/page_outcome.h"
#include "services/ad_service.h"
#include "sources/server_group_service.h"
#include "sources/server_provider.h"
#include "sources/subscription.h"
#include "sources/subscription_manager.h"
#include "ui/connect_failure.h"
#include "ui/ui_utils.h"

#include <QHash>
#include <QSet>
#include <QTimer>
#include <algorithm>
#include <qcoro/qcorosignal.h>
#include <qcoro/qcorotimer.h>

namespace tarnix {

namespace {

AppLogger& log() {
    return AppLogger::instance();
}
QString tag() {
    return QString::fromLatin1(kServersPageLogTag);
}

// An empty optional matches no node. Nodes are compared by id alone, so a copy with an older name
// or ping still counts as the same node.
bool sameId(const std::optional<ServerNode>& a, const ServerNode& b) {
    return a && a->id == b.id;
}

QString flag(bool value) {
    return value ? QStringLiteral("true") : QStringLiteral("false");
}

// Compares without regard to order, so {cf, custom} equals {custom, cf}. Checking one direction is
// enough because the sizes are equal and the lists are expected to hold a type once; toggleType()
// keeps to that by adding a type when it is absent.
bool sameMembers(const QStringList& a, const QStringList& b) {
    if (a.size() != b.size())
        return false;
    return std::all_of(a.begin(), a.end(), [&](const QString& t) { return b.contains(t); });
}

} // namespace

// Wraps the provider in closures that hold a QPointer, so copies of the result may outlive it.
// Once the provider is gone, the queries answer false or nullopt and the commands do nothing. The
// coroutines below rely on this when they copy the connection and go on using it after a wait.
ServersConnection ServersConnection::of(ConnectionProvider& provider) {
    QPointer<ConnectionProvider> p(&provider);
    ServersConnection c;
    c.isConnected = [p] { return p && p->isConnected(); };
    c.currentServer = [p]() -> std::optional<ServerNode> { return p ? p->selectedServer() : std::nullopt; };
    // Answers a node while the connection is up and nullopt otherwise, whatever the provider still
    // holds. Callers can therefore compare the result with a node without asking isConnected()
    // first.
    c.connectedServer = [p]() -> std::optional<ServerNode> {
        return p && p->isConnected() ? p->connectedServer() : std::nullopt;
    };
    c.setCurrentServer = [p](const std::optional<ServerNode>& node) {
        if (p)
            p->setCurrentServer(node);
    };
    c.connect = [p]() -> QCoro::Task<bool> {
        if (!p)
            co_return false;
        auto connecting = p->connect();
        co_return co_await connecting;
    };
    c.disconnect = [p]() -> QCoro::Task<void> {
        if (!p)
            co_return;
        auto disconnecting = p->disconnect();
        co_await disconnecting;
    };
    c.recordNodeFailure = [p](const ServerNode& node, const QString& reason) {
        if (p)
            p->recordNodeFailure(node, reason);
    };
    c.clearFailureCounts = [p] {
        if (p)
            p->clearFailureCounts();
    };
    return c;
}

// ---- the state ----

ServersPageState::ServersPageState(ServersPageDeps deps, ServersPageHost* host, Timings timings,
                                   AppLocalizations texts, QObject* parent)
    : QObject(parent)
    , m_connection(std::move(deps.connection))
    , m_servers(deps.servers)
    , m_ads(deps.ads)
    , m_prefs(deps.preferences ? *deps.preferences : PreferencesStore::instance())
    , m_subscriptions(deps.subscriptions ? *deps.subscriptions : SubscriptionManager::instance())
    , m_batch(deps.batch ? *deps.batch : BatchTestGlobalState::instance())
    , m_refreshBuiltIn(std::move(deps.refreshBuiltInSubscription))
    , m_warmUp(std::move(deps.warmUpServerGroups))
    , m_host(host)
    , m_timings(timings)
    , m_texts(std::move(texts)) {
    // The default closure captures the manager and not this, because the refresh may still be
    // running when this object has been destroyed.
    if (!m_refreshBuiltIn) {
        SubscriptionManager* manager = &m_subscriptions;
        m_refreshBuiltIn = [manager](std::function<void()> onDone) -> QCoro::Task<void> {
            auto refreshing = manager->initBuiltInSubscription(std::move(onDone));
            co_await refreshing;
        };
    }
    if (!m_warmUp)
        m_warmUp = []() -> QCoro::Task<void> {
            auto warming = ServerGroupService::instance().init();
            co_await warming;
        };
    // switchToNode() sets m_busy, which makes onNodeTap() ignore taps. This timer lifts that block
    // some time after the switch has ended, and the rebuild shows the rows in their normal state
    // again.
    m_busyTimer = new QTimer(this);
    m_busyTimer->setSingleShot(true);
    connect(m_busyTimer, &QTimer::timeout, this, [this] {
        if (!shown())
            return;
        m_busy = false;
        rebuild();
    });
}

ServersPageState::~ServersPageState() {
    dispose();
}

// The filter load is started without being awaited, so the list can be drawn before the saved
// filter is known. The running flag is read here directly because the notifier reports changes and
// not the present value. Copying it to m_lastBatchRunning lets a test that was already running
// when the page opened still have its end announced.
void ServersPageState::init() {
    auto loading = loadFilterSettings();
    Q_UNUSED(loading);
    m_batchWatch = connect(&m_batch.isRunning(), &ValueNotifierBase::changed, this,
                           &ServersPageState::onBatchTestStateChanged);
    m_isTesting = m_batch.isRunning().value();
    m_lastBatchRunning = m_isTesting;
}

// May be called early by the owner and runs again from the destructor, where the flag turns it
// into a no-op. The flag is set first, so from then on shown() is false and rebuild() does
// nothing.
void ServersPageState::dispose() {
    if (m_disposed)
        return;
    m_disposed = true;
    m_busyTimer->stop();
    disconnect(m_batchWatch);
}

// The gate for whatever the user would see: false after dispose(), without a host, or while the
// host says it is not on screen. Coroutines ask it again after each question to the user, as the
// answer may have changed during the wait.
bool ServersPageState::shown() const {
    return !m_disposed && m_host && m_host->isShown();
}

// Does not ask for shown(): a hidden page is told as well, and the host decides what to do with
// that. The signal goes out before the host redraws, and also when there is no host.
void ServersPageState::rebuild() {
    if (m_disposed)
        return;
    Q_EMIT changed();
    if (m_host)
        m_host->rebuild();
}

// A message for a page that is not shown is dropped and not kept for later. Callers can therefore
// call this without testing shown(), which also covers the null host.
void ServersPageState::toast(const QString& text, const QColor& color, int ms) {
    if (shown())
        m_host->showToast(text, color, std::chrono::milliseconds(ms));
}

QString ServersPageState::text(const char* key) const {
    return m_texts.translate(QString::fromLatin1(key));
}

QString ServersPageState::nameOf(const ServerNode& node) const {
    return nodeDisplayName([this](const QString& key) { return m_texts.translate(key); }, node);
}

QStringList ServersPageState::presentTypes() const {
    return m_servers ? availableFilterTypes(*m_servers) : QStringList();
}

// Filters and sorts the provider's lists anew on each call and returns copies. A coroutine can
// keep its result across waits while the provider changes, but the two may then differ.
std::vector<ServerNode> ServersPageState::listedNodes() const {
    if (!m_servers)
        return {};
    return filterAndSortServers(m_sortMode, m_selectedTypes, m_filterActive, NodeLists::of(*m_servers));
}

// True when the filter hides everything. An empty list without a filter is the other empty case
// and answers false here.
bool ServersPageState::showsFilteredEmpty() const {
    return m_filterActive && listedNodes().empty();
}

// A filter that matches nothing gives no items at all, not even ads, so the view for an empty
// filter result can take over. Without a filter the ads are still merged, even for zero nodes, and
// a null ad service means a list of nodes alone.
std::vector<ServerListItem> ServersPageState::listItems() const {
    const std::vector<ServerNode> nodes = listedNodes();
    if (nodes.empty() && m_filterActive)
        return {};
    QList<AdItem> ads;
    // The number of ads asked for depends on how many nodes are visible, so narrowing the filter
    // can change the ads too.
    if (m_ads)
        ads = m_ads->adsForPosition(QStringLiteral("servers"), adCountForNodes(int(nodes.size())));
    return mergeAdsIntoList(nodes, ads);
}

// ---- filter and sort ----

void ServersPageState::cycleSortMode() {
    // The mode is changed before the toast, so the label names the new order. saveFilterSettings()
    // does not store the sort mode.
    m_sortMode = nextSortMode(m_sortMode);
    rebuild();
    toast(sortModeLabel(m_sortMode, m_texts), kAccentBlue, 3000);
}

// Changes the selection and signals it, but neither redraws the host nor recomputes
// m_filterActive. That is left to applyFilter(), so several types can be ticked before the list
// follows.
void ServersPageState::toggleType(const QString& type) {
    if (m_selectedTypes.contains(type))
        m_selectedTypes.removeAll(type);
    else
        m_selectedTypes << type;
    Q_EMIT changed();
}

// Tells "all selected" by count. With three types present and two selected it selects all three
// and the filter is off, as 3 != 3 is false; the next call clears them and the filter is on, as 0
// != 3.
void ServersPageState::toggleSelectAll() {
    const QStringList present = presentTypes();
    if (m_selectedTypes.size() == present.size())
        m_selectedTypes.clear();
    else
        m_selectedTypes = present;
    m_filterActive = m_selectedTypes.size() != present.size();
    Q_EMIT changed();
}

QCoro::Task<void> ServersPageState::applyFilter() {
    // Selecting all present types is the same as not filtering. With three present, two selected
    // turn the filter on and three turn it off. The redraw comes before the save so that the list
    // does not wait for storage.
    m_filterActive = m_selectedTypes.size() != presentTypes().size();
    rebuild();
    auto saving = saveFilterSettings();
    co_await saving;
}

// Selects what is present now and stores that with the flag off. Unlike clearFilterSettings(), it
// leaves both keys in the store.
QCoro::Task<void> ServersPageState::clearFilter() {
    m_selectedTypes = presentTypes();
    m_filterActive = false;
    rebuild();
    auto saving = saveFilterSettings();
    co_await saving;
}

QCoro::Task<void> ServersPageState::loadFilterSettings() {
    const Attempt alive = m_life.token();
    // The store answers from memory; the load still lets the first frames go first.
    co_await QCoro::sleepFor(std::chrono::milliseconds(0));
    // The object may have been destroyed during the sleep, so the token is tested before shown(),
    // which reads members.
    if (!alive || !shown())
        co_return;
    const QString typesKey = QString::fromLatin1(kFilterTypesKey);
    const QString activeKey = QString::fromLatin1(kFilterActiveKey);
    const std::optional<QStringList> types = m_prefs.getStringList(typesKey);
    const std::optional<bool> active = m_prefs.getBool(activeKey);
    const QStringList present = presentTypes();
    FilterSelection loaded;
    // A key that exists while its getter returns nullopt holds a value of another kind. A key that
    // is simply missing, as on a first start, does not count as an error and goes to
    // resolveSavedFilter(). After an error all present types are selected without a filter, unless
    // a filter was loaded before, which then stays.
    if ((!types && m_prefs.contains(typesKey)) || (!active && m_prefs.contains(activeKey))) {
        log().error(QStringLiteral("加载筛选设置失败，使用默认设置"), tag(),
                    QStringLiteral("a stored filter value has the wrong kind"));
        if (m_filterLoaded)
            co_return;
        loaded = {present, false};
    } else {
        loaded = resolveSavedFilter(types, active, present);
    }
    // The first load always gets through, even when it equals the initial fields, so that
    // m_filterLoaded is set. Later loads redraw only if the selection or the flag differs; a mere
    // change of order does not count.
    if (!sameMembers(loaded.selectedTypes, m_selectedTypes) || loaded.filterActive != m_filterActive ||
        !m_filterLoaded) {
        m_selectedTypes = loaded.selectedTypes;
        m_filterActive = loaded.filterActive;
        m_filterLoaded = true;
        rebuild();
    }
}

// Writes before it returns, although it is a coroutine. The flag is not written if the types could
// not be stored. A failure is logged and does not undo the filter on screen.
QCoro::Task<void> ServersPageState::saveFilterSettings() {
    const bool ok = m_prefs.setStringList(QString::fromLatin1(kFilterTypesKey), m_selectedTypes) &&
                    m_prefs.setBool(QString::fromLatin1(kFilterActiveKey), m_filterActive);
    if (!ok)
        log().warn(QStringLiteral("保存筛选设置失败"), tag());
    co_return;
}

// Called after nodes were added, so that an old filter does not hide the new ones. The stored keys
// go even if the page is hidden; the fields and the list follow only while it is shown.
QCoro::Task<void> ServersPageState::clearFilterSettings() {
    m_prefs.remove(QString::fromLatin1(kFilterTypesKey));
    m_prefs.remove(QString::fromLatin1(kFilterActiveKey));
    if (!shown())
        co_return;
    m_selectedTypes = presentTypes();
    m_filterActive = false;
    rebuild();
}

void ServersPageState::onBatchTestStateChanged() {
    if (!shown())
        return;
    const bool running = m_batch.isRunning().value();
    // Acts on the step from running to stopped, so a repeated notification does not announce the
    // same end twice. While the dialog of the real test is open no toast is given from here.
    if (m_lastBatchRunning && !running && !m_realTestDialogOpen) {
        // A test that failed is told as a failure, never with the completion's look.
        if (const std::exception_ptr failure = m_batch.lastFailure())
            toast(text("testFailed") + QStringLiteral(": ") +
                      localCauseText(failure, m_texts).value_or(errorText(failure)),
                  kFailureRed, 5000);
        else
            toast(text("testCompleted"), kSuccessGreen, 4000);
    }
    m_lastBatchRunning = running;
    // A latency test may still be running when the batch test stops, so the flag combines both and
    // the end of one does not clear the state of the other.
    m_isTesting = running || m_latencyRunning;
    rebuild();
}

// ---- node actions ----

void ServersPageState::onNodeTap(const ServerNode& node) {
    // Taps are ignored from the moment a switch is confirmed until the busy timer has run out, so
    // a second switch cannot be started by tapping during the first.
    if (m_busy)
        return;
    if (sameId(m_connection.connectedServer(), node))
        return;
    // Without a connection the first tap on a row selects the node, and a tap on the already
    // selected node asks whether to connect. With a connection a tap on another node asks for a
    // switch at once.
    if (!m_connection.isConnected()) {
        if (sameId(m_connection.currentServer(), node)) {
            auto connecting = connectToNode(node);
            Q_UNUSED(connecting);
        } else {
            m_connection.setCurrentServer(node);
        }
        return;
    }
    auto switching = switchToNode(node);
    Q_UNUSED(switching);
}

// The explicit connect action leaves out the select-first step of onNodeTap(): without a
// connection it goes straight to the question. For the node already connected it does nothing.
void ServersPageState::onNodeConnect(const ServerNode& node) {
    if (m_connection.isConnected()) {
        if (sameId(m_connection.connectedServer(), node))
            return;
        auto switching = switchToNode(node);
        Q_UNUSED(switching);
        return;
    }
    auto connecting = connectToNode(node);
    Q_UNUSED(connecting);
}

// Takes the node by value because the coroutine runs on after the caller's reference may have
// ended. The connection and the name are copied for the same reason: a failure that arrives after
// this object is gone can still be logged and charged to the node.
QCoro::Task<void> ServersPageState::connectToNode(ServerNode node) {
    const Attempt alive = m_life.token();
    const ServersConnection conn = m_connection;
    const QString name = nameOf(node);
    // The node is selected before the question is asked, so it stays selected when the user
    // declines. It is also how connect(), which takes no argument, learns which node is meant.
    if (!sameId(conn.currentServer(), node))
        conn.setCurrentServer(node);
    log().info(QStringLiteral("用户请求连接节点: ") + name, tag());
    if (!shown())
        co_return;
    auto asking = m_host->confirm({.title = text("connecting"),
                                   .message = text("connecting") + QLatin1Char(' ') + name + QLatin1Char('?'),
                                   .confirmText = text("ok"),
                                   .confirmColor = std::nullopt});
    const bool yes = co_await asking;
    if (!alive || !shown())
        co_return;
    if (!yes) {
        log().debug(QStringLiteral("用户取消连接"), tag());
        co_return;
    }
    const std::function<void()> closeLoading = m_host->showLoading(text("connecting"), {});
    bool connected = false;
    std::exception_ptr failure;
    try {
        auto connecting = conn.connect();
        connected = co_await connecting;
    } catch (const std::exception&) {
        failure = std::current_exception();
    }
    if (failure) {
        log().error(QStringLiteral("连接失败: ") + name, tag(), errorText(failure));
        // Gone meanwhile: only whether the node is to blame still matters.
        const ConnectFailureView view =
            alive ? describeConnectFailure(failure, m_texts, text("errorUnknown"))
                  : describeConnectFailure(failure, AppLocalizations::current(), {});
        // The failure is recorded only when the description blames the node, and that happens even
        // if the page is gone, because the record outlives the page.
        if (view.chargesNode)
            conn.recordNodeFailure(node, QStringLiteral("连接失败"));
        if (alive && shown()) {
            closeLoading();
            if (view.text)
                toast(*view.text, view.color, 5000);
        }
        if (alive)
            Q_EMIT actionFinished(QStringLiteral("connect"));
        co_return;
    }
    if (!alive)
        co_return;
    // A refused connect (another operation held the lock) or one that ended in the system-proxy
    // dialog returns normally without a connection: that is no success, and no failure of the node.
    const bool toThisNode = connected && conn.isConnected() && sameId(conn.connectedServer(), node);
    if (toThisNode)
        log().info(QStringLiteral("连接成功: ") + name, tag());
    else
        log().warn(QStringLiteral("连接未建立: ") + name, tag());
    // The loading view is closed on both outcomes. If no connection to this node came about there
    // is no toast, just the warning in the log.
    if (shown()) {
        closeLoading();
        if (toThisNode)
            toast(text("connected") + QLatin1Char(' ') + name, kSuccessGreen, 4000);
    }
    Q_EMIT actionFinished(QStringLiteral("connect"));
}

// Stopping first makes the time count from the latest switch, so an earlier countdown cannot lift
// the block too soon.
void ServersPageState::startBusyTimer() {
    m_busyTimer->stop();
    m_busyTimer->start(m_timings.busyClear);
}

// Asks, then disconnects, pauses and connects again, since the new node is reached by a fresh
// connection. As in connectToNode(), everything needed after a wait is copied to locals before the
// first one.
QCoro::Task<void> ServersPageState::switchToNode(ServerNode node) {
    const Attempt alive = m_life.token();
    const ServersConnection conn = m_connection;
    const Timings timings = m_timings;
    const QString name = nameOf(node);
    log().info(QStringLiteral("用户请求切换到节点: ") + name, tag());
    if (!shown())
        co_return;
    auto asking = m_host->confirm({.title = text("switchNode"),
                                   .message = text("confirmSwitchNode").replace(QStringLiteral("%s"), name) +
                                              QLatin1Char('\n') + text("switchNodeDesc"),
                                   .confirmText = text("switchNode"),
                                   .confirmColor = std::nullopt});
    const bool yes = co_await asking;
    if (!alive || !shown())
        co_return;
    if (!yes) {
        log().debug(QStringLiteral("用户取消切换节点"), tag());
        // Declining leaves the present connection alone but still selects the tapped node, so it
        // is the one a later connect would use.
        conn.setCurrentServer(node);
        co_return;
    }
    // Set after the user has agreed, so declining never blocks the list. The rebuild lets the rows
    // show the state before the slow part begins.
    m_busy = true;
    rebuild();
    const std::function<void()> closeLoading = m_host->showLoading(text("connecting"), {});
    std::exception_ptr failure;
    bool connected = false;
    try {
        // The selection has to change before connect() is called, since connect() goes by the
        // selected node. The old connection is fully down before the pause starts.
        conn.setCurrentServer(node);
        auto disconnecting = conn.disconnect();
        co_await disconnecting;
        // A coarse timer may fire a little early; the core needs the whole pause.
        QTimer pause;
        pause.setTimerType(Qt::PreciseTimer);
        pause.setSingleShot(true);
        pause.start(timings.switchPause);
        co_await qCoro(&pause, &QTimer::timeout);
        auto connecting = conn.connect();
        connected = co_await connecting;
    } catch (const std::exception&) {
        failure = std::current_exception();
    }
    std::optional<ConnectFailureView> failed;
    if (failure) {
        const QString message = errorText(failure);
        log().error(QStringLiteral("切换节点失败: ") + name, tag(), message);
        // If this object is gone, m_texts is gone with it, so the current program-wide texts are
        // used. The description is still needed then, because it says whether the node is charged.
        const AppLocalizations& words = alive ? m_texts : AppLocalizations::current();
        failed = describeConnectFailure(
            failure, words, words.translate(u"switchFailed").replace(QStringLiteral("%s"), message));
        if (failed->chargesNode)
            conn.recordNodeFailure(node, QStringLiteral("列表页切换失败"));
    }
    if (!alive)
        co_return;
    // A normal return from connect() is not enough: the connection must be up and lead to this
    // very node. If connect() returns true but another node is connected by then, the switch
    // counts as not established.
    const bool toThisNode =
        !failure && connected && conn.isConnected() && sameId(conn.connectedServer(), node);
    if (toThisNode)
        log().info(QStringLiteral("成功切换到节点: ") + name, tag());
    else if (!failure)
        log().warn(QStringLiteral("切换未建立连接: ") + name, tag());
    if (shown()) {
        closeLoading();
        if (failed && failed->text)
            toast(*failed->text, failed->color, 5000);
        else if (toThisNode)
            toast(text("switchedToNode").replace(QStringLiteral("%s"), name), kSuccessGreen, 4000);
    }
    // Started after success and failure alike, since m_busy was set in both cases. The block
    // therefore covers the whole switch plus the time of the timer.
    startBusyTimer();
    Q_EMIT actionFinished(QStringLiteral("switch"));
}

QCoro::Task<void> ServersPageState::confirmDeleteNode(ServerNode node) {
    const Attempt alive = m_life.token();
    const ServersConnection conn = m_connection;
    const QString name = nameOf(node);
    if (!shown())
        co_return;
    auto asking =
        m_host->confirm({.title = text("confirmDelete"),
                         .message = text("confirmDelete") + QLatin1Char(' ') + name + QStringLiteral("？"),
                         .confirmText = text("deleteServer"),
                         .confirmColor = kFailureRed});
    const bool yes = co_await asking;
    if (!alive || !shown() || !yes)
        co_return;
    log().info(QStringLiteral("删除节点: ") + name, tag());
    // An empty subscription id counts as none. For a subscription node the toast comes before the
    // deletion and says that it is temporary; for other nodes it follows once the deletion has
    // succeeded.
    const bool fromSubscription = node.subscriptionId.has_value() && !node.subscriptionId->isEmpty();
    if (fromSubscription)
        toast(text("serverDeleted") + QLatin1Char(' ') + name + QStringLiteral(" (") +
                  text("temporaryDeletion") + QLatin1Char(')'),
              kFailureRed, 5000);
    // The provider can disappear while the deletion is awaited, so it is held through a QPointer
    // and not through the member, which may be gone as well.
    QPointer<ServerProvider> servers = m_servers;
    if (!servers)
        co_return;
    try {
        auto deleting = servers->deleteServer(node.id);
        co_await deleting;
    } catch (const std::exception& e) {
        log().error(QStringLiteral("删除节点失败: ") + name, tag(), errorText(e));
        if (alive && shown())
            toast(text("operationFailed") + QStringLiteral(": ") + errorText(e), kFailureRed, 5000);
        co_return;
    }
    // Runs before the token is tested, so a deleted node is deselected even if the page was closed
    // during the deletion. The local copy of the connection makes this possible.
    if (sameId(conn.currentServer(), node))
        conn.setCurrentServer(std::nullopt);
    if (!alive)
        co_return;
    if (!fromSubscription)
        toast(text("serverDeleted") + QLatin1Char(' ') + name, kFailureRed, 4000);
    Q_EMIT actionFinished(QStringLiteral("delete"));
}

// Gives nullopt if nothing was saved or the page is gone, and otherwise the raw answer of the
// pushed page. By then the custom nodes have been reloaded, so callers may look up the new data
// straight away.
QCoro::Task<std::optional<QVariant>>
ServersPageState::pushServerPageAndReload(ServerPageArguments arguments) {
    const Attempt alive = m_life.token();
    auto pushing = m_host->pushServerPage(arguments);
    const QVariant result = co_await pushing;
    // An invalid variant means that the page was left without an answer. It is handled like a
    // cancelled edit, without a reload.
    if (!alive || !shown() || !result.isValid())
        co_return std::nullopt;
    // The page answers false when it was left without saving: nothing changed, nothing to reload.
    if (result.typeId() == QMetaType::Bool && !result.toBool())
        co_return std::nullopt;
    QPointer<ServerProvider> servers = m_servers;
    if (!servers)
        co_return std::nullopt;
    auto reloading = servers->reloadCustomNodes();
    co_await reloading;
    if (!alive)
        co_return std::nullopt;
    co_return result;
}

QCoro::Task<void> ServersPageState::editNode(ServerNode node) {
    const Attempt alive = m_life.token();
    const ServersConnection conn = m_connection;
    if (!isEditableNode(node)) {
        log().warn(QStringLiteral("只有自定义节点可以编辑: ") + node.id, tag());
        co_return;
    }
    if (!shown())
        co_return;
    ServerPageArguments arguments;
    arguments.nodeId = node.id;
    arguments.shareLink = node.shareLink;
    arguments.name = node.name;
    arguments.initialTab = 0;
    // Taken before the wait, because m_servers must not be read afterwards until the token has
    // been tested.
    QPointer<ServerProvider> servers = m_servers;
    auto pushing = pushServerPageAndReload(arguments);
    const std::optional<QVariant> result = co_await std::move(pushing);
    if (!alive || !result || !servers)
        co_return;
    // The connection keeps its own copy of a node, which still has the values from before the
    // edit. The fresh one is looked up by id and handed over if the edited node is selected or
    // connected. If the id no longer exists after the reload, the connection is left as it was.
    if (sameId(conn.currentServer(), node) || sameId(conn.connectedServer(), node)) {
        if (const auto fresh = servers->findServerById(node.id)) {
            conn.setCurrentServer(*fresh);
            log().info(QStringLiteral("编辑节点后强制同步ConnectionProvider引用"), tag());
        }
    }
    Q_EMIT actionFinished(QStringLiteral("edit"));
}

// ---- page actions ----

QCoro::Task<void> ServersPageState::onTestAction() {
    // While a batch test is running, the action reopens its progress dialog and does not begin a
    // second test. This comes before the m_isTesting check, which is true in that state and would
    // end the call.
    if (m_batch.running() && !m_batch.nodes().empty()) {
        auto resuming = resumeRealConnectionTest();
        co_await resuming;
        co_return;
    }
    if (m_isTesting)
        co_return;
    // Checked before the question, so the user is not asked for a test method when there is
    // nothing to test.
    if (listedNodes().empty()) {
        toast(text("noServers"), kWarningOrange, 4000);
        co_return;
    }
    if (!shown())
        co_return;
    const Attempt alive = m_life.token();
    auto asking = m_host->askTestMethod();
    const TestChoice choice = co_await asking;
    if (!alive || !shown())
        co_return;
    if (choice == TestChoice::TcpPing) {
        auto testing = runLatencyTest();
        co_await testing;
    } else if (choice == TestChoice::RealConnection) {
        auto testing = startRealConnectionTest();
        co_await testing;
    }
}

QCoro::Task<void> ServersPageState::resumeRealConnectionTest() {
    const Attempt alive = m_life.token();
    // The nodes come from the running batch and not from the visible list, because the filter may
    // have changed since the test began.
    const std::vector<ServerNode> nodes = m_batch.nodes();
    log().info(QStringLiteral("检测到正在进行的真连接测试（") + QString::number(nodes.size()) +
                   QStringLiteral("个节点），恢复进度弹窗"),
               tag());
    if (!shown())
        co_return;
    // Keeps onBatchTestStateChanged() from adding its own toast while the dialog is open. It is
    // reset after an exception too, or later test ends would go unannounced.
    m_realTestDialogOpen = true;
    try {
        auto showing = m_host->showRealTestDialog(nodes);
        co_await showing;
    } catch (const std::exception& e) {
        log().error(QStringLiteral("恢复测试弹窗失败"), tag(), errorText(e));
    }
    if (alive)
        m_realTestDialogOpen = false;
}

QCoro::Task<void> ServersPageState::startRealConnectionTest() {
    const Attempt alive = m_life.token();
    const std::vector<ServerNode> listed = listedNodes();
    std::vector<ServerNode> eligible;
    std::copy_if(listed.begin(), listed.end(), std::back_inserter(eligible), isRealTestEligible);
    // The eligible nodes are a subset of the listed ones, so the unsigned subtraction cannot wrap.
    // Ten listed and seven eligible give three dropped.
    if (const auto dropped = listed.size() - eligible.size(); dropped > 0)
        log().info(QStringLiteral("真连接测试已自动排除 ") + QString::number(dropped) +
                       QStringLiteral(" 个节点"),
                   tag());
    // There are two ways to get here. Nothing listed ends with a toast; nodes listed but none
    // eligible falls back to the latency test, which takes all listed nodes.
    if (eligible.empty()) {
        log().debug(QStringLiteral("过滤后无服务器可测试"), tag());
        if (listed.empty()) {
            toast(text("noServers"), kWarningOrange, 4000);
            co_return;
        }
        log().info(QStringLiteral("所选节点类型不支持真连接，自动切换为TCPing"), tag());
        auto testing = runLatencyTest();
        co_await testing;
        co_return;
    }
    if (!shown())
        co_return;
    log().info(QStringLiteral("开始真连接测试，共 ") + QString::number(eligible.size()) +
                   QStringLiteral(" 个服务器"),
               tag());
    m_realTestDialogOpen = true;
    try {
        auto showing = m_host->showRealTestDialog(std::move(eligible));
        co_await showing;
    } catch (const std::exception& e) {
        log().error(QStringLiteral("真连接测试对话框异常"), tag(), errorText(e));
    }
    if (!alive)
        co_return;
    m_realTestDialogOpen = false;
    Q_EMIT actionFinished(QStringLiteral("realTest"));
}

QCoro::Task<void> ServersPageState::runLatencyTest() {
    const Attempt alive = m_life.token();
    // Tests its own flag and not m_isTesting, which also covers the batch test. It keeps two
    // latency tests from running at once.
    if (m_latencyRunning)
        co_return;
    const std::vector<ServerNode> nodes = listedNodes();
    if (nodes.empty()) {
        log().debug(QStringLiteral("无服务器可测试"), tag());
        toast(text("noServers"), kWarningOrange, 4000);
        co_return;
    }
    const ServersConnection conn = m_connection;
    const Timings timings = m_timings;
    QPointer<ServerProvider> servers = m_servers;
    // Clears the counts recorded by failed connects and switches, so the nodes start this test
    // without a past.
    conn.clearFailureCounts();
    log().info(QStringLiteral("开始延迟测试，共 ") + QString::number(nodes.size()) +
                   QStringLiteral(" 个服务器"),
               tag());
    m_latencyRunning = true;
    m_isTesting = true;
    rebuild();

    // Every node on an address gets its result, not only the last one listed there.
    QHash<QString, QStringList> idsByTarget;
    // Nodes that share address and port are measured once. With three nodes, two of them on the
    // same address and port, there are two targets, and the shared key holds two ids. An id that
    // occurs twice in the list is entered once.
    LatencyTargetMap targets;
    for (const ServerNode& node : nodes) {
        const QString key = node.ip + QLatin1Char(':') + QString::number(node.port);
        auto it = idsByTarget.find(key);
        if (it == idsByTarget.end()) {
            idsByTarget.insert(key, {node.id});
            targets.emplace_back(key, node.port);
        } else if (!it->contains(node.id)) {
            it->append(node.id);
        }
    }

    // Starts as an empty function, so it can be called at the end even if the page was hidden and
    // no loading view was opened.
    std::function<void()> closeLoading = [] {};
    if (shown())
        closeLoading = m_host->showLoading(
            text("testingServers").replace(QStringLiteral("%s"), QString::number(nodes.size())),
            QStringLiteral("TCPing"));

    // The bound cancels the engine, which then answers what it has finished.
    HttpCancelToken cancel;
    // Shared between this coroutine and the timer's handler, which holds its own copy. It tells a
    // run that was cut short from one that finished, since both return results normally.
    auto timedOut = std::make_shared<bool>(false);
    QTimer bound;
    bound.setSingleShot(true);
    QObject::connect(&bound, &QTimer::timeout, [cancel, timedOut] {
        *timedOut = true;
        log().error(QStringLiteral("测试总体超时(60秒)"), tag());
        cancel.cancel();
    });
    bound.start(timings.latencyTestBound);

    std::optional<QString> failure;
    std::vector<LatencyResult> results;
    try {
        LatencyOptions options;
        options.targets = std::move(targets);
        options.testAll = true;
        options.cancel = cancel;
        auto testing = CloudflareTestService::testLatency(timings.latencyTimeoutMs, std::move(options));
        results = co_await testing;
    } catch (const std::exception& e) {
        failure = errorText(e);
    }
    // Stopped on success and on error, so the bound applies to the measuring alone.
    bound.stop();

    // Counts nodes and not targets: one result for an address shared by two nodes adds two. The
    // pings are stored before the token is tested, so they reach the provider even if the page is
    // gone.
    int updated = 0;
    if (servers) {
        for (const LatencyResult& result : results) {
            const QString key = result.target();
            const auto it = idsByTarget.constFind(key);
            if (it == idsByTarget.constEnd()) {
                log().warn(QStringLiteral("测试结果无法匹配服务器：") + key, tag());
                continue;
            }
            for (const QString& id : *it) {
                servers->setPing(id, result.latency);
                ++updated;
            }
        }
    }
    // After a timeout this takes the success branch, because the engine returned normally; the
    // count then covers just the nodes that were measured in time.
    if (failure)
        log().error(QStringLiteral("延迟测试失败"), tag(), *failure);
    else
        log().info(QStringLiteral("延迟测试完成，成功更新 ") + QString::number(updated) +
                       QStringLiteral(" 个服务器"),
                   tag());
    if (!alive)
        co_return;
    // An error takes precedence over the timeout, and the timeout over success. A timeout is shown
    // as a failure although the pings that did arrive have been stored and will appear in the
    // list.
    if (shown()) {
        closeLoading();
        if (failure)
            toast(text("testFailed") + QStringLiteral(": ") + *failure, kFailureRed, 5000);
        else if (*timedOut)
            toast(text("testFailed") + QStringLiteral(": ") + text("errorTimeout"), kFailureRed, 5000);
        else
            toast(text("testCompletedWithCount").replace(QStringLiteral("%s"), QString::number(updated)),
                  kSuccessGreen, 4000);
    }
    // m_isTesting falls back to the state of the batch test instead of false, because that test
    // may be running on its own.
    m_latencyRunning = false;
    m_isTesting = m_batch.isRunning().value();
    rebuild();
    Q_EMIT actionFinished(QStringLiteral("latencyTest"));
}

QCoro::Task<void> ServersPageState::batchDeleteByType() {
    const Attempt alive = m_life.token();
    if (!m_servers)
        co_return;
    // Without an active filter all types count as chosen, whatever m_selectedTypes holds. With
    // one, only the selected types are deleted.
    const auto chosen = [this](const QString& type) {
        return !m_filterActive || m_selectedTypes.contains(type);
    };
    const bool cf = chosen(NodeType::cf);
    const bool custom = chosen(NodeType::custom);
    const bool subscription = chosen(NodeType::subscription);
    // Public nodes cannot be deleted in bulk. If they are the only deletable-looking choice the
    // user gets that reason, not the general message that there are no servers. When chosen along
    // with other types they are passed over.
    if (m_filterActive && !cf && !custom && !subscription &&
        m_selectedTypes.contains(NodeType::publicNodes)) {
        log().debug(QStringLiteral("仅选中公益节点，无法批量删除"), tag());
        toast(text("publicNodesCannotDelete"), kWarningOrange, 5000);
        co_return;
    }
    const NodeLists lists = NodeLists::of(*m_servers);
    // Counts whole types from the provider and not the visible rows. With 2 cf, 3 custom and 4
    // subscription nodes and a filter on the last two types, the count is 7.
    const std::size_t count = (cf ? lists.cf.size() : 0) + (custom ? lists.custom.size() : 0) +
                              (subscription ? lists.subscription.size() : 0);
    if (count == 0) {
        log().debug(QStringLiteral("无节点可批量删除"), tag());
        toast(text("noServers"), kWarningOrange, 4000);
        co_return;
    }
    log().info(QStringLiteral("准备批量删除 ") + QString::number(count) + QStringLiteral(" 个节点 (CF: ") +
                   flag(cf) + QStringLiteral(", 自定义: ") + flag(custom) + QStringLiteral(", 订阅: ") +
                   flag(subscription) + QLatin1Char(')'),
               tag());
    if (!shown())
        co_return;
    auto asking = m_host->askDeleteChoice();
    const DeleteChoice choice = co_await asking;
    if (!alive || !shown())
        co_return;
    // This branch reports through its own signal, deleteFailed, so batchDelete is not emitted for
    // it.
    if (choice == DeleteChoice::DeleteInvalid) {
        auto deleting = deleteFailedNodes();
        co_await deleting;
        co_return;
    }
    if (choice != DeleteChoice::DeleteAll) {
        log().debug(QStringLiteral("用户取消批量删除"), tag());
        co_return;
    }
    const ServersConnection conn = m_connection;
    QPointer<ServerProvider> servers = m_servers;
    SubscriptionManager& manager = m_subscriptions;
    try {
        // The selection is dropped whatever its type, so nothing keeps pointing to a node that is
        // about to go. This comes before the first deletion.
        if (conn.currentServer())
            conn.setCurrentServer(std::nullopt);
        if (cf) {
            auto clearing = servers->clearCfNodes();
            co_await clearing;
            log().info(QStringLiteral("已删除所有CF节点"), tag());
        }
        // The provider may have gone while the cf nodes were being cleared, so the pointer is
        // tested again.
        if (custom && servers) {
            auto clearing = servers->clearCustomServers();
            co_await clearing;
            log().info(QStringLiteral("已删除所有自定义节点"), tag());
        }
        if (subscription) {
            // The loop runs over a list of its own, so deleting subscriptions one after another
            // does not disturb the iteration.
            auto loading = manager.loadSubscriptions();
            const std::vector<Subscription> records = co_await loading;
            for (const Subscription& record : records) {
                // The built-in subscription stays. It is recognised by its flag or by its id;
                // either one is enough.
                if (record.isBuiltIn || record.id == QLatin1String(kBuiltInSubscriptionId))
                    continue;
                auto deleting = manager.deleteSubscription(record.id);
                co_await deleting;
            }
            log().info(QStringLiteral("已删除所有用户订阅节点"), tag());
        }
        if (!servers)
            co_return;
        // Deleting the subscriptions goes through the manager, so the provider has to read its
        // subscription nodes again before the types left over can be determined.
        auto reloading = servers->reloadSubscriptionNodes();
        co_await reloading;
        if (!alive)
            co_return;
        const QStringList present = presentTypes();
        const NodeLists after = NodeLists::of(*servers);
        const std::pair<bool, QString> deleted[] = {
            {cf, NodeType::cf}, {custom, NodeType::custom}, {subscription, NodeType::subscription}};
        // A deleted type leaves the selection only if none of its nodes remain. Nodes of the
        // built-in subscription can keep the subscription type selected.
        for (const auto& [was, type] : deleted)
            if (was && after.ofType(type).empty())
                m_selectedTypes.removeAll(type);
        // Compares with the types left after the deletion. If three were selected and two became
        // empty, one stays selected; with one type present, 1 < 1 is false and the filter goes
        // off.
        m_filterActive = m_selectedTypes.size() < present.size();
        rebuild();
        auto saving = saveFilterSettings();
        co_await saving;
        log().info(QStringLiteral("批量删除完成"), tag());
        toast(text("serverDeleted"), kSuccessGreen, 4000);
    } catch (const std::exception& e) {
        // Deletions completed before the error are not taken back. The message is given only if
        // this object still exists, since the texts are its members.
        log().error(QStringLiteral("批量删除失败"), tag(), errorText(e));
        if (alive)
            toast(text("operationFailed") + QStringLiteral(": ") + errorText(e), kFailureRed, 5000);
    }
    if (alive)
        Q_EMIT actionFinished(QStringLiteral("batchDelete"));
}

// Works on the visible list, so the filter limits what is deleted. The list is copied at the
// start, and nodes whose ping fails later are not included.
QCoro::Task<void> ServersPageState::deleteFailedNodes() {
    const Attempt alive = m_life.token();
    std::vector<ServerNode> failed = listedNodes();
    std::erase_if(failed, [](const ServerNode& n) { return !isFailedPing(n.ping); });
    if (failed.empty()) {
        log().debug(QStringLiteral("无失效节点可删除"), tag());
        toast(text("noInvalidNodes"), kWarningOrange, 4000);
        co_return;
    }
    const int n = int(failed.size());
    log().info(QStringLiteral("开始删除 ") + QString::number(n) + QStringLiteral(" 个失效节点"), tag());
    const ServersConnection conn = m_connection;
    QPointer<ServerProvider> servers = m_servers;
    try {
        // The current node is deselected only if it is among those to be deleted, unlike the
        // deletion of whole types, which always deselects.
        const auto current = conn.currentServer();
        if (current && std::any_of(failed.begin(), failed.end(),
                                   [&](const ServerNode& node) { return node.id == current->id; }))
            conn.setCurrentServer(std::nullopt);
        // Nodes are deleted one at a time, and the provider is tested before each, because it can
        // go away during the wait for the previous one.
        for (const ServerNode& node : failed) {
            if (!servers)
                co_return;
            auto deleting = servers->deleteServer(node.id);
            co_await deleting;
        }
        if (!servers)
            co_return;
        auto reloading = servers->reloadSubscriptionNodes();
        co_await reloading;
        if (!alive)
            co_return;
        if (shown()) {
            const QStringList present = presentTypes();
            // Types whose last node has just been deleted are taken out of the selection.
            // Otherwise they would still count in the size comparison below and could make a
            // narrowed filter look complete.
            m_selectedTypes.erase(std::remove_if(m_selectedTypes.begin(), m_selectedTypes.end(),
                                                 [&](const QString& t) { return !present.contains(t); }),
                                  m_selectedTypes.end());
            m_filterActive = m_selectedTypes.size() < present.size();
            rebuild();
            auto saving = saveFilterSettings();
            co_await saving;
        }
        log().info(QStringLiteral("成功删除 ") + QString::number(n) + QStringLiteral(" 个失效节点"), tag());
        // Tested once more because the save above was awaited.
        if (alive)
            toast(text("invalidNodesDeleted").replace(QStringLiteral("%count"), QString::number(n)),
                  kSuccessGreen, 5000);
    } catch (const std::exception& e) {
        log().error(QStringLiteral("删除失效节点失败"), tag(), errorText(e));
        if (alive)
            toast(text("operationFailed") + QStringLiteral(": ") + errorText(e), kFailureRed, 5000);
    }
    if (alive)
        Q_EMIT actionFinished(QStringLiteral("deleteFailed"));
}

void ServersPageState::fetchCloudflareNodes() {
    log().info(QStringLiteral("开始Cloudflare节点获取"), tag());
    if (!shown())
        return;
    const Attempt alive = m_life.token();
    // The callback can come long after this call, so it carries the token and tests it before
    // touching this object. Clearing the filter makes the newly added nodes visible.
    m_host->showCloudflareDialog([this, alive] {
        if (alive && shown()) {
            auto clearing = clearFilterSettings();
            Q_UNUSED(clearing);
        }
    });
    // Runs alongside the dialog and is not awaited; its errors are logged and do not reach the
    // dialog.
    auto updating = runBackgroundUpdate();
    Q_UNUSED(updating);
}

QCoro::Task<void> ServersPageState::runBackgroundUpdate() {
    const Attempt alive = m_life.token();
    log().info(QStringLiteral("开始后台更新任务：内置订阅更新和ServerGroup预热"), tag());
    // Copies of the two functions live in this coroutine, so the closures stay valid while their
    // tasks run, even if the members are destroyed in the meantime.
    const auto refresh = m_refreshBuiltIn;
    const auto warmUp = m_warmUp;
    // Handed to the refresh, which may call it when the page is closed or hidden. In that case the
    // list is not reloaded from here.
    auto onDone = [this, alive]() {
        if (!alive || !shown()) {
            log().debug(QStringLiteral("Context 已失效，跳过刷新"), tag());
            return;
        }
        QPointer<ServerProvider> servers = m_servers;
        if (!servers) {
            log().debug(QStringLiteral("Provider 不可用"), tag());
            return;
        }
        // Captures nothing and gets the pointer as a parameter, which is copied into the
        // coroutine. The closure itself ends when onDone returns, so a capture would no longer be
        // valid after the first wait. It catches its own errors because nobody awaits the task.
        auto reload = [](QPointer<ServerProvider> list) -> QCoro::Task<void> {
            try {
                auto reloading = list->reloadSubscriptionNodes();
                co_await reloading;
                log().info(QStringLiteral("内置订阅更新完成，节点已刷新"), tag());
            } catch (const std::exception& e) {
                log().warn(QStringLiteral("刷新订阅节点失败: ") + errorText(e), tag());
            }
        };
        auto reloading = reload(servers);
        Q_UNUSED(reloading);
    };
    try {
        // The warm-up starts after the refresh has finished. If the refresh throws, the warm-up is
        // skipped and the error is logged.
        auto refreshing = refresh(onDone);
        co_await refreshing;
        auto warming = warmUp();
        co_await warming;
        log().info(QStringLiteral("ServerGroup服务预热完成"), tag());
    } catch (const std::exception& e) {
        log().warn(QStringLiteral("后台更新任务失败（不影响CF测试）: ") + errorText(e), tag());
    }
    if (alive)
        Q_EMIT actionFinished(QStringLiteral("backgroundUpdate"));
}

QCoro::Task<void> ServersPageState::openAddServerPage(int tab) {
    const Attempt alive = m_life.token();
    if (!shown())
        co_return;
    ServerPageArguments arguments;
    arguments.initialTab = tab;
    auto pushing = pushServerPageAndReload(arguments);
    const std::optional<QVariant> result = co_await std::move(pushing);
    if (!alive || !result)
        co_return;
    // The page may have saved something without adding servers. The filter is cleared only when
    // servers were added, so that they are not hidden.
    if (addedServersOf(*result)) {
        auto clearing = clearFilterSettings();
        co_await clearing;
    }
    if (alive)
        Q_EMIT actionFinished(QStringLiteral("addServer"));
}

QCoro::Task<void> ServersPageState::openSubscriptionDialog() {
    const Attempt alive = m_life.token();
    if (!shown())
        co_return;
    auto showing = m_host->showSubscriptionDialog();
    const QVariant result = co_await showing;
    if (!alive || !shown())
        co_return;
    // Only a true answer clears the filter; a closed dialog gives an invalid variant and changes
    // nothing. No reload is made from here, unlike after the add page. The finished signal is sent
    // for either answer.
    if (result.typeId() == QMetaType::Bool && result.toBool()) {
        auto clearing = clearFilterSettings();
        co_await clearing;
    }
    if (alive)
        Q_EMIT actionFinished(QStringLiteral("subscription"));
}

} // namespace tarnix
