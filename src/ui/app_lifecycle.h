#pragma once
// The program's lifecycle as pages observe it: resumed while the window is in the foreground,
// inactive when it lost the focus, hidden and paused when it went to the tray or was minimised,
// detached at the end. It follows the application's own state; the main screen also sets it when it
// hides or shows the window, and tests set it directly. The start of the exit is announced here too.
#include <QObject>

namespace tarnix {

enum class AppLifecycleState { Resumed, Inactive, Hidden, Paused, Detached };

class AppLifecycle : public QObject {
    Q_OBJECT
public:
    static AppLifecycle& instance();

    AppLifecycleState state() const { return m_state; }
    bool isInBackground() const {
        return m_state == AppLifecycleState::Hidden || m_state == AppLifecycleState::Paused;
    }
    // Notifies only on a change.
    void setState(AppLifecycleState state);
    // Every way out of the program calls this when its exit begins (before the clean-up).
    void announceExit() { Q_EMIT exitStarted(); }

Q_SIGNALS:
    void stateChanged(AppLifecycleState state);
    void exitStarted();

private:
    AppLifecycle();
    AppLifecycleState m_state = AppLifecycleState::Resumed;
};

} // namespace tarnix
