#pragma once
#include <QHostAddress>
#include <QList>
#include <QObject>
#include <QString>
#include <QTcpServer>
#include <QTcpSocket>
#include <memory>

namespace tarnix::testkit {

// Latency targets on loopback, each on an address of its own (127.77.x.y), so that one kind of
// target never answers for another:
//   accepting  - takes every connection and closes it (counts them);
//   refused    - a bound port with no listener: every connect is refused at once;
//   black hole - a listener whose listen queue is full and which never accepts: connects are never
//                answered and run into the caller's time-out.
//
//   LoopbackTargets kit;
//   auto* ok = kit.accepting();      ok->host(), ok->port(), ok->acceptedCount()
//   auto refused = kit.refused();    auto hole = kit.blackHole();   hole.target() == "127.77.3.1:40123"
class AcceptingTarget : public QObject {
    Q_OBJECT
public:
    explicit AcceptingTarget(const QHostAddress& address, quint16 port = 0, QObject* parent = nullptr);
    bool isListening() const { return m_server.isListening(); }
    QString host() const { return m_server.serverAddress().toString(); }
    quint16 port() const { return m_server.serverPort(); }
    QString target() const { return host() + QLatin1Char(':') + QString::number(port()); }
    int acceptedCount() const { return m_accepted; }

private:
    QTcpServer m_server;
    int m_accepted = 0;
};

struct Endpoint {
    QString host;
    quint16 port = 0;
    QString target() const { return host + QLatin1Char(':') + QString::number(port); }
    bool isValid() const { return port != 0; }
};

class LoopbackTargets {
public:
    LoopbackTargets();
    ~LoopbackTargets();
    LoopbackTargets(const LoopbackTargets&) = delete;
    LoopbackTargets& operator=(const LoopbackTargets&) = delete;

    // Owned by the kit; null when no listener could be opened.
    AcceptingTarget* accepting();
    // Invalid (port 0) when the port could not be held.
    Endpoint refused();
    // Invalid when the queue could not be shown to be full.
    Endpoint blackHole();

    // The same three kinds on a chosen loopback address and port, for callers that derive their
    // targets from address ranges and dial one fixed port (null or invalid on failure, and for an
    // address that is not loopback).
    AcceptingTarget* accepting(const QHostAddress& address, quint16 port);
    Endpoint refused(const QHostAddress& address, quint16 port);
    Endpoint blackHole(const QHostAddress& address, quint16 port);

    // Distinct ports that nothing holds on any address (nothing bound, listening or left in
    // TIME_WAIT by an earlier connection), for such callers to pick their fixed ports: a port free
    // on one address may still be held on another. Empty when there are not that many.
    static QList<quint16> portsFreeOnEveryAddress(int count);

private:
    QHostAddress nextAddress(int kind);
    int m_counter = 0;
    QList<AcceptingTarget*> m_accepting;
    QList<QTcpSocket*> m_held;  // refused ports and the connections that fill black-hole queues
    QList<QTcpServer*> m_holes; // never accept
};

} // namespace tarnix::testkit
