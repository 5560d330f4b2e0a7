#include "app/app_root_widget.h"
#include "app/exit_cleanup.h"
#include "app/single_instance.h"
#include "app/startup.h"
#include "app/tab_pages.h"
#include "app/termination_signals.h"
#include "build_settings.h"
#include "core/app_logger.h"
#include "core/preferences_store.h"
#include "engine/proxy_service.h"
#include "engine/v2ray_service.h"
#include "nodes/custom_server_store.h"
#include "platform/paths.h"
#include "platform/system_appearance.h"
#include "shell/main_window.h"
#include "shell/tray_controller.h"
#include "sources/server_group_service.h"
#include "testing/batch_node_tester.h"
#include "testing/cloudflare_test_service.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QPointer>
#include <QTimer>

int main(int argc, char** argv) {
    QElapsedTimer sinceStart;
    sinceStart.start();
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Tarnix"));
    QApplication::setApplicationVersion(tarnix::build::packageVersion());
    // A status and navigation bar style exists only on mobile platforms: nothing to set here.

    // One program per user: a second start shows the running one's window and ends before it
    // repairs the proxy or reads a store, which would pull them from under the running one.
    tarnix::SingleInstance instance(tarnix::platform::dataDir());
    if (!instance.tryBecomePrimary()) {
        // Inside the event loop, so that the exit always finds it running.
        QTimer::singleShot(0, &instance, [&instance] {
            [](tarnix::SingleInstance& running) -> QCoro::Task<void> {
                const bool shown = co_await running.askPrimaryToShow();
                if (!shown)
                    qWarning("Tarnix is already running, and it did not answer");
                QCoreApplication::exit(shown ? 0 : 1);
            }(instance);
        });
        return app.exec();
    }
    // A write that a kill cut short leaves its temporary copy behind; nobody else writes now.
    tarnix::PreferencesStore::removeStaleTemporaryCopies(tarnix::PreferencesStore::defaultFilePath());

    // The desktop's look is read before the program's own palette replaces the application's.
    tarnix::platform::defaultSystemAppearance();
    tarnix::installProxyCrashRecovery();
    // The user's servers are probed by the latency engine, which lives above the node store.
    tarnix::CustomServerStore::setDefaultLatencyTester(&tarnix::CloudflareNodeLatencyTester::instance());
    // A test cut short by a crash leaves its configuration behind, with every tested node's
    // credentials in it: gone before anything else runs.
    tarnix::BatchNodeTester::removeStaleConfigFiles();
    // The configuration builder takes the far ends of Cloudflare nodes from the service's groups.
    tarnix::V2RayService::instance().setServerGroupSource(&tarnix::ServerGroupService::instance());
    tarnix::installTabPages();
    tarnix::MainWindow window;
    QObject::connect(&instance, &tarnix::SingleInstance::showRequested, &window,
                     [&window] { tarnix::showAndFocusWindow(&window); });
    QObject::connect(&window, &tarnix::MainWindow::firstFramePainted, &window, [&sinceStart] {
        tarnix::AppLogger::instance().info(QStringLiteral("首帧已绘制 (%1 ms)").arg(sinceStart.elapsed()),
                                           QStringLiteral("MainScreen"));
    });
    // Closing the window (until the main screen listens for it), SIGTERM and SIGINT all end the
    // program through the one clean exit: core stopped, system proxy restored, bounded in time.
    // The root exists only once start-up is done; an exit before that has no provider to ask.
    QPointer<tarnix::AppRootWidget> root;
    tarnix::ExitCleanup cleanup;
    cleanup.addStandardSteps({
        .provider = [&root]() -> tarnix::ConnectionProvider* {
            return root ? &root->providers().connection() : nullptr;
        },
        .core = [] { return &tarnix::V2RayService::instance(); },
        .proxy = [] { return &tarnix::ProxyService::instance(); },
    });
    tarnix::TerminationSignals signals;
    cleanup.endOn(window, signals);
    auto startup = tarnix::runStartup(window, [&root]() -> QWidget* {
        root = new tarnix::AppRootWidget;
        return root;
    });
    return app.exec();
}
