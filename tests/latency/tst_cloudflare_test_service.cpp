/*
 * Runs CloudflareTestService through its public static calls: single TCP and HTTP pings, the IPv6
 * probe with its cache, batched runs with progress and cancel, and the re-check by a remote ping
 * service. A typical engine test builds an environment, replaces parts of it (connector, clock,
 * ports, remote URL and key), puts it in force with an EngineScope and then awaits the call under
 * test. Scripted connectors make latencies exact without waiting, while loopback sockets and a
 * fake HTTP service cover the real I/O paths. Tests that use HTTP share one HttpService, which
 * initTestCase must have set up first.
 */
#include "core/app_logger.h"
#include "core/http_service.h"
#include "latency/cloudflare_test_service.h"
#include "latency/engine_scope.h"
#include "nodes/server_node.h"
#include "platform/clock.h"
#include "support/await.h"
#include "support/fake_service/fake_service.h"
#include "support/fake_service/remote_ping_route.h"
#include "support/log_capture.h"
#include "support/loopback_targets/loopback_targets.h"
#include "support/test_ca/test_ca.h"

#include <QElapsedTimer>
#include <QTest>
#include <QTimer>
#include <memory>

using namespace tarnix;
using namespace tarnix::testkit;
using namespace std::chrono_literals;

namespace {

// One scripted connect: connected after elapsedMs, or failed with a meaning.
struct Step {
    // The defaults describe a refused connect, so a Step left at its defaults is a failure.
    bool connected = false;
    // Only reported, never waited for: ok(501) can overstep a time-out of 500 ms while the test
    // still runs at full speed.
    qint64 elapsedMs = 0;
    SocketFailure failure = SocketFailure::Refused;
};
Step ok(qint64 ms) {
    return {true, ms, SocketFailure::None};
}
Step fail(SocketFailure f = SocketFailure::Refused) {
    return {false, 0, f};
}

// A connector that plays a script and records the addresses it was asked for.
struct ScriptedConnector {
    // Both lists sit behind shared pointers because the lambda from connector() copies its
    // captures. A test can therefore refill the script or clear the calls after the connector has
    // gone into an environment.
    std::shared_ptr<QList<Step>> script = std::make_shared<QList<Step>>();
    std::shared_ptr<QStringList> calls = std::make_shared<QStringList>();
    TcpConnector connector() const {
        // The time-out parameter has no name because the script ignores it; judging an answer as
        // too late is left to the engine. Nothing in the body suspends, so each connect takes its
        // step at the moment it is called and steps are used up in call order.
        return [script = script, calls = calls](QString address, quint16 port,
                                                std::chrono::milliseconds) -> QCoro::Task<ConnectOutcome> {
            *calls << address + QLatin1Char(':') + QString::number(port);
            // A used-up or never filled script answers with a refusal, so a test that sets no
            // script gets a failure from every connect.
            const Step s = script->isEmpty() ? fail() : script->takeFirst();
            ConnectOutcome out;
            out.connected = s.connected;
            out.elapsedMs = s.elapsedMs;
            out.failure = s.connected ? SocketFailure::None : s.failure;
            co_return out;
        };
    }
};

// Wraps the real connector and records how many connects are open at each start.
struct CountingConnector {
    // The numbers are plain ints without a lock, which relies on all connects running on one
    // thread. A wave starts with the first connect after an idle moment and ends when inFlight is
    // back at zero: two overlapping connects give one wave of 2, two in a row give two waves of 1.
    struct Counts {
        int inFlight = 0;
        int peak = 0;
        int total = 0;
        QList<int> wavePeaks; // peak of each stretch between two moments with nothing in flight
        int wave = 0;
    };
    std::shared_ptr<Counts> counts = std::make_shared<Counts>();
    TcpConnector connector() const {
        // The capture c is read again after the co_await, and a coroutine lambda keeps its
        // captures in the closure, not in the coroutine frame. The stored connector must therefore
        // outlive every connect started through it.
        return [c = counts](QString address, quint16 port,
                            std::chrono::milliseconds timeout) -> QCoro::Task<ConnectOutcome> {
            ++c->total;
            // Raised before the comparison, so a connect counts itself: the first one already
            // gives a peak of 1.
            c->peak = std::max(c->peak, ++c->inFlight);
            c->wave = std::max(c->wave, c->inFlight);
            auto connecting = CloudflareTestService::connectOnce(address, port, timeout);
            const ConnectOutcome out = co_await connecting;
            // Must run after the wait whether the connect worked or failed, otherwise inFlight
            // never returns to zero and no wave is closed.
            if (--c->inFlight == 0) {
                c->wavePeaks << c->wave;
                c->wave = 0;
            }
            co_return out;
        };
    }
};

// Appends in the order of the keys and keeps repeated ones, so the results of a run can be
// compared with the list that went in.
LatencyTargetMap mapOf(const QStringList& keys) {
    LatencyTargetMap m;
    for (const QString& k : keys)
        m.emplace_back(k, 0);
    return m;
}

} // namespace

// Lets a QList<Step> travel through a QVariant, which QTest::addColumn and QFETCH need in
// tcpingAttempts. The macro has to stand at global scope, outside the unnamed namespace.
Q_DECLARE_METATYPE(Step)

class TestCloudflareTestService : public QObject {
    Q_OBJECT

    std::unique_ptr<TestCa> m_ca;
    // Made once and kept for the life of the test object, because withHttp hands out a raw pointer
    // to it.
    std::unique_ptr<HttpService> m_http;

    // Takes the environment by value, so a call can wrap EngineScope::loopback() directly and then
    // change the returned copy.
    CloudflareTestService::Environment withHttp(CloudflareTestService::Environment e) {
        HttpService* http = m_http.get();
        // The return type is spelled out because a lambda without it would deduce a plain
        // HttpService and try to copy the object.
        e.httpSource = [http]() -> HttpService& { return *http; };
        return e;
    }

private Q_SLOTS:
    // Qt Test calls this once before the other tests and skips them if it fails, so they can use
    // m_ca and m_http without a null check.
    void initTestCase() {
        m_ca = std::make_unique<TestCa>();
        QVERIFY2(m_ca->isValid(), qPrintable(m_ca->errorString()));
        m_http = std::make_unique<HttpService>();
        // The fake service signs its HTTPS side with this CA. Without the certificate here, the
        // requests to the remote ping route would fail in the TLS handshake.
        m_http->addTrustedCertificates({m_ca->caCertificate()});
    }

    void predicates_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("v4");
        QTest::addColumn<bool>("v6");
        QTest::newRow("ipv4") << QStringLiteral("104.16.1.2") << true << false;
        // Only the shape is checked, four groups of digits, not the range of each group.
        QTest::newRow("ipv4 any digits") << QStringLiteral("999.1.1.1") << true << false;
        QTest::newRow("ipv6") << QStringLiteral("2001:db8::1") << false << true;
        QTest::newRow("ipv6 brackets") << QStringLiteral("[2001:db8::1]") << false << true;
        QTest::newRow("domain") << QStringLiteral("example.com") << false << false;
        QTest::newRow("url") << QStringLiteral("http://a") << false << false;
    }
    void predicates() {
        QFETCH(QString, text);
        QFETCH(bool, v4);
        QFETCH(bool, v6);
        QCOMPARE(CloudflareTestService::isIpv4Literal(text), v4);
        QCOMPARE(CloudflareTestService::isIpv6Literal(text), v6);
        QCOMPARE(CloudflareTestService::isDomainName(text), !v4 && !v6);
    }

    // Pins the edges: a quality result needs a latency below 300 and no loss at all, so 50 ms with
    // a loss of 0.1 is not one. A node ping of 999 is the mark of a failure, while 998 is still a
    // measured value.
    void qualityAndFailedPing() {
        LatencyResult r;
        r.latency = 299;
        r.lossRate = 0.0;
        QVERIFY(CloudflareTestService::isQualityResult(r));
        r.latency = 300;
        QVERIFY(!CloudflareTestService::isQualityResult(r));
        r.latency = 50;
        r.lossRate = 0.1;
        QVERIFY(!CloudflareTestService::isQualityResult(r));
        ServerNode n;
        n.ping = 998;
        QVERIFY(!CloudflareTestService::hasFailedPing(n));
        n.ping = 999;
        QVERIFY(CloudflareTestService::hasFailedPing(n));
    }

    // The attempt rules of one TCP ping, on the default floor of 30 ms.
    void nearbyAddresses_data() {
        // Most private ranges come with addresses just outside them, to catch a wrong prefix
        // length: 172.16/12 runs from 172.16 to 172.31, so 172.15 and 172.32 are public, and the
        // shared space runs from 100.64 to 100.127.
        QTest::addColumn<QString>("address");
        QTest::addColumn<bool>("nearby");
        QTest::newRow("loopback") << QStringLiteral("127.0.0.1") << true;
        QTest::newRow("loopback range") << QStringLiteral("127.77.3.9") << true;
        QTest::newRow("ipv6 loopback") << QStringLiteral("::1") << true;
        QTest::newRow("ipv6 loopback brackets") << QStringLiteral("[::1]") << true;
        QTest::newRow("10/8") << QStringLiteral("10.20.30.40") << true;
        QTest::newRow("172.16/12 low") << QStringLiteral("172.16.0.1") << true;
        QTest::newRow("172.16/12 high") << QStringLiteral("172.31.255.254") << true;
        QTest::newRow("172.32 public") << QStringLiteral("172.32.0.1") << false;
        QTest::newRow("172.15 public") << QStringLiteral("172.15.255.255") << false;
        QTest::newRow("192.168/16") << QStringLiteral("192.168.1.20") << true;
        QTest::newRow("192.169 public") << QStringLiteral("192.169.0.1") << false;
        QTest::newRow("link-local") << QStringLiteral("169.254.10.1") << true;
        QTest::newRow("ipv6 link-local") << QStringLiteral("fe80::1") << true;
        QTest::newRow("unique-local fd") << QStringLiteral("fd12:3456::1") << true;
        QTest::newRow("unique-local fc") << QStringLiteral("[fc00::5]") << true;
        // An IPv4 address mapped into IPv6 is judged by the IPv4 part inside it, so the same
        // prefix can be nearby or public.
        QTest::newRow("mapped private") << QStringLiteral("::ffff:192.168.0.9") << true;
        QTest::newRow("mapped public") << QStringLiteral("::ffff:104.16.1.2") << false;
        QTest::newRow("public ipv4") << QStringLiteral("104.16.1.2") << false;
        QTest::newRow("shared address space low") << QStringLiteral("100.64.0.1") << true;
        QTest::newRow("shared address space high") << QStringLiteral("100.127.255.254") << true;
        QTest::newRow("100.63 public") << QStringLiteral("100.63.255.255") << false;
        QTest::newRow("100.128 public") << QStringLiteral("100.128.0.1") << false;
        QTest::newRow("public ipv6") << QStringLiteral("2606:4700:4700::1111") << false;
        // Names are not resolved: "localhost" is not nearby, because only address literals can be.
        QTest::newRow("domain") << QStringLiteral("localhost") << false;
        QTest::newRow("empty") << QString() << false;
    }
    void nearbyAddresses() {
        QFETCH(QString, address);
        QFETCH(bool, nearby);
        QCOMPARE(CloudflareTestService::isNearbyAddress(address), nearby);
    }

    // With the program's own floor: a fast answer from the local network is a real one, a fast
    // answer from a public address stays suspect and is named in the log.
    void connectFloorByAddress_data() {
        QTest::addColumn<QString>("host");
        QTest::addColumn<int>("latency");
        QTest::addColumn<int>("received");
        // Each row plays the same three answers of 4 ms. Nearby hosts keep them, giving an average
        // of 4 with 3 received; public hosts lose all three to the floor, giving 999 with 0
        // received.
        QTest::newRow("loopback") << QStringLiteral("127.0.0.1") << 4 << 3;
        QTest::newRow("lan") << QStringLiteral("192.168.1.20") << 4 << 3;
        QTest::newRow("carrier nat") << QStringLiteral("100.100.7.9") << 4 << 3;
        QTest::newRow("unique-local") << QStringLiteral("[fd00::20]") << 4 << 3;
        QTest::newRow("public") << QStringLiteral("104.16.1.2") << 999 << 0;
        QTest::newRow("public ipv6") << QStringLiteral("[2606:4700::6810:1]") << 999 << 0;
    }
    void connectFloorByAddress() {
        QFETCH(QString, host);
        QFETCH(int, latency);
        QFETCH(int, received);
        ScriptedConnector c;
        // Only the script answers: no packet leaves for a public address.
        *c.script = {ok(4), ok(4), ok(4)};
        auto env = EngineScope::loopbackWithDefaultFloor();
        env.connector = c.connector();
        // An IPv6 host costs one probe connect before the first attempt. With one resolver and one
        // extra step at the front, the probe uses that step; otherwise it would eat an ok(4) and
        // the third attempt would find the script empty.
        if (CloudflareTestService::isIpv6Literal(host)) {
            env.ipv6Resolvers = {QStringLiteral("::1")};
            c.script->prepend(ok(1));
        }
        EngineScope scope(env);
        LogCapture log;
        const auto r = testkit::await(CloudflareTestService::tcping(host, 443, 500));
        QCOMPARE(r.latency, latency);
        QCOMPARE(r.received, received);
        QCOMPARE(r.sent, 3);
        // Each dropped answer leaves its own log entry, hence three for a public host and none for
        // a nearby one.
        QCOMPARE(countOf(log.entries(), QStringLiteral("过低，可能是假连接")), received == 0 ? 3 : 0);
    }

    // The same floor rule over real sockets: a loopback connect takes less than 30 ms, and all
    // three attempts must still count as received.
    void loopbackTargetWithTheDefaultFloor() {
        LoopbackTargets kit;
        auto* target = kit.accepting();
        QVERIFY(target);
        EngineScope scope(EngineScope::loopbackWithDefaultFloor());
        LatencyOptions options;
        options.targets = mapOf({target->target()});
        options.testAll = true;
        const auto results = testkit::await(CloudflareTestService::testLatency(500, options));
        QCOMPARE(results.size(), std::size_t(1));
        QCOMPARE(results.front().received, 3);
        QVERIFY2(results.front().latency < 30, qPrintable(QString::number(results.front().latency)));
        QCOMPARE(target->acceptedCount(), 3);
    }

    void tcpingAttempts_data() {
        QTest::addColumn<QList<Step>>("script");
        QTest::addColumn<int>("latency");
        QTest::addColumn<int>("sent");
        QTest::addColumn<int>("received");
        QTest::addColumn<double>("loss");
        // Latency is the mean of the kept answers as a whole number: (40 + 41 + 40) / 3 is 40.33
        // and gives 40. Loss is the share of the attempts sent that were not kept.
        QTest::newRow("40/41/40") << QList<Step>{ok(40), ok(41), ok(40)} << 40 << 3 << 3 << 0.0;
        // Answers below the floor are not kept, yet they do not end the ping early either: all
        // three attempts are sent.
        QTest::newRow("12/12/12 below floor") << QList<Step>{ok(12), ok(12), ok(12)} << 999 << 3 << 0 << 1.0;
        // Two failures at the start end the ping after two attempts. In the next two rows one
        // success among the first two attempts is enough for the third to be sent.
        QTest::newRow("fail/fail stops") << QList<Step>{fail(), fail()} << 999 << 2 << 0 << 1.0;
        QTest::newRow("ok/fail/fail") << QList<Step>{ok(50), fail(), fail()} << 50 << 3 << 1 << 2.0 / 3.0;
        QTest::newRow("fail/ok/fail") << QList<Step>{fail(), ok(60), fail()} << 60 << 3 << 1 << 2.0 / 3.0;
        // An answer of 501 ms is over the limit of 500 and counts as lost, so the mean is (40 +
        // 44) / 2 = 42.
        QTest::newRow("above time-out not kept")
            << QList<Step>{ok(40), ok(501), ok(44)} << 42 << 3 << 2 << 1.0 / 3.0;
        QTest::newRow("time-outs then ok")
            << QList<Step>{fail(SocketFailure::TimedOut), ok(70), ok(80)} << 75 << 3 << 2 << 1.0 / 3.0;
    }
    void tcpingAttempts() {
        QFETCH(QList<Step>, script);
        QFETCH(int, latency);
        QFETCH(int, sent);
        QFETCH(int, received);
        QFETCH(double, loss);
        ScriptedConnector c;
        *c.script = script;
        auto env = EngineScope::loopback();
        // Set by hand because EngineScope::loopback() uses a lower floor: ipv6Targets gets answers
        // of 5 ms accepted with it. The 12 ms row would not fail without this line.
        env.timings.validConnectFloorMs = 30;
        env.connector = c.connector();
        EngineScope scope(env);
        const auto r = testkit::await(CloudflareTestService::tcping(QStringLiteral("198.18.0.1"), 443, 500));
        QCOMPARE(r.latency, latency);
        QCOMPARE(r.sent, sent);
        QCOMPARE(r.received, received);
        // Thirds have no exact double value, so the loss is compared with a small tolerance.
        QVERIFY(qAbs(r.lossRate - loss) < 1e-9);
        // One connect for each attempt counted: no hidden retry and no connect after an early
        // stop.
        QCOMPARE(c.calls->size(), sent);
        QCOMPARE(r.ip, QStringLiteral("198.18.0.1"));
        QCOMPARE(r.colo, QString());
    }

    void ipv6Targets() {
        ScriptedConnector c;
        auto env = EngineScope::loopback();
        // A single resolver means a single probe, which keeps the script and the recorded calls
        // easy to count.
        env.ipv6Resolvers = {QStringLiteral("::1")};
        env.connector = c.connector();
        {
            // The probe fails: no connect to the target at all.
            EngineScope scope(env);
            *c.script = {fail()};
            const auto r =
                testkit::await(CloudflareTestService::tcping(QStringLiteral("[2001:db8::1]"), 443, 500));
            QCOMPARE(r.latency, 999);
            // Zero attempts sent sets a target skipped for lack of IPv6 apart from one that was
            // tried and failed, which shows two.
            QCOMPARE(r.sent, 0);
            QCOMPARE(r.received, 0);
            // The probe connects to port 53 of the resolver, and it is the only call recorded.
            QCOMPARE(*c.calls, QStringList{QStringLiteral("::1:53")});
        }
        {
            // With IPv6, the brackets go before the connect; the result keeps the host as given.
            c.calls->clear();
            // A new scope must start without a remembered IPv6 answer. If the failure from the
            // block above were still cached, no connect to the target would follow.
            EngineScope scope(env);
            *c.script = {ok(1), ok(5), ok(5), ok(5)};
            const auto r =
                testkit::await(CloudflareTestService::tcping(QStringLiteral("[2001:db8::1]"), 443, 500));
            QCOMPARE(r.latency, 5);
            QCOMPARE(r.ip, QStringLiteral("[2001:db8::1]"));
            QCOMPARE(c.calls->value(1), QStringLiteral("2001:db8::1:443"));
        }
    }

    void ipv6CacheOnFakeClock() {
        ScriptedConnector c;
        // Declared before the scope and so destroyed after it, since the environment holds only a
        // pointer to the clock.
        platform::ManualClock clock(QDateTime(QDate(2026, 1, 1), QTime(12, 0)));
        auto env = EngineScope::loopback();
        env.ipv6Resolvers = {QStringLiteral("2606:4700:4700::1111"), QStringLiteral("2001:4860:4860::8888")};
        env.connector = c.connector();
        env.clock = &clock;
        EngineScope scope(env);
        // First resolver silent, second answers: supported, after two probes.
        *c.script = {fail(SocketFailure::TimedOut), ok(10)};
        QCOMPARE(testkit::await(CloudflareTestService::isIpv6Supported()), true);
        QCOMPARE(c.calls->size(), 2);
        // The answer is kept for ten minutes: at 599 s it still comes from the cache, and the 2 s
        // added below bring it to 601 s, where the resolvers are probed again.
        clock.advanceMs(599 * 1000);
        QCOMPARE(testkit::await(CloudflareTestService::isIpv6Supported()), true);
        QCOMPARE(c.calls->size(), 2);
        clock.advanceMs(2 * 1000);
        *c.script = {fail(), fail()};
        // No IPv6 is reported only after each of the two resolvers has failed, which brings the
        // count of connects from 2 to 4.
        QCOMPARE(testkit::await(CloudflareTestService::isIpv6Supported()), false);
        QCOMPARE(c.calls->size(), 4);
    }

    // The counter and the IPv6 cache outlive a single run, and a run that starts soon after
    // another resets both. The runs here start at 0, 6 and 9 s, so the gaps are 6 s and 3 s.
    void reentryResetsState() {
        ScriptedConnector c;
        platform::ManualClock clock(QDateTime(QDate(2026, 1, 1), QTime(12, 0)));
        auto env = EngineScope::loopback();
        env.ipv6Resolvers = {QStringLiteral("::1")};
        env.connector = c.connector();
        env.clock = &clock;
        EngineScope scope(env);
        *c.script = {ok(1)};
        QVERIFY(testkit::await(CloudflareTestService::isIpv6Supported()));
        CloudflareTestService::takeNodeIdCounter();
        CloudflareTestService::takeNodeIdCounter();
        // No targets are given: the run makes no connect and serves only to mark the time of a
        // run.
        testkit::await(CloudflareTestService::testLatency(500, {}));
        // Six seconds on: no reset, the cache still answers without a probe.
        clock.advanceMs(6000);
        testkit::await(CloudflareTestService::testLatency(500, {}));
        QCOMPARE(CloudflareTestService::nodeIdCounter(), 2);
        QVERIFY(testkit::await(CloudflareTestService::isIpv6Supported()));
        QCOMPARE(c.calls->size(), 1);
        // Three seconds on: the counter restarts and the IPv6 answer is probed again.
        clock.advanceMs(3000);
        testkit::await(CloudflareTestService::testLatency(500, {}));
        QCOMPARE(CloudflareTestService::nodeIdCounter(), 0);
        *c.script = {fail()};
        // Nine seconds are far below the ten minutes the cached answer lasts, so a false here can
        // only come from the reset, not from its age.
        QCOMPARE(testkit::await(CloudflareTestService::isIpv6Supported()), false);
        QCOMPARE(c.calls->size(), 2);
    }

    void noTargets() {
        EngineScope scope(EngineScope::loopback());
        int progress = 0;
        LatencyOptions empty;
        empty.onProgress = [&](int, int) { ++progress; };
        QCOMPARE(testkit::await(CloudflareTestService::testLatency(500, empty)).size(), 0u);
        // A copy, so the progress callback is carried over and the final check covers both runs.
        LatencyOptions bad = empty;
        // No host, no port, and a port that is not a number: such entries are dropped before the
        // run. They give no failed result and no progress call.
        bad.targets = LatencyTargetMap{{QStringLiteral(":443"), 0},
                                       {QStringLiteral("1.2.3.4:"), 0},
                                       {QStringLiteral("1.2.3.4:http"), 0}};
        QCOMPARE(testkit::await(CloudflareTestService::testLatency(500, bad)).size(), 0u);
        QCOMPARE(progress, 0);
    }

    // Real sockets on loopback: refused, black hole, accepting.
    void realSockets() {
        LoopbackTargets kit;
        const Endpoint refused = kit.refused();
        const Endpoint hole = kit.blackHole();
        AcceptingTarget* open = kit.accepting();
        QVERIFY(refused.isValid());
        QVERIFY(hole.isValid());
        QVERIFY(open);
        EngineScope scope(EngineScope::loopback());

        QElapsedTimer t;
        t.start();
        auto r = testkit::await(CloudflareTestService::tcping(refused.host, refused.port, 3000));
        QCOMPARE(r.latency, 999);
        QCOMPARE(r.sent, 2);
        // The ping was allowed 3000 ms for each attempt, so finishing sooner shows that both
        // refusals were taken as they came.
        QVERIFY2(t.elapsed() < 3000, "a refusal must not wait for the time-out");

        t.restart();
        r = testkit::await(CloudflareTestService::tcping(hole.host, hole.port, 150));
        QCOMPARE(r.latency, 999);
        QCOMPARE(r.sent, 2);
        QCOMPARE(r.received, 0);
        // Both time-outs have to run in full one after the other, with a pause between them, so at
        // least 320 ms must pass.
        QVERIFY(t.elapsed() >= 2 * 150 + 20);

        r = testkit::await(CloudflareTestService::tcping(open->host(), open->port(), 500));
        QVERIFY(r.latency < 999);
        QCOMPARE(r.received, 3);
        QCOMPARE(r.lossRate, 0.0);
        // The listening side learns of a connection through the event loop, possibly after the
        // client is done, so the count is polled.
        QTRY_COMPARE(open->acceptedCount(), 3);
    }

    // At most one batch of connects in flight, in the order of the targets.
    void batching_data() {
        QTest::addColumn<int>("targets");
        QTest::addColumn<bool>("sequential");
        QTest::addColumn<QList<int>>("waves");
        // Each target of a black hole makes two attempts; each batch shows as two waves.
        QTest::newRow("45 as 20+20+5") << 45 << false << QList<int>{20, 20, 20, 20, 5, 5};
        // Three targets with two attempts each, one connect at a time, give six waves of 1.
        QTest::newRow("sequential") << 3 << true << QList<int>{1, 1, 1, 1, 1, 1};
    }
    void batching() {
        QFETCH(int, targets);
        QFETCH(bool, sequential);
        QFETCH(QList<int>, waves);
        LoopbackTargets kit;
        const Endpoint hole = kit.blackHole();
        QVERIFY(hole.isValid());
        CountingConnector counting;
        auto env = EngineScope::loopback();
        // The pause between attempts is longer than the 40 ms time-out given to the run, so the
        // first attempts of a batch have all ended before any second one starts. With a short
        // pause they could overlap and two waves would merge into one.
        env.timings.attemptPause = 60ms;
        env.connector = counting.connector();
        EngineScope scope(env);
        QList<std::pair<int, int>> progress;
        LatencyOptions o;
        // The same host repeated: equal targets are not merged, and each gives its own result and
        // progress call.
        o.hosts = QStringList(targets, hole.host);
        o.port = hole.port;
        o.sequential = sequential;
        o.testAll = true;
        o.onProgress = [&](int done, int total) { progress << std::make_pair(done, total); };
        const auto results = testkit::await(CloudflareTestService::testLatency(40, o));
        QCOMPARE(int(results.size()), targets);
        for (const auto& r : results)
            QCOMPARE(r.latency, 999);
        // Comparing the whole list checks the limit of 20 and also that no batch starts before the
        // one ahead of it is finished.
        QCOMPARE(counting.counts->wavePeaks, waves);
        QCOMPARE(progress.size(), targets);
        QCOMPARE(progress.last(), std::make_pair(targets, targets));
    }

    // Without testAll, ten quality results end the run; results replaced by the re-check count.
    void earlyStopCountsRechecked() {
        FakeService svc;
        QVERIFY(svc.startHttps(*m_ca));
        RemotePingRoute remote(svc, QStringLiteral("/"), QStringLiteral("key-0123456789"));
        QStringList keys;
        for (int i = 1; i <= 25; ++i) {
            const QString k = QStringLiteral("127.0.9.%1:443").arg(i);
            keys << k;
            // The latency is 40 plus the last number of the address, from 41 to 65. All are below
            // 300 and so good enough to count towards the early stop.
            remote.setLatency(k, 40 + i);
        }
        ScriptedConnector c; // every connect fails at once
        auto env = withHttp(EngineScope::loopback());
        env.connector = c.connector();
        env.remotePingUrl = svc.httpsUrl(QStringLiteral("/")).toString();
        // Has to match the key given to the route above, as the path in the URL has to match its
        // path.
        env.remotePingKey = QStringLiteral("key-0123456789");
        EngineScope scope(env);
        LatencyOptions o;
        o.targets = mapOf(keys);
        const auto results = testkit::await(CloudflareTestService::testLatency(100, o));
        // The first batch of 20 fails locally, is re-checked and comes back as 20 good results.
        // That is past ten, so the last five targets are never tried.
        QCOMPARE(results.size(), 20u);
        for (const auto& r : results) {
            QVERIFY(r.testedWithApi.value_or(false));
            QCOMPARE(r.latency, 40 + r.ip.section(QLatin1Char('.'), 3).toInt());
        }
        // The remote service is asked in groups of ten, so 20 failed targets make two requests.
        QCOMPARE(remote.requestCount(), 2);
    }

    // A cancel answers the results finished so far and lets no late probe report.
    void cancelAnswersFinished() {
        LoopbackTargets kit;
        const Endpoint hole = kit.blackHole();
        AcceptingTarget* open = kit.accepting();
        QVERIFY(hole.isValid() && open);
        EngineScope scope(EngineScope::loopback());
        // Copies of the token must share one state: the run gets one copy and the timer callback
        // cancels through another.
        HttpCancelToken token;
        int reported = 0;
        LatencyOptions o;
        // 25 quick targets, then 20 slow ones: the cancel comes while the second batch waits.
        o.targets = LatencyTargetMap{};
        for (int i = 0; i < 25; ++i)
            o.targets->emplace_back(open->target(), 0);
        for (int i = 0; i < 20; ++i)
            o.targets->emplace_back(hole.target(), 0);
        o.testAll = true;
        o.cancel = token;
        o.onProgress = [&](int done, int) {
            reported = done;
            // The first batch takes 20 quick targets and the second the other 5 plus 15 slow ones,
            // so done reaches 25 while those 15 still wait. The zero timer moves the cancel to the
            // event loop, out of the engine's own progress call.
            if (done == 25)
                QTimer::singleShot(0, [token] { token.cancel(); });
        };
        const auto results = testkit::await(CloudflareTestService::testLatency(400, o));
        QCOMPARE(results.size(), 25u);
        for (const auto& r : results)
            QVERIFY(r.latency < 999);
        QTest::qWait(1000); // the black-hole probes end by themselves; none reports any more
        QCOMPARE(reported, 25);
    }

    // Which failed results go to the remote service.
    void recheckEligibility_data() {
        // remoteLatency is what the service would answer, requests how often it may be asked, and
        // latency what the result must show at the end.
        QTest::addColumn<int>("port");
        QTest::addColumn<bool>("mapForm");
        QTest::addColumn<bool>("http");
        QTest::addColumn<int>("remoteLatency");
        QTest::addColumn<bool>("withKey");
        QTest::addColumn<int>("requests");
        QTest::addColumn<int>("latency");
        QTest::newRow("443 replaced") << 443 << true << false << 42 << true << 1 << 42;
        QTest::newRow("8443 replaced") << 8443 << true << false << 42 << true << 1 << 42;
        QTest::newRow("port 80 never") << 80 << true << false << 42 << true << 0 << 999;
        QTest::newRow("port 22 never") << 22 << true << false << 42 << true << 0 << 999;
        QTest::newRow("http mode never") << 443 << true << true << 42 << true << 0 << 999;
        QTest::newRow("list form never") << 443 << false << false << 42 << true << 0 << 999;
        // The service is asked, but its own failure mark of 999 does not replace anything, so the
        // result stays the local one.
        QTest::newRow("remote 999 keeps") << 443 << true << false << 999 << true << 1 << 999;
        QTest::newRow("no key no request") << 443 << true << false << 42 << false << 0 << 999;
    }
    void recheckEligibility() {
        QFETCH(int, port);
        QFETCH(bool, mapForm);
        QFETCH(bool, http);
        QFETCH(int, remoteLatency);
        QFETCH(bool, withKey);
        QFETCH(int, requests);
        QFETCH(int, latency);
        FakeService svc;
        QVERIFY(svc.startHttp());
        QVERIFY(svc.startHttps(*m_ca));
        // Makes the HTTP ping fail too, so the row with HTTP mode also ends with a failed result
        // that could be re-checked.
        svc.setRoute(QStringLiteral("/cdn-cgi/trace"), FakeResponse::text(404));
        RemotePingRoute remote(svc, QStringLiteral("/ping"), QStringLiteral("key-0123456789"));
        // In HTTP mode the result carries the HTTP port, so the answer is stored under that port.
        // A request sent by mistake would then find 42 and show up in the latency as well as in
        // the count.
        const QString target = QStringLiteral("127.0.0.1:") + QString::number(http ? svc.httpPort() : port);
        remote.setLatency(target, remoteLatency);
        ScriptedConnector c;
        auto env = withHttp(EngineScope::loopback());
        env.connector = c.connector();
        env.timings.httpPingPort = svc.httpPort();
        env.timings.httpPingFallbackTimeoutMs = 2000;
        env.remotePingUrl = svc.httpsUrl(QStringLiteral("/ping")).toString();
        if (withKey)
            env.remotePingKey = QStringLiteral("key-0123456789");
        EngineScope scope(env);
        LatencyOptions o;
        o.useHttpPing = http;
        o.testAll = true;
        if (mapForm)
            o.targets = mapOf({QStringLiteral("127.0.0.1:") + QString::number(port)});
        else {
            o.hosts = {QStringLiteral("127.0.0.1")};
            o.port = port;
        }
        const auto results = testkit::await(CloudflareTestService::testLatency(100, o));
        QCOMPARE(results.size(), 1u);
        const LatencyResult& r = results.front();
        QCOMPARE(remote.requestCount(), requests);
        QCOMPARE(r.latency, latency);
        // The mark is set only on results that the remote answer replaced; a kept failure has no
        // value at all, not false.
        QCOMPARE(r.testedWithApi.has_value(), latency != 999);
        QCOMPARE(r.lossRate, latency != 999 ? 0.0 : 1.0);
        if (latency != 999) {
            // A replaced result counts as one attempt, sent and received, instead of the two
            // failed local ones.
            QCOMPARE(r.sent, 1);
            QCOMPARE(r.received, 1);
        }
        if (http)
            QCOMPARE(r.port, int(svc.httpPort()));
    }

    void remoteGroupsAndEncoding() {
        FakeService svc;
        QVERIFY(svc.startHttps(*m_ca));
        // The key holds "&" and "=" on purpose: sent without encoding, it would be cut off at
        // "key" and add a second parameter to the query.
        const QString key = QStringLiteral("key&ip=9.9.9.9");
        RemotePingRoute remote(svc, QStringLiteral("/"), key);
        QStringList targets;
        for (int i = 1; i <= 23; ++i)
            targets << QStringLiteral("127.0.1.%1:443").arg(i);
        // Brackets, a comma and "&key=1" inside a target would break the query or the list of
        // targets unless they are encoded.
        targets << QStringLiteral("[::1]:443") << QStringLiteral("h,x&key=1:443");
        for (const QString& t : targets)
            remote.setLatency(t, 7);
        auto env = withHttp(EngineScope::loopback());
        env.remotePingUrl = svc.httpsUrl(QStringLiteral("/")).toString();
        env.remotePingKey = key;
        EngineScope scope(env);
        LogCapture log;
        const auto answer = testkit::await(CloudflareTestService::remoteTcpingRetry(targets));
        QCOMPARE(answer.size(), targets.size());
        // 25 targets split into groups of 10, 10 and 5, in their original order.
        QCOMPARE(remote.groups().size(), 3);
        QCOMPARE(remote.groups()[0], targets.mid(0, 10));
        QCOMPARE(remote.groups()[1], targets.mid(10, 10));
        QCOMPARE(remote.groups()[2], targets.mid(20));
        for (const QString& q : remote.rawQueries())
            QVERIFY2(!q.contains(QLatin1Char('[')) && !q.contains(QLatin1String("&key=1")), qPrintable(q));
        // The key must not show up in the log, neither as written nor in its percent-encoded form.
        for (const QString& e : log.entries())
            QVERIFY2(!e.contains(QLatin1String("key&ip")) && !e.contains(QLatin1String("key%26ip")),
                     qPrintable(e));
        QVERIFY(testkit::await(CloudflareTestService::remoteTcpingRetry({})).isEmpty());
    }

    void remoteBadAnswers_data() {
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QStringList>("kept");
        // Reading stops at the first bad entry: the one before it is kept, while the valid one
        // after it is lost.
        QTest::newRow("bad entry keeps earlier")
            << QByteArray("{\"results\":[{\"target\":\"127.0.0.1:443\",\"latency\":5},{\"target\":\"127.0.0."
                          "2:443\",\"latency\":\"x\"},"
                          "{\"target\":\"127.0.0.3:443\",\"latency\":6}]}")
            << QStringList{QStringLiteral("127.0.0.1:443")};
        QTest::newRow("not json") << QByteArray("<html>") << QStringList{};
        QTest::newRow("no results") << QByteArray("{\"data\":[]}") << QStringList{};
        QTest::newRow("later entry wins")
            << QByteArray("{\"results\":[{\"target\":\"127.0.0.1:443\",\"latency\":5},{\"target\":\"127.0.0."
                          "1:443\",\"latency\":9}]}")
            << QStringList{QStringLiteral("127.0.0.1:443")};
    }
    void remoteBadAnswers() {
        QFETCH(QByteArray, body);
        QFETCH(QStringList, kept);
        FakeService svc;
        QVERIFY(svc.startHttps(*m_ca));
        RemotePingRoute remote(svc, QStringLiteral("/"), QStringLiteral("k"));
        // Sends this body in place of an answer built from stored latencies.
        remote.setBody(body);
        auto env = withHttp(EngineScope::loopback());
        env.remotePingUrl = svc.httpsUrl(QStringLiteral("/")).toString();
        env.remotePingKey = QStringLiteral("k");
        EngineScope scope(env);
        const auto answer = testkit::await(CloudflareTestService::remoteTcpingRetry(
            {QStringLiteral("127.0.0.1:443"), QStringLiteral("127.0.0.2:443"),
             QStringLiteral("127.0.0.3:443")}));
        QStringList keys = answer.keys();
        QCOMPARE(keys, kept);
        // Both values of the repeated target lead to the same list of keys, so only the number
        // shows that the later entry, 9, replaced 5.
        if (body.contains("\"latency\":9"))
            QCOMPARE(answer.value(QStringLiteral("127.0.0.1:443")), 9);
    }

    void httpingBodies_data() {
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<bool>("good");
        QTest::newRow("trace") << 200 << QByteArray("fl=1\ncolo=NRT\n") << true;
        QTest::newRow("colo only") << 200 << QByteArray("colo=NRT") << true;
        QTest::newRow("empty") << 200 << QByteArray() << false;
        // A status of 200 is not enough: an empty body or one with such a marker anywhere in it,
        // in any letter case, is a failure.
        QTest::newRow("not found any case") << 200 << QByteArray("NoT FoUnD") << false;
        QTest::newRow("404 inside") << 200 << QByteArray("x404x") << false;
        QTest::newRow("410 inside") << 200 << QByteArray("gone 410") << false;
        // The reverse case: a good body does not make up for a bad status.
        QTest::newRow("status 404") << 404 << QByteArray("colo=NRT") << false;
    }
    void httpingBodies() {
        QFETCH(int, status);
        QFETCH(QByteArray, body);
        QFETCH(bool, good);
        FakeService svc;
        QVERIFY(svc.startHttp());
        // The delay gives the measured latency a known lower limit, which the check for good rows
        // relies on.
        svc.setRoute(QStringLiteral("/cdn-cgi/trace"),
                     FakeResponse::delayed(30, FakeResponse::text(status, body)));
        EngineScope scope(withHttp(EngineScope::loopback()));
        const auto r =
            testkit::await(CloudflareTestService::httping(QStringLiteral("127.0.0.1"), svc.httpPort(), 2000));
        QCOMPARE(r.sent, 1);
        QCOMPARE(r.received, good ? 1 : 0);
        if (good) {
            // The time measured, not a made-up number: at least the server's delay.
            QVERIFY2(r.latency >= 30 && r.latency < 999, qPrintable(QString::number(r.latency)));
            QCOMPARE(r.lossRate, 0.0);
        } else {
            QCOMPARE(r.latency, 999);
            QCOMPARE(r.lossRate, 1.0);
        }
        const auto requests = svc.requests(QStringLiteral("/cdn-cgi/trace"));
        // One HTTP ping is exactly one request, also when it fails.
        QCOMPARE(requests.size(), 1);
        QVERIFY(requests[0].header("User-Agent").contains("Chrome/120.0.0.0"));
        QCOMPARE(requests[0].header("Accept"), QByteArray("text/plain"));
    }

    void httpModeUsesHttpPort() {
        FakeService svc;
        QVERIFY(svc.startHttp());
        svc.setRoute(QStringLiteral("/cdn-cgi/trace"), FakeResponse::text(200, "colo=NRT"));
        auto env = withHttp(EngineScope::loopback());
        // The target says port 443, but HTTP mode connects to this port and also reports it in the
        // result.
        env.timings.httpPingPort = svc.httpPort();
        EngineScope scope(env);
        LatencyOptions o;
        o.targets = mapOf({QStringLiteral("127.0.0.1:443")});
        o.useHttpPing = true;
        o.testAll = true;
        const auto results = testkit::await(CloudflareTestService::testLatency(1000, o));
        QCOMPARE(results.size(), 1u);
        QCOMPARE(results.front().port, int(svc.httpPort()));
        QVERIFY(results.front().latency < 999);
    }
};

// Creates a QCoreApplication, which the sockets and timers need for their event loop, without any
// GUI. The moc include after it is required because the Q_OBJECT class is defined in a source
// file.
QTEST_GUILESS_MAIN(TestCloudflareTestService)
#include "tst_cloudflare_test_service.moc"
