/*
 * A widget that keeps an icon, a side length and an optional colour, and has IconFont paint them;
 * setters given the value already held return without a repaint.
 */
#include "ui/icon_view.h"

#include "ui/icon_font.h"

#include <QPainter>

namespace tarnix::ui {

IconView::IconView(Icon icon, int size, QWidget* parent)
    : QWidget(parent)
    , m_icon(icon)
    , m_size(size) {
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

void IconView::setIcon(Icon icon) {
    if (icon == m_icon)
        return;
    m_icon = icon;
    update();
}

void IconView::setColor(const QColor& color) {
    if (color == m_color)
        return;
    m_color = color;
    update();
}

void IconView::setIconSize(int size) {
    if (size == m_size)
        return;
    m_size = size;
    // Layouts cache the size hint, and under the Fixed policy it is the widget's size.
    updateGeometry();
    update();
}

QSize IconView::sizeHint() const {
    return QSize(m_size, m_size);
}

void IconView::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    IconFont::paint(painter, QRectF(rect()), m_icon, color(), layoutDirection());
}

} // namespace tarnix::ui
