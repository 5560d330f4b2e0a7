/*
 * Shows text ads one at a time in a stack of tiles and fades each in. setItems() filters the list,
 * rebuilds the tiles and starts the first fade; with two or more items a single-shot timer then
 * calls advance(), which moves on and arms the timer again. The tiles match the filtered items in
 * number and order, so one index serves both.
 */
#include "shell/notice_banner.h"

#include "shell/ad_tile.h"

#include <QGraphicsOpacityEffect>
#include <QStackedLayout>
#include <QTimer>
#include <QVariantAnimation>

namespace tarnix {

NoticeBanner::NoticeBanner(QWidget* parent)
    : NoticeBanner(Timings{}, parent) {}

NoticeBanner::NoticeBanner(Timings timings, QWidget* parent)
    : QWidget(parent)
    , m_timings(timings)
    , m_stack(new QStackedLayout(this))
    , m_timer(new QTimer(this))
    , m_fade(new QVariantAnimation(this))
    , m_opacity(new QGraphicsOpacityEffect(this)) {
    setObjectName(QStringLiteral("noticeBanner"));
    m_stack->setContentsMargins(0, 0, 0, 0);
    // Every tile stays in the layout, so the tallest one sets the banner's height.
    m_stack->setStackingMode(QStackedLayout::StackOne);
    m_timer->setSingleShot(true);
    connect(m_timer, &QTimer::timeout, this, [this] { advance(); });
    m_fade->setStartValue(0.0);
    m_fade->setEndValue(1.0);
    m_fade->setDuration(int(m_timings.fade.count()));
    m_fade->setEasingCurve(QEasingCurve::InOutCubic);
    m_opacity->setOpacity(1.0);
    // The effect covers the whole banner, so one opacity value fades whichever tile is on top.
    setGraphicsEffect(m_opacity);
    connect(m_fade, &QVariantAnimation::valueChanged, this,
            [this](const QVariant& v) { m_opacity->setOpacity(v.toDouble()); });
    QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Maximum);
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
    setVisible(false);
}

NoticeBanner::~NoticeBanner() {
    m_timer->stop();
    m_fade->stop();
}

// With no tiles the index is 0 and the look-up gives null.
AdTile* NoticeBanner::currentTile() const {
    return m_tiles.value(m_index, nullptr);
}

// Asks the hidden tiles too, so the height does not jump as the banner rotates. Without tiles it
// is 0.
int NoticeBanner::heightForWidth(int width) const {
    int tallest = 0;
    for (const AdTile* tile : m_tiles)
        tallest = std::max(tallest, tile->heightForWidth(width));
    return tallest;
}

QSize NoticeBanner::sizeHint() const {
    // Before the first layout there may be no width yet, and 360 stands in for it.
    const int w = width() > 0 ? width() : 360;
    return {w, heightForWidth(w)};
}

bool NoticeBanner::isRotating() const {
    return m_timer->isActive();
}

double NoticeBanner::fadeValue() const {
    return m_opacity->opacity();
}

void NoticeBanner::setItems(const QList<AdItem>& items) {
    // The very list handed out before: the rotation goes on undisturbed.
    if (items.size() == m_given.size() && items.constData() == m_given.constData())
        return;
    m_given = items;
    // Stopped before the rebuild, since start() arms it just for two or more items: a list of one
    // after a list of three must not go on rotating.
    m_timer->stop();
    rebuild();
    start();
}

void NoticeBanner::rebuild() {
    m_items.clear();
    for (const AdItem& ad : std::as_const(m_given))
        if (ad.type == QLatin1String("text") && hasShowableContent(ad))
            m_items.append(ad);
    for (AdTile* tile : std::as_const(m_tiles)) {
        m_stack->removeWidget(tile);
        tile->deleteLater();
    }
    m_tiles.clear();
    m_index = 0;
    for (const AdItem& ad : std::as_const(m_items)) {
        auto* tile = new AdTile(ad, AdTile::Style::Banner, this);
        m_tiles.append(tile);
        m_stack->addWidget(tile);
    }
    setVisible(!m_items.isEmpty());
    if (!m_tiles.isEmpty())
        m_stack->setCurrentIndex(0);
    updateGeometry();
}

void NoticeBanner::start() {
    m_fade->stop();
    // An empty list ends here, hidden by rebuild() and without a currentChanged signal.
    if (m_items.isEmpty())
        return;
    m_opacity->setOpacity(0.0);
    m_fade->start();
    if (m_items.size() >= 2)
        m_timer->start(m_timings.rotation);
    Q_EMIT currentChanged(m_index);
}

void NoticeBanner::advance() {
    if (m_items.isEmpty())
        return;
    // Wraps round: with three items, index 2 gives (2 + 1) % 3 = 0.
    m_index = (m_index + 1) % int(m_items.size());
    m_stack->setCurrentIndex(m_index);
    // start() does nothing on a running animation, so a fade still under way has to be stopped to
    // begin again at 0.
    m_fade->stop();
    m_opacity->setOpacity(0.0);
    m_fade->start();
    m_timer->start(m_timings.rotation);
    Q_EMIT currentChanged(m_index);
}

} // namespace tarnix
