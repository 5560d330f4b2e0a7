/*
 * Pins the JSON form of a subscription record: the defaults for missing keys, the keys and order
 * on writing, a round trip without loss, and the records that are refused. Data passes between
 * Subscription and ordered_json through fromJson and toJson, and the last test covers the
 * stand-alone empty record and the not-found error.
 */
#include "sources/subscription.h"

#include <QTest>

using namespace tarnix;
using Json = nlohmann::ordered_json;

class TestSubscription : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // Only id, remarks and url are needed to read a record. A null lastUpdated counts the same as
    // a missing one.
    void defaultsWhenRead() {
        const Subscription s = Subscription::fromJson(
            Json::parse("{\"id\":\"sub_1\",\"remarks\":\"r\",\"url\":\"https://h/s\",\"lastUpdated\":null}"));
        // Enabled is the one flag that defaults to true; with false, a record saved without the
        // key would load switched off.
        QVERIFY(s.enabled);
        QVERIFY(!s.lastUpdated);
        QCOMPARE(s.nodeCount, 0);
        QVERIFY(!s.filter);
        QVERIFY(!s.allowInsecure);
        QVERIFY(!s.extra);
        QVERIFY(!s.isBuiltIn);
    }

    // Unset optional values are still written, as null, so the key set does not depend on the
    // content. The order can be tested because ordered_json keeps insertion order, where plain
    // nlohmann::json would sort by name.
    void writesTenKeysInOrder() {
        Subscription s;
        s.id = QStringLiteral("sub_1");
        s.remarks = QStringLiteral("r");
        s.url = QStringLiteral("https://h/s");
        const Json j = s.toJson();
        QStringList keys;
        for (auto it = j.begin(); it != j.end(); ++it)
            keys << QString::fromStdString(it.key());
        QCOMPARE(keys,
                 QStringLiteral(
                     "id remarks url enabled lastUpdated nodeCount filter allowInsecure extra isBuiltIn")
                     .split(QLatin1Char(' ')));
        // The key list is checked first because operator[] on a const Json requires the key to
        // exist; a failed QCOMPARE leaves the slot before these lines run.
        QVERIFY(j["lastUpdated"].is_null());
        QVERIFY(j["filter"].is_null());
        QVERIFY(j["extra"].is_null());
    }

    // Each value differs from its default, so a field that fromJson failed to read would show up
    // as a difference.
    void roundTripKeepsEveryField() {
        Subscription s;
        s.id = QStringLiteral("sub_1700000000000");
        s.remarks = QStringLiteral("我的订阅");
        s.url = QStringLiteral("http://h/s");
        s.enabled = false;
        // The 456 milliseconds catch a time format that stops at whole seconds.
        s.lastUpdated = QDateTime(QDate(2026, 3, 1), QTime(10, 20, 30, 456));
        s.nodeCount = 7;
        s.filter = QStringLiteral("^HK.*\\d$");
        s.allowInsecure = true;
        s.extra = Json::parse("{\"a\":[1,{\"b\":null}],\"z\":\"y\"}");
        s.isBuiltIn = true;
        const Subscription back = Subscription::fromJson(Json::parse(s.toJson().dump()));
        QCOMPARE(back.toJson().dump(), s.toJson().dump());
        // Equal dumps do not prove this: had toJson cut the milliseconds, both texts would still
        // match. Only the direct comparison with the original time shows the loss.
        QCOMPARE(*back.lastUpdated, *s.lastUpdated);
    }

    void badRecordsFail_data() {
        QTest::addColumn<QString>("json");
        QTest::newRow("no id") << QStringLiteral("{\"remarks\":\"r\",\"url\":\"u\"}");
        QTest::newRow("no remarks") << QStringLiteral("{\"id\":\"i\",\"url\":\"u\"}");
        QTest::newRow("no url") << QStringLiteral("{\"id\":\"i\",\"remarks\":\"r\"}");
        // Values of the wrong type are refused, not converted: 1 does not become the id "1", nor
        // does "3" become a count of 3.
        QTest::newRow("id a number") << QStringLiteral("{\"id\":1,\"remarks\":\"r\",\"url\":\"u\"}");
        QTest::newRow("enabled text")
            << QStringLiteral("{\"id\":\"i\",\"remarks\":\"r\",\"url\":\"u\",\"enabled\":\"yes\"}");
        QTest::newRow("nodeCount text")
            << QStringLiteral("{\"id\":\"i\",\"remarks\":\"r\",\"url\":\"u\",\"nodeCount\":\"3\"}");
        // Null means no time, but text that cannot be read as a time fails the whole record.
        QTest::newRow("lastUpdated not a time")
            << QStringLiteral("{\"id\":\"i\",\"remarks\":\"r\",\"url\":\"u\",\"lastUpdated\":\"soon\"}");
        QTest::newRow("extra a list")
            << QStringLiteral("{\"id\":\"i\",\"remarks\":\"r\",\"url\":\"u\",\"extra\":[1]}");
        QTest::newRow("not a map") << QStringLiteral("[1,2]");
    }
    void badRecordsFail() {
        QFETCH(QString, json);
        // The rows are all valid JSON, so the exception has to come from fromJson. nlohmann's own
        // exceptions do not derive from std::invalid_argument, so letting one escape would fail
        // the test.
        QVERIFY_THROWS_EXCEPTION(std::invalid_argument,
                                 Subscription::fromJson(Json::parse(json.toStdString())));
    }

    // The empty record counts as empty although enabled is true. The not-found error is a
    // runtime_error, a separate branch from the invalid_argument of a bad record, so a handler can
    // tell the two apart.
    void emptyRecordIsAbsent() {
        QVERIFY(emptySubscription().isEmpty());
        QVERIFY(emptySubscription().enabled);
        QVERIFY_THROWS_EXCEPTION(std::runtime_error, subscriptionNotFound());
    }
};

QTEST_GUILESS_MAIN(TestSubscription)
#include "tst_subscription.moc"
