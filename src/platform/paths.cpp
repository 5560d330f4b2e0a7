/*
 * Finds the folders the program works with and turns Qt paths into the form the system's file
 * calls take.
 */
#include "platform/paths.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QStandardPaths>

namespace tarnix::platform {

QString dataDir() {
    QString dir = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation);
    if (dir.isEmpty())
        dir = QDir::homePath() + QStringLiteral("/.local/share");
    dir += QStringLiteral("/Tarnix");
    // mkpath creates missing parents too and succeeds when the folder is already there, so
    // repeating it on each call is harmless.
    QDir().mkpath(dir);
    return dir;
}

QString executableDir() {
    return QCoreApplication::applicationDirPath();
}

std::filesystem::path nativePath(const QString& path) {
#if defined(Q_OS_WIN)
    return std::filesystem::path(QDir::toNativeSeparators(path).toStdWString());
#else
    return std::filesystem::path(QFile::encodeName(path).toStdString());
#endif
}

} // namespace tarnix::platform
