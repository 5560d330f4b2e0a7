/*
 * Turns a pasted share link into a link object whose fields have been read and defaulted. Control
 * enters at parseShareLink, which cleans and escapes the text, picks a link class by scheme and
 * hands it the result; the class checks its prefix, splits the URI or Base64 body and fills its
 * members. A link that cannot be used leaves through refuse as an ArgumentError, which
 * parseShareLink logs with a redacted link and rethrows, so a caller gets a filled object or an
 * exception. The helpers before the classes are shared steps, and their order matters: breaks are
 * removed before escaping, and escaping comes before URI splitting.
 */
#include "nodes/share_link_url.h"

#include "core/app_logger.h"
#include "core/error_text.h"
#include "core/redaction.h"
#include "nodes/node_errors.h"
#include "nodes/strict_base64.h"

#include <QRegularExpression>

namespace tarnix {

using nlohmann::ordered_json;

namespace {

// Log tag for the shared helpers and the dispatcher; the link classes log under className()
// instead.
const QString kParserTag = QStringLiteral("v2rayparser");

AppLogger& logger() {
    return AppLogger::instance();
}

// The size is passed explicitly, so a NUL character inside a JSON string does not cut the text
// short.
QString fromStd(const std::string& s) {
    return QString::fromUtf8(s.data(), qsizetype(s.size()));
}

// Ends parsing with the exception type that parseShareLink handles first. Being noreturn, it lets
// callers use the parsed value right after the check without an else branch.
[[noreturn]] void refuse(const QString& message) {
    throw ArgumentError(message);
}

// Gives an unnamed link the literal remark "none". VMess, Trojan and Hysteria2 do not go through
// here and keep an empty remark.
QString orNone(const QString& remark) {
    return remark.isEmpty() ? QStringLiteral("none") : remark;
}

// A missing fragment and an empty one both come out as an empty remark.
QString fragmentOf(const UriParts& uri) {
    return decodeUrlFragment(uri.fragment.value_or(QString()));
}

// An integer the way a link writes one: optional sign, then only ASCII digits (at most 18).
std::optional<qint64> readInteger(QStringView text) {
    qsizetype i = 0;
    bool negative = false;
    if (!text.isEmpty() && (text[0] == u'-' || text[0] == u'+')) {
        negative = text[0] == u'-';
        i = 1;
    }
    // Catches empty text and a lone sign. The 18-digit limit keeps the value below 10^18, which
    // fits in qint64, so the loop needs no overflow check.
    if (i == text.size() || text.size() - i > 18)
        return std::nullopt;
    qint64 v = 0;
    for (; i < text.size(); ++i) {
        const char16_t c = text[i].unicode();
        if (c < u'0' || c > u'9')
            return std::nullopt;
        // Digits are gathered left to right: "-42" gives 4, then 42, and the sign is applied at
        // the end.
        v = v * 10 + (c - u'0');
    }
    return negative ? -v : v;
}

} // namespace

// ---- shared steps ---------------------------------------------------------------------------

QString linkForLog(const QString& link) {
    // Redaction sees the whole link and only its result is shortened; cutting first could remove
    // the parts that redaction goes by.
    return cutForLog(redactLink(link), kLogCutShort);
}

QString shareLinkScheme(const QString& pasted) {
    // Read from the text the readers take, so that a break inside "://" names the same protocol.
    const QString link = cleanPastedLink(pasted);
    const qsizetype sep = link.indexOf(QLatin1String("://"));
    // Without "://" the whole cleaned text comes back in lower case, not an empty string, so
    // callers compare it with known names and do not log it directly.
    return (sep < 0 ? link : link.left(sep)).toLower();
}

QString schemeForLog(const QString& link) {
    if (!link.contains(QLatin1String("://")))
        return QStringLiteral("***");
    const QString scheme = shareLinkScheme(link);
    // A long scheme is cut to 20 characters plus three dots, so odd input cannot flood the log.
    return scheme.size() > 20 ? scheme.left(20) + QStringLiteral("...") : scheme;
}

QString fixIpv6Host(const QString& text) {
    const auto* d = reinterpret_cast<const char16_t*>(text.constData());
    const qsizetype n = text.size();
    qsizetype sep = -1;
    for (qsizetype i = 0; i + 2 < n; ++i) {
        if (d[i] == u':' && d[i + 1] == u'/' && d[i + 2] == u'/') {
            sep = i;
            break;
        }
    }
    if (sep < 0)
        return text;
    const qsizetype restStart = sep + 3;
    // The user part ends at the last "@" before the query or fragment, the same rule the URI
    // splitter uses, so that an "@" in a remark does not hide the host.
    qsizetype queryStart = n;
    qsizetype at = -1;
    for (qsizetype i = restStart; i < n; ++i) {
        if (d[i] == u'?' || d[i] == u'#') {
            queryStart = i;
            break;
        }
        if (d[i] == u'@')
            at = i;
    }
    const qsizetype hostStart = at >= 0 ? at + 1 : restStart;
    qsizetype hostEnd = n;
    int colons = 0;
    qsizetype lastColon = -1;
    for (qsizetype i = hostStart; i < n; ++i) {
        const char16_t c = d[i];
        if (c == u'/' || c == u'?' || c == u'#') {
            hostEnd = i;
            break;
        }
        // A bracket in the host part means the host is already written in URI form, so adding
        // another pair would break it. This also makes a second call harmless.
        if (c == u'[')
            return text;
        if (c == u':') {
            ++colons;
            lastColon = i;
        }
    }
    Q_UNUSED(queryStart);
    // An ordinary "host:port" has one colon; only two or more can mean a bare IPv6 address
    // followed by a port.
    if (colons < 2)
        return text;
    // Limiting the port to five characters also bounds the number built below at 99999, so the int
    // cannot overflow before the range check.
    const qsizetype portLen = hostEnd - lastColon - 1;
    if (portLen < 1 || portLen > 5)
        return text;
    int port = 0;
    for (qsizetype i = lastColon + 1; i < hostEnd; ++i) {
        // A last group with a letter in it, such as "ab", belongs to the address and not to a
        // port, so the text stays as it was.
        if (d[i] < u'0' || d[i] > u'9')
            return text;
        port = port * 10 + (d[i] - u'0');
    }
    if (port < 1 || port > 65535)
        return text;
    // The final piece runs from the port to the end of the text, so path, query and fragment are
    // carried over untouched.
    const QStringView v(text);
    return v.left(hostStart) + QLatin1Char('[') + v.mid(hostStart, lastColon - hostStart) +
           QStringLiteral("]:") + v.mid(lastColon + 1);
}

namespace {

// The printable characters that links often contain raw. The switch in escapeLinkCharacters must
// list the same ones: a character marked only here would be copied unescaped, and one listed only
// there would be missed if it came before the first marked character.
constexpr std::array<bool, 128> makeEscapeTable() {
    std::array<bool, 128> t{};
    t[' '] = t['|'] = t['"'] = t['<'] = t['>'] = true;
    return t;
}
constexpr auto kEscape = makeEscapeTable();

// The range test must come first, because the table has just 128 entries and a UTF-16 unit can be
// far larger.
bool needsEscape(char16_t c) {
    return c < 128 && kEscape[c];
}

} // namespace

// Makes a link acceptable to the URI parser by fixing the host and percent-encoding a few raw
// characters. "%" is left alone, so escapes already in the link are not encoded twice: "a b%20c"
// becomes "a%20b%20c".
QString escapeLinkCharacters(const QString& text) {
    QString fixed = fixIpv6Host(text);
    const auto* d = reinterpret_cast<const char16_t*>(fixed.constData());
    const qsizetype n = fixed.size();
    qsizetype first = 0;
    while (first < n && !needsEscape(d[first]))
        ++first;
    // A link with nothing to escape returns here without being rebuilt.
    if (first == n)
        return fixed;
    QString out;
    // Each escape adds two characters, so the extra 16 cover eight of them before the string has
    // to grow.
    out.reserve(n + 16);
    out.append(QStringView(fixed).left(first));
    // Copying resumes at the first character that needs escaping; everything before it was
    // appended in one piece above.
    for (qsizetype i = first; i < n; ++i) {
        switch (d[i]) {
        case u' ':
            out += QLatin1String("%20");
            break;
        case u'|':
            out += QLatin1String("%7C");
            break;
        case u'"':
            out += QLatin1String("%22");
            break;
        case u'<':
            out += QLatin1String("%3C");
            break;
        case u'>':
            out += QLatin1String("%3E");
            break;
        default:
            out += QChar(d[i]);
        }
    }
    return out;
}

std::optional<UriParts> tryParseUri(const QString& text, QString* error) {
    return UriParts::parse(text, error);
}

// Reads a link's remark, where "+" stands for a blank. Each "+" becomes "%20" before decoding and
// not after it, so an escaped plus survives: "a+b%2Bc" gives "a b+c".
QString decodeUrlFragment(const QString& fragment) {
    if (fragment.isEmpty())
        return {};
    QString text = fragment;
    if (text.contains(u'+'))
        text.replace(u'+', QLatin1String("%20"));
    if (auto decoded = percentDecode(text))
        return *decoded;
    // On a bad escape the original fragment is returned, with its "+" signs intact, because a
    // damaged remark should not cost the user the whole link.
    logger().warn(QStringLiteral("URL片段解码失败,使用原始值: invalid percent escape or UTF-8"), kParserTag);
    return fragment;
}

// Adds just enough "=" to reach a multiple of four: six characters get two, seven get one. Text
// that carries one "=" where two belong is completed the same way.
QString padBase64(const QString& text) {
    const qsizetype rem = text.size() % 4;
    if (rem == 0)
        return text;
    return text + QString(4 - rem, u'=');
}

// Pads, then decodes to UTF-8 text. Failure is a logged warning and nullopt, not an exception,
// because callers often have another way to read the link; the reason is handed out only when the
// caller passes a pointer for it.
std::optional<QString> decodeBase64Lenient(const QString& text, QString* error) {
    QString reason;
    auto decoded = decodeBase64Utf8(padBase64(text), &reason);
    if (!decoded) {
        logger().warn(QStringLiteral("Base64解码失败: ") + reason, kParserTag);
        if (error)
            *error = reason;
    }
    return decoded;
}

// Final check for VMess, VLESS, Trojan and Shadowsocks, run once address and port are set. It
// throws, so a constructor that calls it never finishes with an empty address or a port outside
// 1-65535. The other link classes do not call it.
void validateBasicFields(const ShareLinkUrl& link) {
    if (link.address().isEmpty()) {
        logger().error(QStringLiteral("地址不能为空"), link.className());
        refuse(QStringLiteral("Address cannot be empty"));
    }
    // Held in 64 bits so that an oversized port such as 70000 is reported with the value the link
    // gave.
    const qint64 port = link.port();
    if (port < 1 || port > 65535) {
        logger().error(QStringLiteral("端口必须在1-65535范围，当前值: ") + QString::number(port),
                       link.className());
        refuse(QStringLiteral("Port must be 1-65535, got: ") + QString::number(port));
    }
}

// Removes brackets anywhere in the text, not only an outer pair; meant for a host such as
// "[a::b]", which becomes "a::b".
QString stripBrackets(QString text) {
    text.remove(u'[');
    text.remove(u']');
    return text;
}

// Missing user info gives an empty string, and text with a broken escape is used as written.
// Unlike in a remark, "+" is not turned into a blank here, which matters for Base64 credentials
// and keys.
QString decodeUserInfo(const std::optional<QString>& userInfo) {
    if (!userInfo)
        return {};
    return percentDecode(*userInfo).value_or(*userInfo);
}

// Reads three byte values from a comma-separated list. Empty text means the field is not set and
// is passed over silently, while a wrong count is logged; both give nullopt.
std::optional<std::array<int, 3>> parseWireGuardReserved(const QString& text) {
    if (text.isEmpty())
        return std::nullopt;
    std::vector<int> values;
    for (const QStringView item : QStringView(text).split(u',')) {
        const QStringView t = item.trimmed();
        // Blank items are dropped before the count is checked, so "1,,2,3" still passes as three
        // values.
        if (t.isEmpty())
            continue;
        const auto v = readInteger(t);
        // A bad item is replaced and does not fail the list: out-of-range numbers are clamped and
        // unreadable ones become 0, so "300,-5,x" gives 255, 0, 0.
        values.push_back(v ? int(std::clamp<qint64>(*v, 0, 255)) : 0);
    }
    if (values.size() != 3) {
        logger().warn(QStringLiteral("Reserved字段必须有3个值，当前: ") + QString::number(values.size()),
                      QStringLiteral("WireGuardURL"));
        return std::nullopt;
    }
    return std::array<int, 3>{values[0], values[1], values[2]};
}

// Splits the list, trims its items and drops blank ones. The result is never empty, because a
// default address stands in when nothing is left.
QStringList parseWireGuardAddresses(const QString& text) {
    QStringList out;
    for (const QStringView item : QStringView(text).split(u',')) {
        const QStringView t = item.trimmed();
        if (!t.isEmpty())
            out.append(t.toString());
    }
    if (out.isEmpty()) {
        logger().warn(QStringLiteral("地址列表为空，使用默认值"), QStringLiteral("WireGuardURL"));
        out.append(QStringLiteral("10.0.0.2/32"));
    }
    return out;
}

// ---- base -----------------------------------------------------------------------------------

QString ShareLinkUrl::className() const {
    // There is no default label, so a compiler can warn when a new LinkKind is not handled. The
    // return after the switch serves values outside the enum.
    switch (m_kind) {
    case LinkKind::Vmess:
        return QStringLiteral("VmessURL");
    case LinkKind::Vless:
        return QStringLiteral("VlessURL");
    case LinkKind::Trojan:
        return QStringLiteral("TrojanURL");
    case LinkKind::ShadowSocks:
        return QStringLiteral("ShadowSocksURL");
    case LinkKind::Socks:
        return QStringLiteral("SocksURL");
    case LinkKind::Hysteria2:
        return QStringLiteral("Hysteria2URL");
    case LinkKind::WireGuard:
        return QStringLiteral("WireGuardURL");
    }
    return {};
}

// For every kind but Socks the name follows from the kind alone. Socks leaves the switch and takes
// its name from the start of the raw link, compared case-sensitively.
QString ShareLinkUrl::protocolName() const {
    switch (m_kind) {
    case LinkKind::WireGuard:
        return QStringLiteral("wireguard");
    case LinkKind::Vmess:
        return QStringLiteral("vmess");
    case LinkKind::Vless:
        return QStringLiteral("vless");
    case LinkKind::Trojan:
        return QStringLiteral("trojan");
    case LinkKind::ShadowSocks:
        return QStringLiteral("shadowsocks");
    case LinkKind::Hysteria2:
        return QStringLiteral("hysteria2");
    case LinkKind::Socks:
        break;
    }
    if (m_rawLink.startsWith(QLatin1String("hysteria2")) || m_rawLink.startsWith(QLatin1String("hy2")))
        return QStringLiteral("hysteria2");
    for (const char* name : {"wireguard", "socks", "http"}) {
        if (m_rawLink.startsWith(QLatin1String(name)))
            return QLatin1String(name);
    }
    return QStringLiteral("unknown");
}

// ---- vmess ----------------------------------------------------------------------------------

VmessURL::VmessURL(const QString& link)
    : VmessURL(escapeLinkCharacters(link), AlreadyEscaped{}) {
    // The delegated constructor was given the escaped text; this puts back the link as the caller
    // passed it. The same step closes the other public constructors that escape their input.
    setRawLink(link);
}

// Takes text that has already been through escapeLinkCharacters. parseShareLink calls it directly,
// so escaping is not repeated.
VmessURL::VmessURL(const QString& link, AlreadyEscaped)
    : ShareLinkUrl(LinkKind::Vmess, link) {
    if (!link.startsWith(QLatin1String("vmess://")))
        refuse(QStringLiteral("url is invalid"));
    const QString body = link.mid(8);
    // Neither "@" nor "?" belongs to the Base64 alphabet, so a body with both is first read as a
    // plain URI. If that fails, it still gets a try as Base64 before the link is refused.
    if (body.contains(u'@') && body.contains(u'?')) {
        if (!standardFormToJson(link)) {
            logger().debug(QStringLiteral("标准格式解析失败，尝试Base64格式"), className());
            decodeBase64Json(body);
        }
    } else {
        decodeBase64Json(body);
    }
    // Both forms have filled m_shareJson by now, so a single reader serves them. It must run
    // before validation, which needs the address and port it sets.
    readJsonFields();
    validateBasicFields(*this);
}

// Accepts the body only if it passes three tests in turn: strict Base64, valid UTF-8 and a JSON
// object at the top level. Members change only on success; anything else is logged and refused.
void VmessURL::decodeBase64Json(const QString& body) {
    // Shared links often carry one "=" where two belong; padding first reads them.
    const auto bytes = decodeBase64Strict(padBase64(body));
    if (bytes && isValidUtf8(bytes->constData(), bytes->size())) {
        // With exceptions turned off, broken JSON yields a discarded value, for which is_object()
        // is false, so it ends in the same refusal as a JSON array or number.
        ordered_json parsed = ordered_json::parse(bytes->cbegin(), bytes->cend(), nullptr, false);
        if (parsed.is_object()) {
            m_shareJson = std::move(parsed);
            // This form has no URI, so an engaged m_uri means the link came in the standard form.
            m_uri.reset();
            return;
        }
    }
    logger().error(QStringLiteral("VMess URL解码失败"), className());
    refuse(QStringLiteral("url is invalid"));
}

// Rewrites the URI form as the share object of the Base64 form, so that later code has one shape
// to read. Returns false with no member changed when the URI does not parse or has no query.
bool VmessURL::standardFormToJson(const QString& link) {
    auto uri = tryParseUri(link);
    if (!uri || uri->queryText().isEmpty())
        return false;
    const QueryParams q(uri->queryText());
    auto s = [](const QString& v) { return v.toStdString(); };
    ordered_json j = ordered_json::object();
    j["add"] = s(uri->host);
    // Stored as text; readJsonFields accepts a port as text or as an integer.
    j["port"] = uri->port ? std::to_string(*uri->port) : std::string("443");
    j["id"] = s(decodeUserInfo(uri->userInfo));
    j["ps"] = s(fragmentOf(*uri));
    // The names cross over here: "type" in the query is the transport and goes to "net", while the
    // object's own "type" holds the header type.
    j["net"] = s(q.valueOr(u"type", QStringLiteral("tcp")));
    j["tls"] = s(q.valueOr(u"security", QString()));
    j["scy"] = "auto";
    j["v"] = "2";
    j["aid"] = "0";
    j["host"] = s(q.valueOr(u"host", QString()));
    j["path"] = s(q.valueOr(u"path", QString()));
    j["type"] = s(q.valueOr(u"headerType", QStringLiteral("none")));
    j["sni"] = s(q.valueOr(u"sni", QString()));
    j["alpn"] = s(q.valueOr(u"alpn", QString()));
    j["fp"] = s(q.valueOr(u"fp", QString()));
    // "insecure" counts only when "allowInsecure" is absent; a present but empty "allowInsecure"
    // wins.
    j["allowInsecure"] = s(q.value(u"allowInsecure").value_or(q.valueOr(u"insecure", QString())));
    // These three keys are written only when the link has them, so they read back as nullopt when
    // missing. The keys above always exist, if only as empty text.
    if (const auto v = q.value(u"mode"))
        j["mode"] = s(*v);
    if (const auto v = q.value(u"extra"))
        j["extra"] = s(*v);
    if (const auto v = q.value(u"pbk"))
        j["pbk"] = s(*v);
    m_shareJson = std::move(j);
    m_uri = std::move(uri);
    return true;
}

// Fills the members from m_shareJson, whichever form it came from. Missing keys get defaults,
// while a text field of the wrong type throws.
void VmessURL::readJsonFields() {
    const ordered_json& j = m_shareJson;
    // A present value other than null must be text; anything else is the share object's fault.
    auto text = [&j](const char* key) -> std::optional<QString> {
        const auto it = j.find(key);
        // A null value is treated exactly like a missing key.
        if (it == j.end() || it->is_null())
            return std::nullopt;
        if (!it->is_string())
            throw TypeError(QStringLiteral("VMess share object: \"") + QLatin1String(key) +
                            QStringLiteral("\" must be text, got ") + QLatin1String(it->type_name()));
        return fromStd(it->get_ref<const std::string&>());
    };
    m_address = text("add").value_or(QString());
    m_port = 443;
    // An integer or a text number is taken; unreadable text or another type leaves 443. A readable
    // but impossible port, such as 0, is kept here so that validateBasicFields refuses it.
    if (const auto it = j.find("port"); it != j.end()) {
        if (it->is_number_integer()) {
            m_port = it->get<qint64>();
        } else if (it->is_string()) {
            m_port = readInteger(fromStd(it->get_ref<const std::string&>())).value_or(443);
        }
    }
    m_id = text("id").value_or(QString());
    m_remark = text("ps").value_or(QString());
    m_scy = text("scy").value_or(QStringLiteral("auto"));
    m_stream.network = text("net").value_or(QStringLiteral("tcp"));
    m_stream.headerType = text("type");
    m_stream.host = text("host");
    m_stream.path = text("path");
    // The share object has no keys of its own for these transports, so "host", "path" and "type"
    // change meaning with the network: for grpc, "path" is the service name. This has to follow
    // the reads above, and the general fields keep their values as well.
    const QString& net = m_stream.network;
    if (net == QLatin1String("kcp")) {
        m_stream.seed = m_stream.path;
    } else if (net == QLatin1String("quic")) {
        m_stream.quicSecurity = m_stream.host;
        m_stream.quicKey = m_stream.path;
    } else if (net == QLatin1String("grpc")) {
        m_stream.serviceName = m_stream.path;
        m_stream.mode = m_stream.headerType;
        m_stream.authority = m_stream.host;
    }
    // The "mode" key serves xhttp only; the grpc mode came from "type" above.
    m_stream.xhttpMode = text("mode");
    m_stream.xhttpExtra = text("extra");
    const auto tls = text("tls");
    // Only the exact text "tls" counts; an empty string or any other value is stored as no TLS.
    m_tls = (tls == QLatin1String("tls")) ? tls : std::nullopt;
    m_stream.sni = text("sni");
    m_stream.alpn = text("alpn");
    m_stream.fp = text("fp");
    // The second key is looked up only when the first is missing, not when the first says false.
    auto insecure = j.find("allowInsecure");
    if (insecure == j.end())
        insecure = j.find("insecure");
    m_stream.allowInsecure = false;
    if (insecure != j.end()) {
        // Accepts the boolean true and the texts "1" and "true". Other types, including the number
        // 1, leave certificate checking on.
        if (insecure->is_boolean())
            m_stream.allowInsecure = insecure->get<bool>();
        else if (insecure->is_string())
            m_stream.allowInsecure = *insecure == "1" || *insecure == "true";
    }
    text("pbk"); // type check only; read by pbk()
}

// Looks the value up in the share object on each call. The constructor has already rejected a
// value that is neither text nor null, so nullopt here means missing or null.
std::optional<QString> VmessURL::pbk() const {
    const auto it = m_shareJson.find("pbk");
    if (it == m_shareJson.end() || !it->is_string())
        return std::nullopt;
    return fromStd(it->get_ref<const std::string&>());
}

// ---- vless ----------------------------------------------------------------------------------

VlessURL::VlessURL(const QString& link)
    : VlessURL(escapeLinkCharacters(link), AlreadyEscaped{}) {
    setRawLink(link);
}

// Reads everything from the URI and its query, and requires the query to be non-empty. The prefix
// is compared without regard to case, unlike in the other link classes.
VlessURL::VlessURL(const QString& link, AlreadyEscaped)
    : ShareLinkUrl(LinkKind::Vless, link) {
    if (!link.startsWith(QLatin1String("vless://"), Qt::CaseInsensitive))
        refuse(QStringLiteral("url is invalid: protocol mismatch"));
    auto uri = tryParseUri(link);
    if (!uri) {
        logger().error(QStringLiteral("无效的VLESS URL格式"), className());
        refuse(QStringLiteral("url is invalid: parsing failed"));
    }
    m_uri = std::move(*uri);
    if (m_uri.queryText().isEmpty()) {
        logger().error(QStringLiteral("VLESS URL缺少查询参数"), className());
        refuse(QStringLiteral("VLESS URL must have query parameters"));
    }
    m_query = QueryParams(m_uri.queryText());
    const QueryParams& q = m_query;
    m_address = m_uri.host;
    // A link without a port means 443, which then passes validation; a port of 0 does not fall
    // back and is refused.
    m_port = m_uri.port.value_or(443);
    m_id = decodeUserInfo(m_uri.userInfo);
    m_remark = orNone(fragmentOf(m_uri));
    m_encryption = q.valueOr(u"encryption", QStringLiteral("none"));
    m_flow = q.value(u"flow");
    m_stream.network = q.valueOr(u"type", QStringLiteral("tcp"));
    m_stream.headerType = q.value(u"headerType");
    m_stream.host = q.value(u"host");
    m_stream.path = q.value(u"path");
    m_stream.seed = q.value(u"seed");
    m_stream.quicSecurity = q.value(u"quicSecurity");
    m_stream.quicKey = q.value(u"key");
    // The same "mode" parameter fills this field and xhttpMode below, since a link has one
    // transport and the value belongs to whichever it names.
    m_stream.mode = q.value(u"mode");
    m_stream.serviceName = q.value(u"serviceName");
    m_stream.authority = q.value(u"authority");
    m_stream.xhttpMode = q.value(u"mode");
    m_stream.xhttpExtra = q.value(u"extra");
    const auto security = q.value(u"security");
    // Only "tls" and "reality" are stored; a value such as "none" leaves m_security as it was
    // initialised.
    if (security == QLatin1String("tls") || security == QLatin1String("reality"))
        m_security = security;
    // Either key is enough, but only with the value "1"; "true" does not count here, while the
    // VMess reader accepts it.
    m_stream.allowInsecure =
        q.value(u"allowInsecure") == QLatin1String("1") || q.value(u"insecure") == QLatin1String("1");
    m_stream.sni = q.value(u"sni");
    m_stream.fp = q.value(u"fp");
    m_stream.alpn = q.value(u"alpn");
    m_pbk = q.value(u"pbk");
    m_sid = q.value(u"sid");
    m_spx = q.value(u"spx");
    m_pqv = q.value(u"pqv");
    validateBasicFields(*this);
}

// ---- trojan ---------------------------------------------------------------------------------

TrojanURL::TrojanURL(const QString& link)
    : TrojanURL(escapeLinkCharacters(link), AlreadyEscaped{}) {
    setRawLink(link);
}

// Sets password and remark and keeps the parsed URI and query as members, from which accessors
// such as sni() read later. A query is not required.
TrojanURL::TrojanURL(const QString& link, AlreadyEscaped)
    : ShareLinkUrl(LinkKind::Trojan, link) {
    if (!link.startsWith(QLatin1String("trojan://")))
        refuse(QStringLiteral("url is invalid"));
    auto uri = tryParseUri(link);
    if (!uri) {
        logger().error(QStringLiteral("无效的Trojan URL格式"), className());
        refuse(QStringLiteral("url is invalid"));
    }
    m_uri = std::move(*uri);
    m_query = QueryParams(m_uri.queryText());
    m_password = decodeUserInfo(m_uri.userInfo);
    m_remark = fragmentOf(m_uri);
    validateBasicFields(*this);
}

// "peer" is an alternative name for the same setting. It is used only when "sni" is absent; an
// empty "sni" is returned as it is.
std::optional<QString> TrojanURL::sni() const {
    if (auto v = m_query.value(u"sni"))
        return v;
    return m_query.value(u"peer");
}

// ---- shadowsocks ----------------------------------------------------------------------------

ShadowSocksURL::ShadowSocksURL(const QString& link)
    : ShadowSocksURL(escapeLinkCharacters(link), AlreadyEscaped{}) {
    setRawLink(link);
}

ShadowSocksURL::ShadowSocksURL(const QString& link, AlreadyEscaped)
    : ShareLinkUrl(LinkKind::ShadowSocks, link) {
    if (!link.startsWith(QLatin1String("ss://")))
        refuse(QStringLiteral("url is invalid"));
    // The newer form is tried first, and the legacy reader runs only if it fails. parseSip002 sets
    // no member before its last check has passed, so the second reader starts from untouched
    // fields.
    if (!parseSip002(link) && !parseLegacy(link)) {
        logger().error(QStringLiteral("无法解析Shadowsocks URL"), className());
        refuse(QStringLiteral("Invalid shadowsocks URL"));
    }
    validateBasicFields(*this);
}

// Reads the form with credentials in the user part and host and port in plain text. Problems
// return false and do not throw, so that the legacy form gets its turn.
bool ShadowSocksURL::parseSip002(const QString& link) {
    QString uriError;
    const auto uri = tryParseUri(link, &uriError);
    if (!uri) {
        logger().debug(QStringLiteral("SIP002解析失败: ") + uriError, className());
        return false;
    }
    // The port must be written out, since this form gets no default. An upper limit is not checked
    // here but in validateBasicFields.
    if (uri->host.isEmpty() || !uri->port || *uri->port <= 0 || !uri->userInfo || uri->userInfo->isEmpty()) {
        logger().debug(QStringLiteral("SIP002格式验证失败"), className());
        return false;
    }
    QString credentials = decodeUserInfo(uri->userInfo);
    // A colon cannot occur in Base64, so its presence shows plain "method:password" credentials,
    // and its absence means they must be decoded first.
    if (!credentials.contains(u':')) {
        const auto decoded = decodeBase64Lenient(credentials);
        if (!decoded) {
            logger().warn(QStringLiteral("Base64解码失败"), className());
            return false;
        }
        credentials = *decoded;
    }
    // The first colon separates the parts, so a password may contain more of them: "aes:p:q" gives
    // "aes" and "p:q". The test rejects a missing colon, an empty method and an empty password.
    const qsizetype colon = credentials.indexOf(u':');
    if (colon < 1 || colon == credentials.size() - 1)
        return false;

    m_address = uri->host;
    m_port = *uri->port;
    m_remark = orNone(fragmentOf(*uri));
    m_method = credentials.left(colon);
    m_password = credentials.mid(colon + 1);
    // Without a query there is no plugin, so the transport fields keep their initial values.
    if (!uri->query)
        return true;

    const QString plugin = QueryParams(*uri->query).valueOr(u"plugin", QString());
    m_plugin = plugin;
    if (plugin.startsWith(QLatin1String("v2ray-plugin"))) {
        std::vector<std::pair<QString, QString>> options;
        // Searches from the back, so the last of several equal keys wins.
        auto option = [&options](QStringView key) -> std::optional<QString> {
            for (auto it = options.rbegin(); it != options.rend(); ++it)
                if (it->first == key)
                    return it->second;
            return std::nullopt;
        };
        for (const QStringView item : QStringView(plugin).split(u';')) {
            // The plugin's name and the bare word "tls" have no "=" and are handled before the key
            // and value split, which would drop them.
            if (item == u"v2ray-plugin")
                continue;
            if (item == u"tls") {
                m_pluginTls = true;
                continue;
            }
            const qsizetype eq = item.indexOf(u'=');
            // Both sides must be non-empty: "mux=" and "=1" are ignored, so the lookups below
            // treat them as absent.
            if (eq >= 1 && eq < item.size() - 1)
                options.emplace_back(item.left(eq).toString(), item.mid(eq + 1).toString());
        }
        // A value that is not an integer leaves m_mux empty.
        if (const auto mux = option(u"mux"))
            m_mux = readInteger(*mux);
        // QUIC takes just a host. Any other mode, or none, means WebSocket, where the "obfs-"
        // names are preferred, the short names come second and a missing path becomes "/".
        if (option(u"mode") == QLatin1String("quic")) {
            m_network = QStringLiteral("quic");
            m_host = option(u"host");
        } else {
            m_network = QStringLiteral("ws");
            m_host = option(u"obfs-host");
            if (!m_host)
                m_host = option(u"host");
            m_path = option(u"obfs-uri");
            if (!m_path)
                m_path = option(u"path");
            if (!m_path)
                m_path = QStringLiteral("/");
        }
    } else if (plugin.contains(QLatin1String("obfs=http"))) {
        std::vector<std::pair<QString, QString>> options;
        for (const QStringView item : QStringView(plugin).split(u';')) {
            const qsizetype eq = item.indexOf(u'=');
            // Unlike in the branch above, an empty value is kept. "obfs-host=" is therefore stored
            // as an empty host and stops the fallback to "host".
            if (eq >= 1)
                options.emplace_back(item.left(eq).toString(), item.mid(eq + 1).toString());
        }
        auto option = [&options](QStringView key) -> std::optional<QString> {
            for (auto it = options.rbegin(); it != options.rend(); ++it)
                if (it->first == key)
                    return it->second;
            return std::nullopt;
        };
        m_network = QStringLiteral("tcp");
        m_headerType = QStringLiteral("http");
        m_host = option(u"obfs-host");
        if (!m_host)
            m_host = option(u"host");
        m_path = option(u"path");
    }
    return true;
}

// Reads the older form, where the credentials, or the credentials with host and port, are Base64.
// Members are set only after the pattern and the port have been accepted.
bool ShadowSocksURL::parseLegacy(const QString& link) {
    QString text = link.mid(5);
    QString remark;
    // The remark is split off first, because it is not part of the Base64 text and would spoil the
    // decoding.
    const qsizetype hash = text.indexOf(u'#');
    if (hash >= 1) {
        remark = decodeUrlFragment(text.mid(hash + 1));
        text.truncate(hash);
    }
    auto failed = [this](const QString& reason) {
        logger().debug(QStringLiteral("Legacy解析失败: ") + reason, className());
        return false;
    };
    QString plain;
    QString base64Error;
    const qsizetype at = text.indexOf(u'@');
    if (at >= 1) {
        const auto decoded = decodeBase64Lenient(text.left(at), &base64Error);
        if (!decoded)
            return failed(base64Error);
        // The plain tail is appended from "@" onwards, so this shape and the fully encoded one
        // below end up as the same "method:password@host:port" text.
        plain = *decoded + QStringView(text).mid(at);
    } else {
        const auto decoded = decodeBase64Lenient(text, &base64Error);
        if (!decoded)
            return failed(base64Error);
        plain = *decoded;
    }
    // The method ends at the first colon, while the greedy password group reaches the last "@"
    // that still leaves a host and port. So "m:p@q@h:80/" gives "m", "p@q", "h" and "80". Unlike
    // "$", "\z" does not accept a trailing line break. Being static, the pattern is built once.
    static const QRegularExpression pattern(QStringLiteral("^(.+?):(.*)@(.+?):(\\d+?)/?\\z"));
    const auto m = pattern.match(plain);
    if (!m.hasMatch())
        return failed(QStringLiteral("the decoded text is not method:password@host:port"));
    const auto port = readInteger(m.capturedView(4));
    if (!port)
        return failed(QStringLiteral("the port has more than 18 digits"));
    // The method name is lowered in this form only; parseSip002 keeps it as written.
    m_method = m.captured(1).toLower();
    m_password = m.captured(2);
    m_address = stripBrackets(m.captured(3));
    m_port = *port;
    m_remark = orNone(remark);
    // This form has no plugin options, so the transport is set to plain TCP and the optional
    // fields are cleared.
    m_network = QStringLiteral("tcp");
    m_headerType.reset();
    m_host.reset();
    m_path.reset();
    m_mux.reset();
    return true;
}

// ---- socks ----------------------------------------------------------------------------------

SocksURL::SocksURL(const QString& link)
    : ShareLinkUrl(LinkKind::Socks, link) {
    // There is no escaping constructor here: the link is parsed as given, and parseShareLink
    // passes text it has already escaped.
    if (!link.startsWith(QLatin1String("socks://")))
        refuse(QStringLiteral("url is invalid"));
    auto uri = tryParseUri(link);
    if (!uri) {
        logger().error(QStringLiteral("无效的SOCKS URL格式"), className());
        refuse(QStringLiteral("url is invalid"));
    }
    m_uri = std::move(*uri);
    m_remark = orNone(fragmentOf(m_uri));
    QString info = decodeUserInfo(m_uri.userInfo);
    if (!info.isEmpty()) {
        // The user info may be Base64 or plain. If decoding fails, the plain text is used, so an
        // ordinary "user:password" works but logs a decoding warning.
        if (const auto decoded = decodeBase64Lenient(info))
            info = *decoded;
        const qsizetype colon = info.indexOf(u':');
        // User and password are set together or not at all. Text without a colon, or with nothing
        // before it, leaves both unset; an empty password is allowed.
        if (colon >= 1) {
            m_user = info.left(colon);
            m_pass = info.mid(colon + 1);
        }
    }
}

// ---- wireguard ------------------------------------------------------------------------------

namespace {

// A Base64 key has no blanks: a "+" that form decoding turned into one is put back.
std::optional<QString> wireGuardKey(std::optional<QString> value) {
    if (value)
        value->replace(u' ', u'+');
    return value;
}

} // namespace

WireGuardURL::WireGuardURL(const QString& link)
    : WireGuardURL(escapeLinkCharacters(link), AlreadyEscaped{}) {
    setRawLink(link);
}

// The user part is the secret key and the rest of the tunnel settings come from the query, which
// must therefore be non-empty. Address and port are not validated here.
WireGuardURL::WireGuardURL(const QString& link, AlreadyEscaped)
    : ShareLinkUrl(LinkKind::WireGuard, link) {
    if (!link.startsWith(QLatin1String("wireguard://")))
        refuse(QStringLiteral("url is invalid"));
    auto uri = tryParseUri(link);
    if (!uri) {
        logger().error(QStringLiteral("无效的WireGuard URL格式"), className());
        refuse(QStringLiteral("url is invalid"));
    }
    m_uri = std::move(*uri);
    if (m_uri.queryText().isEmpty()) {
        logger().error(QStringLiteral("WireGuard URL缺少查询参数"), className());
        refuse(QStringLiteral("WireGuard URL must have query parameters"));
    }
    m_query = QueryParams(m_uri.queryText());
    m_address = m_uri.host;
    m_port = m_uri.port.value_or(51820);
    m_secretKey = decodeUserInfo(m_uri.userInfo);
    m_remark = orNone(fragmentOf(m_uri));
    // A missing public key becomes an empty string and does not refuse the link.
    m_publicKey = wireGuardKey(m_query.value(u"publickey")).value_or(QString());
    m_preSharedKey = wireGuardKey(m_query.value(u"presharedkey"));
    // An empty key parameter is treated like a missing one, so code that tests the optional never
    // meets an empty pre-shared key.
    if (m_preSharedKey && m_preSharedKey->isEmpty())
        m_preSharedKey.reset();
    // Kept as the comma-separated text of the link; parseWireGuardAddresses is the helper that
    // splits such a list.
    m_localAddress = m_query.valueOr(u"address", QStringLiteral("10.0.0.2/32"));
    m_mtu = 1280;
    // A missing or unreadable MTU gives 1280, but a readable number is taken without a range
    // check.
    if (const auto mtu = m_query.value(u"mtu"))
        m_mtu = readInteger(*mtu).value_or(1280);
    m_reserved = m_query.valueOr(u"reserved", QStringLiteral("0,0,0"));
}

// ---- hysteria2 ------------------------------------------------------------------------------

Hysteria2URL::Hysteria2URL(const QString& link)
    : ShareLinkUrl(LinkKind::Hysteria2, link) {
    // Both spellings of the scheme lead to the same class and are read alike.
    if (!link.startsWith(QLatin1String("hysteria2://")) && !link.startsWith(QLatin1String("hy2://")))
        refuse(QStringLiteral("url is invalid"));
    // Leading blanks have already failed the prefix test, so this removes trailing ones, which
    // could otherwise end up in the last part of the URI.
    auto uri = tryParseUri(link.trimmed());
    if (!uri) {
        logger().error(QStringLiteral("无效的Hysteria2 URL格式"), className());
        refuse(QStringLiteral("url is invalid"));
    }
    m_uri = std::move(*uri);
    m_query = QueryParams(m_uri.queryText());
    m_auth = decodeUserInfo(m_uri.userInfo);
    // No default port or remark is filled in and validateBasicFields is not called; the parsed URI
    // and query are kept as members.
    m_remark = fragmentOf(m_uri);
}

// ---- dispatch -------------------------------------------------------------------------------

QString cleanPastedLink(const QString& link) {
    // Removes blanks at both ends. Blanks inside the link stay and are percent-encoded later by
    // escapeLinkCharacters.
    QString text = link.trimmed();
    bool hasBreaks = false;
    {
        // The pointer is valid only while the text is unchanged, so the block ends its life before
        // the removals. Scanning first spares a normal link three passes.
        const auto* d = reinterpret_cast<const char16_t*>(text.constData());
        for (qsizetype i = 0, n = text.size(); i < n && !hasBreaks; ++i)
            hasBreaks = d[i] == u'\t' || d[i] == u'\n' || d[i] == u'\r';
    }
    // A link copied from wrapped text can have breaks in any place, so they are removed throughout
    // and not only at the ends.
    if (hasBreaks) {
        text.remove(u'\t');
        text.remove(u'\n');
        text.remove(u'\r');
    }
    return text;
}

std::unique_ptr<ShareLinkUrl> parseShareLink(const QString& link) {
    // Cleaning must come first: a trailing blank would otherwise be escaped to "%20" and become
    // part of the link.
    QString text = escapeLinkCharacters(cleanPastedLink(link));
    const bool hasSeparator = text.contains(QLatin1String("://"));
    const QString scheme = shareLinkScheme(text);
    const bool known = scheme == QLatin1String("vmess") || scheme == QLatin1String("vless") ||
                       scheme == QLatin1String("trojan") || scheme == QLatin1String("ss") ||
                       scheme == QLatin1String("socks") || scheme == QLatin1String("wireguard") ||
                       scheme == QLatin1String("hysteria2") || scheme == QLatin1String("hy2");
    if (!known) {
        // Without "://" the "scheme" is the whole pasted text, which may be anything: keep it out of
        // the log, and cut a long one.
        const QString shown = schemeForLog(text);
        const QString shownLink = hasSeparator ? linkForLog(link) : QStringLiteral("***");
        logger().error(QStringLiteral("不支持的协议类型: ") + shown + QStringLiteral("\n完整链接: ") +
                           shownLink,
                       kParserTag);
        logger().error(QStringLiteral("协议链接解析崩溃\n原因: Unsupported protocol: ") + shown +
                           QStringLiteral("\n链接: ") + shownLink,
                       kParserTag);
        // Thrown outside the try block, so the handlers below do not log this failure again.
        refuse(QStringLiteral("Unsupported protocol: ") + scheme);
    }
    try {
        if (scheme == QLatin1String("vmess"))
            return std::make_unique<VmessURL>(text, AlreadyEscaped{});
        if (scheme == QLatin1String("vless"))
            return std::make_unique<VlessURL>(text, AlreadyEscaped{});
        if (scheme == QLatin1String("trojan"))
            return std::make_unique<TrojanURL>(text, AlreadyEscaped{});
        if (scheme == QLatin1String("ss"))
            return std::make_unique<ShadowSocksURL>(text, AlreadyEscaped{});
        // SocksURL and Hysteria2URL have no AlreadyEscaped constructor, so they take the prepared
        // text directly.
        if (scheme == QLatin1String("socks"))
            return std::make_unique<SocksURL>(text);
        if (scheme == QLatin1String("wireguard"))
            return std::make_unique<WireGuardURL>(text, AlreadyEscaped{});
        // Reached by "hysteria2" and "hy2", the only known schemes left. A scheme added to the
        // known list needs its own branch above, or it would end here.
        return std::make_unique<Hysteria2URL>(text);
    } catch (const ArgumentError& e) {
        const QString reason = cutForLog(e.message(), kLogCutShort);
        logger().error(QStringLiteral("协议链接解析崩溃\n原因: ") + reason + QStringLiteral("\n链接: ") +
                           linkForLog(link),
                       kParserTag);
        // A bare throw passes on the same exception object, so callers can still tell a refused
        // link from other errors by type.
        throw;
    } catch (const std::exception& e) {
        logger().error(QStringLiteral("协议链接解析崩溃\n原因: ") + errorText(e) +
                           QStringLiteral("\n链接: ") + linkForLog(link),
                       kParserTag);
        throw;
    }
}

} // namespace tarnix
