// The user's routing lists and the fragment preset through a real core: the configuration both
// stages build passes the core's own check, and once connected through a v2ray peer a blacklisted
// loopback address goes direct while a whitelisted one goes through the proxy, as the proxy
// outbound's uplink counter shows.
#include "engine/core_config_builder.h"
#include "engine/custom_filter.h"
#include "engine/fragment_config.h"
#include "support/artifacts.h"
#include "support/await.h"
#include "support/core_rig.h"

#include <QFile>
#include <QTest>

using namespace tarnix;
using namespace tarnix::testkit;
using Json = nlohmann::ordered_json;

namespace {

const std::string kUplink = "outbound>>>proxy>>>traffic>>>uplink";

// The proxy outbound's uplink bytes so far; a counter the core has not reported yet counts as 0.
std::optional<qint64> proxyUplink() {
    const auto answer = corekit::statsQuery(10085);
    if (!answer)
        return std::nullopt;
    return corekit::statValue(*answer, kUplink).value_or(0);
}

// What the filter page stores on a valid save.
bool storeLists(PreferencesStore& store, const QString& whitelist, const QString& blacklist) {
    const CustomFilterCompileResult r = await(compileCustomFilterInWorker({whitelist, blacklist}, 1));
    return r.invalidEntries.isEmpty() &&
           store.setString(QString::fromLatin1(kFilterWhitelistKey), r.whitelistText) &&
           store.setString(QString::fromLatin1(kFilterBlacklistKey), r.blacklistText) &&
           store.setString(QString::fromLatin1(kFilterRulesCacheKey), r.rulesJson);
}

void keepEvidence(const QString& from, const char* name) {
    const QString dir = tarnix::testkit::artifactDir();
    if (dir.isEmpty())
        return;
    const QString to = dir + QLatin1Char('/') + QLatin1String(name);
    QFile::remove(to);
    QFile::copy(from, to);
}

} // namespace

class TestCustomRoutingE2e : public QObject {
    Q_OBJECT
    nlohmann::ordered_json m_template;

private Q_SLOTS:
    void initTestCase() { m_template = await(ConfigTemplate::load()); }

    // Both roads with a preset and both lists stored: the core accepts what they build, and the
    // fragment outbound has its shape (Debian's core reads but ignores it).
    void builtConfigurationsAccepted() {
        CoreRig rig;
        QVERIFY2(rig.start(), qPrintable(rig.error));
        QVERIFY(FragmentConfig(rig.store).savePreset(QStringLiteral("severe")));
        QVERIFY(storeLists(rig.store, QStringLiteral("proxied.test\n198.51.100.0/24\ngeosite:cn\n::1"),
                           QStringLiteral("direct.test\n127.0.0.0/8\nlocal")));
        const Json custom =
            await(rig.core->buildCustomConfig(customConfigFor(m_template, rig.peer->port()), false));
        const Json standard =
            await(rig.core->buildConfig(true, QStringLiteral("127.0.0.1"), QStringLiteral("n"), 443));
        for (const Json* config : {&custom, &standard}) {
            QString output;
            QVERIFY2(corekit::configAccepted(*config, &output), qPrintable(output));
            const Json& fragment = config->at("outbounds").back();
            QCOMPARE(QString::fromStdString(fragment.dump()),
                     QString::fromStdString(fragmentOutboundForPreset(u"severe")->dump()));
            QVERIFY(config->at("outbounds")[0]["streamSettings"]["sockopt"]["dialerProxy"] == "fragment");
            const Json& rules = config->at("routing").at("rules");
            QVERIFY(rules[0]["outboundTag"] == "proxy");
            QCOMPARE(rules[0]["domain"].dump(), std::string("[\"domain:proxied.test\",\"cn\"]"));
            QCOMPARE(rules[1]["ip"].dump(), std::string("[\"198.51.100.0/24\",\"::1\"]"));
            QVERIFY(rules[2]["outboundTag"] == "direct");
            QCOMPARE(rules[3]["ip"].dump(), std::string("[\"127.0.0.0/8\"]"));
        }
    }

    void blacklistedGoesDirectWhitelistedThroughTheProxy() {
        CoreRig rig;
        QVERIFY2(rig.start(), qPrintable(rig.error));
        corekit::Generate204Server whitelisted(QStringLiteral("127.0.0.2"));
        corekit::Generate204Server blacklisted(QStringLiteral("127.0.0.3"));
        QVERIFY(whitelisted.isListening() && blacklisted.isListening());
        // The whitelist comes first, so its address goes through the proxy although the blacklist
        // holds the whole loopback range.
        QVERIFY(storeLists(rig.store, QStringLiteral("127.0.0.2"), QStringLiteral("127.0.0.0/8")));
        QVERIFY(FragmentConfig(rig.store).savePreset(QStringLiteral("standard")));
        rig.list.nodes = {rig.customNode(m_template)};
        QVERIFY(await(rig.provider->connect()));

        const auto start = proxyUplink();
        QVERIFY(start);
        QCOMPARE(corekit::httpStatusViaProxy(V2RayService::httpPort, blacklisted.url()), 204);
        QCOMPARE(blacklisted.hits(), 1);
        const auto afterBlacklisted = proxyUplink();
        QVERIFY(afterBlacklisted);
        QCOMPARE(*afterBlacklisted, *start);

        QCOMPARE(corekit::httpStatusViaProxy(V2RayService::httpPort, whitelisted.url()), 204);
        QCOMPARE(whitelisted.hits(), 1);
        const auto afterWhitelisted = proxyUplink();
        QVERIFY(afterWhitelisted);
        QVERIFY2(*afterWhitelisted > *afterBlacklisted,
                 qPrintable(QStringLiteral("uplink %1 -> %2").arg(*afterBlacklisted).arg(*afterWhitelisted)));
        // The peer saw only the whitelisted destination.
        QVERIFY(rig.peer->output().contains("127.0.0.2"));
        QVERIFY(!rig.peer->output().contains("127.0.0.3"));

        await(rig.provider->disconnect());
        keepEvidence(rig.store.filePath(), "preferences.json");
    }
};

QTEST_GUILESS_MAIN(TestCustomRoutingE2e)
#include "tst_custom_routing_e2e.moc"
