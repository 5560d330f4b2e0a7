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

// The event every widget of the window gets after the language has changed (the texts of
// AppLocalizations::current() are already the new ones).
QEvent::Type languageChangeEventType();

// Whether the first show refreshes too: a widget made outside its window does; one that builds
// itself when first shown anyway does not need to.
enum class FirstShow { Refresh, Skip };

// Runs refresh on the first show of widget and on every theme, language and direction change while it
// is shown (a change while hidden waits for the next show), as long as the widget lives. refresh
// must only restyle and retext: it may run many times.
void followLook(QWidget* widget, std::function<void()> refresh, FirstShow firstShow = FirstShow::Refresh);

// Tells widget and everything in it that the theme changed, then repaints it.
void announceThemeChange(QWidget* root);
// Tells widget and everything in it that the language changed.
void announceLanguageChange(QWidget* root);

} // namespace tarnix
