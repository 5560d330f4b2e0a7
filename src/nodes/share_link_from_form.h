#pragma once
#include "nodes/form_schema.h"

#include <QString>
#include <optional>

namespace tarnix {

// One writer per protocol: the add-server form's values (keys of the protocol's schema) -> the
// share link. Missing values take the form's defaults; nothing is validated here, the link
// classes do that when the node is built. A value that has no text form (a list, a map) throws
// TypeError. User info is percent-encoded and Base64 user info is URL-safe, so every password
// reads back as written.
QString buildHysteria2ShareLink(const FormValues& values);
QString buildWireGuardShareLink(const FormValues& values);
QString buildSocksShareLink(const FormValues& values);
QString buildShadowsocksShareLink(const FormValues& values);
QString buildTrojanShareLink(const FormValues& values);
QString buildVlessShareLink(const FormValues& values);
QString buildVmessShareLink(const FormValues& values);

// A remark for after "#": percent-encoded as a URI component (a blank as "%20", "+" as "%2B").
QString encodeRemark(const QString& remark);

// The writer of the form protocol ("vmess", "vless", "trojan", "ss", "socks", "wireguard",
// "hysteria2" or "hy2", compared exactly) applied to the values; nullopt for any other protocol or
// when the writer fails (both logged).
std::optional<QString> shareLinkFromForm(const QString& protocol, const FormValues& values);

} // namespace tarnix
