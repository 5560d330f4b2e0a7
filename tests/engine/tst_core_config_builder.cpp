// The core configuration builder on both roads, against golden configurations (road x country x
// mode) and the rules that a golden file shows less clearly. Set TARNIX_UPDATE_GOLDEN=1 to rewrite
// the golden files after a deliberate change, then review the diff.
#include "core/app_logger.h"
#include "core/http_service.h"
#include "core/preferences_store.h"
#include "engine/connection_error.h"
#include "engine/core_config_builder.h"
#include "engine/core_network.h"
#include "engine/server_group_chooser.h"
#include "nodes/config_template.h"
#include "platform/clock.h"
#include "support/await.h"
#include "support/engine_test_support.h"

#include <QSaveFile>
#include <QTemporaryDir>
#include <QTest>
#include <qcoro/qcorotask.h>

using namespace tarnix;
using namespace tarnix::testkit;

namespace {

// A node of the custom road: the template with a VMess outbound over TCP with an HTTP header, as
// the node builder stores it.
Json customNodeConfig() {
    // The path is joined at compile time by literal concatenation, so TARNIX_SOURCE_DIR has to
    // expand to a string literal. The file is read again on every call, which lets goldenFacts
    // compare a configuration with input that no build has touched.
    Json config =
        readJsonFile(QStringLiteral(TARNIX_SOURCE_DIR "/tests/engine/golden/custom_node_input.json"));
    return config;
}

const char* const kUserAgent =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/132.0.0.0 Safari/537.36";

// The one server group of the standard road tests. Its port 2087 differs from the node ports that
// the tests pass (443 and 80), so a result shows which side the port came from. The line breaks
// and spaces in the literal lie between JSON tokens and have no effect.
const Json groupWs = Json::parse(
    "{\"serverName\": \"edge.example.test\", \"uuid\": \"6f1c4a3e-0b6d-4b8e-9f0a-1c2d3e4f5a6b\",\n           "
    "                          \"port\": 2087, \"path\": \"/tunnel\"}");

// Holds the objects a builder depends on, in dependency order. Members are initialized from top to
// bottom and destroyed in reverse, so the builder goes before the chooser it refers to, and the
// chooser before the network, clock and groups. Keep that order when adding a member.
struct Fixture {
    QTemporaryDir dir;
    std::unique_ptr<PreferencesStore> store;
    StaticGroups groups;
    platform::ManualClock clock;
    HttpService http;
    // This initializer reads http, so http must stay declared above it.
    std::unique_ptr<CoreNetwork> network = makeCoreNetwork(http);
    std::unique_ptr<ServerGroupChooser> chooser;
    std::unique_ptr<CoreConfigBuilder> builder;

    // Without userInfo the key is left out of the store, which is a different case from storing an
    // empty string; countryCode_data has a row for both. An empty templatePath is handed on as it
    // is, and failures() passes the path of a file it wrote itself.
    explicit Fixture(const std::optional<QString>& userInfo, QString templatePath = {}) {
        // The preferences live in this fixture's own temporary directory, so a value stored by one
        // test row is not seen by the next, and the directory is removed with the fixture.
        store = std::make_unique<PreferencesStore>(dir.filePath(QStringLiteral("prefs.json")));
        if (userInfo)
            store->setString(QStringLiteral("user_info_cache"), *userInfo);
        chooser = std::make_unique<ServerGroupChooser>(*network, clock);
        // The chooser gets a pointer, not the groups themselves. Tests build the fixture first and
        // fill f.groups.groups afterwards, before the first build.
        chooser->setSource(&groups);
        // store.get() passes no ownership; the fixture keeps the store alive. The country is not
        // fixed by this call but by the first query, as countryCode() shows.
        builder = std::make_unique<CoreConfigBuilder>(*chooser, store.get(), templatePath);
    }
};

// A failed build comes back as its code, so the tables compare it like any other result.
QCoro::Task<std::pair<Json, QString>> build(CoreConfigBuilder& b, bool global, QString ip, QString name,
                                            int port) {
    // buildConfig is a coroutine, so its exception surfaces at the co_await, which must stay
    // inside this try block. A ConnectionError becomes a result; an exception of another type
    // passes through to the awaiting test. The strings are taken by value because a reference to a
    // caller's temporary could dangle once the coroutine suspends.
    try {
        // An empty second member means success, which is why callers compare the code with
        // QString() before they look at the configuration.
        co_return std::pair{co_await b.buildConfig(global, ip, name, port), QString()};
    } catch (const ConnectionError& e) {
        // On failure the configuration is null and the code is the exception's text, for example
        // CONFIG_INVALID in failures().
        co_return std::pair{Json(), QString::fromUtf8(e.what())};
    }
}

// Finds the outbound by its tag and not by its position. The result points into config, so it is
// valid only while the outbounds array is not resized or replaced, and it is null when no outbound
// has the tag.
Json* proxyOutbound(Json& config) {
    // The null default makes an outbound without a tag compare unequal instead of raising an
    // error.
    for (auto& o : config["outbounds"])
        if (o.value("tag", Json()) == "proxy")
            return &o;
    return nullptr;
}

// Compares whole entries, so "geoip:cn" matches that exact string and not a longer one that
// contains it. The contains() test has to come first: on a const Json, operator[] requires the key
// to exist, and rules such as the bittorrent one have no ip list.
bool hasRuleWithIp(const Json& config, const std::string& ip) {
    for (const auto& r : config["routing"]["rules"])
        if (r.contains("ip"))
            for (const auto& e : r["ip"])
                if (e == ip)
                    return true;
    return false;
}

} // namespace

// The golden tests work as a pair. golden() runs the builder and compares the result with a file;
// goldenFacts() reads the same file and checks it against rules written by hand, without running
// the builder. A wrong result accepted into a golden file passes the first and fails the second.
class TestConfigBuilder : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // Qt Test calls this before each test function and each data row. Clearing the cache keeps a
    // template loaded by an earlier row from standing in for the one the next builder should load.
    void init() { ConfigTemplate::clearCache(); }

    void golden_data() {
        QTest::addColumn<QString>("road");
        QTest::addColumn<QString>("country");
        QTest::addColumn<bool>("global");
        // Gives 2 x 4 x 2 = 16 rows with names such as standard_ru_global. The name is also the
        // base name of the golden file, and goldenFacts_data must produce the same set. The
        // country de stands for those without regional DNS servers of their own.
        for (const char* road : {"standard", "custom"})
            for (const char* cc : {"cn", "ir", "ru", "de"})
                for (bool global : {false, true})
                    QTest::addRow("%s_%s_%s", road, cc, global ? "global" : "smart")
                        << QString::fromLatin1(road) << QString::fromLatin1(cc) << global;
    }
    void golden() {
        QFETCH(QString, road);
        QFETCH(QString, country);
        QFETCH(bool, global);
        // The stored code is in capitals while the rows use lower case, so these builds also
        // depend on the builder lowering it: "RU" must give the configuration expected for ru.
        Fixture f(QStringLiteral("{\"ip\": \"127.0.0.1\", \"countryCode\": \"%1\"}").arg(country.toUpper()));
        f.groups.groups = {groupWs};
        Json config;
        if (road == QStringLiteral("standard")) {
            // The node offers port 443, but a group is present, so the golden configuration
            // carries the group's port 2087 with the node's address 127.0.0.2.
            auto [built, code] = testkit::await(
                build(*f.builder, global, QStringLiteral("127.0.0.2"), QStringLiteral("cf-node"), 443));
            QCOMPARE(code, QString());
            config = built;
        } else {
            // The custom road is an ordinary call without await. It takes the node's own
            // configuration, so neither the group nor an address is passed in.
            config = f.builder->buildCustomConfig(customNodeConfig(), global);
        }
        // Builds the same text as the row name plus ".json", for example custom_ir_smart.json.
        // goldenFacts finds the file through its row name, so the two forms must stay equal.
        const QString name = road + QLatin1Char('_') + country + QLatin1Char('_') +
                             (global ? QStringLiteral("global") : QStringLiteral("smart")) +
                             QStringLiteral(".json");
        const QString path = goldenDir() + QLatin1Char('/') + name;
        // An update run does not return early: it writes the file, reads it back and compares it
        // with the configuration it came from. goldenFacts is declared later and runs later, so it
        // already checks the rewritten files in the same run.
        if (qEnvironmentVariableIsSet("TARNIX_UPDATE_GOLDEN")) {
            // QSaveFile writes to a temporary file and replaces the target in commit(), so a
            // failed write leaves the previous golden file intact.
            QSaveFile out(path);
            QVERIFY(out.open(QIODevice::WriteOnly));
            out.write(QByteArray::fromStdString(config.dump(2) + "\n"));
            QVERIFY(out.commit());
        }
        // Either a discarded or a null value counts as a missing file, so an absent golden file
        // fails with its path instead of a long text difference.
        const Json expected = readJsonFile(path);
        QVERIFY2(!expected.is_discarded() && !expected.is_null(),
                 qPrintable(QStringLiteral("missing ") + path));
        // Both sides are dumped again with the same indentation, so the layout of the file on disk
        // does not matter, but values and their types do.
        QCOMPARE(QString::fromStdString(config.dump(2)), QString::fromStdString(expected.dump(2)));
    }

    // The facts each golden configuration must show, written from the routing and DNS rules rather
    // than from the output, so that a regenerated golden file that breaks a rule fails here. The
    // template's rules are, in order: ads blocked, bittorrent direct, NTP direct, private addresses
    // direct, the two China DNS addresses direct, geosite:cn direct, geoip:cn direct, the rest proxied.
    void goldenFacts_data() {
        QTest::addColumn<QString>("road");
        QTest::addColumn<QString>("country");
        QTest::addColumn<bool>("global");
        QTest::addColumn<QStringList>("rules");
        // The expected rules use the compact text that goldenFacts() makes from a rule: the
        // outbound tag, then domain, ip, protocol, port and network in that order, with list items
        // joined by commas. A rule written here in another order would not match.
        const QString ads = QStringLiteral("block domain=geosite:category-ads-all");
        const QString bt = QStringLiteral("direct protocol=bittorrent");
        const QString ntp = QStringLiteral("direct port=123 network=udp");
        const QString rest = QStringLiteral("proxy network=tcp,udp");
        // Eight rules, in the template's order. The order is part of the check because the core
        // uses the first rule that matches; the catch-all proxy rule must therefore stay last.
        const QStringList cnSmart = {ads,
                                     bt,
                                     ntp,
                                     QStringLiteral("direct ip=geoip:private"),
                                     QStringLiteral("direct ip=223.5.5.5,114.114.114.114"),
                                     QStringLiteral("direct domain=geosite:cn"),
                                     QStringLiteral("direct ip=geoip:cn"),
                                     rest};
        for (const char* road : {"standard", "custom"}) {
            for (const char* cc : {"cn", "ir", "ru", "de"}) {
                const QString code = QString::fromLatin1(cc);
                const bool cn = code == QLatin1String("cn");
                // Smart mode outside China: the geosite:cn rule goes, geoip:cn becomes the country's.
                const QStringList smart =
                    cn ? cnSmart
                       : QStringList{ads,
                                     bt,
                                     ntp,
                                     QStringLiteral("direct ip=geoip:private"),
                                     QStringLiteral("direct ip=223.5.5.5,114.114.114.114"),
                                     QStringLiteral("direct ip=geoip:") + code,
                                     rest};
                // Global mode keeps only the bittorrent and NTP direct rules. The standard road does
                // not rewrite the region first, so outside China its geoip:cn rule is not the
                // country's and survives.
                QStringList global = {ads, bt, ntp, rest};
                // Index 3 is the place between ntp and rest. For standard_ru_global the list
                // becomes ads, bt, ntp, "direct ip=geoip:cn", rest, which is five rules instead of
                // four.
                if (!cn && QLatin1String(road) == QLatin1String("standard"))
                    global.insert(3, QStringLiteral("direct ip=geoip:cn"));
                for (bool g : {false, true})
                    QTest::addRow("%s_%s_%s", road, cc, g ? "global" : "smart")
                        << QString::fromLatin1(road) << code << g << (g ? global : smart);
            }
        }
    }
    void goldenFacts() {
        QFETCH(QString, road);
        QFETCH(QString, country);
        QFETCH(QStringList, rules);
        // The row name selects the file: row standard_ru_global reads standard_ru_global.json.
        const Json config =
            readJsonFile(goldenDir() + QLatin1Char('/') + QString::fromLatin1(QTest::currentDataTag()) +
                         QStringLiteral(".json"));
        // Stops the row here when the file did not yield an object. The const lookups below
        // require their keys to exist and would not be valid on another kind of value.
        QVERIFY(config.is_object());

        QStringList got;
        for (const Json& rule : config["routing"]["rules"]) {
            QStringList parts{QString::fromStdString(rule.value("outboundTag", std::string()))};
            // The keys are visited in this fixed order, so the text does not depend on the order
            // of the keys inside the rule.
            for (const char* key : {"domain", "ip", "protocol"}) {
                if (!rule.contains(key))
                    continue;
                QStringList items;
                for (const Json& item : rule[key])
                    items << QString::fromStdString(item.get<std::string>());
                parts << QLatin1String(key) + QLatin1Char('=') + items.join(u',');
            }
            // dump() keeps the type visible: the number 123 prints as 123, while the string "123"
            // would print with its quotes and fail. Global mode treats the two differently, as
            // globalModeRules() shows.
            if (rule.contains("port"))
                parts << QStringLiteral("port=") + QString::fromStdString(rule["port"].dump());
            if (rule.contains("network"))
                parts << QStringLiteral("network=") +
                             QString::fromStdString(rule["network"].get<std::string>());
            got << parts.join(u' ');
        }
        // Comparing whole lists checks the number and the order of the rules as well as their
        // content.
        QCOMPARE(got, rules);

        // DNS follows the country on both roads and in both modes: the country's two servers with
        // its geoip first when it has a table entry, and no China-only server outside China.
        const Json rest = Json::array({"1.1.1.1", "8.8.8.8", "localhost"});
        auto regional = [&rest](const char* first, const char* second, const char* code) {
            Json list = Json::array();
            for (const char* address : {first, second})
                list.push_back({{"address", address},
                                {"expectIPs", Json::array({std::string("geoip:") + code})},
                                {"skipFallback", true}});
            for (const Json& item : rest)
                list.push_back(item);
            return list;
        };
        // Starts from the common servers, and de matches no branch below, so exactly these three
        // are expected for it. For cn one server object is put in front; ru and ir replace the
        // list with a regional one.
        Json dns = rest;
        if (country == QLatin1String("cn"))
            dns.insert(dns.begin(), Json{{"address", "223.5.5.5"},
                                         {"port", 53},
                                         {"domains", Json::array({"geosite:cn"})},
                                         {"expectIPs", Json::array({"geoip:cn"})}});
        else if (country == QLatin1String("ru"))
            dns = regional("77.88.8.8", "77.88.8.1", "ru");
        else if (country == QLatin1String("ir"))
            dns = regional("178.22.122.100", "185.51.200.2", "ir");
        QCOMPARE(QString::fromStdString(config["dns"]["servers"].dump()), QString::fromStdString(dns.dump()));

        // The local side never moves.
        QVERIFY(config["inbounds"][0]["tag"] == "socks" && config["inbounds"][0]["port"] == 7898);
        QVERIFY(config["inbounds"][1]["tag"] == "http" && config["inbounds"][1]["port"] == 7899);
        QVERIFY(config["inbounds"][0]["listen"] == "127.0.0.1" &&
                config["inbounds"][1]["listen"] == "127.0.0.1");
        QVERIFY(config["api"]["listen"] == "127.0.0.1:10085");

        // Read by index and then checked by tag, so the proxy outbound must also be the first one.
        // The core sends traffic that no rule matches to its first outbound.
        const Json& proxy = config["outbounds"][0];
        QVERIFY(proxy["tag"] == "proxy");
        const Json& server = proxy["settings"]["vnext"][0];
        const Json& stream = proxy["streamSettings"];
        if (road == QLatin1String("standard")) {
            // The node's address, the group's port (2087, a TLS port), user id, host and path.
            QVERIFY(server["address"] == "127.0.0.2");
            QVERIFY(server["port"] == 2087);
            // The user id is compared with the group used by golden(), so the files have to be
            // regenerated when groupWs changes.
            QVERIFY(server["users"][0]["id"] == groupWs["uuid"]);
            QVERIFY(stream["security"] == "tls");
            QVERIFY(stream["tlsSettings"]["serverName"] == "edge.example.test");
            QVERIFY(stream["wsSettings"]["host"] == "edge.example.test");
            QVERIFY(stream["wsSettings"]["path"] == "/tunnel");
            const Json& headers = stream["wsSettings"]["headers"];
            QVERIFY(headers["App-Client"] == "Tarnix-App-v1");
            QVERIFY(headers["User-Agent"] == kUserAgent);
            // The host name belongs in wsSettings.host, checked above, and must not appear a
            // second time among the headers.
            QVERIFY(!headers.contains("Host"));
        } else {
            // The node's own outbound: only the request headers of its HTTP header change.
            const Json input = customNodeConfig();
            // The whole server entry must equal the input, so address, port and user stay as the
            // node gave them. The inbounds are compared in the same way.
            QVERIFY(server == input["outbounds"][0]["settings"]["vnext"][0]);
            QVERIFY(config["inbounds"] == input["inbounds"]);
            // In the TCP HTTP header a value is a list of strings, while the WebSocket headers
            // above hold plain strings. The same two headers are therefore expected in a different
            // shape on this road.
            const Json& headers = stream["tcpSettings"]["header"]["request"]["headers"];
            QVERIFY(headers["Host"] == Json::array({"cdn.example.test"}));
            QVERIFY(headers["App-Client"] == Json::array({"Tarnix-App-v1"}));
            QVERIFY(headers["User-Agent"] == Json::array({kUserAgent}));
        }
    }

    // What every road and country keeps: the local inbounds on loopback at the fixed ports, the
    // statistics API and the outbound counters it serves.
    void localSideIsFixed() {
        for (const char* cc : {"cn", "ru"}) {
            Fixture f(QStringLiteral("{\"countryCode\": \"%1\"}").arg(QString::fromLatin1(cc)));
            // No group is set, so the build works from the node's own address and port. It uses
            // global mode with one country that has China's rules and one that does not.
            auto [config, code] = testkit::await(
                build(*f.builder, true, QStringLiteral("127.0.0.2"), QStringLiteral("n"), 8443));
            QCOMPARE(code, QString());
            QVERIFY(config["inbounds"][0]["tag"] == "socks");
            QVERIFY(config["inbounds"][0]["port"] == 7898);
            QVERIFY(config["inbounds"][0]["listen"] == "127.0.0.1");
            QVERIFY(config["inbounds"][1]["tag"] == "http");
            QVERIFY(config["inbounds"][1]["port"] == 7899);
            QVERIFY(config["inbounds"][1]["listen"] == "127.0.0.1");
            // Reads the port back through the builder's own parser, so the listen text in the
            // template and apiPortFromConfig must agree on 10085.
            QCOMPARE(CoreConfigBuilder::apiPortFromConfig(config), std::optional<int>(10085));
            QVERIFY(config["policy"]["system"]["statsOutboundUplink"] == true);
            QVERIFY(config["policy"]["system"]["statsOutboundDownlink"] == true);
            QVERIFY(config["outbounds"][0]["tag"] == "proxy");
        }
    }

    // The proxy outbound of the standard road: TLS by port, server name and path from the group,
    // and the template's own port when there is no group and the node gives 443.
    void standardRoadTarget_data() {
        QTest::addColumn<bool>("withGroup");
        QTest::addColumn<int>("port");
        QTest::addColumn<int>("expectedPort");
        QTest::addColumn<QString>("security");
        QTest::addColumn<QString>("host");
        // The node gives port 80, which has no TLS in the row below. Getting 2087 and "tls" here
        // shows that security is decided from the group's port and not from the node's.
        QTest::newRow("group port 2087 is tls") << true << 80 << 2087 << "tls"
                                                << "edge.example.test";
        QTest::newRow("no group, 443 takes the template port") << false << 443 << 443 << "tls"
                                                               << "cf-node";
        // An empty security value means no TLS, and the server name is then expected to be empty
        // too, while the WebSocket host still carries the node's name.
        QTest::newRow("no group, port 80 has no tls") << false << 80 << 80 << ""
                                                      << "cf-node";
        QTest::newRow("no group, 8443 stays") << false << 8443 << 8443 << "tls"
                                              << "cf-node";
    }
    void standardRoadTarget() {
        QFETCH(bool, withGroup);
        QFETCH(int, port);
        QFETCH(int, expectedPort);
        QFETCH(QString, security);
        QFETCH(QString, host);
        // With no stored user information the country is cn, so region handling stays out of this
        // test.
        Fixture f(std::nullopt);
        if (withGroup)
            f.groups.groups = {groupWs};
        auto [config, code] = testkit::await(
            build(*f.builder, false, QStringLiteral("127.0.0.2"), QStringLiteral("cf-node"), port));
        QCOMPARE(code, QString());
        Json& proxy = *proxyOutbound(config);
        const Json& server = proxy["settings"]["vnext"][0];
        QVERIFY(server["address"] == "127.0.0.2");
        QCOMPARE(server["port"].get<int>(), expectedPort);
        QCOMPARE(QString::fromStdString(proxy["streamSettings"]["security"].get<std::string>()), security);
        QCOMPARE(QString::fromStdString(proxy["streamSettings"]["wsSettings"]["host"].get<std::string>()),
                 host);
        // The key has to be present as a string even without TLS, or get() would throw. Its value
        // is the host with TLS and empty without: port 80 gives "", port 8443 gives "cf-node".
        const std::string sni = proxy["streamSettings"]["tlsSettings"]["serverName"].get<std::string>();
        QCOMPARE(QString::fromStdString(sni), security.isEmpty() ? QString() : host);
        const std::string id = server["users"][0]["id"].get<std::string>();
        // Tests both directions in one comparison: with a group the id must be the group's, and
        // without one it must be something else.
        QCOMPARE(id == groupWs["uuid"].get<std::string>(), withGroup);
        QVERIFY(proxy["streamSettings"]["wsSettings"]["path"] == (withGroup ? "/tunnel" : "/"));
        // The headers the service expects, and no Host header of the template's own.
        const Json& headers = proxy["streamSettings"]["wsSettings"]["headers"];
        QVERIFY(headers["App-Client"] == "Tarnix-App-v1");
        QVERIFY(headers["User-Agent"].get<std::string>().find("Chrome/132.0.0.0") != std::string::npos);
        QVERIFY(!headers.contains("Host"));
    }

    // Smart routing of the standard road keeps the template's China rules for cn; global mode of the
    // standard road does not rewrite the region, so the direct geoip:cn rule survives for ru, while
    // the custom road rewrites it to geoip:ru first and then removes it.
    void globalModeRegionRewrite() {
        // ru is used because the template's region rules name cn; with cn itself the two roads
        // could not be told apart here.
        Fixture f(QStringLiteral("{\"countryCode\": \"ru\"}"));
        auto [standard, code] =
            testkit::await(build(*f.builder, true, QStringLiteral("127.0.0.2"), QStringLiteral("n"), 443));
        QCOMPARE(code, QString());
        QVERIFY(hasRuleWithIp(standard, "geoip:cn"));
        QVERIFY(!hasRuleWithIp(standard, "geoip:ru"));
        // The private address rule goes in global mode even though the geoip:cn rule stays, so the
        // surviving rule is not a sign that global mode was skipped.
        QVERIFY(!hasRuleWithIp(standard, "geoip:private"));

        // The same builder and country are used again, so the difference from the result above
        // comes from the road alone.
        const Json custom = f.builder->buildCustomConfig(customNodeConfig(), true);
        // Both checks are needed. If geoip:cn were left, the rewrite did not happen; if geoip:ru
        // were left, the removal ran before the rewrite or not at all.
        QVERIFY(!hasRuleWithIp(custom, "geoip:cn"));
        QVERIFY(!hasRuleWithIp(custom, "geoip:ru"));
        // Kept in global mode: bittorrent and NTP go direct, ads stay blocked.
        int bt = 0, ntp = 0, ads = 0;
        // Each comparison adds 0 or 1 to its counter. The port test matches the number 123 and not
        // the string "123".
        for (const auto& r : custom["routing"]["rules"]) {
            bt += r.contains("protocol") && r["outboundTag"] == "direct";
            ntp += r.value("port", Json()) == 123 && r["outboundTag"] == "direct";
            ads += r["outboundTag"] == "block";
        }
        QCOMPARE(bt, 1);
        QCOMPARE(ntp, 1);
        QCOMPARE(ads, 1);
    }

    void globalModeRules() {
        Json config = Json::parse(
            "{\"routing\": {\"rules\": [\n            \"not a rule\",\n            {\"outboundTag\": "
            "\"proxy\", \"domain\": [\"geosite:geolocation-!cn\"]},\n            {\"outboundTag\": "
            "\"direct\", \"protocol\": [\"bittorrent\"]},\n            {\"outboundTag\": \"direct\", "
            "\"port\": 123, \"network\": \"udp\"},\n            {\"outboundTag\": \"direct\", \"port\": "
            "\"123\", \"network\": \"udp\"},\n            {\"outboundTag\": \"direct\", \"domain\": "
            "[\"example.org\"]},\n            {\"outboundTag\": \"direct\", \"domain\": "
            "[\"geosite:geolocation-ir\"], \"ip\": [\"10.1.2.3\"]},\n            {\"outboundTag\": "
            "\"direct\", \"ip\": [\"10.0.0.0/8\", \"geoip:private\"]},\n            {\"outboundTag\": "
            "\"direct\", \"ip\": [\"114.114.114.114\"]},\n            {\"outboundTag\": \"direct\", \"ip\": "
            "[\"geoip:ir\"]},\n            {\"outboundTag\": \"direct\", \"ip\": [\"192.0.2.1\"]}\n        "
            "]}}");
        CoreConfigBuilder::applyGlobalMode(config, QStringLiteral("ir"));
        const Json expected = Json::parse(
            "[\n            {\"outboundTag\": \"proxy\", \"domain\": [\"geosite:geolocation-!cn\"]},\n       "
            "     {\"outboundTag\": \"direct\", \"protocol\": [\"bittorrent\"]},\n            "
            "{\"outboundTag\": \"direct\", \"port\": 123, \"network\": \"udp\"},\n            "
            "{\"outboundTag\": \"direct\", \"ip\": [\"192.0.2.1\"]}\n        ]");
        QCOMPARE(QString::fromStdString(config["routing"]["rules"].dump()),
                 QString::fromStdString(expected.dump()));
    }

    void regionalDns_data() {
        QTest::addColumn<QString>("code");
        QTest::addColumn<QString>("expected");
        // The same list as the input in regionalDns(), so the cn row expects the input back.
        // Change the two together.
        const QString servers = QStringLiteral(
            "[\"1.1.1.1\", {\"address\": \"223.5.5.5\", \"domains\": [\"geosite:cn\"]},\n                "
            "{\"address\": \"114.114.114.114\", \"domains\": [\"x\", \"geosite:geolocation-cn\"]},\n         "
            "       {\"address\": \"8.8.8.8\", \"domains\": [\"geosite:google\"]}, 42]");
        // For cn even the entry 42, which is neither a string nor an object, is kept; the other
        // rows lose it.
        QTest::newRow("cn unchanged") << "cn" << servers;
        QTest::newRow("ru gets its two servers first")
            << "ru"
            << QStringLiteral("[{\"address\": \"77.88.8.8\", \"expectIPs\": [\"geoip:ru\"], "
                              "\"skipFallback\": true},\n                {\"address\": \"77.88.8.1\", "
                              "\"expectIPs\": [\"geoip:ru\"], \"skipFallback\": true},\n                "
                              "\"1.1.1.1\", {\"address\": \"8.8.8.8\", \"domains\": [\"geosite:google\"]}]");
        // de has no servers of its own, so nothing is put in front, but the China servers are
        // removed all the same.
        QTest::newRow("de only loses the China servers")
            << "de"
            << QStringLiteral("[\"1.1.1.1\", {\"address\": \"8.8.8.8\", \"domains\": [\"geosite:google\"]}]");
    }
    void regionalDns() {
        QFETCH(QString, code);
        QFETCH(QString, expected);
        Json config =
            Json::parse("{\"dns\": {\"servers\": [\"1.1.1.1\", {\"address\": \"223.5.5.5\", \"domains\": "
                        "[\"geosite:cn\"]},\n                {\"address\": \"114.114.114.114\", \"domains\": "
                        "[\"x\", \"geosite:geolocation-cn\"]},\n                {\"address\": \"8.8.8.8\", "
                        "\"domains\": [\"geosite:google\"]}, 42]}}");
        // Works on config in place. The expected text is parsed and dumped before the comparison,
        // so its line breaks and spaces do not count.
        CoreConfigBuilder::applyRegionalDns(config, code);
        QCOMPARE(QString::fromStdString(config["dns"]["servers"].dump()),
                 QString::fromStdString(Json::parse(expected.toStdString()).dump()));
    }

    void regionRewrite() {
        Json config =
            Json::parse("{\"routing\": {\"rules\": [\n            {\"outboundTag\": \"direct\", \"domain\": "
                        "[\"geosite:cn\"]},\n            {\"outboundTag\": \"direct\", \"domain\": "
                        "[\"geosite:geolocation-cn\", \"a.example\"]},\n            {\"outboundTag\": "
                        "\"block\", \"domain\": [\"geosite:cn\", \"geosite:category-ads-all\"]},\n           "
                        " {\"outboundTag\": \"direct\", \"ip\": [\"geoip:cn\", \"geoip:private\"], "
                        "\"expectIPs\": [\"geoip:cn\"]}\n        ]}}");
        // A copy is kept for the cn call, which must change nothing, so that the ir call below
        // still starts from the original rules.
        Json cn = config;
        CoreConfigBuilder::rewriteRoutingRegion(cn, QStringLiteral("cn"));
        QCOMPARE(QString::fromStdString(cn.dump()), QString::fromStdString(config.dump()));
        // Four rules become two. Both direct geosite rules for China are removed, the second as a
        // whole although it also lists a.example. The block rule keeps its geosite:cn because it
        // is not direct. In the last rule geoip:cn becomes geoip:ir in both ip and expectIPs, and
        // geoip:private stays.
        CoreConfigBuilder::rewriteRoutingRegion(config, QStringLiteral("ir"));
        const Json expected =
            Json::parse("[\n            {\"outboundTag\": \"block\", \"domain\": [\"geosite:cn\", "
                        "\"geosite:category-ads-all\"]},\n            {\"outboundTag\": \"direct\", \"ip\": "
                        "[\"geoip:ir\", \"geoip:private\"], \"expectIPs\": [\"geoip:ir\"]}\n        ]");
        QCOMPARE(QString::fromStdString(config["routing"]["rules"].dump()),
                 QString::fromStdString(expected.dump()));
    }

    void requestHeaders() {
        // Five outbounds, one for each shape: "a" has WebSocket headers, "b" has headers that are
        // not an object, "c" has an HTTP header without request headers, "d" has a header of type
        // none, and "e" has stream settings that are not an object.
        Json config = Json::parse(
            "{\"outbounds\": [\n            {\"tag\": \"a\", \"streamSettings\": {\"wsSettings\": "
            "{\"headers\": {\"Host\": \"h\", \"X\": \"1\"}}}},\n            {\"tag\": \"b\", "
            "\"streamSettings\": {\"httpupgradeSettings\": {\"headers\": \"broken\"}}},\n            "
            "{\"tag\": \"c\", \"streamSettings\": {\"tcpSettings\": {\"header\": {\"type\": \"HTTP\", "
            "\"request\": {\"path\": [\"/\"]}}}}},\n            {\"tag\": \"d\", \"streamSettings\": "
            "{\"tcpSettings\": {\"header\": {\"type\": \"none\"}}}},\n            {\"tag\": \"e\", "
            "\"streamSettings\": \"not a map\"}\n        ]}");
        CoreConfigBuilder::replaceRequestHeaders(config);
        const Json& o = config["outbounds"];
        // Host is removed, the unrelated X stays and the two client headers are added. The
        // expected User-Agent is taken from the result itself, so this line pins the set of
        // headers; goldenFacts pins the text.
        QCOMPARE(o[0]["streamSettings"]["wsSettings"]["headers"].dump(),
                 Json::parse(
                     "{\"X\": \"1\", \"App-Client\": \"Tarnix-App-v1\", \"User-Agent\": \"" +
                     o[0]["streamSettings"]["wsSettings"]["headers"]["User-Agent"].get<std::string>() + "\"}")
                     .dump());
        // The string "broken" is replaced by a proper headers object instead of causing an error.
        QVERIFY(o[1]["streamSettings"]["httpupgradeSettings"]["headers"]["App-Client"] == "Tarnix-App-v1");
        // The type is written "HTTP" in capitals, so it has to be recognized regardless of case.
        // The request had no headers key, so the object is created, with lists as values.
        const Json& tcp = o[2]["streamSettings"]["tcpSettings"]["header"]["request"]["headers"];
        QVERIFY(tcp["App-Client"] == Json::array({"Tarnix-App-v1"}));
        QVERIFY(tcp["User-Agent"].is_array() && tcp["User-Agent"].size() == 1);
        // A header of type none must not gain a request section, and the malformed settings of "e"
        // must come back unchanged.
        QVERIFY(!o[3]["streamSettings"]["tcpSettings"]["header"].contains("request"));
        QVERIFY(o[4]["streamSettings"] == "not a map");
    }

    void apiPort_data() {
        QTest::addColumn<QString>("config");
        QTest::addColumn<int>("port"); // -1: none
        QTest::newRow("host and port") << "{\"api\": {\"listen\": \"127.0.0.1:10086\"}}" << 10086;
        // The host itself contains colons, so the port is what follows the last one. Splitting
        // "[::1]:9000" at the first colon would not give 9000.
        QTest::newRow("ipv6 host") << "{\"api\": {\"listen\": \"[::1]:9000\"}}" << 9000;
        QTest::newRow("no colon") << "{\"api\": {\"listen\": \"127.0.0.1\"}}" << -1;
        QTest::newRow("port not a number") << "{\"api\": {\"listen\": \"127.0.0.1:x\"}}" << -1;
        QTest::newRow("no listen") << "{\"api\": {\"tag\": \"api\"}}" << -1;
        QTest::newRow("no api") << "{}" << -1;
        // A value of the wrong type has to give no port instead of an exception; the parse
        // function is called here without a try block.
        QTest::newRow("api not a map") << "{\"api\": 5}" << -1;
    }
    void apiPort() {
        QFETCH(QString, config);
        QFETCH(int, port);
        const auto found = CoreConfigBuilder::apiPortFromConfig(Json::parse(config.toStdString()));
        // -1 stands for an empty optional, which lets one int column describe both outcomes.
        QCOMPARE(found.value_or(-1), port);
    }

    // The country comes from the stored user information once per run, lower-cased; anything
    // missing, unreadable or not two letters counts as cn.
    void countryCode_data() {
        QTest::addColumn<std::optional<QString>>("stored");
        QTest::addColumn<QString>("code");
        // The key is missing from the store here, whereas "empty text" further down stores a
        // string of length zero. Both fall back to cn.
        QTest::newRow("absent") << std::optional<QString>() << "cn";
        QTest::newRow("capitals") << std::optional<QString>(QStringLiteral("{\"countryCode\": \"RU\"}"))
                                  << "ru";
        QTest::newRow("empty code") << std::optional<QString>(QStringLiteral("{\"countryCode\": \"\"}"))
                                    << "cn";
        QTest::newRow("no code") << std::optional<QString>(QStringLiteral("{\"country\": \"Iran\"}")) << "cn";
        QTest::newRow("not JSON") << std::optional<QString>(QStringLiteral("{oops")) << "cn";
        QTest::newRow("not a map") << std::optional<QString>(QStringLiteral("[1]")) << "cn";
        QTest::newRow("empty text") << std::optional<QString>(QStringLiteral("")) << "cn";
        // The location service stores "Unknown" when it knows no country; only two letters name one.
        QTest::newRow("Unknown") << std::optional<QString>(QStringLiteral("{\"countryCode\": \"Unknown\"}"))
                                 << "cn";
        QTest::newRow("lower case") << std::optional<QString>(QStringLiteral("{\"countryCode\": \"de\"}"))
                                    << "de";
        QTest::newRow("upper case") << std::optional<QString>(QStringLiteral("{\"countryCode\": \"DE\"}"))
                                    << "de";
        // A longer code is rejected, not cut: "deu" gives cn and not de.
        QTest::newRow("three letters")
            << std::optional<QString>(QStringLiteral("{\"countryCode\": \"deu\"}")) << "cn";
        // "4 " is two characters long, so checking the length alone would accept it.
        QTest::newRow("not letters") << std::optional<QString>(QStringLiteral("{\"countryCode\": \"4 \"}"))
                                     << "cn";
    }
    void countryCode() {
        QFETCH(std::optional<QString>, stored);
        QFETCH(QString, code);
        Fixture f(stored);
        // The first call reads the store and fixes the answer for this builder, including the
        // fallback to cn.
        QCOMPARE(f.builder->countryCode(), code);
        // No row expects ir, so a second read of the store would change the answer and fail the
        // next comparison in every row.
        f.store->setString(QStringLiteral("user_info_cache"), QStringLiteral("{\"countryCode\": \"IR\"}"));
        QCOMPARE(f.builder->countryCode(), code); // read once
    }

    void failures() {
        {
            QTemporaryDir dir;
            const QString broken = dir.filePath(QStringLiteral("t.json"));
            QFile file(broken);
            QVERIFY(file.open(QIODevice::WriteOnly));
            // The array and the object are left open, so the template file exists but does not
            // parse.
            file.write("{\"outbounds\": [");
            // Closing flushes the text to disk before the builder opens the same path.
            file.close();
            Fixture f(std::nullopt, broken);
            auto [config, code] = testkit::await(
                build(*f.builder, false, QStringLiteral("127.0.0.2"), QStringLiteral("n"), 443));
            QCOMPARE(code, QStringLiteral("CONFIG_INVALID"));
        }
        {
            // Every group's host refuses the usage query: no group is usable.
            Fixture f(std::nullopt);
            // Both hosts are loopback addresses with different ports, so the failure does not
            // depend on an outside network. The error must come out of buildConfig as a code
            // instead of a configuration built without a group.
            f.groups.groups = {Json{{"serverName", "127.0.0.1:1"}, {"uuid", "u1"}},
                               Json{{"serverName", "127.0.0.1:2"}, {"uuid", "u2"}}};
            auto [config, code] = testkit::await(
                build(*f.builder, false, QStringLiteral("127.0.0.2"), QStringLiteral("n"), 443));
            QCOMPARE(code, QStringLiteral("REMOTE_UNREACHABLE"));
        }
        Fixture f(std::nullopt);
        // A node configuration that is an array and not an object is refused. The custom road is
        // not a coroutine and does not go through build(), so the exception itself is checked
        // here.
        QVERIFY_THROWS_EXCEPTION(ConnectionError, f.builder->buildCustomConfig(Json::array({1}), false));
    }
};

// Creates a QCoreApplication without a GUI, which provides the event loop that awaited coroutines
// need and lets the tests run without a display.
QTEST_GUILESS_MAIN(TestConfigBuilder)
#include "tst_core_config_builder.moc"
