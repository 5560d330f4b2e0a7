/*
 * Exercises the stored list of custom servers end to end: naming and numbering, id minting, save,
 * update, delete, clear, and what happens when the store is destroyed in the middle of an
 * operation. A test that needs a store builds its own StoreFixture, seeds the stored list through
 * setStored or a preference string, awaits the store's coroutine, and then checks both the answer
 * and what was left in the preferences. Servers to probe come from LoopbackTargets, which supplies
 * endpoints that accept, refuse or stay silent, so results do not depend on the network. Refusals
 * are proved by a spy on PreferencesStore::changed created after the seeding, so the seed itself
 * is not counted as a write.
 */
#include "core/app_logger.h"
#include "nodes/batch_import.h"
#include "nodes/custom_server_store.h"
#include "nodes/store_fixture.h"
#include "support/await.h"
#include "support/log_capture.h"
#include "support/loopback_targets/loopback_targets.h"

#include <QRegularExpression>
#include <QScopeGuard>
#include <QSemaphore>
#include <QSignalSpy>
#include <QTest>
#include <QThreadPool>
#include <QtConcurrent>
#include <cstring>

using namespace tarnix;
using namespace tarnix::testkit;
using Json = nlohmann::ordered_json;

// Needed so that a Json value can be a column in addColumn and be read back with QFETCH. The
// ordered variant keeps keys in insertion order, which the key list checks below rely on.
Q_DECLARE_METATYPE(Json)

namespace {

// The record a save answered; null when it answered none.
Json serverOf(const ServerSaveResult& r) {
    // Answering null instead of dereferencing the optional means that a save without a record
    // fails in the caller's comparison, or throws in get<int>(), rather than reading an empty
    // optional.
    return r.server.value_or(Json());
}

} // namespace

class TestCustomServerStore : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // Rows for the lowest free number of a protocol. A name counts when it is the protocol
    // followed by digits to its end: in the last row "a(b.02" has a dot in between, so just 1 is
    // taken and the answer is "a(b02".
    void nextProtocolName_data() {
        QTest::addColumn<QString>("protocol");
        QTest::addColumn<Json>("records");
        QTest::addColumn<QString>("expected");
        // Builds a stored list from protocol and name pairs, with ids custom_1, custom_2 and so on
        // in the order given.
        const auto list = [](std::initializer_list<std::pair<const char*, const char*>> items) {
            Json l = Json::array();
            int i = 0;
            for (const auto& [p, n] : items)
                l.push_back(record(QStringLiteral("custom_%1").arg(++i), QString::fromLatin1(p),
                                   QString::fromUtf8(n)));
            return l;
        };
        QTest::newRow("empty") << QStringLiteral("vless") << Json::array() << QStringLiteral("vless01");
        // A gap is filled before the numbering goes on: with 1 and 3 taken, 2 is the lowest free
        // number.
        QTest::newRow("01 and 03 give 02")
            << QStringLiteral("vless") << list({{"vless", "vless01"}, {"vless", "vless03"}})
            << QStringLiteral("vless02");
        // The stored number is read by value, not by its padding: "vless1" takes 1 just as
        // "vless01" would, so with 02 also taken the next is 3.
        QTest::newRow("1 and 02 give 03")
            << QStringLiteral("vless") << list({{"vless", "vless1"}, {"vless", "vless02"}})
            << QStringLiteral("vless03");
        // Protocol and name must both match. The trojan record is called "vless01" and the vless
        // record "trojan01", so neither takes a number from vless and 1 is still free.
        QTest::newRow("other protocols do not count")
            << QStringLiteral("vless") << list({{"trojan", "vless01"}, {"vless", "trojan01"}})
            << QStringLiteral("vless01");
        // "vless01x" has a letter after the digits and "vless" has no digits, so neither takes a
        // number.
        QTest::newRow("digits only") << QStringLiteral("vless")
                                     << list({{"vless", "vless01x"}, {"vless", "vless"}})
                                     << QStringLiteral("vless01");
        // The protocol itself ends in a digit, so the prefix has to be cut off by its length:
        // "hy201" is "hy2" plus 01, not "hy" plus 201, and the next name is "hy202".
        QTest::newRow("hy2") << QStringLiteral("hy2") << list({{"hy2", "hy201"}}) << QStringLiteral("hy202");
        // Numbers are padded to two digits, so 1 to 9 give ss01 to ss09 and 10 follows without a
        // leading zero.
        QTest::newRow("to 10") << QStringLiteral("ss")
                               << list({{"ss", "ss01"},
                                        {"ss", "ss02"},
                                        {"ss", "ss03"},
                                        {"ss", "ss04"},
                                        {"ss", "ss05"},
                                        {"ss", "ss06"},
                                        {"ss", "ss07"},
                                        {"ss", "ss08"},
                                        {"ss", "ss09"}})
                               << QStringLiteral("ss10");
        // Stored text is never taken for a pattern.
        QTest::newRow("pattern characters")
            << QStringLiteral("a(b") << list({{"a(b", "a(b01"}, {"a(b", "a(b.02"}})
            << QStringLiteral("a(b02");
    }
    void nextProtocolName() {
        QFETCH(QString, protocol);
        QFETCH(Json, records);
        QFETCH(QString, expected);
        std::vector<Json> list(records.begin(), records.end());
        QCOMPARE(CustomServerStore::nextProtocolName(protocol, list), expected);
        // The same answer is asked for a second way, from a set of used numbers per protocol.
        // Names for which protocolNameNumber finds no number add nothing to the set. Both routes
        // must agree, or a server's name would depend on which of them produced it.
        QHash<QString, QSet<int>> used;
        for (const Json& r : list)
            if (const auto n = protocolNameNumber(str(r, "protocol"), str(r, "name")))
                used[str(r, "protocol")].insert(*n);
        QCOMPARE(uniqueNumberedName(protocol, used), expected);
    }

    // Ids keep their form, but a repeated draw or a stored id never yields a second node with it.
    void nodeIdsNeverCollide() {
        // The clock stands still for the whole test, so time alone cannot make the ids differ.
        platform::ManualClock clock(QDateTime::fromMSecsSinceEpoch(1700000000123));
        // Each draw answers 7, so after the first id the generator has to find free numbers
        // without help from its random source.
        NodeIdGenerator ids(clock, [] { return 7; });
        const QString first = ids.makeNodeId(QStringLiteral("custom"));
        QCOMPARE(first, QStringLiteral("custom_1700000000123_7"));
        QSet<QString> seen{first};
        for (int i = 0; i < 200; ++i) {
            // The stored id is passed on each call, as it stands for a node the generator did not
            // mint itself and so cannot remember.
            const QString id =
                ids.makeNodeId(QStringLiteral("custom"), {QStringLiteral("custom_1700000000123_9")});
            QVERIFY2(!seen.contains(id), qPrintable(id));
            QVERIFY(id != QStringLiteral("custom_1700000000123_9"));
            // Just the first ten digits of the moment are compared. The last three are left open,
            // so the generator may move on to a later millisecond within the same second.
            QVERIFY(id.startsWith(QStringLiteral("custom_1700000000")));
            // The prefix "custom" has no underscore, so section 2 is the number:
            // "custom_1700000000123_7" gives 7. A prefix with an underscore would shift the
            // sections.
            const int n = id.section(QLatin1Char('_'), 2).toInt();
            QVERIFY(n >= 0 && n <= 9999);
            seen.insert(id);
        }
    }

    // Many ids at one moment: an import mints thousands within a millisecond, and every update
    // mints its thousands again. All stay distinct and well formed, in the clock's millisecond until
    // its numbers run out, and the generator remembers no more than one millisecond's numbers.
    void nodeIdsOfOneMillisecond_data() {
        QTest::addColumn<bool>("constantSource");
        QTest::addColumn<QList<int>>("batches"); // ids minted, the clock moved 1 ms between batches
        QTest::addColumn<int>("setBackMs");      // the clock set back by this much before each later batch
        QTest::addColumn<int>("storedNumbers");  // numbers 0..n-1 of the first millisecond already stored
        QTest::addColumn<int>("lastMsOffset");   // the last id's millisecond after the start
        // One millisecond has the numbers 0 to 9999, so exactly 10,000 ids fit and the last one
        // still carries the starting millisecond.
        QTest::newRow("10,000 in one ms") << false << QList<int>{10000} << 0 << 0 << 0;
        QTest::newRow("10,000 in one ms, one repeating draw") << true << QList<int>{10000} << 0 << 0 << 0;
        // The 10,001st id finds the millisecond full and moves to the next one, hence the offset
        // of 1.
        QTest::newRow("one past a full ms") << false << QList<int>{10001} << 0 << 0 << 1;
        // The clock moves twice between three batches, and each batch fills its own millisecond
        // exactly, so the last id is 2 ms after the start.
        QTest::newRow("three updates of 10,000, 1 ms apart")
            << false << QList<int>{10000, 10000, 10000} << 0 << 0 << 2;
        // The clock does not move within a batch, so the generator runs ahead of it: 50,000 ids
        // fill five milliseconds, at offsets 0 to 4.
        QTest::newRow("50,000 in one ms") << false << QList<int>{50000} << 0 << 0 << 4;
        // The last column is not compared in this row, as the check on it is skipped when the
        // clock is set back.
        QTest::newRow("clock set back") << false << QList<int>{3000, 3000} << 5 << 0 << 0;
        // The stored ids take 0 to 4999, which leaves exactly 5,000 free numbers for the 5,000
        // minted. The offset of 0 shows that the generator uses up that remainder before it moves
        // on, even with a draw that repeats.
        QTest::newRow("half the ms stored") << true << QList<int>{5000} << 0 << 5000 << 0;
    }
    void nodeIdsOfOneMillisecond() {
        QFETCH(bool, constantSource);
        QFETCH(QList<int>, batches);
        QFETCH(int, setBackMs);
        QFETCH(int, storedNumbers);
        QFETCH(int, lastMsOffset);
        const qint64 start = 1700000000123;
        platform::ManualClock clock(QDateTime::fromMSecsSinceEpoch(start));
        // The constant source answers 7 each time; the other rows hand over an empty RandomSource.
        NodeIdGenerator ids(clock, constantSource ? NodeIdGenerator::RandomSource([] { return 7; })
                                                  : NodeIdGenerator::RandomSource());
        QSet<QString> stored;
        for (int n = 0; n < storedNumbers; ++n)
            stored.insert(QStringLiteral("custom_import_%1_%2").arg(start).arg(n));
        // The prefix here contains an underscore itself, so the id is matched as a whole and the
        // moment and the number are taken from the captures.
        const QRegularExpression form(QStringLiteral("^custom_import_(\\d+)_(\\d{1,4})$"));
        QSet<QString> seen;
        qint64 lastMs = 0;
        int minted = 0;
        for (qsizetype b = 0; b < batches.size(); ++b) {
            // The clock moves between batches, not before the first: forward by 1 ms, or back by
            // setBackMs when that is set. With 5, the second batch starts at start - 5.
            if (b > 0)
                clock.advanceMs(setBackMs > 0 ? -setBackMs : 1);
            for (int i = 0; i < batches[b]; ++i) {
                const QString id = ids.makeNodeId(QStringLiteral("custom_import"), stored);
                const auto m = form.match(id);
                QVERIFY2(m.hasMatch(), qPrintable(id));
                QVERIFY2(!seen.contains(id) && !stored.contains(id), qPrintable(id));
                seen.insert(id);
                const qint64 ms = m.captured(1).toLongLong();
                // An id may not be older than the earliest moment the clock has shown, which is
                // the start less the step back.
                QVERIFY2(ms >= start - setBackMs, qPrintable(id));
                QVERIFY(m.captured(2).toInt() <= 9999);
                lastMs = ms;
                ++minted;
            }
            // Checked after each batch, so a generator that kept the numbers of earlier
            // milliseconds would fail in the rows that mint more than 10,000 ids.
            QVERIFY(ids.rememberedNumbers() <= NodeIdGenerator::kNumbers);
        }
        QCOMPARE(seen.size(), minted);
        // A clock set back may take the ids back with it or not; they only must not repeat.
        if (setBackMs == 0)
            QCOMPARE(lastMs - start, qint64(lastMsOffset));
    }

    // The saves share one store, so each name depends on the records saved before it and the order
    // of the steps matters.
    void saveProbesAndNames() {
        StoreFixture f;
        LoopbackTargets kit;
        AcceptingTarget* open = kit.accepting();
        const Endpoint refused = kit.refused();
        QVERIFY(open && refused.isValid());
        *f.randoms = {17};
        const QString link = vlessLink(open->host(), open->port());
        // No name is given, so the store numbers one from the protocol.
        auto r = testkit::await(f.store->saveCustomServer(std::nullopt, link));
        QVERIFY2(r.success, qPrintable(r.error));
        QVERIFY(r.server);
        const Json saved = *r.server;
        QStringList keys;
        for (auto it = saved.begin(); it != saved.end(); ++it)
            keys << QString::fromStdString(it.key());
        // Compares the order of the keys as well as their presence, which works because the record
        // keeps insertion order.
        QCOMPARE(keys, words("id,name,protocol,shareLink,ip,port,ping,addedTime,v2rayConfig"));
        // The id is built from the fixture's clock and the one random number queued above, 17.
        QCOMPARE(str(saved, "id"), QStringLiteral("custom_%1_17").arg(f.clock.nowMs()));
        QCOMPARE(str(saved, "name"), QStringLiteral("vless01"));
        QCOMPARE(str(saved, "shareLink"), link);
        QCOMPARE(str(saved, "addedTime"), QStringLiteral("2026-03-01T10:20:30.400"));
        // Below 999, the value a server gets when it does not answer, so this latency was really
        // measured.
        QVERIFY(saved["ping"].get<int>() < 999);
        QVERIFY(saved["v2rayConfig"].contains("outbounds"));
        QCOMPARE(f.tester.requests.size(), 1);
        QVERIFY(f.tester.requests[0].sequential);
        QCOMPARE(f.tester.requests[0].timeoutMs, 500);
        QCOMPARE(f.stored().size(), 1u);

        // An unanswered server: saved all the same, with 999.
        r = testkit::await(
            f.store->saveCustomServer(QStringLiteral("mine"), vlessLink(refused.host, refused.port)));
        QVERIFY2(r.success, qPrintable(r.error));
        QCOMPARE(serverOf(r)["ping"].get<int>(), 999);
        QCOMPARE(str(serverOf(r), "name"), QStringLiteral("mine"));

        // hy2 and hysteria2 number on their own.
        for (const char* expected : {"hy201", "hy202"}) {
            // The expected name also stands in the link's fragment, which makes the two links
            // differ in text. Two equal links would have the second refused as a duplicate.
            r = testkit::await(
                f.store->saveCustomServer(std::nullopt, QStringLiteral("hy2://pass@%1:%2?sni=a.example#%3")
                                                            .arg(refused.host)
                                                            .arg(refused.port)
                                                            .arg(QLatin1String(expected))));
            QCOMPARE(str(serverOf(r), "name"), QString::fromLatin1(expected));
            QCOMPARE(str(serverOf(r), "protocol"), QStringLiteral("hy2"));
        }
        // On a save an empty name is treated like none and gets numbered; an update keeps an empty
        // name as it is. The two hy2 records do not count towards hysteria2, so its numbering
        // starts at 01.
        r = testkit::await(f.store->saveCustomServer(
            QString(),
            QStringLiteral("hysteria2://pass@%1:%2?sni=a.example").arg(refused.host).arg(refused.port)));
        QCOMPARE(str(serverOf(r), "name"), QStringLiteral("hysteria201"));
        QCOMPARE(f.storedNames(), words("vless01,mine,hy201,hy202,hysteria201"));
    }

    // A server on this machine, with the program's own connect floor: saved with its measured
    // time, so that a connect does not refuse it as failed.
    void savedLoopbackServerWithTheDefaultFloor() {
        StoreFixture f;
        EngineScope programFloor(EngineScope::loopbackWithDefaultFloor());
        LoopbackTargets kit;
        AcceptingTarget* open = kit.accepting();
        QVERIFY(open);
        const auto r =
            testkit::await(f.store->saveCustomServer(std::nullopt, vlessLink(open->host(), open->port())));
        QVERIFY2(r.success, qPrintable(r.error));
        const int ping = serverOf(r)["ping"].get<int>();
        QVERIFY2(ping >= 0 && ping < 30, qPrintable(QString::number(ping)));
        // One save opens three connections to the target, so a change in the number of probe
        // attempts shows up here.
        QCOMPARE(open->acceptedCount(), 3);
    }

    void saveRefusals_data() {
        QTest::addColumn<QString>("link");
        QTest::addColumn<QString>("error");
        QTest::addColumn<QString>("messageStart");
        // The link is the same text as the one in the record that saveRefusals stores beforehand.
        QTest::newRow("duplicate") << vlessLink(QStringLiteral("127.0.0.1"), 1) << QStringLiteral("duplicate")
                                   << QStringLiteral("Server already exists");
        QTest::newRow("unreadable") << QStringLiteral("vless://nothing") << QStringLiteral("invalid")
                                    << QStringLiteral("Invalid argument(s): ");
        // The link parses but its id is not a UUID, so it fails validation rather than reading.
        // The empty start matches whatever message comes; the test separately requires that there
        // is one.
        QTest::newRow("invalid id") << QStringLiteral("vless://not-a-uuid@127.0.0.1:1?type=tcp&security=tls")
                                    << QStringLiteral("validation_failed") << QString();
    }
    void saveRefusals() {
        QFETCH(QString, link);
        QFETCH(QString, error);
        QFETCH(QString, messageStart);
        StoreFixture f;
        const Json before =
            Json::array({record(QStringLiteral("custom_1"), QStringLiteral("vless"), QStringLiteral("a"),
                                vlessLink(QStringLiteral("127.0.0.1"), 1))});
        f.setStored(before);
        QSignalSpy writes(f.prefs.get(), &PreferencesStore::changed);
        const auto r = testkit::await(f.store->saveCustomServer(std::nullopt, link));
        QVERIFY(!r.success);
        QVERIFY(!r.server);
        QCOMPARE(r.error, error);
        QVERIFY2(r.message.startsWith(messageStart), qPrintable(r.message));
        QVERIFY(!r.message.isEmpty());
        QCOMPARE(writes.count(), 0);
        COMPARE_JSON(f.stored(), before);
        // The link is refused before its server is probed, so a bad or repeated link costs no
        // waiting time.
        QVERIFY(f.tester.requests.isEmpty());
    }

    // Links are compared as exact text. With a blank at the end the link counts as new, is stored
    // with the blank, and takes the next number, 02.
    void trailingBlankIsNoDuplicate() {
        StoreFixture f;
        LoopbackTargets kit;
        const Endpoint refused = kit.refused();
        const QString link = vlessLink(refused.host, refused.port);
        QVERIFY(testkit::await(f.store->saveCustomServer(std::nullopt, link)).success);
        QCOMPARE(testkit::await(f.store->isDuplicateShareLink(link)), true);
        QCOMPARE(testkit::await(f.store->isDuplicateShareLink(link + QLatin1Char(' '))), false);
        const auto r = testkit::await(f.store->saveCustomServer(std::nullopt, link + QLatin1Char(' ')));
        QVERIFY2(r.success, qPrintable(r.error));
        QCOMPARE(str(serverOf(r), "shareLink"), link + QLatin1Char(' '));
        QCOMPARE(f.storedNames(), words("vless01,vless02"));
    }

    void update() {
        StoreFixture f;
        LoopbackTargets kit;
        const Endpoint refused = kit.refused();
        AcceptingTarget* open = kit.accepting();
        // The old record differs from the new link in protocol and carries two extra keys. An
        // update builds the record afresh, so "remark" and "isJsonConfig" must be gone from the
        // key list checked below.
        Json old = record(QStringLiteral("custom_9_9"), QStringLiteral("trojan"), QStringLiteral("old name"),
                          QStringLiteral("trojan://pw@127.0.0.1:1#x"));
        old["remark"] = "r";
        old["isJsonConfig"] = false;
        f.setStored(Json::array(
            {record(QStringLiteral("custom_1_1"), QStringLiteral("vless"), QStringLiteral("first")), old,
             record(QStringLiteral("custom_3_3"), QStringLiteral("vless"), QStringLiteral("last"))}));

        // A server that does not answer keeps the old latency; id, addedTime and name stay.
        auto r = testkit::await(f.store->updateCustomServer(
            QStringLiteral("custom_9_9"), vlessLink(refused.host, refused.port), std::nullopt));
        // An update answers no record.
        QVERIFY(r.success && !r.server && r.error.isEmpty() && r.message.isEmpty());
        Json list = f.stored();
        QCOMPARE(list.size(), 3u);
        // Refers into list, so it must not be used once list is assigned again for the second
        // update.
        const Json& updated = list[1];
        QStringList keys;
        for (auto it = updated.begin(); it != updated.end(); ++it)
            keys << QString::fromStdString(it.key());
        QCOMPARE(keys, words("id,name,protocol,shareLink,ip,port,ping,addedTime,v2rayConfig"));
        QCOMPARE(str(updated, "id"), QStringLiteral("custom_9_9"));
        QCOMPARE(str(updated, "name"), QStringLiteral("old name"));
        QCOMPARE(str(updated, "addedTime"), QStringLiteral("2025-01-02T03:04:05.000"));
        QCOMPARE(str(updated, "protocol"), QStringLiteral("vless"));
        // The value the old record came with, not 999: a failed probe does not overwrite a known
        // latency.
        QCOMPARE(updated["ping"].get<int>(), 120);
        QCOMPARE(str(updated, "ip"), refused.host);

        // A server that answers gives the new latency; an empty name is a name.
        r = testkit::await(f.store->updateCustomServer(QStringLiteral("custom_9_9"),
                                                       vlessLink(open->host(), open->port()), QString()));
        QVERIFY2(r.success, qPrintable(r.error));
        list = f.stored();
        QVERIFY(list[1]["ping"].get<int>() < 999);
        // Together with the check above this shows a fresh measurement: 120 would be the old value
        // kept, 999 a failed probe.
        QVERIFY(list[1]["ping"].get<int>() != 120);
        QCOMPARE(str(list[1], "name"), QString());
        // The neighbours keep their names and places, so the update replaced the record where it
        // stood and did not append it.
        QCOMPARE(str(list[0], "name"), QStringLiteral("first"));
        QCOMPARE(str(list[2], "name"), QStringLiteral("last"));

        // Not found, or a bad link: nothing is written.
        QSignalSpy writes(f.prefs.get(), &PreferencesStore::changed);
        r = testkit::await(f.store->updateCustomServer(QStringLiteral("custom_x"),
                                                       vlessLink(open->host(), open->port()), std::nullopt));
        QVERIFY(!r.success && !r.server);
        QCOMPARE(r.error, QStringLiteral("Server not found"));
        QVERIFY(r.message.isEmpty());
        // An unreadable link is answered with "exception" here, where a save answers "invalid".
        // The message starts the same way in both.
        r = testkit::await(f.store->updateCustomServer(QStringLiteral("custom_9_9"),
                                                       QStringLiteral("vless://x"), std::nullopt));
        QCOMPARE(r.error, QStringLiteral("exception"));
        QVERIFY(r.message.startsWith(QStringLiteral("Invalid argument(s): ")));
        r = testkit::await(f.store->updateCustomServer(
            QStringLiteral("custom_9_9"), QStringLiteral("vless://bad@127.0.0.1:1?type=tcp&security=tls"),
            std::nullopt));
        QCOMPARE(r.error, QStringLiteral("validation_failed"));
        // Covers the three refused updates together, since the spy was created before the first of
        // them.
        QCOMPARE(writes.count(), 0);
        COMPARE_JSON(f.stored(), list);
    }

    void deleteAndClear() {
        StoreFixture f;
        // Twins from an older version: a delete removes every record with the id.
        f.setStored(
            Json::array({record(QStringLiteral("custom_1"), QStringLiteral("vless"), QStringLiteral("a")),
                         record(QStringLiteral("custom_2"), QStringLiteral("vless"), QStringLiteral("b")),
                         record(QStringLiteral("custom_1"), QStringLiteral("vless"), QStringLiteral("c"))}));
        QSignalSpy writes(f.prefs.get(), &PreferencesStore::changed);
        // An unknown id answers false and causes no write, so listeners on the preferences are not
        // woken for nothing.
        QCOMPARE(testkit::await(f.store->deleteCustomServer(QStringLiteral("custom_none"))), false);
        QCOMPARE(writes.count(), 0);
        QCOMPARE(testkit::await(f.store->deleteCustomServer(QStringLiteral("custom_1"))), true);
        QCOMPARE(f.storedNames(), QStringList{QStringLiteral("b")});
        QCOMPARE(testkit::await(f.store->clearCustomServers()), true);
        // Clearing removes the key itself and does not store an empty list. Loading from the
        // absent key then gives an empty list.
        QVERIFY(!f.prefs->contains(f.key()));
        QCOMPARE(testkit::await(f.store->loadCustomServers()).size(), 0u);
    }

    // A stored value that does not decode is kept aside before any write, never lost.
    void corruptValueIsKept() {
        StoreFixture f;
        LoopbackTargets kit;
        const Endpoint refused = kit.refused();
        // Cut off inside a string, so the text cannot be parsed as JSON at all.
        const QString corrupt = QStringLiteral("[{\"id\":\"custom_1\",\"name\":\"cut off");
        f.prefs->setString(f.key(), corrupt);
        QCOMPARE(testkit::await(f.store->loadCustomServers()).size(), 0u);
        // With an undecodable value there is no record to delete, so the answer is false and the
        // value stays in place, without a backup being needed yet.
        QCOMPARE(testkit::await(f.store->deleteCustomServer(QStringLiteral("custom_1"))), false);
        QCOMPARE(f.prefs->getString(f.key()), std::optional<QString>(corrupt));

        // Capturing starts just before the save, so the error looked for below comes from the save
        // and not from the earlier load or delete.
        LogCapture log;
        const auto r =
            testkit::await(f.store->saveCustomServer(std::nullopt, vlessLink(refused.host, refused.port)));
        QVERIFY2(r.success, qPrintable(r.error));
        QStringList backups;
        // The backup's key is not known in advance, so it is searched for by its prefix.
        for (const QString& k : f.prefs->keys())
            if (k.startsWith(QLatin1String(CustomServerStore::kBackupKeyPrefix)))
                backups << k;
        QCOMPARE(backups.size(), 1);
        QCOMPARE(f.prefs->getString(backups[0]), std::optional<QString>(corrupt));
        bool logged = false;
        // The error has to name the backup key, as that is how someone reading the log can find
        // the old value again.
        for (const QString& e : log.entries())
            logged = logged || (e.startsWith(QLatin1String("ERROR")) && e.contains(backups[0]));
        QVERIFY(logged);
        // The save started from an empty list, so the numbering begins at 01 and the new record
        // stands alone.
        QCOMPARE(f.storedNames(), QStringList{QStringLiteral("vless01")});
    }

    // Operations started together run one after another; none loses another's change.
    void concurrentChangesLoseNothing() {
        StoreFixture f;
        LoopbackTargets kit;
        const Endpoint refused = kit.refused();
        const Endpoint other = kit.refused();
        f.setStored(Json::array(
            {record(QStringLiteral("custom_a"), QStringLiteral("vless"), QStringLiteral("to update")),
             record(QStringLiteral("custom_b"), QStringLiteral("vless"), QStringLiteral("to delete"))}));
        BatchImporter importer(*f.store);
        // All four operations are started before the first is awaited, so they overlap unless the
        // store puts them in line. If two of them read the same old list, the later write would
        // drop the earlier one's change.
        auto save = f.store->saveCustomServer(QStringLiteral("saved"), vlessLink(refused.host, refused.port));
        auto update = f.store->updateCustomServer(
            QStringLiteral("custom_a"), vlessLink(other.host, other.port), QStringLiteral("updated"));
        // The imported links go to the same two endpoints as the save and the update, but their
        // fragments make the texts different.
        auto import = importer.batchImportServers(
            vlessLink(refused.host, refused.port, QStringLiteral("i1")) + QLatin1Char('\n') +
                vlessLink(other.host, other.port, QStringLiteral("i2")),
            false, QStringLiteral("imported"));
        auto remove = f.store->deleteCustomServer(QStringLiteral("custom_b"));
        QVERIFY(testkit::await(std::move(save)).success);
        QVERIFY(testkit::await(std::move(update)).success);
        QCOMPARE(testkit::await(std::move(import)).added, 2);
        QCOMPARE(testkit::await(std::move(remove)), true);
        // The order shows how each change landed: custom_a was updated in place, the saved server
        // was appended, the two imports followed, and custom_b is gone.
        QCOMPARE(f.storedNames(), words("updated,saved,imported,imported"));
        QSet<QString> ids;
        for (const auto& r : f.stored())
            ids.insert(str(r, "id"));
        QCOMPARE(ids.size(), 4);
    }

    // The store goes (the page or the program that owns it ends) while a read it started still
    // decodes the stored list on a worker: the read ends without touching the store, and the stored
    // list is left as it was. The store's memory is taken again and scribbled over at once, as the
    // next allocation would, so a read that touches it does not go unnoticed.
    void storeGoneWhileItsReadDecodes_data() {
        QTest::addColumn<int>("operation");
        QTest::newRow("load") << 0;
        QTest::newRow("duplicate check") << 1;
        QTest::newRow("save") << 2;
        QTest::newRow("clear") << 3;
        // Gone later: once the list is read and the new one is being encoded; once a new server's
        // address is being probed.
        QTest::newRow("save, gone while the list is written") << 4;
        QTest::newRow("save a new server, gone while it is probed") << 5;
    }
    void storeGoneWhileItsReadDecodes() {
        QFETCH(int, operation);
        StoreFixture f;
        const Json list = Json::array({record(QStringLiteral("custom_1"), QStringLiteral("vless"),
                                              QStringLiteral("vless01"), QStringLiteral("vless://a@h:1"))});
        f.setStored(list);
        CustomServerStore& store = *f.store;
        LoopbackTargets kit;
        const Endpoint hole = kit.blackHole(); // a probe that takes its whole time-out
        QVERIFY(hole.isValid());
        // The lambda is a coroutine, and its captures live in the closure object, not in the
        // coroutine frame. It therefore needs a name and must outlive the task it returns; calling
        // it as a temporary would leave the captures dangling after the first suspension.
        const auto run = [&]() -> QCoro::Task<void> {
            switch (operation) {
            case 0: {
                auto loading = store.loadCustomServers();
                co_await loading;
                break;
            }
            case 1: {
                auto checking = store.isDuplicateShareLink(QStringLiteral("vless://a@h:1"));
                co_await checking;
                break;
            }
            case 2:
            // Both rows make the same call and differ in when the store is destroyed. The list
            // saved is empty, so a write that still got through would show up against the stored
            // record at the end.
            case 4: {
                auto saving = store.saveCustomServers({});
                co_await saving;
                break;
            }
            case 3: {
                auto clearing = store.clearCustomServers();
                co_await clearing;
                break;
            }
            default: {
                auto saving = store.saveCustomServer(std::nullopt, vlessLink(hole.host, hole.port));
                co_await saving;
            }
            }
        };
        // Every worker held, so the store's own jobs (decoding the list, encoding the new one) wait
        // in the queue until the test lets them run.
        QThreadPool& pool = *QThreadPool::globalInstance();
        // Declared before the holders and the guard, because the held workers refer to it until
        // they have finished.
        QSemaphore gate;
        QList<QFuture<void>> holders;
        const auto hold = [&](int n) {
            for (int i = 0; i < n; ++i)
                holders << QtConcurrent::run(&pool, [&gate] { gate.acquire(); });
        };
        // Lets the workers go and waits for them even when a check fails and returns early;
        // otherwise the global pool would stay blocked for later tests. Permits may already have
        // been released by then, and the surplus just stays in the semaphore.
        const auto releaseAll = qScopeGuard([&] {
            gate.release(int(holders.size()));
            for (QFuture<void>& h : holders)
                h.waitForFinished();
        });
        hold(pool.maxThreadCount());
        // Starting the holders is not enough. Until each worker is busy, a job of the store could
        // still find a free one and run too early.
        QTRY_COMPARE(pool.activeThreadCount(), pool.maxThreadCount());
        LogCapture log;
        auto running = run(); // waits for its decoding
        if (operation == 4) {
            // One worker decodes and is held again behind it: the new list's encoding then waits.
            gate.release(1);
            // Queued before the event loop runs again, so it stands behind the decoding but ahead
            // of the encoding, which is queued only once the decoded list has come back. The log
            // entry waited for next shows that this point is reached.
            hold(1);
            QTRY_VERIFY(!log.entries().filter(QStringLiteral("成功加载自定义服务器")).isEmpty());
        }
        if (operation == 5) {
            // Here the decoding must run to its end, as the probe comes after it. The silent
            // endpoint then keeps the probe open while the store is destroyed.
            gate.release(int(holders.size()));
            QTRY_COMPARE(f.tester.requests.size(), 1);
        }
        f.store.reset();
        void* reused = ::operator new(sizeof(CustomServerStore));
        std::memset(reused, 0x01, sizeof(CustomServerStore));
        const auto release = qScopeGuard([reused] { ::operator delete(reused); });
        gate.release(int(holders.size()));
        // The operation may end normally or with this one exception; an exception with another
        // text fails the test.
        try {
            await(std::move(running));
        } catch (const std::exception& e) {
            QCOMPARE(QString::fromUtf8(e.what()), QStringLiteral("the server store is gone"));
        }
        // Save and clear would both have changed the value had they gone on after the store was
        // destroyed, so an equal list shows that they stopped before writing.
        QVERIFY2(f.stored() == list, f.stored().dump().c_str());
    }
};

// Supplies a main with an event loop but no GUI; the awaited coroutines need the loop to resume.
// The .moc include after it is required because the Q_OBJECT class is defined in a source file.
QTEST_GUILESS_MAIN(TestCustomServerStore)
#include "tst_custom_server_store.moc"
