/*
 * Runs share links through shareLinkToFormParams and checks the form values that come back,
 * together with the lines the call logs. The function has three outcomes that the tests keep
 * apart: no value for a scheme it does not support, an empty form for a link that its reader
 * refuses, and a filled form otherwise. Most links come by name from the golden list, and the rest
 * are spelled out beside the values they should give. The golden list is also walked as a whole
 * against the form schemas, so a link added there is checked for key names and value kinds even
 * without a row of its own.
 */
#include "core/app_logger.h"
#include "form_test_values.h"
#include "nodes/share_link_to_form.h"
#include "support/golden_links.h"

#include <QTest>

using namespace tarnix;
using namespace tarnix::testkit;

namespace {

// Returns a copy, so a caller may edit the link in place (the VMESS cases do) without changing the
// shared list. An unknown name aborts the whole run through qFatal, so a mistyped name cannot turn
// into an empty link that looks like a refused one.
QString golden(const char* name) {
    for (const GoldenLink& g : goldenLinks())
        if (qstrcmp(g.name, name) == 0)
            return g.link;
    qFatal("no golden link %s", name);
}

// Puts the type name before the text, because toString() alone gives 443 for both the integer 443
// and the text "443". With the type in front they read "qlonglong 443" and "QString 443" and
// differ. An invalid QVariant has no type name and is shown as "null".
QString describe(const QVariant& v) {
    return QString::fromUtf8(v.typeName() ? v.typeName() : "null") + u' ' + v.toString();
}

} // namespace

// Qt Test pairs readers with readers_data and dispatcher with dispatcher_data by name and runs
// them once per row, so a failed check ends only that row. The slots without a data function loop
// over their links themselves, and there the first failed check ends the loop.
class TestShareLinkToForm : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // Each row names the values that matter, with their kinds (integer, text, boolean), and the keys
    // that must be absent. An empty "expected" with no absent keys means the reader refused the link.
    void readers_data() {
        // The columns must stay in the order in which the row helper streams its values: link,
        // expected, absent.
        QTest::addColumn<QString>("link");
        QTest::addColumn<FormValues>("expected");
        QTest::addColumn<QStringList>("absent");
        const QString vmessId = kUuid;
        auto row = [](const char* name, const QString& link, const FormValues& expected,
                      const char* absent = "") { QTest::newRow(name) << link << expected << keys(absent); };
        // The hopping range stays text because it holds two ports, while the interval is an
        // integer. Bandwidth keys are left out of the form altogether instead of being set to
        // zero.
        row("hysteria2 obfs and port hopping", golden("hysteria2 obfs and port hopping"),
            values({{"address", t("h.example")},
                    {"port", n(443)},
                    {"auth", t("auth@x")},
                    {"remark", t("hy")},
                    {"obfsPassword", t("op+1")},
                    {"portHopping", t("20000-50000")},
                    {"portHoppingInterval", n(30)},
                    {"sni", t("s")},
                    {"alpn", t("h3")},
                    {"insecure", true},
                    {"pinSHA256", t("")}}),
            "bandwidthDown bandwidthUp");
        row("hysteria2 garbage interval and bandwidth", golden("hysteria2 garbage interval and bandwidth"),
            values({{"port", n(8443)},
                    {"portHoppingInterval", n(30)},
                    {"bandwidthDown", n(15)},
                    {"bandwidthUp", n(20)},
                    {"insecure", false},
                    {"sni", t("")}}),
            "obfsPassword");
        row("hysteria2 salamander without password",
            QStringLiteral("hy2://pw@h.example:443?obfs=salamander&peer=p"),
            values({{"obfsPassword", t("")}, {"sni", t("p")}, {"portHoppingInterval", n(30)}}));
        // A bandwidth that is present but not a number becomes 0, while one the link does not
        // mention leaves its key out. So "down=x" gives bandwidthDown 0, and bandwidthUp must be
        // absent.
        row("hysteria2 interval from phop", QStringLiteral("hy2://pw@h.example:443?phop=45&down=x"),
            values({{"portHoppingInterval", n(45)}, {"bandwidthDown", n(0)}}), "bandwidthUp");
        row("hy2 defaults", golden("hy2 defaults"),
            values({{"port", n(443)},
                    {"remark", t("")},
                    {"auth", t("pw")},
                    {"alpn", t("h3")},
                    {"portHopping", t("")}}),
            "obfsPassword bandwidthDown");
        // The class is built from the text as typed: a bare IPv6 host is not bracketed for it.
        // Read as the link reader reads it, with the brackets the host needs.
        row("hy2 bare ipv6", golden("hy2 bare ipv6"),
            values({{"address", t("2001:db8::2")}, {"port", n(8443)}, {"sni", t("a")}}));
        // The expected keys contain slash, plus and equals signs, as base64 keys do. A reader that
        // left them percent-encoded, or turned the plus into a space, would hand the form a
        // different key and fail here.
        row("wireguard encoded keys", golden("wireguard encoded keys"),
            values({{"address", t("2001:db8::1")},
                    {"port", n(51820)},
                    {"secretKey", t("SECRET/key+=")},
                    {"publicKey", t("PUB+key/=")},
                    {"preSharedKey", t("")},
                    {"localAddress", t("10.0.0.2/32,fd00::2/128")},
                    {"mtu", n(1420)},
                    {"reserved", t("1,2,3")},
                    {"remark", t("wg 1")}}));
        row("wireguard defaults", golden("wireguard defaults"),
            values({{"port", n(51820)},
                    {"mtu", n(1280)},
                    {"reserved", t("0,0,0")},
                    {"localAddress", t("10.0.0.2/32")},
                    {"remark", t("none")},
                    {"preSharedKey", t("")}}));
        // The whole text has to be a number: "12a" is not cut down to 12 but gives the default
        // 1280, as if no mtu were there. A "#" with nothing after it still yields the remark
        // "none".
        row("wireguard mtu not a number", QStringLiteral("wireguard://sk@h.example:1?publickey=pk&mtu=12a#"),
            values({{"mtu", n(1280)}, {"remark", t("none")}}));
        // Refused means a form that is present but empty. The row above differs in having a query,
        // and that one is read.
        row("wireguard without query refused", QStringLiteral("wireguard://sk@h.example:51820"),
            FormValues());
        // User name and password are divided at the first colon, so "user:pa:ss" gives "user" and
        // "pa:ss". Dividing at the last one would move part of the password into the name.
        row("socks base64 credentials", golden("socks base64 credentials"),
            values({{"address", t("127.0.0.1")},
                    {"port", n(1080)},
                    {"username", t("user")},
                    {"password", t("pa:ss")},
                    {"remark", t("s")}}));
        row("socks no user part", golden("socks no user part"),
            values({{"username", t("")}, {"password", t("")}, {"remark", t("none")}, {"port", n(1080)}}));
        row("socks password without user", golden("socks password without user"),
            values({{"username", t("")}, {"password", t("")}}));
        // The password holds both separators, a colon and an at sign, and must come out whole.
        // Without a plugin, obfsHost and obfsPath are still written, but pluginMode and mux are
        // not.
        row("ss sip002", golden("ss sip002 padded"),
            values({{"address", t("1.2.3.4")},
                    {"port", n(8388)},
                    {"method", t("aes-256-gcm")},
                    {"password", t("pa:ss@1")},
                    {"remark", t("HK")},
                    {"usePlugin", false},
                    {"obfsHost", t("")},
                    {"obfsPath", t("/")}}),
            "pluginMode mux");
        row("ss v2ray-plugin tls is websocket-https", golden("ss v2ray-plugin tls"),
            values({{"usePlugin", true},
                    {"pluginMode", t("websocket-https")},
                    {"obfsHost", t("w.example")},
                    {"obfsPath", t("/p")},
                    {"mux", n(8)}}));
        // The encoded plugin text reads "v2ray-plugin;host=w". A single arg() call replaces only
        // the lowest-numbered marker, here %1. The %3 in %3B and %3D also counts as a marker, so a
        // second chained arg() would corrupt the plugin text. With no tls option the mode is
        // websocket-http, and with no mux option the key is absent.
        row("ss v2ray-plugin without tls",
            QStringLiteral("ss://%1@h.example:443/?plugin=v2ray-plugin%3Bhost%3Dw")
                .arg(b64(QStringLiteral("a:b"))),
            values({{"usePlugin", true}, {"pluginMode", t("websocket-http")}, {"obfsHost", t("w")}}), "mux");
        row("ss v2ray-plugin quic", golden("ss v2ray-plugin quic"),
            values({{"usePlugin", true},
                    {"pluginMode", t("quic")},
                    {"obfsHost", t("h")},
                    {"obfsPath", t("/")}}));
        // usePlugin stays false for simple-obfs: its host is kept in obfsHost, but there is no
        // pluginMode to go with it.
        row("ss simple-obfs", golden("ss simple-obfs http"),
            values({{"usePlugin", false}, {"obfsHost", t("o.example")}}), "pluginMode");
        row("ss legacy", golden("ss legacy"),
            values({{"address", t("2001:db8::1")},
                    {"method", t("aes-256-gcm")},
                    {"password", t("p@ss")},
                    {"remark", t("日本")},
                    {"usePlugin", false},
                    {"obfsHost", t("")},
                    {"obfsPath", t("/")}}),
            "pluginMode");
        // Only the first colon ends the method. The password has a colon of its own between two
        // base64 keys, and its plus must not become a space.
        row("ss 2022 plain", golden("ss 2022 plain credentials"),
            values({{"method", t("2022-blake3-aes-256-gcm")}, {"password", t("YWJj+ZGVm=:dXNlcg==")}}));
        // The trojan reader writes only the keys that suit the chosen transport and security. A ws
        // link therefore has path and host but no serviceName, and the grpc row below expects the
        // reverse.
        row("trojan encoded password", golden("trojan encoded password"),
            values({{"password", t("pa@ss/w#rd?%")},
                    {"type", t("ws")},
                    {"path", t("/x")},
                    {"host", t("")},
                    {"security", t("tls")},
                    {"sni", t("s")},
                    {"fp", t("chrome")},
                    {"alpn", t("")},
                    {"allowInsecure", false},
                    {"remark", t("r")}}),
            "headerType serviceName pbk");
        row("trojan defaults", golden("trojan defaults"),
            values({{"port", n(443)},
                    {"flow", t("")},
                    {"type", t("tcp")},
                    {"headerType", t("none")},
                    {"host", t("")},
                    {"path", t("")},
                    {"security", t("tls")},
                    {"remark", t("")}}));
        row("trojan sni from peer", golden("trojan sni from peer"), values({{"sni", t("p.example")}}));
        row("trojan grpc", golden("trojan grpc"),
            values({{"serviceName", t("svc")}, {"grpcMode", t("gun")}, {"authority", t("au")}}),
            "path host headerType");
        // Reality brings its own keys (pbk, sid, spx, pqv) and drops allowInsecure and alpn, which
        // the tls rows have.
        row("trojan reality", golden("trojan reality fields"),
            values({{"security", t("reality")},
                    {"sni", t("")},
                    {"pbk", t("K")},
                    {"fp", t("chrome")},
                    {"sid", t("")},
                    {"spx", t("")},
                    {"pqv", t("")},
                    {"flow", t("f")}}),
            "allowInsecure alpn");
        // Two settings with similar names meet here: "security" comes from the link, while
        // quicSecurity is "none" because the link gives no value for it. With security "none" the
        // TLS keys sni and fp are not written.
        row("trojan quic", QStringLiteral("trojan://pw@t.example:443?type=quic&key=k&security=none"),
            values({{"quicSecurity", t("none")},
                    {"key", t("k")},
                    {"headerType", t("none")},
                    {"security", t("none")}}),
            "sni fp");
        // Without brackets the final 1 could be a port or the last group of the address, and the
        // expected outcome is a refusal.
        row("trojan bare ipv6 without port refused", QStringLiteral("trojan://pw@2001:db8::1"), FormValues());
        // Unlike the trojan reader, this one writes keys whatever the transport and security are:
        // a tcp link still gets mode "gun" and xhttpMode, and a reality link still gets
        // allowInsecure.
        row("vless reality", golden("vless reality"),
            values({{"address", t("example.com")},
                    {"port", n(443)},
                    {"id", t(kUuid)},
                    {"remark", t("香港 🇭🇰")},
                    {"encryption", t("none")},
                    {"flow", t("xtls-rprx-vision")},
                    {"type", t("tcp")},
                    {"headerType", t("none")},
                    {"security", t("reality")},
                    {"sni", t("www.microsoft.com")},
                    {"pbk", t("SbVKOEMjK0sIlbwg4akyBg5mL5KZwwB-ed4eEE7YnRc")},
                    {"sid", t("ab12")},
                    {"spx", t("/")},
                    {"pqv", t("")},
                    {"mode", t("gun")},
                    {"xhttpMode", t("")},
                    {"allowInsecure", false}}));
        row("vless upper-case scheme", golden("vless upper-case scheme"),
            values({{"address", t("h.example")}, {"remark", t("none")}}));
        // A security value other than those the form knows, such as xtls, ends up as "none".
        row("vless other security is none", golden("vless security xtls"), values({{"security", t("none")}}));
        // The link has one mode, and the reader copies it to the grpc field and the xhttp field
        // alike, so both read "multi" although the transport is grpc.
        row("vless grpc mode feeds both", golden("vless grpc"),
            values({{"mode", t("multi")},
                    {"xhttpMode", t("multi")},
                    {"serviceName", t("s")},
                    {"authority", t("a")}}));
        row("vless bare ipv6 is bracketed by the class", golden("vless bare ipv6"),
            values({{"address", t("2001:db8::1")}, {"port", n(443)}}));
        // In a VMess form "security" is the cipher and "tls" is the transport security. In the
        // VLESS and Trojan forms "security" means the latter, so the same key cannot be treated
        // alike across protocols.
        row("vmess base64", golden("vmess padded"),
            values({{"address", t("1.2.3.4")},
                    {"port", n(8443)},
                    {"id", t(vmessId)},
                    {"security", t("aes-128-gcm")},
                    {"remark", t("HK ~~~???")},
                    {"net", t("ws")},
                    {"type", t("none")},
                    {"host", t("h.example")},
                    {"path", t("/ws")},
                    {"tls", t("tls")},
                    {"sni", t("s.example")},
                    {"fp", t("chrome")},
                    {"alpn", t("h2,http/1.1")},
                    {"allowInsecure", false},
                    {"xhttpMode", t("")}}),
            "seed serviceName quicSecurity");
        // VMess links have no separate field for the kcp seed. The path value fills both keys, and
        // path keeps it too.
        row("vmess kcp seed is the path", golden("vmess kcp seed"),
            values({{"net", t("kcp")}, {"seed", t("sd")}, {"path", t("sd")}}), "serviceName");
        row("vmess grpc", golden("vmess grpc"),
            values({{"serviceName", t("svc")}, {"mode", t("multi")}, {"authority", t("au")}}), "seed");
        row("vmess quic", golden("vmess quic"),
            values({{"quicSecurity", t("aes-128-gcm")}, {"key", t("k")}}));
        row("vmess defaults", golden("vmess defaults"),
            values({{"port", n(443)},
                    {"security", t("auto")},
                    {"net", t("tcp")},
                    {"type", t("none")},
                    {"tls", t("")},
                    {"fp", t("chrome")},
                    {"remark", t("")},
                    {"host", t("")}}));
        // QUrl lower-cases the host it parses, so the address has to be taken from the link's own
        // text to remain "Host.Example".
        row("vmess standard form", golden("vmess standard form"),
            values({{"address", t("Host.Example")},
                    {"path", t("/a+b c")},
                    {"tls", t("tls")},
                    {"allowInsecure", true},
                    {"remark", t("my node")}}));
        // The scheme alone is changed, five letters for five, and the payload stays valid. The
        // dispatcher ignores case and passes the link on, so the refusal comes from the reader and
        // shows as an empty form, not as no value. The VLESS reader accepts its upper-case scheme.
        row("vmess upper-case scheme refused", golden("vmess padded").replace(0, 5, QStringLiteral("VMESS")),
            FormValues());
    }
    // Checks only the keys a row names: further keys in the form pass unnoticed unless the row
    // lists them as absent.
    void readers() {
        QFETCH(QString, link);
        QFETCH(FormValues, expected);
        QFETCH(QStringList, absent);
        const auto form = shareLinkToFormParams(link);
        // Having no value would mean an unsupported scheme. Rows for refused links also need a
        // value here, an empty form.
        QVERIFY(form.has_value());
        if (expected.isEmpty() && absent.isEmpty()) {
            QVERIFY2(form->isEmpty(), qPrintable(QStringList(form->keys()).join(u',')));
            return;
        }
        for (auto it = expected.cbegin(); it != expected.cend(); ++it) {
            // Tested before the comparison because value() on a key that is not there returns an
            // invalid QVariant, which would be reported as a wrong value.
            QVERIFY2(form->contains(it.key()), qPrintable(QStringLiteral("missing ") + it.key()));
            // Compared as text because QVariant equality converts between number types and would
            // let an int pass for a qlonglong. The key stands on both sides so that a failure
            // names the field.
            QCOMPARE(it.key() + u' ' + describe(form->value(it.key())),
                     it.key() + u' ' + describe(it.value()));
        }
        for (const QString& key : absent)
            QVERIFY2(!form->contains(key), qPrintable(QStringLiteral("must be absent: ") + key));
    }

    // Every key a reader writes is a field of the protocol's form (VMess "seed" and Shadowsocks
    // "mux" included only where the schema has them), and its value kind fits the field.
    void keysBelongToTheSchema() {
        for (const GoldenLink& g : goldenLinks()) {
            const auto form = shareLinkToFormParams(g.link);
            QVERIFY(form);
            // Refused links have no keys to look up.
            if (form->isEmpty())
                continue;
            // Lower-cased because the golden links include an upper-case scheme. Aliases are not
            // mapped here, so the schema lookup receives the scheme as the link spells it.
            QString protocol = g.link.left(g.link.indexOf(QLatin1String("://"))).toLower();
            const FormSchema& schema = protocolFieldDefinitions(protocol);
            for (auto it = form->cbegin(); it != form->cend(); ++it) {
                if (protocol == QLatin1String("ss") &&
                    (it.key() == QLatin1String("mux") || it.key() == QLatin1String("plugin")))
                    continue; // kept for the node, not shown
                if (protocol == QLatin1String("vless") && it.key() == QLatin1String("encryption"))
                    continue; // kept for the writer, not shown
                const FormFieldSpec* spec = schema.field(it.key());
                // A failed check returns from the test, so spec is not dereferenced when the
                // schema has no such field.
                QVERIFY2(spec, qPrintable(QString::fromUtf8(g.name) + u' ' + it.key()));
                // Number fields need a qlonglong and switches a bool; every other field type,
                // whatever its widget, takes text. The match is exact, so a plain int in a number
                // field fails.
                const int kind = spec->effectiveType() == FormFieldType::Number   ? QMetaType::LongLong
                                 : spec->effectiveType() == FormFieldType::Switch ? QMetaType::Bool
                                                                                  : QMetaType::QString;
                QVERIFY2(it.value().typeId() == kind,
                         qPrintable(QString::fromUtf8(g.name) + u' ' + it.key()));
            }
        }
    }

    void dispatcher_data() {
        QTest::addColumn<QString>("link");
        QTest::addColumn<QString>("line");
        // The long name is not an accepted scheme; Shadowsocks links are recognised by "ss".
        QTest::newRow("shadowsocks scheme") << "shadowsocks://YWJj@h:1"
                                            << "不支持的协议类型: shadowsocks";
        // The scheme is logged in lower case, whatever the link used.
        QTest::newRow("http") << "HTTP://h.example:80"
                              << "不支持的协议类型: http";
        // With no scheme to name, the line shows asterisks in place of the input, which might
        // itself be a secret.
        QTest::newRow("no scheme") << "just some text"
                                   << "不支持的协议类型: ***";
        QTest::newRow("empty") << ""
                               << "不支持的协议类型: ***";
    }
    void dispatcher() {
        QFETCH(QString, link);
        QFETCH(QString, line);
        // Must exist before the call under test, since the line is logged during that call.
        const testkit::LogCapture capture;
        QVERIFY(!shareLinkToFormParams(link).has_value());
        QVERIFY2(logged(capture, line), qPrintable(capture.entries().join(u'\n')));
    }

    // A refusal leaves two lines, one naming the VMess parameters and one about the empty result,
    // and both must be there. The form is present but empty, unlike the unsupported schemes in
    // dispatcher, which give no value.
    void emptyResultWarns() {
        const testkit::LogCapture capture;
        const auto form =
            shareLinkToFormParams(golden("vmess padded").replace(0, 5, QStringLiteral("VMESS")));
        QVERIFY(form && form->isEmpty());
        QVERIFY(logged(capture, QStringLiteral("分享链接解析结果为空")));
        QVERIFY(logged(capture, QStringLiteral("解析VMess参数失败")));
    }

    // The logger masks links itself; what only the caller controls is that no value of the form
    // reaches a line in clear, and that a text without a scheme is not logged whole.
    void logsCarryNoSecrets() {
        const testkit::LogCapture capture;
        // Letters and digits only, so percent-encoding leaves it unchanged and one search finds it
        // either way. The socks and ss links carry it in base64, so a match there means a decoded
        // value was logged.
        const QString secret = QStringLiteral("Zq7SecretPw");
        // Readable links are mixed with ones that fail at different points: a port above 65535, a
        // port that is not a number, a bare IPv6 host, a JSON number where the host should be
        // text, and a text with no scheme. One arg() call fills every %1, so the wireguard link
        // carries the secret three times.
        const QStringList links = {
            QStringLiteral("trojan://%1@t.example:443?type=grpc").arg(secret),
            QStringLiteral("trojan://%1@t.example:99999").arg(secret),
            QStringLiteral("hy2://%1@2001:db8::1:443").arg(secret),
            QStringLiteral("socks://%1@h.example:x").arg(b64(QStringLiteral("u:") + secret)),
            QStringLiteral("ss://%1@h.example:1").arg(b64(QStringLiteral("aes-128-gcm:") + secret)),
            QStringLiteral("wireguard://%1@h.example:1?publickey=%1&presharedkey=%1").arg(secret),
            QStringLiteral("vless://%1@h.example:443").arg(secret),
            vmessLink(vmessWith({{"id", secret.toStdString()}, {"host", 5}})),
            secret,
        };
        for (const QString& link : links)
            (void)shareLinkToFormParams(link);
        // Without this the loop below would pass on an empty log and prove nothing.
        QVERIFY(!capture.entries().isEmpty());
        for (const QString& e : capture.entries())
            QVERIFY2(!e.contains(secret), qPrintable(e));
    }
};

// The include after it is needed because the Q_OBJECT class is defined in a .cpp file; without it
// the class's meta-object code would not be linked.
QTEST_GUILESS_MAIN(TestShareLinkToForm)
#include "tst_share_link_to_form.moc"
