// The real-connection test from the servers tab's test action, through the real core (the shim over
// Debian's v2ray) against a vmess peer on loopback: the listed node behind the peer gets a latency,
// the one on a closed port is failed, both in the list and in preferences.json. A connect while
// another program holds the core's HTTP port names that port.
#include "pages/servers_page_fixture.h"

#include "core/app_localizations.h"
#include "core/http_service.h"
#include "latency/batch_node_tester.h"
#include "support/artifacts.h"
#include "support/core_kit/core_kit.h"
#include "support/core_rig.h"
#include "support/peer_links.h"
#include "support/ui_fakes/ui_fakes.h"

#include <QFile>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTest>

using namespace tarnix;
using namespace Qt::Literals::StringLiterals;
using namespace tarnix::testkit;
using namespace tarnix::corekit;
using Json = nlohmann::ordered_json;

namespace {

const QString kRealTestPeerUuid = QStringLiteral("5a0c5f0e-3b7d-4d57-9a43-6c1f8c2e7b10");

QString vmessLink(const QString& host, quint16 port, const char* name) {
    return vmessTcpLink(host, port, kRealTestPeerUuid, name);
}

} // namespace

class TestServersPageE2e : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void realTestFromTheTestAction() {
        AppLocalizations::setCurrent(
            AppLocalizations::load(LocaleId(QStringLiteral("en"), QStringLiteral("US"))));
        Generate204Server web;
        QVERIFY(web.isListening());
        QString error;
        auto peer = V2rayPeer::start(vmessInbound(kRealTestPeerUuid), &error);
        QVERIFY2(peer, qPrintable(error));

        ServersFixture f;
        const Endpoint closed = f.kit.refused();
        QVERIFY(closed.isValid());
        const ServerSaveResult good = await(f.customs->saveCustomServer(
            QStringLiteral("Good"), vmessLink(QStringLiteral("127.0.0.1"), peer->port(), "good")));
        QVERIFY2(good.success, qPrintable(good.error + QLatin1Char(' ') + good.message));
        const ServerSaveResult bad = await(f.customs->saveCustomServer(
            QStringLiteral("Closed"), vmessLink(closed.host, closed.port, "closed")));
        QVERIFY2(bad.success, qPrintable(bad.error + QLatin1Char(' ') + bad.message));
        // A Cloudflare node beside them: not tested through the core.
        f.storeCf(Json::array({ServersFixture::cf(QStringLiteral("cf_1"), QStringLiteral("FR01"), 321)}));
        await(f.provider->loadCfNodes());
        await(f.provider->loadCustomNodes());
        const QString goodId = QString::fromStdString(good.server.value_or(Json())["id"].get<std::string>());
        const QString badId = QString::fromStdString(bad.server.value_or(Json())["id"].get<std::string>());
        f.provider->setPing(goodId, 777);
        QSignalSpy flushed(f.provider.get(), &ServerProvider::pingFlushFinished);
        QTRY_VERIFY(flushed.count() > 0);

        QTemporaryDir coreDir;
        QVERIFY(placeCore(coreDir.path(), shimPath()));
        const QString core = coreDir.filePath(QStringLiteral("xray/xray"));
        HttpService::Timings timings;
        timings.checkConnectTimeout = std::chrono::milliseconds(1500);
        timings.checkReceiveTimeout = std::chrono::milliseconds(1500);
        HttpService http(timings, QUrl(web.url()));

        fakes::ScriptedDialogService dialogs;
        ServersPageOptions o = f.options();
        o.realTestTesters = [&http, core] {
            BatchNodeTester::Deps deps;
            deps.http = &http;
            deps.corePath = core;
            return std::make_unique<BatchNodeTester>(deps);
        };
        o.realTestTimings.closeDelay = std::chrono::milliseconds(200);
        ServersPage* page = f.open(o);
        QVERIFY(page);
        QSignalSpy finished(&page->state(), &ServersPageState::actionFinished);
        dialogs.answerConfirm(ConfirmChoice::RealConnection);
        QTest::mouseClick(page->findChild<QAbstractButton*>(QStringLiteral("testAction")), Qt::LeftButton);
        QTRY_VERIFY(f.host()->layerNamed(QStringLiteral("realConnectionTest")).isOpen());
        QVERIFY(page->state().realTestDialogOpen());
        QTRY_COMPARE(f.batch.nodes().size(), std::size_t(2)); // the Cloudflare node is left out
        QTRY_VERIFY_WITH_TIMEOUT(!f.batch.running(), 120000);
        QTRY_VERIFY_WITH_TIMEOUT(!f.host()->layerNamed(QStringLiteral("realConnectionTest")).isOpen(), 20000);
        QTRY_VERIFY(!page->state().realTestDialogOpen()); // the state hears of the close a turn later
        QTRY_VERIFY(!f.provider->hasPendingPings());

        const int goodPing = f.pingOf(goodId);
        QVERIFY2(goodPing >= 0 && goodPing < 999 && goodPing != 777, qPrintable(QString::number(goodPing)));
        QVERIFY(web.hits() > 0); // the check went through the core and the peer
        QCOMPARE(f.pingOf(badId), 999);
        QCOMPARE(f.pingOf(QStringLiteral("cf_1")), 321);
        // The page's own dialog reported the end; the page adds no second report.
        QStringList toasts;
        for (const auto& t : dialogs.requestsOf(QStringLiteral("toast")))
            toasts << t.message;
        QCOMPARE(toasts.filter(QStringLiteral("Completed")).size(), 1);
        QTRY_VERIFY(f.customsStored()[0].value("ping", 0) == goodPing);

        const QString folder = tarnix::testkit::artifactDir();
        if (!folder.isEmpty()) {
            QDir().mkpath(folder);
            QFile::remove(folder + QStringLiteral("/preferences_real_test.json"));
            QFile::copy(f.prefs->filePath(), folder + QStringLiteral("/preferences_real_test.json"));
        }
    }

    void localCauseIsNamed_data() {
        QTest::addColumn<QString>("cause"); // "port" or the kind of unusable core
        QTest::newRow("http port busy") << QStringLiteral("port");
        QTest::newRow("core missing") << QStringLiteral("missing");
        QTest::newRow("core not executable") << QStringLiteral("not executable");
    }
    // Another program listens on the core's HTTP port, or the core cannot run: connecting to a listed
    // node through the real provider and core service names the port or the core's file, counts
    // nothing against the node, starts no core and leaves the user's proxy values as they were.
    void localCauseIsNamed() {
        QFETCH(QString, cause);
        AppLocalizations::setCurrent(
            AppLocalizations::load(LocaleId(QStringLiteral("en"), QStringLiteral("US"))));
        const Json templ = await(ConfigTemplate::load());
        CoreRig rig;
        QTemporaryDir folder;
        QString told = u"Local port in use by another app: 7899. Close that app and try again|#f44336"_s;
        if (cause != QLatin1String("port")) {
            rig.corePath = placeUnusableCore(folder.path(), cause);
            const AppLocalizations& t = AppLocalizations::current();
            told = (cause == QLatin1String("missing") ? t.errorCoreMissing(rig.corePath)
                                                      : t.errorCoreCannotStart(rig.corePath)) +
                   u"|#f44336"_s;
        }
        QVERIFY2(rig.start(), qPrintable(rig.error));
        for (const auto& [name, v] : kUserProxy)
            rig.registry.write(ProxyService::kSettingsKey, name, v);
        const RegState before = CoreRig::stateOf(rig.registry);
        QCOMPARE(before, kUserProxy);
        const ServerNode node = rig.customNode(templ);
        rig.list.nodes = {node};

        ServersFixture f;
        f.storeCustoms(Json::array({node.toJson()}));
        await(f.provider->loadCustomNodes());
        QVERIFY(f.provider->findServerById(node.id));
        fakes::ScriptedDialogService dialogs;
        ServersPageOptions o = f.options();
        o.connection = ServersConnection::of(*rig.provider);
        ServersPage* page = f.open(o);
        QVERIFY(page);
        QTcpServer other;
        if (cause == QLatin1String("port"))
            QVERIFY2(other.listen(QHostAddress::LocalHost, 7899), qPrintable(other.errorString()));

        QSignalSpy finished(&page->state(), &ServersPageState::actionFinished);
        dialogs.answerConfirm(ConfirmChoice::Confirm);
        page->state().onNodeConnect(node);
        QTRY_VERIFY_WITH_TIMEOUT(finished.count() > 0, 40000);
        QStringList toasts;
        for (const auto& t : dialogs.requestsOf(QStringLiteral("toast")))
            toasts << t.message + QLatin1Char('|') + (t.color ? t.color->name() : QString());
        QCOMPARE(toasts, QStringList{told});
        QVERIFY(!rig.provider->isConnected());
        QVERIFY(rig.provider->failureCounts().isEmpty());
        QCOMPARE(CoreRig::stateOf(rig.registry), before);
        QVERIFY(!rig.core->isRunning());
        QTRY_VERIFY(f.host()->layers().isEmpty()); // the loading dialog has closed
    }
};

QTEST_MAIN(TestServersPageE2e)
#include "tst_servers_page_e2e.moc"
