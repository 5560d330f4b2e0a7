#include "app/startup.h"
#include "build_settings.h"
#include "core/app_logger.h"
#include "engine/proxy_service.h"
#include "nodes/custom_server_store.h"
#include "shell/main_window.h"
#include "testing/cloudflare_test_service.h"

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
    // The user's servers are probed by the latency engine, which lives above the node store.
    tarnix::CustomServerStore::setDefaultLatencyTester(&tarnix::CloudflareNodeLatencyTester::instance());
    tarnix::MainWindow window;
    QObject::connect(&window, &tarnix::MainWindow::firstFramePainted, &window, [&sinceStart] {
        tarnix::AppLogger::instance().info(QStringLiteral("首帧已绘制 (%1 ms)").arg(sinceStart.elapsed()),
                                           QStringLiteral("MainScreen"));
    });
    // Until the main screen listens for it, a close request ends the program.
    QObject::connect(&window, &tarnix::MainWindow::closeRequested, &app, [] {
        tarnix::AppLogger::instance().info(QStringLiteral("收到关闭请求，退出"),
                                           QStringLiteral("MainScreen"));
        QApplication::quit();
    });
    auto startup = tarnix::runStartup(window, &tarnix::makePlaceholderRoot);
    return app.exec();
}
