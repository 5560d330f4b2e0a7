/*
 * Shows an app's icon from the icon cache, with a turning arc while it loads and a generic symbol
 * if no picture results. The constructor starts the animation and the fetch; settle() ends both by
 * choosing the final state, repainting and emitting settled().
 */
#include "shell/app_icon_image.h"

#include "services/icon_cache_manager.h"
#include "ui/icon_font.h"
#include "ui/notice_image.h"
#include "ui/palette.h"

#include <QFile>
#include <QPainter>
#include <QPainterPath>
#include <QTimer>
#include <exception>
#include <functional>

namespace tarnix {

namespace {

// The address is taken by value because the widget, and its m_url with it, may go during the wait.
// The cache is a reference and must outlive the fetch.
QCoro::Task<void> fetchInto(Attempt alive, IconCacheManager& cache, QString url,
                            std::function<void(const std::optional<QString>&)> settle) {
    std::optional<QString> file;
    try {
        file = co_await cache.getIcon(url);
    } catch (const std::exception&) {
        file.reset();
    }
    // The callback uses the widget, so it runs only while the widget's token is still valid.
    if (alive)
        settle(file);
}

} // namespace

AppIconImage::AppIconImage(QString url, bool dark, QWidget* parent)
    : AppIconImage(std::move(url), dark, IconCacheManager::instance(), parent) {}

AppIconImage::AppIconImage(QString url, bool dark, IconCacheManager& cache, QWidget* parent)
    : QWidget(parent)
    , m_url(std::move(url))
    , m_dark(dark)
    , m_spin(new QTimer(this)) {
    setObjectName(QStringLiteral("appIconImage"));
    setFixedSize(kSize, kSize);
    m_spin->setInterval(50);
    connect(m_spin, &QTimer::timeout, this, [this] {
        // Twelve steps of 30 degrees, 50 ms apart, make a full turn in 600 ms.
        m_angle = (m_angle + 30) % 360;
        update();
    });
    m_spin->start();
    // The timer must already run: a fetch that finishes at once calls settle() from here, which
    // stops it.
    start(cache);
}

void AppIconImage::start(IconCacheManager& cache) {
    fetchInto(m_life.token(), cache, m_url, [this](const std::optional<QString>& file) { settle(file); });
}

void AppIconImage::settle(const std::optional<QString>& file) {
    m_spin->stop();
    if (file) {
        // The file comes from the network: bounded in size and decoded with an allocation limit,
        // like every other downloaded picture.
        QFile icon(*file);
        const ui::NoticeImageLimits limits;
        if (icon.open(QIODevice::ReadOnly) && icon.size() <= limits.maxBytes)
            m_picture = ui::decodeNoticeImage(icon.readAll(), limits);
    }
    // The picture decides, not the file: one that is missing, too large or undecodable leaves
    // m_picture null and leads to the fallback.
    m_state = m_picture.isNull() ? State::Fallback : State::Picture;
    update();
    Q_EMIT settled();
}

void AppIconImage::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setRenderHint(QPainter::SmoothPixmapTransform);
    clearMarks();
    const QRectF box(0, 0, kSize, kSize);
    QPainterPath rounded;
    rounded.addRoundedRect(box, kRadius, kRadius);
    if (m_state == State::Picture) {
        p.setClipPath(rounded);
        p.drawImage(box, m_picture);
        markSurface(p, box);
        return;
    }
    p.fillPath(rounded, m_dark ? kDarkFill : kLightFill);
    markSurface(p, box);
    if (m_state == State::Loading) {
        QPen pen(m_dark ? QColor(255, 255, 255, 180) : QColor(0, 0, 0, 140), 2.5);
        pen.setCapStyle(Qt::RoundCap);
        p.setPen(pen);
        const QRectF ring(box.center() - QPointF(10, 10), QSizeF(20, 20));
        // Qt counts arcs in sixteenths of a degree, anticlockwise; the negative start makes the
        // three-quarter ring turn clockwise.
        p.drawArc(ring, -m_angle * 16, 270 * 16);
        markIcon(p, ring, QStringLiteral("progress arc"), pen.color());
        return;
    }
    QColor ink = m_dark ? QColor(255, 255, 255) : QColor(0, 0, 0);
    ink.setAlphaF(0.54f);
    paintMarkedIcon(p, QRectF(box.center() - QPointF(16, 16), QSizeF(32, 32)), ui::Icon::Apps, ink,
                    layoutDirection());
}

} // namespace tarnix
