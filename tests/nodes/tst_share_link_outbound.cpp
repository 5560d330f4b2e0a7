// Outbounds of links the local core cannot run, compared byte for byte with golden files, and the
// node configuration built around them.
#include "support/await.h"
#include "nodes/node_config.h"
#include "nodes/share_link_url.h"

#include <QFile>
#include <QTest>
#include <qcoro/qcorotask.h>

using namespace tarnix;
using Json = nlohmann::ordered_json;

namespace {

const QString kUuid = QStringLiteral("9b1f4c2a-6e3d-4a8b-b5c7-1d2e3f4a5b6c");

QString goldenPath(const QString& name)
{
    return QStringLiteral(TARNIX_SOURCE_DIR "/tests/nodes/golden/") + name + QStringLiteral(".json");
}

Json nodeConfig(const QString& link)
{
    const auto parsed = parseShareLink(link);
    return testkit::await(buildNodeConfig(*parsed));
}

} // namespace

class OutboundsTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void goldenOutbound_data();
    void goldenOutbound();
    void outboundPlacedInTemplate();
    void shadowsocksMux_data();
    void shadowsocksMux();
    void wireGuardDetails();
};

void OutboundsTest::goldenOutbound_data()
{
    QTest::addColumn<QString>("link");
    const QString vl = QStringLiteral("vless://") + kUuid + QStringLiteral("@edge.example:443?");
    QTest::newRow("vless_tcp_reality_vision")
        << vl + QStringLiteral("type=tcp&security=reality&flow=xtls-rprx-vision&sni=www.example.com&fp=chrome&"
                               "pbk=PUBKEY_abc&sid=6ba85179&spx=%2F&pqv=PQV#r");
    QTest::newRow("vless_grpc_tls") << vl + QStringLiteral("type=grpc&security=tls&serviceName=svc&mode=multi&"
                                                           "authority=a.example&alpn=h2&fp=safari#g");
    QTest::newRow("vless_grpc_reality")
        << vl + QStringLiteral("type=grpc&security=reality&serviceName=svc&pbk=PUBKEY_abc&sid=ab&sni=r.example#g");
    QTest::newRow("vless_xhttp_tls") << vl + QStringLiteral("type=xhttp&security=tls&host=x.example&path=%2Fx&"
                                                            "mode=packet-up&extra=%7B%22xPaddingBytes%22%3A%22100-1000%22%7D#x");
    QTest::newRow("vless_splithttp_none") << vl + QStringLiteral("type=splithttp&path=%2Fs#s");
    QTest::newRow("vless_httpupgrade_tls")
        << vl + QStringLiteral("type=httpupgrade&security=tls&host=u.example&path=%2Fup&allowInsecure=1#u");
    QTest::newRow("vmess_grpc_tls")
        << QStringLiteral("vmess://") +
               QString::fromLatin1(QByteArray(R"({"v":"2","ps":"g","add":"vm.example","port":"8443","id":")" +
                                              kUuid.toLatin1() +
                                              R"(","aid":"0","scy":"","net":"grpc","type":"multi","host":"","path":"svc","tls":"tls","fp":"chrome"})")
                                       .toBase64());
    QTest::newRow("vmess_httpupgrade_none")
        << QStringLiteral("vmess://") +
               QString::fromLatin1(QByteArray(R"({"v":"2","ps":"u","add":"1.2.3.4","port":80,"id":")" + kUuid.toLatin1() +
                                              R"(","aid":"0","scy":"aes-128-gcm","net":"httpupgrade","host":"u.example","path":"/up","tls":""})")
                                       .toBase64());
    QTest::newRow("trojan_grpc_tls") << QStringLiteral("trojan://secret@tr.example:443?type=grpc&serviceName=svc&flow=#t");
    QTest::newRow("trojan_xhttp_reality")
        << QStringLiteral("trojan://secret@tr.example:443?type=xhttp&security=reality&pbk=K&sid=01&fp=&sni=r.example#t");
    QTest::newRow("hysteria2_hop_obfs")
        << QStringLiteral("hysteria2://auth-pass@hy.example:8443?sni=s.example&insecure=1&obfs=salamander&"
                          "obfs-password=ob&mport=20000-50000&mportHopInt=45s&alpn=h3,h2#h");
    QTest::newRow("hysteria2_defaults") << QStringLiteral("hy2://auth-pass@1.2.3.4?mport=30000-40000#h");
    QTest::newRow("wireguard_ipv6_reserved")
        << QStringLiteral("wireguard://c2VjcmV0S2V5QUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUE%3D@[::1]:51820?"
                          "publickey=cHVibGljS2V5QUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUE%3D&address=10.0.0.2/32,fd00::2/128&"
                          "reserved=300,-5,x&mtu=1420&presharedkey=cHNr#w");
    QTest::newRow("shadowsocks_plugin_ws_mux")
        << QStringLiteral("ss://YWVzLTEyOC1nY206cHc@ss.example:8388?plugin=v2ray-plugin%3Bmode%3Dwebsocket%3Bhost%3Dw.example%3Bpath%3D%2Fws%3Bmux%3D8#s");
    QTest::newRow("socks_no_user") << QStringLiteral("socks://127.0.0.1:1080#s");
}

void OutboundsTest::goldenOutbound()
{
    QFETCH(QString, link);
    const Json config = nodeConfig(link);
    const QByteArray actual = QByteArray::fromStdString(config["outbounds"][0].dump(2)) + '\n';
    const QString path = goldenPath(QString::fromLatin1(QTest::currentDataTag()));
    if (qEnvironmentVariableIsSet("TARNIX_UPDATE_GOLDEN")) {
        QFile out(path);
        QVERIFY(out.open(QIODevice::WriteOnly));
        out.write(actual);
    }
    QFile file(path);
    QVERIFY2(file.open(QIODevice::ReadOnly), qPrintable(path));
    QCOMPARE(actual, file.readAll());
}

void OutboundsTest::outboundPlacedInTemplate()
{
    // The template's outbounds are proxy, direct, block: the node's outbound takes the proxy place.
    const Json a = nodeConfig(QStringLiteral("socks://127.0.0.1:1080#a"));
    const Json b = nodeConfig(QStringLiteral("trojan://pw@b.example:443#b"));
    QCOMPARE(a["outbounds"].size(), std::size_t(3));
    QVERIFY(a["outbounds"][0]["protocol"] == "socks");
    QVERIFY(a["outbounds"][1]["tag"] == "direct");
    // Pruned: no null streamSettings, no users without a user name.
    QVERIFY(!a["outbounds"][0].contains("streamSettings"));
    QVERIFY(!a["outbounds"][0]["settings"]["servers"][0].contains("users"));
    // Builds are independent of each other.
    QVERIFY(b["outbounds"][0]["protocol"] == "trojan");
    QVERIFY(b["outbounds"][0]["streamSettings"]["tlsSettings"]["fingerprint"] == "chrome");
    QVERIFY(a["outbounds"][0]["protocol"] == "socks");

    // A template without a "proxy" outbound gets the node's outbound at the front and keeps its own.
    Json configuration = {{"outbounds", Json::array({{{"tag", "direct"}}, {{"tag", "block"}}})}};
    const auto link = parseShareLink(QStringLiteral("socks://127.0.0.1:1080#a"));
    placeNodeOutbound(configuration, *link);
    QCOMPARE(configuration["outbounds"].size(), std::size_t(3));
    QVERIFY(configuration["outbounds"][0]["tag"] == "proxy");
    QVERIFY(configuration["outbounds"][2]["tag"] == "block");
    // The link's own outbound is built once and left unpruned.
    QVERIFY(&link->outbound() == &link->outbound());
    QVERIFY(link->outbound().contains("streamSettings"));

    Json noList = {{"outbounds", nullptr}};
    QVERIFY_THROWS_EXCEPTION(std::exception, placeNodeOutbound(noList, *link));
}

void OutboundsTest::shadowsocksMux_data()
{
    QTest::addColumn<QString>("plugin");
    QTest::addColumn<QString>("mux");
    QTest::newRow("v2ray plugin mux 8") << "?plugin=v2ray-plugin%3Bmux%3D8" << R"({"enabled":true,"concurrency":8})";
    QTest::newRow("v2ray plugin mux 0") << "?plugin=v2ray-plugin%3Bmux%3D0" << R"({"enabled":false,"concurrency":0})";
    QTest::newRow("v2ray plugin no mux") << "?plugin=v2ray-plugin" << R"({"enabled":false,"concurrency":0})";
    QTest::newRow("obfs http") << "?plugin=obfs-local%3Bobfs%3Dhttp%3Bobfs-host%3Dh.example"
                               << R"({"enabled":false,"concurrency":-1})";
    QTest::newRow("no plugin") << "" << R"({"enabled":false,"concurrency":-1})";
}

void OutboundsTest::shadowsocksMux()
{
    QFETCH(QString, plugin);
    QFETCH(QString, mux);
    const auto link = parseShareLink(QStringLiteral("ss://YWVzLTEyOC1nY206cHc@ss.example:8388") + plugin + QStringLiteral("#s"));
    const Json& o = link->outbound();
    QCOMPARE(QString::fromStdString(o["mux"].dump()), mux);
    QVERIFY(!o["streamSettings"].contains("security"));
    QStringList keys;
    for (const auto& [k, v] : o.items())
        keys << QString::fromStdString(k);
    QCOMPARE(keys.join(u','), QStringLiteral("tag,protocol,settings,mux,streamSettings"));
}

void OutboundsTest::wireGuardDetails()
{
    const auto link = parseShareLink(QStringLiteral("wireguard://c2VjcmV0@[::1]:51820?publickey=cHVi&reserved=1,2#w"));
    const Json& settings = link->outbound()["settings"];
    QVERIFY(settings["peers"][0]["endpoint"] == "[::1]:51820");
    QVERIFY(!settings.contains("reserved"));
    QCOMPARE(formatEndpoint(QStringLiteral("[::1]")), QStringLiteral("[::1]"));
    QCOMPARE(formatEndpoint(QStringLiteral("h.example")), QStringLiteral("h.example"));
}

QTEST_GUILESS_MAIN(OutboundsTest)
#include "tst_share_link_outbound.moc"
