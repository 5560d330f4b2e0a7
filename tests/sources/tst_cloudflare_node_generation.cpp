#include "latency/cloudflare_addresses.h"
#include "sources/server_provider.h"
#include "sources/server_provider_fixture.h"
#include "support/log_capture.h"
#include "support/port_range.h"
#include "support/proc_net.h"

#include <QFile>
#include <QRegularExpression>
#include <QSet>
#include <QSignalSpy>
#include <QTcpSocket>
#include <QTest>
#include <qcoro/qcorotimer.h>

using namespace tarnix;
using namespace tarnix::testkit;
using namespace std::chrono_literals;
using namespace Qt::Literals::StringLiterals;
using Json = nlohmann::ordered_json;

namespace {

// Loopback connects finish within a millisecond; the automatic nodes keep only 1 to 350 ms. Each
// connect here waits this long first, as a real distance would, and then connects for real.
constexpr qint64 kDistanceMs = 5;

QCoro::Task<ConnectOutcome> distantConnect(QString address, quint16 port, std::chrono::milliseconds timeout) {
    QTimer distance;
    distance.setSingleShot(true);
    distance.start(std::chrono::milliseconds(kDistanceMs));
    co_await distance;
    auto connecting = CloudflareTestService::connectOnce(address, port, timeout);
    ConnectOutcome out = co_await connecting;
    out.elapsedMs += kDistanceMs;
    co_return out;
}

const QString kRange = QStringLiteral("127.64.1.0/27"); // .1 to .31

QHostAddress host(const QString& ip) {
    return QHostAddress(ip);
}

// The automatic flow over its own loopback range: every address of the range is accepting,
// refused or a black hole on one probe port; some carry a trace service on one trace port.
struct GenerationRig {
    ServerProviderFixture f;
    quint16 probePort = 0;
    quint16 tracePort = 0;
    QHash<QString, AcceptingTarget*> accepting;
    std::vector<std::unique_ptr<FakeService>> traces;
    QStringList order; // the sample the generation will draw, in its order

    explicit GenerationRig(quint32 seed) {
        f.provider->setCloudflareGeneration({});
        // Probe and trace ports free on every address: an earlier test's trace service leaves its
        // connections in TIME_WAIT on addresses of the range, so a port free on one address need not
        // be free on the others.
        const QList<quint16> ports = LoopbackTargets::portsFreeOnEveryAddress(2);
        if (ports.size() != 2)
            return;
        probePort = ports[0];
        tracePort = ports[1];
        auto env = EngineScope::loopback();
        env.connector = &distantConnect;
        env.addresses.ipRanges = {kRange};
        env.addresses.probePort = probePort;
        env.addresses.tracePort = tracePort;
        env.timings.attemptPause = 1ms;
        env.timings.traceConnectTimeout = 300ms;
        env.timings.traceReceiveTimeout = 300ms;
        CloudflareTestService::setEnvironment(std::move(env));
        CloudflareTestService::reset();
        // Learn the sample, then start the source again from the same seed.
        CloudflareTestService::random().seed(seed);
        QRandomGenerator g(CloudflareTestService::random().generate());
        order = sampleCloudflareIps({kRange}, g);
        CloudflareTestService::random().seed(seed);
    }

    bool ready() const { return probePort != 0 && tracePort != 0 && order.size() == 31; }

    bool accept(const QString& ip) {
        if (accepting.contains(ip))
            return true;
        auto* t = f.kit.accepting(host(ip), probePort);
        accepting.insert(ip, t);
        return t != nullptr;
    }
    bool refuse(const QString& ip) { return f.kit.refused(host(ip), probePort).isValid(); }
    bool blackHole(const QString& ip) { return f.kit.blackHole(host(ip), probePort).isValid(); }
    bool trace(const QString& ip, const QByteArray& colo) {
        auto svc = std::make_unique<FakeService>();
        if (!svc->startHttp(host(ip), tracePort))
            return false;
        svc->setRoute(QStringLiteral("/cdn-cgi/trace"), FakeResponse::text(200, "fl=1\ncolo=" + colo + "\n"));
        traces.push_back(std::move(svc));
        return true;
    }
    int accepted(const QString& ip) const {
        const auto* t = accepting.value(ip);
        return t ? t->acceptedCount() : 0;
    }
};

QStringList namesOf(const std::vector<ServerNode>& nodes) {
    QStringList out;
    for (const ServerNode& n : nodes)
        out << n.name;
    return out;
}

} // namespace

class TestCloudflareNodeGeneration : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void skippedWhenCloudflareNodesExist();
    void firstGroupEnoughNoSecondGroup();
    void threeInAllThroughInit();
    void noneQualifies();
    void twoCallsMakeOneSet();
    void givesWayToACloudflareTest_data();
    void givesWayToACloudflareTest();
    void disposeReachesTheWaiter();
    void nodeIdShape();
    void portsClearOfAnEarlierTraceServicesConnections();
};

void TestCloudflareNodeGeneration::skippedWhenCloudflareNodesExist() {
    GenerationRig rig(1);
    QVERIFY(rig.ready());
    for (const QString& ip : rig.order)
        QVERIFY(rig.accept(ip));
    rig.f.storeCf(Json::array({ServerProviderFixture::cfJson(QStringLiteral("cf_old"))}));
    await(rig.f.provider->loadCfNodes());
    LogCapture log;
    QSignalSpy changed(rig.f.provider.get(), &ServerListSource::serversChanged);
    await(rig.f.provider->generateCloudflareNodes());
    QCOMPARE(ServerProviderFixture::idsOf(rig.f.provider->cfNodes()), QStringList{u"cf_old"_s});
    QCOMPARE(changed.count(), 0);
    for (const QString& ip : rig.order)
        QCOMPARE(rig.accepted(ip), 0);
    QVERIFY(!log.entries().filter(QStringLiteral("已有CF节点，跳过自动生成")).isEmpty());
}

void TestCloudflareNodeGeneration::firstGroupEnoughNoSecondGroup() {
    GenerationRig rig(2);
    QVERIFY(rig.ready());
    // First group of ten: seven accept, three refuse. Everything after would accept too.
    for (int i = 0; i < 31; ++i) {
        const QString& ip = rig.order[i];
        if (i < 10 && i >= 7)
            QVERIFY(rig.refuse(ip));
        else
            QVERIFY(rig.accept(ip));
    }
    const QList<QByteArray> colos{"NRT", "KIX", "FRA", "SIN", "LAX", "HKG", "FRA"};
    for (int i = 0; i < 7; ++i)
        QVERIFY(rig.trace(rig.order[i], colos[i]));
    QSignalSpy changed(rig.f.provider.get(), &ServerListSource::serversChanged);
    await(rig.f.provider->generateCloudflareNodes());
    QTest::qWait(100); // accepts still on their way are counted
    for (int i = 10; i < 31; ++i)
        QCOMPARE(rig.accepted(rig.order[i]), 0);
    // All seven traced; the region pick keeps five, one of each country.
    int traced = 0;
    for (const auto& svc : rig.traces)
        traced += svc->requestCount(QStringLiteral("/cdn-cgi/trace"));
    QCOMPARE(traced, 7);
    const auto nodes = rig.f.provider->cfNodes();
    QCOMPARE(namesOf(nodes), (QStringList{u"FR01"_s, u"FR02"_s, u"FR03"_s, u"FR04"_s, u"FR05"_s}));
    QSet<QString> countries;
    for (const ServerNode& n : nodes) {
        countries.insert(n.location);
        QVERIFY(rig.order.mid(0, 7).contains(n.ip));
        QCOMPARE(n.port, int(rig.probePort));
        QVERIFY(n.ping >= 1 && n.ping <= 350);
        QVERIFY(n.downloadSpeed < 9999.0);
    }
    QCOMPARE(countries, (QSet<QString>{u"JP"_s, u"DE"_s, u"SG"_s, u"US"_s, u"HK"_s}));
    QCOMPARE(changed.count(), 1);
}

void TestCloudflareNodeGeneration::threeInAllThroughInit() {
    GenerationRig rig(3);
    QVERIFY(rig.ready());
    // Three accept (spread over the sample), two are black holes, the rest refuse.
    const QList<int> good{2, 14, 27};
    for (int i = 0; i < 31; ++i) {
        const QString& ip = rig.order[i];
        if (good.contains(i))
            QVERIFY(rig.accept(ip));
        else if (i == 5 || i == 21)
            QVERIFY(rig.blackHole(ip));
        else
            QVERIFY(rig.refuse(ip));
    }
    // One trace answers; the other two addresses have no trace service.
    QVERIFY(rig.trace(rig.order[14], "AMS"));
    QSignalSpy changed(rig.f.provider.get(), &ServerListSource::serversChanged);
    await(rig.f.provider->init());
    const auto nodes = rig.f.provider->cfNodes();
    QCOMPARE(namesOf(nodes), (QStringList{u"FR01"_s, u"FR02"_s, u"FR03"_s}));
    QSet<QString> ips;
    for (const ServerNode& n : nodes) {
        ips.insert(n.ip);
        if (n.ip == rig.order[14]) {
            QCOMPARE(n.location, QStringLiteral("NL"));
            QVERIFY(n.downloadSpeed < 9999.0);
        } else {
            QCOMPARE(n.location, QStringLiteral("US"));
            QCOMPARE(n.downloadSpeed, 9999.0);
        }
        QVERIFY(!n.isCustom);
        QVERIFY(!n.isSelected);
    }
    QCOMPARE(ips, (QSet<QString>{rig.order[2], rig.order[14], rig.order[27]}));
    // Stored under "servers" as the node records, in the final order.
    const Json stored = rig.f.cfStored();
    QCOMPARE(stored.size(), std::size_t(3));
    static const QRegularExpression id(QStringLiteral("^cf_\\d{13}_\\d{1,4}_127641\\d{1,2}$"));
    for (std::size_t i = 0; i < 3; ++i) {
        const Json& j = stored[i];
        QCOMPARE(QString::fromStdString(j["name"].get<std::string>()), nodes[i].name);
        QCOMPARE(QString::fromStdString(j["ip"].get<std::string>()), nodes[i].ip);
        QCOMPARE(j["port"].get<int>(), int(rig.probePort));
        QCOMPARE(j["ping"].get<int>(), nodes[i].ping);
        QCOMPARE(j["downloadSpeed"].get<double>(), nodes[i].downloadSpeed);
        QCOMPARE(j["isCustom"].get<bool>(), false);
        QVERIFY(j["v2rayConfig"].is_null());
        const QString nodeId = QString::fromStdString(j["id"].get<std::string>());
        QVERIFY2(id.match(nodeId).hasMatch(), qPrintable(nodeId));
    }
    QVERIFY(changed.count() >= 1);
    rig.f.writeArtifacts();
}

void TestCloudflareNodeGeneration::noneQualifies() {
    GenerationRig rig(4);
    QVERIFY(rig.ready());
    for (const QString& ip : rig.order)
        QVERIFY(rig.refuse(ip));
    LogCapture log;
    QSignalSpy changed(rig.f.provider.get(), &ServerListSource::serversChanged);
    await(rig.f.provider->generateCloudflareNodes());
    QVERIFY(rig.f.provider->cfNodes().empty());
    QVERIFY(!rig.f.prefs->contains(QString::fromLatin1(ServerProvider::kStorageKey)));
    QCOMPARE(changed.count(), 0);
    QCOMPARE(log.entries().filter(QStringLiteral("未找到有效节点(延迟<=350ms)，跳过生成")).size(), 1);
}

void TestCloudflareNodeGeneration::twoCallsMakeOneSet() {
    GenerationRig rig(5);
    QVERIFY(rig.ready());
    for (int i = 0; i < 31; ++i)
        QVERIFY(i < 3 ? rig.accept(rig.order[i]) : rig.refuse(rig.order[i]));
    auto first = rig.f.provider->generateCloudflareNodes();
    auto second = rig.f.provider->generateCloudflareNodes();
    await(std::move(second));
    // The second returned only once the first had stored its nodes.
    QCOMPARE(rig.f.provider->cfNodes().size(), std::size_t(3));
    await(std::move(first));
    QCOMPARE(rig.f.provider->cfNodes().size(), std::size_t(3));
    QCOMPARE(rig.f.cfStored().size(), std::size_t(3));
    // One measurement: three attempts each on the three accepting addresses.
    for (int i = 0; i < 3; ++i)
        QTRY_COMPARE(rig.accepted(rig.order[i]), 3);
    QTest::qWait(100);
    for (int i = 0; i < 3; ++i)
        QCOMPARE(rig.accepted(rig.order[i]), 3);
}

// A Cloudflare test that runs while the generation measures: the generation looks again right
// before it stores, so the list never ends with two sets of FR01... nodes.
void TestCloudflareNodeGeneration::givesWayToACloudflareTest_data() {
    QTest::addColumn<bool>("testEnds"); // the test stores its node meanwhile, or is still running
    QTest::newRow("test stored its nodes meanwhile") << true;
    QTest::newRow("test still running") << false;
}
void TestCloudflareNodeGeneration::givesWayToACloudflareTest() {
    QFETCH(bool, testEnds);
    GenerationRig rig(7);
    QVERIFY(rig.ready());
    // Three that qualify, then black holes: the first group takes its time-outs.
    for (int i = 0; i < 31; ++i) {
        if (i < 3)
            QVERIFY(rig.accept(rig.order[i]));
        else if (i < 10)
            QVERIFY(rig.blackHole(rig.order[i]));
        else
            QVERIFY(rig.refuse(rig.order[i]));
    }
    ServerProvider& provider = *rig.f.provider;
    ServerNode found;
    found.id = ServerProvider::makeCfNodeId(QStringLiteral("127.64.9.9"));
    found.name = QStringLiteral("FR01");
    found.ip = QStringLiteral("127.64.9.9");
    found.port = int(rig.probePort);
    found.ping = 42;
    std::optional<QCoro::Task<void>> storing;
    QTimer::singleShot(100, &provider, [&] {
        provider.beginCloudflareTest();
        if (!testEnds)
            return;
        storing.emplace([](ServerProvider& p, ServerNode n) -> QCoro::Task<void> {
            auto clearing = p.clearCfNodes();
            co_await clearing;
            auto adding = p.addOrReplaceCfNode(std::move(n));
            co_await adding;
            p.endCloudflareTest();
        }(provider, found));
    });
    LogCapture log;
    await(provider.generateCloudflareNodes());
    QVERIFY(storing.has_value() == testEnds);
    if (storing)
        await(std::move(*storing));
    QVERIFY2(provider.isCloudflareTestRunning() != testEnds, "the hold is released once the test stored");
    const auto nodes = provider.cfNodes();
    if (testEnds) {
        QCOMPARE(nodes.size(), std::size_t(1));
        QCOMPARE(nodes.front().id, found.id);
        QCOMPARE(rig.f.cfStored().size(), std::size_t(1));
    } else {
        QVERIFY(nodes.empty());
        QVERIFY(rig.f.cfStored().empty());
    }
    QCOMPARE(log.entries().filter(QStringLiteral("自动生成CF节点完成")).size(), 0);
    if (testEnds)
        return;
    // Started again while the test still runs, the generation does not even measure.
    QTest::qWait(100); // accepts still on their way are counted
    const int before = rig.accepted(rig.order[0]);
    await(provider.generateCloudflareNodes());
    QTest::qWait(100);
    QCOMPARE(rig.accepted(rig.order[0]), before);
    QVERIFY(provider.cfNodes().empty());
    provider.endCloudflareTest();
}

void TestCloudflareNodeGeneration::disposeReachesTheWaiter() {
    GenerationRig rig(6);
    QVERIFY(rig.ready());
    // Black holes: the first group takes its time-outs, long enough to dispose meanwhile.
    for (const QString& ip : rig.order.mid(0, 10))
        QVERIFY(rig.blackHole(ip));
    for (const QString& ip : rig.order.mid(10))
        QVERIFY(rig.refuse(ip));
    auto running = rig.f.provider->generateCloudflareNodes();
    auto waiting = rig.f.provider->generateCloudflareNodes();
    QTimer::singleShot(100, rig.f.provider.get(), [&rig] { rig.f.provider->dispose(); });
    LogCapture log;
    await(std::move(running)); // the call that ran it returns normally
    try {
        await(std::move(waiting));
        QFAIL("the waiting call did not fail");
    } catch (const std::runtime_error& e) {
        QCOMPARE(QString::fromUtf8(e.what()), QString::fromUtf8(ServerProvider::kDisposedError));
    }
    QVERIFY(rig.f.provider->cfNodes().empty());
    QVERIFY(!log.entries().filter(QStringLiteral("自动生成CF节点失败")).isEmpty());
}

void TestCloudflareNodeGeneration::nodeIdShape() {
    EngineScope scope(EngineScope::loopback());
    const QString a = ServerProvider::makeCfNodeId(QStringLiteral("127.64.1.20"));
    const QStringList parts = a.split(QLatin1Char('_'));
    QCOMPARE(parts.size(), 4);
    QCOMPARE(parts[0], QStringLiteral("cf"));
    QVERIFY(qAbs(parts[1].toLongLong() - QDateTime::currentMSecsSinceEpoch()) < 60000);
    QVERIFY(parts[2].toInt() >= 0 && parts[2].toInt() <= 9999);
    QCOMPARE(parts[3], QStringLiteral("12764120"));
}

namespace {

// Whether a connection on this local address and port is in TIME_WAIT.
bool inTimeWait(const QString& ip, quint16 port) {
    for (const ProcSocket& s : procSockets(QStringLiteral("tcp")))
        if (s.address == QHostAddress(ip) && s.port == port && s.state == 6)
            return true;
    return false;
}

} // namespace

// A trace service that answered closes its connections first, so they stay in TIME_WAIT on its
// address and port for a minute after the test that ran it. A later test's probe port may be such a
// port: it must still get every address of its range. The kernel is given eight ports to hand out,
// six of them left so on one address of the range each.
void TestCloudflareNodeGeneration::portsClearOfAnEarlierTraceServicesConnections() {
    constexpr quint16 kFirst = 41000;
    const NarrowedPortRange range(kFirst, kFirst + 7);
    if (!range.isSet())
        QSKIP("narrows the kernel's port range: only in a network namespace of its own");
    for (quint16 k = 0; k < 6; ++k) {
        const QString ip = QStringLiteral("127.64.1.%1").arg(k + 1);
        const quint16 port = kFirst + k;
        FakeService trace;
        QVERIFY(trace.startHttp(host(ip), port));
        trace.setRoute(QStringLiteral("/cdn-cgi/trace"), FakeResponse::text(200, "fl=1\ncolo=AMS\n"));
        QTcpSocket client;
        client.connectToHost(host(ip), port);
        QVERIFY(client.waitForConnected(5000));
        client.write("GET /cdn-cgi/trace HTTP/1.1\r\nHost: " + ip.toLatin1() + "\r\n\r\n");
        QTRY_COMPARE_WITH_TIMEOUT(client.state(), QAbstractSocket::UnconnectedState, 10000);
        QTRY_VERIFY_WITH_TIMEOUT(inTimeWait(ip, port), 5000);
    }
    // Each rig picks its ports afresh; every one of them must be free on all 31 addresses.
    for (quint32 seed = 20; seed < 26; ++seed) {
        GenerationRig rig(seed);
        QVERIFY(rig.ready());
        for (const QString& ip : rig.order)
            QVERIFY2(rig.refuse(ip), qPrintable(ip + QLatin1Char(':') + QString::number(rig.probePort)));
    }
}

QTEST_GUILESS_MAIN(TestCloudflareNodeGeneration)
#include "tst_cloudflare_node_generation.moc"
