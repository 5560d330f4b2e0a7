#include "sources/update_info.h"

#include "sources/service_files.h"

#include <QRegularExpression>

namespace tarnix {

QString UpdateInfo::windowsDownloadUrl(const QString& baseUrl) const {
    if (downloadUrlWindows && !downloadUrlWindows->isEmpty())
        return *downloadUrlWindows;
    if (!downloadUrl.isEmpty())
        return downloadUrl;
    // The version comes from outside: only a plain version text is put into the installer's name.
    static const QRegularExpression plainVersion(QStringLiteral("^[0-9A-Za-z.-]+$"));
    if (!plainVersion.match(version).hasMatch())
        return QString();
    return installerUrl(version, baseUrl);
}

} // namespace tarnix
