/*
 * Shows toasts and snack bars as floating children of a host's root widget. Toasts::show removes
 * the toast on screen, records the new one as current and queues insert; insert shows it still
 * transparent and queues firstFrame, which starts the fade and the display timer only if the toast
 * is still current. The timer leads to a fade-out, a newer request to dismissNow, and both end in
 * removeEntry. A snack bar has no fade: it goes when its timer runs out, its action is clicked or
 * another is presented.
 */
#include "ui/toast_view.h"

#include "core/app_logger.h"
#include "ui/palette.h"
#include "ui/shared_widgets.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QStyle>
#include <QTextOption>
#include <QVariantAnimation>

namespace tarnix {
namespace {

constexpr int kTextPaddingH = 16;
constexpr int kTextPaddingV = 12;

// Shared by all toasts of the process. The pointers do not own: they turn null by themselves when
// a toast is destroyed, for instance along with its window.
struct ToastBook {
    // The toast most recently requested.
    QPointer<ToastView> current;
    // The toast now on screen, whose immediate dismiss the next request runs.
    QPointer<ToastView> dismissOwner;
    ToastTimings timings;
};

ToastBook& book() {
    static ToastBook b;
    return b;
}

// Used both to measure in place and to draw in paintEvent; with different fonts the text would not
// fit the height computed for it.
QFont toastFont(const QWidget* w) {
    QFont f = w->font();
    f.setPixelSize(16);
    f.setWeight(QFont::Normal);
    return f;
}

QPointer<SnackBarView>& currentSnackBar() {
    static QPointer<SnackBarView> bar;
    return bar;
}

} // namespace

// ---- ToastView

ToastView::ToastView(QWidget* root, QString message, QColor background, std::chrono::milliseconds duration,
                     std::chrono::milliseconds fade)
    : OverlayFloating(root)
    , m_message(std::move(message))
    , m_background(background)
    , m_duration(duration)
    , m_fade(fade)
    , m_animation(new QVariantAnimation(this)) {
    setObjectName(QStringLiteral("toast"));
    setAttribute(Qt::WA_NoSystemBackground);
    setAttribute(Qt::WA_TranslucentBackground);
    setFocusPolicy(Qt::NoFocus);
    // Explicitly hidden, so that showing the parent does not show the toast before insert does.
    hide();
    m_timer.setSingleShot(true);
    // Qt's default coarse timer may be off by 5%, which at 4000 ms is 200 ms, as long as the whole
    // default fade.
    m_timer.setTimerType(Qt::PreciseTimer);
    connect(&m_timer, &QTimer::timeout, this, &ToastView::autoDismiss);
    m_animation->setStartValue(0.0);
    m_animation->setEndValue(1.0);
    m_animation->setDuration(int(std::max<qint64>(1, m_fade.count())));
    connect(m_animation, &QVariantAnimation::valueChanged, this, [this](const QVariant& v) {
        const double t = v.toDouble();
        m_opacity = m_reverse ? fadeOutCurve().valueForProgress(t) : fadeInCurve().valueForProgress(t);
        update();
    });
    connect(m_animation, &QAbstractAnimation::finished, this, [this] {
        // The signal also comes at the end of the fade-in, when the toast has to stay.
        if (m_reverse)
            removeEntry();
    });
}

// Also reached when the parent deletes the toast in mid-display, without removeEntry having run.
ToastView::~ToastView() {
    m_timer.stop();
    m_animation->stop();
    Toasts::forget(this);
}

QEasingCurve ToastView::fadeInCurve() {
    QEasingCurve c(QEasingCurve::BezierSpline);
    c.addCubicBezierSegment(QPointF(0.0, 0.0), QPointF(0.58, 1.0), QPointF(1.0, 1.0));
    return c;
}

QEasingCurve ToastView::fadeOutCurve() {
    QEasingCurve c(QEasingCurve::BezierSpline);
    c.addCubicBezierSegment(QPointF(0.42, 0.0), QPointF(1.0, 1.0), QPointF(1.0, 1.0));
    return c;
}

QRect ToastView::box() const {
    return rect().adjusted(kShadowRoom, kShadowRoom, -kShadowRoom, -kShadowRoom);
}

// The box spans the area less its side margins, and the widget is larger by the shadow room. In an
// area 400 wide the box is 368, the text wraps at 336 and the widget is 384 wide, starting 8 from
// the left. Text 20 high gives a box of 44 and a widget of 60.
void ToastView::place(const QRect& area) {
    const int boxWidth = std::max(0, area.width() - 2 * kSideMargin);
    const QFontMetrics fm(toastFont(this));
    const QRect text = fm.boundingRect(QRect(0, 0, std::max(1, boxWidth - 2 * kTextPaddingH), 100000),
                                       Qt::TextWordWrap, m_message);
    const int boxHeight = text.height() + 2 * kTextPaddingV;
    setGeometry(area.left() + kSideMargin - kShadowRoom, area.top() + kTopMargin - kShadowRoom,
                boxWidth + 2 * kShadowRoom, boxHeight + 2 * kShadowRoom);
}

void ToastView::insert() {
    if (!parentWidget())
        return;
    show();
    raise();
    // The first frame of the toast is drawn in this turn; the check comes right after it.
    QTimer::singleShot(0, this, &ToastView::firstFrame);
}

void ToastView::firstFrame() {
    if (m_dismissed || m_removed)
        return;
    // The current entry may also be null here: a later request without a usable host clears it and
    // so cancels this toast too.
    if (Toasts::currentEntry() != this) {
        // A newer toast was asked for in between: this one never starts.
        removeEntry();
        return;
    }
    m_reverse = false;
    m_animation->setDirection(QAbstractAnimation::Forward);
    m_animation->start();
    // The display time counts from the start of the fade-in.
    m_timer.start(m_duration);
    // Registered only once started. Until then a newer request does not dismiss this toast
    // directly; the check above drops it.
    Toasts::registerDismiss(this);
    Q_EMIT started();
}

void ToastView::autoDismiss() {
    if (m_dismissed || m_removed)
        return;
    m_dismissed = true;
    m_timer.stop();
    m_reverse = true;
    m_animation->stop();
    m_animation->setDirection(QAbstractAnimation::Backward);
    // Running backward from the end takes the value from 1 to 0. m_reverse is already set by now,
    // because the handlers read it to choose the curve and to remove the toast at the end.
    m_animation->setCurrentTime(m_animation->duration());
    m_animation->start();
}

void ToastView::dismissNow() {
    // Both flags are needed: a toast that is fading out is dismissed but not yet removed, and a
    // newer request must still be able to cut its fade short.
    if (m_dismissed && m_removed)
        return;
    m_dismissed = true;
    m_timer.stop();
    m_animation->stop();
    removeEntry();
}

void ToastView::removeEntry() {
    if (m_removed)
        return;
    m_removed = true;
    hide();
    Toasts::forget(this);
    Q_EMIT removed();
    // Deferred because this can run inside the finished signal of m_animation, a child that
    // deleting the toast here would destroy during its own emission.
    deleteLater();
}

void ToastView::paintEvent(QPaintEvent*) {
    clearMarks();
    // The marks are cleared before this return, so a fully transparent toast reports no text.
    if (m_opacity <= 0.0)
        return;
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setOpacity(m_opacity);
    const QRectF b = QRectF(box());
    // Painting is clipped to the widget, so a larger shadow needs a larger kShadowRoom.
    paintSoftShadow(painter, b, kRadius, QColor(0, 0, 0, 0x42), QPointF(0, 2), 6);
    painter.setPen(Qt::NoPen);
    painter.setBrush(m_background);
    painter.drawRoundedRect(b, kRadius, kRadius);
    // White on the dark greys; on a light colour (success green, warning orange) its own hue deepened.
    painter.setPen(contrast(Qt::white, m_background) >= 4.5 ? QColor(Qt::white)
                                                            : legibleOn(m_background, m_background));
    painter.setFont(toastFont(this));
    QTextOption option;
    option.setWrapMode(QTextOption::WordWrap);
    option.setTextDirection(layoutDirection());
    option.setAlignment(QStyle::visualAlignment(layoutDirection(), Qt::AlignLeading | Qt::AlignVCenter));
    const QRectF textBox = b.adjusted(kTextPaddingH, kTextPaddingV, -kTextPaddingH, -kTextPaddingV);
    painter.drawText(textBox, m_message, option);
    markText(painter.boundingRect(textBox, m_message, option), m_message, painter.pen().color());
}

// ---- Toasts

void Toasts::show(OverlayHost* host, const QString& message, std::optional<QColor> background,
                  std::optional<std::chrono::milliseconds> duration) {
    ToastBook& b = book();
    if (b.dismissOwner) {
        // Unregistered before it is dismissed, so that a handler of removed() calling show again
        // does not find the outgoing toast here.
        QPointer<ToastView> shown = b.dismissOwner;
        b.dismissOwner = nullptr;
        shown->dismissNow();
    }
    b.dismissOwner = nullptr;
    // Cleared before the host is checked: a request without a host shows nothing, yet still ends
    // the toast on screen and any pending one.
    b.current = nullptr;
    if (!host || !host->root())
        return;
    const Theme& theme = host->theme();
    const QColor color = background.value_or(theme.isDark() ? kDarkFill : kInkGrey);
    auto* toast = new ToastView(host->root(), message, color, duration.value_or(b.timings.defaultDuration),
                                b.timings.fade);
    b.current = toast;
    host->addFloating(toast);
    // Inserted after the current turn, like a frame: two requests in one turn both arrive, and only
    // the later is current when their first frames come.
    QTimer::singleShot(0, toast, &ToastView::insert);
}

ToastView* Toasts::currentEntry() {
    return book().current;
}

void Toasts::setTimings(ToastTimings timings) {
    book().timings = timings;
}

const ToastTimings& Toasts::timings() {
    return book().timings;
}

void Toasts::registerDismiss(ToastView* toast) {
    book().dismissOwner = toast;
}

void Toasts::forget(ToastView* toast) {
    ToastBook& b = book();
    // Only a toast's own registration goes with it: a toast superseded before it started must not
    // take the newer toast's dismiss operation along.
    if (b.dismissOwner == toast)
        b.dismissOwner = nullptr;
    if (b.current == toast)
        b.current = nullptr;
}

// ---- SnackBarView

SnackBarView::SnackBarView(QWidget* root, SnackBarArgs args, const Theme& theme)
    : OverlayFloating(root)
    , m_message(args.message)
    , m_background(args.background.value_or(kSnackBarGrey)) {
    setObjectName(QStringLiteral("snackBar"));
    setAttribute(Qt::WA_NoSystemBackground);
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(16, 8, 8, 8);
    row->setSpacing(8);
    auto* label = makeTextLabel(args.message, 14, 400, QColor(Qt::white), this);
    label->setObjectName(QStringLiteral("snackBarMessage"));
    label->setWordWrap(true);
    row->addWidget(label, 1);
    if (!args.actionText.isEmpty()) {
        auto* action = new QPushButton(args.actionText, this);
        action->setObjectName(QStringLiteral("snackBarAction"));
        ButtonStyle s;
        s.background = QColor(0, 0, 0, 0);
        s.foreground = theme.isDark() ? theme.primary : theme.primaryContainer;
        s.minimumSize = QSize(48, 36);
        s.fontWeight = 500;
        s.apply(action);
        m_action = action;
        auto onAction = std::move(args.onAction);
        connect(action, &QPushButton::clicked, this, [this, onAction] {
            // Hidden first, so the bar is gone from view before the callback runs. Deletion waits
            // for the event loop, which keeps the button and this lambda with its captured
            // callback alive until the click is handled.
            hide();
            deleteLater();
            if (onAction)
                onAction();
        });
        row->addWidget(action, 0, Qt::AlignVCenter);
    }
    setMinimumHeight(48);
    m_timer.setSingleShot(true);
    connect(&m_timer, &QTimer::timeout, this, [this] {
        hide();
        deleteLater();
    });
    // The time counts from construction, not from show().
    m_timer.start(args.duration);
}

void SnackBarView::place(const QRect& area) {
    const int w = std::max(0, area.width() - 32);
    // Long messages wrap and make the bar taller; 48 is the least. QRect::bottom() is one less
    // than top plus height, hence the + 1 below: in an area from 0 to 600 high, a 48 high bar
    // starts at 536 and ends 16 above the edge.
    const int h = std::max(minimumHeight(), layout()->totalHeightForWidth(w));
    setGeometry(area.left() + 16, area.bottom() + 1 - 16 - h, w, h);
}

void SnackBarView::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(m_background);
    painter.drawRoundedRect(QRectF(rect()), 8, 8);
}

void SnackBarView::present(OverlayHost* host, SnackBarArgs args) {
    QPointer<SnackBarView>& current = currentSnackBar();
    if (current) {
        // Hidden at once, since deleteLater alone would leave the old bar visible until control
        // returns to the event loop.
        current->hide();
        current->deleteLater();
        current = nullptr;
    }
    if (!host || !host->root())
        return;
    auto* bar = new SnackBarView(host->root(), std::move(args), host->theme());
    current = bar;
    host->addFloating(bar);
    bar->show();
}

} // namespace tarnix
