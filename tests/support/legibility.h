#pragma once
// Judges a window as it is drawn: every visible text (labels, button texts) must stand out 4.5:1 from
// what is behind it and every icon 3:1, and no text may be cut off by its widget, a parent or the
// window's edge. The colours are read from the picture, not from the code that chose them, so a colour
// set once and never updated shows up as well as a wrong one.
#include "ui/icon_view.h"

#include <QAbstractAnimation>
#include <QAbstractButton>
#include <QAbstractScrollArea>
#include <QDir>
#include <QFile>
#include <QHash>
#include <QImage>
#include <QLabel>
#include <QPushButton>
#include <QStyle>
#include <QStyleOptionButton>
#include <QTest>
#include <QTextDocument>
#include <QWidget>
#include <algorithm>
#include <cmath>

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

// The most frequent colour of the area is what lies behind; the pixel that differs most from it is
// the ink (the core of a stroke, where antialiasing does not thin the colour).
inline InkReading readInk(const QImage& image, const QRect& area) {
    InkReading r;
    const QRect a = area.intersected(image.rect());
    if (a.isEmpty())
        return r;
    QHash<QRgb, int> counts;
    for (int y = a.top(); y <= a.bottom(); ++y)
        for (int x = a.left(); x <= a.right(); ++x)
            ++counts[image.pixel(x, y) | 0xFF000000u];
    int best = -1;
    for (auto it = counts.cbegin(); it != counts.cend(); ++it)
        if (it.value() > best) {
            best = it.value();
            r.background = it.key();
        }
    r.ink = r.background;
    for (auto it = counts.cbegin(); it != counts.cend(); ++it) {
        const double ratio = contrastRatio(it.key(), r.background);
        if (ratio > r.ratio) {
            r.ratio = ratio;
            r.ink = it.key();
        }
    }
    return r;
}

struct LegibilityOptions {
    double textRatio = 4.5;
    double iconRatio = 3.0;
};

class LegibilityCheck {
public:
    // Looks at the widgets under scope (the window itself when none) as drawn in window.
    LegibilityCheck(QWidget* window, QWidget* scope = nullptr, LegibilityOptions options = {})
        : m_window(window)
        , m_scope(scope ? scope : window)
        , m_options(options) {}

    // One line per fault; empty when the window reads well. The picture goes to the artifact folder
    // as <name>.png when a name is given.
    QStringList problems(const QString& name = {}) {
        QTest::qWait(50); // posted layouts and polishes of widgets made just now
        // Slides and fades end before the picture is taken; endless ones (a pulse) go on meanwhile.
        const bool settled = QTest::qWaitFor(
            [this] {
                for (const QAbstractAnimation* a : m_window->findChildren<QAbstractAnimation*>())
                    if (a->state() == QAbstractAnimation::Running && a->loopCount() != -1)
                        return false;
                return true;
            },
            3000);
        m_image = m_window->grab().toImage().convertToFormat(QImage::Format_RGB32);
        if (m_image.devicePixelRatio() != 1.0)
            m_image = m_image.scaled(m_window->size());
        m_problems.clear();
        m_readings.clear();
        m_texts = m_icons = 0;
        if (!settled)
            m_problems << QStringLiteral("an animation was still running after 3 s");
        QList<QWidget*> widgets = m_scope->findChildren<QWidget*>();
        widgets.prepend(m_scope);
        for (QWidget* w : widgets) {
            if (!shown(w))
                continue;
            if (auto* label = qobject_cast<QLabel*>(w))
                judgeLabel(label);
            else if (auto* button = qobject_cast<QAbstractButton*>(w))
                judgeButton(button);
            else if (auto* icon = qobject_cast<ui::IconView*>(w))
                judgeIcon(icon);
        }
        if (!name.isEmpty())
            save(name);
        return m_problems;
    }

    // Each judged text and icon with its ink and background colour, in the order of the widgets.
    QStringList readings() const { return m_readings; }
    int textsJudged() const { return m_texts; }
    int iconsJudged() const { return m_icons; }

private:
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

    QRect inWindow(const QWidget* w, const QRect& local) const {
        return QRect(w->mapTo(m_window, local.topLeft()), local.size());
    }

    // On screen, enabled and not scrolled out of a list: what a user reads.
    bool shown(const QWidget* w) const {
        if (!w->isVisible() || !w->isEnabled() || w->width() <= 0 || w->height() <= 0)
            return false;
        QRect visible = inWindow(w, w->rect());
        for (const QWidget* p = w->parentWidget(); p; p = p->parentWidget()) {
            visible &= inWindow(p, p->rect());
            if (p == m_window)
                break;
        }
        return !visible.isEmpty() && !insideScrolledArea(w);
    }

    // Partly scrolled out of a scrolling list is not clipping.
    bool insideScrolledArea(const QWidget* w) const {
        for (const QWidget* p = w->parentWidget(); p && p != m_window; p = p->parentWidget())
            if (auto* area = qobject_cast<const QAbstractScrollArea*>(p)) {
                const QRect viewport = inWindow(area->viewport(), area->viewport()->rect());
                return !viewport.contains(inWindow(w, w->rect()));
            }
        return false;
    }

    // A rect of the widget cut by a parent or the window's edge.
    QString cutBy(const QWidget* w, const QRect& local) const {
        const QRect r = inWindow(w, local);
        if (!m_window->rect().contains(r))
            return QStringLiteral("the window's edge");
        for (const QWidget* p = w->parentWidget(); p && p != m_window; p = p->parentWidget())
            if (!inWindow(p, p->rect()).contains(r))
                return p->objectName().isEmpty() ? QString::fromLatin1(p->metaObject()->className())
                                                 : p->objectName();
        return {};
    }

    void judgeInk(const QWidget* w, const QRect& local, double needed, const QString& what) {
        const InkReading r = readInk(m_image, inWindow(w, local));
        m_readings << QStringLiteral("%1 \"%2\": %3 on %4 = %5:1")
                          .arg(nameOf(w), what, QColor(r.ink).name(), QColor(r.background).name())
                          .arg(r.ratio, 0, 'f', 2);
        // Nothing drawn where the widget's alignment puts it: invisible, or standing elsewhere.
        if (r.ratio < 1.05)
            m_problems << QStringLiteral("%1 \"%2\": nothing drawn where it should stand (colour %3)")
                              .arg(nameOf(w), what, QColor(r.background).name());
        else if (r.ratio + 1e-6 < needed)
            m_problems << QStringLiteral("%1 %2 \"%3\": %4 on %5 is %6:1, needs %7:1")
                              .arg(nameOf(w),
                                   what.startsWith(QLatin1Char('<')) ? QStringLiteral("icon")
                                                                     : QStringLiteral("text"),
                                   what, QColor(r.ink).name(), QColor(r.background).name())
                              .arg(r.ratio, 0, 'f', 2)
                              .arg(needed, 0, 'f', 1);
    }

    void judgeLabel(QLabel* label) {
        const QString text = label->text();
        if (text.trimmed().isEmpty() || label->pixmap().cacheKey() != 0 || label->movie())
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
        if (label->wordWrap() || plain.contains(QLatin1Char('\n'))) {
            judgeText(label, plain, contents, 0, contents);
            return;
        }
        // One line, where the label's alignment in the reading direction puts it.
        const int advance = fm.horizontalAdvance(plain);
        const QRect area =
            QStyle::alignedRect(label->layoutDirection(),
                                QStyle::visualAlignment(label->layoutDirection(), label->alignment()),
                                QSize(std::min(advance, contents.width()), fm.height()), contents)
                .intersected(contents);
        judgeText(label, plain, contents, advance, area);
        judgeEdges(label, plain, area);
    }

    // Glyphs that reach a column where a parent or the window stops showing the label go on beyond
    // it: the text is cut there, as an overhanging first glyph right to left is. (Ink at the label's
    // own edge is normal: a label is as wide as its text.)
    void judgeEdges(const QLabel* label, const QString& text, const QRect& area) {
        const QRect own = inWindow(label, label->rect());
        QRect visible = own;
        for (const QWidget* p = label->parentWidget(); p; p = p->parentWidget()) {
            visible &= inWindow(p, p->rect());
            if (p == m_window)
                break;
        }
        visible &= m_image.rect();
        const QRect band = inWindow(label, area) & visible;
        if (band.isEmpty())
            return;
        const QRgb background = readInk(m_image, band).background;
        const auto inked = [&](int x) {
            int count = 0;
            for (int y = band.top(); y <= band.bottom(); ++y)
                if (contrastRatio(m_image.pixel(x, y), background) >= 3.0)
                    ++count;
            return count >= 2;
        };
        // A text needs a little room from the window's edge, also where nothing cuts it yet.
        constexpr int kEdgeRoom = 4;
        if (band.left() < kEdgeRoom || band.right() > m_image.width() - 1 - kEdgeRoom)
            m_problems << QStringLiteral("%1 text \"%2\" touches the window's edge").arg(nameOf(label), text);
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
                   const QRect& area) {
        if (advance > contents.width() + 1)
            m_problems << QStringLiteral("%1 text \"%2\" is %3 px wide in %4 px: cut off")
                              .arg(nameOf(w), text)
                              .arg(advance)
                              .arg(contents.width());
        if (const QString cut = cutBy(w, area); !cut.isEmpty())
            m_problems << QStringLiteral("%1 text \"%2\" is cut off by %3").arg(nameOf(w), text, cut);
        judgeInk(w, area, m_options.textRatio, text.left(40));
    }

    void judgeButton(QAbstractButton* button) {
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
        }
        const QFontMetrics fm = button->fontMetrics();
        const int advance = fm.horizontalAdvance(text);
        const QSize textSize(std::min(advance, contents.width()), std::min(fm.height(), contents.height()));
        judgeText(button, text, contents, advance,
                  QStyle::alignedRect(button->layoutDirection(), Qt::AlignCenter, textSize, contents));
    }

    void judgeIcon(ui::IconView* icon) {
        ++m_icons;
        judgeInk(icon, icon->rect(), m_options.iconRatio, QStringLiteral("<icon %1>").arg(int(icon->icon())));
    }

    void save(const QString& name) const {
        const QString folder = qEnvironmentVariable("TARNIX_ARTIFACT_DIR");
        if (folder.isEmpty())
            return;
        QDir().mkpath(folder);
        m_image.save(folder + QLatin1Char('/') + name + QStringLiteral(".png"));
        // Beside the picture, every reading: what was judged and how it measured.
        QFile file(folder + QLatin1Char('/') + name + QStringLiteral(".txt"));
        if (file.open(QIODevice::WriteOnly | QIODevice::Truncate))
            file.write((m_readings + m_problems).join(QLatin1Char('\n')).toUtf8() + '\n');
    }

    QWidget* m_window;
    QWidget* m_scope;
    LegibilityOptions m_options;
    QImage m_image;
    QStringList m_problems;
    QStringList m_readings;
    int m_texts = 0;
    int m_icons = 0;
};

} // namespace tarnix::testkit
