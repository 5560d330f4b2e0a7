/*
 * Runs one latency test over a list of nodes at a time and publishes its state. startTest claims
 * the running flag through begin, creates a BatchTestRun as a child and queues runTest; the
 * tester's callbacks then feed onResult, which buffers latencies, and publishBatchProgress, which
 * throttles progress. When the tester returns, runTest sets the outcome, flushes the buffer, calls
 * end and emits finished, in that order, then schedules its own deletion. stopTest only asks the
 * tester to cancel and waits for that same path to finish.
 */
#include "latency/batch_test_global_state.h"

#include "core/error_text.h"
#include "core/preferences_store.h"
#include "core/tagged_log.h"
#include "platform/clock.h"

#include <QStringList>
#include <QTimer>
#include <qcoro/qcorosignal.h>

namespace tarnix {

namespace {
const TaggedLog log(QStringLiteral("BatchTestGlobalState"));
const TaggedLog testLog(QStringLiteral("ProxyTest"));

QString num(std::int64_t v) {
    return TaggedLog::num(v);
}

// The clean-up of a cancelled run is bounded by its own waits (a few hundred ms, taskkill's 5 s);
// this only keeps a stop from hanging on a run that never reports back.
constexpr std::chrono::milliseconds kStopLimit{30000};
} // namespace

// ---------------------------------------------------------------- the run

BatchTestRun::BatchTestRun(BatchTestGlobalState& state, std::vector<ServerNode> nodes, LatencySink sink,
                           std::unique_ptr<BatchNodeTester> tester, QObject* parent)
    : QObject(parent)
    , m_state(state)
    , m_nodes(std::move(nodes))
    , m_sink(std::move(sink))
    , m_tester(tester ? std::move(tester) : std::make_unique<BatchNodeTester>()) {
    qRegisterMetaType<tarnix::BatchTestRun::Outcome>();
}

BatchTestRun::~BatchTestRun() = default;

void BatchTestRun::onResult(const ServerNode& node, int latency) {
    // A node reported again before a flush keeps its place and takes the newer latency. The linear
    // search stays cheap because the sixth distinct node already triggers a flush.
    const auto it = std::find_if(m_pending.begin(), m_pending.end(),
                                 [&node](const auto& entry) { return entry.first == node.id; });
    if (it != m_pending.end())
        it->second = latency;
    else
        m_pending.emplace_back(node.id, latency);
    if (int(m_pending.size()) > kFlushAbove)
        flushPendingPings();
}

void BatchTestRun::flushPendingPings() {
    // The buffer is emptied before the sink runs, so a sink that leads back into onResult fills a
    // fresh buffer instead of disturbing this loop. Without a sink the latencies are dropped.
    const auto batch = std::exchange(m_pending, {});
    if (!m_sink)
        return;
    for (const auto& [id, latency] : batch) {
        // Caught per entry, so one failing hand-over does not cost the remaining nodes their
        // latencies.
        try {
            m_sink(id, latency);
        } catch (const std::exception& e) {
            testLog.error(QStringLiteral("刷新ping缓存失败"), tarnix::errorText(e));
        }
    }
}

QCoro::Task<void> BatchTestRun::runTest() {
    // Taken before the first suspension and tested after each point where the run may have been
    // destroyed; past such a point no member may be touched.
    const Attempt alive = m_life.token();
    std::optional<QString> failure;
    try {
        auto running = m_tester->run(
            m_nodes, [this](const ServerNode& n, int latency) { onResult(n, latency); },
            [this](int done, int total) { m_state.publishBatchProgress(done, total); });
        co_await running;
    } catch (const std::exception& e) {
        failure = tarnix::errorText(e);
        m_failure = std::current_exception();
    }
    if (!alive)
        co_return;
    m_state.m_lastFailure = nullptr;
    // Cancellation is tested before failure: an exception thrown while a cancelled tester winds
    // down counts as Cancelled, and failed is not emitted.
    if (m_tester->isCancelled()) {
        m_outcome = Outcome::Cancelled;
    } else if (failure) {
        m_outcome = Outcome::Failed;
        m_error = *failure;
        m_state.m_lastFailure = m_failure;
        testLog.error(QStringLiteral("批量测试失败"), m_error);
        Q_EMIT failed(m_error);
        // A slot connected to failed may have destroyed the run.
        if (!alive)
            co_return;
    } else {
        m_outcome = Outcome::Completed;
    }
    // The latencies first: whoever follows the running flag finds them handed on already.
    flushPendingPings();
    // The outcome is already set here, so a stopTest woken by the running flag sees that the run
    // is over. Because this precedes finished, a slot on finished can start the next test without
    // being refused.
    m_state.end();
    testLog.info(QStringLiteral("批量测试结束: ") + num(int(m_outcome)));
    Q_EMIT finished(m_outcome);
    // Deferred, because this coroutine and the signal emission still stand on the object.
    deleteLater();
}

QCoro::Task<void> BatchTestRun::stopTest() {
    if (m_outcome != Outcome::Running)
        co_return;
    const Attempt alive = m_life.token();
    if (!m_stopping) {
        m_stopping = true;
        testLog.info(QStringLiteral("开始处理停止请求"));
        m_tester->cancel();
    }
    // The run deletes itself right after it has ended, and with it every connection made to its
    // own signals, so a wait on those could be dropped unresumed. The state outlives every run and
    // clears its running flag before the run ends.
    BatchTestGlobalState& state = m_state;
    // If cancel ended the run at once, the flag has already changed, and waiting for another
    // change would last the full 30 seconds.
    if (m_outcome == Outcome::Running && state.running()) {
        auto ending = qCoro(&state.isRunning(), &ValueNotifierBase::changed, kStopLimit);
        co_await ending;
    }
    // The alive test must come first, since m_outcome belongs to a run that may be gone after the
    // wait. A timeout is only logged; the run stays current.
    if (alive && m_outcome == Outcome::Running)
        testLog.error(QStringLiteral("停止批量测试失败"), QStringLiteral("the run did not end in time"));
}

// ---------------------------------------------------------------- global state

BatchTestGlobalState& BatchTestGlobalState::instance() {
    // Deliberately never freed, so no destructor runs for it during static destruction at exit.
    static BatchTestGlobalState* state = new BatchTestGlobalState();
    return *state;
}

BatchTestGlobalState::BatchTestGlobalState(PreferencesStore* store, const platform::Clock* clock,
                                           QObject* parent)
    : QObject(parent)
    , m_store(store)
    , m_clock(clock) {}

BatchTestGlobalState::~BatchTestGlobalState() = default;

PreferencesStore& BatchTestGlobalState::store() const {
    return m_store ? *m_store : PreferencesStore::instance();
}

qint64 BatchTestGlobalState::nowMs() const {
    return (m_clock ? *m_clock : platform::defaultClock()).nowMs();
}

bool BatchTestGlobalState::begin(const std::vector<ServerNode>& nodes) {
    if (m_running) {
        log.warn(QStringLiteral("已有批量测试在运行中，拒绝新的测试"));
        return false;
    }
    // Set before any notifier fires, so an observer that calls begin again is refused. Nodes and
    // progress are likewise filled in before isRunning turns true.
    m_running = true;
    m_nodes = nodes;
    m_lastDone = 0;
    m_lastTotal = int(nodes.size());
    m_lastPublishMs = 0;
    m_progress.setValue({0, m_lastTotal});
    m_isRunning.setValue(true);
    QStringList ids;
    for (const ServerNode& n : nodes)
        ids << n.id;
    // A failed write is logged only; the test goes ahead.
    if (!store().setStringList(QString::fromLatin1(kProcessingIdsKey), ids))
        log.warn(QStringLiteral("持久化测试状态失败"));
    log.info(QStringLiteral("批量测试开始: ") + num(qint64(nodes.size())) + QStringLiteral(" 个节点"));
    return true;
}

// The plain fields are reset before isRunning changes, so its observers find running() false and
// nodes() empty. The published progress keeps its last value until the next begin.
void BatchTestGlobalState::end() {
    m_running = false;
    m_nodes.clear();
    m_lastDone = 0;
    m_lastTotal = 0;
    m_lastPublishMs = 0;
    m_isRunning.setValue(false);
    if (!store().remove(QString::fromLatin1(kProcessingIdsKey)))
        log.warn(QStringLiteral("清除测试状态失败"));
    log.info(QStringLiteral("批量测试状态已结束"));
}

void BatchTestGlobalState::publishBatchProgress(int done, int total) {
    if (done == m_lastDone && total == m_lastTotal)
        return;
    m_lastDone = done;
    m_lastTotal = total;
    const qint64 now = nowMs();
    // The first and last values pass at once; others need more than 999 ms since the last
    // publication. With a total of 200, a report of 57 after 400 ms is remembered but not shown,
    // and is not sent later; 200 gets through whatever the time.
    if (done < 1 || done >= total || now - m_lastPublishMs > kPublishIntervalMs) {
        m_progress.setValue({done, total});
        m_lastPublishMs = now;
    }
}

BatchTestRun* BatchTestGlobalState::startTest(std::vector<ServerNode> nodes, BatchTestRun::LatencySink sink,
                                              std::unique_ptr<BatchNodeTester> tester) {
    if (!begin(nodes)) {
        log.warn(QStringLiteral("测试启动失败：已有测试在运行中"));
        return nullptr;
    }
    auto* run = new BatchTestRun(*this, std::move(nodes), std::move(sink), std::move(tester), this);
    // A QPointer, so it turns null by itself when the run is deleted.
    m_run = run;
    // From the event loop: the caller connects to the run's signals before anything can happen,
    // even when the test fails at once.
    QTimer::singleShot(0, run, [run] { run->runTest(); });
    return run;
}

} // namespace tarnix
