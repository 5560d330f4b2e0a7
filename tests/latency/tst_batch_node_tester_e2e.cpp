// The real-connection test through the real core (the shim over Debian's v2ray) against real
// peers on loopback: good nodes of every protocol get a latency, every kind of bad node gets 999,
// the configuration file exists (owner-only) only while the test runs, and no core is left.
// Then the ways a test ends early: a cancel, a second test at once, a core that is missing, ends
// at once or dies, ignores SIGTERM, or is ended by the connection's own stop.
#include "core/preferences_store.h"
#include "engine/v2ray_service.h"
#include "latency/batch_test_global_state.h"
#include "latency/engine_scope.h"
#include "latency/literal_texts.h"
#include "nodes/node_config.h"
#include "nodes/share_link_url.h"
#include "platform/command_runner.h"
#include "platform/stand_in_command_runner.h"
#include "platform/started_processes.h"
#include "support/await.h"
#include "support/core_kit/core_kit.h"
#include "support/log_capture.h"
#include "support/loopback_targets/loopback_targets.h"
#include "support/peer_links.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QPointer>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>
#include <QUrl>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace tarnix;
using namespace tarnix::testkit;
using namespace tarnix::corekit;
using Json = nlohmann::ordered_json;

namespace {

const QString kUuid = QStringLiteral("5a0c5f0e-3b7d-4d57-9a43-6c1f8c2e7b10");
const QString kPassword = QStringLiteral("pw-Tarnix 1");
constexpr int kOldPing = 123;

QString b64(const QString& text) {
    return QString::fromLatin1(
        text.toUtf8().toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
}

QString vmessLink(const QString& host, quint16 port) {
    return vmessTcpLink(host, port, kUuid, "e2e");
}

ServerNode nodeFromLink(const QString& id, const QString& link) {
    const auto parsed = parseShareLink(link);
    ServerNode n;
    n.id = id;
    n.name = id;
    n.ip = parsed->address();
    n.port = int(parsed->port());
    n.ping = kOldPing;
    n.isCustom = true;
    n.protocol = parsed->protocolName() == QLatin1String("shadowsocks") ? QStringLiteral("ss")
                                                                        : parsed->protocolName();
    n.shareLink = link;
    n.v2rayConfig = await(buildNodeConfig(*parsed));
    return n;
}

bool coreGone(qint64 pid) {
    return pid > 0 && !platform::processIdentity(pid).has_value();
}

QStringList batchFiles() {
    return QDir(BatchNodeTester::defaultConfigDir())
        .entryList({QStringLiteral("batch_config_*.json")}, QDir::Files | QDir::Hidden);
}

// What one run did, as its observers saw it.
struct Observed {
    QHash<QString, int> delivered; // the sink: node id -> latency
    QStringList order;
    QList<BatchProgress> progress;
    std::optional<BatchTestRun::Outcome> outcome;
    QString failure;
    bool runningAtFailure = false;
    // Seen at the first latency handed on while the core ran.
    QString file;
    QFileDevice::Permissions fileMode;
    QFileDevice::Permissions dirMode;
    std::optional<QStringList> storedIds;
    qint64 corePid = 0;
    bool coreRegistered = false;
    QPointer<BatchTestRun> run;
};

// Another program on a local port: a plain listener, or one that lets others share the port
// (SO_REUSEPORT, as a core does), so that the kernel hands it part of the connections meant for
// whoever else binds there. Every connection it accepts is counted and answered 502.
class PortSquatter : public QObject {
public:
    bool listen(quint16 port, bool sharing) {
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        if (fd < 0)
            return false;
        const int on = 1;
        // As servers do: a port whose earlier connections are still closing can be taken.
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
        if (sharing)
            ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof(on));
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 || ::listen(fd, 16) != 0) {
            ::close(fd);
            return false;
        }
        if (!m_server.setSocketDescriptor(fd))
            return false;
        connect(&m_server, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket* s = m_server.nextPendingConnection()) {
                ++m_accepted;
                s->write("HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
                s->disconnectFromHost();
                connect(s, &QTcpSocket::disconnected, s, &QObject::deleteLater);
            }
        });
        return true;
    }
    int accepted() const { return m_accepted; }

private:
    QTcpServer m_server;
    int m_accepted = 0;
};

} // namespace

class BatchNodeTesterE2e : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void cleanup();
    void goodAndBadNodes();
    void cancelAfterFirstGroupThenTestAgain();
    void nodesTheCoreRefuses();
    void nodesReachedThroughTheCoreNeverFail();
    void coreFailures_data();
    void coreFailures();
    void portsHeldByOthers_data();
    void portsHeldByOthers();
    void coreIgnoringSigterm();
    void connectionStopEndsTheTest();

private:
    std::unique_ptr<BatchNodeTester> tester(const QString& corePath = {},
                                            BatchNodeTester::Timings timings = {});
    // Starts a test and follows it until it ends (bounded).
    BatchTestRun* start(std::vector<ServerNode> nodes, Observed& seen, std::unique_ptr<BatchNodeTester> t);
    void waitForEnd(Observed& seen);

    QTemporaryDir m_dir;
    std::unique_ptr<PreferencesStore> m_store;
    std::unique_ptr<BatchTestGlobalState> m_state;
    std::unique_ptr<HttpService> m_http;
    std::unique_ptr<EngineScope> m_engine;
    Generate204Server m_web;
    Generate204Server m_portalWeb;
    LoopbackTargets m_targets;
    std::unique_ptr<V2rayPeer> m_vmess, m_vless, m_trojan, m_socks;
    KitProcess m_portal;
    std::unique_ptr<SsServer> m_ss;
    QString m_shimCore;
    std::map<QString, ServerNode> m_nodes;
};

void BatchNodeTesterE2e::initTestCase() {
    QVERIFY(m_dir.isValid());
    QVERIFY(m_web.isListening() && m_portalWeb.isListening());
    m_portalWeb.setResponse(200, "portal page");
    m_store = std::make_unique<PreferencesStore>(m_dir.filePath(QStringLiteral("preferences.json")));
    m_state = std::make_unique<BatchTestGlobalState>(m_store.get());
    HttpService::Timings t;
    // The black-holed node waits for these twice; the program's 3 s would only slow the test.
    t.checkConnectTimeout = std::chrono::milliseconds(1500);
    t.checkReceiveTimeout = std::chrono::milliseconds(1500);
    m_http = std::make_unique<HttpService>(t, QUrl(m_web.url()));
    m_engine = std::make_unique<EngineScope>(EngineScope::loopback());
    QVERIFY(placeCore(m_dir.filePath(QStringLiteral("shim")), shimPath()));
    m_shimCore = m_dir.filePath(QStringLiteral("shim/xray/xray"));

    QString error;
    m_vmess = V2rayPeer::start(vmessInbound(kUuid), &error);
    QVERIFY2(m_vmess, qPrintable(error));
    m_vless = V2rayPeer::start(vlessInbound(kUuid), &error);
    QVERIFY2(m_vless, qPrintable(error));
    const Json trojan = {{"protocol", "trojan"},
                         {"settings", {{"clients", Json::array({{{"password", kPassword.toStdString()}}})}}},
                         {"streamSettings", {{"network", "tcp"}}}};
    m_trojan = V2rayPeer::start(trojan, &error);
    QVERIFY2(m_trojan, qPrintable(error));
    m_socks = V2rayPeer::start(socksInbound(), &error);
    QVERIFY2(m_socks, qPrintable(error));
    m_ss = SsServer::start(QStringLiteral("aes-256-gcm"), kPassword, &error);
    QVERIFY2(m_ss, qPrintable(error));
    // A peer like a captive portal: whatever is asked for, the portal page answers (200, a body).
    const quint16 portalPort = freePort();
    Json portalInbound = vmessInbound(kUuid);
    portalInbound["listen"] = "127.0.0.1";
    portalInbound["port"] = portalPort;
    const Json portal = {
        {"log", {{"loglevel", "warning"}}},
        {"inbounds", Json::array({portalInbound})},
        {"outbounds",
         Json::array({{{"protocol", "freedom"},
                       {"settings", {{"redirect", "127.0.0.1:" + std::to_string(m_portalWeb.port())}}}}})}};
    QFile portalFile(m_portal.workDir() + QStringLiteral("/portal.json"));
    QVERIFY(portalFile.open(QIODevice::WriteOnly));
    portalFile.write(QByteArray::fromStdString(portal.dump()));
    portalFile.close();
    QVERIFY2(m_portal.start(shimPath(), {QStringLiteral("run"), QStringLiteral("-c"), portalFile.fileName()},
                            std::nullopt, {}, &error),
             qPrintable(error));
    QVERIFY2(waitForPort(portalPort), m_portal.output().constData());

    const auto loop = QStringLiteral("127.0.0.1");
    const quint16 vmessPort = m_vmess->port();
    m_nodes[QStringLiteral("vmess")] =
        nodeFromLink(QStringLiteral("custom_vmess"), vmessLink(loop, vmessPort));
    m_nodes[QStringLiteral("vmess2")] =
        nodeFromLink(QStringLiteral("custom_vmess2"), vmessLink(loop, vmessPort));
    m_nodes[QStringLiteral("vless")] =
        nodeFromLink(QStringLiteral("custom_vless"),
                     QStringLiteral("vless://%1@127.0.0.1:%2?encryption=none&type=tcp#vless")
                         .arg(kUuid, QString::number(m_vless->port())));
    m_nodes[QStringLiteral("trojan")] = nodeFromLink(
        QStringLiteral("custom_trojan"),
        QStringLiteral("trojan://%1@127.0.0.1:%2?security=none&type=tcp#trojan")
            .arg(QString::fromLatin1(QUrl::toPercentEncoding(kPassword)), QString::number(m_trojan->port())));
    m_nodes[QStringLiteral("ss")] =
        nodeFromLink(QStringLiteral("custom_ss"), QStringLiteral("ss://%1@127.0.0.1:%2#ss")
                                                      .arg(b64(QStringLiteral("aes-256-gcm:") + kPassword),
                                                           QString::number(m_ss->port())));
    m_nodes[QStringLiteral("socks")] = nodeFromLink(
        QStringLiteral("custom_socks"), QStringLiteral("socks://127.0.0.1:%1#socks").arg(m_socks->port()));

    ServerNode none;
    none.id = QStringLiteral("custom_none");
    none.name = none.id;
    none.ip = loop;
    none.port = 1;
    none.ping = kOldPing;
    m_nodes[QStringLiteral("none")] = none;

    ServerNode badId = m_nodes[QStringLiteral("vless")];
    badId.id = QStringLiteral("custom_badid");
    badId.name = badId.id;
    for (Json& o : (*badId.v2rayConfig)["outbounds"]) {
        if (o.value("tag", "") == "proxy")
            o["settings"]["vnext"][0]["users"][0]["id"] = "not-a-uuid";
    }
    m_nodes[QStringLiteral("badid")] = badId;

    const Endpoint refused = m_targets.refused();
    QVERIFY(refused.isValid());
    m_nodes[QStringLiteral("refused")] =
        nodeFromLink(QStringLiteral("custom_refused"), vmessLink(refused.host, refused.port));
    const Endpoint hole = m_targets.blackHole();
    QVERIFY(hole.isValid());
    m_nodes[QStringLiteral("blackhole")] =
        nodeFromLink(QStringLiteral("custom_blackhole"), vmessLink(hole.host, hole.port));

    // The portal node: its outbound is the vmess peer's, but the peer's traffic ends at the portal.
    ServerNode portalNode = nodeFromLink(QStringLiteral("custom_portal"), vmessLink(loop, portalPort));
    m_nodes[QStringLiteral("portal")] = portalNode;
}

void BatchNodeTesterE2e::cleanup() {
    qunsetenv("TARNIX_FAKE_CORE_EXIT_AFTER_MS");
    qunsetenv("TARNIX_FAKE_CORE_EXIT_CODE");
    qunsetenv("TARNIX_FAKE_CORE_IGNORE_TERM");
    if (m_state->running()) {
        if (BatchTestRun* run = m_state->currentRun())
            await(run->stopTest());
    }
}

std::unique_ptr<BatchNodeTester> BatchNodeTesterE2e::tester(const QString& corePath,
                                                            BatchNodeTester::Timings timings) {
    BatchNodeTester::Deps deps;
    deps.http = m_http.get();
    deps.corePath = corePath.isEmpty() ? m_shimCore : corePath;
    return std::make_unique<BatchNodeTester>(deps, timings);
}

BatchTestRun* BatchNodeTesterE2e::start(std::vector<ServerNode> nodes, Observed& seen,
                                        std::unique_ptr<BatchNodeTester> t) {
    BatchNodeTester* raw = t.get();
    auto* state = m_state.get();
    auto* store = m_store.get();
    BatchTestRun* run = state->startTest(
        std::move(nodes),
        [&seen, raw, store](const QString& id, int latency) {
            seen.delivered.insert(id, latency);
            seen.order << id;
            if (seen.file.isEmpty() && raw->corePid() != 0) {
                seen.file = raw->configFilePath();
                seen.fileMode = QFileInfo(seen.file).permissions();
                seen.dirMode = QFileInfo(QFileInfo(seen.file).absolutePath()).permissions();
                seen.storedIds =
                    store->getStringList(QString::fromLatin1(BatchTestGlobalState::kProcessingIdsKey));
                seen.corePid = raw->corePid();
                seen.coreRegistered = platform::StartedProcesses::instance().contains(seen.corePid);
            }
        },
        std::move(t));
    if (!run)
        return nullptr;
    seen.run = run;
    seen.progress << state->progress().value();
    connect(&state->progress(), &ValueNotifierBase::changed, run,
            [&seen, state] { seen.progress << state->progress().value(); });
    connect(run, &BatchTestRun::failed, this, [&seen, state](const QString& error) {
        seen.failure = error;
        seen.runningAtFailure = state->running();
    });
    connect(run, &BatchTestRun::finished, this,
            [&seen](BatchTestRun::Outcome outcome) { seen.outcome = outcome; });
    return run;
}

void BatchNodeTesterE2e::waitForEnd(Observed& seen) {
    QTRY_VERIFY_WITH_TIMEOUT(seen.outcome.has_value(), 90000);
    QTRY_VERIFY(seen.run.isNull()); // gone, and with it what it reported into
    QVERIFY(!m_state->running());
    QVERIFY(!m_store->contains(QString::fromLatin1(BatchTestGlobalState::kProcessingIdsKey)));
    QCOMPARE(batchFiles(), QStringList());
    if (seen.corePid)
        QTRY_VERIFY(coreGone(seen.corePid));
}

void BatchNodeTesterE2e::goodAndBadNodes() {
    const QStringList names = texts({"vmess", "vmess2", "none", "vless", "trojan", "ss", "badid", "socks",
                                     "refused", "blackhole", "portal"});
    std::vector<ServerNode> nodes;
    QStringList ids;
    for (const QString& n : names) {
        nodes.push_back(m_nodes.at(n));
        ids << nodes.back().id;
    }
    Observed seen;
    BatchTestRun* run = start(nodes, seen, tester());
    QVERIFY(run);
    waitForEnd(seen);
    QCOMPARE(*seen.outcome, BatchTestRun::Outcome::Completed);

    const QStringList good = texts(
        {"custom_vmess", "custom_vless", "custom_trojan", "custom_ss", "custom_socks", "custom_vmess2"});
    QCOMPARE(seen.delivered.size(), names.size());
    for (const QString& id : ids) {
        const int latency = seen.delivered.value(id, -1);
        if (good.contains(id))
            QVERIFY2(latency >= 0 && latency <= 900,
                     qPrintable(id + QStringLiteral(": ") + QString::number(latency)));
        else
            QVERIFY2(latency == 999, qPrintable(id + QStringLiteral(": ") + QString::number(latency)));
    }
    // Two nodes on one address, checked in one group, share one measurement.
    QCOMPARE(seen.delivered.value(QStringLiteral("custom_vmess2")),
             seen.delivered.value(QStringLiteral("custom_vmess")));
    QVERIFY(m_portalWeb.hits() > 0); // the portal answered, and its 200 with a body did not count

    // While the core ran: the file owner-only in an owner-only folder, the ids stored, the core
    // registered where the platform's taskkill finds it.
    QVERIFY(!seen.file.isEmpty());
    QVERIFY(QFileInfo(seen.file).fileName().startsWith(QStringLiteral("batch_config_")));
    QCOMPARE(seen.fileMode & (QFileDevice::ReadGroup | QFileDevice::ReadOther | QFileDevice::WriteGroup |
                              QFileDevice::WriteOther),
             QFileDevice::Permissions());
    QVERIFY(seen.fileMode & QFileDevice::ReadOwner);
    QCOMPARE(seen.dirMode & (QFileDevice::ReadGroup | QFileDevice::ReadOther | QFileDevice::ExeGroup |
                             QFileDevice::ExeOther),
             QFileDevice::Permissions());
    QCOMPARE(seen.storedIds, std::optional<QStringList>(ids));
    QVERIFY(seen.coreRegistered);
    QVERIFY(!platform::StartedProcesses::instance().contains(seen.corePid));

    // Progress: 0/11 at the begin, the two skipped before the core, then by groups, 11/11 last.
    QVERIFY(seen.progress.size() >= 3);
    QCOMPARE(seen.progress.first(), (BatchProgress{0, 11}));
    QVERIFY(seen.progress.contains(BatchProgress{2, 11}));
    QCOMPARE(seen.progress.last(), (BatchProgress{11, 11}));
    for (const BatchProgress& p : seen.progress)
        QVERIFY2(QList<int>({0, 2, 5, 8, 11}).contains(p.done), qPrintable(QString::number(p.done)));
    // Latencies went on in bunches of more than five, the rest at the end.
    QCOMPARE(seen.order.size(), 11);
}

void BatchNodeTesterE2e::cancelAfterFirstGroupThenTestAgain() {
    std::vector<ServerNode> nodes;
    for (const char* n : {"vmess", "vless", "trojan", "ss", "socks", "vmess2"})
        nodes.push_back(m_nodes.at(QString::fromLatin1(n)));
    Observed seen;
    BatchTestRun* run = start(nodes, seen, tester());
    QVERIFY(run);
    bool stopped = false;
    bool endedBeforeStopReturned = false;
    QPointer<BatchTestRun> guard(run);
    connect(&m_state->progress(), &ValueNotifierBase::changed, run, [&] {
        if (stopped || m_state->progress().value().done < 3 || !guard)
            return;
        stopped = true;
        // Detached: completes once the clean-up is done and the state has ended.
        [](QPointer<BatchTestRun> r, bool* ended, BatchTestGlobalState* state) -> QCoro::Task<void> {
            auto stopping = r->stopTest();
            co_await stopping;
            *ended = !state->running();
        }(guard, &endedBeforeStopReturned, m_state.get());
    });
    waitForEnd(seen);
    QVERIFY(stopped);
    QCOMPARE(*seen.outcome, BatchTestRun::Outcome::Cancelled);
    QTRY_VERIFY(endedBeforeStopReturned);
    // The first group has its values; the later nodes were never told anything.
    for (const char* id : {"custom_vmess", "custom_vless", "custom_trojan"})
        QVERIFY2(seen.delivered.value(QString::fromLatin1(id), -1) <= 900 &&
                     seen.delivered.value(QString::fromLatin1(id), -1) >= 0,
                 id);
    for (const char* id : {"custom_ss", "custom_socks", "custom_vmess2"})
        QVERIFY2(!seen.delivered.contains(QString::fromLatin1(id)), id);

    // At once a second test: its own ports, flag and file; nothing of the first is in its way.
    Observed again;
    QVERIFY(start(nodes, again, tester()));
    waitForEnd(again);
    QCOMPARE(*again.outcome, BatchTestRun::Outcome::Completed);
    QCOMPARE(again.delivered.size(), 6);
    for (auto it = again.delivered.cbegin(); it != again.delivered.cend(); ++it)
        QVERIFY2(it.value() >= 0 && it.value() <= 900, qPrintable(it.key()));
    QVERIFY(again.file != seen.file);
}

// One node the core cannot load makes it refuse the whole configuration: that node is found and
// fails with the core's reason in the log, and the others are still measured through the core.
void BatchNodeTesterE2e::nodesTheCoreRefuses() {
    const auto loop = QStringLiteral("127.0.0.1");
    // hysteria2 is beyond v2ray; REALITY and the vision flow are refused by the shim as Xray refuses
    // a node it cannot load. Both point at the live vless peer, so only the refusal can fail them.
    const ServerNode hy2 = nodeFromLink(
        QStringLiteral("custom_hy2"),
        QStringLiteral("hysteria2://pw@%1:%2?sni=s.example#hy2").arg(loop, QString::number(m_vless->port())));
    const ServerNode reality = nodeFromLink(
        QStringLiteral("custom_reality"),
        QStringLiteral("vless://%1@%2:%3?encryption=none&flow=xtls-rprx-vision&security=reality&"
                       "sni=s.example&fp=chrome&pbk=SbVKOEMjK0sIlbwg4akyBg5mL5KZwwB-ed4eEE7YnRc&sid=ab12&"
                       "type=tcp#reality")
            .arg(kUuid, loop, QString::number(m_vless->port())));
    std::vector<ServerNode> nodes = {
        m_nodes.at(QStringLiteral("vmess")),  hy2,     m_nodes.at(QStringLiteral("vless")),
        m_nodes.at(QStringLiteral("trojan")), reality, m_nodes.at(QStringLiteral("ss"))};
    LogCapture logs;
    Observed seen;
    QVERIFY(start(nodes, seen, tester()));
    waitForEnd(seen);
    QCOMPARE(*seen.outcome, BatchTestRun::Outcome::Completed);
    QCOMPARE(seen.delivered.size(), int(nodes.size()));
    for (const char* id : {"custom_hy2", "custom_reality"})
        QCOMPARE(seen.delivered.value(QString::fromLatin1(id), -1), 999);
    for (const char* id : {"custom_vmess", "custom_vless", "custom_trojan", "custom_ss"}) {
        const int latency = seen.delivered.value(QString::fromLatin1(id), -1);
        QVERIFY2(latency >= 0 && latency <= 900,
                 qPrintable(QString::fromLatin1(id) + QLatin1Char(' ') + QString::number(latency)));
    }
    const QString log = logs.entries().join(QLatin1Char('\n'));
    const QStringList refusals = logs.entries().filter(QStringLiteral("核心无法加载节点"));
    QCOMPARE(refusals.size(), 2);
    QVERIFY2(refusals.filter(QStringLiteral("custom_hy2")).size() == 1, qPrintable(log));
    QVERIFY2(refusals.filter(QStringLiteral("custom_reality")).size() == 1, qPrintable(log));
    QVERIFY2(refusals.filter(QStringLiteral("custom_hy2")).first().contains(QStringLiteral("hysteria")),
             qPrintable(log));
    QVERIFY2(refusals.filter(QStringLiteral("custom_reality")).first().contains(QStringLiteral("REALITY")),
             qPrintable(log));
}

// With the program's own connect floor: a loopback node is measured, and a node whose listed
// address does not answer a direct connect, though the core reaches it, keeps the time of that
// request instead of being written back as failed.
void BatchNodeTesterE2e::nodesReachedThroughTheCoreNeverFail() {
    EngineScope defaultFloor(EngineScope::loopbackWithDefaultFloor());
    ServerNode listedElsewhere = m_nodes.at(QStringLiteral("vmess"));
    listedElsewhere.id = QStringLiteral("custom_listed_elsewhere");
    listedElsewhere.name = listedElsewhere.id;
    const Endpoint refused = m_targets.refused();
    QVERIFY(refused.isValid());
    listedElsewhere.ip = refused.host;
    listedElsewhere.port = refused.port;
    Observed seen;
    QVERIFY(start({m_nodes.at(QStringLiteral("vmess")), listedElsewhere}, seen, tester()));
    waitForEnd(seen);
    QCOMPARE(*seen.outcome, BatchTestRun::Outcome::Completed);
    QCOMPARE(seen.delivered.size(), 2);
    const int direct = seen.delivered.value(QStringLiteral("custom_vmess"), -1);
    QVERIFY2(direct >= 0 && direct < 30, qPrintable(QString::number(direct)));
    const int throughCore = seen.delivered.value(QStringLiteral("custom_listed_elsewhere"), -1);
    QVERIFY2(throughCore >= 1 && throughCore < 999, qPrintable(QString::number(throughCore)));
}

void BatchNodeTesterE2e::coreFailures_data() {
    QTest::addColumn<QString>("core"); // "missing", "fake"
    QTest::addColumn<QStringList>("env");
    QTest::addColumn<QString>("reason");
    QTest::newRow("missing core") << QStringLiteral("missing") << QStringList()
                                  << QStringLiteral("Xray executable not found at ");
    QTest::newRow("core ends at once") << QStringLiteral("fake")
                                       << QStringList{QStringLiteral("TARNIX_FAKE_CORE_EXIT_AFTER_MS=0"),
                                                      QStringLiteral("TARNIX_FAKE_CORE_EXIT_CODE=23")}
                                       << QStringLiteral("Xray exited right after its start (ExitCode: 23)");
    QTest::newRow("core dies in the warm-up")
        << QStringLiteral("fake")
        << QStringList{QStringLiteral("TARNIX_FAKE_CORE_EXIT_AFTER_MS=1500"),
                       QStringLiteral("TARNIX_FAKE_CORE_EXIT_CODE=7")}
        << QStringLiteral("Xray ended during the test (ExitCode: 7)");
}

void BatchNodeTesterE2e::coreFailures() {
    QFETCH(QString, core);
    QFETCH(QStringList, env);
    QFETCH(QString, reason);
    QString path = m_dir.filePath(QStringLiteral("absent/xray/xray"));
    if (core == QLatin1String("fake")) {
        QVERIFY(placeCore(m_dir.filePath(QStringLiteral("fake")), fakeCorePath()));
        path = m_dir.filePath(QStringLiteral("fake/xray/xray"));
    }
    for (const QString& e : env)
        qputenv(e.section(QLatin1Char('='), 0, 0).toLatin1().constData(),
                e.section(QLatin1Char('='), 1).toLatin1());
    std::vector<ServerNode> nodes = {m_nodes.at(QStringLiteral("vmess")), m_nodes.at(QStringLiteral("none")),
                                     m_nodes.at(QStringLiteral("vless"))};
    Observed seen;
    QVERIFY(start(nodes, seen, tester(path)));
    waitForEnd(seen);
    QCOMPARE(*seen.outcome, BatchTestRun::Outcome::Failed);
    QVERIFY2(seen.failure.startsWith(reason), qPrintable(seen.failure));
    QVERIFY(seen.runningAtFailure);
    // Only the node without configuration was told anything; the others keep their latency.
    QCOMPARE(seen.delivered.keys(), QList<QString>{QStringLiteral("custom_none")});
    QCOMPARE(seen.delivered.value(QStringLiteral("custom_none")), 999);
}

void BatchNodeTesterE2e::portsHeldByOthers_data() {
    QTest::addColumn<int>("basePort");
    QTest::addColumn<QList<int>>("held");
    QTest::addColumn<bool>("sharing");
    QTest::addColumn<bool>("completes");
    // The first node's port: the core could not listen there at all.
    QTest::newRow("listener on 20000") << 20000 << QList<int>{20000} << false << true;
    // Shared ports: the core binds beside them, and the kernel splits the probes between the two.
    QTest::newRow("sharing listeners on 20001-20005")
        << 20000 << QList<int>{20001, 20002, 20003, 20004, 20005} << true << true;
    // Every port up to the last one is held: the test cannot be carried out.
    QTest::newRow("no port left") << 65530 << QList<int>{65530, 65531, 65532, 65533, 65534, 65535} << false
                                  << false;
}

// Ports that another program holds are left to it: each node whose own port 20000 + i is held is
// given a free one, so the results are those of a run with the ports free and the other program
// sees none of the probes. When no port can be had, the run fails naming the ports, and no node
// is charged.
void BatchNodeTesterE2e::portsHeldByOthers() {
    QFETCH(int, basePort);
    QFETCH(QList<int>, held);
    QFETCH(bool, sharing);
    QFETCH(bool, completes);
    std::vector<std::unique_ptr<PortSquatter>> others;
    for (int port : held) {
        others.push_back(std::make_unique<PortSquatter>());
        QVERIFY2(others.back()->listen(quint16(port), sharing), qPrintable(QString::number(port)));
    }
    const QStringList good = texts({"vmess", "vmess2", "vless", "trojan", "ss", "socks"});
    std::vector<ServerNode> nodes;
    for (const QString& n : good)
        nodes.push_back(m_nodes.at(n));
    BatchNodeTester::Timings timings;
    timings.basePort = basePort;
    Observed seen;
    QVERIFY(start(nodes, seen, tester({}, timings)));
    waitForEnd(seen);
    for (const auto& other : others)
        QCOMPARE(other->accepted(), 0);
    if (!completes) {
        QCOMPARE(*seen.outcome, BatchTestRun::Outcome::Failed);
        QVERIFY(seen.delivered.isEmpty()); // no node charged, no latency stored
        QVERIFY2(seen.failure.contains(QStringLiteral("65530, 65531, 65532, 65533, 65534, 65535")),
                 qPrintable(seen.failure));
        return;
    }
    QCOMPARE(*seen.outcome, BatchTestRun::Outcome::Completed);
    QCOMPARE(seen.delivered.size(), int(nodes.size()));
    for (const ServerNode& n : nodes) {
        const int latency = seen.delivered.value(n.id, -1);
        QVERIFY2(latency >= 0 && latency <= 900,
                 qPrintable(n.id + QStringLiteral(": ") + QString::number(latency)));
    }
}

void BatchNodeTesterE2e::coreIgnoringSigterm() {
    QVERIFY(placeCore(m_dir.filePath(QStringLiteral("stubborn")), fakeCorePath()));
    qputenv("TARNIX_FAKE_CORE_IGNORE_TERM", "1");
    LogCapture logs;
    auto t = tester(m_dir.filePath(QStringLiteral("stubborn/xray/xray")));
    BatchNodeTester* raw = t.get();
    Observed seen;
    QVERIFY(start({m_nodes.at(QStringLiteral("vmess"))}, seen, std::move(t)));
    QTRY_VERIFY_WITH_TIMEOUT(raw->corePid() != 0, 10000);
    const qint64 pid = raw->corePid();
    QElapsedTimer clock;
    clock.start();
    waitForEnd(seen);
    QVERIFY(coreGone(pid));
    qInfo("test with a core that ignores SIGTERM ended after %lld ms", qint64(clock.elapsed()));
    // The fake core proxies nothing: the node failed its check, and the test still completed.
    QCOMPARE(*seen.outcome, BatchTestRun::Outcome::Completed);
    QCOMPARE(seen.delivered.value(QStringLiteral("custom_vmess")), 999);
    // Ended by the platform's taskkill of its pid, not by the last resort.
    auto* standIn = dynamic_cast<platform::StandInCommandRunner*>(&platform::defaultCommandRunner());
    QVERIFY(standIn);
    QCOMPARE(standIn->log().count("taskkill", {"/F", "/T", "/PID", std::to_string(pid)}), 1);
    QVERIFY(!logs.entries().join(QLatin1Char('\n')).contains(QStringLiteral("强制结束")));
}

void BatchNodeTesterE2e::connectionStopEndsTheTest() {
    V2RayService connection(
        V2RayDeps{m_store.get(), nullptr, nullptr, nullptr, nullptr, nullptr, m_shimCore, {}});
    auto t = tester();
    BatchNodeTester* raw = t.get();
    Observed seen;
    std::vector<ServerNode> nodes = {m_nodes.at(QStringLiteral("vmess")), m_nodes.at(QStringLiteral("vless")),
                                     m_nodes.at(QStringLiteral("trojan")), m_nodes.at(QStringLiteral("ss"))};
    QVERIFY(start(nodes, seen, std::move(t)));
    QTRY_VERIFY_WITH_TIMEOUT(raw->corePid() != 0, 10000);
    const qint64 pid = raw->corePid();
    QTest::qWait(1000); // past the start watch, into the warm-up
    // A disconnect ends every core of the program ("taskkill /F /IM xray.exe"), this one too.
    await(connection.stop());
    waitForEnd(seen);
    QVERIFY(coreGone(pid));
    QCOMPARE(*seen.outcome, BatchTestRun::Outcome::Failed);
    QVERIFY2(seen.failure.startsWith(QStringLiteral("Xray ended during the test")), qPrintable(seen.failure));
    QVERIFY(seen.delivered.isEmpty()); // nothing checked: every node keeps its latency
}

QTEST_GUILESS_MAIN(BatchNodeTesterE2e)
#include "tst_batch_node_tester_e2e.moc"
