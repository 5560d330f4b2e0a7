#pragma once
class QWidget;

namespace tarnix {

// Scrolling as on a touch screen, also with the mouse: content follows a drag of the finger or of
// the pressed left mouse button, and keeps gliding after a flick. Only these two kinds of input.
class AppScrollBehavior {
public:
    // Gives every scroll area in the widget (and the widget itself, when it is one) this behaviour.
    static void apply(QWidget* widget);
};

} // namespace tarnix
