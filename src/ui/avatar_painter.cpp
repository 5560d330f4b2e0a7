/*
 * Paints round avatars as vector shapes, keeps the finished pictures in a process-wide cache and
 * shows them in a widget. The picture functions lead to avatarPicture(), which builds a key from
 * spec, size and pixel ratio and calls paintAvatar() on a transparent pixmap when the cache has no
 * match. The widget paints nothing by itself: its graphics effect fetches the same cached picture
 * and draws it beyond the widget's edges. Both caches are function-local statics used without a
 * lock.
 */
#include "ui/avatar_painter.h"

#include "ui/icon_font.h"
#include "ui/palette.h"
#include "ui/soft_shadow.h"

#include <QCache>
#include <QFontMetricsF>
#include <QGraphicsEffect>
#include <QGuiApplication>
#include <QHash>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QSvgRenderer>

#include <cmath>

namespace tarnix::ui {

namespace {

constexpr double kBorderWidth = 2;

const ShadowSpec kDropShadow{QColor(0, 0, 0, 51), QPointF(0, 2), 4, 0}; // black at 20 %

// Letters are drawn from outlines taken at this size and scaled, so that 0.35 × size keeps its fraction.
constexpr double kOutlinePixels = 100;

// Failures are remembered too, so a path that did not load is not parsed again until the map is
// emptied. Past 512 entries the whole map goes at once, at the price of one more parse per path
// still in use.
bool loads(const QString& path) {
    static QHash<QString, bool> known;
    const auto found = known.constFind(path);
    if (found != known.cend())
        return *found;
    const bool ok = !path.isEmpty() && QSvgRenderer(path).isValid();
    // Paths come from node locations; do not let odd ones pile up.
    if (known.size() > 512)
        known.clear();
    known.insert(path, ok);
    return ok;
}

// The pen is centred on its line, so the ring is drawn half its width further in: on a 40 pixel
// circle the line runs 1 pixel inside and the stroke ends exactly at the edge.
void paintBorder(QPainter& p, const QRectF& circle) {
    p.setPen(QPen(kAvatarRing, kBorderWidth));
    p.setBrush(Qt::NoBrush);
    p.drawEllipse(circle.adjusted(kBorderWidth / 2, kBorderWidth / 2, -kBorderWidth / 2, -kBorderWidth / 2));
}

void paintBadge(QPainter& p, const QRectF& circle, const AvatarSpec& spec) {
    const QColor first = spec.colors.value(0, unknownProtocolBadge().start);
    paintCircleShadow(p, circle, kDropShadow);
    QColor glow = first;
    glow.setAlphaF(0.4f);
    paintCircleShadow(p, circle, ShadowSpec{glow, QPointF(0, 0), 8, -2});

    QLinearGradient gradient(circle.left(), 0, circle.right(), 0);
    if (spec.colors.size() <= 1) {
        gradient.setColorAt(0, first);
        gradient.setColorAt(1, first);
    } else {
        // Spreads the colours evenly: three of them sit at 0, 0.5 and 1. One colour would divide
        // by zero here, which is why the branch above takes it.
        for (int i = 0; i < spec.colors.size(); ++i)
            gradient.setColorAt(double(i) / (spec.colors.size() - 1), spec.colors[i]);
    }
    p.setPen(Qt::NoPen);
    p.setBrush(gradient);
    p.drawEllipse(circle);
    paintBorder(p, circle);

    if (spec.letters.isEmpty())
        return;
    QFont font = QGuiApplication::font();
    font.setPixelSize(int(kOutlinePixels));
    font.setWeight(QFont::Bold);
    const QFontMetricsF metrics(font);
    const double scale = avatarMetrics(int(std::lround(circle.width()))).letterPixelSize / kOutlinePixels;
    // Centred as one line box: horizontally by the advance, vertically by ascent and descent.
    QPainterPath letters;
    // The path's origin becomes the middle of the line box. With ascent 90 and descent 20 the
    // baseline lies 35 below it, so the box reaches from -55 to 55.
    letters.addText(-metrics.horizontalAdvance(spec.letters) / 2, (metrics.ascent() - metrics.descent()) / 2,
                    font, spec.letters);
    // QTransform applies the later call first: points are scaled around the origin, then moved to
    // the centre. The other order would scale the centre's coordinates as well.
    QTransform place;
    place.translate(circle.center().x(), circle.center().y());
    place.scale(scale, scale);
    const QPainterPath shape = place.map(letters);
    paintPathShadow(p, shape, ShadowSpec{QColor(0, 0, 0, 115), QPointF(1, 1), 2, 0}); // black at 45 %
    p.fillPath(shape, Qt::white);
}

void paintFlag(QPainter& p, const QRectF& circle, const AvatarSpec& spec) {
    paintCircleShadow(p, circle, kDropShadow);
    const QRectF inner = circle.adjusted(kBorderWidth, kBorderWidth, -kBorderWidth, -kBorderWidth);
    const std::optional<QString> asset = drawnFlagAsset(spec);
    if (asset) {
        QSvgRenderer renderer(*asset);
        // Scaled to fit inside the inner circle's square, keeping its proportions.
        QSizeF own = renderer.defaultSize();
        if (own.isEmpty())
            own = inner.size();
        // A 60 × 40 flag in a 36 pixel square becomes 36 × 24.
        own.scale(inner.size(), Qt::KeepAspectRatio);
        const QRectF target(inner.center() - QPointF(own.width() / 2, own.height() / 2), own);
        QPainterPath clip;
        clip.addEllipse(inner);
        // The clip must be gone before the ring is drawn, since the ring lies outside the inner
        // circle.
        p.save();
        p.setClipPath(clip);
        renderer.render(&p, target);
        p.restore();
    } else {
        p.setPen(Qt::NoPen);
        p.setBrush(kSkyBlue);
        p.drawEllipse(inner);
        const double side = avatarMetrics(int(std::lround(circle.width()))).globeIconSide;
        IconFont::paint(p, QRectF(inner.center() - QPointF(side / 2, side / 2), QSizeF(side, side)),
                        Icon::Globe, Qt::white);
    }
    paintBorder(p, circle);
}

QCache<QString, QPixmap>& pictureCache() {
    // Cost in kilobytes of pixels: about 8 MB of pictures.
    static QCache<QString, QPixmap> cache(8 * 1024);
    return cache;
}

} // namespace

std::optional<QString> drawnFlagAsset(const AvatarSpec& spec) {
    if (loads(spec.asset))
        return spec.asset;
    if (loads(spec.fallbackAsset))
        return spec.fallbackAsset;
    return std::nullopt;
}

void paintAvatar(QPainter& painter, const QRectF& circle, const AvatarSpec& spec) {
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    if (spec.kind == AvatarKind::Flag)
        paintFlag(painter, circle, spec);
    else
        paintBadge(painter, circle, spec);
    painter.restore();
}

QPixmap avatarPicture(const AvatarSpec& spec, int size, qreal devicePixelRatio) {
    size = std::max(1, size);
    const qreal ratio = devicePixelRatio > 0 ? devicePixelRatio : 1.0;
    const QString key = spec.cacheKey() + QLatin1Char('@') + QString::number(size) + QLatin1Char('x') +
                        QString::number(ratio, 'g', 4);
    auto& cache = pictureCache();
    // The cache owns the object and may drop it at a later insert, so a copy is handed out;
    // QPixmap copies share their pixels.
    if (const QPixmap* hit = cache.object(key))
        return *hit;
    const int side = size + 2 * kAvatarShadowMargin;
    QPixmap picture(QSize(side, side) * ratio);
    picture.setDevicePixelRatio(ratio);
    picture.fill(Qt::transparent);
    {
        // The inner block ends the painter before the pixmap is copied for the cache.
        QPainter p(&picture);
        paintAvatar(p, QRectF(kAvatarShadowMargin, kAvatarShadowMargin, size, size), spec);
    }
    // Size 40 at ratio 1.5 gives a side of 64, thus 96 × 96 device pixels and a cost of 36. Tiny
    // pictures still cost 1.
    const int cost = std::max(1, int(picture.width() * picture.height() * 4 / 1024));
    // QCache takes ownership and deletes the object at once if its cost exceeds the limit, so the
    // local picture is returned, not the inserted one.
    cache.insert(key, new QPixmap(picture), cost);
    return picture;
}

int avatarPictureCacheCount() {
    return int(pictureCache().count());
}

void clearAvatarPictureCache() {
    pictureCache().clear();
}

QPixmap nodeAvatar(const ServerNode& node, int size, qreal devicePixelRatio) {
    return avatarPicture(nodeAvatarSpec(node), size, devicePixelRatio);
}

QPixmap badgeForProtocol(const std::optional<QString>& protocol, int size, qreal devicePixelRatio) {
    return avatarPicture(badgeSpecForProtocol(protocol), size, devicePixelRatio);
}

QPixmap protocolBadge(const QString& letters, const QList<QColor>& colors, int size, qreal devicePixelRatio) {
    return avatarPicture(protocolBadgeSpec(letters, colors), size, devicePixelRatio);
}

QPixmap flagImage(const QString& countryCode, int size, qreal devicePixelRatio) {
    return avatarPicture(flagSpec(countryCode), size, devicePixelRatio);
}

// ---------------------------------------------------------------------------------------------

// Widgets cannot paint outside their rectangle; an effect can, so the view's picture is drawn by one.
class AvatarSpill : public QGraphicsEffect {
public:
    explicit AvatarSpill(AvatarView* view)
        : QGraphicsEffect(view)
        , m_view(view) {}

    QRectF boundingRectFor(const QRectF& rect) const override {
        return rect.adjusted(-kAvatarShadowMargin, -kAvatarShadowMargin, kAvatarShadowMargin,
                             kAvatarShadowMargin);
    }

protected:
    // drawSource() is not called: the cached picture stands in for the widget's own painting. The
    // offset of minus the margin puts the circle at the widget's top left corner.
    void draw(QPainter* painter) override {
        const qreal ratio = painter->device() ? painter->device()->devicePixelRatioF() : 1.0;
        const QPixmap picture = avatarPicture(m_view->m_spec, m_view->m_size, ratio);
        painter->drawPixmap(QPointF(-kAvatarShadowMargin, -kAvatarShadowMargin), picture);
        // A flag or a protocol's coloured badge: a picture beside the node's written name.
        m_view->clearMarks();
        m_view->markSurface(*painter, QRectF(0, 0, m_view->m_size, m_view->m_size));
    }

private:
    AvatarView* m_view;
};

AvatarView::AvatarView(const AvatarSpec& spec, int size, QWidget* parent)
    : QWidget(parent)
    , m_spec(spec)
    , m_size(size) {
    setFixedSize(size, size);
    setAttribute(Qt::WA_TranslucentBackground);
    setGraphicsEffect(new AvatarSpill(this));
}

// AvatarSpill::draw() reads m_spec at the next repaint, so storing it and calling update() is
// enough.
void AvatarView::setSpec(const AvatarSpec& spec) {
    if (spec == m_spec)
        return;
    m_spec = spec;
    update();
}

} // namespace tarnix::ui
