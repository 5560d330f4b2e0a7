#pragma once
// The notification-area icon as the tray controller sees it: an icon from a file, a context menu of
// keyed items, a pop-up of that menu, and its removal. Clicks come back as named events
// ("onTrayIconMouseDown", "onTrayIconMouseUp", "onTrayIconRightMouseDown", "onTrayIconRightMouseUp",
// "onTrayMenuItemClick" with the item's id). The standard icon is QSystemTrayIcon; where the desktop
// has no tray (Xvfb, some Linux sessions) there is none, and tests use a recording one.
#include <QList>
#include <QObject>
#include <QString>
#include <functional>
#include <memory>

namespace tarnix {

struct TrayMenuItem {
    int id = 0;
    QString key;  // "connect", "disconnect", "show_window", "exit_app"; empty for a separator
    QString type; // "normal" or "separator"
    QString label;
    bool isSeparator() const { return type == QLatin1String("separator"); }
    bool operator==(const TrayMenuItem&) const = default;
};

// The process-wide counter that numbers menu items, as the platform's menu does.
int nextTrayMenuItemId();

class TrayIcon : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
    ~TrayIcon() override = default;

    // Throws std::runtime_error when the file cannot be used as an icon.
    virtual void setIcon(const QString& path) = 0;
    virtual void setContextMenu(const QList<TrayMenuItem>& items) = 0;
    // Opens the context menu at the pointer without bringing the program to the front.
    virtual void popUpContextMenu() = 0;
    // Takes the icon out of the notification area.
    virtual void destroy() = 0;

Q_SIGNALS:
    // id only for "onTrayMenuItemClick", 0 otherwise.
    void trayEvent(const QString& name, int id);
};

// Makes the tray icon, or none where the desktop offers no tray.
using TrayIconFactory = std::function<std::unique_ptr<TrayIcon>()>;

// QSystemTrayIcon where QSystemTrayIcon::isSystemTrayAvailable(), else none.
std::unique_ptr<TrayIcon> makeSystemTrayIcon();

} // namespace tarnix
