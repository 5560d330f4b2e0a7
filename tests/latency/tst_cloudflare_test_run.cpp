/*
 * Runs the whole latency test from startTest to its closing event and checks the stream of
 * progress events it sends. Each test builds an environment of ranges, short timings and, where
 * needed, scripted connects and traces, and installs it with an EngineScope before starting the
 * run. runToEnd then collects the events, and the check functions compare their order, their
 * progress values and the final result. One test lets HTTP pings and traces reach fake services on
 * loopback; others replace those steps with fixed answers, so that pings and countries are known
 * in advance.
 */
#include "core/http_service.h"
#include "latency/cloudflare_addresses.h"
#include "latency/cloudflare_test_progress.h"
#include "latency/cloudflare_test_service.h"
#include "latency/engine_scope.h"
#include "support/fake_service/fake_service.h"

#include <QRegularExpression>
#include <QSet>
#include <QTest>
#include <memory>

using namespace tarnix;
using namespace tarnix::testkit;
using namespace std::chrono_literals;

namespace {

// An address or range that does not parse counts as outside, so a malformed address in a result
// fails the check that uses it.
bool inRange(const QString& ip, const QString& cidr) {
    const auto r = parseCidr(cidr);
    const auto a = parseCidr(ip + QStringLiteral("/32"));
    return r && a && a->first >= r->first && a->first <= r->last;
}

int lastOctet(const QString& ip) {
    return ip.section(QLatin1Char('.'), 3, 3).toInt();
}

// Connects answer by address: a latency in ms, or refused for none.
using ConnectRule = std::function<std::optional<qint64>(const QString& address)>;

// Answers at once from the rule and ignores port and timeout, so no socket is opened. The captured
// rule belongs to the lambda and not to the coroutine frame; that holds here because the body
// never suspends and is finished before the call returns. Adding a co_await would require copying
// the rule into a local first.
TcpConnector scriptedConnector(ConnectRule rule) {
    return [rule](QString address, quint16, std::chrono::milliseconds) -> QCoro::Task<ConnectOutcome> {
        ConnectOutcome out;
        if (const auto ms = rule(address)) {
            out.connected = true;
            out.elapsedMs = *ms;
        } else {
            out.failure = SocketFailure::Refused;
            out.message = QStringLiteral("refused");
        }
        co_return out;
    };
}

// The speed is derived from the address, 103 for one ending in .3, so a test can tell whether a
// node kept the trace result of its own address.
Tracer scriptedTracer(std::function<QString(const QString& ip)> locationOf) {
    return [locationOf](QString ip) -> QCoro::Task<TraceResult> {
        TraceResult r;
        r.location = locationOf(ip);
        r.colo = QStringLiteral("TST");
        r.speed = 100.0 + lastOctet(ip);
        co_return r;
    };
}

struct Collected {
    std::vector<CloudflareTestProgress> events;
    bool closed = false;
};

// Runs one test to its end and keeps every event it sent.
std::shared_ptr<Collected> runToEnd() {
    // The listener's callbacks share ownership of this record, so an event delivered after the
    // wait has timed out still has somewhere to go.
    auto c = std::make_shared<Collected>();
    auto stream = CloudflareTestService::startTest();
    // The callbacks run while qWaitFor turns the event loop. Its result is dropped on purpose:
    // after a timeout closed stays false, and the shape check then misses the final event.
    stream->listen([c](const CloudflareTestProgress& e) { c->events.push_back(e); },
                   [c] { c->closed = true; });
    (void)QTest::qWaitFor([&] { return c->closed; }, 60000);
    return c;
}

std::vector<CloudflareTestProgress> ofStep(const std::vector<CloudflareTestProgress>& events, int step) {
    std::vector<CloudflareTestProgress> out;
    for (const auto& e : events)
        if (e.step == step)
            out.push_back(e);
    return out;
}

// Returns -1 when the parameters or the named entry are missing, which keeps a missing count apart
// from a real 0.
int param(const CloudflareTestProgress& e, const char* name) {
    return e.params ? e.params->value(QString::fromLatin1(name), -1).toInt() : -1;
}

// What every run shows, whatever its outcome: the opening events and the shape of the stages.
void checkShape(const std::vector<CloudflareTestProgress>& events, int rangeCount) {
    // QVERIFY and QCOMPARE leave only the function they stand in. A failure here marks the test as
    // failed, but the calling test continues with its next line.
    QVERIFY(events.size() >= 3);
    const auto& first = events[0];
    QCOMPARE(first.step, 1);
    QCOMPARE(first.stage, QStringLiteral("preparingTestEnvironment"));
    QCOMPARE(first.detail, std::optional<QString>(QStringLiteral("initializing")));
    QCOMPARE(first.progress, 0.2);
    QVERIFY(!first.subProgress);
    const auto& second = events[1];
    QCOMPARE(second.step, 2);
    QCOMPARE(second.stage, QStringLiteral("generatingTestIPs"));
    QCOMPARE(second.detail, std::optional<QString>(QStringLiteral("ipRanges")));
    // The count is the number of configured ranges, including those that cannot be parsed: the run
    // with two unreadable ranges still reports 2.
    QCOMPARE(param(second, "count"), rangeCount);
    QCOMPARE(second.progress, 0.4);
    int lastStep = 0;
    for (const auto& e : events) {
        QCOMPARE(e.totalSteps, 5);
        // Steps may repeat but never go back. Failure carries step -1 and is left out, as it would
        // break that order.
        if (e.step != -1) {
            QVERIFY(e.step >= lastStep);
            lastStep = e.step;
        }
    }
    const auto delay = ofStep(events, 3);
    if (!delay.empty()) {
        QCOMPARE(delay[0].progress, 0.6);
        QCOMPARE(delay[0].subProgress, std::optional<double>(0.0));
        QCOMPARE(param(delay[0], "current"), 0);
        // For result events the progress follows from the count: with 20 of 500 measured the share
        // is 0.04 and the progress (2 + 0.04) / 5 = 0.408. The start event is checked apart
        // because it has its own fixed value.
        for (std::size_t i = 1; i < delay.size(); ++i) {
            const double share = double(param(delay[i], "current")) / double(param(delay[i], "total"));
            QCOMPARE(delay[i].detail, std::optional<QString>(QStringLiteral("nodeProgress")));
            QVERIFY(qFuzzyCompare(delay[i].progress, (2.0 + share) / 5.0));
            // qFuzzyCompare works relative to the size of its arguments and is unreliable near
            // zero, so both sides are raised by 1.
            QVERIFY(qFuzzyCompare(*delay[i].subProgress + 1.0, share + 1.0));
        }
    }
    const auto speed = ofStep(events, 4);
    if (!speed.empty()) {
        QCOMPARE(speed[0].progress, 0.6);
        QVERIFY(!speed[0].subProgress);
        QVERIFY(!speed[0].detail);
        // The share comes from the event's position, as one event follows each traced address.
        // With four of them the first stands at 0.25 and gives 0.6 + 0.3 * 0.25 = 0.675; the last
        // gives 0.9.
        for (std::size_t i = 1; i < speed.size(); ++i) {
            const double share = double(i) / double(speed.size() - 1);
            QVERIFY(qFuzzyCompare(*speed[i].subProgress, share));
            QVERIFY(qFuzzyCompare(speed[i].progress, std::min(1.0, 0.6 + 0.3 * share)));
        }
    }
    // Exactly one end: completed or failed, and it is the last event.
    int ends = 0;
    for (const auto& e : events)
        if (e.step == 5 || e.step == -1)
            ++ends;
    QCOMPARE(ends, 1);
    QVERIFY(events.back().step == 5 || events.back().step == -1);
}

// Checks the successful end: the reported count matches the list, and the nodes carry the probe
// port and come sorted by ping within 1 to 350 ms.
void checkCompleted(const CloudflareTestProgress& e, quint16 port) {
    QCOMPARE(e.step, 5);
    QCOMPARE(e.stage, QStringLiteral("testCompleted"));
    QCOMPARE(e.detail, std::optional<QString>(QStringLiteral("foundQualityNodes")));
    QCOMPARE(e.progress, 1.0);
    QVERIFY(!e.failed());
    QVERIFY(e.nodes.has_value());
    QCOMPARE(param(e, "count"), int(e.nodes->size()));
    int lastPing = 0;
    static const QRegularExpression id(QStringLiteral("^cf_\\d+_\\d+_\\d{1,5}_\\d+$"));
    for (const ServerNode& n : *e.nodes) {
        QVERIFY2(id.match(n.id).hasMatch(), qPrintable(n.id));
        // The id ends with the address without its dots, so this ties the id to the node's own
        // address.
        QVERIFY(n.id.endsWith(QString(n.ip).remove(QLatin1Char('.'))));
        QCOMPARE(n.name, n.ip);
        QCOMPARE(n.port, int(port));
        QVERIFY(n.ping >= 1 && n.ping <= 350);
        // Equal pings are allowed; only a drop from one node to the next breaks the order.
        QVERIFY(n.ping >= lastPing);
        lastPing = n.ping;
        QVERIFY(!n.isCustom);
        QVERIFY(!n.isSelected);
    }
}

// A failure states its reason twice, in the event's stage and detail and in the error object, and
// both have to agree.
void checkFailed(const CloudflareTestProgress& e, const QString& stage, const QString& detail) {
    QCOMPARE(e.step, -1);
    QCOMPARE(e.stage, stage);
    QCOMPARE(e.detail, std::optional<QString>(detail));
    QCOMPARE(e.progress, 0.0);
    QVERIFY(e.failed());
    QCOMPARE(e.error->key(), stage);
    QCOMPARE(e.error->detail(), detail);
    // The node list is absent on failure, not merely empty, so a receiver can tell the two apart.
    QVERIFY(!e.nodes);
}

} // namespace

class TestCloudflareTestRun : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // Qt calls init before and cleanup after each test slot, so no test inherits connections from
    // another. A test's EngineScope is a local and is gone before cleanup destroys the service it
    // refers to.
    void init() { m_http = std::make_unique<HttpService>(); }
    void cleanup() { m_http.reset(); }
    void earlyStopAfterTheFirstBatch();
    void tcpFailsEverywhereHttpFallback();
    void noSample();
    void noneQualified();
    void fewerThanSixAllTracedAndKept();
    void nineTracedRegionPickKeepsFive();
    void eventsWaitForTheListener();
    void cancelledStreamStopsTheRun();
    void newNodeIdCountsFromOne();

private:
    // Starts from the loopback environment, shortens the pauses and timeouts, and sets the ranges.
    // Callers add their connector and tracer to the returned value before moving it into an
    // EngineScope.
    CloudflareTestService::Environment environment(QStringList ranges) {
        auto e = EngineScope::loopback();
        HttpService* http = m_http.get();
        // The explicit return type matters: without it the lambda would return a copy of the
        // service instead of a reference to it.
        e.httpSource = [http]() -> HttpService& { return *http; };
        e.timings.attemptPause = 1ms;
        e.timings.preparePause = 10ms;
        e.timings.traceConnectTimeout = 500ms;
        e.timings.traceReceiveTimeout = 500ms;
        e.addresses.ipRanges = std::move(ranges);
        // Differs from the default port 443, so a node that carries 4433 shows that its port came
        // from this setting.
        e.addresses.probePort = 4433;
        return e;
    }

    std::unique_ptr<HttpService> m_http;
};

void TestCloudflareTestRun::earlyStopAfterTheFirstBatch() {
    auto e = environment({QStringLiteral("127.64.0.0/16")});
    e.connector = scriptedConnector([](const QString&) { return std::optional<qint64>(40); });
    // The list is static, which lets the lambda below use it without a capture. The remainder of
    // the last octet picks the country: 0 gives JP, 1 gives DE and 2 gives SG.
    static const QStringList countries{QStringLiteral("JP"), QStringLiteral("DE"), QStringLiteral("SG")};
    e.tracer = scriptedTracer([](const QString& ip) { return countries[lastOctet(ip) % 3]; });
    EngineScope scope(std::move(e));
    CloudflareTestService::random().seed(1);
    const auto c = runToEnd();
    QVERIFY(c->closed);
    checkShape(c->events, 1);
    // One event starts the stage and one follows for each measured address. The total stays at
    // 500, the size of the sample, although measuring ends early.
    const auto delay = ofStep(c->events, 3);
    // The first 20 all answer in 40 ms: the engine stops after that batch, at 20/500.
    QCOMPARE(int(delay.size()), 1 + 20);
    QCOMPARE(param(delay.front(), "total"), 500);
    QCOMPARE(param(delay.back(), "current"), 20);
    QCOMPARE(param(delay.back(), "total"), 500);
    // 20 qualified, spread over /24 networks: 20 traced, the region pick keeps 5.
    QCOMPARE(int(ofStep(c->events, 4).size()), 1 + 20);
    QVERIFY(qFuzzyCompare(ofStep(c->events, 4).back().progress, 0.9));
    checkCompleted(c->events.back(), 4433);
    QCOMPARE(int(c->events.back().nodes->size()), 5);
    // With 20 addresses from three countries, the best of each takes a place first and two more
    // fill up, so all three countries must be among the five.
    QSet<QString> locations;
    for (const ServerNode& n : *c->events.back().nodes) {
        locations.insert(n.location);
        QCOMPARE(n.ping, 40);
        QCOMPARE(n.downloadSpeed, 100.0 + lastOctet(n.ip));
    }
    QCOMPARE(locations.size(), 3);
}

void TestCloudflareTestRun::tcpFailsEverywhereHttpFallback() {
    // Four addresses, each with an HTTP service of its own on one shared port: the HTTP ping and
    // the trace reach them for real.
    std::vector<std::unique_ptr<FakeService>> services;
    // Port 0 lets the system choose a port for the first service. The others then ask for that
    // same port on their own addresses, because the engine uses one port for all addresses.
    quint16 port = 0;
    for (int i = 0; i < 4; ++i) {
        auto svc = std::make_unique<FakeService>();
        QVERIFY(svc->startHttp(QHostAddress(QStringLiteral("127.64.9.%1").arg(i)), port));
        port = svc->httpPort();
        // The reply names only the data centre. The country has to come from the table, which maps
        // NRT to JP, the location expected below.
        svc->setRoute(QStringLiteral("/cdn-cgi/trace"), FakeResponse::text(200, "fl=1\ncolo=NRT\n"));
        services.push_back(std::move(svc));
    }
    // The /30 covers exactly the four addresses served above. No tracer is scripted here, so
    // traces go out over HTTP as well.
    auto e = environment({QStringLiteral("127.64.9.0/30")});
    e.connector = scriptedConnector([](const QString&) { return std::nullopt; });
    e.timings.httpPingPort = port;
    e.addresses.tracePort = port;
    // Declared after the services and therefore destroyed before them, so the engine never
    // outlives the servers it talks to.
    EngineScope scope(std::move(e));
    const auto c = runToEnd();
    checkShape(c->events, 1);
    // The start event, four TCP results, then four HTTP results on the same bar.
    const auto delay = ofStep(c->events, 3);
    QCOMPARE(int(delay.size()), 1 + 4 + 4);
    // Index 0 is the start event, 1 to 4 are the TCP results and 5 to 8 the HTTP ones. The count
    // begins again at 1 for the second round.
    QCOMPARE(param(delay[4], "current"), 4);
    QCOMPARE(param(delay[5], "current"), 1);
    checkCompleted(c->events.back(), 4433);
    const auto& nodes = *c->events.back().nodes;
    QCOMPARE(int(nodes.size()), 4);
    for (const ServerNode& n : nodes) {
        QVERIFY(inRange(n.ip, QStringLiteral("127.64.9.0/30")));
        QCOMPARE(n.location, QStringLiteral("JP"));
        QVERIFY(n.downloadSpeed < 9999.0);
    }
    for (const auto& svc : services) {
        QCOMPARE(svc->requestCount(QStringLiteral("/cdn-cgi/trace")), 2); // one HTTP ping, one trace
        // The trace, which follows the HTTP ping, names the CDN's host.
        QCOMPARE(svc->requests().last().header("Host"),
                 CloudflareAddressSettings::defaults().traceHost.toUtf8());
    }
}

void TestCloudflareTestRun::noSample() {
    auto e = environment({QStringLiteral("bogus"), QStringLiteral("127.64.1.0/33")});
    // Any address would qualify under this rule, so the failure can only come from the empty
    // sample. The events are the two opening ones and the end.
    e.connector = scriptedConnector([](const QString&) { return std::optional<qint64>(40); });
    EngineScope scope(std::move(e));
    const auto c = runToEnd();
    checkShape(c->events, 2);
    QCOMPARE(int(c->events.size()), 3);
    checkFailed(c->events.back(), QStringLiteral("testFailed"), QStringLiteral("noQualifiedNodes"));
}

void TestCloudflareTestRun::noneQualified() {
    FakeService unused; // a port known to be free on 127.64.9.x: nothing answers the HTTP ping
    QVERIFY(unused.startHttp());
    auto e = environment({QStringLiteral("127.64.9.0/30")});
    e.connector = scriptedConnector([](const QString&) { return std::nullopt; });
    // The connector refuses every TCP attempt, and the HTTP ping is pointed at a port where these
    // addresses have no listener, so both ways of measuring fail.
    e.timings.httpPingPort = unused.httpPort();
    EngineScope scope(std::move(e));
    const auto c = runToEnd();
    checkShape(c->events, 1);
    // With nothing qualified the trace stage is not even announced. The failure uses
    // noQualifiedNodes as its stage, whereas an empty sample reports it as the detail.
    QVERIFY(ofStep(c->events, 4).empty());
    checkFailed(c->events.back(), QStringLiteral("noQualifiedNodes"),
                QStringLiteral("checkNetworkOrRequirements"));
}

void TestCloudflareTestRun::fewerThanSixAllTracedAndKept() {
    // The /30 supplies the four addresses that answer, and the /17 fills the sample up to 500 with
    // addresses that are refused.
    auto e = environment({QStringLiteral("127.64.5.0/30"), QStringLiteral("127.64.128.0/17")});
    // The ping grows with the last octet, 40, 50, 60 and 70 ms for .0 to .3, so the order of the
    // result is known in advance.
    e.connector = scriptedConnector([](const QString& a) {
        return inRange(a, QStringLiteral("127.64.5.0/30")) ? std::optional<qint64>(40 + 10 * lastOctet(a))
                                                           : std::nullopt;
    });
    // One country for all: a region pick would keep only 3 of them.
    e.tracer = scriptedTracer([](const QString&) { return QStringLiteral("JP"); });
    EngineScope scope(std::move(e));
    CloudflareTestService::random().seed(2);
    const auto c = runToEnd();
    checkShape(c->events, 2);
    // Four quality results never reach the early stop: all 500 are measured.
    QCOMPARE(param(ofStep(c->events, 3).back(), "current"), 500);
    QCOMPARE(int(ofStep(c->events, 4).size()), 1 + 4);
    checkCompleted(c->events.back(), 4433);
    // The list is in order of ping, which here is also the order of the addresses. The 4 entries
    // show that none was dropped.
    QStringList ips;
    for (const ServerNode& n : *c->events.back().nodes)
        ips << n.ip;
    QCOMPARE(ips, (QStringList{QStringLiteral("127.64.5.0"), QStringLiteral("127.64.5.1"),
                               QStringLiteral("127.64.5.2"), QStringLiteral("127.64.5.3")}));
}

void TestCloudflareTestRun::nineTracedRegionPickKeepsFive() {
    // The /29 gives eight addresses and the /32 a ninth. The /17 only fills the sample, since the
    // rule below refuses its addresses.
    auto e = environment({QStringLiteral("127.64.5.0/29"), QStringLiteral("127.64.6.9/32"),
                          QStringLiteral("127.64.128.0/17")});
    const auto qualifies = [](const QString& a) {
        return inRange(a, QStringLiteral("127.64.5.0/29")) || a == QStringLiteral("127.64.6.9");
    };
    e.connector = scriptedConnector([qualifies](const QString& a) {
        return qualifies(a) ? std::optional<qint64>(40 + 10 * lastOctet(a)) : std::nullopt;
    });
    // Last octets 0 to 2 are JP with 40 to 60 ms, 3 to 5 DE with 70 to 90, and the rest SG with
    // 100, 110 and 130.
    e.tracer = scriptedTracer([](const QString& ip) {
        const int o = lastOctet(ip);
        return o < 3 ? QStringLiteral("JP") : o < 6 ? QStringLiteral("DE") : QStringLiteral("SG");
    });
    EngineScope scope(std::move(e));
    CloudflareTestService::random().seed(3);
    const auto c = runToEnd();
    checkShape(c->events, 3);
    // All nine are traced although eight of them share one /24, because spreading over networks
    // drops nothing from so short a list.
    QCOMPARE(int(ofStep(c->events, 4).size()), 1 + 9);
    checkCompleted(c->events.back(), 4433);
    // Country and ping together identify each of the nine nodes. JP:50 and JP:60 take the last two
    // places, so DE:80 is left out.
    QStringList picked;
    for (const ServerNode& n : *c->events.back().nodes)
        picked << n.location + QLatin1Char(':') + QString::number(n.ping);
    // Best of each country first (JP 40, DE 70, SG 100), then the fastest others, 3 a country at most.
    QCOMPARE(picked, (QStringList{QStringLiteral("JP:40"), QStringLiteral("JP:50"), QStringLiteral("JP:60"),
                                  QStringLiteral("DE:70"), QStringLiteral("SG:100")}));
}

// The stream keeps its events until someone listens, even when the run has already ended, so a
// late listener misses nothing.
void TestCloudflareTestRun::eventsWaitForTheListener() {
    auto e = environment({QStringLiteral("bogus")});
    EngineScope scope(std::move(e));
    auto stream = CloudflareTestService::startTest();
    QVERIFY(QTest::qWaitFor([&] { return stream->isClosed(); }, 10000));
    QVERIFY(stream->isClosed());
    std::vector<QString> stages;
    bool closed = false;
    // Stored events and the closing call arrive inside listen itself: the checks below follow
    // directly, without running the event loop.
    QVERIFY(stream->listen([&](const CloudflareTestProgress& p) { stages.push_back(p.stage); },
                           [&] { closed = true; }));
    QCOMPARE(stages,
             (std::vector<QString>{QStringLiteral("preparingTestEnvironment"),
                                   QStringLiteral("generatingTestIPs"), QStringLiteral("testFailed")}));
    QVERIFY(closed);
    // One listener only.
    QVERIFY(!stream->listen([](const CloudflareTestProgress&) {}));
}

void TestCloudflareTestRun::cancelledStreamStopsTheRun() {
    auto e = environment({QStringLiteral("127.64.0.0/16")});
    // Shared between the test and the connector, which is moved into the scope together with the
    // environment, so both see the same count.
    auto connects = std::make_shared<int>(0);
    e.connector = [connects](QString, quint16, std::chrono::milliseconds) -> QCoro::Task<ConnectOutcome> {
        ++*connects;
        co_return ConnectOutcome{};
    };
    EngineScope scope(std::move(e));
    auto stream = CloudflareTestService::startTest();
    int seen = 0;
    bool closed = false;
    // Cancels from inside the callback for the very first event, so the stream has to cope with
    // being closed while it is delivering.
    stream->listen(
        [&](const CloudflareTestProgress&) {
            if (++seen == 1)
                stream->cancel();
        },
        [&] { closed = true; });
    QVERIFY(QTest::qWaitFor([&] { return stream->isClosed(); }, 10000));
    QVERIFY(stream->isClosed());
    // After a cancel no further event arrives, and the closing callback stays silent too. It is
    // reserved for a stream that ends by itself.
    QCOMPARE(seen, 1);
    QVERIFY(!closed);
    // Cancelled during its preparation: the run never started measuring.
    QCOMPARE(*connects, 0);
}

void TestCloudflareTestRun::newNodeIdCountsFromOne() {
    // Qt runs the slots in order of declaration, so in a full run earlier tests have already used
    // ids in this process. That the count begins at 1 shows that a new scope starts it afresh.
    EngineScope scope(environment({}));
    const QString first = CloudflareTestService::newNodeId(QStringLiteral("127.64.1.2"));
    const QString second = CloudflareTestService::newNodeId(QStringLiteral("127.64.1.2"));
    QCOMPARE(first.section(QLatin1Char('_'), 2, 2), QStringLiteral("1"));
    QCOMPARE(second.section(QLatin1Char('_'), 2, 2), QStringLiteral("2"));
    // The last part is the address without dots: 127, 64, 1 and 2 become 1276412. Different
    // addresses can give the same digits, so the running count is what keeps ids apart within a
    // scope.
    QCOMPARE(first.section(QLatin1Char('_'), 4), QStringLiteral("1276412"));
    QVERIFY(first.section(QLatin1Char('_'), 3, 3).toInt() < 100000);
    QVERIFY(first.startsWith(QLatin1String(kCloudflareIdPrefix)));
    // Also starts the count over, without a new scope being needed.
    CloudflareTestService::reset();
    QCOMPARE(CloudflareTestService::newNodeId(QStringLiteral("127.64.1.2")).section(QLatin1Char('_'), 2, 2),
             QStringLiteral("1"));
}

// The QCoreApplication created here provides the event loop that qWaitFor, the timers and the
// sockets of these runs depend on.
QTEST_GUILESS_MAIN(TestCloudflareTestRun)
#include "tst_cloudflare_test_run.moc"
