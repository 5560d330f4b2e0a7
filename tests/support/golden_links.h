#pragma once
// Share links that the readers must read, shared by the reading tests and the form tests, with the
// helpers that build the vmess ones.
#include <QByteArray>
#include <QString>
#include <nlohmann/json.hpp>
#include <vector>

namespace tarnix::testkit {

inline const QString kUuid = QStringLiteral("b831381d-6324-4d53-ad4f-8cda48b30811");

// ShortPadded: one "=" where two belong, as some link writers cut it.
enum class B64 { Padded, Unpadded, UrlSafe, Wrapped, ShortPadded };

inline QString vmessLink(const nlohmann::ordered_json& share, B64 mode = B64::Padded) {
    const QByteArray json = QByteArray::fromStdString(share.dump());
    QByteArray enc;
    switch (mode) {
    case B64::Padded:
    case B64::Wrapped:
        enc = json.toBase64();
        break;
    case B64::ShortPadded:
        enc = json.toBase64();
        if (enc.endsWith("=="))
            enc.chop(1);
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

inline QString b64(const QString& text, bool pad = true) {
    return QString::fromLatin1(
        text.toUtf8().toBase64(pad ? QByteArray::Base64Encoding : QByteArray::OmitTrailingEquals));
}

inline nlohmann::ordered_json baseVmess() {
    // "~~~" and "???" give "+" and "/" in standard Base64, so the URL-safe row really differs.
    return nlohmann::ordered_json{{"v", "2"},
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

inline nlohmann::ordered_json
vmessWith(std::initializer_list<std::pair<const char*, nlohmann::ordered_json>> changes,
          std::initializer_list<const char*> removed = {}) {
    nlohmann::ordered_json j = baseVmess();
    for (const auto& [k, v] : changes)
        j[k] = v;
    for (const char* k : removed)
        j.erase(k);
    return j;
}

struct GoldenLink {
    const char* name;
    QString link;
};

// Links every reader accepts through parseShareLink, all seven protocols.
inline std::vector<GoldenLink> goldenLinks() {
    const QString chacha = b64(QStringLiteral("chacha20-ietf-poly1305:pw"));
    return {
        {"vmess padded", vmessLink(baseVmess())},
        {"vmess url-safe", vmessLink(baseVmess(), B64::UrlSafe)},
        {"vmess defaults",
         vmessLink(nlohmann::ordered_json{{"add", "a.example"}, {"id", kUuid.toStdString()}})},
        {"vmess grpc",
         vmessLink(vmessWith({{"net", "grpc"}, {"path", "svc"}, {"type", "multi"}, {"host", "au"}}))},
        {"vmess kcp seed", vmessLink(vmessWith({{"net", "kcp"}, {"path", "sd"}}))},
        {"vmess quic", vmessLink(vmessWith({{"net", "quic"}, {"host", "aes-128-gcm"}, {"path", "k"}}))},
        {"vmess xhttp", vmessLink(vmessWith({{"net", "xhttp"}, {"mode", "auto"}, {"extra", "{}"}}))},
        {"vmess tcp http header",
         vmessLink(vmessWith({{"net", "tcp"}, {"type", "http"}, {"host", "h.example"}, {"path", "/p"}}))},
        {"vmess quic header",
         vmessLink(
             vmessWith({{"net", "quic"}, {"type", "srtp"}, {"host", "chacha20-poly1305"}, {"path", "k"}}))},
        {"vmess h2", vmessLink(vmessWith({{"net", "h2"}, {"host", "h.example"}, {"path", "/h2"}}))},
        {"vmess h2 as http", vmessLink(vmessWith({{"net", "http"}, {"host", "h.example"}, {"path", "/h2"}}))},
        {"vmess httpupgrade", vmessLink(vmessWith({{"net", "httpupgrade"}, {"path", "/up"}}, {"tls"}))},
        {"vmess splithttp",
         vmessLink(vmessWith({{"net", "splithttp"}, {"path", "/sp"}, {"mode", "packet-up"}}))},
        {"vmess insecure", vmessLink(vmessWith({{"allowInsecure", true}}))},
        {"vmess standard form",
         QStringLiteral(
             "vmess://%1@Host.Example:8443?type=ws&path=%2Fa%2Bb+c&security=tls&sni=s&headerType=none&"
             "allowInsecure=1#my%20node")
             .arg(kUuid)},
        {"vless reality",
         QStringLiteral(
             "vless://%1@example.com:443?encryption=none&flow=xtls-rprx-vision&security=reality&"
             "sni=www.microsoft.com&fp=chrome&pbk=SbVKOEMjK0sIlbwg4akyBg5mL5KZwwB-ed4eEE7YnRc&sid=ab12&"
             "spx=%2F&type=tcp&headerType=none#%E9%A6%99%E6%B8%AF%20%F0%9F%87%AD%F0%9F%87%B0")
             .arg(kUuid)},
        {"vless upper-case scheme", QStringLiteral("VLESS://%1@h.example:443?type=tcp").arg(kUuid)},
        {"vless bare ipv6", QStringLiteral("vless://%1@2001:db8::1:443?type=tcp").arg(kUuid)},
        {"vless encoded path and plus",
         QStringLiteral("vless://%1@h.example:443?type=ws&path=%2Fws%3Fed%3D2048&host=a+b").arg(kUuid)},
        {"vless xhttp",
         QStringLiteral("vless://%1@h.example:443?type=xhttp&mode=auto&extra=%7B%7D").arg(kUuid)},
        {"vless grpc",
         QStringLiteral("vless://%1@h.example:443?type=grpc&serviceName=s&authority=a&mode=multi")
             .arg(kUuid)},
        {"vless h2",
         QStringLiteral("vless://%1@h.example:443?security=tls&sni=s&type=h2&host=h&path=%2Fp").arg(kUuid)},
        {"vless h2 as http",
         QStringLiteral("vless://%1@h.example:443?security=tls&sni=s&fp=chrome&type=http&host=h&path=%2Fp")
             .arg(kUuid)},
        {"vless tcp http header",
         QStringLiteral("vless://%1@h.example:443?type=tcp&headerType=http&host=h&path=%2Fp").arg(kUuid)},
        {"vless quic header",
         QStringLiteral("vless://%1@h.example:443?type=quic&quicSecurity=aes-128-gcm&key=k&headerType=srtp")
             .arg(kUuid)},
        {"vless httpupgrade",
         QStringLiteral("vless://%1@h.example:443?type=httpupgrade&host=h&path=%2Fu").arg(kUuid)},
        {"vless kcp", QStringLiteral("vless://%1@h.example:443?type=kcp&headerType=srtp&seed=sd").arg(kUuid)},
        {"vless security xtls", QStringLiteral("vless://%1@h.example:443?security=xtls").arg(kUuid)},
        {"trojan encoded password",
         QStringLiteral("trojan://pa%40ss%2Fw%23rd%3F%25@t.example:443?sni=s&type=ws&path=%2Fx#r")},
        {"trojan raw at and slash in password",
         QStringLiteral("trojan://p@ss/w@t.example:8443?type=tcp#a@b")},
        {"trojan defaults", QStringLiteral("trojan://pw@t.example")},
        {"trojan sni from peer", QStringLiteral("trojan://pw@t.example:443?peer=p.example")},
        {"trojan reality fields",
         QStringLiteral("trojan://pw@t.example:443?security=reality&pbk=K&serviceName=g&flow=f")},
        {"trojan grpc", QStringLiteral("trojan://pw@t.example:443?type=grpc&serviceName=svc&authority=au")},
        {"trojan h2", QStringLiteral("trojan://pw@t.example:443?type=h2&host=h&path=%2Fh2&sni=s")},
        {"trojan tcp http header",
         QStringLiteral("trojan://pw@t.example:443?type=tcp&headerType=http&host=h&path=%2Fp&sni=s")},
        {"trojan kcp",
         QStringLiteral("trojan://pw@t.example:443?type=kcp&headerType=wechat-video&seed=sd&sni=s")},
        {"trojan quic header",
         QStringLiteral(
             "trojan://pw@t.example:443?type=quic&quicSecurity=aes-128-gcm&key=k&headerType=srtp")},
        {"trojan httpupgrade", QStringLiteral("trojan://pw@t.example:443?type=httpupgrade&path=%2Fu&host=h")},
        {"trojan xhttp", QStringLiteral("trojan://pw@t.example:443?type=xhttp&path=%2Fx&mode=auto&sni=s")},
        {"trojan bare ipv6", QStringLiteral("trojan://pw@::1:443?type=tcp")},
        {"ss sip002 padded",
         QStringLiteral("ss://%1@1.2.3.4:8388#HK").arg(b64(QStringLiteral("aes-256-gcm:pa:ss@1")))},
        {"ss 2022 plain credentials",
         QStringLiteral("ss://2022-blake3-aes-256-gcm:YWJj%2BZGVm%3D:dXNlcg%3D%3D@h.example:443#x")},
        {"ss 2022 raw plus and slash", QStringLiteral("ss://2022-blake3-aes-128-gcm:a+b/c==@h.example:443")},
        {"ss v2ray-plugin tls",
         QStringLiteral(
             "ss://%1@h.example:443/"
             "?plugin=v2ray-plugin%3Bmode%3Dwebsocket%3Bhost%3Dw.example%3Bpath%3D%2Fp%3Bmux%3D8%3Btls#n")
             .arg(chacha)},
        {"ss v2ray-plugin quic",
         QStringLiteral("ss://%1@h.example:443/?plugin=v2ray-plugin%3Bmode%3Dquic%3Bhost%3Dh").arg(chacha)},
        {"ss simple-obfs http",
         QStringLiteral("ss://%1@h.example:443/?plugin=obfs-local%3Bobfs%3Dhttp%3Bobfs-host%3Do.example")
             .arg(chacha)},
        {"ss legacy", QStringLiteral("ss://%1#%E6%97%A5%E6%9C%AC")
                          .arg(b64(QStringLiteral("AES-256-GCM:p@ss@[2001:db8::1]:8388")))},
        {"socks base64 credentials",
         QStringLiteral("socks://%1@127.0.0.1:1080#s").arg(b64(QStringLiteral("user:pa:ss")))},
        {"socks plain credentials", QStringLiteral("socks://user:pa%40ss@h.example:1081")},
        {"socks password without user",
         QStringLiteral("socks://%1@h.example:1080").arg(b64(QStringLiteral(":pw")))},
        {"socks no user part", QStringLiteral("socks://h.example")},
        {"wireguard encoded keys",
         QStringLiteral(
             "wireguard://SECRET%2Fkey%2B%3D@[2001:db8::1]:51820?publickey=PUB%2Bkey%2F%3D&presharedkey=&"
             "address=10.0.0.2%2F32,fd00::2%2F128&mtu=1420&reserved=1,2,3#wg%201")},
        {"wireguard raw slash and plus",
         QStringLiteral("wireguard://aB+c/d=@h.example:51820?publickey=x+y/z=&presharedkey=p+q=")},
        {"wireguard defaults", QStringLiteral("wireguard://sk@h.example?publickey=pk")},
        {"hysteria2 obfs and port hopping",
         QStringLiteral(
             "hysteria2://auth%40x@h.example:443?obfs=salamander&obfs-password=op%2B1&sni=s&insecure=1&"
             "mport=20000-50000&mportHopInt=30s#hy")},
        {"hysteria2 garbage interval and bandwidth",
         QStringLiteral(
             "hysteria2://pw@h.example:8443?mport=20000-30000&mportHopInt=abc&down=1.5%20Mbps&upmbps=20")},
        {"hy2 defaults", QStringLiteral("hy2://pw@h.example")},
        {"hy2 bare ipv6", QStringLiteral("hy2://pw@2001:db8::2:8443/?sni=a")},
    };
}

} // namespace tarnix::testkit
