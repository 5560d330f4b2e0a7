/*
 * Builds the window's main view: a self-drawn title bar, three tab pages lying side by side and a
 * navigation bar below them. A tab click reaches onTabSelected, which starts an animation; its
 * steps move a fractional page position that layOutPages turns into geometry, and its end reports
 * the page and schedules an ad. Setup comes in stages: the constructor builds widgets, the first
 * show does what needs the window (close listener, tray, second title bar), and the next event
 * loop turn sends the first page report. Callbacks that may outlast the screen check a lifetime
 * token first.
 */
#include "shell/main_screen.h"

#include "core/app_localizations.h"
#include "core/error_text.h"
#include "core/tagged_log.h"
#include "engine/connection_provider.h"
#include "platform/heap_memory.h"
#include "services/ad_service.h"
#include "services/page_statistics_reporter.h"
#include "shell/main_window.h"
#include "ui/asset_image.h"
#include "ui/icon_view.h"
#include "ui/look_follower.h"
#include "ui/overlay_host.h"
#include "ui/page_connection_context.h"
#include "ui/page_stack.h"
#include "ui/palette.h"
#include "ui/providers.h"
#include "ui/shared_widgets.h"
#include "ui/theme.h"
#include "ui/ui_utils.h"

#include <QEasingCurve>
#include <QEnterEvent>
#include <QHBoxLayout>
#include <QImageReader>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QTimer>
#include <QVBoxLayout>
#include <QVariantAnimation>
#include <QWindow>

namespace tarnix {

namespace {

const TaggedLog log(QStringLiteral("MainScreen"));

using ui::Icon;
using ui::IconView;

// A Bezier easing segment starts at (0, 0) implicitly and has to end at (1, 1), hence the last
// point. The two control points mirror each other, so half the time gives exactly half the way.
QEasingCurve easeInOut() {
    QEasingCurve curve(QEasingCurve::BezierSpline);
    curve.addCubicBezierSegment(QPointF(0.42, 0.0), QPointF(0.58, 1.0), QPointF(1.0, 1.0));
    return curve;
}

// Callers drop the returned task and the coroutine runs on by itself. Both parameters are taken by
// value so that they live in the coroutine's frame; a reference to a caller's temporary would
// dangle after the first suspension. A std::exception ends here as a log line, since nobody awaits
// the result.
QCoro::Task<void> startDetached(QCoro::Task<void> task, QString failureLine) {
    try {
        co_await std::move(task);
    } catch (const std::exception& e) {
        log.error(failureLine, errorText(e));
    }
}

// The title bar: drags the window from anywhere on it that is not a button.
class TitleBar final : public QWidget, public ui::PaintedMarks {
public:
    using QWidget::QWidget;

protected:
    void paintEvent(QPaintEvent*) override {
        // Marks describe one painting, so the old ones go before this one adds its own.
        clearMarks();
        QPainter painter(this);
        const Theme& theme = themeOf(this);
        QColor bar = theme.isDark() ? kDarkCard : kLightCard;
        bar.setAlphaF(0.92);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(Qt::NoPen);
        painter.setBrush(bar);
        // The window's corners are rounded: so is the top of the bar.
        QPainterPath path;
        path.setFillRule(Qt::WindingFill); // the two shapes overlap: their union, no hole
        const QRectF r = rect();
        path.addRoundedRect(r, 12, 12);
        // Covers everything from 12 pixels down, which squares off the lower corners of the
        // rounded shape. On the 40-pixel bar, only the arcs within y 0 to 12 stay visible.
        path.addRect(r.adjusted(0, 12, 0, 0));
        painter.drawPath(path);
        markSurface(painter, r);
    }
    // Presses on the logo and the product name arrive here too, because those labels let mouse
    // events through. A full-screen window is not dragged.
    void mousePressEvent(QMouseEvent* event) override {
        if (event->button() != Qt::LeftButton)
            return QWidget::mousePressEvent(event);
        QWidget* top = window();
        if (top->isFullScreen())
            return;
        QWindow* handle = top->windowHandle();
        // The window manager moves the window where it can; by hand where it refuses.
        if (handle && handle->startSystemMove()) {
            // The window manager now owns the drag; with the flag left on, mouseMoveEvent would
            // move the window a second time.
            m_dragging = false;
            return;
        }
        m_dragging = true;
        // The distance from the frame's corner to the pointer stays fixed during the drag. With
        // the frame at (100, 50) and a press at (160, 70) it is (60, 20); a pointer at (200, 90)
        // then puts the frame at (140, 70).
        m_offset = event->globalPosition().toPoint() - top->frameGeometry().topLeft();
    }
    void mouseMoveEvent(QMouseEvent* event) override {
        // The held button is checked as well as the flag, so a release that never arrived here
        // does not leave the window stuck to the pointer.
        if (m_dragging && (event->buttons() & Qt::LeftButton))
            window()->move(event->globalPosition().toPoint() - m_offset);
    }
    void mouseReleaseEvent(QMouseEvent* event) override {
        m_dragging = false;
        QWidget::mouseReleaseEvent(event);
    }

private:
    bool m_dragging = false;
    QPoint m_offset;
};

// One destination of the navigation bar: an outlined icon, filled when selected, over its label.
class NavDestination final : public QAbstractButton {
public:
    NavDestination(Icon icon, Icon selectedIcon, QWidget* parent)
        : QAbstractButton(parent)
        , m_iconOff(icon)
        , m_iconOn(selectedIcon)
        , m_icon(new IconView(icon, 24, this))
        , m_label(new QLabel(this)) {
        setCursor(Qt::PointingHandCursor);
        setCheckable(true);
        auto* layout = new QVBoxLayout(this);
        layout->setContentsMargins(0, 10, 0, 8);
        layout->setSpacing(4);
        // Icon and label let the mouse through, so a press on either one lands on the button
        // itself.
        m_icon->setAttribute(Qt::WA_TransparentForMouseEvents);
        m_label->setAttribute(Qt::WA_TransparentForMouseEvents);
        m_label->setAlignment(Qt::AlignCenter);
        QFont f = m_label->font();
        f.setPixelSize(12);
        m_label->setFont(f);
        layout->addWidget(m_icon, 0, Qt::AlignHCenter);
        layout->addWidget(m_label, 0, Qt::AlignHCenter);
    }
    // The base class keeps the text too, though the empty paintEvent never draws it: Qt's
    // accessibility takes a button's name from there. What the user sees is the label.
    void setText(const QString& text) {
        QAbstractButton::setText(text);
        m_label->setText(text);
    }
    void setSelected(bool on, const Theme& theme) {
        setChecked(on);
        m_icon->setIcon(on ? m_iconOn : m_iconOff);
        const QColor colour = on ? theme.primary : theme.onSurfaceVariant;
        m_icon->setColor(colour);
        QFont f = m_label->font();
        f.setWeight(on ? QFont::DemiBold : QFont::Normal);
        m_label->setFont(f);
        m_label->setStyleSheet(QStringLiteral("color: %1;").arg(cssColor(colour)));
    }
    // In the destination's own coordinates; the navigation bar adds the destination's position
    // when it places the pill.
    QRect iconRect() const { return m_icon->geometry(); }

protected:
    // QAbstractButton leaves painting to its subclasses. Here the child icon and label show
    // everything, and the pill belongs to the bar behind them.
    void paintEvent(QPaintEvent*) override {}

private:
    Icon m_iconOff;
    Icon m_iconOn;
    IconView* m_icon;
    QLabel* m_label;
};

// The bar at the bottom: three destinations and the indicator pill that moves to the selected one.
class NavigationBar final : public QWidget, public ui::PaintedMarks {
public:
    NavigationBar(std::chrono::milliseconds indicatorTime, std::function<void(int)> onSelected,
                  QWidget* parent)
        : QWidget(parent)
        , m_animation(new QVariantAnimation(this)) {
        setObjectName(QStringLiteral("navigationBar"));
        setFixedHeight(68);
        auto* layout = new QHBoxLayout(this);
        layout->setContentsMargins(0, 0, 0, 0);
        layout->setSpacing(0);
        // The order of icons and names is the tab index: it has to agree with the page makers,
        // pageName and the texts set in retranslate.
        const std::pair<Icon, Icon> icons[] = {{Icon::TabHome, Icon::TabHomeSelected},
                                               {Icon::TabServers, Icon::TabServersSelected},
                                               {Icon::TabSettings, Icon::TabSettingsSelected}};
        const char* names[] = {"navHome", "navServers", "navSettings"};
        for (int i = 0; i < MainScreen::kTabCount; ++i) {
            auto* d = new NavDestination(icons[i].first, icons[i].second, this);
            d->setObjectName(QString::fromLatin1(names[i]));
            // A click only reports its index. The pill moves when the screen answers through
            // setSelected, so the screen decides which tab is current.
            connect(d, &QAbstractButton::clicked, this, [onSelected, i] { onSelected(i); });
            layout->addWidget(d, 1);
            m_destinations[i] = d;
        }
        m_animation->setDuration(int(indicatorTime.count()));
        m_animation->setEasingCurve(QEasingCurve::OutCubic);
        connect(m_animation, &QVariantAnimation::valueChanged, this, [this](const QVariant& v) {
            m_indicator = v.toDouble();
            update();
        });
        followLook(this, [this] {
            for (int i = 0; i < MainScreen::kTabCount; ++i)
                m_destinations[i]->setSelected(m_destinations[i]->isChecked(), themeOf(this));
        });
    }
    NavDestination* destination(int i) const { return m_destinations[i]; }
    // Icons and labels change at once while the pill glides from wherever it is. If a move from 0
    // to 1 is interrupted at 0.4 by a choice of tab 2, the new run goes from 0.4 to 2 without a
    // jump. A bar that is not visible takes the final position directly.
    void setSelected(int index, bool animate) {
        const Theme& theme = themeOf(this);
        for (int i = 0; i < MainScreen::kTabCount; ++i)
            m_destinations[i]->setSelected(i == index, theme);
        m_animation->stop();
        if (!animate || !isVisible()) {
            m_indicator = index;
            update();
            return;
        }
        m_animation->setStartValue(m_indicator);
        m_animation->setEndValue(double(index));
        m_animation->start();
    }

protected:
    void paintEvent(QPaintEvent*) override {
        clearMarks();
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        const Theme& theme = themeOf(this);
        // A faint shadow above the bar, then the bar itself.
        for (int i = 0; i < 4; ++i) {
            // Four one-pixel lines, fading downwards: opacity 0.06, 0.045, 0.03 and 0.015 in the
            // light theme, 0.10 down to 0.025 in the dark one.
            painter.setPen(withAlpha(Qt::black, theme.isDark() ? 0.10 - i * 0.025 : 0.06 - i * 0.015));
            painter.drawLine(0, i, width(), i);
        }
        QColor bar = theme.isDark() ? kDarkCard : kLightCard;
        painter.setPen(Qt::NoPen);
        painter.setBrush(bar);
        QPainterPath path;
        path.setFillRule(Qt::WindingFill);
        const QRectF r = QRectF(rect()).adjusted(0, 1, 0, 0);
        path.addRoundedRect(r, 12, 12);
        // The reverse of the title bar: the rectangle stops 12 pixels above the bottom and squares
        // the top corners, leaving the bottom ones round like the window's.
        path.addRect(r.adjusted(0, 0, 0, -12));
        painter.drawPath(path);
        // The pill behind the selected icon.
        const double cell = double(width()) / MainScreen::kTabCount;
        const bool rtl = layoutDirection() == Qt::RightToLeft;
        // The layout mirrors the destinations right to left but not this painting, so the slot is
        // mirrored by hand: indicator 0 becomes slot 2, and 0.4 on the way becomes 1.6.
        const double slot = rtl ? (MainScreen::kTabCount - 1 - m_indicator) : m_indicator;
        const QRect icon = m_destinations[0]->iconRect();
        // Centred in its cell: at a width of 360 a cell is 120, so slot 1 gives x = 120 + 60 - 32
        // = 148 and the 64-pixel pill spans 148 to 212. The height comes from the first
        // destination, as all three share one layout.
        const QRectF pill(slot * cell + cell / 2 - 32, m_destinations[0]->y() + icon.center().y() - 16, 64,
                          32);
        painter.setBrush(withAlpha(theme.primary, theme.isDark() ? 0.28 : 0.14));
        painter.drawRoundedRect(pill, 16, 16);
        // The bar and the pill behind the chosen tab, whose icon and label say which it is.
        markSurface(painter, rect());
        markSurface(painter, pill);
    }

private:
    NavDestination* m_destinations[MainScreen::kTabCount] = {};
    QVariantAnimation* m_animation;
    // Position of the pill in tab units, fractional while it moves. It counts in reading order;
    // paintEvent does the mirroring.
    double m_indicator = 0;
};

// Stands in for a tab whose maker is absent or returned null, so that each slot gets a page. The
// title is the untranslated name from pageName.
QWidget* placeholderPage(int index, QWidget* parent) {
    auto* page = new QWidget(parent);
    page->setObjectName(QStringLiteral("placeholderPage%1").arg(index));
    auto* layout = new QVBoxLayout(page);
    auto* label = new QLabel(MainScreen::pageName(index), page);
    label->setObjectName(QStringLiteral("placeholderTitle"));
    label->setAlignment(Qt::AlignCenter);
    label->setForegroundRole(QPalette::PlaceholderText);
    layout->addWidget(label);
    return page;
}

} // namespace

// ---- TitleBarButton ---------------------------------------------------------------------------

TitleBarButton::TitleBarButton(ui::Icon icon, bool isClose, QWidget* parent)
    : QAbstractButton(parent)
    , m_isClose(isClose)
    , m_icon(new IconView(icon, 16, this)) {
    // As high as the title bar, so the hover colour fills it from top to bottom.
    setFixedSize(46, 40);
    setCursor(Qt::ArrowCursor);
    setFocusPolicy(Qt::NoFocus);
    setAttribute(Qt::WA_Hover);
    m_icon->setAttribute(Qt::WA_TransparentForMouseEvents);
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(m_icon, 0, Qt::AlignCenter);
    followLook(this, [this] { applyLook(); });
}

// Fully transparent at rest, which paintEvent takes as the sign to draw nothing.
QColor TitleBarButton::backgroundColor() const {
    const Theme& theme = themeOf(this);
    if (!m_hovered)
        return Qt::transparent;
    if (m_isClose)
        return kCloseHoverRed;
    return withAlpha(theme.onSurface, theme.isDark() ? 0.12 : 0.08);
}

QColor TitleBarButton::iconColor() const {
    const Theme& theme = themeOf(this);
    if (m_hovered && m_isClose)
        return Qt::white;
    // Dimmed, yet clear of the bar in both themes.
    return m_hovered ? theme.onSurface : theme.onSurfaceVariant;
}

// The two colours travel differently: the icon's is pushed into the child widget, the background's
// is computed at the next paint. Callers therefore update m_hovered before calling this.
void TitleBarButton::applyLook() {
    m_icon->setColor(iconColor());
    update();
}

void TitleBarButton::enterEvent(QEnterEvent* event) {
    m_hovered = true;
    applyLook();
    QAbstractButton::enterEvent(event);
}

void TitleBarButton::leaveEvent(QEvent* event) {
    m_hovered = false;
    applyLook();
    QAbstractButton::leaveEvent(event);
}

void TitleBarButton::paintEvent(QPaintEvent*) {
    clearMarks();
    QPainter painter(this);
    const QColor background = backgroundColor();
    // Leaves after the marks were cleared, so a button at rest keeps no surface from an earlier
    // hover.
    if (background.alpha() == 0)
        return;
    markSurface(painter, rect());
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(background);
    if (!m_isClose) {
        painter.drawRect(rect());
        return;
    }
    // The close button sits in the window's rounded outer top corner: its hover follows the curve.
    QPainterPath path;
    path.setFillRule(Qt::WindingFill);
    const QRectF r = rect();
    const bool rtl = layoutDirection() == Qt::RightToLeft;
    path.addRoundedRect(r, 12, 12);
    path.addRect(r.adjusted(0, 12, 0, 0));
    // The three shapes together leave one corner round. Left to right, on a 46 by 40 button, they
    // fill all below y 12 and all left of x 34, so the curve remains at the top right; right to
    // left it remains at the top left.
    path.addRect(rtl ? r.adjusted(12, 0, 0, 0) : r.adjusted(0, 0, -12, 0));
    painter.drawPath(path);
}

// ---- MainPageSlot -----------------------------------------------------------------------------

MainPageSlot::MainPageSlot(int index, QWidget* page, QWidget* parent)
    : QWidget(parent)
    , m_index(index)
    , m_page(page) {
    setObjectName(QStringLiteral("mainPageSlot%1").arg(index));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    // A null page is accepted and leaves the slot empty. Adding the page to the layout also makes
    // it a child of the slot, which then owns it.
    if (page)
        layout->addWidget(page);
}

// ---- MainScreen -------------------------------------------------------------------------------

MainScreen::MainScreen(Providers& providers, MainScreenPages pages, Services services, Timings timings,
                       QWidget* parent)
    : Page(parent)
    , m_providers(providers)
    , m_services(std::move(services))
    , m_timings(timings)
    , m_context(new PageConnectionContext(this, &providers.servers())) {
    setObjectName(QStringLiteral("mainScreen"));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    m_titleBar = buildTitleBar();
    layout->addWidget(m_titleBar);

    // The page view: the three slots side by side, the visible one at the scroll position.
    m_pageView = new QWidget(this);
    m_pageView->setObjectName(QStringLiteral("pageView"));
    m_pageView->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    // In tab order, so that the index into this array is also the slot's index and the tab's.
    const MainScreenPages::Make makers[kTabCount] = {pages.home, pages.servers, pages.settings};
    for (int i = 0; i < kTabCount; ++i) {
        // Pages are made without a parent; their slot adopts them just below.
        QWidget* page = makers[i] ? makers[i](providers, nullptr) : nullptr;
        if (!page)
            page = placeholderPage(i, nullptr);
        // The slots are children of the page view but in no layout: layOutPages alone places them,
        // which is what lets them slide.
        m_slots[i] = new MainPageSlot(i, page, m_pageView);
    }
    layout->addWidget(m_pageView, 1);
    m_pageAnimation = new QVariantAnimation(this);
    m_pageAnimation->setDuration(int(m_timings.pageSwitch.count()));
    m_pageAnimation->setEasingCurve(easeInOut());
    connect(m_pageAnimation, &QVariantAnimation::valueChanged, this, [this](const QVariant& v) {
        m_pagePosition = v.toDouble();
        layOutPages();
    });
    // The tab is read when the animation ends, not when it is connected, so the page reported is
    // the one the user chose last.
    connect(m_pageAnimation, &QVariantAnimation::finished, this, [this] { onPageSwitched(m_tabIndex); });
    layout->addWidget(buildNavigationBar());

    connect(&AppLifecycle::instance(), &AppLifecycle::stateChanged, this, &MainScreen::onLifecycleChanged);

    takePartInExit();

    // Has to come after the navigation bar is built, because it writes the texts onto its
    // destinations. The tray does not exist yet and is skipped; its labels are looked up when
    // asked for.
    retranslate();
    layOutPages();
}

MainScreen::~MainScreen() {
    // The animation's handlers use the slots and this screen, so it stops before anything is taken
    // down.
    m_pageAnimation->stop();
    // The bar over pushed pages acts on this screen: it goes with it.
    if (PageStack* pages = stack(); pages && m_coverBar && pages->coverBar() == m_coverBar)
        pages->setCoverBar(nullptr);
    // The cover bar's buttons call into this screen. If the screen was never shown there is no
    // bar, and deleting null does nothing.
    delete m_coverBar.data();
    if (auto* window = qobject_cast<MainWindow*>(this->window());
        window && window != static_cast<QWidget*>(this)) {
        // The close requests fall back to the program's own exit.
        window->setCloseListener(nullptr);
    }
    // The tray is not disposed here: the exit clean-up does that; without one the icon simply goes.
}

// Null for an index outside 0 to 2.
MainPageSlot* MainScreen::pageSlot(int index) const {
    return index >= 0 && index < kTabCount ? m_slots[index] : nullptr;
}

// These names go into the page statistics as they are, so they are not translated, and changing
// one changes what is reported.
QString MainScreen::pageName(int index) {
    switch (index) {
    case 0:
        return QStringLiteral("home");
    case 1:
        return QStringLiteral("servers");
    case 2:
        return QStringLiteral("settings");
    default:
        return QStringLiteral("unknown");
    }
}

// Runs twice: in the constructor for the screen's own bar and in showEvent for the bar over pushed
// pages. Each run overwrites m_productName, which the second caller has to put back.
QWidget* MainScreen::buildTitleBar() {
    auto* bar = new TitleBar(this);
    bar->setObjectName(QStringLiteral("titleBar"));
    bar->setFixedHeight(40);
    auto* layout = new QHBoxLayout(bar);
    // A layout's margins are not mirrored right to left: the logo keeps its distance from the
    // window's leading edge, clear of the rounded corner, in either reading direction.
    const auto leadingMargin = [bar, layout] {
        layout->setContentsMargins(bar->isRightToLeft() ? QMargins(0, 0, 12, 0) : QMargins(12, 0, 0, 0));
    };
    leadingMargin();
    followLook(bar, leadingMargin);
    layout->setSpacing(8);
    // Read, not loaded by name: a pixmap loaded by name stays in the pixmap cache at its full size
    // for the rest of the run, 256 KB for a 20-pixel picture.
    QImageReader logoReader(QStringLiteral(":/assets/images/logo.png"));
    ui::readByFileNameFormat(logoReader);
    // A failed read gives a null image and so a null pixmap, which leads to the icon in the else
    // branch.
    const QPixmap logo = QPixmap::fromImage(logoReader.read());
    if (!logo.isNull()) {
        auto* image = new QLabel(bar);
        image->setObjectName(QStringLiteral("titleLogo"));
        const qreal dpr = devicePixelRatioF();
        // Scaled to device pixels and then labelled with the ratio: at 1.5 the picture holds 30 by
        // 30 pixels yet takes up 20 by 20 in the layout, so it stays sharp.
        QPixmap scaled = logo.scaled(QSize(20, 20) * dpr, Qt::KeepAspectRatio, Qt::SmoothTransformation);
        scaled.setDevicePixelRatio(dpr);
        image->setPixmap(scaled);
        image->setFixedSize(20, 20);
        image->setAttribute(Qt::WA_TransparentForMouseEvents);
        layout->addWidget(image);
    } else {
        auto* icon = new IconView(Icon::Apps, 20, bar);
        icon->setObjectName(QStringLiteral("titleLogo"));
        icon->setAttribute(Qt::WA_TransparentForMouseEvents);
        layout->addWidget(icon);
    }
    m_productName = new QLabel(QString::fromLatin1(AppLocalizations::kProductName), bar);
    m_productName->setObjectName(QStringLiteral("titleName"));
    QFont f = m_productName->font();
    f.setPixelSize(14);
    f.setWeight(QFont::DemiBold);
    m_productName->setFont(f);
    // Lets a press on the name reach the bar and start a drag.
    m_productName->setAttribute(Qt::WA_TransparentForMouseEvents);
    layout->addWidget(m_productName);
    // Takes up the free width and pushes the two buttons to the trailing edge.
    layout->addStretch(1);
    auto* minimise = new TitleBarButton(Icon::WindowMinimize, false, bar);
    minimise->setObjectName(QStringLiteral("minimizeButton"));
    // The window is looked up at the click, since the screen may be placed into its window after
    // the bar was built.
    connect(minimise, &QAbstractButton::clicked, this, [this] { window()->showMinimized(); });
    auto* close = new TitleBarButton(Icon::WindowClose, true, bar);
    close->setObjectName(QStringLiteral("closeButton"));
    // Close is intercepted from start-up: the request comes back as the window's close event.
    connect(close, &QAbstractButton::clicked, this, [this] { window()->close(); });
    layout->addWidget(minimise);
    layout->addWidget(close);
    return bar;
}

QWidget* MainScreen::buildNavigationBar() {
    auto* bar = new NavigationBar(
        m_timings.navigationIndicator, [this](int index) { onTabSelected(index); }, this);
    // Kept as a plain widget pointer. The static casts in updateNavigation and retranslate rely on
    // this being a NavigationBar.
    m_navigation = bar;
    bar->setSelected(m_tabIndex, false);
    return bar;
}

void MainScreen::updateNavigation() {
    static_cast<NavigationBar*>(m_navigation)->setSelected(m_tabIndex, true);
}

// Places each slot by its distance from the scroll position. With a width of 400 and position 0.5,
// the slots lie at -200, 200 and 600, and the first two are shown. At rest on tab 1 both
// neighbours are exactly 1.0 away and so hidden. Right to left, the sign turns and later pages lie
// to the left.
void MainScreen::layOutPages() {
    const QSize size = m_pageView->size();
    const bool rtl = layoutDirection() == Qt::RightToLeft;
    for (int i = 0; i < kTabCount; ++i) {
        const double offset = (i - m_pagePosition) * size.width() * (rtl ? -1 : 1);
        m_slots[i]->setGeometry(int(std::lround(offset)), 0, size.width(), size.height());
        // Pages out of sight are kept, only not drawn.
        m_slots[i]->setVisible(std::abs(i - m_pagePosition) < 1.0);
    }
}

void MainScreen::resizeEvent(QResizeEvent* event) {
    Page::resizeEvent(event);
    // No layout manages the slots, so they would keep their old size without this call.
    layOutPages();
}

// Can run many times, for example whenever the window is shown again. The second title bar and
// setUpOnce are guarded to happen once.
void MainScreen::showEvent(QShowEvent* event) {
    Page::showEvent(event);
    layOutPages();
    // Pages pushed over the screen would cover its title bar: the stack shows a second one above them.
    if (PageStack* pages = stack(); pages && !m_coverBar) {
        // buildTitleBar is about to point m_productName at the second bar's label; the screen's
        // own label is saved here and restored after it.
        QLabel* ownName = m_productName;
        m_coverBar = buildTitleBar();
        m_productName = ownName;
        pages->setCoverBar(m_coverBar);
    }
    // The window's close and drag stay within reach while any dialog is open.
    if (OverlayHost* host = OverlayHost::of(this)) {
        host->keepClear(m_titleBar);
        host->keepClear(m_coverBar);
    }
    if (!m_setUp) {
        // Set before the call, so a show event arriving during the setup cannot start it again.
        m_setUp = true;
        setUpOnce();
    }
}

// Waits for the first show because window() has to be the real main window by then. Outside a
// MainWindow the close handling is left out with an error line, and the rest of the setup still
// runs.
void MainScreen::setUpOnce() {
    log.info(QStringLiteral("主界面已显示"));
    // Register as the window's close listener.
    auto* window = qobject_cast<MainWindow*>(this->window());
    if (!window) {
        log.error(QStringLiteral("注册窗口监听器失败"), QStringLiteral("not inside the main window"));
    } else {
        window->setCloseListener(this);
        connect(window, &MainWindow::closeRequested, this,
                [this] { startDetached(onWindowClose(), QStringLiteral("窗口关闭处理失败")); });
    }
    setUpTray();
    // After the first frame.
    QTimer::singleShot(0, this, &MainScreen::onFirstFrame);
}

void MainScreen::setUpTray() {
    // The tray controller keeps the callbacks below; the token tells them whether this screen's
    // life has ended before they touch it.
    const Attempt alive = m_life.token();
    // Wraps a text in a function that looks it up at each call, so a menu rebuilt after a language
    // change gets the new words. Once the screen is gone or no longer mounted, it answers with the
    // fixed English text.
    auto translated = [this, alive](auto text, const char* english) {
        return [this, alive, text, english]() -> QString {
            if (alive && UIUtils::isMounted(this))
                return text(AppLocalizations::current());
            return QString::fromLatin1(english);
        };
    };
    TrayLabels labels{
        .connect = translated([](const AppLocalizations& t) { return t.clickToConnect(); }, "Connect"),
        .disconnect =
            translated([](const AppLocalizations& t) { return t.clickToDisconnect(); }, "Disconnect"),
        .showWindow = translated([](const AppLocalizations& t) { return t.showWindow(); }, "Show Tarnix"),
        .exit = translated([](const AppLocalizations& t) { return t.exitApp(); }, "Exit Tarnix"),
    };
    m_tray = std::make_unique<TrayController>(
        m_providers.connection(), std::move(labels),
        [this, alive]() -> QCoro::Task<void> {
            if (alive)
                co_await exitApp();
        },
        window(), m_services.trayIcon, m_timings.tray);
    startDetached(m_tray->initWhenAvailable(), QStringLiteral("初始化托盘失败"));
}

// Freeing the heap does not depend on the page, so it comes before the mounted check. The starting
// tab is reported here because no page animation runs for it, and onPageSwitched would never be
// called.
void MainScreen::onFirstFrame() {
    // The splash and its pictures are gone: hand the freed heap back instead of keeping it resident,
    // and what the start-up's last work frees too.
    platform::releaseFreedHeapAfterStartUp(this);
    if (!UIUtils::isMounted(this))
        return;
    scheduleInterstitial();
    sendPageStatistics(m_tabIndex);
}

// A function supplied in the services takes the place of the provider's ads; sendPageStatistics
// chooses in the same way.
void MainScreen::scheduleInterstitial() {
    if (m_services.scheduleInterstitial)
        m_services.scheduleInterstitial(this);
    else
        m_providers.ads().scheduleInterstitial(this);
}

void MainScreen::sendPageStatistics(int index) {
    if (!UIUtils::isMounted(this))
        return;
    const QString name = pageName(index);
    log.info(QStringLiteral("发送页面统计: ") + name);
    if (m_services.pageStatistics)
        m_services.pageStatistics(this, name);
    else
        reportPageView(this, name);
}

// Choosing the current tab does nothing, and an index out of range, such as 7, leads to the home
// tab. m_tabIndex changes before the animation starts, as both the navigation bar and the
// animation's end read it.
void MainScreen::onTabSelected(int index) {
    if (index == m_tabIndex)
        return;
    if (index < 0 || index >= kTabCount)
        index = 0;
    log.info(QStringLiteral("导航栏切换: %1 -> %2").arg(m_tabIndex).arg(index));
    m_tabIndex = index;
    updateNavigation();
    // A stopped animation does not emit finished. If a switch from 0 to 1 is cut off at 0.4 by a
    // choice of tab 2, the pages slide on from 0.4 and tab 1 is never reported.
    m_pageAnimation->stop();
    m_pageAnimation->setStartValue(m_pagePosition);
    m_pageAnimation->setEndValue(double(index));
    m_pageAnimation->start();
}

// The signal goes out in any case. The ad and the statistics are left out while the program is in
// the background, and a switch that ended there is not reported later.
void MainScreen::onPageSwitched(int index) {
    Q_EMIT pageSwitched(index);
    if (!UIUtils::isMounted(this) || m_inBackground)
        return;
    scheduleInterstitial();
    sendPageStatistics(index);
}

// States other than these two leave the background flag as it was. Coming back schedules an ad but
// reports no page, since the tab has not changed.
void MainScreen::onLifecycleChanged(AppLifecycleState state) {
    switch (state) {
    case AppLifecycleState::Paused:
        log.info(QStringLiteral("应用进入后台"));
        m_inBackground = true;
        break;
    case AppLifecycleState::Resumed:
        log.info(QStringLiteral("应用恢复到前台"));
        m_inBackground = false;
        if (UIUtils::isMounted(this))
            scheduleInterstitial();
        break;
    default:
        break;
    }
}

void MainScreen::retranslate() {
    const AppLocalizations& t = AppLocalizations::current();
    auto* bar = static_cast<NavigationBar*>(m_navigation);
    bar->destination(0)->setText(t.home());
    bar->destination(1)->setText(t.servers());
    bar->destination(2)->setText(t.settings());
    onLocaleChanged();
}

// Repeated calls in the same language stop at the comparison with m_lastLocale. The new locale is
// stored before the updates run, so if one of them fails it is logged and not tried again until
// the language changes. The catch covers what is thrown directly here; the detached tasks log
// their own failures.
void MainScreen::onLocaleChanged() {
    try {
        const QString locale = AppLocalizations::current().localeId().text();
        if (m_lastLocale && *m_lastLocale == locale)
            return;
        m_lastLocale = locale;
        m_providers.connection().buildNotificationTexts(m_context);
        startDetached(m_providers.ads().setLocale(AppLocalizations::current().localeId()),
                      QStringLiteral("更新国际化字符串失败"));
        if (m_tray) {
            // A tray that has not come up yet builds its menu with the new texts when it does.
            startDetached(m_tray->updateMenu(), QStringLiteral("更新托盘菜单失败"));
        }
    } catch (const std::exception& e) {
        log.error(QStringLiteral("更新国际化字符串失败"), errorText(e));
    }
}

} // namespace tarnix
