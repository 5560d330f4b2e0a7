#include "ui/icon_font.h"

#include "core/app_logger.h"

#include <QFile>
#include <QFontDatabase>
#include <QGuiApplication>
#include <QHash>
#include <QIconEngine>
#include <QPainter>
#include <QPainterPath>
#include <QRawFont>
#include <QResource>

namespace tarnix::ui {
namespace {

// Glyph outlines are taken once at the font's own em size and scaled for every box.
constexpr int kOutlineSize = 512;

QPainterPath glyphPath(const IconEntry& entry) {
    static QHash<char32_t, QPainterPath> cache;
    const auto found = cache.constFind(entry.codePoint);
    if (found != cache.constEnd())
        return *found;
    QPainterPath path;
    const QRawFont raw = QRawFont::fromFont(IconFont::font(kOutlineSize));
    if (raw.isValid()) {
        const QList<quint32> glyphs = raw.glyphIndexesForString(QString::fromUcs4(&entry.codePoint, 1));
        if (glyphs.size() == 1 && glyphs.front() != 0)
            path = raw.pathForGlyph(glyphs.front());
    }
    if (path.isEmpty())
        AppLogger::instance().warn(QStringLiteral("icon glyph missing: ") + QLatin1String(entry.name),
                                   QStringLiteral("IconFont"));
    cache.insert(entry.codePoint, path);
    return path;
}

class GlyphIconEngine : public QIconEngine {
public:
    GlyphIconEngine(Icon icon, const QColor& color)
        : m_icon(icon)
        , m_color(color) {}

    void paint(QPainter* painter, const QRect& rect, QIcon::Mode mode, QIcon::State) override {
        QColor color = m_color;
        if (mode == QIcon::Disabled)
            color.setAlphaF(color.alphaF() * 0.38f);
        IconFont::paint(*painter, QRectF(rect), m_icon, color, QGuiApplication::layoutDirection());
    }

    QPixmap pixmap(const QSize& size, QIcon::Mode mode, QIcon::State state) override {
        QPixmap pixmap(size);
        pixmap.fill(Qt::transparent);
        QPainter painter(&pixmap);
        paint(&painter, QRect(QPoint(0, 0), size), mode, state);
        return pixmap;
    }

    QIconEngine* clone() const override { return new GlyphIconEngine(m_icon, m_color); }

private:
    Icon m_icon;
    QColor m_color;
};

} // namespace

QString IconFont::family() {
    static const QString loaded = [] {
        // Added from its bytes, not by its resource path: a font added by path is read again by the
        // font engine, so the program would hold it twice. The resource is stored uncompressed, so
        // the bytes are the program's own, not a copy; a compressed one is read out once.
        const QResource resource(QString::fromLatin1(kResource));
        QByteArray bytes;
        if (resource.isValid() && resource.compressionAlgorithm() == QResource::NoCompression)
            bytes = QByteArray::fromRawData(reinterpret_cast<const char*>(resource.data()), resource.size());
        else if (QFile file(QString::fromLatin1(kResource)); file.open(QIODevice::ReadOnly))
            bytes = file.readAll();
        const int id = bytes.isEmpty() ? -1 : QFontDatabase::addApplicationFontFromData(bytes);
        const QString name = id < 0 ? QString() : QFontDatabase::applicationFontFamilies(id).value(0);
        if (name.isEmpty())
            AppLogger::instance().error(QStringLiteral("icon font could not be loaded from ") +
                                            QString::fromLatin1(kResource),
                                        QStringLiteral("IconFont"));
        return name;
    }();
    return loaded;
}

QFont IconFont::font(int pixelSize) {
    QFont font(family());
    font.setPixelSize(pixelSize);
    font.setStyleStrategy(QFont::NoFontMerging);
    return font;
}

void IconFont::paint(QPainter& painter, const QRectF& box, Icon icon, const QColor& color,
                     Qt::LayoutDirection direction) {
    const IconEntry& entry = iconEntry(icon);
    const QPainterPath outline = glyphPath(entry);
    const qreal size = qMin(box.width(), box.height());
    if (outline.isEmpty() || size <= 0)
        return;
    // The glyph fills the em square above the baseline: y runs from -em to 0.
    QTransform toBox;
    toBox.translate(box.center().x() - size / 2, box.center().y() + size / 2);
    toBox.scale(size / kOutlineSize, size / kOutlineSize);
    QPainterPath path = toBox.map(outline);

    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    if (entry.mirrored && direction == Qt::RightToLeft) {
        QTransform mirror;
        mirror.translate(box.center().x(), 0);
        mirror.scale(-1, 1);
        mirror.translate(-box.center().x(), 0);
        path = mirror.map(path);
    }
    if (entry.style == IconStyle::Filled) {
        painter.fillPath(path, color);
    } else {
        // The rim of the glyph: a stroke along its outline, clipped to the glyph so that it stays
        // inside it. The 24-pixel icons get a 2-pixel rim, as the font's own outlined icons do.
        painter.setClipPath(path, Qt::IntersectClip);
        painter.strokePath(path, QPen(color, size / 6, Qt::SolidLine, Qt::FlatCap, Qt::MiterJoin));
    }
    painter.restore();
}

QPixmap IconFont::pixmap(Icon icon, int size, const QColor& color, Qt::LayoutDirection direction,
                         qreal devicePixelRatio) {
    const int pixels = qMax(1, qRound(size * devicePixelRatio));
    QPixmap pixmap(pixels, pixels);
    pixmap.fill(Qt::transparent);
    pixmap.setDevicePixelRatio(devicePixelRatio);
    QPainter painter(&pixmap);
    paint(painter, QRectF(0, 0, size, size), icon, color, direction);
    return pixmap;
}

QIcon IconFont::icon(Icon icon, const QColor& color) {
    return QIcon(new GlyphIconEngine(icon, color));
}

} // namespace tarnix::ui
