// The device's country from its time zone and locale, the location lookup over three fake HTTPS
// services, the 72-hour caches and the pieces of the page statistics.
#include "sources/location_service.h"

#include "core/http_service.h"
#include "core/preferences_store.h"
#include "platform/clock.h"
#include "platform/device_info.h"
#include "support/await.h"
#include "support/fake_service/fake_service.h"
#include "support/log_capture.h"
#include "support/test_ca/test_ca.h"

#include <QTemporaryDir>
#include <QTest>
#include <memory>

using namespace tarnix;
using namespace tarnix::testkit;
using Json = nlohmann::ordered_json;

namespace {

const QString kService1Ok =
    QStringLiteral(R"({"ret":"ok","data":{"ip":"127.0.0.8","location":["中国","广东","深圳"]}})");
const QString kService2Ok = QStringLiteral(
    R"({"code":0,"data":{"ip":"127.0.0.9","country":"日本","province":"东京都","city":"东京"}})");
const QString kService3Ok =
    QStringLiteral(R"({"rspcode":200,"data":{"ip":"127.0.0.10","province":"浙江","city":"杭州"}})");

// Each test that needs the service builds its own fixture, so its preferences file, clock, servers
// and memory cache start fresh. The location member is declared last and therefore destroyed
// first, before the store, the HTTP client and the device it was built from.
struct LocationFixture {
    QTemporaryDir dir;
    // The clock moves only when a test advances it, so record ages and timestamps can be compared
    // exactly.
    platform::ManualClock clock{QDateTime(QDate(2026, 3, 1), QTime(9, 0))};
    std::unique_ptr<PreferencesStore> prefs;
    TestCa ca;
    FakeService services[3];
    std::unique_ptr<HttpService> http;
    platform::FixedDeviceInfo device;
    std::unique_ptr<LocationService> location;

    // The two arguments feed only the zone name and the locale. The zone id and the offset stay at
    // Asia/Tokyo and nine hours in every case, so a row that expects another country also shows
    // that these two do not decide it. The defaults give JP.
    explicit LocationFixture(const QString& zoneName = QStringLiteral("JST"),
                             const QString& locale = QStringLiteral("ja_JP"))
        : device(locale, QStringLiteral("Asia/Tokyo"), zoneName, 9 * 3600) {
        prefs = std::make_unique<PreferencesStore>(dir.filePath(QStringLiteral("preferences.json")));
        // All three servers take certificates from the same test authority and are started before
        // their addresses are read below.
        for (FakeService& s : services)
            s.startHttps(ca);
        http = std::make_unique<HttpService>();
        // Without this the client would reject the test certificates, and every service would look
        // as if it were down.
        http->addTrustedCertificates({ca.caCertificate()});
        LocationSettings settings;
        for (int i = 0; i < 3; ++i) {
            // The address made for "/" ends in a slash. Dropping that one character leaves only
            // scheme, host and port as the base.
            QString base = services[i].httpsUrl(QStringLiteral("/")).toString();
            base.chop(1);
            settings.serviceBases[std::size_t(i)] = base;
        }
        settings.appVersion = QStringLiteral("2.3.4");
        // Only the retry delay differs from the defaults. 50 ms keeps rows with failing services
        // short, since this wait runs in real time and not on the manual clock.
        LocationTimings timings;
        timings.retryDelayMs = 50;
        location = std::make_unique<LocationService>(*prefs, *http, clock, device, settings, timings);
    }

    // Services are numbered from 1 here and from 0 in the arrays. The route is taken from the
    // service's own path table, so a test cannot answer on a path that the lookup does not use.
    void answer(int service, const FakeResponse& response) {
        services[service - 1].setRoute(
            QString::fromLatin1(LocationService::kServicePaths[std::size_t(service - 1)]), response);
    }
    // The sum over the three servers lets a test prove that a cache was used, by comparing the
    // total before and after a call, without caring which service would have been asked.
    int requests() const {
        int n = 0;
        for (const FakeService& s : services)
            n += s.requestCount();
        return n;
    }
    void storeCache(const Json& record) {
        prefs->setString(QString::fromLatin1(LocationService::kCacheKey),
                         QString::fromStdString(record.dump()));
    }
    // A missing key gives a null value, while text that is not JSON makes the parse throw and the
    // test fail. Tests therefore call it after the service has written a record.
    Json storedCache() const {
        const auto t = prefs->getString(QString::fromLatin1(LocationService::kCacheKey));
        return t ? Json::parse(t->toStdString()) : Json();
    }
};

// The literals hold Chinese and Japanese text in UTF-8, so they are converted explicitly.
QStringList names(std::initializer_list<const char*> list) {
    QStringList out;
    for (const char* n : list)
        out << QString::fromUtf8(n);
    return out;
}

// Qt Test compares the type of a streamed value with the type of its column. A bare std::nullopt
// or a plain literal would not match an optional column, hence this helper and the next one.
std::optional<QString> none() {
    return std::nullopt;
}
std::optional<QString> code(const char* c) {
    return QString::fromUtf8(c);
}

} // namespace

// Tests of lookups, caches and the device country go through a LocationFixture, while the static
// helpers are called directly. Each method ending in _data fills the table for the test of the
// same name, which then runs once per row.
class TestLocationService : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // ---- the device's country ----------------------------------------------------------------

    void deviceCountry_data() {
        QTest::addColumn<QString>("zone");
        QTest::addColumn<QString>("locale");
        QTest::addColumn<QString>("expected");
        // The abbreviation table comes first: CST is China here, not the American zone.
        QTest::newRow("CST") << "CST"
                             << "en_US"
                             << "CN";
        // The zone wins over the locale: a Chinese locale does not turn EST into CN.
        QTest::newRow("abbreviation EST") << "EST"
                                          << "zh_CN"
                                          << "US";
        QTest::newRow("Windows name") << "China Standard Time"
                                      << "en_US"
                                      << "CN";
        // Text after the known name must not spoil the match.
        QTest::newRow("Windows name with a remark") << "China Standard Time (Mainland)"
                                                    << "en_US"
                                                    << "CN";
        // This zone covers several countries but can give only one. The row pins that choice, so a
        // changed table shows up here.
        QTest::newRow("other Windows name") << "W. Europe Standard Time"
                                            << "en_US"
                                            << "NL";
        QTest::newRow("keyword") << "Beijing Time"
                                 << "en_US"
                                 << "CN";
        // Neither the bracketed remark nor the Mexican locale has a say, because the zone name is
        // matched first.
        QTest::newRow("eastern standard") << "Eastern Standard Time (Mexico)"
                                          << "es_MX"
                                          << "US";
        QTest::newRow("GMT plain") << "GMT Daylight"
                                   << "en_US"
                                   << "GB";
        // The offset has to be looked at before the bare "GMT", which would give GB as in the row
        // above.
        QTest::newRow("GMT with offset") << "GMT+8"
                                         << "en_US"
                                         << "CN";
        // Plain containment: "+11" holds "+1", and "-10" is no rule but "UTC" is.
        QTest::newRow("UTC+11") << "UTC+11"
                                << "en_US"
                                << "DE";
        QTest::newRow("UTC-10") << "UTC-10"
                                << "en_US"
                                << "GB";
        // The offset decides here too, although the text also contains "UTC", which alone leads to
        // GB in the row above.
        QTest::newRow("UTC+5:30") << "UTC+5:30"
                                  << "en_US"
                                  << "IN";
        // A zone name that matches no rule falls through to the locale, whose region is ES.
        QTest::newRow("localised, no keyword") << "Hora estándar romance"
                                               << "es_ES"
                                               << "ES";
        // With an empty zone the locale decides at once. The encoding after the dot is cut off
        // before the region is read.
        QTest::newRow("no zone, locale with encoding") << ""
                                                       << "en_US.UTF-8"
                                                       << "US";
        QTest::newRow("script locale") << ""
                                       << "zh-Hans-CN"
                                       << "CN";
        QTest::newRow("locale with variant last") << ""
                                                  << "sr_RS_Latn"
                                                  << "RS";
        // This locale has no region part, so the last resort CN applies. The two rows after it end
        // there for the same reason.
        QTest::newRow("locale C") << ""
                                  << "C"
                                  << "CN";
        QTest::newRow("locale _") << ""
                                  << "_"
                                  << "CN";
        QTest::newRow("nothing") << ""
                                 << ""
                                 << "CN";
    }
    void deviceCountry() {
        QFETCH(QString, zone);
        QFETCH(QString, locale);
        QFETCH(QString, expected);
        // No route is set and nothing is awaited: the country is worked out from the device values
        // alone.
        LocationFixture f(zone, locale);
        QCOMPARE(f.location->getDeviceCountryCode(), expected);
    }

    void fromLocale_data() {
        QTest::addColumn<QString>("locale");
        QTest::addColumn<std::optional<QString>>("expected");
        QTest::newRow("zh_CN") << "zh_CN" << code("CN");
        // The region is returned in capitals, however the locale spells it.
        QTest::newRow("lower-case region") << "de_de" << code("DE");
        QTest::newRow("encoding dropped") << "pt_BR.ISO-8859-1" << code("BR");
        // With three parts the region may stand second or last. Here "RS" is the two-letter part
        // after the language, while in the next row "Hans" is too long and "CN" is found at the
        // end.
        QTest::newRow("three parts, region second") << "sr_RS_Latn" << code("RS");
        QTest::newRow("three parts, region last") << "zh-Hans-CN" << code("CN");
        // A region must be two letters. "419" has three digits, and "12" in the last row has the
        // right length but is not made of letters.
        QTest::newRow("two parts, no region") << "es_419" << none();
        QTest::newRow("no separator") << "C" << none();
        QTest::newRow("digits") << "xx_12" << none();
    }
    // Unlike getDeviceCountryCode, this helper has no default. "C" gives no value here, but CN in
    // the device test, so the caller can tell a missing region from a real CN.
    void fromLocale() {
        QFETCH(QString, locale);
        QFETCH(std::optional<QString>, expected);
        QCOMPARE(LocationService::countryFromLocale(locale), expected);
    }

    // ---- the lookup ---------------------------------------------------------------------------

    void lookup_data() {
        // The answers are listed in the order in which the services are tried. The first usable
        // one wins and the later ones no longer matter.
        QTest::addColumn<QList<FakeResponse>>("answers"); // services 1, 2, 3
        QTest::addColumn<QStringList>("expected");        // ip, country, region, city
        const FakeResponse down = FakeResponse::text(500, "down");
        QTest::newRow("first answers")
            << QList<FakeResponse>{FakeResponse::text(200, kService1Ok.toUtf8()), down, down}
            << names({"127.0.0.8", "中国", "广东", "深圳"});
        // A location list with one entry is still accepted. The missing second and third entries
        // read "Unknown", so the list must not be indexed without checking its length.
        QTest::newRow("first, country only")
            << QList<FakeResponse>{FakeResponse::text(
                                       200, R"({"ret":"ok","data":{"ip":"127.0.0.8","location":["中国"]}})"),
                                   down, down}
            << names({"127.0.0.8", "中国", "Unknown", "Unknown"});
        // Status 200 is not enough. The body says "fail", so its ip "1" must not leak into the
        // result.
        QTest::newRow("first wrong shape, second answers")
            << QList<FakeResponse>{FakeResponse::text(200, R"({"ret":"fail","data":{"ip":"1"}})"),
                                   FakeResponse::text(200, kService2Ok.toUtf8()), down}
            << names({"127.0.0.9", "日本", "东京都", "东京"});
        QTest::newRow("first 500, second answers")
            << QList<FakeResponse>{down, FakeResponse::text(200, kService2Ok.toUtf8()), down}
            << names({"127.0.0.9", "日本", "东京都", "东京"});
        // A JSON list is valid JSON but not an object, and the second body has no data. The third
        // service names no country at all, so the expected "中国" is supplied by the lookup itself.
        QTest::newRow("first a list, second no data, third answers")
            << QList<FakeResponse>{FakeResponse::text(200, "[1,2]"), FakeResponse::text(200, R"({"code":1})"),
                                   FakeResponse::text(200, kService3Ok.toUtf8())}
            << names({"127.0.0.10", "中国", "浙江", "杭州"});
        // The code has to be the number 200, not the text "200". With every service refused, only
        // the country is known, and it is the code handed in by the caller.
        QTest::newRow("third with rspcode as text is refused")
            << QList<FakeResponse>{down, down,
                                   FakeResponse::text(200, R"({"rspcode":"200","data":{"ip":"1"}})")}
            << names({"Unknown", "JP", "Unknown", "Unknown"});
        QTest::newRow("all down") << QList<FakeResponse>{down, down, down}
                                  << names({"Unknown", "JP", "Unknown", "Unknown"});
    }
    void lookup() {
        QFETCH(QList<FakeResponse>, answers);
        QFETCH(QStringList, expected);
        LocationFixture f;
        for (int i = 0; i < 3; ++i)
            f.answer(i + 1, answers[i]);
        // The argument is the fallback for the country. The fixture's device gives JP, so the
        // country field holds a name such as "日本" after a success but the code "JP" after a
        // failure.
        const LocationAnswer a = await(f.location->lookupLocation(f.location->getDeviceCountryCode()));
        QCOMPARE((QStringList{a.ip, a.country, a.region, a.city}), expected);
    }

    // The fallback is passed through untouched, even when it is itself "Unknown". No other country
    // is put in its place.
    void fallbackUnknownStays() {
        LocationFixture f;
        for (int i = 1; i <= 3; ++i)
            f.answer(i, FakeResponse::text(404));
        const LocationAnswer a = await(f.location->lookupLocation(QStringLiteral("Unknown")));
        QCOMPARE(a.country, QStringLiteral("Unknown"));
    }

    // ---- the record and its caches --------------------------------------------------------------

    void buildsRecord() {
        LocationFixture f;
        // Only the first service has a route, which is enough because its answer is usable.
        f.answer(1, FakeResponse::text(200, kService1Ok.toUtf8()));
        // The size has fractions on purpose. 420.7 by 820.2 must become "420x820", so the width is
        // cut down and not rounded to 421.
        const UserInfo info = await(f.location->getUserInfo(QSizeF(420.7, 820.2)));
        QCOMPARE(info.ip, QStringLiteral("127.0.0.8"));
        QCOMPARE(info.countryCode, QStringLiteral("JP")); // the device's, never the service's
        QCOMPARE(info.country, QStringLiteral("中国"));
        QCOMPARE(info.deviceInfo, QStringLiteral("Windows PC"));
        QCOMPARE(info.userAgent, QStringLiteral("Tarnix/2.3.4 (Windows)"));
        QCOMPARE(info.screenSize, QStringLiteral("420x820"));
        QCOMPARE(info.timestamp, f.clock.now());
        // The stored text is parsed into an ordered JSON type, which keeps the keys as they were
        // written. The comparison below therefore checks their order as well as their names.
        const Json stored = f.storedCache();
        QStringList keys;
        for (const auto& [k, v] : stored.items())
            keys << QString::fromStdString(k);
        QCOMPARE(keys, (names({"ip", "country", "countryCode", "region", "city", "deviceInfo", "userAgent",
                               "screenSize", "timestamp"})));
        // The memory cache answers the next call without a request.
        const int before = f.requests();
        await(f.location->getUserInfo());
        QCOMPARE(f.requests(), before);
    }

    // The stored record is used while younger than 72 hours; older, unreadable or from the
    // future, it is rebuilt and replaced.
    void storedCache_data() {
        QTest::addColumn<QString>("stored"); // %1: the stored time
        QTest::addColumn<qint64>("ageHours");
        QTest::addColumn<bool>("used");
        // The record carries only an address, a country and a time, so the used rows also show how
        // absent fields are read.
        const QString record = QStringLiteral(R"({"ip":"127.0.0.50","country":"Stored","timestamp":"%1"})");
        // This row and the next stand one hour on either side of the 72-hour limit.
        QTest::newRow("71 hours") << record << qint64(71) << true;
        QTest::newRow("73 hours") << record << qint64(73) << false;
        // A negative age puts the stored time five hours ahead of the clock. Such a record would
        // seem younger than any limit if only its age were compared.
        QTest::newRow("from the future") << record << qint64(-5) << false;
        // The broken text still holds %1, because the test fills in the time for every row.
        QTest::newRow("not JSON") << QStringLiteral("{oops %1") << qint64(1) << false;
        QTest::newRow("ip a number") << QStringLiteral(R"({"ip":5,"timestamp":"%1"})") << qint64(1) << false;
        QTest::newRow("bad time") << QStringLiteral(R"({"ip":"127.0.0.50","timestamp":"soon%1"})")
                                  << qint64(1) << false;
    }
    void storedCache() {
        QFETCH(QString, stored);
        QFETCH(qint64, ageHours);
        QFETCH(bool, used);
        LocationFixture f;
        f.answer(1, FakeResponse::text(200, kService1Ok.toUtf8()));
        // The text goes in raw, since some rows are not valid JSON, and before the first
        // getUserInfo call, while the memory cache is still empty. For an age of 71 hours the
        // clock's 1 March 09:00 becomes 26 February 10:00.
        f.prefs->setString(QString::fromLatin1(LocationService::kCacheKey),
                           stored.arg(f.clock.now().addSecs(-ageHours * 3600).toString(Qt::ISODateWithMs)));
        const UserInfo info = await(f.location->getUserInfo());
        // The two addresses show where the record came from: .50 exists only in the stored text
        // and .8 only in the first service's answer.
        QCOMPARE(info.ip, used ? QStringLiteral("127.0.0.50") : QStringLiteral("127.0.0.8"));
        QCOMPARE(f.requests() > 0, !used);
        if (used) {
            // Missing texts read "Unknown".
            QCOMPARE(info.countryCode, QStringLiteral("Unknown"));
            QCOMPARE(info.city, QStringLiteral("Unknown"));
        } else {
            // A rejected record must also be overwritten, or the next start would read the bad one
            // again.
            QCOMPARE(QString::fromStdString(f.storedCache()["ip"].get<std::string>()),
                     QStringLiteral("127.0.0.8"));
        }
    }

    // The memory cache expires like the stored one.
    void memoryCacheExpires() {
        LocationFixture f;
        f.answer(1, FakeResponse::text(200, kService1Ok.toUtf8()));
        await(f.location->getUserInfo());
        const int first = f.requests();
        // At 71 hours the record still counts. The two hours added below bring it to 73, past the
        // limit. The stored copy carries the same time, so it cannot stand in for the expired
        // memory copy and a request has to follow.
        f.clock.advanceMs(71LL * 3600 * 1000);
        await(f.location->getUserInfo());
        QCOMPARE(f.requests(), first);
        f.clock.advanceMs(2LL * 3600 * 1000);
        const UserInfo rebuilt = await(f.location->getUserInfo());
        QVERIFY(f.requests() > first);
        // The rebuilt record is stamped with the advanced time, which starts a new 72-hour period.
        QCOMPARE(rebuilt.timestamp, f.clock.now());
    }

    // Absent and null fields are tolerated and get defaults, but a value of the wrong type rejects
    // the whole record. The stored cache relies on this to rebuild instead of using half a record.
    void recordReadFailsOnWrongTypes_data() {
        QTest::addColumn<QString>("json");
        QTest::addColumn<bool>("reads");
        QTest::newRow("empty object") << "{}" << true;
        QTest::newRow("nulls") << R"({"ip":null,"city":null})" << true;
        QTest::newRow("city a number") << R"({"city":3})" << false;
        QTest::newRow("timestamp a number") << R"({"timestamp":3})" << false;
        QTest::newRow("a list") << "[]" << false;
    }
    void recordReadFailsOnWrongTypes() {
        QFETCH(QString, json);
        QFETCH(bool, reads);
        // This time is the default for a missing timestamp, so the rows that read must return
        // exactly this value.
        const QDateTime now(QDate(2026, 1, 1), QTime(0, 0));
        bool ok = true;
        try {
            const UserInfo info = UserInfo::fromJson(Json::parse(json.toStdString()), now);
            QCOMPARE(info.ip, QStringLiteral("Unknown"));
            QCOMPARE(info.timestamp, now);
        } catch (const std::invalid_argument&) {
            ok = false;
        }
        QCOMPARE(ok, reads);
    }

    // ---- page statistics pieces -----------------------------------------------------------------

    void brands_data() {
        QTest::addColumn<QString>("model");
        QTest::addColumn<std::optional<QString>>("brand");
        QTest::newRow("Pixel") << "Pixel 7 Pro" << code("Google");
        QTest::newRow("iPhone") << "iPhone15,2" << code("Apple");
        QTest::newRow("Galaxy") << "Galaxy S23" << code("Samsung");
        QTest::newRow("SM-") << "SM-G991B" << code("Samsung");
        QTest::newRow("HRY-") << "HRY-LX1" << code("Huawei");
        QTest::newRow("Redmi") << "Redmi Note 12" << code("Xiaomi");
        // Several rows pin short model prefixes. "M2101K6G" is recognised by its first three
        // characters, as the row name says.
        QTest::newRow("M21 prefix") << "M2101K6G" << code("Xiaomi");
        // A leading 2 alone is too weak a sign and needs "rk" or "rn" as well. "22081212RK" has
        // it, in capitals, so case is ignored, while "2201117TG" in the next row has neither and
        // gets no brand.
        QTest::newRow("2 and rk") << "22081212RK" << code("Xiaomi");
        QTest::newRow("2 without rk or rn") << "2201117TG" << none();
        QTest::newRow("CPH") << "CPH2211" << code("OPPO");
        QTest::newRow("V20 prefix") << "V2031" << code("vivo");
        QTest::newRow("iQOO") << "iQOO Neo7" << code("vivo");
        QTest::newRow("OnePlus") << "OnePlus 11" << code("OnePlus");
        QTest::newRow("moto") << "moto g84" << code("Motorola");
        QTest::newRow("Xperia") << "Xperia 1 V" << code("Sony");
        QTest::newRow("LG") << "LG-H870" << code("LG");
        QTest::newRow("ROG") << "ROG Phone 7" << code("ASUS");
        QTest::newRow("RMX") << "RMX3085" << code("realme");
        QTest::newRow("ZTE") << "ZTE Blade" << code("ZTE");
        QTest::newRow("T7 prefix") << "T790Y" << code("TCL");
        // The name starts with T but not with "T7", so it must not be taken for the brand in the
        // row above.
        QTest::newRow("nothing known") << "ThinkCentre" << none();
    }
    void brands() {
        QFETCH(QString, model);
        QFETCH(std::optional<QString>, brand);
        QCOMPARE(LocationService::detectBrand(model), brand);
    }

    // The expected texts are compact JSON and are compared as a whole, so key order counts and a
    // key without a value has to be left out, not written as empty or "Unknown".
    void deviceObject_data() {
        QTest::addColumn<QString>("device");
        QTest::addColumn<QString>("screen");
        QTest::addColumn<QString>("expected");
        QTest::newRow("Windows PC")
            << "Windows PC"
            << "420x820"
            << R"({"category":"desktop","screen_resolution":"420x820","operating_system":"Windows"})";
        QTest::newRow("unknown screen") << "Windows PC"
                                        << "Unknown"
                                        << R"({"category":"desktop","operating_system":"Windows"})";
        // The part before the bracket is the model, which in turn gives the brand. The bracket is
        // split at its space: "Android 14" becomes the system "Android" and the version "14".
        QTest::newRow("phone with system")
            << "Pixel 7 (Android 14)"
            << "1080x2400"
            << R"({"category":"mobile","screen_resolution":"1080x2400","operating_system":"Android","operating_system_version":"14","model":"Pixel 7","brand":"Google"})";
        // The bracket holds no version, and neither system key is written. The empty screen size
        // is dropped just like "Unknown".
        QTest::newRow("tablet") << "iPad Pro (iOS)"
                                << ""
                                << R"({"category":"tablet","model":"iPad Pro","brand":"Apple"})";
        // An unknown device still gets a category, with desktop as the default, but no model and
        // no brand.
        QTest::newRow("unknown device") << "Unknown Device"
                                        << ""
                                        << R"({"category":"desktop"})";
    }
    void deviceObject() {
        QFETCH(QString, device);
        QFETCH(QString, screen);
        QFETCH(QString, expected);
        // Only the two fields read from the table are set. The others keep their defaults and do
        // not show in the result.
        UserInfo info;
        info.deviceInfo = device;
        info.screenSize = screen;
        QCOMPARE(QString::fromStdString(LocationService::buildDeviceInfo(info).dump()), expected);
    }

    void userLocation_data() {
        QTest::addColumn<QString>("countryCode");
        QTest::addColumn<QString>("city");
        QTest::addColumn<QString>("expected");
        QTest::newRow("both") << "JP"
                              << "东京"
                              << R"({"country_id":"JP","city":"东京"})";
        QTest::newRow("unknown") << "Unknown"
                                 << "Unknown"
                                 << "{}";
        // A lower-case code is left out and not corrected, unlike countryFromLocale, which turns
        // "de_de" into DE. The empty city is dropped as well.
        QTest::newRow("lower-case code") << "jp"
                                         << ""
                                         << "{}";
    }
    void userLocation() {
        QFETCH(QString, countryCode);
        QFETCH(QString, city);
        QFETCH(QString, expected);
        UserInfo info;
        info.countryCode = countryCode;
        info.city = city;
        QCOMPARE(QString::fromStdString(LocationService::buildUserLocation(info).dump()), expected);
    }
};

// This main creates a core application without a GUI, which gives the network code its event loop
// and lets the tests run without a display.
QTEST_GUILESS_MAIN(TestLocationService)
#include "tst_location_service.moc"
