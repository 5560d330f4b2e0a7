#pragma once
// Texts and icons a widget paints itself, with no label or icon view behind them: each paint notes
// where it put them and in which colour, so what reads the drawn window (the legibility check, an
// accessibility walk) finds them as it finds a label. The notes are those of the last paint.
#include "ui/icon_font.h"

#include <QColor>
#include <QList>
#include <QPainter>
#include <QRect>
#include <QString>

namespace tarnix::ui {

class PaintedMarks {
public:
    enum class Kind { text, icon };
    struct Mark {
        Kind kind = Kind::text;
        QRect rect;   // in the widget's coordinates
        QString text; // the text as drawn (elided as shown); an icon's name
        QColor ink;   // the colour it was drawn in
    };

    // A widget that shows the dimmed look of a control that cannot be used now, while it still
    // answers a tap (with a hint why), carries this property as true: what reads the window takes
    // it as disabled.
    static constexpr char kDimmedProperty[] = "tarnixDimmed";

    virtual ~PaintedMarks() = default;
    const QList<Mark>& paintedMarks() const { return m_marks; }

protected:
    // Called at the start of each paint.
    void clearMarks() { m_marks.clear(); }
    void markText(const QRectF& drawn, const QString& text, const QColor& ink) {
        m_marks.append({Kind::text, drawn.toAlignedRect(), text, ink});
    }
    // Draws the icon and notes its box.
    void paintMarkedIcon(QPainter& p, const QRectF& box, Icon icon, const QColor& color,
                         Qt::LayoutDirection direction = Qt::LeftToRight) {
        IconFont::paint(p, box, icon, color, direction);
        m_marks.append({Kind::icon, p.transform().mapRect(box).toAlignedRect(),
                        QStringLiteral("icon %1").arg(int(icon)), color});
    }
    // Draws a text in the painter's pen and font and notes where its glyphs went.
    void drawMarkedText(QPainter& p, const QRectF& box, int flags, const QString& text) {
        QRectF drawn;
        p.drawText(box, flags, text, &drawn);
        if (!text.isEmpty())
            markText(p.transform().mapRect(drawn), text, p.pen().color());
    }

private:
    QList<Mark> m_marks;
};

} // namespace tarnix::ui
