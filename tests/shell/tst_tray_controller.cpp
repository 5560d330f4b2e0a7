// The tray: its menu follows the connection and the language, a burst of notifications rebuilds it
// once, clicks and menu items do what they say, a tray connect without nodes fails quietly with the
// window shown, and a tray that never came up or was disposed stays inert.
#undef QT_NO_CAST_FROM_ASCII
#include "core/app_localizations.h"
#include "core/preferences_store.h"
#include "engine/connection_provider.h"
#include "engine/proxy_service.h"
#include "shell/shell_flags.h"
#include "shell/tray_controller.h"
#include "support/await.h"
#include "support/connection_fixture.h"
#include "support/log_capture.h"
#include "support/platform_fakes/fake_registry.h"
#include "support/platform_fakes/recording_command_runner.h"
#include "support/proxy_fixture.h"
#include "support/recording_tray.h"

#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QWidget>
#include <thread>

using namespace tarnix;
using namespace tarnix::testkit;
using namespace std::chrono_literals;

namespace {

TrayLabels labelsOf(const AppLocalizations& t) {
    return {
        .connect = [t] { return t.clickToConnect(); },
        .disconnect = [t] { return t.clickToDisconnect(); },
        .showWindow = [t] { return t.showWindow(); },
        .exit = [t] { return t.exitApp(); },
    };
}

// A controller over a real, disconnected provider with an empty server list and a recording tray.
// proxy: the system proxy the provider sets (the shared one when none).
struct TrayRig {
    QTemporaryDir dir;
    PreferencesStore store{dir.filePath("preferences.json")};
    StaticServerList list;
    ConnectionProvider provider;
    QWidget window;
    std::shared_ptr<TrayRecord> record = std::make_shared<TrayRecord>();
    int exits = 0;
    std::unique_ptr<TrayController> tray;

    explicit TrayRig(AppLocalizations texts = AppLocalizations::load(LocaleId("en", "US")),
                     ProxyService* proxy = nullptr, TrayIconFactory icons = {},
                     TrayControllerTimings timings = {})
        : provider({.proxy = proxy, .store = &store}, {.notifyDebounce = 10ms}) {
        provider.attachServerProvider(&list);
        window.resize(200, 200);
        tray = std::make_unique<TrayController>(
            provider, labelsOf(texts),
            [this]() -> QCoro::Task<void> {
                ++exits;
                co_return;
            },
            &window, icons ? icons : recordingTray(record), timings);
    }
};

} // namespace

class TestTrayController : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void init() { ShellFlags::instance().reset(); }

    void menuByLanguage_data() {
        QTest::addColumn<QString>("locale");
        QTest::addColumn<QString>("connect");
        QTest::addColumn<QString>("show");
        QTest::addColumn<QString>("exit");
        QTest::newRow("English") << "en_US"
                                 << "Tap to Connect"
                                 << "Show Tarnix"
                                 << "Exit Tarnix";
        QTest::newRow("Simplified Chinese") << "zh_CN"
                                            << "点击连接"
                                            << "显示 Tarnix"
                                            << "退出 Tarnix";
    }
    void menuByLanguage() {
        QFETCH(QString, locale);
        TrayRig rig(AppLocalizations::load(LocaleId::fromString(locale)));
        await(rig.tray->init());
        QVERIFY(rig.tray->isInitialized());
        QCOMPARE(rig.record->icons, QStringList{TrayController::iconPath()});
        QVERIFY(rig.record->icons.first().endsWith("/assets/images/logo.ico"));
        QCOMPARE(rig.record->menus.size(), 1);
        const QList<TrayMenuItem> menu = rig.record->menus.first();
        QCOMPARE(menu.size(), 5);
        const QStringList keys{menu[0].key, menu[1].key, menu[2].key, menu[3].key, menu[4].key};
        QCOMPARE(keys, (QStringList{"connect", "", "show_window", "", "exit_app"}));
        const QStringList types{menu[0].type, menu[1].type, menu[2].type, menu[3].type, menu[4].type};
        QCOMPARE(types, (QStringList{"normal", "separator", "normal", "separator", "normal"}));
        QFETCH(QString, connect);
        QFETCH(QString, show);
        QFETCH(QString, exit);
        QCOMPARE(menu[0].label, connect);
        QCOMPARE(menu[2].label, show);
        QCOMPARE(menu[4].label, exit);
        // Every item has its own number; a rebuild numbers them anew.
        QSet<int> ids;
        for (const auto& item : menu)
            ids.insert(item.id);
        QCOMPARE(ids.size(), 5);
        await(rig.tray->updateMenu());
        QCOMPARE(rig.record->menus.size(), 2);
        QVERIFY(rig.record->menus[1][0].id > menu[4].id);
        // A second init does nothing.
        await(rig.tray->init());
        QCOMPARE(rig.record->made, 1);
        QCOMPARE(rig.record->menus.size(), 2);
    }

    void aBurstOfNotificationsRebuildsOnce_data() {
        QTest::addColumn<int>("holdAfter"); // the notification after which the thread is held; -1: none
        QTest::newRow("a quick burst") << -1;
        QTest::newRow("held within the burst") << 1;
        QTest::newRow("held after the last") << 4;
    }
    // Judged by the clock, not by how fast the machine runs the test: a rebuild comes no sooner than
    // the pause after the notification before it, and once per quiet of that length, so a burst
    // whose gaps are all shorter rebuilds once, after its last notification. A thread held by a long
    // event (a loaded machine) may make a gap that long.
    void aBurstOfNotificationsRebuildsOnce() {
        QFETCH(int, holdAfter);
        using Clock = std::chrono::steady_clock;
        const auto pause = TrayControllerTimings{}.menuRefresh;
        // A coarse timer may fire up to 5 % early.
        const auto soonest = pause * 95 / 100;
        TrayRig rig;
        await(rig.tray->init());
        QCOMPARE(rig.record->menus.size(), 1);
        QList<Clock::time_point> notices;
        for (int i = 0; i < 5; ++i) {
            Q_EMIT rig.provider.changed();
            notices << Clock::now();
            if (i == holdAfter)
                QTimer::singleShot(0, [pause] { std::this_thread::sleep_for(pause + 50ms); });
            QTest::qWait(20);
        }
        QTRY_VERIFY_WITH_TIMEOUT(rig.record->menus.size() >= 2, 5000);
        QTest::qWait(int(3 * pause.count()));
        const QList<Clock::time_point> rebuilds = rig.record->menuTimes.mid(1);
        int quiets = 1; // the one after the last notification
        for (qsizetype i = 1; i < notices.size(); ++i)
            quiets += notices[i] - notices[i - 1] >= soonest ? 1 : 0;
        QVERIFY2(rebuilds.size() <= quiets, qPrintable(QString("%1 rebuilds").arg(rebuilds.size())));
        QVERIFY(rebuilds.last() > notices.last());
        for (const Clock::time_point& rebuilt : rebuilds) {
            auto before = notices.front();
            for (const Clock::time_point& notice : notices)
                if (notice < rebuilt)
                    before = notice;
            const auto quiet = std::chrono::duration_cast<std::chrono::milliseconds>(rebuilt - before);
            QVERIFY2(quiet >= soonest,
                     qPrintable(QString("rebuilt %1 ms after a notification").arg(quiet.count())));
        }
    }

    void events_data() {
        QTest::addColumn<QString>("event");
        QTest::addColumn<QString>("item"); // menu item key for a click; "unknown" for an id not in the menu
        QTest::addColumn<bool>("shown");
        QTest::addColumn<int>("popUps");
        QTest::addColumn<int>("exits");
        QTest::newRow("left down shows") << "onTrayIconMouseDown"
                                         << "" << true << 0 << 0;
        QTest::newRow("left up nothing") << "onTrayIconMouseUp"
                                         << "" << false << 0 << 0;
        QTest::newRow("right down pops up") << "onTrayIconRightMouseDown"
                                            << "" << false << 1 << 0;
        QTest::newRow("right up nothing") << "onTrayIconRightMouseUp"
                                          << "" << false << 0 << 0;
        QTest::newRow("show item") << "onTrayMenuItemClick"
                                   << "show_window" << true << 0 << 0;
        QTest::newRow("exit item") << "onTrayMenuItemClick"
                                   << "exit_app" << false << 0 << 1;
        QTest::newRow("separator") << "onTrayMenuItemClick"
                                   << "separator" << false << 0 << 0;
        QTest::newRow("id not in the menu") << "onTrayMenuItemClick"
                                            << "unknown" << false << 0 << 0;
    }
    void events() {
        QFETCH(QString, event);
        QFETCH(QString, item);
        QFETCH(bool, shown);
        QFETCH(int, popUps);
        QFETCH(int, exits);
        TrayRig rig;
        await(rig.tray->init());
        int id = 0;
        if (item == "separator")
            id = rig.record->menus.last()[1].id;
        else if (item == "unknown")
            id = rig.record->menus.last()[4].id + 1000;
        else if (!item.isEmpty())
            id = menuItemId(*rig.record, item);
        rig.record->icon->play(event, id);
        QTest::qWait(50);
        QCOMPARE(rig.window.isVisible(), shown);
        QCOMPARE(rig.record->popUps, popUps);
        QCOMPARE(rig.exits, exits);
    }

    void connectWithoutNodesShowsTheWindowAndClearsTheFlag() {
        TrayRig rig;
        await(rig.tray->init());
        LogCapture log;
        rig.record->icon->play("onTrayMenuItemClick", menuItemId(*rig.record, "connect"));
        QTRY_VERIFY_WITH_TIMEOUT(countOf(log.entries(), "托盘菜单连接失败") == 1, 10000);
        QVERIFY(rig.window.isVisible());
        QVERIFY(!ShellFlags::instance().trayConnectStarted);
        QVERIFY(!rig.provider.isConnected());
        QCOMPARE(countOf(log.entries(), "从托盘菜单发起连接"), 1);
        // Disconnect while disconnected only logs.
        await(rig.tray->disconnectFromTray());
        QCOMPARE(countOf(log.entries(), "已经处于断开状态,忽略重复断开"), 1);
        QVERIFY(!ShellFlags::instance().trayDisconnectStarted);
    }

    // The system proxy cannot be set: the provider refuses the connect (false), and the log says that
    // it failed, not that it succeeded.
    void aRefusedConnectIsNoSuccess() {
        fakes::FakeRegistry registry;
        registry.fail(fakes::FakeRegistry::Op::Write, fakes::FakeRegistry::kAccessDenied, {}, -1);
        fakes::RecordingCommandRunner commands;
        CountingDnsCache dns;
        ProxyService proxy(registry, commands, dns);
        TrayRig rig(AppLocalizations::load(LocaleId("en", "US")), &proxy);
        rig.list.nodes = {node("custom_a", 80)};
        await(rig.tray->init());
        LogCapture log;
        await(rig.tray->connectFromTray());
        QCOMPARE(countOf(log.entries(), "系统代理设置失败，中止连接"), 1);
        QCOMPARE(countOf(log.entries(), "托盘菜单连接成功"), 0);
        QCOMPARE(countOf(log.entries(), "托盘菜单连接失败"), 1);
        QVERIFY(!rig.provider.isConnected());
        QVERIFY(!ShellFlags::instance().trayConnectStarted);
    }

    // Where the desktop has no notification area the set-up looks again, a bounded number of times,
    // and not after a dispose.
    void theSetUpLooksForATrayBoundedly_data() {
        QTest::addColumn<int>("traylessLooks");
        QTest::addColumn<bool>("disposeEarly");
        QTest::addColumn<int>("looks");
        QTest::addColumn<bool>("initialized");
        QTest::newRow("appears at the third look") << 2 << false << 3 << true;
        QTest::newRow("never appears") << -1 << false << 5 << false;
        QTest::newRow("disposed while looking") << -1 << true << 1 << false;
    }
    void theSetUpLooksForATrayBoundedly() {
        QFETCH(int, traylessLooks);
        QFETCH(bool, disposeEarly);
        QFETCH(int, looks);
        QFETCH(bool, initialized);
        int made = 0;
        auto record = std::make_shared<TrayRecord>();
        auto icons = [&made, traylessLooks,
                      recording = recordingTray(record)]() -> std::unique_ptr<TrayIcon> {
            ++made;
            if (traylessLooks < 0 || made <= traylessLooks)
                return nullptr;
            return recording();
        };
        TrayRig rig(AppLocalizations::load(LocaleId("en", "US")), nullptr, icons,
                    {.setUpRetry = 20ms, .setUpTries = 5});
        LogCapture log;
        auto setUp = rig.tray->initWhenAvailable();
        if (disposeEarly)
            await(rig.tray->dispose());
        await(std::move(setUp));
        QTest::qWait(200);
        QCOMPARE(made, looks);
        QCOMPARE(rig.tray->isInitialized(), initialized);
        QCOMPARE(record->menus.isEmpty(), !initialized);
        // Said once, not at every look.
        QCOMPARE(countOf(log.entries(), "托盘初始化失败"), 1);
    }

    void disposeDuringTheWaitStopsTheConnect() {
        TrayRig rig;
        await(rig.tray->init());
        LogCapture log;
        auto connect = rig.tray->connectFromTray();
        await(rig.tray->dispose());
        await(std::move(connect));
        QTest::qWait(100);
        QCOMPARE(countOf(log.entries(), "连接(延迟后检查)"), 1);
        QCOMPARE(countOf(log.entries(), "connect方法调用"), 0);
        QVERIFY(!ShellFlags::instance().trayConnectStarted);
    }

    void disposeOnceAndThenInert() {
        TrayRig rig;
        await(rig.tray->init());
        QPointer<RecordingTrayIcon> icon = rig.record->icon;
        await(rig.tray->dispose());
        await(rig.tray->dispose());
        QCOMPARE(rig.record->destroys, 1);
        QVERIFY(!rig.tray->isInitialized());
        QVERIFY(!rig.tray->icon());
        QTRY_VERIFY(!icon);
        QCOMPARE(rig.record->deleted, 1);
        // Gone for good: notifications and clicks change nothing.
        const auto menus = rig.record->menus.size();
        Q_EMIT rig.provider.changed();
        QTest::qWait(300);
        QCOMPARE(rig.record->menus.size(), menus);
        LogCapture log;
        await(rig.tray->connectFromTray());
        QCOMPARE(countOf(log.entries(), "托盘未就绪,取消连接操作"), 1);
    }

    void aFailedSetUpLeavesNothingBehind() {
        TrayRig rig;
        rig.record->refuseIcon = true;
        LogCapture log;
        bool threw = false;
        try {
            await(rig.tray->init());
        } catch (const std::exception&) {
            threw = true;
        }
        QVERIFY(threw);
        QCOMPARE(countOf(log.entries(), "托盘初始化失败"), 1);
        QVERIFY(!rig.tray->isInitialized());
        QVERIFY(!rig.tray->icon());
        // The icon went with no listener left on it.
        QCOMPARE(rig.record->deleted, 1);
        QCOMPARE(rig.record->listenersWhenDeleted, 0);
        // Notifications still arrive, and a rebuild without a tray does nothing.
        Q_EMIT rig.provider.changed();
        QTest::qWait(300);
        await(rig.tray->updateMenu());
        QVERIFY(rig.record->menus.isEmpty());
        // Disposing a tray that never came up does nothing.
        await(rig.tray->dispose());
        QCOMPARE(rig.record->destroys, 0);
        // A later init may still succeed.
        rig.record->refuseIcon = false;
        await(rig.tray->init());
        QVERIFY(rig.tray->isInitialized());
        QCOMPARE(rig.record->menus.size(), 1);
    }

    void noSystemTrayIsAFailedSetUp() {
        TrayRig rig;
        TrayController tray(rig.provider, labelsOf(AppLocalizations::current()), {}, &rig.window,
                            [] { return std::unique_ptr<TrayIcon>(); });
        bool threw = false;
        try {
            await(tray.init());
        } catch (const std::exception&) {
            threw = true;
        }
        QVERIFY(threw);
        QVERIFY(!tray.isInitialized());
        await(tray.updateMenu());
        await(tray.dispose());
    }
};

QTEST_MAIN(TestTrayController)
#include "tst_tray_controller.moc"
