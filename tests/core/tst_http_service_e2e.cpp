// The status check through a real core's local HTTP inbound (Debian's v2ray behind the kit's shim),
// towards the fake service playing the public /generate_204 endpoint.
#include "core/app_logger.h"
#include "core/http_service.h"
#include "support/await.h"
#include "support/core_kit/core_kit.h"
#include "support/fake_service/fake_service.h"
#include "support/log_capture.h"

#include <QElapsedTimer>
#include <QTest>
#include <qcoro/qcorotask.h>

using namespace tarnix;
using namespace tarnix::testkit;
using namespace std::chrono_literals;

// Drives HttpService against a running core: initTestCase starts the fake service and a core on a
// free port, and the cases then send requests through that port. The fake service, the core and
// the port are shared, and Qt Test runs the slots in the order they are declared. The dead-port
// case has to stay last, because it stops the core the table rows depend on.
Q_DECLARE_METATYPE(FakeResponse)
Q_DECLARE_METATYPE(std::optional<int>)

namespace {
// The port is spliced between two raw strings as a bare JSON number: 10808 gives "port": 10808,
// with the comma opening the second string. The freedom outbound connects straight to the target,
// so no remote server is needed.
corekit::Json clientConfig(quint16 httpPort) {
    return corekit::Json::parse(R"({
        "log": {"loglevel": "warning"},
        "inbounds": [{"tag": "http", "listen": "127.0.0.1", "port": )" +
                                std::to_string(httpPort) + R"(,
                      "protocol": "http", "settings": {}}],
        "outbounds": [{"tag": "proxy", "protocol": "freedom", "settings": {}}]
    })");
}
} // namespace

class TestHttpViaCore : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void cleanupTestCase();
    void checkThroughTheInbound_data();
    void checkThroughTheInbound();
    void checkOnADeadPortFailsWithinItsBound();

private:
    FakeService m_fake;
    std::unique_ptr<corekit::ClientCore> m_core;
    quint16 m_port = 0;
};

void TestHttpViaCore::initTestCase() {
    QVERIFY(m_fake.startHttp());
    m_port = corekit::freePort();
    QString error;
    m_core = corekit::ClientCore::start(clientConfig(m_port), {m_port}, &error);
    QVERIFY2(m_core, qPrintable(error));
}

void TestHttpViaCore::cleanupTestCase() {
    if (m_core)
        m_core->stop();
}

void TestHttpViaCore::checkThroughTheInbound_data() {
    QTest::addColumn<FakeResponse>("response");
    QTest::addColumn<std::optional<int>>("status");
    QTest::addColumn<bool>("success");
    QTest::newRow("204") << FakeResponse::text(204) << std::optional<int>(204) << true;
    QTest::newRow("200 empty") << FakeResponse::text(200) << std::optional<int>(200) << true;
    QTest::newRow("404") << FakeResponse::text(404, "gone") << std::optional<int>(404) << false;
}

void TestHttpViaCore::checkThroughTheInbound() {
    QFETCH(FakeResponse, response);
    QFETCH(std::optional<int>, status);
    QFETCH(bool, success);
    m_fake.setRoute(QStringLiteral("/generate_204"), response);
    // The fake service outlives a row, so without this the count of 1 below would include earlier
    // rows.
    m_fake.clearRequests();
    HttpService http({}, m_fake.httpUrl(QStringLiteral("/generate_204")));
    const HttpStatusResult r = testkit::await(http.getWithStatusViaProxy(m_port));
    QCOMPARE(r.statusCode, status);
    QCOMPARE(r.isSuccess, success);
    // An empty body must come back as no value, not as an empty one; only the 404 row, with
    // "gone", has a body.
    QCOMPARE(r.body.has_value(), !response.body.isEmpty());
    QCOMPARE(m_fake.requestCount(QStringLiteral("/generate_204")), 1);
    QCOMPARE(m_fake.requests().first().header("App-Client"), QByteArray("Tarnix-App-v1"));
}

void TestHttpViaCore::checkOnADeadPortFailsWithinItsBound() {
    QVERIFY(m_core);
    m_core->stop();
    // Leaves the pointer null, so cleanupTestCase does not stop the core a second time.
    m_core.reset();
    // The endpoint itself would answer 204, so a request that bypassed the dead port would show up
    // as a success.
    m_fake.setRoute(QStringLiteral("/generate_204"), FakeResponse::text(204));
    HttpService http({}, m_fake.httpUrl(QStringLiteral("/generate_204")));
    testkit::LogCapture capture;
    QElapsedTimer clock;
    clock.start();
    const HttpStatusResult r = testkit::await(http.getWithStatusViaProxy(m_port));
    const qint64 took = clock.elapsed();
    const QStringList log = capture.entries();
    QVERIFY2(took < 8000, qPrintable(QString::number(took))); // the real 3 s + 3 s bounds, generously
    QVERIFY(!r.statusCode && !r.body && !r.isSuccess);
    QVERIFY(log.filter(QStringLiteral("ERROR [HttpService] 请求异常: ")).size() == 1);
}

QTEST_GUILESS_MAIN(TestHttpViaCore)
#include "tst_http_service_e2e.moc"
