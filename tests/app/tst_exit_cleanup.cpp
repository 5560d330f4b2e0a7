// The program's clean exit: its steps run together, bounded in time, a failing step holds up no
// other, a second request joins the first; and across processes, a child that ran the program's
// start-up and connected through the real core ends on SIGTERM, SIGINT or the platform's quit with
// code 0, the user's proxy values back in registry.json and no core left.
#include "app/exit_cleanup.h"
#include "app/startup.h"
#include "app/termination_signals.h"
#include "core/preferences_store.h"
#include "core/proxy_crash_recovery.h"
#include "nodes/config_template.h"
#include "platform/registry.h"
#include "platform/started_processes.h"
#include "shell/main_window.h"
#include "support/await.h"
#include "support/core_rig.h"
#include "support/log_capture.h"
#include "support/marker_child.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>
#include <csignal>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <qcoro/qcorotimer.h>

using namespace tarnix;
using namespace tarnix::testkit;
using namespace std::chrono_literals;

namespace {

const char* kChildEnv = "TARNIX_EXIT_CHILD_MARKER";

using QCoro::sleepFor;

// The child: the program's start-up and clean-exit wiring, a connection through the real core on
// the machine's registry stand-in, then the event loop until a signal ends it.
int runChild(const QString& marker) {
    installProxyCrashRecovery();
    MainWindow window;
    CoreRig rig;
    ExitCleanup cleanup;
    cleanup.addStandardSteps(ExitParticipants::over([&rig] { return rig.provider.get(); },
                                                    [&rig] { return rig.core.get(); },
                                                    [&rig] { return rig.proxy.get(); }));
    TerminationSignals signals;
    if (!signals.isInstalled())
        return 2;
    cleanup.endOn(window, signals);
    await(runStartup(window, &makePlaceholderRoot));

    if (const auto failure = connectOnMachineRegistry(rig)) {
        qWarning("child: %s", qPrintable(*failure));
        return 3;
    }
    QByteArray pids;
    for (const std::int64_t pid : platform::StartedProcesses::instance().pidsOf("xray.exe"))
        pids += QByteArray::number(qint64(pid)) + '\n';
    if (!writeMarker(marker, pids))
        return 4;
    // The platform asks the program to quit (as at the end of a session without a session manager).
    auto* poll = new QTimer(qApp);
    QObject::connect(poll, &QTimer::timeout, qApp, [poll, quit = marker + QStringLiteral(".quit")] {
        if (!QFile::exists(quit))
            return;
        poll->stop();
        QCoreApplication::quit();
    });
    poll->start(50);
    QTimer::singleShot(60000, qApp,
                       [] { QCoreApplication::exit(7); }); // bounded: the parent signals long before
    return QApplication::exec();
}

} // namespace

class TestExitCleanup : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void stepsRunTogetherWithinTheLimit() {
        ExitCleanup cleanup(300ms);
        QStringList done;
        cleanup.addStep(QStringLiteral("slow"), [&]() -> QCoro::Task<void> {
            co_await sleepFor(100ms);
            done << QStringLiteral("slow");
        });
        cleanup.addStep(QStringLiteral("fails"), []() -> QCoro::Task<void> {
            co_await sleepFor(10ms);
            throw std::runtime_error("step failed");
        });
        cleanup.addStep(QStringLiteral("quick"), [&]() -> QCoro::Task<void> {
            co_await sleepFor(50ms);
            done << QStringLiteral("quick");
        });
        cleanup.addStep(QStringLiteral("hangs"), []() -> QCoro::Task<void> { co_await sleepFor(60s); });
        QElapsedTimer clock;
        clock.start();
        await(cleanup.run());
        // Together: the slow and the quick one both ended, the quick one first; the hanging one is
        // left behind once the limit has passed.
        QCOMPARE(done, (QStringList{QStringLiteral("quick"), QStringLiteral("slow")}));
        QVERIFY(clock.elapsed() >= 270); // a coarse timer may fire up to 5 % early
        QVERIFY2(clock.elapsed() < 5000, qPrintable(QString::number(clock.elapsed())));
        QVERIFY(cleanup.isFinished());
        // Once finished, a later run completes at once and runs nothing again.
        clock.restart();
        await(cleanup.run());
        QVERIFY(clock.elapsed() < 100);
        QCOMPARE(done.size(), 2);
    }

    void aSecondRequestJoinsTheFirst() {
        ExitCleanup cleanup(5s);
        int runs = 0;
        cleanup.addStep(QStringLiteral("counted"), [&]() -> QCoro::Task<void> {
            ++runs;
            co_await sleepFor(100ms);
        });
        bool secondDone = false;
        auto first = cleanup.run();
        QVERIFY(cleanup.isRunning());
        auto second = [&]() -> QCoro::Task<void> {
            co_await cleanup.run();
            secondDone = true;
        }();
        QVERIFY(!secondDone);
        await(std::move(first));
        await(std::move(second));
        QVERIFY(secondDone);
        QCOMPARE(runs, 1);
    }

    // The preferences changed just before the exit, and by a step of it (as a disconnect stores its
    // state), are on disk once the clean-up has ended, before anything else ends.
    void changesBeforeAndDuringTheExitAreOnDiskAfterIt() {
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("preferences.json"));
        PreferencesStore store(path);
        const QStringList large(20000, QString(80, QLatin1Char('v')));
        ExitCleanup cleanup(5s);
        cleanup.addStep(QStringLiteral("stores"), [&]() -> QCoro::Task<void> {
            co_await sleepFor(50ms);
            store.setStringList(QStringLiteral("during"), large);
        });
        QVERIFY(store.setStringList(QStringLiteral("before"), large));
        await(cleanup.run());
        QFile file(path);
        QVERIFY(file.open(QIODevice::ReadOnly));
        const QByteArray data = file.readAll();
        const auto json =
            nlohmann::ordered_json::parse(data.constData(), data.constData() + data.size(), nullptr, false);
        QVERIFY(!json.is_discarded());
        QCOMPARE(int(json.value("before", nlohmann::ordered_json::array()).size()), 20000);
        QCOMPARE(int(json.value("during", nlohmann::ordered_json::array()).size()), 20000);
    }

    // An exit while a connect is still setting the system proxy: the connect is given up before the
    // clean-up runs, so no core starts behind it, and the user's values come back.
    void anExitDuringAConnectLeavesNoCoreBehind() {
        const nlohmann::ordered_json templ = await(ConfigTemplate::load());
        CoreRig rig;
        QVERIFY2(rig.start(), qPrintable(rig.error));
        rig.list.nodes = {rig.customNode(templ)};
        resetProxyValues(rig.registry, kUserProxy);
        // Each write of the enable takes a while: the exit comes while it runs.
        std::atomic<int> writes{0};
        rig.registry.setDelay(fakes::FakeRegistry::Op::Write, 150ms);
        rig.registry.setHook([&writes](fakes::FakeRegistry::Op op, const std::string&, const std::string&) {
            if (op == fakes::FakeRegistry::Op::Write)
                ++writes;
        });
        ExitCleanup cleanup(5s);
        cleanup.addStandardSteps(ExitParticipants::over([&rig] { return rig.provider.get(); },
                                                        [&rig] { return rig.core.get(); },
                                                        [&rig] { return rig.proxy.get(); }));
        std::optional<bool> answer;
        bool threw = false;
        auto connecting = [&]() -> QCoro::Task<void> {
            try {
                answer = co_await rig.provider->connect();
            } catch (const std::exception&) {
                threw = true;
            }
        }();
        QTRY_VERIFY_WITH_TIMEOUT(writes.load() >= 1, 5000);
        await(cleanup.run());
        // The connect has ended: whatever it was going to start would be running by now.
        await(std::move(connecting));
        QVERIFY(answer.has_value() || threw);
        QCOMPARE(answer.value_or(false), false);
        QVERIFY(!rig.provider->isConnected());
        QVERIFY(!rig.core->isRunning());
        QCOMPARE(coreChildPids(), QList<qint64>{}); // no core of ours outlived the exit
        QVERIFY(!corekit::isListening(7899));
        const RegState after = rig.state();
        QVERIFY2(after == restoredForm(kUserProxy), qPrintable(describe(after)));
        // And nothing new is taken on.
        LogCapture log;
        QCOMPARE(await(rig.provider->connect()), false);
        QCOMPARE(countOf(log.entries(), QStringLiteral("程序正在退出，不再接受连接")), 1);
        QCOMPARE(coreChildPids(), QList<qint64>{});
    }

    // While a screen listens for close requests (the main screen asks the user first), a close does
    // not end the program; once that screen is gone, a close runs the clean-up again.
    void closeRequestsGoToTheListeningScreenFirst() {
        ExitCleanup cleanup(5s);
        int runs = 0;
        cleanup.addStep(QStringLiteral("counted"), [&]() -> QCoro::Task<void> {
            ++runs;
            co_return;
        });
        MainWindow window;
        TerminationSignals signals;
        cleanup.endOn(window, signals);
        window.setCloseIntercepted(true);
        auto screen = std::make_unique<QObject>();
        window.setCloseListener(screen.get());
        QSignalSpy finished(&cleanup, &ExitCleanup::finished);
        window.close();
        QTest::qWait(100);
        QCOMPARE(runs, 0);
        QVERIFY(!cleanup.isRunning() && !cleanup.isFinished());
        screen.reset();
        QVERIFY(!window.hasCloseListener());
        window.close();
        QTRY_COMPARE_WITH_TIMEOUT(finished.count(), 1, 5000);
        QCOMPARE(runs, 1);
    }

    // 0: no signal, the platform quits the event loop.
    void aWayOutEndsTheProgramCleanly_data() {
        QTest::addColumn<int>("signalNumber");
        QTest::newRow("SIGTERM") << int(SIGTERM);
        QTest::newRow("SIGINT") << int(SIGINT);
        QTest::newRow("the platform quits") << 0;
    }
    void aWayOutEndsTheProgramCleanly() {
        QFETCH(int, signalNumber);
        auto& registry = platform::defaultRegistry();
        resetProxyValues(registry, kUserProxy);
        QTemporaryDir dir;
        const QString marker = dir.filePath(QStringLiteral("connected"));
        QProcess child;
        QVERIFY(testkit::startMarkerChild(child, kChildEnv, marker));
        QVERIFY2(QFile::exists(marker), qPrintable(QStringLiteral("the child did not connect, exit ") +
                                                   QString::number(child.exitCode())));
        const std::optional<QList<qint64>> pids = markerPids(marker);
        QVERIFY(pids.has_value());
        const QList<qint64> cores = *pids;
        QCOMPARE(cores.size(), 1);
        QCOMPARE(proxyValuesIn(registry).at("ProxyServer"),
                 platform::RegistryValue::ofString("127.0.0.1:7899"));

        if (signalNumber != 0)
            ::kill(pid_t(child.processId()), signalNumber);
        else
            QVERIFY(writeMarker(marker + QStringLiteral(".quit"), "quit"));
        // The clean-up is bounded by 5 s; the process then ends at once.
        QVERIFY(child.waitForFinished(15000));
        QCOMPARE(child.exitStatus(), QProcess::NormalExit);
        QCOMPARE(child.exitCode(), 0);
        const RegState after = proxyValuesIn(registry);
        QVERIFY2(after == restoredForm(kUserProxy), qPrintable(describe(after)));
        QVERIFY(!platform::processIdentity(cores.front()));
        QVERIFY(!corekit::isListening(7899));
        // Nothing was left for a next start to repair.
        QVERIFY(platform::StartedProcesses::instance().records().empty());
    }
};

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    if (const char* marker = std::getenv(kChildEnv))
        return runChild(QString::fromLocal8Bit(marker));
    TestExitCleanup test;
    return QTest::qExec(&test, argc, argv);
}
#include "tst_exit_cleanup.moc"
