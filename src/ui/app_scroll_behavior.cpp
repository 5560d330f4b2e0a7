#include "ui/app_scroll_behavior.h"

#include <QAbstractItemView>
#include <QAbstractScrollArea>
#include <QAbstractSlider>
#include <QAbstractSpinBox>
#include <QApplication>
#include <QComboBox>
#include <QMouseEvent>
#include <QPlainTextEdit>
#include <QPointer>
#include <QScrollBar>
#include <QTextEdit>
#include <QWheelEvent>
#include <cstdlib>

namespace tarnix {
namespace {

constexpr const char* kDragScroll = "tarnixDragScroll";
constexpr const char* kHorizontalDrags = "tarnixKeepsHorizontalDrags";
constexpr const char* kWheelScrolls = "tarnixWheelScrolls";

// The one instance of an event filter over the whole application, installed on first use.
template <typename F> F& applicationFilter() {
    static auto* filter = [] {
        auto* f = new F(QCoreApplication::instance());
        QCoreApplication::instance()->installEventFilter(f);
        return f;
    }();
    return *filter;
}

// The select, slider or number box the widget belongs to (itself or an ancestor below the area).
QWidget* valueControlOf(QWidget* w) {
    for (; w && !w->isWindow(); w = w->parentWidget()) {
        if (qobject_cast<QComboBox*>(w) || qobject_cast<QAbstractSlider*>(w) ||
            qobject_cast<QAbstractSpinBox*>(w))
            return w;
        if (qobject_cast<QAbstractScrollArea*>(w))
            return nullptr;
    }
    return nullptr;
}

// The nearest scroll area around the widget that keeps the wheel for scrolling.
QAbstractScrollArea* wheelAreaFor(QWidget* w) {
    for (QWidget* child = w; child && !child->isWindow(); child = child->parentWidget()) {
        auto* area = qobject_cast<QAbstractScrollArea*>(child->parentWidget());
        if (area && area->viewport() == child)
            return area->property(kWheelScrolls).toBool() ? area : nullptr;
    }
    return nullptr;
}

// One filter for the whole application: the controls are made and remade long after the area.
class WheelFilter : public QObject {
public:
    static WheelFilter& instance() { return applicationFilter<WheelFilter>(); }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() != QEvent::Wheel && event->type() != QEvent::Polish)
            return false;
        auto* widget = qobject_cast<QWidget*>(watched);
        QWidget* control = widget ? valueControlOf(widget) : nullptr;
        if (!control || !wheelAreaFor(control))
            return false;
        if (event->type() == QEvent::Polish) {
            // A real wheel turn gives the focus to a wheel-focus control before the control sees
            // the turn; a click or the keyboard still do.
            if (control == widget && control->focusPolicy() == Qt::WheelFocus)
                control->setFocusPolicy(Qt::StrongFocus);
            return false;
        }
        if (control->hasFocus())
            return false;
        QAbstractScrollArea* area = wheelAreaFor(control);
        auto* wheel = static_cast<QWheelEvent*>(event);
        QWidget* viewport = area->viewport();
        const QPointF at = viewport->mapFromGlobal(wheel->globalPosition());
        QWheelEvent forwarded(at, wheel->globalPosition(), wheel->pixelDelta(), wheel->angleDelta(),
                              wheel->buttons(), wheel->modifiers(), wheel->phase(), wheel->inverted(),
                              wheel->source());
        QCoreApplication::sendEvent(viewport, &forwarded);
        return true;
    }

private:
    template <typename F> friend F& applicationFilter();
    using QObject::QObject;
};

// One filter for the whole application: a drag may start on any child of a scroll area's viewport,
// and those children receive the mouse events first.
class DragScrollFilter : public QObject {
public:
    static DragScrollFilter& instance() { return applicationFilter<DragScrollFilter>(); }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (m_sending)
            return false;
        switch (event->type()) {
        case QEvent::MouseButtonPress:
            return onPress(watched, static_cast<QMouseEvent*>(event));
        case QEvent::MouseMove:
            return onMove(static_cast<QMouseEvent*>(event));
        case QEvent::MouseButtonRelease:
            return onRelease(static_cast<QMouseEvent*>(event));
        default:
            return false;
        }
    }

private:
    template <typename F> friend F& applicationFilter();
    using QObject::QObject;

    static QAbstractScrollArea* areaFor(QWidget* w) {
        for (QWidget* child = w; child; child = child->parentWidget()) {
            auto* parent = child->parentWidget();
            auto* area = qobject_cast<QAbstractScrollArea*>(parent);
            if (area && area->viewport() == child && area->property(kDragScroll).toBool())
                return area;
            if (child->isWindow())
                break;
        }
        return nullptr;
    }

    bool onPress(QObject* watched, QMouseEvent* event) {
        auto* widget = qobject_cast<QWidget*>(watched);
        if (!widget || event->button() != Qt::LeftButton)
            return false;
        // Each event passes the filter once per object on its way up; the first is the target.
        if (m_area && m_pressed && m_pressTime == event->timestamp())
            return false;
        reset();
        m_area = areaFor(widget);
        if (!m_area)
            return false;
        m_pressed = widget;
        m_swipes = false;
        for (QWidget* w = widget; w && w != m_area; w = w->parentWidget())
            m_swipes = m_swipes || w->property(kHorizontalDrags).toBool();
        m_pressTime = event->timestamp();
        m_start = event->globalPosition().toPoint();
        m_startH = m_area->horizontalScrollBar()->value();
        m_startV = m_area->verticalScrollBar()->value();
        return false;
    }

    bool onMove(QMouseEvent* event) {
        if (!m_area || !(event->buttons() & Qt::LeftButton))
            return false;
        const QPoint delta = event->globalPosition().toPoint() - m_start;
        if (!m_dragging) {
            if (delta.manhattanLength() < QApplication::startDragDistance())
                return false;
            if (m_swipes && std::abs(delta.x()) > std::abs(delta.y())) {
                reset();
                return false;
            }
            m_dragging = true;
            cancelPress(event);
        }
        const int dx = m_area->isRightToLeft() ? -delta.x() : delta.x();
        m_area->horizontalScrollBar()->setValue(m_startH - dx);
        m_area->verticalScrollBar()->setValue(m_startV - delta.y());
        return true;
    }

    bool onRelease(QMouseEvent* event) {
        if (!m_area || event->button() != Qt::LeftButton)
            return false;
        const bool dragged = m_dragging;
        reset();
        return dragged;
    }

    // The control under the press lets go without a click: its release lands far outside it.
    void cancelPress(QMouseEvent* event) {
        if (!m_pressed)
            return;
        const QPointF outside(-100000, -100000);
        QMouseEvent release(QEvent::MouseButtonRelease, outside, m_pressed->mapToGlobal(outside),
                            Qt::LeftButton, Qt::NoButton, event->modifiers());
        m_sending = true;
        QCoreApplication::sendEvent(m_pressed, &release);
        m_sending = false;
    }

    void reset() {
        m_area = nullptr;
        m_pressed = nullptr;
        m_dragging = false;
    }

    QPointer<QAbstractScrollArea> m_area;
    QPointer<QWidget> m_pressed;
    quint64 m_pressTime = 0;
    QPoint m_start;
    int m_startH = 0;
    int m_startV = 0;
    bool m_dragging = false;
    bool m_swipes = false;
    bool m_sending = false;
};

void enable(QAbstractScrollArea* area) {
    // Text editors keep the mouse for selecting text.
    if (qobject_cast<QTextEdit*>(area) || qobject_cast<QPlainTextEdit*>(area))
        return;
    if (area->property(kDragScroll).toBool())
        return;
    area->setProperty(kDragScroll, true);
    DragScrollFilter::instance();
    AppScrollBehavior::keepWheelForScrolling(area);
    if (auto* view = qobject_cast<QAbstractItemView*>(area)) {
        // Pixel steps follow the pointer; item steps would jump.
        view->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
        view->setHorizontalScrollMode(QAbstractItemView::ScrollPerPixel);
    }
}

} // namespace

void AppScrollBehavior::keepWheelForScrolling(QAbstractScrollArea* area) {
    if (!area)
        return;
    area->setProperty(kWheelScrolls, true);
    WheelFilter::instance();
    // Controls polished before this point follow the rule as well.
    for (QWidget* control : area->findChildren<QWidget*>())
        if (valueControlOf(control) == control && control->focusPolicy() == Qt::WheelFocus)
            control->setFocusPolicy(Qt::StrongFocus);
}

void AppScrollBehavior::keepHorizontalDrags(QWidget* control) {
    if (control)
        control->setProperty(kHorizontalDrags, true);
}

void AppScrollBehavior::apply(QWidget* widget) {
    if (!widget)
        return;
    if (auto* area = qobject_cast<QAbstractScrollArea*>(widget))
        enable(area);
    for (QAbstractScrollArea* area : widget->findChildren<QAbstractScrollArea*>())
        enable(area);
}

} // namespace tarnix
