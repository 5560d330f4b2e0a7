#pragma once
// The program binary (build/bin/tarnix) as a child of a test: a private HOME with nothing of the
// machine's locale or data folders, on the test's own display (Xvfb when the test runs under it).
// The program is ended on every path out of the test.
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>
#include <QTest>

namespace tarnix::testkit {

inline QString programPath() {
    return QStringLiteral(TARNIX_BINARY_DIR "/bin/tarnix");
}

// Drives the event loop until the process has the state or the time is up.
inline bool waitForState(QProcess& process, QProcess::ProcessState state, int timeoutMs) {
    QElapsedTimer timer;
    timer.start();
    while (process.state() != state && timer.elapsed() < timeoutMs)
        QTest::qWait(50);
    return process.state() == state;
}

// The test's environment with HOME in home, the locale lang and the test's platform plugin.
inline QProcessEnvironment programEnvironment(const QString& home, const QString& lang) {
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    for (const char* name :
         {"LC_ALL", "LC_MESSAGES", "LANGUAGE", "XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME"})
        env.remove(QString::fromLatin1(name));
    env.insert(QStringLiteral("HOME"), home);
    env.insert(QStringLiteral("LANG"), lang);
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QGuiApplication::platformName());
    return env;
}

struct Program {
    QProcess process;
    ~Program() {
        if (process.state() == QProcess::NotRunning)
            return;
        process.terminate();
        if (!waitForState(process, QProcess::NotRunning, 5000)) {
            process.kill();
            waitForState(process, QProcess::NotRunning, 5000);
        }
    }
    // Starts the binary, its standard output discarded and its errors (the log) on the test's. True
    // once it has started (a start that hands over to a running program may have ended already).
    // command: a launcher that ends by running the binary (another user, a shell that execs it),
    // its program first; empty for the binary itself.
    bool start(const QProcessEnvironment& env, const QStringList& command = {}) {
        process.setProcessEnvironment(env);
        process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        process.setStandardOutputFile(QProcess::nullDevice());
        if (command.isEmpty())
            process.start(programPath(), {});
        else
            process.start(command.first(), command.mid(1));
        QElapsedTimer timer;
        timer.start();
        while (process.state() == QProcess::Starting && timer.elapsed() < 10000)
            QTest::qWait(20);
        return process.state() == QProcess::Running ||
               (process.state() == QProcess::NotRunning && process.error() != QProcess::FailedToStart);
    }
};

} // namespace tarnix::testkit
