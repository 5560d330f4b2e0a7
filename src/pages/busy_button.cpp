/*
 * Keeps the label apart from the text on screen, so it can be blanked while busy and put back
 * later. setBusy starts a timer that advances the angle and asks for a repaint; paintEvent draws
 * the normal button and then the arc.
 */
#include "pages/busy_button.h"

#include <QPainter>
#include <QTimer>

namespace tarnix {

BusyButton::BusyButton(const QString& text, QWidget* parent)
    : QPushButton(text, parent)
    , m_label(text)
    , m_turn(new QTimer(this)) {
    m_turn->setInterval(60);
    connect(m_turn, &QTimer::timeout, this, [this] {
        m_angle = (m_angle + 30) % 360;
        update();
    });
}

void BusyButton::setLabel(const QString& text) {
    m_label = text;
    // While busy the new label is only stored; setBusy(false) shows it.
    if (!m_busy)
        setText(text);
}

void BusyButton::setBusy(bool busy) {
    if (busy == m_busy)
        return;
    m_busy = busy;
    setEnabled(!busy);
    // The label stays as the accessible name; the arc takes its place on screen.
    setText(busy ? QString() : m_label);
    setAccessibleName(m_label);
    if (busy)
        m_turn->start();
    else
        m_turn->stop();
    update();
}

void BusyButton::paintEvent(QPaintEvent* event) {
    clearMarks();
    QPushButton::paintEvent(event);
    QPainter p(this);
    // The style's button, whose label is read as any button's.
    markSurface(p, rect());
    if (!m_busy)
        return;
    p.setRenderHint(QPainter::Antialiasing);
    const int d = 16;
    const QRectF box((width() - d) / 2.0, (height() - d) / 2.0, d, d);
    QPen pen(palette().color(QPalette::ButtonText), 2);
    pen.setCapStyle(Qt::RoundCap);
    p.setPen(pen);
    // Qt counts in sixteenths of a degree, counter-clockwise, so the minus turns the arc
    // clockwise. Steps of 30 degrees every 60 ms make a turn in 720 ms.
    p.drawArc(box, -m_angle * 16, 270 * 16);
    markIcon(p, box, QStringLiteral("progress arc"), pen.color());
}

} // namespace tarnix
