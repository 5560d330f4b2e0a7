/*
 * Answers HTTP/1.1 requests on loopback from scripted routes, over plain TCP or TLS, and logs each
 * request it could parse. A Listener turns an accepted descriptor into a socket with a Connection
 * as its child; the Connection gathers one request, gets its response from answerFor(), waits out
 * a hold and a delay, then streams the body and closes. Connections use the service's clock,
 * request log, hold predicate and byte counter directly, so they live on its thread.
 * FakeServiceThread runs a service on a thread of its own and passes work to it through blocking
 * calls.
 */
#include "support/fake_service/fake_service.h"

#include "support/test_ca/test_ca.h"

#include <QSslConfiguration>
#include <QSslSocket>
#include <QTcpSocket>
#include <QTimer>

namespace tarnix::testkit {

namespace {
constexpr qsizetype kMaxHeadBytes = 64 * 1024;
constexpr qint64 kMaxBodyBytes = 16 * 1024 * 1024;
// Both the largest single body write and the unit of the send limit: pump() pauses once four of
// these, 256 KiB, wait in the socket.
constexpr qint64 kChunkBytes = 64 * 1024;

QByteArray reasonPhrase(int status) {
    switch (status) {
    case 200:
        return "OK";
    case 201:
        return "Created";
    case 204:
        return "No Content";
    case 301:
        return "Moved Permanently";
    case 302:
        return "Found";
    case 400:
        return "Bad Request";
    case 403:
        return "Forbidden";
    case 404:
        return "Not Found";
    case 500:
        return "Internal Server Error";
    case 502:
        return "Bad Gateway";
    case 503:
        return "Service Unavailable";
    default:
        return "Status";
    }
}
} // namespace

FakeResponse FakeResponse::text(int status, QByteArray body, FakeHeaders headers) {
    FakeResponse r;
    r.status = status;
    r.body = std::move(body);
    r.headers = std::move(headers);
    return r;
}

// Nothing is sent, not even a status line: answer() aborts the socket once the delay is over.
FakeResponse FakeResponse::dropped(int delayMs) {
    FakeResponse r;
    r.drop = true;
    r.delayMs = delayMs;
    return r;
}

// Replaces a delay the response already carries; the two are not added.
FakeResponse FakeResponse::delayed(int delayMs, FakeResponse response) {
    response.delayMs = delayMs;
    return response;
}

// The filler is only a count here; pump() makes the bytes as it sends them. Without an announced
// length the client learns where the body ends from the close alone.
FakeResponse FakeResponse::oversized(qint64 bytes, bool announceLength) {
    FakeResponse r;
    r.fillerBytes = bytes;
    r.announceLength = announceLength;
    return r;
}

FakeResponse FakeResponse::chunked(int status, QByteArray body, qint64 chunkBytes, FakeHeaders headers) {
    FakeResponse r = text(status, std::move(body), std::move(headers));
    // A positive chunkBytes is what makes answer() choose chunked encoding, so 0 or less becomes
    // 1. Sizes above 64 KiB are capped in pump().
    r.chunkBytes = std::max<qint64>(1, chunkBytes);
    return r;
}

// The first match wins, whatever its case. A missing header and one with an empty value both give
// an empty result; hasHeader() tells them apart.
QByteArray FakeRequest::header(const QByteArray& name) const {
    for (const auto& [k, v] : headers) {
        if (k.compare(name, Qt::CaseInsensitive) == 0)
            return v;
    }
    return {};
}

bool FakeRequest::hasHeader(const QByteArray& name) const {
    for (const auto& h : headers) {
        if (h.first.compare(name, Qt::CaseInsensitive) == 0)
            return true;
    }
    return false;
}

// ---------------------------------------------------------------------------------------------

class FakeService::Listener : public QTcpServer {
public:
    Listener(FakeService* owner, bool tls)
        : QTcpServer(owner)
        , m_owner(owner)
        , m_tls(tls) {}
    QSslConfiguration sslConfiguration;

protected:
    void incomingConnection(qintptr descriptor) override;

private:
    FakeService* m_owner;
    bool m_tls;
};

// One accepted connection: reads one request, answers it as scripted, closes.
class FakeService::Connection : public QObject {
public:
    // The socket owns this object, so deleting the socket also ends its timers and the callbacks
    // that use it as context. The socket belongs to the Listener and that to the service, so
    // m_owner outlives the connection.
    Connection(FakeService* owner, QTcpSocket* socket, bool tls)
        : QObject(socket)
        , m_owner(owner)
        , m_socket(socket)
        , m_tls(tls) {
        connect(socket, &QTcpSocket::readyRead, this, [this] { onReadable(); });
        // A trickle goes at its timer's pace, not at the socket's.
        connect(socket, &QTcpSocket::bytesWritten, this, [this] {
            if (m_response.trickleMs <= 0)
                pump();
        });
        connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
        // While the socket is still connected, deletion is left to the disconnected signal;
        // otherwise that signal may not come, and the socket is released here.
        connect(socket, &QAbstractSocket::errorOccurred, socket, [socket](QAbstractSocket::SocketError) {
            if (socket->state() != QAbstractSocket::ConnectedState)
                socket->deleteLater();
        });
        // Nobody keeps an idle connection for ever.
        m_idle.setSingleShot(true);
        // Reads and pump() calls restart these 120 s, but a hold or a delay does not: an answer
        // kept back longer than that finds its connection aborted.
        m_idle.setInterval(120000);
        connect(&m_idle, &QTimer::timeout, socket, [socket] {
            socket->abort();
            socket->deleteLater();
        });
        m_idle.start();
    }

private:
    void onReadable() {
        if (m_answered)
            return;
        m_buffer += m_socket->readAll();
        m_idle.start();
        if (m_headEnd < 0) {
            // Searches the whole buffer again, so a blank line split between two reads is still
            // found.
            const qsizetype end = m_buffer.indexOf("\r\n\r\n");
            if (end < 0) {
                if (m_buffer.size() > kMaxHeadBytes)
                    fail();
                return;
            }
            // Skips the four bytes of the blank line to the body's first byte. For "GET /
            // HTTP/1.1\r\nHost: a\r\n\r\n", end is 23 and the body starts at 27.
            m_headEnd = end + 4;
            if (!parseHead(m_buffer.left(end))) {
                fail();
                return;
            }
        }
        if (m_buffer.size() - m_headEnd < m_contentLength)
            return;
        m_request.body = m_buffer.mid(m_headEnd, m_contentLength);
        // Set before the signal, the handler and the hold predicate run: if one of them spins an
        // event loop, another readyRead returns at the top instead of answering twice.
        m_answered = true;
        m_request.atMs = m_owner->m_clock.elapsed();
        m_request.tls = m_tls;
        m_owner->m_requests.append(m_request);
        Q_EMIT m_owner->requestReceived(m_request);
        // Chosen before any hold, so a sequence is used up in order of arrival, and changing the
        // route during the hold does not alter this answer.
        m_response = m_owner->answerFor(m_request);
        if (m_owner->m_hold && m_owner->m_hold(m_request)) {
            m_release = connect(m_owner, &FakeService::heldAnswersReleased, this, [this] {
                // One release answers once; left connected, a later release would send a second
                // response on the same socket.
                disconnect(m_release);
                scheduleAnswer();
            });
            return;
        }
        scheduleAnswer();
    }

    void scheduleAnswer() {
        QPointer<QTcpSocket> socket = m_socket;
        // Even a zero delay goes through the event loop, so answer() does not run inside
        // onReadable(). Negative delays count as zero.
        QTimer::singleShot(std::max(0, m_response.delayMs), this, [this, socket] {
            if (socket)
                answer();
        });
    }

    bool parseHead(const QByteArray& head) {
        const QList<QByteArray> lines = head.split('\n');
        const QList<QByteArray> first = lines.value(0).trimmed().split(' ');
        if (first.size() < 3)
            return false;
        m_request.method = first[0];
        m_request.target = first[1];
        // A target such as "/a?b=1" needs a scheme and host to parse as a URL and gives path "/a"
        // and query "b=1". An absolute target, as a client sends to a proxy, is parsed as it
        // stands.
        QUrl url = m_request.target.startsWith('/')
                       ? QUrl(QStringLiteral("http://fake") + QString::fromLatin1(m_request.target))
                       : QUrl(QString::fromLatin1(m_request.target));
        if (!url.isValid())
            return false;
        m_request.path = url.path();
        m_request.query = url.query(QUrl::FullyEncoded);
        for (qsizetype i = 1; i < lines.size(); ++i) {
            const QByteArray line = lines[i].trimmed();
            // Only the first colon splits, so "Host: localhost:80" keeps "localhost:80" as its
            // value.
            const qsizetype colon = line.indexOf(':');
            if (colon <= 0)
                continue;
            m_request.headers.append({line.left(colon).trimmed(), line.mid(colon + 1).trimmed()});
        }
        // No length means no body. A value that is not a number, is negative or exceeds 16 MiB
        // fails the head, and the client gets a 400 before its body is awaited.
        const QByteArray length = m_request.header("Content-Length");
        bool ok = true;
        m_contentLength = length.isEmpty() ? 0 : length.toLongLong(&ok);
        return ok && m_contentLength >= 0 && m_contentLength <= kMaxBodyBytes;
    }

    // The request is neither logged nor matched to a route. m_streaming stays false, so the
    // bytesWritten signals of this reply do not start pump().
    void fail() {
        m_answered = true;
        m_socket->write("HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
        m_socket->disconnectFromHost();
    }

    void answer() {
        if (m_response.drop) {
            m_socket->abort();
            m_socket->deleteLater();
            return;
        }
        const qint64 total = m_response.body.size() + m_response.fillerBytes;
        QByteArray head = "HTTP/1.1 " + QByteArray::number(m_response.status) + ' ' +
                          reasonPhrase(m_response.status) + "\r\n";
        // Chunked encoding takes precedence over a length, since a message should not carry both.
        if (m_response.chunkBytes > 0)
            head += "Transfer-Encoding: chunked\r\n";
        else if (m_response.announceLength)
            head += "Content-Length: " + QByteArray::number(total) + "\r\n";
        head += "Connection: close\r\n";
        for (const auto& [k, v] : m_response.headers)
            head += k + ": " + v + "\r\n";
        head += "\r\n";
        m_socket->write(head);
        // The announced length stays the full total, so a cut shows as a short body: with 10 bytes
        // cut after 4, the head says 10 and 4 arrive.
        m_toSend = m_response.cutAfterBytes ? std::min(total, *m_response.cutAfterBytes) : total;
        m_streaming = true;
        if (m_response.trickleMs > 0) {
            m_trickle.setInterval(m_response.trickleMs);
            connect(&m_trickle, &QTimer::timeout, this, [this] { pump(); });
            m_trickle.start();
        }
        // Sends the first part at once, so a trickle's first byte does not wait for a tick. An
        // empty body is also finished here.
        pump();
    }

    // Writes the body in chunks as the socket drains, so an oversized body never sits in memory.
    void pump() {
        // bytesWritten also fires for the last bytes, after the body is done; without this check
        // the end would be written again.
        if (!m_streaming)
            return;
        m_idle.start();
        const bool chunked = m_response.chunkBytes > 0;
        const qint64 step = m_response.trickleMs > 0 ? 1
                            : chunked                ? std::min(kChunkBytes, m_response.chunkBytes)
                                                     : kChunkBytes;
        // A trickle writes one step per tick of its timer, whatever the socket could take.
        const qint64 stopAt = m_response.trickleMs > 0 ? std::min(m_toSend, m_sent + 1) : m_toSend;
        // Leaves the loop when the socket holds 256 KiB; bytesWritten calls back in as it drains,
        // and m_sent keeps the place.
        while (m_sent < stopAt && m_socket->bytesToWrite() < 4 * kChunkBytes) {
            const qint64 bodySize = m_response.body.size();
            QByteArray part;
            // A part holds body or filler, never both: 10 body bytes and 5 of filler go out as 10,
            // then 5.
            if (m_sent < bodySize)
                part = m_response.body.mid(m_sent, std::min({step, m_toSend - m_sent, bodySize - m_sent}));
            else
                part = QByteArray(std::min(step, m_toSend - m_sent), 'x');
            // The chunk size is hexadecimal, as the encoding requires: 26 bytes are announced as
            // "1a".
            if (chunked)
                m_socket->write(QByteArray::number(part.size(), 16) + "\r\n" + part + "\r\n");
            else
                m_socket->write(part);
            m_sent += part.size();
            // Counts body and filler as handed to the socket, without the head or the chunk
            // framing.
            m_owner->m_bodyBytesSent += part.size();
        }
        if (m_sent >= m_toSend) {
            m_streaming = false;
            m_trickle.stop();
            // A limit at or above the total cuts nothing. After a real cut the final zero chunk is
            // left out, which is how a chunked client can tell that the body is incomplete.
            const bool cut = m_response.cutAfterBytes &&
                             *m_response.cutAfterBytes < m_response.body.size() + m_response.fillerBytes;
            if (chunked && !cut)
                m_socket->write("0\r\n\r\n");
            // A graceful close in both cases: a reset could discard bytes the client has not read yet.
            m_socket->disconnectFromHost();
        }
    }

    FakeService* m_owner;
    QTcpSocket* m_socket;
    bool m_tls;
    QTimer m_idle;
    QTimer m_trickle;
    QByteArray m_buffer;
    qsizetype m_headEnd = -1;
    qint64 m_contentLength = 0;
    bool m_answered = false;
    QMetaObject::Connection m_release;
    bool m_streaming = false;
    FakeRequest m_request;
    FakeResponse m_response;
    qint64 m_toSend = 0;
    qint64 m_sent = 0;
};

void FakeService::Listener::incomingConnection(qintptr descriptor) {
    // Counted before the socket is set up, so a connection that fails its handshake or sends no
    // request counts too.
    ++m_owner->m_connections;
    if (!m_tls) {
        auto* socket = new QTcpSocket(this);
        if (!socket->setSocketDescriptor(descriptor)) {
            delete socket;
            return;
        }
        new Connection(m_owner, socket, false);
        return;
    }
    auto* socket = new QSslSocket(this);
    if (!socket->setSocketDescriptor(descriptor)) {
        delete socket;
        return;
    }
    // The certificate and key must be in place before the handshake starts below. The Connection
    // then sees only decrypted bytes through readyRead.
    socket->setSslConfiguration(sslConfiguration);
    new Connection(m_owner, socket, true);
    // A client that refuses our certificate ends the handshake; the socket then goes away.
    connect(socket, &QSslSocket::sslErrors, socket, [socket](const QList<QSslError>&) { socket->abort(); });
    socket->startServerEncryption();
}

// ---------------------------------------------------------------------------------------------

FakeService::FakeService(QObject* parent)
    : QObject(parent) {
    m_clock.start();
}

FakeService::~FakeService() = default;

bool FakeService::startHttp() {
    return startHttp(QHostAddress(QHostAddress::LocalHost));
}

bool FakeService::startHttp(const QHostAddress& address, quint16 port) {
    // A repeated call succeeds without looking at its address or port; the first listener stays.
    // startHttps() answers false in that case.
    if (m_http)
        return true;
    if (!address.isLoopback())
        return false;
    auto* l = new Listener(this, false);
    if (!l->listen(address, port)) {
        delete l;
        return false;
    }
    m_http = l;
    return true;
}

bool FakeService::startHttps(const QSslCertificate& certificate, const QSslKey& key,
                             const QList<QSslCertificate>& chain) {
    if (m_https || certificate.isNull() || key.isNull())
        return false;
    auto* l = new Listener(this, true);
    QSslConfiguration conf = QSslConfiguration::defaultConfiguration();
    conf.setLocalCertificate(certificate);
    conf.setPrivateKey(key);
    // This list replaces the single certificate set above, so the server's own certificate has to
    // be put back at its head.
    if (!chain.isEmpty())
        conf.setLocalCertificateChain(QList<QSslCertificate>{certificate} + chain);
    conf.setPeerVerifyMode(QSslSocket::VerifyNone);
    l->sslConfiguration = conf;
    if (!l->listen(QHostAddress::LocalHost, 0)) {
        delete l;
        return false;
    }
    // Stored only once listening works, so a failed start can be tried again.
    m_https = l;
    return true;
}

bool FakeService::startHttps(TestCa& ca) {
    const auto issued = ca.issue(QStringLiteral("localhost"));
    return issued && startHttps(issued->certificate, issued->key);
}

quint16 FakeService::httpPort() const {
    return m_http ? m_http->serverPort() : 0;
}

quint16 FakeService::httpsPort() const {
    return m_https ? m_https->serverPort() : 0;
}

QUrl FakeService::httpUrl(const QString& pathAndQuery) const {
    const QString host = m_http ? m_http->serverAddress().toString() : QStringLiteral("127.0.0.1");
    return QUrl(QStringLiteral("http://") + host + QLatin1Char(':') + QString::number(httpPort()) +
                pathAndQuery);
}

QUrl FakeService::httpsUrl(const QString& pathAndQuery, const QString& host) const {
    return QUrl(QStringLiteral("https://") + host + QLatin1Char(':') + QString::number(httpsPort()) +
                pathAndQuery);
}

void FakeService::setRoute(const QString& path, const FakeResponse& response) {
    setRoute(path, QList<FakeResponse>{response});
}

// Setting a path again replaces its route and starts the new sequence at its first response. An
// empty sequence answers 404.
void FakeService::setRoute(const QString& path, const QList<FakeResponse>& sequence) {
    Route r;
    r.sequence = sequence;
    m_routes.insert(path, r);
}

void FakeService::setHandler(const QString& path, std::function<FakeResponse(const FakeRequest&)> handler) {
    Route r;
    r.handler = std::move(handler);
    m_routes.insert(path, r);
}

void FakeService::clearRoutes() {
    m_routes.clear();
}

// Compares the path alone: requests that differ only in their query are counted together.
QList<FakeRequest> FakeService::requests(const QString& path) const {
    QList<FakeRequest> out;
    for (const FakeRequest& r : m_requests) {
        if (r.path == path)
            out.append(r);
    }
    return out;
}

int FakeService::requestCount(const QString& path) const {
    int n = 0;
    for (const FakeRequest& r : m_requests)
        n += r.path == path ? 1 : 0;
    return n;
}

FakeResponse FakeService::answerFor(const FakeRequest& request) {
    auto it = m_routes.find(request.path);
    if (it == m_routes.end())
        return FakeResponse::text(404, "not found");
    Route& route = it.value();
    if (route.handler)
        return route.handler(request);
    if (route.sequence.isEmpty())
        return FakeResponse::text(404, "not found");
    // The last response repeats once the sequence is used up: with two responses, successive
    // requests get index 0, 1, 1 and so on.
    const int index = std::min(route.next, int(route.sequence.size()) - 1);
    ++route.next;
    return route.sequence[index];
}

// ---------------------------------------------------------------------------------------------

FakeServiceThread::FakeServiceThread()
    : m_anchor(new QObject) {
    // The anchor lives on the new thread, so calls invoked on it run there.
    m_anchor->moveToThread(&m_thread);
    m_thread.start();
    // Creates the service on its own thread and blocks until it exists, so it is there when the
    // constructor returns.
    run([this](FakeService&) {});
}

FakeServiceThread::~FakeServiceThread() {
    // The service's sockets and timers belong to its thread, so it is deleted there, and before
    // quit(), while the event loop can still run the call.
    QMetaObject::invokeMethod(
        m_anchor,
        [this] {
            delete m_service;
            m_service = nullptr;
        },
        Qt::BlockingQueuedConnection);
    m_thread.quit();
    m_thread.wait();
    delete m_anchor;
}

// Returns after f has finished, which is why capturing it by reference works. Calling this from
// the service's own thread would deadlock.
void FakeServiceThread::run(const std::function<void(FakeService&)>& f) {
    QMetaObject::invokeMethod(
        m_anchor,
        [this, &f] {
            if (!m_service)
                m_service = new FakeService;
            f(*m_service);
        },
        Qt::BlockingQueuedConnection);
}

// Reads the counter directly instead of through run(), so it does not wait for the service's
// thread.
qint64 FakeServiceThread::bodyBytesSent() const {
    return m_service ? m_service->bodyBytesSent() : 0;
}

} // namespace tarnix::testkit
