// The two shipped documents (privacy policy, terms of service): each parses, holds a complete entry for
// every interface language, and every entry is written in its own language, not left in another one.
#include "core/supported_languages.h"

#include <QFile>
#include <QHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QtTest>

using tarnix::SupportedLanguages;

namespace {

// Both JSON documents are read from the resources and checked against the list of supported
// languages, with entries looked up by keys such as zh_CN. One test checks structure, one counts
// letters by script to find text in the wrong language, and one looks for section text that occurs
// twice. The helpers turn missing or malformed data into empty values, so the tests themselves
// must check for emptiness. The file and root key of each document come from one table that feeds
// all the data functions.
struct Document {
    QString path;
    QString rootKey;
};

// The list is built on the first call and lives until the program ends, so the returned reference
// stays valid.
const QList<Document>& documents() {
    static const QList<Document> list = {
        {QStringLiteral(":/assets/js/privacy_policy.json"), QStringLiteral("policies")},
        {QStringLiteral(":/assets/js/terms_of_service.json"), QStringLiteral("terms")},
    };
    return list;
}

QString localeKey(const tarnix::LocaleId& locale) {
    return locale.language + QLatin1Char('_') + locale.country;
}

// Gives an empty object when the file cannot be opened, is not valid JSON or holds an array at the
// top, so callers need just one check.
QJsonObject readRoot(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    QJsonParseError error{};
    const QJsonDocument doc = QJsonDocument::fromJson(file.readAll(), &error);
    return error.error == QJsonParseError::NoError ? doc.object() : QJsonObject{};
}

// All the text of one entry, title and sections, for the script checks.
QString entryText(const QJsonObject& entry) {
    QString text = entry.value(QStringLiteral("title")).toString();
    // The line breaks keep the last word of one part from joining the first word of the next,
    // which would hide it from the whole-word search. Missing parts add no text.
    for (const QJsonValue& section : entry.value(QStringLiteral("sections")).toArray()) {
        text += QLatin1Char('\n') + section[QStringLiteral("title")].toString();
        text += QLatin1Char('\n') + section[QStringLiteral("content")].toString();
    }
    return text;
}

// Other stands for whatever the ranges in scriptOf() leave out; such a letter belongs to no
// language here and makes the script check fail.
enum class Script { Latin, Han, Arabic, Cyrillic, Thai, Devanagari, Bengali, Hangul, Kana, Other };

// Sorts one UTF-16 unit by code range. The Latin ranges also hold a few signs, such as the
// multiplication sign at 0xD7, so callers should pass letters only. The range from 0x1E00 is
// needed for Vietnamese, whose stacked accents lie there.
Script scriptOf(QChar c) {
    const ushort u = c.unicode();
    if ((u >= 'A' && u <= 'Z') || (u >= 'a' && u <= 'z') || (u >= 0xC0 && u <= 0x24F) ||
        (u >= 0x1E00 && u <= 0x1EFF))
        return Script::Latin;
    if (u >= 0x4E00 && u <= 0x9FFF)
        return Script::Han;
    if (u >= 0x0600 && u <= 0x06FF)
        return Script::Arabic;
    if (u >= 0x0400 && u <= 0x04FF)
        return Script::Cyrillic;
    if (u >= 0x0E00 && u <= 0x0E7F)
        return Script::Thai;
    if (u >= 0x0900 && u <= 0x097F)
        return Script::Devanagari;
    if (u >= 0x0980 && u <= 0x09FF)
        return Script::Bengali;
    if (u >= 0xAC00 && u <= 0xD7AF)
        return Script::Hangul;
    if (u >= 0x3040 && u <= 0x30FF)
        return Script::Kana;
    return Script::Other;
}

// The script a language's running text is written in. Japanese mixes kana with Han; Latin words
// (the program's name, "IP", file names) appear in every language, so only the share is checked.
Script mainScript(const QString& language) {
    static const QHash<QString, Script> table = {
        {QStringLiteral("zh"), Script::Han},     {QStringLiteral("ja"), Script::Kana},
        {QStringLiteral("ko"), Script::Hangul},  {QStringLiteral("ar"), Script::Arabic},
        {QStringLiteral("fa"), Script::Arabic},  {QStringLiteral("ru"), Script::Cyrillic},
        {QStringLiteral("th"), Script::Thai},    {QStringLiteral("hi"), Script::Devanagari},
        {QStringLiteral("bn"), Script::Bengali},
    };
    // A language missing from the table is held to the Latin rules, so a new language in another
    // script needs a row above.
    return table.value(language, Script::Latin);
}

// Words that only English text uses; a Latin-script translation holding them was left half done.
const QRegularExpression& englishWords() {
    // The word boundaries keep longer words out: "theme" does not match "the". The expression is
    // compiled once and shared by all calls.
    static const QRegularExpression re(QStringLiteral("\\b(the|your|and|when|only|which|with)\\b"),
                                       QRegularExpression::CaseInsensitiveOption);
    return re;
}

} // namespace

class TstPolicyDocuments : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void everyLanguageHasACompleteEntry_data();
    void everyLanguageHasACompleteEntry();
    void entryIsInItsOwnLanguage_data();
    void entryIsInItsOwnLanguage();
    void latinEntriesAreDistinct_data();
    void latinEntriesAreDistinct();
};

void TstPolicyDocuments::everyLanguageHasACompleteEntry_data() {
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("rootKey");
    for (const Document& d : documents())
        QTest::newRow(qPrintable(d.rootKey)) << d.path << d.rootKey;
}

void TstPolicyDocuments::everyLanguageHasACompleteEntry() {
    QFETCH(QString, path);
    QFETCH(QString, rootKey);
    const QJsonObject root = readRoot(path);
    QVERIFY2(!root.isEmpty(), qPrintable(path + QStringLiteral(" does not parse as an object")));
    QVERIFY(root.value(QStringLiteral("lastUpdated")).isString());
    QVERIFY(root.value(QStringLiteral("version")).isString());

    const QJsonObject entries = root.value(rootKey).toObject();
    // Equal counts here, together with the lookup of every key below, rule out an extra entry for
    // a language that is not supported.
    QCOMPARE(entries.size(), SupportedLanguages::all().size());
    // The Chinese entry is the fallback for any other key, so every language mirrors its sections.
    const qsizetype sectionCount =
        entries.value(QStringLiteral("zh_CN"))[QStringLiteral("sections")].toArray().size();
    // Without this, a reference entry with no sections would let every other empty entry pass the
    // comparison below.
    QVERIFY(sectionCount > 0);

    for (const auto& language : SupportedLanguages::all()) {
        const QString key = localeKey(language.locale);
        QVERIFY2(entries.contains(key), qPrintable(key));
        const QJsonObject entry = entries.value(key).toObject();
        QVERIFY2(!entry.value(QStringLiteral("title")).toString().trimmed().isEmpty(), qPrintable(key));
        const QJsonArray sections = entry.value(QStringLiteral("sections")).toArray();
        QCOMPARE(sections.size(), sectionCount);
        for (const QJsonValue& section : sections) {
            const QString title = section[QStringLiteral("title")].toString();
            const QString content = section[QStringLiteral("content")].toString();
            QVERIFY2(!title.trimmed().isEmpty() && !content.trimmed().isEmpty(), qPrintable(key));
            // Blanks at either end or two in a row are refused; the title serves only to name the
            // section in the message.
            QVERIFY2(content == content.trimmed() && !content.contains(QStringLiteral("  ")),
                     qPrintable(key + QStringLiteral(": stray spaces in ") + title));
        }
    }
}

// One row per document and language, named like policies/zh_CN, so a failure points at the entry.
void TstPolicyDocuments::entryIsInItsOwnLanguage_data() {
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("rootKey");
    QTest::addColumn<QString>("key");
    QTest::addColumn<QString>("language");
    for (const Document& d : documents()) {
        for (const auto& language : SupportedLanguages::all()) {
            const QString key = localeKey(language.locale);
            QTest::newRow(qPrintable(d.rootKey + QLatin1Char('/') + key))
                << d.path << d.rootKey << key << language.locale.language;
        }
    }
}

// Counts the letters of an entry by script. Latin-script languages must use Latin letters alone;
// the others may mix in some Latin words but no third script.
void TstPolicyDocuments::entryIsInItsOwnLanguage() {
    QFETCH(QString, path);
    QFETCH(QString, rootKey);
    QFETCH(QString, key);
    QFETCH(QString, language);
    // A missing entry comes through the lookups as an empty object and so as empty text, which the
    // next check catches.
    const QString text = entryText(readRoot(path).value(rootKey)[key].toObject());
    QVERIFY(!text.isEmpty());

    QHash<Script, int> letters;
    int total = 0;
    for (const QChar c : text) {
        // Digits, punctuation and spaces belong to no script. Combining vowel signs, as in Hindi
        // or Thai, are not letters either, so they do not affect the share.
        if (!c.isLetter())
            continue;
        ++letters[scriptOf(c)];
        ++total;
    }
    const Script expected = mainScript(language);
    if (expected == Script::Latin) {
        // One letter from another script is enough to fail, for instance a Cyrillic "а" that looks
        // like the Latin one.
        QCOMPARE(letters.value(Script::Latin), total);
        // Letter counts cannot tell English from another Latin-script language, so leftover
        // English is found by its common words.
        if (language != QLatin1String("en")) {
            const auto match = englishWords().match(text);
            QVERIFY2(!match.hasMatch(),
                     qPrintable(QStringLiteral("English word \"%1\"").arg(match.captured())));
        }
        return;
    }
    int own = letters.value(expected);
    // Japanese text is largely Han characters, so kana alone would fall short of the required
    // share.
    if (expected == Script::Kana)
        own += letters.value(Script::Han);
    // Latin words stay (program name, "IP", file names); everything else is in the language's script.
    QVERIFY2(own * 10 >= total * 9,
             qPrintable(QStringLiteral("%1 of %2 letters in the own script").arg(own).arg(total)));
    // The share alone would let up to a tenth be in any script. With 200 letters, 180 of them in
    // the own script, the other 20 must all be Latin.
    QCOMPARE(own + letters.value(Script::Latin), total);
}

void TstPolicyDocuments::latinEntriesAreDistinct_data() {
    everyLanguageHasACompleteEntry_data();
}

// A Latin-script entry copied from another language passes the script check; no two may be equal.
void TstPolicyDocuments::latinEntriesAreDistinct() {
    QFETCH(QString, path);
    QFETCH(QString, rootKey);
    const QJsonObject entries = readRoot(path).value(rootKey).toObject();
    // Maps each section's text to the language where it was first met, so the message can name
    // both. It spans all sections of all languages, so a text repeated within one entry fails as
    // well.
    QHash<QString, QString> seen;
    for (const auto& language : SupportedLanguages::all()) {
        const QString key = localeKey(language.locale);
        // A missing entry gives no sections and passes here; the completeness test is the one that
        // reports it.
        const QJsonArray sections = entries.value(key)[QStringLiteral("sections")].toArray();
        for (const QJsonValue& section : sections) {
            const QString content = section[QStringLiteral("content")].toString();
            QVERIFY2(!seen.contains(content),
                     qPrintable(key + QStringLiteral(" repeats ") + seen.value(content)));
            seen.insert(content, key);
        }
    }
}

// Needs no window system: the tests use only core classes, so a plain core application is enough.
QTEST_GUILESS_MAIN(TstPolicyDocuments)
#include "tst_policy_documents.moc"
