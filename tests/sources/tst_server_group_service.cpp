// Server groups downloaded from the fake HTTPS service, each run a fresh instance over one store
// and a clock the test moves; then the group choice of the engine over the loaded list.
#include "sources/server_group_service.h"

#include "core/http_service.h"
#include "core/preferences_store.h"
#include "engine/core_network.h"
#include "engine/server_group_chooser.h"
#include "platform/clock.h"
#include "support/await.h"
#include "support/engine_test_support.h"
#include "support/fake_service/fake_service.h"
#include "support/log_capture.h"
#include "support/scrambler.h"
#include "support/test_ca/test_ca.h"

#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <memory>

using namespace tarnix;
using namespace tarnix::testkit;
using Json = nlohmann::ordered_json;

namespace {

// The scramble helpers and settings().contentKey share this key; with two different keys the
// scrambled rows of bodies_data could not be read back.
const QByteArray kKey = QByteArrayLiteral("K3y!zQ9#aB");
const QString kPath = QStringLiteral("/server_group.json");

// ordered_json keeps the keys in the order written here, so text() gives the same characters each
// time, and the split at 7 characters in bodies_data relies on that.
Json group(const char* host, const char* uuid = "u-1", int port = 443, const char* path = "/ws") {
    return Json{{"serverName", host}, {"uuid", uuid}, {"port", port}, {"path", path}};
}

QString text(const Json& j) {
    return QString::fromStdString(j.dump());
}

QString stripped(QString s) {
    while (s.endsWith(QLatin1Char('=')))
        s.chop(1);
    return s;
}

// The service's scrambling without "=" padding at either Base64 stage.
QString scrambleUnpadded(const QString& plain) {
    // The inner padding has to go before the scrambling, because the strip on the next line only
    // reaches the padding of the outer stage. For example, 7 bytes of plain text give 12 Base64
    // characters, of which 10 are kept.
    const QByteArray inner = stripped(QString::fromLatin1(plain.toUtf8().toBase64())).toLatin1();
    return stripped(scrambleMixedBytes(inner, kKey));
}

QStringList serverNames(const std::vector<Json>& groups) {
    QStringList out;
    for (const Json& g : groups)
        out << QString::fromStdString(g.value("serverName", std::string("?")));
    return out;
}

QStringList names(std::initializer_list<const char*> list) {
    QStringList out;
    for (const char* n : list)
        out << QString::fromLatin1(n);
    return out;
}

// Members are destroyed in reverse order, so groups goes first, while the store, the HTTP client
// and the clock it was built over still exist. A new member that groups depends on belongs above
// it.
struct GroupFixture {
    QTemporaryDir dir;
    // A fixed local start time, 17 minutes into the half hour that began at 10:30, so a test can
    // tell rounding down from using the plain minute.
    platform::ManualClock clock{QDateTime(QDate(2026, 3, 1), QTime(10, 47, 12))};
    std::unique_ptr<PreferencesStore> prefs;
    TestCa ca;
    FakeService service;
    std::unique_ptr<HttpService> http;
    std::unique_ptr<ServerGroupService> groups;

    // fresh() comes last because it dereferences prefs and http and calls settings(), which asks
    // the service for its URL, so HTTPS has to be started by then.
    GroupFixture() {
        prefs = std::make_unique<PreferencesStore>(dir.filePath(QStringLiteral("preferences.json")));
        service.startHttps(ca);
        http = std::make_unique<HttpService>();
        http->addTrustedCertificates({ca.caCertificate()});
        fresh();
    }

    ServerGroupSettings settings() const {
        ServerGroupSettings s;
        QString base = service.httpsUrl(QStringLiteral("/")).toString();
        base.chop(1);
        s.baseUrl = base;
        s.contentKey = kKey;
        // Three entries go in and two come out, because the one with the empty serverName is left
        // out. That puts fallback-3.test at index 1, the index that groupChoiceOverLoadedList
        // picks.
        s.builtInGroups = builtInServerGroups(QStringLiteral(
            R"([{"serverName":"fallback-1.test","uuid":"1f9e2d7c-4a6b-4e8f-9c3d-5b7a2e6f8d41","port":443,"path":"/api/data"},)"
            R"({"serverName":"","uuid":"dropped","port":443,"path":"/"},)"
            R"({"serverName":"fallback-3.test","uuid":"7d3c9a1e-2b5f-4c8d-8e6a-3f1b9c7d2a58","port":443,"path":"/"}])"));
        return s;
    }
    static ServerGroupTimings timings() {
        ServerGroupTimings t;
        t.receiveTimeout = std::chrono::milliseconds(3000);
        return t;
    }
    // A new run of the program over the same store.
    void fresh(ServerGroupService::RandomSource random = {}) {
        // The new instance is built before the old one is destroyed, and what the old one held in
        // memory is lost; the store, the clock and the request counts stay. Take pointers and
        // signal spies from groups only after this call.
        groups = std::make_unique<ServerGroupService>(*prefs, *http, clock, settings(), timings(),
                                                      std::move(random));
    }
    void serve(const FakeResponse& response) { service.setRoute(kPath, response); }
    void serve(const QList<FakeResponse>& sequence) { service.setRoute(kPath, sequence); }
    void down() { serve(FakeResponse::text(503, "down")); }
    int requests() const { return service.requestCount(kPath); }
    // A missing key gives a null Json, whose size() is 0. Text that is stored but unreadable makes
    // parse throw and so fails the test.
    Json storedList() const {
        const auto t = prefs->getString(QString::fromLatin1(ServerGroupService::kCacheKey));
        return t ? Json::parse(t->toStdString()) : Json();
    }
};

} // namespace

class TestServerGroupService : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // The built-in list as the build gives it: the three user ids, ports and paths; without hosts
    // every entry is left out.
    void builtInDefaults() {
        QCOMPARE(builtInServerGroups().size(), std::size_t(0));
        const QString defaults = build::fallbackServerGroups();
        const Json parsed = Json::parse(defaults.toStdString());
        QCOMPARE(parsed.size(), std::size_t(3));
        QCOMPARE(parsed[0]["uuid"].get<std::string>(), std::string("1f9e2d7c-4a6b-4e8f-9c3d-5b7a2e6f8d41"));
        QCOMPARE(parsed[1]["uuid"].get<std::string>(), std::string("1f9e2d7c-4a6b-4e8f-9c3d-5b7a2e6f8d41"));
        QCOMPARE(parsed[2]["uuid"].get<std::string>(), std::string("7d3c9a1e-2b5f-4c8d-8e6a-3f1b9c7d2a58"));
        QCOMPARE(parsed[0]["path"].get<std::string>(), std::string("/api/data"));
        QCOMPARE(parsed[2]["path"].get<std::string>(), std::string("/"));
        for (const Json& g : parsed)
            QCOMPARE(g["port"].get<int>(), 443);
        QCOMPARE(builtInServerGroups(QStringLiteral("not json")).size(), std::size_t(0));
    }

    void beforeInit() {
        GroupFixture f;
        LogCapture log;
        QVERIFY(f.groups->getGroups().empty());
        QVERIFY(!f.groups->randomGroup());
        QVERIFY(!log.entries().filter(QStringLiteral("ServerGroup 未初始化，返回空数组")).isEmpty());
    }

    // Down with nothing stored: the built-in list, flagged, and stored. The next run, still down:
    // the stored list, not flagged.
    void downThenDownAgain() {
        GroupFixture f;
        f.down();
        await(f.groups->init());
        QCOMPARE(serverNames(f.groups->getGroups()), names({"fallback-1.test", "fallback-3.test"}));
        QVERIFY(f.groups->usingFallback());
        QCOMPARE(f.storedList().size(), std::size_t(2));
        QVERIFY(f.prefs->contains(QString::fromLatin1(ServerGroupService::kLastUpdateKey)));
        QCOMPARE(f.requests(), 2); // two attempts

        f.fresh();
        // The first run stored a time along with the built-in list. Going past the 30-minute limit
        // makes the new run ask, fail and then use the stored copy, rather than accept it as
        // fresh.
        f.clock.advanceMs(31 * 60 * 1000);
        await(f.groups->init());
        QCOMPARE(serverNames(f.groups->getGroups()), names({"fallback-1.test", "fallback-3.test"}));
        // The names are the same as in the first run, but the flag tells where the list came from:
        // read back from the store, the built-in groups are an ordinary stored list.
        QVERIFY(!f.groups->usingFallback());
    }

    // What the service may answer, and what the groups then are ("stored" = the stored copy).
    void bodies_data() {
        QTest::addColumn<QString>("body");
        QTest::addColumn<QStringList>("expected");
        const Json two = Json::array({group("a.test"), group("b.test", "u-2", 8443, "/b")});
        const QString plain = text(two);
        QTest::newRow("plain array") << plain << names({"a.test", "b.test"});
        QTest::newRow("scrambled, one line") << scrambleLine(plain, kKey) << names({"a.test", "b.test"});
        // Split so that both pieces need padding at both stages.
        const QString first = plain.left(7);
        // Neither piece is JSON by itself, so the groups only appear once the decoded lines are
        // joined in order. The first piece is [{"serv, 7 bytes, whose Base64 form ends in two =
        // signs.
        const QString rest = plain.mid(7);
        QTest::newRow("scrambled lines with =") << scrambleLine(first, kKey) + QStringLiteral("\n\n  ") +
                                                       scrambleLine(rest, kKey) + QStringLiteral("\n")
                                                << names({"a.test", "b.test"});
        QTest::newRow("scrambled lines without =")
            << scrambleUnpadded(first) + QStringLiteral("\n") + scrambleUnpadded(rest)
            << names({"a.test", "b.test"});
        // Four elements are bad: a plain number, an object without serverName, an empty serverName
        // and a numeric one. Each is dropped alone, and the two good groups keep their order.
        QTest::newRow("bad elements dropped")
            << text(Json::array({group("a.test"), 7, Json{{"uuid", "no-name"}}, Json{{"serverName", ""}},
                                 Json{{"serverName", 5}}, group("c.test")}))
            << names({"a.test", "c.test"});
        QTest::newRow("object body rejected")
            << text(Json{{"serverName", "x.test"}}) << names({"stored.test"});
        QTest::newRow("empty array is a failure") << QStringLiteral("[]") << names({"stored.test"});
        QTest::newRow("only bad elements") << QStringLiteral("[1, {}]") << names({"stored.test"});
        QTest::newRow("not JSON, not scrambled")
            << QStringLiteral("<html>oops</html>") << names({"stored.test"});
        // The body is refused as a whole: the first line decodes to a mere fragment of the array,
        // and the second is not Base64 at all.
        QTest::newRow("one bad scrambled line")
            << scrambleLine(first, kKey) + QStringLiteral("\n!!!!") << names({"stored.test"});
    }
    void bodies() {
        QFETCH(QString, body);
        QFETCH(QStringList, expected);
        GroupFixture f;
        // Only the list is stored, without a time, so init still asks the service, and this copy
        // shows up when the body is refused.
        f.prefs->setString(QString::fromLatin1(ServerGroupService::kCacheKey),
                           text(Json::array({group("stored.test")})));
        f.serve(FakeResponse::text(200, body.toUtf8()));
        await(f.groups->init());
        QCOMPARE(serverNames(f.groups->getGroups()), expected);
        QVERIFY(!f.groups->usingFallback());
        // A good download must also replace the stored copy. For the refused rows this check would
        // only read back what the test stored itself.
        if (expected != names({"stored.test"}))
            QCOMPARE(serverNames(f.groups->loadCache()), expected);
        // Other keys of a group stay in the map.
        if (expected.first() == QStringLiteral("a.test"))
            QCOMPARE(f.groups->getGroups()[0]["uuid"].get<std::string>(), std::string("u-1"));
    }

    // The request carries the half-hour bucket of the local time.
    void requestCarriesTimeBucket() {
        GroupFixture f;
        f.serve(FakeResponse::text(200, text(Json::array({group("a.test")})).toUtf8()));
        await(f.groups->init());
        // 10:47:12 is rounded down to 10:30 and written as year, month, day, hour and minute
        // without separators.
        QCOMPARE(f.service.requests(kPath).at(0).query, QStringLiteral("t=202603011030"));
    }

    // Within 30 minutes a second init asks nothing; after 30 minutes of the clock it asks once.
    void memoryExpiry() {
        GroupFixture f;
        f.serve(FakeResponse::text(200, text(Json::array({group("a.test")})).toUtf8()));
        await(f.groups->init());
        f.clock.advanceMs(29 * 60 * 1000);
        LogCapture log;
        await(f.groups->init());
        QCOMPARE(f.requests(), 1);
        QVERIFY(!log.entries().filter(QStringLiteral("使用有效缓存，跳过更新")).isEmpty());
        // 29 plus 2 makes 31 minutes since the download. Expiry is checked before the next init,
        // because that init renews the time.
        f.clock.advanceMs(2 * 60 * 1000);
        QVERIFY(f.groups->isCacheExpired());
        await(f.groups->init());
        QCOMPARE(f.requests(), 2);
    }

    // The stored time decides the expiry of a new run; a time in the future counts as expired.
    void storedTime_data() {
        QTest::addColumn<qint64>("ageMs"); // negative: in the future
        QTest::addColumn<bool>("expired");
        QTest::newRow("10 minutes old") << qint64(10 * 60 * 1000) << false;
        QTest::newRow("31 minutes old") << qint64(31 * 60 * 1000) << true;
        QTest::newRow("an hour ahead") << qint64(-60 * 60 * 1000) << true;
    }
    void storedTime() {
        QFETCH(qint64, ageMs);
        QFETCH(bool, expired);
        GroupFixture f;
        // The service was built before this write, so isCacheExpired() has to take the time from
        // the store without an init. A negative age moves the time forward: minus one hour at
        // 10:47:12 stores 11:47:12.
        f.prefs->setString(QString::fromLatin1(ServerGroupService::kLastUpdateKey),
                           f.clock.now().addMSecs(-ageMs).toString(Qt::ISODateWithMs));
        QCOMPARE(f.groups->isCacheExpired(), expired);
    }

    // A stored copy whose time lies ahead is used, but does not stop the next init from asking.
    void storedCopyFromTheFuture() {
        GroupFixture f;
        f.prefs->setString(QString::fromLatin1(ServerGroupService::kCacheKey),
                           text(Json::array({group("stored.test")})));
        f.prefs->setString(QString::fromLatin1(ServerGroupService::kLastUpdateKey),
                           f.clock.now().addDays(2).toString(Qt::ISODateWithMs));
        f.down();
        await(f.groups->init());
        QCOMPARE(serverNames(f.groups->getGroups()), names({"stored.test"}));
        // The clock has not moved since the failed init, so reaching new.test shows that neither
        // the time two days ahead nor the failed attempt passes for a fresh download.
        f.serve(FakeResponse::text(200, text(Json::array({group("new.test")})).toUtf8()));
        await(f.groups->init());
        QCOMPARE(serverNames(f.groups->getGroups()), names({"new.test"}));
    }

    // Two inits at once share one request; the second attempt comes 2 s after the first.
    void concurrentInitsAndRetry() {
        GroupFixture f;
        f.serve(QList<FakeResponse>{FakeResponse::text(500, "busy"),
                                    FakeResponse::text(200, text(Json::array({group("a.test")})).toUtf8())});
        QSignalSpy finished(f.groups.get(), &ServerGroupService::initFinished);
        // Both calls are made before either is awaited. QCoro tasks start running when called, so
        // the second init finds the first one under way.
        auto first = f.groups->init();
        auto second = f.groups->init();
        await(std::move(second));
        await(std::move(first));
        QCOMPARE(finished.count(), 1);
        // These are the two attempts of one init. Had the inits run apart, a third request would
        // have followed, since one of them would get the 500 and still have to try again.
        QCOMPARE(f.requests(), 2);
        const auto reqs = f.service.requests(kPath);
        QVERIFY2(reqs[1].atMs - reqs[0].atMs >= 1900,
                 qPrintable(QString::number(reqs[1].atMs - reqs[0].atMs)));
        QCOMPARE(serverNames(f.groups->getGroups()), names({"a.test"}));
    }

    // The random pick uses the injected source over the loaded list.
    void randomGroupUsesItsSource() {
        GroupFixture f;
        std::size_t asked = 0;
        // This has to come before init, since fresh() drops any loaded list. The source gets the
        // number of groups and returns an index below it: 3 gives 2, the last group.
        f.fresh([&asked](std::size_t count) {
            asked = count;
            return count - 1;
        });
        f.serve(FakeResponse::text(
            200, text(Json::array({group("a.test"), group("b.test"), group("c.test")})).toUtf8()));
        await(f.groups->init());
        QCOMPARE(QString::fromStdString(f.groups->randomGroup()->at("serverName").get<std::string>()),
                 QStringLiteral("c.test"));
        QCOMPARE(asked, std::size_t(3));
    }

    // The engine's choice over the loaded list: two downloaded groups are tested on their usage
    // hosts and the one with more remaining wins; the built-in list is picked at random untested.
    void groupChoiceOverLoadedList() {
        GroupFixture f;
        auto cert = f.ca.issue(QStringLiteral("localhost"));
        QVERIFY(cert);
        FakeService low;
        FakeService high;
        QVERIFY(low.startHttps(cert->certificate, cert->key));
        QVERIFY(high.startHttps(cert->certificate, cert->key));
        low.setRoute(QStringLiteral("/getusage"),
                     FakeResponse::text(200, R"({"success": true, "data": {"remaining": 800}})"));
        high.setRoute(QStringLiteral("/getusage"),
                      FakeResponse::text(200, R"({"success": true, "data": {"remaining": 5000}})"));
        // The port is part of serverName because both hosts share one address, and only the port
        // tells their usage requests apart. The port field of the groups stays at 443.
        const std::string lowName = QStringLiteral("127.0.0.1:%1").arg(low.httpsPort()).toStdString();
        const std::string highName = QStringLiteral("127.0.0.1:%1").arg(high.httpsPort()).toStdString();
        // The group with less remaining stands first, so a chooser that simply took the first
        // entry would fail here.
        f.serve(FakeResponse::text(
            200, text(Json::array({group(lowName.c_str(), "user-0"), group(highName.c_str(), "user-1")}))
                     .toUtf8()));
        await(f.groups->init());
        auto network = makeCoreNetwork(*f.http);
        ServerGroupChooser chooser(*network, f.clock);
        // The chooser gets a plain pointer and the fixture keeps the ownership, so fresh() must
        // not replace groups while the chooser is in use.
        chooser.setSource(f.groups.get());
        const GroupTarget target = await(chooser.decide(QStringLiteral("node"), 443));
        QCOMPARE(target.serverName, QString::fromStdString(highName));
        QCOMPARE(target.userId.value_or(QString()), QStringLiteral("user-1"));
        QCOMPARE(low.requestCount(QStringLiteral("/getusage")), 1);
        QCOMPARE(high.requestCount(QStringLiteral("/getusage")), 1);

        // A new run with the service down and nothing stored: the built-in list, chosen untested.
        GroupFixture g;
        g.fresh([](std::size_t) { return std::size_t(1); });
        g.down();
        await(g.groups->init());
        QVERIFY(g.groups->usingFallback());
        ServerGroupChooser fallbackChooser(*network, g.clock);
        fallbackChooser.setSource(g.groups.get());
        const GroupTarget picked = await(fallbackChooser.decide(QStringLiteral("node"), 443));
        QCOMPARE(picked.serverName, QStringLiteral("fallback-3.test"));
    }
};

// Runs the tests under a QCoreApplication, which gives them an event loop without a display. The
// moc include below is needed because the Q_OBJECT class is defined in a .cpp file.
QTEST_GUILESS_MAIN(TestServerGroupService)
#include "tst_server_group_service.moc"
