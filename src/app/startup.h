#pragma once
#include <QFuture>
#include <QWidget>
#include <functional>
#include <memory>
#include <qcoro/qcorotask.h>

namespace tarnix {

class MainWindow;

// The three jobs that run together before the interface is built.
struct StartupJobs {
    std::function<QFuture<void>()> loadVersion;      // default: loadAppVersion
    std::function<QCoro::Task<void>()> restoreProxy; // default: restoreProxyAfterCrash
    std::function<QCoro::Task<void>(MainWindow&)>
        setUpWindow; // default: setUpWindow with the standard options
    static StartupJobs standard();
};

// Starts the version read, the proxy repair and the window set-up one after the other without
// waiting in between, waits for all three, then puts the root made by makeRoot into the window.
QCoro::Task<void> runStartup(MainWindow& window, std::function<QWidget*()> makeRoot,
                             StartupJobs jobs = StartupJobs::standard());

// The root page until the real root is there: the program's name and version.
QWidget* makePlaceholderRoot();

// For a start that found the program running but not answering: a small window in the device's
// language says so, and the log too. Closing the window, SIGTERM or SIGINT end this start with code 1.
std::unique_ptr<QWidget> showNotAnsweringNotice();

// For a program that could take no lock at all: a small window in the device's language says that
// it cannot make sure it runs only once, and the log says why (problem). The program runs on;
// closing the window only closes it.
std::unique_ptr<QWidget> showRunningWithoutLockNotice(const QString& problem);

} // namespace tarnix
