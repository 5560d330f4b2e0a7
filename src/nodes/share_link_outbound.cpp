// The Xray outbound of every share-link class.
#include "core/app_logger.h"
#include "nodes/json_text.h"
#include "nodes/node_config.h"
#include "nodes/share_link_url.h"
#include "nodes/stream_settings.h"

namespace tarnix {

using Json = nlohmann::ordered_json;

namespace {

AppLogger& logger() {
    return AppLogger::instance();
}

// Returns a copy of the one static object, so a caller may change or replace its own mux, as
// Shadowsocks does, without touching the shared value.
Json disabledMux() {
    static const Json kMux = {{"enabled", false}, {"concurrency", -1}};
    return kMux;
}

// Starts an outbound with the keys that hold for every protocol. The JSON type keeps insertion
// order, so "tag" and "protocol" come first in the written text, ahead of the settings each
// builder adds.
Json outboundHead(const char* protocol) {
    Json o = objectWithRoom(5);
    o["tag"] = "proxy";
    o["protocol"] = protocol;
    return o;
}

// Wraps the server into a list of one under the key the protocol reads: {"vnext": [server]} for
// VLESS and VMess, {"servers": [server]} for Trojan, Shadowsocks and SOCKS. A link describes a
// single server, so the list has no second entry.
Json singleServer(Json server, const char* listKey) {
    Json list = Json::array();
    list.push_back(std::move(server));
    Json settings = objectWithRoom(1);
    settings[listKey] = std::move(list);
    return settings;
}

// Stream parameters treat a missing key as unset, so only the given ones are stored.
void setParam(Json& p, const char* key, const std::optional<QString>& v) {
    if (v)
        p[key] = v->toStdString();
}

// The stream parameters of VLESS and VMess, which read them into the same fields.
Json commonStreamParams(const QString& address, const StreamFields& s,
                        const std::optional<QString>& security) {
    // At most 17 keys are set here; VLESS adds pbk, sid, spx and pqv afterwards, which makes 21.
    Json p = objectWithRoom(21);
    p["address"] = address.toStdString();
    setParam(p, "headerType", s.headerType);
    setParam(p, "host", s.host);
    setParam(p, "path", s.path);
    setParam(p, "seed", s.seed);
    setParam(p, "quicSecurity", s.quicSecurity);
    setParam(p, "quicKey", s.quicKey);
    setParam(p, "mode", s.mode);
    setParam(p, "serviceName", s.serviceName);
    setParam(p, "authority", s.authority);
    setParam(p, "xhttpMode", s.xhttpMode);
    setParam(p, "xhttpExtra", s.xhttpExtra);
    // Passed in apart from the stream fields because the two classes keep it in different members:
    // VLESS in m_security, VMess in m_tls.
    setParam(p, "security", security);
    setParam(p, "sni", s.sni);
    setParam(p, "alpn", s.alpn);
    setParam(p, "fp", s.fp);
    // A plain bool, so unlike the optional parameters this key is present in every result.
    p["allowInsecure"] = s.allowInsecure;
    return p;
}

} // namespace

// Builds the outbound on the first call and keeps it in m_outbound; later calls return a reference
// to that same object, valid as long as the link object keeps it. When a builder throws, nothing
// has been stored yet, so the next call tries again.
const Json& ShareLinkUrl::outbound() const {
    if (!m_outbound) {
        // The casts are unchecked, so m_kind must name the real class of the object. There is no
        // default case: a new kind needs its own case here, otherwise the dereference below would
        // meet an empty value.
        switch (m_kind) {
        case LinkKind::Vmess:
            m_outbound = static_cast<const VmessURL*>(this)->buildOutbound();
            break;
        case LinkKind::Vless:
            m_outbound = static_cast<const VlessURL*>(this)->buildOutbound();
            break;
        case LinkKind::Trojan:
            m_outbound = static_cast<const TrojanURL*>(this)->buildOutbound();
            break;
        case LinkKind::ShadowSocks:
            m_outbound = static_cast<const ShadowSocksURL*>(this)->buildOutbound();
            break;
        case LinkKind::Socks:
            m_outbound = static_cast<const SocksURL*>(this)->buildOutbound();
            break;
        case LinkKind::Hysteria2:
            m_outbound = static_cast<const Hysteria2URL*>(this)->buildOutbound();
            break;
        case LinkKind::WireGuard:
            m_outbound = static_cast<const WireGuardURL*>(this)->buildOutbound();
            break;
        }
    }
    return *m_outbound;
}

// Puts one user into one server under "vnext", then collects the stream parameters and lets
// buildStreamSettings turn them into the transport part.
Json VlessURL::buildOutbound() const {
    const QString tag = className();
    logger().debug(QStringLiteral("构建VLESS outbound配置"), tag);
    Json user = objectWithRoom(4);
    user["id"] = m_id.toStdString();
    // The key is written even when the link names no encryption; an empty value becomes "none".
    user["encryption"] = m_encryption.isEmpty() ? std::string("none") : m_encryption.toStdString();
    user["level"] = 0;
    // An absent and an empty flow are treated alike: the key is left out.
    if (m_flow && !m_flow->isEmpty())
        user["flow"] = m_flow->toStdString();
    Json server = objectWithRoom(3);
    server["address"] = m_address.toStdString();
    server["port"] = m_port;
    server["users"] = Json::array({std::move(user)});

    Json p = commonStreamParams(m_address, m_stream, m_security);
    setParam(p, "pbk", m_pbk);
    setParam(p, "sid", m_sid);
    setParam(p, "spx", m_spx);
    setParam(p, "pqv", m_pqv);

    Json o = outboundHead("vless");
    o["settings"] = singleServer(std::move(server), "vnext");
    // The network travels as its own argument; the parameter object has no key for it.
    o["streamSettings"] = buildStreamSettings(tag, m_stream.network, p);
    logger().debug(QStringLiteral("构建MUX设置"), tag);
    o["mux"] = disabledMux();
    logger().debug(QStringLiteral("VLESS outbound构建完成"), tag);
    return o;
}

// Same shape as the VLESS outbound, but the user carries a cipher in place of encryption and flow.
Json VmessURL::buildOutbound() const {
    const QString tag = className();
    logger().debug(QStringLiteral("构建VMess outbound配置"), tag);
    Json user = objectWithRoom(3);
    user["id"] = m_id.toStdString();
    // This "security" is the cipher of the user, with "auto" for an empty one. The stream
    // parameter of the same name is a different value and comes from m_tls.
    user["security"] = m_scy.isEmpty() ? std::string("auto") : m_scy.toStdString();
    user["level"] = 0;
    Json server = objectWithRoom(3);
    server["address"] = m_address.toStdString();
    server["port"] = m_port;
    server["users"] = Json::array({std::move(user)});

    Json o = outboundHead("vmess");
    o["settings"] = singleServer(std::move(server), "vnext");
    o["streamSettings"] =
        buildStreamSettings(tag, m_stream.network, commonStreamParams(m_address, m_stream, m_tls));
    logger().debug(QStringLiteral("构建MUX设置"), tag);
    // Only the log line depends on the network; the mux written next is the disabled one for xhttp
    // and for the others.
    if (m_stream.network == QLatin1String("xhttp"))
        logger().debug(QStringLiteral("禁用MUX: network=xhttp"), tag);
    o["mux"] = disabledMux();
    logger().debug(QStringLiteral("VMess outbound构建完成"), tag);
    return o;
}

// Trojan has no StreamFields: the stream parameters are read from the query at build time, so the
// defaults (security "tls", fingerprint "chrome", network "tcp") are applied here.
Json TrojanURL::buildOutbound() const {
    const QString tag = className();
    logger().debug(QStringLiteral("构建Trojan outbound配置"), tag);
    const std::optional<QString> flow = m_query.value(u"flow");
    if (flow)
        logger().debug(QStringLiteral("Trojan参数 - flow: ") + *flow, tag);

    // Password and flow sit on the server object itself; there is no users list as in VLESS and
    // VMess.
    Json server = objectWithRoom(5);
    server["address"] = m_uri.host.toStdString();
    server["port"] = port();
    server["password"] = m_password.toStdString();
    server["level"] = 0;
    if (flow && !flow->isEmpty())
        server["flow"] = flow->toStdString();

    Json p = objectWithRoom(21);
    // Stream parameter key, then query key.
    const auto q = [this, &p](const char* key, const char16_t* queryKey) {
        // A query key the link lacks gives no entry, so buildStreamSettings sees it as unset.
        setParam(p, key, m_query.value(queryKey));
    };
    p["address"] = m_uri.host.toStdString();
    q("headerType", u"headerType");
    q("host", u"host");
    q("path", u"path");
    q("seed", u"seed");
    q("quicSecurity", u"quicSecurity");
    q("quicKey", u"key");
    // The query key "mode" feeds two parameters, this one and "xhttpMode" below, because links use
    // one name for both. With mode=gun both hold "gun", and the network decides which one matters.
    q("mode", u"mode");
    q("serviceName", u"serviceName");
    q("authority", u"authority");
    q("xhttpMode", u"mode");
    q("xhttpExtra", u"extra");
    p["security"] = m_query.valueOr(u"security", QStringLiteral("tls")).toStdString();
    // "peer" is the older spelling of the server name.
    setParam(p, "sni", sni());
    q("alpn", u"alpn");
    p["fp"] = m_query.valueOr(u"fp", QStringLiteral("chrome")).toStdString();
    // Either spelling turns it on, and only with the exact value "1"; "true" counts as off.
    p["allowInsecure"] = m_query.value(u"allowInsecure") == QLatin1String("1") ||
                         m_query.value(u"insecure") == QLatin1String("1");
    q("pbk", u"pbk");
    q("sid", u"sid");
    q("spx", u"spx");
    q("pqv", u"pqv");

    Json o = outboundHead("trojan");
    o["settings"] = singleServer(std::move(server), "servers");
    o["streamSettings"] = buildStreamSettings(tag, m_query.valueOr(u"type", QStringLiteral("tcp")), p);
    logger().debug(QStringLiteral("构建MUX设置"), tag);
    o["mux"] = disabledMux();
    logger().debug(QStringLiteral("Trojan outbound构建完成"), tag);
    return o;
}

// Network, host, path and mux come from the plugin part of the link; without a network the stream
// is plain "tcp".
Json ShadowSocksURL::buildOutbound() const {
    const QString tag = className();
    logger().debug(QStringLiteral("构建Shadowsocks outbound配置"), tag);
    Json server = objectWithRoom(6);
    server["address"] = m_address.toStdString();
    server["port"] = m_port;
    server["password"] = m_password.toStdString();
    server["method"] = m_method.toStdString();
    server["ota"] = false;
    server["level"] = 0;

    // Only the v2ray plugin (ws or quic) carries a mux option.
    Json mux = disabledMux();
    // For these two networks a given mux of 8 yields enabled with concurrency 8, and 0 yields
    // disabled with 0. Without a value it is disabled with concurrency 0, not the -1 used for
    // other networks.
    if (m_network == QLatin1String("ws") || m_network == QLatin1String("quic")) {
        if (m_mux)
            mux = {{"enabled", *m_mux > 0}, {"concurrency", *m_mux}};
        else
            mux = {{"enabled", false}, {"concurrency", 0}};
    }

    Json p = objectWithRoom(4);
    p["address"] = m_address.toStdString();
    setParam(p, "headerType", m_headerType);
    setParam(p, "host", m_host);
    setParam(p, "path", m_path);

    Json o = outboundHead("shadowsocks");
    o["settings"] = singleServer(std::move(server), "servers");
    o["mux"] = std::move(mux);
    o["streamSettings"] = buildStreamSettings(tag, m_network.value_or(QStringLiteral("tcp")), p);
    return o;
}

Json SocksURL::buildOutbound() const {
    const QString tag = className();
    logger().debug(QStringLiteral("构建SOCKS outbound配置"), tag);
    Json server = objectWithRoom(3);
    server["address"] = m_uri.host.toStdString();
    server["port"] = port();
    // The user name decides about authentication: without one no "users" key is written, and a
    // name without a password gets an empty "pass".
    if (m_user && !m_user->isEmpty()) {
        Json user = objectWithRoom(3);
        user["user"] = m_user->toStdString();
        user["pass"] = m_pass.value_or(QString()).toStdString();
        user["level"] = 0;
        server["users"] = Json::array({std::move(user)});
        logger().debug(QStringLiteral("添加SOCKS用户认证"), tag);
    }
    Json o = outboundHead("socks");
    o["settings"] = singleServer(std::move(server), "servers");
    o["streamSettings"] = nullptr; // removed by the pruning of the node configuration
    o["mux"] = disabledMux();
    logger().debug(QStringLiteral("SOCKS outbound构建完成"), tag);
    return o;
}

// Differs from the server-list protocols: keys, addresses and peer lie directly in the settings,
// and no "streamSettings" key is set.
Json WireGuardURL::buildOutbound() const {
    const QString tag = className();
    logger().debug(QStringLiteral("构建WireGuard outbound配置"), tag);
    Json peer = objectWithRoom(3);
    peer["publicKey"] = m_publicKey.toStdString();
    if (m_preSharedKey && !m_preSharedKey->isEmpty())
        peer["preSharedKey"] = m_preSharedKey->toStdString();
    // Host and port are joined into one text, as the peer has a single endpoint field in place of
    // separate address and port.
    peer["endpoint"] =
        QString(formatEndpoint(m_address) + QLatin1Char(':') + QString::number(m_port)).toStdString();

    Json addresses = Json::array();
    // The local address is one text in the link class and may name several addresses; each parsed
    // one becomes its own list entry.
    for (const QString& a : parseWireGuardAddresses(m_localAddress))
        addresses.push_back(a.toStdString());

    Json settings = objectWithRoom(5);
    settings["secretKey"] = m_secretKey.toStdString();
    settings["address"] = std::move(addresses);
    settings["peers"] = Json::array({std::move(peer)});
    // When the text does not parse to three values, the key is left out and the rest of the
    // outbound is still built.
    if (const auto reserved = parseWireGuardReserved(m_reserved))
        settings["reserved"] = Json::array({(*reserved)[0], (*reserved)[1], (*reserved)[2]});
    settings["mtu"] = m_mtu;

    Json o = outboundHead("wireguard");
    o["settings"] = std::move(settings);
    o["mux"] = disabledMux();
    logger().debug(QStringLiteral("WireGuard outbound构建完成"), tag);
    return o;
}

// Assembles the stream settings itself without buildStreamSettings. The split matters: address and
// port go into "settings", while the password goes into "hysteriaSettings" as "auth".
Json Hysteria2URL::buildOutbound() const {
    const QString tag = className();
    logger().debug(QStringLiteral("构建Hysteria2 outbound配置"), tag);
    const std::optional<QString> obfsPassword = m_query.value(u"obfs-password");
    const std::optional<QString> mport = m_query.value(u"mport");
    // Three spellings of the hop interval, tried in this order; a later one is read only when
    // those before it are absent.
    std::optional<QString> hop = m_query.value(u"mportHopInt");
    if (!hop)
        hop = m_query.value(u"hop-interval");
    if (!hop)
        hop = m_query.value(u"phop");
    // Seconds. This default stays when the link has no interval, when the text holds no digit, or
    // when the number overflows 64 bits; "45s" gives 45.
    qint64 interval = 30;
    if (hop) {
        QString digits;
        for (const QChar c : *hop) {
            if (c >= u'0' && c <= u'9')
                digits += c;
        }
        bool ok = false;
        const qint64 v = digits.toLongLong(&ok);
        if (ok)
            interval = v;
    }
    std::optional<QString> sni = m_query.value(u"sni");
    if (!sni)
        sni = m_query.value(u"peer");
    const std::optional<QString> alpnText = m_query.value(u"alpn");
    Json alpn = Json::array();
    // "h3, h2" becomes ["h3", "h2"], with the blanks around each item removed; an absent or empty
    // value becomes ["h3"].
    if (alpnText && !alpnText->isEmpty()) {
        for (const QString& item : alpnText->split(u','))
            alpn.push_back(item.trimmed().toStdString());
    } else {
        alpn.push_back("h3");
    }

    Json settings = objectWithRoom(3);
    settings["address"] = m_uri.host.toStdString();
    settings["port"] = port();
    settings["version"] = 2;

    Json hysteria = objectWithRoom(6);
    hysteria["version"] = 2;
    hysteria["auth"] = m_auth.toStdString();
    hysteria["congestion"] = "brutal";
    hysteria["up"] = "0";
    hysteria["down"] = "0";
    // A port range is what switches hopping on; an interval without "mport" has no effect on the
    // outbound.
    if (mport && !mport->isEmpty()) {
        hysteria["udphop"] = {{"port", mport->toStdString()}, {"interval", interval}};
        logger().debug(QStringLiteral("启用端口跳跃: ") + *mport + QStringLiteral(", 间隔: ") +
                           QString::number(interval) + QStringLiteral("s"),
                       tag);
    }
    Json tls = objectWithRoom(3);
    // Falls back from "sni" to "peer" to the host of the link, so a server name is written in each
    // case.
    tls["serverName"] = sni.value_or(m_uri.host).toStdString();
    tls["allowInsecure"] = m_query.value(u"insecure") == QLatin1String("1");
    tls["alpn"] = std::move(alpn);

    Json stream = objectWithRoom(5);
    stream["network"] = "hysteria";
    stream["security"] = "tls";
    stream["hysteriaSettings"] = std::move(hysteria);
    stream["tlsSettings"] = std::move(tls);
    if (obfsPassword && !obfsPassword->isEmpty()) {
        // Json::array makes the outer level a list with one mask. The inner braces become objects
        // because their elements are pairs that start with a string: {"type": ..., "settings":
        // {"password": ...}}.
        stream["udpmasks"] = Json::array(
            {{{"type", "salamander"}, {"settings", {{"password", obfsPassword->toStdString()}}}}});
        logger().debug(QStringLiteral("启用Salamander混淆"), tag);
    }

    Json o = outboundHead("hysteria");
    o["settings"] = std::move(settings);
    o["streamSettings"] = std::move(stream);
    o["mux"] = disabledMux();
    logger().debug(QStringLiteral("Hysteria2 outbound构建完成"), tag);
    return o;
}

} // namespace tarnix
