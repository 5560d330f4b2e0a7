#include "support/loopback_targets/loopback_targets.h"

#include <QCoreApplication>

namespace tarnix::testkit {

AcceptingTarget::AcceptingTarget(const QHostAddress& address, QObject* parent)
    : QObject(parent) {
    connect(&m_server, &QTcpServer::newConnection, this, [this] {
        while (QTcpSocket* s = m_server.nextPendingConnection()) {
            ++m_accepted;
            s->abort();
            s->deleteLater();
        }
    });
    m_server.listen(address, 0);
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
    auto* t = new AcceptingTarget(nextAddress(1));
    m_accepting << t;
    return t->isListening() ? t : nullptr;
}

Endpoint LoopbackTargets::refused() {
    // A TCP socket that is bound but never listens keeps the port taken, so nothing else can
    // start listening there, and the kernel refuses every connect to it.
    auto* holder = new QTcpSocket;
    m_held << holder;
    const QHostAddress address = nextAddress(2);
    if (!holder->bind(address, 0))
        return {};
    return {address.toString(), holder->localPort()};
}

Endpoint LoopbackTargets::blackHole() {
    auto* server = new QTcpServer;
    m_holes << server;
    const QHostAddress address = nextAddress(3);
    // The kernel queues backlog + 1 connections; with backlog 0 one connection fills the queue and
    // further connection requests are dropped without an answer.
    server->setListenBacklogSize(0);
    if (!server->listen(address, 0))
        return {};
    server->pauseAccepting();
    const quint16 port = server->serverPort();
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
