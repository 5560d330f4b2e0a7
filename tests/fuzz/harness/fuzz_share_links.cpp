// libFuzzer entry: one input is read as a share link (and as JSON, a timestamp and the codec
// inputs); every accepted link also builds its outbound and its node configuration, written out as
// JSON. Refusals are the documented exception types; anything else escaping is a fault.
#include "nodes/config_template.h"
#include "nodes/json_text.h"
#include "nodes/node_config.h"
#include "nodes/node_errors.h"
#include "nodes/server_node.h"
#include "nodes/share_link_from_form.h"
#include "nodes/share_link_to_form.h"
#include "nodes/share_link_url.h"
#include "nodes/share_link_validation.h"
#include "nodes/strict_base64.h"
#include "nodes/uri_parts.h"

#include <QFile>
#include <cstdint>
#include <cstdio>

using namespace tarnix;

namespace {

// The template, read once; each node configuration starts from a copy of it, as loadConfigTemplate
// hands out.
nlohmann::ordered_json& configTemplate() {
    static nlohmann::ordered_json t;
    return t;
}

// The outbound and the complete node configuration of an accepted link, written out as JSON the way
// they are stored. Both must be objects with the proxy outbound in the template's proxy place.
void buildAndDump(const ShareLinkUrl& link) {
    const nlohmann::ordered_json& outbound = link.outbound();
    if (!outbound.is_object() || outbound.value("tag", std::string()) != "proxy" ||
        &outbound != &link.outbound())
        __builtin_trap();
    (void)outbound.dump();
    nlohmann::ordered_json configuration = copyConfigTemplate(configTemplate());
    placeNodeOutbound(configuration, link);
    const auto& outbounds = configuration["outbounds"];
    if (outbounds.size() != configTemplate()["outbounds"].size() || outbounds[0]["tag"] != "proxy")
        __builtin_trap();
    (void)configuration.dump(2);
}

// Whether the link holds a Reality server name only under "peer", which the form does not carry.
bool realityNameOnlyUnderPeer(const ShareLinkUrl& link) {
    if (link.kind() != LinkKind::Trojan)
        return false;
    const auto& q = static_cast<const TrojanURL&>(link).query();
    return link.security() == QLatin1String("reality") && !q.contains(u"sni") && q.contains(u"peer");
}

// link -> form -> link: the form of a link that reads is written back, and a link that the rules
// accepted is accepted again once written.
void formRoundTrip(const QString& candidate) {
    const auto form = shareLinkToFormParams(candidate);
    if (!form || form->isEmpty())
        return;
    const auto written = shareLinkFromForm(shareLinkScheme(candidate), *form);
    if (!written)
        __builtin_trap(); // the readers give only values the writers take
    (void)shareLinkToFormParams(*written);
    std::unique_ptr<ShareLinkUrl> before;
    try {
        before = parseShareLink(candidate);
    } catch (const ArgumentError&) {
        return;
    } catch (const TypeError&) {
        return;
    }
    if (!validateShareLink(*before).isEmpty() || realityNameOnlyUnderPeer(*before))
        return;
    try {
        const auto after = parseShareLink(*written);
        if (!validateShareLink(*after).isEmpty())
            __builtin_trap();
    } catch (const ArgumentError&) {
        __builtin_trap();
    } catch (const TypeError&) {
        __builtin_trap();
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // The logger writes every refusal to the stderr stream; send that stream to /dev/null while fd 2
    // stays open for the sanitizer and libFuzzer reports.
    if (std::FILE* sink = std::fopen("/dev/null", "w"))
        stderr = sink;
    QFile file(QStringLiteral(TARNIX_TEMPLATE_PATH));
    if (!file.open(QIODevice::ReadOnly))
        __builtin_trap();
    configTemplate() = parseJsonWithComments(QString::fromUtf8(file.readAll()));
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const QByteArray bytes(reinterpret_cast<const char*>(data), qsizetype(size));
    const QString text = QString::fromUtf8(bytes);

    // Try the text as it is and behind every scheme, so that short inputs reach each reader.
    static const char* const kSchemes[] = {"",      "vmess://", "vless://",     "trojan://",
                                           "ss://", "socks://", "wireguard://", "hy2://"};
    const QString schemed = size > 0 ? QString::fromLatin1(kSchemes[data[0] % 8]) + text.mid(1) : text;
    for (const QString& candidate : {text, schemed}) {
        try {
            const auto link = parseShareLink(candidate);
            const QStringList errors = validateShareLink(*link);
            const bool quick = quickValidateShareLink(*link);
            // A link that passes every rule must pass the cheap pre-check as well.
            if (errors.isEmpty() && !quick)
                __builtin_trap();
            (void)link->remark();
            (void)link->network();
            (void)link->security();
            if (link->kind() == LinkKind::WireGuard) {
                const auto& wg = static_cast<const WireGuardURL&>(*link);
                (void)parseWireGuardReserved(wg.reserved());
                (void)parseWireGuardAddresses(wg.localAddress());
            }
            buildAndDump(*link);
        } catch (const ArgumentError&) {
        } catch (const TypeError&) {
        }
        formRoundTrip(candidate);
    }

    (void)UriParts::parse(text);
    (void)percentDecode(text, true);
    (void)decodeBase64Utf8(text);
    (void)NodeTimestamp::fromIsoText(text);
    (void)isDomainAddress(text);

    const QString stripped = stripJsonComments(text);
    const auto json = nlohmann::ordered_json::parse(stripped.toStdString(), nullptr, false);
    if (!json.is_discarded()) {
        (void)pruneEmptyValues(json);
        try {
            const ServerNode node = ServerNode::fromJson(json);
            // What was read must read back the same.
            if (ServerNode::fromJson(node.toJson()).toJson() != node.toJson())
                __builtin_trap();
            (void)nodeDisplayName([](const QString& k) { return k; }, node);
        } catch (const TypeError&) {
        }
        try {
            (void)copyConfigTemplate(json);
        } catch (const TypeError&) {
        }
    }
    return 0;
}
