#pragma once
// One running program per user and data folder. The first start holds a lock file in the data folder
// for as long as it runs and listens on a local socket named after that folder; a later start finds
// the lock taken, asks the running program through the socket to bring its window to the front and
// ends, before it reads or writes anything of its own. A lock left by a program that was killed
// belongs to no live process and is taken over.
#include <QLockFile>
#include <QObject>
#include <QString>
#include <chrono>
#include <qcoro/qcorotask.h>

class QLocalServer;

namespace tarnix {

class SingleInstance : public QObject {
    Q_OBJECT
public:
    static constexpr std::chrono::milliseconds kHandOverLimit{3000};

    explicit SingleInstance(const QString& dataDir, QObject* parent = nullptr);
    ~SingleInstance() override;

    // Takes the lock and starts listening. False when another live program holds the lock. A lock
    // that cannot be written at all (a read-only folder) does not stop the program: it runs alone.
    bool tryBecomePrimary();
    // Asks the program that holds the lock to show its window; true once the request was delivered
    // within the limit.
    QCoro::Task<bool> askPrimaryToShow(std::chrono::milliseconds limit = kHandOverLimit);

    // The socket name for a data folder: the same for every start of one user on that folder.
    static QString serverName(const QString& dataDir);

Q_SIGNALS:
    // A later start asked for the window.
    void showRequested();

private:
    void onNewConnection();

    QString m_dataDir;
    QLockFile m_lock;
    QLocalServer* m_server = nullptr;
};

} // namespace tarnix
