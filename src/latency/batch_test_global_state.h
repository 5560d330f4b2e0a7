#pragma once
// The process-wide state of the real-connection test: whether one runs, how far it is, and the
// running test itself. Only one test runs at a time; the servers page and the test dialog follow
// isRunning and progress, and a dialog opened while a test runs binds to currentRun().
#include "core/attempt.h"
#include "core/value_notifier.h"
#include "latency/batch_node_tester.h"
#include "nodes/server_node.h"

#include <QObject>
#include <QPointer>
#include <QString>
#include <exception>
#include <functional>
#include <memory>
#include <qcoro/qcorotask.h>
#include <utility>
#include <vector>

namespace tarnix {

class PreferencesStore;
namespace platform {
class Clock;
}
class BatchTestGlobalState;

struct BatchProgress {
    int done = 0;
    int total = 0;
    bool operator==(const BatchProgress&) const = default;
};

// One test from its begin to its end: runs the tester, gathers the latencies it reports and hands
// them on in bunches, and ends the global state once the tester has cleaned up. Owned by the
// global state, so it outlives the dialog that started it; it deletes itself after finished().
class BatchTestRun : public QObject {
    Q_OBJECT
public:
    // Where the latencies go (the server list's setPing); called on the event loop.
    using LatencySink = std::function<void(const QString& nodeId, int latency)>;
    enum class Outcome { Running, Completed, Cancelled, Failed };
    // Latencies are handed on as soon as more than this many are pending, and at the end.
    static constexpr int kFlushAbove = 5;

    BatchTestRun(BatchTestGlobalState& state, std::vector<ServerNode> nodes, LatencySink sink,
                 std::unique_ptr<BatchNodeTester> tester, QObject* parent = nullptr);
    ~BatchTestRun() override;

    const std::vector<ServerNode>& nodes() const { return m_nodes; }
    Outcome outcome() const { return m_outcome; }
    QString errorText() const { return m_error; }
    // What the failed test threw (a BatchTestError, its cause inside), for the words the user reads.
    std::exception_ptr failure() const { return m_failure; }
    bool isStopping() const { return m_stopping; }
    BatchNodeTester& tester() { return *m_tester; }

    // Cancels the test and completes once its clean-up is done and the global state has ended.
    // A second call waits for the same end.
    QCoro::Task<void> stopTest();

Q_SIGNALS:
    // The test could not be carried out; emitted before the global state ends.
    void failed(const QString& error);
    // After the global state has ended.
    void finished(tarnix::BatchTestRun::Outcome outcome);

private:
    friend class BatchTestGlobalState;
    QCoro::Task<void> runTest();
    void onResult(const ServerNode& node, int latency);
    void flushPendingPings();

    BatchTestGlobalState& m_state;
    std::vector<ServerNode> m_nodes;
    LatencySink m_sink;
    std::unique_ptr<BatchNodeTester> m_tester;
    std::vector<std::pair<QString, int>> m_pending; // in arrival order, one entry per node id
    Outcome m_outcome = Outcome::Running;
    QString m_error;
    std::exception_ptr m_failure;
    bool m_stopping = false;
    Lifetime m_life; // last, so flows resumed while the rest goes see it ended
};

class BatchTestGlobalState : public QObject {
    Q_OBJECT
public:
    static constexpr char kProcessingIdsKey[] = "batch_test_processing_ids";
    // Progress reaches the views at most this often, besides its first and last values.
    static constexpr qint64 kPublishIntervalMs = 999;

    static BatchTestGlobalState& instance();
    // store and clock: null for the program's own.
    explicit BatchTestGlobalState(PreferencesStore* store = nullptr, const platform::Clock* clock = nullptr,
                                  QObject* parent = nullptr);
    ~BatchTestGlobalState() override;

    ValueNotifier<bool>& isRunning() { return m_isRunning; }
    ValueNotifier<BatchProgress>& progress() { return m_progress; }
    bool running() const { return m_running; }
    // A copy of the nodes under test; empty when none runs.
    const std::vector<ServerNode>& nodes() const { return m_nodes; }

    // False when a test runs already (nothing changes then).
    bool begin(const std::vector<ServerNode>& nodes);
    void end();
    void publishBatchProgress(int done, int total);

    // Begins a test of these nodes and runs it; null when one runs already. tester: null for one
    // with the program's defaults.
    BatchTestRun* startTest(std::vector<ServerNode> nodes, BatchTestRun::LatencySink sink,
                            std::unique_ptr<BatchNodeTester> tester = {});
    // The test that runs now, or null.
    BatchTestRun* currentRun() const { return m_running ? m_run.data() : nullptr; }
    // What the last test that ended threw; null when it completed or was cancelled. Read by whoever
    // follows isRunning and reports the end of a test that no dialog shows any more.
    std::exception_ptr lastFailure() const { return m_lastFailure; }

private:
    friend class BatchTestRun;
    PreferencesStore& store() const;
    qint64 nowMs() const;

    PreferencesStore* m_store;
    const platform::Clock* m_clock;
    ValueNotifier<bool> m_isRunning{false};
    ValueNotifier<BatchProgress> m_progress;
    bool m_running = false;
    std::vector<ServerNode> m_nodes;
    int m_lastDone = 0;
    int m_lastTotal = 0;
    qint64 m_lastPublishMs = 0;
    QPointer<BatchTestRun> m_run;
    std::exception_ptr m_lastFailure;
};

} // namespace tarnix

Q_DECLARE_METATYPE(tarnix::BatchTestRun::Outcome)
