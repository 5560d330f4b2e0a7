// The main screen in the real root of the interface: tabs switch the page view and report page
// views and interstitials only in the foreground, each page keeps its state, a language change
// rebuilds texts and tray once; closing asks, minimising hides for the rest of the run, and every
// way out runs the bounded clean-up once before the process ends with code 0.
#undef QT_NO_CAST_FROM_ASCII
#include "core/app_localizations.h"
#include "core/locale_provider.h"
#include "engine/connection_provider.h"
#include "shell/main_screen.h"
#include "shell/main_window.h"
#include "support/artifacts.h"
#include "support/await.h"
#include "support/log_capture.h"
#include "support/recording_tray.h"
#include "support/root_window.h"
#include "support/ui_fakes/ui_fakes.h"
#include "support/window_wait.h"
#include "support/x11_props.h"
#include "ui/app_lifecycle.h"
#include "ui/desktop_services.h"
#include "ui/dialog_service.h"
#include "ui/overlay_host.h"
#include "ui/page_stack.h"

#include <QAbstractButton>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>
#include <QVBoxLayout>
#include <dlfcn.h>
#include <qcoro/qcorotimer.h>

using namespace tarnix;
using namespace tarnix::testkit;
using namespace std::chrono_literals;

namespace {

using QCoro::sleepFor;

// How the rigged core stop behaves: Quick ends after 10 ms, Hangs sleeps 60 s, well past either
// bound the tests use (600 ms or 5 s), and Throws raises an exception. In all three the step first
// writes "core" into the rig's list, so a test can tell that it was started.
enum class StepMode { Quick, Hangs, Throws };

// The window manager's own view of a window (Normal, Iconic) is read from X11 properties, so those
// checks run on xcb alone; elsewhere Qt's window flags have to do.
bool isXcb() {
    return QGuiApplication::platformName() == "xcb";
}

// The main screen with recording services, in the real root and window, and the program's exit
// with recording standard steps.
struct ScreenRig {
    // Members are destroyed in reverse order of declaration, so the root and the exit are both
    // gone before this.
    fakes::RecordingDesktop desktop; // before the exit: it ends the process through this
    // Declared before the root, so that the window and the screen are gone before the exit is.
    // Stays null when programExit is false.
    std::unique_ptr<ExitSequence> exit;
    // false: no program's exit, the screen makes its own.
    bool programExit = true;
    RootWindow root;
    // Shared with the factory that services() hands to the screen, so the counts of menus, icons
    // made and icons destroyed can still be read after the screen is gone.
    std::shared_ptr<TrayRecord> tray = std::make_shared<TrayRecord>();
    QStringList statistics;
    int interstitials = 0;
    // Read through isConnected when the exit runs, so a test may set it after open(); the
    // disconnect step turns it back to false.
    bool connected = false;
    QStringList steps; // clean-up steps in the order they ran
    StepMode coreMode = StepMode::Quick;
    // How many set-up attempts find no notification area before the recording tray appears; -1:
    // the desktop never gets one.
    int traylessLooks = 0;
    bool connectsRefused = false; // when the core stop ran
    // Counts the looks that found nothing as well as the one that got an icon.
    int trayLooks = 0;
    // Set while the root builds its first page and not deleted by the rig, so it must not be used
    // once that page has been replaced.
    MainScreen* screen = nullptr;
    // Builders a test wants in here have to be set before open(), which passes them to the screen.
    MainScreenPages pages;
    // Has to be changed before open(), which gives the limit to the program's exit and the whole
    // set to the screen.
    MainScreenTimings timings;

    // Theme 1 is the light one and 2 the dark one. The clean-up bound is cut to 600 ms: far more
    // than the quick steps need (their sleeps are 10 to 30 ms), yet short enough that the row with
    // a hanging step ends soon. The tray menu refresh of 20 ms lets a test see a rebuild, or an
    // unwanted second one, after a short wait.
    explicit ScreenRig(int theme = 1, const QString& locale = "en_US")
        : root(theme, locale) {
        timings.cleanupLimit = 600ms;
        timings.tray.menuRefresh = 20ms;
    }

    // What the screen would send to the outside lands in the rig's own lists and counters. The
    // lambdas hold a pointer to the rig, so they are good only as long as it exists and stays in
    // place.
    MainScreenServices services() {
        return {
            .pageStatistics = [this](const QWidget*, const QString& name) { statistics << name; },
            .scheduleInterstitial = [this](QWidget*) { ++interstitials; },
            .resetTests = [this] { steps << "tests"; },
            .trayIcon = [this, recording = recordingTray(tray)]() -> std::unique_ptr<TrayIcon> {
                // Counted before the decision. With traylessLooks = 2 the looks numbered 1 and 2
                // return null and the third makes the icon, leaving trayLooks at 3; with 0 the
                // first look (1 <= 0 is false) already succeeds; with -1 none does.
                ++trayLooks;
                if (traylessLooks < 0 || trayLooks <= traylessLooks)
                    return nullptr;
                return recording();
            },
        };
    }

    // The standard steps as the program has them, over recording participants.
    ExitParticipants participants() {
        // Handed to addStandardSteps() in open(). The coroutines sleep for a moment instead of
        // ending at once, so the clean-up has a real duration in which the progress dialog can be
        // seen and the steps can overlap.
        return {
            .closeForExit = [this] { root.root->providers().connection().closeForExit(); },
            .isConnected = [this] { return connected; },
            .disconnect = [this]() -> QCoro::Task<void> {
                // Written before the sleep: the entry shows that the step was started, not that it
                // came to its end.
                steps << "disconnect";
                co_await sleepFor(20ms);
                connected = false;
            },
            .stopCore = [this]() -> QCoro::Task<void> {
                steps << "core";
                // Taken at the moment the core stop runs, because the rule is about order: the
                // connection must already refuse new connects when the undoing begins. A check
                // after the exit could not tell when it was closed.
                connectsRefused = root.root && root.root->providers().connection().isClosedForExit();
                // The entry "core" is already in the list here, so a step that hangs or throws
                // still counts as having run.
                if (coreMode == StepMode::Hangs)
                    co_await sleepFor(60s);
                if (coreMode == StepMode::Throws)
                    throw std::runtime_error("core would not stop");
                co_await sleepFor(10ms);
            },
            .restoreProxy = [this]() -> QCoro::Task<void> {
                // Here the sleep comes first, so the entry "proxy" proves that the step got past
                // its wait and was not cut off.
                co_await sleepFor(30ms);
                steps << "proxy";
            },
        };
    }

    // Brings the rig up in the order the program does: the exit is installed with its standard
    // steps first, then the root builds the screen, which makes an exit of its own where there is
    // none. It returns true once the window is shown and the tray has been tried, so every setting
    // of the rig that shapes the set-up must be made before this call.
    bool open() {
        if (programExit) {
            exit = std::make_unique<ExitSequence>(timings.cleanupLimit);
            exit->install();
            exit->addStandardSteps(participants());
        }
        const bool shown = root.open([this](Providers& p) -> Page* {
            screen = new MainScreen(p, pages, services(), timings);
            return screen;
        });
        // With no icon on the first look there is no menu to wait for, so the first look itself
        // marks the end of the set-up.
        if (traylessLooks != 0)
            return shown && screen && QTest::qWaitFor([this] { return trayLooks > 0; }, 5000);
        // Waiting for the first menu lets tests read menus.last() and play clicks on the icon
        // straight away.
        return shown && screen && QTest::qWaitFor([this] { return tray->menus.size() == 1; }, 5000);
    }

    OverlayHost* host() const { return OverlayHost::of(screen); }
    // The order of the names is the order of the tabs, 0 to 2; the index is not checked. A failed
    // QVERIFY in here marks the test as failed but leaves just this helper, so the calling test
    // goes on.
    void clickTab(int index) {
        const char* names[] = {"navHome", "navServers", "navSettings"};
        auto* button = screen->findChild<QAbstractButton*>(names[index]);
        QVERIFY(button);
        QTest::mouseClick(button, Qt::LeftButton);
    }
    // QWidget::close() sends a close event which the window may refuse, the same route a close
    // request from the window manager takes.
    void requestClose() { root.window.close(); }
    // Null while no exit dialog is open, which is what the tests poll for. The content belongs to
    // the layer, so fetch it again after the dialog may have closed.
    QWidget* exitDialog() const {
        const DialogHandle layer = host()->layerNamed("exitDialog");
        return layer.isOpen() ? layer.content() : nullptr;
    }
    // Writes a picture only if an artifact directory is set, and ignores whether saving worked: no
    // test result hangs on a screenshot.
    void shoot(const QString& name) {
        const QString dir = tarnix::testkit::artifactDir();
        if (!dir.isEmpty())
            root.window.grab().save(dir + "/" + name + ".png");
    }
};

// The exit dialog cannot be shown: the dialog service fails.
class FailingDialogs : public OverlayDialogService {
public:
    QCoro::Task<QVariant> showDialog(QWidget*, QWidget* content, DialogOptions) override {
        // No layer will take the content over, so it is deleted here before the call fails.
        delete content;
        throw std::runtime_error("no dialog today");
        // Not reached, but this keyword is what makes the function a coroutine. The exception is
        // therefore stored in the task and comes out where the caller awaits it, as a real failure
        // of an asynchronous dialog would, not out of the call itself.
        co_return QVariant();
    }

private:
    // Tied to this object's lifetime: creating a FailingDialogs is all a test has to do to make
    // the exit dialog fail.
    ScopedDialogService m_scope{this};
};

// Real pointer input on the X server (XTest), loaded at run time: a window manager's move follows
// the real pointer only, never synthetic Qt events.
class RealPointer {
public:
    // Loads both libraries and looks the functions up by name, so the test program needs neither
    // the X headers nor a link to the libraries. If anything is missing, m_display stays null,
    // isValid() says false and the drag test is skipped instead of failing.
    RealPointer() {
        m_x11 = dlopen("libX11.so.6", RTLD_NOW);
        m_xtst = dlopen("libXtst.so.6", RTLD_NOW);
        if (!m_x11 || !m_xtst)
            return;
        auto open = reinterpret_cast<void* (*)(const char*)>(dlsym(m_x11, "XOpenDisplay"));
        m_flush = reinterpret_cast<int (*)(void*)>(dlsym(m_x11, "XFlush"));
        m_close = reinterpret_cast<int (*)(void*)>(dlsym(m_x11, "XCloseDisplay"));
        m_motion = reinterpret_cast<int (*)(void*, int, int, int, unsigned long)>(
            dlsym(m_xtst, "XTestFakeMotionEvent"));
        m_button = reinterpret_cast<int (*)(void*, unsigned, int, unsigned long)>(
            dlsym(m_xtst, "XTestFakeButtonEvent"));
        // All or nothing: the display is opened only when every function was found, so a valid
        // object can call them without further checks. The null name means the display from the
        // DISPLAY variable.
        if (open && m_flush && m_close && m_motion && m_button)
            m_display = open(nullptr);
    }
    // The connection goes first, because m_close is code inside libX11 and must still be loaded
    // when called; then the libraries are released in the reverse order of loading. Each part is
    // checked by itself, since the constructor may have stopped half way.
    ~RealPointer() {
        if (m_display)
            m_close(m_display);
        if (m_xtst)
            dlclose(m_xtst);
        if (m_x11)
            dlclose(m_x11);
    }
    bool isValid() const { return m_display != nullptr; }
    // Call only when isValid(). The position is in pixels of the X root window, -1 takes the
    // screen the pointer is on, and the last 0 asks for no delay. Xlib buffers requests, so
    // without the flush the movement could stay in this process.
    void moveTo(QPoint p) {
        m_motion(m_display, -1, p.x(), p.y(), 0);
        m_flush(m_display);
    }
    // Button 1 is the left one. The server keeps it down until a release is sent, so a press has
    // to be followed by button(false).
    void button(bool press) {
        m_button(m_display, 1, press ? 1 : 0, 0);
        m_flush(m_display);
    }

private:
    void* m_x11 = nullptr;
    void* m_xtst = nullptr;
    // A connection of its own, apart from the one Qt uses.
    void* m_display = nullptr;
    int (*m_flush)(void*) = nullptr;
    int (*m_close)(void*) = nullptr;
    int (*m_motion)(void*, int, int, int, unsigned long) = nullptr;
    int (*m_button)(void*, unsigned, int, unsigned long) = nullptr;
};

} // namespace

// Each test builds a fresh ScreenRig, so tabs, tray, exit and window start anew for every data
// row. What outlives a rig is the process-wide AppLifecycle, which cleanup() resets. Many checks
// count log lines by their exact text, so a changed log message in the program has to be changed
// here too.
class TestMainScreen : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // Qt Test runs this after every test function and data row, also after a failed one. Tests
    // pause the lifecycle or hide the window, and a state left in the background would keep the
    // next screen from reporting its first tab.
    void cleanup() { AppLifecycle::instance().setState(AppLifecycleState::Resumed); }

    void firstFrameReportsTheFirstTab() {
        ScreenRig rig;
        QVERIFY(rig.open());
        QTRY_COMPARE(rig.statistics, QStringList{"home"});
        QCOMPARE(rig.interstitials, 1);
        QCOMPARE(rig.screen->tabIndex(), 0);
        // The title bar and the navigation bar frame the page view.
        auto* bar = rig.screen->findChild<QWidget*>("titleBar");
        auto* nav = rig.screen->findChild<QWidget*>("navigationBar");
        QVERIFY(bar && nav);
        QCOMPARE(bar->height(), 40);
        QCOMPARE(nav->height(), 68);
        QCOMPARE(rig.screen->findChild<QLabel*>("titleName")->text(), "Tarnix");
        // Plain pages stand in where no page is made.
        for (int i = 0; i < MainScreen::kTabCount; ++i)
            QVERIFY(rig.screen->pageSlot(i)->page());
    }

    // The last column is what the statistics should receive for the click under test. The
    // background row still changes the tab but expects no report, and a click on the current tab
    // expects neither a switch nor a report.
    void tabs_data() {
        QTest::addColumn<int>("from");
        QTest::addColumn<int>("to");
        QTest::addColumn<bool>("background");
        QTest::addColumn<QStringList>("reported");
        QTest::newRow("home to servers") << 0 << 1 << false << QStringList{"servers"};
        QTest::newRow("home to settings") << 0 << 2 << false << QStringList{"settings"};
        QTest::newRow("servers to home") << 1 << 0 << false << QStringList{"home"};
        QTest::newRow("same tab") << 1 << 1 << false << QStringList{};
        QTest::newRow("in the background") << 0 << 2 << true << QStringList{};
    }
    void tabs() {
        QFETCH(int, from);
        QFETCH(int, to);
        QFETCH(bool, background);
        QFETCH(QStringList, reported);
        ScreenRig rig;
        QVERIFY(rig.open());
        // The first tab's own report must be in before the list is cleared below; arriving later
        // it would be counted as part of the switch under test. The same goes for the click that
        // leads to the starting tab.
        QTRY_COMPARE(rig.statistics.size(), 1);
        if (from != 0) {
            rig.clickTab(from);
            QTRY_COMPARE(rig.statistics.size(), 2);
        }
        rig.statistics.clear();
        rig.interstitials = 0;
        if (background)
            AppLifecycle::instance().setState(AppLifecycleState::Paused);
        // Started after the preparations, so it holds the lines of the one click under test.
        LogCapture log;
        QSignalSpy switched(rig.screen, &MainScreen::pageSwitched);
        rig.clickTab(to);
        // The index changes with the click itself, while pageSwitched comes later; that is why
        // this is compared at once and the signal is waited for.
        QCOMPARE(rig.screen->tabIndex(), to);
        if (from != to)
            QVERIFY(switched.wait(5000));
        else
            QVERIFY(!switched.wait(600));
        QCOMPARE(rig.statistics, reported);
        // Each reported page view goes with one interstitial check, so both numbers must agree, 0
        // in the background included.
        QCOMPARE(rig.interstitials, int(reported.size()));
        // The switch itself is logged in the background too: for 0 -> 2 while paused the line is
        // expected once although nothing is reported.
        QCOMPARE(countOf(log.entries(), QString("导航栏切换: %1 -> %2").arg(from).arg(to)),
                 from == to ? 0 : 1);
        // The page view has come to rest on the chosen page.
        QWidget* slot = rig.screen->pageSlot(to);
        QCOMPARE(slot->x(), 0);
        QVERIFY(slot->isVisible());
        for (int i = 0; i < MainScreen::kTabCount; ++i)
            if (i != to)
                QVERIFY(!rig.screen->pageSlot(i)->isVisible());
        // Back in the foreground, the interstitial check runs again.
        if (background) {
            AppLifecycle::instance().setState(AppLifecycleState::Resumed);
            // The counter was 0 after the switch in the background, so the 1 comes from the return
            // to the foreground alone.
            QCOMPARE(rig.interstitials, 1);
        }
    }

    void pagesKeepTheirState() {
        ScreenRig rig;
        // A QPointer turns null when its widget is deleted, so the checks at the end can tell a
        // kept page from one that was built again.
        QPointer<QLineEdit> marker;
        rig.pages.servers = [&marker](Providers&, QWidget* parent) -> QWidget* {
            marker = new QLineEdit(parent);
            marker->setObjectName("serversMarker");
            return marker;
        };
        QVERIFY(rig.open());
        // The servers page exists already although its tab has not been opened yet: pages are
        // built with the screen, not on the first visit.
        QVERIFY(marker);
        QCOMPARE(rig.screen->pageSlot(1)->page(), marker.data());
        rig.clickTab(1);
        QTRY_COMPARE(rig.screen->pageSlot(1)->x(), 0);
        marker->setText("typed by the user");
        // Away to home, on to settings and back to servers. Each switch is waited for, so that no
        // click falls into a movement still under way.
        for (int tab : {0, 2, 1}) {
            QSignalSpy switched(rig.screen, &MainScreen::pageSwitched);
            rig.clickTab(tab);
            QVERIFY(switched.wait(5000));
        }
        QVERIFY(marker);
        QCOMPARE(marker->text(), "typed by the user");
        QCOMPARE(rig.screen->pageSlot(1)->page(), marker.data());
    }

    void aLanguageChangeRebuildsTextsAndTrayOnce() {
        ScreenRig rig;
        QVERIFY(rig.open());
        auto* home = rig.screen->findChild<QAbstractButton*>("navHome");
        QCOMPARE(home->text(), "Home");
        QCOMPARE(rig.tray->menus.last()[0].label, "Tap to Connect");
        QTest::qWait(800); // the connection's first notifications have rebuilt the menu by now
        // The baseline for the count below, which is compared as a difference because the number
        // of menus built during start-up is not fixed.
        const auto menus = rig.tray->menus.size();
        ConnectionProvider& connection = rig.root.root->providers().connection();
        QVERIFY(await(rig.root.root->providers().locale().setLocale(LocaleId("zh", "CN"))));
        QTRY_COMPARE(home->text(), "首页");
        // Ten times the 20 ms menu refresh, so that a second rebuild would have shown up before
        // the count is compared.
        QTest::qWait(200);
        QCOMPARE(rig.tray->menus.size(), menus + 1);
        QCOMPARE(rig.tray->menus.last()[0].label, "点击连接");
        QCOMPARE(rig.tray->menus.last()[2].label, "显示 Tarnix");
        // The texts handed to the connection for its notifications have to follow the language as
        // well, not just those on the screen.
        QCOMPARE(connection.notificationTexts().value("connecting"),
                 AppLocalizations::current().connecting());
        // Asked again with the same language: nothing.
        rig.screen->retranslate();
        QTest::qWait(200);
        QCOMPARE(rig.tray->menus.size(), menus + 1);
    }

    void closeAsksAndMinimiseHidesFromThenOn() {
        ScreenRig rig;
        QVERIFY(rig.open());
        rig.requestClose();
        QTRY_VERIFY(rig.exitDialog());
        QWidget* dialog = rig.exitDialog();
        QCOMPARE(dialog->findChild<QPushButton*>("exitDialogExit")->text(), "Exit Tarnix");
        QCOMPARE(dialog->findChild<QPushButton*>("exitDialogMinimize")->text(), "Minimize");
        // A second close while the dialog is open is refused.
        LogCapture log;
        // Goes through the same window close as the first request; the refusal shows as one log
        // line and as a layer count that stays at 1, so no second dialog is stacked up.
        rig.requestClose();
        QTest::qWait(50);
        QCOMPARE(countOf(log.entries(), "关闭操作已在进行中"), 1);
        QCOMPARE(rig.host()->layers().size(), 1);
        // Minimise: the window goes, and every later close hides at once.
        QTest::mouseClick(dialog->findChild<QPushButton*>("exitDialogMinimize"), Qt::LeftButton);
        QTRY_VERIFY(!rig.exitDialog());
        QTRY_VERIFY(!rig.root.window.isVisible());
        QVERIFY(rig.screen->hidesOnClose());
        // Hiding the window counts as going to the background, which in turn holds back page
        // reports.
        QVERIFY(AppLifecycle::instance().isInBackground());
        // The dialog disappears before the close request has run to its end. A close sent in
        // between would be refused as already in progress, so this has to clear before the next
        // one.
        QTRY_VERIFY(!rig.screen->isCloseInProgress());
        rig.root.window.show();
        QVERIFY(testkit::waitForWindowExposed(&rig.root.window));
        rig.requestClose();
        QTRY_VERIFY(!rig.root.window.isVisible());
        QVERIFY(!rig.exitDialog());
        // Hiding is not an exit: no process end was asked for and no clean-up step ran.
        QVERIFY(rig.desktop.exit.codes().isEmpty());
        QVERIFY(rig.steps.isEmpty());
    }

    // Without a notification area nothing could bring a hidden window back: Minimize puts it in the
    // taskbar (iconic, not withdrawn), from where it comes back; a later close asks again.
    void withoutATrayMinimiseKeepsTheWindowInReach() {
        ScreenRig rig;
        // The tray factory returns null on every look, as on a desktop without a notification
        // area.
        rig.traylessLooks = -1;
        QVERIFY(rig.open());
        QVERIFY(!rig.screen->tray()->isInitialized());
        MainWindow& window = rig.root.window;
        // The window manager takes the window first, as it has long done before a user can close it:
        // an iconify request sent before that is lost on a loaded machine.
        if (isXcb())
            QTRY_COMPARE_WITH_TIMEOUT(x11::wmState(window.winId()), QString("Normal"), 20000);
        rig.requestClose();
        QTRY_VERIFY(rig.exitDialog());
        QTest::mouseClick(rig.exitDialog()->findChild<QPushButton*>("exitDialogMinimize"), Qt::LeftButton);
        QTRY_VERIFY(!rig.exitDialog());
        QTRY_VERIFY(window.isMinimized());
        // A minimised window still counts as visible in Qt; a hidden one would not. Together with
        // the line above this tells iconic from withdrawn on every platform.
        QVERIFY(window.isVisible());
        if (isXcb())
            QTRY_COMPARE_WITH_TIMEOUT(x11::wmState(window.winId()), QString("Iconic"), 20000);
        // As long as the earlier close is under way, the later one in this test would be refused.
        QTRY_VERIFY(!rig.screen->isCloseInProgress());

        // Back from the taskbar.
        window.showNormal();
        QTRY_VERIFY(!window.isMinimized());
        QVERIFY(testkit::waitForWindowExposed(&window));
        if (isXcb())
            QTRY_COMPARE_WITH_TIMEOUT(x11::wmState(window.winId()), QString("Normal"), 20000);

        // A later close asks again, the exit being in that dialog only, and minimises again.
        rig.requestClose();
        // Unlike the case with a tray, the choice to minimise is not remembered for later closes.
        QTRY_VERIFY(rig.exitDialog());
        QTest::mouseClick(rig.exitDialog()->findChild<QPushButton*>("exitDialogMinimize"), Qt::LeftButton);
        QTRY_VERIFY(window.isMinimized());
        QVERIFY(window.isVisible());
        if (isXcb())
            QTRY_COMPARE_WITH_TIMEOUT(x11::wmState(window.winId()), QString("Iconic"), 20000);
        QTRY_VERIFY(!rig.exitDialog());
        QVERIFY(rig.desktop.exit.codes().isEmpty());
        QVERIFY(rig.steps.isEmpty());
    }

    // A notification area that comes up after the program (a panel started late) gets the icon,
    // and from then on Minimize hides to it.
    void aTrayThatAppearsLaterIsSetUp() {
        ScreenRig rig;
        rig.traylessLooks = 2;
        QVERIFY(rig.open());
        // open() came back after the first look, which found nothing, so the tray is still missing
        // here.
        QVERIFY(!rig.screen->tray()->isInitialized());
        QTRY_COMPARE_WITH_TIMEOUT(rig.tray->menus.size(), 1, 15000);
        QVERIFY(rig.screen->tray()->isInitialized());
        // Two looks without result and the third that made the icon, of which there is exactly
        // one.
        QCOMPARE(rig.trayLooks, 3);
        QCOMPARE(rig.tray->made, 1);
        rig.requestClose();
        QTRY_VERIFY(rig.exitDialog());
        QTest::mouseClick(rig.exitDialog()->findChild<QPushButton*>("exitDialogMinimize"), Qt::LeftButton);
        // Hidden and not minimised: with an icon to bring it back, the window may leave the
        // taskbar.
        QTRY_VERIFY(!rig.root.window.isVisible());
        QVERIFY(!rig.root.window.isMinimized());
        // No further looks once it is there.
        QTest::qWait(2500);
        QCOMPARE(rig.trayLooks, 3);
    }

    void dismissingTheDialogKeepsTheWindow() {
        ScreenRig rig;
        QVERIFY(rig.open());
        rig.requestClose();
        QTRY_VERIFY(rig.exitDialog());
        QTest::keyClick(rig.exitDialog(), Qt::Key_Escape);
        QTRY_VERIFY(!rig.exitDialog());
        // Dismissing has to end the close request too, otherwise the next close would be refused
        // and the user could not leave by the window any more.
        QTRY_VERIFY(!rig.screen->isCloseInProgress());
        QVERIFY(rig.root.window.isVisible());
        // The next close asks again.
        rig.requestClose();
        QTRY_VERIFY(rig.exitDialog());
        QVERIFY(rig.steps.isEmpty());
    }

    // The connected flag decides one thing: whether "disconnect" is among the steps. "tests" comes
    // from the screen's service, the others from the program's standard steps.
    void exitRunsTheCleanUpOnce_data() {
        QTest::addColumn<bool>("connected");
        QTest::addColumn<QStringList>("steps");
        QTest::newRow("connected") << true << QStringList{"disconnect", "core", "proxy", "tests"};
        QTest::newRow("not connected") << false << QStringList{"core", "proxy", "tests"};
    }
    void exitRunsTheCleanUpOnce() {
        QFETCH(bool, connected);
        QFETCH(QStringList, steps);
        ScreenRig rig(2);
        QVERIFY(rig.open());
        // Can be set after open(), because the exit asks for it through isConnected when it runs.
        rig.connected = connected;
        LogCapture log;
        rig.requestClose();
        QTRY_VERIFY(rig.exitDialog());
        rig.shoot(QString("exit_dialog_") + (connected ? "connected" : "idle"));
        QTest::mouseClick(rig.exitDialog()->findChild<QPushButton*>("exitDialogExit"), Qt::LeftButton);
        QTRY_VERIFY(rig.host()->layerNamed("exitProgressDialog").isOpen());
        QTRY_COMPARE_WITH_TIMEOUT(rig.desktop.exit.codes(), QList<int>{0}, 5000);
        QStringList ran = rig.steps;
        // Both lists are sorted, so the test checks which steps ran and how often, and leaves
        // their order open. "proxy" is written after a 30 ms sleep and so may well land behind
        // others.
        std::sort(ran.begin(), ran.end());
        QStringList expected = steps;
        std::sort(expected.begin(), expected.end());
        QCOMPARE(ran, expected);
        // Before anything was undone, the connection took no more connects.
        QVERIFY(rig.connectsRefused);
        // The icon is removed as part of the exit, and once.
        QCOMPARE(rig.tray->destroys, 1);
        QVERIFY(!rig.root.window.isVisible());
        QVERIFY(!rig.host()->layerNamed("exitProgressDialog").isOpen());
        QCOMPARE(countOf(log.entries(), "CloudflareTestService资源已清理"), 1);
        // Once: later requests from anywhere change nothing.
        await(rig.screen->exitApp());
        DesktopServices::processExit().exitProcess(0);
        // Gives a repeated clean-up or a second exit code time to appear before the lists are
        // compared again.
        QTest::qWait(300);
        QCOMPARE(rig.desktop.exit.codes(), QList<int>{0});
        QCOMPARE(rig.steps.size(), steps.size());
        QCOMPARE(countOf(log.entries(), "退出操作已在进行中，忽略重复调用"), 2);
    }

    void aHangingOrFailingStepHoldsUpNothing_data() {
        QTest::addColumn<int>("mode");
        QTest::addColumn<QString>("logged");
        QTest::newRow("core stop hangs") << int(StepMode::Hangs) << "资源清理超时，强制退出";
        QTest::newRow("core stop throws") << int(StepMode::Throws) << "停止V2Ray失败";
    }
    void aHangingOrFailingStepHoldsUpNothing() {
        QFETCH(int, mode);
        QFETCH(QString, logged);
        ScreenRig rig;
        // The mode travels through the test data as an int, since the enum is not made known to
        // Qt's meta-type system.
        rig.coreMode = StepMode(mode);
        // A step that fails must not wait for the bound: that row runs with the program's own
        // 5 s bound, so that a loaded machine's slow turns never come near it.
        if (rig.coreMode == StepMode::Throws)
            rig.timings.cleanupLimit = MainScreenTimings{}.cleanupLimit;
        // The time limit is copied in here, so it had to be chosen above.
        QVERIFY(rig.open());
        rig.connected = true;
        LogCapture log;
        QElapsedTimer clock;
        clock.start();
        // Kept and not awaited, so that the test can watch the exit from outside and measure its
        // length.
        auto exit = rig.screen->exitApp();
        QTRY_COMPARE_WITH_TIMEOUT(rig.desktop.exit.codes(), QList<int>{0}, 10000);
        const qint64 took = clock.elapsed();
        // The others ran to their end.
        QVERIFY(rig.steps.contains("disconnect"));
        QVERIFY(rig.steps.contains("proxy"));
        QVERIFY(rig.steps.contains("tests"));
        QVERIFY(countOf(log.entries(), logged) == 1);
        if (rig.coreMode == StepMode::Hangs) {
            // The bound, then the 100 ms between window and process.
            QVERIFY2(took >= 650, qPrintable(QString::number(took)));
        } else {
            // An exception has to count as the end of the step: the exit finishes before the 5 s
            // bound, and the line about running out of time stays away.
            QVERIFY2(took < rig.timings.cleanupLimit.count(), qPrintable(QString::number(took)));
            QCOMPARE(countOf(log.entries(), "资源清理超时，强制退出"), 0);
        }
    }

    void trayExitAndDialogExitTogetherCleanUpOnce() {
        ScreenRig rig;
        QVERIFY(rig.open());
        rig.connected = true;
        rig.requestClose();
        QTRY_VERIFY(rig.exitDialog());
        // The tray's exit is asked for while the exit dialog is still open, and the dialog's
        // button is clicked right after it, so two requests meet at the very start of the exit.
        rig.tray->icon->play("onTrayMenuItemClick", menuItemId(*rig.tray, "exit_app"));
        QTest::mouseClick(rig.exitDialog()->findChild<QPushButton*>("exitDialogExit"), Qt::LeftButton);
        QTRY_COMPARE_WITH_TIMEOUT(rig.desktop.exit.codes(), QList<int>{0}, 5000);
        // Leaves room for a second exit to show itself before the codes are compared again.
        QTest::qWait(300);
        QCOMPARE(rig.desktop.exit.codes(), QList<int>{0});
        QCOMPARE(rig.steps.count("disconnect"), 1);
        QCOMPARE(rig.steps.count("core"), 1);
        QCOMPARE(rig.tray->destroys, 1);
    }

    // With a dialog or a sheet open that nothing but its own buttons closes, the window's way out
    // stays in reach: a click on the title bar's close lands on it (sent through the window, as the
    // pointer's would be), the exit dialog asks, and the exit ends the program; so does the tray's.
    void anOpenDialogLeavesTheWayOut_data() {
        // "open" names the kind of layer held open, "pushed" puts another page above the main
        // screen first, and "tray" leaves by the tray menu instead of the title bar.
        QTest::addColumn<QString>("open");
        QTest::addColumn<bool>("pushed");
        QTest::addColumn<bool>("tray");
        QTest::newRow("dialog, the title bar's close") << "dialog" << false << false;
        QTest::newRow("bottom sheet, the title bar's close") << "sheet" << false << false;
        QTest::newRow("window-filling dialog, the title bar's close") << "fill" << false << false;
        QTest::newRow("dialog over a pushed page, the title bar's close") << "dialog" << true << false;
        QTest::newRow("dialog, the tray's exit") << "dialog" << false << true;
    }
    void anOpenDialogLeavesTheWayOut() {
        QFETCH(QString, open);
        QFETCH(bool, pushed);
        QFETCH(bool, tray);
        ScreenRig rig;
        QVERIFY(rig.open());
        if (pushed) {
            auto* page = new Page;
            (new QVBoxLayout(page))->addStretch(1);
            rig.root.root->pages().push(page);
            QTRY_VERIFY(page->isVisible());
        }
        auto* content = new QLabel("held");
        content->setMinimumSize(220, 140);
        // Neither a click on the barrier nor going back closes this layer, so the way out cannot
        // rely on it disappearing first. All kinds go by the name "held"; fillWindow is true for
        // the "fill" row alone.
        const DialogHandle held =
            open == "sheet"
                ? rig.host()->openSheet(
                      content, {.barrierDismissible = false, .backDismissible = false, .name = "held"})
                : rig.host()->open(content, {.barrierDismissible = false,
                                             .backDismissible = false,
                                             .name = "held",
                                             .fillWindow = open == "fill"});
        QVERIFY(held.isOpen());
        if (tray) {
            rig.tray->icon->play("onTrayMenuItemClick", menuItemId(*rig.tray, "exit_app"));
        } else {
            // With a pushed page there can be more than one title bar in the window, so the button
            // is taken from a visible one.
            QAbstractButton* close = nullptr;
            for (QWidget* bar : rig.root.window.findChildren<QWidget*>("titleBar"))
                if (bar->isVisible())
                    close = bar->findChild<QAbstractButton*>("closeButton");
            QVERIFY(close);
            const QPoint at = close->mapTo(&rig.root.window, close->rect().center());
            // The point must hit the button itself. If the layer or its barrier covered the title
            // bar, childAt() would return that widget.
            QTRY_COMPARE(rig.root.window.childAt(at), close);
            // Sent to the native window and not to the button, so Qt chooses the receiver by
            // position. A click given straight to the button would reach it even with a barrier on
            // top.
            QTest::mouseClick(rig.root.window.windowHandle(), Qt::LeftButton, {}, at);
            QTRY_VERIFY(rig.exitDialog());
            QTest::mouseClick(rig.exitDialog()->findChild<QPushButton*>("exitDialogExit"), Qt::LeftButton);
        }
        QTRY_COMPARE_WITH_TIMEOUT(rig.desktop.exit.codes(), QList<int>{0}, 5000);
        QCOMPARE(rig.steps.count("core"), 1);
        QVERIFY(!rig.root.window.isVisible());
    }

    void everyWayOutCleansUpFirst_data() {
        QTest::addColumn<QString>("way");
        QTest::newRow("exit dialog cannot be shown") << "no dialog";
        QTest::newRow("exit interface (forced update)") << "exit interface";
    }
    void everyWayOutCleansUpFirst() {
        QFETCH(QString, way);
        ScreenRig rig;
        QVERIFY(rig.open());
        rig.connected = true;
        // Declared after the rig, so it is destroyed before the rig, and it stays in place for the
        // whole exit.
        std::unique_ptr<FailingDialogs> failing;
        LogCapture log;
        if (way == "no dialog") {
            // Made after open(), so it is the exit dialog that meets the failure. With no way to
            // ask, the close has to become an exit with the full clean-up.
            failing = std::make_unique<FailingDialogs>();
            rig.requestClose();
        } else {
            // The installed exit stands in front of the real process end: it runs the clean-up
            // first, and only then does the desktop service record the code.
            DesktopServices::processExit().exitProcess(0);
        }
        QTRY_COMPARE_WITH_TIMEOUT(rig.desktop.exit.codes(), QList<int>{0}, 5000);
        QCOMPARE(rig.steps.count("disconnect"), 1);
        QCOMPARE(rig.steps.count("core"), 1);
        QCOMPARE(rig.steps.count("proxy"), 1);
        if (way == "no dialog")
            QCOMPARE(countOf(log.entries(), "显示退出对话框失败"), 1);
    }

    // Without a program's exit the screen's own goes with it and the exit is handed back; with one,
    // the screen's parts leave it and a later exit runs the program's steps alone.
    void aGoneScreenLeavesTheExit_data() {
        QTest::addColumn<bool>("programExit");
        QTest::newRow("the screen's own exit") << false;
        QTest::newRow("the program's exit") << true;
    }
    void aGoneScreenLeavesTheExit() {
        QFETCH(bool, programExit);
        ScreenRig rig;
        // Read by open(), so it has to be set before.
        rig.programExit = programExit;
        QVERIFY(rig.open());
        // In both rows something stands in front of the desktop's plain exit while the screen is
        // there: the program's exit or the screen's own.
        QVERIFY(&DesktopServices::processExit() != &rig.desktop.exit);
        QVERIFY(rig.root.window.hasCloseListener());
        rig.root.root->pages().replace(new Page);
        // The replaced screen does not go away at once, so its close listener is waited for.
        QTRY_VERIFY(!rig.root.window.hasCloseListener());
        if (!programExit) {
            QTRY_VERIFY(&DesktopServices::processExit() == &rig.desktop.exit);
            return;
        }
        // The screen did not make this exit and so must not take it away with it.
        QCOMPARE(&DesktopServices::processExit(), static_cast<ProcessExit*>(rig.exit.get()));
        DesktopServices::processExit().exitProcess(0);
        QTRY_COMPARE_WITH_TIMEOUT(rig.desktop.exit.codes(), QList<int>{0}, 5000);
        QStringList ran = rig.steps;
        ran.sort();
        // "tests" is missing because it was the screen's part, and "disconnect" because the rig is
        // not connected. What remains are the program's steps.
        QCOMPARE(ran, (QStringList{"core", "proxy"}));
        QCOMPARE(rig.tray->destroys, 0);
    }

    void hoveringCloseTurnsItRed() {
        ScreenRig rig;
        QVERIFY(rig.open());
        auto* close = rig.screen->findChild<TitleBarButton*>("closeButton");
        auto* minimise = rig.screen->findChild<TitleBarButton*>("minimizeButton");
        QVERIFY(close && minimise);
        QCOMPARE(close->size(), QSize(46, 40));
        QCOMPARE(close->backgroundColor().alpha(), 0);
        QTest::mouseMove(close, close->rect().center());
        QTRY_VERIFY(close->isHovered());
        // Read near the corner and not in the middle, where the white icon would be. The
        // comparison uses ranges, so a slightly different red still passes.
        const QColor hovered = close->grab().toImage().pixelColor(4, 4);
        QVERIFY2(hovered.red() > 200 && hovered.green() < 80 && hovered.blue() < 80,
                 qPrintable(hovered.name()));
        QCOMPARE(close->iconColor(), QColor(Qt::white));
        rig.shoot("title_bar_close_hovered");
        // Moving on to the neighbouring button is what ends the hover on the close button.
        QTest::mouseMove(minimise, minimise->rect().center());
        QTRY_VERIFY(!close->isHovered());
        QTRY_VERIFY(minimise->isHovered());
        // A faint tint, not red.
        QVERIFY(minimise->backgroundColor().alpha() > 0 && minimise->backgroundColor().alpha() < 60);
        QCOMPARE(close->backgroundColor().alpha(), 0);
    }

    // A page pushed over the main screen leaves the window's own title bar in sight above it, with
    // its minimise and close buttons working; one title bar is shown, before and after.
    void aPushedPageKeepsTheTitleBar() {
        ScreenRig rig;
        QVERIFY(rig.open());
        // Searches anew on each call, because bars appear and disappear as pages are pushed and
        // popped.
        const auto shownBars = [&] {
            QList<QWidget*> bars;
            for (QWidget* bar : rig.root.window.findChildren<QWidget*>("titleBar"))
                if (bar->isVisible())
                    bars << bar;
            return bars;
        };
        QCOMPARE(shownBars().size(), 1);
        auto* pushed = new Page;
        auto* column = new QVBoxLayout(pushed);
        column->addWidget(pushed->makeBackButton());
        column->addStretch(1);
        rig.root.root->pages().push(pushed);
        QTRY_VERIFY(pushed->isVisible());
        const QList<QWidget*> bars = shownBars();
        QCOMPARE(bars.size(), 1);
        QWidget* bar = bars.first();
        QCOMPARE(bar->mapTo(&rig.root.window, QPoint()), QPoint(0, 0));
        QCOMPARE(bar->width(), rig.root.window.width());
        // The page has to begin below the bar; at the same height the two would lie on top of each
        // other.
        QVERIFY(pushed->mapTo(&rig.root.window, QPoint()).y() >= bar->height());
        // What the window shows at the bar's place is the bar, not the page.
        const QPoint middle = bar->rect().center();
        // childAt() returns the innermost widget, which may be a child of the bar, so both the bar
        // and its descendants are accepted.
        QWidget* under = rig.root.window.childAt(bar->mapTo(&rig.root.window, middle));
        QVERIFY(under && (under == bar || bar->isAncestorOf(under)));
        auto* minimise = bar->findChild<QAbstractButton*>("minimizeButton");
        auto* close = bar->findChild<QAbstractButton*>("closeButton");
        QVERIFY(minimise && minimise->isVisible());
        QVERIFY(close && close->isVisible());
        rig.shoot("main_screen_pushed_page");
        QTest::mouseClick(close, Qt::LeftButton);
        QTRY_VERIFY(rig.exitDialog());
        // Closed by its handle without pressing one of its buttons, so neither exit nor minimise
        // is chosen and the test can go on.
        rig.host()->layerNamed("exitDialog").close();
        QTRY_VERIFY(!rig.exitDialog());
        QTest::mouseClick(minimise, Qt::LeftButton);
        // Either result is accepted here: minimised to the taskbar or hidden.
        QTRY_VERIFY(rig.root.window.isMinimized() || !rig.root.window.isVisible());
        rig.root.window.showNormal();
        QVERIFY(testkit::waitForWindowExposed(&rig.root.window));
        // Back on the main screen: its own bar alone.
        QVERIFY(rig.root.root->pages().pop());
        QTRY_COMPARE(shownBars().size(), 1);
        QVERIFY(rig.screen->isAncestorOf(shownBars().first()));
    }

    void aDragOnTheTitleBarMovesTheWindow() {
        if (QGuiApplication::platformName() != "xcb")
            QSKIP("a window manager moves windows only on a real X server");
        RealPointer pointer;
        if (!pointer.isValid())
            QSKIP("no XTest on this display");
        ScreenRig rig;
        QVERIFY(rig.open());
        // Time for the window manager to place the window; a late placement would look like a
        // movement by the drag.
        QTest::qWait(300);
        auto* bar = rig.screen->findChild<QWidget*>("titleBar");
        // The frame's position is taken before and after, so the size of the window manager's
        // border cancels out.
        const QPoint before = rig.root.window.frameGeometry().topLeft();
        // Half way down the 40 px bar and 160 px from its left side.
        const QPoint grab = bar->mapToGlobal(QPoint(160, 20));
        pointer.moveTo(grab);
        QTest::qWait(100);
        pointer.button(true);
        QTest::qWait(150);
        // Ten small moves with pauses, as a hand would make them. The last one, at i = 10, puts
        // the pointer 120 px right of and 80 px below the start, which is the distance checked
        // below. No check stands between press and release, so a failure cannot leave the button
        // held down.
        for (int i = 1; i <= 10; ++i) {
            pointer.moveTo(grab + QPoint(12 * i, 8 * i));
            QTest::qWait(40);
        }
        QTest::qWait(150);
        pointer.button(false);
        QTRY_VERIFY_WITH_TIMEOUT((rig.root.window.frameGeometry().topLeft() - before).manhattanLength() > 100,
                                 5000);
        const QPoint moved = rig.root.window.frameGeometry().topLeft() - before;
        // Up to 29 px may be missing or extra in each direction, since a window manager may take
        // the first part of the movement to recognise the drag. A move of (110, 72) passes, one of
        // (85, 80) does not.
        QVERIFY2(std::abs(moved.x() - 120) < 30 && std::abs(moved.y() - 80) < 30,
                 qPrintable(QString("%1,%2").arg(moved.x()).arg(moved.y())));
    }

    void titleBarLogoClearOfTheCorner_data() {
        QTest::addColumn<int>("theme");
        QTest::addColumn<QString>("locale");
        QTest::addColumn<QString>("switchTo"); // a language chosen while the window is open
        QTest::newRow("en_US light") << 1 << "en_US"
                                     << "";
        QTest::newRow("ar_SA light") << 1 << "ar_SA"
                                     << "";
        QTest::newRow("ar_SA dark") << 2 << "ar_SA"
                                    << "";
        QTest::newRow("fa_IR light") << 1 << "fa_IR"
                                     << "";
        QTest::newRow("en_US, then fa_IR") << 1 << "en_US"
                                           << "fa_IR";
        QTest::newRow("ar_SA, then en_US") << 2 << "ar_SA"
                                           << "en_US";
    }
    // The logo keeps 12 px from the window's leading edge, where the corner is rounded off, and the
    // window buttons sit at the trailing edge, in either reading direction.
    void titleBarLogoClearOfTheCorner() {
        QFETCH(int, theme);
        QFETCH(QString, locale);
        QFETCH(QString, switchTo);
        ScreenRig rig(theme, locale);
        QVERIFY(rig.open());
        if (!switchTo.isEmpty()) {
            QVERIFY(await(rig.root.root->providers().locale().setLocale(LocaleId::fromString(switchTo))));
            QTRY_COMPARE(rig.screen->isRightToLeft(), switchTo != "en_US");
        }
        // The language chosen last decides. Among the rows en_US is the one that reads left to
        // right; ar_SA and fa_IR read right to left.
        const bool rtl = (switchTo.isEmpty() ? locale : switchTo) != "en_US";
        QCOMPARE(rig.screen->isRightToLeft(), rtl);
        QWidget* window = rig.screen->window();
        const auto inWindow = [window](QWidget* w) { return QRect(w->mapTo(window, QPoint()), w->size()); };
        auto* logo = rig.screen->findChild<QWidget*>("titleLogo");
        auto* name = rig.screen->findChild<QWidget*>("titleName");
        auto* close = rig.screen->findChild<QWidget*>("closeButton");
        QVERIFY(logo && name && close);
        QTRY_COMPARE(inWindow(logo).size(), QSize(20, 20));
        // Distance from the side where reading starts. QRect::right() is the last pixel inside,
        // hence the extra 1: in a window 400 px wide, a 20 px logo at x = 368 has right() = 387,
        // and 400 - 1 - 387 gives 12.
        const auto fromLeading = [&] {
            const QRect l = inWindow(logo);
            return rtl ? window->width() - 1 - l.right() : l.left();
        };
        QTRY_COMPARE(fromLeading(), 12); // a language chosen just now lays the bar out again soon
        // Taken after the wait above, so that all three positions belong to the finished layout.
        const QRect l = inWindow(logo), n = inWindow(name), c = inWindow(close);
        QVERIFY(rtl ? n.right() < l.left() : l.right() < n.left());
        // The close button touches the trailing edge with no gap, which in a right-to-left layout
        // is x = 0.
        QCOMPARE(rtl ? c.left() : window->width() - 1 - c.right(), 0);
        // Turns the row's name into a file name: "en_US, then fa_IR" becomes "en_US_then_fa_IR".
        rig.shoot("title_bar_" + QString(QTest::currentDataTag()).replace(' ', '_').remove(','));
    }

    void screenshots_data() {
        QTest::addColumn<int>("theme");
        QTest::addColumn<QString>("locale");
        QTest::newRow("light") << 1 << "en_US";
        QTest::newRow("dark") << 2 << "en_US";
        QTest::newRow("rtl") << 1 << "ar_SA";
    }
    void screenshots() {
        QFETCH(int, theme);
        QFETCH(QString, locale);
        ScreenRig rig(theme, locale);
        QVERIFY(rig.open());
        const QString tag = QTest::currentDataTag();
        for (int tab : {0, 1, 2}) {
            // The screen starts on tab 0, and a click on the current tab gives no pageSwitched, so
            // waiting for it there would fail.
            if (tab != rig.screen->tabIndex()) {
                QSignalSpy switched(rig.screen, &MainScreen::pageSwitched);
                rig.clickTab(tab);
                QVERIFY(switched.wait(5000));
            }
            QTest::qWait(600); // the indicator's 500 ms
            rig.shoot("main_" + MainScreen::pageName(tab) + "_" + tag);
        }
        rig.requestClose();
        QTRY_VERIFY(rig.exitDialog());
        // Lets the dialog settle before its picture is taken.
        QTest::qWait(300);
        rig.shoot("exit_dialog_" + tag);
    }
};

// Supplies main() with the application object and runs the test class. The moc output is included
// below because the class with Q_OBJECT is defined in this source file and not in a header.
QTEST_MAIN(TestMainScreen)
#include "tst_main_screen.moc"
