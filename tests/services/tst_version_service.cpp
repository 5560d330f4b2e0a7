// The update check: version numbers, the meaning of an update, the update description's JSON, and
// the 24 h cache against the fake service over HTTPS.
#undef QT_NO_CAST_FROM_ASCII
#include "core/http_service.h"
#include "core/preferences_store.h"
#include "platform/clock.h"
#include "services/version_number.h"
#include "services/version_service.h"
#include "support/artifacts.h"
#include "support/await.h"
#include "support/fake_service/fake_service.h"
#include "support/log_capture.h"
#include "support/test_ca/test_ca.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>
#include <QUrlQuery>
#include <memory>
#include <nlohmann/json.hpp>

using namespace tarnix;
using testkit::await;
using testkit::FakeResponse;
using Json = nlohmann::ordered_json;
using OptText = std::optional<QString>;

namespace {

// In milliseconds, the unit of nowMs() and advanceMs(). The LL suffix makes the product 64-bit, so
// 24 * kHour is 86,400,000.
constexpr qint64 kHour = 60LL * 60 * 1000;
// Version 1.2.4 is above the 1.2.3 that the services in these tests report as running, and
// minVersion 1.2.0 is below it. A successful check therefore gives an update that is not forced.
const QByteArray kUpdateBody =
    R"({"version":"1.2.4","minVersion":"1.2.0","downloadUrl":"https://dl.example/t.exe",)"
    R"("updateContent":{"zh_CN":"修复","en_US":"Fixes"}})";

// Each oddity here has a counterpart in kCachedForm: the numeric version becomes the text "2", the
// null minVersion stays null, the non-text entry "x" is dropped and the unknown key "extra" is not
// carried over.
const char kMixedFile[] =
    R"({"version":2,"minVersion":null,"downloadUrl":"https://d","updateContent":{"en_US":"a","x":5,"zh_CN":"b"},)"
    R"("downloadUrlMac":"https://m","extra":true})";
// Compared character for character with a dump, so key order, explicit nulls and the lack of
// spaces all count.
const char kCachedForm[] =
    R"({"version":"2","minVersion":null,"downloadUrl":"https://d","updateContent":{"en_US":"a","zh_CN":"b"},)"
    R"("downloadUrlWindows":null,"downloadUrlMac":"https://m","downloadUrlLinux":null})";
const char kListContent[] = R"({"updateContent":["a"]})";
// Matches only while the version is the first key written, without spaces. It tells a freshly
// saved description from the broken text that was stored before.
const char kSavedStart[] = R"({"version":"1.2.4",)";

UpdateInfo infoWith(const QString& version, OptText minVersion = std::nullopt) {
    UpdateInfo info;
    info.version = version;
    info.minVersion = std::move(minVersion);
    return info;
}

} // namespace

// QTest keeps column values as QVariant, so the type must be known to the meta-type system before
// it can serve as a column in failedFetchKeepsTheCache_data(). The macro has to stand outside any
// namespace.
Q_DECLARE_METATYPE(testkit::FakeResponse)

class TestVersionService : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // Runs once, before all tests. The authority must be valid before the server starts with it,
    // and the client must trust its certificate or the HTTPS requests to the fake service would
    // fail.
    void initTestCase() {
        QVERIFY2(m_ca.isValid(), qPrintable(m_ca.errorString()));
        QVERIFY(m_service.startHttps(m_ca));
        m_http.addTrustedCertificates({m_ca.caCertificate()});
    }

    // Runs before every test function and again before every data row, so no row sees the routes,
    // requests, cache or clock of the one before. A test that needs another answer replaces the
    // route after this.
    void init() {
        m_service.clearRoutes();
        m_service.clearRequests();
        m_service.setRoute("/update.json", FakeResponse::text(200, kUpdateBody));
        m_storeDir = std::make_unique<QTemporaryDir>();
        m_prefs = std::make_unique<PreferencesStore>(m_storeDir->filePath("preferences.json"));
        // A fixed start in the middle of an hour. Formatted as yyyyMMddHH it gives 2026121609, and
        // one hour later 2026121610.
        m_clock.set(QDateTime(QDate(2026, 12, 16), QTime(9, 41, 30)));
    }

    void versionNumbers_data() {
        QTest::addColumn<QString>("a");
        QTest::addColumn<QString>("b");
        QTest::addColumn<int>("order"); // sign of a compared with b
        QTest::newRow("1.2.3 < 1.2.4") << "1.2.3"
                                       << "1.2.4" << -1;
        // Missing parts are filled with zeros up to three, so "2.0" and "2.0.0" are the same
        // version.
        QTest::newRow("2.0 == 2.0.0") << "2.0"
                                      << "2.0.0" << 0;
        QTest::newRow("2.0.0.1 > 2.0.0") << "2.0.0.1"
                                         << "2.0.0" << 1;
        QTest::newRow("1.2.3.0 > 1.2.3") << "1.2.3.0"
                                         << "1.2.3" << 1;
        QTest::newRow("hotfix suffix dropped") << "1.2.3-hotfix"
                                               << "1.2.3" << 0;
        QTest::newRow("v and build suffix") << "v1.2.3+build"
                                            << "1.2.3" << 0;
        QTest::newRow("V2 is 2.0.0") << "V2"
                                     << "2.0.0" << 0;
        // Everything from the first hyphen or plus is ignored, so a beta compares equal to its
        // release: 1.4.0 against 1.4 filled to 1.4.0.
        QTest::newRow("beta with build") << "1.4.0-beta+7"
                                         << "1.4" << 0;
        QTest::newRow("numeric, not textual") << "1.10.0"
                                              << "1.9.9" << 1;
        QTest::newRow("leading zeros") << "1.02"
                                       << "1.2" << 0;
    }
    // Compares in both directions, so an order that is right one way round only is caught. The
    // result must be exactly -1, 0 or 1, not just have the right sign.
    void versionNumbers() {
        QFETCH(QString, a);
        QFETCH(QString, b);
        QFETCH(int, order);
        const auto va = VersionNumber::parse(a);
        const auto vb = VersionNumber::parse(b);
        // QVERIFY leaves the function on failure, so the dereferences below are reached only with
        // two parsed values.
        QVERIFY(va && vb);
        QCOMPARE(va->compareTo(*vb), order);
        QCOMPARE(vb->compareTo(*va), -order);
        // Holds for "V2" too, whose single part is filled up to 2, 0, 0.
        QVERIFY(va->parts().size() >= 3);
    }

    void unparsableVersions_data() {
        QTest::addColumn<QString>("text");
        // Nothing is trimmed or repaired: outer spaces, empty parts and full-width digits each
        // reject the whole text. "v" and "+1" have no number left once prefix or suffix is taken
        // away.
        for (const char* t :
             {"", "v", "1.2.x", "1..2", "1.2.", "latest", " 1.2", "1.2.3 ", "+1", "1,2,3", "１.２"})
            QTest::newRow(t[0] ? t : "empty") << QString::fromUtf8(t);
    }
    void unparsableVersions() {
        QFETCH(QString, text);
        QVERIFY(!VersionNumber::parse(text));
    }

    // The rules behind the rows: an update exists when latest is above current, it is forced when
    // current is also below minVersion, and the check has failed when either latest or current
    // cannot be parsed.
    void buildResult_data() {
        QTest::addColumn<QString>("current");
        QTest::addColumn<QString>("latest");
        QTest::addColumn<OptText>("minVersion");
        QTest::addColumn<bool>("hasUpdate");
        QTest::addColumn<bool>("forceUpdate");
        QTest::addColumn<bool>("failed");
        QTest::newRow("newer, min below") << "1.2.3"
                                          << "1.2.4" << OptText("1.2.0") << true << false << false;
        // 1.2.3 is below both 1.2.4 as latest and 1.2.4 as minimum, so the update is there and
        // forced.
        QTest::newRow("newer, min above current") << "1.2.3"
                                                  << "1.2.4" << OptText("1.2.4") << true << true << false;
        // A minimum above the running version forces nothing by itself. Without a newer version to
        // offer, both flags stay false.
        QTest::newRow("equal even below min") << "1.2.3"
                                              << "1.2.3" << OptText("1.2.4") << false << false << false;
        QTest::newRow("2.0 against 2.0.0") << "2.0.0"
                                           << "2.0" << OptText() << false << false << false;
        QTest::newRow("2.0.0.1 against 2.0.0") << "2.0.0"
                                               << "2.0.0.1" << OptText() << true << false << false;
        QTest::newRow("hotfix is equal") << "1.2.3"
                                         << "1.2.3-hotfix" << OptText() << false << false << false;
        QTest::newRow("older file") << "1.3.0"
                                    << "1.2.9" << OptText("1.4.0") << false << false << false;
        // An unreadable minimum counts as no minimum; it neither forces the update nor fails the
        // check.
        QTest::newRow("unreadable min: not forced") << "1.2.3"
                                                    << "1.2.4" << OptText("soon") << true << false << false;
        QTest::newRow("unreadable file version") << "1.2.3"
                                                 << "latest" << OptText() << false << false << true;
        QTest::newRow("unreadable running version") << "dev"
                                                    << "1.2.4" << OptText() << false << false << true;
    }
    void buildResult() {
        QFETCH(QString, current);
        QFETCH(QString, latest);
        QFETCH(OptText, minVersion);
        QFETCH(bool, hasUpdate);
        QFETCH(bool, forceUpdate);
        QFETCH(bool, failed);
        const auto info = infoWith(latest, minVersion);
        const auto r = VersionService::buildResult(info, current);
        QCOMPARE(r.hasUpdate, hasUpdate);
        QCOMPARE(r.forceUpdate, forceUpdate);
        QCOMPARE(r.failed, failed);
        // The description is handed out only together with an update, so callers may read
        // updateInfo exactly when hasUpdate is true.
        QCOMPARE(r.updateInfo.has_value(), hasUpdate);
        // Without an update the optional is empty and must not be dereferenced.
        if (hasUpdate)
            QCOMPARE(*r.updateInfo, info);
    }

    // The rows follow the order of the search: the exact key, the first key of the same language,
    // en_US, the first English key, the first entry of all, and at last an empty text.
    void contentForLocale_data() {
        QTest::addColumn<QStringList>("content"); // key, text, key, text ...
        QTest::addColumn<QString>("locale");
        QTest::addColumn<QString>("expected");
        // zh_TW stands first on purpose: the de_DE row expects "English", which shows that en_US
        // goes before the first entry.
        const QStringList twUs{"zh_TW", "繁體", "en_US", "English"};
        QTest::newRow("exact") << twUs << "en_US"
                               << "English";
        QTest::newRow("language match before en_US") << twUs << "zh_CN"
                                                     << "繁體";
        QTest::newRow("no language match: en_US") << twUs << "de_DE"
                                                  << "English";
        QTest::newRow("hyphen written as underscore") << twUs << "zh-TW"
                                                      << "繁體";
        // A locale without a region still finds its language: "de" skips the first entry, fr_FR,
        // and takes de_AT.
        QTest::newRow("language alone") << QStringList{"fr_FR", "Français", "de_AT", "Österreich"} << "de"
                                        << "Österreich";
        QTest::newRow("first en key") << QStringList{"fr_FR", "Français", "en_GB", "British"} << "ja_JP"
                                      << "British";
        QTest::newRow("else the first text") << QStringList{"fr_FR", "Français", "ja_JP", "日本語"} << "de_DE"
                                             << "Français";
        QTest::newRow("nothing") << QStringList{} << "en_US"
                                 << "";
    }
    void contentForLocale() {
        QFETCH(QStringList, content);
        QFETCH(QString, locale);
        QFETCH(QString, expected);
        UpdateInfo info;
        // Takes key and text in steps of two; the bound i + 1 skips a key without a text.
        // Appending keeps the order of the row, on which the "first" rules depend.
        for (qsizetype i = 0; i + 1 < content.size(); i += 2)
            info.updateContent.emplace_back(content[i], content[i + 1]);
        QCOMPARE(info.contentForLocale(locale), expected);
    }

    // The address is chosen in the order Windows address, general address, template built from the
    // base and the version. An empty Windows address counts as absent.
    void windowsDownloadUrl_data() {
        QTest::addColumn<OptText>("windows");
        QTest::addColumn<QString>("general");
        QTest::addColumn<QString>("version");
        QTest::addColumn<QString>("expected");
        const QString base = "https://api.example";
        QTest::newRow("windows address first")
            << OptText("https://w.example/setup.exe") << "https://g.example/a"
            << "1.2.4"
            << "https://w.example/setup.exe";
        QTest::newRow("empty windows: general") << OptText("") << "https://g.example/a"
                                                << "1.2.4"
                                                << "https://g.example/a";
        QTest::newRow("neither: the template")
            << OptText() << ""
            << "1.2.4" << base + "/download/windows/tarnix_1.2.4_setup.exe";
        // The template takes the version as written, with its "v" and suffix, not the parsed
        // numbers.
        QTest::newRow("letters and hyphen kept")
            << OptText() << ""
            << "v1.3.0-rc1" << base + "/download/windows/tarnix_v1.3.0-rc1_setup.exe";
        // The slashes and the question mark would change the path and start a query, so no address
        // is built from such a version.
        QTest::newRow("a version that leaves its segment: nothing") << OptText() << ""
                                                                    << "1/../../x?y"
                                                                    << "";
        QTest::newRow("empty version: nothing") << OptText() << ""
                                                << ""
                                                << "";
    }
    void windowsDownloadUrl() {
        QFETCH(OptText, windows);
        QFETCH(QString, general);
        QFETCH(QString, version);
        QFETCH(QString, expected);
        UpdateInfo info;
        info.version = version;
        info.downloadUrl = general;
        info.downloadUrlWindows = windows;
        QCOMPARE(info.windowsDownloadUrl("https://api.example"), expected);
    }

    void readsAndWritesJson() {
        // Json is nlohmann's ordered_json, which keeps keys in the order of the text. The default
        // json type would sort them, and the order of updateContent would be lost.
        const auto read = UpdateInfo::fromJson(Json::parse(kMixedFile));
        QVERIFY(read);
        QCOMPARE(read->version, "2");
        QCOMPARE(read->minVersion, OptText());
        QCOMPARE(read->downloadUrl, "https://d");
        // Three entries are in the file, but "x" has a number instead of a text and is left out.
        QCOMPARE(int(read->updateContent.size()), 2);
        QCOMPARE(read->updateContent[1].first, "zh_CN");
        QCOMPARE(read->downloadUrlMac, OptText("https://m"));
        QCOMPARE(read->downloadUrlWindows, OptText());
        // The cached form: all seven keys, in order, absent ones null.
        QCOMPARE(QString::fromStdString(read->toJson().dump()), QString::fromUtf8(kCachedForm));
        // What is written to the cache must read back as an equal value, with nulls becoming empty
        // optionals again.
        QCOMPARE(UpdateInfo::fromJson(read->toJson()), read);
        // A non-object updateContent is an empty one; a missing version is "".
        const auto bare = UpdateInfo::fromJson(Json::parse(kListContent));
        QVERIFY(bare && bare->version.isEmpty() && bare->updateContent.empty());
        // Only an object at the top level can be a description; an array gives no value at all
        // instead of an empty one.
        QVERIFY(!UpdateInfo::fromJson(Json::array()));
    }

    // The 24 h cache, with the check's time one fake-clock step after a first successful fetch.
    void cacheAge_data() {
        QTest::addColumn<qint64>("laterMs");
        QTest::addColumn<bool>("force");
        QTest::addColumn<int>("requests"); // requests of the second check
        QTest::newRow("23 h: cache") << 23 * kHour << false << 0;
        QTest::newRow("24 h - 1 ms: cache") << 24 * kHour - 1 << false << 0;
        // The limit itself is already too old: 86,399,999 ms still answers from the cache,
        // 86,400,000 ms fetches.
        QTest::newRow("24 h: fetch") << 24 * kHour << false << 1;
        QTest::newRow("forced within the hour: fetch") << kHour << true << 1;
        // A stored time ahead of the clock gives a negative age. That must not pass as "less than
        // 24 h", or a clock set back would keep the cache in use for too long.
        QTest::newRow("check time in the future: fetch") << -kHour << false << 1;
    }
    void cacheAge() {
        QFETCH(qint64, laterMs);
        QFETCH(bool, force);
        QFETCH(int, requests);
        auto service = makeService();
        // The clock moves only when the test moves it, so the time stored by the check can be
        // compared to the millisecond.
        const qint64 first = m_clock.nowMs();
        const auto r1 = await(service->check());
        QVERIFY(r1.hasUpdate && !r1.forceUpdate && !r1.failed);
        QCOMPARE(m_service.requestCount("/update.json"), 1);
        QCOMPARE(m_prefs->getInt64("last_version_check"), std::optional<qint64>(first));
        QVERIFY(m_prefs->getString("saved_version_info"));

        // From here on only the second check is counted, which is what the "requests" column
        // means.
        m_service.clearRequests();
        m_clock.advanceMs(laterMs);
        const auto r2 = await(service->check(force));
        QCOMPARE(m_service.requestCount("/update.json"), requests);
        QCOMPARE(r2.hasUpdate, true);
        QCOMPARE(r2.updateInfo->contentForLocale("en_US"), "Fixes");
        // A fetch stores the new time and an answer from the cache leaves the old one, so the age
        // runs from the last fetch, not from the last check.
        const qint64 expectedTime = requests ? first + laterMs : first;
        QCOMPARE(m_prefs->getInt64("last_version_check"), std::optional<qint64>(expectedTime));
        // The request carries the hour bucket of the clock.
        if (requests) {
            // Read only when a request was made, since first() needs a non-empty list. In the
            // forced row the clock stands at 10:41:30, so "t" ends in 10.
            const auto req = m_service.requests("/update.json").first();
            QCOMPARE(QUrlQuery(req.query).queryItemValue("t"), m_clock.now().toString("yyyyMMddHH"));
        }
        keepPreferences(QTest::currentDataTag());
    }

    // One row for each kind of failure: an error status, text that is not JSON, valid JSON of the
    // wrong shape, an empty body and a broken connection.
    void failedFetchKeepsTheCache_data() {
        QTest::addColumn<FakeResponse>("answer");
        QTest::newRow("500") << FakeResponse::text(500, "oops");
        QTest::newRow("not JSON") << FakeResponse::text(200, "<html>");
        QTest::newRow("an array") << FakeResponse::text(200, "[1,2]");
        QTest::newRow("empty body") << FakeResponse::text(200, "");
        QTest::newRow("connection dropped") << FakeResponse::dropped();
    }
    void failedFetchKeepsTheCache() {
        QFETCH(FakeResponse, answer);
        auto service = makeService();
        // Fills the cache through the good route set by init(); the values saved here are the ones
        // the failures must leave alone.
        QVERIFY(!await(service->check()).failed);
        const auto savedInfo = m_prefs->getString("saved_version_info");
        const auto savedTime = m_prefs->getInt64("last_version_check");

        m_service.setRoute("/update.json", answer);
        // 25 h is past the limit, so the next check has to go to the network and meet the bad
        // answer.
        m_clock.advanceMs(25 * kHour);
        testkit::LogCapture log;
        const auto failed = await(service->check());
        QVERIFY(failed.failed);
        QVERIFY(!failed.hasUpdate && !failed.updateInfo);
        QCOMPARE(m_prefs->getString("saved_version_info"), savedInfo);
        QCOMPARE(m_prefs->getInt64("last_version_check"), savedTime);
        // The entries are joined to search for the start of the message only, as contains() on the
        // list itself would need a whole entry to match.
        QVERIFY(log.entries().join('\n').contains("ERROR [VersionService] 版本"));

        // Forced: fails the same way. Unforced within 24 h of the last success it still answers from
        // the cache; the old time stays.
        QVERIFY(await(service->check(true)).failed);
        // Sets the clock back from 25 h to 2 h after the last success. The kept time makes the
        // cache valid again, although two checks have failed in between.
        m_clock.set(QDateTime::fromMSecsSinceEpoch(*savedTime + 2 * kHour));
        m_service.clearRequests();
        const auto cached = await(service->check());
        QVERIFY(cached.hasUpdate && !cached.failed);
        // Without a path the count covers all routes, so no request of any kind may have gone out.
        QCOMPARE(m_service.requestCount(), 0);
    }

    // Three times must stay well apart: 400 ms for the receive time-out, 8 s for the wait and 20 s
    // for the answer. Raising the first or lowering the last could let something else end the
    // check.
    void stalledRouteEndsAtItsReceiveTimeout() {
        m_service.setRoute("/update.json",
                           FakeResponse::delayed(20000, FakeResponse::text(200, kUpdateBody)));
        VersionService::Timings timings;
        timings.receiveTimeout = std::chrono::milliseconds(400);
        auto service = makeService(timings);
        // Bounded well below the stalled answer: the time-out, not the answer, ends the check.
        const auto r = await(service->check(), std::chrono::milliseconds(8000));
        QVERIFY(r.failed);
        // Exactly one request: it reached the server, and the time-out did not lead to a second
        // try.
        QCOMPARE(m_service.requestCount("/update.json"), 1);
        QVERIFY(!m_prefs->contains("saved_version_info"));
        QVERIFY(!m_prefs->contains("last_version_check"));
    }

    void unreadableCacheIsFetchedAgain() {
        QVERIFY(m_prefs->setString("saved_version_info", "{not json"));
        // Only one hour old, so by its age the cache would be used. The fetch can come only from
        // the unreadable text.
        QVERIFY(m_prefs->setInt64("last_version_check", m_clock.nowMs() - kHour));
        auto service = makeService();
        testkit::LogCapture log;
        const auto r = await(service->check());
        QVERIFY(r.hasUpdate);
        QCOMPARE(m_service.requestCount("/update.json"), 1);
        // The list is searched for an entry equal to this whole text, so any change to the log
        // message must be made here too.
        QVERIFY(log.entries().contains("WARN [VersionService] 本地缓存无效，强制请求API"));
        QVERIFY(m_prefs->getString("saved_version_info").value_or("").startsWith(kSavedStart));
    }

    void missingSettingOrAssetFailsWithoutARequest_data() {
        QTest::addColumn<QString>("base");
        QTest::newRow("no service address") << "";
        QTest::newRow("asset that is not there") << "assets/nothing";
    }
    // Builds the service directly, because makeService() always passes the fake service's address.
    // With these bases the check must fail before anything is sent.
    void missingSettingOrAssetFailsWithoutARequest() {
        QFETCH(QString, base);
        VersionService service(
            *m_prefs, m_http, m_clock, [] { return QStringLiteral("1.2.3"); },
            VersionService::Settings{base});
        QVERIFY(await(service.check()).failed);
        QCOMPARE(m_service.requestCount(), 0);
    }

    void recordUpdatePromptStoresTheClock() {
        auto service = makeService();
        await(service->recordUpdatePrompt());
        QCOMPARE(m_prefs->getInt64("last_update_prompt"), std::optional<qint64>(m_clock.nowMs()));
    }

private:
    // The service works on the store that init() made for the current row, so it is created inside
    // each test and not kept between rows. The running version is fixed at 1.2.3; only the timings
    // can be varied.
    std::unique_ptr<VersionService> makeService(VersionService::Timings timings = {}) {
        const QString base = m_service.httpsUrl("/").toString();
        return std::make_unique<VersionService>(
            *m_prefs, m_http, m_clock, [] { return QStringLiteral("1.2.3"); }, VersionService::Settings{base},
            timings);
    }
    // Leaves the preferences and the request log of a row for later inspection. It does nothing
    // when no artifact directory is set, and its file errors do not fail the test.
    void keepPreferences(const QString& tag) {
        const QString dir = tarnix::testkit::artifactDir();
        if (dir.isEmpty())
            return;
        QString name = tag;
        // Each run of other characters becomes one underscore: "24 h - 1 ms: cache" gives
        // "24_h_1_ms_cache".
        name.replace(QRegularExpression("[^A-Za-z0-9]+"), "_");
        const QString target = QDir(dir).filePath(name + "_preferences.json");
        // QFile::copy() does not overwrite, so a file left by an earlier run has to go first.
        QFile::remove(target);
        QFile::copy(m_prefs->filePath(), target);
        // Holds only the requests since the last clearRequests(); for a row answered from the
        // cache the file is empty.
        QFile log(QDir(dir).filePath(name + "_requests.txt"));
        if (log.open(QIODevice::WriteOnly))
            for (const auto& r : m_service.requests())
                log.write(r.method + ' ' + r.target + '\n');
    }

    testkit::TestCa m_ca;
    testkit::FakeService m_service;
    HttpService m_http;
    platform::ManualClock m_clock;
    // Declared before m_prefs so that, when the test object is destroyed, the store goes first and
    // its directory is removed after it.
    std::unique_ptr<QTemporaryDir> m_storeDir;
    std::unique_ptr<PreferencesStore> m_prefs;
};

QTEST_GUILESS_MAIN(TestVersionService)
#include "tst_version_service.moc"
