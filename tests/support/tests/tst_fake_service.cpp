// The test kit's fake service and test CA, driven by a bare network manager, so that a fault in
// the kit is not mistaken for a fault of the code under test.
#include "support/await.h"
#include "support/fake_service/fake_service.h"
#include "support/test_ca/test_ca.h"

#include <QFile>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QSslConfiguration>
#include <QTest>
#include <qcoro/qcoronetworkreply.h>
#include <qcoro/qcorotask.h>

using namespace tarnix::testkit;

namespace {
// Holds what the tests need from a reply, copied out before the reply is deleted.
struct Got {
    int status = 0;
    QByteArray body;
    QNetworkReply::NetworkError error = QNetworkReply::NoError;
};

Got fetch(QNetworkAccessManager& nam, QNetworkRequest request, const QByteArray& postBody = {}) {
    // The request is a by-value copy, so the caller's stays unchanged. A transfer that stalls is
    // aborted after 10 seconds, before the 15 second wait below runs out, and so shows up as an
    // error on a finished reply.
    request.setTransferTimeout(10000);
    // Null, not empty, selects GET: the default {} is null, while QByteArray("") would send a POST
    // with an empty body.
    QNetworkReply* reply = postBody.isNull() ? nam.get(request) : nam.post(request, postBody);
    await(qCoro(reply).waitForFinished(std::chrono::seconds(15)));
    // Without an HTTP answer the status attribute is invalid and toInt gives 0.
    Got g{reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), reply->readAll(),
          reply->error()};
    reply->deleteLater();
    return g;
}
} // namespace

class TestFakeService : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void sequenceRepeatsItsLastAnswerAndLogsRequests();
    void concurrentClientsAllGetTheirAnswer();
    void httpsWithTheTestCa();
    void cutDroppedAndLargeAnswers();
    void chunkedAnswers_data();
    void chunkedAnswers();
};

void TestFakeService::sequenceRepeatsItsLastAnswerAndLogsRequests() {
    FakeService svc;
    QVERIFY(svc.startHttp());
    svc.setRoute(QStringLiteral("/s"), {FakeResponse::text(500, "first"), FakeResponse::text(200, "second")});
    QNetworkAccessManager nam;
    // Keeps the loopback requests away from any proxy set for the whole application.
    nam.setProxy(QNetworkProxy::NoProxy);
    QNetworkRequest req(svc.httpUrl(QStringLiteral("/s?a=1&b=two")));
    req.setRawHeader("X-Probe", "42");
    // Answers are handed out in order: 500 first, then 200. The POST comes third, past the end of
    // the list, and gets the 200 again.
    QCOMPARE(fetch(nam, req).status, 500);
    QCOMPARE(fetch(nam, req).body, QByteArray("second"));
    // Set only for the POST; Qt would otherwise warn and send its own default type for the body.
    req.setHeader(QNetworkRequest::ContentTypeHeader, QByteArray("text/plain"));
    const Got third = fetch(nam, req, QByteArray("payload"));
    QCOMPARE(third.status, 200);
    QCOMPARE(fetch(nam, QNetworkRequest(svc.httpUrl(QStringLiteral("/nowhere")))).status, 404);

    // The log is picked by path alone, so the query does not matter and the request to /nowhere is
    // left out.
    const auto log = svc.requests(QStringLiteral("/s"));
    QCOMPARE(log.size(), 3);
    QCOMPARE(log[0].method, QByteArray("GET"));
    QCOMPARE(log[0].query, QStringLiteral("a=1&b=two"));
    // Sent as X-Probe and looked up in lower case: header names match whatever their case.
    QCOMPARE(log[0].header("x-probe"), QByteArray("42"));
    QCOMPARE(log[2].method, QByteArray("POST"));
    QCOMPARE(log[2].body, QByteArray("payload"));
    // Equal times are allowed, as two requests can fall within the same millisecond.
    QVERIFY(log[0].atMs <= log[1].atMs && log[1].atMs <= log[2].atMs);
    // Three requests to /s and the one answered 404: a path without a route is counted too.
    QCOMPARE(svc.requestCount(), 4);
}

void TestFakeService::concurrentClientsAllGetTheirAnswer() {
    FakeService svc;
    QVERIFY(svc.startHttp());
    // Each answer carries its request's own query, so an answer given to the wrong client shows as
    // a wrong number. The 100 ms delay keeps several requests open at the same time.
    svc.setHandler(QStringLiteral("/echo"), [](const FakeRequest& r) {
        return FakeResponse::delayed(100, FakeResponse::text(200, r.query.toUtf8()));
    });
    QNetworkAccessManager nam;
    nam.setProxy(QNetworkProxy::NoProxy);
    constexpr int kClients = 12;
    QList<QNetworkReply*> replies;
    // All requests are started before the first is awaited; awaiting inside this loop would run
    // them one by one. Qt opens at most six connections to a host for HTTP/1.1, so some of the
    // twelve queue in the manager.
    for (int i = 0; i < kClients; ++i)
        replies << nam.get(QNetworkRequest(svc.httpUrl(QStringLiteral("/echo?") + QString::number(i))));
    for (int i = 0; i < kClients; ++i) {
        await(qCoro(replies[i]).waitForFinished(std::chrono::seconds(15)));
        QCOMPARE(replies[i]->readAll(), QByteArray::number(i));
        replies[i]->deleteLater();
    }
    QCOMPARE(svc.requestCount(QStringLiteral("/echo")), kClients);
}

void TestFakeService::httpsWithTheTestCa() {
    TestCa ca;
    QVERIFY2(ca.isValid(), qPrintable(ca.errorString()));
    FakeService svc;
    QVERIFY(svc.startHttps(ca));
    svc.setRoute(QStringLiteral("/t"), FakeResponse::text(200, "secure"));
    QNetworkAccessManager nam;
    nam.setProxy(QNetworkProxy::NoProxy);

    QNetworkRequest trusted(svc.httpsUrl(QStringLiteral("/t"), QStringLiteral("localhost")));
    QSslConfiguration conf = QSslConfiguration::defaultConfiguration();
    // Replaces the whole list, so for this request the test CA is the only root and a system
    // certificate cannot make the handshake succeed.
    conf.setCaCertificates({ca.caCertificate()});
    trusted.setSslConfiguration(conf);
    QCOMPARE(fetch(nam, trusted).body, QByteArray("secure"));
    // setUrl keeps the TLS settings. Qt checks the certificate against the host in the URL, so it
    // has to cover both localhost and 127.0.0.1.
    trusted.setUrl(svc.httpsUrl(QStringLiteral("/t"), QStringLiteral("127.0.0.1")));
    QCOMPARE(fetch(nam, trusted).status, 200);

    // Without the CA the handshake fails and no request reaches the route. A manager of its own:
    // Qt keeps connections per host, with the TLS settings of the first request.
    QNetworkAccessManager other;
    other.setProxy(QNetworkProxy::NoProxy);
    QNetworkRequest plain(svc.httpsUrl(QStringLiteral("/t")));
    QCOMPARE(fetch(other, plain).error, QNetworkReply::SslHandshakeFailedError);
    // The two fetches with the CA; the failed handshake adds nothing.
    QCOMPARE(svc.requestCount(QStringLiteral("/t")), 2);
    QVERIFY(svc.requests()[0].tls);

    // The bundle file holds the CA in PEM.
    const QString bundle = ca.dir() + QStringLiteral("/bundle.pem");
    QVERIFY(ca.writeBundle(bundle));
    QFile f(bundle);
    QVERIFY(f.open(QIODevice::ReadOnly));
    // value(0) gives a null certificate if the file holds none, so a bad bundle fails the
    // comparison instead of reading past the list.
    QCOMPARE(QSslCertificate::fromData(f.readAll()).value(0), ca.caCertificate());
}

void TestFakeService::cutDroppedAndLargeAnswers() {
    FakeService svc;
    QVERIFY(svc.startHttp());
    // The full body is 1000 bytes and the cut comes at 100, so a complete answer cannot pass the
    // size check below.
    FakeResponse cut = FakeResponse::text(200, QByteArray(1000, 'a'));
    cut.cutAfterBytes = 100;
    svc.setRoute(QStringLiteral("/cut"), cut);
    svc.setRoute(QStringLiteral("/drop"), FakeResponse::dropped());
    svc.setRoute(QStringLiteral("/big"), FakeResponse::oversized(3 * 1024 * 1024, true));
    QNetworkAccessManager nam;
    nam.setProxy(QNetworkProxy::NoProxy);
    // Qt may take the early close as the end of the body; either way no more than the cut arrives.
    const Got cutShort = fetch(nam, QNetworkRequest(svc.httpUrl(QStringLiteral("/cut"))));
    QVERIFY(cutShort.error != QNetworkReply::NoError || cutShort.body.size() <= 100);
    QVERIFY(fetch(nam, QNetworkRequest(svc.httpUrl(QStringLiteral("/drop")))).error !=
            QNetworkReply::NoError);
    const Got big = fetch(nam, QNetworkRequest(svc.httpUrl(QStringLiteral("/big"))));
    QCOMPARE(big.error, QNetworkReply::NoError);
    // 3145728 bytes; only the size is compared, not the content.
    QCOMPARE(big.body.size(), 3 * 1024 * 1024);
}

void TestFakeService::chunkedAnswers_data() {
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<qint64>("chunkBytes");
    QTest::addColumn<qint64>("filler");
    QTest::newRow("one chunk") << QByteArray("hello") << qint64(1024) << qint64(0);
    // 10000 is not a multiple of 7: 1428 full chunks make 9996 bytes and leave 4, so the last
    // chunk is a short one.
    QTest::newRow("many small chunks") << QByteArray(10000, 'b') << qint64(7) << qint64(0);
    // With no data, the zero-size chunk that ends a chunked body is all there is to send.
    QTest::newRow("empty body") << QByteArray() << qint64(16) << qint64(0);
    // The filler follows the body: 4 + 200000 bytes, far more than one chunk of 4096 holds.
    QTest::newRow("body and filler") << QByteArray("head") << qint64(4096) << qint64(200000);
}

void TestFakeService::chunkedAnswers() {
    QFETCH(QByteArray, body);
    QFETCH(qint64, chunkBytes);
    QFETCH(qint64, filler);
    FakeService svc;
    QVERIFY(svc.startHttp());
    FakeResponse r = FakeResponse::chunked(200, body, chunkBytes);
    r.fillerBytes = filler;
    svc.setRoute(QStringLiteral("/c"), r);
    QNetworkAccessManager nam;
    nam.setProxy(QNetworkProxy::NoProxy);
    QNetworkRequest request(svc.httpUrl(QStringLiteral("/c")));
    request.setTransferTimeout(10000);
    // Sent directly and not through fetch, because the headers are checked below and Got does not
    // carry them.
    QNetworkReply* reply = nam.get(request);
    await(qCoro(reply).waitForFinished(std::chrono::seconds(15)));
    QCOMPARE(reply->error(), QNetworkReply::NoError);
    // A chunked answer must not state a length: its end is marked by the last chunk.
    QVERIFY(!reply->header(QNetworkRequest::ContentLengthHeader).isValid());
    QCOMPARE(reply->rawHeader("Transfer-Encoding"), QByteArray("chunked"));
    // Qt has already removed the chunk framing, so the bytes compare directly. With a filler of 0
    // the second part is empty and the body stands alone.
    QCOMPARE(reply->readAll(), body + QByteArray(filler, 'x'));
    reply->deleteLater();
}

QTEST_GUILESS_MAIN(TestFakeService)
#include "tst_fake_service.moc"
