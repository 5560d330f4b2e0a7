/*
 * Checks a parsed share link against rules for its protocol, security and transport, and turns the
 * findings into English messages or short reason codes. validateShareLink stops at a bad address
 * or port; past those it gathers the messages of validateFields, validateReality and
 * validateTransport in that order. refusalReasonOf maps a message to a code by its opening words,
 * so message texts and its table must change together. quickValidateShareLink is a separate
 * yes-or-no test with fewer rules. Nothing here alters the link, and the casts rely on kind()
 * matching the object's real class.
 */
#include "nodes/share_link_validation.h"

#include <nlohmann/json.hpp>

namespace tarnix {

namespace {

// Plain ASCII range test; QChar::isDigit would also accept decimal digits of other scripts.
bool isAsciiDigit(QChar c) {
    return c >= u'0' && c <= u'9';
}
bool isAsciiLetter(QChar c) {
    return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z');
}
bool isHexDigit(QChar c) {
    return isAsciiDigit(c) || (c >= u'a' && c <= u'f') || (c >= u'A' && c <= u'F');
}

// Four dot-separated groups of one to three digits (no range check, as the pattern has none).
bool matchesIpv4Pattern(QStringView s) {
    int groups = 0;
    int digits = 0;
    for (const QChar c : s) {
        if (isAsciiDigit(c)) {
            if (++digits > 3)
                return false;
        } else if (c == u'.') {
            // An empty group, as in "1..2.3", fails here, and so does a fourth dot.
            if (digits == 0 || ++groups > 3)
                return false;
            digits = 0;
        } else {
            return false;
        }
    }
    // The digits test rejects a trailing dot: "1.2.3." has three dots but an empty last group.
    return groups == 3 && digits > 0;
}

// Tests the character set only, not the structure: "cafe" passes as well as "fe80::1", so the
// caller also asks for a colon.
bool matchesIpv6Characters(QStringView s) {
    if (s.isEmpty())
        return false;
    for (const QChar c : s) {
        if (!isHexDigit(c) && c != u':')
            return false;
    }
    return true;
}

bool matchesDomainPattern(QStringView s) {
    for (const QChar c : s) {
        if (!isAsciiLetter(c) && !isAsciiDigit(c) && c != u'.' && c != u'-')
            return false;
    }
    // The last label needs at least two characters and something before its dot. For "a.io" dot is
    // 1 and 4 - 1 - 1 = 2, which passes; "a.b" leaves 1 and fails. Text without a dot gives -1 and
    // fails too.
    const qsizetype dot = s.lastIndexOf(u'.');
    if (dot < 1 || s.size() - dot - 1 < 2)
        return false;
    // The last label must be letters only, so a name ending in a label with a digit or hyphen is
    // not taken as a domain.
    for (const QChar c : s.mid(dot + 1)) {
        if (!isAsciiLetter(c))
            return false;
    }
    return true;
}

// Treats an absent value and an empty one alike, as not set.
bool isSetText(const std::optional<QString>& v) {
    return v && !v->isEmpty();
}

// The opening word and quote are what refusalReasonOf matches for "flow_mismatch".
QString flowText(const QString& flow) {
    return QStringLiteral("Flow \"") + flow + QLatin1Char('"');
}

} // namespace

bool isDomainAddress(QStringView text) {
    if (text.isEmpty() || matchesIpv4Pattern(text))
        return false;
    if (matchesIpv6Characters(text) && text.contains(u':'))
        return false;
    return matchesDomainPattern(text);
}

// Accepts the 8-4-4-4-12 layout in either letter case, without braces. Version and variant digits
// are not examined.
bool isValidUuid(QStringView s) {
    if (s.size() != 36)
        return false;
    for (qsizetype i = 0; i < 36; ++i) {
        const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash ? s[i] != u'-' : !isHexDigit(s[i]))
            return false;
    }
    return true;
}

bool isValidUuid(const std::optional<QString>& text) {
    // The explicit QStringView selects the overload above; a bare QString would convert equally
    // well to either parameter type.
    return text && !text->isEmpty() && isValidUuid(QStringView(*text));
}

// The comparison is exact and case-sensitive, so names must arrive in lower case.
bool isSupportedProtocol(const QString& name) {
    for (const char* p :
         {"vmess", "vless", "shadowsocks", "trojan", "hysteria2", "hy2", "wireguard", "socks", "http"}) {
        if (name == QLatin1String(p))
            return true;
    }
    return false;
}

QStringList validateFields(const ShareLinkUrl& link) {
    QStringList errors;
    // There is no default branch, so compilers that warn about unhandled enum values can point out
    // a new LinkKind here.
    switch (link.kind()) {
    case LinkKind::Hysteria2:
        if (static_cast<const Hysteria2URL&>(link).auth().isEmpty())
            errors << QStringLiteral("Hysteria2 auth password cannot be empty");
        break;
    case LinkKind::WireGuard: {
        const auto& wg = static_cast<const WireGuardURL&>(link);
        if (wg.secretKey().isEmpty())
            errors << QStringLiteral("WireGuard Private Key (Secret Key) cannot be empty");
        // Looks at the query parameter itself rather than publicKey(), so an absent and an empty
        // parameter both count as missing.
        if (!isSetText(wg.query().value(u"publickey")))
            errors << QStringLiteral("WireGuard Peer Public Key is missing");
        break;
    }
    case LinkKind::Trojan:
        if (static_cast<const TrojanURL&>(link).password().isEmpty())
            errors << QStringLiteral("Trojan password cannot be empty");
        break;
    case LinkKind::ShadowSocks: {
        const auto& ss = static_cast<const ShadowSocksURL&>(link);
        if (ss.password().isEmpty())
            errors << QStringLiteral("Shadowsocks password cannot be empty");
        if (ss.method().isEmpty())
            errors << QStringLiteral("Shadowsocks encryption method cannot be empty");
        break;
    }
    case LinkKind::Vless: {
        const auto& v = static_cast<const VlessURL&>(link);
        if (!isValidUuid(QStringView(v.id())))
            errors << QStringLiteral("VLESS UUID must be a valid GUID format");
        if (v.encryption().isEmpty())
            errors << QStringLiteral("VLESS encryption cannot be empty, use \"none\" to disable");
        break;
    }
    case LinkKind::Vmess:
        if (!isValidUuid(QStringView(static_cast<const VmessURL&>(link).id())))
            errors << QStringLiteral("VMess UUID must be a valid GUID format");
        break;
    // User and password are optional for Socks, so there is nothing to require.
    case LinkKind::Socks:
        break;
    }
    return errors;
}

QStringList validateReality(const ShareLinkUrl& link, const QString& protocolName) {
    QStringList errors;
    const QString security = link.security();
    // Kinds not handled in the switch leave these unset. VMess fills no flow, which keeps it out
    // of the flow rules further down.
    std::optional<QString> flow, sni, pbk;
    switch (link.kind()) {
    case LinkKind::Vless: {
        const auto& v = static_cast<const VlessURL&>(link);
        flow = v.flow();
        sni = v.stream().sni;
        pbk = v.pbk();
        break;
    }
    case LinkKind::Trojan: {
        const auto& t = static_cast<const TrojanURL&>(link);
        flow = t.flow();
        sni = t.sni();
        pbk = t.pbk();
        break;
    }
    case LinkKind::Vmess: {
        const auto& m = static_cast<const VmessURL&>(link);
        sni = m.stream().sni;
        pbk = m.pbk();
        break;
    }
    default:
        break;
    }
    if (security == QLatin1String("reality")) {
        if (protocolName != QLatin1String("vmess") && protocolName != QLatin1String("vless") &&
            protocolName != QLatin1String("trojan"))
            return {protocolName + QStringLiteral(" protocol does not support Reality security")};
        if (!isSetText(pbk))
            errors << QStringLiteral("Reality security requires a valid PublicKey (pbk)");
        if (!isSetText(sni) && !isDomainAddress(link.address()))
            errors << QStringLiteral("Reality security requires an SNI or a domain address");
    }
    // Matches any flow containing "vision", suffixed variants included. Links with another flow or
    // none are finished here, with whatever Reality errors they have.
    if (!flow || !flow->contains(QLatin1String("vision")))
        return errors;
    if (security != QLatin1String("tls") && security != QLatin1String("reality"))
        errors << flowText(*flow) + QStringLiteral(" requires TLS or Reality security");
    if (link.kind() == LinkKind::Vless) {
        const auto& v = static_cast<const VlessURL&>(link);
        // Only encryption "none" ties a VLESS vision flow to TCP; with any other value the
        // transport is not restricted here.
        if (v.encryption() == QLatin1String("none") && v.network() != QLatin1String("tcp"))
            errors << flowText(*flow) +
                          QStringLiteral(" with encryption=none requires TCP transport, current: ") +
                          v.network();
    }
    // Trojan has no encryption field to loosen the rule, so a vision flow needs TCP in every case.
    if (link.kind() == LinkKind::Trojan && link.network() != QLatin1String("tcp"))
        errors << flowText(*flow) + QStringLiteral(" requires TCP transport for Trojan, current: ") +
                      link.network();
    return errors;
}

QStringList validateTransport(const ShareLinkUrl& link) {
    std::optional<QString> extra, serviceName;
    switch (link.kind()) {
    case LinkKind::Vless: {
        const auto& v = static_cast<const VlessURL&>(link);
        extra = v.stream().xhttpExtra;
        serviceName = v.stream().serviceName;
        break;
    }
    case LinkKind::Vmess: {
        const auto& m = static_cast<const VmessURL&>(link);
        extra = m.stream().xhttpExtra;
        serviceName = m.stream().serviceName;
        break;
    }
    case LinkKind::Trojan: {
        const auto& t = static_cast<const TrojanURL&>(link);
        extra = t.query().value(u"extra");
        serviceName = t.serviceName();
        break;
    }
    default:
        break;
    }
    QStringList errors;
    const QString network = link.network();
    if (network == QLatin1String("xhttp") || network == QLatin1String("splithttp")) {
        // accept() reports bad JSON as false instead of throwing. A missing or empty extra is
        // fine, and any JSON value passes, not just an object.
        if (isSetText(extra) && !nlohmann::json::accept(extra->toStdString()))
            errors << QStringLiteral("XHTTP Extra must be valid JSON");
    }
    if (network == QLatin1String("grpc") && !isSetText(serviceName))
        errors << QStringLiteral("gRPC transport requires a Service Name");
    return errors;
}

QStringList validateShareLink(const ShareLinkUrl& link) {
    if (link.address().isEmpty())
        return {QStringLiteral("Address cannot be empty")};
    const qint64 port = link.port();
    // Returns alone, without the later checks. Ports 1 and 65535 pass; 0 and 65536 do not.
    if (port < 1 || port > 65535)
        return {QStringLiteral("Port must be 1-65535, got: ") + QString::number(port)};
    QStringList errors;
    const QString name = link.protocolName();
    if (!isSupportedProtocol(name))
        errors << QStringLiteral("Xray does not support ") + name + QStringLiteral(" protocol");
    errors << validateFields(link);
    errors << validateReality(link, name);
    errors << validateTransport(link);
    return errors;
}

QString refusalReasonOf(const QString& message) {
    // By the validator's own texts above, so a new rule there shows up in its test table.
    static const std::vector<std::pair<const char*, const char*>> reasons = {
        {"Address cannot be empty", "invalid_address"},
        {"Port must be 1-65535", "port_range"},
        {"Xray does not support ", "unsupported_protocol"},
        {"Hysteria2 auth password cannot be empty", "missing_credentials"},
        {"WireGuard Private Key", "missing_credentials"},
        {"WireGuard Peer Public Key", "missing_credentials"},
        {"Trojan password cannot be empty", "missing_credentials"},
        {"Shadowsocks password cannot be empty", "missing_credentials"},
        {"Shadowsocks encryption method cannot be empty", "missing_credentials"},
        {"VLESS encryption cannot be empty", "missing_credentials"},
        {"VLESS UUID must be", "invalid_uuid"},
        {"VMess UUID must be", "invalid_uuid"},
        {"Reality security requires", "reality_incomplete"},
        {"Flow \"", "flow_mismatch"},
        {"XHTTP Extra must be valid JSON", "transport_incomplete"},
        {"gRPC transport requires a Service Name", "transport_incomplete"},
    };
    // A reader refuses with the same texts, as an invalid argument.
    const QString text =
        message.startsWith(QLatin1String("Invalid argument(s): ")) ? message.mid(21) : message;
    // Matching by prefix lets messages carry variable endings: "Port must be 1-65535, got: 70000"
    // gives "port_range". The first matching entry wins.
    for (const auto& [start, code] : reasons)
        if (text.startsWith(QLatin1String(start)))
            return QString::fromLatin1(code);
    return QStringLiteral("invalid_link");
}

// Only the first error decides the code, so the order of checks in validateShareLink matters. A
// link without errors also gives "invalid_link", so the answer is meaningful only for a link that
// fails validation.
QString refusalReasonOf(const ShareLinkUrl& link) {
    const QStringList errors = validateShareLink(link);
    return errors.isEmpty() ? QStringLiteral("invalid_link") : refusalReasonOf(errors.first());
}

// Covers address, port and main credentials, not Reality, flow, transport or VLESS encryption. A
// gRPC link without a service name can pass here and still fail validateShareLink.
bool quickValidateShareLink(const ShareLinkUrl& link) {
    if (link.address().isEmpty() || link.port() <= 0 || link.port() >= 65536)
        return false;
    switch (link.kind()) {
    case LinkKind::WireGuard: {
        const auto& wg = static_cast<const WireGuardURL&>(link);
        return !wg.secretKey().isEmpty() && isSetText(wg.query().value(u"publickey"));
    }
    case LinkKind::Vmess:
        return isValidUuid(QStringView(static_cast<const VmessURL&>(link).id()));
    case LinkKind::Vless:
        return isValidUuid(QStringView(static_cast<const VlessURL&>(link).id()));
    case LinkKind::Trojan:
        return !static_cast<const TrojanURL&>(link).password().isEmpty();
    case LinkKind::Hysteria2:
        return !static_cast<const Hysteria2URL&>(link).auth().isEmpty();
    case LinkKind::ShadowSocks: {
        const auto& ss = static_cast<const ShadowSocksURL&>(link);
        return !ss.password().isEmpty() && !ss.method().isEmpty();
    }
    case LinkKind::Socks:
        return true;
    }
    // Each LinkKind returns inside the switch; this is reached only by a value outside the enum.
    return false;
}

} // namespace tarnix
