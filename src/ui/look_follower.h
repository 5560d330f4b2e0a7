#pragma once
// The one way widgets keep up with the window's look and language: a refresh that runs when the
// widget is shown, when the window's theme changes, when the language changes and when the reading
// direction turns. Colours and texts set only when a widget is made would stay as they were.
#include <QEvent>
#include <functional>

class QWidget;

namespace tarnix {

// The event every widget of a window gets after the window's theme has changed (the overlay host
// sends it once its theme is the new one, so themeOf() already answers with it).
QEvent::Type themeChangeEventType();

// Runs refresh on the first show of widget and on every theme, language and direction change while it
// is shown (a change while hidden waits for the next show), as long as the widget lives. refresh
// must only restyle and retext: it may run many times.
void followLook(QWidget* widget, std::function<void()> refresh);

// Tells widget and everything in it that the theme changed, then repaints it.
void announceThemeChange(QWidget* root);
// Tells widget and everything in it that the language changed.
void announceLanguageChange(QWidget* root);

} // namespace tarnix
