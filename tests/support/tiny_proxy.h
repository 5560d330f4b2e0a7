/*
 * Runs two small TCP servers on the loopback address for network tests. Each listens from its
 * constructor on port 0, so the system picks a free port that the test reads back from the server.
 * TinyProxy serves one request per client connection: it collects bytes up to the end of the
 * headers, rewrites the request line, opens a second socket to the target and copies the reply
 * back until either side ends. SilentServer adds no handling of its connections at all.
 */
#pragma once
#include <QHostAddress>
#include <QTcpServer>
#include <QTcpSocket>
#include <QUrl>

namespace tarnix::testkit {

// A minimal forwarding HTTP proxy for absolute-form GET requests, towards loopback hosts only.
// It proves that a request really went through a proxy: it counts what it forwarded.
class TinyProxy : public QTcpServer {
public:
    explicit TinyProxy(QObject* parent = nullptr)
        : QTcpServer(parent) {
        listen(QHostAddress::LocalHost, 0);
    }
    int forwarded() const { return m_forwarded; }
    QByteArray lastTarget() const { return m_lastTarget; }

protected:
    // Taking the descriptor here bypasses the pending queue, so nextPendingConnection() has
    // nothing to return.
    void incomingConnection(qintptr descriptor) override {
        auto* client = new QTcpSocket(this);
        if (!client->setSocketDescriptor(descriptor)) {
            delete client;
            return;
        }
        // Headers may come in several pieces, so the buffer outlives one readyRead; it is freed
        // with the client socket.
        auto* buffer = new QByteArray;
        connect(client, &QObject::destroyed, [buffer] { delete buffer; });
        connect(client, &QTcpSocket::disconnected, client, &QObject::deleteLater);
        connect(client, &QTcpSocket::readyRead, client, [this, client, buffer] {
            *buffer += client->readAll();
            const qsizetype end = buffer->indexOf("\r\n\r\n");
            // The property marks a request already passed on; later bytes do not start a second
            // one.
            if (end < 0 || client->property("upstream").isValid())
                return;
            const qsizetype lineEnd = buffer->indexOf("\r\n");
            const QList<QByteArray> first = buffer->left(lineEnd).split(' ');
            const QUrl target(QString::fromLatin1(first.value(1)));
            // Parses literal addresses without a name lookup, so "localhost" gives a null address
            // and the 502 below.
            const QHostAddress host(target.host());
            if (first.size() != 3 || !host.isLoopback()) {
                client->write("HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
                client->disconnectFromHost();
                return;
            }
            ++m_forwarded;
            m_lastTarget = first[1];
            QByteArray origin = target.path(QUrl::FullyEncoded).toLatin1();
            if (target.hasQuery())
                origin += '?' + target.query(QUrl::FullyEncoded).toLatin1();
            QByteArray head =
                first[0] + ' ' + origin + ' ' + first[2] + buffer->mid(lineEnd, end - lineEnd + 4);
            head += buffer->mid(end + 4);
            buffer->clear();
            auto* upstream = new QTcpSocket(client);
            client->setProperty("upstream", true);
            connect(upstream, &QTcpSocket::connected, upstream, [upstream, head] { upstream->write(head); });
            connect(upstream, &QTcpSocket::readyRead, client,
                    [upstream, client] { client->write(upstream->readAll()); });
            connect(upstream, &QTcpSocket::disconnected, client, [client] { client->disconnectFromHost(); });
            // A connect that fails emits no disconnected signal, so without this the client would
            // wait forever.
            connect(upstream, &QAbstractSocket::errorOccurred, client,
                    [client](QAbstractSocket::SocketError) { client->disconnectFromHost(); });
            upstream->connectToHost(host, quint16(target.port(80)));
        });
    }

private:
    int m_forwarded = 0;
    QByteArray m_lastTarget;
};

// Accepts TCP connections and never says a word: a peer that hangs before any answer.
class SilentServer : public QTcpServer {
public:
    explicit SilentServer(QObject* parent = nullptr)
        : QTcpServer(parent) {
        listen(QHostAddress::LocalHost, 0);
    }
};

} // namespace tarnix::testkit
