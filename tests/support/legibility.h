#pragma once
// Judges a window as it is drawn: every visible text (labels, buttons, text fields, drop-downs, tabs,
// the rows of an open popup, texts a widget paints itself), placeholders included, must stand out
// 4.5:1 from what is behind it, every icon and glyph picture and every control's outline 3:1; no text
// may be cut off, sideways or from above or below, by its widget, a parent or the window's edge, nor
// cut with an ellipsis while its widget has the room (or its parent could give it) for more, and an
// ellipsis stands at the end its text reads towards; nothing drawn comes nearer than the window's
// margin to its left and right edges; no two texts may be drawn over each other; a glyph that points
// the way of reading is mirrored right to left (and only then); a button's icon stays beside its
// label; a placeholder stands where the field's value will; an enabled control is not drawn weaker
// than it is drawn disabled; and a widget of the program that paints says what it painted (one that paints
// and notes nothing would never be judged). Scrolling lists are scrolled through, so what lies below the fold
// is judged too. The colours are read from the picture, not from the code that chose them, so a colour set
// once and never updated shows up as well as a wrong one: the ink is the drawn colour nearest to the one the
// widget paints the text in, so a stronger neighbour inside the text's box (a border, a disc) never stands in
// for it.
#include "support/artifacts.h"
#include "ui/icon_font.h"
#include "ui/icon_view.h"
#include "ui/painted_marks.h"

#include <QAbstractAnimation>
#include <QAbstractButton>
#include <QAbstractItemView>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QHash>
#include <QImage>
#include <QLabel>
#include <QLayout>
#include <QLineEdit>
#include <QListView>
#include <QPainter>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QRadioButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QSet>
#include <QStyle>
#include <QStyleOptionButton>
#include <QStyleOptionComboBox>
#include <QStyleOptionFrame>
#include <QStyleOptionTab>
#include <QTabBar>
#include <QTest>
#include <QTextBlock>
#include <QTextDocument>
#include <QTextEdit>
#include <QTextLayout>
#include <QWidget>
#include <algorithm>
#include <cctype>
#include <cmath>
#include <memory>
#include <optional>
#include <typeinfo>

namespace tarnix::testkit {

inline double relativeLuminance(QRgb c) {
    const auto channel = [](int v) {
        const double s = v / 255.0;
        return s <= 0.04045 ? s / 12.92 : std::pow((s + 0.055) / 1.055, 2.4);
    };
    return 0.2126 * channel(qRed(c)) + 0.7152 * channel(qGreen(c)) + 0.0722 * channel(qBlue(c));
}

inline double contrastRatio(QRgb a, QRgb b) {
    const double la = relativeLuminance(a);
    const double lb = relativeLuminance(b);
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

struct InkReading {
    QRgb background = 0;
    QRgb ink = 0;
    double ratio = 1.0;
};

// The colour counted most often.
inline QRgb mostFrequent(const QHash<QRgb, int>& counts) {
    QRgb best = 0;
    int most = -1;
    for (auto it = counts.cbegin(); it != counts.cend(); ++it)
        if (it.value() > most) {
            most = it.value();
            best = it.key();
        }
    return best;
}

// The most frequent colour of the area.
inline QRgb mostFrequentColour(const QImage& image, const QRect& area) {
    const QRect a = area.intersected(image.rect());
    if (a.isEmpty())
        return 0;
    QHash<QRgb, int> counts;
    for (int y = a.top(); y <= a.bottom(); ++y)
        for (int x = a.left(); x <= a.right(); ++x)
            ++counts[image.pixel(x, y) | 0xFF000000u];
    return mostFrequent(counts);
}

// A colour with alpha as it shows over what lies behind.
inline QRgb shownOver(const QColor& colour, QRgb behind) {
    const double a = colour.alphaF();
    const auto mix = [a](int top, int bottom) { return int(std::lround(top * a + bottom * (1.0 - a))); };
    return qRgb(mix(colour.red(), qRed(behind)), mix(colour.green(), qGreen(behind)),
                mix(colour.blue(), qBlue(behind)));
}

inline int colourDistance(QRgb a, QRgb b) {
    const int dr = qRed(a) - qRed(b), dg = qGreen(a) - qGreen(b), db = qBlue(a) - qBlue(b);
    return dr * dr + dg * dg + db * db;
}

// What lies behind is the most frequent colour of a text's box (a text never covers most of it), or
// for an icon the most frequent one other than the icon's own (a filled icon covers most of its box).
// The ink is the drawn colour nearest to the colour the widget paints in, as that colour shows over
// the background: the core of the text's own strokes, never a stronger neighbour (a border, a disc).
// A text painted in the colour behind it reads as that colour, however strong a border next to it is.
inline InkReading readInk(const QImage& image, const QRect& area, const QColor& paintedIn,
                          bool icon = false) {
    InkReading r;
    const QRect a = area.intersected(image.rect());
    if (a.isEmpty())
        return r;
    QHash<QRgb, int> counts;
    for (int y = a.top(); y <= a.bottom(); ++y)
        for (int x = a.left(); x <= a.right(); ++x)
            ++counts[image.pixel(x, y) | 0xFF000000u];
    r.background = mostFrequentColour(image, a);
    if (icon) {
        // Behind an icon: the most frequent colour that is not the icon's own (a filled icon covers
        // most of its box); an icon in the colour behind it leaves nothing else there.
        constexpr int kSameColour = 3 * 6 * 6;
        const QRgb own = shownOver(paintedIn, r.background);
        int most = -1;
        for (auto it = counts.cbegin(); it != counts.cend(); ++it)
            if (colourDistance(it.key(), own) > kSameColour && it.value() > most) {
                most = it.value();
                r.background = it.key();
            }
    }
    const QRgb wanted = shownOver(paintedIn, r.background);
    r.ink = r.background;
    int nearest = colourDistance(r.background, wanted);
    for (auto it = counts.cbegin(); it != counts.cend(); ++it)
        if (colourDistance(it.key(), wanted) < nearest) {
            nearest = colourDistance(it.key(), wanted);
            r.ink = it.key();
        }
    r.ratio = contrastRatio(r.ink, r.background);
    return r;
}

struct LegibilityOptions {
    double textRatio = 4.5;
    // A placeholder is read as a text is, before the value takes its place.
    double placeholderRatio = 4.5;
    double iconRatio = 3.0;
    // The edge or track of a control (a check box, a switch, a field's box) against what is around it.
    double outlineRatio = 3.0;
    // What stays free beside the window's left and right edges: the narrowest side margin of the
    // design is a card's 8, and nothing drawn comes nearer.
    int edgeRoom = 8;
};

namespace detail {
// The style options of widgets that fill them in protected members.
struct ComboAccess : QComboBox {
    using QComboBox::initStyleOption;
};
struct LineEditAccess : QLineEdit {
    using QLineEdit::initStyleOption;
};
struct TabBarAccess : QTabBar {
    using QTabBar::initStyleOption;
};
} // namespace detail

class LegibilityCheck {
public:
    // Looks at the widgets under scope (the window itself when none) as drawn in window.
    LegibilityCheck(QWidget* window, QWidget* scope = nullptr, LegibilityOptions options = {})
        : m_window(window)
        , m_scope(scope ? scope : window)
        , m_options(options) {}

    // One line per fault; empty when the window reads well. The picture goes to the artifact folder
    // as <name>.png when a name is given, each further view scrolled to as <name>_below<N>.png, each
    // open popup as <name>_popup<N>.png.
    QStringList problems(const QString& name = {}) {
        m_problems.clear();
        m_readings.clear();
        m_placed.clear();
        m_judged.clear();
        m_texts = m_icons = 0;
        if (!settle())
            m_problems << QStringLiteral("an animation was still running after 3 s");
        QList<QWidget*> widgets = m_scope->findChildren<QWidget*>();
        widgets.prepend(m_scope);
        judgeView(widgets);
        save(name);
        judgePopups(name);
        judgeBelowTheFold(name);
        judgeOverlaps();
        saveReadings(name);
        return m_problems;
    }

    // Each judged text and icon with its ink and background colour, in the order of the widgets.
    QStringList readings() const { return m_readings; }
    int textsJudged() const { return m_texts; }
    int iconsJudged() const { return m_icons; }

private:
    // Slides and fades end before the picture is taken; endless ones (a pulse) go on meanwhile.
    bool settle() {
        QTest::qWait(50); // posted layouts and polishes of widgets made just now
        const bool settled = QTest::qWaitFor(
            [this] {
                for (const QAbstractAnimation* a : m_window->findChildren<QAbstractAnimation*>())
                    if (a->state() == QAbstractAnimation::Running && a->loopCount() != -1)
                        return false;
                return true;
            },
            3000);
        grabWindow();
        return settled;
    }

    void grabWindow() {
        m_image = m_window->grab().toImage().convertToFormat(QImage::Format_RGB32);
        if (m_image.devicePixelRatio() != 1.0)
            m_image = m_image.scaled(m_window->size());
    }

    // Judges what of these is shown now and was not judged yet. True when anything was.
    bool judgeView(const QList<QWidget*>& widgets) {
        bool any = false;
        for (QWidget* w : widgets) {
            // A popup is a window of its own, judged on its own picture.
            if (w->window() != m_window->window() || m_judged.contains(w) || !shown(w))
                continue;
            m_judged.insert(w);
            // A widget made later at the address of one let go is judged too.
            QObject::connect(w, &QObject::destroyed, m_guard.get(), [this, w] { m_judged.remove(w); });
            any = true;
            // Painted texts and icons first: a button that paints its own label is judged by it.
            if (const auto* painted = dynamic_cast<const ui::PaintedMarks*>(w))
                judgePainted(w, *painted);
            else if (auto* label = qobject_cast<QLabel*>(w))
                judgeLabel(label);
            else if (auto* button = qobject_cast<QAbstractButton*>(w))
                judgeButton(button);
            else if (auto* icon = qobject_cast<ui::IconView*>(w))
                judgeIcon(icon);
            else if (auto* field = qobject_cast<QLineEdit*>(w))
                judgeLineEdit(field);
            else if (auto* select = qobject_cast<QComboBox*>(w))
                judgeComboBox(select);
            else if (auto* tabs = qobject_cast<QTabBar*>(w))
                judgeTabBar(tabs);
            else if (auto* plain = qobject_cast<QPlainTextEdit*>(w))
                judgeTextArea(plain, plain->document(), plain->placeholderText());
            else if (auto* rich = qobject_cast<QTextEdit*>(w))
                judgeTextArea(rich, rich->document(), rich->placeholderText());
            else if (auto* view = qobject_cast<QAbstractItemView*>(w))
                judgeItemView(view);
            judgeOwnPaint(w);
            judgeEnabledLook(w);
        }
        return any;
    }

    // ---- what a widget of the program paints itself

    // Qt's own classes lie in the global namespace and begin with Q; the program's (and a test's)
    // lie in a namespace of their own. (Itanium names: a global class is its length and its name.)
    static bool isQtClass(const QWidget* w) {
        const char* name = typeid(*w).name();
        int i = 0;
        while (std::isdigit(static_cast<unsigned char>(name[i])))
            ++i;
        return i > 0 && name[i] == 'Q';
    }

    // What the style or the widget's Qt class draws, judged by the widget's kind.
    static bool judgedByKind(const QWidget* w) {
        return qobject_cast<const QLabel*>(w) || qobject_cast<const QLineEdit*>(w) ||
               qobject_cast<const QComboBox*>(w) || qobject_cast<const QTabBar*>(w) ||
               qobject_cast<const QAbstractScrollArea*>(w) || qobject_cast<const QScrollBar*>(w) ||
               qobject_cast<const ui::IconView*>(w);
    }

    // Whether the widget's own paint, without its background and children, draws anything.
    static bool paintsItself(QWidget* w) {
        QImage canvas(w->size(), QImage::Format_ARGB32_Premultiplied);
        canvas.fill(Qt::transparent);
        const bool noBackground = w->testAttribute(Qt::WA_NoSystemBackground);
        w->setAttribute(Qt::WA_NoSystemBackground, true);
        w->render(&canvas, QPoint(), QRegion(), QWidget::RenderFlags());
        w->setAttribute(Qt::WA_NoSystemBackground, noBackground);
        for (int y = 0; y < canvas.height(); ++y) {
            const auto* line = reinterpret_cast<const QRgb*>(canvas.constScanLine(y));
            for (int x = 0; x < canvas.width(); ++x)
                if (qAlpha(line[x]) > 0)
                    return true;
        }
        return false;
    }

    // A widget of the program that paints notes what it painted (ui::PaintedMarks): one that paints
    // and notes nothing is never judged at all.
    void judgeOwnPaint(QWidget* w) {
        if (isQtClass(w) || judgedByKind(w))
            return;
        if (const auto* painted = dynamic_cast<const ui::PaintedMarks*>(w);
            painted && !painted->paintedMarks().isEmpty())
            return;
        if (paintsItself(w))
            m_problems
                << QStringLiteral("%1 paints but notes none of what it paints: not judged").arg(nameOf(w));
    }

    // ---- an enabled control drawn as a disabled one

    // Buttons, fields and drop-downs; a row that holds labels of its own is a row, not a control.
    static bool isControl(const QWidget* w) {
        if (qobject_cast<const QLineEdit*>(w) || qobject_cast<const QComboBox*>(w))
            return true;
        return qobject_cast<const QAbstractButton*>(w) && w->findChildren<QLabel*>().isEmpty();
    }

    // How strongly a control stands out: its own main colour against what is around it, and its
    // label or icon against that main colour (what the 3 % of its pixels that stand out most reach).
    static double lookStrength(const QImage& picture, const QRect& inner) {
        QHash<QRgb, int> around, inside;
        for (int y = 0; y < picture.height(); ++y)
            for (int x = 0; x < picture.width(); ++x)
                ++(inner.contains(x, y) ? inside : around)[picture.pixel(x, y) | 0xFF000000u];
        const QRgb own = mostFrequent(inside);
        int pixels = 0;
        QList<std::pair<double, int>> standing; // contrast to the main colour, pixels
        for (auto it = inside.cbegin(); it != inside.cend(); ++it) {
            pixels += it.value();
            standing.append({contrastRatio(it.key(), own), it.value()});
        }
        std::sort(standing.begin(), standing.end(),
                  [](const auto& a, const auto& b) { return a.first > b.first; });
        double ink = 1.0;
        for (int seen = 0; const auto& [ratio, n] : standing) {
            seen += n;
            ink = ratio;
            if (seen * 100 >= pixels * 3)
                break;
        }
        return contrastRatio(own, around.isEmpty() ? own : mostFrequent(around)) + ink;
    }

    // The control drawn disabled for a moment, beside its picture as it is: enabled, it stands out
    // more. (A drop-down with its list open is drawn pressed; it is judged when closed.)
    void judgeEnabledLook(QWidget* w) {
        if (m_isPopup || !isControl(w) || !w->isEnabled())
            return;
        if (const auto* select = qobject_cast<const QComboBox*>(w); select && select->view()->isVisible())
            return;
        const QRect inner = visibleRect(w);
        if (inner.width() < 6 || inner.height() < 6 || inner != inWindow(w, w->rect()))
            return;
        const QRect around = inner.adjusted(-3, -3, 3, 3) & m_image.rect();
        const QImage enabled = m_image.copy(around);
        // Disabling a control that has the focus hands the focus on (and a list scrolls to where it
        // went): the focus is taken away first and given back after.
        QPointer<QWidget> focus = QApplication::focusWidget();
        const bool holdsFocus = focus && (focus == w || w->isAncestorOf(focus));
        if (holdsFocus)
            focus->clearFocus();
        w->setEnabled(false);
        QImage disabled = m_window->grab(around).toImage().convertToFormat(QImage::Format_RGB32);
        w->setEnabled(true);
        if (holdsFocus && focus)
            focus->setFocus(Qt::OtherFocusReason);
        if (disabled.size() != around.size())
            disabled = disabled.scaled(around.size());
        const QRect local = inner.translated(-around.topLeft());
        const double asShown = lookStrength(enabled, local);
        const double asDisabled = lookStrength(disabled, local);
        m_readings << QStringLiteral("%1: enabled look %2, disabled look %3")
                          .arg(nameOf(w))
                          .arg(asShown, 0, 'f', 2)
                          .arg(asDisabled, 0, 'f', 2);
        // Drawn weaker than its own disabled look, it is in the disabled colours. (A control with
        // one look for both states, or one whose icon alone dims, says nothing of this here.)
        if (enabled != disabled && asShown + 0.05 < asDisabled)
            m_problems << QStringLiteral("%1 is enabled but drawn weaker than disabled (%2 against %3)")
                              .arg(nameOf(w))
                              .arg(asShown, 0, 'f', 2)
                              .arg(asDisabled, 0, 'f', 2);
    }

    // ---- where marks stand

    // The box of what is drawn in the area: the pixels that stand out from its main colour.
    QRect inkedBox(const QRect& area, QRgb background) const {
        const QRect a = area & m_image.rect();
        QRect box;
        for (int y = a.top(); y <= a.bottom(); ++y)
            for (int x = a.left(); x <= a.right(); ++x)
                if (contrastRatio(m_image.pixel(x, y), background) >= 1.5)
                    box |= QRect(x, y, 1, 1);
        return box;
    }

    // Nothing drawn comes nearer the window's left and right edges than its margin. (A popup is a
    // small window of its own, with its own small margins.)
    void judgeEdgeRoom(const QWidget* w, const QRect& inWindowBox, const QString& what) {
        if (m_isPopup || inWindowBox.isEmpty())
            return;
        const int room = m_options.edgeRoom;
        const int fromLeft = inWindowBox.left(), fromRight = m_image.width() - 1 - inWindowBox.right();
        if (fromLeft < room || fromRight < room)
            m_problems << QStringLiteral("%1 \"%2\" stands %3 px from the window's edge, needs %4 px")
                              .arg(nameOf(w), what)
                              .arg(std::min(fromLeft, fromRight))
                              .arg(room);
    }

    // A glyph that points the way of reading is drawn mirrored right to left, and only there: the
    // picture is held against the glyph drawn each way on what lies behind it.
    void judgeMirroring(const QWidget* w, const QRect& local, ui::Icon icon, const QColor& ink,
                        const QString& what) {
        if (!ui::iconEntry(icon).mirrored)
            return;
        const QRect at = inWindow(w, local);
        if ((at & visibleRect(w)) != at || at.width() < 8 || at.height() < 8)
            return;
        const QRgb behind = readInk(m_image, at, ink, true).background;
        const auto drawn = [&](Qt::LayoutDirection direction) {
            QImage canvas(at.size(), QImage::Format_RGB32);
            canvas.fill(behind);
            QPainter p(&canvas);
            ui::IconFont::paint(p, QRectF(QPointF(0, 0), QSizeF(at.size())), icon, ink, direction);
            return canvas;
        };
        const QImage shown = m_image.copy(at);
        const QImage ltr = drawn(Qt::LeftToRight), rtl = drawn(Qt::RightToLeft);
        const auto apart = [](const QImage& a, const QImage& b) {
            double sum = 0;
            for (int y = 0; y < a.height(); ++y)
                for (int x = 0; x < a.width(); ++x)
                    sum += std::abs(relativeLuminance(a.pixel(x, y)) - relativeLuminance(b.pixel(x, y)));
            return sum;
        };
        const double between = apart(ltr, rtl);
        if (between < 2.0) // a glyph that looks the same both ways
            return;
        const bool mirrored = apart(shown, rtl) < apart(shown, ltr);
        // The way of reading is the window's, whatever direction one widget was given.
        const bool rightToLeft = w->window()->layoutDirection() == Qt::RightToLeft;
        if (mirrored != rightToLeft)
            m_problems << QStringLiteral("%1 %2 is drawn %3 in a %4 layout")
                              .arg(nameOf(w), what,
                                   mirrored ? QStringLiteral("mirrored") : QStringLiteral("unmirrored"),
                                   rightToLeft ? QStringLiteral("right-to-left")
                                               : QStringLiteral("left-to-right"));
    }

    // ---- cut texts

    // Without the invisible marks that steer direction and joining.
    static QString visibleText(const QString& text) {
        QString out;
        for (const QChar c : text)
            if (c.category() != QChar::Other_Format)
                out += c;
        return out;
    }

    // The room the parent leaves free beside the widget in its row, within the widget's largest size.
    int roomBeside(const QWidget* w) const {
        const QWidget* parent = w->parentWidget();
        if (!parent || w == m_window)
            return 0;
        const QRect mine = w->geometry();
        int left = parent->contentsRect().left(), right = parent->contentsRect().right();
        for (const QWidget* s : parent->findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) {
            if (s == w || !s->isVisible() || s->isWindow())
                continue;
            const QRect g = s->geometry();
            if (g.bottom() < mine.top() || g.top() > mine.bottom())
                continue;
            if (g.right() < mine.left())
                left = std::max(left, g.right() + 1);
            else if (g.left() > mine.right())
                right = std::min(right, g.left() - 1);
        }
        const int spacing = parent->layout() ? std::max(0, parent->layout()->spacing()) : 0;
        const int free = (right - left + 1) - mine.width() - 2 * spacing;
        return std::clamp(free, 0, std::max(0, w->maximumWidth() - w->width()));
    }

    // A text cut with an ellipsis shows as much of its whole as the room allows: a cut that leaves
    // more than a letter and a half of room unused was made too short.
    void judgeCut(const QWidget* w, const QString& shown, const QString& whole, const QFont& font, int room) {
        const QString seen = visibleText(shown);
        if (!seen.endsWith(QChar(0x2026)) || whole.isEmpty() || visibleText(whole) == seen ||
            !visibleText(whole).startsWith(seen.chopped(1).trimmed()))
            return;
        const QFontMetricsF metrics(font);
        const QString best = visibleText(metrics.elidedText(whole, Qt::ElideRight, room));
        const qreal unused = metrics.horizontalAdvance(best) - metrics.horizontalAdvance(seen);
        if (best.size() > seen.size() && unused > 1.5 * metrics.averageCharWidth())
            m_problems << QStringLiteral("%1 text \"%2\" is cut though %3 px would show \"%4\"")
                              .arg(nameOf(w), seen)
                              .arg(room)
                              .arg(best);
    }

    // The ellipsis of a cut text stands at the end its text reads towards, in the paragraph
    // direction it is set in.
    void judgeEllipsisSide(const QWidget* w, const QString& shown, const QFont& font,
                           Qt::LayoutDirection paragraph) {
        const qsizetype at = shown.lastIndexOf(QChar(0x2026));
        if (at < 0 || visibleText(shown.mid(at + 1)).size() > 0)
            return;
        QTextLayout layout(shown, font);
        QTextOption option;
        option.setTextDirection(paragraph);
        layout.setTextOption(option);
        layout.beginLayout();
        QTextLine line = layout.createLine();
        line.setLineWidth(1e6);
        layout.endLayout();
        const qreal a = line.cursorToX(int(at)), b = line.cursorToX(int(at) + 1);
        const QRectF text = line.naturalTextRect();
        const bool readsRightToLeft = shown.isRightToLeft();
        const bool atOwnEnd =
            readsRightToLeft ? std::min(a, b) <= text.left() + 1 : std::max(a, b) >= text.right() - 1;
        if (!atOwnEnd)
            m_problems << QStringLiteral("%1 text \"%2\": the ellipsis stands at its %3 end")
                              .arg(nameOf(w), visibleText(shown),
                                   readsRightToLeft ? QStringLiteral("right") : QStringLiteral("left"));
    }

    // ---- controls

    // A control's edge: the strongest colour in a band along its border against what is around it.
    void judgeOutline(const QWidget* w, const QRect& local, const QString& what) {
        const QRect at = inWindow(w, local) & m_image.rect();
        if (at.width() < 4 || at.height() < 4)
            return;
        QHash<QRgb, int> ring, band;
        const QRect outer = at.adjusted(-3, -3, 3, 3) & m_image.rect();
        for (int y = outer.top(); y <= outer.bottom(); ++y)
            for (int x = outer.left(); x <= outer.right(); ++x) {
                const QRgb c = m_image.pixel(x, y) | 0xFF000000u;
                if (!at.contains(x, y))
                    ++ring[c];
                else if (!at.adjusted(2, 2, -2, -2).contains(x, y))
                    ++band[c];
            }
        QRgb around = 0;
        int most = -1;
        for (auto it = ring.cbegin(); it != ring.cend(); ++it)
            if (it.value() > most) {
                most = it.value();
                around = it.key();
            }
        int bandPixels = 0;
        for (const int n : std::as_const(band))
            bandPixels += n;
        InkReading r{around, around, 1.0};
        for (auto it = band.cbegin(); it != band.cend(); ++it)
            if (it.value() * 20 >= bandPixels && contrastRatio(it.key(), around) > r.ratio) {
                r.ink = it.key();
                r.ratio = contrastRatio(it.key(), around);
            }
        m_readings << QStringLiteral("%1 outline \"%2\": %3 on %4 = %5:1")
                          .arg(nameOf(w), what, QColor(r.ink).name(), QColor(r.background).name())
                          .arg(r.ratio, 0, 'f', 2);
        if (r.ratio + 1e-6 < m_options.outlineRatio)
            m_problems << QStringLiteral("%1 outline \"%2\": %3 on %4 is %5:1, needs %6:1")
                              .arg(nameOf(w), what, QColor(r.ink).name(), QColor(r.background).name())
                              .arg(r.ratio, 0, 'f', 2)
                              .arg(m_options.outlineRatio, 0, 'f', 1);
    }

    // A button's icon and label stand together: no wider gap between what is drawn than a few
    // letters' room.
    void judgeIconBesideLabel(const QAbstractButton* button, const QRect& contents) {
        if (button->icon().isNull() || button->text().trimmed().isEmpty())
            return;
        const QRect at = inWindow(button, contents) & visibleRect(button);
        if (at.isEmpty())
            return;
        const QRgb fill = mostFrequentColour(m_image, at);
        int first = -1, last = -1, widest = 0, gapStart = -1;
        for (int x = at.left(); x <= at.right(); ++x) {
            bool inked = false;
            for (int y = at.top(); y <= at.bottom() && !inked; ++y)
                inked = contrastRatio(m_image.pixel(x, y), fill) >= 2.0;
            if (!inked) {
                if (first >= 0 && gapStart < 0)
                    gapStart = x;
                continue;
            }
            if (first < 0)
                first = x;
            else if (gapStart >= 0)
                widest = std::max(widest, x - gapStart);
            gapStart = -1;
            last = x;
        }
        const int allowed = std::max(24, button->fontMetrics().height());
        if (first >= 0 && widest > allowed)
            m_problems << QStringLiteral("%1: its icon and its label \"%2\" stand %3 px apart")
                              .arg(nameOf(button), button->text())
                              .arg(widest);
        Q_UNUSED(last);
    }

    // The popups open over the scope (the list of a drop-down), each judged as a window of its own.
    void judgePopups(const QString& name) {
        int n = 0;
        for (QWidget* top : QApplication::topLevelWidgets()) {
            if (top == m_window || !top->isVisible() || top->windowType() != Qt::Popup ||
                !opensFromScope(top))
                continue;
            LegibilityCheck popup(top, top, m_options);
            popup.m_isPopup = true;
            const QStringList found =
                popup.problems(name.isEmpty() ? QString() : QStringLiteral("%1_popup%2").arg(name).arg(++n));
            for (const QString& line : found)
                m_problems << QStringLiteral("popup: ") + line;
            for (const QString& line : popup.readings())
                m_readings << QStringLiteral("popup: ") + line;
            m_texts += popup.m_texts;
            m_icons += popup.m_icons;
        }
    }

    bool opensFromScope(const QWidget* popup) const {
        if (m_isPopup)
            return false;
        for (const QWidget* w = popup->parentWidget(); w; w = w->parentWidget())
            if (w == m_scope)
                return true;
        return false;
    }

    // Each scrolling area is scrolled through in steps of two thirds of its height, and what comes
    // into view is judged; then it is put back where it was.
    void judgeBelowTheFold(const QString& name) {
        QList<QScrollArea*> areas = m_scope->findChildren<QScrollArea*>();
        if (auto* own = qobject_cast<QScrollArea*>(m_scope))
            areas.prepend(own);
        int shot = 0;
        for (QScrollArea* area : areas) {
            QScrollBar* bar = area->verticalScrollBar();
            if (!area->widget() || bar->maximum() <= 0 || !shown(area))
                continue;
            const int start = bar->value();
            const int step = std::max(1, area->viewport()->height() * 2 / 3);
            for (int value = 0, steps = 0; steps < 200;
                 value = std::min(value + step, bar->maximum()), ++steps) {
                bar->setValue(value);
                QCoreApplication::processEvents();
                grabWindow();
                // Read anew at every view: a list may make its rows as they come into sight and
                // let go of those far behind.
                QList<QWidget*> inside = area->widget()->findChildren<QWidget*>();
                inside.prepend(area->widget());
                if (judgeView(inside) && !name.isEmpty())
                    save(QStringLiteral("%1_below%2").arg(name).arg(++shot));
                if (value == bar->maximum())
                    break;
            }
            bar->setValue(start);
            QCoreApplication::processEvents();
            grabWindow();
        }
    }

    static QString nameOf(const QWidget* w) {
        QString n = QString::fromLatin1(w->metaObject()->className());
        if (!w->objectName().isEmpty())
            n += QLatin1Char('#') + w->objectName();
        for (const QWidget* p = w->parentWidget(); p && n.size() < 120; p = p->parentWidget())
            if (!p->objectName().isEmpty()) {
                n += QStringLiteral(" in ") + p->objectName();
                break;
            }
        return n;
    }

    // The parent, up to the window (a popup's own parent lies outside it).
    const QWidget* parentInWindow(const QWidget* w) const {
        return w == m_window ? nullptr : w->parentWidget();
    }

    QRect inWindow(const QWidget* w, const QRect& local) const {
        return QRect(w->mapTo(m_window, local.topLeft()), local.size());
    }

    // The part of the widget that its parents and the window let show.
    QRect visibleRect(const QWidget* w) const {
        QRect visible = inWindow(w, w->rect());
        for (const QWidget* p = parentInWindow(w); p; p = parentInWindow(p))
            visible &= inWindow(p, p->rect());
        return visible & m_image.rect();
    }

    // On screen, enabled, not dimmed as a disabled control is, not scrolled partly out of a list and
    // not under another widget (a list scrolled under the navigation bar): what a user reads.
    bool shown(const QWidget* w) const {
        if (!w->isVisible() || !w->isEnabled() || w->width() <= 0 || w->height() <= 0)
            return false;
        for (const QWidget* p = w; p; p = parentInWindow(p))
            if (p->property(ui::PaintedMarks::kDimmedProperty).toBool())
                return false;
        const QRect visible = visibleRect(w);
        return !visible.isEmpty() && !insideScrolledArea(w) && !covered(w, visible);
    }

    // A widget outside the widget's scrolling list (a bar the list scrolls under) takes the middle of
    // what shows of it. (Texts of one list or page drawn over each other are judged both, and found.)
    bool covered(const QWidget* w, const QRect& visible) const {
        const QWidget* list = scrolledIn(w);
        if (!list)
            return false;
        const QWidget* top = m_window->childAt(visible.center());
        return top && top != list && !list->isAncestorOf(top) && !top->isAncestorOf(list);
    }

    // Partly scrolled out of a scrolling list is not clipping: such a widget is judged once it has
    // scrolled wholly into view.
    bool insideScrolledArea(const QWidget* w) const {
        for (const QWidget* p = parentInWindow(w); p && p != m_window; p = p->parentWidget())
            if (auto* area = qobject_cast<const QAbstractScrollArea*>(p)) {
                const QRect viewport = inWindow(area->viewport(), area->viewport()->rect());
                return !viewport.contains(inWindow(w, w->rect()));
            }
        return false;
    }

    // Where a widget stands on its page, whatever the lists it is in are scrolled to.
    QPoint onPage(const QWidget* w, const QPoint& local) const {
        QPoint at = w->mapTo(m_window, local);
        for (const QWidget* p = parentInWindow(w); p && p != m_window; p = p->parentWidget())
            if (auto* area = qobject_cast<const QAbstractScrollArea*>(p))
                at += QPoint(area->horizontalScrollBar()->value(), area->verticalScrollBar()->value());
        return at;
    }

    // The innermost scrolling list the widget is in, or none.
    const QWidget* scrolledIn(const QWidget* w) const {
        for (const QWidget* p = parentInWindow(w); p && p != m_window; p = p->parentWidget())
            if (qobject_cast<const QAbstractScrollArea*>(p))
                return p;
        return nullptr;
    }

    // Notes where a judged text's glyphs are, to find texts drawn over each other.
    void place(const QWidget* w, const QRect& local, const QString& text) {
        if (local.isEmpty())
            return;
        // Kept as the widget is now: a list may let go of it before the texts are compared.
        QSet<const QWidget*> parents;
        for (const QWidget* p = w->parentWidget(); p; p = p->parentWidget())
            parents.insert(p);
        m_placed.append({w, std::move(parents), nameOf(w), scrolledIn(w), text,
                         QRect(onPage(w, local.topLeft()), local.size())});
    }

    // The box of the glyphs of one line of text set at the top of line (one line's height).
    static QRect glyphBox(const QFontMetrics& fm, const QRect& line, const QString& text) {
        const QRect tight = fm.tightBoundingRect(text);
        return QRect(line.left(), line.top() + fm.ascent() + tight.top(), line.width(), tight.height());
    }

    // A rect of the widget cut by a parent or the window's edge.
    QString cutBy(const QWidget* w, const QRect& local) const {
        const QRect r = inWindow(w, local);
        if (!m_window->rect().contains(r))
            return QStringLiteral("the window's edge");
        for (const QWidget* p = parentInWindow(w); p && p != m_window; p = p->parentWidget())
            if (!inWindow(p, p->rect()).contains(r))
                return p->objectName().isEmpty() ? QString::fromLatin1(p->metaObject()->className())
                                                 : p->objectName();
        return {};
    }

    // The glyphs of one line must fit in what shows of the widget, from top to bottom.
    void judgeHeight(const QWidget* w, const QString& text, const QRect& glyphs) {
        const QRect shownPart = visibleRect(w);
        if (auto* label = qobject_cast<const QLabel*>(w)) {
            judgeLabelRows(label, text, shownPart);
            return;
        }
        const QRect r = inWindow(w, glyphs);
        if (r.height() > shownPart.height() + 1) {
            m_problems << QStringLiteral("%1 text \"%2\": glyphs %3 px high, %4 px of them shown: cut off")
                              .arg(nameOf(w), text)
                              .arg(r.height())
                              .arg(shownPart.height());
        }
    }

    // The label's line drawn again as the label draws it, on a canvas with room above and below:
    // glyphs that reach rows the label does not show are cut off there (a fallback font's marks
    // below or above the line of the label's own font).
    void judgeLabelRows(const QLabel* label, const QString& text, const QRect& shownPart) {
        const QRect contents = label->contentsRect();
        constexpr int kRoom = 24;
        QImage canvas(std::max(1, contents.width()), contents.height() + 2 * kRoom,
                      QImage::Format_ARGB32_Premultiplied);
        canvas.fill(Qt::transparent);
        {
            QPainter p(&canvas);
            p.setFont(label->font());
            p.setPen(Qt::black);
            // Unclipped, to see where the glyphs go; the label itself clips them to its box.
            p.drawText(QRect(0, kRoom, contents.width(), contents.height()),
                       int(label->alignment() & Qt::AlignVertical_Mask) | Qt::AlignLeft | Qt::TextDontClip,
                       text);
        }
        int top = -1, bottom = -1;
        for (int y = 0; y < canvas.height(); ++y)
            for (int x = 0; x < canvas.width(); ++x)
                if (qAlpha(canvas.pixel(x, y)) >= 96) {
                    if (top < 0)
                        top = y;
                    bottom = y;
                    break;
                }
        if (top < 0)
            return;
        // The rows of the canvas that show on screen.
        const int origin = inWindow(label, contents).top() - kRoom;
        const int firstShown = shownPart.top() - origin, lastShown = shownPart.bottom() - origin;
        // One row is let pass, as one column is across (the tip of a mark in its antialiasing).
        if (top < firstShown - 1 || bottom > lastShown + 1)
            m_problems << QStringLiteral(
                              "%1 text \"%2\": %3 px of its glyphs above and %4 px below what shows: cut off")
                              .arg(nameOf(label), text)
                              .arg(std::max(0, firstShown - top))
                              .arg(std::max(0, bottom - lastShown));
    }

    void judgeInk(const QWidget* w, const QRect& local, double needed, const QString& what,
                  const QColor& paintedIn, bool icon = false) {
        report(w, readInk(m_image, inWindow(w, local) & visibleRect(w), paintedIn, icon), needed, what, icon);
    }

    void report(const QWidget* w, const InkReading& r, double needed, const QString& what, bool icon) {
        m_readings << QStringLiteral("%1 \"%2\": %3 on %4 = %5:1")
                          .arg(nameOf(w), what, QColor(r.ink).name(), QColor(r.background).name())
                          .arg(r.ratio, 0, 'f', 2);
        // Nothing drawn where the widget's alignment puts it: invisible, or standing elsewhere.
        if (r.ratio < 1.05)
            m_problems << QStringLiteral("%1 \"%2\": nothing drawn where it should stand (colour %3)")
                              .arg(nameOf(w), what, QColor(r.background).name());
        else if (r.ratio + 1e-6 < needed)
            m_problems << QStringLiteral("%1 %2 \"%3\": %4 on %5 is %6:1, needs %7:1")
                              .arg(nameOf(w), icon ? QStringLiteral("icon") : QStringLiteral("text"), what,
                                   QColor(r.ink).name(), QColor(r.background).name())
                              .arg(r.ratio, 0, 'f', 2)
                              .arg(needed, 0, 'f', 1);
    }

    static QColor textColour(const QWidget* w) { return w->palette().color(w->foregroundRole()); }

    // The colours a label's text is set in: its own, and those of links and coloured runs.
    static QList<QColor> labelColours(const QLabel* label, bool rich) {
        QList<QColor> colours{textColour(label)};
        if (!rich)
            return colours;
        QTextDocument doc;
        doc.setHtml(label->text());
        for (QTextBlock b = doc.begin(); b.isValid(); b = b.next())
            for (auto it = b.begin(); !it.atEnd(); ++it) {
                const QTextCharFormat f = it.fragment().charFormat();
                QColor c;
                if (f.foreground().style() != Qt::NoBrush)
                    c = f.foreground().color();
                else if (f.isAnchor())
                    c = label->palette().color(QPalette::Link);
                if (c.isValid() && !colours.contains(c) && !it.fragment().text().trimmed().isEmpty())
                    colours << c;
            }
        return colours;
    }

    void judgeLabel(QLabel* label) {
        if (label->pixmap().cacheKey() != 0) {
            judgeImage(label);
            return;
        }
        const QString text = label->text();
        if (text.trimmed().isEmpty() || label->movie())
            return;
        ++m_texts;
        const bool rich = label->textFormat() == Qt::RichText ||
                          (label->textFormat() == Qt::AutoText && Qt::mightBeRichText(text));
        QString plain = text;
        if (rich) {
            QTextDocument doc;
            doc.setHtml(text);
            plain = doc.toPlainText();
        }
        const QRect contents = label->contentsRect();
        const QFontMetrics fm = label->fontMetrics();
        const QList<QColor> colours = labelColours(label, rich);
        if (label->wordWrap() || plain.contains(QLatin1Char('\n'))) {
            const int needed = label->hasHeightForWidth() ? label->heightForWidth(label->width())
                                                          : label->sizeHint().height();
            if (needed > label->height() + 2)
                m_problems << QStringLiteral("%1 text \"%2\" needs %3 px high in %4 px: cut off")
                                  .arg(nameOf(label), plain.left(40))
                                  .arg(needed)
                                  .arg(label->height());
            judgeText(label, plain, contents, 0, contents, colours);
            place(label,
                  fm.boundingRect(contents, int(label->alignment()) | Qt::TextWordWrap, plain) & contents,
                  plain);
            return;
        }
        // One line, where the label's alignment puts it: a label turns its alignment round by the
        // direction of its text, not of its layout.
        const int advance = fm.horizontalAdvance(plain);
        const QRect line =
            QStyle::alignedRect(plain.isRightToLeft() ? Qt::RightToLeft : Qt::LeftToRight, label->alignment(),
                                QSize(std::min(advance, contents.width()), fm.height()), contents);
        const QRect area = line.intersected(contents);
        judgeText(label, plain, contents, advance, area, colours);
        judgeHeight(label, plain, glyphBox(fm, line, plain));
        judgeEdges(label, plain, area);
        if (!rich) {
            // A label cut with an ellipsis keeps its whole text as its tool tip.
            judgeCut(label, plain, label->toolTip(), label->font(), contents.width() + roomBeside(label));
            judgeEllipsisSide(label, plain, label->font(), label->layoutDirection());
        }
        place(label, glyphBox(fm, line, plain), plain);
    }

    // A picture label: not cut, and, when it is a glyph on a clear ground, standing out 3:1 in its
    // own main colour. A picture that covers its box (a photo) is judged for cutting only.
    void judgeImage(QLabel* label) {
        const QPixmap pixmap = label->pixmap();
        const QSize size = pixmap.deviceIndependentSize().toSize();
        const QRect box = QStyle::alignedRect(
            label->layoutDirection(), QStyle::visualAlignment(label->layoutDirection(), label->alignment()),
            size, label->contentsRect());
        ++m_icons;
        const QString what = QStringLiteral("<image %1x%2>").arg(size.width()).arg(size.height());
        if (!label->hasScaledContents() && !QRect(QPoint(), label->size()).contains(box))
            m_problems << QStringLiteral("%1 picture %2 is cut off by its label").arg(nameOf(label), what);
        else if (const QString cut = cutBy(label, box); !cut.isEmpty())
            m_problems << QStringLiteral("%1 picture %2 is cut off by %3").arg(nameOf(label), what, cut);
        judgeEdgeRoom(label, inWindow(label, box) & visibleRect(label), what);
        const QImage picture = pixmap.toImage().convertToFormat(QImage::Format_ARGB32);
        int covered = 0;
        for (int y = 0; y < picture.height(); ++y)
            for (int x = 0; x < picture.width(); ++x)
                covered += qAlpha(picture.pixel(x, y)) >= 250 ? 1 : 0;
        if (covered >= picture.width() * picture.height() * 9 / 10) {
            m_readings << QStringLiteral("%1 \"%2\": a picture covering its box").arg(nameOf(label), what);
            return;
        }
        // What lies around the picture, and the picture's shades (near colours taken together, a
        // gradient is one) as they show over it: the strongest shade that covers a tenth of the
        // picture at least must stand out; a lone pixel never counts.
        const QRect at = inWindow(label, box);
        QHash<QRgb, int> around;
        const QRect ring = at.adjusted(-2, -2, 2, 2) & m_image.rect();
        for (int y = ring.top(); y <= ring.bottom(); ++y)
            for (int x = ring.left(); x <= ring.right(); ++x)
                if (!at.contains(x, y))
                    ++around[m_image.pixel(x, y) | 0xFF000000u];
        QRgb backdrop = m_image.pixel(ring.topLeft());
        for (auto it = around.cbegin(); it != around.cend(); ++it)
            if (it.value() > around.value(backdrop))
                backdrop = it.key();
        struct Shade {
            int count = 0;
            qint64 r = 0, g = 0, b = 0;
        };
        QHash<QRgb, Shade> shades;
        int drawn = 0;
        for (int y = 0; y < picture.height(); ++y)
            for (int x = 0; x < picture.width(); ++x) {
                const QRgb c = picture.pixel(x, y);
                if (qAlpha(c) < 128)
                    continue;
                const QRgb shown = shownOver(QColor::fromRgba(c), backdrop);
                Shade& s = shades[qRgb(qRed(shown) / 48, qGreen(shown) / 48, qBlue(shown) / 48)];
                ++s.count;
                s.r += qRed(shown);
                s.g += qGreen(shown);
                s.b += qBlue(shown);
                ++drawn;
            }
        InkReading r{backdrop, backdrop, 1.0};
        for (const Shade& s : std::as_const(shades))
            if (s.count * 10 >= drawn) {
                const QRgb mean = qRgb(int(s.r / s.count), int(s.g / s.count), int(s.b / s.count));
                if (const double ratio = contrastRatio(mean, backdrop); ratio > r.ratio) {
                    r.ratio = ratio;
                    r.ink = mean;
                }
            }
        report(label, r, m_options.iconRatio, what, true);
    }

    // Glyphs that reach a column where a parent or the window stops showing the label go on beyond
    // it: the text is cut there, as an overhanging first glyph right to left is. (Ink at the label's
    // own edge is normal: a label is as wide as its text.)
    void judgeEdges(const QLabel* label, const QString& text, const QRect& area) {
        const QRect own = inWindow(label, label->rect());
        const QRect visible = visibleRect(label);
        const QRect band = inWindow(label, area) & visible;
        if (band.isEmpty())
            return;
        const QRgb background = mostFrequentColour(m_image, band);
        const auto inked = [&](int x) {
            int count = 0;
            for (int y = band.top(); y <= band.bottom(); ++y)
                if (contrastRatio(m_image.pixel(x, y), background) >= 3.0)
                    ++count;
            return count >= 2;
        };
        // A text keeps the window's margin, also where nothing cuts it yet.
        judgeEdgeRoom(label, band, text);
        const auto stops = [&](int x, int ownEdge) {
            return x != ownEdge || x == 0 || x == m_image.width() - 1;
        };
        if ((stops(visible.left(), own.left()) && inked(visible.left())) ||
            (stops(visible.right(), own.right()) && inked(visible.right())))
            m_problems << QStringLiteral("%1 text \"%2\": glyphs reach the edge it is shown in: cut off")
                              .arg(nameOf(label), text);
    }

    // A text of this advance in its contents: it fits, nothing cuts it, and its ink reads.
    void judgeText(const QWidget* w, const QString& text, const QRect& contents, int advance,
                   const QRect& area, const QList<QColor>& colours, double needed = 0) {
        if (advance > contents.width() + 1)
            m_problems << QStringLiteral("%1 text \"%2\" is %3 px wide in %4 px: cut off")
                              .arg(nameOf(w), text)
                              .arg(advance)
                              .arg(contents.width());
        if (const QString cut = cutBy(w, area); !cut.isEmpty())
            m_problems << QStringLiteral("%1 text \"%2\" is cut off by %3").arg(nameOf(w), text, cut);
        for (const QColor& colour : colours)
            judgeInk(w, area, needed > 0 ? needed : m_options.textRatio, text.left(40), colour);
    }

    void judgeButton(QAbstractButton* button) {
        // The box of a check box or a radio button shows where it is and whether it is on.
        if (qobject_cast<QCheckBox*>(button) || qobject_cast<QRadioButton*>(button)) {
            QStyleOptionButton option;
            option.initFrom(button);
            const bool radio = qobject_cast<QRadioButton*>(button);
            const QRect indicator = button->style()->subElementRect(
                radio ? QStyle::SE_RadioButtonIndicator : QStyle::SE_CheckBoxIndicator, &option, button);
            judgeOutline(button, indicator,
                         radio ? QStringLiteral("radio button") : QStringLiteral("check box"));
        }
        const QString text = button->text();
        // Buttons that draw their texts through child labels are judged through those.
        if (text.trimmed().isEmpty() || !button->findChildren<QLabel*>().isEmpty())
            return;
        ++m_texts;
        QRect contents = button->rect();
        if (auto* push = qobject_cast<QPushButton*>(button)) {
            QStyleOptionButton option;
            option.initFrom(push);
            option.text = text;
            option.icon = push->icon();
            option.iconSize = push->iconSize();
            contents = push->style()->subElementRect(QStyle::SE_PushButtonContents, &option, push);
            judgeIconBesideLabel(push, contents);
        }
        const QFontMetrics fm = button->fontMetrics();
        const int advance = fm.horizontalAdvance(text);
        const QRect line =
            QStyle::alignedRect(button->layoutDirection(), Qt::AlignCenter,
                                QSize(std::min(advance, contents.width()), fm.height()), contents);
        judgeText(button, text, contents, advance, line & contents, {textColour(button)});
        judgeHeight(button, text, glyphBox(fm, line, text));
        // A fitted button's label cut to its width keeps the whole label as its tool tip.
        judgeCut(button, text, button->toolTip(), button->font(), contents.width() + roomBeside(button));
        judgeEllipsisSide(button, text, button->font(), button->layoutDirection());
        judgeEdgeRoom(button, inWindow(button, glyphBox(fm, line, text)) & visibleRect(button), text);
        place(button, glyphBox(fm, line, text), text);
    }

    // A one-line field: its text 4.5:1, or its placeholder 3:1 while it is empty.
    void judgeLineEdit(QLineEdit* field) {
        const bool placeholder = field->text().isEmpty();
        const QString text = placeholder ? field->placeholderText() : field->displayText();
        if (text.trimmed().isEmpty())
            return;
        ++m_texts;
        QStyleOptionFrame option;
        (field->*(&detail::LineEditAccess::initStyleOption))(&option);
        const QRect contents = field->style()
                                   ->subElementRect(QStyle::SE_LineEditContents, &option, field)
                                   .marginsRemoved(field->textMargins())
                                   .adjusted(2, 1, -2, -1);
        const QFontMetrics fm = field->fontMetrics();
        // A field scrolls a text longer than itself, and sets it at the side its own direction asks
        // for: the whole width of the line is judged.
        const QRect line = QStyle::alignedRect(field->layoutDirection(), Qt::AlignVCenter,
                                               QSize(contents.width(), fm.height()), contents);
        const QColor colour =
            field->palette().color(placeholder ? QPalette::PlaceholderText : QPalette::Text);
        judgeText(field, text, contents, 0, line & contents, {colour},
                  placeholder ? m_options.placeholderRatio : m_options.textRatio);
        judgeHeight(field, text, glyphBox(fm, line, text));
        const QRect inked = inkedBox(inWindow(field, line & contents) & visibleRect(field),
                                     mostFrequentColour(m_image, inWindow(field, line & contents)));
        if (placeholder)
            judgePlaceholderSide(field, text, inWindow(field, contents), inked);
        judgeEdgeRoom(field, inked, text);
        place(field, glyphBox(fm, line, text), text);
    }

    // A placeholder stands where the field's value will stand: at the side the field sets its
    // values at, whatever the placeholder's own direction (a Latin example in a right-to-left form
    // stands at the right among the values).
    void judgePlaceholderSide(const QLineEdit* field, const QString& text, const QRect& contents,
                              const QRect& inked) {
        if (inked.isEmpty() || field->fontMetrics().horizontalAdvance(text) > contents.width() - 24)
            return;
        const Qt::Alignment values =
            QStyle::visualAlignment(field->layoutDirection(), field->alignment()) & Qt::AlignHorizontal_Mask;
        const int slack = field->fontMetrics().averageCharWidth() * 2;
        const bool atRight = contents.right() - inked.right() <= slack;
        const bool atLeft = inked.left() - contents.left() <= slack;
        if ((values & Qt::AlignRight && !atRight) || (values & Qt::AlignLeft && !atLeft))
            m_problems
                << QStringLiteral("%1 placeholder \"%2\" stands at the %3 while its values stand at the %4")
                       .arg(nameOf(field), text, atRight ? QStringLiteral("right") : QStringLiteral("left"),
                            values & Qt::AlignRight ? QStringLiteral("right") : QStringLiteral("left"));
    }

    // A drop-down's chosen text (an editable one's is its field's).
    void judgeComboBox(QComboBox* select) {
        const QString text = select->currentText();
        if (select->isEditable() || text.trimmed().isEmpty())
            return;
        ++m_texts;
        QStyleOptionComboBox option;
        (select->*(&detail::ComboAccess::initStyleOption))(&option);
        const QRect contents = select->style()->subControlRect(QStyle::CC_ComboBox, &option,
                                                               QStyle::SC_ComboBoxEditField, select);
        const QFontMetrics fm = select->fontMetrics();
        const int advance = fm.horizontalAdvance(text);
        const QRect line =
            QStyle::alignedRect(select->layoutDirection(), Qt::AlignLeft | Qt::AlignVCenter,
                                QSize(std::min(advance, contents.width()), fm.height()), contents);
        judgeText(select, text, contents, advance, line & contents, {textColour(select)});
        judgeHeight(select, text, glyphBox(fm, line, text));
        place(select, glyphBox(fm, line, text), text);
    }

    // Each tab's text, in the colour the style paints that tab's text in (the chosen tab has its own).
    void judgeTabBar(QTabBar* tabs) {
        for (int i = 0; i < tabs->count(); ++i) {
            const QString text = tabs->tabText(i);
            if (text.trimmed().isEmpty() || !tabs->isTabVisible(i) || !tabs->isTabEnabled(i))
                continue;
            ++m_texts;
            QStyleOptionTab option;
            (tabs->*(&detail::TabBarAccess::initStyleOption))(&option, i);
            const QRect contents = tabs->style()->subElementRect(QStyle::SE_TabBarTabText, &option, tabs);
            const QFontMetrics fm = option.fontMetrics;
            const int advance = fm.horizontalAdvance(text);
            const QRect line =
                QStyle::alignedRect(tabs->layoutDirection(), Qt::AlignCenter,
                                    QSize(std::min(advance, contents.width()), fm.height()), contents);
            judgeText(tabs, text, contents, advance, line & contents, {tabTextColour(tabs, option)});
            judgeHeight(tabs, text, glyphBox(fm, line, text));
            place(tabs, glyphBox(fm, line, text), text);
        }
    }

    // Style sheets colour tabs by their state, which no palette tells: the tab's label is drawn on
    // a clear canvas, and its most opaque pixel is the colour.
    static QColor tabTextColour(QTabBar* tabs, const QStyleOptionTab& option) {
        QImage canvas(option.rect.size(), QImage::Format_ARGB32_Premultiplied);
        canvas.fill(Qt::transparent);
        {
            QPainter p(&canvas);
            QStyleOptionTab moved = option;
            moved.rect.moveTopLeft(QPoint());
            tabs->style()->drawControl(QStyle::CE_TabBarTabLabel, &moved, &p, tabs);
        }
        QRgb best = 0;
        for (int y = 0; y < canvas.height(); ++y)
            for (int x = 0; x < canvas.width(); ++x)
                if (qAlpha(canvas.pixel(x, y)) > qAlpha(best))
                    best = canvas.pixel(x, y);
        if (qAlpha(best) == 0)
            return textColour(tabs);
        QColor c = QColor::fromRgba(qUnpremultiply(best));
        return c;
    }

    // A text area: its text (what shows of it) 4.5:1, or its placeholder 3:1 while it is empty.
    template <typename Edit>
    void judgeTextArea(Edit* edit, const QTextDocument* doc, const QString& placeholderText) {
        const bool placeholder = doc->isEmpty();
        const QString text = placeholder ? placeholderText : doc->toPlainText();
        if (text.trimmed().isEmpty())
            return;
        ++m_texts;
        const QWidget* port = edit->viewport();
        QRect area = port->rect();
        if (placeholder) {
            const int margin = int(doc->documentMargin());
            const QRect inner = area.adjusted(margin, margin, -margin, -margin);
            // At the side the text's own direction asks for: the whole width is judged.
            area = QRect(
                inner.left(), inner.top(), inner.width(),
                edit->fontMetrics().boundingRect(inner, Qt::AlignTop | Qt::TextWordWrap, text).height());
        } else {
            QTextCursor end(const_cast<QTextDocument*>(doc));
            end.movePosition(QTextCursor::End);
            area.setBottom(std::min(area.bottom(), edit->cursorRect(end).bottom()));
        }
        area = QRect(port->mapTo(edit, area.topLeft()), area.size()) & edit->rect();
        const QColor colour = edit->palette().color(placeholder ? QPalette::PlaceholderText : QPalette::Text);
        judgeInk(edit, area, placeholder ? m_options.placeholderRatio : m_options.textRatio,
                 text.simplified().left(40), colour);
    }

    // The rows of a list (the popup of a drop-down) that show whole.
    void judgeItemView(QAbstractItemView* view) {
        const QAbstractItemModel* model = view->model();
        if (!model)
            return;
        const auto* list = qobject_cast<const QListView*>(view);
        const int column = list ? list->modelColumn() : 0;
        const QRect port = view->viewport()->rect();
        for (int row = 0; row < model->rowCount(view->rootIndex()); ++row) {
            const QModelIndex index = model->index(row, column, view->rootIndex());
            const QString text = index.data(Qt::DisplayRole).toString();
            const QRect cell = view->visualRect(index);
            if (text.trimmed().isEmpty() || (port & cell).height() != cell.height() ||
                !(index.flags() & Qt::ItemIsEnabled))
                continue;
            ++m_texts;
            const QRect local(view->viewport()->mapTo(view, (port & cell).topLeft()), (port & cell).size());
            const bool chosen = view->selectionModel() && view->selectionModel()->isSelected(index);
            QColor colour = view->palette().color(chosen ? QPalette::HighlightedText : QPalette::Text);
            if (const QVariant fore = index.data(Qt::ForegroundRole); fore.canConvert<QBrush>())
                colour = fore.value<QBrush>().color();
            if (view->fontMetrics().horizontalAdvance(text) > cell.width())
                m_problems
                    << QStringLiteral("%1 row \"%2\" is wider than its row: cut off").arg(nameOf(view), text);
            judgeInk(view, local, m_options.textRatio, text.left(40), colour);
        }
    }

    // What the widget painted itself, where its last paint says it put it.
    void judgePainted(const QWidget* w, const ui::PaintedMarks& painted) {
        using Kind = ui::PaintedMarks::Kind;
        for (const ui::PaintedMarks::Mark& mark : painted.paintedMarks()) {
            const QRect area = mark.rect & QRect(QPoint(), w->size());
            switch (mark.kind) {
            case Kind::surface:
                continue;
            case Kind::outline:
                judgeOutline(w, mark.rect, mark.text);
                continue;
            case Kind::icon: {
                ++m_icons;
                if (area.isEmpty())
                    continue;
                const InkReading r = readInk(m_image, inWindow(w, area) & visibleRect(w), mark.ink, true);
                report(w, r, m_options.iconRatio, QStringLiteral("<%1>").arg(mark.text), true);
                judgeEdgeRoom(w, inkedBox(inWindow(w, area) & visibleRect(w), r.background),
                              QStringLiteral("<%1>").arg(mark.text));
                if (mark.icon)
                    judgeMirroring(w, mark.rect, *mark.icon, mark.ink, QStringLiteral("<%1>").arg(mark.text));
                continue;
            }
            case Kind::text:
                break;
            }
            ++m_texts;
            if (area != mark.rect)
                m_problems << QStringLiteral("%1 text \"%2\" runs beyond its widget: cut off")
                                  .arg(nameOf(w), mark.text);
            else if (const QString cut = cutBy(w, area); !cut.isEmpty())
                m_problems
                    << QStringLiteral("%1 text \"%2\" is cut off by %3").arg(nameOf(w), mark.text, cut);
            // A painted line's box holds the font's whole height: its middle half holds glyphs.
            const QRect glyphs = mark.rect.adjusted(0, mark.rect.height() / 4, 0, -mark.rect.height() / 4);
            place(w, glyphs, mark.text);
            judgeEdgeRoom(w, inWindow(w, glyphs) & visibleRect(w), mark.text);
            if (!mark.whole.isEmpty())
                judgeCut(w, mark.text, mark.whole, mark.font, mark.box.width());
            judgeEllipsisSide(w, mark.text, mark.font, mark.direction);
            if (!area.isEmpty())
                judgeInk(w, area, m_options.textRatio, mark.text.left(40), mark.ink);
        }
    }

    void judgeIcon(ui::IconView* icon) {
        ++m_icons;
        const QString what = QStringLiteral("<icon %1>").arg(int(icon->icon()));
        const QRect at = inWindow(icon, icon->rect()) & visibleRect(icon);
        const InkReading r = readInk(m_image, at, icon->color(), true);
        report(icon, r, m_options.iconRatio, what, true);
        judgeEdgeRoom(icon, inkedBox(at, r.background), what);
        judgeMirroring(icon, icon->rect(), icon->icon(), icon->color(), what);
    }

    // Two texts whose glyphs share more than a sliver are drawn over each other.
    void judgeOverlaps() {
        for (qsizetype i = 0; i < m_placed.size(); ++i)
            for (qsizetype j = i + 1; j < m_placed.size(); ++j) {
                const Placed& a = m_placed[i];
                const Placed& b = m_placed[j];
                if (a.list != b.list ||
                    (a.widget != b.widget && (b.parents.contains(a.widget) || a.parents.contains(b.widget))))
                    continue;
                const QRect shared = a.box & b.box;
                if (shared.width() < 3 ||
                    shared.height() < std::max(3, std::min(a.box.height(), b.box.height()) / 4))
                    continue;
                m_problems << QStringLiteral("%1 text \"%2\" and %3 text \"%4\" are drawn over each other")
                                  .arg(a.name, a.text.left(40), b.name, b.text.left(40));
            }
    }

    void save(const QString& name) const {
        const QString folder = tarnix::testkit::artifactDir();
        if (folder.isEmpty() || name.isEmpty())
            return;
        QDir().mkpath(folder);
        m_image.save(folder + QLatin1Char('/') + name + QStringLiteral(".png"));
    }

    // Beside the pictures, every reading: what was judged and how it measured.
    void saveReadings(const QString& name) const {
        const QString folder = tarnix::testkit::artifactDir();
        if (folder.isEmpty() || name.isEmpty())
            return;
        QFile file(folder + QLatin1Char('/') + name + QStringLiteral(".txt"));
        if (file.open(QIODevice::WriteOnly | QIODevice::Truncate))
            file.write((m_readings + m_problems).join(QLatin1Char('\n')).toUtf8() + '\n');
    }

    struct Placed {
        const QWidget* widget; // who it was, never read: it may be gone
        QSet<const QWidget*> parents;
        QString name;
        const QWidget* list; // texts of one list, or of none, are compared
        QString text;
        QRect box; // on the page, as if no list were scrolled
    };

    QWidget* m_window;
    QWidget* m_scope;
    LegibilityOptions m_options;
    bool m_isPopup = false;
    QImage m_image;
    QStringList m_problems;
    QStringList m_readings;
    QList<Placed> m_placed;
    QSet<const QWidget*> m_judged;
    // Ends the watch on judged widgets with the check.
    std::unique_ptr<QObject> m_guard = std::make_unique<QObject>();
    int m_texts = 0;
    int m_icons = 0;
};

} // namespace tarnix::testkit
