#include "nodes/node_errors.h"
#include "nodes/server_node.h"

#include <QTest>
#include <QTimeZone>

using namespace tarnix;
using nlohmann::ordered_json;

Q_DECLARE_METATYPE(ordered_json)

namespace {

ordered_json minimalNode() {
    return ordered_json::parse(R"({"id":"custom_1","name":"n","location":"JP","ip":"1.2.3.4","port":443})");
}

ServerNode fullNode() {
    ServerNode n;
    n.id = QStringLiteral("sub_abc_1");
    n.name = QStringLiteral("东京 12");
    n.location = QStringLiteral("JP");
    n.ip = QStringLiteral("2001:db8::1");
    n.port = 8443;
    n.ping = 999;
    n.downloadSpeed = 12.5;
    n.isSelected = true;
    n.isCustom = true;
    n.protocol = QStringLiteral("vless");
    n.shareLink = QStringLiteral("vless://id@h:1?type=tcp#x");
    n.addedTime = NodeTimestamp(QDateTime(QDate(2024, 2, 29), QTime(23, 59, 58, 123), Qt::LocalTime), 456);
    n.v2rayConfig = ordered_json::parse(R"({"outbounds":[{"tag":"proxy"}],"a":{"z":1,"b":2}})");
    n.subscriptionId = QStringLiteral("s1");
    n.subscriptionName = QString();
    return n;
}

} // namespace

class TestServerNode : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void roundTripKeepsEveryField() {
        const ServerNode n = fullNode();
        const ordered_json j = n.toJson();
        std::vector<std::string> keys;
        for (auto it = j.begin(); it != j.end(); ++it)
            keys.push_back(it.key());
        const std::vector<std::string> expected{
            "id",          "name",           "location",        "ip",
            "port",        "ping",           "downloadSpeed",   "isSelected",
            "isCustom",    "protocol",       "shareLink",       "addedTime",
            "v2rayConfig", "subscriptionId", "subscriptionName"};
        QCOMPARE(keys, expected);
        QCOMPARE(QString::fromStdString(j["addedTime"].get<std::string>()),
                 QStringLiteral("2024-02-29T23:59:58.123456"));

        // Through text as well, the way the stores keep it.
        const ServerNode back = ServerNode::fromJson(ordered_json::parse(j.dump()));
        QCOMPARE(back.id, n.id);
        QCOMPARE(back.name, n.name);
        QCOMPARE(back.location, n.location);
        QCOMPARE(back.ip, n.ip);
        QCOMPARE(back.port, n.port);
        QCOMPARE(back.ping, n.ping);
        QCOMPARE(back.downloadSpeed, n.downloadSpeed);
        QCOMPARE(back.isSelected, n.isSelected);
        QCOMPARE(back.isCustom, n.isCustom);
        QCOMPARE(back.protocol, n.protocol);
        QCOMPARE(back.shareLink, n.shareLink);
        QVERIFY(back.addedTime.has_value());
        QVERIFY(*back.addedTime == *n.addedTime);
        QCOMPARE(back.addedTime->extraMicros(), 456);
        QVERIFY(back.v2rayConfig.has_value());
        QCOMPARE(back.v2rayConfig->dump(), n.v2rayConfig->dump()); // key order kept
        QCOMPARE(back.subscriptionId, n.subscriptionId);
        QCOMPARE(back.subscriptionName, n.subscriptionName); // set-but-empty is not unset
        QCOMPARE(back.toJson().dump(), j.dump());
    }

    void unsetOptionalsAreNullAndReadBackUnset() {
        ServerNode n = ServerNode::fromJson(minimalNode());
        QCOMPARE(n.ping, 0);
        QCOMPARE(n.downloadSpeed, 0.0);
        QVERIFY(!n.isSelected);
        QVERIFY(!n.isCustom);
        const ordered_json j = n.toJson();
        for (const char* key :
             {"protocol", "shareLink", "addedTime", "v2rayConfig", "subscriptionId", "subscriptionName"})
            QVERIFY2(j.at(key).is_null(), key);
        const ServerNode back = ServerNode::fromJson(j);
        QVERIFY(!back.protocol && !back.shareLink && !back.addedTime && !back.v2rayConfig &&
                !back.subscriptionId && !back.subscriptionName);
    }

    void integerSpeedReadsAsReal() {
        ordered_json j = minimalNode();
        j["downloadSpeed"] = 5;
        QCOMPARE(ServerNode::fromJson(j).downloadSpeed, 5.0);
    }

    void unknownKeysKeptOut() {
        ordered_json j = minimalNode();
        j["extraKey"] = "x";
        j["latency"] = 5;
        const ordered_json out = ServerNode::fromJson(j).toJson();
        QVERIFY(!out.contains("extraKey"));
        QVERIFY(!out.contains("latency"));
        QCOMPARE(out.size(), std::size_t(15));
    }

    void typeErrors_data() {
        QTest::addColumn<QString>("key");
        QTest::addColumn<ordered_json>("value"); // null in the table means "remove the key"
        QTest::addColumn<bool>("remove");
        auto row = [](const char* name, const char* key, ordered_json v, bool remove = false) {
            QTest::newRow(name) << QString::fromLatin1(key) << v << remove;
        };
        row("id missing", "id", nullptr, true);
        row("id null", "id", nullptr);
        row("id number", "id", 5);
        row("name missing", "name", nullptr, true);
        row("location bool", "location", true);
        row("ip list", "ip", ordered_json::array({"1.2.3.4"}));
        row("port missing", "port", nullptr, true);
        row("port as text", "port", "443");
        row("port real", "port", 443.5);
        row("port too big", "port", 4294967296LL);
        row("ping text", "ping", "10");
        row("ping real", "ping", 10.5);
        row("speed text", "downloadSpeed", "1.0");
        row("selected int", "isSelected", 1);
        row("custom text", "isCustom", "true");
        row("protocol number", "protocol", 1);
        row("shareLink map", "shareLink", ordered_json::object());
        row("addedTime number", "addedTime", 1700000000);
        row("addedTime garbage", "addedTime", "yesterday");
        row("addedTime bad date", "addedTime", "2024-02-30T10:00:00.000");
        row("addedTime bad hour", "addedTime", "2024-02-01T25:00:00");
        row("addedTime trailing", "addedTime", "2024-02-01T10:00:00.000xyz");
        row("config list", "v2rayConfig", ordered_json::array());
        row("config text", "v2rayConfig", "{}");
        row("subscriptionId number", "subscriptionId", 3);
        row("subscriptionName bool", "subscriptionName", false);
    }
    void typeErrors() {
        QFETCH(QString, key);
        QFETCH(ordered_json, value);
        QFETCH(bool, remove);
        ordered_json j = minimalNode();
        if (remove)
            j.erase(key.toStdString());
        else
            j[key.toStdString()] = value;
        QVERIFY_THROWS_EXCEPTION(TypeError, ServerNode::fromJson(j));
    }

    void notAnObjectIsTypeError() {
        QVERIFY_THROWS_EXCEPTION(TypeError, ServerNode::fromJson(ordered_json::array()));
        QVERIFY_THROWS_EXCEPTION(TypeError, ServerNode::fromJson(ordered_json("x")));
    }

    void addedTimeForms_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QDateTime>("expected");
        QTest::addColumn<int>("micros");
        const QDate d(2023, 5, 6);
        QTest::newRow("ms") << "2023-05-06T07:08:09.010" << QDateTime(d, QTime(7, 8, 9, 10), Qt::LocalTime)
                            << 0;
        QTest::newRow("us") << "2023-05-06T07:08:09.010203" << QDateTime(d, QTime(7, 8, 9, 10), Qt::LocalTime)
                            << 203;
        QTest::newRow("no fraction") << "2023-05-06T07:08:09" << QDateTime(d, QTime(7, 8, 9), Qt::LocalTime)
                                     << 0;
        QTest::newRow("blank sep") << "2023-05-06 07:08" << QDateTime(d, QTime(7, 8), Qt::LocalTime) << 0;
        QTest::newRow("date only") << "2023-05-06" << QDateTime(d, QTime(0, 0), Qt::LocalTime) << 0;
        QTest::newRow("utc") << "2023-05-06T07:08:09.5Z"
                             << QDateTime(d, QTime(7, 8, 9, 500), QTimeZone::utc()).toLocalTime() << 0;
        QTest::newRow("offset") << "2023-05-06T07:08:09+02:00"
                                << QDateTime(d, QTime(5, 8, 9), QTimeZone::utc()).toLocalTime() << 0;
    }
    void addedTimeForms() {
        QFETCH(QString, text);
        QFETCH(QDateTime, expected);
        QFETCH(int, micros);
        const auto t = NodeTimestamp::fromIsoText(text);
        QVERIFY(t.has_value());
        QCOMPARE(t->dateTime(), expected);
        QCOMPARE(t->extraMicros(), micros);
    }

    void predicates() {
        ServerNode n;
        n.id = QStringLiteral("cf_1.2.3.4");
        QVERIFY(isCloudflareNode(n));
        n.id = QStringLiteral("custom_cf_1");
        QVERIFY(!isCloudflareNode(n));
        QVERIFY(!isUserSubscriptionNode(n));
        n.subscriptionId = QString::fromLatin1(kBuiltInSubscriptionId);
        QVERIFY(!isUserSubscriptionNode(n));
        n.subscriptionId = QStringLiteral("mine");
        QVERIFY(isUserSubscriptionNode(n));
        QVERIFY(isFailedPing(999));
        QVERIFY(isFailedPing(1500));
        QVERIFY(!isFailedPing(998));
    }

    void displayName_data() {
        QTest::addColumn<QString>("name");
        QTest::addColumn<bool>("custom");
        QTest::addColumn<QString>("subscription"); // empty: none
        QTest::addColumn<QString>("expected");
        const QString builtIn = QString::fromLatin1(kBuiltInSubscriptionId);
        QTest::newRow("custom keeps FR name") << "FR01" << true << ""
                                              << "FR01";
        QTest::newRow("FR on subscription") << "FR01" << true << "mine"
                                            << "<free>01";
        QTest::newRow("FR on cloudflare") << "FR07" << false << ""
                                          << "<free>07";
        QTest::newRow("built-in PS inside") << "Node PS3 fast" << true << builtIn << "<pub>3";
        QTest::newRow("built-in no PS") << "Fast" << true << builtIn << "Fast";
        QTest::newRow("built-in trailing digits not used") << "Fast 9" << true << builtIn << "Fast 9";
        QTest::newRow("PS first without digits, later with") << "PSX PS12" << false << ""
                                                             << "<pub>12";
        QTest::newRow("user PSX no digits") << "PSX" << true << "mine"
                                            << "PSX";
        QTest::newRow("user trailing digits") << "Tokyo 12" << true << "mine"
                                              << "<sub>12";
        QTest::newRow("user PS digits") << "PS5 x" << true << "mine"
                                        << "<pub>5";
        QTest::newRow("user no digits") << "Tokyo" << true << "mine"
                                        << "Tokyo";
        QTest::newRow("non-ASCII digits ignored") << "Tokyo ١٢" << true << "mine"
                                                  << "Tokyo ١٢";
        QTest::newRow("plain") << "Paris 3" << false << ""
                               << "Paris 3";
    }
    void displayName() {
        QFETCH(QString, name);
        QFETCH(bool, custom);
        QFETCH(QString, subscription);
        QFETCH(QString, expected);
        ServerNode n;
        n.name = name;
        n.isCustom = custom;
        if (!subscription.isEmpty())
            n.subscriptionId = subscription;
        const TextLookup texts = [](const QString& key) {
            if (key == QLatin1String("freeNode"))
                return QStringLiteral("<free>");
            if (key == QLatin1String("pubNode"))
                return QStringLiteral("<pub>");
            if (key == QLatin1String("subNode"))
                return QStringLiteral("<sub>");
            return key;
        };
        QCOMPARE(nodeDisplayName(texts, n), expected);
    }

    void listJobs() {
        const std::vector<ServerNode> nodes{fullNode(), ServerNode::fromJson(minimalNode())};
        const QString text = encodeServerNodeList(nodes);
        const auto back = decodeServerNodeListAsync(text).result();
        QCOMPARE(back.size(), std::size_t(2));
        QCOMPARE(back[0].name, nodes[0].name);
        QCOMPARE(back[1].id, nodes[1].id);
        const auto maps = decodeJsonMapList(text);
        QCOMPARE(maps.size(), std::size_t(2));
        QCOMPARE(encodeJsonListAsync(maps).result(), text);
    }

    void listJobsFailWhole_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("mapsFail");
        QTest::newRow("not json") << "[{" << true;
        QTest::newRow("not a list") << R"({"a":1})" << true;
        QTest::newRow("element not a map") << R"([{"id":"a"}, 3])" << true;
        QTest::newRow("element bad node")
            << R"([{"id":"a","name":"n","location":"l","ip":"i","port":"1"}])" << false;
    }
    void listJobsFailWhole() {
        QFETCH(QString, text);
        QFETCH(bool, mapsFail);
        bool threw = false;
        try {
            decodeServerNodeList(text);
        } catch (const std::exception&) {
            threw = true;
        }
        QVERIFY(threw);
        threw = false;
        try {
            decodeJsonMapList(text);
        } catch (const std::exception&) {
            threw = true;
        }
        QCOMPARE(threw, mapsFail);
        // On a worker the failure reaches the caller too instead of an empty list.
        bool asyncThrew = false;
        try {
            decodeServerNodeListAsync(text).result();
        } catch (...) {
            asyncThrew = true;
        }
        QVERIFY(asyncThrew);
    }
};

QTEST_GUILESS_MAIN(TestServerNode)
#include "tst_server_node.moc"
