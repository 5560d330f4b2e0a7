#include "support/log_capture.h"
#include "core/app_logger.h"
#include "core/redaction.h"
#include "support/link_describe.h"
#include "nodes/node_errors.h"
#include "nodes/share_link_url.h"

#include <QTest>

using namespace tarnix;
using namespace tarnix::testkit;
using nlohmann::ordered_json;

namespace {

const QString kUuid = QStringLiteral("b831381d-6324-4d53-ad4f-8cda48b30811");

enum class B64 { Padded, Unpadded, UrlSafe, Wrapped };

QString vmessLink(const ordered_json& share, B64 mode = B64::Padded) {
    const QByteArray json = QByteArray::fromStdString(share.dump());
    QByteArray enc;
    switch (mode) {
    case B64::Padded:
    case B64::Wrapped:
        enc = json.toBase64();
        break;
    case B64::Unpadded:
        enc = json.toBase64(QByteArray::OmitTrailingEquals);
        break;
    case B64::UrlSafe:
        enc = json.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals);
        break;
    }
    if (mode == B64::Wrapped) {
        for (qsizetype i = 76; i < enc.size(); i += 78)
            enc.insert(i, "\r\n");
    }
    return QStringLiteral("vmess://") + QString::fromLatin1(enc);
}

QString b64(const QString& text, bool pad = true) {
    return QString::fromLatin1(
        text.toUtf8().toBase64(pad ? QByteArray::Base64Encoding : QByteArray::OmitTrailingEquals));
}

ordered_json baseVmess() {
    // "~~~" and "???" give "+" and "/" in standard Base64, so the URL-safe row really differs.
    return ordered_json{{"v", "2"},
                        {"ps", "HK ~~~???"},
                        {"add", "1.2.3.4"},
                        {"port", "8443"},
                        {"id", kUuid.toStdString()},
                        {"aid", "0"},
                        {"scy", "aes-128-gcm"},
                        {"net", "ws"},
                        {"type", "none"},
                        {"host", "h.example"},
                        {"path", "/ws"},
                        {"tls", "tls"},
                        {"sni", "s.example"},
                        {"alpn", "h2,http/1.1"},
                        {"fp", "chrome"}};
}

ordered_json vmessWith(std::initializer_list<std::pair<const char*, ordered_json>> changes,
                       std::initializer_list<const char*> removed = {}) {
    ordered_json j = baseVmess();
    for (const auto& [k, v] : changes)
        j[k] = v;
    for (const char* k : removed)
        j.erase(k);
    return j;
}

void addColumns() {
    QTest::addColumn<QString>("link");
    QTest::addColumn<QString>("error");  // empty: must read; "TypeError": the JSON type error
    QTest::addColumn<QString>("fields"); // "name=value|..." checked when it reads
}

QString text(const char* s) {
    return QString::fromUtf8(s);
}
QString text(const QString& s) {
    return s;
}

template <typename E, typename F = const char*>
void row(const char* name, const QString& link, const E& error, const F& fields = "") {
    QTest::newRow(name) << link << text(error) << text(fields);
}

template <typename F> void ok(const char* name, const QString& link, const F& fields) {
    row(name, link, QString(), fields);
}

// Reads through parseShareLink and compares with the row.
void checkRow() {
    QFETCH(QString, link);
    QFETCH(QString, error);
    QFETCH(QString, fields);
    std::unique_ptr<ShareLinkUrl> parsed;
    QString got;
    try {
        parsed = parseShareLink(link);
    } catch (const ArgumentError& e) {
        got = e.message();
    } catch (const TypeError&) {
        got = QStringLiteral("TypeError");
    }
    QCOMPARE(got, error);
    if (!parsed)
        return;
    const auto actual = describe(*parsed);
    const auto expected = expectedFields(fields);
    for (auto it = expected.begin(); it != expected.end(); ++it) {
        QVERIFY2(actual.contains(it.key()), qPrintable(QStringLiteral("no field ") + it.key()));
        QCOMPARE(actual.value(it.key()) + QStringLiteral("  <- ") + it.key(),
                 it.value() + QStringLiteral("  <- ") + it.key());
    }
}

} // namespace

class TestShareLinkReading : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void vmess_data() {
        addColumns();
        const QString full =
            QStringLiteral(
                "class=VmessURL|form=base64|address=1.2.3.4|port=8443|remark=HK "
                "~~~???|network=ws|security=tls|"
                "id=%1|scy=aes-128-gcm|headerType=none|host=h.example|path=/ws|tls=tls|sni=s.example|"
                "alpn=h2,http/1.1|fp=chrome|allowInsecure=false|serviceName=<unset>|seed=<unset>|pbk=<unset>")
                .arg(kUuid);
        QVERIFY(vmessLink(baseVmess()).contains(u'+') && vmessLink(baseVmess()).contains(u'/'));
        ok("padded", vmessLink(baseVmess()), full);
        ok("unpadded", vmessLink(baseVmess(), B64::Unpadded), full);
        ok("url-safe", vmessLink(baseVmess(), B64::UrlSafe), full);
        ok("line-wrapped", vmessLink(baseVmess(), B64::Wrapped), full);
        ok("port number", vmessLink(vmessWith({{"port", 8443}})), "port=8443");
        ok("port garbage", vmessLink(vmessWith({{"port", "abc"}})), "port=443");
        ok("port real number", vmessLink(vmessWith({{"port", 8443.5}})), "port=443");
        ok("port missing", vmessLink(vmessWith({}, {"port"})), "port=443");
        row("port zero", vmessLink(vmessWith({{"port", 0}})), "Port must be 1-65535, got: 0");
        row("port 65536", vmessLink(vmessWith({{"port", "65536"}})), "Port must be 1-65535, got: 65536");
        ok("port 65535", vmessLink(vmessWith({{"port", 65535}})), "port=65535");
        row("address missing", vmessLink(vmessWith({}, {"add"})), "Address cannot be empty");
        row("address null", vmessLink(vmessWith({{"add", nullptr}})), "Address cannot be empty");
        ok("null text field", vmessLink(vmessWith({{"host", nullptr}})), "host=<unset>");
        row("host mistyped", vmessLink(vmessWith({{"host", 5}})), "TypeError");
        row("net mistyped", vmessLink(vmessWith({{"net", ordered_json::array()}})), "TypeError");
        ok("aid any type", vmessLink(vmessWith({{"aid", 64}})), "port=8443");
        ok("reality keeps no security", vmessLink(vmessWith({{"tls", "reality"}, {"pbk", "K"}})),
           "tls=<unset>|security=|pbk=K");
        ok("defaults", vmessLink(ordered_json{{"add", "a.example"}, {"id", kUuid.toStdString()}}),
           "network=tcp|scy=auto|remark=|port=443|tls=<unset>|headerType=<unset>");
        ok("grpc fields",
           vmessLink(vmessWith({{"net", "grpc"}, {"path", "svc"}, {"type", "multi"}, {"host", "au"}})),
           "serviceName=svc|mode=multi|authority=au|seed=<unset>");
        ok("kcp seed", vmessLink(vmessWith({{"net", "kcp"}, {"path", "sd"}})), "seed=sd|serviceName=<unset>");
        ok("quic fields", vmessLink(vmessWith({{"net", "quic"}, {"host", "aes-128-gcm"}, {"path", "k"}})),
           "quicSecurity=aes-128-gcm|quicKey=k");
        ok("xhttp mode and extra",
           vmessLink(vmessWith({{"net", "xhttp"}, {"mode", "auto"}, {"extra", "{}"}})),
           "xhttpMode=auto|xhttpExtra={}|mode=<unset>");
        ok("insecure json true", vmessLink(vmessWith({{"allowInsecure", true}})), "allowInsecure=true");
        ok("insecure text 1", vmessLink(vmessWith({{"allowInsecure", "1"}})), "allowInsecure=true");
        ok("insecure text true", vmessLink(vmessWith({{"allowInsecure", "true"}})), "allowInsecure=true");
        ok("insecure alias", vmessLink(vmessWith({{"insecure", "1"}})), "allowInsecure=true");
        ok("insecure 0 wins over alias", vmessLink(vmessWith({{"allowInsecure", "0"}, {"insecure", "1"}})),
           "allowInsecure=false");
        row("json list", QStringLiteral("vmess://") + b64(QStringLiteral("[1,2]")), "url is invalid");
        row("not json", QStringLiteral("vmess://") + b64(QStringLiteral("{\"add\":")), "url is invalid");
        row("bad utf-8",
            QStringLiteral("vmess://") + QString::fromLatin1(QByteArray("{\"ps\":\"\xff\"}").toBase64()),
            "url is invalid");
        row("not base64", QStringLiteral("vmess://!!!!"), "url is invalid");
        row("base64 with junk inside", QStringLiteral("vmess://eyJh*ZGQiOiJ4In0="), "url is invalid");
        row("upper-case scheme", vmessLink(baseVmess()).replace(0, 5, QStringLiteral("VMESS")),
            "url is invalid");
        ok("standard form",
           QStringLiteral(
               "vmess://%1@Host.Example:8443?type=ws&path=%2Fa%2Bb+c&security=tls&sni=s&headerType=none&"
               "allowInsecure=1#my%20node")
               .arg(kUuid),
           QStringLiteral("form=standard|address=Host.Example|port=8443|id=%1|remark=my node|network=ws|"
                          "path=/a+b c|tls=tls|sni=s|allowInsecure=true|scy=auto|headerType=none|host=")
               .arg(kUuid));
        ok("standard form defaults", QStringLiteral("vmess://%1@h.example?x=1").arg(kUuid),
           "form=standard|port=443|network=tcp|tls=<unset>|headerType=none|remark=|xhttpMode=<unset>");
        row("standard form without query falls back",
            QStringLiteral("vmess://%1@h.example:443?#x").arg(kUuid), "url is invalid");
        row("at sign without query is base64", QStringLiteral("vmess://%1@h.example:443").arg(kUuid),
            "url is invalid");
        ok("standard form bare ipv6", QStringLiteral("vmess://%1@2001:db8::1:443?type=tcp").arg(kUuid),
           "address=2001:db8::1|port=443");
    }
    void vmess() { checkRow(); }

    void vless_data() {
        addColumns();
        const QString reality =
            QStringLiteral(
                "vless://%1@example.com:443?encryption=none&flow=xtls-rprx-vision&security=reality&"
                "sni=www.microsoft.com&fp=chrome&pbk=SbVKOEMjK0sIlbwg4akyBg5mL5KZwwB-ed4eEE7YnRc&sid=ab12&"
                "spx=%2F&"
                "type=tcp&headerType=none#%E9%A6%99%E6%B8%AF%20%F0%9F%87%AD%F0%9F%87%B0")
                .arg(kUuid);
        ok("reality with utf-8 remark", reality,
           QStringLiteral(
               "class=VlessURL|address=example.com|port=443|id=%1|remark=香港 🇭🇰|encryption=none|"
               "flow=xtls-rprx-vision|security=reality|securityField=reality|sni=www.microsoft.com|"
               "fp=chrome|pbk=SbVKOEMjK0sIlbwg4akyBg5mL5KZwwB-ed4eEE7YnRc|sid=ab12|spx=/|network=tcp|"
               "headerType=none|pqv=<unset>")
               .arg(kUuid));
        ok("upper-case scheme reads", QStringLiteral("VLESS://%1@h.example:443?type=tcp").arg(kUuid),
           "class=VlessURL|address=h.example");
        ok("bare ipv6", QStringLiteral("vless://%1@2001:db8::1:443?type=tcp").arg(kUuid),
           "address=2001:db8::1|port=443");
        ok("bracketed ipv6", QStringLiteral("vless://%1@[2001:db8::1]:8443?type=tcp").arg(kUuid),
           "address=2001:db8::1|port=8443");
        ok("host case kept", QStringLiteral("vless://%1@CDN.Example.COM:443?type=tcp").arg(kUuid),
           "address=CDN.Example.COM");
        row("port 0", QStringLiteral("vless://%1@h.example:0?type=tcp").arg(kUuid),
            "Port must be 1-65535, got: 0");
        ok("port 65535", QStringLiteral("vless://%1@h.example:65535?type=tcp").arg(kUuid), "port=65535");
        row("port 65536", QStringLiteral("vless://%1@h.example:65536?type=tcp").arg(kUuid),
            "Port must be 1-65535, got: 65536");
        ok("port empty", QStringLiteral("vless://%1@h.example:?type=tcp").arg(kUuid), "port=443");
        row("port garbage", QStringLiteral("vless://%1@h.example:44x?type=tcp").arg(kUuid),
            "url is invalid: parsing failed");
        row("bad bracketed host", QStringLiteral("vless://%1@[zz::1]:443?type=tcp").arg(kUuid),
            "url is invalid: parsing failed");
        row("no query", QStringLiteral("vless://%1@h.example:443#x").arg(kUuid),
            "VLESS URL must have query parameters");
        row("empty query", QStringLiteral("vless://%1@h.example:443?#x").arg(kUuid),
            "VLESS URL must have query parameters");
        row("empty address", QStringLiteral("vless://%1@:443?type=tcp").arg(kUuid),
            "Address cannot be empty");
        ok("encoded path and plus",
           QStringLiteral("vless://%1@h.example:443?type=ws&path=%2Fws%3Fed%3D2048&host=a+b").arg(kUuid),
           "network=ws|path=/ws?ed=2048|host=a b");
        ok("broken escape in query kept",
           QStringLiteral("vless://%1@h.example:443?type=ws&path=/a%zz").arg(kUuid), "path=/a%zz");
        ok("remark plus and escape", QStringLiteral("vless://%1@h.example:443?type=tcp#a+b%20c").arg(kUuid),
           "remark=a b c");
        ok("remark broken escape kept", QStringLiteral("vless://%1@h.example:443?type=tcp#100%").arg(kUuid),
           "remark=100%");
        ok("remark empty is none", QStringLiteral("vless://%1@h.example:443?type=tcp").arg(kUuid),
           "remark=none|encryption=none|network=tcp|flow=<unset>");
        ok("spaces and pipes escaped",
           QStringLiteral("vless://%1@h.example:443?type=tcp#a b|c\"<>").arg(kUuid), "remark=a b|c\"<>");
        ok("security none", QStringLiteral("vless://%1@h.example:443?security=none").arg(kUuid),
           "securityField=<unset>|security=none");
        ok("security xtls dropped", QStringLiteral("vless://%1@h.example:443?security=xtls").arg(kUuid),
           "securityField=<unset>");
        ok("allowInsecure 1", QStringLiteral("vless://%1@h.example:443?allowInsecure=1").arg(kUuid),
           "allowInsecure=true");
        ok("insecure 1", QStringLiteral("vless://%1@h.example:443?insecure=1").arg(kUuid),
           "allowInsecure=true");
        ok("allowInsecure true is not 1",
           QStringLiteral("vless://%1@h.example:443?allowInsecure=true").arg(kUuid), "allowInsecure=false");
        ok("xhttp mode feeds both",
           QStringLiteral("vless://%1@h.example:443?type=xhttp&mode=auto&extra=%7B%7D").arg(kUuid),
           "mode=auto|xhttpMode=auto|xhttpExtra={}");
        ok("grpc",
           QStringLiteral(
               "vless://%1@h.example:443?type=grpc&serviceName=s&authority=a&key=k&quicSecurity=q&seed=x")
               .arg(kUuid),
           "serviceName=s|authority=a|quicKey=k|quicSecurity=q|seed=x");
        ok("user part percent-decoded",
           QStringLiteral("vless://%62%38%33%31381d-6324-4d53-ad4f-8cda48b30811@h.example:1?a=b"),
           QStringLiteral("id=%1").arg(kUuid));
        ok("last value of a repeated key",
           QStringLiteral("vless://%1@h.example:443?type=ws&type=grpc").arg(kUuid), "network=grpc");
        ok("tab and line feed removed",
           QStringLiteral("  vless://%1@h.exa\tmple:443?ty\npe=ws\r\n ").arg(kUuid),
           "address=h.example|network=ws");
    }
    void vless() { checkRow(); }

    void trojan_data() {
        addColumns();
        ok("encoded password",
           QStringLiteral("trojan://pa%40ss%2Fw%23rd%3F%25@t.example:443?sni=s&type=ws&path=%2Fx#r"),
           "class=TrojanURL|password=pa@ss/w#rd?%|address=t.example|port=443|sni=s|network=ws|q.path=/"
           "x|remark=r|"
           "security=tls");
        ok("raw at and slash in password", QStringLiteral("trojan://p@ss/w@t.example:8443?type=tcp#a@b"),
           "password=p@ss/w|address=t.example|port=8443|remark=a@b");
        ok("defaults", QStringLiteral("trojan://pw@t.example"),
           "port=443|network=tcp|security=tls|remark=|sni=<unset>|flow=<unset>");
        ok("sni from peer", QStringLiteral("trojan://pw@t.example:443?peer=p.example"), "sni=p.example");
        ok("sni wins over peer", QStringLiteral("trojan://pw@t.example:443?peer=p&sni=s"), "sni=s");
        ok("empty security kept", QStringLiteral("trojan://pw@t.example:443?security="), "security=");
        ok("reality fields",
           QStringLiteral("trojan://pw@t.example:443?security=reality&pbk=K&serviceName=g&flow=f"),
           "security=reality|pbk=K|serviceName=g|flow=f");
        ok("bare ipv6", QStringLiteral("trojan://pw@::1:443?type=tcp"), "address=::1|port=443");
        ok("bracketed ipv6 no port", QStringLiteral("trojan://pw@[::1]"), "address=::1|port=443");
        row("upper-case scheme", QStringLiteral("TROJAN://pw@t.example:443"), "url is invalid");
        row("port 65536", QStringLiteral("trojan://pw@t.example:65536"), "Port must be 1-65535, got: 65536");
        row("empty host", QStringLiteral("trojan://pw@:443"), "Address cannot be empty");
        row("bare ipv6 without port", QStringLiteral("trojan://pw@2001:db8::1"), "url is invalid");
    }
    void trojan() { checkRow(); }

    void shadowsocks_data() {
        addColumns();
        const QString creds = b64(QStringLiteral("aes-256-gcm:pa:ss@1"));
        ok("sip002 padded", QStringLiteral("ss://%1@1.2.3.4:8388#HK").arg(creds),
           "class=ShadowSocksURL|protocol=shadowsocks|method=aes-256-gcm|password=pa:ss@1|address=1.2.3.4|"
           "port=8388|"
           "remark=HK|networkField=<unset>|network=|security=auto");
        const QString chacha = b64(QStringLiteral("chacha20-ietf-poly1305:pw"));
        QVERIFY(chacha.endsWith(u'='));
        ok("sip002 unpadded",
           QStringLiteral("ss://%1@h.example:8388")
               .arg(b64(QStringLiteral("chacha20-ietf-poly1305:pw"), false)),
           "method=chacha20-ietf-poly1305|password=pw|remark=none");
        ok("sip002 escaped padding",
           QStringLiteral("ss://%1@h.example:8388").arg(QString(chacha).replace(u'=', QStringLiteral("%3D"))),
           "method=chacha20-ietf-poly1305|password=pw");
        ok("2022 plain credentials",
           QStringLiteral("ss://2022-blake3-aes-256-gcm:YWJj%2BZGVm%3D:dXNlcg%3D%3D@h.example:443#x"),
           "method=2022-blake3-aes-256-gcm|password=YWJj+ZGVm=:dXNlcg==");
        ok("2022 raw plus and slash", QStringLiteral("ss://2022-blake3-aes-128-gcm:a+b/c==@h.example:443"),
           "password=a+b/c==|address=h.example");
        ok("v2ray-plugin full",
           QStringLiteral("ss://%1@h.example:443/"
                          "?plugin=v2ray-plugin%3Bmode%3Dwebsocket%3Bhost%3Dw.example%3Bpath%3D%2Fp"
                          "%3Bmux%3D8%3Btls#n")
               .arg(chacha),
           "networkField=ws|network=ws|host=w.example|path=/p|mux=8|pluginTls=true|headerType=<unset>");
        ok("v2ray-plugin only", QStringLiteral("ss://%1@h.example:443/?plugin=v2ray-plugin").arg(chacha),
           "network=ws|path=/|host=<unset>|mux=<unset>|pluginTls=false");
        ok("v2ray-plugin obfs keys win",
           QStringLiteral("ss://%1@h.example:443/?plugin=v2ray-plugin;host=a;obfs-host=b;path=/x;obfs-uri=/y")
               .arg(chacha),
           "host=b|path=/y");
        ok("v2ray-plugin quic",
           QStringLiteral("ss://%1@h.example:443/?plugin=v2ray-plugin%3Bmode%3Dquic%3Bhost%3Dh").arg(chacha),
           "network=quic|host=h|path=<unset>|headerType=<unset>");
        ok("v2ray-plugin bad mux",
           QStringLiteral("ss://%1@h.example:443/?plugin=v2ray-plugin;mux=abc;mux").arg(chacha),
           "mux=<unset>|network=ws");
        ok("simple-obfs http",
           QStringLiteral("ss://%1@h.example:443/?plugin=obfs-local%3Bobfs%3Dhttp%3Bobfs-host%3Do.example")
               .arg(chacha),
           "network=tcp|headerType=http|host=o.example|path=<unset>");
        ok("simple-obfs with empty host",
           QStringLiteral("ss://%1@h.example:443/?plugin=obfs-local;obfs=http;host=").arg(chacha), "host=");
        ok("other plugin ignored",
           QStringLiteral("ss://%1@h.example:443/?plugin=obfs-local%3Bobfs%3Dtls").arg(chacha),
           "networkField=<unset>");
        ok("legacy ipv6 and at in password",
           QStringLiteral("ss://%1#%E6%97%A5%E6%9C%AC")
               .arg(b64(QStringLiteral("AES-256-GCM:p@ss@[2001:db8::1]:8388"))),
           "method=aes-256-gcm|password=p@ss|address=2001:db8::1|port=8388|remark=日本|network=tcp|"
           "headerType=<unset>");
        ok("legacy trailing slash",
           QStringLiteral("ss://%1").arg(b64(QStringLiteral("rc4-md5:pw@h.example:1234/"), false)),
           "method=rc4-md5|port=1234|remark=none");
        ok("legacy half encoded",
           QStringLiteral("ss://%1@h.example:1234#r").arg(b64(QStringLiteral("aes-128-gcm:pw"))),
           "method=aes-128-gcm|password=pw|port=1234");
        row("sip002 without port", QStringLiteral("ss://%1@h.example#x").arg(chacha),
            "Invalid shadowsocks URL");
        row("garbage", QStringLiteral("ss://!!!"), "Invalid shadowsocks URL");
        row("legacy port 0", QStringLiteral("ss://%1").arg(b64(QStringLiteral("aes-128-gcm:pw@h.example:0"))),
            "Port must be 1-65535, got: 0");
        row("sip002 port 70000", QStringLiteral("ss://%1@h.example:70000").arg(chacha),
            "Port must be 1-65535, got: 70000");
        row("upper-case scheme", QStringLiteral("SS://%1@h.example:443").arg(chacha), "url is invalid");
    }
    void shadowsocks() { checkRow(); }

    void socks_data() {
        addColumns();
        ok("base64 credentials",
           QStringLiteral("socks://%1@127.0.0.1:1080#s").arg(b64(QStringLiteral("user:pa:ss"))),
           "class=SocksURL|protocol=socks|user=user|pass=pa:ss|address=127.0.0.1|port=1080|remark=s");
        ok("base64 unpadded",
           QStringLiteral("socks://%1@h.example:1080").arg(b64(QStringLiteral("u:p1"), false)),
           "user=u|pass=p1");
        ok("plain credentials", QStringLiteral("socks://user:pa%40ss@h.example:1081"),
           "user=user|pass=pa@ss|port=1081");
        ok("empty password", QStringLiteral("socks://user:@h.example:1081"), "user=user|pass=");
        ok("leading colon is no auth", QStringLiteral("socks://:pw@h.example:1080"),
           "user=<unset>|pass=<unset>");
        ok("no user part", QStringLiteral("socks://h.example"),
           "user=<unset>|port=1080|remark=none|network=tcp");
        ok("port 0 not checked here", QStringLiteral("socks://h.example:0"), "port=0");
        row("upper-case scheme", QStringLiteral("SOCKS://h.example:1080"), "url is invalid");
        row("port garbage", QStringLiteral("socks://h.example:x"), "url is invalid");
    }
    void socks() { checkRow(); }

    void wireguard_data() {
        addColumns();
        ok("encoded keys, ipv6, lists",
           QStringLiteral(
               "wireguard://SECRET%2Fkey%2B%3D@[2001:db8::1]:51820?publickey=PUB%2Bkey%2F%3D&presharedkey=&"
               "address=10.0.0.2%2F32,fd00::2%2F128&mtu=1420&reserved=1,2,3#wg%201"),
           "class=WireGuardURL|protocol=wireguard|secretKey=SECRET/key+=|publicKey=PUB+key/"
           "=|preSharedKey=<unset>|"
           "address=2001:db8::1|port=51820|localAddress=10.0.0.2/32,fd00::2/"
           "128|mtu=1420|reserved=1,2,3|remark=wg 1");
        ok("raw slash and plus in keys",
           QStringLiteral("wireguard://aB+c/d=@h.example:51820?publickey=x+y/z=&presharedkey=p+q="),
           "secretKey=aB+c/d=|publicKey=x+y/z=|preSharedKey=p+q=");
        ok("defaults", QStringLiteral("wireguard://sk@h.example?publickey=pk"),
           "port=51820|mtu=1280|reserved=0,0,0|localAddress=10.0.0.2/32|remark=none|network=tcp");
        ok("mtu garbage", QStringLiteral("wireguard://sk@h.example:1?publickey=pk&mtu=12a"), "mtu=1280");
        ok("bare ipv6", QStringLiteral("wireguard://sk@fd00::1:51821?publickey=pk"),
           "address=fd00::1|port=51821");
        row("no query", QStringLiteral("wireguard://sk@h.example:51820#x"),
            "WireGuard URL must have query parameters");
        row("upper-case scheme", QStringLiteral("WIREGUARD://sk@h.example:51820?publickey=pk"),
            "url is invalid");
    }
    void wireguard() { checkRow(); }

    void hysteria2_data() {
        addColumns();
        ok("obfs and port hopping",
           QStringLiteral(
               "hysteria2://auth%40x@h.example:443?obfs=salamander&obfs-password=op%2B1&sni=s&insecure=1&"
               "mport=20000-50000&mportHopInt=30s#hy"),
           "class=Hysteria2URL|protocol=hysteria2|auth=auth@x|address=h.example|port=443|q.obfs=salamander|"
           "q.obfs-password=op+1|q.mport=20000-50000|q.mportHopInt=30s|q.insecure=1|remark=hy|network=tcp|"
           "security=auto");
        ok("hy2 defaults", QStringLiteral("hy2://pw@h.example"),
           "class=Hysteria2URL|protocol=hysteria2|port=443|remark=|auth=pw");
        ok("bare ipv6", QStringLiteral("hy2://pw@2001:db8::2:8443/?sni=a"),
           "address=2001:db8::2|port=8443|q.sni=a");
        ok("no auth reads", QStringLiteral("hysteria2://h.example:443"), "auth=");
        row("upper-case scheme", QStringLiteral("HYSTERIA2://pw@h.example:443"), "url is invalid");
        row("port range in authority", QStringLiteral("hy2://pw@h.example:20000-50000"), "url is invalid");
    }
    void hysteria2() { checkRow(); }

    void dispatch_data() {
        addColumns();
        row("other scheme", QStringLiteral("http://h.example:80"), "Unsupported protocol: http");
        row("no scheme", QStringLiteral("hello"), "Unsupported protocol: hello");
        row("scheme lower-cased", QStringLiteral("Tuic://x@h:1"), "Unsupported protocol: tuic");
        row("empty", QString(), "Unsupported protocol: ");
    }
    void dispatch() { checkRow(); }

    // Constructors called directly (the add-server form does) check their own prefix.
    void constructorPrefixes() {
        const auto message = [](auto make) {
            try {
                make();
            } catch (const ArgumentError& e) {
                return e.message();
            }
            return QString();
        };
        const QString other = QStringLiteral("socks://h.example:1");
        QCOMPARE(message([&] { VmessURL x(other); }), QStringLiteral("url is invalid"));
        QCOMPARE(message([&] { VlessURL x(other); }), QStringLiteral("url is invalid: protocol mismatch"));
        QCOMPARE(message([&] { TrojanURL x(other); }), QStringLiteral("url is invalid"));
        QCOMPARE(message([&] { ShadowSocksURL x(other); }), QStringLiteral("url is invalid"));
        QCOMPARE(message([&] { WireGuardURL x(other); }), QStringLiteral("url is invalid"));
        QCOMPARE(message([&] { Hysteria2URL x(other); }), QStringLiteral("url is invalid"));
        QCOMPARE(message([&] { SocksURL x(QStringLiteral("vless://a@b:1?x=1")); }),
                 QStringLiteral("url is invalid"));
        // Escaping is done by the constructor as well, for text typed by the user.
        VlessURL typed(QStringLiteral("vless://%1@2001:db8::5:443?type=tcp#a b").arg(kUuid));
        QCOMPARE(typed.address(), QStringLiteral("2001:db8::5"));
        QCOMPARE(typed.remark(), QStringLiteral("a b"));
    }

    void fixIpv6Host_data() {
        QTest::addColumn<QString>("input");
        QTest::addColumn<QString>("expected");
        QTest::newRow("bare with port") << "vless://id@2001:db8::1:443?x=1"
                                        << "vless://id@[2001:db8::1]:443?x=1";
        QTest::newRow("no user part") << "hy2://::1:8443/p"
                                      << "hy2://[::1]:8443/p";
        QTest::newRow("already bracketed") << "vless://id@[::1]:443"
                                           << "vless://id@[::1]:443";
        QTest::newRow("ipv4 untouched") << "vless://id@1.2.3.4:443"
                                        << "vless://id@1.2.3.4:443";
        QTest::newRow("last group taken as port") << "vless://id@2001:db8::1"
                                                  << "vless://id@[2001:db8:]:1";
        QTest::newRow("port out of range") << "vless://id@2001:db8::1:70000"
                                           << "vless://id@2001:db8::1:70000";
        QTest::newRow("trailing colon") << "vless://id@2001:db8::"
                                        << "vless://id@2001:db8::";
        QTest::newRow("no scheme separator") << "2001:db8::1:443"
                                             << "2001:db8::1:443";
        QTest::newRow("at sign in remark") << "trojan://pw@2001:db8::1:443#me@home"
                                           << "trojan://pw@[2001:db8::1]:443#me@home";
        QTest::newRow("at sign in password") << "trojan://p@w@::1:443"
                                             << "trojan://p@w@[::1]:443";
    }
    void fixIpv6Host() {
        QFETCH(QString, input);
        QFETCH(QString, expected);
        QCOMPARE(tarnix::fixIpv6Host(input), expected);
        const QString escaped = escapeLinkCharacters(input + QStringLiteral(" |\"<>"));
        QCOMPARE(escapeLinkCharacters(escaped), escaped);
    }

    void wireGuardLists_data() {
        QTest::addColumn<QString>("reserved");
        QTest::addColumn<QString>("expected"); // "none" when no list
        QTest::newRow("three") << "1,2,3"
                               << "1,2,3";
        QTest::newRow("two") << "1,2"
                             << "none";
        QTest::newRow("clamped and garbage") << "300, -1, x"
                                             << "255,0,0";
        QTest::newRow("empty items dropped") << "1,,2, ,3"
                                             << "1,2,3";
        QTest::newRow("empty") << ""
                               << "none";
        QTest::newRow("four") << "0,0,0,0"
                              << "none";
    }
    void wireGuardLists() {
        QFETCH(QString, reserved);
        QFETCH(QString, expected);
        const auto list = parseWireGuardReserved(reserved);
        QString got = QStringLiteral("none");
        if (list)
            got = QStringLiteral("%1,%2,%3").arg((*list)[0]).arg((*list)[1]).arg((*list)[2]);
        QCOMPARE(got, expected);
    }

    void wireGuardAddresses() {
        QCOMPARE(parseWireGuardAddresses(QStringLiteral(" 10.0.0.9/32 , ,fd00::9/128")),
                 QStringList({QStringLiteral("10.0.0.9/32"), QStringLiteral("fd00::9/128")}));
        QCOMPARE(parseWireGuardAddresses(QStringLiteral(" , ")), QStringList{QStringLiteral("10.0.0.2/32")});
    }

    void logLinesHideSecrets() {
        testkit::LogCapture capture;
        const QString links[] = {
            QStringLiteral("trojan://TopSecretPw@h.example:99999?pbk=SecretSni&password=SecretSni"),
            QStringLiteral("vless://TopSecretPw@h.example:443"),
            QStringLiteral("vmess://TopSecretPw"),
            QStringLiteral("ss://TopSecretPw@h.example"),
            QStringLiteral("TopSecretPw"),
        };
        for (const QString& link : links) {
            try {
                parseShareLink(link);
                QFAIL("must be refused");
            } catch (const ArgumentError&) {
            }
        }
        const QStringList entries = capture.entries();
        QVERIFY(!entries.isEmpty());
        for (const QString& e : entries) {
            QVERIFY2(!e.contains(QLatin1String("TopSecretPw"), Qt::CaseInsensitive), qPrintable(e));
            QVERIFY2(!e.contains(QLatin1String("SecretSni")), qPrintable(e));
        }
        const QString longLink = QStringLiteral("vless://id@h:1?type=tcp#") + QString(5000, u'a');
        QVERIFY(linkForLog(longLink).size() < 200);
        QVERIFY(linkForLog(longLink).contains(QString::number(redactLink(longLink).size())));
    }
};

QTEST_GUILESS_MAIN(TestShareLinkReading)
#include "tst_share_link_url.moc"
