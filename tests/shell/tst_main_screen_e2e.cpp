// Test tables are easier to read with plain string literals.
#undef QT_NO_CAST_FROM_ASCII
// The exit across processes: a child runs the main screen in a real window with the program's exit
// wiring (SIGTERM and SIGINT included), connected through the real core with the system proxy on the
// machine's registry stand-in ("registry.json"). When the parent has seen the connection, the child
// picks "exit" in its (recording) tray: the process ends with code 0, the user's proxy values are
// back and no core is left. The same holds when a second way out comes while the first one's exit
// runs, with a core that ignores SIGTERM and so takes the whole stop sequence to end.
#include "app/app_root_widget.h"
#include "app/exit_cleanup.h"
#include "app/termination_signals.h"
#include "core/locale_provider.h"
#include "platform/paths.h"
#include "platform/registry.h"
#include "platform/started_processes.h"
#include "services/ad_service.h"
#include "services/download_provider.h"
#include "shell/main_screen.h"
#include "shell/main_window.h"
#include "support/artifacts.h"
#include "support/await.h"
#include "support/core_rig.h"
#include "support/marker_child.h"
#include "support/recording_tray.h"
#include "support/window_wait.h"
#include "ui/app_lifecycle.h"
#include "ui/overlay_host.h"
#include "ui/theme_provider.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <csignal>
#include <cstdlib>

using namespace tarnix;
using namespace tarnix::testkit;
using namespace std::chrono_literals;

namespace {

const char* kChildEnv = "TARNIX_TRAY_EXIT_CHILD_MARKER";
// The ways out in the order they come, comma-separated; empty: the tray's exit alone, with a core
// that ends at SIGTERM. Child's ways: "dialogExit" (close, then the exit dialog's exit), "dialogOpen"
// (close, the exit dialog left open until the exit has begun, then its exit), "tray"; the parent's:
// "SIGTERM", "SIGINT".
const char* kOrderEnv = "TARNIX_EXIT_ORDER";

bool isSignal(const QString& way) {
    return way == QLatin1String("SIGTERM") || way == QLatin1String("SIGINT");
}

QPushButton* exitDialogButton(MainScreen* screen) {
    OverlayHost* host = screen ? OverlayHost::of(screen) : nullptr;
    const DialogHandle dialog = host ? host->layerNamed(QStringLiteral("exitDialog")) : DialogHandle();
    return dialog.isOpen() ? dialog.content()->findChild<QPushButton*>(QStringLiteral("exitDialogExit"))
                           : nullptr;
}

// Runs when the button shows up, polling within the bound.
void whenExitDialogShows(QPointer<MainScreen> screen, std::function<void(QPushButton*)> then) {
    auto* poll = new QTimer(qApp);
    auto tries = std::make_shared<int>(0);
    QObject::connect(poll, &QTimer::timeout, qApp, [poll, screen, then, tries] {
        QPushButton* exit = exitDialogButton(screen);
        if (!exit && ++*tries < 300)
            return;
        poll->stop();
        poll->deleteLater();
        if (exit)
            then(exit);
    });
    poll->start(50);
}

int runChild(const QString& marker, const QStringList& order) {
    // The rig outlives the window: the root's connection runs on the rig's core.
    CoreRig rig;
    if (!order.isEmpty()) {
        // A core that ignores SIGTERM, stopped with the program's own checks: the stop takes its
        // whole course, two seconds and more, before SIGKILL ends the core.
        qputenv("TARNIX_XRAY_IGNORE_TERM", "1");
        rig.coreTimings.stopCheckInterval = V2RayTimings{}.stopCheckInterval;
        rig.coreTimings.stopExitWait = V2RayTimings{}.stopExitWait;
    }
    MainWindow window;
    QPointer<AppRootWidget> root;
    V2RayService* core = nullptr;
    // The program's exit, as main() wires it.
    ExitCleanup cleanup;
    cleanup.addStandardSteps(ExitParticipants::over(
        [&root]() -> ConnectionProvider* { return root ? &root->providers().connection() : nullptr; },
        [&core] { return core; }, [&rig] { return rig.proxy.get(); }));
    TerminationSignals signals;
    if (!signals.isInstalled())
        return 2;
    cleanup.endOn(window, signals);
    if (const auto failure = connectOnMachineRegistry(rig)) {
        qWarning("child: %s", qPrintable(*failure));
        return 3;
    }
    // Like the program's shared core service, this one lives as long as the process: after the
    // event loop nothing but the exit has ended its core.
    core = rig.core.release();
    auto record = std::make_shared<TrayRecord>();
    ConnectionProvider* connection = rig.provider.release();
    std::vector<ServerNode> nodes = rig.list.nodes;
    ProviderFactories factories{
        .connection = [connection] { return connection; },
        .servers = [nodes]() -> ServerListSource* {
            auto* list = new StaticServerList;
            list->nodes = nodes;
            return list;
        },
        .theme = [&rig] { return new ThemeProvider(&rig.store); },
        .locale = [&rig] { return new LocaleProvider(&rig.store); },
        .ads = [] { return new AdService; },
        .downloads = [] { return new DownloadProvider; },
    };
    MainScreenServices services{
        .pageStatistics = [](const QWidget*, const QString&) {},
        .trayIcon = recordingTray(record),
    };
    await(setUpWindow(window));
    QPointer<MainScreen> screen;
    root = new AppRootWidget(factories, [&services, &screen](Providers& p) -> Page* {
        screen = new MainScreen(p, MainScreenPages{}, services);
        return screen;
    });
    window.setRoot(root);
    if (!testkit::waitForWindowExposed(&window) ||
        !QTest::qWaitFor([&] { return bool(record->icon); }, 10000))
        return 5;
    if (!connection->isConnected())
        return 6;
    // Connected: the tray offers to disconnect.
    if (menuItemId(*record, QStringLiteral("disconnect")) < 0 ||
        menuItemId(*record, QStringLiteral("connect")) >= 0)
        return 8;
    QByteArray pids;
    for (const std::int64_t pid : platform::StartedProcesses::instance().pidsOf("xray.exe"))
        pids += QByteArray::number(qint64(pid)) + '\n';

    const auto trayExit = [record] {
        if (record->icon)
            record->icon->play(QStringLiteral("onTrayMenuItemClick"),
                               menuItemId(*record, QStringLiteral("exit_app")));
    };
    const QStringList ways = order.isEmpty() ? QStringList{QStringLiteral("tray")} : order;
    // Once the exit has begun, the parent hears of it and the child's later ways come.
    QObject::connect(
        &AppLifecycle::instance(), &AppLifecycle::exitStarted, qApp, [marker, ways, screen, trayExit] {
            writeMarker(marker + QStringLiteral(".exiting"), "exiting");
            for (const QString& way : ways.mid(1)) {
                if (way == QLatin1String("tray"))
                    trayExit();
                else if (way == QLatin1String("dialogOpen") || way == QLatin1String("dialogExit"))
                    if (QPushButton* exit = exitDialogButton(screen))
                        exit->click();
            }
        });
    if (!writeMarker(marker, pids))
        return 4;
    // The parent says when: it has checked the connection.
    const QString go = marker + QStringLiteral(".go");
    const QString first = ways.first();
    auto* poll = new QTimer(qApp);
    QObject::connect(poll, &QTimer::timeout, qApp, [poll, go, first, trayExit, &window, screen, marker] {
        if (!QFile::exists(go))
            return;
        poll->stop();
        if (first == QLatin1String("tray")) {
            trayExit();
        } else if (first == QLatin1String("dialogExit")) {
            window.close();
            whenExitDialogShows(screen, [](QPushButton* exit) { QTest::mouseClick(exit, Qt::LeftButton); });
        } else if (first == QLatin1String("dialogOpen")) {
            window.close();
            whenExitDialogShows(screen, [marker](QPushButton*) {
                writeMarker(marker + QStringLiteral(".asking"), "asking");
            });
        }
    });
    poll->start(100);
    QTimer::singleShot(90000, qApp, [] { QCoreApplication::exit(7); }); // bounded
    return QApplication::exec();
}

// Waits (bounded) for the file while the child runs.
bool waitForFile(QProcess& child, const QString& path, int limitMs) {
    QElapsedTimer clock;
    clock.start();
    while (!QFile::exists(path) && child.state() == QProcess::Running && clock.elapsed() < limitMs)
        QTest::qWait(20);
    return QFile::exists(path);
}

// Ends the cores a failed exit left behind, so that they hold no port for the next test.
struct EndLeftCores {
    QList<qint64> pids;
    ~EndLeftCores() {
        for (const qint64 pid : pids)
            if (platform::processIdentity(pid))
                ::kill(pid_t(pid), SIGKILL);
    }
};

} // namespace

class TestMainScreenE2e : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void trayExitRestoresTheProxyAndEndsTheCore() {
        auto& registry = platform::defaultRegistry();
        resetProxyValues(registry, kUserProxy);
        QTemporaryDir dir;
        const QString marker = dir.filePath(QStringLiteral("connected"));
        QProcess child;
        QVERIFY(startMarkerChild(child, kChildEnv, marker, 90000));
        QVERIFY2(QFile::exists(marker), qPrintable(QStringLiteral("the child did not connect, exit ") +
                                                   QString::number(child.exitCode())));
        const std::optional<QList<qint64>> pids = markerPids(marker);
        QVERIFY(pids.has_value());
        const QList<qint64> cores = *pids;
        QCOMPARE(cores.size(), 1);
        QVERIFY(platform::processIdentity(cores.front()));
        QCOMPARE(proxyValuesIn(registry).at("ProxyServer"),
                 platform::RegistryValue::ofString("127.0.0.1:7899"));

        QVERIFY(writeMarker(marker + QStringLiteral(".go"), "exit"));
        // The clean-up is bounded by 5 s, the window goes 100 ms before the process.
        QVERIFY(child.waitForFinished(20000));
        QCOMPARE(child.exitStatus(), QProcess::NormalExit);
        QCOMPARE(child.exitCode(), 0);
        const RegState after = proxyValuesIn(registry);
        QVERIFY2(after == restoredForm(kUserProxy), qPrintable(describe(after)));
        QVERIFY(!platform::processIdentity(cores.front()));
        QVERIFY(!corekit::isListening(7899));
        QVERIFY(platform::StartedProcesses::instance().records().empty());

        const QString artifacts = tarnix::testkit::artifactDir();
        const QString stored = platform::dataDir() + QStringLiteral("/registry.json");
        if (!artifacts.isEmpty() && QFile::exists(stored)) {
            QFile::remove(artifacts + QStringLiteral("/registry.json"));
            QFile::copy(stored, artifacts + QStringLiteral("/registry.json"));
        }
    }

    // A second way out while the first one's exit runs joins it: the program ends only once the
    // core, which ignores SIGTERM, has been killed and the user's proxy values are back.
    void aSecondWayOutJoinsTheExitUnderWay_data() {
        QTest::addColumn<QStringList>("order");
        QTest::newRow("exit dialog, then SIGTERM") << QStringList{"dialogExit", "SIGTERM"};
        QTest::newRow("tray, then SIGTERM") << QStringList{"tray", "SIGTERM"};
        QTest::newRow("SIGTERM with the exit dialog open, then its exit")
            << QStringList{"dialogOpen", "SIGTERM", "dialogOpen"};
        QTest::newRow("SIGTERM, then the tray") << QStringList{"SIGTERM", "tray"};
        QTest::newRow("SIGTERM, then SIGINT") << QStringList{"SIGTERM", "SIGINT"};
    }
    void aSecondWayOutJoinsTheExitUnderWay() {
        QFETCH(QStringList, order);
        auto& registry = platform::defaultRegistry();
        resetProxyValues(registry, kUserProxy);
        QTemporaryDir dir;
        const QString marker = dir.filePath(QStringLiteral("connected"));
        qputenv(kOrderEnv, order.join(QLatin1Char(',')).toUtf8());
        QProcess child;
        const bool started = startMarkerChild(child, kChildEnv, marker, 90000);
        qunsetenv(kOrderEnv);
        QVERIFY(started);
        QVERIFY2(QFile::exists(marker), qPrintable(QStringLiteral("the child did not connect, exit ") +
                                                   QString::number(child.exitCode())));
        const std::optional<QList<qint64>> pids = markerPids(marker);
        QVERIFY(pids.has_value());
        EndLeftCores left{*pids};
        QCOMPARE(left.pids.size(), 1);
        const qint64 core = left.pids.front();
        QVERIFY(platform::processIdentity(core));

        QVERIFY(writeMarker(marker + QStringLiteral(".go"), "go"));
        const pid_t childPid = pid_t(child.processId());
        // The parent's ways. The exit begins with the first way, or with the second when the first
        // only opens the exit dialog; every way after that one comes once the exit has begun.
        const int starter = order.first() == QLatin1String("dialogOpen") ? 1 : 0;
        if (starter == 1)
            QVERIFY2(waitForFile(child, marker + QStringLiteral(".asking"), 20000), "no exit dialog");
        const QString exiting = marker + QStringLiteral(".exiting");
        for (int i = 0; i < order.size(); ++i) {
            if (i > starter)
                QVERIFY2(waitForFile(child, exiting, 20000), "the exit did not begin");
            if (isSignal(order[i]))
                ::kill(childPid, order[i] == QLatin1String("SIGINT") ? SIGINT : SIGTERM);
        }
        QVERIFY2(waitForFile(child, exiting, 20000), "the exit did not begin");
        // The bound of 5 s holds the whole stop sequence of a core that ignores SIGTERM.
        QVERIFY(child.waitForFinished(20000));
        QCOMPARE(child.exitStatus(), QProcess::NormalExit);
        QCOMPARE(child.exitCode(), 0);
        QVERIFY2(!platform::processIdentity(core), "the core outlived the program");
        const RegState after = proxyValuesIn(registry);
        QVERIFY2(after == restoredForm(kUserProxy), qPrintable(describe(after)));
        QTRY_VERIFY_WITH_TIMEOUT(!corekit::isListening(7899), 5000);
    }
};

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    if (const char* marker = std::getenv(kChildEnv)) {
        const QString order = qEnvironmentVariable(kOrderEnv);
        return runChild(QString::fromLocal8Bit(marker),
                        order.isEmpty() ? QStringList() : order.split(QLatin1Char(',')));
    }
    TestMainScreenE2e test;
    return QTest::qExec(&test, argc, argv);
}
#include "tst_main_screen_e2e.moc"
