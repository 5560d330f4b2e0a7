/*
 * Checks how one node list is merged from three stores, the Cloudflare list, the custom records
 * and the subscription pool, and how changes to the list get back to them. A typical test fills
 * the stores of its own ServerProviderFixture with JSON, loads them through the provider, then
 * compares the list, the signals and the stored JSON. Spies and write counters are attached after
 * the load, so that they count only what the tested step causes. setPing only queues a value, so a
 * test has to wait for pingFlushFinished or await flushPendingPings before it reads the result.
 */
#include "sources/server_provider.h"

#include "core/subscription_ids.h"
#include "sources/server_provider_fixture.h"
#include "support/log_capture.h"

#include <QSignalSpy>
#include <QTest>

using namespace tarnix;
using namespace tarnix::testkit;
using Json = nlohmann::ordered_json;

namespace {

// The subscription id that makes a pool node public instead of the user's own. The same id tells
// saveNodePool which entries to replace.
const QString kBuiltIn = QString::fromLatin1(kBuiltInSubscriptionId);

QStringList names(std::initializer_list<const char*> list) {
    QStringList out;
    for (const char* n : list)
        out << QString::fromLatin1(n);
    return out;
}

// Asks all four predicates and joins the hits, so an overlap would show as "custom+subscription"
// and no match as an empty string. Comparing with a single word therefore also proves that the
// kinds exclude each other.
QString kindOf(const ServerNode& n) {
    QStringList kinds;
    if (ServerProvider::isCloudflareKind(n))
        kinds << QStringLiteral("cf");
    if (ServerProvider::isCustomKind(n))
        kinds << QStringLiteral("custom");
    if (ServerProvider::isSubscriptionKind(n))
        kinds << QStringLiteral("subscription");
    if (ServerProvider::isPublicKind(n))
        kinds << QStringLiteral("public");
    return kinds.join(QLatin1Char('+'));
}

// Counts the writes of each key of the store.
struct WriteCounter {
    QHash<QString, int> writes;
    QMetaObject::Connection connection;
    // Counts from construction on, so it is created after the load whose own writes should not be
    // included. Each changed signal of the store counts as one write of that key.
    explicit WriteCounter(PreferencesStore& store) {
        connection = QObject::connect(&store, &PreferencesStore::changed,
                                      [this](const QString& key) { ++writes[key]; });
    }
    // The lambda holds this and has no context object that would end the connection by itself.
    // Without the disconnect, a later write to the store would call into a destroyed counter.
    ~WriteCounter() { QObject::disconnect(connection); }
    // A key that was never written gives 0, and asking for it does not add it to the map, so
    // writes.size() stays the number of keys really written.
    int of(const char* key) const { return writes.value(QString::fromLatin1(key)); }
};

// Waits for the flush that follows the last setPing.
bool waitForFlush(ServerProvider& provider, int timeoutMs = 5000) {
    // The spy only sees flushes that end after this call. Call it right after setPing, without
    // running the event loop in between; if the flush has already ended, the wait runs into its
    // timeout and returns false.
    QSignalSpy flushed(&provider, &ServerProvider::pingFlushFinished);
    return flushed.wait(timeoutMs);
}

} // namespace

// Tests that need stores build their own fixture, so no test depends on what another one left
// behind. The functions ending in _data fill the rows for the test of the same name.
class TestServerProvider : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // ---- kinds and mapping ------------------------------------------------------------------

    void kinds_data() {
        QTest::addColumn<QString>("id");
        QTest::addColumn<bool>("isCustom");
        QTest::addColumn<QString>("subscriptionId");
        QTest::addColumn<QString>("kind");
        QTest::newRow("cloudflare") << "cf_1" << false << QString() << "cf";
        QTest::newRow("user-added") << "custom_1" << true << QString() << "custom";
        // Subscription nodes are built with isCustom true; they must not count as user-added.
        QTest::newRow("user subscription") << "sub_1" << true << "sub_abc"
                                           << "subscription";
        // Differs from the row above in the subscription id, which alone separates a public node
        // from a user's subscription node.
        QTest::newRow("built-in subscription") << "sub_2" << true << kBuiltIn << "public";
        // Has the same flags as the cloudflare row and differs only in its id, so the id decides
        // whether a node counts as Cloudflare. A node that fits no kind gives the empty string.
        QTest::newRow("not custom, no subscription") << "x_1" << false << QString() << "";
    }
    void kinds() {
        QFETCH(QString, id);
        QFETCH(bool, isCustom);
        QFETCH(QString, subscriptionId);
        QFETCH(QString, kind);
        ServerNode n;
        n.id = id;
        n.isCustom = isCustom;
        // An empty column leaves the optional unset, as it is for a node without a subscription,
        // instead of setting it to an empty string.
        if (!subscriptionId.isEmpty())
            n.subscriptionId = subscriptionId;
        QCOMPARE(kindOf(n), kind);
    }

    // Every kind loaded from its store lands in its own view.
    void viewsAfterInit() {
        ServerProviderFixture f;
        f.storeCf(Json::array({f.cfJson(QStringLiteral("cf_a"))}));
        f.storeCustoms(Json::array({f.customRecord(QStringLiteral("custom_a"))}));
        // An empty subscription id together with isBuiltIn set: the flag alone has to put this
        // entry among the public nodes.
        Json flagged = f.poolEntry(QStringLiteral("sub_flagged"), QString());
        flagged["isBuiltIn"] = true;
        f.storePool(Json::array({f.poolEntry(QStringLiteral("sub_user"), QStringLiteral("sub_abc")),
                                 f.poolEntry(QStringLiteral("sub_pub"), kBuiltIn), flagged}));
        await(f.provider->init());
        QCOMPARE(f.idsOf(f.provider->cfNodes()), QStringList{QStringLiteral("cf_a")});
        QCOMPARE(f.idsOf(f.provider->customNodes()), QStringList{QStringLiteral("custom_a")});
        QCOMPARE(f.idsOf(f.provider->subscriptionNodes()), QStringList{QStringLiteral("sub_user")});
        // A pool entry flagged built-in without the id is a built-in node, not a user-added one.
        QCOMPARE(f.idsOf(f.provider->publicNodes()),
                 (QStringList{QStringLiteral("sub_pub"), QStringLiteral("sub_flagged")}));
        // This view holds the user's subscription node and both public ones, so it is the sum of
        // the two narrower views.
        QCOMPARE(f.provider->allSubscriptionNodes().size(), std::size_t(3));
        // The entry is stored without a subscription id, yet its node carries the name for the
        // built-in subscription once it is loaded.
        QCOMPARE(
            f.provider->findServerById(QStringLiteral("sub_flagged"))->subscriptionName.value_or(QString()),
            QStringLiteral("内置订阅"));
        QVERIFY(f.provider->isInitialized());
        QVERIFY(!f.provider->findServerById(QStringLiteral("nope")));
    }

    void poolEntryMapping_data() {
        QTest::addColumn<QString>("change"); // JSON object merged into the entry; null values remove keys
        QTest::addColumn<QString>("ip");
        QTest::addColumn<int>("port");
        QTest::addColumn<int>("ping");
        QTest::addColumn<QString>("location");
        // The baseline: these values come from the fixture's poolEntry. Each row below removes or
        // adds fields, and the columns that do not change show that the rest is left alone.
        QTest::newRow("as stored") << "{}"
                                   << "127.0.0.2" << 8443 << 80 << "HK";
        QTest::newRow("address for a missing ip") << R"({"ip":null,"address":"127.0.0.9"})"
                                                  << "127.0.0.9" << 8443 << 80 << "HK";
        QTest::newRow("neither ip nor address") << R"({"ip":null})"
                                                << "0.0.0.0" << 8443 << 80 << "HK";
        // With the fields gone, the port becomes 443, the ping 999 and the location an empty
        // string.
        QTest::newRow("defaults") << R"({"port":null,"ping":null,"location":null})"
                                  << "127.0.0.2" << 443 << 999 << "";
    }
    void poolEntryMapping() {
        QFETCH(QString, change);
        QFETCH(QString, ip);
        QFETCH(int, port);
        QFETCH(int, ping);
        QFETCH(QString, location);
        Json entry = ServerProviderFixture::poolEntry(QStringLiteral("sub_1"), QStringLiteral("sub_abc"));
        const Json changes = Json::parse(change.toStdString());
        // The loop walks the changes and not the entry, so erasing a key from the entry does not
        // disturb it. The mapping sees a field that is really absent, not one that holds null.
        for (const auto& [k, v] : changes.items()) {
            if (v.is_null())
                entry.erase(k);
            else
                entry[k] = v;
        }
        // The mapping is static, so neither a store nor a provider is needed here.
        const auto node = ServerProvider::nodeFromPoolEntry(entry);
        QVERIFY(node);
        QCOMPARE(node->ip, ip);
        QCOMPARE(node->port, port);
        QCOMPARE(node->ping, ping);
        QCOMPARE(node->location, location);
        // Pool nodes have isCustom set just like custom ones, so code that tells them apart must
        // look at the subscription id as well. For this entry the mapping leaves the time and the
        // subscription name unset.
        QVERIFY(node->isCustom);
        QVERIFY(!node->addedTime);
        QVERIFY(!node->subscriptionName);
        QCOMPARE(node->downloadSpeed, 0.0);
    }

    void customRecordMapping() {
        Json record = ServerProviderFixture::customRecord(QStringLiteral("custom_1"));
        // Without a stored ping the node gets 999, the same default that a pool entry gets.
        record.erase("ping");
        const auto node = ServerProvider::nodeFromCustomRecord(record);
        QVERIFY(node);
        QCOMPARE(node->location, QStringLiteral("CUSTOM"));
        QCOMPARE(node->ping, 999);
        QVERIFY(node->isCustom);
        QVERIFY(node->addedTime);
        // The time is compared as text, to the millisecond and without a zone suffix.
        QCOMPARE(node->addedTime->toIsoText(), QStringLiteral("2026-03-01T10:00:00.000"));
        QVERIFY(!node->subscriptionId);
        QVERIFY(node->v2rayConfig);
    }

    // A record or entry with a missing or mistyped field is skipped with a WARN line; the rest load,
    // and each loader notifies once.
    void badElementsSkipped_data() {
        QTest::addColumn<QString>("which"); // "custom" or "pool"
        QTest::addColumn<QString>("field");
        QTest::addColumn<QString>("value"); // JSON; empty removes the field
        QTest::newRow("custom without id") << "custom"
                                           << "id"
                                           << "";
        QTest::newRow("custom port as text") << "custom"
                                             << "port"
                                             << R"("4431")";
        // A real number is not rounded to an integer; the whole record is refused.
        QTest::newRow("custom ping as real") << "custom"
                                             << "ping"
                                             << "12.5";
        QTest::newRow("custom bad addedTime") << "custom"
                                              << "addedTime"
                                              << R"("yesterday")";
        QTest::newRow("custom name a number") << "custom"
                                              << "name"
                                              << "7";
        QTest::newRow("pool without name") << "pool"
                                           << "name"
                                           << "";
        QTest::newRow("pool id a number") << "pool"
                                          << "id"
                                          << "12";
        QTest::newRow("pool port as text") << "pool"
                                           << "port"
                                           << R"("443")";
        QTest::newRow("pool config a list") << "pool"
                                            << "v2rayConfig"
                                            << "[]";
        // With an empty field name the test replaces the whole entry by a number instead of
        // changing one field.
        QTest::newRow("pool entry not an object") << "pool"
                                                  << ""
                                                  << "";
    }
    void badElementsSkipped() {
        QFETCH(QString, which);
        QFETCH(QString, field);
        QFETCH(QString, value);
        ServerProviderFixture f;
        const bool custom = which == QStringLiteral("custom");
        // Builds a good element for whichever store the row names, so the same checks run for both
        // loaders.
        auto make = [&](const QString& id) {
            return custom ? f.customRecord(id) : f.poolEntry(id, QStringLiteral("sub_abc"));
        };
        const QString prefix = custom ? QStringLiteral("custom_") : QStringLiteral("sub_");
        Json bad = make(prefix + QStringLiteral("bad"));
        if (field.isEmpty())
            bad = Json(42);
        else if (value.isEmpty())
            bad.erase(field.toStdString());
        else
            bad[field.toStdString()] = Json::parse(value.toStdString());
        // The bad element stands between two good ones, so a loader that gave up at the first
        // error would lose the last one and fail the test.
        const Json list =
            Json::array({make(prefix + QStringLiteral("a")), bad, make(prefix + QStringLiteral("b"))});
        custom ? f.storeCustoms(list) : f.storePool(list);
        LogCapture log;
        QSignalSpy changed(f.provider.get(), &ServerListSource::serversChanged);
        // Calls the one loader directly instead of init, so the count of one notification belongs
        // to that loader alone.
        await(custom ? f.provider->loadCustomNodes() : f.provider->loadSubscriptionNodes());
        QCOMPARE(f.ids(), (QStringList{prefix + QStringLiteral("a"), prefix + QStringLiteral("b")}));
        QCOMPARE(changed.count(), 1);
        QVERIFY(!log.entries().filter(QStringLiteral("WARN [")).isEmpty());
    }

    // ---- loading ----------------------------------------------------------------------------

    // Reloaded nodes keep their places; new ones go to the end; vanished ones leave.
    void orderStableAcrossReloads() {
        ServerProviderFixture f;
        const QString user = QStringLiteral("sub_abc");
        f.storeCustoms(Json::array(
            {f.customRecord(QStringLiteral("custom_a")), f.customRecord(QStringLiteral("custom_b"))}));
        f.storePool(Json::array(
            {f.poolEntry(QStringLiteral("sub_1"), user), f.poolEntry(QStringLiteral("sub_2"), user)}));
        await(f.provider->loadCustomNodes());
        await(f.provider->loadSubscriptionNodes());
        QCOMPARE(f.ids(), (names({"custom_a", "custom_b", "sub_1", "sub_2"})));

        Json changedEntry = f.poolEntry(QStringLiteral("sub_2"), user, 33);
        f.storePool(Json::array({changedEntry, f.poolEntry(QStringLiteral("sub_3"), user)}));
        // custom_c is stored ahead of custom_b on purpose. The list must not follow the order of
        // the store, because custom_b already has a place and custom_c is new.
        f.storeCustoms(Json::array(
            {f.customRecord(QStringLiteral("custom_c")), f.customRecord(QStringLiteral("custom_b"), 7)}));
        await(f.provider->reloadSubscriptionNodes());
        await(f.provider->reloadCustomNodes());
        // Traced: the pool reload drops sub_1 and appends sub_3, giving custom_a, custom_b, sub_2,
        // sub_3. The custom reload then drops custom_a and appends custom_c, which ends up behind
        // the subscription nodes.
        QCOMPARE(f.ids(), (names({"custom_b", "sub_2", "sub_3", "custom_c"})));
        QCOMPARE(f.pingOf(QStringLiteral("sub_2")), 33);
        QCOMPARE(f.pingOf(QStringLiteral("custom_b")), 7);
    }

    // A pool entry without shareLink or v2rayConfig leaves the listed node of that id untouched.
    void poolEntryWithoutLinkKeepsNode() {
        ServerProviderFixture f;
        const QString user = QStringLiteral("sub_abc");
        f.storePool(Json::array({f.poolEntry(QStringLiteral("sub_1"), user, 40)}));
        await(f.provider->loadSubscriptionNodes());
        // The new ping of 41 serves as a marker: if the entry without a link were applied to the
        // listed node, the 40 checked below would have changed.
        Json bare = f.poolEntry(QStringLiteral("sub_1"), user, 41);
        bare.erase("shareLink");
        f.storePool(Json::array({bare}));
        await(f.provider->reloadSubscriptionNodes());
        QCOMPARE(f.ids(), QStringList{QStringLiteral("sub_1")});
        QCOMPARE(f.pingOf(QStringLiteral("sub_1")), 40);
    }

    // "servers" absent keeps the Cloudflare nodes and says nothing; [] removes them.
    void cloudflareKeyAbsentVersusEmpty() {
        ServerProviderFixture f;
        f.storeCf(Json::array({f.cfJson(QStringLiteral("cf_a")), f.cfJson(QStringLiteral("cf_b"))}));
        await(f.provider->loadCfNodes());
        QCOMPARE(f.ids(), (names({"cf_a", "cf_b"})));
        f.prefs->remove(QString::fromLatin1(ServerProvider::kStorageKey));
        // Attached after the first load, so the counts below cover only the load without the key
        // and the load of the empty array.
        QSignalSpy changed(f.provider.get(), &ServerListSource::serversChanged);
        await(f.provider->loadCfNodes());
        QCOMPARE(f.ids(), (names({"cf_a", "cf_b"})));
        QCOMPARE(changed.count(), 0);
        f.storeCf(Json::array());
        await(f.provider->loadCfNodes());
        QCOMPARE(f.ids(), QStringList());
        QCOMPARE(changed.count(), 1);
    }

    // An unreadable "servers" text changes nothing in the list.
    void cloudflareUnreadableKept() {
        ServerProviderFixture f;
        f.storeCf(Json::array({f.cfJson(QStringLiteral("cf_a"))}));
        await(f.provider->loadCfNodes());
        // This text breaks off in the middle of an object, so it cannot be parsed. The load must
        // still end normally, with a log line in place of an exception and the old node kept.
        f.prefs->setString(QString::fromLatin1(ServerProvider::kStorageKey), QStringLiteral("[{oops"));
        LogCapture log;
        await(f.provider->loadCfNodes());
        QCOMPARE(f.ids(), QStringList{QStringLiteral("cf_a")});
        QVERIFY(!log.entries().filter(QStringLiteral("加载CF节点失败")).isEmpty());
    }

    void addReplaceAndClearCloudflare() {
        ServerProviderFixture f;
        QSignalSpy changed(f.provider.get(), &ServerListSource::serversChanged);
        await(f.provider->addOrReplaceCfNode(f.cfNode(QStringLiteral("cf_a"), 100)));
        await(f.provider->addOrReplaceCfNode(f.cfNode(QStringLiteral("cf_b"), 200)));
        // cf_a comes a second time with another ping. It has to be replaced in its first place, in
        // the list as well as in the store, and the replacement sends a notification like an
        // addition does.
        await(f.provider->addOrReplaceCfNode(f.cfNode(QStringLiteral("cf_a"), 90)));
        QCOMPARE(f.ids(), (names({"cf_a", "cf_b"})));
        QCOMPARE(f.pingOf(QStringLiteral("cf_a")), 90);
        QCOMPARE(changed.count(), 3);
        const Json stored = f.cfStored();
        QCOMPARE(stored.size(), std::size_t(2));
        QCOMPARE(stored[0]["ping"].get<int>(), 90);
        // Pins the number of keys in a stored node. A change to the stored form has to be
        // reflected here.
        QCOMPARE(stored[0].size(), std::size_t(15));
        await(f.provider->clearCfNodes());
        QCOMPARE(f.ids(), QStringList());
        // Clearing stores an empty array and does not remove the key. The difference matters on
        // the next load: an absent key keeps the listed nodes, while an empty array removes them.
        QCOMPARE(QString::fromStdString(f.cfStored().dump()), QStringLiteral("[]"));
    }

    // ---- latencies --------------------------------------------------------------------------

    // A burst within 500 ms ends in one flush: one notification, at most one write per store, the
    // last value of an id wins.
    void pingBurst() {
        ServerProviderFixture f;
        const QString user = QStringLiteral("sub_abc");
        f.storeCf(Json::array({f.cfJson(QStringLiteral("cf_a"))}));
        f.storeCustoms(Json::array(
            {f.customRecord(QStringLiteral("custom_a")), f.customRecord(QStringLiteral("custom_b"))}));
        f.storePool(Json::array({f.poolEntry(QStringLiteral("sub_1"), user)}));
        await(f.provider->init());
        // Created after init, so that anything init itself writes does not add to the counts of
        // the burst.
        WriteCounter writes(*f.prefs);
        QSignalSpy changed(f.provider.get(), &ServerListSource::serversChanged);
        QSignalSpy flushed(f.provider.get(), &ServerProvider::pingFlushFinished);
        f.provider->setPing(QStringLiteral("custom_a"), 10);
        f.provider->setPing(QStringLiteral("sub_1"), 20);
        // 200 ms is well inside the 500 ms wait, so the values set next join the same flush as the
        // first two.
        QTest::qWait(200);
        f.provider->setPing(QStringLiteral("custom_a"), 11);
        f.provider->setPing(QStringLiteral("cf_a"), 30);
        f.provider->setPing(QStringLiteral("custom_b"), 999);
        QVERIFY(flushed.wait(5000));
        // Five calls for four ids in three stores end in a single notification, and in one write
        // for each store.
        QCOMPARE(changed.count(), 1);
        QCOMPARE(f.pingOf(QStringLiteral("custom_a")), 11);
        QCOMPARE(f.pingOf(QStringLiteral("sub_1")), 20);
        QCOMPARE(f.pingOf(QStringLiteral("cf_a")), 30);
        QCOMPARE(f.pingOf(QStringLiteral("custom_b")), 999);
        QCOMPARE(writes.of(CustomServerStore::kStoreKey), 1);
        QCOMPARE(writes.of(SubscriptionManager::kPoolKey), 1);
        QCOMPARE(writes.of(ServerProvider::kStorageKey), 1);
        // The 10 set first for custom_a was replaced by 11 while it was still waiting, so only 11
        // reaches the record.
        QCOMPARE(f.customsStored()[0]["ping"].get<int>(), 11);
        QCOMPARE(f.customsStored()[1]["ping"].get<int>(), 999);
        QCOMPARE(f.pool()[0]["ping"].get<int>(), 20);
        QCOMPARE(f.cfStored()[0]["ping"].get<int>(), 30);
        // Checked again at the end, so that a second flush started by the later calls would be
        // noticed.
        QCOMPARE(flushed.count(), 1);
    }

    // A value equal to the stored one writes nothing and tells nobody.
    void unchangedPingWritesNothing() {
        ServerProviderFixture f;
        f.storeCustoms(Json::array({f.customRecord(QStringLiteral("custom_a"), 120)}));
        await(f.provider->loadCustomNodes());
        WriteCounter writes(*f.prefs);
        QSignalSpy changed(f.provider.get(), &ServerListSource::serversChanged);
        f.provider->setPing(QStringLiteral("custom_a"), 120);
        f.provider->setPing(QStringLiteral("custom_gone"), 50); // not listed
        // The flush still runs and reports its end although it has nothing to write, so a caller
        // waiting for the signal is not left hanging.
        QVERIFY(waitForFlush(*f.provider));
        QCOMPARE(changed.count(), 0);
        // Looks at the whole map and not just at the three store keys, so a write of some other
        // key would fail the test too.
        QCOMPARE(writes.writes.size(), 0);
    }

    // A custom record changes only "ping", its keys stay in their order; a pending id that is not
    // listed still reaches its store when another node of the flush changed.
    void customRecordKeepsItsShape() {
        ServerProviderFixture f;
        Json a = f.customRecord(QStringLiteral("custom_a"));
        // A key that the provider has no use for. It has to survive the flush, so the write must
        // change the stored record in place rather than build it anew from the node.
        a["remark"] = "mine";
        Json hidden = f.customRecord(QStringLiteral("custom_hidden"));
        f.storeCustoms(Json::array({a}));
        await(f.provider->loadCustomNodes());
        // Written after the load, so the list does not know it.
        f.storeCustoms(Json::array({a, hidden}));
        f.provider->setPing(QStringLiteral("custom_a"), 77);
        f.provider->setPing(QStringLiteral("custom_hidden"), 66);
        QVERIFY(waitForFlush(*f.provider));
        const Json stored = f.customsStored();
        // Assigning to a key that exists keeps its position in ordered_json, so comparing the
        // dumped text checks the order of the keys as well as their values.
        Json expected = a;
        expected["ping"] = 77;
        QCOMPARE(QString::fromStdString(stored[0].dump()), QString::fromStdString(expected.dump()));
        QCOMPARE(stored[1]["ping"].get<int>(), 66);
    }

    // Latencies of pool entries beyond the first 100 are written too.
    void poolEntryPastHundredUpdated() {
        ServerProviderFixture f;
        Json pool = Json::array();
        for (int i = 0; i < 105; ++i)
            pool.push_back(f.poolEntry(QStringLiteral("sub_%1").arg(i), QStringLiteral("sub_abc")));
        f.storePool(pool);
        await(f.provider->loadSubscriptionNodes());
        // The list stops at 100 nodes although the pool holds 105, so sub_103 below is not listed
        // and can only be updated in the store itself.
        QCOMPARE(f.provider->servers().size(), std::size_t(100));
        f.provider->setPing(QStringLiteral("sub_0"), 5);
        f.provider->setPing(QStringLiteral("sub_103"), 6);
        QVERIFY(waitForFlush(*f.provider));
        const Json stored = f.pool();
        QCOMPARE(stored.size(), std::size_t(105));
        QCOMPARE(stored[0]["ping"].get<int>(), 5);
        QCOMPARE(stored[103]["ping"].get<int>(), 6);
        // sub_104 was given no new ping and keeps its 80, which shows that only the pending ids
        // are changed.
        QCOMPARE(stored[104]["ping"].get<int>(), 80);
    }

    // A subscription update that lands while a flush is under way keeps both changes.
    void flushAndPoolUpdateKeepBoth() {
        ServerProviderFixture f;
        const QString user = QStringLiteral("sub_abc");
        f.storePool(Json::array(
            {f.poolEntry(QStringLiteral("sub_1"), user), f.poolEntry(QStringLiteral("sub_2"), kBuiltIn)}));
        await(f.provider->loadSubscriptionNodes());
        f.provider->setPing(QStringLiteral("sub_1"), 9);
        // The flush and a replacement of the built-in nodes are queued on the pool at once.
        auto flushing = f.provider->flushPendingPings();
        // Replaces the pool entries of the built-in subscription, so sub_3 takes over from sub_2
        // and sub_1 stays. If the two operations worked on separate copies of the pool, the later
        // write would undo the earlier one.
        auto saving = f.manager->saveNodePool({f.poolEntry(QStringLiteral("sub_3"), kBuiltIn)}, kBuiltIn);
        await(std::move(flushing));
        await(std::move(saving));
        QCOMPARE(f.poolValues("id"), (names({"sub_1", "sub_3"})));
        QCOMPARE(f.pool()[0]["ping"].get<int>(), 9);
    }

    // A custom save that lands while a flush is under way keeps both changes.
    void flushAndCustomSaveKeepBoth() {
        ServerProviderFixture f;
        f.storeCustoms(Json::array({f.customRecord(QStringLiteral("custom_a"))}));
        await(f.provider->loadCustomNodes());
        f.provider->setPing(QStringLiteral("custom_a"), 9);
        auto flushing = f.provider->flushPendingPings();
        auto saving = f.customs->saveCustomServer(QStringLiteral("added"), f.refusedLink());
        await(std::move(flushing));
        const ServerSaveResult saved = await(std::move(saving));
        QVERIFY(saved.success);
        const Json stored = f.customsStored();
        QCOMPARE(stored.size(), std::size_t(2));
        // The latency is on the old record and the saved server stands behind it, so neither write
        // has overwritten the other.
        QCOMPARE(stored[0]["ping"].get<int>(), 9);
        QCOMPARE(QString::fromStdString(stored[1]["name"].get<std::string>()), QStringLiteral("added"));
    }

    // ---- deletion ---------------------------------------------------------------------------

    void deleteByPrefix_data() {
        QTest::addColumn<QString>("id");
        QTest::newRow("custom") << "custom_a";
        QTest::newRow("subscription") << "sub_1";
        QTest::newRow("cloudflare") << "cf_a";
    }
    void deleteByPrefix() {
        QFETCH(QString, id);
        ServerProviderFixture f;
        f.storeCf(Json::array({f.cfJson(QStringLiteral("cf_a")), f.cfJson(QStringLiteral("cf_b"))}));
        f.storeCustoms(Json::array(
            {f.customRecord(QStringLiteral("custom_a")), f.customRecord(QStringLiteral("custom_b"))}));
        f.storePool(Json::array({f.poolEntry(QStringLiteral("sub_1"), kBuiltIn),
                                 f.poolEntry(QStringLiteral("sub_2"), kBuiltIn)}));
        await(f.provider->init());
        QSignalSpy changed(f.provider.get(), &ServerListSource::serversChanged);
        await(f.provider->deleteServer(id));
        QVERIFY(!f.provider->findServerById(id));
        // Six nodes were loaded, two from each store, so five remain when exactly one is deleted.
        QCOMPARE(f.provider->servers().size(), std::size_t(5));
        QVERIFY(changed.count() >= 1);
        // Gathers the ids of all three stores. The deleted one must be gone from every store, and
        // a total of five shows that no store lost a second entry.
        QStringList storedIds;
        for (const Json& j : f.cfStored())
            storedIds << QString::fromStdString(j["id"].get<std::string>());
        for (const Json& j : f.customsStored())
            storedIds << QString::fromStdString(j["id"].get<std::string>());
        storedIds << f.poolValues("id");
        QVERIFY(!storedIds.contains(id));
        QCOMPARE(storedIds.size(), 5);
    }

    void clearCustomServers() {
        ServerProviderFixture f;
        f.storeCustoms(Json::array({f.customRecord(QStringLiteral("custom_a"))}));
        f.storePool(Json::array({f.poolEntry(QStringLiteral("sub_1"), kBuiltIn)}));
        await(f.provider->init());
        await(f.provider->clearCustomServers());
        QCOMPARE(f.ids(), QStringList{QStringLiteral("sub_1")});
        // The custom store drops its key entirely, unlike clearCfNodes, which leaves an empty
        // array behind.
        QVERIFY(!f.prefs->contains(QString::fromLatin1(CustomServerStore::kStoreKey)));
    }

    // ---- init and dispose -------------------------------------------------------------------

    // Two callers share one initialisation: one download of the built-in subscription.
    void initJoined() {
        ServerProviderFixture f;
        f.service.setRoute(
            QStringLiteral("/subnodes.txt"),
            FakeResponse::delayed(300, FakeResponse::text(200, f.acceptingLinks(1).join(u'\n').toUtf8())));
        // The answer takes 300 ms, so the first init is still waiting for the download when the
        // second one is called.
        auto first = f.provider->init();
        auto second = f.provider->init();
        await(std::move(first));
        await(std::move(second));
        // An init that comes after the end must not start over either; the request count below
        // covers all three calls.
        await(f.provider->init());
        QCOMPARE(f.service.requestCount(QStringLiteral("/subnodes.txt")), 1);
        QCOMPARE(f.provider->publicNodes().size(), std::size_t(1));
        f.writeArtifacts();
    }

    // The generation seam runs once, after the pool is merged.
    void generationSeam() {
        ServerProviderFixture f;
        f.storePool(Json::array({f.poolEntry(QStringLiteral("sub_1"), kBuiltIn)}));
        int runs = 0;
        QStringList seen;
        // The lambda holds runs and seen by reference, so both have to live until init has been
        // awaited.
        f.provider->setCloudflareGeneration([&](ServerProvider& p) -> QCoro::Task<void> {
            ++runs;
            // Recorded before the seam adds its own node, so it shows what the list held at that
            // moment: the pool entry is already there.
            seen = ServerProviderFixture::idsOf(p.servers());
            // The seam changes the list, then saves it, then notifies, so a listener that reads
            // the store on the signal finds cf_gen there.
            p.appendNodes({ServerProviderFixture::cfNode(QStringLiteral("cf_gen"))});
            co_await p.saveCfNodes();
            p.notifyChanged();
        });
        await(f.provider->init());
        await(f.provider->init());
        QCOMPARE(runs, 1);
        QCOMPARE(seen, QStringList{QStringLiteral("sub_1")});
        QCOMPARE(f.idsOf(f.provider->cfNodes()), QStringList{QStringLiteral("cf_gen")});
        QCOMPARE(f.cfStored().size(), std::size_t(1));
    }

    // A failed initialisation is reported again to every later caller.
    void failedInitRepeats() {
        ServerProviderFixture f;
        f.provider->setCloudflareGeneration([](ServerProvider&) -> QCoro::Task<void> {
            throw std::runtime_error("generation broke");
            // Never reached, but without a co_return the lambda would be no coroutine. As a
            // coroutine it keeps the exception in its task, and it comes out when the task is
            // awaited.
            co_return;
        });
        LogCapture log;
        for (int i = 0; i < 2; ++i) {
            try {
                await(f.provider->init());
                // Makes the test fail if init returns normally, on the first pass or on the
                // second.
                QFAIL("init did not fail");
            } catch (const std::runtime_error& e) {
                QCOMPARE(QString::fromUtf8(e.what()), QStringLiteral("generation broke"));
            }
        }
        // True even though init failed, so it says that initialisation has ended and not that it
        // succeeded. Only awaiting init() tells the two apart.
        QVERIFY(f.provider->isInitialized());
        // Two calls but one log line: the second call gets the kept error again and does not run
        // the initialisation anew.
        QCOMPARE(log.entries().filter(QStringLiteral("ServerProvider初始化失败")).size(), 1);
    }

    // Dispose while init waits: every waiter fails with "Provider已销毁"; a later flush does nothing.
    void disposeDuringInit() {
        ServerProviderFixture f;
        // The 800 ms delay is much longer than the 100 ms until dispose, so both callers are still
        // waiting when the provider goes down.
        f.service.setRoute(QStringLiteral("/subnodes.txt"),
                           FakeResponse::delayed(800, FakeResponse::text(200, "")));
        auto first = f.provider->init();
        auto second = f.provider->init();
        // Leaves a latency pending, so that dispose has to deal with a flush that is due later as
        // well as with the waiting init.
        f.provider->setPing(QStringLiteral("cf_a"), 5);
        // The timer fires inside the event loop that the first await runs. The lambda refers to
        // the fixture, which lives until the end of the test.
        QTimer::singleShot(100, [&] { f.provider->dispose(); });
        // Tasks can be moved but not copied, so the loop goes over pointers and moves each task
        // out when it is awaited.
        for (auto* task : {&first, &second}) {
            try {
                await(std::move(*task));
                QFAIL("init did not fail");
            } catch (const std::runtime_error& e) {
                QCOMPARE(QString::fromUtf8(e.what()), QStringLiteral("Provider已销毁"));
            }
        }
        QSignalSpy changed(f.provider.get(), &ServerListSource::serversChanged);
        // Dispose came at about 100 ms and the flush would have been due at about 500 ms, so this
        // wait goes past that moment before the signal and the store are checked.
        QTest::qWait(700);
        QCOMPARE(changed.count(), 0);
        QVERIFY(!f.prefs->contains(QString::fromLatin1(ServerProvider::kStorageKey)));
    }
};

// The waits, the spies and the fake service need an event loop but no window, so the tests run
// under a QCoreApplication.
QTEST_GUILESS_MAIN(TestServerProvider)
#include "tst_server_provider.moc"
