/*
 * Writes a share link from the values of a node form, one function per protocol. shareLinkFromForm
 * picks the writer by protocol name and turns an exception into a log entry and no result; a
 * writer called directly lets it through. Each writer wraps the values in a Form, which settles
 * how absent, null, empty and wrongly typed values are read, gathers query pairs in link order and
 * hands them to assemble. VMess instead fills a JSON object and encodes it whole. Apart from the
 * logger no state is shared between calls.
 */
#include "nodes/share_link_from_form.h"

#include "core/app_logger.h"
#include "core/error_text.h"
#include "nodes/node_errors.h"
#include "nodes/strict_base64.h"
#include "nodes/uri_parts.h"

#include <nlohmann/json.hpp>

namespace tarnix {

namespace {

AppLogger& logger() {
    return AppLogger::instance();
}

using Pairs = std::vector<std::pair<QString, QString>>;

QString s(const char* text) {
    return QString::fromUtf8(text);
}

// Decides by the stored type, not the content: the text "1280" is not an integer here, which
// matters for the WireGuard MTU.
bool isInteger(const QVariant& v) {
    switch (v.typeId()) {
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::LongLong:
    case QMetaType::ULongLong:
        return true;
    default:
        return false;
    }
}

// Read access to the form values with the writers' shared rules.
class Form {
public:
    // Only a reference is kept, so the values must outlive the Form. The writers meet this by
    // making it a local over their own parameter.
    explicit Form(const FormValues& values)
        : m_values(values) {}

    // Present: the key is there with a value that is not null, even an empty one.
    bool present(const char* key) const {
        const QVariant v = m_values.value(s(key));
        return v.isValid() && !v.isNull();
    }
    // Given: present, and its text form is not empty (an integer such as 0 is given).
    bool given(const char* key) const { return present(key) && !text(key).isEmpty(); }
    // A switch is on only for the boolean true.
    bool on(const char* key) const {
        const QVariant v = m_values.value(s(key));
        return v.typeId() == QMetaType::Bool && v.toBool();
    }
    // The text form of the value; the fallback when it is absent or null.
    QString text(const char* key, const QString& fallback = {}) const {
        // The fallback does not replace a present but empty text; callers that want that test
        // given() or isEmpty() themselves.
        if (!present(key))
            return fallback;
        const QVariant v = m_values.value(s(key));
        if (v.typeId() == QMetaType::QString)
            return v.toString();
        if (v.typeId() == QMetaType::Bool)
            return v.toBool() ? QStringLiteral("true") : QStringLiteral("false");
        if (isInteger(v) || v.typeId() == QMetaType::Double || v.typeId() == QMetaType::Float)
            return v.toString();
        throw TypeError(QStringLiteral("Form value \"") + s(key) + QStringLiteral("\" must be text, got ") +
                        QString::fromUtf8(v.typeName()));
    }
    // A value that must be a text when present (it is edited as one).
    QString strictText(const char* key, const QString& fallback = {}) const {
        // Stricter than text(), which would turn the integer 5 into "5"; here it throws. Absent or
        // null still gives the fallback.
        if (present(key) && m_values.value(s(key)).typeId() != QMetaType::QString)
            throw TypeError(QStringLiteral("Form value \"") + s(key) + QStringLiteral("\" must be text"));
        return text(key, fallback);
    }
    const QVariant value(const char* key) const { return m_values.value(s(key)); }

    // Appends (name, text) when the value is given.
    void addGiven(Pairs& pairs, const char* name, const char* key) const {
        // The name is written to the link and the key is read from the form; they can differ, as
        // with down and bandwidthDown. An empty value is left out.
        if (given(key))
            pairs.emplace_back(s(name), text(key));
    }

private:
    const FormValues& m_values;
};

QString withoutBlanks(QString text) {
    // Removes blanks inside the text as well as at its ends: "1, 2, 3" becomes "1,2,3".
    text.erase(std::remove_if(text.begin(), text.end(), [](QChar c) { return c.isSpace(); }), text.end());
    return text;
}

// scheme + user info + "@" + host + ":" + port, the query and the remark.
QString assemble(const char* scheme, const QString& userInfo, const Form& form, const char* defaultPort,
                 const Pairs& pairs) {
    // The user info goes in as it is, so the caller must have encoded it. Address, port and remark
    // are read here for every writer that uses this function; the default port applies only when
    // the form's port is absent or null.
    QString link = s(scheme) + userInfo + QLatin1Char('@') + hostForLink(form.text("address")) +
                   QLatin1Char(':') + form.text("port", s(defaultPort));
    if (!pairs.empty())
        link += QLatin1Char('?') + formEncodeQuery(pairs);
    if (form.given("remark"))
        link += QLatin1Char('#') + encodeRemark(form.text("remark"));
    return link;
}

QString userInfo(const QString& text) {
    return percentEncode(text, PercentSet::UserInfo);
}

} // namespace

QString encodeRemark(const QString& remark) {
    return percentEncode(remark, PercentSet::UriComponent);
}

QString buildHysteria2ShareLink(const FormValues& values) {
    const QString tag = QStringLiteral("Hysteria2URL");
    logger().debug(QStringLiteral("创建Hysteria2分享链接"), tag);
    const Form form(values);
    Pairs q;
    if (form.given("obfsPassword")) {
        q.emplace_back(QStringLiteral("obfs"), QStringLiteral("salamander"));
        q.emplace_back(QStringLiteral("obfs-password"), form.text("obfsPassword"));
    }
    if (form.given("portHopping")) {
        q.emplace_back(QStringLiteral("mport"), form.text("portHopping"));
        // The interval is written only along with the hopping ports. It is tested with present(),
        // so an empty one still gets its key.
        if (form.present("portHoppingInterval"))
            q.emplace_back(QStringLiteral("mportHopInt"), form.text("portHoppingInterval"));
    }
    form.addGiven(q, "sni", "sni");
    form.addGiven(q, "alpn", "alpn");
    if (form.on("insecure"))
        q.emplace_back(QStringLiteral("insecure"), QStringLiteral("1"));
    form.addGiven(q, "pinSHA256", "pinSHA256");
    form.addGiven(q, "down", "bandwidthDown");
    form.addGiven(q, "up", "bandwidthUp");
    const QString link = assemble("hysteria2://", userInfo(form.text("auth")), form, "443", q);
    logger().info(QStringLiteral("Hysteria2分享链接创建完成"), tag);
    return link;
}

QString buildWireGuardShareLink(const FormValues& values) {
    const QString tag = QStringLiteral("WireGuardURL");
    logger().debug(QStringLiteral("创建WireGuard分享链接"), tag);
    const Form form(values);
    Pairs q;
    // Always written, even when empty; a value that is not text throws.
    q.emplace_back(QStringLiteral("publickey"), form.strictText("publicKey"));
    // Blanks go first, so "0, 0, 0" is recognised as the default and left out, while "1, 2, 3" is
    // written as 1,2,3.
    const QString reserved = withoutBlanks(form.text("reserved", QStringLiteral("0,0,0")));
    if (!reserved.isEmpty() && reserved != QLatin1String("0,0,0")) {
        logger().debug(QStringLiteral("添加reserved: ") + reserved, tag);
        q.emplace_back(QStringLiteral("reserved"), reserved);
    }
    q.emplace_back(QStringLiteral("address"),
                   withoutBlanks(form.strictText("localAddress", QStringLiteral("10.0.0.2/32"))));
    const QVariant mtu = form.value("mtu");
    // The MTU is left out when absent, null or an integer 1280. The type is checked before the
    // number, so the text "1280" is written like any other value.
    const bool defaultMtu = !form.present("mtu") || (isInteger(mtu) && mtu.toLongLong() == 1280);
    if (!defaultMtu) {
        logger().debug(QStringLiteral("添加自定义MTU: ") + form.text("mtu"), tag);
        q.emplace_back(QStringLiteral("mtu"), form.text("mtu"));
    }
    const QString preShared = withoutBlanks(form.text("preSharedKey"));
    if (!preShared.isEmpty()) {
        // Unlike reserved and the MTU, the key's value stays out of the log.
        logger().debug(QStringLiteral("添加预共享密钥"), tag);
        q.emplace_back(QStringLiteral("presharedkey"), preShared);
    }
    const QString link = assemble("wireguard://", userInfo(form.text("secretKey")), form, "51820", q);
    logger().info(QStringLiteral("WireGuard分享链接创建完成"), tag);
    return link;
}

QString buildSocksShareLink(const FormValues& values) {
    const QString tag = QStringLiteral("SocksURL");
    logger().debug(QStringLiteral("创建SOCKS分享链接"), tag);
    const Form form(values);
    QString credentials;
    // With a user name the password may be missing: ann without one gives "ann:" before encoding,
    // so the separator is always there.
    if (form.given("username")) {
        logger().debug(QStringLiteral("添加用户认证（Base64编码）"), tag);
        credentials = form.text("username") + QLatin1Char(':') + form.text("password");
    } else {
        // A password without a user name cannot be written: the reader needs the name first.
        logger().debug(QStringLiteral("添加空认证"), tag);
        // A lone separator keeps the user part in place; it encodes to Og.
        credentials = QStringLiteral(":");
    }
    // URL-safe without padding: the standard alphabet's "/" and "+" would end or change the user part.
    const QString link = assemble("socks://", encodeBase64Url(credentials), form, "1080", {});
    logger().info(QStringLiteral("SOCKS分享链接创建完成"), tag);
    return link;
}

QString buildShadowsocksShareLink(const FormValues& values) {
    const QString tag = QStringLiteral("ShadowSocksURL");
    logger().debug(QStringLiteral("创建Shadowsocks分享链接"), tag);
    const Form form(values);
    // The fallback has to be applied before the prefix test below, which picks the credential
    // format by method name.
    const QString method = form.text("method", QStringLiteral("aes-256-gcm"));
    const QString password = form.text("password");
    // The 2022 ciphers are written as plain percent-encoded credentials, as their link format asks;
    // the others as URL-safe Base64 of "method:password".
    const QString credentials =
        method.startsWith(QLatin1String("2022-"))
            ? percentEncode(method, PercentSet::Host) + QLatin1Char(':') + userInfo(password)
            : encodeBase64Url(method + QLatin1Char(':') + password);
    Pairs q;
    // The switch wins: when it is on, the plugin text is built anew from the fields and a stored
    // plugin value is not read.
    if (form.on("usePlugin")) {
        logger().debug(QStringLiteral("添加plugin参数"), tag);
        // A mode that matches no branch adds no options, but the plugin is still written.
        const QString mode = form.text("pluginMode", QStringLiteral("websocket-http"));
        QStringList options;
        // Shared by both websocket modes. The path / is left out; any other present path is
        // written, even an empty one.
        const auto hostAndPath = [&] {
            if (form.given("obfsHost"))
                options << QStringLiteral("host=") + form.text("obfsHost");
            if (form.present("obfsPath") && form.text("obfsPath") != QLatin1String("/"))
                options << QStringLiteral("path=") + form.text("obfsPath");
        };
        if (mode == QLatin1String("websocket-http")) {
            hostAndPath();
        } else if (mode == QLatin1String("websocket-https")) {
            options << QStringLiteral("tls");
            hostAndPath();
        } else if (mode == QLatin1String("quic")) {
            options << QStringLiteral("mode=quic");
            if (form.given("obfsHost"))
                options << QStringLiteral("host=") + form.text("obfsHost");
        }
        // The multiplexing a link was read with has no field of its own; written back, an edit
        // keeps it instead of silently turning it off.
        if (form.given("mux"))
            options << QStringLiteral("mux=") + form.text("mux");
        // With websocket-https, host h and path /ws the result is
        // v2ray-plugin;tls;host=h;path=/ws. It goes into the query as one value.
        QString plugin = QStringLiteral("v2ray-plugin");
        if (!options.isEmpty())
            plugin += QLatin1Char(';') + options.join(QLatin1Char(';'));
        q.emplace_back(QStringLiteral("plugin"), plugin);
    } else if (form.given("plugin")) {
        // A plugin the form cannot show, kept as the link had it.
        q.emplace_back(QStringLiteral("plugin"), form.text("plugin"));
    }
    const QString link = assemble("ss://", credentials, form, "8388", q);
    logger().info(QStringLiteral("Shadowsocks分享链接创建完成"), tag);
    return link;
}

// The pairs are appended as flow, type, transport keys, security, then security keys, and this is
// their order in the link.
QString buildTrojanShareLink(const FormValues& values) {
    const QString tag = QStringLiteral("TrojanURL");
    logger().debug(QStringLiteral("创建Trojan分享链接"), tag);
    const Form form(values);
    Pairs q;
    if (form.given("flow")) {
        logger().debug(QStringLiteral("设置flow: ") + form.text("flow"), tag);
        q.emplace_back(QStringLiteral("flow"), form.text("flow"));
    }
    const QString type = form.text("type", QStringLiteral("tcp"));
    q.emplace_back(QStringLiteral("type"), type);
    // Writes an empty value too, unlike addGiven, and uses the form key as the link name.
    const auto addPresent = [&](const char* key) {
        if (form.present(key))
            q.emplace_back(s(key), form.text(key));
    };
    // Leaves out none and absent values; an empty text is written.
    const auto addUnlessNone = [&](const char* key) {
        if (form.present(key) && form.text(key) != QLatin1String("none"))
            q.emplace_back(s(key), form.text(key));
    };
    if (type == QLatin1String("tcp")) {
        addUnlessNone("headerType");
        form.addGiven(q, "host", "host");
        form.addGiven(q, "path", "path");
    } else if (type == QLatin1String("ws") || type == QLatin1String("httpupgrade") ||
               type == QLatin1String("h2") || type == QLatin1String("http")) {
        addPresent("path");
        form.addGiven(q, "host", "host");
    } else if (type == QLatin1String("xhttp") || type == QLatin1String("splithttp")) {
        addPresent("path");
        form.addGiven(q, "host", "host");
        // The form keeps this mode under xhttpMode, apart from grpcMode, though both are written
        // as mode.
        form.addGiven(q, "mode", "xhttpMode");
        form.addGiven(q, "extra", "xhttpExtra");
    } else if (type == QLatin1String("kcp")) {
        addUnlessNone("headerType");
        form.addGiven(q, "seed", "seed");
        form.addGiven(q, "host", "host");
    } else if (type == QLatin1String("quic")) {
        addUnlessNone("quicSecurity");
        form.addGiven(q, "key", "key");
        addUnlessNone("headerType");
    } else if (type == QLatin1String("grpc")) {
        addPresent("serviceName");
        // Only multi is written; any other mode leaves the key out.
        if (form.text("grpcMode") == QLatin1String("multi"))
            q.emplace_back(QStringLiteral("mode"), QStringLiteral("multi"));
        form.addGiven(q, "authority", "authority");
    }
    logger().debug(QStringLiteral("传输协议: ") + type, tag);
    // The fallback is tls, while VLESS falls back to none. A value other than tls or reality is
    // written without further keys.
    const QString security = form.text("security", QStringLiteral("tls"));
    q.emplace_back(QStringLiteral("security"), security);
    if (security == QLatin1String("tls")) {
        for (const char* key : {"sni", "fp", "alpn"})
            form.addGiven(q, key, key);
        // Belongs to the tls branch only: under reality the switch is ignored.
        if (form.on("allowInsecure"))
            q.emplace_back(QStringLiteral("allowInsecure"), QStringLiteral("1"));
        logger().debug(QStringLiteral("TLS安全设置已添加"), tag);
    } else if (security == QLatin1String("reality")) {
        for (const char* key : {"sni", "pbk", "fp", "sid", "spx", "pqv"})
            form.addGiven(q, key, key);
        logger().debug(QStringLiteral("Reality安全设置已添加"), tag);
    }
    const QString link = assemble("trojan://", userInfo(form.text("password")), form, "443", q);
    logger().info(QStringLiteral("Trojan分享链接创建完成"), tag);
    return link;
}

QString buildVlessShareLink(const FormValues& values) {
    const QString tag = QStringLiteral("VlessURL");
    logger().debug(QStringLiteral("创建VLESS分享链接"), tag);
    const Form form(values);
    // Every VLESS value but the port is edited as text.
    const auto text = [&form](const char* key, const QString& fallback = {}) {
        // Uses strictText, so one value of another type stops the whole link.
        return form.strictText(key, fallback);
    };
    // Drops absent and empty values alike, so no pair added through here is empty.
    const auto add = [&](Pairs& q, const char* name, const char* key) {
        if (!text(key).isEmpty())
            q.emplace_back(s(name), text(key));
    };
    Pairs q;
    // The text fallback covers only an absent value, so the empty case is handled separately; both
    // give none, and the key is always written. Security below follows the same rule.
    const QString encryption = text("encryption");
    q.emplace_back(QStringLiteral("encryption"), encryption.isEmpty() ? QStringLiteral("none") : encryption);
    add(q, "flow", "flow");
    const QString security = text("security").isEmpty() ? QStringLiteral("none") : text("security");
    q.emplace_back(QStringLiteral("security"), security);
    if (security == QLatin1String("tls")) {
        for (const char* key : {"sni", "fp", "alpn"})
            add(q, key, key);
        if (form.on("allowInsecure"))
            q.emplace_back(QStringLiteral("allowInsecure"), QStringLiteral("1"));
    } else if (security == QLatin1String("reality")) {
        for (const char* key : {"sni", "pbk", "fp", "sid", "spx", "pqv"})
            add(q, key, key);
    }
    const QString type = text("type", QStringLiteral("tcp"));
    // h2 and http are two form names for one link type: h2 is written as type=http and shares the
    // branch of ws.
    const bool http = type == QLatin1String("h2") || type == QLatin1String("http");
    q.emplace_back(QStringLiteral("type"), http ? QStringLiteral("http") : type);
    const QString headerType = text("headerType", QStringLiteral("none"));
    if (type == QLatin1String("tcp")) {
        if (headerType != QLatin1String("none"))
            q.emplace_back(QStringLiteral("headerType"), headerType);
        add(q, "host", "host");
        // Over plain TCP the path is written only with the http header; Trojan writes it whenever
        // it is given.
        if (headerType == QLatin1String("http"))
            add(q, "path", "path");
    } else if (type == QLatin1String("kcp")) {
        if (headerType != QLatin1String("none"))
            q.emplace_back(QStringLiteral("headerType"), headerType);
        add(q, "seed", "seed");
    } else if (type == QLatin1String("ws") || type == QLatin1String("httpupgrade") || http) {
        add(q, "host", "host");
        add(q, "path", "path");
    } else if (type == QLatin1String("xhttp") || type == QLatin1String("splithttp")) {
        add(q, "host", "host");
        add(q, "path", "path");
        add(q, "mode", "xhttpMode");
        add(q, "extra", "xhttpExtra");
    } else if (type == QLatin1String("grpc")) {
        // Reads the form's mode, not grpcMode as Trojan does, and writes any text that is not
        // empty.
        add(q, "mode", "mode");
        add(q, "authority", "authority");
        add(q, "serviceName", "serviceName");
    } else if (type == QLatin1String("quic")) {
        const QString quicSecurity = text("quicSecurity", QStringLiteral("none"));
        if (quicSecurity != QLatin1String("none"))
            q.emplace_back(QStringLiteral("quicSecurity"), quicSecurity);
        add(q, "key", "key");
        if (headerType != QLatin1String("none"))
            q.emplace_back(QStringLiteral("headerType"), headerType);
    }
    // assemble reads the address, port and remark with text(), so an integer port is accepted
    // here.
    const QString link = assemble("vless://", userInfo(text("id")), form, "443", q);
    logger().info(QStringLiteral("VLESS分享链接创建完成"), tag);
    return link;
}

// Does not use assemble: address, port and remark become fields of the JSON object, and no query
// or fragment is written.
QString buildVmessShareLink(const FormValues& values) {
    const QString tag = QStringLiteral("VmessURL");
    logger().debug(QStringLiteral("创建VMess分享链接"), tag);
    const Form form(values);
    const auto str = [](const QString& v) { return v.toStdString(); };
    // Gives the value as text, so an integer port 443 is stored as "443". The fallback again
    // covers only absent or null.
    const auto field = [&](const char* key, const char* fallback = "") {
        return str(form.text(key, s(fallback)));
    };
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["v"] = "2";
    j["ps"] = field("remark");
    j["add"] = field("address");
    j["port"] = field("port", "443");
    j["id"] = field("id");
    j["aid"] = "0";
    // given() makes an empty security fall back to auto too, which field's own fallback would not
    // do.
    j["scy"] = form.given("security") ? field("security") : std::string("auto");
    j["net"] = field("net", "tcp");
    // type, host and path are created empty here, so they exist for every transport and keep their
    // place in the key order; the branches below only assign new values.
    j["type"] = "";
    j["host"] = "";
    j["path"] = "";
    j["tls"] = field("tls");
    j["sni"] = field("sni");
    j["alpn"] = field("alpn");
    j["fp"] = field("fp");
    // Written in both states, unlike the matching flag in the query links, which is left out when
    // off.
    j["insecure"] = form.on("allowInsecure") ? "1" : "0";
    // By the form's own "net": a form without one matches no row, although the object says "tcp".
    const QString net = form.present("net") ? form.text("net") : QString();
    if (net == QLatin1String("tcp")) {
        j["type"] = field("type", "none");
        if (j["type"] == "http") {
            j["host"] = field("host");
            j["path"] = field("path", "/");
        }
    } else if (net == QLatin1String("ws") || net == QLatin1String("httpupgrade") ||
               net == QLatin1String("h2") || net == QLatin1String("http")) {
        j["path"] = field("path", "/");
        j["host"] = field("host");
    } else if (net == QLatin1String("xhttp") || net == QLatin1String("splithttp")) {
        j["path"] = field("path", "/");
        j["host"] = field("host");
        // Unlike host and path these keys are new to the object, so they are added only when there
        // is something to write.
        if (form.given("xhttpMode"))
            j["mode"] = field("xhttpMode");
        if (form.given("xhttpExtra"))
            j["extra"] = field("xhttpExtra");
    } else if (net == QLatin1String("kcp")) {
        j["type"] = field("type", "none");
        // The host is the header's domain under mKCP.
        j["host"] = field("host");
        // The seed gets no key of its own; path carries it.
        j["path"] = field("seed");
    } else if (net == QLatin1String("quic")) {
        // The general fields are reused: type holds the header, host the security and path the
        // key. The gRPC branch does the same with mode, authority and service name.
        j["type"] = field("type", "none");
        j["host"] = field("quicSecurity", "none");
        j["path"] = field("key");
    } else if (net == QLatin1String("grpc")) {
        j["path"] = field("serviceName");
        j["type"] = field("mode", "gun");
        j["host"] = field("authority");
    }
    // Compact output on one line. The replace handler puts a replacement character for invalid
    // UTF-8, where the default handler would throw.
    const std::string json = j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    // Standard Base64 here, as the text forms the whole body of the link and is not followed by an
    // @.
    const QString link = QStringLiteral("vmess://") + encodeBase64(QString::fromStdString(json));
    logger().info(QStringLiteral("VMess分享链接创建完成"), tag);
    return link;
}

std::optional<QString> shareLinkFromForm(const QString& protocol, const FormValues& values) {
    const QString tag = QStringLiteral("v2rayparser");
    logger().debug(QStringLiteral("从表单参数创建分享链接，协议: ") + cutForLog(protocol), tag);
    // All writers share one signature, so the single try block below serves them all. Names are
    // matched exactly, case included; hy2 is another name for hysteria2.
    QString (*writer)(const FormValues&) = nullptr;
    if (protocol == QLatin1String("vmess"))
        writer = buildVmessShareLink;
    else if (protocol == QLatin1String("vless"))
        writer = buildVlessShareLink;
    else if (protocol == QLatin1String("trojan"))
        writer = buildTrojanShareLink;
    else if (protocol == QLatin1String("ss"))
        writer = buildShadowsocksShareLink;
    else if (protocol == QLatin1String("socks"))
        writer = buildSocksShareLink;
    else if (protocol == QLatin1String("wireguard"))
        writer = buildWireGuardShareLink;
    else if (protocol == QLatin1String("hysteria2") || protocol == QLatin1String("hy2"))
        writer = buildHysteria2ShareLink;
    // The caller gets the same nullopt for an unknown protocol as after a failed writer; only the
    // log tells the two apart.
    if (!writer) {
        logger().error(QStringLiteral("不支持的协议类型: ") + cutForLog(protocol), tag);
        return std::nullopt;
    }
    try {
        QString link = writer(values);
        // The link carries credentials, so only the success is logged.
        logger().info(QStringLiteral("分享链接创建成功"), tag);
        return link;
    } catch (const std::exception& e) {
        logger().error(QStringLiteral("创建分享链接时发生异常"), tag, cutForLog(errorText(e)));
    }
    return std::nullopt;
}

} // namespace tarnix
