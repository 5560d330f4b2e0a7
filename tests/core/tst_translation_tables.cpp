// Every table that ships is checked against the key list: no key outside it, no empty text, the same
// placeholders as the English text, and the key list's order. English and Simplified Chinese must be
// complete; with TARNIX_I18N_REQUIRE_COMPLETE=1 every language must be.
#include "core/app_localizations.h"
#include "core/supported_languages.h"

#include <QDir>
#include <QFile>
#include <QMap>
#include <QSet>
#include <QTest>
#include <QTextBoundaryFinder>

#include <nlohmann/json.hpp>

using namespace tarnix;
using Json = nlohmann::ordered_json;

namespace {

const QStringList kPlaceholders = {
    QStringLiteral("%appName"),  QStringLiteral("%s"),        QStringLiteral("%count"),
    QStringLiteral("%name"),     QStringLiteral("%ping"),     QStringLiteral("%prev"),
    QStringLiteral("%next"),     QStringLiteral("%upload"),   QStringLiteral("%download"),
    QStringLiteral("%d"),        QStringLiteral("{count}"),   QStringLiteral("{days}"),
    QStringLiteral("{hours}"),   QStringLiteral("{minutes}"), QStringLiteral("{error}"),
    QStringLiteral("{current}"), QStringLiteral("{total}"),   QStringLiteral("{nodeName}"),
};

// Placeholders of a text with their counts; anything that looks like one but is not known ("%x",
// "{foo}") is counted too, so a misspelt placeholder shows up as a difference.
QMap<QString, int> placeholdersOf(const QString& text) {
    QStringList known = kPlaceholders;
    std::sort(known.begin(), known.end(),
              [](const QString& a, const QString& b) { return a.size() > b.size(); });
    QMap<QString, int> found;
    qsizetype i = 0;
    while (i < text.size()) {
        bool matched = false;
        for (const QString& p : known) {
            if (QStringView(text).mid(i).startsWith(p)) {
                ++found[p];
                i += p.size();
                matched = true;
                break;
            }
        }
        if (matched)
            continue;
        const QChar c = text.at(i);
        const QChar next = i + 1 < text.size() ? text.at(i + 1) : QChar();
        if (c == u'%' && next.isLetter() && next.unicode() < 128) {
            ++found[QStringLiteral("unknown ") + text.mid(i, 2)];
        } else if (c == u'{' && next.isLetter()) {
            const qsizetype close = text.indexOf(u'}', i);
            if (close > i)
                ++found[QStringLiteral("unknown ") + text.mid(i, close - i + 1)];
        }
        ++i;
    }
    return found;
}

Json readResource(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return Json();
    const QByteArray bytes = file.readAll();
    return Json::parse(bytes.constBegin(), bytes.constEnd(), nullptr, false);
}

struct KeySpec {
    QMap<QString, int> placeholders;
    QSet<QString> optional;
};

} // namespace

class TranslationIntegrity : public QObject {
    Q_OBJECT

    QStringList m_keys;
    QHash<QString, KeySpec> m_specs;
    QHash<QString, QString> m_english;

private Q_SLOTS:
    void initTestCase() {
        const Json list = readResource(QStringLiteral(":/assets/i18n/keys.json"));
        QVERIFY2(list.is_array(), "the key list is not built into the resources");
        for (const auto& e : list) {
            const QString key = QString::fromStdString(e.at("key").get<std::string>());
            KeySpec spec;
            for (const auto& p : e.at("placeholders"))
                ++spec.placeholders[QString::fromStdString(p.get<std::string>())];
            if (e.contains("optional"))
                for (const auto& p : e.at("optional"))
                    spec.optional.insert(QString::fromStdString(p.get<std::string>()));
            QVERIFY2(!m_specs.contains(key), qPrintable(key));
            m_specs.insert(key, spec);
            m_keys.append(key);
        }
        for (const auto& [k, text] : TranslationTables::table(QStringLiteral("en_US")).pairs())
            m_english.insert(k, text);
    }

    void keyListMatchesGeneratedKeys() {
        QCOMPARE(m_keys.size(), 556);
        QCOMPARE(int(i18n::kAllKeys.size()), int(m_keys.size()));
        for (int i = 0; i < m_keys.size(); ++i)
            QCOMPARE(i18n::kAllKeys[i].toString(), m_keys.at(i));
        // The key list's placeholders are those of the English texts.
        for (const QString& key : m_keys)
            QCOMPARE(placeholdersOf(m_english.value(key)), m_specs.value(key).placeholders);
    }

    void everyShippedFileIsALanguageTable() {
        QSet<QString> expected{QStringLiteral("keys.json")};
        for (const auto& e : SupportedLanguages::all())
            expected.insert(e.locale.text() + QStringLiteral(".json"));
        const QStringList present = QDir(QStringLiteral(":/assets/i18n")).entryList(QDir::Files);
        for (const QString& name : present)
            QVERIFY2(expected.contains(name), qPrintable(name + QStringLiteral(" belongs to no language")));
        for (const QString& name : expected)
            QVERIFY2(present.contains(name), qPrintable(name + QStringLiteral(" is missing")));
    }

    void table_data() {
        QTest::addColumn<QString>("code");
        QTest::addColumn<bool>("mustBeComplete");
        const bool allComplete = qEnvironmentVariableIntValue("TARNIX_I18N_REQUIRE_COMPLETE") == 1;
        for (const auto& e : SupportedLanguages::all()) {
            const QString code = e.locale.text();
            const bool complete = allComplete || code == u"en_US" || code == u"zh_CN";
            QTest::newRow(qPrintable(code)) << code << complete;
        }
    }

    void table() {
        QFETCH(QString, code);
        QFETCH(bool, mustBeComplete);
        const Json json = readResource(QStringLiteral(":/assets/i18n/") + code + QStringLiteral(".json"));
        QVERIFY2(json.is_object(), "not one JSON object of key to text");

        QStringList problems;
        int lastIndex = -1;
        QSet<QString> seen;
        for (auto it = json.begin(); it != json.end(); ++it) {
            const QString key = QString::fromStdString(it.key());
            const int index = m_keys.indexOf(key);
            if (index < 0) {
                problems << QStringLiteral("key outside the list: ") + key;
                continue;
            }
            seen.insert(key);
            if (index < lastIndex)
                problems << QStringLiteral("out of key-list order: ") + key;
            lastIndex = index;
            if (!it.value().is_string() || it.value().get<std::string>().empty()) {
                problems << QStringLiteral("empty text: ") + key;
                continue;
            }
            const QString text = QString::fromStdString(it.value().get<std::string>());
            if (text.trimmed() != text)
                problems << QStringLiteral("leading or trailing space: ") + key;
            // The ad and notice labels sit in a small circle in bold: two or three glyphs.
            if (key == u"adLabel" || key == u"noticeLabel") {
                QTextBoundaryFinder glyphs(QTextBoundaryFinder::Grapheme, text);
                int count = 0;
                while (glyphs.toNextBoundary() > 0)
                    ++count;
                if (count < 2 || count > 3)
                    problems << QStringLiteral("%1 has %2 glyphs: %3").arg(key).arg(count).arg(text);
            }
            QMap<QString, int> found = placeholdersOf(text);
            const KeySpec& spec = m_specs[key];
            for (const QString& optional : spec.optional)
                if (!spec.placeholders.contains(optional))
                    found.remove(optional);
            if (found != spec.placeholders) {
                QStringList got;
                for (auto p = found.cbegin(); p != found.cend(); ++p)
                    got << p.key() + u'x' + QString::number(p.value());
                problems
                    << QStringLiteral("placeholders of %1 differ from English: %2").arg(key, got.join(u','));
            }
        }
        if (mustBeComplete)
            for (const QString& key : m_keys)
                if (!seen.contains(key))
                    problems << QStringLiteral("missing: ") + key;
        QVERIFY2(problems.isEmpty(), qPrintable(problems.join(u'\n')));
    }
};

QTEST_GUILESS_MAIN(TranslationIntegrity)
#include "tst_translation_tables.moc"
