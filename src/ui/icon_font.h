#pragma once

#include "ui/icon_table.h"

#include <QColor>
#include <QFont>
#include <QIcon>
#include <QPixmap>
#include <QRectF>
#include <QString>

class QPainter;

namespace tarnix::ui {

// Draws the icons of the table with the bundled Material icon font (":/assets/fonts/"). The font is
// added to the application once, on first use; a font that cannot be loaded is logged once and every
// icon then draws nothing, so a broken resource costs pictures, never the window. GUI thread only.
class IconFont {
public:
    static constexpr const char* kResource = ":/assets/fonts/MaterialIcons-Regular.ttf";

    // The font's family, or an empty text when it could not be loaded. Needs a QGuiApplication.
    static QString family();
    static QFont font(int pixelSize);

    // Draws the icon as a square of the box's shorter side, centred in the box. Mirrored entries are
    // drawn mirrored when the direction is right-to-left.
    static void paint(QPainter& painter, const QRectF& box, Icon icon, const QColor& color,
                      Qt::LayoutDirection direction = Qt::LeftToRight);
    static QPixmap pixmap(Icon icon, int size, const QColor& color,
                          Qt::LayoutDirection direction = Qt::LeftToRight, qreal devicePixelRatio = 1.0);
    // For buttons and actions: drawn at whatever size is asked, in the application's layout direction
    // at the time of drawing; a disabled icon is drawn at 38 % opacity.
    static QIcon icon(Icon icon, const QColor& color);
};

} // namespace tarnix::ui
