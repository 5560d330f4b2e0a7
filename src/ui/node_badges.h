#pragma once
// The round picture at the start of every node row and card: the flag of the node's country when its
// source gives one, else a two-letter badge of its protocol; and the small icon that tells where the
// node comes from. The decision is a plain AvatarSpec, so that it can be checked without pixels; the
// painter (ui/avatar_painter.h) draws it.
#include "ui/icon_table.h"

#include <QColor>
#include <QHash>
#include <QList>
#include <QString>

#include <optional>

namespace tarnix {
struct ServerNode;
}

namespace tarnix::ui {

struct ProtocolBadge {
    QString letters;
    // Gradient from left to right.
    QColor start;
    QColor end;
};

// Keyed by the lower-cased protocol name. Protocols without an entry (wireguard among them) take
// unknownProtocolBadge().
const QHash<QString, ProtocolBadge>& protocolBadgeTable();
const ProtocolBadge& unknownProtocolBadge();
// The entry of the protocol, compared without regard to case; the "UN" entry for none or an unknown one.
const ProtocolBadge& protocolBadgeFor(const std::optional<QString>& protocol);

// Where the node comes from: built-in subscription, another subscription, Cloudflare test, or the user.
Icon nodeSourceIcon(const ServerNode& node);

enum class AvatarKind { Flag, Badge };

struct AvatarSpec {
    AvatarKind kind = AvatarKind::Badge;
    // Flag: the flag picture and the picture drawn when it cannot be loaded.
    QString asset;
    QString fallbackAsset;
    // Badge: the letters on a gradient through the colours (one colour: a plain fill).
    QString letters;
    QList<QColor> colors;

    // Text that identifies this avatar exactly; the painter's cache key.
    QString cacheKey() const;
    friend bool operator==(const AvatarSpec& a, const AvatarSpec& b) {
        return a.kind == b.kind && a.asset == b.asset && a.fallbackAsset == b.fallbackAsset &&
               a.letters == b.letters && a.colors == b.colors;
    }
};

inline constexpr char kFlagFolder[] = ":/assets/images/flag/";
QString flagAssetPath(const QString& countryCode);
QString worldFlagAssetPath();

AvatarSpec flagSpec(const QString& countryCode);
AvatarSpec protocolBadgeSpec(const QString& letters, const QList<QColor>& colors);
AvatarSpec badgeSpecForProtocol(const std::optional<QString>& protocol);
// A flag for Cloudflare and built-in-subscription nodes (whatever the location holds) and for a
// user-subscription node whose location is a two-letter code; a protocol badge otherwise.
AvatarSpec nodeAvatarSpec(const ServerNode& node);

// The measures of a picture of the given size (logical pixels).
struct AvatarMetrics {
    double letterPixelSize; // 0.35 × size
    int innerSide;          // the flag or the globe circle: size − 4
    double globeIconSide;   // half the globe circle
};
AvatarMetrics avatarMetrics(int size);

} // namespace tarnix::ui
