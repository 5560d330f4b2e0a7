/*
 * Takes a connection through its whole life: it picks a node, enables the system proxy, starts the
 * core, and undoes these steps when one fails, the time runs out or the core dies. connect() and
 * disconnect() share m_isBusy as their lock. Tokens from m_life stand for the provider and those
 * from m_connect for one attempt; the coroutines test them after waiting, so that a stale flow
 * leaves newer state alone. The selection and settings live in the preferences store and are
 * loaded by init(), which connect() runs first if needed. notifyDebounced() folds bursts of
 * changes into one changed().
 */
#include "engine/connection_provider.h"

#include "core/error_text.h"
#include "core/preferences_store.h"
#include "core/tagged_log.h"
#include "engine/connection_context.h"
#include "engine/connection_error.h"
#include "engine/proxy_service.h"
#include "engine/server_list_source.h"
#include "engine/time_limit.h"
#include "engine/v2ray_service.h"
#include "platform/clock.h"

#include <QRandomGenerator>
#include <algorithm>

namespace tarnix {

namespace {

const TaggedLog log(QStringLiteral("ConnectionProvider"));

QString pingText(const ServerNode& n) {
    return n.name + QStringLiteral("(") + QString::number(n.ping) + QStringLiteral("ms)");
}

// Runs an operation nobody waits for; its failure is only logged.
QCoro::Task<void> detached(QCoro::Task<void> task, QString failureLine) {
    // Callers drop the returned task: a QCoro coroutine starts at once and runs on without its
    // handle, so an exception not caught here would reach nobody.
    try {
        co_await std::move(task);
    } catch (const std::exception& e) {
        log.error(failureLine, errorText(e));
    }
}

// Both tasks are already running when they arrive, so they overlap and the awaits only collect
// their ends. A failure of the first is held back until the second has ended too. If both fail,
// the second one's exception is the one that leaves.
QCoro::Task<void> both(QCoro::Task<void> a, QCoro::Task<void> b) {
    std::exception_ptr first;
    try {
        co_await std::move(a);
    } catch (...) {
        first = std::current_exception();
    }
    co_await std::move(b);
    if (first)
        std::rethrow_exception(first);
}

// Proxy first, then core: the system proxy must not point at a port whose core is already gone.
QCoro::Task<void> rollBack(ProxyService* proxy, QPointer<V2RayService> core) {
    // A failed disable is logged and does not keep the core from being stopped.
    try {
        auto disable = proxy->disableSystemProxy();
        co_await std::move(disable);
    } catch (const std::exception& e) {
        log.error(QStringLiteral("回滚系统代理失败"), errorText(e));
    }
    // The core may have been destroyed while the disable was suspended; the guard is null then.
    if (core) {
        auto stop = core->stop();
        co_await std::move(stop);
    }
}

} // namespace

ConnectionProvider::ConnectionProvider(Deps deps, Timings timings, QObject* parent)
    : QObject(parent)
    , m_core(deps.core ? *deps.core : V2RayService::instance())
    , m_proxy(deps.proxy ? *deps.proxy : ProxyService::instance())
    , m_store(deps.store ? *deps.store : PreferencesStore::instance())
    , m_clock(deps.clock ? *deps.clock : platform::defaultClock())
    , m_timings(timings) {
    m_notifyDebouncer.setSingleShot(true);
    m_notifyDebouncer.setInterval(m_timings.notifyDebounce);
    QObject::connect(&m_notifyDebouncer, &QTimer::timeout, this, [this] {
        if (!m_isDisposed)
            Q_EMIT changed();
    });
    // statusChanged ends the connected state, while coreExited also gives the proxy back.
    // dispose() cuts both.
    QObject::connect(&m_core, &V2RayService::coreExited, this,
                     [this](int, bool requested) { onCoreExited(requested); });
    QObject::connect(&m_core, &V2RayService::statusChanged, this, &ConnectionProvider::onCoreStatus);
}

// dispose() has its own clean-up, so the roll-back runs here only when it was never called. The
// cancel is needed in either case, to make a suspended attempt inert.
ConnectionProvider::~ConnectionProvider() {
    if (!m_isDisposed)
        rollBackDetached();
    m_connect.cancel();
}

void ConnectionProvider::rollBackDetached() {
    // An attempt may have enabled the proxy or started the core before m_isConnected turns true,
    // so it counts like a connection. A disconnect begun while connected still passes the check
    // below, as m_isConnected stays true until it ends.
    const bool inFlight = m_isBusy && !m_isDisconnecting;
    // Cancelled before the roll-back, so that the attempt leaves at its next token check instead
    // of starting a core after the proxy was withdrawn.
    m_connect.cancel();
    if (!m_isConnected && !inFlight)
        return;
    log.info(QStringLiteral("连接提供者结束，回滚系统代理和核心"));
    // The proxy service is asked at once; after that only the core is reached, through a guard.
    rollBack(&m_proxy, QPointer<V2RayService>(&m_core));
}

// start() restarts a running timer, so a burst of calls gives one changed(), one interval after
// the last call.
void ConnectionProvider::notifyDebounced() {
    if (!m_isDisposed)
        m_notifyDebouncer.start();
}

// English texts that stand in until translated ones are built. buildNotificationTexts() starts
// from this map, so a key without a translation keeps its entry; appName is not looked up there
// and stays as it is here.
QMap<QString, QString> ConnectionProvider::defaultNotificationTexts() {
    return {
        {QStringLiteral("appName"), QStringLiteral("Tarnix")},
        {QStringLiteral("notificationChannelName"), QStringLiteral("VPN Service")},
        {QStringLiteral("notificationChannelDesc"), QStringLiteral("VPN connection status")},
        {QStringLiteral("globalProxyMode"), QStringLiteral("Global Proxy")},
        {QStringLiteral("smartProxyMode"), QStringLiteral("Smart Proxy")},
        {QStringLiteral("proxyOnlyMode"), QStringLiteral("Proxy Only")},
        {QStringLiteral("disconnectButtonName"), QStringLiteral("Disconnect")},
        {QStringLiteral("switchNodeButtonName"), QStringLiteral("Switch Node")},
        {QStringLiteral("trafficStatsFormat"), QStringLiteral("Traffic: ↑%upload ↓%download")},
        {QStringLiteral("connecting"), QStringLiteral("Connecting")},
        {QStringLiteral("errorUnknown"), QStringLiteral("Failed, retry")},
    };
}

// Callers arriving during a load wait for initFinished and then take its result. A failure is kept
// in m_initError and rethrown to later callers without another try.
QCoro::Task<void> ConnectionProvider::init() {
    // Taken before the wait, after which the provider may be gone: members may be read only once
    // this token has been tested.
    const Attempt alive = m_life.token();
    if (m_initRunning) {
        co_await qCoro(this, &ConnectionProvider::initFinished);
        if (!alive)
            co_return;
    }
    if (m_initError)
        std::rethrow_exception(m_initError);
    if (m_isInitialized)
        co_return;
    m_initRunning = true;
    log.info(QStringLiteral("开始初始化ConnectionProvider"));
    try {
        // A setting that was never stored counts as off.
        m_autoConnect = m_store.getBool(QString::fromLatin1(kAutoConnectKey)).value_or(false);
        m_globalProxy = m_store.getBool(QString::fromLatin1(kGlobalProxyKey)).value_or(false);
        loadCurrentServer();
        log.info(QStringLiteral("ConnectionProvider初始化完成"));
        m_isInitialized = true;
    } catch (const std::exception& e) {
        log.error(QStringLiteral("ConnectionProvider初始化失败"), errorText(e));
        m_initError = std::current_exception();
    }
    // Lowered before the signal, so that a waiter resumed by it finds the finished state.
    m_initRunning = false;
    Q_EMIT initFinished();
    if (m_initError)
        std::rethrow_exception(m_initError);
}

// Restores the stored selection, preferring the listed node with the same id, since the stored
// copy's ping and address date from its last save. Without a list the copy stands in until
// attachServerProvider() has it matched.
void ConnectionProvider::loadCurrentServer() {
    const auto stored = m_store.getString(QString::fromLatin1(kCurrentServerKey));
    if (!stored)
        return;
    std::optional<ServerNode> node;
    try {
        node = ServerNode::fromJson(nlohmann::ordered_json::parse(stored->toStdString()));
    } catch (const std::exception& e) {
        // A selection that no longer decodes must not block every connect of this run: the
        // connect simply chooses anew.
        log.warn(QStringLiteral("已保存的当前服务器无法解析，已移除: ") + errorText(e));
        m_store.remove(QString::fromLatin1(kCurrentServerKey));
        return;
    }
    if (!m_serverProvider) {
        log.debug(QStringLiteral("ServerProvider未初始化，暂用存储副本：") + node->name);
        m_selectedServer = node;
    } else if (auto listed = m_serverProvider->findServerById(node->id)) {
        log.debug(QStringLiteral("从ServerProvider加载当前服务器：") + listed->name);
        m_selectedServer = listed;
    } else {
        // Kept although the list lacks it: performConnect() looks the id up again and chooses
        // another node if it is still missing.
        log.debug(QStringLiteral("服务器不在列表，使用存储副本：") + node->name);
        m_selectedServer = node;
    }
    notifyDebounced();
}

// An empty selection removes the key, so that the next load finds nothing instead of an old node.
void ConnectionProvider::saveCurrentServer() {
    const QString key = QString::fromLatin1(kCurrentServerKey);
    if (!m_selectedServer)
        m_store.remove(key);
    else
        m_store.setString(key, QString::fromStdString(m_selectedServer->toJson().dump()));
}

// Without a provider the list is empty, which performConnect() turns into NO_SERVERS_AVAILABLE.
std::vector<ServerNode> ConnectionProvider::availableServers() const {
    if (!m_serverProvider) {
        log.warn(QStringLiteral("ServerProvider未注入，无法获取服务器列表"));
        return {};
    }
    return m_serverProvider->servers();
}

// A missing context counts as one off screen, so m_context can be used right after a true answer,
// but not across a wait.
bool ConnectionProvider::contextLive() const {
    return m_context && m_context->isMounted();
}

// Resets the state only: telling the views, the proxy and the core is left to the caller. The
// selection stays, so the next connect() tries the same node.
void ConnectionProvider::clearConnection() {
    m_isConnected = false;
    m_connectedSince.reset();
    m_connectedServer.reset();
    if (m_serverProvider)
        m_serverProvider->setWorkingThroughCore(std::nullopt);
}

// Draws at random among the good nodes. With pings 120, 250 and 350 the lowest is 120, the limits
// are 420 and 299, and so 120 and 250 share the draw while 350 is out. For a lowest ping of 0 or
// more the 299 is the tighter limit. When even the lowest is 300 or more, that node is taken
// without a draw.
std::optional<ServerNode> ConnectionProvider::pickBestServer(const std::vector<ServerNode>& servers) {
    if (servers.empty())
        return std::nullopt;
    std::vector<ServerNode> sorted = servers;
    // The stable sort keeps list order among equal pings, so the earlier node wins when the front
    // is returned.
    std::stable_sort(sorted.begin(), sorted.end(),
                     [](const auto& a, const auto& b) { return a.ping < b.ping; });
    const int lowest = sorted.front().ping;
    if (lowest >= 300)
        return sorted.front();
    std::vector<ServerNode> candidates;
    for (const auto& n : sorted) {
        if (n.ping <= lowest + 300 && n.ping <= 299)
            candidates.push_back(n);
    }
    if (candidates.empty())
        return sorted.front();
    // bounded() excludes its upper end, so the index stays inside the list.
    return candidates[QRandomGenerator::global()->bounded(int(candidates.size()))];
}

// Gives true when connected, also if it already was; false when the request is refused, the
// attempt is given up or the system proxy cannot be set; other failures are thrown. Nothing
// suspends between the busy check and taking the lock, so two callers cannot both pass.
QCoro::Task<bool> ConnectionProvider::connect() {
    const Attempt alive = m_life.token();
    log.debug(QStringLiteral("connect方法调用"));
    if (!m_isInitialized) {
        log.info(QStringLiteral("等待初始化完成后再连接，防止配置为空导致失败"));
        // A failed load is rethrown from here, before the lock is taken.
        co_await init();
        if (!alive)
            co_return false;
    }
    // Tested after init(), since closeForExit() may have run during that wait.
    if (m_closedForExit) {
        log.warn(QStringLiteral("程序正在退出，不再接受连接"));
        co_return false;
    }
    if (m_isBusy) {
        log.warn(QStringLiteral("连接操作进行中，忽略重复请求"));
        co_return false;
    }
    // The flag alone is not enough: if the core has stopped, the flow runs again.
    if (m_isConnected && m_core.isRunning()) {
        // A second start would restart the core under the running connection.
        log.info(QStringLiteral("已连接，忽略重复连接请求"));
        co_return true;
    }
    log.info(QStringLiteral("开始连接流程"));
    m_isBusy = true;
    // Separate from the provider's token, because a time-out gives up the attempt while the
    // provider lives on.
    const Attempt attempt = m_connect.begin();
    std::exception_ptr failure;
    bool connected = false;
    auto flow = performConnect(attempt);
    // A time-out arrives as an outcome, not as an exception; the flow's own exception comes out of
    // get() below.
    auto outcome = co_await withinLimit(std::move(flow), m_timings.connect);
    // Once this token is dead no member may be touched, so the lock is not released on this path.
    if (!alive)
        co_return false;
    if (outcome.timedOut()) {
        // The flow that ran out of time stays inert from here on.
        m_connect.cancel();
        // The lock stays held during the clean-up, so no new attempt can enable the proxy while it
        // is being disabled.
        try {
            co_await onConnectTimeout();
        } catch (const std::exception& e) {
            log.error(QStringLiteral("连接超时"), errorText(e));
            failure = std::current_exception();
        }
        if (!alive)
            co_return false;
    } else {
        try {
            connected = outcome.get();
            log.info(QStringLiteral("连接流程完成"));
        } catch (const std::exception& e) {
            log.error(QStringLiteral("连接流程失败"), errorText(e));
            failure = std::current_exception();
        }
    }
    // Released before the rethrow, so a caller that catches the error can try again at once.
    m_isBusy = false;
    log.debug(QStringLiteral("连接锁释放"));
    if (failure)
        std::rethrow_exception(failure);
    co_return connected;
}

// Works in a fixed order: choose a node, enable the proxy, start the core, mark as connected.
// Cancelling does not stop this coroutine, it only makes it leave at the token check that follows
// a wait; code added after a new co_await needs such a check before it changes state.
QCoro::Task<bool> ConnectionProvider::performConnect(Attempt attempt) {
    if (m_isDisposed || !attempt)
        co_return false;
    m_lastStatusCode.reset();
    if (m_notificationTexts.isEmpty()) {
        log.info(QStringLiteral("使用默认国际化文字"));
        m_notificationTexts = defaultNotificationTexts();
    }
    const std::vector<ServerNode> servers = availableServers();
    log.info(QStringLiteral("加载服务器完成，总计") + QString::number(servers.size()) + QStringLiteral("个"));

    std::optional<ServerNode> node;
    if (m_selectedServer) {
        // Looked up by id in the fresh list, so that the attempt uses the node's current address
        // and ping instead of those from when it was selected.
        const auto it = std::find_if(servers.begin(), servers.end(),
                                     [&](const ServerNode& n) { return n.id == m_selectedServer->id; });
        if (it != servers.end()) {
            node = *it;
            log.info(QStringLiteral("使用用户选择的服务器：") + pingText(*node));
        } else {
            log.warn(QStringLiteral("当前服务器不在可用列表，重新选择"));
        }
    }
    // Reached without a selection or with one the list no longer holds.
    if (!node) {
        if (servers.empty()) {
            log.error(QStringLiteral("无可用服务器"));
            throw ConnectionError("NO_SERVERS_AVAILABLE");
        }
        if (servers.size() == 1) {
            node = servers.front();
            log.info(QStringLiteral("使用唯一可用服务器：") + pingText(*node));
        } else {
            // The list holds at least two nodes here, so a node is certain to come back and may be
            // dereferenced.
            node = pickBestServer(servers);
            log.info(QStringLiteral("自动选择最优服务器：") + pingText(*node));
        }
        // An automatic choice is stored like a manual one, so later attempts start from it.
        m_selectedServer = node;
        saveCurrentServer();
        notifyDebounced();
    }
    m_selectedServer = node;
    // recordNodeFailure() sets this ping on a node that keeps failing. Refusing it here, before
    // the proxy and core are touched, leaves nothing to undo.
    if (node->ping >= kFailedPing) {
        log.warn(QStringLiteral("服务器不可用：") + node->name + QStringLiteral("(ping=") +
                 QString::number(node->ping) + QStringLiteral("ms)"));
        throw ConnectionError("REMOTE_UNREACHABLE");
    }

    log.info(QStringLiteral("Windows平台先设置系统代理"));
    // The error is carried out of the handler as text because C++ allows no co_await inside a
    // catch block, and the dialog below needs one.
    std::optional<QString> proxyFailure;
    try {
        co_await m_proxy.enableSystemProxy();
    } catch (const std::exception& e) {
        proxyFailure = errorText(e);
    }
    // Given up meanwhile (time-out, dispose, the provider's end): whoever gave it up disables the
    // proxy after this enable, so nothing is undone here, where it could hit a newer connection.
    if (!attempt)
        co_return false;
    if (proxyFailure) {
        log.error(QStringLiteral("系统代理设置失败，中止连接"), *proxyFailure);
        if (contextLive()) {
            QPointer<ConnectionContext> context = m_context;
            auto dialog = context->showSystemProxyError(*proxyFailure);
            // The time the dialog stays open counts towards the connect limit, since the whole
            // flow runs under it; hence the token check afterwards.
            co_await std::move(dialog);
            if (!attempt)
                co_return false;
        }
        // This failure ends in false, not in an exception: it has been logged and, with a live
        // context, shown to the user.
        m_isConnected = false;
        m_connectedSince.reset();
        notifyDebounced();
        co_return false;
    }
    log.info(QStringLiteral("系统代理设置成功"));

    std::optional<QString> startFailure;
    log.info(QStringLiteral("开始启动V2Ray服务"));
    bool started = false;
    // Kept apart from startFailure: that one is text for the log, this one is the core's own
    // exception, rethrown to the caller after the roll-back.
    std::exception_ptr localFailure;
    if (!node->isCustom) {
        auto startTask = m_core.startStandard(m_globalProxy, node->ip, node->name, node->port);
        started = co_await std::move(startTask);
        localFailure = m_core.localFailure();
    } else {
        log.info(QStringLiteral("使用自定义服务器配置：") + node->protocol.value_or(QString()));
        // A stored JSON null counts as missing too. The core is not called then; the text set here
        // leads into the same roll-back as a failed start.
        if (!node->v2rayConfig || node->v2rayConfig->is_null()) {
            log.error(QStringLiteral("自定义服务器配置为空"));
            startFailure = QStringLiteral("Custom server config is null");
        } else {
            auto startTask = m_core.startWithCustomConfig(m_globalProxy, *node->v2rayConfig);
            started = co_await std::move(startTask);
            localFailure = m_core.localFailure();
        }
    }
    // Given up meanwhile: the clean-up's own stop has given up this start too, or stops its core.
    if (!attempt)
        co_return false;
    if (started && !m_core.isRunning()) // the core ended before we got here
        started = false;
    // Keeps the more precise text if one was set above.
    if (!started && !startFailure)
        startFailure = QStringLiteral("Failed to start V2Ray service");

    if (startFailure) {
        log.error(QStringLiteral("V2Ray启动失败：") + *startFailure);
        log.info(QStringLiteral("回滚系统代理设置"));
        // The proxy was enabled before the core and would otherwise point at a port nobody serves.
        // If disabling fails, that is logged and the start failure remains the one reported.
        try {
            co_await m_proxy.disableSystemProxy();
        } catch (const std::exception& e) {
            log.error(QStringLiteral("回滚系统代理失败"), errorText(e));
        }
        // A newer connection may exist by now: a stale attempt clears nothing.
        if (!attempt)
            co_return false;
        clearConnection();
        notifyDebounced();
        if (localFailure) {
            // Another program holds a local port, or the core cannot run: no other node would fare
            // better, so the caller is told the cause instead of being sent to switch nodes.
            try {
                std::rethrow_exception(localFailure);
            } catch (const std::exception& e) {
                log.error(QStringLiteral("连接失败"), errorText(e));
            }
            std::rethrow_exception(localFailure);
        }
        log.error(QStringLiteral("连接失败"), QStringLiteral("UNKNOWN_ERROR"));
        throw ConnectionError("UNKNOWN_ERROR");
    }

    // Nothing has suspended since the last token check, so this state belongs to a live attempt.
    m_isConnected = true;
    m_connectedSince = m_clock.now();
    m_connectedServer = node;
    // A success starts the count afresh, so separate failures with a success between them do not
    // add up to the threshold.
    m_failureCounts.remove(node->id);
    if (m_serverProvider)
        m_serverProvider->setWorkingThroughCore(node->id);
    notifyDebounced();
    log.info(QStringLiteral("连接成功建立"));
    co_return true;
}

// Cleans up after an attempt that ran out of time, then throws ConnectionTimeoutError for
// connect() to pass on; it returns normally only when the provider has gone.
QCoro::Task<void> ConnectionProvider::onConnectTimeout() {
    const Attempt alive = m_life.token();
    log.error(QStringLiteral("连接超时，开始清理资源"));
    try {
        // Both calls are started before the first wait, so the clean-ups overlap, and each has a
        // limit of its own.
        auto proxyTask = m_proxy.disableSystemProxy();
        auto coreTask = m_core.stop();
        auto proxyDone = withinLimit(std::move(proxyTask), m_timings.timeoutProxyCleanup);
        auto coreDone = withinLimit(std::move(coreTask), m_timings.timeoutCoreCleanup);
        auto proxyOutcome = co_await std::move(proxyDone);
        // Caught here so that a proxy failure does not skip the wait for the core.
        try {
            if (proxyOutcome.timedOut())
                log.error(QStringLiteral("清理系统代理失败"), QStringLiteral("timed out"));
            else
                proxyOutcome.get();
        } catch (const std::exception& e) {
            log.error(QStringLiteral("清理系统代理失败"), errorText(e));
        }
        auto coreOutcome = co_await std::move(coreDone);
        if (coreOutcome.timedOut())
            log.error(QStringLiteral("停止V2Ray服务失败"), QStringLiteral("timed out"));
    } catch (const std::exception& e) {
        log.error(QStringLiteral("超时清理异常"), errorText(e));
    }
    if (!alive)
        co_return;
    // Done even if a clean-up failed or ran out of time: the connection counts as over.
    clearConnection();
    notifyDebounced();
    throw ConnectionTimeoutError("连接超时，请检查网络或稍后重试");
}

// Stops the core and disables the proxy side by side, and ends as disconnected whatever the
// result. A failure is rethrown after that; a time-out is not thrown but left as
// kDisconnectTimeout in m_lastStatusCode.
QCoro::Task<void> ConnectionProvider::disconnect() {
    const Attempt alive = m_life.token();
    if (m_isBusy && m_disconnecting) {
        // The second caller (the exit, say) goes on only once the core has gone and the proxy is
        // back, and hears of the same failure.
        log.info(QStringLiteral("断开操作进行中，等待其完成"));
        auto joining = m_disconnecting->wait();
        co_await joining;
        co_return;
    }
    // The lock belongs to a connect here, which is not interrupted: the call returns with nothing
    // done.
    if (m_isBusy) {
        log.warn(QStringLiteral("连接操作进行中，忽略断开请求"));
        co_return;
    }
    m_isBusy = true;
    m_isDisconnecting = true;
    m_disconnecting = Completion();
    // This copy shares its state with the member, so the end can be reported after the member is
    // reset or the provider has gone.
    Completion finished = *m_disconnecting;
    // Waiters hear of the end on every way out, this provider's own end included.
    const CompleteOnExit done(finished);
    std::exception_ptr failure;
    auto stopTask = m_core.stop();
    auto proxyTask = m_proxy.disableSystemProxy();
    auto pair = both(std::move(stopTask), std::move(proxyTask));
    auto outcome = co_await withinLimit(std::move(pair), m_timings.disconnect);
    if (!alive)
        co_return;
    // No failure is set on the completion, so joined callers return normally after a time-out.
    if (outcome.timedOut()) {
        log.error(QStringLiteral("断开操作超时，强制标记已断开"));
        log.error(QStringLiteral("断开连接超时"), QStringLiteral("断开连接超时"));
        clearConnection();
        m_lastStatusCode = QString::fromLatin1(kDisconnectTimeout);
        notifyDebounced();
    } else {
        try {
            outcome.get();
            clearConnection();
            m_lastStatusCode.reset();
            notifyDebounced();
        } catch (const std::exception& e) {
            log.error(QStringLiteral("断开连接失败"), errorText(e));
            clearConnection();
            notifyDebounced();
            failure = std::current_exception();
        }
    }
    // Cleared before the waiters are woken, so one that connects next finds the lock free.
    m_isDisconnecting = false;
    m_isBusy = false;
    m_disconnecting.reset();
    if (failure) {
        // Must precede the rethrow: otherwise the guard's complete() would run first during
        // unwinding and the waiters would see a success.
        finished.fail(failure);
        std::rethrow_exception(failure);
    }
}

void ConnectionProvider::onCoreStatus(const V2RayStatus& status) {
    // The core service owns "running": a connection whose core is no longer connected is over,
    // whoever stopped it. The exit that follows says whether the proxy must be given back.
    if (m_isDisposed || !m_isConnected || m_isBusy)
        return;
    // The first clear also lowers m_isConnected, so an error followed by a disconnected status is
    // handled once.
    if (status.state == V2RayConnectionState::disconnected || status.state == V2RayConnectionState::error) {
        clearConnection();
        notifyDebounced();
    }
}

void ConnectionProvider::onCoreExited(bool requested) {
    // A requested end is a stop's; a connect under way sees its own core fail and rolls back, a
    // disconnect is ending it anyway.
    if (m_isDisposed || requested || m_isBusy)
        return;
    // Handled whether or not this provider thought it was connected: a core that dies always ends
    // with the proxy given back.
    log.info(QStringLiteral("V2Ray进程异常退出，更新连接状态"));
    clearConnection();
    // Stays until the next attempt, a successful disconnect or clearLastStatusCode() removes it,
    // or a disconnect time-out replaces it.
    m_lastStatusCode = QString::fromLatin1(kUnexpectedExit);
    // A slot cannot wait for a result, so both calls run on their own and their failures go to the
    // log.
    detached(m_proxy.disableSystemProxy(), QStringLiteral("禁用系统代理失败"));
    detached(m_core.flushDns(), QStringLiteral("清理DNS缓存失败"));
    notifyDebounced();
}

// Changes the choice for the next attempt only; a standing connection stays on its node.
void ConnectionProvider::setCurrentServer(const std::optional<ServerNode>& node) {
    if (!node) {
        m_selectedServer.reset();
    } else if (m_serverProvider) {
        if (auto listed = m_serverProvider->findServerById(node->id)) {
            log.debug(QStringLiteral("设置当前服务器为ServerProvider对象：") + listed->name);
            m_selectedServer = listed;
        } else {
            log.debug(QStringLiteral("服务器不在列表，使用传入对象：") + node->name);
            m_selectedServer = node;
        }
    } else {
        m_selectedServer = node;
    }
    // Sent directly instead of through the debouncer, and before the save, so a listener must read
    // the choice from this provider and not from the store. After dispose() the choice is saved
    // without a signal.
    if (!m_isDisposed)
        Q_EMIT changed();
    saveCurrentServer();
}

// The value is handed to the core when it starts, so a change takes effect with the next connect.
// Nothing suspends here: it is passed to the store before the call returns.
QCoro::Task<void> ConnectionProvider::setGlobalProxy(bool value) {
    m_globalProxy = value;
    m_store.setBool(QString::fromLatin1(kGlobalProxyKey), value);
    notifyDebounced();
    co_return;
}

// Setting the flag does not start a connection.
QCoro::Task<void> ConnectionProvider::setAutoConnect(bool value) {
    m_autoConnect = value;
    m_store.setBool(QString::fromLatin1(kAutoConnectKey), value);
    notifyDebounced();
    co_return;
}

// Counts a node's failures and marks it as failed at the threshold, 1 for a user subscription node
// and 2 for others. An ordinary node's first failure logs 1/2 and returns; the second logs 2/2 and
// sets kFailedPing, with which performConnect() refuses it.
void ConnectionProvider::recordNodeFailure(const ServerNode& node, const QString& label) {
    try {
        // A node without an entry starts at 0, so its first failure gives 1.
        const int count = ++m_failureCounts[node.id];
        const int threshold = isUserSubscriptionNode(node) ? 1 : 2;
        log.warn(label + QStringLiteral("，节点") + node.name + QStringLiteral("失败次数：") +
                 QString::number(count) + QStringLiteral("/") + QString::number(threshold));
        if (count < threshold)
            return;
        // Without a live context the node is not marked, but its count stays, so the next failure
        // passes the threshold again and retries the marking.
        ServerListSource* list = contextLive() ? m_context->serverList() : nullptr;
        if (list) {
            list->setPing(node.id, kFailedPing);
            log.info(QStringLiteral("节点") + node.name + QStringLiteral("连续失败") +
                     QString::number(count) + QStringLiteral("次（阈值") + QString::number(threshold) +
                     QStringLiteral("），标记为不可用(999ms)"));
        } else {
            log.warn(QStringLiteral("无法更新节点延迟：context不可用"));
        }
    } catch (const std::exception& e) {
        log.error(QStringLiteral("更新节点延迟失败：") + node.name, errorText(e));
    }
}

// Drops the counters only; a node already marked keeps its failed ping.
void ConnectionProvider::clearFailureCounts() {
    m_failureCounts.clear();
    log.info(QStringLiteral("已清空所有节点的失败计数"));
}

void ConnectionProvider::clearLastStatusCode() {
    m_lastStatusCode.reset();
    notifyDebounced();
}

// A null context, or one without a list, leaves the server list attached so far in place.
void ConnectionProvider::attachContext(ConnectionContext* context) {
    m_context = context;
    ServerListSource* list = context ? context->serverList() : nullptr;
    if (!list) {
        log.debug(QStringLiteral("设置ServerProvider引用失败：可能未初始化"));
        return;
    }
    attachServerProvider(list);
}

void ConnectionProvider::attachServerProvider(ServerListSource* provider) {
    if (provider == m_serverProvider)
        return;
    // Without this the former list would go on driving onServerListChanged().
    QObject::disconnect(m_serverListConnection);
    m_serverProvider = provider;
    if (!provider)
        return;
    m_serverListConnection = QObject::connect(provider, &ServerListSource::serversChanged, this,
                                              &ConnectionProvider::onServerListChanged);
    // The list may have been filled before the signal was connected, so the selection is matched
    // at once.
    onServerListChanged();
}

// Swaps the selection for the list's current version of the node. A list without its id, an empty
// one included, clears the selection in memory; the stored copy and a standing connection are not
// touched.
void ConnectionProvider::onServerListChanged() {
    if (m_selectedServer && m_serverProvider) {
        if (auto listed = m_serverProvider->findServerById(m_selectedServer->id)) {
            m_selectedServer = listed;
        } else {
            log.info(QStringLiteral("当前服务器已被删除，清空选择状态"));
            m_selectedServer.reset();
        }
    }
    notifyDebounced();
}

void ConnectionProvider::buildNotificationTexts(ConnectionContext* context) {
    // Each pair holds the name in the result, then the key asked of the context. They differ for
    // three entries, for instance disconnectButtonName, which takes the text of "disconnect".
    static const QList<QPair<QString, QString>> keys = {
        {QStringLiteral("notificationChannelName"), QStringLiteral("notificationChannelName")},
        {QStringLiteral("notificationChannelDesc"), QStringLiteral("notificationChannelDesc")},
        {QStringLiteral("globalProxyMode"), QStringLiteral("globalProxyMode")},
        {QStringLiteral("smartProxyMode"), QStringLiteral("smartProxyMode")},
        {QStringLiteral("proxyOnlyMode"), QStringLiteral("proxyOnlyMode")},
        {QStringLiteral("disconnectButtonName"), QStringLiteral("disconnect")},
        {QStringLiteral("switchNodeButtonName"), QStringLiteral("switchNode")},
        {QStringLiteral("trafficStatsFormat"), QStringLiteral("trafficStats")},
        {QStringLiteral("connecting"), QStringLiteral("connecting")},
        {QStringLiteral("errorUnknown"), QStringLiteral("errorUnknown")},
    };
    QMap<QString, QString> texts = defaultNotificationTexts();
    if (context) {
        for (const auto& [name, key] : keys) {
            if (auto t = context->text(key))
                texts[name] = *t;
        }
    }
    // Assigned only when complete, so an exception from a lookup leaves the former texts in place.
    m_notificationTexts = texts;
}

void ConnectionProvider::updateNotificationTexts(ConnectionContext* context) {
    if (m_updatingTexts) {
        log.debug(QStringLiteral("正在更新通知，跳过重复调用"));
        return;
    }
    // Keeps a lookup that leads back into this method from starting a second build.
    m_updatingTexts = true;
    try {
        buildNotificationTexts(context);
    } catch (const std::exception& e) {
        log.error(QStringLiteral("更新通知栏文字失败"), errorText(e));
    }
    // Reached after a failure too, since the handler swallows it; a flag left set would block
    // later updates.
    m_updatingTexts = false;
}

// Makes connect() refuse from now on and gives up an attempt under way. A standing connection is
// left to disconnect() or dispose().
void ConnectionProvider::closeForExit() {
    if (m_closedForExit)
        return;
    m_closedForExit = true;
    log.info(QStringLiteral("程序退出，停止接受连接请求"));
    if (m_isBusy && !m_isDisconnecting) {
        log.info(QStringLiteral("放弃进行中的连接"));
        m_connect.cancel();
    }
}

void ConnectionProvider::dispose() {
    if (m_isDisposed)
        return;
    const bool wasConnected = m_isConnected;
    // A disconnect under way does not count as connecting; if it began from a standing connection,
    // wasConnected is true and the disconnect() below joins it.
    const bool connecting = m_isBusy && !m_isDisconnecting;
    m_isDisposed = true;
    m_notifyDebouncer.stop();
    QObject::disconnect(m_serverListConnection);
    m_serverProvider.clear();
    // Cut before the clean-up, so that the core's end is no longer handled by onCoreExited().
    QObject::disconnect(&m_core, nullptr, this, nullptr);
    m_context.clear();
    m_failureCounts.clear();
    if (connecting) // the lock is held: undo what the attempt applied instead of a disconnect
        rollBackDetached();
    else if (wasConnected)
        detached(disconnect(), QStringLiteral("dispose时断开连接失败"));
}

} // namespace tarnix
