#include "support/loopback_targets/loopback_targets.h"

#include <QCoreApplication>

namespace tarnix::testkit {

AcceptingTarget::AcceptingTarget(const QHostAddress& address, quint16 port, QObject* parent)
    : QObject(parent) {
    connect(&m_server, &QTcpServer::newConnection, this, [this] {
        while (QTcpSocket* s = m_server.nextPendingConnection()) {
            ++m_accepted;
            s->abort();
            s->deleteLater();
        }
    });
    if (address.isLoopback())
        m_server.listen(address, port);
}

LoopbackTargets::LoopbackTargets() = default;

LoopbackTargets::~LoopbackTargets() {
    qDeleteAll(m_accepting);
    qDeleteAll(m_held);
    qDeleteAll(m_holes);
}

QHostAddress LoopbackTargets::nextAddress(int kind) {
    ++m_counter;
    return QHostAddress(QStringLiteral("127.77.%1.%2").arg(kind).arg(m_counter % 250 + 1));
}

AcceptingTarget* LoopbackTargets::accepting() {
    return accepting(nextAddress(1), 0);
}

AcceptingTarget* LoopbackTargets::accepting(const QHostAddress& address, quint16 port) {
    auto* t = new AcceptingTarget(address, port);
    m_accepting << t;
    return t->isListening() ? t : nullptr;
}

Endpoint LoopbackTargets::refused() {
    return refused(nextAddress(2), 0);
}

Endpoint LoopbackTargets::refused(const QHostAddress& address, quint16 port) {
    // A TCP socket that is bound but never listens keeps the port taken, so nothing else can
    // start listening there, and the kernel refuses every connect to it.
    auto* holder = new QTcpSocket;
    m_held << holder;
    if (!address.isLoopback() || !holder->bind(address, port))
        return {};
    return {address.toString(), holder->localPort()};
}

QList<quint16> LoopbackTargets::portsFreeOnEveryAddress(int count) {
    // A bind to the wildcard address without address reuse conflicts with every socket on its port,
    // on any address and in any state, so the kernel gives only a port that no socket uses. All are
    // held until the last is found, so that they differ.
    std::vector<std::unique_ptr<QTcpSocket>> holders;
    QList<quint16> ports;
    for (int i = 0; i < count; ++i) {
        auto holder = std::make_unique<QTcpSocket>();
        if (!holder->bind(QHostAddress::AnyIPv4, 0, QAbstractSocket::DontShareAddress))
            return {};
        ports << holder->localPort();
        holders.push_back(std::move(holder));
    }
    return ports;
}

Endpoint LoopbackTargets::blackHole() {
    return blackHole(nextAddress(3), 0);
}

Endpoint LoopbackTargets::blackHole(const QHostAddress& address, quint16 port) {
    auto* server = new QTcpServer;
    m_holes << server;
    // The kernel queues backlog + 1 connections; with backlog 0 one connection fills the queue and
    // further connection requests are dropped without an answer.
    server->setListenBacklogSize(0);
    if (!address.isLoopback() || !server->listen(address, port))
        return {};
    server->pauseAccepting();
    port = server->serverPort();
    // Fill until a connect is no longer answered: that proves the queue full.
    for (int i = 0; i < 8; ++i) {
        auto* filler = new QTcpSocket;
        filler->connectToHost(address, port);
        if (filler->waitForConnected(150)) {
            m_held << filler;
            continue;
        }
        filler->abort();
        delete filler;
        return {address.toString(), port};
    }
    return {};
}

} // namespace tarnix::testkit
