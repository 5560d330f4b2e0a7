#include "ui/app_scroll_behavior.h"

#include <QAbstractItemView>
#include <QAbstractScrollArea>
#include <QPlainTextEdit>
#include <QScroller>
#include <QTextEdit>

namespace tarnix {
namespace {

void enable(QAbstractScrollArea* area) {
    // Text editors keep the mouse for selecting text.
    if (qobject_cast<QTextEdit*>(area) || qobject_cast<QPlainTextEdit*>(area))
        return;
    QWidget* viewport = area->viewport();
    if (!viewport || viewport->property("tarnixDragScroll").toBool())
        return;
    viewport->setProperty("tarnixDragScroll", true);
    // One gesture per widget: the mouse one. A touch that no widget takes arrives as mouse events,
    // so the finger drags the same way.
    QScroller::grabGesture(viewport, QScroller::LeftMouseButtonGesture);
    if (auto* view = qobject_cast<QAbstractItemView*>(area)) {
        // Pixel steps follow the finger; item steps would jump.
        view->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
        view->setHorizontalScrollMode(QAbstractItemView::ScrollPerPixel);
    }
}

} // namespace

void AppScrollBehavior::apply(QWidget* widget) {
    if (!widget)
        return;
    if (auto* area = qobject_cast<QAbstractScrollArea*>(widget))
        enable(area);
    for (QAbstractScrollArea* area : widget->findChildren<QAbstractScrollArea*>())
        enable(area);
}

} // namespace tarnix
