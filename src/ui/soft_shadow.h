#pragma once
// Soft shadows with spread, painted from cached blurred masks. Qt's drop-shadow effect has neither a
// spread nor more than one shadow per widget, and blurs its source again on every paint.
#include <QColor>
#include <QImage>
#include <QPainterPath>
#include <QPointF>
#include <QRectF>

class QPainter;

namespace tarnix::ui {

struct ShadowSpec {
    QColor color;
    QPointF offset;
    double blurRadius = 0; // as designers give it; the Gaussian's sigma is derived from it
    double spread = 0;     // grows (or, negative, shrinks) the shape before blurring
};

// The Gaussian sigma of a blur radius, the usual conversion of design tools.
double blurSigma(double blurRadius);
// How far a shadow reaches beyond its shape (offset, spread and three sigmas).
double shadowReach(const ShadowSpec& shadow);

// A Gaussian blur of an 8-bit alpha image; the result has the same size (blur reaching past the edges
// is cut). sigma is in the image's pixels.
QImage blurAlpha(const QImage& alpha, double sigma);

// Paints the shadow of a circle inscribed in circle (logical coordinates of the painter). The blurred
// mask is cached by its device size, so painting many rows costs one blur per size.
void paintCircleShadow(QPainter& painter, const QRectF& circle, const ShadowSpec& shadow);
// Paints the shadow of any path (not cached; for pictures that are themselves cached).
void paintPathShadow(QPainter& painter, const QPainterPath& path, const ShadowSpec& shadow);

} // namespace tarnix::ui
