/*
 * Turns a pasted share link into the values that fill the add-server form. shareLinkToFormParams
 * cleans the text, determines the scheme and hands the link to one reader per protocol; the reader
 * constructs the matching link class, which does the parsing, and copies the results into a map
 * under the keys of that protocol's form. Every reader runs inside runReader, which logs an
 * exception and turns it into an empty map. A caller therefore meets two kinds of failure: nullopt
 * for an unsupported scheme or an error outside the readers, and an empty map for a link its
 * reader could not take.
 */
#include "nodes/share_link_to_form.h"

#include "core/app_logger.h"
#include "core/error_text.h"
#include "nodes/share_link_url.h"

namespace tarnix {

namespace {

// Tag for the log lines of the dispatch; the readers log under the name of their link class.
const QString kParserTag = QStringLiteral("v2rayparser");

AppLogger& logger() {
    return AppLogger::instance();
}

// Gives all numbers in the map the same QVariant type, a 64-bit integer, whatever integer type the
// link class returns.
QVariant integer(qint64 v) {
    return QVariant::fromValue(v);
}

// The digits of a text as an integer ("30s" -> 30, "1.5 Mbps" -> 15); nullopt when no digit is
// left or the number is too long to hold.
std::optional<qint64> digitsOf(const QString& text) {
    // Compares with ASCII digits, so digits of other scripts are dropped like letters. A minus
    // sign is dropped too, which means the result is never negative.
    QString digits;
    for (const QChar c : text)
        if (c >= u'0' && c <= u'9')
            digits += c;
    bool ok = false;
    // An empty text also leaves ok false, so "no digit" and "too large" share the nullopt path.
    const qint64 v = digits.toLongLong(&ok);
    return ok ? std::optional<qint64>(v) : std::nullopt;
}

// The first of the query names that the link has.
std::optional<QString> firstPresent(const QueryParams& q, std::initializer_list<const char16_t*> names) {
    // The order of the list is the priority: the search ends at the first name with a value, and
    // the later names are not looked at.
    for (const char16_t* name : names)
        if (auto v = q.value(name))
            return v;
    return std::nullopt;
}

// The log texts of one reader as UTF-8 literals. Only pointers are held, so the texts must outlive
// the call, which string literals do.
struct ReaderTexts {
    const char* tag;
    const char* start;
    const char* done; // nullptr: no completion line
    const char* failed;
};

// The steps every reader shares: start line, read, completion line; any failure is logged with
// the reader's own text and gives an empty map. The message of a refusal is one fixed text and
// carries nothing of the link.
template <typename Read> FormValues runReader(const ReaderTexts& texts, Read read) {
    const QString tag = QString::fromUtf8(texts.tag);
    logger().debug(QString::fromUtf8(texts.start), tag);
    try {
        // Local to the try block: when the reader throws halfway, the fields already stored are
        // discarded and the form never gets a half-filled map.
        FormValues values;
        read(values);
        if (texts.done)
            logger().info(QString::fromUtf8(texts.done), tag);
        return values;
    } catch (const std::exception& e) {
        logger().error(QString::fromUtf8(texts.failed), tag, cutForLog(errorText(e)));
    } catch (...) {
        // Covers exceptions not derived from std::exception, so the caller sees the same empty map
        // for them.
        logger().error(QString::fromUtf8(texts.failed), tag, QStringLiteral("unknown error"));
    }
    return {};
}

// The network as the form offers it: h2 is also spelled "http" in links.
QString formNetwork(const QString& network) {
    return network == QLatin1String("http") ? QStringLiteral("h2") : network;
}

} // namespace

// Reads most fields from the query, since the link class offers only address, port, auth and
// remark here. The alternative spellings follow the same order as in the outbound, so form and
// node agree.
FormValues hysteria2FormParams(const QString& link) {
    return runReader(
        {"Hysteria2URL", "解析Hysteria2链接为表单参数", "Hysteria2参数解析完成", "解析Hysteria2参数失败"},
        [&](FormValues& m) {
            // Read as the link reader reads it: a bare IPv6 host gets its brackets.
            const Hysteria2URL url(escapeLinkCharacters(link));
            const QueryParams& q = url.query();
            m[QStringLiteral("address")] = url.address();
            m[QStringLiteral("port")] = integer(url.port());
            m[QStringLiteral("auth")] = url.auth();
            m[QStringLiteral("remark")] = url.remark();
            if (q.value(u"obfs") == QLatin1String("salamander") || q.contains(u"obfs-password"))
                m[QStringLiteral("obfsPassword")] = q.valueOr(u"obfs-password", QString());
            m[QStringLiteral("portHopping")] = q.valueOr(u"mport", QString());
            const auto interval = firstPresent(q, {u"mportHopInt", u"hop-interval", u"phop"});
            // 30 seconds stands in both when no spelling is present and when the text has no
            // usable number: "20s" gives 20, "auto" gives 30.
            m[QStringLiteral("portHoppingInterval")] =
                integer(interval ? digitsOf(*interval).value_or(30) : 30);
            m[QStringLiteral("sni")] = firstPresent(q, {u"sni", u"peer"}).value_or(QString());
            // Stays one comma-separated text, as the form edits it; splitting into a list happens
            // when the outbound is built.
            m[QStringLiteral("alpn")] = q.valueOr(u"alpn", QStringLiteral("h3"));
            m[QStringLiteral("insecure")] = q.value(u"insecure") == QLatin1String("1");
            m[QStringLiteral("pinSHA256")] = q.valueOr(u"pinSHA256", QString());
            // Both bandwidth fields are stored only for links that carry them, so a missing value
            // stays distinct from 0. "100 Mbps" gives 100, and a text without digits gives 0.
            if (const auto down = firstPresent(q, {u"down", u"downmbps"}))
                m[QStringLiteral("bandwidthDown")] = integer(digitsOf(*down).value_or(0));
            if (const auto up = firstPresent(q, {u"up", u"upmbps"}))
                m[QStringLiteral("bandwidthUp")] = integer(digitsOf(*up).value_or(0));
        });
}

// A plain copy from the accessors of the link class; defaults for port, MTU and the like are
// whatever that class returns.
FormValues wireGuardFormParams(const QString& link) {
    return runReader(
        {"WireGuardURL", "解析WireGuard链接为表单参数", "WireGuard参数解析完成", "解析WireGuard参数失败"},
        [&](FormValues& m) {
            const WireGuardURL url(link);
            m[QStringLiteral("address")] = url.address();
            m[QStringLiteral("port")] = integer(url.port());
            m[QStringLiteral("secretKey")] = url.secretKey();
            m[QStringLiteral("publicKey")] = url.publicKey();
            // Optional in the link, but the field is set in any case: a missing key becomes an
            // empty text, which the outbound builder leaves out again.
            m[QStringLiteral("preSharedKey")] = url.preSharedKey().value_or(QString());
            m[QStringLiteral("localAddress")] = url.localAddress();
            m[QStringLiteral("mtu")] = integer(url.mtu());
            m[QStringLiteral("reserved")] = url.reserved();
            m[QStringLiteral("remark")] = url.remark();
        });
}

// Missing credentials become empty texts. An empty user name means no authentication when the
// outbound is built, so the round trip through the form does not add any.
FormValues socksFormParams(const QString& link) {
    return runReader({"SocksURL", "解析SOCKS链接为表单参数", "SOCKS参数解析完成", "解析SOCKS参数失败"},
                     [&](FormValues& m) {
                         const SocksURL url(link);
                         m[QStringLiteral("address")] = url.address();
                         m[QStringLiteral("port")] = integer(url.port());
                         m[QStringLiteral("username")] = url.user().value_or(QString());
                         m[QStringLiteral("password")] = url.pass().value_or(QString());
                         m[QStringLiteral("remark")] = url.remark();
                     });
}

// Translates the plugin, which the link class exposes as a network, back into the switch and mode
// the form shows. It passes no completion text, so success is logged only by the dispatch.
FormValues shadowsocksFormParams(const QString& link) {
    return runReader({"ShadowSocksURL", "解析Shadowsocks链接为表单参数", nullptr, "解析Shadowsocks参数失败"},
                     [&](FormValues& m) {
                         const ShadowSocksURL url(link);
                         // An absent network becomes an empty text, which matches none of the
                         // comparisons below; it is thereby kept apart from an explicit "tcp".
                         const QString network = url.networkField().value_or(QString());
                         m[QStringLiteral("address")] = url.address();
                         m[QStringLiteral("port")] = integer(url.port());
                         m[QStringLiteral("method")] = url.method();
                         m[QStringLiteral("password")] = url.password();
                         m[QStringLiteral("remark")] = url.remark();
                         // The switch is on for exactly the two networks that have a form mode;
                         // "pluginMode" is set in these cases only.
                         m[QStringLiteral("usePlugin")] =
                             network == QLatin1String("ws") || network == QLatin1String("quic");
                         if (network == QLatin1String("quic")) {
                             m[QStringLiteral("pluginMode")] = QStringLiteral("quic");
                         } else if (network == QLatin1String("ws")) {
                             // The plugin's "tls" item is what tells websocket-https apart; without it
                             // a saved https node would come back as http.
                             m[QStringLiteral("pluginMode")] = url.pluginTls()
                                                                   ? QStringLiteral("websocket-https")
                                                                   : QStringLiteral("websocket-http");
                         }
                         m[QStringLiteral("obfsHost")] = url.host().value_or(QString());
                         m[QStringLiteral("obfsPath")] = url.path().value_or(QStringLiteral("/"));
                         // Tests whether a value exists, not whether it is above zero, so an
                         // explicit 0 still reaches the form.
                         if (url.mux())
                             m[QStringLiteral("mux")] = integer(*url.mux());
                         // A plugin the form has no mode for (simple-obfs) is carried as written,
                         // so an edit that leaves the plugin switch off keeps it.
                         if (network == QLatin1String("tcp"))
                             m[QStringLiteral("plugin")] = url.plugin();
                     });
}

// Stores the common fields, then only those that belong to the link's network and security. A form
// key absent from the map means it does not apply to this combination.
FormValues trojanFormParams(const QString& link) {
    return runReader(
        {"TrojanURL", "解析Trojan链接为表单参数", "Trojan参数解析完成", "解析Trojan参数失败"},
        [&](FormValues& m) {
            const TrojanURL url(link);
            const QueryParams& q = url.query();
            // Takes the form key, the query name and the fallback. The first two differ where the
            // form has a field of its own for a shared query name, such as "mode".
            const auto put = [&](const char* key, const char16_t* name, const QString& fallback) {
                m[QString::fromUtf8(key)] = q.valueOr(name, fallback);
            };
            const QString none = QStringLiteral("none");
            m[QStringLiteral("address")] = url.address();
            m[QStringLiteral("port")] = integer(url.port());
            m[QStringLiteral("password")] = url.password();
            m[QStringLiteral("remark")] = url.remark();
            put("flow", u"flow", {});
            // Normalised before the branches, so the stored type and the chosen branch agree:
            // type=http is stored as "h2" and takes the h2 branch below.
            const QString type = formNetwork(q.valueOr(u"type", QStringLiteral("tcp")));
            m[QStringLiteral("type")] = type;
            if (type == QLatin1String("tcp")) {
                put("headerType", u"headerType", none);
                put("host", u"host", {});
                put("path", u"path", {});
            } else if (type == QLatin1String("ws") || type == QLatin1String("httpupgrade") ||
                       type == QLatin1String("h2")) {
                put("path", u"path", QStringLiteral("/"));
                put("host", u"host", {});
            } else if (type == QLatin1String("xhttp") || type == QLatin1String("splithttp")) {
                // "splithttp" shares the fields of "xhttp", but the stored type keeps the spelling
                // of the link.
                put("path", u"path", QStringLiteral("/"));
                put("host", u"host", {});
                // The query name "mode" goes to "xhttpMode" here and to "grpcMode" in the grpc
                // branch. Only the latter has a default, "gun".
                put("xhttpMode", u"mode", {});
                put("xhttpExtra", u"extra", {});
            } else if (type == QLatin1String("kcp")) {
                put("headerType", u"headerType", none);
                put("seed", u"seed", {});
                put("host", u"host", {});
            } else if (type == QLatin1String("quic")) {
                put("quicSecurity", u"quicSecurity", none);
                put("key", u"key", {});
                put("headerType", u"headerType", none);
            } else if (type == QLatin1String("grpc")) {
                put("serviceName", u"serviceName", {});
                put("grpcMode", u"mode", QStringLiteral("gun"));
                put("authority", u"authority", {});
            }
            // A link without "security" means TLS, the same default the Trojan outbound uses; a
            // different one here would make the form show another node than the one built.
            const QString security = q.valueOr(u"security", QStringLiteral("tls"));
            m[QStringLiteral("security")] = security;
            // Only "tls" and "reality" have further fields. With another value, such as "none",
            // the map holds just the security itself.
            if (security == QLatin1String("tls")) {
                // Taken from the link class and not from the query, so the server name is resolved
                // the way the outbound does it.
                m[QStringLiteral("sni")] = url.sni().value_or(QString());
                put("fp", u"fp", QStringLiteral("chrome"));
                put("alpn", u"alpn", {});
                // Same rule as in the outbound: either spelling counts, and only with the value
                // "1".
                m[QStringLiteral("allowInsecure")] = q.value(u"allowInsecure") == QLatin1String("1") ||
                                                     q.value(u"insecure") == QLatin1String("1");
            } else if (security == QLatin1String("reality")) {
                m[QStringLiteral("sni")] = url.sni().value_or(QString());
                put("pbk", u"pbk", {});
                put("fp", u"fp", QStringLiteral("chrome"));
                put("sid", u"sid", {});
                put("spx", u"spx", {});
                put("pqv", u"pqv", {});
            }
        });
}

// Stores every field whatever the network and security are, unlike the Trojan reader. The values
// come from the stream fields the link class has already read; missing ones get an empty text or
// the form's default.
FormValues vlessFormParams(const QString& link) {
    return runReader({"VlessURL", "解析VLESS链接为表单参数", "VLESS参数解析完成", "解析VLESS参数失败"},
                     [&](FormValues& m) {
                         const VlessURL url(link);
                         const StreamFields& st = url.stream();
                         // Returns by value, so the result stays valid after the temporary
                         // fallback of the call is gone.
                         const auto text = [](const std::optional<QString>& v, const QString& fallback = {}) {
                             return v.value_or(fallback);
                         };
                         m[QStringLiteral("address")] = url.address();
                         m[QStringLiteral("port")] = integer(url.port());
                         m[QStringLiteral("id")] = url.id();
                         m[QStringLiteral("remark")] = url.remark();
                         // The same replacement as in the outbound, so an empty encryption shows
                         // in the form as the "none" that is really used.
                         m[QStringLiteral("encryption")] =
                             url.encryption().isEmpty() ? QStringLiteral("none") : url.encryption();
                         m[QStringLiteral("flow")] = text(url.flow());
                         m[QStringLiteral("type")] = formNetwork(st.network);
                         m[QStringLiteral("headerType")] = text(st.headerType, QStringLiteral("none"));
                         m[QStringLiteral("host")] = text(st.host);
                         m[QStringLiteral("path")] = text(st.path);
                         m[QStringLiteral("seed")] = text(st.seed);
                         m[QStringLiteral("quicSecurity")] = text(st.quicSecurity, QStringLiteral("none"));
                         m[QStringLiteral("key")] = text(st.quicKey);
                         // The stream fields hold "mode" and "xhttpMode" separately, so the "gun"
                         // default for gRPC does not leak into the xhttp field.
                         m[QStringLiteral("mode")] = text(st.mode, QStringLiteral("gun"));
                         m[QStringLiteral("serviceName")] = text(st.serviceName);
                         m[QStringLiteral("authority")] = text(st.authority);
                         m[QStringLiteral("xhttpMode")] = text(st.xhttpMode);
                         m[QStringLiteral("xhttpExtra")] = text(st.xhttpExtra);
                         // Taken over without a fallback of its own; any default is up to the link
                         // class.
                         m[QStringLiteral("security")] = url.security();
                         m[QStringLiteral("sni")] = text(st.sni);
                         m[QStringLiteral("fp")] = text(st.fp, QStringLiteral("chrome"));
                         m[QStringLiteral("alpn")] = text(st.alpn);
                         m[QStringLiteral("allowInsecure")] = st.allowInsecure;
                         m[QStringLiteral("pbk")] = text(url.pbk());
                         m[QStringLiteral("sid")] = text(url.sid());
                         m[QStringLiteral("spx")] = text(url.spx());
                         m[QStringLiteral("pqv")] = text(url.pqv());
                     });
}

// The form keys differ in meaning from those of VLESS: "net" is the network, "type" the header
// type, "security" the cipher and "tls" the transport security. Mixing them up would still give a
// map that looks valid.
FormValues vmessFormParams(const QString& link) {
    return runReader({"VmessURL", "解析VMess链接为表单参数", "VMess参数解析完成", "解析VMess参数失败"},
                     [&](FormValues& m) {
                         const VmessURL url(link);
                         const StreamFields& st = url.stream();
                         const auto text = [](const std::optional<QString>& v, const QString& fallback = {}) {
                             return v.value_or(fallback);
                         };
                         // Kept in a variable because the conditions below must test the same
                         // normalised name that is stored.
                         const QString net = formNetwork(st.network);
                         m[QStringLiteral("address")] = url.address();
                         m[QStringLiteral("port")] = integer(url.port());
                         m[QStringLiteral("id")] = url.id();
                         // An empty cipher is shown as "auto", which is also what the outbound
                         // writes for it.
                         m[QStringLiteral("security")] =
                             url.scy().isEmpty() ? QStringLiteral("auto") : url.scy();
                         m[QStringLiteral("remark")] = url.remark();
                         m[QStringLiteral("net")] = net;
                         m[QStringLiteral("type")] = text(st.headerType, QStringLiteral("none"));
                         m[QStringLiteral("host")] = text(st.host);
                         m[QStringLiteral("path")] = text(st.path);
                         // Seed, the QUIC fields and the gRPC fields are stored only for their own
                         // network, while host, path and the xhttp fields are stored for each one.
                         if (net == QLatin1String("kcp"))
                             m[QStringLiteral("seed")] = text(st.seed);
                         if (net == QLatin1String("quic")) {
                             m[QStringLiteral("quicSecurity")] =
                                 text(st.quicSecurity, QStringLiteral("none"));
                             m[QStringLiteral("key")] = text(st.quicKey);
                         }
                         if (net == QLatin1String("grpc")) {
                             m[QStringLiteral("serviceName")] = text(st.serviceName);
                             m[QStringLiteral("mode")] = text(st.mode, QStringLiteral("gun"));
                             m[QStringLiteral("authority")] = text(st.authority);
                         }
                         m[QStringLiteral("xhttpMode")] = text(st.xhttpMode);
                         m[QStringLiteral("xhttpExtra")] = text(st.xhttpExtra);
                         // An empty text stands for a link that does not mention transport
                         // security; no default is put in its place.
                         m[QStringLiteral("tls")] = text(url.tls());
                         m[QStringLiteral("sni")] = text(st.sni);
                         m[QStringLiteral("fp")] = text(st.fp, QStringLiteral("chrome"));
                         m[QStringLiteral("alpn")] = text(st.alpn);
                         m[QStringLiteral("allowInsecure")] = st.allowInsecure;
                     });
}

// Chooses the reader by scheme. A caller has to check both results: nullopt when no reader applies
// or the dispatch itself fails, and an empty map when the reader refused the link.
std::optional<FormValues> shareLinkToFormParams(const QString& pasted) {
    // The same text the link reader takes: a form must show what the link is read as.
    const QString link = cleanPastedLink(pasted);
    try {
        logger().debug(QStringLiteral("解析分享链接为表单参数"), kParserTag);
        const QString scheme = shareLinkScheme(link);
        // Used for log lines only; the comparisons below work on the scheme.
        const QString shown = schemeForLog(link);
        logger().debug(QStringLiteral("识别协议类型: ") + shown, kParserTag);
        FormValues values;
        // The readers catch their own exceptions, so a refused link comes back here as an empty
        // map and not through the catch below.
        if (scheme == QLatin1String("vmess")) {
            values = vmessFormParams(link);
        } else if (scheme == QLatin1String("vless")) {
            values = vlessFormParams(link);
        } else if (scheme == QLatin1String("trojan")) {
            values = trojanFormParams(link);
        } else if (scheme == QLatin1String("ss")) {
            values = shadowsocksFormParams(link);
        } else if (scheme == QLatin1String("socks")) {
            values = socksFormParams(link);
        } else if (scheme == QLatin1String("wireguard")) {
            values = wireGuardFormParams(link);
        } else if (scheme == QLatin1String("hysteria2") || scheme == QLatin1String("hy2")) {
            values = hysteria2FormParams(link);
        } else {
            // Leaves at once with nullopt, so an unknown scheme cannot be mistaken for a known one
            // whose link failed to parse.
            logger().error(QStringLiteral("不支持的协议类型: ") + shown, kParserTag);
            return std::nullopt;
        }
        // A successful reader stores at least the address and port, so empty means its read
        // failed. The reason has already been logged by the reader; the empty map is still
        // returned.
        if (values.isEmpty())
            logger().warn(QStringLiteral("分享链接解析结果为空"), kParserTag);
        else
            logger().info(QStringLiteral("分享链接解析为表单参数成功"), kParserTag);
        return values;
    } catch (const std::exception& e) {
        // Reached by failures outside the readers, for example while the scheme is determined.
        logger().error(QStringLiteral("解析分享链接为表单参数失败"), kParserTag, cutForLog(errorText(e)));
    }
    return std::nullopt;
}

} // namespace tarnix
