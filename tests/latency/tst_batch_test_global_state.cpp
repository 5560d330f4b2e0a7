// The process-wide state of the real-connection test: one test at a time, the stored ids, the
// throttled progress, and a run that hands its latencies on before the state ends.
#include "core/preferences_store.h"
#include "latency/batch_test_global_state.h"
#include "latency/literal_texts.h"
#include "platform/clock.h"
#include "support/await.h"

#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

using namespace tarnix;
using namespace tarnix::testkit;

namespace {

// Each node uses its id as its name too, and starts with a ping of 55, which cannot be confused
// with the 999 that the run tests expect for a node without configuration.
std::vector<ServerNode> nodesOf(const QStringList& ids) {
    std::vector<ServerNode> nodes;
    for (const QString& id : ids) {
        ServerNode n;
        n.id = id;
        n.name = id;
        n.ping = 55;
        nodes.push_back(n);
    }
    return nodes;
}

std::vector<ServerNode> nodesNamed(std::initializer_list<const char*> list) {
    return nodesOf(texts(list));
}

// Puts done before total, the same "5/10" form that the data rows use, so published values compare
// directly as strings.
QString text(const BatchProgress& p) {
    return QString::number(p.done) + QLatin1Char('/') + QString::number(p.total);
}

} // namespace

// Qt Test calls init() before each test function and again before each data row, so every one of
// them starts with an empty directory and no ids stored by an earlier one.
class BatchTestGlobalStateTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void init() { m_dir = std::make_unique<QTemporaryDir>(); }
    void beginAndEnd();
    void progressThrottle_data();
    void progressThrottle();
    void runHandsLatenciesOnBeforeItEnds();
    void runWithMissingCoreFails();

private:
    std::unique_ptr<QTemporaryDir> m_dir;
    // Returns the same store throughout one test, so the checks read the very object the state was
    // given. The path changes once init() has made a new directory, and the next call then
    // replaces the store. The state holds a raw pointer to it, so a state must not be used past
    // that replacement.
    PreferencesStore* store() {
        if (!m_store || m_store->filePath() != m_dir->filePath(QStringLiteral("p.json")))
            m_store = std::make_unique<PreferencesStore>(m_dir->filePath(QStringLiteral("p.json")));
        return m_store.get();
    }
    // Declared after m_dir and therefore destroyed before it, so the store goes while its
    // directory still exists.
    std::unique_ptr<PreferencesStore> m_store;
};

void BatchTestGlobalStateTest::beginAndEnd() {
    platform::ManualClock clock;
    BatchTestGlobalState state(store(), &clock);
    // Counts changes of the flag: one for the successful begin(), none for the refused calls, and
    // a second for end().
    QSignalSpy running(&state.isRunning(), &ValueNotifierBase::changed);
    const QString key = QString::fromLatin1(BatchTestGlobalState::kProcessingIdsKey);

    QVERIFY(state.begin(nodesNamed({"a", "b", "c"})));
    QVERIFY(state.isRunning().value());
    QCOMPARE(text(state.progress().value()), QStringLiteral("0/3"));
    QCOMPARE(store()->getStringList(key), texts({"a", "b", "c"}));
    QCOMPARE(state.nodes().size(), std::size_t(3));

    // A second test is refused and leaves the first one as it was.
    QVERIFY(!state.begin(nodesNamed({"x"})));
    QCOMPARE(store()->getStringList(key), texts({"a", "b", "c"}));
    QCOMPARE(state.nodes().front().id, QStringLiteral("a"));
    QCOMPARE(text(state.progress().value()), QStringLiteral("0/3"));
    QCOMPARE(running.count(), 1);
    // startTest() is refused under the same rule as begin(), and reports it with a null run
    // instead of false.
    QVERIFY(state.startTest(nodesNamed({"y"}), {}) == nullptr);

    // The clock has not moved since begin(), yet 3/3 gets through because a finished count is not
    // throttled.
    state.publishBatchProgress(3, 3);
    state.end();
    QVERIFY(!state.isRunning().value());
    QVERIFY(!store()->contains(key));
    QVERIFY(state.nodes().empty());
    QCOMPARE(text(state.progress().value()), QStringLiteral("3/3")); // the progress stays
    QCOMPARE(running.count(), 2);
    // After end() the state can be used again, so the earlier refusal depended only on the test
    // still running.
    QVERIFY(state.begin(nodesNamed({"x"})));
}

void BatchTestGlobalStateTest::progressThrottle_data() {
    // steps: "advance-ms:done/total"; published: the values that reached the views, in order.
    QTest::addColumn<QStringList>("steps");
    QTest::addColumn<QStringList>("published");
    // The values arrive at 0, 300, 1100 and 1200 ms. 5/10 is dropped at 300 ms, 8/10 passes 1100
    // ms after 2/10, and 10/10 passes after only 100 ms because it is the finish.
    QTest::newRow("ten nodes, two skipped, groups of three")
        << texts({"0:2/10", "300:5/10", "800:8/10", "100:10/10"}) << texts({"2/10", "8/10", "10/10"});
    // The interval counts from the last published value, not the last attempt: 3/10 is dropped at
    // 999 ms and does not restart the wait, so 4/10 passes 1 ms later.
    QTest::newRow("exactly 999 ms is too soon, 1000 is not")
        << texts({"0:2/10", "999:3/10", "1:4/10"}) << texts({"2/10", "4/10"});
    // Even after 5000 ms an unchanged 2/10 is not repeated, and the exemption for a finish does
    // not let 10/10 through twice.
    QTest::newRow("the same values twice count once")
        << texts({"0:2/10", "5000:2/10", "0:10/10", "0:10/10"}) << texts({"2/10", "10/10"});
    QTest::newRow("a quick finish is always shown") << texts({"0:1/4", "10:4/4"}) << texts({"1/4", "4/4"});
    QTest::newRow("done 0 is always shown") << texts({"0:3/10", "10:0/5"}) << texts({"3/10", "0/5"});
}

void BatchTestGlobalStateTest::progressThrottle() {
    QFETCH(QStringList, steps);
    QFETCH(QStringList, published);
    platform::ManualClock clock;
    BatchTestGlobalState state(store(), &clock);
    QVERIFY(state.begin(nodesNamed({"a", "b", "c", "d", "e", "f", "g", "h", "i", "j"})));
    QStringList seen;
    // Connected after begin(), so the starting 0/10 is not part of the recorded list. The first
    // step, at 0 ms, is still expected to appear, which means that begin() must not start the
    // throttle interval.
    connect(&state.progress(), &ValueNotifierBase::changed, this,
            [&] { seen << text(state.progress().value()); });
    for (const QString& step : steps) {
        // The step "300:5/10" moves the clock by 300 ms first and then publishes done 5 of total
        // 10, so each delay is relative to the step before it.
        clock.advanceMs(step.section(QLatin1Char(':'), 0, 0).toLongLong());
        const QString value = step.section(QLatin1Char(':'), 1);
        state.publishBatchProgress(value.section(QLatin1Char('/'), 0, 0).toInt(),
                                   value.section(QLatin1Char('/'), 1).toInt());
    }
    QCOMPARE(seen, published);
}

void BatchTestGlobalStateTest::runHandsLatenciesOnBeforeItEnds() {
    BatchTestGlobalState state(store());
    QStringList delivered;
    bool endedBeforeLast = false;
    // Eight nodes without a configuration: all fail at once, no core is needed.
    BatchTestRun* run = state.startTest(nodesNamed({"1", "2", "3", "4", "5", "6", "7", "8"}),
                                        [&](const QString& id, int latency) {
                                            delivered << id + QLatin1Char('=') + QString::number(latency);
                                            // Checked on every delivery and kept once true, so a
                                            // single latency that arrives after the running flag
                                            // has dropped fails the test.
                                            endedBeforeLast = endedBeforeLast || !state.running();
                                        });
    QVERIFY(run);
    // The spy is attached only after startTest() has returned, so the run must not finish inside
    // that call. QTRY_COMPARE below spins the event loop that lets it complete.
    QSignalSpy finished(run, &BatchTestRun::finished);
    QVERIFY(state.running());
    QTRY_COMPARE(finished.count(), 1);
    QCOMPARE(finished.at(0).at(0).value<BatchTestRun::Outcome>(), BatchTestRun::Outcome::Completed);
    QVERIFY(!state.running());
    // The list also fixes the order: latencies arrive in the order of the nodes, once per node.
    QCOMPARE(delivered, texts({"1=999", "2=999", "3=999", "4=999", "5=999", "6=999", "7=999", "8=999"}));
    QVERIFY(!endedBeforeLast);
    QCOMPARE(text(state.progress().value()), QStringLiteral("8/8"));
    QVERIFY(!store()->contains(QString::fromLatin1(BatchTestGlobalState::kProcessingIdsKey)));
}

void BatchTestGlobalStateTest::runWithMissingCoreFails() {
    BatchTestGlobalState state(store());
    BatchNodeTester::Deps deps;
    // Nothing is ever created at this path in the fresh directory, so starting the core has to
    // fail.
    deps.corePath = m_dir->filePath(QStringLiteral("xray/xray"));
    deps.configDir = m_dir->filePath(QStringLiteral("private"));
    std::vector<ServerNode> nodes = nodesNamed({"good", "none"});
    // Only "good" gets an outbound, which makes it the one node that needs the core; "none" stays
    // without configuration and fails by itself.
    nodes[0].v2rayConfig = nlohmann::ordered_json{
        {"outbounds", nlohmann::ordered_json::array({{{"tag", "proxy"}, {"protocol", "trojan"}}})}};
    QStringList delivered;
    auto* run = state.startTest(
        nodes,
        [&](const QString& id, int latency) {
            delivered << id + QLatin1Char('=') + QString::number(latency);
        },
        std::make_unique<BatchNodeTester>(deps));
    QVERIFY(run);
    QSignalSpy failed(run, &BatchTestRun::failed);
    QSignalSpy finished(run, &BatchTestRun::finished);
    bool runningWhenFailed = false;
    // The flag has to be sampled inside the signal, because by the time the wait for finished()
    // ends it has already dropped.
    connect(run, &BatchTestRun::failed, this, [&] { runningWhenFailed = state.running(); });
    QTRY_COMPARE(finished.count(), 1);
    QCOMPARE(finished.at(0).at(0).value<BatchTestRun::Outcome>(), BatchTestRun::Outcome::Failed);
    QCOMPARE(failed.count(), 1);
    QVERIFY(failed.at(0).at(0).toString().startsWith(QStringLiteral("Xray executable not found at ")));
    QVERIFY(runningWhenFailed); // the failure is known before the running flag drops
    QVERIFY(!state.running());
    // The node without configuration got its 999; the testable one kept its latency.
    QCOMPARE(delivered, QStringList{QStringLiteral("none=999")});
    // Either outcome is accepted: the directory was never made, or it was made and holds no
    // leftover configuration files.
    QVERIFY(!QDir(deps.configDir).exists() || QDir(deps.configDir).isEmpty());
}

// The generated main creates a QCoreApplication, which provides the event loop the two run tests
// wait on without needing a display.
QTEST_GUILESS_MAIN(BatchTestGlobalStateTest)
#include "tst_batch_test_global_state.moc"
