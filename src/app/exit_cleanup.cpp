#include "app/exit_cleanup.h"

#include "app/termination_signals.h"
#include "shell/main_window.h"

#include <QCoreApplication>
#include <QGuiApplication>
#include <QPointer>
#include <QSessionManager>
#include <csignal>

namespace tarnix {

ExitCleanup::ExitCleanup(std::chrono::milliseconds limit, QObject* parent)
    : ExitSequence(limit, parent) {
    install();
}

void ExitCleanup::endOn(MainWindow& window, TerminationSignals& signals) {
    connect(&window, &MainWindow::closeRequested, this, [this, w = QPointer<MainWindow>(&window)] {
        // The main screen asks the user first and runs the exit itself when the answer is exit.
        if (w && w->hasCloseListener())
            return;
        requestExit(QStringLiteral("关闭窗口"));
    });
    connect(&signals, &TerminationSignals::received, this, [this](int signalNumber) {
        requestExit(signalNumber == SIGINT ? QStringLiteral("SIGINT") : QStringLiteral("SIGTERM"));
    });
    // The session is ending (the user logs out or the machine shuts down): the session manager may
    // end the program right after, so the clean-up starts now rather than when it quits the loop.
    if (auto* gui = qobject_cast<QGuiApplication*>(QCoreApplication::instance()))
        connect(gui, &QGuiApplication::commitDataRequest, this,
                [this](QSessionManager&) { requestExit(QStringLiteral("会话结束")); });
}

} // namespace tarnix
