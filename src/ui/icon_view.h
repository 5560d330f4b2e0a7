#pragma once

#include "ui/icon_table.h"

#include <QColor>
#include <QWidget>

namespace tarnix::ui {

// One icon of the table as a widget, in the widget's own layout direction (so forward arrows turn round
// in right-to-left layouts).
class IconView : public QWidget {
    Q_OBJECT
public:
    explicit IconView(Icon icon, int size = 24, QWidget* parent = nullptr);

    Icon icon() const { return m_icon; }
    void setIcon(Icon icon);
    // Until a colour is set, the icon takes the text colour of its palette as it is when painted.
    QColor color() const { return m_color.isValid() ? m_color : palette().color(QPalette::WindowText); }
    void setColor(const QColor& color);
    int iconSize() const { return m_size; }
    void setIconSize(int size);

    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    Icon m_icon;
    int m_size;
    QColor m_color;
};

} // namespace tarnix::ui
