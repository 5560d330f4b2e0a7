// The pieces of the real-connection test that need no core: the batch configuration, the user-id
// check, the direct latency step, and the refusals that must happen before anything starts.
#include "latency/batch_node_tester.h"
#include "latency/engine_scope.h"
#include "latency/literal_texts.h"
#include "support/await.h"

#include <QDir>
#include <QTemporaryDir>
#include <QTest>

using namespace tarnix;
using namespace tarnix::testkit;
using Json = nlohmann::ordered_json;

// Feeds hand-built nodes and outbound tables to BatchNodeTester and compares the JSON it builds as
// dumped text, so key order counts as well as values. Latencies come from a scripted connector
// installed through EngineScope, so no real network time enters the figures. The runs get a core
// path where no file exists: a run that passes the earlier checks ends in BatchTestError, and its
// message tells how far it came. Json is declared as a metatype because QTest stores the columns
// of its data tables by meta type.
Q_DECLARE_METATYPE(Json)

namespace {

const std::string kUuid = "5a0c5f0e-3b7d-4d57-9a43-6c1f8c2e7b10";

// Builds a vmess outbound with multiplexing switched on, so that a probe which clears "mux"
// differs visibly from its source.
Json vmessOut(const std::string& tag, const std::string& id = kUuid) {
    Json o = {{"protocol", "vmess"},
              {"settings",
               {{"vnext", Json::array({{{"address", "127.0.0.1"},
                                        {"port", 443},
                                        {"users", Json::array({{{"id", id}, {"alterId", 0}}})}}})}}},
              {"mux", {{"enabled", true}, {"concurrency", 8}}}};
    // An empty tag leaves the key out altogether, which is the untagged case; a given tag becomes
    // the last key, since ordered_json keeps insertion order.
    if (!tag.empty())
        o["tag"] = tag;
    return o;
}

// Takes whatever JSON it is given as "outbounds", so the rows can also pass an empty list or an
// object in place of the list.
Json configWith(Json outbounds) {
    return Json{{"inbounds", Json::array()}, {"outbounds", std::move(outbounds)}};
}

ServerNode nodeWith(const QString& id, std::optional<Json> config, std::optional<QString> protocol = {}) {
    ServerNode n;
    n.id = id;
    n.name = id;
    n.ip = QStringLiteral("127.0.0.1");
    n.port = 443;
    // A starting latency that no test expects as a result: 321 still there afterwards means that
    // nobody wrote to this node.
    n.ping = 321;
    // With nullopt the node has no configuration at all, which is a different case from a
    // configuration whose outbound list is empty.
    n.v2rayConfig = std::move(config);
    n.protocol = std::move(protocol);
    return n;
}

// A connector that answers by target: connected after the given time, refused when absent.
TcpConnector connectorFor(QHash<QString, qint64> elapsedByTarget, std::shared_ptr<QStringList> calls) {
    // The maps are captured by value and the call list by shared pointer, so the connector can
    // outlive connectorFor while the test still reads the same list.
    return [elapsedByTarget, calls](QString address, quint16 port,
                                    std::chrono::milliseconds) -> QCoro::Task<ConnectOutcome> {
        const QString target = address + QLatin1Char(':') + QString::number(port);
        *calls << target;
        ConnectOutcome out;
        if (elapsedByTarget.contains(target)) {
            out.connected = true;
            // The time is only claimed, not waited for: a target listed with 950 answers at once.
            out.elapsedMs = elapsedByTarget.value(target);
        } else {
            out.failure = SocketFailure::Refused;
        }
        co_return out;
    };
}

// A tester whose core does not exist: everything before the core can run, nothing after it.
BatchNodeTester::Deps withoutCore(const QTemporaryDir& dir) {
    BatchNodeTester::Deps deps;
    // Nothing creates this path, and the temporary folder starts empty, so the check for the
    // core's file has to fail.
    deps.corePath = dir.filePath(QStringLiteral("xray/xray"));
    // Also not created here, so a test can tell from the folder whether a configuration file was
    // written.
    deps.configDir = dir.filePath(QStringLiteral("private"));
    return deps;
}

} // namespace

class BatchNodeTesterTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void probeOutbound_data();
    void probeOutbound();
    void batchConfigPortsFollowTestablePosition();
    void hasValidUuid_data();
    void hasValidUuid();
    void measureTcpLatency();
    void missingCoreMakesNoFile();
    void tooManyNodesRefusedUpFront();
    void noTestableNodes();
    void staleConfigFilesRemoved();
};

// Each row gives either the index of the outbound to be copied or -1 with the exact text of the
// expected exception.
void BatchNodeTesterTest::probeOutbound_data() {
    QTest::addColumn<Json>("outbounds");
    QTest::addColumn<int>("chosen"); // index of the outbound the probe copies; -1: none usable
    QTest::addColumn<QString>("error");

    const Json freedom = {{"tag", "direct"}, {"protocol", "freedom"}, {"settings", Json::object()}};
    const Json block = {{"tag", "block"}, {"protocol", "blackhole"}};
    const Json trojan = {{"protocol", "trojan"}, {"settings", {{"servers", Json::array()}}}};
    // The tag beats the position: index 1 is a usable vmess outbound, but index 2 carries the tag
    // "proxy" and is chosen.
    QTest::newRow("tagged proxy wins over an earlier one")
        << Json::array({freedom, vmessOut("other"), vmessOut("proxy")}) << 2 << QString();
    // Without a "proxy" tag the first outbound of another protocol is taken, here the trojan at
    // index 2, ahead of the vmess at index 3.
    QTest::newRow("first neither freedom nor blackhole")
        << Json::array({freedom, block, trojan, vmessOut("")}) << 2 << QString();
    QTest::newRow("only freedom and blackhole")
        << Json::array({freedom, block}) << -1 << QStringLiteral("No proxy outbound found");
    QTest::newRow("empty list") << Json::array() << -1
                                << QStringLiteral("No outbounds found in original config");
    // An object in place of the array is reported just like an empty list, not as a JSON type
    // error.
    QTest::newRow("not a list") << Json(Json::object()) << -1
                                << QStringLiteral("No outbounds found in original config");
}

void BatchNodeTesterTest::probeOutbound() {
    QFETCH(Json, outbounds);
    QFETCH(int, chosen);
    QFETCH(QString, error);
    const Json config = configWith(outbounds);
    const Json before = config;
    // For the rows without a usable outbound the exception is the result; reaching QFAIL means
    // that a probe was built after all.
    if (chosen < 0) {
        try {
            BatchNodeTester::buildProbeOutbound(config, 4);
            QFAIL("no probe expected");
        } catch (const std::runtime_error& e) {
            QCOMPARE(QString::fromUtf8(e.what()), error);
        }
        return;
    }
    const Json probe = BatchNodeTester::buildProbeOutbound(config, 4);
    // Assigning to a key that exists keeps its place, and a new key goes to the end. The trojan
    // row has neither key, so its probe must gain "tag" first and "mux" second for the dumps to
    // match.
    Json expected = outbounds[std::size_t(chosen)];
    expected["tag"] = "proxy_4";
    expected["mux"] = nullptr;
    QCOMPARE(probe.dump(), expected.dump());
    QVERIFY(probe.contains("mux") && probe["mux"].is_null()); // the key stays, with null
    QCOMPARE(config.dump(), before.dump());                   // the node's own untouched
}

// Tags and ports follow the index in the whole input list, with the left-out nodes counted. Nodes
// a and d, at 0 and 3, get ports 20000 and 20003, so a number leads straight back to its node.
void BatchNodeTesterTest::batchConfigPortsFollowTestablePosition() {
    const std::vector<ServerNode> nodes = {
        nodeWith(QStringLiteral("a"), configWith(Json::array({vmessOut("proxy")}))),
        nodeWith(QStringLiteral("b"), configWith(Json::array())), // no outbounds: left out
        nodeWith(QStringLiteral("c"), std::nullopt),              // no configuration: left out
        nodeWith(QStringLiteral("d"), configWith(Json::array({vmessOut("")}))),
    };
    const std::vector<ServerNode> before = nodes;
    const Json config = BatchNodeTester::buildBatchConfig(nodes);

    QStringList keys;
    for (const auto& [k, v] : config.items())
        keys << QString::fromStdString(k);
    QCOMPARE(keys, texts({"log", "inbounds", "outbounds", "routing"}));
    QCOMPARE(config["log"].dump(), Json({{"loglevel", "error"}}).dump());

    const Json& inbounds = config["inbounds"];
    // Only a and d get an inbound; b and c leave a gap in the numbers but no entry in the list.
    QCOMPARE(inbounds.size(), std::size_t(2));
    const Json first = {{"tag", "inbound_0"},
                        {"listen", "127.0.0.1"},
                        {"port", 20000},
                        {"protocol", "http"},
                        {"settings", {{"auth", "noauth"}, {"allowTransparent", false}}},
                        {"sniffing", {{"enabled", true}, {"destOverride", {"http", "tls"}}}}};
    QCOMPARE(inbounds[0].dump(), first.dump());
    QCOMPARE(inbounds[1]["tag"].dump(), Json("inbound_3").dump());
    QCOMPARE(inbounds[1]["port"].dump(), Json(20003).dump());

    // The two fixed outbounds come first and the probes follow in node order. The order matters to
    // the core, which sends traffic that no rule matches to the first outbound.
    const Json& outbounds = config["outbounds"];
    QCOMPARE(outbounds.size(), std::size_t(4));
    QCOMPARE(outbounds[0].dump(),
             Json({{"tag", "direct"}, {"protocol", "freedom"}, {"settings", {{"domainStrategy", "UseIP"}}}})
                 .dump());
    QCOMPARE(outbounds[1].dump(),
             Json({{"tag", "block"}, {"protocol", "blackhole"}, {"settings", Json::object()}}).dump());
    QCOMPARE(outbounds[2]["tag"].dump(), Json("proxy_0").dump());
    QCOMPARE(outbounds[3]["tag"].dump(), Json("proxy_3").dump());

    // Each rule ties an inbound to the outbound with the same number, so a request entering at
    // port 20003 leaves through proxy_3, the copy of node d's outbound.
    const Json expectedRouting = {
        {"domainStrategy", "AsIs"},
        {"rules",
         Json::array({{{"type", "field"}, {"inboundTag", {"inbound_0"}}, {"outboundTag", "proxy_0"}},
                      {{"type", "field"}, {"inboundTag", {"inbound_3"}}, {"outboundTag", "proxy_3"}}})}};
    QCOMPARE(config["routing"].dump(), expectedRouting.dump());

    // Retagging and clearing "mux" must happen on copies; otherwise the changed outbounds would
    // show up in the nodes' own configurations.
    for (std::size_t i = 0; i < nodes.size(); ++i)
        QCOMPARE(nodes[i].toJson().dump(), before[i].toJson().dump());
    // Another base moves every port with it.
    QCOMPARE(BatchNodeTester::buildBatchConfig(nodes, 30000)["inbounds"][1]["port"].dump(),
             Json(30003).dump());
}

// The bad rows break the path settings.vnext[0].users[0].id one level at a time, and each must
// give false instead of an exception.
void BatchNodeTesterTest::hasValidUuid_data() {
    QTest::addColumn<QString>("protocol"); // "-" for none
    QTest::addColumn<Json>("outbounds");
    QTest::addColumn<bool>("valid");

    const Json freedom = {{"tag", "direct"}, {"protocol", "freedom"}};
    const Json vless = {
        {"tag", "proxy"},
        {"protocol", "vless"},
        {"settings", {{"vnext", Json::array({{{"users", Json::array({{{"id", "bad"}}})}}})}}}};
    QTest::newRow("vmess good id") << QStringLiteral("vmess") << Json::array({vmessOut("proxy")}) << true;
    // The id "x" is bad, so false shows that the protocol was recognised despite its capitals; an
    // unrecognised one would pass as needing no id.
    QTest::newRow("protocol in capitals")
        << QStringLiteral("VMess") << Json::array({vmessOut("proxy", "x")}) << false;
    QTest::newRow("vmess bad id") << QStringLiteral("vmess") << Json::array({vmessOut("proxy", "not-a-uuid")})
                                  << false;
    // With no protocol on the node, the outbound's own "vless" decides that an id is required, and
    // "bad" then fails.
    QTest::newRow("vless bad id, protocol from the outbound")
        << QStringLiteral("-") << Json::array({vless}) << false;
    QTest::newRow("empty protocol, first outbound decides")
        << QStringLiteral("") << Json::array({vless}) << false;
    QTest::newRow("tagged outbound after freedom")
        << QStringLiteral("vmess") << Json::array({freedom, vmessOut("proxy")}) << true;
    // This differs from the choice of the probe: with no "proxy" tag, index 0 is read even when it
    // is freedom. It has no vnext, so the result is false although the vmess at index 1 has a good
    // id.
    QTest::newRow("no tag: the first outbound is read")
        << QStringLiteral("vmess") << Json::array({freedom, vmessOut("")}) << false;
    Json noVnext = vmessOut("proxy");
    noVnext["settings"].erase("vnext");
    QTest::newRow("missing vnext") << QStringLiteral("vmess") << Json::array({noVnext}) << false;
    Json emptyVnext = vmessOut("proxy");
    emptyVnext["settings"]["vnext"] = Json::array();
    QTest::newRow("empty vnext") << QStringLiteral("vmess") << Json::array({emptyVnext}) << false;
    Json noUsers = vmessOut("proxy");
    noUsers["settings"]["vnext"][0].erase("users");
    QTest::newRow("missing users") << QStringLiteral("vmess") << Json::array({noUsers}) << false;
    Json emptyUsers = vmessOut("proxy");
    emptyUsers["settings"]["vnext"][0]["users"] = Json::array();
    QTest::newRow("empty users") << QStringLiteral("vless") << Json::array({emptyUsers}) << false;
    Json noId = vmessOut("proxy");
    noId["settings"]["vnext"][0]["users"][0].erase("id");
    QTest::newRow("missing id") << QStringLiteral("vmess") << Json::array({noId}) << false;
    Json numberId = vmessOut("proxy");
    // A number cannot be read as a string without a JSON type error, so the type has to be checked
    // before the value.
    numberId["settings"]["vnext"][0]["users"][0]["id"] = 42;
    QTest::newRow("id not a text") << QStringLiteral("vmess") << Json::array({numberId}) << false;
    QTest::newRow("no outbounds") << QStringLiteral("vmess") << Json::array() << false;
    // The node's protocol settles this one: the only outbound is freedom, without any id, and the
    // node still passes.
    QTest::newRow("trojan needs no id") << QStringLiteral("trojan") << Json::array({freedom}) << true;
    QTest::newRow("first outbound shadowsocks")
        << QStringLiteral("-") << Json::array({{{"protocol", "shadowsocks"}}}) << true;
}

void BatchNodeTesterTest::hasValidUuid() {
    QFETCH(QString, protocol);
    QFETCH(Json, outbounds);
    QFETCH(bool, valid);
    std::optional<QString> p;
    // Keeps the two cases apart: "-" becomes an absent protocol, while an empty string is passed
    // on as a present but empty one.
    if (protocol != QLatin1String("-"))
        p = protocol;
    QCOMPARE(BatchNodeTester::hasValidUuid(nodeWith(QStringLiteral("n"), configWith(outbounds), p)), valid);
}

void BatchNodeTesterTest::measureTcpLatency() {
    auto calls = std::make_shared<QStringList>();
    CloudflareTestService::Environment env = EngineScope::loopback();
    env.connector = connectorFor({{QStringLiteral("127.0.0.1:1000"), 40},
                                  {QStringLiteral("127.0.0.2:2000"), 950},
                                  {QStringLiteral("127.0.0.4:4000"), 900}},
                                 calls);
    // The environment is shared by the whole engine, so the scope must live until the measurement
    // has been awaited; its end puts the previous one back.
    EngineScope scope(env);

    auto at = [](const char* id, const char* ip, int port) {
        // No configuration is given, because this step needs only the address and port.
        ServerNode n = nodeWith(QString::fromLatin1(id), std::nullopt);
        n.ip = QString::fromLatin1(ip);
        n.port = port;
        return n;
    };
    // shared1 and shared2 have the same endpoint but are not neighbours, so sharing one
    // measurement cannot depend on their being adjacent.
    const std::vector<ServerNode> nodes = {at("shared1", "127.0.0.1", 1000), at("slow", "127.0.0.2", 2000),
                                           at("shared2", "127.0.0.1", 1000), at("refused", "127.0.0.3", 3000),
                                           at("limit", "127.0.0.4", 4000)};
    QStringList reported;
    BatchNodeTester tester;
    const std::vector<ServerNode> measured =
        await(tester.measureTcpLatency(nodes, [&](const ServerNode& n, int latency) {
            reported << n.id + QLatin1Char('=') + QString::number(latency);
        }));

    // The limit is inclusive: 900 is kept, while 950 is turned into 999 just like a refused
    // connect. Reports come in the order of the input, whatever endpoints are shared.
    const QStringList expected = texts({"shared1=40", "slow=999", "shared2=40", "refused=999", "limit=900"});
    QCOMPARE(reported, expected);
    QCOMPARE(measured.size(), nodes.size());
    // The returned copies must carry what the callback was told; the part after "=" is the number,
    // so "slow=999" gives 999.
    for (std::size_t i = 0; i < measured.size(); ++i)
        QCOMPARE(measured[i].ping, expected[int(i)].section(QLatin1Char('='), 1).toInt());
    // The shared endpoint was measured once (its attempts), not once per node.
    QCOMPARE(calls->count(QStringLiteral("127.0.0.1:1000")), 3);
}

// Pins the order inside run: nodes that cannot be tested are reported first, then the core is
// looked for, and only after that may a configuration file be written.
void BatchNodeTesterTest::missingCoreMakesNoFile() {
    QTemporaryDir dir;
    const BatchNodeTester::Deps deps = withoutCore(dir);
    BatchNodeTester tester(deps);
    std::vector<ServerNode> nodes = {
        nodeWith(QStringLiteral("good"), configWith(Json::array({vmessOut("proxy")}))),
        nodeWith(QStringLiteral("none"), std::nullopt)};
    QStringList reported;
    try {
        await(tester.run(nodes, [&](const ServerNode& n, int latency) {
            reported << n.id + QLatin1Char('=') + QString::number(latency);
        }));
        QFAIL("a missing core must fail the test");
    } catch (const BatchTestError& e) {
        // Only the beginning is compared, because the rest of the message depends on the temporary
        // path.
        QVERIFY2(QString::fromUtf8(e.what()).startsWith(QStringLiteral("Xray executable not found at ")),
                 e.what());
    }
    // The node without configuration got its 999; the testable one kept its latency untold.
    QCOMPARE(reported, QStringList{QStringLiteral("none=999")});
    QVERIFY(!QDir(deps.configDir).exists() || QDir(deps.configDir).isEmpty());
    QVERIFY(tester.configFilePath().isEmpty());
}

void BatchNodeTesterTest::tooManyNodesRefusedUpFront() {
    QTemporaryDir dir;
    const BatchNodeTester::Deps deps = withoutCore(dir);
    BatchNodeTester::Timings t;
    // Seven testable nodes from here would need ports 65530 to 65536, one more than a port number
    // can hold.
    t.basePort = 65530;
    BatchNodeTester tester(deps, t);
    std::vector<ServerNode> nodes;
    for (int i = 0; i < 7; ++i)
        nodes.push_back(nodeWith(QString::number(i), configWith(Json::array({vmessOut("proxy")}))));
    // A node that would be reported as 999 at once if the run got past the port check, which makes
    // the count of results below meaningful.
    nodes.push_back(nodeWith(QStringLiteral("none"), std::nullopt));
    int results = 0;
    try {
        await(tester.run(nodes, [&](const ServerNode&, int) { ++results; }));
        QFAIL("ports above 65535 must be refused");
    } catch (const BatchTestError& e) {
        QVERIFY2(QString::fromUtf8(e.what()).contains(QStringLiteral("65536")), e.what());
    }
    QCOMPARE(results, 0); // nothing happened, not even the skipped node's 999

    // Six fit exactly (65530..65535).
    nodes.resize(6);
    BatchNodeTester fits(deps, t);
    try {
        // The empty function stands for a caller that wants no latencies. An error about the
        // missing core means that the port check was passed.
        await(fits.run(nodes, {}));
    } catch (const BatchTestError& e) {
        QVERIFY2(QString::fromUtf8(e.what()).startsWith(QStringLiteral("Xray executable not found")),
                 e.what());
    }
}

// When no node is left to test, run returns normally without asking for the core; the missing
// executable would otherwise end it with BatchTestError.
void BatchNodeTesterTest::noTestableNodes() {
    QTemporaryDir dir;
    const BatchNodeTester::Deps deps = withoutCore(dir);
    BatchNodeTester tester(deps);
    // The two nodes fall out for different reasons: one has no configuration, the other declares
    // vmess with an id that is not a UUID.
    const std::vector<ServerNode> nodes = {nodeWith(QStringLiteral("none"), std::nullopt),
                                           nodeWith(QStringLiteral("bad"),
                                                    configWith(Json::array({vmessOut("proxy", "bad")})),
                                                    QStringLiteral("vmess"))};
    QList<QPair<int, int>> progress;
    const std::vector<ServerNode> out =
        await(tester.run(nodes, {}, [&](int done, int total) { progress << qMakePair(done, total); }));
    QCOMPARE(out.size(), std::size_t(2));
    QCOMPARE(out[0].ping, 999);
    QCOMPARE(out[1].ping, 999);
    QCOMPARE(nodes[0].ping, 321); // copies: the caller's nodes are untouched
    // The skipped nodes are reported as one step from nothing to 2 of 2, not one by one.
    QCOMPARE(progress, (QList<QPair<int, int>>{{2, 2}}));
    // An empty list is no error either: the result is empty, again without a core.
    BatchNodeTester empty(deps);
    QVERIFY(await(empty.run({}, {})).empty());
}

void BatchNodeTesterTest::staleConfigFilesRemoved() {
    QTemporaryDir dir;
    // Two names fit the pattern; the others each miss one half of it, the prefix or the ".json"
    // ending, and must survive.
    for (const char* name :
         {"batch_config_1.json", "batch_config_1700000000000.json", "other.json", "batch_config_2.txt"}) {
        QFile f(dir.filePath(QString::fromLatin1(name)));
        QVERIFY(f.open(QIODevice::WriteOnly));
    }
    QCOMPARE(BatchNodeTester::removeStaleConfigFiles(dir.path()), 2);
    QCOMPARE(QDir(dir.path()).entryList(QDir::Files), texts({"batch_config_2.txt", "other.json"}));
    // A folder that does not exist counts as nothing to remove, so the clean-up can run before any
    // test has created it.
    QCOMPARE(BatchNodeTester::removeStaleConfigFiles(dir.filePath(QStringLiteral("absent"))), 0);
}

// Supplies an application object without a GUI, so the awaited tasks have an event loop and no
// display is needed.
QTEST_GUILESS_MAIN(BatchNodeTesterTest)
#include "tst_batch_node_tester.moc"
