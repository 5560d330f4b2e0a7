/*
 * Shows dialogs and sheets as modal layers inside one window instead of as windows of their own. A
 * host hangs on a root widget; opening content wraps it in a panel on a full-area layer, stacks
 * that layer above the page and returns a handle whose future yields the closing value. Every way
 * of closing ends in the layer's finish(), which settles the future and emits a signal on which
 * the host drops the layer and hands the focus on. The host also keeps toasts and snack bars above
 * the layers, keeps layers off bars registered with it, and pulls focus that strays to the page
 * back to the top layer.
 */
#include "ui/overlay_host.h"

#include "ui/look_follower.h"
#include "ui/palette.h"

#include <QApplication>
#include <QKeyEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPromise>
#include <QVBoxLayout>
#include <QVariantAnimation>
#include <algorithm>
#include <qcoro/qcorofuture.h>

namespace tarnix {
namespace {

// Dialogs keep this much of the window around them; they never get narrower or wider than this.
constexpr int kDialogInsetH = 40;
constexpr int kDialogInsetV = 24;
constexpr int kDialogMinWidth = 280;
constexpr int kDialogMaxWidth = 560;
constexpr int kDialogRadius = 16;
constexpr int kSheetRadius = 20;

// The filled, rounded background behind a layer's content. It paints only its shape, so without a
// system background the corners outside the curve show the barrier.
class OverlayPanel : public QWidget, public ui::PaintedMarks {
public:
    OverlayPanel(OverlayLayer::Kind kind, QWidget* parent)
        : QWidget(parent)
        , m_kind(kind) {
        setObjectName(kind == OverlayLayer::Kind::Sheet ? QStringLiteral("sheetPanel")
                                                        : QStringLiteral("dialogPanel"));
        setAttribute(Qt::WA_NoSystemBackground);
    }
    void setColor(const QColor& color) {
        m_color = color;
        update();
    }

protected:
    void paintEvent(QPaintEvent*) override {
        clearMarks();
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(Qt::NoPen);
        painter.setBrush(m_color);
        QPainterPath path;
        if (m_kind == OverlayLayer::Kind::Sheet) {
            // Rounded at the top only; the bottom edge is the window's.
            const QRectF r = QRectF(rect()).adjusted(0, 0, 0, kSheetRadius);
            // The rectangle reaches 20 pixels below the widget, so its lower rounded corners are
            // clipped away and the sides run straight to the bottom edge.
            path.addRoundedRect(r, kSheetRadius, kSheetRadius);
        } else {
            path.addRoundedRect(QRectF(rect()), kDialogRadius, kDialogRadius);
        }
        painter.drawPath(path);
        markSurface(painter, rect());
    }

private:
    OverlayLayer::Kind m_kind;
    QColor m_color{0xFF, 0xFF, 0xFF};
};

// The ancestor counts as inside itself, and a null widget is never inside.
bool isInside(const QWidget* ancestor, const QWidget* widget) {
    return widget && (widget == ancestor || ancestor->isAncestorOf(widget));
}

// The mask lets StrongFocus and WheelFocus through, as both contain the TabFocus bit; ClickFocus
// and NoFocus fail. The widget must already be shown, because isVisible() is false under a hidden
// parent.
bool takesTabFocus(const QWidget* w) {
    return w->isVisible() && w->isEnabled() && (w->focusPolicy() & Qt::TabFocus) == Qt::TabFocus;
}

} // namespace

QColor panelColor(const Theme& theme) {
    return theme.isDark() ? theme.surface : kLightCard;
}

// ---- DialogHandle

bool DialogHandle::isOpen() const {
    // A layer outlives its closing until the event loop deletes it, so a non-null pointer alone
    // doesn't mean open. The other accessors go through this test and give null in that interval.
    return m_layer && !m_layer->isClosed();
}

void DialogHandle::close(const QVariant& value) const {
    if (isOpen())
        m_layer->finish(value);
}

QWidget* DialogHandle::content() const {
    return isOpen() ? m_layer->content() : nullptr;
}

OverlayLayer* DialogHandle::layer() const {
    return isOpen() ? m_layer.data() : nullptr;
}

// Can be awaited after the layer has closed, since the future keeps its result. The future is
// copied before the coroutine suspends and the handle isn't touched afterwards, so the handle may
// be gone by then. A handle without a future yields an invalid QVariant at once.
QCoro::Task<QVariant> DialogHandle::result() const {
    if (!m_future.isValid())
        co_return QVariant();
    // Every layer finishes with exactly one result, an invalid one when it closed without a value.
    co_return co_await QFuture<QVariant>(m_future);
}

// ---- OverlayLayer

OverlayLayer::OverlayLayer(QWidget* root, QWidget* content, Kind kind, bool barrierDismissible,
                           bool backDismissible, double maxHeightFraction, const Theme& theme)
    : QWidget(root)
    , m_kind(kind)
    , m_panel(new OverlayPanel(kind, this))
    , m_content(content)
    , m_barrierDismissible(barrierDismissible)
    , m_backDismissible(backDismissible)
    , m_maxHeightFraction(std::clamp(maxHeightFraction, 0.1, 1.0))
    , m_promise(std::make_shared<QPromise<QVariant>>()) {
    // Started here so that futures taken before the layer closes are running ones that can be
    // awaited.
    m_promise->start();
    setAttribute(Qt::WA_NoSystemBackground);
    // Lets the layer hold the focus itself, which it needs to receive Esc when its content has no
    // control to focus.
    setFocusPolicy(Qt::StrongFocus);
    auto* layout = new QVBoxLayout(m_panel);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    // Adding the content to the layout makes the panel its parent, so the content is deleted
    // together with the layer. Null content leaves an empty panel.
    if (content)
        layout->addWidget(content);
    m_panel->installEventFilter(this);
    setTheme(theme);
}

OverlayLayer::~OverlayLayer() {
    // Whoever awaits this layer is never left waiting, even when the window goes first.
    if (!m_closed) {
        // Only the promise is settled here. finished() isn't emitted, so the host's
        // layerFinished() doesn't run and no focus is moved for a layer that is being destroyed.
        m_closed = true;
        m_promise->addResult(QVariant());
        m_promise->finish();
    }
}

QFuture<QVariant> OverlayLayer::future() const {
    return m_promise->future();
}

// The first call wins; later ones return without touching the promise, which takes one result. The
// closed flag is set before hide() and the signal because both can lead back into the host, which
// must already see this layer as closed. Deletion is deferred because callers such as
// mouseReleaseEvent() still use members after this returns.
void OverlayLayer::finish(const QVariant& value) {
    if (m_closed)
        return;
    m_closed = true;
    if (m_slide)
        m_slide->stop();
    hide();
    m_promise->addResult(value);
    m_promise->finish();
    Q_EMIT finished(value);
    deleteLater();
}

void OverlayLayer::setTheme(const Theme& theme) {
    static_cast<OverlayPanel*>(m_panel)->setColor(m_fillWindow ? QColor(Qt::transparent) : panelColor(theme));
}

// Slides a sheet up from below its resting place; dialogs and a zero duration stay put. The
// animated value is the share of the panel height still hidden: at 0.5 a 300 pixel panel sits 150
// pixels low. The height is read again on each step, so content that changes size meanwhile stays
// in proportion.
void OverlayLayer::slideIn(std::chrono::milliseconds duration) {
    if (m_kind != Kind::Sheet || duration.count() <= 0)
        return;
    auto* slide = new QVariantAnimation(this);
    m_slide = slide;
    slide->setDuration(int(duration.count()));
    slide->setStartValue(1.0);
    slide->setEndValue(0.0);
    slide->setEasingCurve(QEasingCurve::OutCubic);
    connect(slide, &QVariantAnimation::valueChanged, this, [this](const QVariant& v) {
        m_slideOffset = int(v.toDouble() * m_panel->height());
        placePanel();
    });
    // The offset is applied before the animation starts, so the sheet isn't first seen at its
    // final position. A panel without a height yet uses the layer's height instead.
    m_slideOffset = m_panel->height() > 0 ? m_panel->height() : height();
    placePanel();
    slide->start(QAbstractAnimation::DeleteWhenStopped);
}

// Works in the layer's own coordinates and is run again whenever the layer's size, the panel's
// layout or the slide offset changes.
void OverlayLayer::placePanel() {
    const QRect area = rect();
    if (m_kind == Kind::Sheet) {
        const int w = area.width();
        QLayout* l = m_panel->layout();
        int h = l && l->hasHeightForWidth() ? l->totalHeightForWidth(w) : m_panel->sizeHint().height();
        h = std::max(h, m_panel->minimumSizeHint().height());
        // The cap comes last and so beats the minimum height: in an area 800 high with a fraction
        // of 0.5, content wanting 600 gets 400 and starts at y 400.
        h = std::min(h, int(area.height() * m_maxHeightFraction));
        m_panel->setGeometry(0, area.height() - h + m_slideOffset, w, h);
        return;
    }
    if (m_fillWindow) {
        m_panel->setGeometry(area);
        return;
    }
    // An area 1000 wide gives 920, clamped to 560; one 320 wide gives 240, raised to 280. The next
    // line lets a very small window win over the minimum: at 280 wide the dialog gets 264, leaving
    // 8 pixels on each side.
    int w = std::clamp(area.width() - 2 * kDialogInsetH, kDialogMinWidth, kDialogMaxWidth);
    w = std::min(w, std::max(0, area.width() - 16));
    // A compact dialog shrinks to what its content asks for but doesn't grow past the width found
    // above.
    if (m_compact)
        w = std::min(w, std::max(m_panel->sizeHint().width(), m_panel->minimumSizeHint().width()));
    // The height depends on the final width because wrapped text gets taller as it narrows, so the
    // width must be settled first.
    QLayout* l = m_panel->layout();
    int h = l && l->hasHeightForWidth() ? l->totalHeightForWidth(w) : m_panel->sizeHint().height();
    h = std::min(h, std::max(0, area.height() - 2 * kDialogInsetV));
    m_panel->setGeometry((area.width() - w) / 2, (area.height() - h) / 2, w, h);
}

// A transparent barrier only skips the painting; the layer still covers the page and takes its
// clicks.
void OverlayLayer::paintEvent(QPaintEvent*) {
    clearMarks();
    if (m_transparentBarrier)
        return;
    QPainter painter(this);
    painter.fillRect(rect(), kModalBarrier);
    markSurface(painter, rect());
}

void OverlayLayer::resizeEvent(QResizeEvent*) {
    placePanel();
}

// Qt sends the panel a LayoutRequest when its content's size needs change, so a dialog that gains
// or loses rows is measured and centred again. The event is only observed, not consumed.
bool OverlayLayer::eventFilter(QObject* watched, QEvent* event) {
    if (watched == m_panel && event->type() == QEvent::LayoutRequest)
        placePanel();
    return QWidget::eventFilter(watched, event);
}

void OverlayLayer::mousePressEvent(QMouseEvent* event) {
    // Whatever reaches the layer stays here: the page below never sees a click while it is open.
    m_pressOnBarrier = !m_panel->geometry().contains(event->position().toPoint());
    event->accept();
}

// Closing needs both press and release on the barrier, so a drag that begins in the panel and ends
// outside it, or the reverse, leaves the layer open.
void OverlayLayer::mouseReleaseEvent(QMouseEvent* event) {
    event->accept();
    const bool onBarrier = !m_panel->geometry().contains(event->position().toPoint());
    if (m_pressOnBarrier && onBarrier && m_barrierDismissible)
        finish();
    m_pressOnBarrier = false;
}

void OverlayLayer::wheelEvent(QWheelEvent* event) {
    event->accept();
}

// Gets keys when the layer has the focus or when a child leaves them unhandled. Esc and Back are
// swallowed even if the layer may not be dismissed that way.
void OverlayLayer::keyPressEvent(QKeyEvent* event) {
    if (event->key() == Qt::Key_Escape || event->key() == Qt::Key_Back) {
        event->accept();
        if (m_backDismissible)
            finish();
        return;
    }
    // Nothing leaks to the page below.
    event->accept();
}

bool OverlayLayer::focusNextPrevChild(bool next) {
    // Tab cycles inside the layer: the page below is out of reach while it is open.
    QWidget* start = QApplication::focusWidget();
    if (!isInside(this, start))
        start = this;
    QWidget* w = start;
    // The focus chain is a ring through the whole window, page included. The walk normally ends on
    // returning to its start; the limit, a little above the number of widgets, bounds it in any
    // case.
    const int limit = int(window()->findChildren<QWidget*>().size()) + 2;
    for (int i = 0; i < limit; ++i) {
        w = next ? w->nextInFocusChain() : w->previousInFocusChain();
        if (!w || w == start)
            break;
        if (w != this && isInside(this, w) && takesTabFocus(w)) {
            w->setFocus(next ? Qt::TabFocusReason : Qt::BacktabFocusReason);
            return true;
        }
    }
    // True even when no control was found, which tells Qt that Tab has been dealt with here.
    return true;
}

// ---- OverlayHost

OverlayHost::OverlayHost(QWidget* root)
    : QObject(root)
    , m_root(root) {
    setObjectName(QStringLiteral("overlayHost"));
    root->installEventFilter(this);
    connect(qApp, &QApplication::focusChanged, this,
            [this](QWidget*, QWidget* now) { keepFocusInside(now); });
}

// Keeps one host per root: a second call returns the existing one. A null root gives null.
OverlayHost* OverlayHost::install(QWidget* root) {
    if (!root)
        return nullptr;
    if (auto* existing = root->findChild<OverlayHost*>(QString(), Qt::FindDirectChildrenOnly))
        return existing;
    return new OverlayHost(root);
}

// Climbs from the widget through its parents and returns the nearest host, or null if there is
// none.
OverlayHost* OverlayHost::of(const QWidget* widget) {
    for (const QWidget* w = widget; w; w = w->parentWidget())
        if (auto* host = w->findChild<OverlayHost*>(QString(), Qt::FindDirectChildrenOnly))
            return host;
    return nullptr;
}

// Lets content close the layer around it without holding a handle. False means there is no layer
// around it or that it has already closed.
bool OverlayHost::closeWith(const QWidget* inside, const QVariant& value) {
    OverlayLayer* layer = layerOf(inside);
    if (!layer || layer->isClosed())
        return false;
    layer->finish(value);
    return true;
}

OverlayLayer* OverlayHost::layerOf(const QWidget* inside) {
    for (const QWidget* w = inside; w; w = w->parentWidget())
        if (auto* layer = qobject_cast<OverlayLayer*>(const_cast<QWidget*>(w)))
            return layer;
    return nullptr;
}

// The address is stored and compared, not the contents, so the theme must outlive its use here,
// and passing the same object again recolours the layers without announcing a change.
void OverlayHost::setTheme(const Theme& theme) {
    const bool changed = m_theme != &theme;
    m_theme = &theme;
    for (const auto& layer : m_layers)
        if (layer)
            layer->setTheme(theme);
    // Now that the window's theme is the new one, every widget in it takes its colours again.
    if (changed)
        announceThemeChange(m_root);
}

const Theme& OverlayHost::theme() const {
    return m_theme ? *m_theme : buildLightTheme();
}

DialogHandle OverlayHost::open(QWidget* content, DialogOptions options) {
    auto* layer = new OverlayLayer(m_root, content, OverlayLayer::Kind::Dialog, options.barrierDismissible,
                                   options.backDismissible, 1.0, theme());
    layer->setObjectName(options.name.isEmpty() ? QStringLiteral("dialog") : options.name);
    layer->m_compact = options.compact;
    layer->m_transparentBarrier = options.transparentBarrier;
    layer->m_fillWindow = options.fillWindow;
    // The constructor coloured the panel before the fill flag was set, so the colour is replaced
    // here; later theme changes see the flag and keep it transparent.
    if (options.fillWindow)
        static_cast<OverlayPanel*>(layer->m_panel)->setColor(Qt::transparent);
    return adopt(layer);
}

DialogHandle OverlayHost::openSheet(QWidget* content, SheetOptions options) {
    auto* layer = new OverlayLayer(m_root, content, OverlayLayer::Kind::Sheet, options.barrierDismissible,
                                   options.backDismissible, options.maxHeightFraction, theme());
    layer->setObjectName(options.name.isEmpty() ? QStringLiteral("sheet") : options.name);
    DialogHandle handle = adopt(layer);
    // Comes after adopt(), which gives the panel the height the slide starts from.
    layer->slideIn(m_timings.sheetSlide);
    return handle;
}

// The options are taken by value so that they live in the coroutine. The layer opens during the
// call itself, as a QCoro task runs at once up to its first wait.
QCoro::Task<QVariant> OverlayHost::showDialog(QWidget* content, DialogOptions options) {
    co_return co_await open(content, std::move(options)).result();
}

QCoro::Task<QVariant> OverlayHost::showSheet(QWidget* content, SheetOptions options) {
    co_return co_await openSheet(content, std::move(options)).result();
}

// The order matters. The old focus is noted before anything can move it, and the layer joins the
// list before it is shown and focused, so keepFocusInside() already takes it for the top one.
// Floating widgets are raised after the layer to stay above it.
DialogHandle OverlayHost::adopt(OverlayLayer* layer) {
    layer->m_focusBefore = QApplication::focusWidget();
    m_layers.append(layer);
    connect(layer, &OverlayLayer::finished, this, [this, layer] { layerFinished(layer); });
    layer->setGeometry(layerArea());
    layer->show();
    layer->raise();
    raiseFloating();
    layer->placePanel();
    // The first control that takes Tab gets the focus; without one the layer holds it for Esc.
    bool focused = false;
    // Runs after show() because takesTabFocus() rejects hidden widgets. The search covers the
    // content's descendants, not the content widget itself.
    if (QWidget* content = layer->content())
        for (QWidget* w : content->findChildren<QWidget*>())
            if (takesTabFocus(w)) {
                w->setFocus(Qt::PopupFocusReason);
                focused = true;
                break;
            }
    if (!focused)
        layer->setFocus(Qt::PopupFocusReason);
    Q_EMIT layerOpened(layer);
    DialogHandle handle;
    handle.m_layer = layer;
    handle.m_future = layer->future();
    return handle;
}

// With dialog B over dialog A over a page field, closing B focuses A's layer and closing A returns
// to the field. The earlier widget is skipped if it has been deleted or hidden, or is itself a
// layer.
void OverlayHost::layerFinished(OverlayLayer* layer) {
    QPointer<QWidget> before = layer->m_focusBefore;
    m_layers.removeAll(layer);
    m_layers.removeAll(nullptr);
    if (DialogHandle top = topLayer(); top.isOpen()) {
        top.layer()->setFocus(Qt::PopupFocusReason);
    } else if (before && before->isVisible() && !qobject_cast<OverlayLayer*>(before.data())) {
        before->setFocus(Qt::PopupFocusReason);
    }
    Q_EMIT layerClosed(layer);
}

// Runs from the bottom layer to the top one, in the order they were opened, leaving out any that
// are closed but not yet deleted.
QList<DialogHandle> OverlayHost::layers() const {
    QList<DialogHandle> out;
    for (const auto& layer : m_layers)
        if (layer && !layer->isClosed()) {
            DialogHandle h;
            h.m_layer = layer;
            h.m_future = layer->future();
            out << h;
        }
    return out;
}

DialogHandle OverlayHost::topLayer() const {
    const QList<DialogHandle> all = layers();
    return all.isEmpty() ? DialogHandle() : all.last();
}

DialogHandle OverlayHost::layerNamed(const QString& name) const {
    const QList<DialogHandle> all = layers();
    // Searched from the top, so of several layers with the same name the one opened last is
    // returned.
    for (auto it = all.crbegin(); it != all.crend(); ++it)
        if (it->layer()->objectName() == name)
            return *it;
    return {};
}

QWidget* OverlayHost::toast() const {
    for (const auto& w : m_floating)
        if (w && w->objectName() == QLatin1String("toast") && w->isVisible())
            return w;
    return nullptr;
}

QWidget* OverlayHost::snackBar() const {
    for (const auto& w : m_floating)
        if (w && w->objectName() == QLatin1String("snackBar") && w->isVisible())
            return w;
    return nullptr;
}

// Floating widgets are placed in the whole root rectangle, not in the reduced area that layers
// get.
void OverlayHost::addFloating(OverlayFloating* widget) {
    m_floating.removeAll(nullptr);
    m_floating.append(widget);
    widget->place(m_root->rect());
    widget->raise();
}

void OverlayHost::raiseFloating() {
    // Deleted widgets must go first, as the loop doesn't test for null. Raising in list order
    // leaves the newest on top.
    m_floating.removeAll(nullptr);
    for (const auto& w : m_floating)
        w->raise();
}

// Layers will start below this bar while it is visible at the top of the root. Null and repeated
// bars are ignored; the event filter picks up later moves, resizes and visibility changes.
void OverlayHost::keepClear(QWidget* bar) {
    m_clear.removeAll(nullptr);
    if (!bar || m_clear.contains(bar))
        return;
    m_clear.append(bar);
    bar->installEventFilter(this);
    relayout();
}

QRect OverlayHost::layerArea() const {
    QRect area = m_root->rect();
    for (const auto& bar : m_clear) {
        if (!bar || !m_root->isAncestorOf(bar) || !bar->isVisibleTo(m_root))
            continue;
        const QRect r(bar->mapTo(m_root, QPoint(0, 0)), bar->size());
        // Only a bar that reaches the current top edge counts. One covering rows 0 to 31 moves the
        // top to 32, and a second covering 32 to 71 then moves it to 72. Stacked bars must
        // therefore be registered from the top down, since the lower one doesn't touch the edge
        // until the upper has been counted.
        if (r.top() <= area.top() && r.bottom() >= area.top())
            area.setTop(r.bottom() + 1);
    }
    return area;
}

void OverlayHost::relayout() {
    const QRect area = layerArea();
    for (const auto& layer : m_layers)
        if (layer)
            layer->setGeometry(area);
    m_floating.removeAll(nullptr);
    for (const auto& w : m_floating)
        w->place(m_root->rect());
}

bool OverlayHost::eventFilter(QObject* watched, QEvent* event) {
    if (watched == m_root && event->type() == QEvent::Resize)
        relayout();
    if (auto* bar = qobject_cast<QWidget*>(watched); bar && bar != m_root && m_clear.contains(bar)) {
        switch (event->type()) {
        case QEvent::Show:
        case QEvent::Hide:
        case QEvent::Move:
        case QEvent::Resize:
            relayout();
            break;
        default:
            break;
        }
    }
    return QObject::eventFilter(watched, event);
}

// Null means no widget has the focus, and other windows, such as popups, are left alone. Focusing
// the layer triggers this again, but the layer counts as inside itself, so the second pass stops
// there.
void OverlayHost::keepFocusInside(QWidget* now) {
    // A click or a shortcut may move the focus below an open layer; it goes back to the top one.
    if (!now || now->window() != m_root->window())
        return;
    const DialogHandle top = topLayer();
    OverlayLayer* layer = top.layer();
    if (!layer || isInside(layer, now))
        return;
    // Toasts and snack bars above the layer may hold the focus (a snack bar's action).
    for (const auto& w : m_floating)
        if (w && isInside(w, now))
            return;
    layer->setFocus(Qt::PopupFocusReason);
}

} // namespace tarnix
