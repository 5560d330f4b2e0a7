#include "ui/theme.h"

#include <QApplication>
#include <QStyle>
#include <QWidget>
#include <algorithm>

namespace tarnix {
namespace {

// A tone of the seed's hue: tone 0 is black, 100 white; chroma scales the seed's saturation.
QColor tone(const QColor& seed, double toneValue, double chroma = 1.0) {
    const QColor hsl = seed.toHsl();
    const double saturation = std::clamp(hsl.hslSaturationF() * chroma, 0.0, 1.0);
    return QColor::fromHslF(std::max(0.0f, hsl.hslHueF()), float(saturation), float(toneValue / 100.0))
        .toRgb();
}

QString css(const QColor& c) {
    if (c.alpha() == 255)
        return c.name(QColor::HexRgb).toUpper();
    return QStringLiteral("rgba(%1, %2, %3, %4)")
        .arg(c.red())
        .arg(c.green())
        .arg(c.blue())
        .arg(QString::number(c.alphaF(), 'f', 2));
}

QColor withAlpha(QColor c, double alpha) {
    c.setAlphaF(float(alpha));
    return c;
}

QPalette makePalette(const Theme& t) {
    QPalette p;
    const auto all = [&p](QPalette::ColorRole role, const QColor& c) { p.setColor(role, c); };
    all(QPalette::Window, t.pageBackground);
    all(QPalette::WindowText, t.onSurface);
    all(QPalette::Base, t.inputFill);
    all(QPalette::AlternateBase, t.surfaceShade);
    all(QPalette::Text, t.onSurface);
    all(QPalette::PlaceholderText, t.onSurfaceVariant);
    all(QPalette::Button, t.surfaceShade);
    all(QPalette::ButtonText, t.onSurface);
    all(QPalette::BrightText, t.error);
    all(QPalette::Highlight, t.primary);
    all(QPalette::HighlightedText, t.onPrimary);
    all(QPalette::Link, t.primary);
    all(QPalette::LinkVisited, t.primary);
    all(QPalette::ToolTipBase, t.onSurface);
    all(QPalette::ToolTipText, t.pageBackground);
    all(QPalette::Light, t.surfaceShade.lighter(120));
    all(QPalette::Midlight, t.surfaceShade);
    all(QPalette::Mid, t.outlineVariant);
    all(QPalette::Dark, t.outline);
    all(QPalette::Shadow, QColor(0, 0, 0));
    const QColor disabledText = withAlpha(t.onSurface, 0.38);
    for (auto role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText, QPalette::PlaceholderText})
        p.setColor(QPalette::Disabled, role, disabledText);
    return p;
}

QString makeStyleSheet(const Theme& t) {
    const QString primary = css(t.primary);
    const QString radius = QString::number(t.cornerRadius) + QStringLiteral("px");
    QString s;
    // Buttons: no elevation, rounded corners, roomy inner spacing. Filled unless tagged otherwise.
    // The label is centred by the sheet itself: left to the style, a button with an icon sets its
    // label at the far end from the icon when the program runs right to left.
    s += QStringLiteral("QPushButton { background-color: %1; color: %2; border: none; border-radius: %3;"
                        " padding: %4px %5px; font-weight: 500; text-align: center; }\n")
             .arg(primary, css(t.onPrimary), radius)
             .arg(t.buttonPaddingV)
             .arg(t.buttonPaddingH);
    s += QStringLiteral("QPushButton:hover { background-color: %1; }\n")
             .arg(css(t.isDark() ? t.primary.lighter(108) : t.primary.darker(108)));
    s += QStringLiteral("QPushButton:pressed { background-color: %1; }\n")
             .arg(css(t.isDark() ? t.primary.lighter(116) : t.primary.darker(116)));
    s += QStringLiteral("QPushButton:disabled { background-color: %1; color: %2; }\n")
             .arg(css(withAlpha(t.onSurface, 0.12)), css(withAlpha(t.onSurface, 0.38)));
    s += QStringLiteral("QPushButton[tarnixRole=\"outlinedButton\"], QPushButton[tarnixRole=\"textButton\"]"
                        " { background-color: transparent; color: %1; }\n")
             .arg(primary);
    s += QStringLiteral("QPushButton[tarnixRole=\"outlinedButton\"] { border: 1px solid %1; }\n")
             .arg(css(t.outline));
    s += QStringLiteral("QPushButton[tarnixRole=\"outlinedButton\"]:hover,"
                        " QPushButton[tarnixRole=\"textButton\"]:hover { background-color: %1; }\n")
             .arg(css(withAlpha(t.primary, 0.08)));
    s += QStringLiteral("QPushButton[tarnixRole=\"outlinedButton\"]:disabled,"
                        " QPushButton[tarnixRole=\"textButton\"]:disabled { background-color: transparent;"
                        " color: %1; }\n")
             .arg(css(withAlpha(t.onSurface, 0.38)));
    // Input fields: filled, rounded, no visible border until focused. The border is always there
    // (in the fill colour) so that focusing does not move the text. Their text colour comes from the
    // palette: a sheet's colour would make the hint inside an empty field that colour at half
    // strength, too faint to read, where the palette has a hint colour of its own.
    const QString fields = QStringLiteral("QLineEdit, QPlainTextEdit, QTextEdit, QSpinBox, QComboBox");
    s += QStringLiteral("%1 { background-color: %2; border: %3px solid %2; border-radius: %4;"
                        " padding: 8px 12px; selection-background-color: %5; selection-color: %6; }\n")
             .arg(fields, css(t.inputFill))
             .arg(t.focusBorderWidth)
             .arg(radius, primary, css(t.onPrimary));
    s += QStringLiteral("QLineEdit:focus, QPlainTextEdit:focus, QTextEdit:focus, QSpinBox:focus,"
                        " QComboBox:focus { border: %1px solid %2; }\n")
             .arg(t.focusBorderWidth)
             .arg(css(t.focusBorder));
    // Cards: no border.
    s += QStringLiteral("QFrame[tarnixRole=\"card\"] { background-color: %1; border: none; border-radius: "
                        "%2px; padding: 8px; }\n")
             .arg(css(t.card))
             .arg(t.cardRadius);
    // App bar: transparent, flat, centred title.
    s += QStringLiteral("QWidget[tarnixRole=\"appBar\"] { background: transparent; border: none; }\n");
    s += QStringLiteral("QLabel[tarnixRole=\"appBarTitle\"] { font-size: 18px; font-weight: 500; }\n");
    // Navigation labels: the same size and weight in every state.
    s += QStringLiteral(
             "QTabBar::tab, QTabBar::tab:selected, QWidget[tarnixRole=\"navLabel\"] { font-size: %1px;"
             " font-weight: %2; }\n")
             .arg(t.navLabelPixelSize)
             .arg(t.navLabelWeight);
    s += QStringLiteral("QScrollArea { background: transparent; border: none; }\n");
    // Tabs on the page's own background; the chosen one in the primary colour, underlined.
    s += QStringLiteral("QTabBar::tab { background: transparent; color: %1; border: none;"
                        " border-bottom: 2px solid transparent; padding: 10px 12px; }\n")
             .arg(css(t.onSurfaceVariant));
    s += QStringLiteral("QTabBar::tab:selected { color: %1; border-bottom: 2px solid %1; }\n").arg(primary);
    s += QStringLiteral("QTabBar::tab:hover { background: %1; }\n").arg(css(withAlpha(t.primary, 0.08)));
    // Scroll bars: a thin transparent groove with a rounded handle in the text colour, no arrows.
    s += QStringLiteral(
             "QScrollBar:vertical { background: transparent; width: 8px; margin: 0; border: none; }\n"
             "QScrollBar:horizontal { background: transparent; height: 8px; margin: 0; border: none; }\n"
             "QScrollBar::handle { background: %1; border-radius: 3px; margin: 1px; }\n"
             "QScrollBar::handle:vertical { min-height: 32px; }\n"
             "QScrollBar::handle:horizontal { min-width: 32px; }\n"
             "QScrollBar::handle:hover, QScrollBar::handle:pressed { background: %2; }\n"
             "QScrollBar::add-line, QScrollBar::sub-line { width: 0; height: 0; border: none;"
             " background: transparent; }\n"
             "QScrollBar::add-page, QScrollBar::sub-page { background: transparent; }\n")
             .arg(css(withAlpha(t.onSurface, 0.3)), css(withAlpha(t.onSurface, 0.5)));
    s += QStringLiteral("QToolTip { background-color: %1; color: %2; border: none; padding: 4px 8px; }\n")
             .arg(css(t.onSurface), css(t.pageBackground));
    return s;
}

Theme makeTheme(Brightness brightness) {
    Theme t;
    t.brightness = brightness;
    t.seed = kAccentBlue;
    const bool dark = brightness == Brightness::Dark;
    const QColor& seed = t.seed;
    t.primary = tone(seed, dark ? 80 : 40);
    t.onPrimary = tone(seed, dark ? 20 : 100);
    t.primaryContainer = tone(seed, dark ? 30 : 90);
    t.onPrimaryContainer = tone(seed, dark ? 90 : 10);
    t.secondary = tone(seed, dark ? 80 : 40, 0.25);
    t.onSecondary = tone(seed, dark ? 20 : 100, 0.25);
    t.error = dark ? kErrorOnDark : kErrorOnLight;
    t.onError = dark ? kOnErrorDark : kOnErrorLight;
    t.onSurface = tone(seed, dark ? 90 : 10, 0.05);
    t.onSurfaceVariant = tone(seed, dark ? 80 : 30, 0.1);
    t.outline = tone(seed, dark ? 60 : 50, 0.1);
    t.outlineVariant = tone(seed, dark ? 30 : 80, 0.1);

    t.pageBackground = dark ? kDarkPage : kLightPage;
    t.surface = dark ? kDarkSurface : kLightPage;
    t.surfaceShade = dark ? kDarkCard : kLightCard;
    t.inputFill = dark ? kDarkFill : kLightFill;
    t.focusBorder = kAccentBlue;
    // Light cards are white with large corners; dark ones keep the toolkit's plain card.
    t.card = dark ? t.surfaceShade : kLightCard;
    t.cardRadius = dark ? 12 : 20;

    t.palette = makePalette(t);
    t.styleSheet = makeStyleSheet(t);
    return t;
}

} // namespace

const Theme& buildLightTheme() {
    static const Theme theme = makeTheme(Brightness::Light);
    return theme;
}

const Theme& buildDarkTheme() {
    static const Theme theme = makeTheme(Brightness::Dark);
    return theme;
}

namespace {
const Theme* s_applied = nullptr;
} // namespace

const Theme& appliedTheme() {
    return s_applied ? *s_applied : buildLightTheme();
}

void applyTheme(QApplication& app, const Theme& theme) {
    s_applied = &theme;
    // Fusion draws from the palette on every platform, so both looks come out the same everywhere.
    if (app.style() && app.style()->name().compare(QLatin1String("fusion"), Qt::CaseInsensitive) != 0)
        QApplication::setStyle(QStringLiteral("Fusion"));
    if (app.styleSheet() == theme.styleSheet && QApplication::palette() == theme.palette)
        return;
    QApplication::setPalette(theme.palette);
    app.setStyleSheet(theme.styleSheet);
}

void setRole(QWidget* widget, const char* role) {
    widget->setProperty(roles::kProperty, QString::fromLatin1(role));
    // A property change after polishing needs a new polish to take the matching rules.
    if (widget->style()) {
        widget->style()->unpolish(widget);
        widget->style()->polish(widget);
    }
}

} // namespace tarnix
