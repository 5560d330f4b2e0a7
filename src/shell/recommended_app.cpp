#include "shell/recommended_app.h"

#include <algorithm>

namespace tarnix {

namespace {

using Json = nlohmann::ordered_json;

const char* typeName(const Json& v) {
    return v.type_name();
}

[[noreturn]] void wrongType(const char* key, const char* expected, const Json& v) {
    throw RecommendedAppError(std::string("\"") + key + "\": expected " + expected + ", got " + typeName(v));
}

QString text(const Json& object, const char* key) {
    const auto it = object.find(key);
    if (it == object.end() || it->is_null())
        return {};
    if (!it->is_string())
        wrongType(key, "text", *it);
    return QString::fromStdString(it->get<std::string>());
}

std::optional<QString> optionalText(const Json& object, const char* key) {
    const auto it = object.find(key);
    if (it == object.end() || it->is_null())
        return std::nullopt;
    if (!it->is_string())
        wrongType(key, "text or null", *it);
    return QString::fromStdString(it->get<std::string>());
}

// A JSON value as display text: texts as they are, everything else in its JSON form.
QString asText(const Json& v) {
    if (v.is_string())
        return QString::fromStdString(v.get<std::string>());
    return QString::fromStdString(v.dump());
}

const Json& localizedValue(const Json& object, const char* key) {
    static const Json null;
    const auto it = object.find(key);
    return it == object.end() ? null : *it;
}

} // namespace

LocalizedText RecommendedApp::readLocalizedText(const Json& value, const QString& fallback) {
    LocalizedText out;
    if (value.is_object()) {
        for (auto it = value.begin(); it != value.end(); ++it) {
            if (it->is_null())
                continue;
            const QString t = asText(*it);
            if (!t.isEmpty())
                out.append({QString::fromStdString(it.key()), t});
        }
        // A "default" of the file keeps its place: look-ups by language prefix see it there.
        const bool hasDefault = std::any_of(
            out.cbegin(), out.cend(), [](const auto& e) { return e.first == QLatin1String("default"); });
        if (!hasDefault)
            out.append({QStringLiteral("default"), out.isEmpty() ? fallback : out.first().second});
        return out;
    }
    if (value.is_null()) {
        out.append({QStringLiteral("default"), fallback});
        return out;
    }
    const QString t = asText(value);
    out.append({QStringLiteral("default"), t.isEmpty() ? fallback : t});
    return out;
}

QString RecommendedApp::lookupKey(const LocaleId& locale) {
    return locale.country.isEmpty() ? locale.language : locale.language + QLatin1Char('_') + locale.country;
}

QString RecommendedApp::textForLocale(const LocalizedText& texts, const LocaleId& locale) {
    const QString key = lookupKey(locale);
    for (const auto& [k, t] : texts)
        if (k == key && !t.isEmpty())
            return t;
    for (const auto& [k, t] : texts)
        if (!locale.language.isEmpty() && k.startsWith(locale.language) && !t.isEmpty())
            return t;
    for (const auto& [k, t] : texts)
        if (k == QLatin1String("default"))
            return t;
    return {};
}

RecommendedApp RecommendedApp::fromJson(const Json& object) {
    if (!object.is_object())
        throw RecommendedAppError(std::string("an app is not an object but ") + typeName(object));
    RecommendedApp app;
    app.id = text(object, "id");
    app.name = readLocalizedText(localizedValue(object, "name"), QString::fromLatin1(kUnknownName));
    app.description = readLocalizedText(localizedValue(object, "description"), QString());
    app.icon = text(object, "icon");
    app.downloads = text(object, "downloads");
    app.version = text(object, "version");
    if (const auto it = object.find("featured"); it != object.end() && !it->is_null()) {
        if (!it->is_boolean())
            wrongType("featured", "bool", *it);
        app.featured = it->get<bool>();
    }
    app.androidUrl = optionalText(object, "androidUrl");
    app.iosAppStoreId = optionalText(object, "iosAppStoreId");
    app.macUrl = optionalText(object, "macUrl");
    app.linuxUrl = optionalText(object, "linuxUrl");
    app.websiteUrl = optionalText(object, "websiteUrl");
    app.windowsUrl = optionalText(object, "windowsUrl");
    return app;
}

const RecommendedApp::Cache& RecommendedApp::cached(const LocaleId& locale) const {
    const QString key = lookupKey(locale);
    if (!m_cache || m_cache->key != key)
        m_cache = std::make_shared<Cache>(
            Cache{key, textForLocale(name, locale), textForLocale(description, locale)});
    return *m_cache;
}

QString RecommendedApp::nameFor(const LocaleId& locale) const {
    return cached(locale).name;
}

QString RecommendedApp::descriptionFor(const LocaleId& locale) const {
    return cached(locale).description;
}

} // namespace tarnix
