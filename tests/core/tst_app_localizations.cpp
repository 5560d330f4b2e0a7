// Lookup, fallback, the shared merged tables, the choice of a language for a locale, and the
// formatting getters.
#include "core/app_localizations.h"
#include "core/supported_languages.h"
#include "core/translation_tables.h"

#include <QTest>

using namespace tarnix;

namespace {

// Follows a locale code all the way to a translated text. The code is parsed into a LocaleId, a
// supported language is chosen for it, and that language's table is merged with the Chinese base
// texts into a table that the getters read and fill in. The slots with a _data partner run once
// for each row that partner adds. The current localizations are shared by the whole process, so
// the slot that replaces them leaves English in place when it succeeds.
LocaleId locale(const char* text) {
    return LocaleId::fromString(QString::fromLatin1(text));
}

// Goes through load, so callers get the shared merged table and not one of their own.
AppLocalizations english() {
    return AppLocalizations::load(locale("en_US"));
}

// Takes the expected text from the base table itself, so a test that only cares about the fallback
// does not break when the wording changes.
QString baseText(QStringView key) {
    return TranslationTables::tableFor(TranslationTables::table(QStringLiteral("zh_CN")))->value(key);
}

} // namespace

class TestAppLocalizations : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // The order is behaviour, not decoration: a locale whose country has no entry takes the first
    // entry of its language. Moving zh_TW before zh_CN would change what zh_HK and plain zh get.
    void languagesInTheirOrder() {
        const auto& all = SupportedLanguages::all();
        // Checked before the fixed indexes below are used; a failed QCOMPARE leaves the slot, so
        // at(11) and at(12) stay in range.
        QCOMPARE(all.size(), 19);
        QStringList codes;
        for (const auto& e : all)
            codes << e.locale.text();
        QCOMPARE(
            codes.join(u' '),
            QStringLiteral("en_US es_ES fr_FR pt_PT ru_RU de_DE ar_SA fa_IR tr_TR ja_JP ko_KR zh_CN zh_TW "
                           "id_ID vi_VN th_TH ms_MY hi_IN bn_BD"));
        // Indexes count from zero, so 11 is zh_CN, the twelfth code in the list above, and 12 is
        // zh_TW.
        QCOMPARE(all.at(11).nativeName, QStringLiteral("简体中文"));
        QCOMPARE(all.at(12).englishName, QStringLiteral("Traditional Chinese"));
        // An entry that points to another language's table would offer one language and show the
        // texts of another.
        for (const auto& e : all)
            QCOMPARE(e.table->code(), e.locale.text());
    }

    // The supported column is needed because the entry alone is ambiguous: en_GB and sw_KE both
    // end at en_US, the first as a match by language, the second as the last resort.
    void entryForLocale_data() {
        QTest::addColumn<QString>("locale");
        QTest::addColumn<QString>("entry");
        QTest::addColumn<bool>("supported");
        QTest::newRow("exact") << "zh_TW"
                               << "zh_TW" << true;
        QTest::newRow("pt_BR takes the first Portuguese") << "pt_BR"
                                                          << "pt_PT" << true;
        // No entry has the country HK, so the language decides, and zh_CN comes before zh_TW in
        // the list.
        QTest::newRow("zh_HK takes Simplified Chinese") << "zh_HK"
                                                        << "zh_CN" << true;
        QTest::newRow("zh alone") << "zh"
                                  << "zh_CN" << true;
        // The script has no say in the choice: Hant does not lead to zh_TW.
        QTest::newRow("Traditional script, no country") << "zh-Hant"
                                                        << "zh_CN" << true;
        QTest::newRow("en_GB") << "en_GB"
                               << "en_US" << true;
        // Parsing already turns "in" into "id", so this is an exact match by the time an entry is
        // looked up.
        QTest::newRow("deprecated Indonesian code") << "in_ID"
                                                    << "id_ID" << true;
        QTest::newRow("deprecated country code") << "de_DD"
                                                 << "de_DE" << true;
        QTest::newRow("BCP 47 form") << "fr-CA"
                                     << "fr_FR" << true;
        QTest::newRow("POSIX form with encoding") << "ru_RU.UTF-8"
                                                  << "ru_RU" << true;
        QTest::newRow("upper-case language") << "JA_jp"
                                             << "ja_JP" << true;
        QTest::newRow("unknown language") << "sw_KE"
                                          << "en_US" << false;
        // "iw" becomes "he", which no entry has, so it ends like any unknown language.
        QTest::newRow("Hebrew under its old code") << "iw_IL"
                                                   << "en_US" << false;
        QTest::newRow("empty") << ""
                               << "en_US" << false;
        QTest::newRow("garbage") << "1234"
                                 << "en_US" << false;
    }

    // Checks the choice through each public way to ask for it, so that they cannot drift apart.
    void entryForLocale() {
        QFETCH(QString, locale);
        QFETCH(QString, entry);
        QFETCH(bool, supported);
        // The fetched string named locale hides the helper function of the same name, hence the
        // direct call to fromString.
        const LocaleId id = LocaleId::fromString(locale);
        QCOMPARE(SupportedLanguages::entryFor(id).locale.text(), entry);
        // Compares addresses: tableOf has to hand out the very table the entry points to, not an
        // equal one.
        QCOMPARE(&SupportedLanguages::tableOf(id), SupportedLanguages::entryFor(id).table);
        QCOMPARE(SupportedLanguages::isSupported(id), supported);
        QCOMPARE(AppLocalizationsDelegate().isSupported(id), supported);
    }

    // Old codes are replaced and letter case is settled while parsing, so later steps can compare
    // codes directly.
    void canonicalForms() {
        QCOMPARE(locale("in_ID").language, QStringLiteral("id"));
        QCOMPARE(locale("iw").language, QStringLiteral("he"));
        QCOMPARE(locale("mo_MD").language, QStringLiteral("ro"));
        QCOMPARE(locale("my_BU").country, QStringLiteral("MM"));
        // The separators become underscores, the script gets one capital and the country is all
        // capitals.
        QCOMPARE(locale("zh-hant-tw").text(), QStringLiteral("zh_Hant_TW"));
        // The script that QLocale knows for Portuguese is left out, otherwise the text would not
        // be the plain pt_BR.
        QCOMPARE(LocaleId::fromQLocale(QLocale(QLocale::Portuguese, QLocale::Brazil)).text(),
                 QStringLiteral("pt_BR"));
        // The C locale names no language, so it gives an empty id and not English.
        QVERIFY(LocaleId::fromQLocale(QLocale::c()).isEmpty());
    }

    // Rows come from the language list itself, so a language added there is covered without a
    // change here.
    void mergedTablesAreSharedAndComplete_data() {
        QTest::addColumn<QString>("code");
        for (const auto& e : SupportedLanguages::all())
            QTest::newRow(qPrintable(e.locale.text())) << e.locale.text();
    }

    // Loads each language by both routes, directly and through the delegate, and checks sharing,
    // completeness, key order and precedence.
    void mergedTablesAreSharedAndComplete() {
        QFETCH(QString, code);
        const LocaleId id = LocaleId::fromString(code);
        const AppLocalizations first = AppLocalizations::load(id);
        const AppLocalizations second = AppLocalizationsDelegate().load(id);
        // The same pointer, not just equal content: a second load must reuse the first merge.
        QCOMPARE(first.sharedTable().get(), second.sharedTable().get());
        // The merged size is the same for each language, because keys that its own table lacks are
        // filled from the base.
        QCOMPARE(first.table().size(), 556);
        for (int i = 0; i < int(i18n::kAllKeys.size()); ++i)
            QCOMPARE(first.table().keys().at(i), i18n::kAllKeys[i].toString());
        // The language's own texts win over the base.
        for (const auto& [key, text] : SupportedLanguages::tableOf(id).pairs())
            QCOMPARE(first.translate(key), text);
        // The load above has put this code into the cache. Loading it twice must not add a second
        // key, which the limit below would reveal if it happened for each language.
        QVERIFY(TranslationTables::cachedKeys().contains(code));
        QVERIFY(TranslationTables::cachedKeys().size() <= 20);
        QVERIFY(!AppLocalizationsDelegate().shouldReload(AppLocalizationsDelegate()));
    }

    void missingKeyFallsBackToChineseThenToTheKey() {
        // A partial table (test fixture): its own texts, the base text for everything else.
        const TranslationTable& partial = TranslationTables::table(QStringLiteral("qa_QA"));
        // Pins the fixture to three own texts, so the texts checked below can be told apart as own
        // or inherited.
        QCOMPARE(partial.pairs().size(), 3);
        // Built from the partial table directly, so the choice among supported languages plays no
        // part here.
        const AppLocalizations l10n(locale("qa_QA"), TranslationTables::tableFor(partial));
        QCOMPARE(l10n.cancel(), QStringLiteral("Q-cancel"));
        QCOMPARE(l10n.exitApp(), QStringLiteral("Q-exit Tarnix"));
        QCOMPARE(l10n.close(), QStringLiteral("关闭"));
        QCOMPARE(l10n.serverList(), baseText(u"serverList"));
        // Three own texts still give a full table, and its order follows the common key list and
        // not the partial table.
        QCOMPARE(l10n.table().size(), 556);
        QCOMPARE(l10n.table().keys().first(), QStringLiteral("connecting"));
        // A key found in neither table comes back as its own text, so a mistake shows on screen
        // instead of leaving a blank.
        QCOMPARE(l10n.translate(u"noSuchKey"), QStringLiteral("noSuchKey"));
        QCOMPARE(english().translate(u"noSuchKey"), QStringLiteral("noSuchKey"));
        // A language without any table file shows the base texts.
        const AppLocalizations none(
            locale("xx"), TranslationTables::tableFor(TranslationTables::table(QStringLiteral("xx"))));
        QCOMPARE(none.settings(), QStringLiteral("设置"));
        QCOMPARE(none.continueText(), QStringLiteral("继续"));
    }

    // The first check relies on no earlier slot having called setCurrent.
    void currentIsReplacedByTheRoot() {
        QCOMPARE(AppLocalizations::current().localeId().text(), QStringLiteral("en_US"));
        AppLocalizations::setCurrent(AppLocalizations::load(locale("zh_CN")));
        QCOMPARE(AppLocalizations::current().home(), QStringLiteral("首页"));
        // Puts English back for whatever runs later, and shows that a replacement can itself be
        // replaced.
        AppLocalizations::setCurrent(english());
        QCOMPARE(AppLocalizations::current().home(), QStringLiteral("Home"));
    }

    // The getters are called here, while the rows are built; the slot itself only compares
    // strings. The code column is a label for the reader and is not fetched.
    void formattingGetters_data() {
        QTest::addColumn<QString>("code");
        QTest::addColumn<QString>("actual");
        QTest::addColumn<QString>("expected");
        const AppLocalizations en = english();
        const AppLocalizations zh = AppLocalizations::load(locale("zh_CN"));
        QTest::newRow("testingProgress") << "en" << en.testingProgress(3, 10) << "3/10";
        QTest::newRow("invalidNodesDeleted")
            << "en" << en.invalidNodesDeleted(4) << "Deleted 4 invalid nodes";
        QTest::newRow("exitApp") << "en" << en.exitApp() << "Exit Tarnix";
        QTest::newRow("showWindow") << "en" << en.showWindow() << "Show Tarnix";
        QTest::newRow("proxy error unchanged")
            << "en" << en.systemProxySettingsError() << "Proxy error. Check antivirus";
        // The columns hold strings, so the yes or no answer is turned into "1" or "0".
        QTest::newRow("proxy error zh gets the name")
            << "zh" << QString::number(zh.systemProxySettingsError().contains(u"Tarnix")) << "1";
        // The English text has no place for the node name, so the argument is dropped without a
        // trace.
        QTest::newRow("no placeholder, unchanged")
            << "en" << en.confirmSwitchNode(QStringLiteral("A")) << "Switch to this node?";
        QTest::newRow("best node confirm unchanged")
            << "en" << en.switchToBestNodeConfirm(QStringLiteral("A"), 9)
            << "Automatically switch to the fastest available node";
        QTest::newRow("updateFailed holds no %s")
            << "en" << en.updateFailed(QStringLiteral("boom")) << "Update failed";
        QTest::newRow("autoSelectBestNode")
            << "en" << en.autoSelectBestNode(QStringLiteral("Tokyo 1"), 87) << "Selected: Tokyo 1 (87 ms)";
        // Numbers are written without regard to the locale: 12345 does not become 12,345.
        QTest::newRow("no digit grouping") << "en" << en.testingServers(12345) << "Testing 12345 servers";
        QTest::newRow("negative number") << "en" << en.secondsToClose(-1) << "Closes in -1 sec";
        QTest::newRow("subscriptionAddedWithNodes")
            << "zh" << zh.subscriptionAddedWithNodes(7) << "已添加 7 个节点";
        QTest::newRow("subscriptionOperationFailed")
            << "en" << en.subscriptionOperationFailed(QStringLiteral("x")) << "Error: x";
        QTest::newRow("everyNDays") << "en" << en.everyNDays(2) << "Every 2d";
        QTest::newRow("errorPortsInUse")
            << "en" << en.errorPortsInUse(QStringLiteral("7898, 7899"))
            << "Local port in use by another app: 7898, 7899. Close that app and try again";
        QTest::newRow("nMinutesAgo") << "zh" << zh.nMinutesAgo(5) << "5 分钟前";
        QTest::newRow("versionLabel") << "zh" << zh.versionLabel(QStringLiteral("1.2.3")) << "版本 1.2.3";
        QTest::newRow("newVersion") << "en" << en.newVersion(QStringLiteral("2.0")) << "New v2.0";
        QTest::newRow("nodeProgress") << "en" << en.nodeProgress(2, 9) << "2/9";
        // Names that hold placeholders are shown as they are.
        QTest::newRow("name holding %ping")
            << "en" << en.autoSelectBestNode(QStringLiteral("a %ping b"), 5) << "Selected: a %ping b (5 ms)";
        // Both values go in during a single pass over the text. Replacing one after the other
        // would find the %next inside the first name and give "xy%prev failed, trying y%prev".
        QTest::newRow("name holding %next")
            << "en" << en.nodeFailedTryingNext(QStringLiteral("x%next"), QStringLiteral("y%prev"))
            << "x%next failed, trying y%prev";
        QTest::newRow("name holding %d")
            << "zh" << zh.switchedToNode(QStringLiteral("%s%d")) << "已切换到 %s%d";
        QTest::newRow("error holding {error}")
            << "en" << en.updateFailedError(QStringLiteral("{error}")) << "Error: {error}";
    }

    void formattingGetters() {
        QFETCH(QString, actual);
        QFETCH(QString, expected);
        QCOMPARE(actual, expected);
    }

    // Tests the two helpers directly, where overlapping, repeated and surplus placeholders can be
    // tried without a fitting translation.
    void fillHelpers() {
        // Every occurrence, the longer of two placeholders that start at one place.
        QCOMPARE(AppLocalizations::fill(QStringLiteral("%d %download %d"),
                                        {{u"%d", QStringLiteral("1")}, {u"%download", QStringLiteral("D")}}),
                 QStringLiteral("1 D 1"));
        // A value whose placeholder does not occur is ignored and the text stays as it is.
        QCOMPARE(AppLocalizations::fill(QStringLiteral("no placeholder"), {{u"%s", QStringLiteral("x")}}),
                 QStringLiteral("no placeholder"));
        // Positional: the first, then the next; a third occurrence is left, values beyond are dropped.
        QCOMPARE(AppLocalizations::fillInOrder(QStringLiteral("%s/%s/%s"), u"%s",
                                               {QStringLiteral("%s"), QStringLiteral("b")}),
                 QStringLiteral("%s/b/%s"));
        QCOMPARE(AppLocalizations::fillInOrder(QStringLiteral("%s"), u"%s",
                                               {QStringLiteral("a"), QStringLiteral("b")}),
                 QStringLiteral("a"));
    }
};

// Runs with a QCoreApplication only, so no display is needed.
QTEST_GUILESS_MAIN(TestAppLocalizations)
#include "tst_app_localizations.moc"
