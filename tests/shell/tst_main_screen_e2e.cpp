// The tray's exit, across processes: a child runs the main screen in a real window, connected
// through the real core with the system proxy on the machine's registry stand-in ("registry.json");
// when the parent has seen the connection, the child picks "exit" in its (recording) tray. The
// process ends with code 0, the user's proxy values are back and no core is left.
#include "app/app_root_widget.h"
#include "core/locale_provider.h"
#include "platform/paths.h"
#include "platform/registry.h"
#include "platform/started_processes.h"
#include "shell/ad_service.h"
#include "shell/download_provider.h"
#include "shell/main_screen.h"
#include "shell/main_window.h"
#include "support/await.h"
#include "support/core_rig.h"
#include "support/marker_child.h"
#include "support/recording_tray.h"
#include "support/window_wait.h"
#include "ui/theme_provider.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTest>
#include <QTimer>
#include <cstdlib>

using namespace tarnix;
using namespace tarnix::testkit;
using namespace std::chrono_literals;

namespace {

const char* kChildEnv = "TARNIX_TRAY_EXIT_CHILD_MARKER";

RegState userProxy() {
    return {{"ProxyEnable", platform::RegistryValue::ofDword(1)},
            {"ProxyServer", platform::RegistryValue::ofString("10.9.8.7:8080")},
            {"ProxyOverride", platform::RegistryValue::ofString("<local>")}};
}

int runChild(const QString& marker) {
    // The rig outlives the window: the root's connection runs on the rig's core.
    CoreRig rig;
    MainWindow window;
    if (const auto failure = connectOnMachineRegistry(rig)) {
        qWarning("child: %s", qPrintable(*failure));
        return 3;
    }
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
        .stopCore = [&rig] { return rig.core->stop(); },
        .restoreProxy = [&rig] { return rig.proxy->disableSystemProxy(); },
        .trayIcon = recordingTray(record),
    };
    await(setUpWindow(window));
    auto* root = new AppRootWidget(factories, [&services](Providers& p) -> Page* {
        return new MainScreen(p, MainScreenPages{}, services);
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
    if (!writeMarker(marker, pids))
        return 4;
    // The parent says when: it has checked the connection.
    const QString go = marker + QStringLiteral(".go");
    auto* poll = new QTimer(qApp);
    QObject::connect(poll, &QTimer::timeout, qApp, [poll, go, record] {
        if (!QFile::exists(go) || !record->icon)
            return;
        poll->stop();
        record->icon->play(QStringLiteral("onTrayMenuItemClick"),
                           menuItemId(*record, QStringLiteral("exit_app")));
    });
    poll->start(100);
    QTimer::singleShot(90000, qApp, [] { QCoreApplication::exit(7); }); // bounded
    return QApplication::exec();
}

} // namespace

class TestMainScreenE2e : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void trayExitRestoresTheProxyAndEndsTheCore() {
        auto& registry = platform::defaultRegistry();
        resetProxyValues(registry, userProxy());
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
        QVERIFY2(after == restoredForm(userProxy()), qPrintable(describe(after)));
        QVERIFY(!platform::processIdentity(cores.front()));
        QVERIFY(!corekit::isListening(7899));
        QVERIFY(platform::StartedProcesses::instance().records().empty());

        const QString artifacts = qEnvironmentVariable("TARNIX_ARTIFACT_DIR");
        const QString stored = platform::dataDir() + QStringLiteral("/registry.json");
        if (!artifacts.isEmpty() && QFile::exists(stored)) {
            QFile::remove(artifacts + QStringLiteral("/registry.json"));
            QFile::copy(stored, artifacts + QStringLiteral("/registry.json"));
        }
    }
};

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    if (const char* marker = std::getenv(kChildEnv))
        return runChild(QString::fromLocal8Bit(marker));
    TestMainScreenE2e test;
    return QTest::qExec(&test, argc, argv);
}
#include "tst_main_screen_e2e.moc"
