#include "app/single_instance.h"

#include "core/app_logger.h"
#include "platform/durable_file.h"
#include "platform/instance_channel.h"
#include "platform/paths.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLocalServer>
#include <QLocalSocket>
#include <QStandardPaths>
#include <QSysInfo>
#include <QTimer>
#include <qcoro/qcorolocalsocket.h>
#include <qcoro/qcorosignal.h>
#include <qcoro/qcorotimer.h>

#if !defined(Q_OS_WIN)
#include <cerrno>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace tarnix {

namespace {

const QString kTag = QStringLiteral("SingleInstance");
const QByteArray kShowRequest = QByteArrayLiteral("show\n");
const QByteArray kShownAnswer = QByteArrayLiteral("shown\n");
const QByteArray kExitingAnswer = QByteArrayLiteral("exiting\n");
constexpr qint64 kLongestLine = 64;

QString cleanFolder(const QString& dataDir) {
    return QDir::cleanPath(QDir(dataDir).absolutePath());
}

std::filesystem::path nativeFolder(const QString& dataDir) {
    return platform::nativePath(cleanFolder(dataDir));
}

QString fromNative(const std::string& name) {
#if defined(Q_OS_WIN)
    return QString::fromStdString(name);
#else
    return QFile::decodeName(QByteArray::fromStdString(name));
#endif
}

struct Names {
    QString own;
    QString shared;
};

Names channelNames(const QString& dataDir, const QString& runtime) {
    const auto names = platform::channelNames(
        nativeFolder(dataDir), runtime.isEmpty() ? std::filesystem::path() : platform::nativePath(runtime));
    return {fromNative(names.own), fromNative(names.shared)};
}

// Refused or missing at once: nobody listens there. Only a connection under way is waited for.
QCoro::Task<bool> connectWithin(QLocalSocket& socket, const QString& name, std::chrono::milliseconds limit) {
    socket.connectToServer(name, QIODevice::ReadWrite);
    QElapsedTimer timer;
    timer.start();
    for (int i = 0; i < 1000 && socket.state() == QLocalSocket::ConnectingState; ++i) {
        const auto left = limit - std::chrono::milliseconds(timer.elapsed());
        if (left.count() <= 0)
            break;
        auto change = qCoro(&socket, &QLocalSocket::stateChanged, left);
        co_await change;
    }
    co_return socket.state() == QLocalSocket::ConnectedState;
}

QCoro::Task<void> pause(std::chrono::milliseconds time) {
    QTimer timer;
    timer.setSingleShot(true);
    timer.start(time);
    co_await timer;
}

#if !defined(Q_OS_WIN)
// The channel's folder must be the user's alone, so that nobody else can bind or replace the
// socket in it. Our own folder is created (and closed to others) here; another one is only checked.
bool isPrivateFolder(const QString& folder, bool ours, QString* why) {
    const QByteArray path = QFile::encodeName(folder);
    if (ours && ::mkdir(path.constData(), 0700) != 0 && errno != EEXIST) {
        *why = QString::fromLocal8Bit(std::strerror(errno));
        return false;
    }
    struct stat st {};
    if (::lstat(path.constData(), &st) != 0) {
        *why = QString::fromLocal8Bit(std::strerror(errno));
        return false;
    }
    if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) {
        *why = QStringLiteral("不是本用户的文件夹: ") + folder;
        return false;
    }
    if ((st.st_mode & 077) != 0 && (!ours || ::chmod(path.constData(), 0700) != 0)) {
        *why = QStringLiteral("文件夹对其他用户开放: ") + folder;
        return false;
    }
    return true;
}
#endif

} // namespace

SingleInstance::SingleInstance(const QString& dataDir, Timings timings, QObject* parent)
    : QObject(parent)
    , m_dataDir(dataDir)
    , m_timings(timings)
    , m_lock(platform::nativePath(QDir(dataDir).filePath(QStringLiteral("tarnix.lock"))),
             [this]() -> std::filesystem::path {
                 // Keyed by the data folder, in a folder that is the user's alone.
                 const QString runtime = runtimeFolder();
                 if (runtime.isEmpty())
                     return {};
                 return platform::nativePath(runtime) /
                        ("tarnix-" + platform::folderKey(nativeFolder(m_dataDir)) + ".lock");
             }) {}

SingleInstance::~SingleInstance() {
    // The channel goes before the lock: it is never bound by a program that does not hold it.
    delete m_server;
    m_server = nullptr;
    m_lock.release();
}

QString SingleInstance::serverName(const QString& dataDir) {
    const Names own = channelNames(dataDir, {});
    if (!own.own.isEmpty())
        return own.own;
    return channelNames(dataDir, QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation)).shared;
}

QString SingleInstance::runtimeFolder() {
    // Made (for the user alone) where the environment names none; empty where there can be none.
    if (!m_runtime)
        m_runtime = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
    return *m_runtime;
}

QString SingleInstance::lockProblem() const {
    return QString::fromStdString(m_lock.error());
}

QStringList SingleInstance::namesToAsk() {
    const Names own = channelNames(m_dataDir, {});
#if !defined(Q_OS_WIN)
    // Where the data folder's own place cannot be the channel's, the program listens in the
    // runtime folder.
    QString why;
    if (!own.own.isEmpty() && isPrivateFolder(cleanFolder(m_dataDir) + QStringLiteral("/run"), false, &why))
        return {own.own};
    const QString shared = channelNames(m_dataDir, runtimeFolder()).shared;
    return shared.isEmpty() ? QStringList() : QStringList{shared};
#else
    return {own.own};
#endif
}

bool SingleInstance::tryBecomePrimary() {
    if (m_primary)
        return true;
    const std::string note = QStringLiteral("%1\n%2\n")
                                 .arg(QCoreApplication::applicationPid())
                                 .arg(QSysInfo::machineHostName())
                                 .toStdString();
    switch (m_lock.tryHold(note)) {
    case platform::InstanceLock::Result::HeldByAnother:
        return false;
    case platform::InstanceLock::Result::Failed:
        // Nobody else can hold a lock that cannot be taken: run without one rather than not at all,
        // and say so.
        AppLogger::instance().warn(
            QStringLiteral("无法获得实例锁，程序在没有锁的情况下运行: ") + lockProblem(), kTag);
        m_primary = true;
        return true;
    case platform::InstanceLock::Result::Held:
        break;
    }
    if (m_lock.place() == platform::InstanceLock::Place::ReplacedFile)
        AppLogger::instance().info(QStringLiteral("实例锁文件无法使用，已替换: ") + lockProblem(), kTag);
    else if (m_lock.place() == platform::InstanceLock::Place::Fallback)
        AppLogger::instance().info(QStringLiteral("实例锁文件无法使用，改用运行时文件夹中的锁 ") +
                                       QString::fromStdString(platform::pathText(m_lock.heldPath())) +
                                       QStringLiteral(": ") + lockProblem(),
                                   kTag);
    m_primary = true;
    m_check = new QTimer(this);
    m_check->setInterval(m_timings.serverCheck);
    connect(m_check, &QTimer::timeout, this, &SingleInstance::checkServer);
    m_check->start();
    // The channel opens once the event loop runs, so that every request finds a program that can
    // answer it; until then a later start keeps trying.
    QTimer::singleShot(0, this, [this] { listen(); });
    return true;
}

void SingleInstance::stopAnswering() {
    m_answering = false;
}

bool SingleInstance::listen() {
    const auto report = [this](const QString& why) {
        if (!m_channelDown)
            AppLogger::instance().warn(QStringLiteral("无法建立实例请求通道，稍后重试: ") + why, kTag);
        m_channelDown = true;
        return false;
    };
    QString name = channelNames(m_dataDir, {}).own;
#if !defined(Q_OS_WIN)
    QString why = QStringLiteral("数据文件夹的路径过长: ") + cleanFolder(m_dataDir);
    if (name.isEmpty() || !isPrivateFolder(cleanFolder(m_dataDir) + QStringLiteral("/run"), true, &why)) {
        // The runtime folder is the user's alone, and its names are short.
        name = channelNames(m_dataDir, runtimeFolder()).shared;
        if (name.isEmpty())
            return report(why + QStringLiteral("; 没有可用的运行时文件夹"));
        if (!isPrivateFolder(QFileInfo(name).absolutePath(), false, &why))
            return report(why);
    }
#endif
    if (!m_server) {
        m_server = new QLocalServer(this);
#if defined(Q_OS_WIN)
        m_server->setSocketOptions(QLocalServer::UserAccessOption);
#endif
        connect(m_server, &QLocalServer::newConnection, this, &SingleInstance::onNewConnection);
    }
    // The lock is ours, so a socket of that name is a leftover of a killed run.
    QLocalServer::removeServer(name);
    if (!m_server->listen(name))
        return report(m_server->errorString());
    if (m_channelDown)
        AppLogger::instance().info(QStringLiteral("实例请求通道已重新建立"), kTag);
    m_channelDown = false;
    return true;
}

void SingleInstance::checkServer() {
    if (m_server && m_server->isListening())
        return;
    // The server closes itself when it cannot take a connection (no descriptor left, for one).
    if (m_server && !m_channelDown) {
        AppLogger::instance().warn(
            QStringLiteral("实例请求通道已关闭，正在重新建立: ") + m_server->errorString(), kTag);
        m_channelDown = true;
    }
    listen();
}

void SingleInstance::onNewConnection() {
    while (QLocalSocket* socket = m_server->nextPendingConnection()) {
        // Only a few at once, the oldest going first: idle connections never use up the program.
        while (m_clients.size() >= m_timings.maxConnections)
            drop(m_clients.first());
        m_clients.append(socket);
        connect(socket, &QLocalSocket::readyRead, this, [this, socket] { onReadyRead(socket); });
        connect(socket, &QLocalSocket::disconnected, this, [this, socket] { drop(socket); });
        QTimer::singleShot(m_timings.idle, socket, [this, socket] {
            if (m_clients.contains(socket))
                drop(socket);
        });
        // Data that came with the connection.
        if (socket->bytesAvailable() > 0)
            onReadyRead(socket);
    }
}

void SingleInstance::onReadyRead(QLocalSocket* socket) {
    if (!m_clients.contains(socket))
        return;
    if (!socket->canReadLine()) {
        if (socket->bytesAvailable() > kLongestLine)
            drop(socket);
        return;
    }
    const QByteArray request = socket->readLine(kLongestLine + 1);
    m_clients.removeOne(socket);
    socket->disconnect(this);
    if (request != kShowRequest) {
        socket->abort();
        socket->deleteLater();
        return;
    }
    socket->write(m_answering ? kShownAnswer : kExitingAnswer);
    connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
    socket->disconnectFromServer();
    // A peer that never reads the answer does not keep its connection either.
    QTimer::singleShot(m_timings.idle, socket, [socket] {
        socket->abort();
        socket->deleteLater();
    });
    if (!m_answering) {
        // A waiting start asks again and again: once in the log is enough.
        if (!m_refusalLogged)
            AppLogger::instance().info(QStringLiteral("程序正在退出，新的启动将等待它结束"), kTag);
        m_refusalLogged = true;
        return;
    }
    AppLogger::instance().info(QStringLiteral("程序再次启动，显示已运行的窗口"), kTag);
    Q_EMIT showRequested();
}

void SingleInstance::drop(QLocalSocket* socket) {
    m_clients.removeOne(socket);
    socket->disconnect(this);
    socket->abort();
    socket->deleteLater();
}

QCoro::Task<SingleInstance::Answer> SingleInstance::askOnce() {
    // Nothing of this object is used after the first wait.
    const QStringList names = namesToAsk();
    const auto limit = m_timings.answer;
    for (const QString& name : names) {
        QLocalSocket socket;
        auto connecting = connectWithin(socket, name, limit);
        if (!co_await connecting)
            continue;
        // Only this user's program is asked: whatever another user has listening is not it.
        if (!platform::peerIsThisUser(std::intptr_t(socket.socketDescriptor()))) {
            socket.abort();
            continue;
        }
        socket.write(kShowRequest);
        QByteArray reply;
        QElapsedTimer timer;
        timer.start();
        for (int i = 0; i < 10000 && !reply.contains('\n'); ++i) {
            reply += socket.read(kLongestLine);
            if (reply.contains('\n'))
                break;
            if (socket.state() != QLocalSocket::ConnectedState && socket.bytesAvailable() == 0)
                co_return Answer::Nobody; // closed without an answer: a program going or full
            if (timer.elapsed() >= limit.count())
                co_return Answer::Silent;
            co_await qCoro(socket).waitForReadyRead(std::chrono::milliseconds(50));
        }
        if (reply.startsWith(kShownAnswer))
            co_return Answer::Shown;
        if (reply.startsWith(kExitingAnswer))
            co_return Answer::Exiting;
        co_return Answer::Nobody;
    }
    co_return Answer::Nobody;
}

QCoro::Task<SingleInstance::HandOver> SingleInstance::handOver() {
    const Attempt alive = m_life.token();
    const Timings timings = m_timings;
    QElapsedTimer waited;
    waited.start();
    bool toldWaiting = false;
    // Bounded by the exit wait; the count only guards against a clock that stands still.
    for (int attempt = 0; attempt < 100000; ++attempt) {
        if (tryBecomePrimary())
            co_return HandOver::Primary;
        auto asking = askOnce();
        const Answer answer = co_await asking;
        if (!alive)
            co_return HandOver::NotAnswering;
        if (answer == Answer::Shown)
            co_return HandOver::Shown;
        if (answer == Answer::Silent)
            co_return tryBecomePrimary() ? HandOver::Primary : HandOver::NotAnswering;
        if (answer == Answer::Exiting && !toldWaiting) {
            toldWaiting = true;
            AppLogger::instance().info(QStringLiteral("已在运行的程序正在退出，等待它结束后启动"), kTag);
        }
        if (waited.elapsed() >= timings.exitWait.count())
            break;
        co_await pause(timings.retry);
        if (!alive)
            co_return HandOver::NotAnswering;
    }
    co_return tryBecomePrimary() ? HandOver::Primary : HandOver::NotAnswering;
}

} // namespace tarnix
