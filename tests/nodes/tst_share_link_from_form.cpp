#include "core/app_logger.h"
#include "form_test_values.h"
#include "nodes/share_link_from_form.h"
#include "nodes/share_link_to_form.h"
#include "nodes/share_link_url.h"
#include "nodes/strict_base64.h"
#include "nodes/uri_parts.h"
#include "support/golden_links.h"

#include <QTest>

using namespace tarnix;
using namespace tarnix::testkit;

namespace {

// The JSON text inside a vmess link; empty when the payload is not padded standard Base64.
QString vmessJson(const QString& link) {
    if (!link.startsWith(QLatin1String("vmess://")))
        return {};
    const QByteArray payload = link.mid(8).toLatin1();
    const auto decoded = QByteArray::fromBase64Encoding(payload, QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded || payload.size() % 4 != 0)
        return {};
    return QString::fromUtf8(*decoded);
}

} // namespace

class TestShareLinkFromForm : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void writers_data() {
        QTest::addColumn<QString>("protocol");
        QTest::addColumn<FormValues>("form");
        QTest::addColumn<QString>("expected"); // the link, or "json:" and the vmess object

        const FormValues hy = values({{"address", t("h.example")}, {"port", n(443)}, {"auth", t("pw")}});
        auto row = [](const char* name, const char* protocol, const FormValues& form,
                      const QString& expected) {
            QTest::newRow(name) << QString::fromUtf8(protocol) << form << expected;
        };
        row("hysteria2 minimal has no query", "hysteria2", hy,
            QStringLiteral("hysteria2://pw@h.example:443"));
        row("hy2 is written as hysteria2", "hy2", hy, QStringLiteral("hysteria2://pw@h.example:443"));
        row("hysteria2 every pair in order", "hysteria2",
            with(hy, {{"port", n(8443)},
                      {"remark", t("a b+")},
                      {"obfsPassword", t("o p")},
                      {"portHopping", t("20000-50000")},
                      {"portHoppingInterval", n(30)},
                      {"sni", t("s.example")},
                      {"alpn", t("h3")},
                      {"insecure", true},
                      {"pinSHA256", t("AB:CD")},
                      {"bandwidthDown", n(100)},
                      {"bandwidthUp", n(20)}}),
            QStringLiteral(
                "hysteria2://pw@h.example:8443?obfs=salamander&obfs-password=o+p&mport=20000-50000&"
                "mportHopInt=30&sni=s.example&alpn=h3&insecure=1&pinSHA256=AB%3ACD&down=100&up=20#a%20b%2B"));
        row("hysteria2 empty interval is a bare name", "hysteria2",
            with(hy, {{"portHopping", t("1-2")}, {"portHoppingInterval", t("")}}),
            QStringLiteral("hysteria2://pw@h.example:443?mport=1-2&mportHopInt"));
        row("hysteria2 interval needs hopping", "hysteria2", with(hy, {{"portHoppingInterval", n(30)}}),
            QStringLiteral("hysteria2://pw@h.example:443"));
        row("hysteria2 switch only for boolean true", "hysteria2", with(hy, {{"insecure", t("true")}}),
            QStringLiteral("hysteria2://pw@h.example:443"));
        row("hysteria2 bandwidth zero is given", "hysteria2", with(hy, {{"bandwidthDown", n(0)}}),
            QStringLiteral("hysteria2://pw@h.example:443?down=0"));
        row("hysteria2 auth percent-encoded", "hysteria2", with(hy, {{"auth", t("p@/#?:%+ ")}}),
            QStringLiteral("hysteria2://p%40%2F%23%3F:%25+%20@h.example:443"));
        row("hysteria2 ipv6 bracketed", "hysteria2", with(hy, {{"address", t("2001:db8::1")}}),
            QStringLiteral("hysteria2://pw@[2001:db8::1]:443"));

        const FormValues wg =
            values({{"address", t("h.example")}, {"secretKey", t("sk")}, {"publicKey", t("pk")}});
        const QString wgDefault =
            QStringLiteral("wireguard://sk@h.example:51820?publickey=pk&address=10.0.0.2%2F32");
        row("wireguard defaults", "wireguard", wg, wgDefault);
        row("wireguard zero reserved with blanks left out", "wireguard",
            with(wg, {{"reserved", t("0, 0, 0")}}), wgDefault);
        row("wireguard reserved without blanks", "wireguard", with(wg, {{"reserved", t(" 1, 2 ,3")}}),
            QStringLiteral(
                "wireguard://sk@h.example:51820?publickey=pk&reserved=1%2C2%2C3&address=10.0.0.2%2F32"));
        row("wireguard empty public key is a bare name", "wireguard", with(wg, {{"publicKey", t("")}}),
            QStringLiteral("wireguard://sk@h.example:51820?publickey&address=10.0.0.2%2F32"));
        row("wireguard integer mtu 1280 left out", "wireguard", with(wg, {{"mtu", n(1280)}}), wgDefault);
        row("wireguard text mtu 1280 written", "wireguard", with(wg, {{"mtu", t("1280")}}),
            wgDefault + QStringLiteral("&mtu=1280"));
        row("wireguard keys with slash plus and equals", "wireguard",
            with(wg, {{"secretKey", t("aB+c/d=")},
                      {"publicKey", t("x+y/z=")},
                      {"preSharedKey", t(" p+q= ")},
                      {"localAddress", t("10.0.0.2/32, fd00::2/128")},
                      {"mtu", n(1420)},
                      {"remark", t("wg")}}),
            QStringLiteral("wireguard://aB+c%2Fd=@h.example:51820?publickey=x%2By%2Fz%3D&"
                           "address=10.0.0.2%2F32%2Cfd00%3A%3A2%2F128&mtu=1420&presharedkey=p%2Bq%3D#wg"));

        const FormValues socks = values({{"address", t("h.example")}, {"port", n(1080)}});
        // Standard Base64 of "admin:12?" ends in "/", which would end the user part.
        row("socks url-safe base64", "socks", with(socks, {{"username", t("admin")}, {"password", t("12?")}}),
            QStringLiteral("socks://YWRtaW46MTI_@h.example:1080"));
        row("socks password without user is lost", "socks", with(socks, {{"password", t("pw")}}),
            QStringLiteral("socks://Og@h.example:1080"));
        row("socks without auth", "socks", with(socks, {{"remark", t("s")}}),
            QStringLiteral("socks://Og@h.example:1080#s"));

        const FormValues ss = values({{"address", t("h.example")}, {"password", t("pw")}});
        const QString ssBase = QStringLiteral("ss://YWVzLTI1Ni1nY206cHc@h.example:8388");
        row("ss defaults", "ss", ss, ssBase);
        row("ss special password in url-safe base64", "ss",
            with(ss, {{"method", t("chacha20-ietf-poly1305")}, {"password", t("p@ss/#?%:+")}}),
            QStringLiteral("ss://Y2hhY2hhMjAtaWV0Zi1wb2x5MTMwNTpwQHNzLyM_JTor@h.example:8388"));
        row("ss 2022 plain credentials", "ss",
            with(ss,
                 {{"method", t("2022-blake3-aes-128-gcm")}, {"password", t("a+b/c==")}, {"port", n(443)}}),
            QStringLiteral("ss://2022-blake3-aes-128-gcm:a+b%2Fc==@h.example:443"));
        row("ss quic writes no path", "ss",
            with(ss, {{"usePlugin", true},
                      {"pluginMode", t("quic")},
                      {"obfsHost", t("h")},
                      {"obfsPath", t("/x")}}),
            ssBase + QStringLiteral("?plugin=v2ray-plugin%3Bmode%3Dquic%3Bhost%3Dh"));
        row("ss empty path is written", "ss", with(ss, {{"usePlugin", true}, {"obfsPath", t("")}}),
            ssBase + QStringLiteral("?plugin=v2ray-plugin%3Bpath%3D"));
        row("ss websocket-https", "ss",
            with(ss, {{"usePlugin", true},
                      {"pluginMode", t("websocket-https")},
                      {"obfsHost", t("w.example")},
                      {"obfsPath", t("/")}}),
            ssBase + QStringLiteral("?plugin=v2ray-plugin%3Btls%3Bhost%3Dw.example"));
        row("ss mux read from a link is kept", "ss",
            with(ss, {{"usePlugin", true}, {"obfsHost", t("w")}, {"mux", n(8)}}),
            ssBase + QStringLiteral("?plugin=v2ray-plugin%3Bhost%3Dw%3Bmux%3D8"));
        row("ss plugin alone", "ss", with(ss, {{"usePlugin", true}, {"pluginMode", t("other")}}),
            ssBase + QStringLiteral("?plugin=v2ray-plugin"));
        row("ss plugin off", "ss", with(ss, {{"usePlugin", false}, {"obfsHost", t("h")}, {"remark", t("n")}}),
            ssBase + QStringLiteral("#n"));

        const FormValues trojan = values({{"address", t("t.example")}, {"password", t("pw")}});
        row("trojan empty form", "trojan", FormValues(),
            QStringLiteral("trojan://@:443?type=tcp&security=tls"));
        row("trojan grpc gun writes no mode", "trojan",
            with(trojan, {{"type", t("grpc")}, {"serviceName", t("svc")}, {"grpcMode", t("gun")}}),
            QStringLiteral("trojan://pw@t.example:443?type=grpc&serviceName=svc&security=tls"));
        row("trojan grpc multi", "trojan",
            with(trojan, {{"type", t("grpc")},
                          {"serviceName", t("")},
                          {"grpcMode", t("multi")},
                          {"authority", t("au")}}),
            QStringLiteral(
                "trojan://pw@t.example:443?type=grpc&serviceName&mode=multi&authority=au&security=tls"));
        row("trojan ws empty path is a bare name", "trojan",
            with(trojan, {{"type", t("ws")}, {"path", t("")}}),
            QStringLiteral("trojan://pw@t.example:443?type=ws&path&security=tls"));
        row("trojan tls in order", "trojan",
            with(trojan, {{"flow", t("xtls-rprx-vision")},
                          {"type", t("tcp")},
                          {"headerType", t("none")},
                          {"sni", t("s")},
                          {"fp", t("chrome")},
                          {"alpn", t("h2,http/1.1")},
                          {"allowInsecure", true},
                          {"pbk", t("ignored")},
                          {"remark", t("r")}}),
            QStringLiteral(
                "trojan://pw@t.example:443?flow=xtls-rprx-vision&type=tcp&security=tls&sni=s&fp=chrome&"
                "alpn=h2%2Chttp%2F1.1&allowInsecure=1#r"));
        row("trojan reality in order", "trojan",
            with(trojan, {{"security", t("reality")},
                          {"pqv", t("")},
                          {"spx", t("/")},
                          {"sid", t("ab")},
                          {"fp", t("chrome")},
                          {"pbk", t("K")},
                          {"sni", t("s")},
                          {"allowInsecure", true}}),
            QStringLiteral(
                "trojan://pw@t.example:443?type=tcp&security=reality&sni=s&pbk=K&fp=chrome&sid=ab&spx=%2F"));
        row("trojan kcp and quic header", "trojan",
            with(trojan,
                 {{"type", t("kcp")}, {"headerType", t("srtp")}, {"seed", t("sd")}, {"security", t("none")}}),
            QStringLiteral("trojan://pw@t.example:443?type=kcp&headerType=srtp&seed=sd&security=none"));
        row("trojan password percent-encoded", "trojan", with(trojan, {{"password", t("p@ss/w#rd?%:+")}}),
            QStringLiteral("trojan://p%40ss%2Fw%23rd%3F%25:+@t.example:443?type=tcp&security=tls"));

        const FormValues vless = values({{"address", t("h.example")}, {"id", QVariant(kUuid)}});
        const QString vlessHead = QStringLiteral("vless://%1@h.example:443?").arg(kUuid);
        row("vless h2 written as http", "vless",
            with(vless, {{"type", t("h2")},
                         {"host", t("h")},
                         {"path", t("/p")},
                         {"security", t("tls")},
                         {"sni", t("s")},
                         {"allowInsecure", true}}),
            vlessHead + QStringLiteral(
                            "encryption=none&security=tls&sni=s&allowInsecure=1&type=http&host=h&path=%2Fp"));
        row("vless quic writes its cipher, key and header", "vless",
            with(vless, {{"type", t("quic")},
                         {"key", t("k")},
                         {"quicSecurity", t("aes-128-gcm")},
                         {"headerType", t("srtp")}}),
            vlessHead +
                QStringLiteral("encryption=none&security=none&type=quic&quicSecurity=aes-128-gcm&key=k&"
                               "headerType=srtp"));
        row("vless quic without a cipher or header writes none of them", "vless",
            with(vless, {{"type", t("quic")}, {"quicSecurity", t("none")}, {"headerType", t("none")}}),
            vlessHead + QStringLiteral("encryption=none&security=none&type=quic"));
        row("vless tcp http header with path", "vless",
            with(vless, {{"type", t("tcp")}, {"headerType", t("http")}, {"host", t("h")}, {"path", t("/p")}}),
            vlessHead +
                QStringLiteral("encryption=none&security=none&type=tcp&headerType=http&host=h&path=%2Fp"));
        row("vless tcp path needs http header", "vless", with(vless, {{"path", t("/p")}}),
            vlessHead + QStringLiteral("encryption=none&security=none&type=tcp"));
        row("vless grpc", "vless",
            with(vless,
                 {{"type", t("grpc")}, {"serviceName", t("s")}, {"authority", t("a")}, {"mode", t("multi")}}),
            vlessHead + QStringLiteral(
                            "encryption=none&security=none&type=grpc&mode=multi&authority=a&serviceName=s"));
        row("vless reality in order", "vless",
            with(vless, {{"flow", t("xtls-rprx-vision")},
                         {"security", t("reality")},
                         {"sni", t("s")},
                         {"pbk", t("K")},
                         {"fp", t("chrome")},
                         {"sid", t("ab")},
                         {"spx", t("/")},
                         {"pqv", t("q")},
                         {"encryption", t("")}}),
            vlessHead +
                QStringLiteral("encryption=none&flow=xtls-rprx-vision&security=reality&sni=s&pbk=K&fp=chrome&"
                               "sid=ab&spx=%2F&pqv=q&type=tcp"));
        row("vless xhttp", "vless",
            with(
                vless,
                {{"type", t("xhttp")}, {"path", t("/x")}, {"xhttpMode", t("auto")}, {"xhttpExtra", t("{}")}}),
            vlessHead +
                QStringLiteral("encryption=none&security=none&type=xhttp&path=%2Fx&mode=auto&extra=%7B%7D"));
        row("vless id percent-encoded and ipv6 bracketed", "vless",
            with(vless, {{"id", t("a@b/c")}, {"address", t("::1")}, {"remark", t("香港")}}),
            QStringLiteral(
                "vless://a%40b%2Fc@[::1]:443?encryption=none&security=none&type=tcp#%E9%A6%99%E6%B8%AF"));

        const FormValues vmess = values({{"address", t("h")}, {"port", n(443)}, {"id", QVariant(kUuid)}});
        const QString head =
            QStringLiteral("json:{\"v\":\"2\",\"ps\":\"\",\"add\":\"h\",\"port\":\"443\",\"id\":\"") + kUuid +
            QStringLiteral("\",\"aid\":\"0\",\"scy\":\"auto\",");
        row("vmess grpc without mode is gun", "vmess",
            with(vmess, {{"net", t("grpc")}, {"serviceName", t("svc")}, {"authority", t("au")}}),
            head + QStringLiteral(
                       "\"net\":\"grpc\",\"type\":\"gun\",\"host\":\"au\",\"path\":\"svc\",\"tls\":\"\","
                       "\"sni\":\"\",\"alpn\":\"\",\"fp\":\"\",\"insecure\":\"0\"}"));
        row("vmess tcp http header", "vmess",
            with(vmess, {{"net", t("tcp")}, {"type", t("http")}, {"host", t("h.example")}}),
            head + QStringLiteral("\"net\":\"tcp\",\"type\":\"http\",\"host\":\"h.example\",\"path\":\"/\","
                                  "\"tls\":\"\",\"sni\":\"\",\"alpn\":\"\",\"fp\":\"\",\"insecure\":\"0\"}"));
        row("vmess kcp seed as path", "vmess",
            with(vmess, {{"net", t("kcp")}, {"seed", t("sd")}, {"path", t("/x")}}),
            head +
                QStringLiteral("\"net\":\"kcp\",\"type\":\"none\",\"host\":\"\",\"path\":\"sd\",\"tls\":\"\","
                               "\"sni\":\"\",\"alpn\":\"\",\"fp\":\"\",\"insecure\":\"0\"}"));
        row("vmess quic", "vmess", with(vmess, {{"net", t("quic")}, {"key", t("k")}}),
            head + QStringLiteral(
                       "\"net\":\"quic\",\"type\":\"none\",\"host\":\"none\",\"path\":\"k\",\"tls\":\"\","
                       "\"sni\":\"\",\"alpn\":\"\",\"fp\":\"\",\"insecure\":\"0\"}"));
        row("vmess xhttp adds mode and extra at the end", "vmess",
            with(vmess, {{"net", t("xhttp")}, {"xhttpMode", t("auto")}, {"xhttpExtra", t("{}")}}),
            head +
                QStringLiteral("\"net\":\"xhttp\",\"type\":\"\",\"host\":\"\",\"path\":\"/\",\"tls\":\"\","
                               "\"sni\":\"\",\"alpn\":\"\",\"fp\":\"\",\"insecure\":\"0\",\"mode\":\"auto\","
                               "\"extra\":\"{}\"}"));
        row("vmess without net matches no row", "vmess",
            with(vmess, {{"type", t("http")}, {"path", t("/p")}}),
            head + QStringLiteral("\"net\":\"tcp\",\"type\":\"\",\"host\":\"\",\"path\":\"\",\"tls\":\"\","
                                  "\"sni\":\"\",\"alpn\":\"\",\"fp\":\"\",\"insecure\":\"0\"}"));
        row("vmess tls and remark inside", "vmess",
            with(vmess, {{"net", t("ws")},
                         {"security", t("aes-128-gcm")},
                         {"remark", t("香港 #1")},
                         {"port", n(8443)},
                         {"tls", t("tls")},
                         {"sni", t("s")},
                         {"fp", t("chrome")},
                         {"allowInsecure", true}}),
            QStringLiteral("json:{\"v\":\"2\",\"ps\":\"香港 #1\",\"add\":\"h\",\"port\":\"8443\",\"id\":\"") +
                kUuid +
                QStringLiteral(
                    "\",\"aid\":\"0\",\"scy\":\"aes-128-gcm\",\"net\":\"ws\",\"type\":\"\",\"host\":\"\","
                    "\"path\":\"/\",\"tls\":\"tls\",\"sni\":\"s\",\"alpn\":\"\",\"fp\":\"chrome\","
                    "\"insecure\":\"1\"}"));
    }
    void writers() {
        QFETCH(QString, protocol);
        QFETCH(FormValues, form);
        QFETCH(QString, expected);
        const auto link = shareLinkFromForm(protocol, form);
        QVERIFY(link.has_value());
        if (expected.startsWith(QLatin1String("json:")))
            QCOMPARE(vmessJson(*link), expected.mid(5));
        else
            QCOMPARE(*link, expected);
        // Whatever the writer wrote with an address, the readers can read.
        if (form.value(QStringLiteral("address")).toString().isEmpty())
            return;
        try {
            QVERIFY(parseShareLink(*link));
        } catch (const std::exception& e) {
            QFAIL(e.what());
        }
    }

    // Secrets holding the characters that end or split a part of a link read back unchanged.
    void secretsReadBack_data() {
        QTest::addColumn<QString>("secret");
        for (const char* s :
             {"p@ss", "a/b", "x#y", "q?r", "c:d", "100%", "%41", "a+b", "sp ace", "ü€", "@/#?:%+&=;"})
            QTest::newRow(s) << QString::fromUtf8(s);
    }
    void secretsReadBack() {
        QFETCH(QString, secret);
        const QString host = QStringLiteral("h.example");
        const struct {
            const char* protocol;
            FormValues form;
            QStringList secretKeys;
        } cases[] = {
            {"hysteria2", values({{"address", host}, {"auth", secret}}), {QStringLiteral("auth")}},
            {"trojan", values({{"address", host}, {"password", secret}}), {QStringLiteral("password")}},
            {"vless", values({{"address", host}, {"id", secret}}), {QStringLiteral("id")}},
            {"wireguard",
             values(
                 {{"address", host}, {"secretKey", secret}, {"publicKey", secret}, {"preSharedKey", secret}}),
             {QStringLiteral("secretKey"), QStringLiteral("publicKey"), QStringLiteral("preSharedKey")}},
            {"ss", values({{"address", host}, {"password", secret}}), {QStringLiteral("password")}},
            {"ss",
             values({{"address", host}, {"password", secret}, {"method", t("2022-blake3-aes-256-gcm")}}),
             {QStringLiteral("password")}},
            {"socks",
             values({{"address", host}, {"username", t("u")}, {"password", secret}}),
             {QStringLiteral("password")}},
            {"vmess",
             values({{"address", host}, {"id", secret}, {"remark", secret}}),
             {QStringLiteral("id"), QStringLiteral("remark")}},
        };
        for (const auto& c : cases) {
            const auto link = shareLinkFromForm(QString::fromUtf8(c.protocol), c.form);
            QVERIFY(link);
            const auto back = shareLinkToFormParams(*link);
            QVERIFY2(back && !back->isEmpty(), qPrintable(*link));
            QCOMPARE(back->value(QStringLiteral("address")).toString(), host);
            for (const QString& key : c.secretKeys) {
                // WireGuard keys are Base64 and have no blanks: the reader takes a blank for a "+".
                if (QLatin1String(c.protocol) == QLatin1String("wireguard") && key != u"secretKey" &&
                    secret.contains(u' '))
                    continue;
                const QString& expected = secret;
                QCOMPARE(QString::fromUtf8(c.protocol) + u' ' + key + u' ' + back->value(key).toString(),
                         QString::fromUtf8(c.protocol) + u' ' + key + u' ' + expected);
            }
        }
    }

    // The encoders the writers use, on the characters each set must escape or keep.
    void encoders_data() {
        QTest::addColumn<int>("set");
        QTest::addColumn<QString>("input");
        QTest::addColumn<QString>("encoded");
        const int user = int(PercentSet::UserInfo), host = int(PercentSet::Host),
                  form = int(PercentSet::FormComponent);
        QTest::newRow("user info keeps sub-delims and colon") << user << "a:b!$&'()*+,;=-._~"
                                                              << "a:b!$&'()*+,;=-._~";
        QTest::newRow("user info escapes separators") << user << "@/?#%[] "
                                                      << "%40%2F%3F%23%25%5B%5D%20";
        QTest::newRow("user info utf-8") << user << "ü"
                                         << "%C3%BC";
        QTest::newRow("host escapes colon") << host << "a:b%c"
                                            << "a%3Ab%25c";
        QTest::newRow("form blank as plus") << form << "a b+c=d&e"
                                            << "a+b%2Bc%3Dd%26e";
        QTest::newRow("form keeps unreserved") << form << "Az09-._~"
                                               << "Az09-._~";
    }
    void encoders() {
        QFETCH(int, set);
        QFETCH(QString, input);
        QFETCH(QString, encoded);
        QCOMPARE(percentEncode(input, PercentSet(set)), encoded);
    }

    void hostsAndQueries() {
        QCOMPARE(hostForLink(QStringLiteral("2001:db8::1")), QStringLiteral("[2001:db8::1]"));
        QCOMPARE(hostForLink(QStringLiteral("::ffff:1.2.3.4")), QStringLiteral("[::ffff:1.2.3.4]"));
        QCOMPARE(hostForLink(QStringLiteral("CDN.Example.com")), QStringLiteral("CDN.Example.com"));
        QCOMPARE(hostForLink(QStringLiteral("a b/c")), QStringLiteral("a%20b%2Fc"));
        QCOMPARE(formEncodeQuery({}), QString());
        QCOMPARE(formEncodeQuery(
                     {{QStringLiteral("a b"), QString()}, {QStringLiteral("k"), QStringLiteral("v/w")}}),
                 QStringLiteral("a+b&k=v%2Fw"));
        QCOMPARE(encodeBase64Url(QStringLiteral("admin:12?")), QStringLiteral("YWRtaW46MTI_"));
        QCOMPARE(encodeBase64(QStringLiteral("admin:12?")), QStringLiteral("YWRtaW46MTI/"));
    }

    void remarks_data() {
        QTest::addColumn<QString>("remark");
        QTest::addColumn<QString>("encoded");
        QTest::newRow("blank and plus") << "a b+c"
                                        << "a%20b%2Bc";
        QTest::newRow("kept marks") << "AZaz09-_.!~*'()"
                                    << "AZaz09-_.!~*'()";
        QTest::newRow("separators") << "#/?&=%@"
                                    << "%23%2F%3F%26%3D%25%40";
        QTest::newRow("utf-8") << "香港 🇭🇰"
                               << "%E9%A6%99%E6%B8%AF%20%F0%9F%87%AD%F0%9F%87%B0";
    }
    void remarks() {
        QFETCH(QString, remark);
        QFETCH(QString, encoded);
        QCOMPARE(encodeRemark(remark), encoded);
        // The readers give the remark back unchanged.
        const auto back = shareLinkToFormParams(*shareLinkFromForm(
            QStringLiteral("trojan"), values({{"address", t("h.example")}, {"remark", remark}})));
        QVERIFY(back);
        QCOMPARE(back->value(QStringLiteral("remark")).toString(), remark);
    }

    void refused_data() {
        QTest::addColumn<QString>("protocol");
        QTest::addColumn<FormValues>("form");
        QTest::addColumn<QString>("line");
        const FormValues ok = values({{"address", t("h.example")}});
        QTest::newRow("shadowsocks is not a form protocol")
            << "shadowsocks" << ok << "不支持的协议类型: shadowsocks";
        QTest::newRow("upper case") << "VMESS" << ok << "不支持的协议类型: VMESS";
        QTest::newRow("wireguard public key not text")
            << "wireguard" << with(ok, {{"publicKey", n(5)}}) << "创建分享链接时发生异常";
        QTest::newRow("wireguard local address not text")
            << "wireguard" << with(ok, {{"localAddress", true}}) << "创建分享链接时发生异常";
        QTest::newRow("vless value not text")
            << "vless" << with(ok, {{"id", n(5)}}) << "创建分享链接时发生异常";
        QTest::newRow("list value") << "trojan" << with(ok, {{"password", QVariantList{1, 2}}})
                                    << "创建分享链接时发生异常";
    }
    void refused() {
        QFETCH(QString, protocol);
        QFETCH(FormValues, form);
        QFETCH(QString, line);
        const testkit::LogCapture capture;
        QVERIFY(!shareLinkFromForm(protocol, form).has_value());
        QVERIFY(logged(capture, line));
    }

    // No line of the writers shows a form value that is a secret.
    void logsCarryNoSecrets() {
        const testkit::LogCapture capture;
        const QString secret = QStringLiteral("Zq7SecretPw");
        for (const char* protocol : {"hysteria2", "wireguard", "socks", "ss", "trojan", "vless", "vmess"}) {
            const FormValues form = values({{"address", t("h.example")},
                                            {"auth", secret},
                                            {"password", secret},
                                            {"obfsPassword", secret},
                                            {"secretKey", secret},
                                            {"preSharedKey", secret},
                                            {"publicKey", secret},
                                            {"username", secret},
                                            {"id", secret},
                                            {"pbk", secret},
                                            {"security", t("reality")},
                                            {"usePlugin", true}});
            QVERIFY(shareLinkFromForm(QString::fromUtf8(protocol), form));
        }
        for (const QString& e : capture.entries())
            QVERIFY2(!e.contains(secret), qPrintable(e));
    }
};

QTEST_GUILESS_MAIN(TestShareLinkFromForm)
#include "tst_share_link_from_form.moc"
