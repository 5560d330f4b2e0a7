#pragma once
// One published version of the program, as the service's update description gives it.
#include "build_settings.h"

#include <QString>
#include <nlohmann/json.hpp>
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

    // The update text for a locale key ("zh_CN"; "zh-CN" is read the same): the exact key, else the
    // first of its language, else "en_US", else the first English one, else the first text, else "".
    QString contentForLocale(const QString& locale) const;

    // Reads an object of the update description (each present value as its text, updateContent
    // only as an object of texts); none for anything but an object.
    static std::optional<UpdateInfo> fromJson(const nlohmann::ordered_json& json);
    // All seven keys, absent ones null: the cached form.
    nlohmann::ordered_json toJson() const;

    bool operator==(const UpdateInfo&) const = default;
};

} // namespace tarnix
