/*
 * Takes a start from its placeholder page to the real root, or tells the user why it cannot go on
 * normally. runStartup lets its three jobs overlap and builds the root only after all of them have
 * ended. The two notices share deviceTexts and warningBox; each logs its text first and then hands
 * the open box to the caller, who owns it.
 */
#include "app/startup.h"

#include "app/termination_signals.h"
#include "core/app_localizations.h"
#include "core/app_logger.h"
#include "core/app_version.h"
#include "core/locale_provider.h"
#include "core/proxy_crash_recovery.h"
#include "platform/device_info.h"
#include "services/clarity_service.h"
#include "shell/main_window.h"
#include "ui/palette.h"
#include "ui/shared_widgets.h"

#include <QCoreApplication>
#include <QLabel>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>
#include <qcoro/qcorofuture.h>

namespace tarnix {

StartupJobs StartupJobs::standard() {
    // The window job names its namespace because a plain setUpWindow in this scope would find the
    // struct's own member instead of the free function.
    return StartupJobs{
        .loadVersion = [] { return loadAppVersion(); },
        .restoreProxy = [] { return restoreProxyAfterCrash(); },
        .setUpWindow = [](MainWindow& window) { return tarnix::setUpWindow(window); },
    };
}

QCoro::Task<void> runStartup(MainWindow& window, std::function<QWidget*()> makeRoot, StartupJobs jobs) {
    // The window can be destroyed during the waits below. The guard then turns null and the
    // coroutine ends without calling makeRoot.
    QPointer<MainWindow> guard(&window);
    // Each job runs up to its first wait before the next one starts.
    QFuture<void> version = jobs.loadVersion();
    QCoro::Task<void> proxy = jobs.restoreProxy();
    QCoro::Task<void> windowReady = jobs.setUpWindow(window);
    // The order of these waits does not matter for the total time, since all three jobs are
    // already under way: waits of 20, 50 and 30 ms end after about 50 ms, not 100.
    co_await version;
    co_await std::move(proxy);
    co_await std::move(windowReady);
    if (!guard)
        co_return;
    // The session-replay wrapper exists only on mobile platforms: the root runs unwrapped.
    ClarityService::isSupported();
    guard->setRoot(makeRoot());
}

QWidget* makePlaceholderRoot() {
    auto* root = new QWidget;
    root->setObjectName(QStringLiteral("placeholderRoot"));
    root->setAttribute(Qt::WA_StyledBackground, true);
    // The rule is bound to the object name, so the rounded background stays on the root and is not
    // passed on to the labels inside it.
    root->setStyleSheet(QStringLiteral("#placeholderRoot { background: %1; border-radius: 12px; }")
                            .arg(cssColor(kLightCard)));
    auto* layout = new QVBoxLayout(root);
    auto* name = new QLabel(QStringLiteral("Tarnix"), root);
    name->setAlignment(Qt::AlignCenter);
    name->setStyleSheet(
        QStringLiteral("font-size: 28px; font-weight: bold; color: %1;").arg(cssColor(kPlaceholderNameInk)));
    auto* version = new QLabel(QStringLiteral("v") + appVersion(), root);
    version->setObjectName(QStringLiteral("versionLabel"));
    version->setAlignment(Qt::AlignCenter);
    version->setStyleSheet(QStringLiteral("color: %1;").arg(cssColor(kPlaceholderVersionInk)));
    layout->addStretch();
    layout->addWidget(name);
    layout->addWidget(version);
    layout->addStretch();
    return root;
}

namespace {

// The device's language: the stored one belongs to a store that a start does not open before the
// interface.
AppLocalizations deviceTexts() {
    // No stored language is passed on (nullopt), so the result rests on the device's locale and
    // the supported ones alone.
    const LocaleId device = LocaleId::fromString(platform::defaultDeviceInfo().localeName());
    return AppLocalizations::load(resolveLocale(std::nullopt, device, supportedLocales()));
}

std::unique_ptr<QMessageBox> warningBox(const AppLocalizations& texts, const QString& text,
                                        const QString& name) {
    auto box = std::make_unique<QMessageBox>(
        QMessageBox::Warning, QString::fromLatin1(AppLocalizations::kProductName), text, QMessageBox::Ok);
    box->setObjectName(name);
    // Qt labels the button by its own translations; replacing the text keeps it in the same
    // language as the message.
    if (QAbstractButton* ok = box->button(QMessageBox::Ok))
        ok->setText(texts.ok());
    return box;
}

} // namespace

std::unique_ptr<QWidget> showRunningWithoutLockNotice(const QString& problem) {
    const AppLocalizations texts = deviceTexts();
    const QString text = texts.runningWithoutLock();
    AppLogger::instance().warn(QStringLiteral("程序在没有实例锁的情况下运行，已提示用户: ") + text +
                                   QStringLiteral(" (") + problem + QStringLiteral(")"),
                               QStringLiteral("SingleInstance"));
    auto box = warningBox(texts, text, QStringLiteral("runningWithoutLockNotice"));
    // show() returns at once, so the program goes on behind the box. The caller must keep the
    // returned pointer: letting it go destroys the box while the user may still be reading.
    box->setModal(false);
    box->show();
    return box;
}

std::unique_ptr<QWidget> showNotAnsweringNotice() {
    // The stored language belongs to the running program's store, which this start never opens.
    const AppLocalizations texts = deviceTexts();
    const QString text = texts.runningNotAnswering();
    AppLogger::instance().warn(QStringLiteral("已在运行的程序没有响应，已提示用户: ") + text,
                               QStringLiteral("SingleInstance"));
    auto box = warningBox(texts, text, QStringLiteral("notAnsweringNotice"));
    // finished comes for the button as well as for closing the window, so both ways end the event
    // loop with code 1.
    QObject::connect(box.get(), &QMessageBox::finished, qApp, [] { QCoreApplication::exit(1); });
    auto* signals = new TerminationSignals(box.get());
    QObject::connect(signals, &TerminationSignals::received, qApp, [] { QCoreApplication::exit(1); });
    box->show();
    // A newly shown window can open behind others; raising and activating it asks for it to be put
    // in front of the user.
    box->raise();
    box->activateWindow();
    return box;
}

} // namespace tarnix
