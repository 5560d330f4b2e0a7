#pragma once
// The test's artifact folder (TARNIX_ARTIFACT_DIR, set by the test runner): evidence a test leaves
// for a reader, such as final stores, logs and screenshots.
#include <QDir>
#include <QFile>
#include <QString>

namespace tarnix::testkit {

// The folder, made when it is missing; empty when the run keeps no artifacts.
inline QString artifactDir() {
    const QString folder = qEnvironmentVariable("TARNIX_ARTIFACT_DIR");
    if (!folder.isEmpty())
        QDir().mkpath(folder);
    return folder;
}

// A copy of the file `from` under `name` in the folder, replacing an earlier one.
inline void keep(const QString& from, const QString& name) {
    const QString folder = artifactDir();
    if (folder.isEmpty() || !QFile::exists(from))
        return;
    QFile::remove(folder + QLatin1Char('/') + name);
    QFile::copy(from, folder + QLatin1Char('/') + name);
}

} // namespace tarnix::testkit
