// Country and continent names, flags, the location text of each kind of node, and the two caches.
#include "core/app_localizations.h"
#include "core/location_names.h"
#include "core/lru_cache.h"

#include <QTest>

#include <optional>

using namespace tarnix;

namespace {

// The text passes through fromLatin1, so locale names here must stay within Latin-1.
// languageSwitchGivesNewNames does not use this helper for pt, but constructs that LocaleId
// directly from its text.
AppLocalizations l10nFor(const char* locale) {
    return AppLocalizations::load(LocaleId::fromString(QString::fromLatin1(locale)));
}

} // namespace

// nodeLocationText_data has a column of this type, and QTest moves table cells through the
// meta-type system. The macro must stand at global scope, so it cannot move into the anonymous
// namespace above.
Q_DECLARE_METATYPE(std::optional<QString>)

class TestLocationNames : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // Qt Test calls init before every test function and before each row of a data table. The
    // caches outlive a single test, so without clearing them the exact key list in
    // languageSwitchGivesNewNames would depend on what ran earlier.
    void init() {
        LocationNames::countryNameCache().clear();
        LocationNames::continentNameCache().clear();
    }

    void countryTable() {
        const QStringList& codes = LocationNames::countryCodes();
        QCOMPARE(codes.size(), 115);
        // A set drops duplicates, so one repeated code would give 114 here while the size check
        // above still passed.
        QCOMPARE(QSet<QString>(codes.begin(), codes.end()).size(), 115);
        QCOMPARE(codes.first(), QStringLiteral("CN"));
        QCOMPARE(codes.last(), QStringLiteral("RE"));
        QHash<QString, int> perContinent;
        const AppLocalizations en = l10nFor("en_US");
        const AppLocalizations zh = l10nFor("zh_CN");
        for (const QString& code : codes) {
            // operator[] inserts a zero count for a continent seen for the first time, then the
            // increment makes it 1.
            ++perContinent[LocationNames::continentOf(code)];
            const QString key = LocationNames::countryKey(code);
            QVERIFY2(key.startsWith(u"country"), qPrintable(code));
            // Every country key is held by both complete tables.
            QVERIFY2(en.table().contains(key) && zh.table().contains(key), qPrintable(key));
            // Different texts in the two languages show that neither table merely repeats the
            // other's name for a country.
            QVERIFY(en.translate(key) != zh.translate(key));
        }
        // The keys are the untranslated identifiers, such as SouthAmerica, not display names. The
        // counts add up to 37 + 40 + 17 + 10 + 9 + 2 = 115, so adding a country means changing its
        // continent here as well as the totals above. Comparing the whole hash also fails if a
        // listed code falls under Unknown, since that would be an extra key.
        const QHash<QString, int> expected{
            {QStringLiteral("Asia"), 37},        {QStringLiteral("Europe"), 40},
            {QStringLiteral("Africa"), 17},      {QStringLiteral("SouthAmerica"), 10},
            {QStringLiteral("NorthAmerica"), 9}, {QStringLiteral("Oceania"), 2}};
        QCOMPARE(perContinent, expected);
        QCOMPARE(LocationNames::continentOf(QStringLiteral("XX")), QStringLiteral("Unknown"));
    }

    void namesFlagsAndContinents_data() {
        QTest::addColumn<QString>("locale");
        QTest::addColumn<QString>("code");
        QTest::addColumn<QString>("country");
        QTest::addColumn<QString>("flag");
        QTest::addColumn<QString>("continent");
        // A flag is two regional indicator symbols, one per letter, counted from U+1F1E6 for A. C
        // is 2 further on, giving U+1F1E8, and N is 13 further on, giving U+1F1F3.
        QTest::newRow("CN") << "en_US"
                            << "CN"
                            << "China" << QString::fromUtf8("\U0001F1E8\U0001F1F3") << "Asia";
        // The code is matched without regard to case, and the flag is the one for the capitals U
        // and S.
        QTest::newRow("lower-case us")
            << "en_US"
            << "us"
            << "USA" << QString::fromUtf8("\U0001F1FA\U0001F1F8") << "North America";
        // The flag follows the code and not the displayed name: G and B give the two symbols,
        // although the name reads UK.
        QTest::newRow("GB") << "en_US"
                            << "GB"
                            << "UK" << QString::fromUtf8("\U0001F1EC\U0001F1E7") << "Europe";
        QTest::newRow("BA") << "en_US"
                            << "BA"
                            << "Bosnia and Herzegovina" << QString::fromUtf8("\U0001F1E7\U0001F1E6")
                            << "Europe";
        QTest::newRow("RE") << "en_US"
                            << "RE"
                            << "Reunion" << QString::fromUtf8("\U0001F1F7\U0001F1EA") << "Africa";
        QTest::newRow("NZ") << "en_US"
                            << "NZ"
                            << "New Zealand" << QString::fromUtf8("\U0001F1F3\U0001F1FF") << "Oceania";
        QTest::newRow("BR in Chinese") << "zh_CN"
                                       << "BR"
                                       << "巴西" << QString::fromUtf8("\U0001F1E7\U0001F1F7") << "南美洲";
        // countryInfo returns an unknown code in capitals as the country, with a globe for the
        // flag. countryName, by contrast, leaves such a code as it was passed.
        QTest::newRow("unknown xx") << "en_US"
                                    << "xx"
                                    << "XX" << QString::fromUtf8("🌐") << "Unknown";
        // Only the continent has a translated fallback; the unknown code itself reads the same in
        // every language.
        QTest::newRow("unknown in Chinese") << "zh_CN"
                                            << "ZZ"
                                            << "ZZ" << QString::fromUtf8("🌐") << "未知";
        // An empty code leaves the country name empty, while the flag and continent still get
        // their fallbacks.
        QTest::newRow("empty") << "en_US"
                               << ""
                               << "" << QString::fromUtf8("🌐") << "Unknown";
    }

    void namesFlagsAndContinents() {
        QFETCH(QString, locale);
        QFETCH(QString, code);
        QFETCH(QString, country);
        QFETCH(QString, flag);
        QFETCH(QString, continent);
        const AppLocalizations l10n = l10nFor(qPrintable(locale));
        // init has emptied the caches, so this first call has to work the names out; the repeated
        // calls below can then be answered from what it stored.
        const CountryInfo info = LocationNames::countryInfo(code, l10n);
        QCOMPARE(info.country, country);
        QCOMPARE(info.flag, flag);
        QCOMPARE(info.continent, continent);
        // The same answers come back from the caches.
        QCOMPARE(LocationNames::countryInfo(code, l10n).country, country);
        QCOMPARE(LocationNames::countryInfo(code, l10n).continent, continent);
    }

    void countryNameKeepsAnUnknownCodeAsPassed() {
        const AppLocalizations en = l10nFor("en_US");
        QCOMPARE(LocationNames::countryName(en, QStringLiteral("zz")), QStringLiteral("zz"));
        QCOMPARE(LocationNames::countryName(en, QStringLiteral("jp")), QStringLiteral("Japan"));
        // Continent identifiers are matched exactly, so asia is unknown although the country code
        // jp was accepted in lower case.
        QCOMPARE(LocationNames::continentName(en, QStringLiteral("asia")), QStringLiteral("Unknown"));
        QCOMPARE(LocationNames::continentName(en, QStringLiteral("Asia")), QStringLiteral("Asia"));
        // A cache key is the locale, an underscore and the code in capitals. The lookup of jp
        // above is therefore stored under JP.
        QVERIFY(LocationNames::countryNameCache().keys().contains(QStringLiteral("en_US_JP")));
        QVERIFY(LocationNames::continentNameCache().keys().contains(QStringLiteral("en_US_Asia")));
    }

    void nodeLocationText_data() {
        QTest::addColumn<std::optional<QString>>("subscriptionId");
        QTest::addColumn<QString>("location");
        QTest::addColumn<bool>("isCustom");
        QTest::addColumn<QString>("expected");
        // The subscription id selects the rule: this value marks a built-in node, another id a
        // user's subscription, and no id a custom or Cloudflare node.
        const std::optional<QString> builtIn = QStringLiteral("built_in_subscription");
        const std::optional<QString> user = QStringLiteral("sub_1");
        const std::optional<QString> none;
        QTest::newRow("built-in jp") << builtIn << "jp" << false << "Japan";
        // For a built-in node, text that is not a known country code gives Unknown and is never
        // shown itself. The same kind of code is shown as it is for the Cloudflare and user rows
        // below.
        QTest::newRow("built-in XX") << builtIn << "XX" << false << "Unknown";
        QTest::newRow("built-in empty") << builtIn << "" << false << "Unknown";
        QTest::newRow("built-in long text") << builtIn << "Tokyo datacenter" << false << "Unknown";
        // Without a subscription the custom flag is decisive: JP is a known code, yet the answer
        // is Custom and not Japan.
        QTest::newRow("custom, any location") << none << "JP" << true << "Custom";
        QTest::newRow("custom, empty") << none << "" << true << "Custom";
        QTest::newRow("cloudflare sg") << none << "sg" << false << "Singapore";
        QTest::newRow("cloudflare ZZ") << none << "ZZ" << false << "ZZ";
        QTest::newRow("user, empty") << user << "" << false << "Subscription";
        QTest::newRow("user, de") << user << "de" << false << "Germany";
        // Two letters are treated as a country code and put in capitals even when no country
        // matches. USA in the next row has three letters, so it is plain text and is not looked
        // up.
        QTest::newRow("user, unknown pair kept upper") << user << "qq" << false << "QQ";
        QTest::newRow("user, USA unchanged") << user << "USA" << false << "USA";
        // Exactly 20 units still fit, so nothing is cut. The custom flag is true here to show that
        // it has no effect once there is a subscription id.
        QTest::newRow("user, 20 units unchanged")
            << user << "abcdefghijklmnopqrst" << true << "abcdefghijklmnopqrst";
        // The limit counts the kept text without the dots: 21 units become 20 plus three dots, 23
        // in all.
        QTest::newRow("user, 21 units cut")
            << user << "abcdefghijklmnopqrstu" << false << "abcdefghijklmnopqrst...";
        // The optional holds a value, though that value is an empty string. Presence decides the
        // rule, not emptiness; treating the two alike would answer Custom here.
        QTest::newRow("empty id is a user subscription")
            << std::optional<QString>(QString()) << "" << true << "Subscription";
        // A surrogate pair across the limit stays whole: 19 letters, then an emoji (2 units).
        QTest::newRow("emoji across the limit")
            << user << QString::fromUtf8("abcdefghijklmnopqrs\U0001F600xyz") << false
            << QString::fromUtf8("abcdefghijklmnopqrs...");
        // A letter with its combining accent across the limit stays whole.
        QTest::newRow("combining sequence across the limit")
            << user << QString::fromUtf8("abcdefghijklmnopqrse\u0301xyz") << false
            << QString::fromUtf8("abcdefghijklmnopqrs...");
        // A flag (two regional indicators) that ends exactly at the limit is kept.
        QTest::newRow("flag ending at the limit")
            << user << QString::fromUtf8("abcdefghijklmnop\U0001F1EF\U0001F1F5 Tokyo") << false
            << QString::fromUtf8("abcdefghijklmnop\U0001F1EF\U0001F1F5...");
    }

    void nodeLocationText() {
        QFETCH(std::optional<QString>, subscriptionId);
        QFETCH(QString, location);
        QFETCH(bool, isCustom);
        QFETCH(QString, expected);
        // Every row is checked in English; nodeLocationTextInChinese repeats the translated
        // answers for the other language.
        QCOMPARE(LocationNames::nodeLocationText(l10nFor("en_US"), subscriptionId, location, isCustom),
                 expected);
    }

    void nodeLocationTextInChinese() {
        const AppLocalizations zh = l10nFor("zh_CN");
        const std::optional<QString> user = QStringLiteral("sub_1");
        QCOMPARE(LocationNames::nodeLocationText(zh, QStringLiteral("built_in_subscription"),
                                                 QStringLiteral("jp"), false),
                 QStringLiteral("日本"));
        QCOMPARE(LocationNames::nodeLocationText(zh, std::nullopt, QString(), true),
                 QStringLiteral("自定义"));
        QCOMPARE(LocationNames::nodeLocationText(zh, user, QString(), false), QStringLiteral("订阅"));
        QCOMPARE(
            LocationNames::nodeLocationText(zh, QStringLiteral("built_in_subscription"), QString(), false),
            QStringLiteral("未知"));
    }

    void cutNeverReturnsBrokenText() {
        // One character longer than the limit is kept whole instead of leaving nothing.
        QString combining = QStringLiteral("e");
        // The letter and its 25 accents form one visible character of 26 units, so a limit of 20
        // falls inside the very first character.
        for (int i = 0; i < 25; ++i)
            combining += QChar(0x0301);
        // The extra letter brings the text to 27 units and leaves something to drop after that
        // first character. The expected result is therefore its first 26 units plus the dots.
        combining += QStringLiteral("x");
        QCOMPARE(LocationNames::cutText(combining, 20), combining.left(26) + QStringLiteral("..."));
        // Four emoji take 8 units, so each of these limits forces a cut, and 1, 3 and 5 fall
        // between the two halves of a pair.
        for (int limit = 1; limit <= 6; ++limit) {
            const QString cut =
                LocationNames::cutText(QString::fromUtf8("\U0001F600\U0001F600\U0001F600\U0001F600"), limit);
            // Text is cut from its end, which can strand only the first half of a pair, so each
            // high surrogate must have its low one next to it. The size test comes first to keep
            // at(i + 1) within range.
            for (qsizetype i = 0; i < cut.size(); ++i)
                QVERIFY(!cut.at(i).isHighSurrogate() ||
                        (i + 1 < cut.size() && cut.at(i + 1).isLowSurrogate()));
        }
    }

    void languageSwitchGivesNewNames() {
        const AppLocalizations en = l10nFor("en_US");
        const AppLocalizations zh = l10nFor("zh_CN");
        QCOMPARE(LocationNames::countryName(en, QStringLiteral("FR")), QStringLiteral("France"));
        QCOMPARE(LocationNames::countryName(zh, QStringLiteral("FR")), QStringLiteral("法国"));
        // This repeat is a cache hit, and reading an entry makes it the most recent one.
        QCOMPARE(LocationNames::countryName(en, QStringLiteral("FR")), QStringLiteral("France"));
        QCOMPARE(LocationNames::continentName(zh, QStringLiteral("Europe")), QStringLiteral("欧洲"));
        // Keys run from least to most recently used. English was stored first but read again after
        // Chinese, so it stands last; without that refresh the order would be reversed.
        QCOMPARE(LocationNames::countryNameCache().keys(),
                 (QStringList{QStringLiteral("zh_CN_FR"), QStringLiteral("en_US_FR")}));
        // The locale's own text is the key: pt without a country is not pt_PT.
        const AppLocalizations pt = AppLocalizations::load(LocaleId(QStringLiteral("pt")));
        // The returned name is ignored: the call is made for the cache entry it leaves behind.
        LocationNames::countryName(pt, QStringLiteral("FR"));
        QVERIFY(LocationNames::countryNameCache().keys().contains(QStringLiteral("pt_FR")));
        // This is less than the 115 known countries, so even one language can overflow the country
        // cache.
        QCOMPARE(LocationNames::countryNameCache().capacity(), 100);
        QCOMPARE(LocationNames::continentNameCache().capacity(), 20);
    }

    void lruEvictsTheLeastRecentlyUsed() {
        auto cache = LruCache<QString>::create(20);
        for (int i = 0; i < 20; ++i)
            cache.put(QStringLiteral("k%1").arg(i), QString::number(i));
        QCOMPARE(cache.size(), 20);
        // Reading k0 makes it the most recent, so k1 goes first.
        QCOMPARE(cache.get(QStringLiteral("k0")), std::optional<QString>(QStringLiteral("0")));
        // The cache is full with 20 entries, so this new key forces one out.
        cache.put(QStringLiteral("k20"), QStringLiteral("20"));
        QCOMPARE(cache.size(), 20);
        QVERIFY(!cache.get(QStringLiteral("k1")));
        QVERIFY(cache.get(QStringLiteral("k0")));
        // Storing an existing key replaces it without evicting anything.
        cache.put(QStringLiteral("k5"), QStringLiteral("five"));
        QCOMPARE(cache.size(), 20);
        QCOMPARE(cache.get(QStringLiteral("k5")), std::optional<QString>(QStringLiteral("five")));
        QCOMPARE(cache.keys().last(), QStringLiteral("k5"));
        // k1 was evicted and k0 moved towards the end, which leaves k2 as the oldest. The failed
        // lookup below must neither add an entry nor change this order.
        QCOMPARE(cache.keys().first(), QStringLiteral("k2"));
        QVERIFY(!cache.get(QStringLiteral("missing")));
        QCOMPARE(cache.keys().first(), QStringLiteral("k2"));
    }

    void countryCacheHoldsAtMostItsCapacity() {
        const AppLocalizations en = l10nFor("en_US");
        const AppLocalizations zh = l10nFor("zh_CN");
        // Two languages times 115 codes make 230 names for 100 places, so the last 50 codes remain
        // in both languages. CN is first in the table and is long gone by the end, which the final
        // check relies on.
        for (const QString& code : LocationNames::countryCodes()) {
            LocationNames::countryName(en, code);
            LocationNames::countryName(zh, code);
        }
        QCOMPARE(LocationNames::countryNameCache().size(), 100);
        // An evicted name is translated again, correctly.
        QCOMPARE(LocationNames::countryName(en, QStringLiteral("CN")), QStringLiteral("China"));
    }
};

// This main function creates a QCoreApplication, so the tests need no display. The moc output is
// included after it because the Q_OBJECT class is defined in a source file and not in a header.
QTEST_GUILESS_MAIN(TestLocationNames)
#include "tst_location_names.moc"
