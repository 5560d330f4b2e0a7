// The program itself (build/bin/tarnix with the core stand-in beside it, as `make run` starts it) with
// the auto-connect switch on and one custom node in its store, pointing at a v2ray peer on loopback.
// After the splash it starts a core by itself, points the system proxy in its registry.json at
// 127.0.0.1:7899, and a fetch through 7899 crosses the peer; SIGTERM then ends it with code 0, the
// user's proxy values back and no core left.
#include "core/preferences_store.h"
#include "engine/connection_provider.h"
#include "nodes/config_template.h"
#include "nodes/custom_server_store.h"
#include "nodes/server_node.h"
#include "platform/clock.h"
#include "platform/json_file_registry.h"
#include "support/await.h"
#include "support/core_rig.h"
#include "support/program_data.h"
#include "support/program_process.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QGuiApplication>
#include <QImage>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPixmap>
#include <QProcess>
#include <QScreen>
#include <QTemporaryDir>
#include <QTest>
#include <csignal>

using namespace tarnix;
using namespace tarnix::testkit;
using platform::RegistryValue;

namespace {

// A name nothing resolves: only the peer, which sends everything to the web server, answers for it.
const QString kPeerSideUrl = QStringLiteral("http://peer-side.test/generate_204");

} // namespace

class TestAppAutoconnectE2e : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void initTestCase() {
        // The core stand-in beside the binary, as `make run` puts it there.
        QProcess prepare;
        prepare.start(QStringLiteral(TARNIX_SOURCE_DIR "/tools/prepare-core"),
                      {QStringLiteral(TARNIX_BINARY_DIR "/bin")});
        QVERIFY(prepare.waitForFinished(30000));
        QCOMPARE(prepare.exitCode(), 0);
        QVERIFY(QFileInfo(QStringLiteral(TARNIX_BINARY_DIR "/bin/xray/xray")).isExecutable());
    }

    void startsConnectedAndEndsCleanOnSigterm() {
        PeerHome setUp;
        const auto failure = setUp.seed();
        QVERIFY2(!failure, qPrintable(failure.value_or(QString())));
        QTemporaryDir& home = setUp.home;
        corekit::Generate204Server& web = setUp.web;
        const QString dataDir = setUp.dataDir;
        const QString registryFile = setUp.registryFile;
        const QString preferencesFile = setUp.preferencesFile;
        QVERIFY(!corekit::isListening(7899));

        const QString artifacts = artifactDir();
        KeepEvidence evidence{dataDir, QString()};
        Program program;
        QVERIFY(program.start(programEnvironment(home.path(), QStringLiteral("en_US.UTF-8"))));
        const qint64 pid = program.process.processId();

        // The splash stays about 5 s, then the home page connects by itself; the shim and the check
        // through the peer take a while on a loaded machine. The program points the system proxy at
        // 7899 before its core starts, so the connected state is the home page's own log line.
        const QString log = dataDir + QStringLiteral("/logs/tarnix.log");
        QElapsedTimer timer;
        timer.start();
        bool connected = false;
        while (!connected && timer.elapsed() < 90000 && program.process.state() == QProcess::Running) {
            QTest::qWait(200);
            connected = logText(log).contains(kAutoConnectedLine);
        }
        QVERIFY2(program.process.state() == QProcess::Running,
                 qPrintable(QStringLiteral("the program ended, exit ") +
                            QString::number(program.process.exitCode())));
        QVERIFY2(connected, "no automatic connect within 90 s");
        platform::JsonFileRegistry registry(registryFile.toStdString());
        QCOMPARE(registry.read(ProxyService::kSettingsKey, "ProxyServer"),
                 RegistryValue::ofString("127.0.0.1:7899"));
        QCOMPARE(registry.read(ProxyService::kSettingsKey, "ProxyEnable"), RegistryValue::ofDword(1));
        // The program's own core, a child of its own.
        QList<qint64> cores;
        QTRY_VERIFY_WITH_TIMEOUT((cores = coreChildPids(pid)).size() == 1, 10000);
        QVERIFY(corekit::isListening(7899));
        QVERIFY(web.hits() >= 1); // the program's own check went through the peer

        const int hitsBefore = web.hits();
        QCOMPARE(statusThroughLocalProxy(kPeerSideUrl), 204);
        QCOMPARE(web.hits(), hitsBefore + 1);

        if (!artifacts.isEmpty() && QGuiApplication::platformName() == QLatin1String("xcb")) {
            // Time for the connect's toast to go, so that the picture shows the connected page.
            QTest::qWait(4000);
            const QImage shot = QGuiApplication::primaryScreen()->grabWindow(0).toImage();
            QVERIFY(!shot.isNull());
            QVERIFY(shot.save(artifacts + QStringLiteral("/auto_connected.png")));
        }
        keep(registryFile, QStringLiteral("registry_connected.json"));

        ::kill(pid_t(pid), SIGTERM);
        // The clean exit is bounded by 5 s; the process ends right after it.
        QVERIFY(waitForState(program.process, QProcess::NotRunning, 15000));
        QCOMPARE(program.process.exitStatus(), QProcess::NormalExit);
        QCOMPARE(program.process.exitCode(), 0);

        const RegState after = CoreRig::stateOf(registry);
        QVERIFY2(after == restoredForm(kUserProxy), qPrintable(describe(after)));
        for (const qint64 core : cores)
            QVERIFY2(!QFileInfo::exists(QStringLiteral("/proc/") + QString::number(core)),
                     qPrintable(QStringLiteral("core left: ") + QString::number(core)));
        QVERIFY(!corekit::isListening(7899));
        // The switch and the node are kept for the next start.
        PreferencesStore preferences(preferencesFile);
        QCOMPARE(preferences.getBool(QString::fromLatin1(ConnectionProvider::kAutoConnectKey)), true);
        QVERIFY(preferences.getString(QString::fromLatin1(CustomServerStore::kStoreKey))
                    .value_or(QString())
                    .contains(QStringLiteral("loopback peer")));
    }
};

QTEST_MAIN(TestAppAutoconnectE2e)
#include "tst_app_autoconnect_e2e.moc"
