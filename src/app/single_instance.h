#pragma once
// One running program per user and data folder. The first start holds the lock on "tarnix.lock" in
// the data folder (released by the system when the program ends, however it ends) and answers on a
// hand-over channel that only its user can reach; a later start asks it through that channel to
// bring its window to the front and ends, before it reads or writes anything of its own. A start
// that meets a program in its exit waits until the lock is free and then runs as the program; one
// that meets a program which does not answer reports it. Where the lock file cannot be used, the
// lock moves to the user's runtime folder; only where no lock can be had at all does the program
// run without one, and says so.
#include "core/attempt.h"
#include "platform/instance_lock.h"

#include <QElapsedTimer>
#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>
#include <chrono>
#include <optional>
#include <qcoro/qcorotask.h>

class QLocalServer;
class QLocalSocket;
class QTimer;

namespace tarnix {

struct SingleInstanceTimings {
    std::chrono::milliseconds answer{3000};      // a running program answers a request within this
    std::chrono::milliseconds exitWait{10000};   // how long a start waits for an exiting program
    std::chrono::milliseconds idle{1000};        // a connection without a request is closed then
    std::chrono::milliseconds retry{100};        // between the tries of a waiting start
    std::chrono::milliseconds serverCheck{1000}; // how soon a channel that went down is set up again
    int maxConnections = 4;                      // connections kept at once; the oldest goes first
};

class SingleInstance : public QObject {
    Q_OBJECT
public:
    using Timings = SingleInstanceTimings;
    enum class HandOver { Primary, Shown, NotAnswering };

    explicit SingleInstance(const QString& dataDir, Timings timings = {}, QObject* parent = nullptr);
    ~SingleInstance() override;

    // Takes the lock without waiting and, once the event loop runs, opens the channel. False when
    // another live program holds the lock. Where no lock can be had at all (a read-only folder and
    // no runtime folder) the program runs alone, without one: see runsWithoutLock.
    bool tryBecomePrimary();
    // For a start that found the lock held: asks the running program to show its window; waits
    // (bounded) while it is exiting or not yet listening, and takes the lock once it has gone.
    QCoro::Task<HandOver> handOver();
    // The exit has begun: show requests are refused from now on, so that the start behind them
    // waits for the lock instead.
    void stopAnswering();
    bool isPrimary() const { return m_primary; }
    // This program runs without any lock (and without the channel); why, for the log and the user.
    bool runsWithoutLock() const { return m_primary && !m_lock.held(); }
    QString lockProblem() const;

    // The hand-over channel of a data folder: a socket in a folder of the data folder that only the
    // user may enter (one in the user's runtime folder where that path would be too long, or where
    // that folder cannot be the user's alone), a named pipe for the user alone on Windows. The first
    // name a program listens on.
    static QString serverName(const QString& dataDir);

Q_SIGNALS:
    // A later start asked for the window.
    void showRequested();

private:
    enum class Answer { Shown, Exiting, Nobody, Silent };
    QCoro::Task<Answer> askOnce();
    // The names to ask at, in order: where the program listens when the data folder's own place
    // can be used, else the runtime folder's.
    QStringList namesToAsk();
    QString runtimeFolder();
    bool listen();
    void checkServer();
    void onNewConnection();
    void onReadyRead(QLocalSocket* socket);
    void drop(QLocalSocket* socket);

    QString m_dataDir;
    Timings m_timings;
    std::optional<QString> m_runtime; // looked up once, when first needed
    platform::InstanceLock m_lock;
    bool m_primary = false;
    bool m_answering = true;
    bool m_refusalLogged = false;
    bool m_channelDown = false; // logged once per outage
    QLocalServer* m_server = nullptr;
    QTimer* m_check = nullptr;
    QList<QLocalSocket*> m_clients; // oldest first, none answered yet
    Lifetime m_life;                // last, so flows resumed while the rest goes see it ended
};

} // namespace tarnix
