#pragma once
// The one screen of the main window after the splash: its own title bar (the window is frameless),
// the three tab pages in a page view driven by the navigation bar, the tray, and what closing the
// window means (ask, hide to the tray, or the program's one exit). It takes part in that exit: the
// tray's removal and the tests' reset are steps of its clean-up, the progress dialog shows while
// it runs, and the window goes before the process ends (that part in main_screen_exit.cpp).
#include "shell/exit_sequence.h"
#include "shell/main_screen_pages.h"
#include "shell/tray_controller.h"
#include "ui/app_lifecycle.h"
#include "ui/overlay_host.h"
#include "ui/page.h"
#include "ui/painted_marks.h"

#include <QAbstractButton>
#include <QPointer>
#include <QWidget>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <qcoro/qcorotask.h>

class QLabel;
class QVariantAnimation;

namespace tarnix {

class PageConnectionContext;
class Providers;
namespace ui {
class IconView;
enum class Icon;
} // namespace ui

struct MainScreenTimings {
    std::chrono::milliseconds pageSwitch{300};
    std::chrono::milliseconds navigationIndicator{500};
    // The bound of the screen's own exit, made only when the program has none (ExitSequence::current()).
    std::chrono::milliseconds cleanupLimit{5000};
    std::chrono::milliseconds destroyWait{100}; // between destroying the window and ending the process
    TrayControllerTimings tray{};
};

// What the screen reaches outside itself. Each empty entry takes the program's standard one.
struct MainScreenServices {
    // A page view for the analytics (not awaited); reportPageView.
    std::function<void(const QWidget* context, const QString& pageName)> pageStatistics{};
    // The interstitial check; the AdService of the providers.
    std::function<void(QWidget* context)> scheduleInterstitial{};
    // The screen's step of the exit clean-up: the reset of the latency and Cloudflare tests
    // (CloudflareTestService).
    std::function<void()> resetTests{};
    // The tray icon; the system tray where the desktop has one.
    TrayIconFactory trayIcon{};
};

// One of the two buttons at the right end of the title bar. Hovered, the close button turns red
// with a white icon and the minimise button gets a faint tint; otherwise both are transparent with
// a dimmed icon.
class TitleBarButton : public QAbstractButton, public ui::PaintedMarks {
    Q_OBJECT
public:
    TitleBarButton(ui::Icon icon, bool isClose, QWidget* parent = nullptr);
    bool isHovered() const { return m_hovered; }
    bool isClose() const { return m_isClose; }
    QColor backgroundColor() const;
    QColor iconColor() const;
    QSize sizeHint() const override { return {46, 40}; }

protected:
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    void applyLook();
    bool m_isClose;
    bool m_hovered = false;
    ui::IconView* m_icon;
};

// One tab page, kept alive while another tab is shown, so that each page keeps its own state.
class MainPageSlot : public QWidget {
    Q_OBJECT
public:
    MainPageSlot(int index, QWidget* page, QWidget* parent = nullptr);
    int index() const { return m_index; }
    QWidget* page() const { return m_page; }

private:
    int m_index;
    QPointer<QWidget> m_page;
};

class MainScreen : public Page {
    Q_OBJECT
public:
    using Timings = MainScreenTimings;
    using Services = MainScreenServices;

    static constexpr int kTabCount = 3;

    explicit MainScreen(Providers& providers, MainScreenPages pages = MainScreenPages::standard(),
                        Services services = {}, Timings timings = {}, QWidget* parent = nullptr);
    ~MainScreen() override;

    int tabIndex() const { return m_tabIndex; }
    bool isInBackground() const { return m_inBackground; }
    bool hidesOnClose() const { return m_hideOnClose; }
    bool isExiting() const { return m_exit && m_exit->isStarted(); }
    bool isCloseInProgress() const { return m_closeInProgress; }
    TrayController* tray() const { return m_tray.get(); }
    MainPageSlot* pageSlot(int index) const;

    // The navigation bar's choice.
    void onTabSelected(int index);
    // The window manager's close request.
    QCoro::Task<void> onWindowClose();
    // The program's one exit (a second request joins the one under way): the bounded clean-up,
    // then the window goes and the process ends with code 0. Also the tray's exit item.
    QCoro::Task<void> exitApp();
    ExitSequence* exitSequence() const { return m_exit; }

    void retranslate() override;

    // The page name the analytics know a tab by.
    static QString pageName(int index);

Q_SIGNALS:
    // After the page view has come to rest on the tab (the animation has finished).
    void pageSwitched(int index);

protected:
    void showEvent(QShowEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    void setUpOnce();
    void setUpTray();
    void onFirstFrame();
    void onPageSwitched(int index);
    void onLifecycleChanged(AppLifecycleState state);
    void onLocaleChanged();
    void sendPageStatistics(int index);
    void scheduleInterstitial();
    void layOutPages();
    void updateNavigation();
    void onMinimizeChosen(QWidget* insideDialog);
    // To the tray where there is one, else minimised to the taskbar.
    void hideWindow();
    QWidget* buildTitleBar();
    QWidget* buildNavigationBar();
    QWidget* buildExitDialog();
    QWidget* buildExitProgressDialog();
    // Adds the screen's parts to the exit: the progress dialog, its steps, the window's end.
    void takePartInExit();
    void onExitStarted();
    QCoro::Task<void> leaveWindow();

    Providers& m_providers;
    Services m_services;
    Timings m_timings;
    PageConnectionContext* m_context;
    int m_tabIndex = 0;
    double m_pagePosition = 0; // the page view's scroll position in pages
    bool m_closeInProgress = false;
    bool m_inBackground = false;
    bool m_hideOnClose = false;
    bool m_setUp = false;
    std::optional<QString> m_lastLocale;
    std::unique_ptr<TrayController> m_tray;
    // The program's exit, or one of the screen's own when there is none (a screen without a program).
    std::unique_ptr<ExitSequence> m_ownExit;
    QPointer<ExitSequence> m_exit;
    DialogHandle m_progress;
    QWidget* m_pageView = nullptr;
    MainPageSlot* m_slots[kTabCount] = {};
    QVariantAnimation* m_pageAnimation = nullptr;
    QWidget* m_navigation = nullptr;
    QLabel* m_productName = nullptr;
    QWidget* m_titleBar = nullptr;
    QPointer<QWidget> m_coverBar; // the title bar over pushed pages, owned by the stack
};

} // namespace tarnix
