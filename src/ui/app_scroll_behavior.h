#pragma once
class QAbstractScrollArea;
class QWidget;

namespace tarnix {

// Scrolling as on a touch screen, also with the mouse: the content follows a drag of the finger or
// of the pressed left mouse button, started on the content or on any control in it. A press that
// turns into a drag no longer counts as a click on the control under it.
class AppScrollBehavior {
public:
    // Gives every scroll area in the widget (and the widget itself, when it is one) this behaviour.
    static void apply(QWidget* widget);
    // The selects, sliders and number boxes in the area's content change by the wheel only while
    // they have the focus (picked by a click or the keyboard); otherwise the wheel scrolls the area.
    // Also holds for controls added to the content later. Every area of apply() has this rule.
    static void keepWheelForScrolling(QAbstractScrollArea* area);
    // A control that is swiped sideways (a list row) keeps a drag that starts more sideways than
    // up or down; the content still follows every other drag started on it.
    static void keepHorizontalDrags(QWidget* control);
};

} // namespace tarnix
