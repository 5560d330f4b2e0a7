#pragma once
// The program's two looks. Each is a set of named colour roles generated from one seed colour, with
// the fixed values of the design on top, turned into one palette and one style sheet.
#include "ui/palette.h"

#include <QColor>
#include <QPalette>
#include <QString>

class QAbstractButton;
class QApplication;
class QFrame;
class QWidget;

namespace tarnix {

enum class Brightness { Light, Dark };

struct Theme {
    Brightness brightness = Brightness::Light;
    QColor seed;

    // Generated from the seed: tones of its hue, and near-neutral tones for text and outlines.
    QColor primary;
    QColor onPrimary;
    QColor primaryContainer;
    QColor onPrimaryContainer;
    QColor secondary;
    QColor onSecondary;
    QColor error;
    QColor onError;
    QColor onSurface;
    QColor onSurfaceVariant;
    QColor outline;
    QColor outlineVariant;

    // Fixed by the design.
    QColor pageBackground;
    QColor surface;      // the scheme's surface colour
    QColor surfaceShade; // one further surface shade
    QColor inputFill;
    QColor focusBorder;
    QColor card;
    int cornerRadius = 12; // buttons and input fields
    int buttonPaddingH = 24;
    int buttonPaddingV = 12;
    int focusBorderWidth = 2;
    int cardRadius = 20;
    int navLabelPixelSize = 14;
    int navLabelWeight = 500;

    QPalette palette;
    QString styleSheet;

    bool isDark() const { return brightness == Brightness::Dark; }
};

// Built on first use, the same object afterwards.
const Theme& buildLightTheme();
const Theme& buildDarkTheme();

// Makes the theme the application's: one palette and one style sheet for every window and dialog.
void applyTheme(QApplication& app, const Theme& theme);
// The theme applyTheme made the application's last (the light one before any).
const Theme& appliedTheme();

// Roles the style sheet knows, set as the "tarnixRole" property.
namespace roles {
inline constexpr const char* kProperty = "tarnixRole";
inline constexpr const char* kOutlinedButton = "outlinedButton";
inline constexpr const char* kTextButton = "textButton";
inline constexpr const char* kCard = "card";
inline constexpr const char* kAppBar = "appBar";
inline constexpr const char* kAppBarTitle = "appBarTitle";
inline constexpr const char* kNavLabel = "navLabel";
} // namespace roles

// Tags a widget with a role; filled is the plain button's own look.
void setRole(QWidget* widget, const char* role);

} // namespace tarnix
