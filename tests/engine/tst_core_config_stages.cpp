// The two closing stages of the configuration builder: the user's routing-list rules and the TLS
// fragment outbound, on small configurations and on both roads of the builder.
#include "core/http_service.h"
#include "core/preferences_store.h"
#include "engine/core_config_builder.h"
#include "engine/core_network.h"
#include "engine/custom_filter.h"
#include "engine/fragment_config.h"
#include "engine/server_group_chooser.h"
#include "nodes/config_template.h"
#include "platform/clock.h"
#include "support/await.h"
#include "support/engine_test_support.h"
#include "support/log_capture.h"

#include <QTemporaryDir>
#include <QTest>

using namespace tarnix;
using namespace tarnix::testkit;

namespace {

// Runs applyFragmentOutbound and applyCustomFilterRules of the builder on small JSON
// configurations, then whole builds on the standard and the custom road. A test prepares a
// Fixture, puts a fragment preset or routing rules into its preferences store under the keys
// declared here, and only then calls the builder, which picks them up from the store. The stages
// change the configuration passed to them in place. Results are compared as JSON text, so the
// order of keys counts as well as their values; the stage tests also check the log and what is
// left in the store.
const QString kCache = QStringLiteral("fragment_outbound_cache");
const QString kSelected = QStringLiteral("fragment_selected_preset");
const QString kRules = QStringLiteral("filter_routing_rules_cache");

// Members are built in the order written and destroyed in reverse, and that order matters: store
// needs the path of dir, network needs http, chooser needs network and clock, and builder needs
// chooser and store. A new Fixture per data row starts with an empty directory, so no saved choice
// leaks from one row into the next.
struct Fixture {
    QTemporaryDir dir;
    PreferencesStore store{dir.filePath(QStringLiteral("preferences.json"))};
    StaticGroups groups;
    platform::ManualClock clock;
    HttpService http;
    std::unique_ptr<CoreNetwork> network = makeCoreNetwork(http);
    ServerGroupChooser chooser{*network, clock};
    CoreConfigBuilder builder{chooser, &store};

    Fixture() { chooser.setSource(&groups); }
};

// Malformed text throws from Json::parse, so a typing slip in a row shows up as an exception and
// not as an odd comparison.
Json parsed(const QString& text) {
    return Json::parse(text.toStdString());
}
// dump() without an indent writes one line with no added spaces, the form in which the expected
// texts are written.
QString compact(const Json& j) {
    return QString::fromStdString(j.dump());
}
// A match anywhere within an entry is enough, which lets some rows give level and source, as in
// "INFO [V2RayService]", and others just the message.
bool logged(const QStringList& entries, const QString& text) {
    for (const QString& e : entries)
        if (e.contains(text))
            return true;
    return false;
}
// The stages name counts and a few samples, never a whole configuration or record.
bool carriesJson(const QStringList& entries) {
    // The first mark is how a compact object begins; an indented dump has a line break after the
    // brace and would slip past it, so the key "outbounds" is looked for too.
    for (const QString& e : entries)
        if (e.contains(QLatin1String("{\"")) || e.contains(QLatin1String("\"outbounds\"")))
            return true;
    return false;
}

// The outbound expected from the "standard" preset, key order included. The version 2 row also
// places it inside a stored record.
const char* const kFragment =
    "{\"tag\":\"fragment\",\"protocol\":\"freedom\",\"settings\":{\"domainStrategy\":"
    "\"AsIs\",\"fragment\":{\"packets\":\"tlshello\",\"length\":\"100-200\",\"interval\":"
    "\"10-20\"}},\"streamSettings\":{\"sockopt\":{\"tcpNoDelay\":true}}}";
// Has no braces around it, so a row can place it after existing keys, as behind "security", or
// alone between braces when streamSettings has to be created.
const char* const kDial = "\"sockopt\":{\"dialerProxy\":\"fragment\",\"tcpNoDelay\":true}";

} // namespace

class TestConfigStages : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // Qt Test calls init before each data row as well, so a template cached during one row cannot
    // serve the next.
    void init() { ConfigTemplate::clearCache(); }

    // The fragment stage: "preset" is saved through FragmentConfig, "record" stored as it is.
    void fragmentStage_data() {
        // A row fills preset or record, or neither, but not both. presetKept tells whether the
        // selected-preset key must still be in the store after the stage has run.
        QTest::addColumn<QString>("preset");
        QTest::addColumn<QString>("record");
        QTest::addColumn<QString>("input");
        QTest::addColumn<QString>("expected");
        QTest::addColumn<QString>("logLine");
        QTest::addColumn<bool>("presetKept");
        const QString f = QLatin1String(kFragment), dial = QLatin1String(kDial);
        const QString plain = QStringLiteral("{\"outbounds\":[{\"tag\":\"proxy\",\"protocol\":\"vless\","
                                             "\"streamSettings\":{\"network\":\"ws\",\"security\":\"tls\"}},"
                                             "{\"tag\":\"direct\",\"protocol\":\"freedom\"}]}");
        // presetKept is false here merely because nothing was ever written under the key, unlike
        // the last two rows, where the stage has to remove it.
        QTest::newRow("never saved") << QString() << QString() << plain << plain
                                     << QStringLiteral(
                                            "INFO [V2RayService] Fragment未启用或配置无效，跳过应用")
                                     << false;
        // The configuration comes out the same as with no record, yet the saved choice itself has
        // to survive.
        QTest::newRow("disabled") << "disabled" << QString() << plain << plain
                                  << QStringLiteral("Fragment未启用或配置无效，跳过应用") << true;
        // The sockopt object is added behind network and security, the direct outbound stays
        // untouched, and the fragment outbound goes to the end of the list.
        QTest::newRow("standard")
            << "standard" << QString() << plain
            << QStringLiteral("{\"outbounds\":[{\"tag\":\"proxy\",\"protocol\":\"vless\",\"streamSettings\":{"
                              "\"network\":\"ws\",\"security\":\"tls\",%1}},{\"tag\":\"direct\",\"protocol\":"
                              "\"freedom\"},%2]}")
                   .arg(dial, f)
            << QStringLiteral(
                   "INFO [V2RayService] Fragment将应用到: protocol=vless, network=ws, security=tls")
            << true;
        // The tag alone decides: the existing outbound keeps its bare form without settings, and
        // no second one is appended. The proxy still gets its dialer, in a streamSettings object
        // that had to be created.
        QTest::newRow("fragment already there")
            << "standard" << QString()
            << QStringLiteral(
                   "{\"outbounds\":[{\"tag\":\"fragment\",\"protocol\":\"freedom\"},{\"tag\":\"proxy\"}]}")
            << QStringLiteral(
                   "{\"outbounds\":[{\"tag\":\"fragment\",\"protocol\":\"freedom\"},{\"tag\":\"proxy\","
                   "\"streamSettings\":{%1}}]}")
                   .arg(dial)
            << QStringLiteral("INFO [V2RayService] fragment outbound 已存在，跳过创建") << true;
        // Only the first outbound tagged proxy is changed, n=1 and not n=2. The text entry in the
        // list must neither stop the search nor get lost, and absent fields are logged as null.
        QTest::newRow("two proxy outbounds")
            << "standard" << QString()
            << QStringLiteral(
                   "{\"outbounds\":[\"junk\",{\"tag\":\"proxy\",\"n\":1},{\"tag\":\"proxy\",\"n\":2}]}")
            << QStringLiteral(
                   "{\"outbounds\":[\"junk\",{\"tag\":\"proxy\",\"n\":1,\"streamSettings\":{%1}},{\"tag\":"
                   "\"proxy\",\"n\":2},%2]}")
                   .arg(dial, f)
            << QStringLiteral("Fragment将应用到: protocol=null, network=null, security=null") << true;
        // A null streamSettings is replaced with an object, just as if the key were absent.
        QTest::newRow("streamSettings null")
            << "standard" << QString()
            << QStringLiteral("{\"outbounds\":[{\"tag\":\"proxy\",\"streamSettings\":null}]}")
            << QStringLiteral("{\"outbounds\":[{\"tag\":\"proxy\",\"streamSettings\":{%1}},%2]}").arg(dial, f)
            << QStringLiteral("已为 proxy outbound 配置 dialerProxy: fragment") << true;
        // tcpNoDelay goes from false to true in its old position, mark stays 255, and dialerProxy,
        // being new, lands last. The row writes the sockopt out because kDial has the two keys in
        // the other order.
        QTest::newRow("sockopt keeps its keys")
            << "standard" << QString()
            << QStringLiteral(
                   "{\"outbounds\":[{\"tag\":\"proxy\",\"streamSettings\":{\"sockopt\":{\"mark\":255,"
                   "\"tcpNoDelay\":false}}}]}")
            << QStringLiteral(
                   "{\"outbounds\":[{\"tag\":\"proxy\",\"streamSettings\":{\"sockopt\":{\"mark\":255,"
                   "\"tcpNoDelay\":true,\"dialerProxy\":\"fragment\"}}},%1]}")
                   .arg(f)
            << QStringLiteral("Fragment配置应用完成") << true;
        // The fragment outbound is appended even though no outbound dials through it, so the
        // warning is what tells this case apart in the log.
        QTest::newRow("no proxy outbound")
            << "standard" << QString() << QStringLiteral("{\"outbounds\":[{\"tag\":\"direct\"}]}")
            << QStringLiteral("{\"outbounds\":[{\"tag\":\"direct\"},%1]}").arg(f)
            << QStringLiteral("WARN [V2RayService] 未找到 proxy outbound，Fragment可能不会生效") << true;
        // An object under outbounds is reported as missing and left alone, not turned into a list.
        QTest::newRow("outbounds not a list")
            << "standard" << QString() << QStringLiteral("{\"outbounds\":{}}")
            << QStringLiteral("{\"outbounds\":{}}")
            << QStringLiteral("WARN [V2RayService] 配置中缺少 outbounds，无法应用Fragment") << true;
        // The outbound inside is the usual one, so the version number causes the refusal. The
        // selection that fragmentStage stored beforehand must be gone afterwards.
        QTest::newRow("version 2 removed with its preset")
            << QString() << QStringLiteral("{\"version\":2,\"preset\":\"standard\",\"outbound\":%1}").arg(f)
            << plain << plain << QStringLiteral("Fragment缓存版本不匹配（当前: 2, 需要: 1）") << false;
        // The text stops after the comma and cannot be parsed. The stage must not throw, has to
        // leave the configuration as it was and must drop the selection.
        QTest::newRow("corrupt text removed")
            << QString() << QStringLiteral("{\"version\":1,") << plain << plain
            << QStringLiteral("WARN [FragmentConfig] Fragment缓存损坏，已自动清理") << false;
    }
    void fragmentStage() {
        QFETCH(QString, preset);
        QFETCH(QString, record);
        QFETCH(QString, input);
        QFETCH(QString, expected);
        QFETCH(QString, logLine);
        QFETCH(bool, presetKept);
        Fixture fx;
        if (!preset.isEmpty())
            QVERIFY(FragmentConfig(fx.store).savePreset(preset));
        if (!record.isEmpty()) {
            QVERIFY(fx.store.setString(kCache, record));
            // The selection goes in next to the raw record; without it, the check of presetKept
            // could not tell a removal from a key that never existed.
            QVERIFY(fx.store.setString(kSelected, QStringLiteral("standard")));
        }
        Json config = parsed(input);
        LogCapture capture;
        fx.builder.applyFragmentOutbound(config);
        QCOMPARE(compact(config), expected);
        QVERIFY2(logged(capture.entries(), logLine), qPrintable(capture.entries().join(u'\n')));
        QVERIFY(!carriesJson(capture.entries()));
        QCOMPARE(fx.store.contains(kSelected), presetKept);
        // The stage reads the record afresh at every build and gives the same result.
        if (preset == QLatin1String("standard")) {
            // Starts from the input once more because config now holds a fragment outbound, and a
            // second pass over it would take the path of the "fragment already there" row.
            Json again = parsed(input);
            fx.builder.applyFragmentOutbound(again);
            QCOMPARE(compact(again), expected);
        }
    }

    // The routing-list stage: "cache" is stored as it is.
    void routingStage_data() {
        // A null cache means that the key is never written; other texts, valid or not, are stored.
        // logLines holds entries that must be found, in no set order and with others allowed
        // between them.
        QTest::addColumn<QString>("cache");
        QTest::addColumn<QString>("input");
        QTest::addColumn<QString>("expected");
        QTest::addColumn<QStringList>("logLines");
        // Four domains, one more than the log sample shows, so that line ends in "c...", while the
        // single address of the next rule is logged without dots.
        const QString c1 =
            QStringLiteral("{\"type\":\"field\",\"domain\":[\"domain:a.test\",\"b\",\"c\",\"d\"],"
                           "\"outboundTag\":\"proxy\"}");
        const QString c2 =
            QStringLiteral("{\"type\":\"field\",\"ip\":[\"192.0.2.1\"],\"outboundTag\":\"direct\"}");
        const QString two = QStringLiteral("{\"version\":1,\"rules\":[%1,%2],\"timestamp\":1}").arg(c1, c2);
        // Counts as a DNS rule through inboundTag, although the matching name is second in the
        // list and partly in capitals.
        const QString dns = QStringLiteral("{\"inboundTag\":[\"api\",\"DNS-in\"],\"outboundTag\":\"x\"}");
        // Has no inboundTag, so only its outboundTag can mark it as a DNS rule.
        const QString dnsOut = QStringLiteral("{\"outboundTag\":\"dns-out\"}");
        const QString a = QStringLiteral("{\"outboundTag\":\"direct\",\"ip\":[\"geoip:private\"]}");
        const QString b = QStringLiteral("{\"outboundTag\":\"proxy\",\"network\":\"tcp,udp\"}");
        // domainStrategy sits beside the rules so that a stage that rebuilt routing and lost its
        // other keys would be noticed.
        const auto config = [](const QStringList& rules) {
            return QStringLiteral("{\"routing\":{\"domainStrategy\":\"AsIs\",\"rules\":[%1]}}")
                .arg(rules.join(u','));
        };
        const QString plain = config({dns, a, b});

        // The DNS rule has to stay ahead of the lists, and a and b keep their order behind them: 1
        // + 2 + 2 gives the five rules expected.
        QTest::newRow("dns first, then the lists, then the rest")
            << two << plain << config({dns, c1, c2, a, b})
            << QStringList{
                   QStringLiteral("INFO [V2RayService] 成功加载黑白名单缓存 - 规则数: 2"),
                   QStringLiteral("INFO [V2RayService] 缓存规则 1: outbound=proxy, 域名=4, IP=0"),
                   QStringLiteral("INFO [V2RayService]   域名样例: domain:a.test, b, c..."),
                   QStringLiteral("INFO [V2RayService] 缓存规则 2: outbound=direct, 域名=0, IP=1"),
                   QStringLiteral("INFO [V2RayService]   IP样例: 192.0.2.1"),
                   QStringLiteral(
                       "INFO [V2RayService] 黑白名单规则应用完成 - DNS规则: 1, 黑白名单: 2, 其他规则: 2")};
        // From a, dnsOut, text, b, dns the two DNS rules move to the front in the order found,
        // then come the lists, then a and b. The text is in none of the three counts.
        QTest::newRow("dns rules by either tag, others keep order; a text dropped")
            << two << config({a, dnsOut, QStringLiteral("\"junk\""), b, dns})
            << config({dnsOut, dns, c1, c2, a, b})
            << QStringList{QStringLiteral("DNS规则: 2, 黑白名单: 2, 其他规则: 2")};
        QTest::newRow("absent") << QString() << plain << plain
                                << QStringList{
                                       QStringLiteral("INFO [V2RayService] 未找到黑白名单缓存，跳过应用"),
                                       QStringLiteral("INFO [V2RayService] 无黑白名单规则需要应用")};
        // An empty list is a valid record: it is logged at INFO as cleared, with a different
        // message from the absent case.
        QTest::newRow("lists cleared")
            << QStringLiteral("{\"version\":1,\"rules\":[],\"timestamp\":1}") << plain << plain
            << QStringList{QStringLiteral("INFO [V2RayService] 黑白名单缓存为空（用户已清空配置），跳过应用"),
                           QStringLiteral("无黑白名单规则需要应用")};
        // c1 would be usable, but the version rules it out. Unlike the fragment record of a wrong
        // version, this one must remain in the store.
        QTest::newRow("version 2")
            << QStringLiteral("{\"version\":2,\"rules\":[%1]}").arg(c1) << plain << plain
            << QStringList{
                   QStringLiteral("WARN [V2RayService] 黑白名单缓存版本不匹配（当前: 2, 需要: 1），跳过应用"),
                   QStringLiteral("WARN [V2RayService] 请在黑白名单设置页面重新保存配置以更新缓存")};
        QTest::newRow("rules missing")
            << QStringLiteral("{\"version\":1}") << plain << plain
            << QStringList{
                   QStringLiteral("WARN [V2RayService] 黑白名单缓存格式错误（缺少 rules 字段），跳过应用")};
        QTest::newRow("not JSON") << QStringLiteral("{\"version\":1,\"ru") << plain << plain
                                  << QStringList{QStringLiteral(
                                         "ERROR [V2RayService] 读取黑白名单缓存失败，跳过应用")};
        // One bad entry discards the whole record: c1, though valid, is not applied either.
        QTest::newRow("rule not an object")
            << QStringLiteral("{\"version\":1,\"rules\":[%1,\"x\"]}").arg(c1) << plain << plain
            << QStringList{QStringLiteral("读取黑白名单缓存失败，跳过应用")};
        QTest::newRow("rules not a list") << QStringLiteral("{\"version\":1,\"rules\":{}}") << plain << plain
                                          << QStringList{QStringLiteral("读取黑白名单缓存失败，跳过应用")};
        // The text "1" is not taken as the number 1, and it is reported as a read failure, not as
        // a version mismatch.
        QTest::newRow("version as text")
            << QStringLiteral("{\"version\":\"1\",\"rules\":[%1]}").arg(c1) << plain << plain
            << QStringList{QStringLiteral("读取黑白名单缓存失败，跳过应用")};
        // Usable lists alone do not create a routing section; the configuration stays as it was.
        QTest::newRow("no routing") << two << QStringLiteral("{\"outbounds\":[]}")
                                    << QStringLiteral("{\"outbounds\":[]}")
                                    << QStringList{QStringLiteral(
                                           "WARN [V2RayService] routing.rules 不存在，无法应用黑白名单")};
        // routing exists here but its rules are null, which is treated like a missing section and
        // not replaced by a list.
        QTest::newRow("rules of routing not a list")
            << two << QStringLiteral("{\"routing\":{\"rules\":null}}")
            << QStringLiteral("{\"routing\":{\"rules\":null}}")
            << QStringList{QStringLiteral("routing.rules 不存在，无法应用黑白名单")};
    }
    void routingStage() {
        QFETCH(QString, cache);
        QFETCH(QString, input);
        QFETCH(QString, expected);
        QFETCH(QStringList, logLines);
        Fixture fx;
        // isNull and not isEmpty, because null is the mark for a key left unwritten.
        if (!cache.isNull())
            QVERIFY(fx.store.setString(kRules, cache));
        Json config = parsed(input);
        LogCapture capture;
        fx.builder.applyCustomFilterRules(config);
        QCOMPARE(compact(config), expected);
        for (const QString& line : logLines)
            QVERIFY2(logged(capture.entries(), line),
                     qPrintable(line + QStringLiteral("\n---\n") + capture.entries().join(u'\n')));
        QVERIFY(!carriesJson(capture.entries()));
        // The readers never repair or remove the cache.
        QCOMPARE(fx.store.getString(kRules), cache.isNull() ? std::nullopt : std::optional<QString>(cache));
    }

    // A text under routing throws, whereas a missing routing or null rules only log a warning. One
    // real rule is stored first, so the stage has something to insert.
    void routingStageThrowsForRoutingOfAnotherKind() {
        Fixture fx;
        QVERIFY(fx.store.setString(kRules, compileCustomFilter({QStringLiteral("a.test"), {}}, 1).rulesJson));
        Json config = parsed(QStringLiteral("{\"routing\":\"smart\"}"));
        QVERIFY_THROWS_EXCEPTION(std::exception, fx.builder.applyCustomFilterRules(config));
        // On the custom road that failure gives back the node's own configuration.
        Json node = parsed(QStringLiteral("{\"routing\":\"smart\",\"outbounds\":[{\"tag\":\"proxy\"}]}"));
        // Equal text shows that nothing from the failed build is left in the result.
        QCOMPARE(compact(fx.builder.buildCustomConfig(node, false)), compact(node));
    }

    // Both roads end with the list rules ahead of the template's and the fragment outbound last.
    void bothRoadsRunBothStages_data() {
        QTest::addColumn<bool>("standard");
        QTest::addColumn<bool>("global");
        QTest::newRow("standard smart") << true << false;
        QTest::newRow("standard global") << true << true;
        QTest::newRow("custom smart") << false << false;
        QTest::newRow("custom global") << false << true;
    }
    void bothRoadsRunBothStages() {
        QFETCH(bool, standard);
        QFETCH(bool, global);
        Fixture fx;
        QVERIFY(FragmentConfig(fx.store).savePreset(QStringLiteral("aggressive")));
        const auto compiled =
            compileCustomFilter({QStringLiteral("w.test\n198.51.100.9"), QStringLiteral("b.test")}, 7);
        QVERIFY(fx.store.setString(kRules, compiled.rulesJson));
        // The result of buildConfig has to be awaited, while buildCustomConfig returns the
        // configuration directly and starts from a node's own JSON.
        const Json config =
            standard
                ? await(fx.builder.buildConfig(global, QStringLiteral("127.0.0.2"), QStringLiteral("n"), 443))
                : fx.builder.buildCustomConfig(
                      readJsonFile(goldenDir() + QStringLiteral("/custom_node_input.json")), global);
        const Json& rules = config["routing"]["rules"];
        // The count 3 is tied to the entries compiled above: another kind of entry in either list
        // changes it, and the index 3 used next with it.
        QCOMPARE(compact(Json(rules.begin(), rules.begin() + 3)),
                 compact(parsed(compiled.rulesJson)["rules"]));
        // value() gives null when the rule has no domain, so a wrong rule fails the comparison
        // with its text shown and does not throw.
        QCOMPARE(QString::fromStdString(rules[3].value("domain", Json()).dump()),
                 QStringLiteral("[\"geosite:category-ads-all\"]"));
        const Json& last = config["outbounds"].back();
        QCOMPARE(compact(last), compact(*fragmentOutboundForPreset(u"aggressive")));
        // Relies on both roads placing the proxy outbound first, and on its sockopt holding
        // nothing but these two keys.
        QCOMPARE(compact(config["outbounds"][0]["streamSettings"]["sockopt"]),
                 QStringLiteral("{\"dialerProxy\":\"fragment\",\"tcpNoDelay\":true}"));
    }

    // Stored choices that apply nothing (the "disabled" preset, both lists cleared) leave every golden
    // configuration byte for byte as it is.
    void choicesThatApplyNothingKeepTheGoldens_data() {
        QTest::addColumn<QString>("file");
        // 2 roads, 4 countries and 2 modes make 16 rows, each named like its file without the
        // ending, for example standard_cn_smart.
        for (const char* road : {"standard", "custom"})
            for (const char* cc : {"cn", "ir", "ru", "de"})
                for (const char* mode : {"smart", "global"})
                    QTest::newRow(
                        qPrintable(QStringLiteral("%1_%2_%3")
                                       .arg(QLatin1String(road), QLatin1String(cc), QLatin1String(mode))))
                        << QStringLiteral("%1_%2_%3.json")
                               .arg(QLatin1String(road), QLatin1String(cc), QLatin1String(mode));
    }
    void choicesThatApplyNothingKeepTheGoldens() {
        QFETCH(QString, file);
        // chopped(5) takes off ".json", so standard_cn_smart.json becomes standard, cn and smart.
        // The parts are used by position, which the naming of the goldens must respect.
        const QStringList parts = file.chopped(5).split(u'_');
        Fixture fx;
        // File names carry the country in lower case and the stored record in upper case: cn
        // becomes CN.
        QVERIFY(fx.store.setString(QStringLiteral("user_info_cache"),
                                   QStringLiteral("{\"countryCode\": \"%1\"}").arg(parts[1].toUpper())));
        // With one group on offer there is no second candidate to choose, which keeps the result
        // repeatable against the goldens.
        fx.groups.groups = {Json::parse("{\"serverName\": \"edge.example.test\", \"uuid\": "
                                        "\"6f1c4a3e-0b6d-4b8e-9f0a-1c2d3e4f5a6b\", \"port\": 2087, \"path\": "
                                        "\"/tunnel\"}")};
        QVERIFY(FragmentConfig(fx.store).savePreset(QStringLiteral("disabled")));
        // Compiling two empty lists stores a version 1 record with an empty rules list, the state
        // after clearing, not an absent key.
        QVERIFY(fx.store.setString(kRules, compileCustomFilter({}, 1).rulesJson));
        const bool global = parts[2] == QLatin1String("global");
        const Json config =
            parts[0] == QLatin1String("standard")
                ? await(fx.builder.buildConfig(global, QStringLiteral("127.0.0.2"), QStringLiteral("cf-node"),
                                               443))
                : fx.builder.buildCustomConfig(
                      readJsonFile(goldenDir() + QStringLiteral("/custom_node_input.json")), global);
        // The golden is parsed and dumped like the result, so spacing in the file does not matter,
        // while key order and values do.
        QCOMPARE(QString::fromStdString(config.dump(2)),
                 QString::fromStdString(readJsonFile(goldenDir() + QLatin1Char('/') + file).dump(2)));
    }
};

QTEST_GUILESS_MAIN(TestConfigStages)
#include "tst_core_config_stages.moc"
