#include "app/exit_cleanup.h"
#include "app/startup.h"
#include "app/termination_signals.h"
#include "build_settings.h"
#include "core/app_logger.h"
#include "engine/proxy_service.h"
#include "engine/v2ray_service.h"
#include "shell/main_window.h"

#include <QApplication>
#include <QElapsedTimer>

int main(int argc, char** argv) {
    QElapsedTimer sinceStart;
    sinceStart.start();
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Tarnix"));
    QApplication::setApplicationVersion(tarnix::build::packageVersion());
    // A status and navigation bar style exists only on mobile platforms: nothing to set here.

    tarnix::installProxyCrashRecovery();
    tarnix::MainWindow window;
    QObject::connect(&window, &tarnix::MainWindow::firstFramePainted, &window, [&sinceStart] {
        tarnix::AppLogger::instance().info(QStringLiteral("首帧已绘制 (%1 ms)").arg(sinceStart.elapsed()),
                                           QStringLiteral("MainScreen"));
    });
    // Closing the window (until the main screen listens for it), SIGTERM and SIGINT all end the
    // program through the one clean exit: core stopped, system proxy restored, bounded in time.
    tarnix::ExitCleanup cleanup;
    cleanup.addStandardSteps({
        .provider = {},
        .core = [] { return &tarnix::V2RayService::instance(); },
        .proxy = [] { return &tarnix::ProxyService::instance(); },
    });
    tarnix::TerminationSignals signals;
    cleanup.endOn(window, signals);
    auto startup = tarnix::runStartup(window, &tarnix::makePlaceholderRoot);
    return app.exec();
}
