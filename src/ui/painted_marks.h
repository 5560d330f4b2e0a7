#pragma once
// Texts and icons a widget paints itself, with no label or icon view behind them: each paint notes
// where it put them and in which colour, so what reads the drawn window (the legibility check, an
// accessibility walk) finds them as it finds a label. The notes are those of the last paint. A widget
// that paints notes everything it draws: its texts and icons, the outlines and tracks of a control,
// and the surfaces (cards, panels, shadows) that carry nothing to read.
#include "ui/elided_text.h"
#include "ui/icon_font.h"

#include <QColor>
#include <QFont>
#include <QFontMetricsF>
#include <QList>
#include <QPainter>
#include <QRect>
#include <QString>
#include <cmath>
#include <optional>

namespace tarnix::ui {

class PaintedMarks {
public:
    enum class Kind {
        text,
        icon,
        // The edge or track that shows where a control is and what state it is in.
        outline,
        // A card, panel, bar background or shadow: nothing to read on its own.
        surface,
    };
    struct Mark {
        Kind kind = Kind::text;
        QRect rect;   // in the widget's coordinates
        QString text; // the text as drawn (elided as shown); an icon's name
        QColor ink;   // the colour it was drawn in
        // A text: its font and the paragraph direction it was set in; when it was cut to its box,
        // the whole text, the width that needs and the box it was cut to.
        QFont font;
        QString whole;
        int wholeWidth = 0;
        QRect box;
        // An icon: which one, and for which reading direction it was drawn; a text: the direction.
        std::optional<Icon> icon;
        Qt::LayoutDirection direction = Qt::LeftToRight;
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
        m_marks.append(mark(Kind::text, drawn, text, ink));
    }
    // Draws the icon and notes its box.
    void paintMarkedIcon(QPainter& p, const QRectF& box, Icon icon, const QColor& color,
                         Qt::LayoutDirection direction = Qt::LeftToRight) {
        IconFont::paint(p, box, icon, color, direction);
        Mark noted =
            mark(Kind::icon, p.transform().mapRect(box), QStringLiteral("icon %1").arg(int(icon)), color);
        noted.icon = icon;
        noted.direction = direction;
        m_marks.append(noted);
    }
    // Notes a painted glyph that is no icon of the table (an arc, a bar, a lit signal bar).
    void markIcon(QPainter& p, const QRectF& box, const QString& name, const QColor& color) {
        m_marks.append(mark(Kind::icon, p.transform().mapRect(box), name, color));
    }
    void markOutline(QPainter& p, const QRectF& box, const QString& name, const QColor& color) {
        m_marks.append(mark(Kind::outline, p.transform().mapRect(box), name, color));
    }
    void markSurface(QPainter& p, const QRectF& box) {
        m_marks.append(mark(Kind::surface, p.transform().mapRect(box), QStringLiteral("surface"), {}));
    }
    // Draws a text in the painter's pen and font and notes where its glyphs went.
    void drawMarkedText(QPainter& p, const QRectF& box, int flags, const QString& text) {
        QRectF drawn;
        p.drawText(box, flags, text, &drawn);
        if (text.isEmpty())
            return;
        markText(p.transform().mapRect(drawn), text, p.pen().color());
        m_marks.last().font = p.font();
        m_marks.last().direction = p.layoutDirection();
    }
    // Draws one line of text cut with an ellipsis to the box's width (in the text's own direction)
    // and notes the whole text beside what shows.
    void drawElidedMarkedText(QPainter& p, const QRectF& box, int flags, const QString& whole,
                              Qt::TextElideMode mode = Qt::ElideRight) {
        const QFontMetricsF metrics(p.font());
        const QString shown = elidedInOwnDirection(whole, metrics, box.width(), mode);
        drawMarkedText(p, box, flags, shown);
        if (shown.isEmpty() || m_marks.isEmpty())
            return;
        Mark& mark = m_marks.last();
        mark.whole = whole;
        mark.wholeWidth = int(std::ceil(metrics.horizontalAdvance(whole)));
        mark.box = p.transform().mapRect(box).toAlignedRect();
    }

private:
    static Mark mark(Kind kind, const QRectF& rect, const QString& text, const QColor& ink) {
        Mark m;
        m.kind = kind;
        m.rect = rect.toAlignedRect();
        m.text = text;
        m.ink = ink;
        return m;
    }

    QList<Mark> m_marks;
};

} // namespace tarnix::ui
