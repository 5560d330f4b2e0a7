// Page statistics against a loopback collector (the fake service over HTTPS) on the fake clock.
#undef QT_NO_CAST_FROM_ASCII
#include "core/http_service.h"
#include "core/preferences_store.h"
#include "platform/clock.h"
#include "platform/device_info.h"
#include "sources/location_service.h"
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

namespace {
// One day in milliseconds, the unit of the clock and of the stored report time: 24 * 3600 * 1000.
constexpr qint64 kDay = 86400000;
const QString kMeasurementId = "G-TEST12345A";
// The report test expects this text in the request's query and searches the captured log to prove
// that it does not appear there.
const QString kSecret = "s3iw0tN4hb6xQ8ni0eYkRt";

// A failed post is repeated after 50 ms, so the test with two attempts stays quick. The receive
// timeout of three seconds limits how long an unanswered post can hold up a run.
HttpServiceTimings quickPosts() {
    HttpServiceTimings t;
    t.postRetryDelayMs = 50;
    t.postReceiveTimeout = std::chrono::milliseconds(3000);
    return t;
}

// Exceptions are switched off in this parse. A bad body becomes a discarded value, which is not an
// object, so the caller's is_object check fails the test cleanly.
Json bodyOf(const testkit::FakeRequest& r) {
    return Json::parse(r.body.toStdString(), nullptr, false);
}
} // namespace

// The certificate authority, the server and the HTTP client live for the whole run, while the
// preferences and the LocationService are rebuilt before every row. One server plays both the
// collector and the three location services.
class TestPageStatistics : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // This runs once, before the first init. The authority must be valid before the server starts
    // with it, and the client must trust it before the first request.
    void initTestCase() {
        QVERIFY2(m_ca.isValid(), qPrintable(m_ca.errorString()));
        QVERIFY(m_service.startHttps(m_ca));
        m_http.addTrustedCertificates({m_ca.caCertificate()});
    }

    // This runs before every test and every data row. Routes and recorded requests are cleared
    // because the server is shared, and request counts would otherwise carry over.
    void init() {
        m_service.clearRoutes();
        m_service.clearRequests();
        m_service.setRoute("/mp/collect", FakeResponse::text(204));
        m_dir = std::make_unique<QTemporaryDir>();
        m_prefs = std::make_unique<PreferencesStore>(m_dir->filePath("preferences.json"));
        // Tests move the shared clock, so each one starts again from the same moment.
        m_clock.set(QDateTime(QDate(2026, 12, 16), QTime(10, 0)));
        LocationSettings settings;
        const QString base = m_service.httpsUrl("/").toString().chopped(1);
        settings.serviceBases = {base, base, base}; // unknown paths: 404, every lookup fails
        settings.appVersion = "1.2.3";
        LocationTimings timings;
        // Every lookup fails here by design, so one attempt is enough and no retry delay is spent.
        timings.attempts = 1;
        m_location =
            std::make_unique<LocationService>(*m_prefs, m_http, m_clock, m_device, settings, timings);
        // The complete settings are the starting point. A test that needs others calls
        // setPageStatistics again before sending.
        m_location->setPageStatistics(statisticsSettings());
    }

    // The preferences and a request list are kept only when an artifact directory is set.
    // Otherwise a run leaves nothing behind.
    void cleanup() {
        const QString dir = tarnix::testkit::artifactDir();
        if (dir.isEmpty())
            return;
        // The row's tag is part of the name, so the rows of one test do not overwrite each other.
        // A test without a table has no tag, and its name ends in the underscore.
        const QString name = QString(QTest::currentTestFunction()) + "_" + QTest::currentDataTag();
        // QFile::copy does not replace an existing file, so the one from an earlier run has to go
        // first.
        QFile::remove(QDir(dir).filePath(name + "_preferences.json"));
        QFile::copy(m_prefs->filePath(), QDir(dir).filePath(name + "_preferences.json"));
        QFile log(QDir(dir).filePath(name + "_requests.txt"));
        if (log.open(QIODevice::WriteOnly))
            for (const auto& r : m_service.requests())
                log.write(r.method + ' ' + QUrl(QString::fromUtf8(r.target)).path().toUtf8() + '\n');
    }

    void publicAddresses_data() {
        QTest::addColumn<QString>("ip");
        QTest::addColumn<bool>("isPublic");
        QTest::newRow("8.8.8.8") << "8.8.8.8" << true;
        QTest::newRow("192.168.1.5") << "192.168.1.5" << false;
        QTest::newRow("10.0.0.1") << "10.0.0.1" << false;
        QTest::newRow("172.20.0.1") << "172.20.0.1" << false;
        QTest::newRow("172.15.0.1 is public") << "172.15.0.1" << true;
        QTest::newRow("172.32.0.1 is public") << "172.32.0.1" << true;
        QTest::newRow("127.0.0.1") << "127.0.0.1" << false;
        QTest::newRow("169.254.1.1") << "169.254.1.1" << false;
        QTest::newRow("0.1.2.3") << "0.1.2.3" << false;
        QTest::newRow("224.0.0.1") << "224.0.0.1" << false;
        QTest::newRow("223.255.255.255") << "223.255.255.255" << true;
        QTest::newRow("IPv6") << "2001:db8::1" << true;
        QTest::newRow("Unknown") << "Unknown" << false;
        QTest::newRow("empty") << "" << false;
        QTest::newRow("short form") << "8.8.8" << false;
        QTest::newRow("one number") << "134744072" << false;
        QTest::newRow("a host name") << "example.com" << false;
    }
    void publicAddresses() {
        QFETCH(QString, ip);
        QFETCH(bool, isPublic);
        QCOMPARE(LocationService::isPublicIp(ip), isPublic);
        // The same address is then sent through the page view body, which proves that the builder
        // applies the check: ip_override is present exactly when the address is public.
        UserInfo info = knownUser();
        info.ip = ip;
        QCOMPARE(m_location->buildPageViewBody(info, "home", "1.2").contains("ip_override"), isPublic);
    }

    void firstReportThenOncePerDay() {
        // The lookup cannot succeed here, so the address and the city in the report can come only
        // from this seeded record.
        seedUser(knownUser());
        // The capture has to exist before the send, or the lines checked further down would be
        // missed.
        testkit::LogCapture log;
        const qint64 first = m_clock.nowMs();
        await(m_location->sendPageStatistics(QSizeF(420, 820), "home"));
        QCOMPARE(m_service.requestCount("/mp/collect"), 1);
        const QString clientId = m_prefs->getString("ga4_client_id").value_or("");
        // The id is the clock's time in milliseconds, a dot and one to six digits. The next check
        // ties the first part to the moment of the first send.
        QVERIFY2(QRegularExpression("^\\d+\\.\\d{1,6}$").match(clientId).hasMatch(), qPrintable(clientId));
        QVERIFY(clientId.startsWith(QString::number(first) + "."));
        QCOMPARE(m_prefs->getInt64("last_analytics_time"), std::optional<qint64>(first));

        const auto request = m_service.requests("/mp/collect").first();
        QCOMPARE(request.method, QByteArray("POST"));
        QCOMPARE(request.header("Content-Type"), QByteArray("application/json"));
        const QUrlQuery query(request.query);
        QCOMPARE(query.queryItemValue("measurement_id"), kMeasurementId);
        QCOMPARE(query.queryItemValue("api_secret"), kSecret);
        const Json body = bodyOf(request);
        QVERIFY(body.is_object());
        QStringList keys;
        for (auto it = body.begin(); it != body.end(); ++it)
            keys << QString::fromStdString(it.key());
        // The body was parsed into an ordered type, so this compares the order of the keys as well
        // as their presence.
        QCOMPARE(keys, (QStringList{"client_id", "user_properties", "events", "user_location", "ip_override",
                                    "device"}));
        QVERIFY(body["client_id"] == clientId.toStdString());
        // The user property carries the country's name, "Germany", while user_location below
        // carries the code "DE".
        QCOMPARE(body["user_properties"].dump(),
                 std::string(R"({"country":{"value":"Germany"},"device_category":{"value":"desktop"},)"
                             R"("app_version":{"value":"1.2.3"}})"));
        QVERIFY(body["events"].size() == 1);
        QVERIFY(body["events"][0]["name"] == "page_view");
        const Json& params = body["events"][0]["params"];
        QStringList paramKeys;
        for (auto it = params.begin(); it != params.end(); ++it)
            paramKeys << QString::fromStdString(it.key());
        QCOMPARE(paramKeys, (QStringList{"page_title", "page_location", "screen_resolution", "device_model",
                                         "region", "city", "session_id", "engagement_time_msec"}));
        QVERIFY(params["page_location"] == "app://home");
        QVERIFY(params["screen_resolution"] == "420x820");
        QVERIFY(params["city"] == "Berlin");
        // The session id is the send time in milliseconds, written as text and not as a number.
        QVERIFY(params["session_id"] == std::to_string(first));
        QVERIFY(params["engagement_time_msec"] == 100000);
        QCOMPARE(body["user_location"].dump(), std::string(R"({"country_id":"DE","city":"Berlin"})"));
        QVERIFY(body["ip_override"] == "8.8.8.8");
        QVERIFY(body["device"]["category"] == "desktop");
        QVERIFY(body["device"]["operating_system"] == "Windows");

        // The secret never reaches the log; the logged body holds neither the address nor the city.
        const QString lines = log.entries().join('\n');
        QVERIFY(!lines.contains(kSecret));
        QVERIFY(lines.contains("INFO [locationservice] 统计发送成功,已更新时间戳"));
        const auto bodyLine = log.entries().filter("GA4完整请求体: ");
        // Exactly one body line must exist. Without this check the two after it could not show
        // that the body was logged with the address and the city removed.
        QCOMPARE(bodyLine.size(), 1);
        QVERIFY(!bodyLine.first().contains("Berlin"));
        QVERIFY(!bodyLine.first().contains("8.8.8.8"));
        QVERIFY(!lines.contains("8.8.8.8"));

        // Within 24 h: nothing; exactly 24 h after the first: the next one, with the same id.
        m_clock.advanceMs(kDay - 1);
        // One millisecond short of a full day the gate is still closed, so the count stays at 1.
        // The single millisecond added below opens it.
        await(m_location->sendPageStatistics(QSizeF(420, 820), "servers"));
        QCOMPARE(m_service.requestCount("/mp/collect"), 1);
        m_clock.advanceMs(1);
        await(m_location->sendPageStatistics(QSizeF(420, 820), "settings"));
        QCOMPARE(m_service.requestCount("/mp/collect"), 2);
        const Json second = bodyOf(m_service.requests("/mp/collect").last());
        QVERIFY(second["client_id"] == clientId.toStdString());
        // The blocked "servers" view is not saved up for later: the second report names the page
        // that was open when it was sent.
        QVERIFY(second["events"][0]["params"]["page_title"] == "settings");
        // A day later the user record comes from memory again, still whole.
        m_clock.advanceMs(kDay);
        // The record is now 48 hours old, still under its 72-hour limit, so no lookup is needed. A
        // lookup would fail here and lose the city and the address.
        await(m_location->sendPageStatistics(QSizeF(420, 820), "home"));
        QCOMPARE(m_service.requestCount("/mp/collect"), 3);
        const Json third = bodyOf(m_service.requests("/mp/collect").last());
        QVERIFY(third["events"][0]["params"]["city"] == "Berlin");
        QVERIFY(third["ip_override"] == "8.8.8.8");
        m_clock.advanceMs(-kDay);
        QCOMPARE(m_prefs->getInt64("last_analytics_time"), std::optional<qint64>(first + 2 * kDay));
    }

    // Only a successful send may write the report time. If a failure wrote it too, a short outage
    // would cost a whole day of reports.
    void failedSendKeepsTheGate() {
        seedUser(knownUser());
        m_service.setRoute("/mp/collect", FakeResponse::text(500, "busy"));
        await(m_location->sendPageStatistics(QSizeF(420, 820), "home"));
        QCOMPARE(m_service.requestCount("/mp/collect"), 2); // both attempts
        QVERIFY(!m_prefs->contains("last_analytics_time"));
        // The next tab change tries again, and a plain 200 with a body counts too.
        m_service.setRoute("/mp/collect", FakeResponse::text(200, "{}"));
        m_clock.advanceMs(1000);
        await(m_location->sendPageStatistics(QSizeF(420, 820), "servers"));
        // Two failed attempts plus this one. It comes only one second later, which works because
        // the failed send stored no time.
        QCOMPARE(m_service.requestCount("/mp/collect"), 3);
        QCOMPARE(m_prefs->getInt64("last_analytics_time"), std::optional<qint64>(m_clock.nowMs()));
    }

    // With a stored time 30 days ahead, the elapsed time is negative and thus less than a day.
    // Comparing only that would block reports until the clock caught up, so a future time must not
    // count.
    void futureGateDoesNotHoldForever() {
        seedUser(knownUser());
        QVERIFY(m_prefs->setInt64("last_analytics_time", m_clock.nowMs() + 30 * kDay));
        await(m_location->sendPageStatistics(QSizeF(420, 820), "home"));
        QCOMPARE(m_service.requestCount("/mp/collect"), 1);
    }

    void emptySettingsSendNothing_data() {
        QTest::addColumn<int>("blank"); // 0 measurement id, 1 secret, 2 endpoint
        QTest::newRow("no measurement id") << 0;
        QTest::newRow("no secret") << 1;
        QTest::newRow("no endpoint") << 2;
    }
    void emptySettingsSendNothing() {
        QFETCH(int, blank);
        // The nested choice below yields one of the three fields of this copy itself, so clear()
        // empties that field and leaves the other two filled. Any one blank value must stop the
        // sending.
        PageStatisticsSettings s = statisticsSettings();
        (blank == 0 ? s.measurementId : blank == 1 ? s.apiSecret : s.endpoint).clear();
        int claritySeen = 0;
        // The callback counts its calls. The check below expects exactly one, so this question is
        // asked even when no report can be sent.
        s.claritySupported = [&] {
            ++claritySeen;
            return false;
        };
        m_location->setPageStatistics(s);
        await(m_location->sendPageStatistics(QSizeF(400, 800), "home"));
        QCOMPARE(m_service.requestCount("/mp/collect"), 0);
        QCOMPARE(claritySeen, 1);
        QVERIFY(!m_prefs->contains("last_analytics_time"));
        QVERIFY(!m_prefs->contains("ga4_client_id"));
        // The user information is refreshed all the same: the routing country comes from it.
        const auto cached = m_prefs->getString("user_info_cache");
        // This check guards the dereference on the next line.
        QVERIFY(cached);
        const Json record = Json::parse(cached->toStdString());
        // All lookups fail, so the address stays unknown. The country code still comes from the
        // device, whose zone is JST, and the screen size from the call's argument.
        QVERIFY(record["ip"] == "Unknown");
        QVERIFY(record["countryCode"] == "JP");
        QVERIFY(record["screenSize"] == "400x800");
    }

private:
    // The endpoint contains the address of the running server, so this can be called only after
    // initTestCase. The trailing slash is removed as for the location bases.
    PageStatisticsSettings statisticsSettings() const {
        PageStatisticsSettings s;
        s.measurementId = kMeasurementId;
        s.apiSecret = kSecret;
        s.endpoint = m_service.httpsUrl("/").toString().chopped(1);
        return s;
    }
    // The record is stamped with the current fake time, so it counts as fresh when seeded. Its
    // country, DE, differs from the device's JP, which shows in the report which of the two was
    // used.
    UserInfo knownUser() const {
        UserInfo u;
        u.ip = "8.8.8.8";
        u.country = "Germany";
        u.countryCode = "DE";
        u.region = "BE";
        u.city = "Berlin";
        u.deviceInfo = "Windows PC";
        u.userAgent = "Tarnix/1.2.3 (Windows)";
        u.screenSize = "420x820";
        u.timestamp = m_clock.now();
        return u;
    }
    // This writes the stored cache directly, so it must run before the test's first send. Once the
    // service holds a record in memory, a change in the store would not be noticed.
    void seedUser(const UserInfo& u) {
        QVERIFY(m_prefs->setString("user_info_cache", QString::fromStdString(u.toJson().dump())));
    }

    // Members are destroyed from the bottom up: the location service goes before the preferences,
    // the directory, the clock and the HTTP client it works with.
    testkit::TestCa m_ca;
    testkit::FakeService m_service;
    HttpService m_http{quickPosts()};
    platform::ManualClock m_clock;
    platform::FixedDeviceInfo m_device{"ja_JP.UTF-8", "Asia/Tokyo", "JST", 9 * 3600};
    std::unique_ptr<QTemporaryDir> m_dir;
    std::unique_ptr<PreferencesStore> m_prefs;
    std::unique_ptr<LocationService> m_location;
};

QTEST_GUILESS_MAIN(TestPageStatistics)
#include "tst_page_statistics.moc"
