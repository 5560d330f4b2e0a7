#pragma once
// The program's icon in the notification area and its menu, kept in step with the connection: one
// item to connect or disconnect (whichever applies), one to show the window, one to exit. A left
// click shows the window, a right click opens the menu. The main screen creates and owns it, hands
// in the label texts and its orderly exit, and disposes it in the exit clean-up.
#include "core/attempt.h"
#include "shell/tray_icon.h"

#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <chrono>
#include <functional>
#include <memory>
#include <qcoro/qcorotask.h>
#include <stdexcept>

class QTimer;
class QWidget;

namespace tarnix {

class ConnectionProvider;

struct TrayLabels {
    std::function<QString()> connect;
    std::function<QString()> disconnect;
    std::function<QString()> showWindow;
    std::function<QString()> exit;
};

struct TrayControllerTimings {
    std::chrono::milliseconds menuRefresh{150}; // after the last connection notification
    std::chrono::milliseconds connectDelay{80}; // between showing the window and a tray connect
    // A desktop's notification area may come up after the program (a panel started late): the
    // set-up looks again this often, this many times (ten minutes), then gives up.
    std::chrono::milliseconds setUpRetry{2000};
    int setUpTries = 300;
};

// The desktop has no notification area (now).
class NoSystemTrayError : public std::runtime_error {
public:
    NoSystemTrayError()
        : std::runtime_error("no system tray on this desktop") {}
};

// Shows the window in front (restoring it when minimised) and gives it the focus; the program is in
// the foreground again.
void showAndFocusWindow(QWidget* window);

class TrayController : public QObject {
    Q_OBJECT
public:
    using Timings = TrayControllerTimings;
    using ExitAction = std::function<QCoro::Task<void>()>;

    // Listens to the connection from here on. factory: the standard system tray when empty.
    TrayController(ConnectionProvider& connection, TrayLabels labels, ExitAction exitAction, QWidget* window,
                   TrayIconFactory factory = {}, Timings timings = {}, QObject* parent = nullptr);
    ~TrayController() override;

    // Sets up icon and menu once. Throws when that fails (NoSystemTrayError where the desktop has no
    // notification area); nothing of the tray is then left behind.
    QCoro::Task<void> init();
    // init(), and where the desktop has no notification area yet, again every setUpRetry until one
    // appears, setUpTries times at most, or the tray is disposed. Throws other failures of init().
    QCoro::Task<void> initWhenAvailable();
    // Initialised and not disposing; else logs the refusal of the operation.
    bool isReady(const QString& operation) const;
    bool isInitialized() const { return m_initialized; }
    // Builds the menu again from the connection state and the labels of now.
    QCoro::Task<void> updateMenu();
    QCoro::Task<void> connectFromTray();
    QCoro::Task<void> disconnectFromTray();
    // Removes the icon; nothing unless initialised and not already disposing.
    QCoro::Task<void> dispose();

    // The menu last handed to the tray.
    const QList<TrayMenuItem>& menu() const { return m_menu; }
    TrayIcon* icon() const { return m_icon.get(); }

    // The icon file beside the running executable.
    static QString iconPath();

private:
    void registerTrayListener();
    void removeTrayListener();
    // Sets up icon and menu; false where the desktop has no notification area. Throws other failures.
    bool setUp();
    void dropUnfinishedTray();
    void onConnectionChanged();
    void onTrayEvent(const QString& name, int id);
    QCoro::Task<void> onMenuItemClick(TrayMenuItem item);
    void buildMenu();

    ConnectionProvider& m_connection;
    TrayLabels m_labels;
    ExitAction m_exitAction;
    QPointer<QWidget> m_window;
    TrayIconFactory m_factory;
    Timings m_timings;
    std::unique_ptr<TrayIcon> m_icon;
    QMetaObject::Connection m_trayListener;
    QMetaObject::Connection m_connectionListener;
    QTimer* m_refreshTimer = nullptr;
    QList<TrayMenuItem> m_menu;
    bool m_initialized = false;
    bool m_disposing = false;
    bool m_closed = false; // disposed: no more set-up attempts
    bool m_missingTrayLogged = false;
    Lifetime m_life; // last, so flows resumed while the rest goes see it ended
};

} // namespace tarnix
