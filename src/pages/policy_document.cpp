/*
 * Parses a policy document from JSON and maps its type, language and errors to names, keys and
 * looks. The parser reads the root's date and version first, then picks one language entry, then
 * its title and sections; absent parts get defaults, while parts of the wrong type throw. The
 * cache entry check compares age, locale key and type, and all three must fit.
 */
#include "pages/policy_document.h"

#include <QColor>
#include <QJsonArray>
#include <QJsonValue>

namespace tarnix {

namespace {

constexpr qint64 kCacheLifetimeMs = 60LL * 60 * 1000;

QString textOrThrow(const QJsonObject& object, const QString& key, const char* what) {
    const QJsonValue value = object.value(key);
    if (value.isUndefined() || value.isNull())
        return {};
    if (!value.isString())
        throw PolicyFormatError(what);
    return value.toString();
}

// Unlike the helper for section texts, this keeps absent apart from empty: a missing or null key
// gives no value, while an empty string is a value of its own.
std::optional<QString> optionalText(const QJsonObject& root, const QString& key) {
    const QJsonValue value = root.value(key);
    if (value.isUndefined() || value.isNull())
        return std::nullopt;
    if (!value.isString())
        throw PolicyFormatError("document date or version is not text");
    return value.toString();
}

QString defaultTitle(PolicyType type) {
    return type == PolicyType::Terms ? QStringLiteral("Terms of Service") : QStringLiteral("Privacy Policy");
}

} // namespace

QString policyTypeName(PolicyType type) {
    return type == PolicyType::Terms ? QStringLiteral("terms") : QStringLiteral("privacy");
}

QString policyAssetPath(PolicyType type) {
    return type == PolicyType::Terms ? QStringLiteral("assets/js/terms_of_service.json")
                                     : QStringLiteral("assets/js/privacy_policy.json");
}

QString policyLocaleKey(const LocaleId& locale) {
    const QString country = locale.country.isEmpty() ? locale.language.toUpper() : locale.country;
    return locale.language + QLatin1Char('_') + country;
}

QString policyCacheKey(PolicyType type, const QString& localeKey) {
    return policyTypeName(type) + QLatin1Char('_') + localeKey;
}

PolicySection PolicySection::fromJson(const QJsonObject& object) {
    return {textOrThrow(object, QStringLiteral("title"), "section title is not text"),
            textOrThrow(object, QStringLiteral("content"), "section content is not text")};
}

PolicyDocument PolicyDocument::fromJson(const QJsonObject& root, const QString& localeKey, PolicyType type) {
    PolicyDocument doc;
    doc.lastUpdated = optionalText(root, QStringLiteral("lastUpdated"));
    doc.version = optionalText(root, QStringLiteral("version"));

    const QString rootKey = type == PolicyType::Terms ? QStringLiteral("terms") : QStringLiteral("policies");
    const QJsonValue entriesValue = root.value(rootKey);
    if (!entriesValue.isUndefined() && !entriesValue.isNull() && !entriesValue.isObject())
        throw PolicyFormatError("document entries are not an object");
    // A missing or null value turns into an empty object here, so both lookups below find nothing
    // and the default title is used.
    const QJsonObject entries = entriesValue.toObject();

    QJsonValue entryValue = entries.value(localeKey);
    // Only an absent key falls back. An entry that is present but null is not undefined, so it
    // skips the fallback and throws at the object check below.
    if (entryValue.isUndefined())
        entryValue = entries.value(QStringLiteral("zh_CN"));
    if (entryValue.isUndefined()) {
        doc.title = defaultTitle(type);
        return doc;
    }
    if (!entryValue.isObject())
        throw PolicyFormatError("document entry is not an object");
    const QJsonObject entry = entryValue.toObject();

    const QJsonValue title = entry.value(QStringLiteral("title"));
    if (title.isUndefined() || title.isNull())
        doc.title = defaultTitle(type);
    else if (title.isString())
        doc.title = title.toString();
    else
        throw PolicyFormatError("document title is not text");

    const QJsonValue sections = entry.value(QStringLiteral("sections"));
    // A document without sections is valid: it returns with its title, date and version and an
    // empty list.
    if (sections.isUndefined() || sections.isNull())
        return doc;
    if (!sections.isArray())
        throw PolicyFormatError("document sections are not a list");
    for (const QJsonValue& section : sections.toArray()) {
        if (!section.isObject())
            throw PolicyFormatError("document section is not an object");
        doc.sections.append(PolicySection::fromJson(section.toObject()));
    }
    return doc;
}

PolicyErrorLook policyErrorLook(std::optional<PolicyErrorKind> kind) {
    switch (kind.value_or(PolicyErrorKind::Unknown)) {
    case PolicyErrorKind::Network:
        return {ui::Icon::NetworkError, qRgb(0xFF, 0xA7, 0x26)};
    case PolicyErrorKind::Timeout:
        return {ui::Icon::Timeout, qRgb(0x42, 0xA5, 0xF5)};
    // Both break out to the generic look, which also serves a call without a kind.
    case PolicyErrorKind::Parse:
    case PolicyErrorKind::Unknown:
        break;
    }
    return {ui::Icon::Error, qRgb(0xEF, 0x53, 0x50)};
}

bool PolicyCacheEntry::isValid(const QString& key, PolicyType requested, const QDateTime& now) const {
    // The age is negative when the clock was set back after caching, and such an entry counts as
    // stale. At 59 minutes the age is 3,540,000 ms, below the limit of 3,600,000, so it can be
    // valid; at exactly 60 minutes it is not.
    const qint64 age = cachedAt.msecsTo(now);
    return age >= 0 && age < kCacheLifetimeMs && localeKey == key && type == requested;
}

} // namespace tarnix
