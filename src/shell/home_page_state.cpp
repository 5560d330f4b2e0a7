/*
 * Turns the state of a connection and a server list into the observable values, colors, labels and
 * signals of a home page, and runs the connect, disconnect, switch and auto-select flows as
 * coroutines. start() subscribes and syncs once; after that each connection change passes through
 * onConnectionChanged(), which fills in either the connected or the disconnected values. Flows
 * share one busy look, set by startAnimation() and cleared by resetAnimation(), while a manual and
 * an external flag record who owns it. The widget or this object can go away during a co_await, so
 * flows that go on using members afterwards check a QPointer to the object first and isAlive()
 * second. Deferred work goes through runLater(), whose pending timers dispose() drops.
 */
#include "shell/home_page_state.h"

#include "core/error_text.h"
#include "core/precise_wait.h"
#include "engine/server_list_source.h"
#include "platform/clock.h"
#include "shell/home_connection.h"
#include "shell/shell_flags.h"
#include "ui/app_lifecycle.h"
#include "ui/latency_band.h"
#include "ui/shared_widgets.h"
#include "ui/ui_utils.h"

#include <QLabel>
#include <QRandomGenerator>
#include <QTimer>
#include <QVBoxLayout>
#include <algorithm>
#include <qcoro/qcorotimer.h>

namespace tarnix {

namespace {

// The holds the user is promised (2 s after a disconnect) last their whole time.
QCoro::Task<void> pause(std::chrono::milliseconds delay) {
    auto waiting = sleepAtLeast(delay);
    co_await std::move(waiting);
}

} // namespace

// Stores its inputs and subscribes to nothing; no signal is handled until start(). The connection
// and the server list are used through references, so both must outlive this object. A null clock
// falls back to the platform clock.
HomePageState::HomePageState(HomeConnection& connection, ServerListSource& servers, QWidget* context,
                             Deps deps)
    : m_connection(connection)
    , m_servers(servers)
    , m_context(context)
    , m_clock(deps.clock ? *deps.clock : platform::defaultClock())
    , m_random(std::move(deps.random))
    , m_timings(deps.timings)
    , m_texts(std::move(deps.texts)) {}

// Asks AppLocalizations::current() again on every call when no texts were injected, so a changed
// current set shows up the next time a string is built.
const AppLocalizations& HomePageState::texts() const {
    return m_texts ? *m_texts : AppLocalizations::current();
}

HomePageState::~HomePageState() {
    dispose();
}

// False once disposed, once the context widget is gone, or when that widget is no longer mounted.
// The object itself may still exist in all three cases, and calling this on a destroyed object is
// invalid, which is why coroutines test their QPointer before it.
bool HomePageState::isAlive() const {
    return !m_disposed && m_context && UIUtils::isMounted(m_context);
}

qint64 HomePageState::nowMs() const {
    return m_clock.nowMs();
}

// Returns an index from 0 to bound - 1. A bound of 1 or less gives 0 without drawing a number. The
// clamp matters for an injected generator: a result of 7 for a bound of 5 becomes 4.
int HomePageState::pick(int bound) const {
    if (bound <= 1)
        return 0;
    const int i = m_random ? m_random(bound) : int(QRandomGenerator::global()->bounded(bound));
    return std::clamp(i, 0, bound - 1);
}

// Runs its body once; repeated calls and calls after dispose() do nothing. The background flag is
// read before the first sync because updateDuration() skips its work while that flag is set, and
// the listeners are connected before the sync so that changes it causes are heard.
void HomePageState::start() {
    if (m_disposed || m_started)
        return;
    m_started = true;
    AppLifecycle& lifecycle = AppLifecycle::instance();
    // Only Paused and Detached count as background; a hidden or inactive application still updates
    // its clock and traffic.
    m_inBackground =
        lifecycle.state() == AppLifecycleState::Paused || lifecycle.state() == AppLifecycleState::Detached;
    // The connection handles are collected so that dispose() can cut the signals while this object
    // still exists.
    m_listeners << QObject::connect(&lifecycle, &AppLifecycle::stateChanged, this,
                                    &HomePageState::onAppLifecycleChanged);
    m_listeners << QObject::connect(&m_connection, &HomeConnection::statusChanged, this,
                                    &HomePageState::updateTraffic);
    m_listeners << QObject::connect(&m_connection, &HomeConnection::changed, this,
                                    &HomePageState::onConnectionChanged);
    m_listeners << QObject::connect(&m_servers, &ServerListSource::serversChanged, this,
                                    &HomePageState::onServerListChanged);
    // Any change of selection made here is queued, so the sync on the next line still sees the
    // selection as it was.
    validateSelection();
    onConnectionChanged();
    maybeAutoConnect();
}

// May be called early and is called again by the destructor; the second call returns at once. The
// flag is set first so that anything still running sees isAlive() as false during the teardown.
void HomePageState::dispose() {
    if (m_disposed)
        return;
    m_disposed = true;
    stopClock();
    for (const auto& c : m_listeners)
        QObject::disconnect(c);
    m_listeners.clear();
    // Stopping the timers discards their actions for good: delayed toasts and selection changes
    // that have not run yet are lost, not run early.
    for (auto& [id, timer] : m_timers) {
        if (timer) {
            timer->stop();
            timer->deleteLater();
        }
    }
    m_timers.clear();
}

// ---- display rules ----

QColor HomePageState::latencyColor(int ping) {
    return latencyBand(ping).color;
}

QColor HomePageState::buttonColor(ButtonLook look) {
    switch (look) {
    case ButtonLook::connect:
        return kAccentBlue;
    case ButtonLook::disconnect:
        return kSuccessGreen;
    case ButtonLook::connecting:
        return kWarningOrange;
    case ButtonLook::disconnecting:
        return kFailureRed;
    }
    // Reached only by a value outside the enumerators. Leaving out a default case lets compilers
    // warn here when a new look is added without a color.
    return kAccentBlue;
}

ui::Icon HomePageState::buttonIcon(ButtonLook look) {
    switch (look) {
    case ButtonLook::connect:
        return ui::Icon::Connect;
    case ButtonLook::disconnect:
        return ui::Icon::Disconnect;
    // Both busy looks share one icon, so only the color and the label tell connecting from
    // disconnecting.
    case ButtonLook::connecting:
    case ButtonLook::disconnecting:
        return ui::Icon::ConnectBusy;
    }
    return ui::Icon::Connect;
}

QString HomePageState::buttonLabel(ButtonLook look, const AppLocalizations& texts) {
    switch (look) {
    case ButtonLook::connect:
        return texts.clickToConnect();
    case ButtonLook::disconnect:
        return texts.clickToDisconnect();
    case ButtonLook::connecting:
        return texts.connecting();
    case ButtonLook::disconnecting:
        return texts.disconnecting();
    }
    return {};
}

// The busy look takes priority over the connection state. During a disconnect the connection may
// still report itself connected, yet the button already shows disconnecting.
HomePageState::ButtonLook HomePageState::buttonLook() const {
    if (isOperating.value())
        return isDisconnectingLook.value() ? ButtonLook::disconnecting : ButtonLook::connecting;
    return m_connection.isConnected() ? ButtonLook::disconnect : ButtonLook::connect;
}

// Uses the opposite priority to buttonLook(): the connection is tested first. While a disconnect
// runs, the chip keeps the connected text and the duration until the connection really drops, and
// only then turns to the busy text.
HomePageState::StatusChip HomePageState::statusChip() const {
    if (m_connection.isConnected())
        return {true, texts().connected(), QStringLiteral(" • ") + durationText.value()};
    if (isOperating.value()) {
        // The held look after a disconnect is not a connect: it says so.
        if (isDisconnectingLook.value())
            return {false, texts().disconnecting(), {}};
        // An empty name, or no selection, gives the plain connecting text, without a trailing
        // space.
        const auto selected = m_connection.selectedServer();
        const QString name = selected ? displayName(*selected) : QString();
        if (name.isEmpty())
            return {false, texts().connecting(), {}};
        return {false, texts().connecting() + QLatin1Char(' ') + name, {}};
    }
    return {false, texts().disconnected(), {}};
}

// Looks the selection up again by id, so the card gets the list's own entry and not the copy held
// by the connection. The result is empty when nothing is selected or the node has left the list.
std::optional<ServerNode> HomePageState::cardNode() const {
    const auto selected = m_connection.selectedServer();
    if (!selected)
        return std::nullopt;
    return m_servers.findServerById(selected->id);
}

// Compares with the server in use, not with the selected one; the two can differ when the
// selection changes during a connection.
bool HomePageState::isConnectedNode(const ServerNode& node) const {
    if (!m_connection.isConnected())
        return false;
    const auto connected = m_connection.connectedServer();
    return connected && connected->id == node.id;
}

bool HomePageState::isCardTappable(const ServerNode& node) const {
    return !isOperating.value() && !isConnectedNode(node);
}

// Stays enabled during its own run so that a second press can ask it to stop. Once that request is
// made, the usual rule applies again and the control is off as long as an operation runs.
bool HomePageState::isAutoSelectEnabled() const {
    if (isAutoSelecting.value() && !isStopping.value())
        return true;
    return !isOperating.value();
}

QString HomePageState::displayName(const ServerNode& node) const {
    const AppLocalizations& t = texts();
    return nodeDisplayName([&t](const QString& key) { return t.translate(key); }, node);
}

// ---- operation look and timers ----

void HomePageState::startAnimation(AnimationType type, OperationSource source, bool useTimer) {
    // Every source is supported on the desktop, the tray included.
    if (source == OperationSource::manual)
        m_manualOperationActive = true;
    else if (source == OperationSource::tray)
        m_externalOperationActive = true;
    // The busy flag is raised for both types; the second flag only chooses which busy look is
    // shown. A flow can therefore go from disconnecting to connecting without the button turning
    // idle in between.
    isOperating.setValue(true);
    if (type == AnimationType::connecting) {
        isDisconnectingLook.setValue(false);
    } else {
        isDisconnectingLook.setValue(true);
        if (useTimer) {
            // A fallback for a tray disconnect whose end is not noticed otherwise. If
            // resetAnimation() ran in the meantime the checks fail and nothing happens, unless
            // another tray disconnect has begun since.
            runLater(m_timings.trayDisconnectReset, [this] {
                if (isOperating.value() && isDisconnectingLook.value() && m_externalOperationActive)
                    resetAnimation();
            });
        }
    }
    // The tray flags live in a shared singleton and are consumed here. Left set, they would make
    // onConnectionChanged() start the tray look again as soon as it was reset.
    if (source == OperationSource::tray)
        clearTrayFlags();
}

// Ends the look for both owners at once, whichever of them started it. It does not touch the
// connection.
void HomePageState::resetAnimation() {
    isOperating.setValue(false);
    isDisconnectingLook.setValue(false);
    m_externalOperationActive = false;
    m_manualOperationActive = false;
    if (m_timers.size() > 10)
        purgeFinishedTimers();
    m_log.debug(QStringLiteral("动画已停止，状态已重置"));
}

void HomePageState::clearTrayFlags() {
    ShellFlags::instance().trayConnectStarted = false;
    ShellFlags::instance().trayDisconnectStarted = false;
}

// Removes entries whose timer is gone or no longer active and keeps those still waiting. The
// iterator moves forward by hand only when nothing was erased, because erase() already returns the
// next entry.
void HomePageState::purgeFinishedTimers() {
    for (auto it = m_timers.begin(); it != m_timers.end();) {
        if (!it->second || !it->second->isActive()) {
            if (it->second)
                it->second->deleteLater();
            it = m_timers.erase(it);
        } else {
            ++it;
        }
    }
}

// Runs the action at most once, and not at all if the page is no longer alive by then. A delay of
// 0 means the next pass of the event loop, after the current call chain has returned. Reaching 10
// entries triggers a cleanup but is no limit, since waiting timers stay. The returned pointer is
// good only until the timer fires or dispose() runs.
QTimer* HomePageState::runLater(std::chrono::milliseconds delay, std::function<void()> action) {
    if (m_timers.size() >= 10)
        purgeFinishedTimers();
    const int id = ++m_timerCounter;
    auto* timer = new QTimer(this);
    timer->setSingleShot(true);
    QObject::connect(timer, &QTimer::timeout, this, [this, id, timer, action = std::move(action)] {
        // The entry is removed before the action runs, so the action can itself call runLater(),
        // which may walk and change the same map.
        m_timers.erase(id);
        // deleteLater() is needed because the timer is still emitting the signal that called this
        // lambda.
        timer->deleteLater();
        if (!isAlive())
            return;
        // Qt does not support exceptions passing out of a slot into its event loop, so a failing
        // action ends in the log.
        try {
            action();
        } catch (const std::exception& e) {
            m_log.error(QStringLiteral("定时器回调执行异常"), errorText(e));
        } catch (...) {
            m_log.error(QStringLiteral("定时器回调执行异常"));
        }
    });
    m_timers[id] = timer;
    timer->start(delay);
    return timer;
}

void HomePageState::toast(const QString& text, const QColor& color, std::chrono::milliseconds duration) {
    if (!m_context)
        return;
    // A duration of zero or less stands for the default toast time, which lets callers leave it
    // out.
    UIUtils::showToast(m_context, text, color, duration.count() > 0 ? duration : UIUtils::kToastDuration);
}

// ---- listeners ----

void HomePageState::onConnectionChanged() {
    if (!isAlive())
        return;
    // A tray request seen while the page is idle only switches the look and returns; status codes,
    // clock and traffic wait for the next change. startAnimation() clears the flags, so that next
    // change gets past these two blocks. During a manual operation the request is passed over and
    // the flags stay set.
    ShellFlags& flags = ShellFlags::instance();
    if (flags.trayConnectStarted && !isOperating.value() && !m_manualOperationActive) {
        startAnimation(AnimationType::connecting, OperationSource::tray);
        Q_EMIT connectionChanged();
        return;
    }
    if (flags.trayDisconnectStarted && !isOperating.value() && !m_manualOperationActive) {
        startAnimation(AnimationType::disconnecting, OperationSource::tray);
        Q_EMIT connectionChanged();
        return;
    }
    // A look started from the tray has no coroutine to end it, so it ends here once the connection
    // reports that it is no longer switching. A manual flow resets its own look, hence the last
    // condition.
    if (!m_connection.isSwitching() && m_externalOperationActive && !m_manualOperationActive)
        resetAnimation();
    // The code is cleared after use so that the next change does not show the same message again.
    if (const auto code = m_connection.lastStatusCode()) {
        showStatusMessage(*code);
        m_connection.clearLastStatusCode();
    }
    if (m_connection.isConnected())
        showConnectedState();
    else
        showDisconnectedState();
    Q_EMIT connectionChanged();
}

void HomePageState::showStatusMessage(const QString& code) {
    // These two codes mean a stopped service and get the disconnected text; any other code is
    // reported as a lost connection.
    const bool stopped = code == QLatin1String("unexpected_exit") || code == QLatin1String("service_stopped");
    const QString text = stopped ? texts().vpnDisconnected() : texts().connectionLost();
    // Queued so that the toast is created outside the change signal being handled.
    runLater(std::chrono::milliseconds(0),
             [this, text] { toast(text, kWarningOrange, m_timings.statusToast); });
}

void HomePageState::showDisconnectedState() {
    // The clock stops first so that no tick can write over the zeros set below.
    stopClock();
    if (!isAlive())
        return;
    durationText.setValue(QStringLiteral("00:00:00"));
    // The remembered texts must be reset together with the visible values. If the last duration
    // stayed at 00:00:07 while the page showed zeros, the next session's update at seven seconds
    // would look unchanged and be skipped.
    m_lastDurationText = QStringLiteral("00:00:00");
    const FormattedBytes zero = formatBytes(0);
    uploadTraffic.setValue(zero);
    downloadTraffic.setValue(zero);
    m_lastUploadText = m_lastDownloadText = zero.value + QLatin1Char(' ') + zero.unit;
}

void HomePageState::showConnectedState() {
    if (m_externalOperationActive && !m_manualOperationActive)
        resetAnimation();
    // Runs on every change while connected, so the clock timer is replaced each time. The duration
    // does not suffer, as it is computed from the connection's start time.
    startClock();
    m_connection.refreshTrafficStats();
    // The totals are written directly, without the background check and the rate limit of
    // updateTraffic(), so the page has figures as soon as a connection shows.
    const V2RayStatus status = m_connection.lastStatus();
    const FormattedBytes up = formatBytes(status.uploadTotal);
    const FormattedBytes down = formatBytes(status.downloadTotal);
    uploadTraffic.setValue(up);
    downloadTraffic.setValue(down);
    m_lastUploadText = up.value + QLatin1Char(' ') + up.unit;
    m_lastDownloadText = down.value + QLatin1Char(' ') + down.unit;
}

void HomePageState::startClock() {
    // Without this, repeated connected changes would leave several timers ticking side by side.
    stopClock();
    // Shows the duration at once instead of after the first tick.
    updateDuration();
    m_clockTimer = new QTimer(this);
    QObject::connect(m_clockTimer, &QTimer::timeout, this, [this] {
        if (isAlive() && !m_inBackground)
            updateDuration();
    });
    m_clockTimer->start(m_timings.clockTick);
}

void HomePageState::stopClock() {
    if (m_clockTimer) {
        m_clockTimer->stop();
        m_clockTimer->deleteLater();
        // The null pointer lets a second stop, or the next start, skip a timer that is already
        // waiting for deletion.
        m_clockTimer = nullptr;
    }
}

void HomePageState::updateDuration() {
    if (!isAlive() || m_inBackground)
        return;
    const auto since = m_connection.connectedSince();
    if (!since)
        return;
    // Elapsed time is the difference between now and the start, not a count of ticks, so ticks
    // missed in the background cause no drift. The clock must give milliseconds since the epoch to
    // match. If the system clock is set back to before the start, the negative difference becomes
    // 0.
    const qint64 elapsed = std::max<qint64>(0, nowMs() - since->toMSecsSinceEpoch());
    const QString text = formatDuration(elapsed);
    // Observers are notified only when the visible text changes, however short the tick is.
    if (text == m_lastDurationText)
        return;
    m_lastDurationText = text;
    durationText.setValue(text);
}

void HomePageState::updateTraffic(const V2RayStatus& status) {
    if (!isAlive() || m_inBackground)
        return;
    const qint64 now = nowMs();
    // Limits how often traffic is redrawn. With a trafficRedraw of 1000 ms and the last redraw at
    // 5000, a status at 5900 is dropped and one at 6000 passes. Dropping loses nothing lasting,
    // because each status carries totals, not increments.
    if (now - m_lastTrafficUpdateMs < m_timings.trafficRedraw.count())
        return; // a later status redraws
    m_lastTrafficUpdateMs = now;
    setTraffic(status);
}

void HomePageState::setTraffic(const V2RayStatus& status) {
    const FormattedBytes up = formatBytes(status.uploadTotal);
    const QString upText = up.value + QLatin1Char(' ') + up.unit;
    // The formatted text is compared, not the byte count, so growth too small to change the shown
    // number causes no update. Upload and download are checked separately.
    if (upText != m_lastUploadText) {
        m_lastUploadText = upText;
        uploadTraffic.setValue(up);
    }
    const FormattedBytes down = formatBytes(status.downloadTotal);
    const QString downText = down.value + QLatin1Char(' ') + down.unit;
    if (downText != m_lastDownloadText) {
        m_lastDownloadText = downText;
        downloadTraffic.setValue(down);
    }
}

void HomePageState::onAppLifecycleChanged(AppLifecycleState state) {
    if (!isAlive())
        return;
    switch (state) {
    case AppLifecycleState::Paused:
        if (!m_inBackground) {
            // The clock timer keeps ticking in the background; this flag makes the ticks and the
            // traffic updates return early.
            m_inBackground = true;
            m_log.info(QStringLiteral("应用进入后台，暂停资源消耗"));
        }
        break;
    case AppLifecycleState::Detached:
        m_inBackground = true;
        break;
    case AppLifecycleState::Resumed:
        if (m_inBackground) {
            // Clearing the flag is all that happens here. The duration catches up on the next tick
            // and the traffic on the next status.
            m_inBackground = false;
            m_log.info(QStringLiteral("应用恢复到前台，触发状态同步"));
        }
        break;
    case AppLifecycleState::Hidden:
        m_log.debug(QStringLiteral("应用窗口隐藏"));
        break;
    case AppLifecycleState::Inactive:
        break;
    }
}

void HomePageState::onServerListChanged() {
    if (!isAlive())
        return;
    // Changes made by validateSelection() are queued, so the selection tested on the next line is
    // still the earlier one.
    validateSelection();
    if (m_connection.selectedServer())
        scheduleAutoConnect();
    Q_EMIT serversChanged();
}

// ---- selection and automatic connect ----

void HomePageState::validateSelection() {
    const auto selected = m_connection.selectedServer();
    // Compares by id, so a node that was only edited or measured again stays selected. A removed
    // node is cleared from the event loop, and this pass does not preselect a replacement.
    if (selected && !m_servers.findServerById(selected->id)) {
        m_log.info(QStringLiteral("当前节点已被删除，清空选择: ") + selected->name);
        const QString gone = selected->id;
        runLater(std::chrono::milliseconds(0), [this, gone] {
            // Only the selection that left the list; one made meanwhile stays.
            const auto now = m_connection.selectedServer();
            if (now && now->id == gone && !m_servers.findServerById(gone))
                m_connection.setCurrentServer(std::nullopt);
        });
        return;
    }
    const std::vector<ServerNode> list = m_servers.servers();
    if (selected || list.empty())
        return;
    const std::vector<ServerNode> candidates = sortCandidates(list);
    // If sorting leaves no candidate, the first entry of the list is preselected, so a list with
    // entries still yields a selection. The connect button is stricter and shows the no-nodes hint
    // in that case.
    const ServerNode best = candidates.empty() ? list.front() : candidates.front();
    m_log.info(QStringLiteral("自动预选中最佳节点: ") + best.name);
    runLater(std::chrono::milliseconds(0), [this, best] {
        // The user or another flow may have chosen a node between queueing and running; that
        // choice wins and no toast appears.
        if (m_connection.selectedServer())
            return;
        m_connection.setCurrentServer(best);
        toast(texts().autoSelectBestNode(displayName(best), best.ping), kSuccessGreen);
    });
}

// Reduces the outcome of the automatic loop to a bool: true only for a real connection, false for
// every other ending. An exception from the loop passes on to the awaiting caller.
QCoro::Task<bool> HomePageState::connectWithRetry() {
    auto loop = m_auto.runLoop();
    const AutoConnectFlow::LoopOutcome outcome = co_await std::move(loop);
    co_return outcome == AutoConnectFlow::LoopOutcome::connected;
}

// Common end of the failed manual flows: logs, records the failure against the node where that is
// fair, and shows a toast. The node is charged only if the error is the node's fault, the node was
// really tried, and one was given. This happens even when the page is no longer alive; only the
// toast depends on that.
ConnectFailureView HomePageState::handleConnectError(const std::exception_ptr& error,
                                                     const std::optional<ServerNode>& node,
                                                     const QString& reason, const QString& nodeText,
                                                     bool nodeTried, bool showNodeText) {
    m_log.error(reason + QStringLiteral("失败"), errorText(error));
    const ConnectFailureView view = describeConnectFailure(error, texts(), nodeText);
    if (view.chargesNode && nodeTried && node)
        m_connection.recordNodeFailure(*node, reason);
    // Failures caused by the node stay silent unless the caller asks for their text; other causes
    // are shown whenever they have a text.
    const bool show = view.cause != ConnectFailureView::Cause::node || showNodeText;
    if (show && view.text && isAlive())
        toast(*view.text, view.color);
    return view;
}

// ---- the connect button ----

QCoro::Task<void> HomePageState::onConnectButton(bool wasConnected) {
    if (m_disposed)
        co_return;
    // From here on wasConnected alone decides the direction. It is the caller's view at the time
    // of the press and is not compared with the connection again.
    const UserFlow flow(this);
    QPointer<HomePageState> self(this);
    if (!wasConnected) {
        const std::vector<ServerNode> list = m_servers.servers();
        if (list.empty()) {
            toast(texts().noNodesHint(), kWarningOrange, m_timings.noNodesToast);
            co_return;
        }
        // An existing selection is respected even if a better node is in the list; the best
        // candidate is taken only when nothing is selected.
        if (!m_connection.selectedServer()) {
            const std::vector<ServerNode> candidates = sortCandidates(list);
            if (candidates.empty()) {
                toast(texts().noNodesHint(), kWarningOrange, m_timings.noNodesToast);
                co_return;
            }
            const ServerNode& best = candidates.front();
            m_connection.setCurrentServer(best);
            toast(texts().autoSelectBestNode(displayName(best), best.ping), kSuccessGreen);
        }
    }
    const std::optional<ServerNode> node = wasConnected ? std::nullopt : m_connection.selectedServer();
    startAnimation(wasConnected ? AnimationType::disconnecting : AnimationType::connecting,
                   OperationSource::manual, false);
    std::exception_ptr failure;
    try {
        if (!wasConnected) {
            // The bool result of connect() is not used here, since this flow shows no success
            // toast; connectToNode() does look at it.
            auto connecting = m_connection.connect();
            co_await std::move(connecting);
        } else {
            auto disconnecting = m_connection.disconnect();
            co_await std::move(disconnecting);
            if (self && isAlive()) {
                // The user sees the disconnect finish instead of a flash of the idle look.
                auto hold = pause(m_timings.disconnectHold);
                co_await std::move(hold);
            }
        }
    } catch (const std::exception&) {
        // The exception is carried out of the try block so that the check for a destroyed object
        // comes before any member is used to report it.
        failure = std::current_exception();
    }
    if (!self)
        co_return;
    if (failure) {
        const QString reason = wasConnected ? QStringLiteral("手动断开操作") : QStringLiteral("手动连接操作");
        // The node that was tried, whatever is selected now (the servers page may have changed it).
        handleConnectError(failure, node, reason, texts().errorUnknown(), !wasConnected);
    }
    // Reached after success and failure alike, so the button leaves its busy look either way.
    if (isAlive())
        resetAnimation();
}

// ---- switching ----

QWidget* HomePageState::buildDialogContent(const QString& first, const QString& second,
                                           const QWidget* context) {
    const Theme& theme = themeOf(context);
    // The box is returned without a parent, so the caller of the builder has to take ownership.
    // The layout and both labels are children of the box and are deleted with it.
    auto* box = new QWidget;
    box->setObjectName(QStringLiteral("switchDialogContent"));
    auto* column = new QVBoxLayout(box);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(8);
    QLabel* top = makeTextLabel(first, 16, 400, theme.onSurface, box);
    top->setObjectName(QStringLiteral("firstLine"));
    QLabel* bottom = makeTextLabel(second, 16, 400, theme.onSurfaceVariant, box);
    bottom->setObjectName(QStringLiteral("secondLine"));
    for (QLabel* l : {top, bottom}) {
        l->setWordWrap(true);
        // AlignLeading follows the layout direction: left in left-to-right languages, right in
        // right-to-left ones.
        l->setAlignment(Qt::AlignLeading | Qt::AlignVCenter);
        column->addWidget(l);
    }
    return box;
}

// Needed on each exit of autoSelectBestNode() that leaves the page alive. If isAutoSelecting
// stayed true, the next press would be taken as a request to stop a run that no longer exists.
void HomePageState::endAutoSelection() {
    isAutoSelecting.setValue(false);
    isStopping.setValue(false);
}

// Without a connection it goes straight to the automatic loop. With one it first asks, disconnects
// and pauses. A press during a run does not start a second one but only leaves a stop request.
QCoro::Task<void> HomePageState::autoSelectBestNode() {
    if (m_disposed)
        co_return;
    QPointer<HomePageState> self(this);
    if (isAutoSelecting.value()) {
        // A second press while a selection runs asks it to stop before its next attempt.
        isStopping.setValue(true);
        toast(texts().stoppingConnection(), kWarningOrange, m_timings.stoppingToast);
        m_auto.requestStop();
        co_return;
    }
    const UserFlow flow(this);
    isAutoSelecting.setValue(true);
    // A stop request left from an earlier run would otherwise end this one before it had tried a
    // node.
    m_auto.clearStop();
    isStopping.setValue(false);
    const std::vector<ServerNode> list = m_servers.servers();
    if (list.empty()) {
        toast(texts().noNodesHint(), kWarningOrange);
        endAutoSelection();
        co_return;
    }
    const std::vector<ServerNode> candidates = sortCandidates(list);
    if (candidates.empty()) {
        toast(texts().noNodesHint(), kWarningOrange);
        endAutoSelection();
        co_return;
    }
    // This node serves only the already-best check and the question in the dialog; the loop below
    // is not given it.
    const ServerNode best = candidates.front();
    const bool connected = m_connection.isConnected();
    const auto selected = m_connection.selectedServer();
    if (connected && selected && selected->id == best.id) {
        toast(texts().alreadyBestNode(), kAccentBlue);
        endAutoSelection();
        co_return;
    }
    if (!connected) {
        startAnimation(AnimationType::connecting, OperationSource::manual, false);
    } else {
        const QString first = texts().switchToBestNodeConfirm(displayName(best), best.ping);
        const QString second = texts().switchNodeDesc();
        // The QPointer turns null if the widget is destroyed before the dialog builds its content,
        // where a raw pointer would dangle.
        QPointer<QWidget> context = m_context;
        auto asking = UIUtils::showConfirmDialog(
            m_context,
            {.title = texts().autoSelectNode(),
             .cancelText = texts().cancel(),
             .confirmText = texts().switchNode(),
             .contentView = [first, second, context] { return buildDialogContent(first, second, context); }});
        const bool confirmed = co_await std::move(asking);
        if (!self)
            co_return;
        // The busy look has not started yet at this point, so only the auto-select flags need
        // clearing.
        if (!confirmed || !isAlive()) {
            endAutoSelection();
            co_return;
        }
        startAnimation(AnimationType::disconnecting, OperationSource::manual, false);
        std::optional<QString> failure;
        try {
            auto disconnecting = m_connection.disconnect();
            co_await std::move(disconnecting);
        } catch (const std::exception& e) {
            failure = errorText(e);
        }
        if (!self)
            co_return;
        // After a failed disconnect the old connection may still be up, so the flow ends here and
        // does not start the loop.
        if (failure) {
            m_log.error(QStringLiteral("自动选择节点前断开失败"), *failure);
            toast(texts().errorUnknown(), kFailureRed);
            if (isAlive()) {
                endAutoSelection();
                resetAnimation();
            }
            co_return;
        }
        if (!isAlive())
            co_return;
        auto hold = pause(m_timings.autoSelectPause);
        co_await std::move(hold);
        if (!self)
            co_return;
        // The operation stays busy; only the look turns from disconnecting to connecting for the
        // loop that follows.
        if (isAlive())
            isDisconnectingLook.setValue(false);
    }
    // Stays empty only when the loop throws, and then failure is set instead.
    std::optional<AutoConnectFlow::LoopOutcome> outcome;
    std::optional<QString> failure;
    try {
        auto loop = m_auto.runLoop();
        outcome = co_await std::move(loop);
    } catch (const std::exception& e) {
        failure = errorText(e);
    }
    if (!self)
        co_return;
    if (isAlive()) {
        if (failure) {
            m_log.error(QStringLiteral("自动选择节点流程异常"), *failure);
            toast(texts().switchFailed(QString()), kFailureRed);
        } else if (outcome) {
            // The loop may have settled on another node than the best one found earlier, so the
            // toast names the current selection. Other endings get their message from
            // toastLoopEnd().
            const auto now = m_connection.selectedServer();
            if (*outcome == AutoConnectFlow::LoopOutcome::connected && now)
                toast(texts().autoSelectBestNode(displayName(*now), now->ping), kSuccessGreen);
            else
                m_auto.toastLoopEnd(*outcome);
        }
        endAutoSelection();
        resetAnimation();
    }
}

QCoro::Task<void> HomePageState::switchNode() {
    if (m_disposed)
        co_return;
    const UserFlow flow(this);
    const auto selected = m_connection.selectedServer();
    // Leaves out the selected node so that a switch really changes the node. Without a selection
    // the whole list qualifies.
    std::vector<ServerNode> others;
    for (const ServerNode& n : m_servers.servers()) {
        if (!selected || n.id != selected->id)
            others.push_back(n);
    }
    if (others.empty()) {
        toast(texts().noMoreNodesToSwitch(), kWarningOrange);
        co_return;
    }
    // Nodes with a usable latency are preferred, and nodes with a failed ping are considered only
    // when there are none. With A and B usable and C failed, the pool is A and B, and pick(2)
    // returns 0 or 1, so C cannot be chosen.
    std::vector<ServerNode> pool;
    for (const ServerNode& n : others) {
        if (AutoConnectFlow::hasUsableLatency(n))
            pool.push_back(n);
    }
    if (pool.empty()) {
        for (const ServerNode& n : others) {
            if (isFailedPing(n.ping))
                pool.push_back(n);
        }
    }
    const ServerNode chosen = pool[size_t(pick(int(pool.size())))];
    const QString name = displayName(chosen);
    // Without a connection, switching only changes the selection; no connection is started.
    if (!m_connection.isConnected()) {
        m_connection.setCurrentServer(chosen);
        toast(texts().switchedToNode(name), kSuccessGreen);
        co_return;
    }
    const QString first = texts().confirmSwitchNode(name);
    const QString second = texts().switchNodeDesc();
    QPointer<QWidget> context = m_context;
    auto switching =
        connectToNode(texts().switchNode(), texts().switchFailed(QString()), QStringLiteral("切换节点"),
                      texts().switchedToNode(name), chosen,
                      [first, second, context] { return buildDialogContent(first, second, context); });
    co_await std::move(switching);
}

// The parameters are taken by value because callers store the task and await it in a later
// statement. Temporaries passed by reference would be gone by the time the coroutine resumes.
QCoro::Task<void> HomePageState::connectToNode(std::optional<QString> title, QString failureText,
                                               QString reason, QString successText, ServerNode node,
                                               std::function<QWidget*()> content) {
    QPointer<HomePageState> self(this);
    const UserFlow flow(this);
    // With no connection there is nothing to interrupt, so the node is selected and connected
    // without a question, even when a title was given.
    if (!m_connection.isConnected()) {
        m_connection.setCurrentServer(node);
        startAnimation(AnimationType::connecting, OperationSource::manual, false);
        std::exception_ptr failure;
        bool connected = false;
        try {
            auto connecting = m_connection.connect();
            connected = co_await std::move(connecting);
        } catch (const std::exception&) {
            failure = std::current_exception();
        }
        if (!self)
            co_return;
        // Success only for a real connection, not for a refused call or a failed system proxy.
        if (!failure && connected && isAlive())
            toast(successText, kSuccessGreen);
        if (failure)
            handleConnectError(failure, node, reason, failureText);
        if (isAlive())
            resetAnimation();
        co_return;
    }
    // An empty title means the caller has already asked the user, as showSwitchNodeDialog() does.
    if (title) {
        auto asking = UIUtils::showConfirmDialog(m_context, {.title = *title,
                                                             .cancelText = texts().cancel(),
                                                             .confirmText = texts().switchNode(),
                                                             .contentView = content});
        const bool confirmed = co_await std::move(asking);
        if (!self || !confirmed || !isAlive())
            co_return;
    }
    startAnimation(AnimationType::disconnecting, OperationSource::manual, false);
    std::exception_ptr failure;
    bool disconnected = false;
    bool connected = false;
    try {
        auto disconnecting = m_connection.disconnect();
        co_await std::move(disconnecting);
        // Records how far the flow got. An exception before this line came from the disconnect,
        // and one after it from the steps for the new node.
        disconnected = true;
        if (!self)
            co_return;
        if (isAlive()) {
            // The selection changes only after the disconnect has succeeded, so a failed
            // disconnect leaves the old node selected.
            m_connection.setCurrentServer(node);
            auto hold = pause(m_timings.disconnectHold);
            co_await std::move(hold);
            if (!self)
                co_return;
        }
        // Checked again because the page may have closed during the hold. The new node then stays
        // selected but no connection is started.
        if (isAlive()) {
            isDisconnectingLook.setValue(false);
            auto connecting = m_connection.connect();
            connected = co_await std::move(connecting);
        }
    } catch (const std::exception&) {
        failure = std::current_exception();
    }
    if (!self)
        co_return;
    if (!failure && connected && isAlive())
        toast(successText, kSuccessGreen);
    // A disconnect that failed says nothing about the node that was about to be tried.
    if (failure)
        handleConnectError(failure, node, reason, failureText, disconnected);
    if (isAlive())
        resetAnimation();
}

QCoro::Task<void> HomePageState::showSwitchNodeDialog(ServerNode node, bool wasConnected) {
    if (m_disposed)
        co_return;
    const UserFlow flow(this);
    QPointer<HomePageState> self(this);
    const QString name = displayName(node);
    if (wasConnected) {
        const QString first = texts().confirmSwitchNode(name);
        const QString second = texts().switchNodeDesc();
        QPointer<QWidget> context = m_context;
        auto asking = UIUtils::showConfirmDialog(
            m_context,
            {.title = texts().switchNode(),
             .cancelText = texts().cancel(),
             .confirmText = texts().switchNode(),
             .contentView = [first, second, context] { return buildDialogContent(first, second, context); }});
        const bool confirmed = co_await std::move(asking);
        if (!self || !confirmed || !isAlive())
            co_return;
        // The empty title prevents a second question. connectToNode() reads the connection state
        // again, so if the connection dropped while the dialog was open, it connects directly
        // without a disconnect.
        auto switching =
            connectToNode(std::nullopt, texts().switchFailed(QString()), QStringLiteral("主页卡片切换节点"),
                          texts().switchedToNode(name), node);
        co_await std::move(switching);
        co_return;
    }
    auto asking = UIUtils::showConfirmDialog(
        m_context, {.title = texts().connecting(),
                    .message = texts().connecting() + QLatin1Char(' ') + name + QLatin1Char('?'),
                    .cancelText = texts().cancel(),
                    .confirmText = texts().ok()});
    const bool confirmed = co_await std::move(asking);
    if (!self || !confirmed || !isAlive())
        co_return;
    // Connects to whatever is selected at this moment; in this branch the node parameter only
    // supplies the name in the question.
    auto connecting = onConnectButton(false);
    co_await std::move(connecting);
}

} // namespace tarnix
