#pragma once
// One app of the service's recommendation list. Names and descriptions may be one text or one text
// per language; they are shown in the interface language. A value of another JSON type than the
// file allows makes the whole list unreadable (RecommendedAppError).
#include "core/supported_languages.h"

#include <QList>
#include <QString>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <utility>

namespace tarnix {

class RecommendedAppError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Language key → text, in the file's order; always holds "default".
using LocalizedText = QList<std::pair<QString, QString>>;

class RecommendedApp {
public:
    static constexpr char kUnknownName[] = "Unknown App";

    QString id;
    LocalizedText name;
    LocalizedText description;
    QString icon;
    QString downloads;
    QString version;
    bool featured = false;
    std::optional<QString> androidUrl;
    std::optional<QString> iosAppStoreId;
    std::optional<QString> macUrl;
    std::optional<QString> linuxUrl;
    std::optional<QString> websiteUrl;
    std::optional<QString> windowsUrl;

    static RecommendedApp fromJson(const nlohmann::ordered_json& object);
    static LocalizedText readLocalizedText(const nlohmann::ordered_json& value, const QString& fallback);
    // The entry of "language_COUNTRY" (or the language alone without a country), else the first whose
    // key begins with the language, else "default", else empty.
    static QString textForLocale(const LocalizedText& texts, const LocaleId& locale);
    static QString lookupKey(const LocaleId& locale);

    // Computed once per look-up key and kept until the key changes.
    QString nameFor(const LocaleId& locale) const;
    QString descriptionFor(const LocaleId& locale) const;
    // The link of this system: windowsUrl.
    std::optional<QString> platformUrl() const { return windowsUrl; }

private:
    struct Cache {
        QString key;
        QString name;
        QString description;
    };
    const Cache& cached(const LocaleId& locale) const;
    mutable std::shared_ptr<Cache> m_cache;
};

} // namespace tarnix
