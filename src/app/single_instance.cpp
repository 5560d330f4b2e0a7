#include "app/single_instance.h"

#include "core/app_logger.h"

#include <QCryptographicHash>
#include <QDir>
#include <QLocalServer>
#include <QLocalSocket>
#include <QTimer>
#include <qcoro/qcorolocalsocket.h>
#include <qcoro/qcorotimer.h>

namespace tarnix {

namespace {

const QString kTag = QStringLiteral("SingleInstance");
const QByteArray kShowRequest = QByteArrayLiteral("show\n");

} // namespace

SingleInstance::SingleInstance(const QString& dataDir, QObject* parent)
    : QObject(parent)
    , m_dataDir(dataDir)
    , m_lock(QDir(dataDir).filePath(QStringLiteral("tarnix.lock"))) {
    // Held for the whole run: only a dead holder makes it stale, never its age.
    m_lock.setStaleLockTime(0);
}

SingleInstance::~SingleInstance() {
    if (m_server)
        m_server->close();
}

QString SingleInstance::serverName(const QString& dataDir) {
    const QByteArray key = QDir::cleanPath(QDir(dataDir).absolutePath()).toUtf8();
    return QStringLiteral("tarnix-") +
           QString::fromLatin1(QCryptographicHash::hash(key, QCryptographicHash::Sha256).toHex().left(24));
}

bool SingleInstance::tryBecomePrimary() {
    if (!m_lock.tryLock(0)) {
        if (m_lock.error() == QLockFile::LockFailedError)
            return false;
        // Nobody else can hold a lock that cannot be written: run without one rather than not at all.
        qWarning("Tarnix: the instance lock in %s cannot be taken (error %d); running without it",
                 qPrintable(m_dataDir), int(m_lock.error()));
        return true;
    }
    const QString name = serverName(m_dataDir);
    // The lock is ours, so a socket of that name is a leftover of a killed run.
    QLocalServer::removeServer(name);
    m_server = new QLocalServer(this);
    m_server->setSocketOptions(QLocalServer::UserAccessOption);
    connect(m_server, &QLocalServer::newConnection, this, &SingleInstance::onNewConnection);
    if (!m_server->listen(name))
        AppLogger::instance().warn(QStringLiteral("无法监听实例请求: ") + m_server->errorString(), kTag);
    return true;
}

void SingleInstance::onNewConnection() {
    while (QLocalSocket* socket = m_server->nextPendingConnection()) {
        connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
        connect(socket, &QLocalSocket::readyRead, this, [this, socket] {
            const QByteArray request = socket->readAll();
            if (!request.contains(kShowRequest.trimmed()))
                return;
            AppLogger::instance().info(QStringLiteral("程序再次启动，显示已运行的窗口"), kTag);
            socket->disconnectFromServer();
            Q_EMIT showRequested();
        });
    }
}

QCoro::Task<bool> SingleInstance::askPrimaryToShow(std::chrono::milliseconds limit) {
    QLocalSocket socket;
    const QString name = serverName(m_dataDir);
    // The first program may still be setting up its socket: a few tries within the limit.
    const auto pause = limit / 10;
    bool connected = false;
    for (int i = 0; i < 5 && !connected; ++i) {
        connected = co_await qCoro(socket).connectToServer(name, QIODevice::ReadWrite, pause);
        if (!connected) {
            socket.abort();
            QTimer wait;
            wait.setSingleShot(true);
            wait.start(pause);
            co_await wait;
        }
    }
    if (!connected)
        co_return false;
    socket.write(kShowRequest);
    // The first program closes the connection once it has the request.
    const bool answered = co_await qCoro(socket).waitForDisconnected(limit / 2);
    co_return answered;
}

} // namespace tarnix
