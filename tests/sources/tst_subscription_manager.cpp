/*
 * Checks a SubscriptionManager from end to end: how it stores subscription records, downloads a
 * body, turns its links into nodes of one shared pool, refreshes the built-in subscription and
 * runs the timed updates. Apart from the plain URL check, a test builds its own fixture, seeds
 * preferences and fake service routes, calls the manager through await and then reads records and
 * pool back from the preferences. Seeding has to come before the call, since the manager works
 * from what is stored at that moment. The fixture's clock moves by hand, so ids and time stamps
 * are compared exactly, while server delays, retry pauses and timers run in real time.
 */
#include "sources/subscription_manager.h"

#include "core/subscription_ids.h"
#include "nodes/node_config.h"
#include "nodes/share_link_url.h"
#include "sources/subscription_fixture.h"
#include "support/log_capture.h"

#include <QElapsedTimer>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>

using namespace tarnix;
using namespace tarnix::testkit;
using Json = nlohmann::ordered_json;

namespace {

// A missing key or a value of another type gives a null string rather than an exception, so a
// badly written node shows up as a failed comparison and not as an aborted test.
QString str(const Json& j, const char* key) {
    const auto it = j.find(key);
    return it != j.end() && it->is_string() ? QString::fromStdString(it->get<std::string>()) : QString();
}

// A missing key, a non-boolean and a stored false all come out as false. A check with !flag(...)
// therefore doesn't prove that the key was written.
bool flag(const Json& j, const char* key) {
    const auto it = j.find(key);
    return it != j.end() && it->is_boolean() && it->get<bool>();
}

// A result's fields that are set, as one line: a comparison with it says that no other is.
QString shown(const SubscriptionUpdate& r) {
    // Empty texts and zero counts are left out by the two helpers below, so a refusal reads as
    // "failure error=disabled message=..." and a stray count would change the line and fail the
    // comparison.
    QStringList parts{r.success ? QStringLiteral("success") : QStringLiteral("failure")};
    const auto add = [&parts](const char* name, const QString& value) {
        if (!value.isEmpty())
            parts << QString::fromLatin1(name) + QLatin1Char('=') + value;
    };
    // Goes through add once the zero is ruled out, because the text "0" is not empty and add alone
    // would print it.
    const auto count = [&add](const char* name, qsizetype n) {
        if (n != 0)
            add(name, QString::number(n));
    };
    if (r.skipped)
        parts << QStringLiteral("skipped");
    add("error", r.error);
    add("message", r.message);
    add("reason", r.reason);
    // The status is optional, so its presence decides and not its value: a status of 0 that was
    // set would still be printed, unlike a count of 0.
    if (r.status)
        add("status", QString::number(*r.status));
    // The size of the node list and nodeCount are printed apart, since they are separate fields
    // and a result could carry one without the other.
    count("nodes", qsizetype(r.nodes.size()));
    count("nodeCount", r.nodeCount);
    count("totalCount", r.totalCount);
    count("filtered", r.filtered);
    count("failed", r.failed);
    count("leftOut", r.leftOut);
    return parts.join(QLatin1Char(' '));
}

// The record is shown by its id alone, and the update's own line is nested in brackets, so its
// success or error can't be mistaken for that of the change.
QString shown(const SubscriptionChange& r) {
    QStringList parts{r.success ? QStringLiteral("success") : QStringLiteral("failure")};
    if (!r.error.isEmpty())
        parts << QStringLiteral("error=") + r.error;
    if (!r.message.isEmpty())
        parts << QStringLiteral("message=") + r.message;
    if (r.subscription)
        parts << QStringLiteral("subscription=") + r.subscription->id;
    if (r.update)
        parts << QStringLiteral("update=(") + shown(*r.update) + QLatin1Char(')');
    return parts.join(QLatin1Char(' '));
}

// Made a QString once because the tests compare it with QString values and put it into records as
// an id.
const QString kBuiltIn = QString::fromLatin1(kBuiltInSubscriptionId);

// Scrambles one line with the key the app uses for content, which lets a test mix scrambled and
// plain lines in one body.
QString scrambled(const QString& link) {
    return scrambleLine(link, kContentKey);
}

// Holds just enough for the pool to tell nodes apart and to know their subscription. The tests
// that seed such nodes look at ids, counts and order and never at a configuration.
Json poolNode(const QString& id, const QString& subscriptionId) {
    Json n = Json::object();
    n["id"] = id.toStdString();
    n["name"] = "x";
    n["subscriptionId"] = subscriptionId.toStdString();
    return n;
}

} // namespace

// Qt Test runs the private slots as tests, and a slot named with _data fills the rows for the slot
// of the same name without that ending. A failing QCOMPARE or QVERIFY returns from the function at
// once, so later lines may rely on the earlier checks, as when a record is indexed after its
// list's size was compared.
class TestSubscriptionManager : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // ---- records ------------------------------------------------------------------------------

    void urlAcceptance_data() {
        QTest::addColumn<QString>("url");
        QTest::addColumn<bool>("allowInsecure");
        QTest::addColumn<bool>("accepted");
        // The refused ftp, junk and empty rows pass true for allowInsecure, so that the refusal
        // can't be put down to the flag: it opens http and nothing else. The last row shows that
        // https alone isn't enough without a host.
        QTest::newRow("https") << QStringLiteral("https://h.example/s") << false << true;
        QTest::newRow("HTTPS in capitals") << QStringLiteral("HTTPS://h.example/s") << false << true;
        QTest::newRow("http refused") << QStringLiteral("http://h.example/s") << false << false;
        QTest::newRow("http allowed") << QStringLiteral("http://h.example/s") << true << true;
        QTest::newRow("ftp") << QStringLiteral("ftp://h.example/s") << true << false;
        QTest::newRow("junk") << QStringLiteral("no url at all") << true << false;
        QTest::newRow("empty") << QString() << true << false;
        QTest::newRow("https without host") << QStringLiteral("https://") << false << false;
    }
    void urlAcceptance() {
        QFETCH(QString, url);
        QFETCH(bool, allowInsecure);
        QFETCH(bool, accepted);
        QCOMPARE(SubscriptionManager::isAllowedSubscriptionUrl(url, allowInsecure), accepted);
    }

    // Walks one URL through refusal, adding, adding again and adding in another case. The route
    // must exist before the first successful add, because adding also runs the record's first
    // update and that result is checked here.
    void addRefusesBadAndDuplicateUrls() {
        SubscriptionFixture f;
        f.service.setRoute(QStringLiteral("/s.txt"),
                           FakeResponse::text(200, f.acceptingLinks(1).join(u'\n').toUtf8()));
        const SubscriptionChange refused = await(
            f.manager->addSubscription(QStringLiteral("http://h.example/s"), QStringLiteral("r"), false));
        QCOMPARE(shown(refused), QStringLiteral("failure error=invalid_url message=Invalid or insecure "
                                                "subscription URL"));
        // Null, and not an empty array, means that the refused add didn't write the record list at
        // all.
        QVERIFY(f.records().is_null());

        const QString url = f.url(QStringLiteral("/s.txt"));
        const SubscriptionChange added = await(f.manager->addSubscription(url, QStringLiteral("r"), false));
        QVERIFY2(added.success, qPrintable(shown(added)));
        QVERIFY(added.subscription && added.update);
        // The id is "sub_" followed by the clock's milliseconds. The comparison is exact because
        // the fixture's clock stands still unless a test moves it.
        QCOMPARE(added.subscription->id, QStringLiteral("sub_") + QString::number(f.clock.nowMs()));
        QVERIFY(added.update->success);
        QCOMPARE(added.update->nodeCount, 1);

        const SubscriptionChange duplicate =
            await(f.manager->addSubscription(url, QStringLiteral("r"), false));
        QCOMPARE(shown(duplicate),
                 QStringLiteral("failure error=duplicate message=Subscription already exists"));
        // Only the exact text is a duplicate.
        f.clock.advanceMs(1);
        // The clock was moved by one millisecond first, since the id is made from it and two
        // records added at the same moment would ask for the same id. Upper case changes the path
        // too, so success here speaks for the stored record and not for its first download.
        const SubscriptionChange otherCase =
            await(f.manager->addSubscription(url.toUpper(), QStringLiteral("r"), false));
        QVERIFY(otherCase.success);
        QCOMPARE(f.records().size(), std::size_t(2));
        // The first record keeps its count of 1, so adding the second one rewrote the list without
        // losing what the first update had stored.
        QCOMPARE(f.records()[0]["nodeCount"].get<int>(), 1);
    }

    // Success of the change and success of the update are two answers: the record is stored and
    // added.success is true, while the 404 is told in added.update.
    void addKeepsTheRecordWhenItsFirstUpdateFails() {
        SubscriptionFixture f;
        f.service.setRoute(QStringLiteral("/gone.txt"), FakeResponse::text(404));
        const SubscriptionChange added =
            await(f.manager->addSubscription(f.url(QStringLiteral("/gone.txt")), QStringLiteral("r"), false));
        QVERIFY(added.success);
        QVERIFY(added.update);
        QCOMPARE(added.update->error, QStringLiteral("download_failed"));
        QCOMPARE(f.records().size(), std::size_t(1));
        // The update time is written although the download failed, which is what later holds off a
        // repeated update within the two-minute guard.
        QVERIFY(f.records()[0]["lastUpdated"].is_string());
    }

    // Covers three deletions: the built-in record is refused, a user's record goes together with
    // its pool nodes, and an unknown id answers true while changing nothing.
    void deleteRefusesTheBuiltInAndRemovesPoolNodes() {
        SubscriptionFixture f;
        Json list = Json::array();
        Json builtIn = SubscriptionFixture::record(kBuiltIn, QStringLiteral("https://h/subnodes.txt"));
        builtIn["isBuiltIn"] = true;
        list.push_back(builtIn);
        list.push_back(SubscriptionFixture::record(QStringLiteral("sub_1"), QStringLiteral("https://h/u")));
        f.storeRecords(list);
        // One node for each of the two subscriptions, so that a deletion that cleared too much or
        // too little would show in the ids that remain.
        Json pool = Json::array({poolNode(QStringLiteral("sub_built_in_subscription_a"), kBuiltIn),
                                 poolNode(QStringLiteral("sub_sub_1_b"), QStringLiteral("sub_1"))});
        f.prefs->setString(QString::fromLatin1(SubscriptionManager::kPoolKey),
                           QString::fromStdString(pool.dump()));

        LogCapture capture;
        QVERIFY(!await(f.manager->deleteSubscription(kBuiltIn)));
        // The log text says that deleting the built-in subscription was refused. The capture has
        // to exist before the call, or the entry would be missed.
        QVERIFY(capture.entries().join(u'\n').contains(QStringLiteral("拒绝删除内置订阅")));
        QCOMPARE(f.poolValues("id").size(), 2);

        QVERIFY(await(f.manager->deleteSubscription(QStringLiteral("sub_1"))));
        QCOMPARE(f.records().size(), std::size_t(1));
        QCOMPARE(f.poolValues("id"), QStringList{QStringLiteral("sub_built_in_subscription_a")});
        // An id that isn't stored still answers true: the wanted state, no such record, is already
        // there. The size check after it shows that the other record stayed.
        QVERIFY(await(f.manager->deleteSubscription(QStringLiteral("sub_404"))));
        QCOMPARE(f.records().size(), std::size_t(1));
    }

    void corruptRecordIsSkippedAndItsRawValueKept() {
        SubscriptionFixture f;
        // Three entries: a valid record, an object whose id is a number, and a bare string. One is
        // read and two are skipped, which is why at least two warnings are expected below.
        const QString raw = QStringLiteral("[{\"id\":\"sub_1\",\"remarks\":\"r\",\"url\":\"https://h/"
                                           "u\"},{\"id\":5,\"url\":\"x\"},\"junk\"]");
        f.prefs->setString(QString::fromLatin1(SubscriptionManager::kSubscriptionsKey), raw);
        LogCapture capture;
        const auto list = await(f.manager->loadSubscriptions());
        QCOMPARE(list.size(), std::size_t(1));
        QCOMPARE(list[0].id, QStringLiteral("sub_1"));
        QVERIFY(capture.entries().filter(QStringLiteral("WARN")).size() >= 2);

        // The add is only a way to force a write of the list. Its download may fail with 404,
        // since the record is kept either way.
        f.service.setRoute(QStringLiteral("/b.txt"), FakeResponse::text(404));
        QVERIFY(await(f.manager->addSubscription(f.url(QStringLiteral("/b.txt")), QStringLiteral("b"), false))
                    .success);
        QCOMPARE(f.records().size(), std::size_t(2)); // the good one survived the write
        // Writing back the readable records drops the two broken entries for good, so the raw text
        // must be kept under a key that ends in the clock's milliseconds. The clock hasn't moved
        // since the load, so the key can be worked out here.
        const QString backupKey =
            QStringLiteral("subscriptions_v2ray_backup_") + QString::number(f.clock.nowMs());
        QCOMPARE(f.prefs->getString(backupKey), std::optional<QString>(raw));
    }

    // Unlike the list with single bad entries, neither text parses as JSON. Reading gives empty
    // results instead of an error, and the first write after that would destroy the user's data if
    // the raw text weren't copied first.
    void undecodableStoresAreBackedUpBeforeAnyWrite() {
        SubscriptionFixture f;
        const QString rawRecords = QStringLiteral("{not json");
        const QString rawPool = QStringLiteral("[1,2,");
        f.prefs->setString(QString::fromLatin1(SubscriptionManager::kSubscriptionsKey), rawRecords);
        f.prefs->setString(QString::fromLatin1(SubscriptionManager::kPoolKey), rawPool);
        QVERIFY(await(f.manager->loadSubscriptions()).empty());
        QVERIFY(await(f.manager->getAllSubscriptionNodes()).empty());
        f.service.setRoute(QStringLiteral("/subnodes.txt"),
                           FakeResponse::text(200, f.acceptingLinks(1).join(u'\n').toUtf8()));
        // Writes both stores in one go: the built-in record goes into the list and its one
        // accepted node into the pool, so both backups must exist afterwards.
        await(f.manager->initBuiltInSubscription());
        QCOMPARE(f.records().size(), std::size_t(1));
        QCOMPARE(f.pool().size(), std::size_t(1));
        // Both backup keys share the same ending because the clock stands still during the test.
        // They differ in their prefix, so one can't overwrite the other.
        const QString ms = QString::number(f.clock.nowMs());
        QCOMPARE(f.prefs->getString(QStringLiteral("subscriptions_v2ray_backup_") + ms),
                 std::optional<QString>(rawRecords));
        QCOMPARE(f.prefs->getString(QStringLiteral("all_subscription_nodes_backup_") + ms),
                 std::optional<QString>(rawPool));
    }

    // ---- processing ---------------------------------------------------------------------------

    void builtInNamesRunWithoutGaps() {
        // Ten accepted links with refused ones put in at index 3 and then at index 8 make 12
        // links. If names were numbered by place in the body, the fourth kept node would be PS05;
        // counting kept nodes only gives PS04 and an unbroken run up to PS10.
        SubscriptionFixture f;
        QStringList links = f.acceptingLinks(10);
        links.insert(3, f.refusedLink());
        links.insert(8, f.refusedLink());
        Subscription s;
        s.id = kBuiltIn;
        s.remarks = QStringLiteral("内置订阅");
        s.isBuiltIn = true;
        const SubscriptionUpdate r = await(f.manager->processContent(links.join(u'\n'), s));
        QVERIFY2(r.success, qPrintable(shown(r)));
        QCOMPARE(r.nodeCount, 10);
        QCOMPARE(r.totalCount, 12);
        QCOMPARE(r.filtered, 2);
        QStringList expected;
        // Two digits padded with a zero, in base 10: 1 becomes PS01 and 10 becomes PS10. The pool
        // is compared as a list, so the order of the links is checked along with the names.
        for (int i = 1; i <= 10; ++i)
            expected << QStringLiteral("PS%1").arg(i, 2, 10, QLatin1Char('0'));
        QCOMPARE(f.poolValues("name"), expected);
        for (const auto& n : f.pool()) {
            QVERIFY(flag(n, "isBuiltIn"));
            QCOMPARE(str(n, "subscriptionId"), kBuiltIn);
            // A node id is "sub_", the subscription's id, "_" and the hash of its share link. It
            // depends on nothing that changes between two updates, so the same link gets the same
            // id each time.
            QCOMPARE(str(n, "id"), QStringLiteral("sub_built_in_subscription_") + nodeIdHashOf(n));
            QVERIFY(n["ping"].get<int>() < 999);
        }
        // The subscription import never writes the user's own servers.
        QVERIFY(!f.prefs->contains(QStringLiteral("custom_servers_v2ray")));
    }

    void userNamesComeFromTheRemarks_data() {
        QTest::addColumn<QString>("remarks");
        QTest::addColumn<QStringList>("names");
        // The space and the exclamation mark are removed from the remarks and a two-digit number
        // is added: "My Sub!" gives MySub01. The prefix SB stands in only for remarks that are
        // empty from the start; "!! ?" loses all its characters and leaves the bare numbers 01 and
        // 02.
        QTest::newRow("My Sub!") << QStringLiteral("My Sub!")
                                 << QStringList{QStringLiteral("MySub01"), QStringLiteral("MySub02")};
        QTest::newRow("only removed characters")
            << QStringLiteral("!! ?") << QStringList{QStringLiteral("01"), QStringLiteral("02")};
        QTest::newRow("no remarks") << QString()
                                    << QStringList{QStringLiteral("SB01"), QStringLiteral("SB02")};
    }
    void userNamesComeFromTheRemarks() {
        QFETCH(QString, remarks);
        QFETCH(QStringList, names);
        SubscriptionFixture f;
        Subscription s;
        s.id = QStringLiteral("sub_7");
        s.remarks = remarks;
        const SubscriptionUpdate r = await(f.manager->processContent(f.acceptingLinks(2).join(u'\n'), s));
        QCOMPARE(r.nodeCount, 2);
        QCOMPARE(f.poolValues("name"), names);
        QVERIFY(!flag(f.pool()[0], "isBuiltIn"));
    }

    void filterThatMatchesNothingStoresNothing() {
        SubscriptionFixture f;
        Subscription s;
        s.id = QStringLiteral("sub_7");
        s.remarks = QStringLiteral("r");
        // Neither link matches this pattern, so nothing is left to test. The result is still a
        // success, since the body did hold links, and that is what separates this case from a body
        // without links, where the old nodes stay.
        s.filter = QStringLiteral("^zzz");
        f.prefs->setString(
            QString::fromLatin1(SubscriptionManager::kPoolKey),
            QString::fromStdString(
                Json::array({poolNode(QStringLiteral("old"), QStringLiteral("sub_7"))}).dump()));
        const SubscriptionUpdate r = await(f.manager->processContent(f.acceptingLinks(2).join(u'\n'), s));
        QVERIFY(r.success);
        QCOMPARE(r.nodeCount, 0);
        // totalCount counts what the filter let through, here 0 of 2, and the two links turned
        // away appear under filtered.
        QCOMPARE(r.totalCount, 0);
        QCOMPARE(r.filtered, 2);
        QVERIFY(f.pool().empty()); // its earlier nodes are replaced by none
    }

    void sameLinkTwiceGetsOneIdAndLocationsAreNormalised() {
        SubscriptionFixture f;
        // Two accepting servers, so that the two locations belong to links with different hosts or
        // ports and not merely different names.
        auto* a = f.kit.accepting();
        auto* b = f.kit.accepting();
        const QString hk = vless(a->host(), a->port(), QStringLiteral("hk-svc.example"));
        const QString hongKong = vless(b->host(), b->port(), QStringLiteral("Hong Kong-svc.example"));
        Subscription s;
        s.id = QStringLiteral("sub_7");
        s.remarks = QStringLiteral("r");
        const SubscriptionUpdate r = await(f.manager->processContent(
            QStringList{hk, hk, hongKong, QStringLiteral("vless://broken-link")}.join(u'\n'), s));
        // Of four lines, the repeated link counts twice and the broken one goes to failed: 3 kept
        // and 1 failed. Repeats aren't merged, so a pool id isn't unique and can't serve as a key
        // for a single entry.
        QCOMPARE(r.nodeCount, 3);
        QCOMPARE(r.failed, 1);
        const QStringList ids = f.poolValues("id");
        QCOMPARE(ids[0], ids[1]);
        QCOMPARE(ids[0], QStringLiteral("sub_sub_7_") + SubscriptionManager::nodeIdHash(hk));
        // The short prefix "hk" becomes the code HK, while "Hong Kong-svc.example" isn't
        // recognised and is stored unchanged.
        QCOMPARE(f.poolValues("location"), (QStringList{QStringLiteral("HK"), QStringLiteral("HK"),
                                                        QStringLiteral("Hong Kong-svc.example")}));
    }

    // saveNodePool replaces the nodes of one subscription, puts the new ones after those of the
    // others, cuts the end at 100 and answers how many of the new ones were stored.
    void poolKeepsOtherSubscriptionsFirstAndAtMost100() {
        SubscriptionFixture f;
        std::vector<Json> first;
        for (int i = 0; i < 60; ++i)
            first.push_back(poolNode(QStringLiteral("a%1").arg(i), QStringLiteral("A")));
        QCOMPARE(await(f.manager->saveNodePool(first, QStringLiteral("A"))), 60);
        std::vector<Json> second;
        for (int i = 0; i < 50; ++i)
            second.push_back(poolNode(QStringLiteral("b%1").arg(i), QStringLiteral("B")));
        // A's 60 nodes leave room for 40, so of B's 50 nodes b0 to b39 are stored and the last ten
        // are dropped. The subscription being saved gives way, never the ones already there.
        QCOMPARE(await(f.manager->saveNodePool(second, QStringLiteral("B"))), 40);
        QStringList ids = f.poolValues("id");
        QCOMPARE(ids.size(), 100);
        QCOMPARE(ids.first(), QStringLiteral("a0"));
        QCOMPARE(ids[60], QStringLiteral("b0"));
        QCOMPARE(ids.last(), QStringLiteral("b39"));
        // A's new set goes behind B's.
        QCOMPARE(await(f.manager->saveNodePool({poolNode(QStringLiteral("a-new"), QStringLiteral("A"))},
                                               QStringLiteral("A"))),
                 1);
        ids = f.poolValues("id");
        // A's 60 old nodes are gone, B's 40 stay and the new one follows: 40 + 1 = 41. Room that
        // becomes free isn't filled with B's dropped nodes, since they were never stored.
        QCOMPARE(ids.size(), 41);
        QCOMPARE(ids.first(), QStringLiteral("b0"));
        QCOMPARE(ids.last(), QStringLiteral("a-new"));
        QCOMPARE(await(f.manager->getSubscriptionNodes(QStringLiteral("A"))).size(), std::size_t(1));
        // Deleting a single node answers whether it was found, so the second call for the same id
        // is false. This differs from deleting a subscription, where an unknown id answers true.
        QVERIFY(await(f.manager->deleteSubscriptionNode(QStringLiteral("b3"))));
        QVERIFY(!await(f.manager->deleteSubscriptionNode(QStringLiteral("b3"))));
        QCOMPARE(f.poolValues("id").size(), 40);
    }

    // More answering links than the pool keeps: each kept node carries its whole configuration (the
    // template with its own outbound, as a node built alone gets it) and its keys in the stored
    // order; the answer lists the pool's nodes; the others are counted.
    void keptNodesCarryTheirWholeConfiguration() {
        SubscriptionFixture f;
        auto* a = f.kit.accepting();
        auto* b = f.kit.accepting();
        QStringList links;
        // Even numbers go to one server and odd ones to the other, and the name makes each link
        // different, so every pool entry can be traced to its place in the list.
        for (int i = 0; i < 120; ++i)
            links << vless(i % 2 ? a->host() : b->host(), i % 2 ? a->port() : b->port(),
                           QStringLiteral("n%1").arg(i));
        Subscription s;
        s.id = QStringLiteral("sub_7");
        s.remarks = QStringLiteral("r");
        const SubscriptionUpdate r = await(f.manager->processContent(links.join(u'\n'), s));
        QVERIFY2(r.success, qPrintable(shown(r)));
        // All 120 links answer and the limit cuts the stored ones. nodeCount tells what the pool
        // holds, totalCount how many links were tried.
        QCOMPARE(r.nodeCount, SubscriptionManager::kPoolLimit);
        QCOMPARE(r.totalCount, 120);
        const Json pool = f.pool();
        QCOMPARE(int(pool.size()), SubscriptionManager::kPoolLimit);
        QVERIFY(Json(r.nodes) == pool);
        // Json here is the ordered kind, which keeps keys in the order they were inserted.
        // Comparing the list of keys therefore checks their order as well as their presence, and a
        // key added, dropped or moved when a node is written must be changed here too.
        const QStringList keys{QStringLiteral("id"),
                               QStringLiteral("name"),
                               QStringLiteral("protocol"),
                               QStringLiteral("shareLink"),
                               QStringLiteral("ip"),
                               QStringLiteral("port"),
                               QStringLiteral("ping"),
                               QStringLiteral("addedTime"),
                               QStringLiteral("v2rayConfig"),
                               QStringLiteral("remark"),
                               QStringLiteral("subscriptionId"),
                               QStringLiteral("isBuiltIn"),
                               QStringLiteral("updateTime"),
                               QStringLiteral("location")};
        for (std::size_t i = 0; i < pool.size(); ++i) {
            const Json& node = pool[i];
            QStringList seen;
            for (auto it = node.begin(); it != node.end(); ++it)
                seen << QString::fromStdString(it.key());
            QCOMPARE(seen, keys);
            // The pool holds the first 100 links in the order of the body. Checks that finish in
            // another order must not change which nodes are kept or where they stand.
            QCOMPARE(str(node, "shareLink"), links[qsizetype(i)]);
            // Builds the configuration for the same link on its own and expects an equal one, so
            // nodes made in bulk can't share or mix up parts of each other's outbound. The parsed
            // link is dereferenced without a check because these links are generated as valid.
            const Json alone = await(buildNodeConfig(*parseShareLink(links[qsizetype(i)])));
            QVERIFY2(node["v2rayConfig"] == alone, qPrintable(links[qsizetype(i)]));
        }
    }

    // ---- updates over the fake service ----------------------------------------------------------

    void updateKeepsAcceptingNodesOnly() {
        SubscriptionFixture f;
        const QStringList ok = f.acceptingLinks(2);
        // Scrambled and plain lines stand side by side, so the form has to be found line by line.
        // The refused link sits in the middle to show that leaving it out breaks neither the order
        // nor the numbering.
        const QString body = QStringList{scrambled(ok[0]), scrambled(f.refusedLink()), ok[1]}.join(u'\n');
        f.service.setRoute(QStringLiteral("/u.txt"), FakeResponse::text(200, body.toUtf8()));
        f.storeRecords(Json::array({SubscriptionFixture::record(
            QStringLiteral("sub_1"), f.url(QStringLiteral("/u.txt")), QStringLiteral("Mine"))}));
        const SubscriptionUpdate r = await(f.manager->updateSubscription(QStringLiteral("sub_1")));
        QVERIFY2(r.success, qPrintable(shown(r)));
        QCOMPARE(r.nodeCount, 2);
        // The stored share links are the plain ones, also for the line that arrived scrambled.
        QCOMPARE(f.poolValues("shareLink"), ok);
        QCOMPARE(f.poolValues("name"), (QStringList{QStringLiteral("Mine01"), QStringLiteral("Mine02")}));
        QCOMPARE(f.records()[0]["nodeCount"].get<int>(), 2);
        QCOMPARE(str(f.records()[0], "lastUpdated"), isoTime(f.clock.now()));

        // The request carries the default headers and the half-hour bucket.
        const FakeRequest req = f.service.requests(QStringLiteral("/u.txt")).first();
        // The expected text is fixed, so it holds only while the fixture's clock starts inside the
        // half hour that this bucket names. Changing the starting time means changing this value
        // and the one in the end-to-end test.
        QCOMPARE(req.query, QStringLiteral("t=202603011030"));
        QCOMPARE(req.header("App-Client"), QByteArray("Tarnix-App-v1"));
        QCOMPARE(req.header("Cache-Control"), QByteArray("no-cache"));
        QCOMPARE(req.header("Accept"), QByteArray("*/*"));
    }

    // What a user with a server on this machine meets: the program's own connect floor.
    void loopbackNodesAreKeptWithTheDefaultFloor() {
        SubscriptionFixture f(SubscriptionFixture::quickTimings(), EngineScope::loopbackWithDefaultFloor());
        const QStringList ok = f.acceptingLinks(3);
        f.service.setRoute(QStringLiteral("/u.txt"), FakeResponse::text(200, ok.join(u'\n').toUtf8()));
        f.storeRecords(Json::array(
            {SubscriptionFixture::record(QStringLiteral("sub_1"), f.url(QStringLiteral("/u.txt")))}));
        const SubscriptionUpdate r = await(f.manager->updateSubscription(QStringLiteral("sub_1")));
        QVERIFY2(r.success, qPrintable(shown(r)));
        QCOMPARE(r.nodeCount, 3);
        QCOMPARE(f.poolValues("shareLink"), ok);
        // Connections inside one machine are very quick. The nodes must be measured below 30 and
        // still be in the pool, so a quick answer alone must not count as a failed connection.
        for (const Json& node : f.pool())
            QVERIFY2(node["ping"].get<int>() < 30, node.dump().c_str());
    }

    void bodyWithoutLinksKeepsTheStoredNodes_data() {
        QTest::addColumn<QByteArray>("body");
        QTest::newRow("html page") << QByteArrayLiteral(
            "<!DOCTYPE html><html><head><title>Sign in</title></head><body><form action=\"/login\">"
            "<input name=\"user\"></form></body></html>");
        QByteArray noise;
        // The step 7919 leaves 89 when divided by 90, so each character is one lower than the one
        // before and wraps from "!" to "z": "!zyx" and so on. The codes stay between 33 and 122,
        // which gives one long line without blanks or breaks, and "://" can't occur. The product
        // reaches about 519 million at most and fits an int.
        for (int i = 0; i < 64 * 1024; ++i)
            noise.append(char('!' + (i * 7919) % 90));
        QTest::newRow("64 KB of noise") << noise;
    }
    void bodyWithoutLinksKeepsTheStoredNodes() {
        QFETCH(QByteArray, body);
        SubscriptionFixture f;
        f.service.setRoute(QStringLiteral("/u.txt"), FakeResponse::text(200, body));
        Json rec = SubscriptionFixture::record(QStringLiteral("sub_1"), f.url(QStringLiteral("/u.txt")));
        // Set by hand to match the two nodes below, so that a count reset to 0 by the failed
        // update would be seen.
        rec["nodeCount"] = 2;
        f.storeRecords(Json::array({rec}));
        const Json pool = Json::array({poolNode(QStringLiteral("a"), QStringLiteral("sub_1")),
                                       poolNode(QStringLiteral("b"), QStringLiteral("sub_1"))});
        f.prefs->setString(QString::fromLatin1(SubscriptionManager::kPoolKey),
                           QString::fromStdString(pool.dump()));
        const SubscriptionUpdate r = await(f.manager->updateSubscription(QStringLiteral("sub_1")));
        QVERIFY2(!r.success, qPrintable(shown(r)));
        // A page that loads but holds no links is an error and not an empty subscription. A
        // sign-in page in place of the list would otherwise wipe the user's nodes.
        QCOMPARE(r.error, QStringLiteral("no_links"));
        // Comparing the dumped text also catches a pool that was rewritten with extra keys or in
        // another order.
        QCOMPARE(f.pool().dump(), pool.dump());
        QCOMPARE(f.records()[0]["nodeCount"].get<int>(), 2);
    }

    void bodyKinds_data() {
        QTest::addColumn<QString>("kind");
        QTest::newRow("plain") << QStringLiteral("plain");
        QTest::newRow("scrambled") << QStringLiteral("scrambled");
        QTest::newRow("mixed") << QStringLiteral("mixed");
        QTest::newRow("one Base64 block") << QStringLiteral("base64");
    }
    // The same three links travel in four forms and must give the same result: three counted and
    // the two accepted ones stored as plain links. In the Base64 row the whole body is encoded as
    // one block, while the scrambled forms work on lines.
    void bodyKinds() {
        QFETCH(QString, kind);
        SubscriptionFixture f;
        const QStringList ok = f.acceptingLinks(2);
        const QStringList links{ok[0], f.refusedLink(), ok[1]};
        QString body;
        if (kind == QLatin1String("plain"))
            body = links.join(u'\n');
        else if (kind == QLatin1String("scrambled"))
            body = scrambleLines(links, kContentKey);
        else if (kind == QLatin1String("mixed"))
            body = QStringList{scrambled(links[0]), links[1], scrambled(links[2])}.join(u'\n');
        else
            body = QString::fromLatin1(links.join(u'\n').toUtf8().toBase64());
        f.service.setRoute(QStringLiteral("/u.txt"), FakeResponse::text(200, body.toUtf8()));
        f.storeRecords(Json::array(
            {SubscriptionFixture::record(QStringLiteral("sub_1"), f.url(QStringLiteral("/u.txt")))}));
        const SubscriptionUpdate r = await(f.manager->updateSubscription(QStringLiteral("sub_1")));
        QVERIFY2(r.success, qPrintable(shown(r)));
        QCOMPARE(r.totalCount, 3);
        QCOMPARE(f.poolValues("shareLink"), ok);
    }

    void oversizedBodyIsRefused() {
        SubscriptionTimings timings = SubscriptionFixture::quickTimings();
        // The limit is lowered to 65536 bytes and the answer is one byte longer, so the test sits
        // right at the border without sending a large body. The short retry delay keeps a repeated
        // attempt from slowing the test.
        timings.maxTextBytes = 64 * 1024;
        timings.downloadRetryDelayMs = 10;
        SubscriptionFixture f(timings);
        f.service.setRoute(QStringLiteral("/big.txt"), FakeResponse::oversized(timings.maxTextBytes + 1));
        f.storeRecords(Json::array(
            {SubscriptionFixture::record(QStringLiteral("sub_1"), f.url(QStringLiteral("/big.txt")))}));
        const SubscriptionUpdate r = await(f.manager->updateSubscription(QStringLiteral("sub_1")));
        QCOMPARE(r.error, QStringLiteral("download_failed"));
        // Null shows that the pool was never written, not even with an empty list.
        QVERIFY(f.pool().is_null());
    }

    void secondUpdateWithinTwoMinutesDownloadsNothing() {
        SubscriptionFixture f;
        f.service.setRoute(
            QStringLiteral("/u.txt"),
            FakeResponse::delayed(300, FakeResponse::text(200, f.acceptingLinks(1).join(u'\n').toUtf8())));
        f.storeRecords(Json::array(
            {SubscriptionFixture::record(QStringLiteral("sub_1"), f.url(QStringLiteral("/u.txt")))}));
        // Two at once: the early time write turns the second away.
        auto first = f.manager->updateSubscription(QStringLiteral("sub_1"));
        const SubscriptionUpdate second = await(f.manager->updateSubscription(QStringLiteral("sub_1")));
        QVERIFY(second.success);
        // Being turned away counts as a success with skipped set. Callers that want to know
        // whether anything was downloaded must look at skipped too.
        QVERIFY(second.skipped);
        QCOMPARE(await(std::move(first)).nodeCount, 1);
        f.clock.advanceMs(119 * 1000);
        const SubscriptionUpdate third = await(f.manager->updateSubscription(QStringLiteral("sub_1")));
        QVERIFY(third.skipped);
        // A skipped update still tells the count, here the 1 stored by the first update.
        QCOMPARE(third.nodeCount, 1);
        QCOMPARE(f.service.requestCount(QStringLiteral("/u.txt")), 1);
        // 119 seconds have passed and the update was held off; one more makes exactly 120 and it
        // runs. The guard thus covers times below two minutes and not the full two minutes
        // themselves.
        f.clock.advanceMs(1000);
        QVERIFY(!await(f.manager->updateSubscription(QStringLiteral("sub_1"))).skipped);
        QCOMPARE(f.service.requestCount(QStringLiteral("/u.txt")), 2);
    }

    void retriesOnceAfterAnErrorStatus() {
        SubscriptionFixture f;
        f.service.setRoute(
            QStringLiteral("/u.txt"),
            {FakeResponse::text(503), FakeResponse::text(200, f.acceptingLinks(1).join(u'\n').toUtf8())});
        f.storeRecords(Json::array(
            {SubscriptionFixture::record(QStringLiteral("sub_1"), f.url(QStringLiteral("/u.txt")))}));
        const SubscriptionUpdate r = await(f.manager->updateSubscription(QStringLiteral("sub_1")));
        QVERIFY(r.success);
        const auto reqs = f.service.requests(QStringLiteral("/u.txt"));
        QCOMPARE(reqs.size(), 2);
        // The times are those at which the service received the requests, so this measures the
        // real pause before the second attempt. The message prints the gap when it is too short.
        QVERIFY2(reqs[1].atMs - reqs[0].atMs >= 1000,
                 QByteArray::number(reqs[1].atMs - reqs[0].atMs).constData());
    }

    // Goes through the ways an update can be turned down and checks where each one stops: only the
    // 404 case reaches the network, the others are decided from the record alone.
    void failuresAnswerTheirCodes() {
        SubscriptionFixture f;
        f.service.setRoute(QStringLiteral("/gone.txt"), FakeResponse::text(404));
        Json off = SubscriptionFixture::record(QStringLiteral("sub_off"), f.url(QStringLiteral("/u.txt")));
        off["enabled"] = false;
        // A record with a plain http address, as may be found in the preferences without having
        // passed addSubscription. The address is therefore checked again at update time.
        Json plain = SubscriptionFixture::record(
            QStringLiteral("sub_http"), f.service.httpsUrl(QStringLiteral("/u.txt"))
                                            .toString()
                                            .replace(QStringLiteral("https:"), QStringLiteral("http:")));
        Json hostless = SubscriptionFixture::record(QStringLiteral("sub_nohost"), QStringLiteral("https://"));
        f.storeRecords(Json::array(
            {SubscriptionFixture::record(QStringLiteral("sub_gone"), f.url(QStringLiteral("/gone.txt"))), off,
             plain, hostless}));
        f.prefs->setString(
            QString::fromLatin1(SubscriptionManager::kPoolKey),
            QString::fromStdString(
                Json::array({poolNode(QStringLiteral("keep"), QStringLiteral("sub_gone"))}).dump()));

        const SubscriptionUpdate gone = await(f.manager->updateSubscription(QStringLiteral("sub_gone")));
        // The download's answer says why: the server had no such file.
        QCOMPARE(shown(gone), QStringLiteral("failure error=download_failed message=Failed to download "
                                             "subscription reason=not_found status=404"));
        // A failed download leaves the earlier nodes in the pool, yet the line after it shows that
        // the record's time was moved to now.
        QCOMPARE(f.poolValues("id"), QStringList{QStringLiteral("keep")});
        QCOMPARE(str(f.records()[0], "lastUpdated"), isoTime(f.clock.now()));

        const SubscriptionUpdate disabled = await(f.manager->updateSubscription(QStringLiteral("sub_off")));
        QCOMPARE(shown(disabled), QStringLiteral("failure error=disabled message=Subscription is disabled"));
        // An id that isn't stored is answered as a result with the code "exception", so the caller
        // gets a value and needs no special path for it.
        const SubscriptionUpdate unknown = await(f.manager->updateSubscription(QStringLiteral("sub_404")));
        QCOMPARE(shown(unknown), QStringLiteral("failure error=exception message=Subscription not found"));
        for (const char* id : {"sub_http", "sub_nohost"})
            QCOMPARE(await(f.manager->updateSubscription(QString::fromLatin1(id))).error,
                     QStringLiteral("invalid_url"));
        QCOMPARE(f.service.requestCount(QStringLiteral("/u.txt")), 0);
        // A 404 is tried a second time like other error statuses, so one update makes two
        // requests.
        QCOMPARE(f.service.requestCount(QStringLiteral("/gone.txt")), 2);
    }

    void fullPoolStoresNoneOfTheUserNodes() {
        SubscriptionFixture f;
        Json pool = Json::array();
        // The built-in nodes fill all 100 places. Nodes of other subscriptions are never pushed
        // out, so 100 - 100 leaves no room for the user's two.
        for (int i = 0; i < 100; ++i)
            pool.push_back(poolNode(QStringLiteral("b%1").arg(i), kBuiltIn));
        f.prefs->setString(QString::fromLatin1(SubscriptionManager::kPoolKey),
                           QString::fromStdString(pool.dump()));
        f.service.setRoute(QStringLiteral("/u.txt"),
                           FakeResponse::text(200, f.acceptingLinks(2).join(u'\n').toUtf8()));
        f.storeRecords(Json::array(
            {SubscriptionFixture::record(QStringLiteral("sub_1"), f.url(QStringLiteral("/u.txt")))}));
        const SubscriptionUpdate r = await(f.manager->updateSubscription(QStringLiteral("sub_1")));
        // The download and the node checks went well, so the update is a success although nothing
        // could be stored. A caller that tells the user about new nodes has to use nodeCount.
        QVERIFY(r.success);
        QCOMPARE(r.nodeCount, 0);
        QVERIFY(r.nodes.empty());
        QCOMPARE(f.records()[0]["nodeCount"].get<int>(), 0); // what the pool holds, not what was kept
        QCOMPARE(f.poolValues("id").size(), 100);
    }

    void updateAllRunsOneAfterAnother() {
        // No 2-minute rule here, so that the second run downloads as well.
        SubscriptionTimings timings = SubscriptionFixture::quickTimings();
        timings.updateGuardMs = 0;
        SubscriptionFixture f(timings);
        f.service.setRoute(
            QStringLiteral("/a.txt"),
            FakeResponse::delayed(400, FakeResponse::text(200, f.acceptingLinks(1).join(u'\n').toUtf8())));
        f.service.setRoute(
            QStringLiteral("/b.txt"),
            FakeResponse::delayed(400, FakeResponse::text(200, f.acceptingLinks(1).join(u'\n').toUtf8())));
        // No route is set for this address and its record stands between the two enabled ones,
        // which shows that a disabled record is passed over without ending the run.
        Json off = SubscriptionFixture::record(QStringLiteral("sub_off"), f.url(QStringLiteral("/off.txt")));
        off["enabled"] = false;
        f.storeRecords(Json::array(
            {SubscriptionFixture::record(QStringLiteral("sub_a"), f.url(QStringLiteral("/a.txt"))), off,
             SubscriptionFixture::record(QStringLiteral("sub_b"), f.url(QStringLiteral("/b.txt")))}));
        auto firstRun = f.manager->updateAllSubscriptions();
        // Started while the first run is still waiting on its delayed answers. The second run has
        // to queue behind it, and awaiting the second first would expose a run that didn't wait
        // its turn.
        const SubscriptionUpdateSummary second = await(f.manager->updateAllSubscriptions());
        const SubscriptionUpdateSummary first = await(std::move(firstRun));
        QCOMPARE(first.totalUpdated, 2);
        QCOMPARE(first.totalNodes, 2);
        // Two results for three records: the disabled one gets no entry, not even a failed one.
        QCOMPARE(first.results.size(), std::size_t(2));
        QCOMPARE(second.totalUpdated, 2);
        // Never two downloads at once: each starts after the previous answer.
        QList<FakeRequest> all = f.service.requests();
        // Two runs with two downloads each. Every answer takes 400 ms, so a request that arrives
        // less than 400 ms after the one before must have overlapped it.
        QCOMPARE(all.size(), 4);
        for (qsizetype i = 1; i < all.size(); ++i)
            QVERIFY2(all[i].atMs >= all[i - 1].atMs + 400,
                     qPrintable(QString::number(all[i].atMs - all[i - 1].atMs)));
        QCOMPARE(all[0].path, QStringLiteral("/a.txt"));
        QCOMPARE(all[1].path, QStringLiteral("/b.txt"));
        QCOMPARE(f.service.requestCount(QStringLiteral("/off.txt")), 0);

        // With only a disabled record left, the run ends with zero counts and an empty result
        // list.
        f.storeRecords(Json::array({off}));
        const SubscriptionUpdateSummary none = await(f.manager->updateAllSubscriptions());
        QCOMPARE(none.totalUpdated, 0);
        QCOMPARE(none.totalNodes, 0);
        QVERIFY(none.results.empty());
    }

    // ---- interleavings ------------------------------------------------------------------------

    void addDuringADelayedUpdateSurvivesBothWrites() {
        // Two operations each read the record list, wait and write it back. If the slow update
        // wrote the list it had read at its start, the record added in between would be lost, so
        // the list must be read again for each write.
        SubscriptionFixture f;
        f.service.setRoute(
            QStringLiteral("/slow.txt"),
            FakeResponse::delayed(800, FakeResponse::text(200, f.acceptingLinks(1).join(u'\n').toUtf8())));
        f.service.setRoute(QStringLiteral("/new.txt"),
                           FakeResponse::text(200, f.acceptingLinks(2).join(u'\n').toUtf8()));
        f.storeRecords(Json::array(
            {SubscriptionFixture::record(QStringLiteral("sub_slow"), f.url(QStringLiteral("/slow.txt")))}));
        auto slow = f.manager->updateSubscription(QStringLiteral("sub_slow"));
        const SubscriptionChange added =
            await(f.manager->addSubscription(f.url(QStringLiteral("/new.txt")), QStringLiteral("n"), false));
        QVERIFY(added.success);
        // The slow request had already gone out by the time the add was finished, so the two
        // operations did overlap.
        QVERIFY(f.service.requestCount(QStringLiteral("/slow.txt")) == 1);
        QVERIFY(await(std::move(slow)).success);
        const Json list = f.records();
        QCOMPARE(list.size(), std::size_t(2));
        QCOMPARE(list[0]["nodeCount"].get<int>(), 1);
        QCOMPARE(list[1]["nodeCount"].get<int>(), 2);
        // One node from the slow subscription and two from the new one: neither pool write
        // replaced the other's nodes.
        QCOMPARE(f.poolValues("id").size(), 3);
    }

    // The record disappears while its download is waiting. The late answer must neither bring the
    // record back nor store nodes that no subscription owns.
    void deleteDuringAnUpdateLeavesNoNodes() {
        SubscriptionFixture f;
        f.service.setRoute(
            QStringLiteral("/slow.txt"),
            FakeResponse::delayed(600, FakeResponse::text(200, f.acceptingLinks(1).join(u'\n').toUtf8())));
        f.storeRecords(Json::array(
            {SubscriptionFixture::record(QStringLiteral("sub_slow"), f.url(QStringLiteral("/slow.txt")))}));
        auto slow = f.manager->updateSubscription(QStringLiteral("sub_slow"));
        QVERIFY(await(f.manager->deleteSubscription(QStringLiteral("sub_slow"))));
        // The result itself isn't checked, only awaited: the checks below mean something only
        // after the update has made its last write.
        await(std::move(slow));
        QVERIFY(f.records().empty());
        // empty() is true for null as well as for an empty array, so it doesn't matter here
        // whether the pool was ever written.
        QVERIFY(f.pool().empty());
    }

    // ---- built-in subscription ----------------------------------------------------------------

    void builtInRefreshAtStart_data() {
        QTest::addColumn<QString>("lastRefresh"); // minutes ago, "absent" or "junk"
        QTest::addColumn<bool>("recordStored");
        QTest::addColumn<bool>("builtInPooled");
        QTest::addColumn<int>("status");
        QTest::addColumn<bool>("downloads");
        QTest::addColumn<bool>("timeStored");
        // A refresh is due when no readable time is stored, when more than 30 minutes have passed,
        // when the time lies in the future or when the pool has no built-in nodes. Exactly 30
        // minutes isn't enough, 31 is. The future case matters after a clock was set back, which
        // could otherwise hold off refreshes for a long while.
        QTest::newRow("first start") << QStringLiteral("absent") << false << false << 200 << true << true;
        QTest::newRow("10 min later") << QStringLiteral("10") << true << true << 200 << false << false;
        QTest::newRow("10 min later, pool lost")
            << QStringLiteral("10") << true << false << 200 << true << true;
        QTest::newRow("exactly 30 min") << QStringLiteral("30") << true << true << 200 << false << false;
        QTest::newRow("31 min") << QStringLiteral("31") << true << true << 200 << true << true;
        QTest::newRow("stored time in the future")
            << QStringLiteral("-5") << true << true << 200 << true << true;
        QTest::newRow("unreadable time") << QStringLiteral("junk") << true << true << 200 << true << true;
        QTest::newRow("failed download stores no time")
            << QStringLiteral("absent") << true << false << 404 << true << false;
    }
    void builtInRefreshAtStart() {
        QFETCH(QString, lastRefresh);
        QFETCH(bool, recordStored);
        QFETCH(bool, builtInPooled);
        QFETCH(int, status);
        QFETCH(bool, downloads);
        QFETCH(bool, timeStored);
        SubscriptionFixture f;
        f.service.setRoute(QStringLiteral("/subnodes.txt"),
                           FakeResponse::text(status, f.acceptingLinks(1).join(u'\n').toUtf8()));
        const QString key = QString::fromLatin1(SubscriptionManager::kLastBuiltInUpdateKey);
        std::optional<QString> before;
        // Three kinds of stored value: "junk" writes text that is no time, "absent" writes
        // nothing, and a number is taken as minutes ago. "31" gives 1860 seconds before now, and
        // "-5" gives 300 seconds after it.
        if (lastRefresh == QLatin1String("junk"))
            before = QStringLiteral("yesterday-ish");
        else if (lastRefresh != QLatin1String("absent"))
            before = isoTime(f.clock.now().addSecs(-60 * lastRefresh.toInt()));
        if (before)
            f.prefs->setString(key, *before);
        // The record uses the manager's own URL, so there is no reason to rewrite it and the
        // refresh depends on the stored time and the pool alone.
        if (recordStored) {
            Json r = SubscriptionFixture::record(kBuiltIn, f.manager->builtInSubscriptionUrl(),
                                                 QStringLiteral("内置订阅"));
            r["isBuiltIn"] = true;
            f.storeRecords(Json::array({r}));
        }
        if (builtInPooled)
            f.prefs->setString(
                QString::fromLatin1(SubscriptionManager::kPoolKey),
                QString::fromStdString(
                    Json::array({poolNode(QStringLiteral("sub_built_in_subscription_x"), kBuiltIn)}).dump()));
        int callbacks = 0;
        await(f.manager->initBuiltInSubscription([&callbacks] { ++callbacks; }));

        const Json list = f.records();
        // In every row there is exactly one built-in record afterwards, whether it was created now
        // or already there, and even when the download failed.
        QCOMPARE(list.size(), std::size_t(1));
        QCOMPARE(str(list[0], "id"), kBuiltIn);
        QCOMPARE(str(list[0], "remarks"), QStringLiteral("内置订阅"));
        QVERIFY(flag(list[0], "isBuiltIn"));
        // Only whether there were requests is checked and not how many, because the row with
        // status 404 is tried more than once.
        QCOMPARE(f.service.requestCount(QStringLiteral("/subnodes.txt")) > 0, downloads);
        // Without a successful refresh the stored value must be just what it was before, including
        // none at all. In the row with 10 minutes the old time stays, so the 30 minutes go on
        // counting from the real refresh.
        QCOMPARE(f.prefs->getString(key),
                 timeStored ? std::optional<QString>(isoTime(f.clock.now())) : before);
        // The callback tells that new nodes were stored: it runs once after a successful refresh
        // and not at all when the refresh was skipped or failed.
        QCOMPARE(callbacks, timeStored ? 1 : 0);
    }

    // The address, the remarks and allowInsecure are set back to the app's own values, while the
    // update time, the node count and an unknown key are carried over. Rebuilding the record from
    // scratch would lose those.
    void builtInRecordWithAnOldUrlIsRewritten() {
        SubscriptionFixture f;
        Json old = SubscriptionFixture::record(kBuiltIn, QStringLiteral("https://old.example/subnodes.txt"),
                                               QStringLiteral("old"));
        old["lastUpdated"] = isoTime(f.clock.now().addSecs(-60)).toStdString();
        old["nodeCount"] = 4;
        old["allowInsecure"] = true;
        old["extra"] = Json::parse("{\"k\":1}");
        f.storeRecords(Json::array({old}));
        // A refresh time of now and a pooled built-in node together rule out a download, so the
        // record below was changed by the rewrite alone.
        f.prefs->setString(QString::fromLatin1(SubscriptionManager::kLastBuiltInUpdateKey),
                           isoTime(f.clock.now()));
        f.prefs->setString(
            QString::fromLatin1(SubscriptionManager::kPoolKey),
            QString::fromStdString(
                Json::array({poolNode(QStringLiteral("sub_built_in_subscription_x"), kBuiltIn)}).dump()));
        await(f.manager->initBuiltInSubscription());
        const Json r = f.records()[0];
        QCOMPARE(str(r, "url"), f.manager->builtInSubscriptionUrl());
        QCOMPARE(str(r, "remarks"), QStringLiteral("内置订阅"));
        QCOMPARE(str(r, "lastUpdated"), str(old, "lastUpdated"));
        QCOMPARE(r["nodeCount"].get<int>(), 4);
        QVERIFY(!flag(r, "allowInsecure"));
        QVERIFY(flag(r, "isBuiltIn"));
        QCOMPARE(r["extra"].dump(), old["extra"].dump());
        QCOMPARE(f.service.requestCount(), 0);
    }

    // No refresh time is stored, so a refresh is due, but the record's own time of 60 seconds ago
    // lies within the two-minute guard. The skipped update answers success, and taking that for a
    // refresh would store the time and put off the next real try by half an hour.
    void guardedRefreshStoresNoTime() {
        SubscriptionFixture f;
        f.service.setRoute(QStringLiteral("/subnodes.txt"), FakeResponse::text(404));
        // The servers page's refresh failed a minute ago; the start-up refresh is then held off.
        Json r = SubscriptionFixture::record(kBuiltIn, f.manager->builtInSubscriptionUrl(),
                                             QStringLiteral("内置订阅"));
        r["isBuiltIn"] = true;
        r["lastUpdated"] = isoTime(f.clock.now().addSecs(-60)).toStdString();
        f.storeRecords(Json::array({r}));
        await(f.manager->initBuiltInSubscription());
        QCOMPARE(f.service.requestCount(), 0);
        QVERIFY(!f.prefs->contains(QString::fromLatin1(SubscriptionManager::kLastBuiltInUpdateKey)));
    }

    // The whole start-up path against the fake service, evidence kept.
    void builtInSubscriptionEndToEnd() {
        SubscriptionFixture f;
        const QStringList ok = f.acceptingLinks(2, QStringLiteral("us-svc.example "));
        // Scrambled and plain lines, accepted and refused links, joined with carriage return and
        // line feed. A carriage return left on a line would spoil the stored share links compared
        // below.
        const QString body =
            QStringList{scrambled(ok[0]), scrambled(f.refusedLink()), ok[1], f.refusedLink()}.join(
                QStringLiteral("\r\n"));
        f.service.setRoute(QStringLiteral("/subnodes.txt"), FakeResponse::text(200, body.toUtf8()));
        await(f.manager->initBuiltInSubscription());
        // Written before the checks, since a failing check leaves the function at once and the
        // evidence is wanted most in that case.
        f.writeArtifacts();

        const auto reqs = f.service.requests(QStringLiteral("/subnodes.txt"));
        QCOMPARE(reqs.size(), 1);
        QCOMPARE(reqs[0].method, QByteArray("GET"));
        QCOMPARE(reqs[0].query, QStringLiteral("t=202603011030"));
        QCOMPARE(str(f.records()[0], "id"), kBuiltIn);
        QCOMPARE(f.records()[0]["nodeCount"].get<int>(), 2);
        QCOMPARE(f.poolValues("name"), (QStringList{QStringLiteral("PS01"), QStringLiteral("PS02")}));
        QCOMPARE(f.poolValues("shareLink"), ok);
        // The "us" at the start of the name is turned into the code US, as "hk" becomes HK
        // elsewhere.
        QCOMPARE(f.poolValues("location"), (QStringList{QStringLiteral("US"), QStringLiteral("US")}));
    }

    // ---- the user's automatic updates ---------------------------------------------------------

    void resumeUpdatesWhenTheIntervalHasPassed() {
        SubscriptionFixture f;
        f.service.setRoute(QStringLiteral("/u.txt"),
                           FakeResponse::text(200, f.acceptingLinks(1).join(u'\n').toUtf8()));
        Json builtIn = SubscriptionFixture::record(kBuiltIn, f.manager->builtInSubscriptionUrl());
        builtIn["isBuiltIn"] = true;
        f.storeRecords(Json::array({builtIn, SubscriptionFixture::record(QStringLiteral("sub_1"),
                                                                         f.url(QStringLiteral("/u.txt")))}));
        // 10,800,000 milliseconds, which fits an int. The last update is set four hours back, so
        // one update is overdue when the manager resumes.
        const int threeHours = 3 * 3600 * 1000;
        f.prefs->setInt(QString::fromLatin1(SubscriptionManager::kUpdateIntervalKey), threeHours);
        f.prefs->setString(QString::fromLatin1(SubscriptionManager::kLastUserUpdateKey),
                           isoTime(f.clock.now().addSecs(-4 * 3600)));
        await(f.manager->resumeUserAutoUpdate());
        QCOMPARE(f.service.requestCount(QStringLiteral("/u.txt")), 1);
        // Automatic updates are for the user's subscriptions. The built-in one has its own refresh
        // rule, so it isn't requested and its update time stays null.
        QCOMPARE(f.service.requestCount(QStringLiteral("/subnodes.txt")), 0);
        QVERIFY(f.records()[0]["lastUpdated"].is_null());
        QCOMPARE(f.prefs->getString(QString::fromLatin1(SubscriptionManager::kLastUserUpdateKey)),
                 std::optional<QString>(isoTime(f.clock.now())));
        // The overdue update is made first and the timer then runs with the full interval, not
        // with what was left of the old one.
        QVERIFY(f.manager->isAutoUpdateTimerRunning());
        QCOMPARE(f.manager->autoUpdateTimerInterval(), threeHours);
        f.manager->stopAutoUpdateTimer();
        QVERIFY(!f.manager->isAutoUpdateTimerRunning());
    }

    // Without a stored time there is nothing to measure the interval from. The present time is
    // stored as the starting point and the timer runs, so the first update comes one interval
    // later and not right at the start.
    void resumeWithoutAStoredTimeOnlyStoresIt() {
        SubscriptionFixture f;
        f.storeRecords(Json::array(
            {SubscriptionFixture::record(QStringLiteral("sub_1"), f.url(QStringLiteral("/u.txt")))}));
        f.prefs->setInt(QString::fromLatin1(SubscriptionManager::kUpdateIntervalKey), 3 * 3600 * 1000);
        await(f.manager->resumeUserAutoUpdate());
        QCOMPARE(f.service.requestCount(), 0);
        QCOMPARE(f.prefs->getString(QString::fromLatin1(SubscriptionManager::kLastUserUpdateKey)),
                 std::optional<QString>(isoTime(f.clock.now())));
        QVERIFY(f.manager->isAutoUpdateTimerRunning());
    }

    void intervalValues_data() {
        QTest::addColumn<QString>("stored");    // "absent", "text" or a number
        QTest::addColumn<int>("timerInterval"); // 0: no timer
        // An interval of 0 means that automatic updates are off, and an absent, negative or
        // non-integer value is treated the same way. A positive value that is too small is raised
        // instead, from 1 to the 50 ms that apply with the fixture's timings.
        QTest::newRow("absent") << QStringLiteral("absent") << 0;
        QTest::newRow("zero") << QStringLiteral("0") << 0;
        QTest::newRow("negative") << QStringLiteral("-10800000") << 0;
        QTest::newRow("not an integer") << QStringLiteral("text") << 0;
        QTest::newRow("tiny raised to the minimum") << QStringLiteral("1") << 50;
        QTest::newRow("three hours") << QStringLiteral("10800000") << 10800000;
    }
    void intervalValues() {
        QFETCH(QString, stored);
        QFETCH(int, timerInterval);
        SubscriptionFixture f;
        const QString key = QString::fromLatin1(SubscriptionManager::kUpdateIntervalKey);
        // Stores a string under a key that is read as an integer. The wrong type must count as no
        // interval and must not raise an error.
        if (stored == QLatin1String("text"))
            f.prefs->setString(key, QStringLiteral("3h"));
        else if (stored != QLatin1String("absent"))
            f.prefs->setInt(key, stored.toInt());
        // The last update is now, so resuming has no overdue update to make and the check looks at
        // the timer alone.
        f.prefs->setString(QString::fromLatin1(SubscriptionManager::kLastUserUpdateKey),
                           isoTime(f.clock.now()));
        await(f.manager->resumeUserAutoUpdate());
        QCOMPARE(f.manager->autoUpdateTimerInterval(), timerInterval);
        QCOMPARE(f.service.requestCount(), 0);
        // Called for every row, so also where no timer was started. It ends the 50 ms timer of the
        // tiny row before the fixture is torn down.
        f.manager->stopAutoUpdateTimer();
    }

    void shortIntervalTicks() {
        SubscriptionFixture f;
        f.service.setRoute(QStringLiteral("/u.txt"),
                           FakeResponse::text(200, f.acceptingLinks(1).join(u'\n').toUtf8()));
        f.storeRecords(Json::array(
            {SubscriptionFixture::record(QStringLiteral("sub_1"), f.url(QStringLiteral("/u.txt")))}));
        // The spy is connected before the timer starts, so that the first tick can't be missed.
        // The signal comes when the tick's work is finished, which means the request and the
        // writes are done when wait returns.
        QSignalSpy ticks(f.manager.get(), &SubscriptionManager::autoUpdateTickFinished);
        f.manager->startAutoUpdateTimer(100);
        QVERIFY(ticks.wait(10000));
        // Stopped before the checks, so that a second tick can't add to what is being counted.
        f.manager->stopAutoUpdateTimer();
        QCOMPARE(f.service.requestCount(QStringLiteral("/u.txt")), 1);
        QCOMPARE(f.prefs->getString(QString::fromLatin1(SubscriptionManager::kLastUserUpdateKey)),
                 std::optional<QString>(isoTime(f.clock.now())));
        // The tick never writes the built-in refresh time.
        QVERIFY(!f.prefs->contains(QString::fromLatin1(SubscriptionManager::kLastBuiltInUpdateKey)));
    }

    void timerStartedTwiceRunsOnce() {
        SubscriptionFixture f;
        QSignalSpy ticks(f.manager.get(), &SubscriptionManager::autoUpdateTickFinished);
        QElapsedTimer sinceStart;
        sinceStart.start();
        f.manager->startAutoUpdateTimer(300);
        f.manager->startAutoUpdateTimer(300);
        QTest::qWait(50);
        int active = 0;
        // Counts running timers among the manager's children, since it may own others that are
        // idle. A second start that made a new timer without stopping the old one would give 2.
        for (QTimer* t : f.manager->findChildren<QTimer*>())
            active += t->isActive() ? 1 : 0;
        QCOMPARE(active, 1);
        // One timer ticks once by 450 ms; two would have ticked twice. A loaded machine may wait
        // longer than asked: the ticks are held against the time that really passed (a coarse
        // timer may come 5 % early), which is 450 ms when the machine keeps up.
        QTest::qWait(400);
        QTRY_VERIFY(ticks.count() >= 1);
        // Read after the wait for the first tick, so that time spent on a slow machine is included
        // in the allowance.
        const qint64 waited = sinceStart.elapsed();
        // 285 is 300 less 5 %. At 450 ms the division gives 1, so one tick is allowed; a second is
        // allowed only from 570 ms on. The lower bound of 1 keeps the allowance from falling to
        // zero.
        const int ticksOfOneTimer = std::max(1, int(waited / 285));
        QVERIFY2(ticks.count() <= ticksOfOneTimer,
                 qPrintable(QStringLiteral("%1 ticks in %2 ms").arg(ticks.count()).arg(waited)));
        f.manager->stopAutoUpdateTimer();
    }

private:
    // Works the hash out again from the stored link, which ties a node's id to the link it carries
    // and not to a fixed text.
    static QString nodeIdHashOf(const Json& node) {
        return SubscriptionManager::nodeIdHash(str(node, "shareLink"));
    }
};

// Supplies a main function with a QCoreApplication, whose event loop the timers, signals and
// network replies need, and without any GUI. The .moc include has to follow the class, because a
// class with Q_OBJECT in a source file gets its meta-object code from there.
QTEST_GUILESS_MAIN(TestSubscriptionManager)
#include "tst_subscription_manager.moc"
