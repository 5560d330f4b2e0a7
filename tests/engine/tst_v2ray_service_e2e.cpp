// The core process end to end: the real core through the shim, v2ray and ss-server peers, the
// /generate_204 server, on the fixed local ports 7898/7899 and the statistics port 10085.
#include "core/app_logger.h"
#include "core/http_service.h"
#include "core/preferences_store.h"
#include "engine/core_network.h"
#include "engine/v2ray_service.h"
#include "nodes/config_template.h"
#include "platform/command_runner.h"
#include "platform/stand_in_command_runner.h"
#include "platform/stand_in_dns_cache.h"
#include "platform/started_processes.h"
#include "support/await.h"
#include "support/core_kit/core_kit.h"
#include "support/engine_test_support.h"
#include "support/log_capture.h"

#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTest>
#include <csignal>
#include <qcoro/qcoronetworkreply.h>
#include <qcoro/qcorotask.h>

using namespace tarnix;
using namespace tarnix::testkit;
namespace kit = tarnix::corekit;

namespace {

const QString peerUuid = QStringLiteral("5f0c1b2a-3d4e-4f60-8a9b-0c1d2e3f4a5b");

std::vector<V2RayConnectionState> statesOf(const QSignalSpy& spy) {
    std::vector<V2RayConnectionState> states;
    for (const auto& args : spy) {
        const auto s = args.at(0).value<V2RayStatus>().state;
        if (states.empty() || states.back() != s)
            states.push_back(s);
    }
    return states;
}

bool pidAlive(qint64 pid) {
    return pid > 0 && ::kill(static_cast<pid_t>(pid), 0) == 0;
}

std::vector<std::int64_t> startedCores() {
    return platform::StartedProcesses::instance().pidsOf("xray.exe");
}

// GET through the core's HTTP inbound; the status, or 0 without an answer.
QCoro::Task<int> getThroughCore(QUrl url) {
    QNetworkAccessManager client;
    client.setProxy(QNetworkProxy(QNetworkProxy::HttpProxy, QStringLiteral("127.0.0.1"), 7899));
    QNetworkRequest request(url);
    request.setTransferTimeout(10000);
    std::unique_ptr<QNetworkReply> reply(client.get(request));
    auto waiting = qCoro(reply.get());
    co_await waiting.waitForFinished(std::chrono::milliseconds(15000));
    co_return reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
}

// A node of the custom road: the template with this outbound as its "proxy".
Json nodeConfig(const Json& outbound) {
    Json config = testkit::await(ConfigTemplate::load());
    config["outbounds"][0] = outbound;
    return config;
}

} // namespace

class TestCoreProcess : public QObject {
    Q_OBJECT

    kit::Generate204Server m_web;
    QTemporaryDir m_dir;
    std::unique_ptr<PreferencesStore> m_store;
    std::unique_ptr<HttpService> m_http;
    std::unique_ptr<CoreNetwork> m_network;
    platform::StandInDnsCache m_dns;
    StaticGroups m_groups;
    std::unique_ptr<V2RayService> m_service;
    std::unique_ptr<QSignalSpy> m_spy;
    int m_exitCalls = 0;

    // programStopChecks: the program's two exit checks 1 s apart before SIGKILL, for the row about
    // them; the others end a core that leaves at SIGTERM, and check more often.
    V2RayService::Timings timings(bool programStopChecks) const {
        V2RayService::Timings t;
        t.restartPause = std::chrono::milliseconds(200);
        t.portSettle = std::chrono::milliseconds(1000);
        t.readySettle = std::chrono::milliseconds(200);
        t.durationTick = std::chrono::milliseconds(200);
        t.statsFirstDelay = std::chrono::milliseconds(500);
        t.statsInterval = std::chrono::milliseconds(1000);
        if (!programStopChecks) {
            t.stopCheckInterval = std::chrono::milliseconds(250);
            t.stopExitWait = std::chrono::milliseconds(250);
        }
        return t;
    }

    void makeService(QString corePath = kit::shimPath(), bool programStopChecks = false) {
        m_spy.reset();
        m_service.reset();
        V2RayService::Deps deps;
        deps.store = m_store.get();
        deps.groups = &m_groups;
        deps.network = m_network.get();
        deps.dns = &m_dns;
        deps.corePath = corePath;
        m_service = std::make_unique<V2RayService>(deps, timings(programStopChecks));
        m_spy = std::make_unique<QSignalSpy>(m_service.get(), &V2RayService::statusChanged);
        m_exitCalls = 0;
        connect(m_service.get(), &V2RayService::coreExited, this, [this] { ++m_exitCalls; });
    }

    bool startStandard(quint16 peerPort) {
        return testkit::await(
            m_service->startStandard(false, QStringLiteral("127.0.0.1"), QStringLiteral("node"), peerPort));
    }

    void vlessGroup() {
        m_groups.groups = {
            Json{{"serverName", "peer.test"}, {"uuid", peerUuid.toStdString()}, {"path", "/tunnel"}}};
    }

    std::unique_ptr<kit::V2rayPeer> vlessPeer() {
        Json inbound = kit::vlessInbound(peerUuid);
        inbound["streamSettings"] = Json{{"network", "ws"}, {"wsSettings", {{"path", "/tunnel"}}}};
        QString error;
        auto peer = kit::V2rayPeer::start(inbound, &error);
        if (!peer)
            qWarning("peer: %s", qPrintable(error));
        return peer;
    }

    // Nothing of a start is left: no core of ours, both local ports free.
    void verifyNothingRunning() {
        QTRY_VERIFY_WITH_TIMEOUT(startedCores().empty(), 5000);
        QVERIFY(!m_service->isRunning());
        QTRY_VERIFY_WITH_TIMEOUT(!kit::isListening(7898) && !kit::isListening(7899), 5000);
    }

private Q_SLOTS:
    void initTestCase() {
        QVERIFY(m_web.isListening());
        m_store = std::make_unique<PreferencesStore>(m_dir.filePath(QStringLiteral("prefs.json")));
        m_http = std::make_unique<HttpService>(HttpService::Timings{}, QUrl(m_web.url()));
        m_network = makeCoreNetwork(*m_http);
    }
    void init() {
        m_groups.groups.clear();
        m_web.setResponse(204);
        makeService();
    }
    void cleanup() {
        if (m_service)
            testkit::await(m_service->stop());
        m_spy.reset();
        m_service.reset();
    }

    // Standard road: connecting then connected, a request through 7899 reaches the far side, the
    // duration ticks, the totals rise after traffic, and the stop ends the core.
    void standardRoadConnects() {
        auto peer = vlessPeer();
        QVERIFY(peer);
        vlessGroup();
        const int flushesBefore = m_dns.flushCount();
        auto& runner = dynamic_cast<platform::StandInCommandRunner&>(platform::defaultCommandRunner());
        const int taskkillsBefore = runner.log().count("taskkill", {"/F", "/IM", "xray.exe"});

        QVERIFY(startStandard(peer->port()));
        QVERIFY(m_service->isRunning());
        QCOMPARE(statesOf(*m_spy),
                 (std::vector{V2RayConnectionState::connecting, V2RayConnectionState::connected}));
        QCOMPARE(m_dns.flushCount(), flushesBefore + 1);
        const auto cores = startedCores();
        QCOMPARE(cores.size(), std::size_t(1));
        QVERIFY(pidAlive(cores.front()));

        const int hitsBefore = m_web.hits();
        QCOMPARE(testkit::await(getThroughCore(QUrl(m_web.url()))), 204);
        QCOMPARE(m_web.hits(), hitsBefore + 1);
        QVERIFY(peer->output().contains("accepted"));

        QTRY_VERIFY_WITH_TIMEOUT(m_service->lastStatus().duration != QStringLiteral("00:00:00"), 5000);
        QTRY_VERIFY_WITH_TIMEOUT(
            m_service->lastStatus().uploadTotal > 0 && m_service->lastStatus().downloadTotal > 0, 10000);
        QVERIFY(m_service->lastStatus().state == V2RayConnectionState::connected);

        testkit::await(m_service->stop());
        QVERIFY(m_service->lastStatus().state == V2RayConnectionState::disconnected);
        QVERIFY(m_service->lastStatus().uploadTotal == 0);
        QTRY_VERIFY_WITH_TIMEOUT(!pidAlive(cores.front()), 5000);
        verifyNothingRunning();
        QCOMPARE(m_dns.flushCount(), flushesBefore + 2);
        QCOMPARE(runner.log().count("taskkill", {"/F", "/IM", "xray.exe"}), taskkillsBefore + 1);
        QTRY_COMPARE(m_exitCalls, 1); // the stop's own exit reaches the callback too
    }

    // Custom road: the node's own shadowsocks configuration against ss-server.
    void customRoadConnects() {
        QString error;
        auto ss = kit::SsServer::start(QStringLiteral("aes-256-gcm"), QStringLiteral("s3cret-pass"), &error);
        QVERIFY2(ss, qPrintable(error));
        const Json outbound = {{"tag", "proxy"},
                               {"protocol", "shadowsocks"},
                               {"settings",
                                {{"servers", Json::array({{{"address", "127.0.0.1"},
                                                           {"port", ss->port()},
                                                           {"password", "s3cret-pass"},
                                                           {"method", "aes-256-gcm"},
                                                           {"ota", false},
                                                           {"level", 0}}})}}},
                               {"mux", {{"enabled", false}, {"concurrency", -1}}}};
        testkit::LogCapture capture;
        const bool ok = testkit::await(m_service->startWithCustomConfig(false, nodeConfig(outbound)));
        const QStringList log = capture.entries();
        QVERIFY(ok);
        QCOMPARE(m_service->apiPort(), std::optional<int>(10085));
        QCOMPARE(testkit::await(getThroughCore(QUrl(m_web.url()))), 204);
        // The configuration is logged, but never with the node's password.
        QVERIFY(std::any_of(log.begin(), log.end(),
                            [](const QString& l) { return l.contains(QStringLiteral("配置内容: ")); }));
        QVERIFY(std::none_of(log.begin(), log.end(),
                             [](const QString& l) { return l.contains(QStringLiteral("s3cret-pass")); }));
        testkit::await(m_service->stop());
        verifyNothingRunning();
    }

    // Every way a start fails ends the same: false, error then disconnected, nothing left running.
    void failedStarts_data() {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("logLine");
        QTest::newRow("core rejects its configuration") << "badConfig"
                                                        << "ERROR [V2RayService] V2Ray SOCKS端口未监听";
        QTest::newRow("remote check fails") << "peerDown"
                                            << "ERROR [V2RayService] 远程连接测试失败";
        QTest::newRow("check answers 200 with a body") << "bodyAnswer"
                                                       << "ERROR [V2RayService] 远程连接测试失败";
        QTest::newRow("port 7898 taken") << "socksTaken"
                                         << "ERROR [V2RayService] 端口已被占用";
        QTest::newRow("port 7899 taken") << "httpTaken"
                                         << "ERROR [V2RayService] 端口已被占用";
        QTest::newRow("missing core") << "noCore"
                                      << "ERROR [V2RayService] V2Ray可执行文件未找到: ";
        QTest::newRow("HTTP inbound never listens") << "socksOnly"
                                                    << "ERROR [V2RayService] V2Ray HTTP端口未监听";
    }
    void failedStarts() {
        QFETCH(QString, kind);
        QFETCH(QString, logLine);
        std::unique_ptr<kit::V2rayPeer> peer;
        QTcpServer blocker;
        if (kind == QStringLiteral("noCore")) {
            makeService(m_dir.filePath(QStringLiteral("xray/xray")));
            logLine += m_dir.filePath(QStringLiteral("xray/xray"));
        }
        if (kind == QStringLiteral("socksOnly")) {
            qputenv("TARNIX_FAKE_CORE_LISTEN", "7898");
            makeService(kit::fakeCorePath());
        }
        if (kind == QStringLiteral("socksTaken"))
            QVERIFY(blocker.listen(QHostAddress::LocalHost, 7898));
        if (kind == QStringLiteral("httpTaken"))
            QVERIFY(blocker.listen(QHostAddress::LocalHost, 7899));
        if (kind == QStringLiteral("bodyAnswer"))
            m_web.setResponse(200, "not empty");
        quint16 peerPort = kit::freePort(); // nothing listens there unless a peer starts
        if (kind == QStringLiteral("bodyAnswer")) {
            peer = vlessPeer();
            QVERIFY(peer);
            peerPort = peer->port();
        }
        vlessGroup();

        testkit::LogCapture capture;
        bool ok = true;
        if (kind == QStringLiteral("badConfig")) {
            Json config = nodeConfig(
                Json{{"tag", "proxy"}, {"protocol", "no-such-protocol"}, {"settings", Json::object()}});
            ok = testkit::await(m_service->startWithCustomConfig(false, config));
        } else {
            ok = startStandard(peerPort);
        }
        const QStringList log = capture.entries();
        qunsetenv("TARNIX_FAKE_CORE_LISTEN");

        QVERIFY(!ok);
        QVERIFY2(log.contains(logLine) ||
                     std::any_of(log.begin(), log.end(), [&](const QString& l) { return l == logLine; }),
                 qPrintable(logLine));
        // connecting, then error, ending disconnected; a core that ends by itself during the start
        // also shows its own disconnected before the error.
        auto states = statesOf(*m_spy);
        if (kind == QStringLiteral("badConfig") && states.size() == 4 &&
            states[1] == V2RayConnectionState::disconnected)
            states.erase(states.begin() + 1);
        QCOMPARE(states, (std::vector{V2RayConnectionState::connecting, V2RayConnectionState::error,
                                      V2RayConnectionState::disconnected}));
        QVERIFY(m_service->lastStatus().state == V2RayConnectionState::disconnected);
        if (kind.endsWith(QStringLiteral("Taken")) || kind == QStringLiteral("noCore")) {
            // Refused before any process started.
            QVERIFY(!log.contains(QStringLiteral("INFO [V2RayService] 使用stdin启动V2Ray进程: ") +
                                  m_service->corePath()));
            QVERIFY(log.contains(QStringLiteral("ERROR [V2RayService] Windows启动失败")));
        }
        blocker.close();
        verifyNothingRunning();
    }

    // The two settles of a start last their whole time, over 20 starts: the one between the launch
    // and the port probes, and the one between the probes and the remote check, measured between the
    // log lines that frame them. 1050 ms is an interval that a coarse timer rounds to a 50 ms mark
    // and so may end up to 5 % early about every second time. The core is the fake one, which
    // listens on both ports; the check through it ends the start, which does not matter here.
    void settlesLastTheirWholeTime() {
        qputenv("TARNIX_FAKE_CORE_LISTEN", "7898,7899");
        HttpService::Timings quick;
        quick.checkConnectTimeout = std::chrono::milliseconds(300);
        quick.checkReceiveTimeout = std::chrono::milliseconds(300);
        HttpService http(quick, QUrl(m_web.url()));
        const std::unique_ptr<CoreNetwork> network = makeCoreNetwork(http);
        V2RayService::Deps deps;
        deps.store = m_store.get();
        deps.groups = &m_groups;
        deps.network = network.get();
        deps.dns = &m_dns;
        deps.corePath = kit::fakeCorePath();
        V2RayService::Timings t = timings(false);
        t.portSettle = std::chrono::milliseconds(1050);
        t.readySettle = std::chrono::milliseconds(1050);
        V2RayService service(deps, t);
        vlessGroup();
        testkit::LogCapture capture;
        for (int start = 0; start < 20; ++start) {
            (void)testkit::await(service.startStandard(false, QStringLiteral("127.0.0.1"),
                                                       QStringLiteral("node"), kit::freePort()));
            QTRY_VERIFY_WITH_TIMEOUT(!kit::isListening(7898) && !kit::isListening(7899), 5000);
        }
        qunsetenv("TARNIX_FAKE_CORE_LISTEN");
        const QList<qint64> launched = capture.timesOf(QStringLiteral("使用stdin启动V2Ray进程"));
        const QList<qint64> listening = capture.timesOf(QStringLiteral("V2Ray端口已监听"));
        const QList<qint64> checking = capture.timesOf(QStringLiteral("开始测试远程连接..."));
        QCOMPARE(launched.size(), 20);
        QCOMPARE(listening.size(), 20);
        QCOMPARE(checking.size(), 20);
        for (int i = 0; i < 20; ++i) {
            QVERIFY2(listening[i] - launched[i] >= 1050,
                     qPrintable(QStringLiteral("port settle %1 ms").arg(listening[i] - launched[i])));
            QVERIFY2(checking[i] - listening[i] >= 1050,
                     qPrintable(QStringLiteral("ready settle %1 ms").arg(checking[i] - listening[i])));
        }
    }

    // A core that ignores SIGTERM gets SIGKILL after the two exit checks.
    void coreIgnoringTermIsKilled() {
        qputenv("TARNIX_FAKE_CORE_IGNORE_TERM", "1");
        qputenv("TARNIX_FAKE_CORE_LISTEN", "7898,7899");
        makeService(kit::fakeCorePath(), true);
        testkit::LogCapture capture;
        // Both ports listen, but the fake is no proxy: the check fails and the stop sequence runs.
        const bool ok = startStandard(kit::freePort());
        const QStringList log = capture.entries();
        qunsetenv("TARNIX_FAKE_CORE_IGNORE_TERM");
        qunsetenv("TARNIX_FAKE_CORE_LISTEN");
        QVERIFY(!ok);
        const auto term = log.indexOf(QStringLiteral("INFO [V2RayService] 开始停止V2Ray服务"));
        const auto kill = log.indexOf(QStringLiteral("WARN [V2RayService] V2Ray进程未能优雅退出,强制终止"));
        QVERIFY(term >= 0);
        QVERIFY(kill > term);
        QVERIFY(!log.contains(QStringLiteral("INFO [V2RayService] V2Ray进程已退出")));
        verifyNothingRunning();
    }

    // A stop asked for while one waits for a core that ignores SIGTERM answers only once that core
    // has been killed: the exit's own stop must not run ahead of the disconnect's.
    void aSecondStopWaitsForTheFirst() {
        auto peer = vlessPeer();
        QVERIFY(peer);
        vlessGroup();
        qputenv("TARNIX_XRAY_IGNORE_TERM", "1");
        makeService(kit::shimPath(), true);
        const bool started = startStandard(peer->port());
        qunsetenv("TARNIX_XRAY_IGNORE_TERM");
        QVERIFY(started);
        QCOMPARE(startedCores().size(), std::size_t(1));
        testkit::LogCapture capture;
        auto first = m_service->stop();
        testkit::await(m_service->stop());
        const QStringList log = capture.entries();
        QVERIFY2(log.contains(QStringLiteral("WARN [V2RayService] V2Ray进程未能优雅退出,强制终止")),
                 "the second stop answered before the core was killed");
        QCOMPARE(countOf(log, QStringLiteral("INFO [V2RayService] 开始停止V2Ray服务")), 1);
        testkit::await(std::move(first));
        verifyNothingRunning();
    }

    // The core killed from outside while connected: disconnected is published, the exit callback
    // runs, and the service no longer counts as running.
    void coreKilledFromOutside() {
        auto peer = vlessPeer();
        QVERIFY(peer);
        vlessGroup();
        QVERIFY(startStandard(peer->port()));
        const auto cores = startedCores();
        QCOMPARE(cores.size(), std::size_t(1));
        m_spy->clear();
        QCOMPARE(::kill(static_cast<pid_t>(cores.front()), SIGKILL), 0);
        QTRY_COMPARE_WITH_TIMEOUT(m_exitCalls, 1, 5000);
        QVERIFY(!m_service->isRunning());
        QVERIFY(m_service->lastStatus().state == V2RayConnectionState::disconnected);
        QCOMPARE(statesOf(*m_spy), std::vector{V2RayConnectionState::disconnected});
        QTRY_VERIFY_WITH_TIMEOUT(startedCores().empty(), 5000);
        // No timer publishes anything after the end.
        m_spy->clear();
        QTest::qWait(1500);
        QCOMPARE(m_spy->count(), 0);
    }

    // A stop while the start waits for the ports cancels it: the start answers false and stays
    // inert (no connected, no error afterwards). A second start meanwhile is refused at once.
    void stopDuringStartCancelsIt() {
        auto peer = vlessPeer();
        QVERIFY(peer);
        vlessGroup();
        auto first = m_service->startStandard(false, QStringLiteral("127.0.0.1"), QStringLiteral("node"),
                                              peer->port());
        QTRY_VERIFY_WITH_TIMEOUT(!startedCores().empty(), 5000);
        const int published = m_spy->count();
        QVERIFY(!testkit::await(
            m_service->startStandard(false, QStringLiteral("127.0.0.1"), QStringLiteral("x"), 1)));
        QCOMPARE(m_spy->count(), published); // the refused start publishes nothing
        testkit::await(m_service->stop());
        QVERIFY(!testkit::await(std::move(first)));
        const auto states = statesOf(*m_spy);
        QCOMPARE(states, (std::vector{V2RayConnectionState::connecting, V2RayConnectionState::disconnected}));
        verifyNothingRunning();
        QTest::qWait(500);
        QVERIFY(m_service->lastStatus().state == V2RayConnectionState::disconnected);
    }

    // A statistics answer still on its way when the core is stopped belongs to that core: the stop
    // ends the query, and nothing but disconnected with zero totals is published afterwards.
    void lateStatisticsAnswerAfterStop() {
        auto peer = vlessPeer();
        QVERIFY(peer);
        vlessGroup();
        qputenv("TARNIX_FAKE_CORE_RUN", kit::shimPath().toUtf8());
        qputenv("TARNIX_FAKE_CORE_STATS_DELAY_MS", "1500");
        makeService(kit::fakeCorePath());
        const bool started = startStandard(peer->port());
        qunsetenv("TARNIX_FAKE_CORE_RUN");
        QVERIFY(started);
        m_spy->clear();
        // The answer takes 1.5 s; the stop comes while it is on its way.
        auto refreshing = m_service->refreshTrafficStats();
        testkit::await(m_service->stop());
        testkit::await(std::move(refreshing));
        QTest::qWait(2500); // well past the time the answer would have come
        qunsetenv("TARNIX_FAKE_CORE_STATS_DELAY_MS");
        QCOMPARE(statesOf(*m_spy), std::vector{V2RayConnectionState::disconnected});
        for (const auto& args : *m_spy) {
            const auto s = args.at(0).value<V2RayStatus>();
            QCOMPARE(s.uploadTotal, std::int64_t(0));
            QCOMPARE(s.downloadTotal, std::int64_t(0));
        }
        QVERIFY(m_service->lastStatus().state == V2RayConnectionState::disconnected);
        verifyNothingRunning();
    }

    // A start while a core runs stops it first, then connects again.
    void restartWhileRunning() {
        auto peer = vlessPeer();
        QVERIFY(peer);
        vlessGroup();
        QVERIFY(startStandard(peer->port()));
        const auto before = startedCores();
        QVERIFY(startStandard(peer->port()));
        const auto after = startedCores();
        QCOMPARE(after.size(), std::size_t(1));
        QVERIFY(after.front() != before.front());
        QVERIFY(!pidAlive(before.front()));
        QCOMPARE(testkit::await(getThroughCore(QUrl(m_web.url()))), 204);
    }
};

QTEST_GUILESS_MAIN(TestCoreProcess)
#include "tst_v2ray_service_e2e.moc"
