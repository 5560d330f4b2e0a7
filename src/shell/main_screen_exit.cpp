// The main screen's part in the way out: what closing the window means (ask, hide to the tray or
// the taskbar, or exit), the exit dialog, and the screen's parts of the one exit sequence (the
// progress dialog, the tray's removal and the tests' reset as clean-up steps, the window's end).
#include "shell/main_screen.h"

#include "core/app_localizations.h"
#include "core/error_text.h"
#include "core/tagged_log.h"
#include "engine/connection_provider.h"
#include "engine/proxy_service.h"
#include "engine/v2ray_service.h"
#include "latency/cloudflare_test_service.h"
#include "ui/elided_text.h"
#include "ui/icon_view.h"
#include "ui/overlay_host.h"
#include "ui/providers.h"
#include "ui/shared_widgets.h"
#include "ui/theme.h"
#include "ui/ui_utils.h"

#include <QFontMetricsF>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>
#include <qcoro/qcorotimer.h>

namespace tarnix {

namespace {

const TaggedLog log(QStringLiteral("MainScreen"));

using ui::Icon;
using ui::IconView;

} // namespace

// The lifecycle state becomes Paused on both branches, so the rest of the program treats a
// minimised window like one hidden in the tray. A tray object alone is not enough: it must also
// have been initialised.
void MainScreen::hideWindow() {
    if (m_tray && m_tray->isInitialized()) {
        window()->hide();
    } else {
        // Hidden without a tray icon, nothing could bring the window back: the taskbar keeps it.
        log.info(QStringLiteral("没有系统托盘，窗口最小化到任务栏"));
        window()->showMinimized();
    }
    AppLifecycle::instance().setState(AppLifecycleState::Paused);
}

// Settles one close request by hiding, asking or exiting. m_closeInProgress turns away further
// requests while the dialog is open; it is cleared on the two paths that keep the program running
// and stays set on the way to the exit, so a late request cannot open a second dialog.
QCoro::Task<void> MainScreen::onWindowClose() {
    if (m_closeInProgress) {
        log.warn(QStringLiteral("关闭操作已在进行中"));
        co_return;
    }
    if (isExiting()) {
        // The exit under way ends the program: nothing to ask.
        log.warn(QStringLiteral("退出操作已在进行中，忽略重复调用"));
        co_return;
    }
    m_closeInProgress = true;
    // The screen can be destroyed while the dialog is awaited. After that its members must not be
    // touched, so the token lives in the coroutine and is tested after the wait.
    const Attempt alive = m_life.token();
    bool failed = false;
    bool exit = false;
    try {
        if (!UIUtils::isMounted(this)) {
            // Nothing to ask the user with; the connection must still end before the process.
            exit = true;
        } else if (m_hideOnClose && m_tray && m_tray->isInitialized()) {
            // Without a tray the dialog is the only way out: it is asked again.
            hideWindow();
            // Hiding settles this request. Left set, the flag would make the next close request
            // return at the top.
            m_closeInProgress = false;
            co_return;
        } else {
            // Three outcomes are kept apart: no value means the dialog failed, a valid true means
            // exit, and any other answer, an invalid QVariant included, means the program stays.
            std::optional<QVariant> answer;
            try {
                // Tested before buildExitDialog() makes its parentless widget. The throw lands in
                // the catch just below, which leaves the answer empty and so leads to the exit.
                if (!OverlayHost::of(this))
                    throw std::runtime_error("no overlay");
                auto dialog = UIUtils::showDialog(this, buildExitDialog(),
                                                  {.barrierDismissible = false,
                                                   .backDismissible = true,
                                                   .name = QStringLiteral("exitDialog")});
                answer = co_await std::move(dialog);
            } catch (const std::exception& e) {
                log.error(QStringLiteral("显示退出对话框失败"), errorText(e));
            }
            // Tested before the answer is looked at, because the staying branch writes to
            // m_closeInProgress.
            if (!alive)
                co_return;
            if (!answer) {
                exit = true; // the dialog could not be shown: leave the orderly way
            } else if (!(answer->isValid() && answer->toBool())) {
                m_closeInProgress = false;
                co_return;
            } else {
                exit = true;
            }
        }
    } catch (const std::exception& e) {
        log.error(QStringLiteral("窗口关闭处理失败"), errorText(e));
        // C++ does not allow co_await inside a catch block, so the failure is noted here and the
        // exit is awaited after it.
        failed = true;
    }
    if (!alive)
        co_return;
    // An error while handling the request also ends in the exit, so a close request is not lost.
    if (failed || exit) {
        auto leaving = exitApp();
        co_await std::move(leaving);
    }
}

// Builds the question without a parent and leaves its placing to showDialog(). The buttons answer
// through closeDialog(): exit gives true, minimise gives false by way of onMinimizeChosen(), and
// onWindowClose() waits for that value.
QWidget* MainScreen::buildExitDialog() {
    const AppLocalizations& t = AppLocalizations::current();
    const Theme& theme = themeOf(this);
    auto* content = new QWidget;
    content->setObjectName(QStringLiteral("exitDialogContent"));
    auto* layout = new QVBoxLayout(content);
    layout->setContentsMargins(24, 20, 24, 16);
    layout->setSpacing(16);
    auto* titleRow = new QHBoxLayout;
    titleRow->setSpacing(10);
    auto* icon = new IconView(Icon::ExitApp, 24, content);
    icon->setColor(theme.primary);
    titleRow->addWidget(icon);
    auto* title = makeTextLabel(t.confirmExit(), 18, 600, theme.onSurface, content);
    title->setObjectName(QStringLiteral("exitDialogTitle"));
    titleRow->addWidget(title, 1);
    layout->addLayout(titleRow);
    auto* message = makeTextLabel(t.confirmExitDesc(), 14, 400, theme.onSurfaceVariant, content);
    message->setObjectName(QStringLiteral("exitDialogMessage"));
    // The text is cut to 300 pixels, measured in the label's own font, so the font has to be set
    // by makeTextLabel() first. The tooltip carries the full text when something was cut.
    message->setText(ui::elidedInOwnDirection(t.confirmExitDesc(), QFontMetricsF(message->font()), 300));
    if (message->text() != t.confirmExitDesc())
        message->setToolTip(t.confirmExitDesc());
    layout->addWidget(message);
    auto* actions = new QHBoxLayout;
    actions->setSpacing(8);
    actions->addStretch(1);
    auto* minimise = new QPushButton(t.minimize(), content);
    minimise->setObjectName(QStringLiteral("exitDialogMinimize"));
    outlinedButtonStyle(this).apply(minimise);
    fitButton(minimise, 68, 180);
    auto* exitButton = new QPushButton(t.exitApp(), content);
    exitButton->setObjectName(QStringLiteral("exitDialogExit"));
    filledButtonStyle(this, kFailureRed).apply(exitButton);
    fitButton(exitButton, 68, 180);
    actions->addWidget(minimise);
    actions->addWidget(exitButton);
    layout->addLayout(actions);
    // The screen is the context here because the slot calls one of its methods; the exit button
    // below needs nothing but itself.
    connect(minimise, &QAbstractButton::clicked, this, [this, minimise] { onMinimizeChosen(minimise); });
    connect(exitButton, &QAbstractButton::clicked, exitButton,
            [exitButton] { UIUtils::closeDialog(exitButton, QVariant(true)); });
    return content;
}

// Remembers the choice, so that later close requests hide the window without asking as long as the
// tray is initialised. The false answer lets the waiting onWindowClose() clear its flag and return
// instead of exiting.
void MainScreen::onMinimizeChosen(QWidget* insideDialog) {
    m_hideOnClose = true;
    UIUtils::closeDialog(insideDialog, QVariant(false));
    hideWindow();
}

// Has no buttons, since the user cannot stop the clean-up. onExitStarted() opens it and
// leaveWindow() closes it.
QWidget* MainScreen::buildExitProgressDialog() {
    const Theme& theme = themeOf(this);
    auto* content = new QWidget;
    content->setObjectName(QStringLiteral("exitProgressContent"));
    auto* row = new QHBoxLayout(content);
    row->setContentsMargins(24, 20, 24, 20);
    row->setSpacing(16);
    auto* spinner = new IconView(Icon::ConnectBusy, 24, content);
    spinner->setColor(theme.primary);
    row->addWidget(spinner);
    auto* text =
        makeTextLabel(AppLocalizations::current().disconnecting(), 15, 400, theme.onSurface, content);
    const QString disconnecting = AppLocalizations::current().disconnecting();
    text->setText(ui::elidedInOwnDirection(disconnecting, QFontMetricsF(text->font()), 240));
    if (text->text() != disconnecting)
        text->setToolTip(disconnecting);
    row->addWidget(text, 1);
    return content;
}

// Must run before exitApp(), which uses m_exit without a test. The screen joins the program's
// sequence if there is one; otherwise it creates and owns one, and m_exit points at it.
void MainScreen::takePartInExit() {
    m_exit = ExitSequence::current();
    if (!m_exit) {
        // A screen without a program: its own exit, over the standard services.
        m_ownExit = std::make_unique<ExitSequence>(m_timings.cleanupLimit);
        m_ownExit->install();
        // The sequence asks for the connection when it needs it, and through a QPointer, so a
        // provider destroyed by then yields null and not a dangling pointer.
        QPointer<ConnectionProvider> connection(&m_providers.connection());
        m_ownExit->addStandardSteps(ExitParticipants::over([connection] { return connection.data(); },
                                                           [] { return &V2RayService::instance(); },
                                                           [] { return &ProxyService::instance(); }));
        m_exit = m_ownExit.get();
    }
    m_exit->addFirst([this] { onExitStarted(); }, this);
    const Attempt alive = m_life.token();
    // The closure is a coroutine whose captures live in the closure itself, so the sequence has to
    // keep it until the task is done. The token is tested before m_tray, which is a member of a
    // screen that may be gone.
    m_exit->addStep(
        QStringLiteral("释放托盘资源失败"),
        [this, alive]() -> QCoro::Task<void> {
            if (!alive || !m_tray)
                co_return;
            QPointer<TrayController> tray(m_tray.get());
            auto disposing = tray->dispose();
            co_await disposing;
        },
        this);
    // Copied out of the screen so that the step captures no pointer to it. An empty function
    // selects the standard reset.
    auto resetTests = m_services.resetTests;
    m_exit->addStep(
        QStringLiteral("清理CloudflareTestService失败"),
        [resetTests]() -> QCoro::Task<void> {
            if (resetTests)
                resetTests();
            else
                CloudflareTestService::reset();
            log.info(QStringLiteral("CloudflareTestService资源已清理"));
            co_return;
        },
        this);
    // Hiding the window comes last, so the progress dialog stays visible while the clean-up steps
    // run.
    m_exit->addLast([this] { return leaveWindow(); }, this);
}

// Without an overlay host or a mounted screen the exit goes on with no dialog; leaveWindow() tests
// isOpen() for that case.
void MainScreen::onExitStarted() {
    if (OverlayHost* host = OverlayHost::of(this); host && UIUtils::isMounted(this)) {
        m_progress = host->open(buildExitProgressDialog(), {.barrierDismissible = false,
                                                            .backDismissible = false,
                                                            .name = QStringLiteral("exitProgressDialog"),
                                                            .compact = true});
    }
}

// The dialog's answer and a failed close request both arrive here. The work itself lies in the
// steps that takePartInExit() registered.
QCoro::Task<void> MainScreen::exitApp() {
    auto leaving = m_exit->exit(QStringLiteral("主界面退出"));
    co_await leaving;
}

// Closes the progress dialog, hides the window and then pauses. An error from closing the dialog
// is logged and swallowed, so the window is still hidden.
QCoro::Task<void> MainScreen::leaveWindow() {
    try {
        if (m_progress.isOpen() && UIUtils::isMounted(this))
            m_progress.close();
    } catch (const std::exception& e) {
        log.error(QStringLiteral("关闭进度对话框失败"), errorText(e));
    }
    // Read into the coroutine before the window goes, so the pause does not depend on the screen's
    // members.
    const auto wait = m_timings.destroyWait;
    if (QWidget* top = window())
        top->hide();
    // The screen may go with the window meanwhile: only the pause's own timer is touched after it.
    QTimer pause;
    pause.setSingleShot(true);
    // Has to come before the co_await: QCoro does not suspend on a timer that is not running, and
    // the pause would be skipped.
    pause.start(wait);
    co_await pause;
}

} // namespace tarnix
