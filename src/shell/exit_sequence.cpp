/*
 * Carries out the program's exit as a chain of coroutines: exit() awaits run(), run() hands the
 * work to cleanUp(), then exit() goes through the last actions and calls end(). m_cleanup and
 * m_exit are both latch and meeting point: the first caller fills them before the work starts,
 * later callers wait on them. The sequence may be destroyed while one of these coroutines is
 * suspended, hence the tokens of m_life, tested before members are touched again.
 */
#include "shell/exit_sequence.h"

#include "core/error_text.h"
#include "core/tagged_log.h"
#include "engine/connection_provider.h"
#include "engine/proxy_service.h"
#include "engine/v2ray_service.h"
#include "ui/app_lifecycle.h"

#include <QCoreApplication>
#include <utility>

namespace tarnix {

namespace {

const TaggedLog log(QStringLiteral("MainScreen"));

ExitSequence* g_current = nullptr;

} // namespace

ExitParticipants ExitParticipants::over(std::function<ConnectionProvider*()> connection,
                                        std::function<V2RayService*()> core,
                                        std::function<ProxyService*()> proxy) {
    ExitParticipants p;
    if (connection) {
        p.closeForExit = [connection] {
            if (ConnectionProvider* c = connection())
                c->closeForExit();
        };
        p.isConnected = [connection] {
            const ConnectionProvider* c = connection();
            return c && c->isConnected();
        };
        p.disconnect = [connection]() -> QCoro::Task<void> {
            if (QPointer<ConnectionProvider> c = connection()) {
                auto disconnecting = c->disconnect();
                co_await disconnecting;
            }
        };
    }
    if (core) {
        p.stopCore = [core]() -> QCoro::Task<void> {
            if (QPointer<V2RayService> c = core()) {
                auto stopping = c->stop();
                co_await stopping;
            }
        };
    }
    if (proxy) {
        p.restoreProxy = [proxy]() -> QCoro::Task<void> {
            if (ProxyService* x = proxy()) {
                auto restoring = x->disableSystemProxy();
                co_await restoring;
            }
        };
    }
    return p;
}

ExitSequence::ExitSequence(std::chrono::milliseconds limit, QObject* parent)
    : QObject(parent)
    , m_limit(limit) {}

ExitSequence::~ExitSequence() {
    if (!m_installed)
        return;
    // Puts the old exit back just when the slot still holds this sequence; if another was
    // installed on top, overwriting the slot would cut that one off.
    if (&DesktopServices::processExit() == this)
        DesktopServices::setProcessExit(m_replacedSlot);
    if (g_current == this)
        g_current = m_previousCurrent;
}

ExitSequence* ExitSequence::current() {
    return g_current;
}

void ExitSequence::install() {
    if (m_installed)
        return;
    m_installed = true;
    // Read before the slot is replaced: afterwards processExit() would name this sequence, and
    // end() would ask for another exit instead of leaving.
    m_end = &DesktopServices::processExit();
    m_replacedSlot = DesktopServices::setProcessExit(this);
    m_previousCurrent = std::exchange(g_current, this);
}

void ExitSequence::addFirst(std::function<void()> action, QObject* owner) {
    m_first.push_back({partOf(owner), std::move(action)});
}

void ExitSequence::addStep(QString failureText, Step step, QObject* owner) {
    m_steps.push_back({partOf(owner), ExitStep{std::move(failureText), std::move(step)}});
}

void ExitSequence::addLast(Step action, QObject* owner) {
    m_last.push_back({partOf(owner), std::move(action)});
}

void ExitSequence::addStandardSteps(ExitParticipants p) {
    if (p.closeForExit)
        addFirst(p.closeForExit);
    // The three steps start in this order but run together, so the core's stop does not wait for
    // the disconnect to end.
    if (p.disconnect) {
        addStep(QStringLiteral("断开连接失败"),
                [isConnected = p.isConnected, disconnect = p.disconnect]() -> QCoro::Task<void> {
                    // Asked when the step runs, not when it was added; without an isConnected
                    // entry the disconnect runs regardless.
                    if (isConnected && !isConnected())
                        co_return;
                    auto disconnecting = disconnect();
                    co_await disconnecting;
                });
    }
    if (p.stopCore)
        addStep(QStringLiteral("停止V2Ray失败"), p.stopCore);
    if (p.restoreProxy)
        addStep(QStringLiteral("清理代理设置失败"), p.restoreProxy);
}

QCoro::Task<void> ExitSequence::run() {
    if (m_cleanup) {
        auto joining = m_cleanup->wait();
        co_await joining;
        co_return;
    }
    // Set before cleanUp() starts, so a run() called from one of its actions joins instead of
    // starting a second clean-up.
    m_cleanup = Completion();
    auto cleaning = cleanUp(*m_cleanup);
    co_await cleaning;
}

QCoro::Task<void> ExitSequence::cleanUp(Completion done) {
    // The waiters hear of the end on every way out, the sequence's own end included.
    const CompleteOnExit finish(done);
    const Attempt alive = m_life.token();
    log.info(QStringLiteral("开始退出清理"));
    AppLifecycle::instance().announceExit();
    Q_EMIT started();
    // Copies: an action may add parts of its own.
    const std::vector<FirstPart> first = m_first;
    for (const FirstPart& part : first) {
        if (part.gone() || !part.action)
            continue;
        try {
            part.action();
        } catch (const std::exception& e) {
            log.error(QStringLiteral("清理过程出错"), errorText(e));
        }
    }
    // Gathered after the first actions, so a step they added takes part and one whose owner they
    // deleted does not.
    std::vector<ExitStep> steps;
    for (const StepPart& part : m_steps)
        if (!part.gone())
            steps.push_back(part.step);
    bool timedOut = false;
    try {
        auto together = runExitSteps(std::move(steps), m_limit, log.tag(), {storeWritesStep()});
        timedOut = co_await together;
    } catch (const std::exception& e) {
        log.error(QStringLiteral("清理过程出错"), errorText(e));
    }
    if (timedOut)
        log.warn(QStringLiteral("资源清理超时，强制退出"));
    else
        log.info(QStringLiteral("退出清理完成"));
    // Completed before finished() goes out, so a slot of that signal sees isFinished() as true;
    // done is this frame's own copy and works even when the sequence is gone.
    done.complete();
    if (alive)
        Q_EMIT finished();
}

QCoro::Task<void> ExitSequence::exit(QString reason) {
    log.info(QStringLiteral("退出请求: ") + reason);
    if (m_exit) {
        log.warn(QStringLiteral("退出操作已在进行中，忽略重复调用"));
        auto joining = m_exit->wait();
        co_await joining;
        co_return;
    }
    // Separate from m_cleanup: an exit() after a bare run() finds the clean-up done and goes
    // straight on to the last actions.
    m_exit = Completion();
    const CompleteOnExit finish(*m_exit);
    const Attempt alive = m_life.token();
    auto cleaning = run();
    co_await cleaning;
    if (!alive)
        co_return;
    const std::vector<LastPart> last = m_last;
    for (const LastPart& part : last) {
        if (part.gone() || !part.action)
            continue;
        try {
            auto action = part.action();
            co_await action;
        } catch (const std::exception& e) {
            log.error(QStringLiteral("销毁窗口时出错"), errorText(e));
        }
        // An awaited action may take the sequence with it; neither the next part nor end() may run
        // then.
        if (!alive)
            co_return;
    }
    end();
}

void ExitSequence::requestExit(const QString& reason) {
    // The lambda captures nothing and takes its values as parameters: a coroutine's frame keeps
    // parameters, while captures would die with the temporary lambda at the end of this statement.
    [](ExitSequence* sequence, Attempt alive, QString why) -> QCoro::Task<void> {
        if (!alive)
            co_return;
        auto leaving = sequence->exit(std::move(why));
        co_await leaving;
    }(this, m_life.token(), reason);
}

void ExitSequence::exitProcess(int code) {
    requestExit(QStringLiteral("进程退出接口 (%1)").arg(code));
}

void ExitSequence::end() {
    // Without install() there is no replaced exit, and the event loop is ended directly.
    if (m_end)
        m_end->exitProcess(0);
    else
        QCoreApplication::exit(0);
}

} // namespace tarnix
