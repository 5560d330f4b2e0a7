// The state table of the real-connection test dialog, driven by real tests: nodes without a
// configuration (a test that completes at once), a missing core (one that fails), a fake core
// held in its warm-up (one that runs until it is stopped), and a test begun by someone else.
#include "core/preferences_store.h"
#include "support/core_kit/core_kit.h"
#include "support/test_nodes.h"
#include "ui/real_connection_test_dialog_state.h"

#include <QDir>
#include <QFile>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTest>

using namespace tarnix;
using namespace std::chrono_literals;
using Phase = RealConnectionTestDialogState::Phase;
using testkit::plainNodes;

namespace {

// Takes the language as a code such as "en" or "zh", so the strings a test expects don't depend on
// the locale of the machine it runs on.
AppLocalizations texts(const char* language) {
    return AppLocalizations::load(LocaleId(QString::fromLatin1(language)));
}

// One toastRequested signal kept as plain values, so a test can compare the text, the colour and
// the duration in whole milliseconds long after the signal was sent.
struct Toast {
    QString text;
    QColor color;
    qint64 ms = 0;
};

} // namespace

// Qt Test calls init() before and cleanup() after each test function, and again for each data row.
// A test builds its dialog state with make(), which also connects the recorders, then compares the
// phase of the state with the toasts, results and counters gathered in the members.
class DialogStateTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void init();
    void cleanup();
    void newTestCompletes();
    void restoreModeBindsToTheRunningTest();
    void progressLine_data();
    void progressLine();
    void stopPressedTwiceThenCancelled();
    void closeWhileRunningLeavesTheTestAlone();
    void refusedWhenATestBeganMeanwhile();
    void failingTestShowsFailed_data();
    void failingTestShowsFailed();

private:
    std::unique_ptr<RealConnectionTestDialogState>
    make(std::vector<ServerNode> nodes, RealConnectionTestDialogState::TesterFactory testers = {},
         const char* language = "en");
    // A tester whose core (the fake one) starts and then waits in a warm-up that only a stop ends.
    RealConnectionTestDialogState::TesterFactory heldTester();
    void record(RealConnectionTestDialogState& state);

    // Members are destroyed in reverse order when the fixture goes, so the global state goes
    // before the store it points to, and the store before the folder that holds its file.
    std::unique_ptr<QTemporaryDir> m_dir;
    std::unique_ptr<PreferencesStore> m_store;
    std::unique_ptr<BatchTestGlobalState> m_global;
    QList<Toast> m_toasts;
    // One "id=latency" entry for each call of the result callback given in make(), in the order of
    // arrival.
    QStringList m_delivered;
    int m_closes = 0;
    int m_completes = 0;
    int m_failures = 0;
};

void DialogStateTest::init() {
    m_dir = std::make_unique<QTemporaryDir>();
    m_store = std::make_unique<PreferencesStore>(m_dir->filePath(QStringLiteral("p.json")));
    m_global = std::make_unique<BatchTestGlobalState>(m_store.get());
    m_toasts.clear();
    m_delivered.clear();
    m_closes = m_completes = m_failures = 0;
}

// Ends a run that a test left going, for instance after a failed check. The dialog state is a
// local of the test function and is already gone here, so the run is reached through the global
// state.
void DialogStateTest::cleanup() {
    if (BatchTestRun* run = m_global->currentRun()) {
        QSignalSpy finished(run, &BatchTestRun::finished);
        run->stopTest();
        // Spins the event loop until the run has really ended. The next init() replaces the
        // folder, the store and the global state, which a live run must not outlast.
        QTRY_VERIFY_WITH_TIMEOUT(!m_global->running(), 40000);
    }
}

// Builds a state on the shared global state but doesn't start it: the caller has to call
// initState(). The signals are recorded from the start, so nothing sent during initState() is
// missed. An empty factory leaves the choice of tester to the state.
std::unique_ptr<RealConnectionTestDialogState>
DialogStateTest::make(std::vector<ServerNode> nodes, RealConnectionTestDialogState::TesterFactory testers,
                      const char* language) {
    RealConnectionTestDialogState::Timings t;
    // Short enough to keep the tests quick. The later waits of 250 ms are more than twice this
    // delay, so a second or unwanted close would show up within them.
    t.closeDelay = 100ms;
    auto state = std::make_unique<RealConnectionTestDialogState>(
        *m_global, std::move(nodes),
        [this](const QString& id, int latency) {
            m_delivered << id + QLatin1Char('=') + QString::number(latency);
        },
        texts(language), std::move(testers), t);
    record(*state);
    return state;
}

// State and fixture live in one thread, so these slots run inside the emit. A test may therefore
// read the counters directly after a call such as pressClose(), without waiting.
void DialogStateTest::record(RealConnectionTestDialogState& state) {
    connect(&state, &RealConnectionTestDialogState::toastRequested, this,
            [this](const QString& text, const QColor& color, std::chrono::milliseconds d) {
                m_toasts << Toast{text, color, qint64(d.count())};
            });
    connect(&state, &RealConnectionTestDialogState::closeRequested, this, [this] { ++m_closes; });
    connect(&state, &RealConnectionTestDialogState::testCompleted, this, [this] { ++m_completes; });
    connect(&state, &RealConnectionTestDialogState::testFailed, this, [this] { ++m_failures; });
}

// Returns an empty factory when the fake core can't be put in place. Callers check for that first,
// because make() would accept the empty factory and run the test with a different tester.
RealConnectionTestDialogState::TesterFactory DialogStateTest::heldTester() {
    const QString dir = m_dir->filePath(QStringLiteral("core"));
    if (!corekit::placeCore(dir, corekit::fakeCorePath()))
        return {};
    // The factory is called later, when this function has returned, so it keeps its own copy of
    // the folder path.
    return [dir] {
        BatchNodeTester::Deps deps;
        deps.corePath = dir + QStringLiteral("/xray/xray");
        deps.configDir = dir + QStringLiteral("/private");
        BatchNodeTester::Timings t;
        // Longer than the 40 s that the tests wait for an end. A run that ends within those 40 s
        // was thus ended by the stop and not by the warm-up running out.
        t.warmUp = 60s;
        return std::make_unique<BatchNodeTester>(deps, t);
    };
}

void DialogStateTest::newTestCompletes() {
    auto state = make(plainNodes(3));
    state->initState();
    QVERIFY(!state->isRestoreMode());
    QCOMPARE(state->phase(), Phase::Running);
    QVERIFY(!m_global->running()); // the test begins after the first frame
    // The wait runs the event loop, which the delayed begin needs. A plain compare here would
    // still find the running phase.
    QTRY_COMPARE(state->phase(), Phase::Completed);
    QCOMPARE(state->statusText(), QStringLiteral("Completed"));
    QCOMPARE(state->lineText(), QStringLiteral("Completed"));
    QCOMPARE(state->done(), 3);
    QVERIFY(!state->stopVisible());
    QCOMPARE(m_toasts.size(), 1);
    QCOMPARE(m_toasts[0].text, QStringLiteral("Completed"));
    QCOMPARE(m_toasts[0].color, kSuccessGreen);
    QCOMPARE(m_toasts[0].ms, 4000);
    QCOMPARE(m_delivered.size(), 3);
    // The close request comes only after the close delay, unlike the toast and the results checked
    // above.
    QTRY_COMPARE(m_closes, 1);
    QCOMPARE(m_completes, 1);
    QTest::qWait(250);
    QCOMPARE(m_closes, 1); // closed once only
}

void DialogStateTest::restoreModeBindsToTheRunningTest() {
    // A test that someone else began (the dialog was closed and opened again).
    const std::vector<ServerNode> running = plainNodes(10);
    QVERIFY(m_global->begin(running));
    m_global->publishBatchProgress(3, 10);
    // Asks for 2 nodes while 10 are being tested. The total of 10 below shows that the state took
    // its numbers from the running test and not from its own list.
    auto state = make(plainNodes(2));
    state->initState();
    QVERIFY(state->isRestoreMode());
    QCOMPARE(state->done(), 3);
    QCOMPARE(state->total(), 10);
    QCOMPARE(state->lineText(), QStringLiteral("3/10"));
    // Leaves time for a begin that was wrongly scheduled by initState() to happen before the
    // checks.
    QTest::qWait(50);
    // No second test: the running one's nodes and stored ids are as they were.
    QCOMPARE(m_global->nodes().size(), std::size_t(10));
    QCOMPARE(m_store->getStringList(QString::fromLatin1(BatchTestGlobalState::kProcessingIdsKey))->size(),
             10);
    // There is no wait before the compare, so the last step has to reach the line within this
    // call.
    m_global->publishBatchProgress(10, 10);
    QCOMPARE(state->lineText(), QStringLiteral("10/10"));
    m_global->end();
    QCOMPARE(state->phase(), Phase::Completed);
    QTRY_COMPARE(m_completes, 1);
    // The state reports completion but hands on no latencies, since it did not start this run
    // itself.
    QVERIFY(m_delivered.isEmpty());
}

// The running line differs in form as well as in words: English shows the bare count, Chinese puts
// a text before it.
void DialogStateTest::progressLine_data() {
    QTest::addColumn<QString>("language");
    QTest::addColumn<QString>("running");
    QTest::addColumn<QString>("completed");
    QTest::newRow("English") << QStringLiteral("en") << QStringLiteral("3/10") << QStringLiteral("Completed");
    QTest::newRow("Chinese") << QStringLiteral("zh") << QStringLiteral("正在测试 3/10")
                             << QStringLiteral("节点测试完成");
}

void DialogStateTest::progressLine() {
    QFETCH(QString, language);
    QFETCH(QString, running);
    QFETCH(QString, completed);
    QVERIFY(m_global->begin(plainNodes(10)));
    m_global->publishBatchProgress(3, 10);
    // The node list may be empty because the state binds to the running test. The temporary byte
    // array behind constData() lives until the end of this statement, which covers the whole call
    // to make().
    auto state = make({}, {}, language.toLatin1().constData());
    state->initState();
    QCOMPARE(state->lineText(), running);
    m_global->end();
    QCOMPARE(state->lineText(), completed);
}

void DialogStateTest::stopPressedTwiceThenCancelled() {
    auto testers = heldTester();
    QVERIFY(testers);
    auto state = make(plainNodes(3, true), testers);
    state->initState();
    // There is no current run until the delayed begin has happened, hence the null check first.
    // Waiting for a process id makes sure that the stop meets a started core and not a test still
    // being set up.
    QTRY_VERIFY(m_global->currentRun() && m_global->currentRun()->tester().corePid() != 0);
    // Samples the state at the moment the global flag drops. Once the wait below is over the phase
    // is already cancelled, and the order of the two could no longer be told.
    bool endedWhileStopping = false;
    connect(&m_global->isRunning(), &ValueNotifierBase::changed, this, [&] {
        if (!m_global->isRunning().value())
            endedWhileStopping = state->isStopping();
    });
    state->pressStop();
    QCOMPARE(state->phase(), Phase::Stopping);
    QVERIFY(!state->stopEnabled());
    QVERIFY(state->stopVisible());
    // While stopping, the count line is empty and the message is given by the status key instead.
    QCOMPARE(state->lineText(), QString());
    QCOMPARE(state->statusKey(), QStringLiteral("stoppingConnection"));
    state->pressStop(); // ignored
    QCOMPARE(state->phase(), Phase::Stopping);
    QTRY_COMPARE_WITH_TIMEOUT(state->phase(), Phase::Cancelled, 40000);
    QVERIFY(endedWhileStopping); // the end came while stopping, and did not show "completed"
    QVERIFY(!state->isCompleted());
    QVERIFY(!m_global->running());
    QCOMPARE(state->lineText(), QStringLiteral("Connectivity test cancelled"));
    // Two presses, one toast: the second press must not announce the cancellation again.
    QCOMPARE(m_toasts.size(), 1);
    QCOMPARE(m_toasts[0].text, QStringLiteral("Connectivity test cancelled"));
    QCOMPARE(m_toasts[0].color, kAccentBlue);
    QTRY_COMPARE(m_closes, 1);
    QCOMPARE(m_completes, 0);
    QVERIFY(m_delivered.isEmpty()); // nothing was checked: nothing handed on
}

void DialogStateTest::closeWhileRunningLeavesTheTestAlone() {
    auto testers = heldTester();
    QVERIFY(testers);
    auto state = make(plainNodes(3, true), testers);
    state->initState();
    QTRY_VERIFY(m_global->currentRun() && m_global->currentRun()->tester().corePid() != 0);
    state->pressClose();
    // Closing by hand takes effect at once, without the close delay that follows the end of a
    // test.
    QCOMPARE(m_closes, 1);
    QCOMPARE(m_toasts.size(), 1);
    QCOMPARE(m_toasts[0].text, QStringLiteral("The real connection test will run in the background"));
    QCOMPARE(m_toasts[0].color, kAccentBlue);
    QCOMPARE(m_toasts[0].ms, 5000);
    QVERIFY(m_global->running()); // the test goes on
    // Created after the close, so it counts only what the state sends once it has let go of the
    // test. Both the progress and the end that follow must leave it at 0.
    QSignalSpy changed(state.get(), &RealConnectionTestDialogState::changed);
    m_global->publishBatchProgress(1, 3);
    // It ends later: no dialog reacts.
    BatchTestRun* run = m_global->currentRun();
    QVERIFY(run);
    run->stopTest();
    QTRY_VERIFY_WITH_TIMEOUT(!m_global->running(), 40000);
    QTest::qWait(250);
    QCOMPARE(changed.count(), 0);
    QCOMPARE(m_toasts.size(), 1);
    QCOMPARE(m_closes, 1);
    // The phase stays where it was at the close, although the test has ended since: the closed
    // state no longer follows the global one.
    QCOMPARE(state->phase(), Phase::Running);
}

void DialogStateTest::refusedWhenATestBeganMeanwhile() {
    auto state = make(plainNodes(2));
    // Only schedules the begin. The test gets in before it by not running the event loop until its
    // own begin() is done.
    state->initState();
    // Between the opening and the first frame another test began.
    QVERIFY(m_global->begin(plainNodes(5)));
    QTRY_COMPARE(state->phase(), Phase::Failed);
    QCOMPARE(state->lineText(), QStringLiteral("Connectivity test failed"));
    QCOMPARE(m_toasts.size(), 1);
    QCOMPARE(m_toasts[0].text, QStringLiteral("Test Failed: A test is already running"));
    QCOMPARE(m_toasts[0].color, kFailureRed);
    QTRY_COMPARE(m_closes, 1);
    // 5 are the nodes of the other test. A begin that had gone through would have left the 2 of
    // this state.
    QCOMPARE(m_global->nodes().size(), std::size_t(5)); // the other test is untouched
    // The end of the other test must not reach the failed state as a completion, so the toast
    // count stays at 1.
    m_global->end();
    QTest::qWait(50);
    QCOMPARE(m_toasts.size(), 1);
}

void DialogStateTest::failingTestShowsFailed_data() {
    QTest::addColumn<QString>("cause"); // "missing", "not executable" or "ports"
    QTest::newRow("core missing") << QStringLiteral("missing");
    QTest::newRow("core not executable") << QStringLiteral("not executable");
    QTest::newRow("no local port left") << QStringLiteral("ports");
}

// A test that cannot be carried out ends in the failed look, never the completed one, with the
// cause in the user's words: the core's file, or the local ports other programs hold.
void DialogStateTest::failingTestShowsFailed() {
    QFETCH(QString, cause);
    const QString dir = m_dir->filePath(QStringLiteral("nocore"));
    const QString path = dir + QStringLiteral("/xray/xray");
    QString told;
    BatchNodeTester::Timings timings;
    // Holds the listening sockets until the function returns. Destroying them earlier would free
    // the ports and let the test find one.
    std::vector<std::unique_ptr<QTcpServer>> others;
    const AppLocalizations en = texts("en");
    if (cause == QLatin1String("ports")) {
        // 65535 is the highest port number, so starting at 65534 leaves two candidates. Both are
        // taken below, and the message is expected to list both.
        timings.basePort = 65534;
        for (quint16 port : {quint16(65534), quint16(65535)}) {
            others.push_back(std::make_unique<QTcpServer>());
            QVERIFY(others.back()->listen(QHostAddress::LocalHost, port));
        }
        told = en.errorPortsInUse(QStringLiteral("65534, 65535"));
    } else if (cause == QLatin1String("not executable")) {
        QVERIFY(QDir().mkpath(dir + QStringLiteral("/xray")));
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.close();
        // The file exists but has no execute permission, so the cause is a core that can't start
        // and not a missing one.
        QVERIFY(file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner));
        told = en.errorCoreCannotStart(path);
    } else {
        told = en.errorCoreMissing(path);
    }
    auto state = make(plainNodes(2, true), [dir, path, timings] {
        BatchNodeTester::Deps deps;
        deps.corePath = path;
        deps.configDir = dir + QStringLiteral("/private");
        return std::make_unique<BatchNodeTester>(deps, timings);
    });
    QStringList phases;
    // Notes the phase at each change. The waits below look only now and then and could miss a
    // completed phase that was shown briefly before the failed one.
    connect(state.get(), &RealConnectionTestDialogState::changed, this,
            [&] { phases << QString::number(int(state->phase())); });
    state->initState();
    QTRY_COMPARE(state->phase(), Phase::Failed);
    // The failed phase alone is not enough: the global state must be released too, or the next
    // test would be refused.
    QTRY_VERIFY(!m_global->running());
    QVERIFY(!state->isCompleted());
    QVERIFY(!phases.contains(QString::number(int(Phase::Completed))));
    QCOMPARE(m_failures, 1);
    QCOMPARE(m_toasts.size(), 1);
    QCOMPARE(m_toasts[0].text, QStringLiteral("Test Failed: ") + told);
    QCOMPARE(m_toasts[0].color, kFailureRed);
    QCOMPARE(m_toasts[0].ms, 5000);
    QCOMPARE(state->lineText(), QStringLiteral("Connectivity test failed"));
    QVERIFY(m_delivered.isEmpty()); // no node charged, no latency stored
    QTRY_COMPARE(m_closes, 1);
    QCOMPARE(m_completes, 0);
}

// The state is tested without widgets, so a core application is enough and no display is needed.
QTEST_GUILESS_MAIN(DialogStateTest)
#include "tst_real_connection_test_dialog_state.moc"
