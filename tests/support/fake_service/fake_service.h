#pragma once
#include <QByteArray>
#include <QElapsedTimer>
#include <QHash>
#include <QHostAddress>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QSslCertificate>
#include <QSslKey>
#include <QString>
#include <QTcpServer>
#include <QThread>
#include <QUrl>
#include <atomic>
#include <functional>
#include <optional>
#include <utility>

namespace tarnix::testkit {

class TestCa;

using FakeHeaders = QList<std::pair<QByteArray, QByteArray>>;

// One scripted answer of a route.
struct FakeResponse {
    int status = 200;
    FakeHeaders headers; // sent as given, after Content-Length / Connection
    QByteArray body;
    int delayMs = 0; // wait this long before answering (or dropping)
    // Reset the connection without answering. Qt's client sends a request again by itself (up to
    // twice) when its connection ends before any answer byte, so count requests with that in mind.
    bool drop = false;
    // Send only this many bytes of the body (Content-Length still announces all of it), then close.
    // Qt's client may take that close as the body's end without an error.
    std::optional<qint64> cutAfterBytes;
    // That many filler bytes ('x') follow the body, streamed in chunks: an oversized body.
    qint64 fillerBytes = 0;
    // false: no Content-Length; the body ends when the connection closes. Qt's client now and then
    // reports such a close as RemoteHostClosedError even after the whole body, so use it for bodies
    // the client is meant to give up on (oversized ones), not for answers that must arrive whole.
    bool announceLength = true;
    // Above 0: the body (and filler) goes out with "Transfer-Encoding: chunked" in chunks of this many
    // bytes and no Content-Length, ended by the last chunk; a well-formed answer of unknown length.
    // With cutAfterBytes the connection closes after that many body bytes, without the last chunk.
    qint64 chunkBytes = 0;
    // Above 0: the body goes out one byte every this many milliseconds, as a stalling server's.
    int trickleMs = 0;

    static FakeResponse text(int status, QByteArray body = {}, FakeHeaders headers = {});
    static FakeResponse dropped(int delayMs = 0);
    static FakeResponse delayed(int delayMs, FakeResponse response);
    static FakeResponse oversized(qint64 bytes, bool announceLength = true);
    static FakeResponse chunked(int status, QByteArray body, qint64 chunkBytes = 1024,
                                FakeHeaders headers = {});
};

// One request as the server read it.
struct FakeRequest {
    QByteArray method;
    QByteArray target;   // as sent: origin form "/p?q", or absolute form "http://h:p/p?q" from a proxy
    QString path;        // decoded path, without the query
    QString query;       // without "?"; empty when none
    FakeHeaders headers; // in order, names as sent
    QByteArray body;
    qint64 atMs = 0; // monotonic milliseconds since the service was made
    bool tls = false;

    // The first value of a header, names compared case-insensitively; empty when absent.
    QByteArray header(const QByteArray& name) const;
    bool hasHeader(const QByteArray& name) const;
};

// HTTP and HTTPS servers on 127.0.0.1 (free ports) that play a remote service for tests.
//
//   FakeService svc;
//   QVERIFY(svc.startHttp());                               // and/or svc.startHttps(ca)
//   svc.setRoute("/a.json", FakeResponse::text(200, "{}"));
//   svc.setRoute("/flaky", {FakeResponse::text(500), FakeResponse::text(200, "ok")});  // successive calls
//   svc.setHandler("/echo", [](const FakeRequest& r) { return FakeResponse::text(200, r.query.toUtf8()); });
//   QUrl u = svc.httpUrl("/a.json");   svc.httpsUrl("/a.json", "localhost");
//   QTRY_COMPARE(svc.requestCount("/flaky"), 2);   svc.requests("/flaky")[0].header("User-Agent")
//
// A route's sequence is consumed call by call; its last answer repeats. Unknown paths answer 404.
// Routes match the path only (any method). Every answer carries "Connection: close" and the
// connection is closed after it, so each request is on a fresh connection. Request bodies need
// Content-Length (no chunked uploads). Runs on the thread that made it; many clients at once are fine.
class FakeService : public QObject {
    Q_OBJECT
public:
    explicit FakeService(QObject* parent = nullptr);
    ~FakeService() override;

    bool startHttp();
    // Plain HTTP on another loopback address (127.0.0.0/8 holds many), on a given port or a free one
    // (0): several services can then share one port, each on its own address. Refuses any address
    // that is not loopback.
    bool startHttp(const QHostAddress& address, quint16 port = 0);
    // TLS with the given identity; the chain (intermediates) may be empty.
    bool startHttps(const QSslCertificate& certificate, const QSslKey& key,
                    const QList<QSslCertificate>& chain = {});
    // TLS with a certificate for "localhost" and 127.0.0.1 issued by ca.
    bool startHttps(TestCa& ca);

    quint16 httpPort() const;
    quint16 httpsPort() const;
    QUrl httpUrl(const QString& pathAndQuery = QStringLiteral("/")) const;
    QUrl httpsUrl(const QString& pathAndQuery = QStringLiteral("/"),
                  const QString& host = QStringLiteral("127.0.0.1")) const;

    void setRoute(const QString& path, const FakeResponse& response);
    void setRoute(const QString& path, const QList<FakeResponse>& sequence);
    void setHandler(const QString& path, std::function<FakeResponse(const FakeRequest&)> handler);
    void clearRoutes();
    // Holds back the answer to every request for which hold() is true until releaseHeldAnswers():
    // its client stays waiting for as long as the test needs. None: nothing is held.
    void setAnswerHold(std::function<bool(const FakeRequest&)> hold) { m_hold = std::move(hold); }
    void releaseHeldAnswers() { Q_EMIT heldAnswersReleased(); }

    QList<FakeRequest> requests() const { return m_requests; }
    QList<FakeRequest> requests(const QString& path) const;
    int requestCount(const QString& path) const;
    int requestCount() const { return int(m_requests.size()); }
    void clearRequests() { m_requests.clear(); }
    // Connections accepted so far (TLS ones counted before the handshake).
    int connectionCount() const { return m_connections; }
    // Body bytes handed to the sockets so far, over all answers; readable from any thread.
    qint64 bodyBytesSent() const { return m_bodyBytesSent.load(); }

Q_SIGNALS:
    void requestReceived(const tarnix::testkit::FakeRequest& request);
    void heldAnswersReleased();

private:
    class Listener;
    class Connection;
    friend class Connection;
    struct Route {
        QList<FakeResponse> sequence;
        std::function<FakeResponse(const FakeRequest&)> handler;
        int next = 0;
    };

    FakeResponse answerFor(const FakeRequest& request);

    QElapsedTimer m_clock;
    QPointer<Listener> m_http;
    QPointer<Listener> m_https;
    QHash<QString, Route> m_routes;
    std::function<bool(const FakeRequest&)> m_hold;
    QList<FakeRequest> m_requests;
    int m_connections = 0;
    std::atomic<qint64> m_bodyBytesSent{0};
};

// A FakeService on a thread of its own, so that it writes as fast as its client reads, as a remote
// server does, instead of waiting for the test's event loop between its writes.
class FakeServiceThread {
public:
    FakeServiceThread();
    ~FakeServiceThread();
    FakeServiceThread(const FakeServiceThread&) = delete;
    FakeServiceThread& operator=(const FakeServiceThread&) = delete;

    // Runs f with the service on the service's thread and waits until it returns.
    void run(const std::function<void(FakeService&)>& f);
    qint64 bodyBytesSent() const;

private:
    QThread m_thread;
    QObject* m_anchor;
    FakeService* m_service = nullptr;
};

} // namespace tarnix::testkit
