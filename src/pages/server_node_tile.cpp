/*
 * Draws one server row as a card and turns mouse input on it into tap, connect, edit and delete
 * callbacks. Press, move and release events work with a hold timer, a click timer and a spring
 * animation, so that one gesture ends as a tap, a double click, a hold or a swipe. A swipe is kept
 * in m_offset, which is positive towards the end of the reading direction; drag and spring write
 * it, and painting turns it into a left or right shift. The latency bars are painted by one static
 * routine, used both by their own small widget and by the row. Each paint first clears the
 * recorded marks and then records them again while drawing.
 */
#include "pages/server_node_tile.h"

#include "core/app_localizations.h"
#include "nodes/node_location.h"
#include "ui/app_scroll_behavior.h"
#include "ui/avatar_painter.h"
#include "ui/icon_font.h"
#include "ui/node_badges.h"
#include "ui/palette.h"
#include "ui/shared_widgets.h"

#include <QApplication>
#include <QContextMenuEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QTimer>
#include <QVariantAnimation>
#include <cmath>

namespace tarnix {

namespace {

constexpr int kRadius = 16;
constexpr int kMarginH = 8;
constexpr int kAvatarBox = 60;
constexpr int kAvatarSize = 56;

// Sizes are in pixels, not points, because the text goes into boxes of fixed pixel height.
QFont fontOf(const QWidget* w, int pixelSize, QFont::Weight weight) {
    QFont f = w->font();
    f.setPixelSize(pixelSize);
    f.setWeight(weight);
    return f;
}

} // namespace

QString latencyText(int ping) {
    return QString::number(ping) + QStringLiteral("ms");
}

// ---- bars ----

LatencyBars::LatencyBars(int ping, QWidget* parent)
    : QWidget(parent)
    , m_ping(ping) {
    setFixedSize(groupSize());
}

// Five pixels of padding surround the bars; each bar takes a 6 wide slot, 4 for the bar and 2 for
// the gap, and the tallest may be 20 high.
QSize LatencyBars::groupSize() {
    return {5 + kBarCount * (4 + 2) + 5, 5 + 20 + 5};
}

// Bars share a bottom edge at y = 25 and grow by 3 per step. Bar 0 is 8 high and covers x 6 to 10,
// y 17 to 25; bar 2 is 14 high and starts at x 18, y 11.
QRectF LatencyBars::barRect(int i) {
    const double height = 8 + 3 * i;
    return {5.0 + i * 6 + 1, 5.0 + 20 - height, 4, height};
}

// An invalid behind colour leaves the band's own hue unchanged. The painter's state is saved and
// restored, so a caller that paints further content keeps its pen, brush and hints.
QRectF LatencyBars::paintBars(QPainter& painter, const QPointF& origin, int ping,
                              Qt::LayoutDirection direction, const QColor& behind) {
    const LatencyBand b = latencyBand(ping);
    const QColor off = withAlpha(kIdleGrey, 0.3);
    // The lit bars say the band: their hue deepened until they stand out 3:1 from what is behind.
    const QColor lit = behind.isValid() ? legibleOn(b.color, behind, 3.0) : b.color;
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    // Right to left mirrors each bar inside the group's own width, so the shortest bar ends up
    // rightmost while the group stays at origin.
    const double width = groupSize().width();
    for (int i = 0; i < kBarCount; ++i) {
        QRectF r = barRect(i);
        if (direction == Qt::RightToLeft)
            r.moveLeft(width - r.right());
        painter.setBrush(i < b.bars ? lit : off);
        painter.drawRoundedRect(r.translated(origin), 2, 2);
    }
    painter.restore();
    // The result is the whole group's rectangle, not just the lit part. It is empty when no bar is
    // lit, which tells callers to record no mark.
    return b.bars > 0 ? QRectF(origin, QSizeF(groupSize())) : QRectF();
}

// Must stay the same formula as the lit colour in paintBars(), since callers record this colour
// for bars drawn there.
QColor LatencyBars::litColor(int ping, const QColor& behind) {
    return legibleOn(latencyBand(ping).color, behind, 3.0);
}

void LatencyBars::paintEvent(QPaintEvent*) {
    clearMarks();
    QPainter p(this);
    const Theme& theme = themeOf(this);
    const QColor behind = theme.isDark() ? kDarkCard : theme.card;
    const QRectF lit = paintBars(p, {0, 0}, m_ping, layoutDirection(), behind);
    if (!lit.isEmpty())
        markIcon(p, lit, QStringLiteral("latency bars"), litColor(m_ping, behind));
}

LatencyBars* latencyBars(int ping, QWidget* parent) {
    return new LatencyBars(ping, parent);
}

// ---- tile ----

ServerNodeTile::ServerNodeTile(ServerNode node, bool isSelected, bool isConnected, Callbacks callbacks,
                               QWidget* parent, Timings timings)
    : QWidget(parent)
    , m_node(std::move(node))
    , m_selected(isSelected)
    , m_connected(isConnected)
    , m_callbacks(std::move(callbacks))
    , m_timings(timings) {
    setObjectName(QStringLiteral("serverNodeTile"));
    setAttribute(Qt::WA_Hover);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    setFixedHeight(kCardHeight + 2 * kVerticalSpace);
    // The list scrolls when dragged up or down; a sideways drag is this row's swipe.
    AppScrollBehavior::keepHorizontalDrags(this);
    m_holdTimer = new QTimer(this);
    m_holdTimer->setSingleShot(true);
    connect(m_holdTimer, &QTimer::timeout, this, &ServerNodeTile::onHold);
    m_clickTimer = new QTimer(this);
    m_clickTimer->setSingleShot(true);
    // The lambda reads m_callbacks when the timer ends, so a tap still pending when setState()
    // runs calls the new callback.
    connect(m_clickTimer, &QTimer::timeout, this, [this] { fire(m_callbacks.onTap); });
    m_spring = new QVariantAnimation(this);
    m_spring->setDuration(int(m_timings.springBack.count()));
    m_spring->setEasingCurve(QEasingCurve::OutCubic);
    connect(m_spring, &QVariantAnimation::valueChanged, this, [this](const QVariant& v) {
        m_offset = v.toDouble();
        update();
    });
    setAccessibleName(displayName());
}

ServerNodeTile::~ServerNodeTile() = default;

// Replaces only what the row shows and calls. A drag, hold or pending click in progress goes on,
// because the gesture flags, timers and offset are left alone.
void ServerNodeTile::setState(ServerNode node, bool isSelected, bool isConnected, Callbacks callbacks) {
    m_node = std::move(node);
    m_selected = isSelected;
    m_connected = isConnected;
    m_callbacks = std::move(callbacks);
    setAccessibleName(displayName());
    update();
}

QString ServerNodeTile::displayName() const {
    const AppLocalizations& texts = AppLocalizations::current();
    return nodeDisplayName([&texts](const QString& key) { return texts.translate(key); }, m_node);
}

QString ServerNodeTile::locationText() const {
    return nodeLocationText(AppLocalizations::current(), m_node);
}

QSize ServerNodeTile::sizeHint() const {
    return {380, kCardHeight + 2 * kVerticalSpace};
}

QSize ServerNodeTile::minimumSizeHint() const {
    return {200, kCardHeight + 2 * kVerticalSpace};
}

// The area the card rests in, without the swipe shift. It also gives the width the swipe threshold
// is measured on: a row 380 wide has a card of 364.
QRect ServerNodeTile::cardRect() const {
    return QRect(kMarginH, kVerticalSpace, width() - 2 * kMarginH, kCardHeight);
}

// ---- gestures ----

double ServerNodeTile::logicalDx(const QPointF& pos) const {
    const double dx = pos.x() - m_pressPos.x();
    return layoutDirection() == Qt::RightToLeft ? -dx : dx;
}

// Starts a gesture: the hold timer runs from here until a drag, a release or a double click stops
// it. Buttons other than the left one go to the base class.
void ServerNodeTile::mousePressEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton) {
        QWidget::mousePressEvent(event);
        return;
    }
    event->accept();
    m_pressPos = event->position();
    m_pressed = true;
    m_dragging = false;
    m_held = false;
    if (m_clickTimer->isActive()) {
        // The second press within the interval: a double click, whether or not the double-click
        // event follows.
        m_clickTimer->stop();
        doubleClicked();
        return;
    }
    // Cleared only by a press that begins a new click. After a second press has connected, the
    // flag stays set, so a double-click event for the same press does not connect again.
    m_doubleClickDone = false;
    // From here the drag may write m_offset, and a running spring would overwrite it with its own
    // values.
    m_spring->stop();
    m_holdTimer->start(m_timings.hold);
}

void ServerNodeTile::mouseDoubleClickEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton) {
        QWidget::mouseDoubleClickEvent(event);
        return;
    }
    event->accept();
    // Lets mouseReleaseEvent() accept the release that follows; m_doubleClickDone then ends it
    // there without starting another tap.
    m_pressed = true;
    m_clickTimer->stop();
    doubleClicked();
}

void ServerNodeTile::doubleClicked() {
    m_holdTimer->stop();
    if (m_doubleClickDone)
        return;
    // Set before the callback runs, and nothing after fire() reads the row's state, because the
    // callback may rebuild the list.
    m_doubleClickDone = true;
    fire(m_callbacks.onConnect);
}

void ServerNodeTile::mouseMoveEvent(QMouseEvent* event) {
    if (!m_pressed || m_doubleClickDone || m_held) {
        QWidget::mouseMoveEvent(event);
        return;
    }
    event->accept();
    const double dx = logicalDx(event->position());
    // Below the platform's drag distance the movement still counts as a click or hold. Once
    // passed, m_dragging stays set until the release, so moving back near the start does not turn
    // the swipe into a tap.
    if (!m_dragging && std::abs(dx) >= QApplication::startDragDistance()) {
        m_dragging = true;
        m_holdTimer->stop();
    }
    if (!m_dragging)
        return;
    // From start to end only on an editable row.
    setOffset(dx > 0 && !isEditable() ? 0.0 : dx);
}

// Decides what the gesture was. A finished double click or hold has already acted and ends here; a
// drag becomes a swipe or springs back; the rest is a click.
void ServerNodeTile::mouseReleaseEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton || !m_pressed) {
        QWidget::mouseReleaseEvent(event);
        return;
    }
    event->accept();
    m_pressed = false;
    m_holdTimer->stop();
    if (m_doubleClickDone || m_held)
        return;
    if (m_dragging) {
        m_dragging = false;
        // Copied before springBack(), since the animation writes m_offset from then on. With a
        // swipeThreshold of 0.25, a 364 wide card would need an offset of 91 either way: -91
        // deletes, 91 edits if the row is editable, and 90 only springs back.
        const double offset = m_offset;
        const double threshold = cardRect().width() * m_timings.swipeThreshold;
        springBack();
        if (offset <= -threshold)
            fire(m_callbacks.onDelete);
        else if (offset >= threshold && isEditable())
            fire(m_callbacks.onEdit);
        return;
    }
    // The tap waits for the double-click interval, so that a second press can cancel it and
    // connect instead of doing both.
    m_clickTimer->start(QApplication::doubleClickInterval());
}

void ServerNodeTile::contextMenuEvent(QContextMenuEvent* event) {
    // A right click opens what a long press opens.
    event->accept();
    // While the left button is down the hold timer may open the editor itself; ignoring the menu
    // event then avoids opening it twice.
    if (m_pressed || m_dragging)
        return;
    if (isEditable())
        fire(m_callbacks.onEdit);
}

void ServerNodeTile::onHold() {
    if (!m_pressed || m_dragging)
        return;
    // Set even when the row is not editable, so a long press on such a row does nothing and its
    // release does not count as a tap.
    m_held = true;
    if (isEditable())
        fire(m_callbacks.onEdit);
}

void ServerNodeTile::setOffset(double offset) {
    m_offset = offset;
    update();
}

// Animates from the current offset back to 0. A row already at rest starts no animation.
void ServerNodeTile::springBack() {
    m_spring->stop();
    if (m_offset == 0.0)
        return;
    m_spring->setStartValue(m_offset);
    m_spring->setEndValue(0.0);
    m_spring->start();
}

bool ServerNodeTile::isClickPending() const {
    return m_clickTimer->isActive();
}

void ServerNodeTile::fire(const std::function<void()>& callback) {
    if (!callback)
        return;
    // The callback may rebuild the list around this row; a copy keeps it alive while it runs.
    const std::function<void()> run = callback;
    run();
}

// ---- painting ----

void ServerNodeTile::paintEvent(QPaintEvent*) {
    clearMarks();
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QRectF card = cardRect();
    if (m_offset != 0.0)
        paintBackground(p, card);
    // m_offset follows the reading direction, the painter's x does not: an offset of 30 moves the
    // card 30 right in left to right and 30 left in right to left.
    const double shift = layoutDirection() == Qt::RightToLeft ? -m_offset : m_offset;
    paintCard(p, card.translated(shift, 0));
}

// Fills the resting place of the card, which is then painted on top, so only the strip the swipe
// uncovers is seen.
void ServerNodeTile::paintBackground(QPainter& p, const QRectF& card) {
    const bool rtl = layoutDirection() == Qt::RightToLeft;
    const bool toEnd = m_offset > 0; // edit
    const AppLocalizations& texts = AppLocalizations::current();
    p.save();
    p.setPen(Qt::NoPen);
    p.setBrush(toEnd ? kAccentBlue : kFailureRed);
    p.drawRoundedRect(card, kRadius, kRadius);
    const QString text = texts.translate(toEnd ? u"editNode" : u"deleteServer");
    const QFont font = fontOf(this, 16, QFont::DemiBold);
    p.setFont(font);
    const double textWidth = QFontMetricsF(font).horizontalAdvance(text);
    const double groupWidth = 28 + 8 + textWidth;
    // Edit sits at the start, delete at the end, each 20 from its edge.
    const bool atLeft = toEnd != rtl;
    // With text 60 wide the group is 28 + 8 + 60 = 96. On a card from 8 to 372, delete in left to
    // right starts at 256, with its icon from 324 to 352, 20 before the edge.
    const double x = atLeft ? card.left() + 20 : card.right() - 20 - groupWidth;
    const double cy = card.center().y();
    // Edit reads icon, text; delete reads text, icon; both in the reading direction.
    const bool iconLeft = toEnd != rtl;
    QRectF icon, label;
    if (iconLeft) {
        icon = QRectF(x, cy - 14, 28, 28);
        label = QRectF(x + 36, cy - 12, textWidth + 1, 24);
    } else {
        label = QRectF(x, cy - 12, textWidth + 1, 24);
        icon = QRectF(x + textWidth + 8, cy - 14, 28, 28);
    }
    paintMarkedIcon(p, icon, toEnd ? ui::Icon::Edit : ui::Icon::Delete, Qt::white, layoutDirection());
    p.setPen(Qt::white);
    drawMarkedText(p, label, Qt::AlignVCenter | Qt::AlignLeft, text);
    p.restore();
}

// Takes the card's already shifted rectangle and derives every position from it, so the whole
// content moves with a swipe.
void ServerNodeTile::paintCard(QPainter& p, const QRectF& card) {
    const Theme& theme = themeOf(this);
    const bool rtl = layoutDirection() == Qt::RightToLeft;
    // Positions are worked out left to right and mirrored inside the card for right to left.
    const auto place = [&](QRectF r) {
        // On a card from 8 to 372, a box from 20 to 80 moves to 300 to 360: 12 from the left edge
        // becomes 12 from the right.
        if (rtl)
            r.moveLeft(card.left() + card.right() - r.right());
        return r;
    };

    // Card, shadow and border.
    paintSoftShadow(p, card, kRadius, m_selected ? withAlpha(theme.primary, 0.2) : withAlpha(Qt::black, 0.05),
                    QPointF(0, 4), m_selected ? 20 : 10);
    const QColor cardColor = theme.isDark() ? kDarkCard : theme.card;
    p.setPen(Qt::NoPen);
    p.setBrush(cardColor);
    p.drawRoundedRect(card, kRadius, kRadius);
    markSurface(p, card);
    if (m_selected) {
        p.setPen(QPen(withAlpha(theme.primary, 0.5), 2));
        p.setBrush(Qt::NoBrush);
        // The 2 wide pen is centred on its path, so an inset of 1 keeps the border within the
        // card, and the radius shrinks by the same 1.
        p.drawRoundedRect(card.adjusted(1, 1, -1, -1), kRadius - 1, kRadius - 1);
    }

    const double left = card.left() + 12;
    const double top = card.top() + 8;
    const double right = card.right() - 12;

    // Avatar with the connected check.
    const QRectF box = place(QRectF(left, top, kAvatarBox, kAvatarBox));
    const qreal dpr = devicePixelRatioF();
    const QPixmap avatar = ui::nodeAvatar(m_node, kAvatarSize, dpr);
    // The avatar sits 2 inside its box, (60 - 56) / 2. The pixmap's corner is moved back further
    // by the shadow margin it carries.
    const QPointF avatarAt(box.left() + 2 - ui::kAvatarShadowMargin, box.top() + 2 - ui::kAvatarShadowMargin);
    p.drawPixmap(avatarAt, avatar);
    markSurface(p, box);
    if (m_connected) {
        // The check overlaps the avatar's upper corner at the end side and reaches 2 beyond the
        // box both upwards and sideways.
        const QRectF mark = place(QRectF(left + kAvatarBox - 22, top - 2, 24, 24));
        p.setPen(QPen(kSuccessGreen, 2));
        p.setBrush(Qt::white);
        p.drawEllipse(mark.adjusted(1, 1, -1, -1));
        paintMarkedIcon(p, mark.adjusted(2, 2, -2, -2), ui::Icon::CheckCircle,
                        legibleOn(kSuccessGreen, Qt::white, 3.0));
    }

    // First line: name, connected badge, bars.
    const double columnLeft = left + kAvatarBox + 16;
    const QSize bars = LatencyBars::groupSize();
    const double barsLeft = right - bars.width();
    const QRectF barsRect = place(QRectF(barsLeft, top, bars.width(), bars.height()));
    const QRectF lit =
        LatencyBars::paintBars(p, barsRect.topLeft(), m_node.ping, layoutDirection(), cardColor);
    if (!lit.isEmpty())
        markIcon(p, lit, QStringLiteral("latency bars"), LatencyBars::litColor(m_node.ping, cardColor));

    // The name gets what bars and badge leave over. A badge 70 wide ends it 8 + 70 + 8 = 86 before
    // the bars.
    double nameRight = barsLeft;
    if (m_connected) {
        const QString badgeText = AppLocalizations::current().translate(u"connected");
        const QFont badgeFont = fontOf(this, 12, QFont::DemiBold);
        const double w = QFontMetricsF(badgeFont).horizontalAdvance(badgeText) + 16;
        const QRectF badge = place(QRectF(barsLeft - 8 - w, top + 4, w, 22));
        p.setPen(QPen(withAlpha(kSuccessGreen, 0.5), 1));
        p.setBrush(withAlpha(kSuccessGreen, 0.2));
        p.drawRoundedRect(badge, 11, 11);
        // Contrast is measured against the badge's translucent green as blended over the card, the
        // colour really behind the text.
        p.setPen(legibleOn(kInUseTextGreen, blend(withAlpha(kSuccessGreen, 0.2), cardColor)));
        p.setFont(badgeFont);
        drawMarkedText(p, badge, Qt::AlignCenter, badgeText);
        nameRight = barsLeft - 8 - w - 8;
    }
    const QFont nameFont = fontOf(this, 16, m_selected ? QFont::Bold : QFont::DemiBold);
    p.setFont(nameFont);
    p.setPen(m_selected ? theme.primary : theme.onSurface);
    const QRectF nameRect = place(QRectF(columnLeft, top, std::max(0.0, nameRight - columnLeft), 30));
    // The painter follows the row's direction: leading alignment is Qt::AlignLeft.
    drawElidedMarkedText(p, nameRect, Qt::AlignVCenter | Qt::AlignLeft, displayName());

    // Second line: source and location, then the latency.
    const double lineTop = top + 30 + 8;
    // The band and grey hues, deepened where the card is light until texts read 4.5:1 and icons 3:1.
    const QColor sourceColor = legibleOn(m_selected ? theme.primary : kIdleGrey, cardColor, 3.0);
    const QRectF sourceIcon = place(QRectF(columnLeft, lineTop + 3, 14, 14));
    paintMarkedIcon(p, sourceIcon, ui::nodeSourceIcon(m_node), sourceColor, layoutDirection());

    const LatencyBand b = band();
    const QFont pingFont = fontOf(this, 14, QFont::Medium);
    const QString ping = pingText();
    // The latency is measured first and keeps its full width; the location is cut instead. With 41
    // for the latency, the location ends 41 + 4 + 14 + 8 = 67 before the right edge.
    const double pingWidth = QFontMetricsF(pingFont).horizontalAdvance(ping) + 1;
    const QRectF pingRect = place(QRectF(right - pingWidth, lineTop, pingWidth, 20));
    const QRectF speedIcon = place(QRectF(right - pingWidth - 4 - 14, lineTop + 3, 14, 14));
    paintMarkedIcon(p, speedIcon, ui::Icon::Latency, legibleOn(b.color, cardColor, 3.0), layoutDirection());
    p.setFont(pingFont);
    p.setPen(legibleOn(b.color, cardColor));
    drawMarkedText(p, pingRect, Qt::AlignVCenter | Qt::AlignLeft, ping);

    const double locationLeft = columnLeft + 14 + 4;
    const double locationRight = right - pingWidth - 4 - 14 - 8;
    const QFont locationFont = fontOf(this, 14, QFont::Normal);
    p.setFont(locationFont);
    p.setPen(legibleOn(m_selected ? blend(withAlpha(theme.primary, 0.8), cardColor) : kIdleGrey, cardColor));
    // On a very narrow row the space could turn negative; the width then stops at 0, as for the
    // name.
    const QRectF locationRect =
        place(QRectF(locationLeft, lineTop, std::max(0.0, locationRight - locationLeft), 20));
    drawElidedMarkedText(p, locationRect, Qt::AlignVCenter | Qt::AlignLeft, locationText());
}

} // namespace tarnix
