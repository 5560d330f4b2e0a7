#pragma once

#include <QList>
#include <QLocale>
#include <QString>

namespace tarnix {

class TranslationTable;

// A locale as language, optional script and optional country code, in the canonical form:
// deprecated language and country codes are replaced by their current ones on construction.
struct LocaleId {
    QString language; // lower case, e.g. "zh"
    QString script;   // title case, e.g. "Hant"; empty when none
    QString country;  // upper case, e.g. "TW"; empty when none

    LocaleId() = default;
    LocaleId(const QString& language, const QString& country = {}, const QString& script = {});

    // "zh_TW", "zh-Hant-TW", "pt", "en_US.UTF-8"; an empty or unreadable text gives an empty id.
    static LocaleId fromString(QStringView text);
    static LocaleId fromQLocale(const QLocale& locale);

    bool isEmpty() const { return language.isEmpty(); }
    // Language, then script if any, then country if any, joined by "_" (as "en_US").
    QString text() const;

    friend bool operator==(const LocaleId&, const LocaleId&) = default;
};

struct LanguageEntry {
    LocaleId locale;
    QString nativeName;
    QString englishName;
    const TranslationTable* table = nullptr;
};

// The UI languages in their fixed order: the first entry is the fallback, and of two entries with
// the same language code the earlier one wins.
class SupportedLanguages {
public:
    static const QList<LanguageEntry>& all();
    static const LanguageEntry& entryFor(const LocaleId& locale);
    static const TranslationTable& tableOf(const LocaleId& locale);
    static bool isSupported(const LocaleId& locale);
};

} // namespace tarnix
