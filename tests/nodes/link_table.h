/*
 * Fills the data table of a QTest test with share links, one link to a row. The vless and trojan
 * rows come from crossing a transport table with a security table, the vmess rows from JSON field
 * lists that a lambda completes and encodes, and the other kinds are written out singly. Row names
 * are put together from the table names, so a failure tells which combination broke. The caller
 * has to add the "link" column first.
 */
#pragma once
// Share links of every kind over every transport and security each can carry, with the values that
// writing a configuration out has to escape: rows of a QTest table with the column "link".
#include <QByteArray>
#include <QString>
#include <QTest>

namespace tarnix::testkit {

// A row streams one QString and nothing else, so "link" must be the table's single column. The
// crossed tables alone give 11 transports * 3 securities * 2 kinds = 66 rows.
inline void addLinkOfEveryKindRows() {
    const QString kUuid = QStringLiteral("9b1f4c2a-6e3d-4a8b-b5c7-1d2e3f4a5b6c");
    // Uses the standard alphabet with padding. The text is taken as bytes, so non-ASCII literals
    // go in as the source file encodes them.
    const auto base64 = [](const QByteArray& text) -> QString {
        return QString::fromLatin1(text.toBase64());
    };
    // The opening text stops inside the value of "id"; the UUID and the quote after it close that
    // value. The fields must be a non-empty member list without braces, since a comma precedes
    // them.
    const auto vmess = [&](const QByteArray& fields) -> QString {
        return QStringLiteral("vmess://") + base64(R"({"v":"2","add":"vm.example","port":"443","id":")" +
                                                   kUuid.toLatin1() + "\"," + fields + '}');
    };

    // Both prefixes end in "?", so a row only has to append its query and fragment.
    const QString vl = QStringLiteral("vless://") + kUuid + QStringLiteral("@vl.example:443?");
    const QString tr = QStringLiteral("trojan://secret@tr.example:443?");
    // Values that hold separators are percent-encoded: %2Fws%3Fed%3D2048 stands for /ws?ed=2048,
    // whose own "?" and "=" must not be read as part of the link's query.
    const struct {
        const char* name;
        const char* query;
    } transports[] = {
        {"tcp", "type=tcp"},
        {"tcp_http", "type=tcp&headerType=http&host=h.example&path=%2Fa,%2Fb"},
        {"ws", "type=ws&host=w.example&path=%2Fws%3Fed%3D2048"},
        {"grpc", "type=grpc&serviceName=svc&mode=multi&authority=a.example"},
        {"h2", "type=h2&host=h2.example&path=%2Fh2"},
        {"http", "type=http&host=a.example,b.example&path=%2Fp"},
        {"kcp", "type=kcp&headerType=wechat-video&seed=s33d"},
        {"quic", "type=quic&quicSecurity=aes-128-gcm&key=k3y&headerType=srtp"},
        {"xhttp", "type=xhttp&host=x.example&path=%2Fx&mode=stream-one&"
                  "extra=%7B%22xPaddingBytes%22%3A%22100-1000%22%7D"},
        {"splithttp", "type=splithttp&path=%2Fs"},
        {"httpupgrade", "type=httpupgrade&host=u.example&path=%2Fup"},
    };
    const struct {
        const char* name;
        const char* query;
    } securities[] = {
        {"none", "security=none"},
        {"tls", "security=tls&sni=s.example&alpn=h2,http%2F1.1&fp=firefox&allowInsecure=1"},
        {"reality", "security=reality&sni=r.example&fp=chrome&pbk=PUBKEY&sid=6ba85179&spx=%2F&pqv=PQV"},
    };
    for (const auto& t : transports) {
        for (const auto& s : securities) {
            // The first pair gives "type=tcp&security=none".
            const QString query = QLatin1String(t.query) + QLatin1Char('&') + QLatin1String(s.query);
            QTest::addRow("vless %s %s", t.name, s.name) << vl + query + QStringLiteral("#v");
            QTest::addRow("trojan %s %s", t.name, s.name) << tr + query + QStringLiteral("#t");
        }
    }
    // Reality with neither sni nor fp, so the reader has to cope without them.
    QTest::newRow("vless vision flow") << vl + QStringLiteral("type=tcp&security=reality&pbk=K&sid=ab&"
                                                              "flow=xtls-rprx-vision&encryption=none#r");
    // No query and no fragment: whatever else the outbound needs has to come from defaults.
    QTest::newRow("trojan defaults") << QStringLiteral("trojan://pw@t.example:443");
    // Keys that are present but empty, which a reader could treat differently from missing ones.
    QTest::newRow("trojan empty flow and fp") << tr + QStringLiteral("flow=&fp=&security=tls#t");

    // In vmess links the meaning of a field depends on "net": "path" is a service name for grpc,
    // the seed for kcp and the key for quic, where "host" names the cipher.
    const struct {
        const char* name;
        const char* fields;
    } vmessRows[] = {
        {"tcp", R"("net":"tcp","type":"none","tls":"")"},
        {"tcp http", R"("net":"tcp","type":"http","host":"h.example","path":"/","tls":"")"},
        {"ws tls", R"("net":"ws","host":"w.example","path":"/ws","tls":"tls","sni":"s.example","alpn":"h2")"},
        {"grpc", R"("net":"grpc","type":"multi","path":"svc","tls":"tls","fp":"chrome")"},
        {"h2", R"("net":"h2","host":"h2.example","path":"/h2","tls":"tls")"},
        {"kcp", R"("net":"kcp","type":"dtls","path":"seed","tls":"")"},
        {"quic", R"("net":"quic","type":"wireguard","host":"aes-128-gcm","path":"key","tls":"")"},
        {"xhttp", R"("net":"xhttp","host":"x.example","path":"/x","type":"auto","tls":"tls")"},
        {"httpupgrade",
         R"("net":"httpupgrade","host":"u.example","path":"/up","tls":"","scy":"aes-128-gcm")"},
        {"unicode and escapes",
         R"("ps":"节点 \"一\" 🚀","net":"ws","host":"w.example","path":"/p\"q\\r\tz/ü","tls":"")"},
    };
    // Raw strings pass their backslashes on to JSON. The path in the last row therefore decodes to
    // /p, a quote, q, a backslash, r, a tab, z and /ü.
    for (const auto& v : vmessRows)
        QTest::addRow("vmess %s", v.name) << vmess(v.fields);

    // The part before the "@" has 19 characters, so this is Base64 without its padding.
    QTest::newRow("ss plain") << QStringLiteral("ss://YWVzLTEyOC1nY206cHc@ss.example:8388#s");
    // The password is itself Base64 text ending in "==", wrapped in a second layer.
    QTest::newRow("ss 2022 password") << QStringLiteral("ss://") +
                                             base64("2022-blake3-aes-128-gcm:a2V5a2V5a2V5a2V5a2V5aw==") +
                                             QStringLiteral("@ss.example:8388#s");
    // %3B and %3D keep the plugin's own ";" and "=" inside one query value:
    // v2ray-plugin;mode=websocket;host=w.example;path=/ws;mux=8.
    QTest::newRow("ss v2ray plugin ws mux")
        << QStringLiteral("ss://YWVzLTEyOC1nY206cHc@ss.example:8388?plugin=v2ray-plugin%3Bmode%3Dwebsocket%3B"
                          "host%3Dw.example%3Bpath%3D%2Fws%3Bmux%3D8#s");
    QTest::newRow("ss v2ray plugin quic") << QStringLiteral(
        "ss://YWVzLTEyOC1nY206cHc@ss.example:8388?plugin=v2ray-plugin%3Bmode%3Dquic%3Bhost%3Dq.example#s");
    QTest::newRow("ss obfs http") << QStringLiteral(
        "ss://YWVzLTEyOC1nY206cHc@ss.example:8388?plugin=obfs-local%3Bobfs%3Dhttp%3Bobfs-host%3Dh.example#s");
    QTest::newRow("ss unicode password") << QStringLiteral("ss://") +
                                                base64("chacha20-ietf-poly1305:密码\"\\") +
                                                QStringLiteral("@ss.example:8388#%E8%8A%82%E7%82%B9");

    QTest::newRow("socks no user") << QStringLiteral("socks://127.0.0.1:1080#s");
    QTest::newRow("socks user") << QStringLiteral("socks://") + base64("user:pa\"ss") +
                                       QStringLiteral("@so.example:1080#s");
    // The encoded part holds no colon, so there is a user but no password.
    QTest::newRow("socks user without password")
        << QStringLiteral("socks://") + base64("user") + QStringLiteral("@so.example:1080");

    // The link carries a plain port, 8443, next to a port range and a hop interval with a unit.
    QTest::newRow("hysteria2 hop obfs")
        << QStringLiteral("hysteria2://auth-pass@hy.example:8443?sni=s.example&insecure=1&obfs=salamander&"
                          "obfs-password=ob&mport=20000-50000&mportHopInt=45s&alpn=h3,h2#h");
    // Short scheme, no port and no query.
    QTest::newRow("hy2 defaults") << QStringLiteral("hy2://auth-pass@1.2.3.4#h");
    QTest::newRow("hy2 unicode auth") << QStringLiteral("hy2://%E5%AF%86%22%5C@hy.example:443?peer=p.example#"
                                                        "%F0%9F%9A%80");

    // The reserved list mixes a number too big for a byte, a negative one and a word. The address
    // is IPv6 in brackets, and the "=" of the keys is written as %3D.
    QTest::newRow("wireguard ipv6 reserved psk") << QStringLiteral(
        "wireguard://c2VjcmV0S2V5QUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUE%3D@[::1]:51820?"
        "publickey=cHVibGljS2V5QUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUE%3D&address=10.0.0.2/32,fd00::2/128&"
        "reserved=300,-5,x&mtu=1420&presharedkey=cHNr#w");
    QTest::newRow("wireguard defaults") << QStringLiteral("wireguard://c2VjcmV0@wg.example?publickey=cHVi#w");

    // Remarks stay out of the outbound, yet a link named in any script must still come out the same.
    QTest::newRow("vless unicode remark")
        << vl + QStringLiteral("type=ws&path=%2F%E8%B7%AF%E5%BE%84#"
                               "%E6%97%A5%E6%9C%AC%20%F0%9F%87%AF%F0%9F%87%B5");
    // After decoding, the password holds a quote, a backslash and the control character 01, and
    // the path a line feed and a tab. JSON has to escape these.
    QTest::newRow("trojan escapes in values") << QStringLiteral(
        "trojan://p%22w%5C%01@tr.example:443?type=ws&host=h.example&path=%2F%22%5C%0A%09#t");
}

} // namespace tarnix::testkit
