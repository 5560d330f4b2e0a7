/*
 * Turns connection changes into menu rebuilds, and tray clicks into actions on the window, the
 * connection or the exit routine. Set-up obtains an icon from the factory, listens to its events,
 * loads the picture and builds the menu; m_initialized is set last, and menu clicks are refused
 * until then. A click arrives as an event name and an id, which is looked up in m_menu to find the
 * item's key. Coroutines that wait take a token from m_life beforehand and test it before touching
 * members again, since the controller may be gone when they resume. dispose() ends both listening
 * and set-up retries.
 */
#include "shell/tray_controller.h"

#include "core/error_text.h"
#include "core/tagged_log.h"
#include "engine/connection_provider.h"
#include "platform/paths.h"
#include "shell/shell_flags.h"
#include "ui/app_lifecycle.h"

#include <QTimer>
#include <QWidget>
#include <qcoro/qcorotimer.h>
#include <stdexcept>

namespace tarnix {

namespace {

const TaggedLog log(QStringLiteral("TrayController"));

} // namespace

void showAndFocusWindow(QWidget* window) {
    // Without a window the lifecycle state is left alone too: nothing came to the front.
    if (!window)
        return;
    // show() keeps a minimised window minimised, so that case needs showNormal().
    if (window->isMinimized())
        window->showNormal();
    else
        window->show();
    window->raise();
    window->activateWindow();
    window->setFocus(Qt::ActiveWindowFocusReason);
    AppLifecycle::instance().setState(AppLifecycleState::Resumed);
}

TrayController::TrayController(ConnectionProvider& connection, TrayLabels labels, ExitAction exitAction,
                               QWidget* window, TrayIconFactory factory, Timings timings, QObject* parent)
    : QObject(parent)
    , m_connection(connection)
    , m_labels(std::move(labels))
    , m_exitAction(std::move(exitAction))
    , m_window(window)
    , m_factory(factory ? std::move(factory) : TrayIconFactory(&makeSystemTrayIcon))
    , m_timings(timings) {
    // The handle is kept so that dispose() can end this subscription while the controller itself
    // lives on.
    m_connectionListener = QObject::connect(&connection, &ConnectionProvider::changed, this,
                                            &TrayController::onConnectionChanged);
}

TrayController::~TrayController() {
    // Both listeners go before the members are destroyed, so no slot can run on a half-destroyed
    // controller. Disconnecting by handle also works when dispose() has already done it.
    QObject::disconnect(m_connectionListener);
    removeTrayListener();
}

QString TrayController::iconPath() {
    // Built from the executable's directory, so the directory the program was started from does
    // not matter.
    return platform::executableDir() + QStringLiteral("/assets/images/logo.ico");
}

void TrayController::registerTrayListener() {
    // Removing the old connection first keeps it at one; with two, each click would be handled
    // twice.
    removeTrayListener();
    if (m_icon)
        m_trayListener =
            QObject::connect(m_icon.get(), &TrayIcon::trayEvent, this, &TrayController::onTrayEvent);
}

void TrayController::removeTrayListener() {
    if (m_trayListener)
        QObject::disconnect(m_trayListener);
    // The empty handle makes a repeated call do nothing.
    m_trayListener = {};
}

QCoro::Task<void> TrayController::init() {
    // A second call is logged and ignored rather than treated as an error; the existing icon and
    // menu stay.
    if (m_initialized) {
        log.warn(QStringLiteral("托盘已经初始化,跳过"));
        co_return;
    }
    if (!setUp())
        throw NoSystemTrayError();
}

// Tells two outcomes apart: false means the factory returned no icon, which initWhenAvailable()
// answers by waiting, while an exception means an icon was there but could not be set up. Both
// leave the controller as if set-up had not been tried, so it can be called again.
bool TrayController::setUp() {
    try {
        if (!m_icon)
            m_icon = m_factory();
        if (!m_icon) {
            // A missing notification area is looked for again: said once, not at every look.
            if (!m_missingTrayLogged)
                log.error(QStringLiteral("托盘初始化失败"), errorText(NoSystemTrayError()));
            m_missingTrayLogged = true;
            dropUnfinishedTray();
            return false;
        }
        // The listener is in place before setIcon() makes the icon visible, so an early click is
        // not lost.
        registerTrayListener();
        m_icon->setIcon(iconPath());
        buildMenu();
        // Set after the steps that can throw, so a failed set-up does not count as ready.
        m_initialized = true;
        log.info(QStringLiteral("托盘初始化成功"));
        return true;
    } catch (const std::exception& e) {
        log.error(QStringLiteral("托盘初始化失败"), errorText(e));
        dropUnfinishedTray();
        throw;
    }
}

// Nothing of a tray that never came up stays behind: no listener, no icon.
void TrayController::dropUnfinishedTray() {
    removeTrayListener();
    m_icon.reset();
    m_menu.clear();
}

QCoro::Task<void> TrayController::initWhenAvailable() {
    if (m_initialized) {
        co_await init();
        co_return;
    }
    // Taken before the first wait: once the controller is destroyed, the token is the one thing
    // here that can still be asked.
    const Attempt alive = m_life.token();
    // A missing notification area is an answer here, not an error: the look is repeated without
    // throwing, every setUpRetry while the desktop has none.
    for (int tries = 1;; ++tries) {
        if (setUp())
            co_return;
        if (!alive || m_closed)
            co_return;
        // Checked before the pause, so the last look is not followed by a wait. With the default
        // 300 tries and 2000 ms there are 299 pauses, 598 seconds in all.
        if (tries >= m_timings.setUpTries) {
            log.warn(QStringLiteral("系统托盘一直不可用，不再尝试"));
            co_return;
        }
        if (tries == 1)
            log.info(QStringLiteral("暂无系统托盘，出现后再设置"));
        QTimer pause;
        pause.setSingleShot(true);
        pause.start(m_timings.setUpRetry);
        co_await pause;
        // The token comes first, since the other two are members. During the pause the tray may
        // have been disposed, or set up through a separate init().
        if (!alive || m_closed || m_initialized)
            co_return;
    }
}

bool TrayController::isReady(const QString& operation) const {
    // m_disposing also refuses operations triggered from within dispose(), while m_initialized is
    // still true.
    if (!m_initialized || m_disposing) {
        log.warn(QStringLiteral("托盘未就绪,取消") + operation + QStringLiteral("操作"));
        return false;
    }
    return true;
}

// Rebuilds the whole list with fresh ids. If the first build numbers its items 1 to 5, the next
// one gets 6 to 10, so a late click carrying id 1 finds no match in m_menu and is dropped instead
// of hitting the wrong item.
void TrayController::buildMenu() {
    if (!m_icon)
        return;
    const bool connected = m_connection.isConnected();
    // An unset label function gives an empty text instead of throwing. The functions are called at
    // each build, so changed texts appear with the next one.
    auto label = [](const std::function<QString()>& f) { return f ? f() : QString(); };
    QList<TrayMenuItem> items;
    items << TrayMenuItem{
        nextTrayMenuItemId(), connected ? QStringLiteral("disconnect") : QStringLiteral("connect"),
        QStringLiteral("normal"), label(connected ? m_labels.disconnect : m_labels.connect)};
    items << TrayMenuItem{nextTrayMenuItemId(), {}, QStringLiteral("separator"), {}};
    items << TrayMenuItem{nextTrayMenuItemId(), QStringLiteral("show_window"), QStringLiteral("normal"),
                          label(m_labels.showWindow)};
    items << TrayMenuItem{nextTrayMenuItemId(), {}, QStringLiteral("separator"), {}};
    items << TrayMenuItem{nextTrayMenuItemId(), QStringLiteral("exit_app"), QStringLiteral("normal"),
                          label(m_labels.exit)};
    m_icon->setContextMenu(items);
    // Must be the same list the icon received, because onTrayEvent() resolves clicked ids through
    // it.
    m_menu = items;
}

// Gathers bursts of notifications into one rebuild. With the default 150 ms, changes at 0, 100 and
// 200 ms restart the timer each time and lead to a single rebuild at about 350 ms.
void TrayController::onConnectionChanged() {
    if (!m_refreshTimer) {
        m_refreshTimer = new QTimer(this);
        m_refreshTimer->setSingleShot(true);
        QObject::connect(m_refreshTimer, &QTimer::timeout, this, [this] {
            // The inner lambda captures nothing and takes its values as parameters, because
            // parameters are copied into the coroutine frame while captures would die with the
            // temporary lambda. Its catch is needed as nobody awaits the task.
            [](TrayController* tray, Attempt alive) -> QCoro::Task<void> {
                try {
                    if (alive)
                        co_await tray->updateMenu();
                } catch (const std::exception& e) {
                    log.error(QStringLiteral("自动更新托盘菜单失败"), errorText(e));
                }
            }(this, m_life.token());
        });
    }
    // Starting a running timer restarts its interval.
    m_refreshTimer->start(m_timings.menuRefresh);
}

QCoro::Task<void> TrayController::updateMenu() {
    // A tray that never came up has no menu to rebuild.
    if (!m_icon) {
        log.debug(QStringLiteral("托盘不存在,跳过菜单更新"));
        co_return;
    }
    buildMenu();
    log.debug(QStringLiteral("托盘菜单已更新"));
}

void TrayController::onTrayEvent(const QString& name, int id) {
    if (name == QLatin1String("onTrayIconMouseDown")) {
        showAndFocusWindow(m_window);
    } else if (name == QLatin1String("onTrayIconRightMouseDown")) {
        if (m_icon)
            m_icon->popUpContextMenu();
    } else if (name == QLatin1String("onTrayMenuItemClick")) {
        // Separators carry ids as well but are not clickable, so they are skipped.
        for (const TrayMenuItem& item : std::as_const(m_menu)) {
            if (item.id == id && !item.isSeparator()) {
                onMenuItemClick(item);
                // Leaves the loop at once, since the click may have cleared or replaced m_menu,
                // for example by disposing the tray.
                return;
            }
        }
    }
}

// Takes the item by value: the list it came from can change while the coroutine is suspended.
// onTrayEvent() does not await the task, which then runs on by itself.
QCoro::Task<void> TrayController::onMenuItemClick(TrayMenuItem item) {
    log.info(QStringLiteral("托盘菜单点击: ") + item.key);
    if (!isReady(QStringLiteral("菜单点击")))
        co_return;
    if (item.key == QLatin1String("connect")) {
        co_await connectFromTray();
    } else if (item.key == QLatin1String("disconnect")) {
        co_await disconnectFromTray();
    } else if (item.key == QLatin1String("show_window")) {
        showAndFocusWindow(m_window);
    } else if (item.key == QLatin1String("exit_app")) {
        if (m_exitAction) {
            auto exit = m_exitAction();
            co_await std::move(exit);
        }
    }
}

// Shows the window, waits connectDelay, then connects. The conditions are tested again after the
// wait, and the flags are set after that test, so an attempt given up during the delay leaves them
// untouched.
QCoro::Task<void> TrayController::connectFromTray() {
    const Attempt alive = m_life.token();
    if (!isReady(QStringLiteral("连接")))
        co_return;
    if (m_connection.isConnected()) {
        log.warn(QStringLiteral("已经处于连接状态,忽略重复连接"));
        co_return;
    }
    std::exception_ptr failure;
    try {
        log.info(QStringLiteral("从托盘菜单发起连接"));
        showAndFocusWindow(m_window);
        log.info(QStringLiteral("已显示主窗口,准备连接"));
        QTimer pause;
        pause.setSingleShot(true);
        pause.start(m_timings.connectDelay);
        co_await pause;
        // The order matters: isReady() reads members and may run only while the token holds.
        if (!alive || !isReady(QStringLiteral("连接(延迟后检查)")))
            co_return;
        auto& flags = ShellFlags::instance();
        flags.trayConnectStarted = true;
        // The two flags exclude each other: starting one direction withdraws the other.
        flags.trayDisconnectStarted = false;
        m_connection.notifyDebounced();
        // The provider is not owned here and may be destroyed during the wait; the guarded pointer
        // tells.
        QPointer<ConnectionProvider> connection(&m_connection);
        auto connect = m_connection.connect();
        const bool connected = co_await std::move(connect);
        if (!connection)
            throw std::runtime_error("connection provider gone");
        // A refused connect (another one under way, the system proxy not set) is no success.
        if (!connected)
            throw std::runtime_error("the connect was refused or did not complete");
        log.info(QStringLiteral("托盘菜单连接成功"));
        ShellFlags::instance().trayConnectStarted = false;
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        log.error(QStringLiteral("托盘菜单连接失败"), errorText(failure));
        // Reached even when the controller is gone, so this branch uses the shared flags and the
        // log, no members.
        ShellFlags::instance().trayConnectStarted = false;
    }
}

// Unlike a connect, this does not show the window beforehand; it appears when the disconnect
// fails.
QCoro::Task<void> TrayController::disconnectFromTray() {
    const Attempt alive = m_life.token();
    if (!isReady(QStringLiteral("断开连接")))
        co_return;
    if (!m_connection.isConnected()) {
        log.warn(QStringLiteral("已经处于断开状态,忽略重复断开"));
        co_return;
    }
    std::exception_ptr failure;
    try {
        log.info(QStringLiteral("从托盘菜单发起断开连接"));
        auto& flags = ShellFlags::instance();
        flags.trayDisconnectStarted = true;
        flags.trayConnectStarted = false;
        m_connection.notifyDebounced();
        auto disconnect = m_connection.disconnect();
        co_await std::move(disconnect);
        log.info(QStringLiteral("托盘菜单断开成功"));
        ShellFlags::instance().trayDisconnectStarted = false;
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        log.error(QStringLiteral("托盘菜单断开失败"), errorText(failure));
        ShellFlags::instance().trayDisconnectStarted = false;
        // Clearing the flag needs no controller, but m_window does, hence the test between them.
        if (!alive)
            co_return;
        if (m_window) {
            showAndFocusWindow(m_window);
            log.info(QStringLiteral("断开失败,已显示窗口让用户查看错误"));
        } else {
            log.error(QStringLiteral("显示窗口失败"));
        }
    }
}

QCoro::Task<void> TrayController::dispose() {
    // Set before the early return, so a tray still waiting for its notification area stops
    // retrying as well.
    m_closed = true;
    if (!m_initialized || m_disposing)
        co_return;
    m_disposing = true;
    try {
        if (m_refreshTimer) {
            // Stopped first, so a pending rebuild cannot fire during the clean-up.
            m_refreshTimer->stop();
            m_refreshTimer->deleteLater();
            m_refreshTimer = nullptr;
        }
        QObject::disconnect(m_connectionListener);
        removeTrayListener();
        if (m_icon) {
            m_icon->destroy();
            // The exit item's click may still be on the icon's stack: the object goes afterwards.
            m_icon.release()->deleteLater();
        }
        m_menu.clear();
        log.info(QStringLiteral("托盘资源已释放"));
    } catch (const std::exception& e) {
        log.error(QStringLiteral("释放托盘资源失败"), errorText(e));
    }
    // Both flags are reset even after a caught failure, so a later dispose() returns early.
    m_initialized = false;
    m_disposing = false;
}

} // namespace tarnix
