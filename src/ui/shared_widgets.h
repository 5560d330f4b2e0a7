#pragma once
// The small pieces every page shares: the filled and outlined button styles, the card container,
// the option tile of choice sheets, the dense list row, the icon-label pair row and the round icon
// button of dialog title rows. Colours follow the theme of the window the context is in.
#include "ui/icon_table.h"
#include "ui/painted_marks.h"
#include "ui/theme.h"

#include <QAbstractButton>
#include <QColor>
#include <QFrame>
#include <QMargins>
#include <QPointer>
#include <QSize>
#include <QString>
#include <functional>
#include <initializer_list>
#include <optional>

class QLabel;
class QPainter;

namespace tarnix {

namespace ui {
class IconView;
}

// The theme of the window the context is in (the application's theme outside a window with an overlay).
const Theme& themeOf(const QWidget* context);
// #rrggbb, or rgba(...) when not opaque, for style sheets.
QString cssColor(const QColor& color);
// A label that shows its text as plain text (never markup), in the size, CSS weight and colour.
QLabel* makeTextLabel(const QString& text, int pixelSize, int weight, const QColor& color,
                      QWidget* parent = nullptr);
// Keeps the label's text at the start of the reading direction, whatever the text's own direction.
void alignToReadingStart(QLabel* label);
// Gives a label of makeTextLabel another colour, keeping its size and weight.
void setTextColor(QLabel* label, const QColor& color);

// The contrast of two colours as the web's accessibility rules define it (1 to 21).
double contrast(const QColor& a, const QColor& b);
// White or near-black, whichever stands out more on the background.
QColor readableOn(const QColor& background);

// The colour, made darker or lighter in its own hue until it stands out from the background by ratio.
QColor legibleOn(const QColor& color, const QColor& background, double ratio = 4.5);
// A translucent colour as it shows over an opaque one.
QColor blend(const QColor& over, const QColor& under);
// An icon in its own colour inside boxes tinted with that colour (alphas, the outermost first) on a
// dialog or sheet panel: shaded until it stands out 3:1 from the innermost box.
QColor iconOnOwnTints(const QColor& color, std::initializer_list<double> alphas, const Theme& theme);

// Named colours of the theme that the shared widgets use.
QColor dividerColor(const Theme& theme);
QColor hintColor(const Theme& theme);
QColor bodySmallColor(const Theme& theme);
QColor withAlpha(QColor color, double alpha);

// A soft shadow under a rounded box, drawn as widening rings of fading colour.
void paintSoftShadow(QPainter& painter, const QRectF& box, qreal radius, const QColor& color, QPointF offset,
                     qreal blur);

// A button look: colours, corner, minimum size and the room beside the label. apply() puts it on a
// button as its own style sheet (stronger than the application's) and sets the minimum size.
struct ButtonStyle {
    QColor background{}; // transparent for outlined buttons
    QColor foreground{};
    QColor border{};
    int borderWidth = 0;
    int radius = 8;
    QSize minimumSize{68, 44};
    int paddingH = 12;
    std::optional<int> fontPixelSize{};
    std::optional<int> fontWeight{}; // CSS weight: 500 medium, 700 bold

    QString styleSheet() const;
    void apply(QAbstractButton* button) const;
};

// The theme's on-primary text on its primary, or the readable one of white and near-black on another
// colour; radius 8, no border, at least 68 x 44.
ButtonStyle filledButtonStyle(const QWidget* context, std::optional<QColor> color = {});
// Transparent with a 1 px border in the divider colour at 30 %, radius 8, at least 68 x 44.
ButtonStyle outlinedButtonStyle(const QWidget* context);

// Fits a button into a box between the widths (at least minHeight high) with its label on one
// line; the box grows beyond maxWidth as far as the whole label needs, and the label is cut with
// an ellipsis only when the button is given less than that. The whole label stays as its tool tip.
void fitButton(QAbstractButton* button, int minWidth, int maxWidth, int minHeight = 44);

struct CardOptions {
    std::optional<QColor> color{};
    std::optional<QColor> borderColor{};
    int borderWidth = 1;
    QMargins margin{8, 0, 8, 0};
    QMargins padding{12, 8, 12, 8};
};

// A rounded card (radius 16) around a child: #1E1E1E in the dark theme, the theme's card colour in
// the light one, with one soft shadow. The outer margin is part of the widget.
class CardContainer : public QFrame, public ui::PaintedMarks {
    Q_OBJECT
public:
    CardContainer(QWidget* child, const Theme& theme, CardOptions options = {}, QWidget* parent = nullptr);
    QWidget* child() const { return m_child; }
    QColor color() const { return m_color; }
    QRect cardRect() const;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QPointer<QWidget> m_child;
    QColor m_color;
    QColor m_shadow;
    CardOptions m_options;
};

// cardContainer(child, context, options): the card around the child, in the context's theme.
CardContainer* cardContainer(QWidget* child, const QWidget* context, CardOptions options = {});

// A round flat button with one icon of the table (the close button of dialog title rows).
class CircleIconButton : public QAbstractButton, public ui::PaintedMarks {
    Q_OBJECT
public:
    CircleIconButton(ui::Icon icon, int diameter, int iconSize, QColor fill, QColor iconColor,
                     QWidget* parent = nullptr);
    QSize sizeHint() const override { return QSize(m_diameter, m_diameter); }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    ui::Icon m_icon;
    int m_diameter;
    int m_iconSize;
    QColor m_fill;
    QColor m_iconColor;
};

struct OptionTileArgs {
    QColor color{};
    ui::Icon icon{};
    QString title{};
    QString subtitle{};
    std::function<void()> onTap{};
};

// One choice of a choice sheet: a tappable card tinted with the colour, its icon in a box, the
// title above the subtitle and a forward chevron (mirrored right to left) at the end.
class OptionTile : public QAbstractButton, public ui::PaintedMarks {
    Q_OBJECT
public:
    OptionTile(OptionTileArgs args, const Theme& theme, QWidget* parent = nullptr);
    QLabel* titleLabel() const { return m_title; }
    QLabel* subtitleLabel() const { return m_subtitle; }
    ui::IconView* chevron() const { return m_chevron; }
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;
    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QColor m_color;
    QLabel* m_title;
    QLabel* m_subtitle;
    ui::IconView* m_chevron;
};

struct ListTileArgs {
    QString title{};
    std::optional<QString> subtitle{};
    QWidget* trailing = nullptr; // taken over by the row
    std::function<void()> onTap{};
};

// A dense list row: the title (16 px), the optional subtitle (14 px, small body colour), the
// optional trailing view; tappable when given an action.
class ListTile : public QAbstractButton, public ui::PaintedMarks {
    Q_OBJECT
public:
    ListTile(ListTileArgs args, const Theme& theme, QWidget* parent = nullptr);
    QLabel* titleLabel() const { return m_title; }
    QLabel* subtitleLabel() const { return m_subtitle; }
    QWidget* trailing() const { return m_trailing; }
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QLabel* m_title;
    QLabel* m_subtitle = nullptr;
    QWidget* m_trailing = nullptr;
    bool m_tappable;
    QColor m_pressColor;
};

// A download-count icon with the first text, then a version icon with the second; 14 px, hint colour.
class IconLabelPairRow : public QWidget {
    Q_OBJECT
public:
    IconLabelPairRow(const QString& first, const QString& second, const Theme& theme,
                     QWidget* parent = nullptr);
    QLabel* firstLabel() const { return m_first; }
    QLabel* secondLabel() const { return m_second; }

private:
    QLabel* m_first;
    QLabel* m_second;
};

} // namespace tarnix
