// Outbounds of links the local core cannot run, compared byte for byte with golden files, and the
// node configuration built around them.
#include "nodes/config_template.h"
#include "nodes/node_config.h"
#include "nodes/node_errors.h"
#include "nodes/share_link_url.h"
#include "support/await.h"
#include "support/log_capture.h"

#include <QFile>
#include <QTest>
#include <qcoro/qcorotask.h>

using namespace tarnix;
using Json = nlohmann::ordered_json;

namespace {

// Shared by the vless and vmess links and by the id fact in goldenFacts_data. The id is also
// written in the golden files of those rows, so changing it here means regenerating them.
const QString kUuid = QStringLiteral("9b1f4c2a-6e3d-4a8b-b5c7-1d2e3f4a5b6c");

// The path points into the source tree through a compile-time macro, not into the build directory.
// Golden files are therefore found from any working directory, and an update overwrites the
// checked-in copies.
QString goldenPath(const QString& name) {
    return QStringLiteral(TARNIX_SOURCE_DIR "/tests/nodes/golden/") + name + QStringLiteral(".json");
}

// Takes a link through parsing and the asynchronous build. The parsed link is held in a local
// until await returns, so a task that refers to it keeps a live object.
Json nodeConfig(const QString& link) {
    // The result is dereferenced on the next line without a check, so a link passed here has to be
    // one that parses. Test rejected links some other way.
    const auto parsed = parseShareLink(link);
    return testkit::await(buildNodeConfig(*parsed));
}

} // namespace

// Qt Test pairs each slot with the "_data" slot of the same name and runs the slots in declaration
// order. goldenOutbound and goldenFacts use the same row tags, and each tag is also the name of a
// golden file. Keeping goldenOutbound first means that in an update run the facts are checked
// against the files just written.
class OutboundsTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void goldenOutbound_data();
    void goldenOutbound();
    void goldenFacts_data();
    void goldenFacts();
    void outboundPlacedInTemplate();
    void outboundBuiltOnce();
    void templateReadLogLines();
    void hysteria2Tls_data();
    void hysteria2Tls();
    void trojanServerNameFromPeer();
    void shadowsocksMux_data();
    void shadowsocksMux();
    void wireGuardDetails();
};

// The row tag is the stem of the golden file, so renaming a row means renaming its file. A new row
// fails when the file is opened until an update run has written it, and it needs a row with the
// same tag in goldenFacts_data to have its content checked against the rules.
void OutboundsTest::goldenOutbound_data() {
    QTest::addColumn<QString>("link");
    // Ends in "?", so each vless row adds just its query and fragment. The fixed host and port are
    // what the shared vless facts expect.
    const QString vl = QStringLiteral("vless://") + kUuid + QStringLiteral("@edge.example:443?");
    QTest::newRow("vless_tcp_reality_vision")
        << vl +
               QStringLiteral("type=tcp&security=reality&flow=xtls-rprx-vision&sni=www.example.com&fp=chrome&"
                              "pbk=PUBKEY_abc&sid=6ba85179&spx=%2F&pqv=PQV#r");
    // There is no sni here, which makes the server name fall back to the address edge.example.
    // "mode=multi" has to arrive as the boolean multiMode.
    QTest::newRow("vless_grpc_tls") << vl +
                                           QStringLiteral("type=grpc&security=tls&serviceName=svc&mode=multi&"
                                                          "authority=a.example&alpn=h2&fp=safari#g");
    // Leaves out mode, authority and fp to show what the absence of each gives: multiMode false,
    // no authority key and no fingerprint key.
    QTest::newRow("vless_grpc_reality")
        << vl + QStringLiteral(
                    "type=grpc&security=reality&serviceName=svc&pbk=PUBKEY_abc&sid=ab&sni=r.example#g");
    // "extra" is percent-encoded JSON, {"xPaddingBytes":"100-1000"}, and must end up as a nested
    // object, not as a string. As sni is missing, the host x.example and not the address
    // edge.example becomes the TLS server name.
    QTest::newRow("vless_xhttp_tls")
        << vl + QStringLiteral("type=xhttp&security=tls&host=x.example&path=%2Fx&"
                               "mode=packet-up&extra=%7B%22xPaddingBytes%22%3A%22100-1000%22%7D#x");
    // "splithttp" is an alias: the outbound must name the network "xhttp" and use xhttpSettings.
    QTest::newRow("vless_splithttp_none") << vl + QStringLiteral("type=splithttp&path=%2Fs#s");
    QTest::newRow("vless_httpupgrade_tls")
        << vl + QStringLiteral("type=httpupgrade&security=tls&host=u.example&path=%2Fup&allowInsecure=1#u");
    // A vmess link is base64 over JSON. Here the port is the string "8443" and scy is empty, which
    // must give the number 8443 and the security "auto". For grpc, "type" carries the multi mode
    // and "path" the service name.
    QTest::newRow("vmess_grpc_tls")
        << QStringLiteral("vmess://") +
               QString::fromLatin1(
                   QByteArray(
                       R"({"v":"2","ps":"g","add":"vm.example","port":"8443","id":")" + kUuid.toLatin1() +
                       R"(","aid":"0","scy":"","net":"grpc","type":"multi","host":"","path":"svc","tls":"tls","fp":"chrome"})")
                       .toBase64());
    // The counterpart of the row above: the port is a JSON number, the cipher is named, and an
    // empty "tls" must leave both security and tlsSettings out of the stream settings.
    QTest::newRow("vmess_httpupgrade_none")
        << QStringLiteral("vmess://") +
               QString::fromLatin1(
                   QByteArray(
                       R"({"v":"2","ps":"u","add":"1.2.3.4","port":80,"id":")" + kUuid.toLatin1() +
                       R"(","aid":"0","scy":"aes-128-gcm","net":"httpupgrade","host":"u.example","path":"/up","tls":""})")
                       .toBase64());
    // Names neither security nor fp, so both defaults show: TLS with the chrome fingerprint. The
    // empty "flow=" must not produce a flow key in the server entry.
    QTest::newRow("trojan_grpc_tls") << QStringLiteral(
        "trojan://secret@tr.example:443?type=grpc&serviceName=svc&flow=#t");
    // "fp=" is present but empty, which differs from leaving fp out: the default chrome
    // fingerprint must not be filled in.
    QTest::newRow("trojan_xhttp_reality") << QStringLiteral(
        "trojan://secret@tr.example:443?type=xhttp&security=reality&pbk=K&sid=01&fp=&sni=r.example#t");
    // The port 8443 and the hop range 20000-50000 are kept apart: the first goes to the settings,
    // the second to udphop. "45s" must become the number 45, and the alpn list is split at the
    // comma.
    QTest::newRow("hysteria2_hop_obfs")
        << QStringLiteral("hysteria2://auth-pass@hy.example:8443?sni=s.example&insecure=1&obfs=salamander&"
                          "obfs-password=ob&mport=20000-50000&mportHopInt=45s&alpn=h3,h2#h");
    // Uses the short scheme and gives no port, alpn or hop interval, so the outbound shows the
    // defaults 443, ["h3"] and 30.
    QTest::newRow("hysteria2_defaults") << QStringLiteral("hy2://auth-pass@1.2.3.4?mport=30000-40000#h");
    // The reserved list covers three kinds of bad value at once: 300 is above a byte, -5 is below
    // zero and x is no number. The expected result is [255,0,0]. The "%3D" in the keys must be
    // decoded to "=".
    QTest::newRow("wireguard_ipv6_reserved") << QStringLiteral(
        "wireguard://c2VjcmV0S2V5QUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUE%3D@[::1]:51820?"
        "publickey=cHVibGljS2V5QUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUE%3D&address=10.0.0.2/32,fd00::2/128&"
        "reserved=300,-5,x&mtu=1420&presharedkey=cHNr#w");
    // Once decoded, the plugin value is a semicolon-separated list:
    // v2ray-plugin;mode=websocket;host=w.example;path=/ws;mux=8. The literal is split inside an
    // escape, "host%" and "3D", and the compiler joins the pieces to "%3D"; adding anything
    // between them would break the link.
    QTest::newRow("shadowsocks_plugin_ws_mux")
        << QStringLiteral("ss://"
                          "YWVzLTEyOC1nY206cHc@ss.example:8388?plugin=v2ray-plugin%3Bmode%3Dwebsocket%3Bhost%"
                          "3Dw.example%3Bpath%3D%2Fws%3Bmux%3D8#s");
    QTest::newRow("socks_no_user") << QStringLiteral("socks://127.0.0.1:1080#s");
}

// Compares serialized text and not JSON values, so key order, number format and indentation all
// count. This relies on Json being ordered_json, which keeps insertion order.
void OutboundsTest::goldenOutbound() {
    QFETCH(QString, link);
    const Json config = nodeConfig(link);
    // Index 0 is the place of the proxy outbound in the default template. Since config is const,
    // operator[] cannot add a missing key and requires "outbounds" to exist. The added newline is
    // part of the golden format.
    const QByteArray actual = QByteArray::fromStdString(config["outbounds"][0].dump(2)) + '\n';
    const QString path = goldenPath(QString::fromLatin1(QTest::currentDataTag()));
    // The variable only has to be set; an empty value counts too. In this mode the file is read
    // back right after it is written, so the comparison below passes whatever the outbound holds,
    // and goldenFacts is left as the test that can reject the content.
    if (qEnvironmentVariableIsSet("TARNIX_UPDATE_GOLDEN")) {
        // The block ends the life of this QFile, which flushes and closes it before the same path
        // is opened for reading below. WriteOnly also truncates, so no tail of a longer old file
        // remains.
        QFile out(path);
        QVERIFY(out.open(QIODevice::WriteOnly));
        out.write(actual);
    }
    QFile file(path);
    QVERIFY2(file.open(QIODevice::ReadOnly), qPrintable(path));
    QCOMPARE(actual, file.readAll());
}

// What each golden outbound must show, written from the link and the outbound rules rather than
// from the output, so that a regenerated golden file that breaks a rule fails here. A fact is
// "<pointer> = <JSON>", "<pointer> keys <k1,k2,...>" (all keys, in this order) or "<pointer> absent".
void OutboundsTest::goldenFacts_data() {
    // Each row tag must match one in goldenOutbound_data, because goldenFacts opens the golden
    // file named by the tag. A golden row without a partner here is compared with its file but not
    // with the rules.
    QTest::addColumn<QStringList>("facts");
    // The value for outbounds without multiplexing. The comparison is on dumped text, so the key
    // order written in these JSON facts is checked as well.
    const QString mux = QStringLiteral("/mux = {\"enabled\":false,\"concurrency\":-1}");
    const QString sockopt = QStringLiteral(
        "/streamSettings/sockopt = {\"domainStrategy\":\"UseIP\",\"happyEyeballs\":{\"interleave\":2,"
        "\"maxConcurrentTry\":4,\"prioritizeIPv6\":false,\"tryDelayMs\":250},\"tcpKeepAliveIdle\":30,"
        "\"tcpKeepAliveInterval\":30}");
    // Used by vless_splithttp_none alone. Missing security is not what drops the keep-alive pair:
    // vmess_httpupgrade_none has no security either and still expects it.
    const QString sockoptNoKeepAlive = QStringLiteral(
        "/streamSettings/sockopt = {\"domainStrategy\":\"UseIP\",\"happyEyeballs\":{\"interleave\":2,"
        "\"maxConcurrentTry\":4,\"prioritizeIPv6\":false,\"tryDelayMs\":250}}");
    // Holds its own JSON quotes so that it can be spliced straight into the headers object of the
    // httpupgrade fact. The id string below is quoted for the same reason.
    const QString ua =
        QStringLiteral("\"Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
                       "Chrome/132.0.0.0 Safari/537.36\"");
    const QString id = QStringLiteral("\"") + kUuid + QStringLiteral("\"");
    // Facts common to vless and vmess, which both nest the user under vnext. userKeys is the exact
    // key list in order, so an extra or missing user field fails. Sockopt is left to the rows
    // because they do not all expect the same one.
    auto vnext = [&](const char* protocol, const char* userKeys) {
        return QStringList{QStringLiteral("/tag = \"proxy\""),
                           QStringLiteral("/protocol = \"%1\"").arg(QLatin1String(protocol)),
                           QStringLiteral("/ keys tag,protocol,settings,streamSettings,mux"),
                           QStringLiteral("/settings keys vnext"),
                           QStringLiteral("/settings/vnext/0 keys address,port,users"),
                           QStringLiteral("/settings/vnext/0/users/0 keys ") + QLatin1String(userKeys),
                           QStringLiteral("/settings/vnext/0/users/0/id = ") + id,
                           QStringLiteral("/settings/vnext/0/users/0/level = 0"),
                           mux};
    };
    // Adds what follows from the shared link prefix. The vision row calls vnext directly instead,
    // because its user has a fourth key, flow, which would contradict the key list used here.
    const QStringList vless = vnext("vless", "id,encryption,level") +
                              QStringList{QStringLiteral("/settings/vnext/0/address = \"edge.example\""),
                                          QStringLiteral("/settings/vnext/0/port = 443"),
                                          QStringLiteral("/settings/vnext/0/users/0/encryption = \"none\"")};
    // Both trojan rows expect the same sockopt, so it can sit in the shared list. The exact keys
    // of the server entry are checked by the grpc row only.
    const QStringList trojan = {QStringLiteral("/tag = \"proxy\""),
                                QStringLiteral("/protocol = \"trojan\""),
                                QStringLiteral("/ keys tag,protocol,settings,streamSettings,mux"),
                                QStringLiteral("/settings keys servers"),
                                QStringLiteral("/settings/servers/0/address = \"tr.example\""),
                                QStringLiteral("/settings/servers/0/password = \"secret\""),
                                QStringLiteral("/settings/servers/0/level = 0"),
                                mux,
                                sockopt};
    // The full key list, which needs a link giving fp, spx and pqv. The other REALITY rows lack
    // these and expect the keys to be left out, not written as empty or null.
    const QString reality = QStringLiteral(
        "/streamSettings/realitySettings keys allowInsecure,serverName,fingerprint,publicKey,shortId,spiderX,"
        "mldsa65Verify,show");

    QTest::newRow("vless_tcp_reality_vision")
        << vnext("vless", "id,encryption,level,flow") +
               QStringList{QStringLiteral("/settings/vnext/0/users/0/flow = \"xtls-rprx-vision\""),
                           QStringLiteral(
                               "/streamSettings keys network,tcpSettings,security,realitySettings,sockopt"),
                           QStringLiteral("/streamSettings/tcpSettings = {\"header\":{\"type\":\"none\"}}"),
                           QStringLiteral("/streamSettings/security = \"reality\""),
                           reality,
                           QStringLiteral(
                               "/streamSettings/realitySettings = {\"allowInsecure\":false,\"serverName\":"
                               "\"www.example.com\",\"fingerprint\":\"chrome\",\"publicKey\":\"PUBKEY_abc\","
                               "\"shortId\":\"6ba85179\",\"spiderX\":\"/\",\"mldsa65Verify\":\"PQV\","
                               "\"show\":false}"),
                           sockopt};
    // The idle and health check timeouts are not in the link; they are constants that the outbound
    // must add to grpcSettings.
    QTest::newRow("vless_grpc_tls")
        << vless +
               QStringList{
                   QStringLiteral("/streamSettings keys network,grpcSettings,security,tlsSettings,sockopt"),
                   QStringLiteral(
                       "/streamSettings/grpcSettings = {\"multiMode\":true,\"serviceName\":\"svc\","
                       "\"authority\":\"a.example\",\"idle_timeout\":60,\"health_check_timeout\":20}"),
                   // No sni: the domain address names the server; no allowInsecure unless asked for.
                   QStringLiteral(
                       "/streamSettings/tlsSettings = {\"serverName\":\"edge.example\",\"fingerprint\":"
                       "\"safari\",\"alpn\":[\"h2\"],\"show\":false}"),
                   sockopt};
    // "absent" means there is no such key at all; a null authority would fail. Unlike trojan with
    // TLS, a vless link without fp gets no default fingerprint.
    QTest::newRow("vless_grpc_reality")
        << vless + QStringList{QStringLiteral("/streamSettings/grpcSettings/multiMode = false"),
                               QStringLiteral("/streamSettings/grpcSettings/authority absent"),
                               QStringLiteral("/streamSettings/security = \"reality\""),
                               QStringLiteral("/streamSettings/realitySettings = {\"allowInsecure\":false,"
                                              "\"serverName\":\"r.example\",\"publicKey\":\"PUBKEY_abc\","
                                              "\"shortId\":\"ab\",\"show\":false}"),
                               sockopt};
    QTest::newRow("vless_xhttp_tls")
        << vless + QStringList{QStringLiteral("/streamSettings/network = \"xhttp\""),
                               QStringLiteral(
                                   "/streamSettings/xhttpSettings = {\"host\":\"x.example\",\"path\":\"/x\","
                                   "\"mode\":\"packet-up\",\"extra\":{\"xPaddingBytes\":\"100-1000\"}}"),
                               QStringLiteral("/streamSettings/tlsSettings/serverName = \"x.example\""),
                               sockopt};
    // The host stays as an empty string although the link has none, while the missing mode and
    // extra are dropped. Without security in the link, the stream has neither a security key nor
    // tlsSettings.
    QTest::newRow("vless_splithttp_none")
        << vless +
               QStringList{QStringLiteral("/streamSettings keys network,xhttpSettings,sockopt"),
                           QStringLiteral("/streamSettings/network = \"xhttp\""),
                           QStringLiteral("/streamSettings/xhttpSettings = {\"host\":\"\",\"path\":\"/s\"}"),
                           sockoptNoKeepAlive};
    // "allowInsecure" appears because the link asks for it, and it comes after "show". Both the
    // server name and the upgrade host come from the host parameter, not from edge.example.
    QTest::newRow("vless_httpupgrade_tls")
        << vless + QStringList{
                       QStringLiteral("/streamSettings/httpupgradeSettings = "
                                      "{\"path\":\"/up\",\"headers\":{\"User-Agent\":") +
                           ua + QStringLiteral(",\"App-Client\":\"Tarnix-App-v1\"},\"host\":\"u.example\"}"),
                       QStringLiteral(
                           "/streamSettings/tlsSettings = {\"serverName\":\"u.example\",\"show\":false,"
                           "\"allowInsecure\":true}"),
                       sockopt};
    // "authority" is missing from grpcSettings because the vmess JSON has no such field. The empty
    // host leaves the server name to the address vm.example.
    QTest::newRow("vmess_grpc_tls")
        << vnext("vmess", "id,security,level") +
               QStringList{QStringLiteral("/settings/vnext/0/address = \"vm.example\""),
                           QStringLiteral("/settings/vnext/0/port = 8443"),
                           QStringLiteral("/settings/vnext/0/users/0/security = \"auto\""),
                           QStringLiteral(
                               "/streamSettings/grpcSettings = {\"multiMode\":true,\"serviceName\":\"svc\","
                               "\"idle_timeout\":60,\"health_check_timeout\":20}"),
                           QStringLiteral("/streamSettings/tlsSettings = {\"serverName\":\"vm.example\","
                                          "\"fingerprint\":\"chrome\",\"show\":false}"),
                           sockopt};
    QTest::newRow("vmess_httpupgrade_none")
        << vnext("vmess", "id,security,level") +
               QStringList{QStringLiteral("/settings/vnext/0/port = 80"),
                           QStringLiteral("/settings/vnext/0/users/0/security = \"aes-128-gcm\""),
                           QStringLiteral("/streamSettings keys network,httpupgradeSettings,sockopt"),
                           sockopt};
    QTest::newRow("trojan_grpc_tls")
        << trojan + QStringList{QStringLiteral("/settings/servers/0 keys address,port,password,level"),
                                QStringLiteral("/streamSettings/security = \"tls\""),
                                QStringLiteral("/streamSettings/tlsSettings = {\"serverName\":\"tr.example\","
                                               "\"fingerprint\":\"chrome\",\"show\":false}")};
    QTest::newRow("trojan_xhttp_reality")
        << trojan + QStringList{
                        QStringLiteral("/streamSettings/network = \"xhttp\""),
                        // An empty fp stays empty: no fingerprint.
                        QStringLiteral("/streamSettings/realitySettings = {\"allowInsecure\":false,"
                                       "\"serverName\":\"r.example\",\"publicKey\":\"K\",\"shortId\":\"01\","
                                       "\"show\":false}")};
    // Differs from the other protocols in two ways: there is no sockopt, and allowInsecure is
    // written even when it is false.
    const QStringList hysteria = {
        QStringLiteral("/tag = \"proxy\""),
        QStringLiteral("/protocol = \"hysteria\""),
        QStringLiteral("/ keys tag,protocol,settings,streamSettings,mux"),
        QStringLiteral("/settings keys address,port,version"),
        QStringLiteral("/settings/version = 2"),
        QStringLiteral("/streamSettings/network = \"hysteria\""),
        QStringLiteral("/streamSettings/security = \"tls\""),
        QStringLiteral("/streamSettings/sockopt absent"),
        QStringLiteral("/streamSettings/tlsSettings keys serverName,allowInsecure,alpn"),
        mux};
    QTest::newRow("hysteria2_hop_obfs")
        << hysteria +
               QStringList{
                   QStringLiteral("/settings = {\"address\":\"hy.example\",\"port\":8443,\"version\":2}"),
                   QStringLiteral(
                       "/streamSettings keys network,security,hysteriaSettings,tlsSettings,udpmasks"),
                   // Bandwidth, obfs type and pin of the link are not used: up and down are the texts "0".
                   QStringLiteral(
                       "/streamSettings/hysteriaSettings = "
                       "{\"version\":2,\"auth\":\"auth-pass\",\"congestion\":"
                       "\"brutal\",\"up\":\"0\",\"down\":\"0\",\"udphop\":{\"port\":\"20000-50000\","
                       "\"interval\":45}}"),
                   QStringLiteral(
                       "/streamSettings/tlsSettings = {\"serverName\":\"s.example\",\"allowInsecure\":true,"
                       "\"alpn\":[\"h3\",\"h2\"]}"),
                   QStringLiteral("/streamSettings/udpmasks = "
                                  "[{\"type\":\"salamander\",\"settings\":{\"password\":\"ob\"}}]")};
    // The udphop fact shows that a port range alone is enough to turn hopping on, with 30 as the
    // interval.
    QTest::newRow("hysteria2_defaults")
        << hysteria +
               QStringList{
                   QStringLiteral("/settings = {\"address\":\"1.2.3.4\",\"port\":443,\"version\":2}"),
                   QStringLiteral("/streamSettings keys network,security,hysteriaSettings,tlsSettings"),
                   QStringLiteral("/streamSettings/hysteriaSettings/udphop = "
                                  "{\"port\":\"30000-40000\",\"interval\":30}"),
                   // Without sni or peer the host names the server, an IP address included.
                   QStringLiteral(
                       "/streamSettings/tlsSettings = {\"serverName\":\"1.2.3.4\",\"allowInsecure\":false,"
                       "\"alpn\":[\"h3\"]}")};
    // The endpoint joins host and port as "[::1]:51820" with a single pair of brackets. The key
    // list also shows that no streamSettings is left after pruning.
    QTest::newRow("wireguard_ipv6_reserved") << QStringList{
        QStringLiteral("/tag = \"proxy\""),
        QStringLiteral("/protocol = \"wireguard\""),
        QStringLiteral("/ keys tag,protocol,settings,mux"),
        QStringLiteral("/settings keys secretKey,address,peers,reserved,mtu"),
        QStringLiteral("/settings/secretKey = \"c2VjcmV0S2V5QUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUE=\""),
        QStringLiteral("/settings/address = [\"10.0.0.2/32\",\"fd00::2/128\"]"),
        QStringLiteral(
            "/settings/peers = [{\"publicKey\":\"cHVibGljS2V5QUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUE=\","
            "\"preSharedKey\":\"cHNr\",\"endpoint\":\"[::1]:51820\"}]"),
        QStringLiteral("/settings/reserved = [255,0,0]"),
        QStringLiteral("/settings/mtu = 1420"),
        mux};
    // Here mux comes before streamSettings, the reverse of vless and trojan, and the order is part
    // of the golden text. "mux=8" in the plugin replaces the default of -1 and enables
    // multiplexing.
    QTest::newRow("shadowsocks_plugin_ws_mux") << QStringList{
        QStringLiteral("/tag = \"proxy\""),
        QStringLiteral("/protocol = \"shadowsocks\""),
        QStringLiteral("/ keys tag,protocol,settings,mux,streamSettings"),
        QStringLiteral("/settings/servers = [{\"address\":\"ss.example\",\"port\":8388,\"password\":\"pw\","
                       "\"method\":\"aes-128-gcm\",\"ota\":false,\"level\":0}]"),
        QStringLiteral("/mux = {\"enabled\":true,\"concurrency\":8}"),
        QStringLiteral("/streamSettings keys network,wsSettings,sockopt"),
        QStringLiteral("/streamSettings/wsSettings/path = \"/ws\""),
        QStringLiteral("/streamSettings/wsSettings/host = \"w.example\""),
        sockopt};
    // With no user in the link, the server entry holds address and port only, without an empty
    // "users" list.
    QTest::newRow("socks_no_user") << QStringList{
        QStringLiteral("/tag = \"proxy\""), QStringLiteral("/protocol = \"socks\""),
        QStringLiteral("/ keys tag,protocol,settings,mux"),
        QStringLiteral("/settings = {\"servers\":[{\"address\":\"127.0.0.1\",\"port\":1080}]}"), mux};
}

// Reads the stored file and never parses the link, so it judges the golden content itself. A
// failed check ends the row at the first fact that does not hold.
void OutboundsTest::goldenFacts() {
    QFETCH(QStringList, facts);
    QFile file(goldenPath(QString::fromLatin1(QTest::currentDataTag())));
    QVERIFY(file.open(QIODevice::ReadOnly));
    const Json golden = Json::parse(file.readAll().toStdString());
    for (const QString& fact : facts) {
        // A fact is cut at its first space. "/settings/mtu = 1420" gives the pointer
        // "/settings/mtu" and the rest "= 1420"; a pointer can therefore not contain a space.
        const qsizetype space = fact.indexOf(u' ');
        // As a JSON pointer, "/" names a member with an empty name, while the whole document is
        // the empty string. A fact such as "/ keys tag,protocol" has its space at index 1 and is
        // mapped to the latter.
        const std::string pointer =
            space == 1 && fact.startsWith(u'/') ? std::string() : fact.left(space).toStdString();
        const QString rest = fact.mid(space + 1);
        const Json::json_pointer at(pointer);
        if (rest == QLatin1String("absent")) {
            QVERIFY2(!golden.contains(at), qPrintable(fact));
            // There is no value to read for an absent key, and at() below would throw.
            continue;
        }
        // Checked before at(), which throws on a missing path; this way the failure names the fact
        // instead.
        QVERIFY2(golden.contains(at), qPrintable(fact));
        const Json& value = golden.at(at);
        // items() yields the keys in file order because ordered_json keeps them as parsed. The
        // joined text is compared with what follows the five characters of "keys ", so order
        // counts as well as presence.
        if (rest.startsWith(QLatin1String("keys "))) {
            QStringList keys;
            for (const auto& [k, v] : value.items())
                keys << QString::fromStdString(k);
            QCOMPARE(keys.join(u','), rest.mid(5));
        } else {
            // Rejects a fact whose form is not known, so that a typing error fails instead of
            // passing unchecked.
            QVERIFY2(rest.startsWith(QLatin1String("= ")), qPrintable(fact));
            // The expected text is parsed and dumped again, so spacing in a fact does not matter.
            // Key order survives the round trip and does.
            QCOMPARE(QString::fromStdString(value.dump()),
                     QString::fromStdString(Json::parse(rest.mid(2).toStdString()).dump()));
        }
    }
}

// Covers placement through the full build first, then through placeNodeOutbound on hand-made
// configurations with the proxy missing, in the middle and twice, and last on configurations
// without an outbounds array.
void OutboundsTest::outboundPlacedInTemplate() {
    // The template's outbounds are proxy, direct, block: the node's outbound takes the proxy place.
    const Json a = nodeConfig(QStringLiteral("socks://127.0.0.1:1080#a"));
    const Json b = nodeConfig(QStringLiteral("trojan://pw@b.example:443#b"));
    // Three and not four: the template's proxy entry is replaced, not pushed down by an insertion.
    QCOMPARE(a["outbounds"].size(), std::size_t(3));
    QVERIFY(a["outbounds"][0]["protocol"] == "socks");
    QVERIFY(a["outbounds"][1]["tag"] == "direct");
    // Pruned: no null streamSettings, no users without a user name.
    QVERIFY(!a["outbounds"][0].contains("streamSettings"));
    QVERIFY(!a["outbounds"][0]["settings"]["servers"][0].contains("users"));
    // Builds are independent of each other.
    QVERIFY(b["outbounds"][0]["protocol"] == "trojan");
    // The link has no query at all, so TLS and the chrome fingerprint both come from the trojan
    // defaults.
    QVERIFY(b["outbounds"][0]["streamSettings"]["tlsSettings"]["fingerprint"] == "chrome");
    QVERIFY(a["outbounds"][0]["protocol"] == "socks");

    // A template without a "proxy" outbound gets the node's outbound at the front and keeps its own.
    Json configuration = {{"outbounds", Json::array({{{"tag", "direct"}}, {{"tag", "block"}}})}};
    // One link serves all the placements below, so placing its outbound must leave the link fit
    // for reuse.
    const auto link = parseShareLink(QStringLiteral("socks://127.0.0.1:1080#a"));
    // Changes the configuration in place. Two entries become three here, whereas a configuration
    // that already has a proxy keeps its size.
    placeNodeOutbound(configuration, *link);
    QCOMPARE(configuration["outbounds"].size(), std::size_t(3));
    QVERIFY(configuration["outbounds"][0]["tag"] == "proxy");
    QVERIFY(configuration["outbounds"][0]["protocol"] == "socks");
    QVERIFY(configuration["outbounds"][1]["tag"] == "direct");
    QVERIFY(configuration["outbounds"][2]["tag"] == "block");

    // With the proxy outbound in the middle the node takes index 1, and only the first proxy is replaced.
    Json middle = {{"outbounds", Json::array({{{"tag", "direct"}},
                                              {{"tag", "proxy"}, {"protocol", "vless"}},
                                              {{"tag", "block"}},
                                              {{"tag", "proxy"}, {"protocol", "second"}}})}};
    placeNodeOutbound(middle, *link);
    QCOMPARE(middle["outbounds"].size(), std::size_t(4));
    QVERIFY(middle["outbounds"][0]["tag"] == "direct");
    QVERIFY(middle["outbounds"][1]["protocol"] == "socks");
    QVERIFY(middle["outbounds"][2]["tag"] == "block");
    QVERIFY(middle["outbounds"][3]["protocol"] == "second");
    // The link's own outbound is left unpruned.
    QVERIFY(link->outbound().contains("streamSettings"));
    // The key is present with a null value in the link, while the placed outbound has no such key.
    // Pruning must therefore work on a copy, not on the outbound held by the link.
    QVERIFY(link->outbound()["streamSettings"].is_null());

    // The three shapes are a null value, a missing key and an object in place of an array. Each
    // must raise TypeError and not be repaired by creating a new array.
    for (const char* shape : {R"({"outbounds": null})", R"({})", R"({"outbounds": {}})"}) {
        Json broken = Json::parse(shape);
        QVERIFY_THROWS_EXCEPTION(TypeError, placeNodeOutbound(broken, *link));
    }
}

// The outbound is built on the first read only: every build logs its opening line once.
void OutboundsTest::outboundBuiltOnce() {
    const QString links[] = {
        QStringLiteral("socks://127.0.0.1:1080#a"),
        QStringLiteral("vless://") + kUuid + QStringLiteral("@v.example:443?type=ws"),
        QStringLiteral("trojan://pw@t.example:443"),
        QStringLiteral("hy2://pw@h.example:443"),
    };
    for (const QString& text : links) {
        // Parsing comes before the capture starts, so lines logged while parsing are not counted.
        // The capture is created inside the loop, which gives each link its own entries.
        const auto link = parseShareLink(text);
        testkit::LogCapture capture;
        // The address shows whether later reads return the same object, and the copy below shows
        // whether its content changed in between, for instance through pruning during the node
        // build.
        const Json* first = &link->outbound();
        const Json copy = *first;
        (void)link->outbound();
        (void)testkit::await(buildNodeConfig(*link));
        const Json* second = &link->outbound();
        const QStringList entries = capture.entries();
        // The pattern is anchored at both ends, so only the opening line of an outbound build
        // matches and other debug lines are ignored.
        const QStringList builds =
            entries.filter(QRegularExpression(QStringLiteral("^DEBUG \\[\\w+URL\\] 构建.* outbound配置$")));
        QCOMPARE(builds.size(), 1);
        // Comparing addresses catches a rebuild into new storage that would have equal content.
        QVERIFY(first == second);
        QVERIFY(*second == copy);
    }
}

// The first read of the template logs its raw size, its size once cleaned and the decoded type.
void OutboundsTest::templateReadLogLines() {
    // Tests that ran earlier have already loaded the template. Without clearing the cache, the
    // lines about reading it would not be logged again.
    ConfigTemplate::clearCache();
    QFile asset(ConfigTemplate::defaultPath());
    QVERIFY(asset.open(QIODevice::ReadOnly));
    // Counts UTF-16 units after decoding, not bytes, to match the number in the log. A Chinese
    // character takes three bytes in the file but counts as one here.
    const qsizetype rawSize = QString::fromUtf8(asset.readAll()).size();
    // Two builds follow under one capture. The second finds the template cached, so a line about
    // reading it must appear once and a line about each build twice.
    testkit::LogCapture capture;
    (void)nodeConfig(QStringLiteral("socks://127.0.0.1:1080#a"));
    (void)nodeConfig(QStringLiteral("socks://127.0.0.1:1081#b"));
    const QStringList entries = capture.entries().filter(QStringLiteral("[v2rayparser]"));
    const QString raw = QStringLiteral("DEBUG [v2rayparser] 默认配置文件原始大小: %1字符").arg(rawSize);
    QCOMPARE(entries.count(raw), 1);
    const QRegularExpression cleaned(
        QStringLiteral("^DEBUG \\[v2rayparser\\] 清理JSON注释和无效字符后默认配置大小: (\\d+)字符$"));
    const QStringList cleanedLines = entries.filter(cleaned);
    // QCOMPARE leaves the function on failure, so the index 0 used below is reached only when
    // there is a line to read.
    QCOMPARE(cleanedLines.size(), 1);
    // The template carries comments, so cleaning shortens it.
    QVERIFY(cleaned.match(cleanedLines[0]).captured(1).toLongLong() < rawSize);
    QCOMPARE(entries.count(QStringLiteral("DEBUG [v2rayparser] JSON解析完成,对象类型: object")), 1);
    // The outbound count is logged on every build, from the cached template too.
    QCOMPARE(entries.count(QStringLiteral("DEBUG [v2rayparser] 发现outbounds配置,包含3个出站规则")), 2);
}

// The rows settle two questions: which parameter names the server, and which gives the hop
// interval. String literals streamed with << are stored as QString, which is why they fit the
// QString columns.
void OutboundsTest::hysteria2Tls_data() {
    QTest::addColumn<QString>("query");
    QTest::addColumn<QString>("serverName");
    QTest::addColumn<int>("interval"); // -1: no "udphop"
    QTest::newRow("sni") << "sni=s.example&peer=p.example"
                         << "s.example" << -1;
    QTest::newRow("peer stands for sni") << "peer=p.example"
                                         << "p.example" << -1;
    QTest::newRow("neither: the host") << ""
                                       << "hy.example" << -1;
    // Presence decides, not content: an empty sni still wins over peer and gives an empty server
    // name.
    QTest::newRow("empty sni kept") << "sni=&peer=p.example"
                                    << "" << -1;
    QTest::newRow("hop without interval") << "mport=20000-50000"
                                          << "hy.example" << 30;
    QTest::newRow("mportHopInt") << "mport=20000-50000&mportHopInt=45s"
                                 << "hy.example" << 45;
    QTest::newRow("hop-interval") << "mport=20000-50000&hop-interval=50"
                                  << "hy.example" << 50;
    QTest::newRow("phop") << "mport=20000-50000&phop=60s"
                          << "hy.example" << 60;
    // The link lists the three spellings in reverse order of rank, which shows that rank and not
    // position decides: mportHopInt, then hop-interval, then phop.
    QTest::newRow("mportHopInt first") << "mport=1-2&phop=60&hop-interval=50&mportHopInt=45"
                                       << "hy.example" << 45;
    QTest::newRow("hop-interval before phop") << "mport=1-2&phop=60&hop-interval=50"
                                              << "hy.example" << 50;
    // A value without digits counts as no interval, so the default of 30 applies instead of 0 or
    // an error.
    QTest::newRow("interval without digits") << "mport=1-2&phop=abc"
                                             << "hy.example" << 30;
    // An interval alone does not turn hopping on; without mport there must be no udphop object.
    QTest::newRow("interval without hopping") << "phop=60"
                                              << "hy.example" << -1;
}

// Reads the outbound straight from the link, so neither the template nor pruning plays a part.
void OutboundsTest::hysteria2Tls() {
    QFETCH(QString, query);
    QFETCH(QString, serverName);
    QFETCH(int, interval);
    const auto link = parseShareLink(QStringLiteral("hysteria2://pw@hy.example:443?") + query);
    // Refers into the outbound held by the link, so link has to outlive it.
    const Json& stream = link->outbound()["streamSettings"];
    QCOMPARE(QString::fromStdString(stream["tlsSettings"]["serverName"].get<std::string>()), serverName);
    // value() returns a copy, and binding it to a const reference keeps that copy alive to the end
    // of the function. A missing udphop gives the null default, which the next line turns into -1.
    const Json& hop = stream["hysteriaSettings"].value("udphop", Json());
    QCOMPARE(hop.is_null() ? -1 : hop["interval"].get<int>(), interval);
}

// "peer", the older spelling, names the server when "sni" does not; "sni" wins over it.
void OutboundsTest::trojanServerNameFromPeer() {
    const auto named = parseShareLink(QStringLiteral("trojan://pw@t.example:443?peer=p.example"));
    QVERIFY(named->outbound()["streamSettings"]["tlsSettings"]["serverName"] == "p.example");
    // The same rule with an IP address as host: peer must be used here too, not the address.
    const auto ip = parseShareLink(QStringLiteral("trojan://pw@192.0.2.1:443?peer=p.example"));
    QVERIFY(ip->outbound()["streamSettings"]["tlsSettings"]["serverName"] == "p.example");
    const auto reality =
        parseShareLink(QStringLiteral("trojan://pw@t.example:443?security=reality&pbk=K&peer=p.example"));
    // With REALITY the name goes into realitySettings, so that branch needs its own check.
    QVERIFY(reality->outbound()["streamSettings"]["realitySettings"]["serverName"] == "p.example");
    // peer comes first in the query, so a parser that took the first match would fail here.
    const auto sni = parseShareLink(QStringLiteral("trojan://pw@t.example:443?peer=p.example&sni=s.example"));
    QVERIFY(sni->outbound()["streamSettings"]["tlsSettings"]["serverName"] == "s.example");
}

// The expected mux is compact JSON in the order enabled, concurrency, because it is compared with
// the dumped text. In these rows enabled is true just when the concurrency is above zero.
void OutboundsTest::shadowsocksMux_data() {
    QTest::addColumn<QString>("plugin");
    QTest::addColumn<QString>("mux");
    QTest::newRow("v2ray plugin mux 8") << "?plugin=v2ray-plugin%3Bmux%3D8"
                                        << R"({"enabled":true,"concurrency":8})";
    QTest::newRow("v2ray plugin mux 0") << "?plugin=v2ray-plugin%3Bmux%3D0"
                                        << R"({"enabled":false,"concurrency":0})";
    // A v2ray-plugin without mux gives 0, not the -1 of a link with no plugin, so the two cases
    // must not be merged.
    QTest::newRow("v2ray plugin no mux") << "?plugin=v2ray-plugin"
                                         << R"({"enabled":false,"concurrency":0})";
    QTest::newRow("v2ray plugin quic mux 4")
        << "?plugin=v2ray-plugin%3Bmode%3Dquic%3Bhost%3Dq.example%3Bmux%3D4"
        << R"({"enabled":true,"concurrency":4})";
    QTest::newRow("v2ray plugin quic no mux") << "?plugin=v2ray-plugin%3Bmode%3Dquic"
                                              << R"({"enabled":false,"concurrency":0})";
    // The negative number is kept as given; only enabled is affected by it.
    QTest::newRow("v2ray plugin mux -2") << "?plugin=v2ray-plugin%3Bmux%3D-2"
                                         << R"({"enabled":false,"concurrency":-2})";
    // The obfs plugin has no part in multiplexing and leaves the default of -1.
    QTest::newRow("obfs http") << "?plugin=obfs-local%3Bobfs%3Dhttp%3Bobfs-host%3Dh.example"
                               << R"({"enabled":false,"concurrency":-1})";
    QTest::newRow("no plugin") << ""
                               << R"({"enabled":false,"concurrency":-1})";
}

// The plugin text goes before the fragment, since anything after "#" would be read as the name.
void OutboundsTest::shadowsocksMux() {
    QFETCH(QString, plugin);
    QFETCH(QString, mux);
    const auto link = parseShareLink(QStringLiteral("ss://YWVzLTEyOC1nY206cHc@ss.example:8388") + plugin +
                                     QStringLiteral("#s"));
    const Json& o = link->outbound();
    QCOMPARE(QString::fromStdString(o["mux"].dump()), mux);
    // contains() returns false on null as well, so this also holds when the stream settings are
    // null.
    QVERIFY(!o["streamSettings"].contains("security"));
    QStringList keys;
    for (const auto& [k, v] : o.items())
        keys << QString::fromStdString(k);
    // This is the outbound before pruning, so all five keys are listed whatever the plugin.
    QCOMPARE(keys.join(u','), QStringLiteral("tag,protocol,settings,mux,streamSettings"));
}

// Covers a reserved list of the wrong length, which must drop the key, whereas the three bad
// values of the golden row are corrected and kept.
void OutboundsTest::wireGuardDetails() {
    const auto link =
        parseShareLink(QStringLiteral("wireguard://c2VjcmV0@[::1]:51820?publickey=cHVi&reserved=1,2#w"));
    const Json& settings = link->outbound()["settings"];
    QVERIFY(settings["peers"][0]["endpoint"] == "[::1]:51820");
    // settings comes from the link before pruning, so a null value would still count as contained.
    // The key must never have been set.
    QVERIFY(!settings.contains("reserved"));
    // An IPv6 host that already has brackets must not get a second pair, and a name must get none.
    QCOMPARE(formatEndpoint(QStringLiteral("[::1]")), QStringLiteral("[::1]"));
    QCOMPARE(formatEndpoint(QStringLiteral("h.example")), QStringLiteral("h.example"));
}

// Provides a QCoreApplication without a graphical session, enough for the awaited coroutines. The
// moc include below is needed because the Q_OBJECT class is defined in this source file and not in
// a header.
QTEST_GUILESS_MAIN(OutboundsTest)
#include "tst_share_link_outbound.moc"
