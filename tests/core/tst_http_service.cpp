// HttpService against the fake service on loopback: what the server sees, what the caller gets,
// how failures are retried, bounded and logged.
#include "core/app_logger.h"
#include "core/http_service.h"
#include "support/await.h"
#include "support/fake_service/fake_service.h"
#include "support/log_capture.h"
#include "support/test_ca/test_ca.h"
#include "support/tiny_proxy.h"

#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>
#include <QTimer>
#include <optional>
#include <qcoro/qcorotask.h>

using namespace tarnix;
using namespace tarnix::testkit;
using namespace std::chrono_literals;

// Registers the type with QMetaType, which lets QTest store it in a data table and QFETCH read it
// back by type. The column's type and the fetched type must match exactly.
Q_DECLARE_METATYPE(FakeResponse)
Q_DECLARE_METATYPE(std::optional<QString>)
Q_DECLARE_METATYPE(std::optional<QByteArray>)

namespace {
// The bounds for the shared m_http that init() makes. They are short so that a failing row ends in
// seconds, and the rows' own numbers are chosen around them. Tests that need the real bounds
// construct a default HttpService of their own instead.
HttpService::Timings shortTimings() {
    HttpService::Timings t;
    t.connectTimeout = 2000ms;
    t.postReceiveTimeout = 2000ms;
    t.postRetryDelayMs = 100;
    t.downloadReceiveTimeout = 2000ms;
    t.checkConnectTimeout = 1000ms;
    t.checkReceiveTimeout = 1000ms;
    // 1 MiB, small enough that an over-long answer is cheap to produce: the 3 MiB download and the
    // 64 MiB text answer below both pass it.
    t.maxBodyBytes = 1024 * 1024;
    t.maxDownloadBytes = 1024 * 1024;
    return t;
}

// Counts entries, not occurrences: an entry that holds the part twice still adds one. The tests
// use exact counts to tell how many attempts were logged, so the part has to be specific enough to
// match a single kind of line.
int countContaining(const QStringList& entries, const QString& part) {
    int n = 0;
    for (const QString& e : entries)
        n += e.contains(part) ? 1 : 0;
    return n;
}

// A file that is missing or can't be opened gives the same empty result as an empty file, so
// comparing with it only proves something when the expected content isn't empty.
QByteArray fileContent(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// Gives a loopback port with no listener, for a connection that should be refused at once rather
// than left waiting. Port 0 lets the system choose a free one; the number is read before close(),
// because a closed QTcpServer reports port 0.
quint16 deadPort() {
    QTcpServer s;
    s.listen(QHostAddress::LocalHost, 0);
    const quint16 port = s.serverPort();
    s.close();
    return port;
}
} // namespace

// Each test sets an answer on m_fake, makes a call through m_http and checks three views of it:
// the value returned, the requests the server recorded and the lines m_capture holds. QTest calls
// init() and cleanup() around every data row, so counts and logs start from nothing each time and
// the tests don't depend on their order.
class TestHttpService : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void init();
    void cleanup();

    void defaultHeadersInOrder();
    void everyOperationSendsTheDefaultHeaders_data();
    void everyOperationSendsTheDefaultHeaders();
    void callerHeadersAreMergedAsText();
    void getStringResults_data();
    void getStringResults();
    void zeroAttemptsMakeNoRequest();
    void retries_data();
    void retries();
    void twoFailedAttemptsLogInOrder();
    void timeOutsEndTheAttempt_data();
    void timeOutsEndTheAttempt();
    void cancelledRequestIsNotRetried_data();
    void cancelledRequestIsNotRetried();
    void postSendsBodyUnchangedAndRetries();
    void downloadSuccess();
    void downloadFailuresLeaveNoFile_data();
    void downloadFailuresLeaveNoFile();
    void downloadFailureKeepsAnEarlierFile();
    void oversizedBodyFails_data();
    void oversizedBodyFails();
    void chunkedBodyStopsBeingReadAtTheLimit_data();
    void chunkedBodyStopsBeingReadAtTheLimit();
    void compressedBodyIsBoundAsItUnpacks();
    void tricklingServerMeetsTheTotalBound();
    void requestsWaitingForAConnectionGetTheirAnswers();
    void aRequestWaitingForAConnectionEndsWhenStopped_data();
    void aRequestWaitingForAConnectionEndsWhenStopped();
    void getBytesResults_data();
    void getBytesResults();
    void getBytesReportsProgress_data();
    void getBytesReportsProgress();
    void certificateChecks_data();
    void certificateChecks();
    void logLinesShowNoQuery();
    void logLinesShowOnlyTheOrigin_data();
    void logLinesShowOnlyTheOrigin();
    void statusCheckThroughAProxy_data();
    void statusCheckThroughAProxy();
    void statusCheckFailsWithinItsBound_data();
    void statusCheckFailsWithinItsBound();
    void requestsDoNotFollowTheProxyEnvironment();

private:
    // Owns the server side of a test. It has to be started before m_http is made, since the check
    // address contains the port it listens on.
    std::unique_ptr<FakeService> m_fake;
    std::unique_ptr<HttpService> m_http;
    // An optional, so that capturing can begin and end with each row instead of lasting as long as
    // the test object.
    std::optional<testkit::LogCapture> m_capture;
};

// The server starts first because its port goes into the check address given to HttpService. The
// capture comes last, so lines logged during set-up stay out of the exact counts and out of the
// test that expects no entries whatsoever.
void TestHttpService::init() {
    m_fake = std::make_unique<FakeService>();
    QVERIFY(m_fake->startHttp());
    m_http = std::make_unique<HttpService>(shortTimings(), m_fake->httpUrl(QStringLiteral("/generate_204")));
    m_capture.emplace();
}

// Undoes init() in reverse: capturing ends before the service is destroyed, and the client goes
// before the server it talks to.
void TestHttpService::cleanup() {
    m_capture.reset();
    m_http.reset();
    m_fake.reset();
}

void TestHttpService::defaultHeadersInOrder() {
    const HttpHeaders h = HttpService::defaultHeaders();
    QStringList names;
    for (const auto& [n, v] : h)
        names << n;
    // Comparing whole lists catches a missing, an extra and a moved header alike. Looking the
    // names up one at a time would miss a change of order.
    QCOMPARE(names, QStringList({QStringLiteral("App-Client"), QStringLiteral("User-Agent"),
                                 QStringLiteral("Cache-Control"), QStringLiteral("Accept"),
                                 QStringLiteral("Accept-Language"), QStringLiteral("Pragma")}));
}

void TestHttpService::everyOperationSendsTheDefaultHeaders_data() {
    QTest::addColumn<QString>("operation");
    QTest::newRow("getString") << QStringLiteral("get");
    QTest::newRow("postString") << QStringLiteral("post");
    QTest::newRow("downloadFile") << QStringLiteral("download");
    QTest::newRow("getWithStatusViaProxy") << QStringLiteral("check");
}

// Runs one operation per row against the same header list, so an operation that builds its request
// in a different way and drops a default is found.
void TestHttpService::everyOperationSendsTheDefaultHeaders() {
    QFETCH(QString, operation);
    // The status check takes no address from its caller; it requests the one given to HttpService
    // in init(), so its row has to answer on that path.
    const QString path =
        operation == QLatin1String("check") ? QStringLiteral("/generate_204") : QStringLiteral("/h");
    m_fake->setRoute(path, FakeResponse::text(200, "x"));
    const QString url = m_fake->httpUrl(path).toString();
    QTemporaryDir dir;
    // Used by the status check alone, which needs a working proxy port; the other operations go
    // straight to the server.
    TinyProxy proxy;
    if (operation == QLatin1String("get"))
        QVERIFY(testkit::await(m_http->getString(url, 2000ms)).has_value());
    else if (operation == QLatin1String("post"))
        QVERIFY(testkit::await(m_http->postString(url, "b", {})).has_value());
    else if (operation == QLatin1String("download"))
        QVERIFY(testkit::await(m_http->downloadFile(url, dir.filePath(QStringLiteral("f")))));
    else
        QVERIFY(testkit::await(m_http->getWithStatusViaProxy(proxy.serverPort())).isSuccess);

    // Checked before first() below, which needs a non-empty list.
    QCOMPARE(m_fake->requestCount(path), 1);
    const FakeRequest seen = m_fake->requests(path).first();
    for (const auto& [name, value] : HttpService::defaultHeaders())
        QCOMPARE(QString::fromUtf8(seen.header(name.toUtf8())), value);
    // The User-Agent must not give away the program's name; App-Client is the header that carries
    // it.
    QVERIFY(!seen.header("User-Agent").contains("Tarnix"));
}

// Covers both sides of the merge: values that aren't strings are turned into text, and a caller's
// header replaces the default of the same name whatever its letter case, while the defaults the
// caller doesn't name are kept.
void TestHttpService::callerHeadersAreMergedAsText() {
    m_fake->setRoute(QStringLiteral("/h"), FakeResponse::text(200));
    // The lower-case name is deliberate. A merge that compared names exactly would see two
    // different headers and send both.
    const QVariantMap mine{{QStringLiteral("X-Count"), 5},
                           {QStringLiteral("user-agent"), QStringLiteral("Probe/1.0")},
                           {QStringLiteral("X-Flag"), true}};
    QVERIFY(testkit::await(m_http->getString(m_fake->httpUrl(QStringLiteral("/h")).toString(), 2000ms, 1,
                                             1000, std::nullopt, mine))
                .has_value());
    const FakeRequest seen = m_fake->requests(QStringLiteral("/h")).first();
    QCOMPARE(seen.header("X-Count"), QByteArray("5"));
    QCOMPARE(seen.header("X-Flag"), QByteArray("true"));
    QCOMPARE(seen.header("User-Agent"), QByteArray("Probe/1.0"));
    // Walks the raw header list because a lookup by name returns a single value and couldn't
    // reveal that the header was sent twice.
    int userAgents = 0;
    for (const auto& h : seen.headers)
        userAgents += h.first.compare("User-Agent", Qt::CaseInsensitive) == 0 ? 1 : 0;
    QCOMPARE(userAgents, 1);
    QCOMPARE(seen.header("App-Client"), QByteArray("Tarnix-App-v1"));
}

// The expected optional separates two outcomes: no value means the call failed, while an empty
// string is a successful answer with nothing in it. Callers rely on that difference, so blank 200
// and 204 answers get rows of their own.
void TestHttpService::getStringResults_data() {
    QTest::addColumn<FakeResponse>("response");
    QTest::addColumn<std::optional<QString>>("expected");
    QTest::newRow("trimmed body") << FakeResponse::text(200, " \n hello world\t\n")
                                  << std::optional<QString>(QStringLiteral("hello world"));
    QTest::newRow("empty 200 is empty text") << FakeResponse::text(200) << std::optional<QString>(QString());
    QTest::newRow("white space only")
        << FakeResponse::text(200, " \r\n ") << std::optional<QString>(QString());
    QTest::newRow("204") << FakeResponse::text(204) << std::optional<QString>(QString());
    QTest::newRow("utf-8") << FakeResponse::text(200, "节点")
                           << std::optional<QString>(QStringLiteral("节点"));
    // The literal is split because a hex escape takes every hex digit that follows, so an adjacent
    // b would become part of the second escape. Both invalid bytes get a replacement character of
    // their own, and the letters around them survive.
    QTest::newRow("invalid utf-8 replaced") << FakeResponse::text(200, "a\xff\xfe"
                                                                       "b")
                                            << std::optional<QString>(QStringLiteral("a\uFFFD\uFFFDb"));
    // The body is é in UTF-8, the two bytes C3 A9. Obeying the declared charset would yield two
    // characters, so getting one back shows that the body is read as UTF-8 regardless of the
    // header.
    QTest::newRow("charset header ignored")
        << FakeResponse::text(200, "é", {{"Content-Type", "text/plain; charset=iso-8859-1"}})
        << std::optional<QString>(QStringLiteral("é"));
    QTest::newRow("404 is null") << FakeResponse::text(404, "missing") << std::optional<QString>();
    QTest::newRow("500 is null") << FakeResponse::text(500, "oops") << std::optional<QString>();
    QTest::newRow("dropped is null") << FakeResponse::dropped() << std::optional<QString>();
}

// Makes the call with the default number of attempts, which is one: the summary line checked at
// the end says so.
void TestHttpService::getStringResults() {
    QFETCH(FakeResponse, response);
    QFETCH(std::optional<QString>, expected);
    m_fake->setRoute(QStringLiteral("/r"), response);
    const auto got =
        testkit::await(m_http->getString(m_fake->httpUrl(QStringLiteral("/r")).toString(), 2000ms));
    // Presence is compared first, as reading the value of an empty optional is undefined.
    QCOMPARE(got.has_value(), expected.has_value());
    if (expected) {
        QCOMPARE(*got, *expected);
        // QString's comparison treats a null and an empty string as equal, so the check above
        // can't tell them apart. An empty answer has to be empty but not null.
        QVERIFY(!got->isNull());
    }
    const QStringList log = m_capture->entries();
    // Invalid bytes are replaced without a decoding failure being logged, including in the row
    // that contains them.
    QCOMPARE(countContaining(log, QStringLiteral("UTF-8解码失败")), 0);
    if (!expected) {
        // The two patterns don't overlap: the attempt's line has a colon right after the word for
        // failure, while the summary has a bracket with the attempt count there. One failed
        // attempt therefore gives exactly one of each.
        QCOMPARE(countContaining(log, QStringLiteral("ERROR [HttpService] 请求失败: ")), 1);
        QCOMPARE(countContaining(log, QStringLiteral("ERROR [HttpService] 请求失败（已重试 1 次）: ")), 1);
    }
}

// With no attempt allowed, zero or negative, the call returns no value without contacting the
// server and without logging a failure, since nothing was tried.
void TestHttpService::zeroAttemptsMakeNoRequest() {
    m_fake->setRoute(QStringLiteral("/r"), FakeResponse::text(200, "x"));
    for (int attempts : {0, -3}) {
        QVERIFY(!testkit::await(
                     m_http->getString(m_fake->httpUrl(QStringLiteral("/r")).toString(), 2000ms, attempts))
                     .has_value());
    }
    QCOMPARE(m_fake->requestCount(), 0);
    QVERIFY(m_capture->entries().isEmpty());
}

// The number of requests is a column of its own because the result alone can't show too many or
// too few attempts: a success on the second try looks the same as one on the first.
void TestHttpService::retries_data() {
    QTest::addColumn<QList<FakeResponse>>("sequence");
    QTest::addColumn<int>("attempts");
    QTest::addColumn<int>("expectedRequests");
    QTest::addColumn<std::optional<QString>>("expected");
    const auto ok = FakeResponse::text(200, "ok");
    const auto e500 = FakeResponse::text(500);
    QTest::newRow("500 then 200") << QList<FakeResponse>{e500, ok} << 3 << 2
                                  << std::optional<QString>(QStringLiteral("ok"));
    // A connection dropped before any answer byte is sent again by Qt's client on its own, so the
    // broken answer here is one cut short after its headers.
    FakeResponse cut = FakeResponse::text(200, QByteArray(5000, 'c'));
    // Only 100 of the 5000 announced body bytes are sent, so the client has already seen a 200
    // status when the answer breaks off. The status must not be enough to count it as a success.
    cut.cutAfterBytes = 100;
    QTest::newRow("cut short then 200")
        << QList<FakeResponse>{cut, ok} << 2 << 2 << std::optional<QString>(QStringLiteral("ok"));
    QTest::newRow("404 counts as a failure") << QList<FakeResponse>{FakeResponse::text(404), ok} << 2 << 2
                                             << std::optional<QString>(QStringLiteral("ok"));
    // The sequence has a single entry for three requests; the fake repeats its last answer once
    // the list is used up.
    QTest::newRow("all fail") << QList<FakeResponse>{e500} << 3 << 3 << std::optional<QString>();
    // A good answer stands second in the sequence, so a retry beyond the allowed single attempt
    // would turn the expected failure into a success.
    QTest::newRow("one attempt") << QList<FakeResponse>{e500, ok} << 1 << 1 << std::optional<QString>();
    QTest::newRow("success needs no retry")
        << QList<FakeResponse>{ok} << 3 << 1 << std::optional<QString>(QStringLiteral("ok"));
}

void TestHttpService::retries() {
    QFETCH(QList<FakeResponse>, sequence);
    QFETCH(int, attempts);
    QFETCH(int, expectedRequests);
    QFETCH(std::optional<QString>, expected);
    constexpr int kDelay = 250;
    m_fake->setRoute(QStringLiteral("/r"), sequence);
    const auto got = testkit::await(
        m_http->getString(m_fake->httpUrl(QStringLiteral("/r")).toString(), 2000ms, attempts, kDelay));
    QCOMPARE(got, expected);
    const auto seen = m_fake->requests(QStringLiteral("/r"));
    // Fixes the number of requests before the loop, which checks nothing when there are fewer than
    // two.
    QCOMPARE(seen.size(), expectedRequests);
    // The delay is fixed: every gap is at least the delay and none has grown to twice it.
    for (qsizetype i = 1; i < seen.size(); ++i) {
        // Measured between arrivals at the server, so the gap contains the failed answer's own
        // time as well as the delay.
        const qint64 gap = seen[i].atMs - seen[i - 1].atMs;
        // The lower limit is 250 * 9 / 10 = 225 ms, which tolerates a timer that fires slightly
        // early. The upper one, 2 * 250 + 1500 = 2000 ms, leaves room for a slow machine.
        QVERIFY2(gap >= kDelay * 9 / 10, qPrintable(QString::number(gap)));
        QVERIFY2(gap < 2 * kDelay + 1500, qPrintable(QString::number(gap)));
    }
}

// Fixes the exact order of the lines: attempt failed, retry announced, attempt failed, summary.
// The retry is announced only between attempts, so two attempts give one WARN line, and the
// summary comes once at the end.
void TestHttpService::twoFailedAttemptsLogInOrder() {
    m_fake->setRoute(QStringLiteral("/r"), FakeResponse::text(503));
    const QUrl url = m_fake->httpUrl(QStringLiteral("/r"));
    QVERIFY(!testkit::await(m_http->getString(url.toString(), 2000ms, 2, 1000)).has_value());
    QStringList levels;
    // DEBUG lines and error details are dropped here because their wording and number aren't what
    // this test pins down; what is left must match line for line.
    for (const QString& e : m_capture->entries()) {
        if (!e.startsWith(QLatin1String("DEBUG")) && !e.contains(QStringLiteral("错误详情")))
            levels << e;
    }
    const QString u = HttpService::urlForLog(url); // the origin only
    QCOMPARE(levels, QStringList({QStringLiteral("ERROR [HttpService] 请求失败: ") + u,
                                  QStringLiteral("WARN [HttpService] 请求失败，1000ms 后重试（1/2）: ") + u,
                                  QStringLiteral("ERROR [HttpService] 请求失败: ") + u,
                                  QStringLiteral("ERROR [HttpService] 请求失败（已重试 2 次）: ") + u}));
}

void TestHttpService::timeOutsEndTheAttempt_data() {
    QTest::addColumn<bool>("silentPeer"); // TLS never starts: only the connect bound can end it
    QTest::addColumn<int>("connectMs");
    QTest::addColumn<int>("receiveMs");
    QTest::addColumn<QString>("reason");
    // The receive bound of 300 ms ends each attempt long before the answer at 8000 ms, while the
    // connect bound of 2000 ms is met easily on loopback.
    QTest::newRow("receive: answer too late") << false << 2000 << 300 << QStringLiteral("receive time-out");
    // The values are swapped: with a receive bound of 10000 ms, an end after some 300 ms can only
    // come from the connect bound.
    QTest::newRow("connect: handshake never ends")
        << true << 300 << 10000 << QStringLiteral("connect time-out");
}

void TestHttpService::timeOutsEndTheAttempt() {
    QFETCH(bool, silentPeer);
    QFETCH(int, connectMs);
    QFETCH(int, receiveMs);
    QFETCH(QString, reason);
    SilentServer silent;
    m_fake->setRoute(QStringLiteral("/slow"), FakeResponse::delayed(8000, FakeResponse::text(200, "late")));
    // The silent peer is addressed with https because its TCP connection succeeds. With plain http
    // the connect phase would be over at that point, and only an unfinished TLS handshake keeps it
    // open.
    const QString url = silentPeer ? QStringLiteral("https://127.0.0.1:") +
                                         QString::number(silent.serverPort()) + QStringLiteral("/slow")
                                   : m_fake->httpUrl(QStringLiteral("/slow")).toString();
    QElapsedTimer clock;
    clock.start();
    // Two attempts, 100 ms apart. With a bound of 300 ms each, the call should last about 300 +
    // 100 + 300 = 700 ms.
    const auto got = testkit::await(m_http->getString(url, std::chrono::milliseconds(receiveMs), 2, 100,
                                                      std::chrono::milliseconds(connectMs)));
    QVERIFY(!got.has_value());
    // Generous bound: far below the 8 s answer and the 10 s receive bound.
    QVERIFY2(clock.elapsed() < 6000, qPrintable(QString::number(clock.elapsed())));
    const QStringList log = m_capture->entries();
    QCOMPARE(countContaining(log, reason), 3); // two interceptor lines and the final one
    QCOMPARE(countContaining(log, QStringLiteral("请求失败，100ms 后重试（1/2）")), 1);
    // The fake sees requests in the receive row only; in the other row they go to the silent peer,
    // which the fake knows nothing about.
    if (!silentPeer)
        QCOMPARE(m_fake->requestCount(QStringLiteral("/slow")), 2);
}

void TestHttpService::cancelledRequestIsNotRetried_data() {
    QTest::addColumn<int>("cancelAfterMs"); // -1: before the call
    QTest::addColumn<int>("expectedRequests");
    // A token cancelled beforehand must stop the call before anything is sent, hence zero
    // requests.
    QTest::newRow("before the call") << -1 << 0;
    QTest::newRow("while in flight") << 300 << 1;
    // 1300 ms falls between the failed answer at 1000 ms and the retry due at 3000 ms, so the
    // cancel meets a call that is merely waiting, with no request open.
    QTest::newRow("during the retry delay") << 1300 << 1;
}

void TestHttpService::cancelledRequestIsNotRetried() {
    QFETCH(int, cancelAfterMs);
    QFETCH(int, expectedRequests);
    // First answer fails after 1 s; the retry would come 2 s after that.
    m_fake->setRoute(QStringLiteral("/c"), FakeResponse::delayed(1000, FakeResponse::text(500)));
    // Copies of a token share one state: the timer's lambda cancels its own copy, and the running
    // call has to notice.
    HttpCancelToken token;
    if (cancelAfterMs < 0)
        token.cancel();
    else
        QTimer::singleShot(cancelAfterMs, [token] { token.cancel(); });
    QElapsedTimer clock;
    clock.start();
    const auto got = testkit::await(m_http->getString(m_fake->httpUrl(QStringLiteral("/c")).toString(),
                                                      5000ms, 5, 2000, std::nullopt, {}, token));
    QVERIFY(!got.has_value());
    // 2500 ms is below the 3000 ms at which the retry would start, so the call can't have waited
    // out its delay before returning.
    QVERIFY2(clock.elapsed() < 2500, qPrintable(QString::number(clock.elapsed())));
    QTest::qWait(300); // a retry, if one were made, would show up
    QCOMPARE(m_fake->requestCount(QStringLiteral("/c")), expectedRequests);
    // Five attempts were allowed, yet the summary counts one. This also holds for the token
    // cancelled before the call, where no request reached the server.
    QCOMPARE(countContaining(m_capture->entries(), QStringLiteral("请求失败（已重试 1 次）")), 1);
}

// A retried POST has to carry the same body, headers and query as the first one, so both recorded
// requests are checked in full. The body is compared byte for byte.
void TestHttpService::postSendsBodyUnchangedAndRetries() {
    m_fake->setRoute(QStringLiteral("/mp/collect"), {FakeResponse::text(500), FakeResponse::text(204)});
    const QByteArray body = R"({"client_id":"1.2","events":[{"name":"page_view"}]})";
    const auto got = testkit::await(m_http->postString(
        m_fake->httpUrl(QStringLiteral("/mp/collect?measurement_id=G-1&api_secret=s")).toString(), body,
        {{QStringLiteral("Content-Type"), QStringLiteral("application/json")}}));
    // The second answer is a 204, which counts as success and gives empty text, not a missing
    // value.
    QCOMPARE(got, std::optional<QString>(QString()));
    const auto seen = m_fake->requests(QStringLiteral("/mp/collect"));
    QCOMPARE(seen.size(), 2);
    for (const FakeRequest& r : seen) {
        QCOMPARE(r.method, QByteArray("POST"));
        QCOMPARE(r.body, body);
        QCOMPARE(r.header("Content-Type"), QByteArray("application/json"));
        QCOMPARE(r.query, QStringLiteral("measurement_id=G-1&api_secret=s"));
    }
    // A third answer would be a third attempt: two is the bound.
    m_fake->setRoute(QStringLiteral("/mp/collect"), FakeResponse::text(500));
    QVERIFY(!testkit::await(
                 m_http->postString(m_fake->httpUrl(QStringLiteral("/mp/collect")).toString(), body, {}))
                 .has_value());
    // Setting a route again replaces its answers but keeps its recorded requests: two from the
    // first call plus two from the second make 4. A third attempt would make it 5.
    QCOMPARE(m_fake->requestCount(QStringLiteral("/mp/collect")), 4);
}

void TestHttpService::downloadSuccess() {
    // Numbers in rising order make every part of the payload different, so a lost, repeated or
    // reordered block shows in the comparison. The text is roughly 109 kB, well within the 1 MiB
    // download bound.
    QByteArray payload;
    for (int i = 0; i < 20000; ++i)
        payload += QByteArray::number(i) + ',';
    m_fake->setRoute(QStringLiteral("/icon.png"), FakeResponse::text(200, payload));
    QTemporaryDir dir;
    // None of these folders exists yet; the download has to create the whole chain itself.
    const QString path = dir.filePath(QStringLiteral("icon_cache/a/b/icon.png"));
    QVERIFY(testkit::await(
        m_http->downloadFile(m_fake->httpUrl(QStringLiteral("/icon.png?t=1")).toString(), path)));
    QCOMPARE(fileContent(path), payload);
    // Listing the folder shows more than the file's own existence would: a leftover temporary file
    // would appear as a second entry.
    QCOMPARE(QDir(dir.filePath(QStringLiteral("icon_cache/a/b"))).entryList(QDir::Files),
             QStringList{QStringLiteral("icon.png")});
    QCOMPARE(
        countContaining(m_capture->entries(), QStringLiteral("INFO [HttpService] 文件下载成功: ") + path), 1);
}

// Failures are logged in two ways: a successful status other than 200 is reported with its number,
// while refused, broken, over-long and late answers are reported as exceptions. Only a plain 200
// counts as a finished download, which is why 201 and 204 are failures here.
void TestHttpService::downloadFailuresLeaveNoFile_data() {
    QTest::addColumn<FakeResponse>("response");
    QTest::addColumn<QString>("logLine");
    FakeResponse cut = FakeResponse::text(200, QByteArray(200000, 'a'));
    // A quarter of the 200000 bytes arrives, so the download already has data in hand when the
    // connection ends.
    cut.cutAfterBytes = 50000;
    QTest::newRow("404") << FakeResponse::text(404, "not here")
                         << QStringLiteral("ERROR [HttpService] 文件下载异常");
    QTest::newRow("204") << FakeResponse::text(204)
                         << QStringLiteral("ERROR [HttpService] 文件下载失败: 204");
    QTest::newRow("201") << FakeResponse::text(201, "made")
                         << QStringLiteral("ERROR [HttpService] 文件下载失败: 201");
    QTest::newRow("connection cut mid-body") << cut << QStringLiteral("ERROR [HttpService] 文件下载异常");
    // 3 MiB against the 1 MiB download bound, with no length announced, so the excess is only
    // noticed while the body is being received.
    QTest::newRow("oversized") << FakeResponse::oversized(3 * 1024 * 1024, false)
                               << QStringLiteral("ERROR [HttpService] 文件下载异常");
    // The answer would come after 8000 ms, well past the download's receive bound of 2000 ms.
    QTest::newRow("no answer in time") << FakeResponse::delayed(8000, FakeResponse::text(200, "late"))
                                       << QStringLiteral("ERROR [HttpService] 文件下载异常");
}

void TestHttpService::downloadFailuresLeaveNoFile() {
    QFETCH(FakeResponse, response);
    QFETCH(QString, logLine);
    m_fake->setRoute(QStringLiteral("/f"), response);
    QTemporaryDir dir;
    // A folder used by this download alone, so that whatever is found in it afterwards was left by
    // the call.
    const QString folder = dir.filePath(QStringLiteral("dl"));
    const QString path = folder + QStringLiteral("/file.bin");
    QVERIFY(!testkit::await(m_http->downloadFile(m_fake->httpUrl(QStringLiteral("/f")).toString(), path)));
    QVERIFY(!QFile::exists(path));
    // No temporary file left behind either.
    QCOMPARE(QDir(folder).entryList(QDir::Files | QDir::Hidden | QDir::System), QStringList());
    QCOMPARE(countContaining(m_capture->entries(), logLine), 1);
}

// A failed download must leave the file already at the target as it was. That requires new data to
// be kept apart from the target until it is complete.
void TestHttpService::downloadFailureKeepsAnEarlierFile() {
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("update.exe"));
    {
        // The inner scope closes the file, which flushes the text to disk and releases the handle
        // before the download deals with the same path.
        QFile f(path);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write("previous");
    }
    FakeResponse cut = FakeResponse::text(200, QByteArray(100000, 'n'));
    // 1000 bytes do arrive, so a download that wrote straight to the target would already have
    // overwritten the earlier content.
    cut.cutAfterBytes = 1000;
    m_fake->setRoute(QStringLiteral("/f"), cut);
    QVERIFY(!testkit::await(m_http->downloadFile(m_fake->httpUrl(QStringLiteral("/f")).toString(), path)));
    QCOMPARE(fileContent(path), QByteArray("previous"));
}

// The two rows reach the bound by different routes: an announced length can be refused from the
// headers, an unknown one only by counting what arrives.
void TestHttpService::oversizedBodyFails_data() {
    QTest::addColumn<bool>("announced");
    QTest::newRow("length announced") << true;
    QTest::newRow("length unknown") << false;
}

void TestHttpService::oversizedBodyFails() {
    QFETCH(bool, announced);
    // Far more than the 1 MiB bound of the test timings; the client must give up, not hold it all.
    m_fake->setRoute(QStringLiteral("/big"), FakeResponse::oversized(64LL * 1024 * 1024, announced));
    const auto got =
        testkit::await(m_http->getString(m_fake->httpUrl(QStringLiteral("/big")).toString(), 5000ms));
    QVERIFY(!got.has_value());
    // One line for the failed attempt and one for the summary, both giving the reason.
    QCOMPARE(countContaining(m_capture->entries(), QStringLiteral("response body too large")), 2);
}

void TestHttpService::chunkedBodyStopsBeingReadAtTheLimit_data() {
    QTest::addColumn<bool>("asBytes");
    QTest::addColumn<qint64>("limit");
    // Taken from a default Timings because this test uses a default HttpService. The row follows
    // along if the program's bound changes.
    QTest::newRow("text: the instance's bound") << false << HttpService::Timings{}.maxBodyBytes;
    QTest::newRow("bytes: the call's bound") << true << qint64(2 * 1024 * 1024);
}

void TestHttpService::chunkedBodyStopsBeingReadAtTheLimit() {
    QFETCH(bool, asBytes);
    QFETCH(qint64, limit);
    // A server on its own thread writes as fast as the client takes, like a remote one; a chunked
    // answer announces no length, so only reading can see it pass the bound.
    FakeServiceThread server;
    // Filled in by the lambda on the server's thread and read here as soon as run() returns, so
    // run() must not return before the lambda has finished.
    QUrl url;
    server.run([&url](FakeService& svc) {
        QVERIFY(svc.startHttp());
        FakeResponse flood = FakeResponse::chunked(200, {}, 64 * 1024);
        // 1 GiB of filler, far more than either limit, so the answer can't come to its natural end
        // before the client has to stop it.
        flood.fillerBytes = 1024LL * 1024 * 1024;
        svc.setRoute(QStringLiteral("/flood"), flood);
        url = svc.httpUrl(QStringLiteral("/flood"));
    });
    HttpService http; // the program's own bounds
    // A busy window (painting, sorting a list) keeps the event loop from reading for a while now
    // and then; the network thread must not fill memory meanwhile.
    QTimer busy;
    // Every 10 ms the event loop is blocked for 30 ms, so it spends most of its time unable to
    // read while the server keeps writing. The timer fires during await(), which runs that same
    // loop.
    busy.setInterval(10);
    QObject::connect(&busy, &QTimer::timeout, [] { QThread::msleep(30); });
    busy.start();
    bool failed = false;
    if (asBytes)
        failed = !testkit::await(http.getBytes(url.toString(), limit)).has_value();
    else
        failed = !testkit::await(http.getString(url.toString(), 10000ms)).has_value();
    // Counted on the server's side, as the client's result says only that it gave up, not how much
    // it had let in by then. For the 2 MiB row the total has to stay below 2 + 16 = 18 MiB.
    const qint64 sent = server.bodyBytesSent();
    QVERIFY(failed);
    QCOMPARE(countContaining(m_capture->entries(), QStringLiteral("response body too large")), 2);
    // What the client let in stays near the bound: the bound plus what the sockets buffer.
    QVERIFY2(sent < limit + 16 * 1024 * 1024, qPrintable(QString::number(sent)));
}

void TestHttpService::compressedBodyIsBoundAsItUnpacks() {
    // A small answer that unpacks far past the bound: what counts is what the caller would hold
    // (Qt's unpacking gives up on such a ratio by itself; this keeps it that way).
    const qint64 limit = HttpService::Timings{}.maxBodyBytes;
    // qCompress puts a four-byte length in front of the zlib data; mid(4) removes it, leaving the
    // format that HTTP calls deflate. The zeros unpack to twice the bound but take up only a tiny
    // part of that on the wire.
    const QByteArray packed = qCompress(QByteArray(2 * limit, '\0'), 9).mid(4); // zlib stream
    m_fake->setRoute(QStringLiteral("/packed"),
                     FakeResponse::chunked(200, packed, 4096, {{"Content-Encoding", "deflate"}}));
    HttpService http; // the program's own bounds
    const auto got =
        testkit::await(http.getString(m_fake->httpUrl(QStringLiteral("/packed")).toString(), 5000ms));
    QVERIFY(!got.has_value());
    // Only the summary is checked, not the reason, because either Qt's own unpacking guard or the
    // service's bound may be what ends the answer.
    QCOMPARE(countContaining(m_capture->entries(), QStringLiteral("请求失败（已重试 1 次）")), 1);
}

void TestHttpService::tricklingServerMeetsTheTotalBound() {
    // One byte every 50 ms never lets the 500 ms idle bound fire; the whole would take 40 s.
    FakeResponse trickle = FakeResponse::text(200, QByteArray(800, 't'));
    trickle.trickleMs = 50;
    m_fake->setRoute(QStringLiteral("/trickle"), trickle);
    HttpService http; // the program's own bounds
    QElapsedTimer clock;
    clock.start();
    const auto got =
        testkit::await(http.getString(m_fake->httpUrl(QStringLiteral("/trickle")).toString(), 500ms));
    const qint64 elapsed = clock.elapsed();
    QVERIFY(!got.has_value());
    QCOMPARE(countContaining(m_capture->entries(), QStringLiteral("total time-out")), 2);
    QVERIFY2(elapsed < 20000, qPrintable(QString::number(elapsed)));
    // Fewer than the full 800 bytes went out, which shows that the connection was really closed
    // and not just abandoned while the server carried on.
    QVERIFY(m_fake->bodyBytesSent() < 800);
}

// A request's bounds must not run while it is queued. The first six answers come after about 7 s
// and the other four after about 14 s, so a 10 s receive bound counted from the call would fail
// those four.
void TestHttpService::requestsWaitingForAConnectionGetTheirAnswers() {
    // Each answer takes longer than the 6 s connect bound; the client opens at most 6 connections to
    // a host, so 4 requests wait for a whole answer before their connection is even tried.
    m_fake->setRoute(QStringLiteral("/slow"), FakeResponse::delayed(7000, FakeResponse::text(200, "late")));
    HttpService http; // the program's own bounds
    const QString url = m_fake->httpUrl(QStringLiteral("/slow")).toString();
    // The coroutine uses url and http through the lambda's reference captures, so the lambda
    // object has to outlive the task. It does, because await() below finishes before this function
    // leaves.
    auto all = [&]() -> QCoro::Task<QList<std::optional<QString>>> {
        // QCoro tasks start running when they are called, so the loop launches all ten at once.
        // Awaiting them one after another afterwards only collects the answers in order and
        // doesn't make the requests wait for each other.
        std::vector<QCoro::Task<std::optional<QString>>> running;
        for (int i = 0; i < 10; ++i)
            running.push_back(http.getString(url, 10000ms));
        QList<std::optional<QString>> answers;
        for (auto& task : running)
            answers.append(co_await std::move(task));
        co_return answers;
    };
    // Two rounds of 7 s need about 14 s, so the waiting time is raised to 40 s to leave the test a
    // wide margin.
    const QList<std::optional<QString>> answers = testkit::await(all(), 40000ms);
    QCOMPARE(answers, QList<std::optional<QString>>(10, QStringLiteral("late")));
    QCOMPARE(m_fake->requestCount(QStringLiteral("/slow")), 10);
    QCOMPARE(countContaining(m_capture->entries(), QStringLiteral("time-out")), 0);
}

void TestHttpService::aRequestWaitingForAConnectionEndsWhenStopped_data() {
    QTest::addColumn<bool>("serviceGoes"); // the service is destroyed instead of the call cancelled
    QTest::newRow("cancelled") << false;
    QTest::newRow("service destroyed") << true;
}

// Six requests take up every connection to the host and the seventh has to queue. Ending it there
// must finish its task promptly, although it has no network traffic that could fail.
void TestHttpService::aRequestWaitingForAConnectionEndsWhenStopped() {
    QFETCH(bool, serviceGoes);
    m_fake->setRoute(QStringLiteral("/busy"), FakeResponse::delayed(3000, FakeResponse::text(200, "late")));
    // A service of its own, because one row destroys it while calls are still running.
    auto http = std::make_unique<HttpService>();
    const QString url = m_fake->httpUrl(QStringLiteral("/busy")).toString();
    HttpCancelToken token;
    std::vector<QCoro::Task<std::optional<QString>>> ahead;
    for (int i = 0; i < 6; ++i)
        ahead.push_back(http->getString(url, 10000ms));
    QElapsedTimer clock;
    clock.start();
    auto waiting = http->getString(url, 10000ms, 3, 100, std::nullopt, {}, token);
    // Waits until all six have arrived. From then on the connections are known to be taken, so the
    // seventh is certainly still queued when it is stopped.
    QTRY_COMPARE(m_fake->requestCount(QStringLiteral("/busy")), 6);
    if (serviceGoes)
        http.reset();
    else
        token.cancel();
    // The limit of 2000 ms is shorter than the 3000 ms the busy connections need, so the task has
    // to end through the stop and not because a connection came free.
    QCOMPARE(testkit::await(std::move(waiting), 2000ms), std::optional<QString>());
    QVERIFY2(clock.elapsed() < 2500, qPrintable(QString::number(clock.elapsed())));
    QCOMPARE(countContaining(m_capture->entries(), QStringLiteral("请求失败，")), 0); // not retried
    // The token belongs to the seventh call alone, so cancelling it leaves the other six to get
    // their answers. Destroying the service ends those six too, each without a value, and none may
    // hang.
    for (auto& task : ahead) {
        const auto got = testkit::await(std::move(task), 5000ms);
        QCOMPARE(got,
                 serviceGoes ? std::optional<QString>() : std::optional<QString>(QStringLiteral("late")));
    }
    // The one that waited never reached the server, not even once the others were done.
    QTest::qWait(200);
    QCOMPARE(m_fake->requestCount(QStringLiteral("/busy")), 6);
}

void TestHttpService::getBytesResults_data() {
    QTest::addColumn<FakeResponse>("response");
    QTest::addColumn<qint64>("maxBytes");
    QTest::addColumn<std::optional<QByteArray>>("expected");
    // Binary bodies come back as sent: no trimming, no decoding.
    const QByteArray binary("\x89PNG\r\n\x1a\n\0\0 \n", 14);
    QTest::newRow("binary body untouched")
        << FakeResponse::text(200, binary) << qint64(1000) << std::optional<QByteArray>(binary);
    QTest::newRow("chunked body") << FakeResponse::chunked(200, QByteArray(5000, 'c'), 512) << qint64(10000)
                                  << std::optional<QByteArray>(QByteArray(5000, 'c'));
    // The bound is inclusive: 1000 bytes pass a bound of 1000, and the two rows that follow fail
    // with 1001.
    QTest::newRow("exactly the bound") << FakeResponse::text(200, QByteArray(1000, 'e')) << qint64(1000)
                                       << std::optional<QByteArray>(QByteArray(1000, 'e'));
    QTest::newRow("one byte over, announced")
        << FakeResponse::text(200, QByteArray(1001, 'e')) << qint64(1000) << std::optional<QByteArray>();
    // No length is announced, so the first ten chunks of 100 bytes are all acceptable and only the
    // final byte passes the bound.
    QTest::newRow("one byte over, chunked") << FakeResponse::chunked(200, QByteArray(1001, 'e'), 100)
                                            << qint64(1000) << std::optional<QByteArray>();
    // 2 MiB is within the call's 64 MiB but above the instance's 1 MiB, so the smaller of the two
    // decides. A caller can't raise the bound that the service was made with.
    QTest::newRow("caller bound above the instance's")
        << FakeResponse::oversized(2 * 1024 * 1024) << qint64(64LL * 1024 * 1024)
        << std::optional<QByteArray>();
    QTest::newRow("404") << FakeResponse::text(404, "missing") << qint64(1000) << std::optional<QByteArray>();
    // A lambda called on the spot, since the cut has to be set on an object before the row can
    // take it.
    QTest::newRow("cut short") << [] {
        FakeResponse r = FakeResponse::text(200, QByteArray(4000, 'k'));
        r.cutAfterBytes = 100;
        return r;
    }() << qint64(10000) << std::optional<QByteArray>();
}

void TestHttpService::getBytesResults() {
    QFETCH(FakeResponse, response);
    QFETCH(qint64, maxBytes);
    QFETCH(std::optional<QByteArray>, expected);
    m_fake->setRoute(QStringLiteral("/b"), response);
    const auto got =
        testkit::await(m_http->getBytes(m_fake->httpUrl(QStringLiteral("/b")).toString(), maxBytes));
    QCOMPARE(got.has_value(), expected.has_value());
    if (expected)
        QCOMPARE(*got, *expected);
}

void TestHttpService::getBytesReportsProgress_data() {
    QTest::addColumn<bool>("chunked");
    QTest::newRow("length announced: determinate") << false;
    QTest::newRow("chunked: indeterminate") << true;
}

void TestHttpService::getBytesReportsProgress() {
    QFETCH(bool, chunked);
    const QByteArray body(300000, 'p');
    m_fake->setRoute(QStringLiteral("/p"),
                     chunked ? FakeResponse::chunked(200, body, 4096) : FakeResponse::text(200, body));
    // The callback appends to this list by reference; the list outlives the call because await()
    // returns only after the download has finished.
    QList<std::pair<qint64, std::optional<qint64>>> seen;
    const auto got =
        testkit::await(m_http->getBytes(m_fake->httpUrl(QStringLiteral("/p")).toString(), 1024 * 1024,
                                        [&seen](qint64 received, std::optional<qint64> total) {
                                            seen.append({received, total});
                                        }));
    QVERIFY(got.has_value());
    QCOMPARE(got->size(), body.size());
    QVERIFY(!seen.isEmpty());
    // The last report has to equal the whole body, so a progress bar driven by it reaches its end.
    QCOMPARE(seen.last().first, qint64(body.size()));
    qint64 previous = 0;
    for (const auto& [received, total] : seen) {
        // Strictly rising from zero: a report of 0 bytes fails, as does one that repeats the
        // previous value.
        QVERIFY(received > previous);
        previous = received;
        // Without an announced length there is no total to report, and it has to stay absent, not
        // become 0 or the number received so far. With one, every report carries the full size,
        // the first included.
        if (chunked)
            QCOMPARE(total, std::optional<qint64>());
        else
            QCOMPARE(total, std::optional<qint64>(body.size()));
    }
}

// Trust and name are varied separately, so every failing row has one cause: an unknown issuer, a
// name or address that doesn't match, or a certificate the trusted CA never issued.
void TestHttpService::certificateChecks_data() {
    QTest::addColumn<QString>("certificate"); // "ca": issued by the trusted CA, "wrong-host", "self-signed"
    QTest::addColumn<bool>("trustCa");
    QTest::addColumn<QString>("host");
    QTest::addColumn<bool>("succeeds");
    QTest::newRow("trusted, by name") << "ca" << true << "localhost" << true;
    QTest::newRow("trusted, by address") << "ca" << true << "127.0.0.1" << true;
    QTest::newRow("CA not trusted") << "ca" << false << "localhost" << false;
    QTest::newRow("wrong host name") << "wrong-host" << true << "localhost" << false;
    QTest::newRow("wrong address") << "wrong-host" << true << "127.0.0.1" << false;
    // The CA is trusted here, which doesn't help: the certificate is signed by itself and so has
    // no link to that CA.
    QTest::newRow("self-signed") << "self-signed" << true << "localhost" << false;
}

void TestHttpService::certificateChecks() {
    QFETCH(QString, certificate);
    QFETCH(bool, trustCa);
    QFETCH(QString, host);
    QFETCH(bool, succeeds);
    // A fresh CA for each row, so it is known to the client only if the row adds it.
    TestCa ca;
    QVERIFY2(ca.isValid(), qPrintable(ca.errorString()));
    std::optional<TestCa::Issued> id;
    if (certificate == QLatin1String("ca"))
        id = ca.issue(QStringLiteral("localhost"));
    else if (certificate == QLatin1String("wrong-host"))
        id = ca.issue(QStringLiteral("other.test"), {QStringLiteral("other.test")},
                      {QStringLiteral("127.0.0.9")});
    else
        id = ca.selfSigned(QStringLiteral("localhost"));
    QVERIFY2(id, qPrintable(ca.errorString()));
    QVERIFY(m_fake->startHttps(id->certificate, id->key));
    m_fake->setRoute(QStringLiteral("/s.json"), FakeResponse::text(200, "{}"));
    // Affects this row only, because init() makes a new HttpService for the next one.
    if (trustCa)
        m_http->addTrustedCertificates({ca.caCertificate()});
    const auto got = testkit::await(
        m_http->getString(m_fake->httpsUrl(QStringLiteral("/s.json"), host).toString(), 3000ms));
    QCOMPARE(got.has_value(), succeeds);
    // A refused certificate has to stop the exchange during the handshake. A count of 0 shows that
    // the request, including its path and headers, was never delivered to the server.
    QCOMPARE(m_fake->requestCount(QStringLiteral("/s.json")), succeeds ? 1 : 0);
}

void TestHttpService::logLinesShowNoQuery() {
    // A failure followed by a success makes the first call write its failure, retry and success
    // lines, so the checks below cover all of those kinds.
    m_fake->setRoute(QStringLiteral("/q"), {FakeResponse::text(404), FakeResponse::text(200, "ok")});
    const QString url = m_fake->httpUrl(QStringLiteral("/q?key=SECRETKEY&ip=1.2.3.4#frag")).toString();
    QCOMPARE(testkit::await(m_http->getString(url, 2000ms, 2, 50)),
             std::optional<QString>(QStringLiteral("ok")));
    // A third request on a route with two answers: it gets the last one again, and the call
    // succeeds at its first attempt.
    QCOMPARE(testkit::await(m_http->getString(url, 2000ms)), std::optional<QString>(QStringLiteral("ok")));
    const QStringList log = m_capture->entries();
    // Lines name the host and port; the path stays out too (see the table below).
    QVERIFY(countContaining(log, m_fake->httpUrl(QString()).toString()) >= 4);
    QCOMPARE(countContaining(log, QStringLiteral("SECRETKEY")), 0);
    QCOMPARE(countContaining(log, QStringLiteral("1.2.3.4")), 0);
    // The query is hidden from the log only; the server still receives it whole, without the
    // fragment, which stays with the client.
    QCOMPARE(m_fake->requests(QStringLiteral("/q")).first().query,
             QStringLiteral("key=SECRETKEY&ip=1.2.3.4"));
}

void TestHttpService::logLinesShowOnlyTheOrigin_data() {
    QTest::addColumn<QString>("pathAndQuery");
    QTest::addColumn<FakeResponse>("response");
    QTest::addColumn<bool>("succeeds");
    QTest::addColumn<QString>("debugPath"); // how the request's DEBUG line shows the path
    QTest::addColumn<QStringList>("secrets");
    QTest::newRow("token in the path, answered")
        << QStringLiteral("/sub/TOKENa1b2c3d4/list.txt") << FakeResponse::text(200, "ok") << true
        << QStringLiteral("/***/***/***")
        << QStringList{QStringLiteral("TOKENa1b2c3d4"), QStringLiteral("list.txt")};
    // Qt's error text of a refused status quotes the whole address.
    QTest::newRow("token in the path, 404")
        << QStringLiteral("/api/v1/client/subscribe/TOKENe5f6a7b8") << FakeResponse::text(404) << false
        << QStringLiteral("/***/***/***/***/***")
        << QStringList{QStringLiteral("TOKENe5f6a7b8"), QStringLiteral("subscribe")};
    QTest::newRow("token in path and query, 500")
        << QStringLiteral("/s/TOKEN9c8d7e6f?token=QUERYSECRET&flag=clash") << FakeResponse::text(500) << false
        << QStringLiteral("/***/***")
        << QStringList{QStringLiteral("TOKEN9c8d7e6f"), QStringLiteral("QUERYSECRET"),
                       QStringLiteral("clash")};
}

void TestHttpService::logLinesShowOnlyTheOrigin() {
    QFETCH(QString, pathAndQuery);
    QFETCH(FakeResponse, response);
    QFETCH(bool, succeeds);
    QFETCH(QString, debugPath);
    QFETCH(QStringList, secrets);
    // Routes are matched by path alone. The made-up scheme and host turn the text into a full
    // address, from which path() returns the part before the query.
    m_fake->setRoute(QUrl(QStringLiteral("http://h") + pathAndQuery).path(), response);
    const QString origin = m_fake->httpUrl(QString()).toString();
    const auto got = testkit::await(m_http->getString(m_fake->httpUrl(pathAndQuery).toString(), 2000ms));
    QCOMPARE(got.has_value(), succeeds);
    const QStringList log = m_capture->entries();
    QVERIFY(!log.isEmpty());
    for (const QString& secret : secrets)
        QVERIFY2(countContaining(log, secret) == 0, qPrintable(log.join(QLatin1Char('\n'))));
    // Only a DEBUG line names the path, and only with its segments masked.
    QCOMPARE(countContaining(log, QStringLiteral("DEBUG [HttpService] GET ") + origin + debugPath), 1);
    for (const QString& entry : log) {
        // An origin followed by a slash would mean that some of the path was written, even if
        // masked. Outside DEBUG the address has to end at the port.
        if (!entry.startsWith(QLatin1String("DEBUG")))
            QVERIFY2(!entry.contains(origin + QLatin1Char('/')), qPrintable(entry));
    }
    if (!succeeds) {
        QCOMPARE(countContaining(log, QStringLiteral("ERROR [HttpService] 请求失败: ") + origin), 1);
    }
}

// Status, body and success are separate columns because an answer with a refused status is still
// an answer: the caller gets its number and text, with the success flag off.
void TestHttpService::statusCheckThroughAProxy_data() {
    QTest::addColumn<FakeResponse>("response");
    QTest::addColumn<std::optional<int>>("status");
    QTest::addColumn<std::optional<QString>>("body");
    QTest::addColumn<bool>("success");
    QTest::newRow("204") << FakeResponse::text(204) << std::optional<int>(204) << std::optional<QString>()
                         << true;
    // A blank body is reported as absent here, unlike in getString, where the same answer gives
    // empty text.
    QTest::newRow("200 blank body") << FakeResponse::text(200, " \n") << std::optional<int>(200)
                                    << std::optional<QString>() << true;
    QTest::newRow("200 with body") << FakeResponse::text(200, " portal \n") << std::optional<int>(200)
                                   << std::optional<QString>(QStringLiteral("portal")) << true;
    QTest::newRow("404") << FakeResponse::text(404, "no") << std::optional<int>(404)
                         << std::optional<QString>(QStringLiteral("no")) << false;
    QTest::newRow("502") << FakeResponse::text(502) << std::optional<int>(502) << std::optional<QString>()
                         << false;
}

void TestHttpService::statusCheckThroughAProxy() {
    QFETCH(FakeResponse, response);
    QFETCH(std::optional<int>, status);
    QFETCH(std::optional<QString>, body);
    QFETCH(bool, success);
    m_fake->setRoute(QStringLiteral("/generate_204"), response);
    TinyProxy proxy;
    QVERIFY(proxy.isListening());
    const HttpStatusResult r = testkit::await(m_http->getWithStatusViaProxy(proxy.serverPort()));
    QCOMPARE(r.statusCode, status);
    QCOMPARE(r.body, body);
    QCOMPARE(r.isSuccess, success);
    // Together with the server's own count below, this shows a single request that went by way of
    // the proxy: it wasn't sent directly and wasn't repeated.
    QCOMPARE(proxy.forwarded(), 1);
    // A client talking to an HTTP proxy puts the full address in its request line; a direct
    // request would show the path alone.
    QVERIFY(proxy.lastTarget().startsWith("http://127.0.0.1:"));
    QCOMPARE(m_fake->requestCount(QStringLiteral("/generate_204")), 1);
    const QStringList log = m_capture->entries();
    // Even the 404 and 502 rows log no error, since the check did its job by getting a status.
    QCOMPARE(countContaining(log, QStringLiteral("ERROR")), 0);
    QCOMPARE(countContaining(log, QStringLiteral("[via proxy 127.0.0.1:") +
                                      QString::number(proxy.serverPort()) + QLatin1Char(']')),
             1);
}

// Each row fails at a different stage: connecting to the proxy, waiting for the proxy, waiting for
// the target behind a working proxy, and a port number that can't be used at all.
void TestHttpService::statusCheckFailsWithinItsBound_data() {
    QTest::addColumn<QString>("peer");
    QTest::newRow("nothing listens") << QStringLiteral("dead");
    QTest::newRow("proxy never answers") << QStringLiteral("silent");
    QTest::newRow("target too slow") << QStringLiteral("slow");
    QTest::newRow("invalid port") << QStringLiteral("invalid");
}

void TestHttpService::statusCheckFailsWithinItsBound() {
    QFETCH(QString, peer);
    SilentServer silent;
    TinyProxy proxy;
    m_fake->setRoute(QStringLiteral("/generate_204"), FakeResponse::delayed(8000, FakeResponse::text(204)));
    // Starts as the working proxy's port, which the slow row keeps. It is an int so that 70000
    // arrives as it is; squeezed into 16 bits it would become 4464, a valid port.
    int port = proxy.serverPort();
    if (peer == QLatin1String("dead"))
        port = deadPort();
    else if (peer == QLatin1String("silent"))
        port = silent.serverPort();
    else if (peer == QLatin1String("invalid"))
        port = 70000;
    QElapsedTimer clock;
    clock.start();
    const HttpStatusResult r = testkit::await(m_http->getWithStatusViaProxy(port));
    // The check's connect and receive bounds are 1000 ms each, so 5000 ms is generous and still
    // below the 8000 ms the slow target takes.
    QVERIFY2(clock.elapsed() < 5000, qPrintable(QString::number(clock.elapsed())));
    // No status and no body tell a check that got no answer apart from one that was answered with
    // a refused status.
    QCOMPARE(r.statusCode, std::optional<int>());
    QCOMPARE(r.body, std::optional<QString>());
    QVERIFY(!r.isSuccess);
    QCOMPARE(countContaining(m_capture->entries(), QStringLiteral("ERROR [HttpService] 请求异常: ") +
                                                       HttpService::urlForLog(m_http->checkUrl())),
             1);
}

// Points the usual environment variables at a working proxy. A client that obeyed them would still
// get its answer, so the proxy's own count is what proves the direct path.
void TestHttpService::requestsDoNotFollowTheProxyEnvironment() {
    TinyProxy proxy;
    const QByteArray proxyUrl = "http://127.0.0.1:" + QByteArray::number(proxy.serverPort());
    qputenv("http_proxy", proxyUrl);
    qputenv("HTTP_PROXY", proxyUrl);
    m_fake->setRoute(QStringLiteral("/d"), FakeResponse::text(200, "direct"));
    const auto got =
        testkit::await(m_http->getString(m_fake->httpUrl(QStringLiteral("/d")).toString(), 2000ms));
    // Removed before the comparisons, because a failed QCOMPARE leaves the function at once and
    // the variables would stay set for whatever runs later in the process.
    qunsetenv("http_proxy");
    qunsetenv("HTTP_PROXY");
    QCOMPARE(got, std::optional<QString>(QStringLiteral("direct")));
    QCOMPARE(proxy.forwarded(), 0);
}

// Provides a main() with a QCoreApplication, which gives the event loop that timers, sockets and
// await() need without requiring a display. The moc output is included below because the Q_OBJECT
// class is defined in a source file.
QTEST_GUILESS_MAIN(TestHttpService)
#include "tst_http_service.moc"
