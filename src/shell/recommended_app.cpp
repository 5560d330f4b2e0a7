/*
 * Reads a recommended app from JSON and picks its name and description for a locale. fromJson() is
 * strict about plain fields, throwing RecommendedAppError on a wrong type, but lenient about
 * localised ones, which readLocalizedText() brings into one ordered list with a "default" entry.
 * nameFor() and descriptionFor() search that list through cached(), which keeps the texts of the
 * last locale asked for.
 */
#include "shell/recommended_app.h"

#include "core/json_fields.h"

#include <algorithm>

namespace tarnix {

namespace {

using Json = nlohmann::ordered_json;

const char* typeName(const Json& v) {
    return v.type_name();
}

// Gives messages such as "id": expected text, got number.
[[noreturn]] void wrongType(const char* key, const char* expected, const Json& v) {
    throw RecommendedAppError(std::string("\"") + key + "\": expected " + expected + ", got " + typeName(v));
}

QString text(const Json& object, const char* key) {
    const Json* v = jsonField(object, key);
    if (v && !v->is_string())
        wrongType(key, "text", *v);
    return v ? jsonShownText(*v) : QString();
}

// Keeps a missing field apart from an empty one: the first is nullopt, the second a value.
std::optional<QString> optionalText(const Json& object, const char* key) {
    const Json* v = jsonField(object, key);
    if (!v)
        return std::nullopt;
    if (!v->is_string())
        wrongType(key, "text or null", *v);
    return jsonShownText(*v);
}

const Json& localizedValue(const Json& object, const char* key) {
    // Static, so that the returned reference outlives the call. A missing key thus reads the same
    // as an explicit null.
    static const Json null;
    const auto it = object.find(key);
    return it == object.end() ? null : *it;
}

} // namespace

// Accepts an object of texts by locale, a single value or null, and the result has a "default"
// entry in each case. {"en": "Maps", "fr": null} becomes en = Maps, default = Maps.
LocalizedText RecommendedApp::readLocalizedText(const Json& value, const QString& fallback) {
    LocalizedText out;
    if (value.is_object()) {
        for (auto it = value.begin(); it != value.end(); ++it) {
            if (it->is_null())
                continue;
            const QString t = jsonShownText(*it);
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
    const QString t = jsonShownText(value);
    out.append({QStringLiteral("default"), t.isEmpty() ? fallback : t});
    return out;
}

// Gives "fr_CA" with a country and "fr" without; the keys in the file are compared with this form.
QString RecommendedApp::lookupKey(const LocaleId& locale) {
    return locale.country.isEmpty() ? locale.language : locale.language + QLatin1Char('_') + locale.country;
}

// Tries the exact key, then the first key that starts with the language, then "default". For
// fr_CA, a list with en, fr_FR and default yields the fr_FR text.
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
    // A missing or null field leaves the struct's initial value in place.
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

// Holds one locale at a time, so the reference is good until a call with another locale. A new
// Cache replaces the old one instead of being written into it. Changing name or description after
// a look-up does not show while the locale stays the same.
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
