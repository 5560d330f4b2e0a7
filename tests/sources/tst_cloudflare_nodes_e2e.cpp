// End to end: the automatic Cloudflare generation finds the one edge address of a loopback range
// (a v2ray peer with vless over ws behind the test CA), stores it as FR01 under "servers" in
// preferences.json, and the standard road connects through it, with the server group that the fake
// service publishes, until /generate_204 answers through the core's HTTP inbound.
#include "engine/core_network.h"
#include "engine/v2ray_service.h"
#include "latency/cloudflare_test_service.h"
#include "platform/stand_in_dns_cache.h"
#include "sources/server_group_service.h"
#include "sources/server_provider.h"
#include "sources/server_provider_fixture.h"
#include "support/core_kit/core_kit.h"

#include <QTest>
#include <qcoro/qcorotimer.h>

using namespace tarnix;
using namespace tarnix::testkit;
using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;
namespace kit = tarnix::corekit;

namespace {

const QString kEdgeUser = QStringLiteral("5d1a8f0e-2b7c-4e3a-9f61-0c8d2e4b7a15");
// The core kit's peers listen on 127.0.0.1, so this range is the first /30 of loopback.
const QString kEdge = QStringLiteral("127.0.0.1");
constexpr quint16 kEdgePort = 8443; // a TLS port of the CDN: the builder turns TLS on for it

QCoro::Task<ConnectOutcome> distantConnect(QString address, quint16 port, std::chrono::milliseconds timeout) {
    // Loopback answers within a millisecond; the automatic nodes keep 1 to 350 ms.
    QTimer distance;
    distance.setSingleShot(true);
    distance.start(5ms);
    co_await distance;
    auto connecting = CloudflareTestService::connectOnce(address, port, timeout);
    ConnectOutcome out = co_await connecting;
    out.elapsedMs += 5;
    co_return out;
}

} // namespace

class TestCloudflareNodesE2e : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void generatedNodeConnects();
};

void TestCloudflareNodesE2e::generatedNodeConnects() {
    ServerProviderFixture f;
    QVERIFY2(f.ca.isValid(), qPrintable(f.ca.errorString()));
    const auto edgeCert = f.ca.issue(QStringLiteral("localhost"));
    QVERIFY(edgeCert);
    kit::Generate204Server web;
    QVERIFY(web.isListening());

    // The edge: vless over ws with TLS from the test CA, on an address of the range.
    Json inbound = kit::vlessInbound(kEdgeUser);
    inbound["port"] = kEdgePort;
    Json stream = kit::serverTls(edgeCert->certPath, edgeCert->keyPath);
    stream["network"] = "ws";
    stream["wsSettings"] = Json{{"path", "/tunnel"}};
    inbound["streamSettings"] = stream;
    QString error;
    auto peer = kit::V2rayPeer::start(inbound, &error);
    QVERIFY2(peer, qPrintable(error));

    // The service publishes one server group: the far end's name, user and path.
    f.service.setRoute(QStringLiteral("/server_group.json"),
                       FakeResponse::text(200, QByteArray(R"([{"serverName":"localhost","uuid":")") +
                                                   kEdgeUser.toUtf8() + R"(","path":"/tunnel"}])"));
    ServerGroupSettings groupSettings;
    groupSettings.baseUrl = f.settings().baseUrl;
    groupSettings.contentKey = {};
    groupSettings.builtInGroups = {};
    ServerGroupService groups(*f.prefs, *f.http, f.clock, groupSettings);
    await(groups.init());
    QCOMPARE(groups.getGroups().size(), std::size_t(1));
    QVERIFY(!groups.usingFallback());

    // The range holds the edge and two addresses where nothing listens; traces find no service.
    auto env = EngineScope::loopback();
    env.connector = &distantConnect;
    env.addresses.ipRanges = {QStringLiteral("127.0.0.0/30")};
    env.addresses.probePort = kEdgePort;
    env.addresses.tracePort = kit::freePort();
    env.timings.attemptPause = 1ms;
    env.timings.traceConnectTimeout = 300ms;
    env.timings.traceReceiveTimeout = 300ms;
    CloudflareTestService::setEnvironment(std::move(env));
    CloudflareTestService::reset();
    f.provider->setCloudflareGeneration({});
    await(f.provider->generateCloudflareNodes());

    const auto nodes = f.provider->cfNodes();
    QCOMPARE(nodes.size(), std::size_t(1));
    const ServerNode node = nodes.front();
    QCOMPARE(node.name, QStringLiteral("FR01"));
    QCOMPARE(node.ip, kEdge);
    QCOMPARE(node.port, int(kEdgePort));
    QCOMPARE(node.location, QStringLiteral("US"));
    QCOMPARE(node.downloadSpeed, 9999.0);
    QVERIFY(!node.isCustom);
    // On disk, in the store's own file.
    PreferencesStore reread(f.dir.filePath(QStringLiteral("preferences.json")));
    const auto text = reread.getString(QString::fromLatin1(ServerProvider::kStorageKey));
    QVERIFY(text);
    const Json stored = Json::parse(text->toStdString());
    QCOMPARE(stored.size(), std::size_t(1));
    QCOMPARE(QString::fromStdString(stored[0]["name"].get<std::string>()), QStringLiteral("FR01"));
    f.writeArtifacts();

    // The standard road: the node's address and port, the group's host, user and path.
    qputenv("SSL_CERT_FILE", f.ca.caBundlePath().toLocal8Bit());
    HttpService checks(HttpService::Timings{}, QUrl(web.url()));
    auto network = makeCoreNetwork(checks);
    platform::StandInDnsCache dns;
    V2RayService::Deps deps;
    deps.store = f.prefs.get();
    deps.groups = &groups;
    deps.network = network.get();
    deps.dns = &dns;
    deps.corePath = kit::shimPath();
    V2RayService::Timings timings;
    timings.restartPause = 200ms;
    timings.portSettle = 2000ms;
    timings.readySettle = 300ms;
    timings.statsFirstDelay = 60000ms;
    V2RayService core(deps, timings);
    const bool started = await(core.startStandard(false, node.ip, node.name, node.port), 60000ms);
    QVERIFY2(started, peer->output().right(2000).constData());
    const int hits = web.hits();
    QCOMPARE(kit::httpStatusViaProxy(7899, web.url()), 204);
    QVERIFY(web.hits() > hits);
    QVERIFY(peer->output().contains("accepted"));
    await(core.stop());
}

QTEST_GUILESS_MAIN(TestCloudflareNodesE2e)
#include "tst_cloudflare_nodes_e2e.moc"
