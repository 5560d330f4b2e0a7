/*
 * Maps a node's subscription, custom flag, location and protocol to plain values, without loading
 * or drawing a picture. nodeAvatarSpec chooses between flagSpec and badgeSpecForProtocol, and the
 * latter takes letters and colours from the protocol table. The shared state is function-local
 * statics, built on first use and only read afterwards, so the functions can be called in any
 * order.
 */
#include "ui/node_badges.h"

#include "core/subscription_ids.h"
#include "nodes/server_node.h"

#include <QRegularExpression>

namespace tarnix::ui {

namespace {
// fromRgb ignores the alpha byte, so a colour written as 0xRRGGBB comes out opaque.
ProtocolBadge badge(const char* letters, QRgb start, QRgb end) {
    return {QString::fromLatin1(letters), QColor::fromRgb(start), QColor::fromRgb(end)};
}
} // namespace

// Keys must be lower case, or protocolBadgeFor never finds them. Aliases such as "ss" and
// "shadowsocks" are separate entries, to be changed together.
const QHash<QString, ProtocolBadge>& protocolBadgeTable() {
    // Shade 600 to shade 400 of one palette colour per protocol.
    static const QHash<QString, ProtocolBadge> table{
        {QStringLiteral("vmess"), badge("VM", 0x8E24AA, 0xAB47BC)},
        {QStringLiteral("vless"), badge("VL", 0x3949AB, 0x5C6BC0)},
        {QStringLiteral("trojan"), badge("TR", 0xFB8C00, 0xFFA726)},
        {QStringLiteral("shadowsocks"), badge("SS", 0x43A047, 0x66BB6A)},
        {QStringLiteral("ss"), badge("SS", 0x43A047, 0x66BB6A)},
        {QStringLiteral("socks"), badge("SK", 0x757575, 0xBDBDBD)},
        {QStringLiteral("http"), badge("HT", 0x00ACC1, 0x26C6DA)},
        {QStringLiteral("hysteria2"), badge("H2", 0xD81B60, 0xEC407A)},
        {QStringLiteral("hy2"), badge("H2", 0xD81B60, 0xEC407A)},
    };
    return table;
}

const ProtocolBadge& unknownProtocolBadge() {
    static const ProtocolBadge unknown = badge("UN", 0x607D8B, 0x607D8B);
    return unknown;
}

const ProtocolBadge& protocolBadgeFor(const std::optional<QString>& protocol) {
    const auto& table = protocolBadgeTable();
    // A missing protocol is looked up as an empty name, which has no entry.
    const auto found = table.constFind(protocol.value_or(QString()).toLower());
    return found == table.cend() ? unknownProtocolBadge() : found.value();
}

Icon nodeSourceIcon(const ServerNode& node) {
    // Tested before isCustom: a custom node that has a subscription id gets a subscription icon.
    if (node.subscriptionId)
        return *node.subscriptionId == QLatin1String(kBuiltInSubscriptionId) ? Icon::SourceBuiltIn
                                                                             : Icon::SourceSubscription;
    return node.isCustom ? Icon::SourceCustom : Icon::SourceCloudflare;
}

QString AvatarSpec::cacheKey() const {
    QString key = kind == AvatarKind::Flag ? QStringLiteral("flag|") : QStringLiteral("badge|");
    // Unused fields still leave their separators: the vmess badge gives
    // "badge|||VM|#ff8e24aa|#ffab47bc". Alpha is part of each colour, so two badges differing only
    // in opacity get separate keys.
    key += asset + QLatin1Char('|') + fallbackAsset + QLatin1Char('|') + letters;
    for (const QColor& c : colors)
        key += QLatin1Char('|') + c.name(QColor::HexArgb);
    return key;
}

QString flagAssetPath(const QString& countryCode) {
    // Resource paths are case-sensitive, hence the lowering: "US" ends in "us.svg". The code
    // itself is not checked here.
    return QLatin1String(kFlagFolder) + countryCode.toLower() + QStringLiteral(".svg");
}

QString worldFlagAssetPath() {
    return QLatin1String(kFlagFolder) + QStringLiteral("world.svg");
}

AvatarSpec flagSpec(const QString& countryCode) {
    AvatarSpec spec;
    spec.kind = AvatarKind::Flag;
    spec.asset = flagAssetPath(countryCode);
    spec.fallbackAsset = worldFlagAssetPath();
    return spec;
}

AvatarSpec protocolBadgeSpec(const QString& letters, const QList<QColor>& colors) {
    AvatarSpec spec;
    spec.kind = AvatarKind::Badge;
    spec.letters = letters;
    spec.colors = colors;
    return spec;
}

AvatarSpec badgeSpecForProtocol(const std::optional<QString>& protocol) {
    const ProtocolBadge& entry = protocolBadgeFor(protocol);
    return protocolBadgeSpec(entry.letters, {entry.start, entry.end});
}

AvatarSpec nodeAvatarSpec(const ServerNode& node) {
    if (isUserSubscriptionNode(node)) {
        // Anchored to the whole location: "de" gives a flag, "USA" the protocol badge.
        static const QRegularExpression twoLetters(
            QRegularExpression::anchoredPattern(QStringLiteral("[A-Z]{2}")),
            QRegularExpression::CaseInsensitiveOption);
        return twoLetters.match(node.location).hasMatch() ? flagSpec(node.location)
                                                          : badgeSpecForProtocol(node.protocol);
    }
    // No pattern check here: a location without a picture relies on the spec's world fallback.
    if (!node.isCustom || node.subscriptionId)
        return flagSpec(node.location);
    return badgeSpecForProtocol(node.protocol);
}

AvatarMetrics avatarMetrics(int size) {
    // Size 40 gives letters of 14, an inner side of 36 and a globe icon of 18; sizes up to 4 leave
    // no inner side.
    const int inner = size - 4;
    return {0.35 * size, inner, inner * 0.5};
}

} // namespace tarnix::ui
