#pragma once
// Runs this test executable again as a child with one environment variable naming a marker file,
// and waits (bounded) until the child has written that file or has ended. The child's own branch
// of main() does the work (connect through the real core, then write the marker).
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTest>
#include <optional>

namespace tarnix::testkit {

// True when the child was started; the marker may still be missing if the child ended first.
inline bool startMarkerChild(QProcess& child, const char* envName, const QString& marker,
                             int limitMs = 60000) {
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QString::fromLatin1(envName), marker);
    child.setProcessEnvironment(env);
    child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    child.setStandardOutputFile(QProcess::nullDevice());
    child.start(QCoreApplication::applicationFilePath(), {});
    if (!child.waitForStarted(10000))
        return false;
    QElapsedTimer clock;
    clock.start();
    while (!QFile::exists(marker) && child.state() == QProcess::Running && clock.elapsed() < limitMs)
        QTest::qWait(100);
    return true;
}

// The process ids the child wrote into its marker, one a line; nothing when the marker is unreadable.
inline std::optional<QList<qint64>> markerPids(const QString& marker) {
    QFile file(marker);
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    QList<qint64> pids;
    for (const QByteArray& line : file.readAll().split('\n'))
        if (line.toLongLong() > 0)
            pids << line.toLongLong();
    return pids;
}

} // namespace tarnix::testkit
