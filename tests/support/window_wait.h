#pragma once
// The one way tests wait for a window to be on screen or active. Under Xvfb the window manager maps
// and activates it, and on a loaded machine it may take seconds over the first window of a run
// (QTest's own default of 5 s is too short for that); offscreen windows are there at once, so the
// long bound costs nothing where all is well.
#include <QCoreApplication>
#include <QEvent>
#include <QPointer>
#include <QTest>
#include <QTimer>
#include <QWidget>

namespace tarnix::testkit {

inline constexpr int kWindowShownTimeoutMs = 30000;

inline bool waitForWindowExposed(QWidget* window) {
    return QTest::qWaitForWindowExposed(window, kWindowShownTimeoutMs);
}

inline bool waitForWindowActive(QWidget* window) {
    return QTest::qWaitForWindowActive(window, kWindowShownTimeoutMs);
}

// The first frame of a widget that goes into a window already on screen, which being exposed does
// not tell: made before the widget goes in, it notes the widget's first paint (or that of anything
// inside it); wait() returns once that paint and the turn after it are over, so that what was asked
// for at the show or at the first frame (a zero timer) has run as well.
class FrameWatch : public QObject {
public:
    explicit FrameWatch(QWidget* widget)
        : m_target(widget) {
        QCoreApplication::instance()->installEventFilter(this);
    }
    ~FrameWatch() override { QCoreApplication::instance()->removeEventFilter(this); }

    bool wait() {
        if (!QTest::qWaitFor([this] { return m_painted; }, kWindowShownTimeoutMs))
            return false;
        // Zero timers fire in the order they were started: this one after any started before it.
        bool turned = false;
        QTimer::singleShot(0, this, [&turned] { turned = true; });
        return QTest::qWaitFor([&turned] { return turned; }, kWindowShownTimeoutMs);
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::Paint && watched->isWidgetType() && m_target &&
            (watched == m_target || m_target->isAncestorOf(static_cast<QWidget*>(watched))))
            m_painted = true;
        return false;
    }

private:
    QPointer<QWidget> m_target;
    bool m_painted = false;
};

} // namespace tarnix::testkit
