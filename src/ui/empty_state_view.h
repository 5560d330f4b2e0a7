#pragma once
// The one view the management pages show where content is missing: a large icon, a line of text and,
// when an action is given, a filled button with the action's text.
#include "ui/icon_table.h"

#include <QColor>
#include <QString>
#include <QWidget>

#include <functional>
#include <optional>

class QAbstractButton;
class QLabel;

namespace tarnix {

struct Theme;
namespace ui {
class IconView;
}

struct EmptyStateArgs {
    ui::Icon icon{};
    QString text{};
    QString actionText{}; // no button when empty
    std::function<void()> onAction{};
    std::optional<QColor> iconColor{}; // a grey that reads on the theme's page when none
};

class EmptyStateView : public QWidget {
    Q_OBJECT
public:
    EmptyStateView(EmptyStateArgs args, QWidget* context, QWidget* parent = nullptr);

    ui::IconView* icon() const { return m_icon; }
    // New texts, as after a change of language; an action text only where there is a button.
    void setTexts(const QString& text, const QString& actionText);
    QLabel* textLabel() const { return m_text; }
    QAbstractButton* actionButton() const { return m_button; }

private:
    // The colours of the window's theme, now and after each change.
    void restyle(const QWidget* context);

    ui::IconView* m_icon;
    QLabel* m_text;
    QAbstractButton* m_button = nullptr;
    ui::IconView* m_glyph = nullptr;
    QLabel* m_actionText = nullptr;
    std::optional<QColor> m_iconColor;
};

// The greys of empty views: text 4.5:1 and icons 3:1 on the theme's page.
QColor emptyStateTextColor(const Theme& theme);
QColor emptyStateIconColor(const Theme& theme);

// emptyStateView(icon, text, action text, action, icon colour) as the pages call it.
EmptyStateView* emptyStateView(QWidget* context, EmptyStateArgs args);

} // namespace tarnix
