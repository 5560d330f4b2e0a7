#pragma once
// The program's lifecycle as pages observe it: resumed while the window is in the foreground,
// inactive when it lost the focus, hidden and paused when it went to the tray or was minimised,
// detached at the end. It follows the application's own state; the main screen also sets it when it
// hides or shows the window, and tests set it directly.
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

Q_SIGNALS:
    void stateChanged(AppLifecycleState state);

private:
    AppLifecycle();
    AppLifecycleState m_state = AppLifecycleState::Resumed;
};

} // namespace tarnix
