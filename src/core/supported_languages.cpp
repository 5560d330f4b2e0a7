/*
 * Turns locale names and QLocale values into normalised ids and picks the interface language, with
 * its translation table, for each of them. The LocaleId constructor settles letter case and
 * replaces retired codes; parsed ids and the entries of the list both go through it, so plain
 * string comparison is enough. A lookup tries language and country, then language alone, then the
 * first entry, so it always finds one.
 */
#include "core/supported_languages.h"

#include "core/translation_tables.h"

#include <QHash>

namespace tarnix {
namespace {

// Deprecated language subtags and their current forms; none of them maps onto another code of the
// supported list, so the choice of an entry never depends on a code outside this table.
QString currentLanguage(const QString& code) {
    static const QHash<QString, QString> kReplaced = {
        {QStringLiteral("in"), QStringLiteral("id")}, {QStringLiteral("iw"), QStringLiteral("he")},
        {QStringLiteral("ji"), QStringLiteral("yi")}, {QStringLiteral("jw"), QStringLiteral("jv")},
        {QStringLiteral("mo"), QStringLiteral("ro")},
    };
    // A code without a replacement is returned as it is. The keys are lower case, so the caller
    // must fold the case first; "in" then becomes "id" and finds the Indonesian entry.
    return kReplaced.value(code, code);
}

QString currentCountry(const QString& code) {
    static const QHash<QString, QString> kReplaced = {
        {QStringLiteral("BU"), QStringLiteral("MM")}, {QStringLiteral("DD"), QStringLiteral("DE")},
        {QStringLiteral("FX"), QStringLiteral("FR")}, {QStringLiteral("TP"), QStringLiteral("TL")},
        {QStringLiteral("YD"), QStringLiteral("YE")}, {QStringLiteral("ZR"), QStringLiteral("CD")},
    };
    return kReplaced.value(code, code);
}

// Accepts ASCII letters only, unlike QChar::isLetter, and refuses an empty piece.
bool isAlpha(QStringView s) {
    for (QChar c : s)
        if (!((c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z')))
            return false;
    return !s.isEmpty();
}

bool isDigits(QStringView s) {
    for (QChar c : s)
        if (!c.isDigit())
            return false;
    return !s.isEmpty();
}

LanguageEntry entry(const char* language, const char* country, const char* nativeName,
                    const char* englishName) {
    const LocaleId locale(QString::fromLatin1(language), QString::fromLatin1(country));
    // The entry keeps the address of the table, which therefore has to outlive the list. The table
    // is looked up by the normalised text, for example "zh_CN".
    return LanguageEntry{locale, QString::fromUtf8(nativeName), QString::fromUtf8(englishName),
                         &TranslationTables::table(locale.text())};
}

} // namespace

LocaleId::LocaleId(const QString& language_, const QString& country_, const QString& script_)
    : language(currentLanguage(language_.toLower()))
    , country(currentCountry(country_.toUpper())) {
    // Gives the script its usual form, so "hANS" becomes "Hans".
    if (!script_.isEmpty())
        script = script_.left(1).toUpper() + script_.mid(1).toLower();
}

LocaleId LocaleId::fromString(QStringView text) {
    // Drop an encoding or modifier suffix ("en_US.UTF-8", "de_DE@euro").
    qsizetype cut = text.size();
    for (QChar stop : {u'.', u'@'}) {
        const qsizetype at = text.indexOf(stop);
        // The earlier of the two suffix marks wins, whichever is searched first.
        if (at >= 0 && at < cut)
            cut = at;
    }
    text = text.left(cut);
    QString language, script, country;
    int index = 0;
    // Nested splitting accepts "_" and "-" in any mix, while index counts pieces across both
    // loops, so index 0 is the language alone.
    for (QStringView part : text.tokenize(u'_')) {
        for (QStringView piece : part.tokenize(u'-')) {
            if (index == 0) {
                // A first piece that is not 2 or 3 letters, as in "C", "POSIX" or empty text,
                // gives an empty id, which entryFor resolves to the first entry.
                if (!isAlpha(piece) || piece.size() < 2 || piece.size() > 3)
                    return {};
                language = piece.toString();
            } else if (piece.size() == 4 && isAlpha(piece) && script.isEmpty() && country.isEmpty()) {
                script = piece.toString();
            } else if (country.isEmpty() &&
                       ((piece.size() == 2 && isAlpha(piece)) || (piece.size() == 3 && isDigits(piece)))) {
                country = piece.toString();
            }
            ++index;
        }
    }
    return LocaleId(language, country, script);
}

LocaleId LocaleId::fromQLocale(const QLocale& locale) {
    // QLocale always fills in a likely script ("pt" becomes pt_Latn_BR); only language and country
    // say which texts to show, as in QLocale::name().
    if (locale.language() == QLocale::C)
        return {};
    const QString country = locale.territory() == QLocale::AnyTerritory
                                ? QString()
                                : QLocale::territoryToCode(locale.territory());
    return LocaleId(QLocale::languageToCode(locale.language()), country);
}

QString LocaleId::text() const {
    // Joins the parts in the order that fromString reads them, so the text can be parsed back.
    QString out = language;
    if (!script.isEmpty())
        out += u'_' + script;
    if (!country.isEmpty())
        out += u'_' + country;
    return out;
}

const QList<LanguageEntry>& SupportedLanguages::all() {
    // Built on first use and kept for the life of the program, so references to entries stay
    // valid. Order matters: the first entry is the last resort, and the first entry of a language
    // serves countries not listed.
    static const QList<LanguageEntry> kAll = {
        entry("en", "US", "English", "English"),
        entry("es", "ES", "Español", "Spanish"),
        entry("fr", "FR", "Français", "French"),
        entry("pt", "PT", "Português (Portugal)", "Portuguese (Portugal)"),
        entry("ru", "RU", "Русский язык", "Russian"),
        entry("de", "DE", "Deutsch", "German"),
        entry("ar", "SA", "العربية", "Arabic"),
        entry("fa", "IR", "فارسی", "Persian"),
        entry("tr", "TR", "Türkçe", "Turkish"),
        entry("ja", "JP", "日本語", "Japanese"),
        entry("ko", "KR", "한국어", "Korean"),
        entry("zh", "CN", "简体中文", "Simplified Chinese"),
        entry("zh", "TW", "繁體中文", "Traditional Chinese"),
        entry("id", "ID", "Bahasa Indonesia", "Indonesian"),
        entry("vi", "VN", "Tiếng Việt", "Vietnamese"),
        entry("th", "TH", "ภาษาไทย", "Thai"),
        entry("ms", "MY", "Bahasa Melayu", "Malay"),
        entry("hi", "IN", "हिन्दी", "Hindi"),
        entry("bn", "BD", "বাংলা", "Bengali"),
    };
    return kAll;
}

const LanguageEntry& SupportedLanguages::entryFor(const LocaleId& locale) {
    const auto& list = all();
    for (const auto& e : list)
        if (e.locale.language == locale.language && e.locale.country == locale.country)
            return e;
    // pt_BR has no entry of its own and gets pt_PT here; zh_HK gets zh_CN, which stands before
    // zh_TW.
    for (const auto& e : list)
        if (e.locale.language == locale.language)
            return e;
    return list.front();
}

const TranslationTable& SupportedLanguages::tableOf(const LocaleId& locale) {
    return *entryFor(locale).table;
}

bool SupportedLanguages::isSupported(const LocaleId& locale) {
    // Compares the language alone, so pt_BR counts as supported. It tells a real match from the
    // fallback to the first entry, which entryFor does not reveal.
    for (const auto& e : all())
        if (e.locale.language == locale.language)
            return true;
    return false;
}

} // namespace tarnix
