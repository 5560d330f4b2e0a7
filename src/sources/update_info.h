#pragma once
// One published version of the program, as the service's update description gives it.
#include "build_settings.h"

#include <QString>
#include <optional>
#include <utility>
#include <vector>

namespace tarnix {

struct UpdateInfo {
    QString version;
    std::optional<QString> minVersion;
    QString downloadUrl;
    // Locale key ("zh_CN", "en_US") to the text of what changed, in the file's order.
    std::vector<std::pair<QString, QString>> updateContent;
    std::optional<QString> downloadUrlWindows;
    std::optional<QString> downloadUrlMac;
    std::optional<QString> downloadUrlLinux;

    // The installer for this system: the Windows address when given, else the general one, else the
    // installer of this version under the service's base address.
    QString windowsDownloadUrl(const QString& baseUrl = build::serviceBaseUrl()) const;

    bool operator==(const UpdateInfo&) const = default;
};

} // namespace tarnix
