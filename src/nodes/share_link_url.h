#pragma once
#include "nodes/uri_parts.h"

#include <QString>
#include <QStringList>
#include <array>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>

namespace tarnix {

// Marks link text that has been through escapeLinkCharacters already, so a reader does not
// repeat it.
struct AlreadyEscaped {};

enum class LinkKind { Vmess, Vless, Trojan, ShadowSocks, Socks, Hysteria2, WireGuard };

// A share link of one protocol, read at construction: a constructor that cannot read its link
// throws ArgumentError with one fixed English text.
class ShareLinkUrl {
public:
    virtual ~ShareLinkUrl() = default;
    ShareLinkUrl(const ShareLinkUrl&) = delete;
    ShareLinkUrl& operator=(const ShareLinkUrl&) = delete;

    LinkKind kind() const { return m_kind; }
    // The text given to the constructor.
    const QString& rawLink() const { return m_rawLink; }
    // The class name, also the log tag ("VlessURL", ...).
    QString className() const;
    // The protocol name the validation rules use ("vless", "shadowsocks", ...).
    QString protocolName() const;

    virtual QString address() const = 0;
    virtual qint64 port() const = 0;
    virtual QString remark() const = 0;
    // Empty only for a Shadowsocks link without a transport plugin.
    virtual QString network() const = 0;
    virtual QString security() const = 0;

    // The Xray outbound of this link, tagged "proxy": built on the first read, the same object on
    // every later read, never changed afterwards.
    const nlohmann::ordered_json& outbound() const;

protected:
    ShareLinkUrl(LinkKind kind, QString rawLink)
        : m_kind(kind)
        , m_rawLink(std::move(rawLink)) {}
    void setRawLink(const QString& link) { m_rawLink = link; }

private:
    LinkKind m_kind;
    QString m_rawLink;
    mutable std::optional<nlohmann::ordered_json> m_outbound;
};

// Transport and TLS fields shared by the VLESS and VMess readers; unset when the link has none.
struct StreamFields {
    QString network = QStringLiteral("tcp");
    std::optional<QString> headerType, host, path, seed, quicSecurity, quicKey, mode, serviceName, authority,
        xhttpMode, xhttpExtra, sni, alpn, fp;
    bool allowInsecure = false;
};

class VmessURL final : public ShareLinkUrl {
public:
    explicit VmessURL(const QString& link);
    VmessURL(const QString& escapedLink, AlreadyEscaped);

    QString address() const override { return m_address; }
    qint64 port() const override { return m_port; }
    QString remark() const override { return m_remark; }
    QString network() const override { return m_stream.network; }
    QString security() const override { return m_tls.value_or(QString()); }

    // The share object, from the Base64 JSON form or built from the standard form.
    const nlohmann::ordered_json& shareJson() const { return m_shareJson; }
    // The parsed link of the standard form; unset for the Base64 form.
    const std::optional<UriParts>& uri() const { return m_uri; }
    const QString& id() const { return m_id; }
    const QString& scy() const { return m_scy; }
    const StreamFields& stream() const { return m_stream; }
    const std::optional<QString>& tls() const { return m_tls; }
    // The share object's "pbk" when it is a text.
    std::optional<QString> pbk() const;

    // Builds outbound() the first time; reached through the kind, so the readers link without it.
    nlohmann::ordered_json buildOutbound() const;

private:
    void decodeBase64Json(const QString& body);
    bool standardFormToJson(const QString& link);
    void readJsonFields();

    nlohmann::ordered_json m_shareJson;
    std::optional<UriParts> m_uri;
    QString m_address;
    qint64 m_port = 443;
    QString m_id;
    QString m_remark;
    QString m_scy = QStringLiteral("auto");
    StreamFields m_stream;
    std::optional<QString> m_tls;
};

class VlessURL final : public ShareLinkUrl {
public:
    explicit VlessURL(const QString& link);
    VlessURL(const QString& escapedLink, AlreadyEscaped);

    QString address() const override { return m_address; }
    qint64 port() const override { return m_port; }
    QString remark() const override { return m_remark; }
    QString network() const override { return m_stream.network; }
    QString security() const override { return m_security.value_or(QStringLiteral("none")); }

    const UriParts& uri() const { return m_uri; }
    const QueryParams& query() const { return m_query; }
    const QString& id() const { return m_id; }
    const QString& encryption() const { return m_encryption; }
    const std::optional<QString>& flow() const { return m_flow; }
    const StreamFields& stream() const { return m_stream; }
    // "tls" or "reality"; unset for anything else.
    const std::optional<QString>& securityField() const { return m_security; }
    const std::optional<QString>& pbk() const { return m_pbk; }
    const std::optional<QString>& sid() const { return m_sid; }
    const std::optional<QString>& spx() const { return m_spx; }
    const std::optional<QString>& pqv() const { return m_pqv; }

    // Builds outbound() the first time; reached through the kind, so the readers link without it.
    nlohmann::ordered_json buildOutbound() const;

private:
    UriParts m_uri;
    QueryParams m_query;
    QString m_address;
    qint64 m_port = 443;
    QString m_id;
    QString m_remark;
    QString m_encryption = QStringLiteral("none");
    std::optional<QString> m_flow;
    StreamFields m_stream;
    std::optional<QString> m_security, m_pbk, m_sid, m_spx, m_pqv;
};

// Trojan keeps its parameters in the query; they are read where they are used.
class TrojanURL final : public ShareLinkUrl {
public:
    explicit TrojanURL(const QString& link);
    TrojanURL(const QString& escapedLink, AlreadyEscaped);

    QString address() const override { return m_uri.host; }
    qint64 port() const override { return m_uri.port.value_or(443); }
    QString remark() const override { return m_remark; }
    QString network() const override { return m_query.valueOr(u"type", QStringLiteral("tcp")); }
    QString security() const override { return m_query.valueOr(u"security", QStringLiteral("tls")); }

    const UriParts& uri() const { return m_uri; }
    const QueryParams& query() const { return m_query; }
    const QString& password() const { return m_password; }
    // Query "sni", else "peer".
    std::optional<QString> sni() const;
    std::optional<QString> pbk() const { return m_query.value(u"pbk"); }
    std::optional<QString> serviceName() const { return m_query.value(u"serviceName"); }
    std::optional<QString> flow() const { return m_query.value(u"flow"); }

    // Builds outbound() the first time; reached through the kind, so the readers link without it.
    nlohmann::ordered_json buildOutbound() const;

private:
    UriParts m_uri;
    QueryParams m_query;
    QString m_password;
    QString m_remark;
};

class ShadowSocksURL final : public ShareLinkUrl {
public:
    explicit ShadowSocksURL(const QString& link);
    ShadowSocksURL(const QString& escapedLink, AlreadyEscaped);

    QString address() const override { return m_address; }
    qint64 port() const override { return m_port; }
    QString remark() const override { return m_remark; }
    QString network() const override { return m_network.value_or(QString()); }
    QString security() const override { return QStringLiteral("auto"); }

    const QString& method() const { return m_method; }
    const QString& password() const { return m_password; }
    const std::optional<QString>& networkField() const { return m_network; }
    const std::optional<QString>& headerType() const { return m_headerType; }
    const std::optional<QString>& host() const { return m_host; }
    const std::optional<QString>& path() const { return m_path; }
    const std::optional<qint64>& mux() const { return m_mux; }
    // The v2ray-plugin item "tls" was given. Recorded only; nothing turns TLS on from it.
    bool pluginTls() const { return m_pluginTls; }
    // The "plugin" query value as the link had it (empty without one).
    const QString& plugin() const { return m_plugin; }

    // Builds outbound() the first time; reached through the kind, so the readers link without it.
    nlohmann::ordered_json buildOutbound() const;

private:
    bool parseSip002(const QString& link);
    bool parseLegacy(const QString& link);

    QString m_address;
    qint64 m_port = 0;
    QString m_method;
    QString m_password;
    QString m_remark;
    std::optional<QString> m_network, m_headerType, m_host, m_path;
    std::optional<qint64> m_mux;
    bool m_pluginTls = false;
    QString m_plugin;
};

class SocksURL final : public ShareLinkUrl {
public:
    explicit SocksURL(const QString& link);

    QString address() const override { return m_uri.host; }
    qint64 port() const override { return m_uri.port.value_or(1080); }
    QString remark() const override { return m_remark; }
    QString network() const override { return QStringLiteral("tcp"); }
    QString security() const override { return QStringLiteral("auto"); }

    const UriParts& uri() const { return m_uri; }
    const std::optional<QString>& user() const { return m_user; }
    const std::optional<QString>& pass() const { return m_pass; }

    // Builds outbound() the first time; reached through the kind, so the readers link without it.
    nlohmann::ordered_json buildOutbound() const;

private:
    UriParts m_uri;
    QString m_remark;
    std::optional<QString> m_user, m_pass;
};

class WireGuardURL final : public ShareLinkUrl {
public:
    explicit WireGuardURL(const QString& link);
    WireGuardURL(const QString& escapedLink, AlreadyEscaped);

    QString address() const override { return m_address; }
    qint64 port() const override { return m_port; }
    QString remark() const override { return m_remark; }
    QString network() const override { return QStringLiteral("tcp"); }
    QString security() const override { return QStringLiteral("auto"); }

    const UriParts& uri() const { return m_uri; }
    const QueryParams& query() const { return m_query; }
    const QString& secretKey() const { return m_secretKey; }
    const QString& publicKey() const { return m_publicKey; }
    const std::optional<QString>& preSharedKey() const { return m_preSharedKey; }
    const QString& localAddress() const { return m_localAddress; }
    qint64 mtu() const { return m_mtu; }
    const QString& reserved() const { return m_reserved; }

    // Builds outbound() the first time; reached through the kind, so the readers link without it.
    nlohmann::ordered_json buildOutbound() const;

private:
    UriParts m_uri;
    QueryParams m_query;
    QString m_address;
    qint64 m_port = 51820;
    QString m_remark;
    QString m_secretKey;
    QString m_publicKey;
    std::optional<QString> m_preSharedKey;
    QString m_localAddress = QStringLiteral("10.0.0.2/32");
    qint64 m_mtu = 1280;
    QString m_reserved = QStringLiteral("0,0,0");
};

// Hysteria2 keeps its parameters in the query; they are read where they are used.
class Hysteria2URL final : public ShareLinkUrl {
public:
    explicit Hysteria2URL(const QString& link);

    QString address() const override { return m_uri.host; }
    qint64 port() const override { return m_uri.port.value_or(443); }
    QString remark() const override { return m_remark; }
    QString network() const override { return QStringLiteral("tcp"); }
    QString security() const override { return QStringLiteral("auto"); }

    const UriParts& uri() const { return m_uri; }
    const QueryParams& query() const { return m_query; }
    const QString& auth() const { return m_auth; }

    // Builds outbound() the first time; reached through the kind, so the readers link without it.
    nlohmann::ordered_json buildOutbound() const;

private:
    UriParts m_uri;
    QueryParams m_query;
    QString m_auth;
    QString m_remark;
};

// Cleans the text, picks the class by scheme and constructs it; throws ArgumentError.
std::unique_ptr<ShareLinkUrl> parseShareLink(const QString& link);
// A pasted link as every reader takes it: trimmed, with tabs and line breaks removed.
QString cleanPastedLink(const QString& link);

// Shared reading steps.
QString escapeLinkCharacters(const QString& text);
QString fixIpv6Host(const QString& text);
// The reason of a failure goes to error when given; it names the fault, never the text.
std::optional<UriParts> tryParseUri(const QString& text, QString* error = nullptr);
QString decodeUrlFragment(const QString& fragment);
QString padBase64(const QString& text);
// padBase64, then strict Base64 and UTF-8; a failure logs the warning "Base64解码失败: " + reason.
std::optional<QString> decodeBase64Lenient(const QString& text, QString* error = nullptr);
void validateBasicFields(const ShareLinkUrl& link);
QString stripBrackets(QString text);
// The user part of a link, percent-decoded; kept as written when it does not decode.
QString decodeUserInfo(const std::optional<QString>& userInfo);

// WireGuard list readers for its outbound.
std::optional<std::array<int, 3>> parseWireGuardReserved(const QString& text);
QStringList parseWireGuardAddresses(const QString& text);

// The scheme of a pasted link (cleaned as the readers clean it): the text before the first "://",
// lower-cased; the whole text, lower-cased, when it has none.
QString shareLinkScheme(const QString& link);
// That scheme for a log line: "***" for a text without "://" (it may be anything the user pasted,
// a password included), a long one cut to 20 characters.
QString schemeForLog(const QString& link);

// A link for a log line: its secrets masked by the shared redaction, then cut to 150 characters
// with the total length appended.
QString linkForLog(const QString& link);

} // namespace tarnix
