#include "platform/paths.h"

#include <QCoreApplication>
#include <QDir>
#include <QStandardPaths>

namespace tarnix::platform {

QString dataDir() {
    QString dir = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation);
    if (dir.isEmpty())
        dir = QDir::homePath() + QStringLiteral("/.local/share");
    dir += QStringLiteral("/Tarnix");
    QDir().mkpath(dir);
    return dir;
}

QString executableDir() {
    return QCoreApplication::applicationDirPath();
}

} // namespace tarnix::platform
