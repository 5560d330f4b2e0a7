/*
 * Turns Qt's application state changes into the lifecycle state of a single shared object, with
 * setState() as the one place that stores and announces it.
 */
#include "ui/app_lifecycle.h"

#include <QGuiApplication>

namespace tarnix {

AppLifecycle& AppLifecycle::instance() {
    static AppLifecycle lifecycle;
    return lifecycle;
}

AppLifecycle::AppLifecycle() {
    auto* app = qobject_cast<QGuiApplication*>(QCoreApplication::instance());
    // Without a QGuiApplication at first use nothing is connected, and the state then changes only
    // through direct setState() calls.
    if (!app)
        return;
    QObject::connect(app, &QGuiApplication::applicationStateChanged, this, [this](Qt::ApplicationState s) {
        switch (s) {
        case Qt::ApplicationActive:
            setState(AppLifecycleState::Resumed);
            break;
        case Qt::ApplicationInactive:
            // Losing the focus is not going to the background: a paused page stays paused.
            if (!isInBackground())
                setState(AppLifecycleState::Inactive);
            break;
        case Qt::ApplicationHidden:
            setState(AppLifecycleState::Hidden);
            break;
        case Qt::ApplicationSuspended:
            setState(AppLifecycleState::Paused);
            break;
        }
    });
}

void AppLifecycle::setState(AppLifecycleState state) {
    if (state == m_state)
        return;
    // Stored before the signal, so a slot that calls state() sees the new value.
    m_state = state;
    Q_EMIT stateChanged(state);
}

} // namespace tarnix
