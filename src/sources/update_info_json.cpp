// The JSON form of UpdateInfo (the service's update description and its cached copy) and the choice
// of the update text for a locale.
#include "sources/update_info.h"

#include "core/json_fields.h"

namespace tarnix {

namespace {

using Json = nlohmann::ordered_json;

// A present value as its text: strings as they are, anything else as its JSON text; null is absent.
std::optional<QString> textOf(const Json& object, const char* key) {
    const Json* v = jsonField(object, key);
    return v ? std::optional<QString>(jsonShownText(*v)) : std::nullopt;
}

// Writes an absent value as null, which textOf() reads back as absent, so the difference from an
// empty text survives a round trip.
Json textOrNull(const std::optional<QString>& value) {
    return value ? Json(value->toStdString()) : Json(nullptr);
}

} // namespace

// Only a non-object is refused. A missing version or downloadUrl becomes an empty text, so callers
// must expect empty fields in a result.
std::optional<UpdateInfo> UpdateInfo::fromJson(const Json& json) {
    if (!json.is_object())
        return std::nullopt;
    UpdateInfo info;
    info.version = textOf(json, "version").value_or(QString());
    info.minVersion = textOf(json, "minVersion");
    info.downloadUrl = textOf(json, "downloadUrl").value_or(QString());
    if (const auto it = json.find("updateContent"); it != json.end() && it->is_object()) {
        // ordered_json iterates in insertion order, which contentForLocale() relies on wherever it
        // takes the first match.
        for (auto entry = it->begin(); entry != it->end(); ++entry) {
            if (entry->is_string())
                info.updateContent.emplace_back(QString::fromStdString(entry.key()),
                                                QString::fromStdString(entry->get<std::string>()));
        }
    }
    info.downloadUrlWindows = textOf(json, "downloadUrlWindows");
    info.downloadUrlMac = textOf(json, "downloadUrlMac");
    info.downloadUrlLinux = textOf(json, "downloadUrlLinux");
    return info;
}

Json UpdateInfo::toJson() const {
    // Starts as an explicit object so that an empty updateContent is written as {} rather than
    // null.
    Json content = Json::object();
    for (const auto& [key, text] : updateContent)
        content[key.toStdString()] = text.toStdString();
    Json out = Json::object();
    out["version"] = version.toStdString();
    out["minVersion"] = textOrNull(minVersion);
    out["downloadUrl"] = downloadUrl.toStdString();
    out["updateContent"] = std::move(content);
    out["downloadUrlWindows"] = textOrNull(downloadUrlWindows);
    out["downloadUrlMac"] = textOrNull(downloadUrlMac);
    out["downloadUrlLinux"] = textOrNull(downloadUrlLinux);
    return out;
}

// Tries the exact key, then the language, then en_US, then any English, then the first entry. With
// zh_CN and en_US present, "zh-TW" becomes zh_TW, has no exact match and gets the zh_CN text
// through the prefix "zh", while "fr" gets en_US. Without entries the answer is an empty text.
QString UpdateInfo::contentForLocale(const QString& locale) const {
    QString key = locale;
    key.replace(QLatin1Char('-'), QLatin1Char('_'));
    const QString language = key.section(QLatin1Char('_'), 0, 0);
    const auto firstStartingWith = [this](const QString& prefix) -> std::optional<QString> {
        // Every key starts with an empty prefix, so an empty locale would otherwise take the first
        // entry and never reach the English fallbacks.
        if (prefix.isEmpty())
            return std::nullopt;
        for (const auto& [k, text] : updateContent) {
            if (k.startsWith(prefix))
                return text;
        }
        return std::nullopt;
    };
    const auto exactly = [this](const QString& wanted) -> std::optional<QString> {
        for (const auto& [k, text] : updateContent) {
            if (k == wanted)
                return text;
        }
        return std::nullopt;
    };
    if (auto text = exactly(key))
        return *text;
    if (auto text = firstStartingWith(language))
        return *text;
    if (auto text = exactly(QStringLiteral("en_US")))
        return *text;
    if (auto text = firstStartingWith(QStringLiteral("en")))
        return *text;
    return updateContent.empty() ? QString() : updateContent.front().second;
}

} // namespace tarnix
