/*
 * Flattens a share link into a name-to-text map, and parses a one-line expectation into a map of
 * the same shape, so that a test can compare the two key by key. describe writes the fields common
 * to all links first, then uses kind() to pick the concrete class and adds that protocol's own
 * fields; the VMess and VLESS cases share describeStream for their transport settings.
 * expectedFields handles the text side. No state is kept between calls.
 */
#pragma once
// Test helper: every field a link object keeps, as name -> text, so golden tables can name only
// the fields that matter for a row.
#include "nodes/share_link_url.h"

#include <QMap>
#include <QStringList>

namespace tarnix::testkit {

// Keeps an absent field apart from one that is present but empty: the first gives "<unset>", the
// second an empty string.
inline QString opt(const std::optional<QString>& v) {
    return v ? *v : QStringLiteral("<unset>");
}
inline QString opt(const std::optional<qint64>& v) {
    return v ? QString::number(*v) : QStringLiteral("<unset>");
}
inline QString flag(bool b) {
    return b ? QStringLiteral("true") : QStringLiteral("false");
}

// Writes into the caller's map and replaces keys of the same name. Unset fields get their key too,
// so a row can expect "<unset>" for them.
inline void describeStream(QMap<QString, QString>& m, const StreamFields& s) {
    m[QStringLiteral("headerType")] = opt(s.headerType);
    m[QStringLiteral("host")] = opt(s.host);
    m[QStringLiteral("path")] = opt(s.path);
    m[QStringLiteral("seed")] = opt(s.seed);
    m[QStringLiteral("quicSecurity")] = opt(s.quicSecurity);
    m[QStringLiteral("quicKey")] = opt(s.quicKey);
    m[QStringLiteral("mode")] = opt(s.mode);
    m[QStringLiteral("serviceName")] = opt(s.serviceName);
    m[QStringLiteral("authority")] = opt(s.authority);
    m[QStringLiteral("xhttpMode")] = opt(s.xhttpMode);
    m[QStringLiteral("xhttpExtra")] = opt(s.xhttpExtra);
    m[QStringLiteral("sni")] = opt(s.sni);
    m[QStringLiteral("alpn")] = opt(s.alpn);
    m[QStringLiteral("fp")] = opt(s.fp);
    m[QStringLiteral("allowInsecure")] = flag(s.allowInsecure);
}

// A key exists only for the kinds that write it. Looking up another protocol's field with value()
// therefore gives an empty string, not "<unset>".
inline QMap<QString, QString> describe(const ShareLinkUrl& link) {
    QMap<QString, QString> m;
    m[QStringLiteral("class")] = link.className();
    m[QStringLiteral("protocol")] = link.protocolName();
    m[QStringLiteral("address")] = link.address();
    m[QStringLiteral("port")] = QString::number(link.port());
    m[QStringLiteral("remark")] = link.remark();
    m[QStringLiteral("network")] = link.network();
    m[QStringLiteral("security")] = link.security();
    // The casts below are unchecked, so kind() must agree with the object's real class. A new kind
    // needs a case here, or only the common fields above are described.
    switch (link.kind()) {
    case LinkKind::Vmess: {
        const auto& v = static_cast<const VmessURL&>(link);
        m[QStringLiteral("form")] = v.uri() ? QStringLiteral("standard") : QStringLiteral("base64");
        m[QStringLiteral("id")] = v.id();
        m[QStringLiteral("scy")] = v.scy();
        m[QStringLiteral("tls")] = opt(v.tls());
        m[QStringLiteral("pbk")] = opt(v.pbk());
        describeStream(m, v.stream());
        break;
    }
    case LinkKind::Vless: {
        const auto& v = static_cast<const VlessURL&>(link);
        m[QStringLiteral("id")] = v.id();
        m[QStringLiteral("encryption")] = v.encryption();
        m[QStringLiteral("flow")] = opt(v.flow());
        // Kept under a key of its own because "security" already holds the answer of
        // link.security(), which this would overwrite. The Shadowsocks case does the same with
        // "networkField".
        m[QStringLiteral("securityField")] = opt(v.securityField());
        m[QStringLiteral("pbk")] = opt(v.pbk());
        m[QStringLiteral("sid")] = opt(v.sid());
        m[QStringLiteral("spx")] = opt(v.spx());
        m[QStringLiteral("pqv")] = opt(v.pqv());
        describeStream(m, v.stream());
        break;
    }
    case LinkKind::Trojan: {
        const auto& t = static_cast<const TrojanURL&>(link);
        m[QStringLiteral("password")] = t.password();
        m[QStringLiteral("sni")] = opt(t.sni());
        m[QStringLiteral("pbk")] = opt(t.pbk());
        m[QStringLiteral("serviceName")] = opt(t.serviceName());
        m[QStringLiteral("flow")] = opt(t.flow());
        // The "q." prefix keeps raw query parameters apart from the named fields: a parameter
        // called sni lands in "q.sni" and leaves "sni" as it was.
        for (const auto& [k, v] : t.query().items())
            m[QStringLiteral("q.") + k] = v;
        break;
    }
    case LinkKind::ShadowSocks: {
        const auto& s = static_cast<const ShadowSocksURL&>(link);
        m[QStringLiteral("method")] = s.method();
        m[QStringLiteral("password")] = s.password();
        m[QStringLiteral("networkField")] = opt(s.networkField());
        m[QStringLiteral("headerType")] = opt(s.headerType());
        m[QStringLiteral("host")] = opt(s.host());
        m[QStringLiteral("path")] = opt(s.path());
        m[QStringLiteral("mux")] = opt(s.mux());
        m[QStringLiteral("pluginTls")] = flag(s.pluginTls());
        break;
    }
    case LinkKind::Socks: {
        const auto& s = static_cast<const SocksURL&>(link);
        m[QStringLiteral("user")] = opt(s.user());
        m[QStringLiteral("pass")] = opt(s.pass());
        break;
    }
    case LinkKind::WireGuard: {
        const auto& w = static_cast<const WireGuardURL&>(link);
        m[QStringLiteral("secretKey")] = w.secretKey();
        m[QStringLiteral("publicKey")] = w.publicKey();
        m[QStringLiteral("preSharedKey")] = opt(w.preSharedKey());
        m[QStringLiteral("localAddress")] = w.localAddress();
        m[QStringLiteral("mtu")] = QString::number(w.mtu());
        m[QStringLiteral("reserved")] = w.reserved();
        break;
    }
    case LinkKind::Hysteria2: {
        const auto& h = static_cast<const Hysteria2URL&>(link);
        m[QStringLiteral("auth")] = h.auth();
        for (const auto& [k, v] : h.query().items())
            m[QStringLiteral("q.") + k] = v;
        break;
    }
    }
    return m;
}

// Expected fields as "name=value|name=value". A "|" splits only where a field name and "=" follow,
// so values may hold "|" themselves.
inline QMap<QString, QString> expectedFields(const QString& spec) {
    // True when a run of letters, digits, dots or hyphens begins at pos and ends directly at "=".
    // Any other character, such as an underscore or a space, ends the run and makes the answer
    // false.
    auto startsField = [&spec](qsizetype pos) {
        qsizetype i = pos;
        while (i < spec.size() && (spec[i].isLetterOrNumber() || spec[i] == u'.' || spec[i] == u'-'))
            ++i;
        // The i > pos test demands a name of at least one character, so "|=" inside a value does
        // not split.
        return i > pos && i < spec.size() && spec[i] == u'=';
    };
    QMap<QString, QString> m;
    qsizetype start = 0;
    while (start < spec.size()) {
        qsizetype end = start;
        // With "path=/a|b|port=443" the first "|" is followed by "b|", which is no field start, so
        // it stays in the value. The second is followed by "port=", so the item ends there and
        // path becomes "/a|b".
        while (end < spec.size() && !(spec[end] == u'|' && startsField(end + 1)))
            ++end;
        const QString item = spec.mid(start, end - start);
        // Only the first "=" separates name from value, so base64 padding or a nested query
        // survives in the value.
        const qsizetype eq = item.indexOf(QLatin1Char('='));
        m[item.left(eq)] = item.mid(eq + 1);
        // Steps over the "|". After the last item end equals the size, so start passes it and the
        // loop stops.
        start = end + 1;
    }
    return m;
}

} // namespace tarnix::testkit
