/*
 * Masks secrets in links, URLs, JSON and free text. Free text is scanned for links first and for
 * "key": value pairs afterwards; links are split by hand into user part, address, query and
 * fragment, and JSON trees are walked key by key. These paths call one another, because a
 * configuration can hold links as strings and a vmess link holds JSON. They share the list of
 * secret key names and the test for an already masked value, which lets a text pass through
 * several of them without changing again.
 */
#include "core/redaction.h"

#include <QByteArray>
#include <QRegularExpression>
#include <QSet>
#include <QStringList>

namespace tarnix {

namespace {

const QString kMask = QString::fromLatin1(kRedactionMask);
constexpr qsizetype kKeptIdChars = 8;

// Key names compared without case, "-" and "_", so "obfs-password", "private_key" and "privateKey"
// are one name.
QString normalizeKey(const QString& key) {
    QString out;
    out.reserve(key.size());
    for (QChar c : key) {
        if (c != QLatin1Char('-') && c != QLatin1Char('_'))
            out.append(c.toLower());
    }
    return out;
}

const QSet<QString>& secretKeys() {
    // Entries must be in the form normalizeKey produces, lower case without "-" or "_"; an entry
    // spelled "obfs-password" would never match.
    static const QSet<QString> keys = {
        QStringLiteral("password"),   QStringLiteral("pass"),         QStringLiteral("passwd"),
        QStringLiteral("pwd"),        QStringLiteral("pbk"),          QStringLiteral("sid"),
        QStringLiteral("privatekey"), QStringLiteral("publickey"),    QStringLiteral("presharedkey"),
        QStringLiteral("psk"),        QStringLiteral("obfspassword"), QStringLiteral("auth"),
        QStringLiteral("authstr"),    QStringLiteral("key"),          QStringLiteral("secretkey"),
        QStringLiteral("secret"),     QStringLiteral("token"),        QStringLiteral("apikey"),
        QStringLiteral("apisecret"),  QStringLiteral("shortid"),      QStringLiteral("shortids"),
        QStringLiteral("id"),         QStringLiteral("uuid"),         QStringLiteral("seed"),
    };
    return keys;
}

bool isSecretKey(const QString& key) {
    return secretKeys().contains(normalizeKey(key));
}

// Picks, among the secret keys, those whose value keeps its first characters instead of being
// masked whole.
bool isIdKey(const QString& key) {
    const QString n = normalizeKey(key);
    return n == QLatin1String("id") || n == QLatin1String("uuid");
}

bool isUuidLike(const QString& s) {
    static const QRegularExpression re(
        QStringLiteral("^[0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{12}$"));
    return re.match(s).hasMatch();
}

// Already the output of redactUserId or a plain mask: left as it is so redaction is idempotent.
bool isMasked(const QString& s) {
    // The longest accepted text is 8 + 3 = 11 characters, as in "a3482e88***". The part before the
    // final mask may not contain another mask, so "******" does not count as masked.
    return s.endsWith(kMask) && s.size() <= kKeptIdChars + kMask.size() &&
           !s.left(s.size() - kMask.size()).contains(kMask);
}

QString maskUserPart(const QString& user) {
    if (user.isEmpty())
        return user;
    // A UUID keeps its first 8 characters. On a second pass the result "a3482e88***" is no longer
    // a UUID, and without the isMasked test below it would shrink to "***".
    if (isUuidLike(user))
        return redactUserId(user);
    if (isMasked(user))
        return user;
    return kMask;
}

const QSet<QString>& shareLinkSchemes() {
    static const QSet<QString> schemes = {
        QStringLiteral("vmess"),     QStringLiteral("vless"), QStringLiteral("trojan"),
        QStringLiteral("ss"),        QStringLiteral("socks"), QStringLiteral("socks5"),
        QStringLiteral("hysteria2"), QStringLiteral("hy2"),   QStringLiteral("wireguard"),
        QStringLiteral("wg"),
    };
    return schemes;
}

// "k=v&k2=v2": masks every value (allValues) or only those of secret keys.
QString redactQuery(const QString& query, bool allValues) {
    if (query.isEmpty())
        return query;
    QStringList parts = query.split(QLatin1Char('&'));
    for (QString& part : parts) {
        const qsizetype eq = part.indexOf(QLatin1Char('='));
        if (eq < 0)
            continue;
        // The key is percent-decoded for the comparison only, so "obfs%2Dpassword" is recognised
        // while the output keeps its spelling. The split is at the first "=", so "sid=a=b" becomes
        // "sid=***".
        const QString key = QUrl::fromPercentEncoding(part.left(eq).toUtf8());
        if (allValues || isSecretKey(key))
            part = part.left(eq + 1) + kMask;
    }
    return parts.join(QLatin1Char('&'));
}

// Cuts "?query" off the end of rest; the query without its "?" (empty for a bare "?"), or none.
std::optional<QString> cutQuery(QString& rest) {
    const qsizetype q = rest.indexOf(QLatin1Char('?'));
    if (q < 0)
        return std::nullopt;
    QString query = rest.mid(q + 1);
    rest = rest.left(q);
    return query;
}

std::optional<QByteArray> decodeBase64(QString text) {
    // Padding may arrive percent-encoded ("%3D"), so it is restored before decoding.
    text = QUrl::fromPercentEncoding(text.trimmed().toUtf8());
    if (text.isEmpty())
        return std::nullopt;
    const QByteArray raw = text.toLatin1();
    // Decoding is strict: "-" or "_" makes the standard alphabet fail and the URL alphabet gets
    // its turn. Callers rely on this strictness to tell Base64 from other text; an empty result
    // counts as a failure too.
    for (auto alphabet : {QByteArray::Base64Encoding, QByteArray::Base64UrlEncoding}) {
        auto result = QByteArray::fromBase64Encoding(raw, alphabet | QByteArray::AbortOnBase64DecodingErrors);
        if (result && !result.decoded.isEmpty())
            return result.decoded;
    }
    return std::nullopt;
}

QString dumpJson(const nlohmann::ordered_json& j) {
    // An indent of -1 gives compact output. With the replace handler, invalid UTF-8 becomes a
    // replacement character; the default handler would throw, which the functions here promise not
    // to do.
    return QString::fromStdString(j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
}

void redactJsonInPlace(nlohmann::ordered_json& node);

// Masks the value of a secret key and works in mutual recursion with redactJsonInPlace. An array
// of strings is masked element by element, so "shortIds": ["ab","cd"] becomes ["***","***"], and
// an object is walked by its own key names. Null stays null, which still shows that the value was
// unset.
void maskJsonValue(nlohmann::ordered_json& value, bool isId) {
    if (value.is_null())
        return;
    if (value.is_string()) {
        const QString s = QString::fromStdString(value.get<std::string>());
        value = (isId ? redactUserId(s) : (isMasked(s) ? s : kMask)).toStdString();
    } else if (value.is_array()) {
        for (auto& element : value) {
            if (element.is_structured())
                redactJsonInPlace(element);
            else
                maskJsonValue(element, isId);
        }
    } else if (value.is_object()) {
        redactJsonInPlace(value);
    } else {
        // Numbers and booleans turn into the string "***", so the type of the value changes.
        value = kMask.toStdString();
    }
}

// Changes values in place and never adds or removes a key, which is why the key order survives.
void redactJsonInPlace(nlohmann::ordered_json& node) {
    if (node.is_object()) {
        for (auto it = node.begin(); it != node.end(); ++it) {
            const QString key = QString::fromStdString(it.key());
            if (isSecretKey(key))
                maskJsonValue(it.value(), isIdKey(key));
            else if (it.value().is_structured())
                redactJsonInPlace(it.value());
            else if (it.value().is_string()) {
                // A configuration kept as text inside a record, or a link ("shareLink"), carries
                // secrets too.
                const QString s = QString::fromStdString(it.value().get<std::string>());
                const QString trimmed = s.trimmed();
                // Text that looks like JSON is parsed and written back compact. Other strings go
                // to redactText only if they hold "://" or a quote: its link pattern needs the
                // first and its pair patterns need the second, so nothing else could match.
                if (trimmed.startsWith(QLatin1Char('{')) || trimmed.startsWith(QLatin1Char('[')))
                    it.value() = redactConfig(s).toStdString();
                else if (s.contains(QLatin1String("://")) || s.contains(QLatin1Char('"')))
                    it.value() = redactText(s).toStdString();
            }
        }
    } else if (node.is_array()) {
        for (auto& element : node)
            redactJsonInPlace(element);
    }
}

// "key": "value" pairs in text that is not (or not wholly) JSON, in plain and in escaped form
// (a configuration stored as a JSON string inside another JSON document).
QString redactJsonPairs(QString text) {
    // The spelling variants are listed one by one because these patterns match the text itself,
    // ignoring case only, and do not go through normalizeKey.
    static const QString keys = QStringLiteral(
        "id|uuid|password|pass|passwd|pwd|secretKey|secret|privateKey|private_key|publicKey|public_key|"
        "preSharedKey|presharedKey|psk|auth|auth_str|key|token|shortId|shortIds|obfs-password|apiKey");
    // The value group takes a backslash together with the character after it, so the inner quote
    // in "password":"a\"b" does not end the value early.
    static const QRegularExpression plain(QStringLiteral("\"(") + keys +
                                              QStringLiteral(")\"(\\s*:\\s*)\"((?:[^\"\\\\]|\\\\.)*)\""),
                                          QRegularExpression::CaseInsensitiveOption);
    // Here each quote carries a backslash, and the value runs to the nearest following \". The
    // plain pattern cannot match such a pair, since a backslash stands before the quote that
    // closes the key.
    static const QRegularExpression escaped(QStringLiteral("\\\\\"(") + keys +
                                                QStringLiteral(")\\\\\"(\\s*:\\s*)\\\\\"(.*?)\\\\\""),
                                            QRegularExpression::CaseInsensitiveOption);
    // The second pass works on the output of the first. Each pass copies the text between matches
    // unchanged and rebuilds the match with its own spacing: "id" : "a3482e88-1111" becomes "id" :
    // "a3482e88***".
    for (const QRegularExpression* re : {&plain, &escaped}) {
        const bool isEscaped = re == &escaped;
        QString out;
        qsizetype last = 0;
        auto it = re->globalMatch(text);
        while (it.hasNext()) {
            const auto m = it.next();
            const QString key = m.captured(1);
            const QString value = m.captured(3);
            const QString masked = isIdKey(key) ? redactUserId(value) : (isMasked(value) ? value : kMask);
            const QString quote = isEscaped ? QStringLiteral("\\\"") : QStringLiteral("\"");
            out += QStringView(text).mid(last, m.capturedStart() - last);
            out += quote + key + quote + m.captured(2) + quote + masked + quote;
            last = m.capturedEnd();
        }
        out += QStringView(text).mid(last);
        text = out;
    }
    return text;
}

QString redactVmessPayload(const QString& payload) {
    // When redactText meets its own output again, its link pattern stops at the first quote, so
    // the payload arriving here is just "{". That does not parse and comes back unchanged, and the
    // pairs after it are already masked.
    const QString decodedText = QUrl::fromPercentEncoding(payload.toUtf8());
    if (decodedText.startsWith(QLatin1Char('{')))
        return redactConfig(decodedText); // already shown decoded by an earlier pass
    const auto decoded = decodeBase64(payload);
    if (!decoded)
        return kMask;
    // The false argument turns off parse exceptions; a failure shows as a discarded value instead.
    // Anything but an object is masked whole, as there are no key names to go by.
    auto json = nlohmann::ordered_json::parse(decoded->constData(), decoded->constData() + decoded->size(),
                                              nullptr, false);
    if (json.is_discarded() || !json.is_object())
        return kMask;
    redactJsonInPlace(json);
    // Under mKCP the share object's "path" is the seed.
    if (const auto net = json.find("net"); net != json.end() && *net == "kcp")
        if (const auto path = json.find("path"); path != json.end() && path->is_string() && !path->empty())
            *path = kMask.toStdString();
    return dumpJson(json);
}

// Where the user part ends: the last "@" that a host with a port follows, else the last "@" that any
// host follows. A password may hold a raw "#", "?" or "@", and a remark an "@" of its own.
qsizetype userPartEnd(const QString& rest) {
    static const QRegularExpression withPort(
        QStringLiteral("(\\[[0-9A-Fa-f:.]+\\]|[A-Za-z0-9.-]+):\\d+(?:[/?#]|$)"));
    static const QRegularExpression anyHost(
        QStringLiteral("(\\[[0-9A-Fa-f:.]+\\]|[A-Za-z0-9.-]+)(?:[/?#]|$)"));
    for (const QRegularExpression* re : {&withPort, &anyHost}) {
        for (qsizetype at = rest.lastIndexOf(QLatin1Char('@')); at >= 0;
             at = at == 0 ? -1 : rest.lastIndexOf(QLatin1Char('@'), at - 1)) {
            if (re->match(rest, at + 1, QRegularExpression::NormalMatch,
                          QRegularExpression::AnchorAtOffsetMatchOption)
                    .hasMatch())
                return at;
        }
    }
    return -1;
}

// scheme://[user@]host[:port][/path][?query][#fragment], taken apart by hand: share links often carry
// user parts (Base64 with "/" or "+", raw keys) that a URL parser rejects or rewrites.
QString redactSchemeLink(const QString& scheme, const QString& rest0) {
    const qsizetype userEnd = userPartEnd(rest0);
    // The user part is masked whole, whatever it holds; only what follows it is taken apart.
    const QString user = userEnd >= 0 ? maskUserPart(rest0.left(userEnd)) + QLatin1Char('@') : QString();
    QString rest = userEnd >= 0 ? rest0.mid(userEnd + 1) : rest0;
    QString fragment;
    // The fragment goes before the query, so that a "?" in the node's name does not start a query.
    if (const qsizetype hash = rest.indexOf(QLatin1Char('#')); hash >= 0) {
        fragment = rest.mid(hash); // the node's name
        rest = rest.left(hash);
    }
    const std::optional<QString> query = cutQuery(rest);
    const QString prefix = scheme + QStringLiteral("://");
    // A query that is present but empty still prints its "?", which is why cutQuery answers an
    // optional.
    const QString tail = (query ? QStringLiteral("?") + redactQuery(*query, false) : QString()) + fragment;

    if (userEnd >= 0)
        return prefix + user + rest + tail;
    // Catches hosts that the patterns of userPartEnd do not accept, such as "pw@my_host:443" with
    // its underscore.
    const qsizetype at = rest.lastIndexOf(QLatin1Char('@'));
    if (at >= 0)
        return prefix + maskUserPart(rest.left(at)) + QLatin1Char('@') + rest.mid(at + 1) + tail;

    // With no "@" left, what stands before the query is the Base64 payload.
    if (scheme == QLatin1String("vmess"))
        return prefix + redactVmessPayload(rest) + tail;
    if (scheme == QLatin1String("ss") || scheme == QLatin1String("socks") ||
        scheme == QLatin1String("socks5")) {
        // Legacy form: the whole "method:password@host:port" (or "user:pass@host:port") in Base64.
        QString body = rest;
        QString path;
        // "/" is both a Base64 character and the start of a path, so the body is cut there only
        // when it does not decode as a whole.
        if (const qsizetype slash = body.indexOf(QLatin1Char('/')); slash >= 0 && !decodeBase64(body)) {
            path = body.mid(slash);
            body = body.left(slash);
        }
        if (const auto decoded = decodeBase64(body)) {
            const QString text = QString::fromUtf8(*decoded);
            const qsizetype innerAt = text.lastIndexOf(QLatin1Char('@'));
            if (innerAt < 0)
                return prefix + kMask + path + tail;
            return prefix + kMask + QLatin1Char('@') + text.mid(innerAt + 1) + path + tail;
        }
        // "*" belongs to neither Base64 alphabet, so a body masked earlier reaches this test and
        // is kept.
        if (isMasked(body))
            return prefix + body + path + tail;
    }
    return prefix + rest + tail;
}

} // namespace

QString redactUserId(const QString& id) {
    if (id.isEmpty())
        return id;
    if (id.size() <= kKeptIdChars)
        return kMask;
    if (isMasked(id))
        return id;
    return id.left(kKeptIdChars) + kMask;
}

QString redactLink(const QString& link) {
    const QString trimmed = link.trimmed();
    const qsizetype sep = trimmed.indexOf(QLatin1String("://"));
    // Text without a scheme is not a link and is searched for JSON pairs instead.
    if (sep <= 0)
        return redactJsonPairs(link);
    const QString scheme = trimmed.left(sep).toLower();
    if (!shareLinkSchemes().contains(scheme))
        return redactUrl(trimmed);
    return redactSchemeLink(scheme, trimmed.mid(sep + 3));
}

QString redactUrl(const QString& url) {
    const QString trimmed = url.trimmed();
    const qsizetype sep = trimmed.indexOf(QLatin1String("://"));
    // Without a scheme the text is read as a bare query: "t=1&key=x" becomes "t=***&key=***".
    if (sep <= 0)
        return redactQuery(trimmed, true);
    const QString scheme = trimmed.left(sep).toLower();
    QString rest = trimmed.mid(sep + 3);
    if (const qsizetype hash = rest.indexOf(QLatin1Char('#')); hash >= 0)
        rest = rest.left(hash);
    const std::optional<QString> query = cutQuery(rest);
    // User info can only sit in the authority, before the first "/".
    const qsizetype slash = rest.indexOf(QLatin1Char('/'));
    const QString authority = slash < 0 ? rest : rest.left(slash);
    const QString path = slash < 0 ? QString() : rest.mid(slash);
    const qsizetype at = authority.lastIndexOf(QLatin1Char('@'));
    const QString host = at < 0 ? authority : kMask + QLatin1Char('@') + authority.mid(at + 1);
    return scheme + QStringLiteral("://") + host + path +
           (query ? QStringLiteral("?") + redactQuery(*query, true) : QString());
}

QString redactUrl(const QUrl& url) {
    // In the fully encoded form a "/" or "@" inside the password is percent-encoded, so the string
    // version splits the authority at the right place.
    return redactUrl(url.toString(QUrl::FullyEncoded));
}

nlohmann::ordered_json redactConfig(const nlohmann::ordered_json& config) {
    // The copy leaves the caller's configuration with its real values.
    nlohmann::ordered_json copy = config;
    redactJsonInPlace(copy);
    return copy;
}

QString redactConfig(const QString& jsonText) {
    const QByteArray utf8 = jsonText.toUtf8();
    // Comments are accepted by the parser but do not survive the dump.
    auto json =
        nlohmann::ordered_json::parse(utf8.constData(), utf8.constData() + utf8.size(), nullptr, false,
                                      /*ignore_comments=*/true);
    if (json.is_discarded())
        return redactText(jsonText);
    redactJsonInPlace(json);
    return dumpJson(json);
}

QString redactText(const QString& text) {
    // A link ends at white space, a quote or an angle bracket, so one inside a JSON string does
    // not swallow the closing quote.
    static const QRegularExpression linkRe(
        QStringLiteral("\\b([A-Za-z][A-Za-z0-9+.-]{0,15})://[^\\s\"'<>`]+"));
    if (!text.contains(QLatin1String("://")))
        return redactJsonPairs(text);
    QString out;
    qsizetype last = 0;
    auto it = linkRe.globalMatch(text);
    while (it.hasNext()) {
        const auto m = it.next();
        out += QStringView(text).mid(last, m.capturedStart() - last);
        const QString scheme = m.captured(1).toLower();
        const QString link = m.captured(0);
        out += shareLinkSchemes().contains(scheme) ? redactLink(link) : redactUrl(link);
        last = m.capturedEnd();
    }
    out += QStringView(text).mid(last);
    // Runs after the links are replaced, so it also covers the JSON that a vmess link was expanded
    // into; values masked there are recognised and stay.
    return redactJsonPairs(out);
}

} // namespace tarnix
