#pragma once
// The one way tests wait for a window to be on screen or active. Under Xvfb the window manager maps
// and activates it, and on a loaded machine it may take seconds over the first window of a run
// (QTest's own default of 5 s is too short for that); offscreen windows are there at once, so the
// long bound costs nothing where all is well.
#include <QTest>
#include <QWidget>

namespace tarnix::testkit {

inline constexpr int kWindowShownTimeoutMs = 30000;

inline bool waitForWindowExposed(QWidget* window) {
    return QTest::qWaitForWindowExposed(window, kWindowShownTimeoutMs);
}

inline bool waitForWindowActive(QWidget* window) {
    return QTest::qWaitForWindowActive(window, kWindowShownTimeoutMs);
}

} // namespace tarnix::testkit
