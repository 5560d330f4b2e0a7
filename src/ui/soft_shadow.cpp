/*
 * Paints blurred drop shadows for circles and arbitrary paths. Both painters work in device
 * pixels: they scale the blur by the painter's transform, rasterise the shape into a padded alpha
 * mask, blur it, then tint it and draw it with the world transform removed. Circle masks are kept
 * in a cache shared between calls, while path masks are built anew on each call. Colour enters
 * only at the final tinting, so one mask serves every colour.
 */
#include "ui/soft_shadow.h"

#include <QCache>
#include <QPainter>

#include <algorithm>
#include <cmath>
#include <vector>

namespace tarnix::ui {

namespace {

// The square root of the determinant gives one scale even for uneven transforms: 2 by 8 yields 4.
// A collapsed transform yields 1, so callers never get a zero factor.
double scaleOf(const QPainter& painter) {
    const QTransform t = painter.deviceTransform();
    const double s = std::sqrt(std::abs(t.determinant()));
    return s > 0 ? s : 1.0;
}

// The alpha mask of path (device pixels, padded for the blur), blurred.
QImage blurredMask(const QPainterPath& devicePath, double deviceSigma, QPointF* topLeft) {
    // One pixel more than the kernel radius blurAlpha uses, so the blur fades out inside the
    // image. A sigma of 5.12 gives 16 + 1 = 17.
    const int pad = int(std::ceil(3 * deviceSigma)) + 1;
    const QRectF bounds = devicePath.boundingRect();
    const QPoint origin(int(std::floor(bounds.left())) - pad, int(std::floor(bounds.top())) - pad);
    const QSize size(int(std::ceil(bounds.right())) + pad - origin.x(),
                     int(std::ceil(bounds.bottom())) + pad - origin.y());
    QImage mask(size.expandedTo(QSize(1, 1)), QImage::Format_ARGB32_Premultiplied);
    mask.fill(Qt::transparent);
    {
        // The inner scope ends the painter before the mask is read below.
        QPainter p(&mask);
        p.setRenderHint(QPainter::Antialiasing);
        p.translate(-origin);
        p.fillPath(devicePath, Qt::black);
    }
    *topLeft = origin;
    return blurAlpha(mask.convertToFormat(QImage::Format_Alpha8), deviceSigma);
}

void paintMask(QPainter& painter, const QImage& mask, QPointF deviceTopLeft, const QColor& color) {
    QImage tinted(mask.size(), QImage::Format_ARGB32_Premultiplied);
    const int r = color.red(), g = color.green(), b = color.blue();
    const double a = color.alphaF();
    for (int y = 0; y < mask.height(); ++y) {
        // The mask's coverage scales the colour's own alpha: 128 at half opacity becomes 64.
        const uchar* in = mask.constScanLine(y);
        auto* out = reinterpret_cast<QRgb*>(tinted.scanLine(y));
        for (int x = 0; x < mask.width(); ++x)
            out[x] = qPremultiply(qRgba(r, g, b, int(std::lround(in[x] * a))));
    }
    painter.save();
    // What stays after the world transform is gone is the device's own pixel ratio.
    painter.setWorldTransform(QTransform());
    // The lower bound keeps the division below away from zero. At ratio 2, device position (100,
    // 60) becomes (50, 30), and one mask pixel covers one device pixel.
    const double ratio = std::max(1e-3, painter.deviceTransform().m11());
    tinted.setDevicePixelRatio(ratio);
    painter.drawImage(deviceTopLeft / ratio, tinted);
    painter.restore();
}

struct CircleMask {
    QImage mask;
    QPointF offset; // of the mask's top left from the circle's top left, device pixels
};

} // namespace

// A radius of 8 gives about 5.12; zero or less gives 0, which blurAlpha takes as no blur.
double blurSigma(double blurRadius) {
    return blurRadius > 0 ? blurRadius * 0.57735 + 0.5 : 0.0;
}

// One distance for all sides, taken from the larger offset axis. Offset (0, 4), spread 2 and
// radius 8 give about 21.4; a strongly negative spread stops at 0.
double shadowReach(const ShadowSpec& shadow) {
    const double offset = std::max(std::abs(shadow.offset.x()), std::abs(shadow.offset.y()));
    return std::max(0.0, offset + shadow.spread + 3 * blurSigma(shadow.blurRadius));
}

// Blurs rows first and columns second, which equals a full two-dimensional Gaussian at far lower
// cost. Samples outside the image count as transparent, so a shape touching the edge loses alpha
// there unless the caller pads it.
QImage blurAlpha(const QImage& alpha, double sigma) {
    QImage source =
        alpha.format() == QImage::Format_Alpha8 ? alpha : alpha.convertToFormat(QImage::Format_Alpha8);
    if (sigma <= 0 || source.isNull())
        return source;
    const int radius = std::max(1, int(std::ceil(3 * sigma)));
    std::vector<float> kernel(2 * radius + 1);
    float sum = 0;
    for (int i = -radius; i <= radius; ++i) {
        kernel[i + radius] = float(std::exp(-(i * i) / (2 * sigma * sigma)));
        sum += kernel[i + radius];
    }
    // Weights summing to 1 keep the inside of a large solid area at its original alpha.
    for (float& k : kernel)
        k /= sum;
    const int w = source.width(), h = source.height();
    // Floats carry the fractions into the second pass, so rounding happens only once.
    std::vector<float> rows(std::size_t(w) * h);
    for (int y = 0; y < h; ++y) {
        const uchar* in = source.constScanLine(y);
        for (int x = 0; x < w; ++x) {
            float acc = 0;
            for (int k = -radius; k <= radius; ++k) {
                const int sx = x + k;
                if (sx >= 0 && sx < w)
                    acc += kernel[k + radius] * in[sx];
            }
            rows[std::size_t(y) * w + x] = acc;
        }
    }
    QImage out(w, h, QImage::Format_Alpha8);
    for (int y = 0; y < h; ++y) {
        uchar* line = out.scanLine(y);
        for (int x = 0; x < w; ++x) {
            float acc = 0;
            for (int k = -radius; k <= radius; ++k) {
                const int sy = y + k;
                if (sy >= 0 && sy < h)
                    acc += kernel[k + radius] * rows[std::size_t(sy) * w + x];
            }
            line[x] = uchar(std::clamp(int(std::lround(acc)), 0, 255));
        }
    }
    return out;
}

void paintCircleShadow(QPainter& painter, const QRectF& circle, const ShadowSpec& shadow) {
    const double scale = scaleOf(painter);
    const double diameter = (std::min(circle.width(), circle.height()) + 2 * shadow.spread) * scale;
    if (diameter <= 0 || shadow.color.alpha() == 0)
        return;
    const double sigma = blurSigma(shadow.blurRadius) * scale;
    // Sub-pixel differences make no visible change; keyed in hundredths.
    const QString key = QString::number(std::lround(diameter * 100)) + QLatin1Char('/') +
                        QString::number(std::lround(sigma * 100));
    // The cache owns its entries and may delete one on a later insert, so the pointer must not be
    // kept beyond this call.
    static QCache<QString, CircleMask> cache(64);
    CircleMask* entry = cache.object(key);
    if (!entry) {
        QPainterPath path;
        path.addEllipse(QRectF(0, 0, diameter, diameter));
        QPointF topLeft;
        QImage mask = blurredMask(path, sigma, &topLeft);
        entry = new CircleMask{std::move(mask), topLeft};
        cache.insert(key, entry);
    }
    // Mapping the centre, not a corner, keeps the circle in place when the painter is rotated.
    const QPointF centre = painter.deviceTransform().map(circle.center() + shadow.offset);
    const QPointF circleTopLeft = centre - QPointF(diameter / 2, diameter / 2);
    paintMask(painter, entry->mask, circleTopLeft + entry->offset, shadow.color);
}

void paintPathShadow(QPainter& painter, const QPainterPath& path, const ShadowSpec& shadow) {
    if (shadow.color.alpha() == 0 || path.isEmpty())
        return;
    const double scale = scaleOf(painter);
    QPainterPath shape = path.translated(shadow.offset);
    if (shadow.spread != 0) {
        QPainterPathStroker stroker;
        // A stroke lies half on each side of the outline, so a spread of 3 needs a width of 6 to
        // move the edge by 3.
        stroker.setWidth(2 * std::abs(shadow.spread));
        shape = shadow.spread > 0 ? shape.united(stroker.createStroke(shape))
                                  : shape.subtracted(stroker.createStroke(shape));
    }
    QPointF topLeft;
    const QImage mask =
        blurredMask(painter.deviceTransform().map(shape), blurSigma(shadow.blurRadius) * scale, &topLeft);
    paintMask(painter, mask, topLeft, shadow.color);
}

} // namespace tarnix::ui
