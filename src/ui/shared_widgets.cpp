/*
 * Gives the pages their common look: colour arithmetic, text labels, button styles and a few
 * ready-made cards, tiles and rows. Colours start from the theme that themeOf() finds for a
 * widget; withAlpha() and blend() work out what a tint looks like on its panel, and legibleOn()
 * shades a colour until it reads there. The widgets fix their colours on construction and paint
 * from the stored values. Button styles become style sheets through ButtonStyle, and fitButton()
 * then attaches a filter that cuts a label to the width its button gets.
 */
#include "ui/shared_widgets.h"

#include "ui/elided_text.h"
#include "ui/icon_font.h"
#include "ui/icon_view.h"
#include "ui/look_follower.h"
#include "ui/overlay_host.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QPointer>
#include <QResizeEvent>
#include <QTimer>
#include <QVBoxLayout>
#include <algorithm>
#include <cmath>

namespace tarnix {
namespace {

// An opaque colour becomes #rrggbb; others keep their alpha with three decimals, so the accent
// blue at 0.3 gives rgba(33, 150, 243, 0.300). QColor's plain name() would drop the alpha.
QString css(const QColor& c) {
    if (c.alpha() == 255)
        return c.name(QColor::HexRgb);
    return QStringLiteral("rgba(%1, %2, %3, %4)")
        .arg(c.red())
        .arg(c.green())
        .arg(c.blue())
        .arg(QString::number(c.alphaF(), 'f', 3));
}

} // namespace

// The window's own theme comes first, so that widgets match the host they lie in.
const Theme& themeOf(const QWidget* context) {
    if (OverlayHost* host = OverlayHost::of(context))
        return host->theme();
    // Not in a window yet (a dialog's content before it is shown): the application's theme.
    return appliedTheme();
}

QString cssColor(const QColor& color) {
    return css(color);
}

QLabel* makeTextLabel(const QString& text, int pixelSize, int weight, const QColor& color, QWidget* parent) {
    auto* label = new QLabel(parent);
    // Texts here may come from the service or the user: never read as markup.
    label->setTextFormat(Qt::PlainText);
    label->setText(text);
    QFont f = label->font();
    f.setPixelSize(pixelSize);
    f.setWeight(QFont::Weight(weight));
    label->setFont(f);
    // After the font is set: setTextColor() writes the label's size and weight into its style
    // sheet and must find the final ones.
    setTextColor(label, color);
    return label;
}

// Sets the colour in both the palette and a style sheet, which replaces any sheet the label had.
// The font must be sized in pixels, since pixelSize() answers -1 for one sized in points.
void setTextColor(QLabel* label, const QColor& color) {
    QPalette p = label->palette();
    p.setColor(QPalette::WindowText, color);
    label->setPalette(p);
    // The application's style sheet must not override the colour given here.
    const QFont f = label->font();
    // Size and weight are repeated beside the colour, so that they hold against the application's
    // sheet as well.
    label->setStyleSheet(QStringLiteral("color: %1; font-size: %2px; font-weight: %3;")
                             .arg(css(color))
                             .arg(f.pixelSize())
                             .arg(f.weight()));
}

void alignToReadingStart(QLabel* label) {
    // Only the horizontal part is replaced; the vertical alignment found now is kept for each
    // later run.
    const Qt::Alignment vertical = label->alignment() & Qt::AlignVertical_Mask;
    const auto align = [label, vertical] {
        // Absolute: a label otherwise aligns by its text's own direction, so a version number or an
        // address would stand at the wrong end of a right-to-left row.
        const Qt::Alignment start =
            label->layoutDirection() == Qt::RightToLeft ? Qt::AlignRight : Qt::AlignLeft;
        label->setAlignment(Qt::AlignAbsolute | start | vertical);
    };
    align();
    // The lambda holds its values by copy, because it is run again after this function has
    // returned, when the reading direction may have changed.
    followLook(label, align);
}

// Replaces the alpha rather than multiplying it: a colour at 0.5 given 0.3 ends at 0.3. Values
// outside 0 to 1 are clamped, as QColor refuses them.
QColor withAlpha(QColor color, double alpha) {
    color.setAlphaF(float(std::clamp(alpha, 0.0, 1.0)));
    return color;
}

// Relative luminance, from 0 for black to 1 for white: each sRGB channel is made linear, then
// weighted by how bright the eye finds it. Alpha is ignored, so a translucent colour must be
// blended first.
double luminance(const QColor& c) {
    const auto channel = [](double v) {
        return v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4);
    };
    return 0.2126 * channel(c.redF()) + 0.7152 * channel(c.greenF()) + 0.0722 * channel(c.blueF());
}

// The lighter colour goes on top, so the order of the arguments does not matter. Equal colours
// give 1, black and white (1 + 0.05) / (0 + 0.05) = 21.
double contrast(const QColor& a, const QColor& b) {
    const double la = luminance(a);
    const double lb = luminance(b);
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

// On the accent blue white reaches about 3.1:1 and the near-black about 5.5:1, so the near-black
// is chosen. A tie goes to white.
QColor readableOn(const QColor& background) {
    const QColor white(0xFF, 0xFF, 0xFF);
    const QColor ink(0x1A, 0x1C, 0x1E);
    return contrast(white, background) >= contrast(ink, background) ? white : ink;
}

// Answers the colour unchanged in look if it already reaches the ratio. Otherwise the lightness
// moves by 0.02 a step, at most 0.8 in all, so the loop ends even when the ratio stays out of
// reach; the result is then the nearest tried, not a guarantee.
QColor legibleOn(const QColor& color, const QColor& background, double ratio) {
    // Darker on a light background, lighter on a dark one, in small steps of the same hue.
    const bool lightBackground = luminance(background) > 0.18;
    QColor c = color.toHsl();
    for (int step = 0; step < 40 && contrast(c, background) < ratio; ++step) {
        const float l = c.hslSaturationF() >= 0 ? c.lightnessF() : 0.5f;
        // Hue and saturation are carried over. A grey has the hue -1, which fromHslF accepts, so
        // greys stay grey.
        c = QColor::fromHslF(c.hslHueF(), c.hslSaturationF(),
                             std::clamp(l + (lightBackground ? -0.02f : 0.02f), 0.0f, 1.0f));
    }
    return c.toRgb();
}

// For an icon lying on tints of its own colour. The alphas are stacked from the bottom up: {0.1,
// 0.2} is a 10 % tile on the panel with a 20 % box on it, and the icon is shaded to 3:1 against
// that result.
QColor iconOnOwnTints(const QColor& color, std::initializer_list<double> alphas, const Theme& theme) {
    QColor behind = panelColor(theme);
    for (const double alpha : alphas)
        behind = blend(withAlpha(color, alpha), behind);
    return legibleOn(color, behind, 3.0);
}

// Lays one colour over another that is taken as opaque; the result is opaque too. Red 33 at alpha
// 0.1 over 255 gives 33 * 0.1 + 255 * 0.9, about 233.
QColor blend(const QColor& over, const QColor& under) {
    const double a = over.alphaF();
    return QColor::fromRgbF(float(over.redF() * a + under.redF() * (1 - a)),
                            float(over.greenF() * a + under.greenF() * (1 - a)),
                            float(over.blueF() * a + under.blueF() * (1 - a)));
}

QColor dividerColor(const Theme& theme) {
    return theme.outlineVariant;
}

QColor hintColor(const Theme& theme) {
    return theme.onSurfaceVariant;
}

QColor bodySmallColor(const Theme& theme) {
    return theme.onSurfaceVariant;
}

// Draws only rings outside the moved box and fills nothing, so the caller paints its box
// afterwards. The painter's state is given back as it was.
void paintSoftShadow(QPainter& painter, const QRectF& box, qreal radius, const QColor& color, QPointF offset,
                     qreal blur) {
    if (color.alpha() == 0)
        return;
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setBrush(Qt::NoBrush);
    const int rings = std::max(1, int(blur));
    const QRectF base = box.translated(offset);
    for (int i = rings; i >= 1; --i) {
        // Outer rings fade out: the sum of the ring alphas near the box is about the colour's alpha.
        const qreal t = qreal(i) / rings;
        QColor c = color;
        // With a blur of 10, ring 1 gets 0.9 * 2 / 10 = 0.18 of the colour's alpha and ring 10
        // gets none, so the shadow has no hard outer edge.
        c.setAlphaF(float(color.alphaF() * (1.0 - t) * 2.0 / rings));
        QPen pen(c, 1.0);
        painter.setPen(pen);
        // Half a pixel centres the 1 px pen: ring 1 covers the first pixel outside the box, ring 2
        // the second, without overlap. The radius grows by the same amount, which keeps the
        // corners concentric.
        const qreal grow = i - 0.5;
        painter.drawRoundedRect(base.adjusted(-grow, -grow, grow, grow), radius + grow, radius + grow);
    }
    painter.restore();
}

// ---- Buttons

QString ButtonStyle::styleSheet() const {
    QString font;
    if (fontPixelSize)
        font += QStringLiteral(" font-size: %1px;").arg(*fontPixelSize);
    if (fontWeight)
        font += QStringLiteral(" font-weight: %1;").arg(*fontWeight);
    const QString borderCss = borderWidth > 0
                                  ? QStringLiteral("%1px solid %2").arg(borderWidth).arg(css(border))
                                  : QStringLiteral("none");
    const bool filled = background.alpha() > 0;
    // A filled button darkens, a bright channel of 255 going to about 236 on hover. Darkening a
    // fully transparent one would leave it invisible, so it gets a faint wash of its text colour
    // instead.
    const QColor hover = filled ? background.darker(108) : withAlpha(foreground, 0.08);
    const QColor pressed = filled ? background.darker(116) : withAlpha(foreground, 0.12);
    return QStringLiteral("QPushButton, QToolButton { background-color: %1; color: %2; border: %3;"
                          " border-radius: %4px; padding: 0px %5px;%6 }\n"
                          "QPushButton:hover, QToolButton:hover { background-color: %7; }\n"
                          "QPushButton:pressed, QToolButton:pressed { background-color: %8; }\n"
                          "QPushButton:disabled, QToolButton:disabled { color: %9; }\n")
        .arg(css(background), css(foreground), borderCss)
        .arg(radius)
        .arg(paddingH)
        .arg(font, css(hover), css(pressed), css(withAlpha(foreground, 0.38)));
}

// Replaces the button's whole style sheet and minimum size. To be called before fitButton(), which
// measures the label in the styled font and sets its own minimum.
void ButtonStyle::apply(QAbstractButton* button) const {
    button->setStyleSheet(styleSheet());
    button->setMinimumSize(minimumSize);
    button->setCursor(Qt::PointingHandCursor);
}

ButtonStyle filledButtonStyle(const QWidget* context, std::optional<QColor> color) {
    const Theme& theme = themeOf(context);
    ButtonStyle s;
    s.background = color.value_or(theme.primary);
    // The theme's primary has its own text colour (dark on the dark theme's light blue); another
    // colour takes white or near-black, whichever reads better on it.
    s.foreground = color ? readableOn(*color) : theme.onPrimary;
    return s;
}

ButtonStyle outlinedButtonStyle(const QWidget* context) {
    const Theme& theme = themeOf(context);
    ButtonStyle s;
    // Alpha 0 is what makes styleSheet() treat the button as unfilled and use the washes for hover
    // and press.
    s.background = QColor(0, 0, 0, 0);
    s.foreground = theme.primary;
    s.border = withAlpha(dividerColor(theme), 0.3);
    s.borderWidth = 1;
    return s;
}

namespace {

// 12 on each side of a fitted button's label stays free.
constexpr int kFittedLabelMargin = 24;

// Cuts the label of a fitted button to the width the button has been given, whole again when the
// width allows. A label set from outside becomes the new whole label.
class ButtonFitter final : public QObject {
public:
    ButtonFitter(QAbstractButton* button)
        : QObject(button)
        , m_button(button)
        , m_full(button->text())
        , m_shown(m_full) {
        button->installEventFilter(this);
        watchParent();
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (watched == m_button) {
            if (event->type() == QEvent::Resize)
                fit();
            else if (event->type() == QEvent::ParentChange)
                watchParent();
        } else if (watched == m_parent && event->type() == QEvent::Resize) {
            // A cut label asks only for its cut width: where the row has grown, the whole label asks
            // again. Only on growth, so that a row sized by its buttons settles.
            const auto* resize = static_cast<QResizeEvent*>(event);
            if (resize->size().width() > resize->oldSize().width() && m_button->text() != m_full) {
                m_shown = m_full;
                m_button->setText(m_full);
                // The width the layout then gives may be the same as before: look once it is laid out.
                QTimer::singleShot(0, this, [this] { fit(); });
            }
        }
        // The events are only watched, so the button and its parent still receive them.
        return false;
    }

private:
    // Moves the filter from the old parent to the new one, or growth of a row the button has left
    // would still be followed. The guarded pointer covers an old parent already destroyed and a
    // button without one.
    void watchParent() {
        if (m_parent)
            m_parent->removeEventFilter(this);
        m_parent = m_button->parentWidget();
        if (m_parent)
            m_parent->installEventFilter(this);
    }

    void fit() {
        // A new label from outside is taken over, tooltip included, before anything is cut;
        // otherwise the old label would come back.
        if (m_button->text() != m_shown) {
            m_full = m_button->text();
            m_button->setToolTip(m_full);
        }
        // A button 120 wide leaves 96 for the text. Below 24 the room is 0, never negative.
        const int room = std::max(0, m_button->width() - kFittedLabelMargin);
        m_shown = ui::elidedInOwnDirection(m_full, QFontMetricsF(m_button->font()), room);
        // Setting an equal text is skipped, so that a label that already fits causes no further
        // layout.
        if (m_button->text() != m_shown)
            m_button->setText(m_shown);
    }

    QAbstractButton* m_button;
    QPointer<QWidget> m_parent;
    QString m_full;
    QString m_shown;
};

} // namespace

// To be called once for a button, since each call adds a fitter, and after its style and text are
// set. The tooltip keeps the whole label at hand when the visible one is cut.
void fitButton(QAbstractButton* button, int minWidth, int maxWidth, int minHeight) {
    button->setToolTip(button->text());
    button->setMinimumSize(minWidth, minHeight);
    // The style sheet's font decides the width of the label. The box grows beyond its usual
    // largest width where the whole label needs it and the row has the room.
    button->ensurePolished();
    // A label 150 wide needs 174, so with a maxWidth of 120 the limit becomes 174; a short label
    // keeps 120.
    const int whole = button->fontMetrics().horizontalAdvance(button->text()) + kFittedLabelMargin;
    button->setMaximumWidth(std::max(maxWidth, whole));
    new ButtonFitter(button);
}

// ---- Card

CardContainer::CardContainer(QWidget* child, const Theme& theme, CardOptions options, QWidget* parent)
    : QFrame(parent)
    , m_child(child)
    , m_options(options) {
    setObjectName(QStringLiteral("cardContainer"));
    // Nothing is filled in behind the card, so the margin and the rounded corners show what lies
    // below.
    setAttribute(Qt::WA_NoSystemBackground);
    setFrameShape(QFrame::NoFrame);
    // A colour in the options wins over the theme's. Both this and the shadow are stored, and
    // paintEvent() does not ask the theme again.
    m_color = options.color.value_or(theme.isDark() ? kDarkCard : theme.card);
    m_shadow = theme.isDark() ? QColor(0, 0, 0, 0x42) : QColor(0, 0, 0, 0x1F);
    auto* layout = new QVBoxLayout(this);
    // The margin lies outside the painted card and the padding inside it: with 8 and 16 the card's
    // edge is at 8 and the child at 24.
    const QMargins all = options.margin + options.padding;
    layout->setContentsMargins(all);
    layout->setSpacing(0);
    // The layout makes the card the child's parent and so its owner; a null child leaves an empty
    // card.
    if (child)
        layout->addWidget(child);
}

QRect CardContainer::cardRect() const {
    return rect().marginsRemoved(m_options.margin);
}

void CardContainer::paintEvent(QPaintEvent*) {
    clearMarks();
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF box = QRectF(cardRect());
    // Before the card, because the shadow is moved down by 4 and its upper rings fall inside the
    // box, where the card must cover them. The margin is the room for the rest; the widget clips
    // what reaches further.
    paintSoftShadow(painter, box, 16, m_shadow, QPointF(0, 4), 10);
    painter.setPen(m_options.borderColor ? QPen(*m_options.borderColor, m_options.borderWidth) : Qt::NoPen);
    painter.setBrush(m_color);
    // A pen is centred on its path, so half its width is taken off each side: a border of 2 moves
    // the path in by 1 and stays within the card.
    const qreal inset = m_options.borderColor ? m_options.borderWidth / 2.0 : 0.0;
    painter.drawRoundedRect(box.adjusted(inset, inset, -inset, -inset), 16, 16);
    markSurface(painter, box);
}

// The context supplies only the theme, not a parent; the caller has to place the card.
CardContainer* cardContainer(QWidget* child, const QWidget* context, CardOptions options) {
    return new CardContainer(child, themeOf(context), options);
}

// ---- Round icon button

CircleIconButton::CircleIconButton(ui::Icon icon, int diameter, int iconSize, QColor fill, QColor iconColor,
                                   QWidget* parent)
    : QAbstractButton(parent)
    , m_icon(icon)
    , m_diameter(diameter)
    , m_iconSize(iconSize)
    , m_fill(fill)
    , m_iconColor(iconColor) {
    setFixedSize(diameter, diameter);
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::StrongFocus);
}

void CircleIconButton::paintEvent(QPaintEvent*) {
    clearMarks();
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    QColor fill = m_fill;
    // A press doubles the fill's alpha, 0.2 becoming 0.4, with the limit at opaque.
    if (isDown())
        fill.setAlphaF(std::min(1.0f, fill.alphaF() * 2.0f));
    painter.setBrush(fill);
    painter.drawEllipse(QRectF(rect()));
    // Centres the icon: a diameter of 40 with an icon of 20 leaves 10 on each side.
    const qreal pad = (m_diameter - m_iconSize) / 2.0;
    paintMarkedIcon(painter, QRectF(rect()).adjusted(pad, pad, -pad, -pad), m_icon, m_iconColor,
                    layoutDirection());
}

// ---- Option tile

namespace {
constexpr int kTileRadius = 16;
constexpr int kTilePadding = 16;
constexpr int kTileIconBox = 48;
} // namespace

OptionTile::OptionTile(OptionTileArgs args, const Theme& theme, QWidget* parent)
    : QAbstractButton(parent)
    , m_color(args.color) {
    setObjectName(QStringLiteral("optionTile"));
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::StrongFocus);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(kTilePadding, kTilePadding, kTilePadding, kTilePadding);
    row->setSpacing(16);
    // The tile's tint over the panel of its sheet: what its texts and icons lie on.
    const QColor tile = blend(withAlpha(args.color, 0.1), panelColor(theme));

    // The icon in its tinted box.
    auto* box = new QFrame(this);
    box->setObjectName(QStringLiteral("optionTileIconBox"));
    box->setFixedSize(kTileIconBox, kTileIconBox);
    box->setStyleSheet(QStringLiteral("QFrame { background-color: %1; border-radius: 18px; border: none; }")
                           .arg(css(withAlpha(args.color, 0.2))));
    auto* boxLayout = new QHBoxLayout(box);
    boxLayout->setContentsMargins(0, 0, 0, 0);
    auto* icon = new ui::IconView(args.icon, 24, box);
    // The box's 20 % tint lies on the tile's 10 %, so both count for the icon's contrast.
    icon->setColor(iconOnOwnTints(args.color, {0.1, 0.2}, theme));
    boxLayout->addWidget(icon, 0, Qt::AlignCenter);
    row->addWidget(box, 0, Qt::AlignVCenter);

    auto* texts = new QVBoxLayout;
    texts->setContentsMargins(0, 0, 0, 0);
    texts->setSpacing(4);
    m_title = makeTextLabel(args.title, 16, 600, theme.onSurface, this);
    m_title->setObjectName(QStringLiteral("optionTileTitle"));
    m_title->setWordWrap(true);
    // Grey, as dark (or light) as it must be to read on the tile's tint.
    const QColor grey = theme.isDark() ? kQuietGrey : kSubtitleGrey;
    m_subtitle = makeTextLabel(args.subtitle, 14, 400, legibleOn(grey, tile), this);
    m_subtitle->setObjectName(QStringLiteral("optionTileSubtitle"));
    m_subtitle->setWordWrap(true);
    texts->addWidget(m_title);
    texts->addWidget(m_subtitle);
    row->addLayout(texts, 1);

    m_chevron = new ui::IconView(ui::Icon::OptionChevron, 16, this);
    m_chevron->setObjectName(QStringLiteral("optionTileChevron"));
    m_chevron->setColor(legibleOn(kQuietGrey, tile, 3.0));
    row->addWidget(m_chevron, 0, Qt::AlignVCenter);

    // An empty function is not connected, as calling it on a click would throw.
    if (args.onTap)
        connect(this, &QAbstractButton::clicked, this, std::move(args.onTap));
}

QSize OptionTile::sizeHint() const {
    return layout()->sizeHint();
}

QSize OptionTile::minimumSizeHint() const {
    return layout()->minimumSize();
}

// Both texts wrap, so a narrower tile is a taller one; the layout's answer includes the padding.
int OptionTile::heightForWidth(int width) const {
    return layout()->totalHeightForWidth(width);
}

void OptionTile::paintEvent(QPaintEvent*) {
    clearMarks();
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // Half a pixel in, so that the 1 px border covers whole pixels and is not cut at the widget's
    // edge.
    const QRectF box = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    painter.setPen(QPen(withAlpha(m_color, 0.3), 1.0));
    painter.setBrush(withAlpha(m_color, isDown() ? 0.18 : 0.1));
    painter.drawRoundedRect(box, kTileRadius, kTileRadius);
    // The focus ring is drawn over the border on the same path: 0.6 over 0.3 comes to an alpha of
    // 0.72.
    if (hasFocus()) {
        painter.setPen(QPen(withAlpha(m_color, 0.6), 1.0));
        painter.setBrush(Qt::NoBrush);
        painter.drawRoundedRect(box, kTileRadius, kTileRadius);
    }
    // A tinted card that its icon and texts name; its edge is no outline to find it by.
    markSurface(painter, box);
}

// ---- List tile

ListTile::ListTile(ListTileArgs args, const Theme& theme, QWidget* parent)
    : QAbstractButton(parent)
    , m_tappable(bool(args.onTap))
    , m_pressColor(withAlpha(theme.onSurface, 0.08)) {
    setObjectName(QStringLiteral("listTile"));
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    setFocusPolicy(m_tappable ? Qt::StrongFocus : Qt::NoFocus);
    if (m_tappable)
        setCursor(Qt::PointingHandCursor);
    auto* row = new QHBoxLayout(this);
    // Dense: a little tighter than a standard row.
    row->setContentsMargins(16, 4, 16, 4);
    row->setSpacing(16);
    auto* texts = new QVBoxLayout;
    texts->setContentsMargins(0, 0, 0, 0);
    texts->setSpacing(0);
    m_title = makeTextLabel(args.title, 16, 400, theme.onSurface, this);
    m_title->setObjectName(QStringLiteral("listTileTitle"));
    alignToReadingStart(m_title);
    texts->addWidget(m_title);
    if (args.subtitle) {
        m_subtitle = makeTextLabel(*args.subtitle, 14, 400, bodySmallColor(theme), this);
        m_subtitle->setObjectName(QStringLiteral("listTileSubtitle"));
        alignToReadingStart(m_subtitle);
        texts->addWidget(m_subtitle);
    }
    row->addLayout(texts, 1);
    if (args.trailing) {
        m_trailing = args.trailing;
        // The row becomes the parent of the trailing widget and so deletes it with itself.
        m_trailing->setParent(this);
        row->addWidget(m_trailing, 0, Qt::AlignVCenter);
    }
    // The subtitle decides the least height, so rows of one kind line up even with small fonts.
    setMinimumHeight(m_subtitle ? 56 : 40);
    if (args.onTap)
        connect(this, &QAbstractButton::clicked, this, std::move(args.onTap));
}

QSize ListTile::sizeHint() const {
    QSize s = layout()->sizeHint();
    // The vertical policy is Fixed, which makes this hint the row's height: a layout that asks for
    // 30 is raised to 40, or to 56 with a subtitle.
    s.setHeight(std::max(s.height(), minimumHeight()));
    return s;
}

QSize ListTile::minimumSizeHint() const {
    return layout()->minimumSize();
}

void ListTile::paintEvent(QPaintEvent*) {
    // Cleared before the early return, so that a released row keeps no mark from its press.
    clearMarks();
    if (!m_tappable || !isDown())
        return;
    QPainter painter(this);
    painter.fillRect(rect(), m_pressColor);
    markSurface(painter, rect());
}

// ---- Icon-label pair row

IconLabelPairRow::IconLabelPairRow(const QString& first, const QString& second, const Theme& theme,
                                   QWidget* parent)
    : QWidget(parent) {
    setObjectName(QStringLiteral("iconLabelPairRow"));
    const QColor color = hintColor(theme);
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(0);
    auto* firstIcon = new ui::IconView(ui::Icon::DownloadCount, 14, this);
    firstIcon->setColor(color);
    m_first = makeTextLabel(first, 14, 400, color, this);
    m_first->setObjectName(QStringLiteral("iconLabelPairFirst"));
    auto* secondIcon = new ui::IconView(ui::Icon::AppVersion, 14, this);
    secondIcon->setColor(color);
    m_second = makeTextLabel(second, 14, 400, color, this);
    m_second->setObjectName(QStringLiteral("iconLabelPairSecond"));
    row->addWidget(firstIcon);
    row->addSpacing(4);
    row->addWidget(m_first);
    row->addSpacing(12);
    row->addWidget(secondIcon);
    row->addSpacing(4);
    row->addWidget(m_second);
    // Takes the width left over, so both pairs stay together at the start of the row.
    row->addStretch(1);
}

} // namespace tarnix
