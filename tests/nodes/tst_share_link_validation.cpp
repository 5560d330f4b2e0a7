/*
 * Tests the rules that a parsed share link must meet, along with the helpers for refusal reasons,
 * protocol names, domain addresses and UUIDs. Qt Test calls a slot ending in _data first, then
 * runs the slot of the same name once per row. In the main table each link goes through
 * parseShareLink, and the result goes to validateShareLink for the full error list,
 * quickValidateShareLink for a yes or no, and refusalReasonOf for a reason code. Error texts are
 * matched word for word and in order, so rewording a message or moving a check breaks rows here.
 * The rows share one constant UUID and no changing state.
 */
#include "nodes/share_link_url.h"
#include "nodes/share_link_validation.h"

#include <QTest>

using namespace tarnix;

namespace {

// Lower case with hyphens is the base form; rows derive their variants from it with toUpper,
// remove and replace, so they differ from a valid UUID in one respect only.
const QString kUuid = QStringLiteral("b831381d-6324-4d53-ad4f-8cda48b30811");

// Builds a link whose whole body is base64 of the JSON. The text goes through UTF-8 first because
// base64 works on bytes, and its output is plain ASCII, so fromLatin1 loses nothing.
QString vmessLink(const QString& json) {
    return QStringLiteral("vmess://") + QString::fromLatin1(json.toUtf8().toBase64());
}

} // namespace

class TestShareLinkValidation : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void rules_data() {
        QTest::addColumn<QString>("link");
        QTest::addColumn<QStringList>("errors");
        // Not the same as "errors is empty": the quick check answers true for links whose only
        // problems concern Reality, flow, gRPC or XHTTP extra, and false for a bad address, port
        // or credential.
        QTest::addColumn<bool>("quick");
        const QString u = kUuid;
        // An empty errors list marks a link that the full check accepts. The list is compared as a
        // whole, so a row also fails when an extra error turns up.
        auto add = [](const char* name, const QString& link, QStringList errors, bool quick) {
            QTest::newRow(name) << link << errors << quick;
        };
        add("vless valid", QStringLiteral("vless://%1@h.example:443?type=tcp&security=tls").arg(u), {}, true);
        // The readers that check addresses themselves never get here; these do not.
        add("empty address reports only that", QStringLiteral("hy2://:443"),
            {QStringLiteral("Address cannot be empty")}, false);
        // Port 0 and both missing keys would each be an error of their own, yet only the address
        // is reported: an empty address ends the check.
        add("wireguard empty address", QStringLiteral("wireguard://@:0?mtu=1"),
            {QStringLiteral("Address cannot be empty")}, false);
        // Two independent faults in one link show that checking goes on after the first, with the
        // UUID reported before the encryption. An encryption that is present but blank is an
        // error, while the other rows leave it out without complaint.
        add("vless bad uuid and encryption",
            QStringLiteral("vless://1234@h.example:443?type=tcp&encryption="),
            {QStringLiteral("VLESS UUID must be a valid GUID format"),
             QStringLiteral("VLESS encryption cannot be empty, use \"none\" to disable")},
            false);
        add("vless upper-case uuid", QStringLiteral("vless://%1@h.example:443?type=tcp").arg(u.toUpper()), {},
            true);
        add("vless uuid without hyphens",
            QStringLiteral("vless://%1@h.example:443?type=tcp").arg(QString(u).remove(u'-')),
            {QStringLiteral("VLESS UUID must be a valid GUID format")}, false);
        // An IP address cannot stand in for the missing SNI, so both Reality errors appear. The
        // quick check still passes, since the address, port and UUID are fine.
        add("reality on ip without pbk and sni",
            QStringLiteral("vless://%1@1.2.3.4:443?security=reality").arg(u),
            {QStringLiteral("Reality security requires a valid PublicKey (pbk)"),
             QStringLiteral("Reality security requires an SNI or a domain address")},
            true);
        // The same fault as above but with a domain as the address: example.com serves in place of
        // the SNI, which leaves only the key error.
        add("reality on domain without pbk",
            QStringLiteral("vless://%1@example.com:443?security=reality").arg(u),
            {QStringLiteral("Reality security requires a valid PublicKey (pbk)")}, true);
        add("reality complete",
            QStringLiteral("vless://%1@1.2.3.4:443?security=reality&pbk=K&sni=s.example").arg(u), {}, true);
        // TLS is on, so only the transport rule fires. The link names no encryption and is treated
        // as encryption=none, and the message ends with the network in use.
        add("vision over ws",
            QStringLiteral("vless://%1@h.example:443?security=tls&flow=xtls-rprx-vision&type=ws").arg(u),
            {QStringLiteral(
                "Flow \"xtls-rprx-vision\" with encryption=none requires TCP transport, current: ws")},
            true);
        add("vision without tls",
            QStringLiteral("vless://%1@h.example:443?security=none&flow=xtls-rprx-vision").arg(u),
            {QStringLiteral("Flow \"xtls-rprx-vision\" requires TLS or Reality security")}, true);
        // Neither security nor TCP is there, so both flow rules fire, the security one first. That
        // order matters because the first error decides the refusal reason.
        add("vision without tls over grpc",
            QStringLiteral("vless://%1@h.example:443?flow=xtls-rprx-vision&type=grpc&serviceName=g").arg(u),
            {QStringLiteral("Flow \"xtls-rprx-vision\" requires TLS or Reality security"),
             QStringLiteral(
                 "Flow \"xtls-rprx-vision\" with encryption=none requires TCP transport, current: grpc")},
            true);
        // The TCP requirement holds only with encryption=none; with mlkem the same flow over ws is
        // accepted.
        add("vision with other encryption over ws",
            QStringLiteral(
                "vless://%1@h.example:443?security=tls&flow=xtls-rprx-vision&type=ws&encryption=mlkem")
                .arg(u),
            {}, true);
        // This link has no TLS and runs over ws, which would break both flow rules if they applied
        // to flows other than xtls-rprx-vision.
        add("non-vision flow ignored",
            QStringLiteral("vless://%1@h.example:443?flow=xtls-rprx-direct&type=ws").arg(u), {}, true);
        // No security is named, yet there is no TLS error, unlike the VLESS row without security.
        // Only the transport rule fires, with Trojan's own wording.
        add("trojan vision default security over grpc",
            QStringLiteral("trojan://pw@h.example:443?flow=xtls-rprx-vision&type=grpc&serviceName=g"),
            {QStringLiteral("Flow \"xtls-rprx-vision\" requires TCP transport for Trojan, current: grpc")},
            true);
        add("trojan vision over tcp", QStringLiteral("trojan://pw@h.example:443?flow=xtls-rprx-vision"), {},
            true);
        add("trojan empty password", QStringLiteral("trojan://@h.example:443"),
            {QStringLiteral("Trojan password cannot be empty")}, false);
        // The address is an IP and there is no sni parameter, so the link passes only because peer
        // is taken as the SNI.
        add("trojan reality sni from peer",
            QStringLiteral("trojan://pw@1.2.3.4:443?security=reality&pbk=K&peer=p.example"), {}, true);
        add("trojan grpc without service", QStringLiteral("trojan://pw@h.example:443?type=grpc"),
            {QStringLiteral("gRPC transport requires a Service Name")}, true);
        // The extra decodes to {a:1}, which is not JSON because the key has no quotes.
        add("trojan xhttp bad extra",
            QStringLiteral("trojan://pw@h.example:443?type=xhttp&extra=%7Ba%3A1%7D"),
            {QStringLiteral("XHTTP Extra must be valid JSON")}, true);
        add("vmess grpc without service",
            vmessLink(
                QStringLiteral("{\"add\":\"h.example\",\"port\":443,\"id\":\"%1\",\"net\":\"grpc\"}").arg(u)),
            {QStringLiteral("gRPC transport requires a Service Name")}, true);
        add("vmess bad uuid", vmessLink(QStringLiteral("{\"add\":\"h.example\",\"port\":443,\"id\":\"x\"}")),
            {QStringLiteral("VMess UUID must be a valid GUID format")}, false);
        // An IP address with no key and no SNI would raise both Reality errors in a VLESS link.
        // Here the value in the tls field does not switch those rules on.
        add("vmess tls reality is no reality",
            vmessLink(QStringLiteral("{\"add\":\"1.2.3.4\",\"port\":443,\"id\":\"%1\",\"tls\":\"reality\"}")
                          .arg(u)),
            {}, true);
        add("xhttp valid extra",
            QStringLiteral("vless://%1@h.example:443?type=xhttp&extra=%7B%22a%22%3A1%7D").arg(u), {}, true);
        add("xhttp extra not json",
            QStringLiteral("vless://%1@h.example:443?type=xhttp&extra=%7Ba%3A1%7D").arg(u),
            {QStringLiteral("XHTTP Extra must be valid JSON")}, true);
        // Reading the link removes one layer of encoding, turning %257B%257D into %7B%7D. The rule
        // tests that text as it stands; a second decoding would give {} and wrongly let it pass.
        add("splithttp extra percent-encoded is not decoded first",
            QStringLiteral("vless://%1@h.example:443?type=splithttp&extra=%257B%257D").arg(u),
            {QStringLiteral("XHTTP Extra must be valid JSON")}, true);
        // A blank extra counts as not set, although an empty string is not valid JSON.
        add("xhttp empty extra", QStringLiteral("vless://%1@h.example:443?type=xhttp&extra=").arg(u), {},
            true);
        add("wireguard without publickey", QStringLiteral("wireguard://sk@h.example:51820?mtu=1280"),
            {QStringLiteral("WireGuard Peer Public Key is missing")}, false);
        // With no user part before the host there is no private key, and the blank publickey
        // counts as missing, so both errors come in this order.
        add("wireguard without keys", QStringLiteral("wireguard://h.example:51820?publickey="),
            {QStringLiteral("WireGuard Private Key (Secret Key) cannot be empty"),
             QStringLiteral("WireGuard Peer Public Key is missing")},
            false);
        add("wireguard valid", QStringLiteral("wireguard://sk@h.example:51820?publickey=pk"), {}, true);
        add("wireguard port 0", QStringLiteral("wireguard://sk@h.example:0?publickey=pk"),
            {QStringLiteral("Port must be 1-65535, got: 0")}, false);
        add("hysteria2 without auth", QStringLiteral("hy2://h.example:443"),
            {QStringLiteral("Hysteria2 auth password cannot be empty")}, false);
        add("hysteria2 empty host", QStringLiteral("hy2://pw@:443"),
            {QStringLiteral("Address cannot be empty")}, false);
        // The link names no port and still raises no port error.
        add("hysteria2 valid", QStringLiteral("hysteria2://pw@h.example"), {}, true);
        // In this form the whole of method:password@host:port is base64. The colon with nothing
        // after it gives an empty password, while the method and address stay valid.
        add("ss legacy empty password",
            QStringLiteral("ss://") +
                QString::fromLatin1(QByteArrayLiteral("aes-128-gcm:@h.example:8388").toBase64()),
            {QStringLiteral("Shadowsocks password cannot be empty")}, false);
        add("ss valid", QStringLiteral("ss://aes-128-gcm:pw@h.example:8388"), {}, true);
        add("socks has no field rules", QStringLiteral("socks://h.example:1080"), {}, true);
        add("socks port 0", QStringLiteral("socks://h.example:0"),
            {QStringLiteral("Port must be 1-65535, got: 0")}, false);
        // One past the upper limit. The number has to survive reading unchanged: cut to 16 bits,
        // 65536 would become 0 and the message would name the wrong port.
        add("socks port 65536", QStringLiteral("socks://h.example:65536"),
            {QStringLiteral("Port must be 1-65535, got: 65536")}, false);
        add("socks empty host", QStringLiteral("socks://:1080"), {QStringLiteral("Address cannot be empty")},
            false);
    }
    void rules() {
        QFETCH(QString, link);
        QFETCH(QStringList, errors);
        QFETCH(bool, quick);
        const auto parsed = parseShareLink(link);
        // Compares complete lists, so the number, wording and order of the errors all count.
        QCOMPARE(validateShareLink(*parsed), errors);
        QCOMPARE(quickValidateShareLink(*parsed), quick);
        // Every problem the rules name has a reason the pages can show in the user's language.
        for (const QString& e : errors)
            QVERIFY2(refusalReasonOf(e) != QLatin1String("invalid_link"), qPrintable(e));
        // The overload for a parsed link gives the reason of its first error. A link without
        // errors gets the fallback invalid_link, so that code alone does not prove that a rule was
        // broken.
        QCOMPARE(refusalReasonOf(*parsed),
                 errors.isEmpty() ? QStringLiteral("invalid_link") : refusalReasonOf(errors.first()));
    }

    void refusalReasons_data() {
        QTest::addColumn<QString>("message");
        QTest::addColumn<QString>("reason");
        QTest::newRow("port") << "Port must be 1-65535, got: 0"
                              << "port_range";
        // The prefix in front of the message shows that the port text must be recognised inside a
        // longer string, not only at its start.
        QTest::newRow("port, as a reader refuses it")
            << "Invalid argument(s): Port must be 1-65535, got: 99999"
            << "port_range";
        QTest::newRow("uuid") << "VMess UUID must be a valid GUID format"
                              << "invalid_uuid";
        QTest::newRow("flow") << "Flow \"xtls-rprx-vision\" requires TLS or Reality security"
                              << "flow_mismatch";
        QTest::newRow("grpc") << "gRPC transport requires a Service Name"
                              << "transport_incomplete";
        QTest::newRow("unsupported") << "Xray does not support tuic protocol"
                                     << "unsupported_protocol";
        // Text that matches no known message falls back to invalid_link instead of an empty
        // reason.
        QTest::newRow("any other text") << "url is invalid"
                                        << "invalid_link";
    }
    void refusalReasons() {
        QFETCH(QString, message);
        QFETCH(QString, reason);
        QCOMPARE(refusalReasonOf(message), reason);
    }

    // Names are the canonical ones, not the scheme in the link: hy2 gives hysteria2 and ss gives
    // shadowsocks. isSupportedProtocol must accept the short alias too.
    void protocolNames() {
        QCOMPARE(parseShareLink(QStringLiteral("socks://h:1"))->protocolName(), QStringLiteral("socks"));
        QCOMPARE(parseShareLink(QStringLiteral("hy2://a@h:1"))->protocolName(), QStringLiteral("hysteria2"));
        QCOMPARE(parseShareLink(QStringLiteral("ss://a:b@h:1"))->protocolName(),
                 QStringLiteral("shadowsocks"));
        QVERIFY(isSupportedProtocol(QStringLiteral("hy2")));
        QVERIFY(!isSupportedProtocol(QStringLiteral("tuic")));
    }

    void domainAddress_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("domain");
        QTest::newRow("ipv4") << "10.0.0.1" << false;
        // Numbers above 255 do not make this a domain, even though it is no valid IPv4 address.
        QTest::newRow("ipv4 pattern without range") << "999.1.1.1" << false;
        QTest::newRow("ipv6 loopback") << "::1" << false;
        QTest::newRow("ipv6 hex only") << "fe80::abcd" << false;
        QTest::newRow("single label") << "localhost" << false;
        QTest::newRow("domain") << "a.example" << true;
        // All the letters are hex digits, as in an IPv6 address, so a test on characters alone
        // would get this wrong; without a colon it is a domain.
        QTest::newRow("hex letters but no colon") << "ab.cd" << true;
        // Together with the next row this fixes the last label: a digit in it or a length of one
        // letter is refused, while the two letters of ab.cd are enough.
        QTest::newRow("numeric tld") << "a.b1" << false;
        QTest::newRow("one-letter tld") << "a.b" << false;
        QTest::newRow("dashes") << "my-cdn.example.com" << true;
        QTest::newRow("underscore") << "a_b.example" << false;
        QTest::newRow("leading dot only") << ".com" << false;
        QTest::newRow("unicode") << "例子.测试" << false;
        QTest::newRow("empty") << "" << false;
    }
    void domainAddress() {
        QFETCH(QString, text);
        QFETCH(bool, domain);
        QCOMPARE(isDomainAddress(text), domain);
    }

    void uuid_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("valid");
        QTest::newRow("lower") << kUuid << true;
        QTest::newRow("upper") << kUuid.toUpper() << true;
        QTest::newRow("no hyphens") << QString(kUuid).remove(u'-') << false;
        QTest::newRow("braces") << (QStringLiteral("{") + kUuid + QStringLiteral("}")) << false;
        // Swaps only the first character for g, so the length and hyphens stay right and the hex
        // check alone must refuse it.
        QTest::newRow("non-hex") << QString(kUuid).replace(0, 1, QStringLiteral("g")) << false;
        // In many regular expression engines a closing $ also matches just before a final line
        // feed, so a pattern anchored that way would accept this text.
        QTest::newRow("trailing line feed") << (kUuid + QStringLiteral("\n")) << false;
        QTest::newRow("empty") << "" << false;
    }
    void uuid() {
        QFETCH(QString, text);
        QFETCH(bool, valid);
        QCOMPARE(isValidUuid(std::optional<QString>(text)), valid);
        // A missing value is a separate case from the empty string in the table, and it must be
        // invalid as well.
        QVERIFY(!isValidUuid(std::optional<QString>()));
    }
};

QTEST_GUILESS_MAIN(TestShareLinkValidation)
#include "tst_share_link_validation.moc"
