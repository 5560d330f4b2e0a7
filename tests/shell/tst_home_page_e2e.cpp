// The home page over the real connection: the real core through the shim, a v2ray peer and a
// /generate_204 server on loopback, the system proxy in the stand-in's registry.json. A click
// connects, the chip counts, the traffic card shows the core's counters after a fetch through 7899,
// a second click disconnects and the user's proxy values are back; with the auto-connect switch on,
// the page connects by itself once; with a local port of the core taken, the failure names it.
#undef QT_NO_CAST_FROM_ASCII
#include "home_fixture.h"
#include "home_root.h"

#include "nodes/config_template.h"
#include "shell/home_connection.h"
#include "shell/shell_flags.h"
#include "support/artifacts.h"
#include "support/core_rig.h"
#include "ui/app_lifecycle.h"
#include "ui/overlay_host.h"
#include "ui/ui_utils.h"

#include <QFile>
#include <QLabel>
#include <QRegularExpression>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTest>

using namespace std::chrono_literals;
using namespace tarnix;
using namespace tarnix::testkit;
using platform::RegistryValue;

namespace {

// The rig's provider handed to the root, the page following it and the rig's core.
struct E2e {
    CoreRig rig;
    std::unique_ptr<ProviderConnection> connection;
    std::unique_ptr<HomeRoot> home;

    bool start(const nlohmann::ordered_json& templ, bool autoConnect) {
        ShellFlags::instance().reset();
        AppLifecycle::instance().setState(AppLifecycleState::Resumed);
        rig.proxyRegistry = &rig.fileRegistry;
        if (!rig.start())
            return false;
        for (const auto& [name, v] : kUserProxy)
            rig.fileRegistry.write(ProxyService::kSettingsKey, name, v);
        if (autoConnect)
            await(rig.provider->setAutoConnect(true));
        connection = std::make_unique<ProviderConnection>(*rig.provider, *rig.core);
        home = std::make_unique<HomeRoot>(1, QStringLiteral("en_US"));
        home->initialNodes = {rig.customNode(templ)};
        home->makeConnection = [this] { return rig.provider.release(); };
        HomePageOptions options;
        options.connection = connection.get();
        if (!home->open(options))
            return false;
        return QTest::qWaitFor([this] { return home->page->state().isStarted(); }, 5000);
    }
    ~E2e() {
        home.reset();
        connection.reset();
        ShellFlags::instance().reset();
    }
    ConnectionProvider& provider() { return home->root->providers().connection(); }
    HomePage* page() const { return home->page; }
    QList<qint64> cores() const { return coreChildPids(); }
    QString chip() const { return page()->statusText()->text(); }
};

const QRegularExpression kConnectedChip(QStringLiteral("^Connected • 00:00:0\\d$"));

} // namespace

class TestHomePageE2e : public QObject {
    Q_OBJECT
    nlohmann::ordered_json m_template;

private Q_SLOTS:
    void initTestCase() { m_template = await(ConfigTemplate::load()); }

    void clickConnectsAndDisconnects() {
        E2e e;
        QVERIFY2(e.start(m_template, false), qPrintable(e.rig.error));
        HomePage* page = e.page();
        QCOMPARE(e.chip(), QStringLiteral("Disconnected"));
        QTest::mouseClick(page->connectButton(), Qt::LeftButton, {}, page->connectButton()->rect().center());
        QTRY_VERIFY_WITH_TIMEOUT(e.provider().isConnected(), 40000);
        QTRY_VERIFY2_WITH_TIMEOUT(kConnectedChip.match(e.chip()).hasMatch(), qPrintable(e.chip()), 5000);
        QTRY_VERIFY(!page->state().isOperating.value());
        QTRY_COMPARE_WITH_TIMEOUT(e.cores().size(), 1, 5000); // an earlier test's core may still be ending
        const RegState applied = CoreRig::stateOf(e.rig.fileRegistry);
        QCOMPARE(applied.at("ProxyEnable"), RegistryValue::ofDword(1));
        QCOMPARE(applied.at("ProxyServer"), RegistryValue::ofString("127.0.0.1:7899"));

        QTRY_VERIFY(page->trafficCard()->isVisible()); // at the provider's notification
        QCOMPARE(statusThroughLocalProxy(e.rig.web.url()), 204);
        // Stands in for the core's own statistics poll, which the rig puts far off.
        await(e.rig.core->refreshTrafficStats());
        const V2RayStatus counted = e.rig.core->lastStatus();
        QVERIFY(counted.downloadTotal > 0);
        QVERIFY(counted.uploadTotal > 0);
        const FormattedBytes down = formatBytes(counted.downloadTotal);
        const FormattedBytes up = formatBytes(counted.uploadTotal);
        QTRY_COMPARE_WITH_TIMEOUT(page->downloadValue()->text() + QLatin1Char(' ') +
                                      page->downloadUnit()->text(),
                                  down.value + QLatin1Char(' ') + down.unit, 5000);
        QCOMPARE(page->uploadValue()->text() + QLatin1Char(' ') + page->uploadUnit()->text(),
                 up.value + QLatin1Char(' ') + up.unit);
        QVERIFY(kConnectedChip.match(e.chip()).hasMatch());
        QTRY_VERIFY_WITH_TIMEOUT(!e.home->root->overlay().toast(), 8000); // the chip in the picture
        QVERIFY2(kConnectedChip.match(e.chip()).hasMatch(), qPrintable(e.chip()));
        e.home->shot(QStringLiteral("home_e2e_connected"));

        QTest::mouseClick(page->connectButton(), Qt::LeftButton, {}, page->connectButton()->rect().center());
        QTRY_VERIFY_WITH_TIMEOUT(!e.provider().isConnected(), 15000);
        QTRY_VERIFY_WITH_TIMEOUT(!page->state().isOperating.value(), 10000);
        QCOMPARE(e.chip(), QStringLiteral("Disconnected"));
        QVERIFY(!page->trafficCard()->isVisible());
        QCOMPARE(CoreRig::stateOf(e.rig.fileRegistry), kUserProxy);
        QTRY_VERIFY_WITH_TIMEOUT(e.cores().isEmpty(), 10000);
        e.home->shot(QStringLiteral("home_e2e_disconnected"));
        keep(e.rig.dir.filePath(QStringLiteral("registry.json")), QStringLiteral("registry.json"));
        keep(e.rig.dir.filePath(QStringLiteral("preferences.json")), QStringLiteral("preferences.json"));
    }

    // The switch on and a node in the list: one connect by itself after the page's start, once
    // per main screen.
    void autoConnectsOnce() {
        E2e e;
        QVERIFY2(e.start(m_template, true), qPrintable(e.rig.error));
        QTRY_VERIFY_WITH_TIMEOUT(e.provider().isConnected(), 40000);
        QVERIFY(ShellFlags::instance().autoConnectAttempted);
        QTRY_VERIFY2_WITH_TIMEOUT(kConnectedChip.match(e.chip()).hasMatch(), qPrintable(e.chip()), 5000);
        QTRY_VERIFY(!e.page()->state().isAutoSelecting.value());
        QTRY_COMPARE_WITH_TIMEOUT(e.cores().size(), 1, 5000); // an earlier test's core may still be ending
        QTRY_VERIFY_WITH_TIMEOUT(!e.home->root->overlay().toast(), 8000);
        QCOMPARE(CoreRig::stateOf(e.rig.fileRegistry).at("ProxyServer"),
                 RegistryValue::ofString("127.0.0.1:7899"));
        e.home->shot(QStringLiteral("home_e2e_auto_connected"));
        // A later list change does not connect again.
        e.home->list->replace(e.home->list->nodes);
        QTRY_VERIFY(!e.provider().isBusy());
        await(e.provider().disconnect());
        QVERIFY(!e.provider().isConnected());
        QCOMPARE(CoreRig::stateOf(e.rig.fileRegistry), kUserProxy);
        QTest::qWait(1500); // long past the automatic connect's delay: nothing connects again
        QVERIFY(!e.provider().isConnected());
        QTRY_VERIFY_WITH_TIMEOUT(e.cores().isEmpty(), 10000);
    }

    void localCauseIsNamed_data() {
        QTest::addColumn<QList<int>>("held");
        QTest::addColumn<QString>("named");
        QTest::addColumn<QString>("core");
        QTest::newRow("http 7899") << QList<int>{7899} << "7899"
                                   << "";
        QTest::newRow("socks and http") << QList<int>{7898, 7899} << "7898, 7899"
                                        << "";
        QTest::newRow("statistics 10085") << QList<int>{10085} << "10085"
                                          << "";
        QTest::newRow("core missing") << QList<int>{} << ""
                                      << "missing";
        QTest::newRow("core not executable") << QList<int>{} << ""
                                             << "not executable";
        QTest::newRow("core not a program") << QList<int>{} << ""
                                            << "not a program";
    }
    // Another program listens on a local port of the core, or the core beside the program is
    // missing or cannot run: the click's failure names the port or the file that was looked for
    // instead of sending the user to other nodes, the node is not counted as failed, no core runs
    // and the user's proxy values are as they were.
    void localCauseIsNamed() {
        QFETCH(QList<int>, held);
        QFETCH(QString, named);
        QFETCH(QString, core);
        RecordingOverlay overlay;
        E2e e;
        QTemporaryDir folder;
        QString path;
        if (!core.isEmpty()) {
            path = placeUnusableCore(folder.path(), core);
            QVERIFY(!path.isEmpty());
            e.rig.corePath = path;
        }
        QVERIFY2(e.start(m_template, false), qPrintable(e.rig.error));
        std::vector<std::unique_ptr<QTcpServer>> others;
        for (int port : held) {
            others.push_back(std::make_unique<QTcpServer>());
            QVERIFY2(others.back()->listen(QHostAddress::LocalHost, quint16(port)),
                     qPrintable(others.back()->errorString()));
        }
        const RegState before = CoreRig::stateOf(e.rig.fileRegistry);
        HomePage* page = e.page();
        QTest::mouseClick(page->connectButton(), Qt::LeftButton, {}, page->connectButton()->rect().center());
        QTRY_VERIFY_WITH_TIMEOUT(!overlay.toasts.isEmpty() && overlay.toasts.last().color == kFailureRed,
                                 40000);
        QTRY_VERIFY(!page->state().isOperating.value());
        const AppLocalizations& t = AppLocalizations::current();
        const QString told = core.isEmpty()                     ? t.errorPortsInUse(named)
                             : core == QLatin1String("missing") ? t.errorCoreMissing(path)
                                                                : t.errorCoreCannotStart(path);
        // The node was preselected with its own toast at the start; the click's failure follows.
        QTRY_COMPARE(overlay.toasts.last().color, kFailureRed);
        QCOMPARE(overlay.toastTexts().last(), told);
        if (!held.isEmpty()) {
            QCOMPARE(overlay.toastTexts().filter(QStringLiteral("Local port")), QStringList{told});
            QVERIFY(told.contains(named));
        }
        QVERIFY(!overlay.toastTexts().contains(t.errorUnknown()));
        QVERIFY(!e.provider().isConnected());
        QVERIFY(e.provider().failureCounts().isEmpty());
        QCOMPARE(CoreRig::stateOf(e.rig.fileRegistry), before);
        QCOMPARE(CoreRig::stateOf(e.rig.fileRegistry), kUserProxy);
        QVERIFY(e.cores().isEmpty());
        QCOMPARE(e.chip(), QStringLiteral("Disconnected"));
        e.home->shot(
            QStringLiteral("home_e2e_local_cause_") +
            QString::fromLatin1(QTest::currentDataTag()).replace(QLatin1Char(' '), QLatin1Char('_')));
    }
};

QTEST_MAIN(TestHomePageE2e)
#include "tst_home_page_e2e.moc"
