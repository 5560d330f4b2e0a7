// The ad service without a window: the file of each language, the strict reading of the
// configuration, the choice between the candidate files against the fake service over HTTPS, the
// ads of a position, and the persisted counts with their daily reset.
#include "ad_test_rig.h"

#include "support/artifacts.h"
#include "support/await.h"
#include "support/log_capture.h"

#include <QSignalSpy>
#include <QTest>
#include <QUrlQuery>
#include <memory>

using namespace tarnix;
using namespace tarnix::adtest;
using testkit::await;
using testkit::FakeResponse;
using namespace std::chrono_literals;

namespace {

// The rig's clock starts here, and parseConfig() gets the same value as its "now". Many
// expectations are written out from it: the bucket 2026010510, the validUntil rows around 10:00:00
// and the store key ad_show_history_2026-1-5. Moving this time means changing all of those too.
const QDateTime kMorning(QDate(2026, 1, 5), QTime(10, 0));

// Keeps the order of the list, so comparing the result checks which ads were chosen and how they
// were sorted.
QStringList idsOf(const QList<AdItem>& ads) {
    QStringList out;
    for (const AdItem& ad : ads)
        out << ad.id;
    return out;
}

// Reduces recorded requests to their paths. Duplicates stay in the list, so a file asked for twice
// makes a comparison fail.
QStringList paths(const QList<testkit::FakeRequest>& requests) {
    QStringList out;
    for (const auto& r : requests)
        out << r.path;
    // Requests sent together can reach the server in any order; sorting makes the expected list
    // independent of that.
    out.sort();
    return out;
}

} // namespace

// Each test builds its own AdService on the rig's settings, so nothing in memory carries over
// between tests. What services share within a test is the rig's store, clock and fake server, and
// that is how a restart is played: a second service over the same store.
class TestAdService : public QObject, protected AdServiceRig {
    Q_OBJECT
public:
    TestAdService()
        : AdServiceRig(kMorning) {}

private Q_SLOTS:
    void initTestCase() { startServer(); }

    // QtTest calls this before each test function and each data row. Tests move the clock and
    // write to the store, while later ones count on 10:00 and missing keys, so both have to be put
    // back here.
    void init() { resetAdState(); }

    // The suffix goes between the name and the extension: ad.json becomes ad-ja.json. It is the
    // language in lower case, with two exceptions: zh_CN keeps the base file and zh_TW takes "tw".
    // The country otherwise plays no part, so en_US and en_GB share a file.
    void adConfigUrl_data() {
        QTest::addColumn<QString>("locale");
        QTest::addColumn<QString>("base");
        QTest::addColumn<QString>("expected");
        const QString base = "https://svc.example/ad.json";
        QTest::newRow("zh_CN is the base file") << "zh_CN" << base << base;
        QTest::newRow("zh_TW") << "zh_TW" << base << "https://svc.example/ad-tw.json";
        QTest::newRow("zh_HK takes the language") << "zh_HK" << base << "https://svc.example/ad-zh.json";
        QTest::newRow("en_US") << "en_US" << base << "https://svc.example/ad-en.json";
        QTest::newRow("en_GB shares English") << "en_GB" << base << "https://svc.example/ad-en.json";
        QTest::newRow("ja_JP") << "ja_JP" << base << "https://svc.example/ad-ja.json";
        QTest::newRow("fr without country") << "fr" << base << "https://svc.example/ad-fr.json";
        // With no extension to go in front of, the suffix is put at the end.
        QTest::newRow("base without a dot") << "ja_JP"
                                            << "assets/ad"
                                            << "assets/ad-ja";
        // The suffix belongs to the file name, not to the end of the address; the query has to
        // survive behind it.
        QTest::newRow("query after the name") << "de_DE"
                                              << "https://h/ad.json?x=1"
                                              << "https://h/ad-de.json?x=1";
    }
    void adConfigUrl() {
        QFETCH(QString, locale);
        QFETCH(QString, base);
        QFETCH(QString, expected);
        QCOMPARE(AdService::adConfigUrl(LocaleId::fromString(locale), base), expected);
    }

    // The order of the files is the order of preference: own language, English, base. A file that
    // would appear twice is listed once, so en_US has two candidates and zh_CN, whose own file is
    // the base, has one.
    void candidates_data() {
        QTest::addColumn<QString>("locale");
        QTest::addColumn<QStringList>("files");
        QTest::newRow("zh_CN only the base") << "zh_CN" << QStringList{"/ad.json"};
        QTest::newRow("zh_TW") << "zh_TW" << QStringList{"/ad-tw.json", "/ad-en.json", "/ad.json"};
        QTest::newRow("en_US") << "en_US" << QStringList{"/ad-en.json", "/ad.json"};
        QTest::newRow("ja_JP") << "ja_JP" << QStringList{"/ad-ja.json", "/ad-en.json", "/ad.json"};
    }
    // Compares the path of each candidate in order, which leaves the host and any query out of the
    // expectation.
    void candidates() {
        QFETCH(QString, locale);
        QFETCH(QStringList, files);
        AdService ads(settings(), timings());
        await(ads.setLocale(LocaleId::fromString(locale)));
        QStringList got;
        for (const QString& url : ads.candidateUrls())
            got << QUrl(url).path();
        QCOMPARE(got, files);
    }

    // The bucket is the year, month, day and hour in ten digits, carried in the query item "t".
    // Addresses within one hour are therefore equal, and the next hour gives a new one.
    void hourBucket_data() {
        QTest::addColumn<QString>("url");
        QTest::addColumn<QString>("expected");
        QTest::newRow("added") << "https://h/ad.json"
                               << "https://h/ad.json?t=2026010509";
        // An existing "t" is replaced rather than added a second time, and the other query items
        // stay.
        QTest::newRow("replaced, others kept") << "https://h/ad.json?a=1&t=old"
                                               << "https://h/ad.json?a=1&t=2026010509";
        // A path without a web scheme is not requested over HTTP, so it gets no query.
        QTest::newRow("asset unchanged") << "assets/ad.json"
                                         << "assets/ad.json";
    }
    void hourBucket() {
        QFETCH(QString, url);
        QFETCH(QString, expected);
        // One second before ten still gives hour 09: the time is cut down to the hour, not
        // rounded.
        QCOMPARE(AdService::addHourBucket(url, QDateTime(QDate(2026, 1, 5), QTime(9, 59, 59))), expected);
    }

    // The number is how many ads survive the reading. 0 and -1 are different results: 0 is a
    // readable file whose ads have all expired, -1 is a file refused as a whole with
    // AdConfigError.
    void parse_data() {
        QTest::addColumn<QByteArray>("file");
        QTest::addColumn<int>("kept"); // -1: unreadable
        // Starts from an ad that is valid and changes one thing in it, so a refused row can be put
        // down to that change alone.
        auto withAd = [](const std::function<void(Json&)>& change) {
            Json ad = textAd("a", 1);
            change(ad);
            return configFile(Json::array({ad}));
        };
        QTest::newRow("valid") << configFile(Json::array({textAd("a", 1), textAd("b", 2)})) << 2;
        QTest::newRow("not JSON") << QByteArray("{") << -1;
        QTest::newRow("empty text") << QByteArray("") << -1;
        QTest::newRow("array root") << QByteArray("[]") << -1;
        QTest::newRow("version missing") << QByteArray(R"({"enabled":true,"ads":[]})") << -1;
        QTest::newRow("version a number") << QByteArray(R"({"version":1,"enabled":true,"ads":[]})") << -1;
        QTest::newRow("enabled missing") << QByteArray(R"({"version":"1","ads":[]})") << -1;
        QTest::newRow("enabled a text") << QByteArray(R"({"version":"1","enabled":"true","ads":[]})") << -1;
        QTest::newRow("ads missing") << QByteArray(R"({"version":"1","enabled":true})") << -1;
        QTest::newRow("ads an object") << QByteArray(R"({"version":"1","enabled":true,"ads":{}})") << -1;
        QTest::newRow("ad not an object") << QByteArray(R"({"version":"1","enabled":true,"ads":[1]})") << -1;
        // These five keys are required of each ad; removing any one of them makes the whole file
        // unreadable. "content" is not among them, as the rows further down show.
        for (const char* key : {"id", "type", "pages", "priority", "validUntil"})
            QTest::newRow(qPrintable(QString("%1 missing").arg(key)))
                << withAd([key](Json& ad) { ad.erase(key); }) << -1;
        QTest::newRow("id a number") << withAd([](Json& ad) { ad["id"] = 7; }) << -1;
        QTest::newRow("type null") << withAd([](Json& ad) { ad["type"] = nullptr; }) << -1;
        QTest::newRow("pages a text") << withAd([](Json& ad) { ad["pages"] = "home"; }) << -1;
        QTest::newRow("pages with a number") << withAd([](Json& ad) {
            ad["pages"] = Json::array({"home", 2});
        }) << -1;
        // A priority has to be an integer in the JSON: 1.5 is refused, not rounded, and the text
        // "1" is not converted.
        QTest::newRow("priority real") << withAd([](Json& ad) { ad["priority"] = 1.5; }) << -1;
        QTest::newRow("priority text") << withAd([](Json& ad) { ad["priority"] = "1"; }) << -1;
        QTest::newRow("validUntil not a time")
            << withAd([](Json& ad) { ad["validUntil"] = "tomorrow"; }) << -1;
        QTest::newRow("validUntil a number") << withAd([](Json& ad) { ad["validUntil"] = 20990101; }) << -1;
        QTest::newRow("content a number") << withAd([](Json& ad) { ad["content"] = 5; }) << -1;
        QTest::newRow("content text a number") << withAd([](Json& ad) {
            ad["content"] = Json{{"text", 5}};
        }) << -1;
        QTest::newRow("content url a bool") << withAd([](Json& ad) {
            ad["content"] = Json{{"url", true}};
        }) << -1;
        // Content may be null, absent or hold null values, and the ad is still kept by the parser.
        // Whether such an ad has anything to show is decided later, when the ads of a position are
        // chosen.
        QTest::newRow("content null") << withAd([](Json& ad) { ad["content"] = nullptr; }) << 1;
        QTest::newRow("content absent") << withAd([](Json& ad) { ad.erase("content"); }) << 1;
        QTest::newRow("content keys null") << withAd([](Json& ad) {
            ad["content"] = Json{{"text", nullptr}, {"url", nullptr}};
        }) << 1;
        // An expired ad is dropped quietly and the file stays readable, unlike an ad with a
        // malformed date.
        QTest::newRow("validUntil past")
            << withAd([](Json& ad) { ad["validUntil"] = "2026-01-05T09:59:59"; }) << 0;
        // The end time itself no longer counts as valid. With now at 10:00:00, an ad ending at
        // 10:00:00 is dropped and one ending at 10:00:01 is kept.
        QTest::newRow("validUntil exactly now")
            << withAd([](Json& ad) { ad["validUntil"] = "2026-01-05T10:00:00"; }) << 0;
        QTest::newRow("validUntil a second later")
            << withAd([](Json& ad) { ad["validUntil"] = "2026-01-05T10:00:01"; }) << 1;
        // The first ad is valid, yet the result is -1 and not 1: the file is read completely or
        // not at all.
        QTest::newRow("one bad ad spoils the file")
            << configFile(Json::array({textAd("a", 1), Json{{"id", "b"}}})) << -1;
    }
    void parse() {
        QFETCH(QByteArray, file);
        QFETCH(int, kept);
        // Both outcomes are checked. A file that should be refused but is read fails on the
        // QVERIFY2, and one that should be read but throws fails in the handler, where kept is not
        // -1. Other exception types are not caught here, so they cannot pass for a refusal.
        try {
            const AdConfig config = AdService::parseConfig(QString::fromUtf8(file), kMorning);
            QVERIFY2(kept >= 0, "an unreadable file was read");
            QCOMPARE(config.ads.size(), kept);
        } catch (const AdConfigError&) {
            QCOMPARE(kept, -1);
        }
    }

    // The file is marked as disabled, and the parser still returns its ads: it reports the flag
    // and leaves acting on it to the service.
    void parseKeepsFieldsAndOrder() {
        Json a = textAd("a", 5, Json::array({"home", "servers"}),
                        Json{{"text", "T"}, {"url", "https://x"}, {"content", "# body"}});
        Json b = imageAd("b", "https://img/p.png", "");
        const AdConfig config =
            AdService::parseConfig(QString::fromUtf8(configFile(Json::array({a, b}), false)), kMorning);
        QVERIFY(!config.enabled);
        QCOMPARE(idsOf(config.ads), (QStringList{"a", "b"}));
        const AdItem& first = config.ads.first();
        QCOMPARE(first.pages, (QStringList{"home", "servers"}));
        QCOMPARE(first.priority, 5);
        QCOMPARE(first.content.text, std::optional<QString>("T"));
        QCOMPARE(first.content.content, std::optional<QString>("# body"));
        QVERIFY(!first.content.imageUrl);
        // An empty text is kept as a value, while the missing imageUrl above has none. Code that
        // reads the content must handle both cases.
        QCOMPARE(config.ads.last().content.url, std::optional<QString>(""));
    }

    // The bar: the three candidates are asked for together, and the language's file wins over the
    // English one that answers first.
    void languageFileWinsOverFasterEnglish() {
        // The preferred file is made the slowest: English answers at once, the base file after 200
        // ms and Japanese after 700 ms. Taking the first answer would give "en".
        m_service.setRoute(
            "/ad-ja.json",
            FakeResponse::delayed(700, FakeResponse::text(200, configFile(Json::array({textAd("ja", 1)})))));
        m_service.setRoute("/ad-en.json",
                           FakeResponse::text(200, configFile(Json::array({textAd("en", 1)}))));
        m_service.setRoute(
            "/ad.json",
            FakeResponse::delayed(200, FakeResponse::text(200, configFile(Json::array({textAd("zh", 1)})))));
        AdService ads(settings(), timings());
        QSignalSpy changed(&ads, &AdService::changed);
        await(ads.init(LocaleId("ja", "JP")), 20s);
        QCOMPARE(idsOf(ads.ads()), QStringList{"ja"});
        // One signal for three answers: listeners are not shown the English ads first and the
        // Japanese ones afterwards.
        QCOMPARE(changed.count(), 1);
        QVERIFY(ads.lastFetch());
        const auto requests = m_service.requests();
        QCOMPARE(paths(requests), (QStringList{"/ad-en.json", "/ad-ja.json", "/ad.json"}));
        // Together: all three were on their way before the slow one answered.
        for (const auto& r : requests) {
            // The Japanese answer takes 700 ms, so a service that waited for it before asking for
            // the next file would leave a gap of at least that. The limit of 500 ms lies below it
            // and leaves room for a slow machine.
            QVERIFY2(r.atMs - requests.first().atMs < 500, "the candidates were fetched one after another");
            QCOMPARE(QUrlQuery(r.query).queryItemValue("t"), QString("2026010510"));
            QCOMPARE(r.header("App-Client"), QByteArray("Tarnix-App-v1"));
        }
        appendRequestLog(m_service, "ja_JP: ad-ja.json preferred although ad-en.json answered first");

        // Within the hour a second start fetches nothing.
        m_service.clearRequests();
        // Takes the clock to 10:59. allFailingKeepsPositionsAndTellsListeners goes 61 minutes
        // ahead for the opposite case, a start that fetches again.
        m_clock.advanceMs(59 * 60 * 1000);
        await(ads.init(), 20s);
        QCOMPARE(m_service.requestCount(), 0);
    }

    // A 200 answer with an empty body still counts as the answer of the language's file. The
    // choice between candidates is made on the response, before parsing, so the valid English and
    // base files are not used when parsing fails.
    void emptyLanguageBodyGivesNoAdsAndNoFallback() {
        m_service.setRoute("/ad-ja.json", FakeResponse::text(200, ""));
        m_service.setRoute("/ad-en.json",
                           FakeResponse::text(200, configFile(Json::array({textAd("en", 1)}))));
        m_service.setRoute("/ad.json", FakeResponse::text(200, configFile(Json::array({textAd("zh", 1)}))));
        testkit::LogCapture log;
        AdService ads(settings(), timings());
        await(ads.init(LocaleId("ja", "JP")), 20s);
        QVERIFY(ads.ads().isEmpty());
        QVERIFY(ads.adsByPosition().isEmpty());
        // A file that could not be parsed does not count as a load, so no fetch time is recorded.
        QVERIFY(!ads.lastFetch());
        QVERIFY(log.entries().filter("解析广告配置失败").size() == 1);
        appendRequestLog(m_service, "ja_JP: an empty ad-ja.json is taken and fails to parse");
    }

    // First a good load fills the lists, then both files fail. The two kinds of list react
    // differently: ads() and the interstitial ads are emptied, whereas the ads by position keep
    // the last good load.
    void allFailingKeepsPositionsAndTellsListeners() {
        m_service.setRoute(
            "/ad-en.json",
            FakeResponse::text(200, configFile(Json::array({textAd("n1", 1), imageAd("i1", "https://p")}))));
        AdService ads(settings(), timings());
        await(ads.init(LocaleId("en", "US")), 20s);
        QCOMPARE(idsOf(ads.adsForPosition("home")), QStringList{"n1"});
        QCOMPARE(ads.eligibleInterstitialAds().size(), 1);

        m_service.setRoute("/ad-en.json", FakeResponse::text(500));
        m_service.setRoute("/ad.json", FakeResponse::text(404));
        // Past the hour, so the next init() fetches again instead of keeping what it has.
        m_clock.advanceMs(61 * 60 * 1000);
        QSignalSpy changed(&ads, &AdService::changed);
        await(ads.init(), 30s);
        // Listeners are told about a failed load too, since ads() has changed under them.
        QCOMPARE(changed.count(), 1);
        QVERIFY(ads.ads().isEmpty());
        QVERIFY(ads.eligibleInterstitialAds().isEmpty());
        QCOMPARE(idsOf(ads.adsForPosition("home")), QStringList{"n1"});
        // Two attempts per file, then given up; the next start tries again.
        QCOMPARE(m_service.requestCount("/ad-en.json"), 1 + 2);
        // This file has no route during the first load, so it already failed twice there. Two more
        // attempts in the second load make four. English answered at its first attempt, hence 1 +
        // 2 above.
        QCOMPARE(m_service.requestCount("/ad.json"), 2 + 2);
        m_service.setRoute("/ad-en.json",
                           FakeResponse::text(200, configFile(Json::array({textAd("n2", 1)}))));
        // The clock has not moved since the failed load, yet files are requested again: a failure
        // does not start the hour of rest that a successful load does.
        await(ads.init(), 20s);
        QCOMPARE(idsOf(ads.adsForPosition("home")), QStringList{"n2"});
    }

    // A disabled file is a successful load with nothing to show. Unlike the empty body above it
    // sets lastFetch().
    void disabledFileShowsNothing() {
        m_service.setRoute("/ad.json",
                           FakeResponse::text(200, configFile(Json::array({textAd("a", 1)}), false)));
        AdService ads(settings(), timings());
        await(ads.init(LocaleId("zh", "CN")), 20s);
        QVERIFY(ads.ads().isEmpty());
        QVERIFY(ads.adsForPosition("home").isEmpty());
        QVERIFY(ads.lastFetch());
        QCOMPARE(paths(m_service.requests()), QStringList{"/ad.json"});
    }

    void localeChanges() {
        m_service.setRoute("/ad-en.json",
                           FakeResponse::text(200, configFile(Json::array({textAd("en", 1)}))));
        m_service.setRoute("/ad.json", FakeResponse::text(200, configFile(Json::array({textAd("zh", 1)}))));
        AdService ads(settings(), timings());
        await(ads.init(LocaleId("en", "US")), 20s);
        m_service.clearRequests();
        // en_GB uses the same file as en_US, so the locale is taken over without a request.
        await(ads.setLocale(LocaleId("en", "GB")), 20s);
        QCOMPARE(ads.locale(), LocaleId("en", "GB"));
        QCOMPARE(m_service.requestCount(), 0);
        // The clock still stands at the time of the first load. A locale with another file is
        // fetched at once, whatever the hour says.
        await(ads.setLocale(LocaleId("zh", "CN")), 20s);
        QCOMPARE(paths(m_service.requests()), QStringList{"/ad.json"});
        QCOMPARE(idsOf(ads.ads()), QStringList{"zh"});
    }

    // The default build names no service: starting and changing the language ask nobody.
    void noServiceAddressSendsNoRequest() {
        AdService::Settings unset = settings();
        // Takes the address from freshly constructed Settings, which is the default of the build,
        // in place of the fake server's address that settings() fills in.
        unset.baseUrl = AdService::Settings{}.baseUrl;
        if (!unset.baseUrl.isEmpty())
            QSKIP("this build names a service address");
        testkit::LogCapture log;
        AdService ads(unset, timings());
        await(ads.init(LocaleId("en", "US")), 20s);
        await(ads.setLocale(LocaleId("ja", "JP")), 20s);
        await(ads.setLocale(LocaleId("zh", "CN")), 20s);
        // The fake server would not see a request sent elsewhere, so the log is searched for lines
        // of the HTTP service instead.
        QCOMPARE(testkit::countOf(log.entries(), "[HttpService]"), 0);
        QCOMPARE(testkit::countOf(log.entries(), "ERROR"), 0);
        QCOMPARE(testkit::countOf(log.entries(), "WARN"), 0);
        QVERIFY(ads.ads().isEmpty());
        QVERIFY(ads.adsForPosition("home").isEmpty());
    }

    // The ads go in through applyAds() without any fetch. Three rules show in the results: a
    // position lists text ads by ascending priority, an ad without text or link is left out, and
    // image ads are offered as interstitials instead.
    void adsForPosition() {
        AdService ads(settings(), timings());
        Json sdk = textAd("sdk", 0);
        // A type other than text or image: it has to be missing from both the position lists and
        // the interstitials.
        sdk["type"] = "admob_native";
        ads.applyAds(
            AdService::parseConfig(
                QString::fromUtf8(configFile(Json::array(
                    {textAd("p3", 3, Json::array({"home", "servers"})), textAd("p1", 1),
                     imageAd("img", "https://p/i.png"), sdk,
                     textAd("bare", 0, Json::array({"home"}), Json{{"text", ""}}),
                     textAd("link", 2, Json::array({"home"}), Json{{"url", "https://x"}}),
                     textAd("s1", 1, Json::array({"servers"})), textAd("s2", 2, Json::array({"servers"})),
                     textAd("s4", 4, Json::array({"servers"})), textAd("s5", 5, Json::array({"servers"}))}))),
                kMorning)
                .ads);
        // p3 comes first in the file but last here, behind priorities 1 and 2. "link" has no text
        // and is still listed because of its address; "bare" has an empty text and nothing else.
        QCOMPARE(idsOf(ads.adsForPosition("home")), (QStringList{"p1", "link", "p3"}));
        QCOMPARE(idsOf(ads.adsForPosition("servers")), (QStringList{"s1", "s2", "p3", "s4", "s5"}));
        QVERIFY(ads.adsForPosition("settings").isEmpty());
        QCOMPARE(idsOf(ads.eligibleInterstitialAds()), QStringList{"img"});

        // A limit below the count: that many, chosen once and kept until the next load.
        const QList<AdItem> two = ads.adsForPosition("servers", 2);
        QCOMPARE(two.size(), 2);
        // Five ads give ten possible pairs, so a fresh choice could match by luck once, but hardly
        // twenty times in a row.
        for (int i = 0; i < 20; ++i) {
            const QList<AdItem> again = ads.adsForPosition("servers", 2);
            QCOMPARE(idsOf(again), idsOf(two));
            // Compares addresses, not contents: callers get the same shared buffer each time.
            // NoticeBanner relies on this to tell a repeated list from a new load.
            QCOMPARE(again.constData(), two.constData());
        }
        QCOMPARE(ads.adsForPosition("servers", 9).size(), 5);
        // Holding the old list keeps its buffer allocated, so the new list cannot land at the same
        // address by chance.
        const QList<AdItem> before = ads.adsForPosition("home");
        ads.applyAds(ads.ads());
        QVERIFY(ads.adsForPosition("home").constData() != before.constData());
    }

    // Follows the shows of one ad through the store: written by the first service, read back by a
    // second one on the same day and by a third one on the next.
    void closesArePersistedForTheDay() {
        AdService first(settings(), timings());
        first.applyAds({imageAdItem("img")});
        first.recordShow("img", nullptr);
        // Gives the two shows different times, so the saved history and the last close can be told
        // apart.
        m_clock.advanceMs(1000);
        first.recordShow("img", nullptr);
        QCOMPARE(first.showsToday("img"), 2);
        // The history goes out through the 500 ms debounce, the cool-down at once.
        QCOMPARE(m_store->getString("last_ad_close_time"), std::optional<QString>("2026-01-05T10:00:01.000"));
        // Checked before QTRY_VERIFY runs the event loop, while the debounced save is still
        // waiting. The month and day in the key have no leading zeros.
        QVERIFY(!m_store->contains("ad_show_history_2026-1-5"));
        QTRY_VERIFY(m_store->contains("ad_show_history_2026-1-5"));
        const Json saved = Json::parse(m_store->getString("ad_show_history_2026-1-5")->toStdString());
        QCOMPARE(saved.dump(),
                 std::string(R"({"img":["2026-01-05T10:00:00.000","2026-01-05T10:00:01.000"]})"));

        AdService restarted(settings(), timings());
        restarted.applyAds({imageAdItem("img")});
        restarted.loadPersistedState();
        QCOMPARE(restarted.showsToday("img"), 2);
        QCOMPARE(restarted.lastShown(), std::optional<QDateTime>(kMorning.addSecs(1)));
        // Adds to the two shows read from the store. The third of the day takes the ad out of the
        // eligible ones, which could not happen if the count had restarted at zero.
        restarted.recordShow("img", nullptr);
        QVERIFY(restarted.eligibleInterstitialAds().isEmpty());

        // The next day reads its own key: nothing counted yet, and yesterday's key stays.
        m_clock.set(kMorning.addDays(1));
        AdService tomorrow(settings(), timings());
        tomorrow.applyAds({imageAdItem("img")});
        tomorrow.loadPersistedState();
        QCOMPARE(tomorrow.showsToday("img"), 0);
        QCOMPARE(idsOf(tomorrow.eligibleInterstitialAds()), QStringList{"img"});
        QVERIFY(m_store->contains("ad_show_history_2026-1-5"));
        saveStore("closes-persisted");
    }

    // State that cannot be read must not replace what the service already knows. Each of the two
    // stored values is broken in turn.
    void unreadableStateKeepsMemory() {
        m_store->setString("last_ad_close_time", "not a time");
        AdService ads(settings(), timings());
        ads.loadPersistedState();
        QVERIFY(!ads.lastShown());
        ads.recordShow("img", nullptr);
        // The service's own save has to be finished before the key is overwritten below; a late
        // save would replace the broken value with a good one.
        QTRY_VERIFY(m_store->contains("ad_show_history_2026-1-5"));
        // Valid JSON of the wrong shape: a text where the list of times should be.
        m_store->setString("ad_show_history_2026-1-5", R"({"img":"2026-01-05T09:00:00"})");
        testkit::LogCapture log;
        ads.loadPersistedState();
        // Both values still come from the recordShow() above, not from the store.
        QCOMPARE(ads.showsToday("img"), 1);
        QCOMPARE(ads.lastShown(), std::optional<QDateTime>(kMorning));
        QCOMPARE(log.entries().filter("加载持久化广告状态失败").size(), 1);
    }

    void midnightClearsTheCounts() {
        // One minute before midnight, which gives the delay of 60000 ms expected below.
        m_clock.set(QDateTime(QDate(2026, 1, 5), QTime(23, 59)));
        AdService ads(settings(), timings());
        ads.applyAds({imageAdItem("img")});
        for (int i = 0; i < 3; ++i)
            ads.recordShow("img", nullptr);
        QVERIFY(ads.eligibleInterstitialAds().isEmpty());
        ads.scheduleMidnightReset();
        QCOMPARE(ads.midnightDelayMs(), std::optional<qint64>(60 * 1000));
        // Has to happen before the event loop runs again, so that the service finds the new date
        // when its timer fires. The timer is shortened by timerScale: 60000 ms times 0.001 is 60
        // ms of real waiting.
        m_clock.set(QDateTime(QDate(2026, 1, 6), QTime(0, 0, 30)));
        QTRY_COMPARE(ads.showsToday("img"), 0);
        QCOMPARE(idsOf(ads.eligibleInterstitialAds()), QStringList{"img"});
        QVERIFY(ads.showHistory().isEmpty());
        // Armed again for the following midnight.
        QCOMPARE(ads.midnightDelayMs(), std::optional<qint64>(24LL * 3600 * 1000 - 30 * 1000));
        // The reset also saves the emptied history, and under the key of the new day.
        QTRY_VERIFY(m_store->getString("ad_show_history_2026-1-6") == std::optional<QString>("{}"));
    }

    void disposeStopsEverything() {
        AdService ads(settings(), timings());
        ads.applyAds({imageAdItem("img")});
        ads.recordShow("img", nullptr);
        ads.scheduleMidnightReset();
        // Called while a history save is pending and the midnight timer is armed, so both have
        // something to lose.
        ads.dispose();
        QVERIFY(ads.isDisposed());
        QVERIFY(m_images->urls().isEmpty());
        // Runs the event loop, because a pending save could not go out without it and the check
        // below would prove nothing.
        QTest::qWait(50);
        // The pending history save was dropped; the cool-down was written at once.
        QVERIFY(!m_store->contains("ad_show_history_2026-1-5"));
        QVERIFY(m_store->contains("last_ad_close_time"));
    }

private:
    // Builds the ad directly, without the parser. The end date lies far beyond every time the
    // clock is set to, so expiry does not affect these tests.
    static AdItem imageAdItem(const QString& id) {
        AdItem ad;
        ad.id = id;
        ad.type = "image";
        ad.pages = {"home"};
        ad.content.imageUrl = "https://127.0.0.1/p.png";
        ad.validUntil = QDateTime(QDate(2099, 1, 1), QTime(0, 0));
        return ad;
    }
    // The fetch timeout and retry delay run in real time, not on the rig's clock. The timeout has
    // to stay above the 700 ms answer of languageFileWinsOverFasterEnglish.
    AdService::Timings timings() {
        return {.fetchTimeout = 3s, .fetchRetryDelayMs = 50, .timerScale = 0.001};
    }
    // Keeps a copy of the preferences for looking at afterwards. Without an artifact directory it
    // does nothing, and no check depends on the copy.
    void saveStore(const QString& name) {
        const QString dir = tarnix::testkit::artifactDir();
        if (!dir.isEmpty())
            QFile::copy(m_store->filePath(), QDir(dir).filePath(name + "-preferences.json"));
    }
};

// Runs on a QCoreApplication, so nothing in this test may create a widget.
QTEST_GUILESS_MAIN(TestAdService)
#include "tst_ad_service.moc"
