#include "shell/auto_connect_flow.h"

#include "core/error_text.h"
#include "engine/server_list_source.h"
#include "shell/home_connection.h"
#include "shell/home_page_state.h"
#include "shell/shell_flags.h"
#include "ui/connect_failure.h"
#include "ui/ui_utils.h"

#include <algorithm>

namespace tarnix {

namespace {

QString firstLine(const QString& text) {
    return text.section(QLatin1Char('\n'), 0, 0);
}

} // namespace

AutoConnectFlow::AutoConnectFlow(HomePageState& page)
    : m_page(page) {}

bool AutoConnectFlow::isPreferred(const ServerNode& node) {
    if (node.subscriptionId && *node.subscriptionId == QLatin1String(kBuiltInSubscriptionId))
        return false;
    return node.isCustom || isUserSubscriptionNode(node);
}

std::vector<ServerNode> AutoConnectFlow::sortCandidates(const std::vector<ServerNode>& nodes) {
    std::vector<ServerNode> out;
    for (const ServerNode& n : nodes) {
        if (hasUsableLatency(n))
            out.push_back(n);
    }
    std::stable_sort(out.begin(), out.end(), [](const ServerNode& a, const ServerNode& b) {
        const bool pa = isPreferred(a), pb = isPreferred(b);
        if (pa != pb)
            return pa;
        return a.ping < b.ping;
    });
    return out;
}

bool AutoConnectFlow::otherOperationRuns() const {
    // The tray marks its operation before the connection takes it (a first connect waits for the
    // provider's start-up).
    const ShellFlags& flags = ShellFlags::instance();
    return m_page.userFlowRunning() || m_page.manualOperationActive() || m_page.externalOperationActive() ||
           flags.trayConnectStarted || flags.trayDisconnectStarted || m_page.connection().isBusy();
}

void AutoConnectFlow::maybeAutoConnect() {
    HomeConnection& connection = m_page.connection();
    if (m_page.isDisposed() || ShellFlags::instance().autoConnectAttempted)
        return;
    if (!connection.autoConnect() || connection.isConnected())
        return;
    const std::vector<ServerNode> list = m_page.servers().servers();
    if (list.empty()) {
        m_log.info(QStringLiteral("服务器列表为空，跳过自动连接流程"));
        return;
    }
    if (!connection.selectedServer()) {
        const std::vector<ServerNode> candidates = sortCandidates(list);
        if (candidates.empty()) {
            m_log.warn(QStringLiteral("所有节点延迟超过999ms，跳过自动连接"));
            return;
        }
        const ServerNode& best = candidates.front();
        connection.setCurrentServer(best);
        m_log.info(QStringLiteral("为自动连接选择最佳服务器: ") + best.name + QStringLiteral(" (延迟") +
                   QString::number(best.ping) + QStringLiteral("ms)"));
    }
    scheduleAutoConnect();
}

void AutoConnectFlow::scheduleAutoConnect() {
    ShellFlags& flags = ShellFlags::instance();
    if (m_page.isDisposed() || flags.autoConnectAttempted || m_running) {
        m_log.debug(QStringLiteral("自动连接已尝试过或正在执行，跳过"));
        return;
    }
    // Considered once per main screen, whatever this check decides.
    flags.autoConnectAttempted = true;
    if (!m_page.connection().autoConnect() || m_page.connection().isConnected())
        return;
    m_page.runLater(m_page.m_timings.autoConnectDelay, [this] { autoConnect(); });
}

QCoro::Task<void> AutoConnectFlow::autoConnect() {
    if (!m_page.isAlive() || m_page.connection().isConnected() || m_running)
        co_return;
    if (m_page.isOperating.value() || otherOperationRuns()) {
        // The user was quicker (the button, the tray, the servers page): theirs is the only one.
        m_log.info(QStringLiteral("已有连接操作进行中，跳过自动连接"));
        co_return;
    }
    const Attempt alive = m_page.m_life.token();
    m_running = true;
    m_page.isAutoSelecting.setValue(true);
    m_stopRequested = false;
    m_page.isStopping.setValue(false);
    m_page.startAnimation(HomePageState::AnimationType::connecting,
                          HomePageState::OperationSource::automatic);
    std::optional<LoopOutcome> outcome;
    std::optional<QString> failure;
    try {
        auto loop = runLoop();
        outcome = co_await std::move(loop);
    } catch (const std::exception& e) {
        failure = errorText(e);
    }
    if (!alive)
        co_return;
    if (failure)
        m_log.error(QStringLiteral("自动连接流程异常"), *failure);
    if (outcome && m_page.isAlive()) {
        if (*outcome == LoopOutcome::connected)
            m_log.info(QStringLiteral("自动连接成功"));
        else if (*outcome == LoopOutcome::exhausted)
            m_log.warn(QStringLiteral("自动连接失败：所有节点不可用"));
        toastLoopEnd(*outcome);
    }
    m_running = false;
    m_page.isAutoSelecting.setValue(false);
    m_page.isStopping.setValue(false);
    // A look that an operation of the user's has taken over is theirs to end.
    if (!m_page.manualOperationActive() && !m_page.externalOperationActive())
        m_page.resetAnimation();
}

void AutoConnectFlow::toastLoopEnd(LoopOutcome outcome) {
    const AppLocalizations& texts = m_page.texts();
    switch (outcome) {
    case LoopOutcome::exhausted:
        m_page.toast(texts.noNodesHint(), kWarningOrange, m_page.m_timings.loopEndToast);
        break;
    case LoopOutcome::stopped:
        m_page.toast(texts.connectionStopped(), kAccentBlue);
        break;
    case LoopOutcome::connectedAfterStop:
        // The stop came too late for this attempt: the connection is up, and the user is told so.
        m_page.toast(texts.connected(), kSuccessGreen);
        break;
    case LoopOutcome::connected:
    case LoopOutcome::refused:
        // A plain success is told by the caller in its own words; a refused attempt has told already.
        break;
    }
}

QCoro::Task<AutoConnectFlow::LoopOutcome> AutoConnectFlow::runLoop() {
    const Attempt alive = m_page.m_life.token();
    HomeConnection& connection = m_page.connection();
    const std::vector<ServerNode> candidates = sortCandidates(m_page.servers().servers());
    if (candidates.empty()) {
        m_log.warn(QStringLiteral("无可用节点（所有节点延迟≥999ms）"));
        co_return LoopOutcome::exhausted;
    }
    std::optional<QString> lastFailed;
    bool stopped = false;
    for (const ServerNode& candidate : candidates) {
        if (m_stopRequested) {
            m_log.info(QStringLiteral("用户手动停止了自动选择节点流程"));
            stopped = true;
            break;
        }
        if (connection.isBusy()) {
            // Someone else's connect or disconnect holds the connection: the selection is theirs.
            m_log.info(QStringLiteral("其他连接操作进行中，停止尝试节点: ") + candidate.name);
            co_return LoopOutcome::refused;
        }
        if (lastFailed && m_page.isAlive())
            m_page.toast(m_page.texts().nodeFailedTryingNext(*lastFailed, m_page.displayName(candidate)),
                         kWarningOrange, m_page.m_timings.nextNodeToast);
        std::exception_ptr failure;
        bool connected = false;
        try {
            connection.setCurrentServer(candidate);
            auto connecting = connection.connect();
            connected = co_await std::move(connecting);
        } catch (const std::exception&) {
            failure = std::current_exception();
        }
        if (!alive)
            co_return LoopOutcome::exhausted;
        if (!failure) {
            if (!m_page.isAlive())
                co_return LoopOutcome::exhausted;
            if (!connected) {
                // Refused (another operation holds the connection) or the system proxy could not be
                // set (the user saw the dialog): not this node's fault, and no other node would fare
                // better now.
                m_log.warn(QStringLiteral("连接未建立（操作被拒绝或系统代理设置失败）: ") + candidate.name);
                co_return LoopOutcome::refused;
            }
            co_return m_stopRequested ? LoopOutcome::connectedAfterStop : LoopOutcome::connected;
        }
        m_log.warn(QStringLiteral("节点连接失败: ") + candidate.name + QStringLiteral(" - ") +
                   firstLine(errorText(failure)));
        lastFailed = m_page.displayName(candidate);
        // The node's own failure is told by the next attempt's toast; any other cause is told now.
        const ConnectFailureView view = m_page.handleConnectError(
            failure, candidate, QStringLiteral("自动选择重试"), QString(), true, false);
        using Cause = ConnectFailureView::Cause;
        const bool permission =
            view.cause == Cause::permissionPending || view.cause == Cause::permissionNoContext;
        if (view.stopsLoop && !permission) {
            // Every other node would meet the same cause (a busy local port, a core that cannot run).
            m_log.info(QStringLiteral("本机原因导致连接失败，终止重试流程"));
            co_return LoopOutcome::refused;
        }
        if (m_stopRequested) {
            stopped = true;
            break;
        }
        if (view.stopsLoop) {
            m_log.info(QStringLiteral("权限相关错误，终止重试流程"));
            co_return LoopOutcome::exhausted;
        }
    }
    if (!stopped)
        m_log.error(QStringLiteral("所有节点连接失败，共尝试") + QString::number(candidates.size()) +
                    QStringLiteral("个节点"));
    co_return stopped ? LoopOutcome::stopped : LoopOutcome::exhausted;
}

} // namespace tarnix
