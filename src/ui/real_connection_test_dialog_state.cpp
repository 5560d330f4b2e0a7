/*
 * Follows one batch test through the global state and turns its signals into flags, a text line,
 * toasts and a delayed closing. initState() either binds to a running test or queues runTest(),
 * which starts one. From there progress, failure, the end of the run or the stop button each set
 * flags, emit changed and, in a final state, go through toast() and closeLater() to closeDialog().
 * m_closed is the last gate: once it is set, the handlers return without effect and the test is
 * left to itself.
 */
#include "ui/real_connection_test_dialog_state.h"

#include "core/tagged_log.h"
#include "ui/connect_failure.h"

#include <qcoro/qcorotask.h>

namespace tarnix {

namespace {
const TaggedLog log(QStringLiteral("ProxyTest"));
} // namespace

RealConnectionTestDialogState::RealConnectionTestDialogState(BatchTestGlobalState& global,
                                                             std::vector<ServerNode> nodes,
                                                             BatchTestRun::LatencySink sink,
                                                             AppLocalizations texts, TesterFactory testers,
                                                             Timings timings, QObject* parent)
    : QObject(parent)
    , m_global(global)
    , m_nodes(std::move(nodes))
    , m_sink(std::move(sink))
    , m_texts(std::move(texts))
    , m_testers(std::move(testers))
    , m_timings(timings) {
    m_closeTimer.setSingleShot(true);
    connect(&m_closeTimer, &QTimer::timeout, this, [this] {
        // Read before closing, as closing emits closeRequested to the outside. This object still
        // emits testCompleted after that signal, so a receiver of closeRequested must not delete
        // it on the spot.
        const bool complete = m_completeOnClose;
        closeDialog();
        if (complete)
            Q_EMIT testCompleted();
    });
}

RealConnectionTestDialogState::~RealConnectionTestDialogState() = default;

// To be called once, after the receivers of the signals are connected: restore mode emits changed
// before it returns.
void RealConnectionTestDialogState::initState() {
    m_total = int(m_nodes.size());
    m_restoreMode = m_global.running();
    connect(&m_global.progress(), &ValueNotifierBase::changed, this,
            &RealConnectionTestDialogState::onProgressChanged);
    connect(&m_global.isRunning(), &ValueNotifierBase::changed, this,
            &RealConnectionTestDialogState::onRunningChanged);
    if (m_restoreMode) {
        // The notifier reports only later changes, so the counts reached so far are fetched by
        // hand.
        const BatchProgress p = m_global.progress().value();
        m_done = p.done;
        // A total of 0 means no counts yet; the number of nodes handed in stays as the total until
        // progress arrives.
        if (p.total > 0)
            m_total = p.total;
        bindRun(m_global.currentRun());
        log.info(QStringLiteral("UI恢复模式：绑定全局进度监听"));
        Q_EMIT changed();
        return;
    }
    // After the first frame, so that the dialog is on screen before the test begins.
    QTimer::singleShot(0, this, [this] {
        // The close button may have been pressed before this turn of the event loop; then no test
        // is started at all.
        if (!m_closed)
            runTest();
    });
}

// The run is held by a guarded pointer, since it belongs to the global state's side and may go
// before this object. A null run is accepted and leaves nothing connected.
void RealConnectionTestDialogState::bindRun(BatchTestRun* run) {
    m_run = run;
    if (run)
        connect(run, &BatchTestRun::failed, this, &RealConnectionTestDialogState::onRunFailed);
}

void RealConnectionTestDialogState::runTest() {
    m_done = 0;
    m_total = int(m_nodes.size());
    Q_EMIT changed();
    BatchTestRun* run = m_global.startTest(m_nodes, m_sink, m_testers ? m_testers() : nullptr);
    // A test can have begun elsewhere between initState() and this call. The dialog then shows a
    // failure and closes after the delay, without emitting testFailed, which is kept for a run
    // that broke off.
    if (!run) {
        log.warn(QStringLiteral("测试启动失败：已有测试在运行中"));
        m_failed = true;
        m_statusKey = QStringLiteral("operationFailed");
        Q_EMIT changed();
        toast(m_texts.translate(u"testFailed") + QStringLiteral(": ") +
                  m_texts.translate(u"testAlreadyRunning"),
              kFailureRed, m_timings.toastDuration);
        closeLater(false);
        return;
    }
    bindRun(run);
}

void RealConnectionTestDialogState::onRunFailed(const QString& error) {
    if (m_closed)
        return;
    // Cleared because lineText() stays empty while stopping is set, which would hide the failure
    // text.
    m_stopping = false;
    m_failed = true;
    Q_EMIT changed();
    Q_EMIT testFailed();
    // A cause on this machine (the core, the local ports) in the user's words, else the test's own.
    const std::optional<QString> local = localCauseText(m_run ? m_run->failure() : nullptr, m_texts);
    toast(m_texts.translate(u"testFailed") + QStringLiteral(": ") + local.value_or(error), kFailureRed,
          m_timings.longToastDuration);
    closeLater(false);
}

void RealConnectionTestDialogState::onProgressChanged() {
    if (m_closed)
        return;
    const BatchProgress p = m_global.progress().value();
    m_done = p.done;
    m_total = p.total;
    Q_EMIT changed();
}

// The notifier fires for a start as well as an end; only an end that nothing else explains counts
// as completion. A failure must therefore have reached onRunFailed() before the running flag
// falls, and a stop is concluded by stop() itself.
void RealConnectionTestDialogState::onRunningChanged() {
    if (m_closed || m_global.isRunning().value())
        return;
    if (m_stopping || m_cancelled || m_failed || m_completed)
        return;
    m_completed = true;
    m_statusKey = QStringLiteral("testCompleted");
    m_done = m_total;
    Q_EMIT changed();
    toast(m_texts.translate(u"testCompleted"), kSuccessGreen, m_timings.toastDuration);
    closeLater(true);
}

void RealConnectionTestDialogState::pressStop() {
    if (m_closed || m_stopping || m_completed || m_cancelled || m_failed)
        return;
    m_stopping = true;
    m_statusKey = QStringLiteral("stoppingConnection");
    Q_EMIT changed();
    // The task is not awaited: it starts at once and goes on by itself after its first suspension.
    stop();
}

QCoro::Task<void> RealConnectionTestDialogState::stop() {
    // Taken before the wait, because this object may be destroyed while the coroutine is
    // suspended. Afterwards the token is asked first, and members are read only if it still holds.
    const Attempt alive = m_life.token();
    // Without a bound run the global state's current one is stopped; if there is none either, the
    // state goes straight to cancelled.
    if (QPointer<BatchTestRun> run = m_run ? m_run : QPointer<BatchTestRun>(m_global.currentRun())) {
        // Completes once the test has cleaned up and the global state has ended.
        auto stopping = run->stopTest();
        co_await stopping;
    }
    if (!alive || m_closed)
        co_return;
    m_stopping = false;
    m_cancelled = true;
    // The same key as for a test that could not start; statusText() tells the two apart by
    // m_cancelled.
    m_statusKey = QStringLiteral("operationFailed");
    Q_EMIT changed();
    toast(m_texts.translate(u"realConnectionTestCancelled"), kAccentBlue, m_timings.toastDuration);
    closeLater(false);
}

void RealConnectionTestDialogState::pressClose() {
    if (m_closed)
        return;
    // The notice is for a test that goes on unseen; in a final state the dialog closes without it.
    // It is sent before closing, while the dialog is still there to pass it on.
    if (!m_completed && !m_cancelled && !m_failed) {
        log.info(QStringLiteral("用户关闭弹窗，测试继续后台运行"));
        toast(m_texts.translate(u"testbackground"), kAccentBlue, m_timings.longToastDuration);
    }
    closeDialog();
}

// Starting a timer that already runs begins the delay again, so the latest final state sets both
// the time and whether testCompleted follows.
void RealConnectionTestDialogState::closeLater(bool thenComplete) {
    m_completeOnClose = thenComplete;
    m_closeTimer.start(m_timings.closeDelay);
}

void RealConnectionTestDialogState::closeDialog() {
    if (m_closed)
        return;
    // Set before anything is emitted, so that a call coming back from a receiver returns at once
    // and closeRequested goes out a single time.
    m_closed = true;
    m_closeTimer.stop();
    // From here on nothing of the test reaches this state.
    disconnect(&m_global.progress(), nullptr, this, nullptr);
    disconnect(&m_global.isRunning(), nullptr, this, nullptr);
    if (m_run)
        disconnect(m_run, nullptr, this, nullptr);
    Q_EMIT closeRequested();
}

void RealConnectionTestDialogState::toast(const QString& text, const QColor& color,
                                          std::chrono::milliseconds duration) {
    Q_EMIT toastRequested(text, color, duration);
}

// The order is the rank: flags can overlap, and a failure outranks the rest.
RealConnectionTestDialogState::Phase RealConnectionTestDialogState::phase() const {
    if (m_failed)
        return Phase::Failed;
    if (m_completed)
        return Phase::Completed;
    if (m_cancelled)
        return Phase::Cancelled;
    if (m_stopping)
        return Phase::Stopping;
    return Phase::Running;
}

// With 3 of 10 nodes done, {current} becomes 3 and {total} becomes 10 in the translated pattern.
QString RealConnectionTestDialogState::progressText() const {
    return AppLocalizations::fill(
        m_texts.translate(u"testingProgress"),
        {{u"{current}", QString::number(m_done)}, {u"{total}", QString::number(m_total)}});
}

QString RealConnectionTestDialogState::statusText() const {
    if (m_failed)
        return m_texts.translate(u"realConnectionTestFailed");
    if (m_statusKey == QLatin1String("testCompleted"))
        return m_texts.translate(u"testCompleted");
    if (m_statusKey == QLatin1String("operationFailed"))
        return m_texts.translate(m_cancelled ? u"realConnectionTestCancelled"
                                             : u"realConnectionTestOperationFailed");
    return m_texts.translate(m_statusKey);
}

// Stopping is asked before the final states and gives no text, since the dialog then shows the
// stopping text in place of its spinner.
QString RealConnectionTestDialogState::lineText() const {
    if (m_stopping)
        return {};
    if (!m_completed && !m_cancelled && !m_failed)
        return progressText();
    return statusText();
}

} // namespace tarnix
