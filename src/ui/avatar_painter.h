#pragma once
// Draws the node avatars of ui/node_badges.h: the gradient badge with its letters and the round flag
// with its two fallbacks. Finished pictures are cached by spec, size and device pixel ratio. GUI
// thread only.
#include "ui/node_badges.h"
#include "ui/painted_marks.h"

#include <QPixmap>
#include <QRectF>
#include <QWidget>

#include <optional>

class QPainter;

namespace tarnix::ui {

// Room around the circle for the shadows; pictures are this much larger on every side.
inline constexpr int kAvatarShadowMargin = 12;

// What a flag spec draws: its asset, else its fallback asset (the world picture), else nothing, in
// which case the blue globe circle stands in. Loadability is remembered per path.
std::optional<QString> drawnFlagAsset(const AvatarSpec& spec);

// Paints the avatar with its shadows into circle (size × size); the shadows spill beyond it.
void paintAvatar(QPainter& painter, const QRectF& circle, const AvatarSpec& spec);

// The finished picture: (size + 2 × kAvatarShadowMargin) logical pixels square at the given ratio,
// the circle at (kAvatarShadowMargin, kAvatarShadowMargin).
QPixmap avatarPicture(const AvatarSpec& spec, int size, qreal devicePixelRatio = 1.0);
int avatarPictureCacheCount();
void clearAvatarPictureCache();

// The operations that rows and cards call.
QPixmap nodeAvatar(const ServerNode& node, int size, qreal devicePixelRatio = 1.0);
QPixmap badgeForProtocol(const std::optional<QString>& protocol, int size, qreal devicePixelRatio = 1.0);
QPixmap protocolBadge(const QString& letters, const QList<QColor>& colors, int size,
                      qreal devicePixelRatio = 1.0);
QPixmap flagImage(const QString& countryCode, int size, qreal devicePixelRatio = 1.0);

// An avatar as a widget of size × size whose shadows are drawn over the neighbouring area, as a
// shadow should, instead of being cut at the widget's edge.
class AvatarView : public QWidget, public PaintedMarks {
    Q_OBJECT
public:
    AvatarView(const AvatarSpec& spec, int size, QWidget* parent = nullptr);

    const AvatarSpec& spec() const { return m_spec; }
    void setSpec(const AvatarSpec& spec);
    int avatarSize() const { return m_size; }

    QSize sizeHint() const override { return {m_size, m_size}; }

private:
    friend class AvatarSpill;
    AvatarSpec m_spec;
    int m_size;
};

} // namespace tarnix::ui
