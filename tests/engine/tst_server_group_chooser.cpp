// Choice of a server group by remaining quota, against usage hosts played by fake HTTPS services
// (one per group) on a manual clock.
#include "support/await.h"
#include "support/log_capture.h"
#include "core/app_logger.h"
#include "core/http_service.h"
#include "engine/connection_error.h"
#include "engine/core_network.h"
#include "engine/server_group_chooser.h"
#include "support/engine_test_support.h"
#include "platform/clock.h"
#include "support/fake_service/fake_service.h"
#include "support/test_ca/test_ca.h"

#include <QTest>
#include <memory>
#include <qcoro/qcorotask.h>

using namespace tarnix;
using namespace tarnix::testkit;

namespace {

// Each test describes a set of hosts, lets makeGroups start them and fill the group source the
// chooser reads, runs one or more decisions through decide, then compares the chosen index, the
// requests each host received and the failure cache. Position ties it together: host i, group i,
// "user-i" and "/pi" belong to each other. Cache ages follow the manual clock, which moves only
// when a test advances it, while the usage timeout runs in real time. init gives every test and
// table row a chooser with empty caches, and some tests call it again halfway.
constexpr qint64 minute = 60 * 1000;

// How one group's host answers "/getusage".
struct Host {
    // remaining and noUuid send the same kind of quota answer and differ only in the group entry.
    // slow and refused ignore the answer field.
    enum Kind { remaining, text, slow, refused, noUuid } kind = remaining;
    QString answer; // remaining: the JSON value of "remaining"; text: the whole body
};
// The text goes into the JSON without added quotes, so quota("800") sends a number and
// quota("\"1200\"") sends a string.
Host quota(const char* v) {
    return {Host::remaining, QString::fromLatin1(v)};
}
Host body(const char* b) {
    return {Host::text, QString::fromLatin1(b)};
}

// Turns a ConnectionError into a value, so a test can compare either result: a target with an
// empty code, or no target with the error's text as the code. Other exceptions pass through to the
// caller. The chooser is held by reference and must outlive the task.
QCoro::Task<std::pair<std::optional<GroupTarget>, QString>> decide(ServerGroupChooser& c) {
    try {
        co_return std::pair{std::optional<GroupTarget>(co_await c.decide(QStringLiteral("node"), 443)),
                            QString()};
    } catch (const ConnectionError& e) {
        co_return std::pair{std::optional<GroupTarget>(), QString::fromUtf8(e.what())};
    }
}

} // namespace

// Host lists travel through Qt's metatype system as a test data column. The macro has to stand
// outside any namespace.
Q_DECLARE_METATYPE(QList<Host>)

class TestGroupChoice : public QObject {
    Q_OBJECT

    std::unique_ptr<TestCa> m_ca;
    std::optional<TestCa::Issued> m_cert;
    // Kept in the same order as m_groups.groups; setQuota, hits and chosenHost depend on that.
    std::vector<std::unique_ptr<FakeService>> m_hosts;
    // The network is built on this service and the chooser on the network, clock and groups.
    // Members are destroyed in reverse order, so each user goes before what it uses.
    std::unique_ptr<HttpService> m_http;
    std::unique_ptr<CoreNetwork> m_network;
    // init does not set it back, so time runs on from one test to the next. The tests therefore
    // rely on differences only, never on an absolute time.
    platform::ManualClock m_clock;
    StaticGroups m_groups;
    std::unique_ptr<ServerGroupChooser> m_chooser;

    // Groups whose hosts answer as given; group i has serverName "127.0.0.1:<port i>", uuid "user-i".
    void makeGroups(const QList<Host>& hosts) {
        // New hosts start with a request count of zero. The chooser's caches are not touched here;
        // a test that needs them empty as well calls init first.
        m_hosts.clear();
        m_groups.groups.clear();
        for (int i = 0; i < hosts.size(); ++i) {
            auto svc = std::make_unique<FakeService>();
            QVERIFY(svc->startHttps(m_cert->certificate, m_cert->key));
            const Host& h = hosts[i];
            switch (h.kind) {
            case Host::remaining:
            case Host::noUuid:
                svc->setRoute(QStringLiteral("/getusage"),
                              FakeResponse::text(
                                  200, (QStringLiteral("{\"success\": true, \"data\": {\"remaining\": ") +
                                        h.answer + QStringLiteral("}}"))
                                           .toUtf8()));
                break;
            case Host::text:
                svc->setRoute(QStringLiteral("/getusage"), FakeResponse::text(200, h.answer.toUtf8()));
                break;
            // The late answer promises 9999, more than the other host in its row, so the slow
            // group would win if the chooser waited for it.
            case Host::slow:
                svc->setRoute(QStringLiteral("/getusage"),
                              FakeResponse::delayed(
                                  10000, FakeResponse::text(
                                             200, "{\"success\": true, \"data\": {\"remaining\": 9999}}")));
                break;
            case Host::refused:
                svc->setRoute(QStringLiteral("/getusage"), FakeResponse::text(500, "down"));
                break;
            }
            // The port is part of serverName because each host gets its own. The entry has no
            // separate port, so a target falls back to the 443 that decide passes in.
            Json group{{"serverName", QStringLiteral("127.0.0.1:%1").arg(svc->httpsPort()).toStdString()}};
            if (h.kind != Host::noUuid)
                group["uuid"] = "user-" + std::to_string(i);
            group["path"] = "/p" + std::to_string(i);
            m_groups.groups.push_back(group);
            m_hosts.push_back(std::move(svc));
        }
    }
    // Replaces only the answer; the host's request count carries on. A test can thus change a
    // quota and still tell a cached choice from a new query.
    void setQuota(int i, const char* remaining) {
        m_hosts[i]->setRoute(
            QStringLiteral("/getusage"),
            FakeResponse::text(200, QByteArray("{\"success\": true, \"data\": {\"remaining\": ") + remaining +
                                        "}}"));
    }
    // Counts requests received, whatever became of them: a host that refuses or answers too late
    // counts as asked.
    int hits(int i) const { return m_hosts[i]->requestCount(QStringLiteral("/getusage")); }
    // Finds the group by serverName, which the port makes unique. The index comes back as text so
    // that it fits the same table column as a failure code.
    QString chosenHost(const GroupTarget& t) const {
        for (std::size_t i = 0; i < m_groups.groups.size(); ++i)
            if (m_groups.groups[i]["serverName"] == t.serverName.toStdString())
                return QString::number(i);
        return QStringLiteral("none");
    }

private Q_SLOTS:
    void initTestCase() {
        m_ca = std::make_unique<TestCa>();
        QVERIFY2(m_ca->isValid(), qPrintable(m_ca->errorString()));
        m_cert = m_ca->issue(QStringLiteral("localhost"));
        QVERIFY(m_cert);
        m_http = std::make_unique<HttpService>();
        // The hosts' certificate comes from the test's own authority. Without this trust the HTTPS
        // requests would fail and working groups would look like failed ones.
        m_http->addTrustedCertificates({m_ca->caCertificate()});
        m_network = makeCoreNetwork(*m_http);
    }
    // Qt Test runs this before each test function and each data row. A new chooser means no
    // remembered best group and no failures left from an earlier case.
    void init() {
        ServerGroupChooser::Timings t;
        t.usageTimeout = std::chrono::milliseconds(4000); // the slow host answers after 10 s
        m_chooser = std::make_unique<ServerGroupChooser>(*m_network, m_clock, t);
        m_chooser->setSource(&m_groups);
        m_groups.fallback = false;
        m_groups.randomCalls = 0;
    }

    void decisionTable_data() {
        QTest::addColumn<QList<Host>>("hosts");
        QTest::addColumn<QString>("chosen");   // index of the chosen group, or the failure code
        QTest::addColumn<QList<int>>("asked"); // groups whose host got a request
        QTest::addColumn<int>("failed");       // groups now in the failure cache
        QTest::newRow("largest remaining")
            << QList<Host>{quota("800"), quota("5000")} << "1" << QList<int>{0, 1} << 0;
        QTest::newRow("equal remaining takes the earlier")
            << QList<Host>{quota("900"), quota("900")} << "0" << QList<int>{0, 1} << 0;
        // The 299 host answers correctly, yet its group still goes into the failure cache: too
        // little quota is treated like a failed query, hence one failure.
        QTest::newRow("299 is exhausted, 300 is usable")
            << QList<Host>{quota("299"), quota("300")} << "1" << QList<int>{0, 1} << 1;
        // Both forms are accepted, since neither group ends up as failed, and 1500.9 beats 1200.
        QTest::newRow("numeric text and real remaining")
            << QList<Host>{quota("\"1200\""), quota("1500.9")} << "1" << QList<int>{0, 1} << 0;
        QTest::newRow("failing host is skipped")
            << QList<Host>{{Host::refused, {}}, quota("400")} << "1" << QList<int>{0, 1} << 1;
        QTest::newRow("slow host is skipped")
            << QList<Host>{{Host::slow, {}}, quota("400")} << "1" << QList<int>{0, 1} << 1;
        // Four ways to be unusable: no JSON, success false, no remaining value, and an array
        // instead of an object. The second offers 9000, more than the winner's 700, so success
        // must be checked before the quota.
        QTest::newRow("malformed answers are skipped")
            << QList<Host>{body("not json"), body("{\"success\": false, \"data\": {\"remaining\": 9000}}"),
                           body("{\"success\": true, \"data\": {}}"), body("[1, 2]"), quota("700")}
            << "4" << QList<int>{0, 1, 2, 3, 4} << 4;
        // The host would offer 9000, but without an id no request is made. The group is still
        // recorded as failed, so failed is 1 although only group 1 was asked.
        QTest::newRow("group without user id is not asked")
            << QList<Host>{{Host::noUuid, QStringLiteral("9000")}, quota("500")} << "1" << QList<int>{1} << 1;
        QTest::newRow("none usable") << QList<Host>{quota("10"), {Host::refused, {}}, body("")}
                                     << "REMOTE_UNREACHABLE" << QList<int>{0, 1, 2} << 3;
    }
    void decisionTable() {
        QFETCH(QList<Host>, hosts);
        QFETCH(QString, chosen);
        QFETCH(QList<int>, asked);
        QFETCH(int, failed);
        makeGroups(hosts);
        auto [target, code] = testkit::await(decide(*m_chooser));
        // One comparison covers both outcomes: the index when there is a target, the error code
        // when there is none.
        QCOMPARE(target ? chosenHost(*target) : code, chosen);
        for (int i = 0; i < hosts.size(); ++i)
            QCOMPARE(hits(i) > 0, asked.contains(i));
        if (target) {
            QCOMPARE(*target->userId, QStringLiteral("user-") + chosen);
            QCOMPARE(*target->path, QStringLiteral("/p") + chosen);
            QCOMPARE(target->port, 443); // the group gives none
        }
        // Every group that was not usable is in the failure cache; usable ones are not.
        QCOMPARE(m_chooser->failures().size(), std::size_t(failed));
    }

    // Batches of five: with a usable group in the first batch, the other seven are never asked.
    void batchesStopAtTheFirstUsable() {
        QList<Host> hosts;
        // Index 3 lies in the first batch (0 to 4) and index 7 in the second (5 to 9). The 90000
        // there must lose to 1000, because a later batch is not looked at once an earlier one has
        // a usable group.
        for (int i = 0; i < 12; ++i)
            hosts << (i == 3 ? quota("1000") : i == 7 ? quota("90000") : quota("5"));
        makeGroups(hosts);
        testkit::LogCapture capture;
        auto [target, code] = testkit::await(decide(*m_chooser));
        const QStringList log = capture.entries();
        QVERIFY(target);
        QCOMPARE(chosenHost(*target), QStringLiteral("3"));
        // The whole first batch is asked, index 4 included, even though index 3 is usable.
        for (int i = 0; i < 12; ++i)
            QCOMPARE(hits(i), i < 5 ? 1 : 0);
        QVERIFY(log.contains(QStringLiteral("INFO [V2RayService] 测试第 1/3 批服务器 (5 个)")));

        // Nothing usable in the first batch: the second one is asked, the third is not.
        init();
        // The first usable quota, 600, is at index 7 in the second batch. The 9999 entries at 10
        // and 11 form the third batch and would win if it were asked.
        makeGroups(QList<Host>{quota("1"), quota("1"), quota("1"), quota("1"), quota("1"), quota("1"),
                               quota("1"), quota("600"), quota("1"), quota("1"), quota("9999"),
                               quota("9999")});
        auto [second, code2] = testkit::await(decide(*m_chooser));
        QVERIFY(second);
        QCOMPARE(chosenHost(*second), QStringLiteral("7"));
        QCOMPARE(hits(10), 0);
    }

    // The chosen group is reused for ten minutes without a request, even if its quota dropped.
    void bestGroupIsCachedTenMinutes() {
        makeGroups({quota("800"), quota("5000")});
        auto [first, c1] = testkit::await(decide(*m_chooser));
        QCOMPARE(chosenHost(*first), QStringLiteral("1"));
        setQuota(1, "0");
        // One millisecond short of the limit, at 599,999 ms, the choice still holds. The two
        // further milliseconds below bring the age to 600,001 and end it.
        m_clock.advanceMs(10 * minute - 1);
        auto [again, c2] = testkit::await(decide(*m_chooser));
        QCOMPARE(chosenHost(*again), QStringLiteral("1"));
        QCOMPARE(hits(0) + hits(1), 2);
        m_clock.advanceMs(2);
        auto [later, c3] = testkit::await(decide(*m_chooser));
        // Both hosts are asked again, and group 1 now reports 0, so group 0 wins with 800. The
        // total of requests goes from 2 to 4.
        QCOMPARE(chosenHost(*later), QStringLiteral("0"));
        QCOMPARE(hits(0) + hits(1), 4);
    }

    // A failed group stays out for an hour (the hour itself included), then is asked again; when
    // every group is out, the failure cache is emptied and all are asked.
    void failedGroupsStayOutAnHour() {
        makeGroups({{Host::refused, {}}, quota("400")});
        auto [t1, c1] = testkit::await(decide(*m_chooser));
        QCOMPARE(chosenHost(*t1), QStringLiteral("1"));
        QCOMPARE(hits(0), 1);
        // Host 0 now works and offers 9000 against 400, so from here on only the failure cache can
        // keep it from being chosen.
        m_hosts[0]->setRoute(QStringLiteral("/getusage"),
                             FakeResponse::text(200, "{\"success\": true, \"data\": {\"remaining\": 9000}}"));
        // Without this the next decision would return the remembered group and never consult the
        // failure cache. It is repeated before each later decision for the same reason.
        m_chooser->clearBestGroup();
        m_clock.advanceMs(59 * minute);
        auto [t2, c2] = testkit::await(decide(*m_chooser));
        QCOMPARE(chosenHost(*t2), QStringLiteral("1"));
        QCOMPARE(hits(0), 1);
        m_chooser->clearBestGroup();
        m_clock.advanceMs(1 * minute);
        auto [t3, c3] = testkit::await(decide(*m_chooser));
        QCOMPARE(chosenHost(*t3), QStringLiteral("1")); // exactly one hour: still out
        m_chooser->clearBestGroup();
        m_clock.advanceMs(1000);
        auto [t4, c4] = testkit::await(decide(*m_chooser));
        QCOMPARE(chosenHost(*t4), QStringLiteral("0"));
        QCOMPARE(hits(0), 2);

        init();
        makeGroups({{Host::refused, {}}, {Host::refused, {}}});
        QCOMPARE(testkit::await(decide(*m_chooser)).second, QStringLiteral("REMOTE_UNREACHABLE"));
        QCOMPARE(m_chooser->failures().size(), std::size_t(2));
        // The clock stands still, so both failures are fresh. Group 0 can only be chosen because
        // the cache is emptied when no group is left, and host 1, still refusing, gets its second
        // request too.
        setQuota(0, "350");
        auto [t5, c5] = testkit::await(decide(*m_chooser));
        QVERIFY(t5);
        QCOMPARE(chosenHost(*t5), QStringLiteral("0"));
        QCOMPARE(hits(1), 2);
    }

    void failureCacheKeys() {
        NodeFailureCache cache(m_clock);
        // A missing or empty host is not recorded, even with a user id.
        cache.markNodeFailed(std::nullopt, QStringLiteral("u"));
        cache.markNodeFailed(QString(), QStringLiteral("u"));
        QCOMPARE(cache.size(), std::size_t(0));
        // The cache holds 50 entries, so the 51st pushes one out. Advancing a millisecond per
        // entry gives each its own age and makes h0 clearly the oldest.
        for (int i = 0; i < 51; ++i) {
            cache.markNodeFailed(QStringLiteral("h%1").arg(i), std::nullopt);
            m_clock.advanceMs(1);
        }
        QCOMPARE(cache.size(), std::size_t(50));
        QVERIFY(!cache.isNodeRecentlyFailed(QStringLiteral("h0"), std::nullopt)); // evicted
        QVERIFY(cache.isNodeRecentlyFailed(QStringLiteral("h1"), std::nullopt));
        // A key with a user id differs from the bare host; marking again makes it the newest.
        QVERIFY(!cache.isNodeRecentlyFailed(QStringLiteral("h1"), QStringLiteral("u")));
        // The cache is full with h1 to h50. Marking h1 again renews it without adding an entry, so
        // the new key x pushes out h2.
        cache.markNodeFailed(QStringLiteral("h1"), std::nullopt);
        cache.markNodeFailed(QStringLiteral("x"), QStringLiteral("u"));
        QVERIFY(cache.isNodeRecentlyFailed(QStringLiteral("h1"), std::nullopt));
        QVERIFY(!cache.isNodeRecentlyFailed(QStringLiteral("h2"), std::nullopt)); // oldest went
        QVERIFY(cache.isNodeRecentlyFailed(QStringLiteral("x"), QStringLiteral("u")));
    }

    // One group, or the built-in fallback list: taken without any request. No groups: the defaults.
    void noChoiceMakesNoRequest() {
        // A quota of 1 is far below the usable 300, yet the group is taken, because a single group
        // is not checked at all.
        makeGroups({quota("1")});
        auto [one, c1] = testkit::await(decide(*m_chooser));
        QCOMPARE(chosenHost(*one), QStringLiteral("0"));
        QCOMPARE(hits(0), 0);

        makeGroups({quota("1"), quota("1"), quota("1")});
        m_groups.fallback = true;
        auto [fallback, c2] = testkit::await(decide(*m_chooser));
        QCOMPARE(chosenHost(*fallback), QStringLiteral("2"));
        // The pick comes from the group source, not from quotas, which would have ruled out all
        // three.
        QCOMPARE(m_groups.randomCalls, 1);
        QCOMPARE(hits(0) + hits(1) + hits(2), 0);

        m_groups.groups.clear();
        auto [none, c3] = testkit::await(decide(*m_chooser));
        QVERIFY(none && none->noGroups);
        // With no groups the target keeps the host name that decide passed in and carries no user
        // id.
        QCOMPARE(none->serverName, QStringLiteral("node"));
        QVERIFY(!none->userId);
    }

    // A user id of eight characters or fewer neither fails the test nor reaches the log.
    void shortUserIdIsLogged() {
        makeGroups({quota("1000"), quota("1")});
        // The ids are changed in the source after the hosts are up, which works because the
        // chooser reads the groups at decision time. Group 1 has too little quota but is still
        // asked, so its id is logged as well.
        m_groups.groups[0]["uuid"] = "abc";
        m_groups.groups[1]["uuid"] = "0123456789abcdef";
        testkit::LogCapture capture;
        auto [target, code] = testkit::await(decide(*m_chooser));
        const QStringList log = capture.entries();
        QVERIFY(target);
        QCOMPARE(chosenHost(*target), QStringLiteral("0"));
        QCOMPARE(*target->userId, QStringLiteral("abc"));
        QVERIFY(log.contains(QStringLiteral("INFO [V2RayService] 使用服务器群组UUID: ***")));
        QVERIFY(std::none_of(log.begin(), log.end(),
                             [](const QString& l) { return l.contains(QStringLiteral("abc")); }));
        // A long one shows only its first eight characters.
        QVERIFY(log.contains(
            QStringLiteral("INFO [V2RayService] [%1] uuid: 01234567...")
                .arg(QString::fromStdString(m_groups.groups[1]["serverName"].get<std::string>()))));
        // Looks for the first nine characters in every line, so no other message may show more
        // than eight.
        QVERIFY(std::none_of(log.begin(), log.end(),
                             [](const QString& l) { return l.contains(QStringLiteral("012345678")); }));
    }
};

QTEST_GUILESS_MAIN(TestGroupChoice)
#include "tst_server_group_chooser.moc"
