#pragma once
// A tray icon for the tests (Xvfb and the offscreen platform have no notification area): records
// the icon, every menu, pop-ups and its removal into a record that outlives it, can refuse its icon,
// and plays the platform's events on request.
//
//     auto record = std::make_shared<testkit::TrayRecord>();
//     TrayController tray(provider, labels, exit, &window, testkit::recordingTray(record));
//     record->icon->play("onTrayMenuItemClick", record->menus.last()[2].id);   // "show_window"
#include "shell/tray_icon.h"

#include <QList>
#include <QPointer>
#include <QStringList>
#include <chrono>
#include <memory>
#include <stdexcept>

namespace tarnix::testkit {

class RecordingTrayIcon;

struct TrayRecord {
    bool refuseIcon = false;
    int made = 0;
    QStringList icons;
    QList<QList<TrayMenuItem>> menus;
    QList<std::chrono::steady_clock::time_point> menuTimes; // when each menu was set
    int popUps = 0;
    int destroys = 0;
    int deleted = 0;
    int listenersWhenDeleted = -1;
    QPointer<RecordingTrayIcon> icon; // the icon now in use
};

class RecordingTrayIcon : public TrayIcon {
public:
    explicit RecordingTrayIcon(std::shared_ptr<TrayRecord> record)
        : m_record(std::move(record)) {}
    ~RecordingTrayIcon() override {
        ++m_record->deleted;
        m_record->listenersWhenDeleted = listeners();
    }

    void setIcon(const QString& path) override {
        m_record->icons << path;
        if (m_record->refuseIcon)
            throw std::runtime_error("icon refused");
    }
    void setContextMenu(const QList<TrayMenuItem>& items) override {
        m_record->menus << items;
        m_record->menuTimes << std::chrono::steady_clock::now();
    }
    void popUpContextMenu() override { ++m_record->popUps; }
    void destroy() override { ++m_record->destroys; }

    // The platform reports an event.
    void play(const QString& name, int id = 0) { Q_EMIT trayEvent(name, id); }
    int listeners() const { return receivers(SIGNAL(trayEvent(QString, int))); }

private:
    std::shared_ptr<TrayRecord> m_record;
};

inline TrayIconFactory recordingTray(std::shared_ptr<TrayRecord> record) {
    return [record]() -> std::unique_ptr<TrayIcon> {
        auto icon = std::make_unique<RecordingTrayIcon>(record);
        ++record->made;
        record->icon = icon.get();
        return icon;
    };
}

// The id of the menu item with the key in the last menu, or -1.
inline int menuItemId(const TrayRecord& record, const QString& key) {
    if (record.menus.isEmpty())
        return -1;
    for (const TrayMenuItem& item : record.menus.last())
        if (item.key == key)
            return item.id;
    return -1;
}

} // namespace tarnix::testkit
