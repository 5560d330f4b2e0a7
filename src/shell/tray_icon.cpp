/*
 * Implements the tray icon with a QSystemTrayIcon and a separate QMenu, and translates their
 * signals into named events. The icon becomes visible with the first successful setIcon(); the
 * menu is filled by setContextMenu() and opens when popUpContextMenu() is called. Removal hides
 * the icon but leaves deleting the object to its owner.
 */
#include "shell/tray_icon.h"

#include <QAction>
#include <QCursor>
#include <QFileInfo>
#include <QIcon>
#include <QMenu>
#include <QSystemTrayIcon>
#include <stdexcept>

namespace tarnix {

int nextTrayMenuItemId() {
    static int counter = 0;
    // The first id is 1, so the 0 sent with mouse events matches no numbered item.
    return ++counter;
}

namespace {

class SystemTrayIcon final : public TrayIcon {
public:
    SystemTrayIcon() {
        m_tray.setToolTip(QStringLiteral("Tarnix"));
        // The controller opens the menu itself on a right click: no menu is handed to the tray, so
        // it never pops up twice.
        QObject::connect(&m_tray, &QSystemTrayIcon::activated, this,
                         [this](QSystemTrayIcon::ActivationReason reason) {
                             switch (reason) {
                             case QSystemTrayIcon::Trigger:
                             // A double click counts as a plain click. Qt reports one activation,
                             // not press and release, so each is sent on as a down and up pair.
                             case QSystemTrayIcon::DoubleClick:
                                 Q_EMIT trayEvent(QStringLiteral("onTrayIconMouseDown"), 0);
                                 Q_EMIT trayEvent(QStringLiteral("onTrayIconMouseUp"), 0);
                                 break;
                             case QSystemTrayIcon::Context:
                                 Q_EMIT trayEvent(QStringLiteral("onTrayIconRightMouseDown"), 0);
                                 Q_EMIT trayEvent(QStringLiteral("onTrayIconRightMouseUp"), 0);
                                 break;
                             default:
                                 break;
                             }
                         });
    }

    void setIcon(const QString& path) override {
        const QIcon icon(path);
        // A QIcon made from an unusable file need not be null, so the file and its sizes are
        // checked too. Throwing here leaves the current icon in place.
        if (!QFileInfo::exists(path) || icon.isNull() || icon.availableSizes().isEmpty())
            throw std::runtime_error("tray icon not readable: " + path.toStdString());
        m_tray.setIcon(icon);
        m_tray.show();
    }

    void setContextMenu(const QList<TrayMenuItem>& items) override {
        // Clearing deletes the menu's own actions, and their connections with them, so old ids are
        // no longer sent.
        m_menu.clear();
        for (const TrayMenuItem& item : items) {
            if (item.isSeparator()) {
                m_menu.addSeparator();
                continue;
            }
            QAction* action = m_menu.addAction(item.label);
            // Copied for the lambda, which outlives the loop's reference.
            const int id = item.id;
            QObject::connect(action, &QAction::triggered, this,
                             [this, id] { Q_EMIT trayEvent(QStringLiteral("onTrayMenuItemClick"), id); });
        }
    }

    void popUpContextMenu() override { m_menu.popup(QCursor::pos()); }

    void destroy() override {
        // Closes an open menu first, so it does not linger without its icon.
        m_menu.close();
        m_tray.hide();
    }

private:
    QSystemTrayIcon m_tray;
    QMenu m_menu;
};

} // namespace

std::unique_ptr<TrayIcon> makeSystemTrayIcon() {
    // Asked anew at each call, so a retry can succeed once a panel has started.
    if (!QSystemTrayIcon::isSystemTrayAvailable())
        return nullptr;
    return std::make_unique<SystemTrayIcon>();
}

} // namespace tarnix
