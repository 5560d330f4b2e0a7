/*
 * Picks the download address for Windows, where an address that is present but empty counts as
 * missing.
 */
#include "sources/update_info.h"

#include "sources/service_files.h"

namespace tarnix {

QString UpdateInfo::windowsDownloadUrl(const QString& baseUrl) const {
    if (downloadUrlWindows && !downloadUrlWindows->isEmpty())
        return *downloadUrlWindows;
    if (!downloadUrl.isEmpty())
        return downloadUrl;
    return installerUrl(version, baseUrl);
}

} // namespace tarnix
