/*
 * Runs Cloudflare traces against a fake HTTP service on loopback and checks both the parsed answer
 * and the request that arrived. init() gives each test a fresh HttpService and FakeService,
 * environment() builds settings that lead to them, and an EngineScope in the test puts those
 * settings in force until the test returns. The tests of grouping and of the tracer hook put
 * slowTrace() in place of the request; it keeps its counts in a shared Overlap that the test reads
 * afterwards.
 */
#include "core/http_service.h"
#include "latency/cloudflare_test_service.h"
#include "latency/engine_scope.h"
#include "support/await.h"
#include "support/fake_service/fake_service.h"
#include "support/log_capture.h"

#include <QTest>
#include <QTimer>
#include <memory>
#include <qcoro/qcorotimer.h>

using namespace tarnix;
using namespace tarnix::testkit;
using namespace std::chrono_literals;
using namespace Qt::Literals::StringLiterals;

namespace {

const QString kTracePath = QStringLiteral("/cdn-cgi/trace");

// One scripted trace that takes its time, so that overlapping traces can be counted.
struct Overlap {
    // Raised when a trace starts and lowered after its wait. Plain integers do as long as the
    // traces share one thread.
    int inFlight = 0;
    int peak = 0;
    QStringList started;
};

// Both parameters are taken by value because the coroutine outlives the call: a reference could
// dangle once it is suspended.
QCoro::Task<TraceResult> slowTrace(QString ip, std::shared_ptr<Overlap> overlap) {
    overlap->started << ip;
    // The new trace is counted before the comparison, so a single trace already gives a peak of 1.
    overlap->peak = std::max(overlap->peak, ++overlap->inFlight);
    QTimer t;
    t.setSingleShot(true);
    // Later addresses answer sooner, so the completion order differs from the input order.
    t.start(std::chrono::milliseconds(60 - 5 * ip.section(QLatin1Char('.'), 3).toInt()));
    // Other traces can start during this suspension; without it the peak would stay at 1.
    co_await t;
    --overlap->inFlight;
    TraceResult r;
    // The address travels back as the code, so a test can match a result to its input.
    r.colo = ip;
    r.speed = 1.0;
    co_return r;
}

} // namespace

class TestCloudflareTrace : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void init();
    void cleanup();
    void answers_data();
    void answers();
    void requestCarriesTheTraceHeaders();
    void hangingRouteFailsAfterTheReceiveTimeOut();
    void nothingListening();
    void groupsOfFiveInInputOrder();
    void environmentTracerReplacesTheRequest();

private:
    // The port is a parameter so that nothingListening() can pass one whose service is gone.
    CloudflareTestService::Environment environment(quint16 tracePort) {
        auto e = EngineScope::loopback();
        // The lambda holds a plain pointer, so the environment must not be used after cleanup()
        // has reset m_http. The EngineScope of a test is a local and ends before that.
        HttpService* http = m_http.get();
        e.httpSource = [http]() -> HttpService& { return *http; };
        e.addresses.tracePort = tracePort;
        e.addresses.traceHost = QStringLiteral("cdn.example.test");
        // The two limits differ, so a log entry naming 400 ms can only mean the receive limit.
        e.timings.traceConnectTimeout = 500ms;
        e.timings.traceReceiveTimeout = 400ms;
        return e;
    }

    std::unique_ptr<HttpService> m_http;
    std::unique_ptr<FakeService> m_svc;
};

void TestCloudflareTrace::init() {
    m_http = std::make_unique<HttpService>();
    m_svc = std::make_unique<FakeService>();
    // QTest does not run a test function whose init() failed, so the tests can count on a started
    // service.
    QVERIFY(m_svc->startHttp());
}

void TestCloudflareTrace::cleanup() {
    // After nothingListening() the pointer is already empty, and reset() then does nothing.
    m_svc.reset();
    m_http.reset();
}

// "answered" parts a reply without a usable code, which still has a measured speed, from a failed
// trace.
void TestCloudflareTrace::answers_data() {
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<QString>("location");
    QTest::addColumn<QString>("colo");
    QTest::addColumn<bool>("answered");
    // The code keeps the case it came in. The location follows from the code: rows further down
    // have no loc line and still expect DE for FRA.
    QTest::newRow("lower-case colo") << 200 << QByteArray("fl=1\nh=x\ncolo=nrt\nloc=JP\n") << u"JP"_s
                                     << u"nrt"_s << true;
    // An unknown code is kept as it is, while the location falls back to US.
    QTest::newRow("unknown colo") << 200 << QByteArray("colo=XYZ\n") << u"US"_s << u"XYZ"_s << true;
    QTest::newRow("no colo line") << 200 << QByteArray("fl=1\nip=127.0.0.1\n") << u"US"_s << u""_s << true;
    QTest::newRow("the last colo line wins")
        << 200 << QByteArray("colo=NRT\nwarp=off\ncolo=FRA\n") << u"DE"_s << u"FRA"_s << true;
    QTest::newRow("blanks around the code")
        << 200 << QByteArray("colo=  sin \r\n") << u"SG"_s << u"sin"_s << true;
    QTest::newRow("colo only at a line start")
        << 200 << QByteArray("xcolo=NRT\n") << u"US"_s << u""_s << true;
    QTest::newRow("empty body") << 200 << QByteArray() << u"US"_s << u""_s << true;
    // The body holds a good colo line, yet the expected code is empty: the body of an error reply
    // does not count.
    QTest::newRow("server error") << 500 << QByteArray("colo=NRT\n") << u"US"_s << u""_s << false;
    QTest::newRow("not found") << 404 << QByteArray() << u"US"_s << u""_s << false;
}

void TestCloudflareTrace::answers() {
    QFETCH(int, status);
    QFETCH(QByteArray, body);
    QFETCH(QString, location);
    QFETCH(QString, colo);
    QFETCH(bool, answered);
    EngineScope scope(environment(m_svc->httpPort()));
    m_svc->setRoute(kTracePath, FakeResponse::text(status, body));
    const TraceResult r = await(CloudflareTestService::traceTest(QStringLiteral("127.0.0.1")));
    QCOMPARE(r.location, location);
    QCOMPARE(r.colo, colo);
    if (answered) {
        // 9999 stands for a failed trace, so a measured speed has to lie below it.
        QVERIFY(r.speed >= 0.0 && r.speed < 9999.0);
    } else {
        QCOMPARE(r.speed, 9999.0);
    }
    // One request is expected for the 500 and 404 rows as well, so an error status brings no
    // retry.
    QCOMPARE(m_svc->requestCount(kTracePath), 1);
}

void TestCloudflareTrace::requestCarriesTheTraceHeaders() {
    EngineScope scope(environment(m_svc->httpPort()));
    m_svc->setRoute(kTracePath, FakeResponse::text(200, "colo=NRT\n"));
    await(CloudflareTestService::traceTest(QStringLiteral("127.0.0.1")));
    const auto requests = m_svc->requests(kTracePath);
    QCOMPARE(requests.size(), 1);
    const FakeRequest& r = requests[0];
    QCOMPARE(r.method, QByteArray("GET"));
    QCOMPARE(r.target, QByteArray("/cdn-cgi/trace"));
    QVERIFY(!r.tls);
    QCOMPARE(r.header("Host"), QByteArray("cdn.example.test"));
    QCOMPARE(r.header("Accept"), QByteArray("text/plain"));
    QVERIFY(r.header("User-Agent").startsWith("Mozilla/5.0 (Windows NT 10.0; Win64; x64)"));
    QVERIFY(r.header("User-Agent").contains("Chrome/120.0.0.0"));
    // The service's own headers stay where the trace does not replace them.
    QCOMPARE(r.header("App-Client"), QByteArray("Tarnix-App-v1"));
}

void TestCloudflareTrace::hangingRouteFailsAfterTheReceiveTimeOut() {
    EngineScope scope(environment(m_svc->httpPort()));
    // The route answers after 5000 ms and await() is given 4000 ms, so a trace that sat out the
    // route's delay could not pass.
    m_svc->setRoute(kTracePath, FakeResponse::delayed(5000, FakeResponse::text(200, "colo=NRT\n")));
    // The capture has to exist before the trace runs, or the time-out entry would be missed.
    LogCapture log;
    const TraceResult r = await(CloudflareTestService::traceTest(QStringLiteral("127.0.0.1")), 4000ms);
    QCOMPARE(r.speed, 9999.0);
    QCOMPARE(r.location, QStringLiteral("US"));
    QCOMPARE(r.colo, QString());
    // One attempt only: the receive time-out ends it, no retry follows.
    QCOMPARE(m_svc->requestCount(kTracePath), 1);
    // The receive bound of the trace ended it, not the connect bound or the route's own delay.
    QVERIFY(!log.entries().filter(QStringLiteral("receive time-out (400 ms)")).isEmpty());
}

void TestCloudflareTrace::nothingListening() {
    // The port is read first because m_svc is null after the reset.
    const quint16 port = m_svc->httpPort();
    m_svc.reset();
    EngineScope scope(environment(port));
    const TraceResult r = await(CloudflareTestService::traceTest(QStringLiteral("127.0.0.1")), 4000ms);
    QCOMPARE(r.speed, 9999.0);
    QCOMPARE(r.location, QStringLiteral("US"));
}

// With a group size of five, twelve addresses split into 5, 5 and 2, so a last group that is not
// full is covered too.
void TestCloudflareTrace::groupsOfFiveInInputOrder() {
    auto overlap = std::make_shared<Overlap>();
    auto e = environment(m_svc->httpPort());
    e.tracer = [overlap](QString ip) { return slowTrace(std::move(ip), overlap); };
    EngineScope scope(std::move(e));
    QStringList ips;
    for (int i = 1; i <= 12; ++i)
        ips << QStringLiteral("127.64.1.%1").arg(i);
    QList<std::pair<int, int>> progress;
    const auto results = await(CloudflareTestService::traceInGroups(ips, [&progress](int done, int total) {
        progress << std::pair{done, total};
    }));
    // Equality checks both sides: no more traces overlap than the group size, and a full group
    // does run together.
    QCOMPARE(overlap->peak, CloudflareTestService::kTraceGroupSize);
    QCOMPARE(overlap->started, ips);
    QCOMPARE(int(results.size()), 12);
    for (int i = 0; i < 12; ++i)
        QCOMPARE(results[std::size_t(i)].colo, ips[i]);
    // Progress climbs by one from (1, 12) to (12, 12), although later addresses of a group finish
    // sooner.
    QCOMPARE(progress.size(), 12);
    for (int i = 0; i < 12; ++i)
        QCOMPARE(progress[i], (std::pair{i + 1, 12}));
}

void TestCloudflareTrace::environmentTracerReplacesTheRequest() {
    auto overlap = std::make_shared<Overlap>();
    auto e = environment(m_svc->httpPort());
    e.tracer = [overlap](QString ip) { return slowTrace(std::move(ip), overlap); };
    EngineScope scope(std::move(e));
    const TraceResult r = await(CloudflareTestService::trace(QStringLiteral("127.64.1.1")));
    QCOMPARE(r.colo, QStringLiteral("127.64.1.1"));
    // The service is up and reachable, so a count of zero shows that the tracer took the place of
    // the request.
    QCOMPARE(m_svc->requestCount(), 0);
}

QTEST_GUILESS_MAIN(TestCloudflareTrace)
#include "tst_cloudflare_trace.moc"
