#pragma once
// Pure text jobs of subscription content: recognising share-link lines, descrambling the lines the
// service scrambles, stable node ids, locations and short names. Safe on a worker thread.
#include <QByteArray>
#include <QString>
#include <QStringList>
#include <array>

namespace tarnix {

// Tried in this order; the test is case-sensitive.
inline constexpr std::array<const char*, 8> kShareLinkPrefixes{
    "vless://", "vmess://", "ss://", "trojan://", "hysteria2://", "hy2://", "socks://", "wireguard://"};
inline constexpr int kMinShareLinkLength = 10;

bool isNonBlank(const QString& text);
// At least 10 characters after trimming and one of the prefixes.
bool isShareLinkLine(const QString& line);

// Base64 -> UTF-8 -> low byte of each UTF-16 unit XOR the repeating key -> UTF-8 -> Base64 ->
// UTF-8. Every step strict; any failure, and an empty key, gives "".
// With fillPadding, each Base64 text is first filled with "=" to a multiple of four (the service's
// server-group list leaves the padding off).
QString descrambleLine(const QString& line, const QByteArray& key, bool fillPadding = false);

// The share links of a body in order: link lines as they are, other lines descrambled and kept
// when they then are link lines. Blank lines and surrounding spaces are dropped.
QStringList parseSubscriptionLines(const QString& text, const QByteArray& key);

// FNV-1a over the UTF-16 units, low 31 bits kept after each step, as 8 lower-case hex digits.
QString nodeIdHash(const QString& shareLink);

// "hk-<suffix>" -> "HK"; anything else (also with an empty suffix) unchanged.
QString normalizeSubscriptionLocation(const QString& location, const QString& suffix);

// The location a link names in its fragment, percent-decoded; "" for no fragment or a link that
// does not parse.
QString linkFragmentLocation(const QString& shareLink);

// The short name of the k-th kept node (k from 1): "PS01" for the built-in subscription, else the
// cleaned remarks (ASCII letters, digits, "_" and U+4E00..U+9FA5, at most 10) + "01", else "SB01".
QString subscriptionNodeName(bool builtIn, const QString& remarks, int k);

// A link as log lines name it: scheme, host and port only (the rest may carry credentials).
QString linkEndpointForLog(const QString& shareLink);
// A URL as log lines name it: scheme and host only (paths and queries may carry tokens).
QString urlHostForLog(const QString& url);

} // namespace tarnix
