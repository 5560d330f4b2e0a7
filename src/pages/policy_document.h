#pragma once
// The two documents the policy page shows (terms of service, privacy policy): their JSON format, the
// entry chosen for a language, and the error kinds of a failed load.
#include "core/supported_languages.h"
#include "ui/icon_table.h"

#include <QDateTime>
#include <QJsonObject>
#include <QList>
#include <QRgb>
#include <QString>

#include <optional>
#include <stdexcept>

namespace tarnix {

enum class PolicyType { Terms, Privacy };

// "terms" or "privacy": part of the cache key.
QString policyTypeName(PolicyType type);
// Where the document is read from: an asset path ("assets/js/…") or a web address.
QString policyAssetPath(PolicyType type);

// language_COUNTRY in canonical codes; a locale without a country repeats its language in capitals
// ("en" gives en_EN).
QString policyLocaleKey(const LocaleId& locale);
// "<type>_<locale key>", for example privacy_zh_CN.
QString policyCacheKey(PolicyType type, const QString& localeKey);

// A value of the wrong type inside a document (a title that is no text, a section that is no object).
class PolicyFormatError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct PolicySection {
    QString title;
    QString content;

    // Missing keys read as empty texts; a present key that is no text throws PolicyFormatError.
    static PolicySection fromJson(const QJsonObject& object);
    friend bool operator==(const PolicySection&, const PolicySection&) = default;
};

struct PolicyDocument {
    QString title;
    QList<PolicySection> sections;
    std::optional<QString> lastUpdated;
    std::optional<QString> version;

    // The entry of the locale key, else "zh_CN", else an empty entry with the default title;
    // lastUpdated and version always come from the root. Throws PolicyFormatError on wrong types.
    static PolicyDocument fromJson(const QJsonObject& root, const QString& localeKey, PolicyType type);
    friend bool operator==(const PolicyDocument&, const PolicyDocument&) = default;
};

enum class PolicyErrorKind { Network, Timeout, Parse, Unknown };

class PolicyLoadException : public std::exception {
public:
    PolicyLoadException(QString message, PolicyErrorKind kind)
        : m_message(std::move(message))
        , m_kind(kind)
        , m_what(m_message.toStdString()) {}

    const QString& message() const { return m_message; }
    PolicyErrorKind kind() const { return m_kind; }
    const char* what() const noexcept override { return m_what.c_str(); }

private:
    QString m_message;
    PolicyErrorKind m_kind;
    std::string m_what;
};

// The icon and colour an error kind shows with; no kind reads as unknown.
struct PolicyErrorLook {
    ui::Icon icon;
    QRgb colour;
};
PolicyErrorLook policyErrorLook(std::optional<PolicyErrorKind> kind);

struct PolicyCacheEntry {
    PolicyDocument document;
    QDateTime cachedAt;
    QString localeKey;
    PolicyType type = PolicyType::Privacy;

    // Younger than one hour, and for the same locale key and type.
    bool isValid(const QString& key, PolicyType requested, const QDateTime& now) const;
};

} // namespace tarnix
