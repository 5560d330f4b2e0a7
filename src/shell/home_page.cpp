/*
 * Builds and paints the home page: a status chip, the round connect button, the node card, the
 * traffic card, three action buttons and a notice banner. Clicks go to HomePageState, whose
 * signals and value notifiers call the refresh methods, and these read the state anew and update
 * their region. Many colours are computed for contrast against the surface behind them, so a theme
 * change goes through applyTheme(), which rebuilds the cards. The first showEvent() sets the page
 * going, one event-loop turn later: it attaches the page to the connection, starts the state and
 * applies the window's theme.
 */
#include "shell/home_page.h"

#include "core/locale_provider.h"
#include "engine/connection_provider.h"
#include "engine/server_list_source.h"
#include "nodes/node_location.h"
#include "services/ad_service.h"
#include "shell/app_recommend_page.h"
#include "shell/home_connection.h"
#include "shell/notice_banner.h"
#include "sources/server_provider.h"
#include "ui/avatar_painter.h"
#include "ui/cloudflare_test_dialog.h"
#include "ui/icon_font.h"
#include "ui/icon_view.h"
#include "ui/look_follower.h"
#include "ui/node_badges.h"
#include "ui/page_connection_context.h"
#include "ui/page_stack.h"
#include "ui/providers.h"
#include "ui/shared_widgets.h"
#include "ui/theme_provider.h"
#include "ui/ui_utils.h"

#include <QEasingCurve>
#include <QFontMetrics>
#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QRadialGradient>
#include <QTimer>
#include <QVBoxLayout>
#include <QVariantAnimation>

namespace tarnix {

namespace {

const TaggedLog kLog(QStringLiteral("HomePage"));

// The chip's dot and its rounded background, in the state colour.
class ChipBackground : public QWidget, public ui::PaintedMarks {
public:
    explicit ChipBackground(QWidget* parent = nullptr)
        : QWidget(parent) {}
    void setColor(const QColor& c) {
        m_color = c;
        update();
    }
    QColor color() const { return m_color; }

protected:
    void paintEvent(QPaintEvent*) override {
        clearMarks();
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        // Half a pixel in on each side, so the 1-pixel outline falls on whole pixels and is not
        // cut at the edge. The radius of half the height gives round ends: 32 high leaves 31 and a
        // radius of 15.5.
        const QRectF r = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
        p.setPen(QPen(withAlpha(m_color, 0.35), 1));
        // The same 0.12 is used in refreshChip() to work out the tint that the dot and text must
        // stand out from; change both together.
        p.setBrush(withAlpha(m_color, 0.12));
        p.drawRoundedRect(r, r.height() / 2, r.height() / 2);
        markSurface(p, r);
    }

private:
    QColor m_color;
};

// A dot of the size with a little room around it, where what is behind it shows.
class Dot : public QWidget, public ui::PaintedMarks {
public:
    static constexpr int kRoom = 2;
    explicit Dot(int size, QWidget* parent = nullptr)
        : QWidget(parent) {
        // The room is added on both sides: a dot of 8 makes a widget of 12, and paintEvent() takes
        // the 2 off again to draw a disc of 8.
        setFixedSize(size + 2 * kRoom, size + 2 * kRoom);
    }
    void setColor(const QColor& c) {
        m_color = c;
        update();
    }

protected:
    void paintEvent(QPaintEvent*) override {
        clearMarks();
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(Qt::NoPen);
        p.setBrush(m_color);
        p.drawEllipse(QRectF(rect()).adjusted(kRoom, kRoom, -kRoom, -kRoom));
        markIcon(p, rect(), QStringLiteral("dot"), m_color);
    }

private:
    QColor m_color;
};

// The green check on a white disc at the avatar's lower right (the connected node).
class CheckBadge : public QWidget, public ui::PaintedMarks {
public:
    explicit CheckBadge(QWidget* parent = nullptr)
        : QWidget(parent) {
        setObjectName(QStringLiteral("connectedCheck"));
        setFixedSize(18, 18);
        // Clicks on the badge fall through to what lies under it, so the card stays tappable
        // there.
        setAttribute(Qt::WA_TransparentForMouseEvents);
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(Qt::NoPen);
        p.setBrush(Qt::white);
        p.drawEllipse(QRectF(rect()));
        clearMarks();
        // The green deepened until the check stands out 3:1 from its white disc.
        paintMarkedIcon(p, QRectF(rect()).adjusted(1, 1, -1, -1), ui::Icon::CheckCircle,
                        legibleOn(kSuccessGreen, Qt::white, 3.0));
    }
};

// The button's label in the disc's hue, deep enough that it reads 4.5:1 on the disc also while
// dimmed during an operation (where the disc allows: see busyLabelOpacity).
QColor labelInk(const QColor& disc, double opacity) {
    QColor ink = legibleOn(disc, disc);
    // Asks for ever stronger ink until the dimmed result still reads 4.5:1: 5.0, 5.5 and so on up
    // to 21, the contrast of black on white and the highest there is. When none suffices the last
    // ink tried is returned, and busyLabelOpacity() then finds the contrast too low and dims less.
    for (double ratio = 5.0; ratio <= 21.0 && contrast(blend(withAlpha(ink, opacity), disc), disc) < 4.5;
         ratio += 0.5)
        ink = legibleOn(disc, disc, ratio);
    return ink;
}

} // namespace

// During an operation the label dims to 70 %, or less deeply where no ink would read 4.5:1 through
// that on the disc (the red one of disconnecting needs 80 %).
double HomeConnectButton::busyLabelOpacity(const QColor& disc) {
    // Tries 70, 75, 80 and so on to 95 and takes the first that reads. For the red disc 70 and 75
    // fail and 80 passes, which gives 0.8; if none passes, the label is not dimmed.
    for (int percent = 70; percent < 100; percent += 5) {
        const double opacity = percent / 100.0;
        if (contrast(blend(withAlpha(labelInk(disc, opacity), opacity), disc), disc) >= 4.5)
            return opacity;
    }
    return 1.0;
}

namespace {

QEasingCurve easeOut() {
    QEasingCurve curve(QEasingCurve::BezierSpline);
    // The second control point already lies at the final height, so the movement starts quickly
    // and arrives at (1, 1) with no speed left.
    curve.addCubicBezierSegment(QPointF(0, 0), QPointF(0.58, 1), QPointF(1, 1));
    return curve;
}

} // namespace

// ---- the connect button ----

HomeConnectButton::HomeConnectButton(QWidget* parent)
    : QWidget(parent)
    , m_rotation(new QVariantAnimation(this))
    , m_fade(new QVariantAnimation(this)) {
    setObjectName(QStringLiteral("connectButton"));
    setFixedSize(240, 240);
    setCursor(Qt::PointingHandCursor);
    m_rotation->setStartValue(0.0);
    m_rotation->setEndValue(360.0);
    m_rotation->setDuration(1000);
    // Turns without end, one round a second, until setLook() stops it when the operation is over.
    m_rotation->setLoopCount(-1);
    connect(m_rotation, &QVariantAnimation::valueChanged, this, [this](const QVariant& v) {
        m_angle = v.toDouble();
        update();
    });
    // Start and end values are missing here because setLook() sets them before each start, from
    // the opacity the label has at that moment.
    m_fade->setDuration(300);
    connect(m_fade, &QVariantAnimation::valueChanged, this, [this](const QVariant& v) {
        m_labelOpacity = v.toDouble();
        update();
    });
}

bool HomeConnectButton::busy() const {
    return m_look == HomePageState::ButtonLook::connecting ||
           m_look == HomePageState::ButtonLook::disconnecting;
}

void HomeConnectButton::setLook(HomePageState::ButtonLook look, const QString& label, bool tappable) {
    // Has to be read before m_look changes, since busy() is derived from m_look; the comparison of
    // before and after is what starts and stops the animations.
    const bool wasBusy = busy();
    m_look = look;
    m_label = label;
    m_tappable = tappable;
    setCursor(tappable ? Qt::PointingHandCursor : Qt::ArrowCursor);
    if (busy()) {
        // Started on entering an operation, not on a change within it, so the icon keeps turning
        // smoothly from connecting to disconnecting instead of jumping back to 0 degrees.
        if (!wasBusy)
            m_rotation->start();
        // An operation may change its disc on the way (connecting, then disconnecting): the dimming
        // follows the disc it is drawn on.
        const double target = busyLabelOpacity(color());
        // Restarts the fade on entry or when the target moved, for example from 0.7 to 0.8 as the
        // disc turns red. Without the test, a repeated setLook() with the same disc would begin
        // the 300 ms afresh. The first condition also covers the very first fade, when no end
        // value has been set yet.
        if (!wasBusy || !qFuzzyCompare(m_fade->endValue().toDouble(), target)) {
            m_fade->stop();
            // Begins at the opacity shown now, which may be halfway through an earlier fade, so
            // the label does not flicker.
            m_fade->setStartValue(m_labelOpacity);
            m_fade->setEndValue(target);
            m_fade->start();
        }
    } else if (wasBusy) {
        m_rotation->stop();
        // Back to upright, so the next operation does not begin with the icon at the angle where
        // this one stopped.
        m_angle = 0.0;
        m_fade->stop();
        m_fade->setStartValue(m_labelOpacity);
        m_fade->setEndValue(1.0);
        m_fade->start();
    }
    setAccessibleName(label);
    update();
}

QPoint HomeConnectButton::corePoint() const {
    // A spot where the plain disc colour shows. 80 left and 6 down is about 80 from the centre,
    // inside the solid disc of 94; the icon reaches just 40 to the left and the label begins 24
    // below the centre, so neither covers it.
    const QPoint c = rect().center();
    return {c.x() - 80, c.y() + 6};
}

void HomeConnectButton::paintEvent(QPaintEvent*) {
    clearMarks();
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QColor c = color();
    const QPointF centre = QRectF(rect()).center();
    // The glow: the colour at 30 % fading out around the outer disc.
    QRadialGradient glow(centre, 120);
    // The glow keeps its 30 % out to 0.85 of the radius, 102 of 120, and fades to nothing over the
    // last 18. The stops inside the solid disc do not show.
    glow.setColorAt(0.0, withAlpha(c, 0.30));
    glow.setColorAt(0.85, withAlpha(c, 0.30));
    glow.setColorAt(1.0, withAlpha(c, 0.0));
    p.setPen(Qt::NoPen);
    p.setBrush(glow);
    p.drawEllipse(centre, 120, 120);
    // The page shows through the glow inside the discs, so draw them over a clean ring.
    p.setBrush(withAlpha(c, 0.10));
    p.drawEllipse(centre, 110, 110);
    p.setBrush(withAlpha(c, 0.30));
    p.drawEllipse(centre, 100, 100);
    p.setBrush(c);
    p.drawEllipse(centre, 94, 94);

    // White does not read on these light discs: icon and label are the disc's own hue, deepened
    // until they stand out 4.5:1 from it.
    const QColor ink = legibleOn(c, c);
    const QRectF iconBox(centre.x() - 40, centre.y() - 62, 80, 80);
    if (busy()) {
        p.save();
        // Moves the origin to the icon's centre, turns, and moves back, so the icon spins in place
        // and not around the widget's corner. save() and restore() keep the label below from
        // turning with it.
        p.translate(iconBox.center());
        p.rotate(m_angle);
        p.translate(-iconBox.center());
        paintMarkedIcon(p, iconBox, HomePageState::buttonIcon(m_look), ink, layoutDirection());
        p.restore();
    } else {
        paintMarkedIcon(p, iconBox, HomePageState::buttonIcon(m_look), ink, layoutDirection());
    }
    QFont f = font();
    f.setPixelSize(16);
    f.setBold(true);
    p.setFont(f);
    p.setOpacity(m_labelOpacity);
    // The ink is computed for the opacity of this very frame, which the painter applies on top of
    // it, so the label stays readable during the fade as well as at its ends.
    p.setPen(labelInk(c, m_labelOpacity));
    // The icon box ends 18 below the centre, so the label takes the space from 24 to 68 below it,
    // room for two wrapped lines inside the disc.
    const QRectF labelBox(centre.x() - 80, iconBox.bottom() + 6, 160, 44);
    drawMarkedText(p, labelBox, int(Qt::AlignHCenter | Qt::AlignTop | Qt::TextWordWrap), m_label);
}

void HomeConnectButton::mousePressEvent(QMouseEvent* event) {
    // Whether the button may be tapped is asked on release, so a look set between press and
    // release counts. The base handler is left out: it would ignore the event and pass the press
    // on to the parent.
    m_pressed = event->button() == Qt::LeftButton;
}

void HomeConnectButton::mouseReleaseEvent(QMouseEvent* event) {
    const bool wasPressed = m_pressed;
    m_pressed = false;
    if (!wasPressed || event->button() != Qt::LeftButton || !m_tappable)
        return;
    // The widget is square but the target is round: a click counts within 110 of the centre, the
    // edge of the outer disc. The corner is 120 off both ways, 28800 against the limit of 12100,
    // and is ignored; so is the outermost glow.
    const QPointF d = event->position() - QRectF(rect()).center();
    if (d.x() * d.x() + d.y() * d.y() > 110.0 * 110.0)
        return;
    Q_EMIT clicked();
}

// ---- cards and actions ----

HomeTapCard::HomeTapCard(QWidget* parent)
    : QWidget(parent) {
    setCursor(Qt::PointingHandCursor);
}

void HomeTapCard::setTappable(bool tappable) {
    m_tappable = tappable;
    setCursor(tappable ? Qt::PointingHandCursor : Qt::ArrowCursor);
}

void HomeTapCard::mousePressEvent(QMouseEvent* event) {
    m_pressed = event->button() == Qt::LeftButton;
}

void HomeTapCard::mouseReleaseEvent(QMouseEvent* event) {
    const bool wasPressed = m_pressed;
    m_pressed = false;
    // Qt sends the release to the widget that took the press even when the pointer has left it, so
    // the position test lets the user cancel by dragging off the card.
    if (wasPressed && m_tappable && event->button() == Qt::LeftButton && rect().contains(event->pos()))
        Q_EMIT clicked();
}

HomeActionButton::HomeActionButton(QWidget* parent)
    : QAbstractButton(parent) {
    setCursor(Qt::PointingHandCursor);
    // A plain QAbstractButton offers no size hint of its own; with the fixed vertical policy this
    // minimum is what makes the button 80 high.
    setMinimumHeight(80);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
}

void HomeActionButton::setLook(ui::Icon icon, const QString& label, const QColor& color) {
    m_icon = icon;
    m_color = color;
    setText(label);
    // The tooltip carries the whole label, since paintEvent() may have to cut it.
    setToolTip(label);
    update();
}

void HomeActionButton::paintEvent(QPaintEvent*) {
    clearMarks();
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const Theme& theme = themeOf(this);
    if (!isEnabled())
        p.setOpacity(0.5);
    const QRectF box = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    p.setPen(QPen(withAlpha(theme.outline, 0.25), 1));
    p.setBrush(theme.isDark() ? kDarkCard : theme.card);
    p.drawRoundedRect(box, 12, 12);
    markSurface(p, box);
    const QRectF iconBox(box.center().x() - 12, box.top() + 12, 24, 24);
    paintMarkedIcon(p, iconBox, m_icon, m_color, layoutDirection());
    QFont f = font();
    f.setPixelSize(12);
    f.setWeight(QFont::Medium);
    p.setFont(f);
    // The label normally has the theme's text colour whatever the icon's colour is; the failure
    // red alone, which refreshActions() gives to the stop action, colours the text too.
    const bool red = m_color == kFailureRed;
    p.setPen(red ? kFailureRed : theme.onSurface);
    // Up to two lines; a longer label is cut with an ellipsis.
    const QFontMetrics metrics(f);
    const QRectF labelBox(box.left() + 4, iconBox.bottom() + 4, box.width() - 8,
                          metrics.lineSpacing() * 2 + 2);
    const int flags = int(Qt::AlignHCenter | Qt::AlignTop | Qt::TextWordWrap);
    QString shown = text();
    // Measures the wrapped text and cuts it when it needs more than two lines. It is cut to 1.8
    // widths, not 2, because wrapping at words leaves a gap at the end of the first line: a box
    // 100 wide gets 180 of text.
    if (metrics.boundingRect(labelBox.toRect(), flags, shown).height() > labelBox.height())
        shown = ui::elidedInOwnDirection(shown, QFontMetricsF(f), labelBox.width() * 1.8);
    drawMarkedText(p, labelBox, flags, shown);
}

// ---- the page ----

HomePage::HomePage(Providers& providers, QWidget* parent)
    : HomePage(providers, HomePageOptions{}, parent) {}

HomePage::HomePage(Providers& providers, HomePageOptions options, QWidget* parent)
    : QWidget(parent)
    , m_providers(providers) {
    setObjectName(QStringLiteral("homePage"));
    // A connection given in the options stays the caller's. Otherwise the page makes and owns one;
    // in both cases m_connection is the pointer used from here on.
    if (options.connection) {
        m_connection = options.connection;
    } else {
        m_ownConnection = std::make_unique<ProviderConnection>(providers.connection());
        m_connection = m_ownConnection.get();
    }
    m_context = new PageConnectionContext(this, &providers.servers());
    m_state = new HomePageState(*m_connection, providers.servers(), this, std::move(options.deps));
    m_state->setParent(this);
    // The widgets must exist before the signals are connected, because the refresh methods use
    // their pointers without testing them.
    build();

    // A connection change can affect everything but the banner, which depends on the ads alone.
    connect(m_state, &HomePageState::connectionChanged, this, [this] {
        refreshChip();
        refreshButton();
        rebuildNodeRegion();
        refreshTraffic();
        refreshActions();
    });
    connect(m_state, &HomePageState::serversChanged, this, [this] {
        rebuildNodeRegion();
        refreshActions();
    });
    // Selection changes come as connection notifications; a list change without a notification of
    // the connection (a new ping) is covered above.
    for (ValueNotifierBase* v : {static_cast<ValueNotifierBase*>(&m_state->isOperating),
                                 static_cast<ValueNotifierBase*>(&m_state->isDisconnectingLook)}) {
        // Both values change the look of an operation, and with it what may be tapped; the traffic
        // figures do not depend on them.
        connect(v, &ValueNotifierBase::changed, this, [this] {
            refreshChip();
            refreshButton();
            rebuildNodeRegion();
            refreshActions();
        });
    }
    for (ValueNotifierBase* v : {static_cast<ValueNotifierBase*>(&m_state->isAutoSelecting),
                                 static_cast<ValueNotifierBase*>(&m_state->isStopping)}) {
        // Auto-selecting and stopping show in the action row, so the other regions are left as
        // they are.
        connect(v, &ValueNotifierBase::changed, this, &HomePage::refreshActions);
    }
    connect(&m_state->durationText, &ValueNotifierBase::changed, this, &HomePage::refreshChip);
    connect(&m_state->uploadTraffic, &ValueNotifierBase::changed, this, &HomePage::refreshTraffic);
    connect(&m_state->downloadTraffic, &ValueNotifierBase::changed, this, &HomePage::refreshTraffic);
    connect(&providers.ads(), &AdService::changed, this, &HomePage::refreshBanner);
    // A new theme or language: the cards again, in the new colours and texts.
    followLook(
        this, [this] { applyTheme(); }, FirstShow::Skip);
    // Fills the page so that it is complete before it is shown. The theme may still differ from
    // that of the later window, which is why showEvent() applies it again.
    refreshAll();
}

HomePage::~HomePage() {
    // The state is a child object, deleted by the base class after this class's members have gone,
    // the page's own connection among them. Disposing it here ends its work while they still
    // exist.
    m_state->dispose();
}

void HomePage::build() {
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(16, 20, 16, 16);
    column->setSpacing(0);

    // Status chip.
    auto* chip = new ChipBackground(this);
    m_chip = chip;
    m_chip->setObjectName(QStringLiteral("statusChip"));
    auto* chipRow = new QHBoxLayout(m_chip);
    chipRow->setContentsMargins(14, 7, 14, 7);
    chipRow->setSpacing(0);
    auto* dot = new Dot(8, m_chip);
    dot->setObjectName(QStringLiteral("statusDot"));
    m_chipDot = dot;
    chipRow->addWidget(dot, 0, Qt::AlignVCenter);
    // The dot's widget has 2 of empty room at its side, so 4 more makes the visible gap 6.
    chipRow->addSpacing(6 - Dot::kRoom);
    // One label for the state and the time after it: the reading direction orders the two, and the
    // time, which has no letters of its own, follows the state's words right to left as well.
    m_chipText = makeTextLabel(QString(), 14, 700, kFailureRed, m_chip);
    m_chipText->setObjectName(QStringLiteral("statusText"));
    chipRow->addWidget(m_chipText);
    column->addWidget(m_chip, 0, Qt::AlignHCenter);
    column->addSpacing(16);

    // The button and the node card slide in from a tenth of their height below.
    auto* slide = new QWidget(this);
    m_slideBox = new QVBoxLayout(slide);
    m_slideBox->setContentsMargins(0, 0, 0, 0);
    m_slideBox->setSpacing(16);
    m_button = new HomeConnectButton(slide);
    m_slideBox->addWidget(m_button, 0, Qt::AlignHCenter);
    auto* region = new QWidget(slide);
    region->setObjectName(QStringLiteral("nodeRegion"));
    m_nodeRegion = new QVBoxLayout(region);
    m_nodeRegion->setContentsMargins(0, 0, 0, 0);
    m_slideBox->addWidget(region);
    column->addWidget(slide);
    m_slide = new QVariantAnimation(this);
    m_slide->setDuration(300);
    m_slide->setEasingCurve(easeOut());
    m_slide->setStartValue(0.1);
    m_slide->setEndValue(0.0);
    // The movement is a top margin that shrinks: with a height of 400 it begins at 40. The last
    // value is 0.0, so the margin ends at exactly 0 whatever the height is.
    connect(m_slide, &QVariantAnimation::valueChanged, this, [this, slide](const QVariant& v) {
        const int shift = int(slide->sizeHint().height() * v.toDouble());
        m_slideBox->setContentsMargins(0, shift, 0, 0);
    });
    connect(m_button, &HomeConnectButton::clicked, this, [this] {
        // The button's own flag is as old as its last setLook(), so the state is asked again at
        // the moment of the click.
        if (!m_state->isButtonTappable())
            return;
        m_state->onConnectButton(m_connection->isConnected());
    });

    // Traffic card, built in the window's theme once the page is in its window.
    column->addSpacing(16);
    auto* trafficBox = new QWidget(this);
    m_trafficBox = new QVBoxLayout(trafficBox);
    m_trafficBox->setContentsMargins(0, 0, 0, 0);
    column->addWidget(trafficBox);
    // Built now although showEvent() will replace it, because refreshTraffic() uses the card and
    // its labels without testing for null.
    buildTrafficCard();

    column->addStretch(1);

    // Action row.
    auto* actions = new QWidget(this);
    auto* row = new QHBoxLayout(actions);
    row->setContentsMargins(8, 0, 8, 0);
    row->setSpacing(12);
    // The order is relied on elsewhere: index 0 is auto-select, 1 switch node and 2 recommended
    // apps, both in the connections below and in refreshActions().
    const char* names[] = {"autoSelectButton", "switchNodeButton", "recommendedAppsButton"};
    for (int i = 0; i < 3; ++i) {
        m_actions[i] = new HomeActionButton(actions);
        m_actions[i]->setObjectName(QString::fromLatin1(names[i]));
        row->addWidget(m_actions[i], 1);
    }
    connect(m_actions[0], &QAbstractButton::clicked, this, [this] { m_state->autoSelectBestNode(); });
    connect(m_actions[1], &QAbstractButton::clicked, this, [this] {
        if (m_state->isSwitchEnabled())
            m_state->switchNode();
    });
    connect(m_actions[2], &QAbstractButton::clicked, this, &HomePage::openRecommendedApps);
    column->addWidget(actions);

    // Notice banner.
    m_bannerBox = new QWidget(this);
    auto* bannerColumn = new QVBoxLayout(m_bannerBox);
    // The gap of 20 belongs to the box and not to the page's column, so hiding the box without ads
    // removes the gap as well.
    bannerColumn->setContentsMargins(0, 20, 0, 0);
    m_banner = new NoticeBanner(m_bannerBox);
    m_banner->setObjectName(QStringLiteral("homeNoticeBanner"));
    bannerColumn->addWidget(m_banner);
    column->addWidget(m_bannerBox);
}

void HomePage::buildTrafficCard() {
    if (m_trafficCard) {
        // Hidden at once because deleteLater() waits for the event loop, and until then the old
        // card would show beside the new one.
        m_trafficCard->hide();
        m_trafficCard->deleteLater();
    }
    auto* traffic = new QWidget;
    auto* halves = new QHBoxLayout(traffic);
    halves->setContentsMargins(8, 4, 8, 4);
    halves->setSpacing(12);
    const Theme& theme = themeOf(this);
    // Builds one half and stores its two labels through the reference parameters, so m_uploadValue
    // and its fellows point into the new card. The texts stay empty until refreshTraffic() fills
    // them; the title has no member and is found there by its object name, the given name plus
    // "Title".
    const auto half = [&](ui::Icon icon, const QColor& colour, const QString& name, QLabel*& value,
                          QLabel*& unit) {
        auto* box = new QWidget(traffic);
        box->setObjectName(name);
        auto* rows = new QVBoxLayout(box);
        rows->setContentsMargins(0, 0, 0, 0);
        rows->setSpacing(4);
        auto* titleRow = new QHBoxLayout;
        titleRow->setSpacing(6);
        auto* iconView = new ui::IconView(icon, 18, box);
        // The direction's colour, deepened where the card would swallow it.
        iconView->setColor(legibleOn(colour, theme.card, 3.0));
        titleRow->addWidget(iconView);
        auto* title = makeTextLabel(QString(), 13, 500, theme.onSurfaceVariant, box);
        title->setObjectName(name + QStringLiteral("Title"));
        titleRow->addWidget(title, 1);
        rows->addLayout(titleRow);
        auto* valueRow = new QHBoxLayout;
        valueRow->setSpacing(4);
        valueRow->addStretch(1);
        value = makeTextLabel(QString(), 22, 700, theme.onSurface, box);
        value->setObjectName(name + QStringLiteral("Value"));
        unit = makeTextLabel(QString(), 13, 500, theme.onSurfaceVariant, box);
        unit->setObjectName(name + QStringLiteral("Unit"));
        valueRow->addWidget(value, 0, Qt::AlignBaseline);
        valueRow->addWidget(unit, 0, Qt::AlignBaseline);
        rows->addLayout(valueRow);
        return box;
    };
    halves->addWidget(
        half(ui::Icon::Upload, kWarningOrange, QStringLiteral("upload"), m_uploadValue, m_uploadUnit), 1);
    auto* divider = new QFrame(traffic);
    divider->setFixedWidth(1);
    divider->setStyleSheet(QStringLiteral("background:%1;").arg(cssColor(dividerColor(theme))));
    halves->addWidget(divider);
    halves->addWidget(
        half(ui::Icon::Download, kAccentBlue, QStringLiteral("download"), m_downloadValue, m_downloadUnit),
        1);
    auto* card =
        cardContainer(traffic, this, {.margin = QMargins(0, 0, 0, 0), .padding = QMargins(16, 12, 16, 12)});
    card->setObjectName(QStringLiteral("trafficCard"));
    m_trafficCard = card;
    m_trafficBox->addWidget(card);
}

void HomePage::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // A page is shown again each time the user comes back to it; the slide and the start belong to
    // the first time.
    if (m_started)
        return;
    m_started = true;
    m_slide->start();
    // After the first frame: the page is in its window, so its context is mounted.
    const Attempt alive = m_life.token();
    QTimer::singleShot(0, this, [this, alive] {
        if (!alive || !m_state->isAlive())
            return;
        // Attached before the state starts, so that whatever start() sets going already finds the
        // page's context in place.
        m_connection->attachPage(m_context);
        m_state->start();
        applyTheme();
    });
}

void HomePage::applyTheme() {
    buildTrafficCard();
    // The node comparison in rebuildNodeRegion() knows nothing of colours or language; without
    // this flag an unchanged node would keep its card in the old look.
    m_forceCardRebuild = true;
    refreshAll();
}

void HomePage::refreshAll() {
    refreshChip();
    refreshButton();
    rebuildNodeRegion();
    refreshTraffic();
    refreshActions();
    refreshBanner();
}

void HomePage::refreshChip() {
    const HomePageState::StatusChip chip = m_state->statusChip();
    const QColor c = chip.connected ? kSuccessGreen : kFailureRed;
    // The cast holds because build() puts a ChipBackground into m_chip and nothing replaces it;
    // the same goes for the Dot below.
    static_cast<ChipBackground*>(m_chip)->setColor(c);
    // The state's colour itself is too light on its own tint: the same hue, deepened, 3:1 for the
    // dot and 4.5:1 for the text.
    const QColor tint = blend(withAlpha(c, 0.12), themeOf(this).pageBackground);
    static_cast<Dot*>(m_chipDot)->setColor(legibleOn(c, tint, 3.0));
    const QColor text = legibleOn(c, tint);
    m_chipText->setText(chip.text + chip.detail);
    m_chipText->setStyleSheet(QStringLiteral("color:%1;").arg(cssColor(text)));
}

void HomePage::refreshButton() {
    const HomePageState::ButtonLook look = m_state->buttonLook();
    m_button->setLook(look, HomePageState::buttonLabel(look, m_state->texts()), m_state->isButtonTappable());
}

void HomePage::rebuildNodeRegion() {
    const std::optional<ServerNode> node = m_state->cardNode();
    const bool connectedNode = node && m_state->isConnectedNode(*node);
    // Rebuilt only when what the card shows changed.
    const bool same = node && m_nodeCard && m_cardNode && m_cardNode->id == node->id &&
                      m_cardNode->ping == node->ping && m_cardNode->name == node->name &&
                      m_cardBuiltConnected == connectedNode;
    // The comparison above is false without a node, so the card for an empty list needs its own
    // test to stay in place.
    if (!m_forceCardRebuild && !node && m_noNodesCard)
        return;
    if (!m_forceCardRebuild && same) {
        // Whether the card may be tapped changes with the running operation, which is not part of
        // the comparison, so a kept card still gets it refreshed.
        m_nodeCard->setTappable(m_state->isCardTappable(*node));
        return;
    }
    // takeAt() hands over the layout item but deleting that leaves the widget alive. The widget
    // goes through deleteLater() because this may run inside the old card's own click signal, and
    // an immediate delete would pull the card from under its mouse handler.
    while (QLayoutItem* item = m_nodeRegion->takeAt(0)) {
        if (QWidget* w = item->widget()) {
            w->hide();
            w->deleteLater();
        }
        delete item;
    }
    // Cleared after the early returns, so a forced rebuild is not lost. The card pointers are
    // emptied too, as the old widgets are about to be deleted.
    m_forceCardRebuild = false;
    m_nodeCard = nullptr;
    m_noNodesCard = nullptr;
    // Remembers what the new card shows; the next call compares against this.
    m_cardNode = node;
    m_cardBuiltConnected = connectedNode;
    const Theme& theme = themeOf(this);
    if (node) {
        auto* card = new HomeTapCard;
        card->setObjectName(QStringLiteral("nodeCard"));
        auto* layout = new QVBoxLayout(card);
        layout->setContentsMargins(0, 0, 0, 0);
        layout->addWidget(
            cardContainer(buildNodeCardContent(*node, connectedNode), this,
                          {.margin = QMargins(0, 0, 0, 0), .padding = QMargins(16, 12, 16, 12)}));
        card->setTappable(m_state->isCardTappable(*node));
        connect(card, &HomeTapCard::clicked, this, &HomePage::onNodeCardClicked);
        m_nodeCard = card;
        m_nodeRegion->addWidget(card);
    } else {
        auto* card = new HomeTapCard;
        card->setObjectName(QStringLiteral("noNodesCard"));
        auto* inner = new QWidget;
        auto* row = new QHBoxLayout(inner);
        row->setContentsMargins(0, 0, 0, 0);
        row->setSpacing(12);
        auto* icon = new ui::IconView(ui::Icon::NoNodes, 28, inner);
        icon->setColor(theme.primary);
        row->addWidget(icon);
        auto* text = makeTextLabel(m_state->texts().noNodesHint(), 15, 500, theme.onSurface, inner);
        text->setObjectName(QStringLiteral("noNodesText"));
        text->setWordWrap(true);
        row->addWidget(text, 1);
        auto* layout = new QVBoxLayout(card);
        layout->setContentsMargins(0, 0, 0, 0);
        layout->addWidget(cardContainer(inner, this,
                                        {.borderColor = withAlpha(theme.primary, 0.4),
                                         .margin = QMargins(0, 0, 0, 0),
                                         .padding = QMargins(16, 16, 16, 16)}));
        connect(card, &HomeTapCard::clicked, this, &HomePage::openCloudflareTest);
        m_noNodesCard = card;
        m_nodeRegion->addWidget(card);
    }
}

QWidget* HomePage::buildNodeCardContent(const ServerNode& node, bool connectedNode) {
    const Theme& theme = themeOf(this);
    auto* content = new QWidget;
    auto* row = new QHBoxLayout(content);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(12);

    auto* avatarBox = new QWidget(content);
    // 4 larger than the avatar of 50, so the check of 18 placed at 36 ends at 54 and hangs over
    // the avatar's lower right edge without being clipped.
    avatarBox->setFixedSize(54, 54);
    auto* avatar = new ui::AvatarView(ui::nodeAvatarSpec(node), 50, avatarBox);
    avatar->setObjectName(QStringLiteral("nodeAvatar"));
    avatar->move(0, 0);
    if (connectedNode) {
        auto* check = new CheckBadge(avatarBox);
        check->move(36, 36);
    }
    row->addWidget(avatarBox, 0, Qt::AlignVCenter);

    auto* texts = new QVBoxLayout;
    texts->setSpacing(4);
    QLabel* name = makeTextLabel(m_state->displayName(node), 16, 700, theme.onSurface, content);
    name->setObjectName(QStringLiteral("nodeName"));
    name->setWordWrap(true);
    // Caps a long name at two lines: a line spacing of 21 gives a height of 44. What wraps beyond
    // that is not shown.
    name->setMaximumHeight(QFontMetrics(name->font()).lineSpacing() * 2 + 2);
    texts->addWidget(name);
    auto* sourceRow = new QHBoxLayout;
    sourceRow->setSpacing(4);
    auto* source = new ui::IconView(ui::nodeSourceIcon(node), 14, content);
    source->setObjectName(QStringLiteral("nodeSourceIcon"));
    source->setColor(hintColor(theme));
    sourceRow->addWidget(source);
    QLabel* location =
        makeTextLabel(nodeLocationText(m_state->texts(), node), 13, 400, hintColor(theme), content);
    location->setObjectName(QStringLiteral("nodeLocation"));
    sourceRow->addWidget(location, 1);
    texts->addLayout(sourceRow);
    row->addLayout(texts, 1);

    const QColor band = HomePageState::latencyColor(node.ping);
    auto* badge = new QVBoxLayout;
    badge->setSpacing(2);
    auto* titleRow = new QHBoxLayout;
    titleRow->setSpacing(4);
    titleRow->addStretch(1);
    if (connectedNode) {
        auto* dot = new Dot(6, content);
        dot->setObjectName(QStringLiteral("latencyDot"));
        // A graphic needs less contrast than text, so the dot keeps more of the band's colour than
        // the two labels below.
        dot->setColor(legibleOn(band, themeOf(this).card, 3.0));
        titleRow->addWidget(dot, 0, Qt::AlignVCenter);
    }
    // The band's hue in text that reads on the card, and in a dot that stands out 3:1 from it.
    const QColor bandText = legibleOn(band, themeOf(this).card);
    QLabel* title = makeTextLabel(m_state->texts().latency(), 12, 500, bandText, content);
    title->setObjectName(QStringLiteral("latencyTitle"));
    titleRow->addWidget(title);
    badge->addLayout(titleRow);
    QLabel* ping =
        makeTextLabel(QString::number(node.ping) + QStringLiteral("ms"), 15, 700, bandText, content);
    ping->setObjectName(QStringLiteral("latencyValue"));
    ping->setAlignment(Qt::AlignTrailing | Qt::AlignVCenter);
    badge->addWidget(ping);
    row->addLayout(badge);
    return content;
}

void HomePage::refreshTraffic() {
    const bool connected = m_connection->isConnected();
    // Hidden while disconnected, but the figures below are set anyway, so the card is up to date
    // when it appears.
    m_trafficCard->setVisible(connected);
    const FormattedBytes up = m_state->uploadTraffic.value();
    const FormattedBytes down = m_state->downloadTraffic.value();
    m_uploadValue->setText(up.value);
    m_uploadUnit->setText(up.unit);
    m_downloadValue->setText(down.value);
    m_downloadUnit->setText(down.unit);
    // Looked up within the current card, so a replaced one still waiting for deletion is not
    // touched. Setting the title on each refresh also brings it into the current language.
    if (auto* t = m_trafficCard->findChild<QLabel*>(QStringLiteral("uploadTitle")))
        t->setText(m_state->texts().upload());
    if (auto* t = m_trafficCard->findChild<QLabel*>(QStringLiteral("downloadTitle")))
        t->setText(m_state->texts().download());
}

void HomePage::refreshActions() {
    const AppLocalizations& t = m_state->texts();
    const Theme& theme = themeOf(this);
    // One button serves for start and stop: its click calls autoSelectBestNode() in both cases and
    // the state decides, while the look here tells the user which of the two it is.
    if (m_state->isAutoSelecting.value())
        m_actions[0]->setLook(ui::Icon::StopAutoSelect, t.stopConnection(), kFailureRed);
    else
        m_actions[0]->setLook(ui::Icon::AutoSelect, t.autoSelectNode(), theme.primary);
    m_actions[0]->setEnabled(m_state->isAutoSelectEnabled());
    m_actions[1]->setLook(ui::Icon::SwitchNode, t.switchNode(), theme.primary);
    m_actions[1]->setEnabled(m_state->isSwitchEnabled());
    m_actions[2]->setLook(ui::Icon::Apps, t.recommendedApps(), theme.primary);
    m_actions[2]->setEnabled(true);
    // Set again on each refresh, as a disabled button would otherwise keep the pointing hand.
    for (HomeActionButton* b : m_actions)
        b->setCursor(b->isEnabled() ? Qt::PointingHandCursor : Qt::ArrowCursor);
}

void HomePage::refreshBanner() {
    const QList<AdItem> ads = m_providers.ads().adsForPosition(QStringLiteral("home"));
    m_banner->setItems(ads);
    m_bannerBox->setVisible(!ads.isEmpty());
}

void HomePage::onNodeCardClicked() {
    const std::optional<ServerNode> node = m_state->cardNode();
    // The state may have moved on since the card was built, so the node is read afresh and the
    // dialog gets the current one, or does not open.
    if (!node || !m_state->isCardTappable(*node))
        return;
    m_state->showSwitchNodeDialog(*node, m_connection->isConnected());
}

void HomePage::openCloudflareTest() {
    // The page knows the server list by its general interface, while the dialog takes a
    // ServerProvider; another kind of list gives null here and the test is skipped with a warning.
    auto* list = qobject_cast<ServerProvider*>(&m_providers.servers());
    if (!list) {
        kLog.warn(QStringLiteral("服务器列表不支持Cloudflare测试，跳过"));
        return;
    }
    CloudflareTestDialog::open(this, CloudflareTestConnection::of(m_providers.connection()), *list);
}

void HomePage::openRecommendedApps() {
    // Climbs the parents to the nearest enclosing page stack, so the page needs no pointer to it.
    // Placed outside a stack, it opens nothing and logs a warning.
    for (QWidget* w = parentWidget(); w; w = w->parentWidget()) {
        if (auto* stack = qobject_cast<PageStack*>(w)) {
            stack->push(new AppRecommendPage(m_providers));
            return;
        }
    }
    kLog.warn(QStringLiteral("未找到页面栈，无法打开推荐应用"));
}

} // namespace tarnix
