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
#include "latency/batch_node_tester.h"
#include "latency/cloudflare_test_service.h"
#include "nodes/custom_server_store.h"
#include "platform/paths.h"
#include "platform/system_appearance.h"
#include "shell/main_window.h"
#include "shell/tray_controller.h"
#include "sources/server_group_service.h"
#include "ui/app_lifecycle.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QNetworkProxyFactory>
#include <QPointer>
#include <QTimer>
#include <memory>
#include <optional>

namespace {

// What this start runs once it is the program, destroyed in the reverse order.
struct Program {
    tarnix::MainWindow window;
    QPointer<tarnix::AppRootWidget> root;
    tarnix::ExitCleanup cleanup;
    tarnix::TerminationSignals signals;
    std::optional<QCoro::Task<void>> startup;
    std::unique_ptr<QWidget> withoutLock; // the word that no lock could be had, while it is up
};

std::unique_ptr<Program> startProgram(tarnix::SingleInstance& instance, const QElapsedTimer& sinceStart) {
    // The program's own connections never go through the desktop's proxy: its requests name their
    // proxy (none, or the core's), its probes and checks connect directly. Without this, the first
    // socket starts a thread that looks the desktop's proxy up, and loads what that lookup needs.
    QNetworkProxyFactory::setUseSystemConfiguration(false);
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
    auto program = std::make_unique<Program>();
    tarnix::MainWindow& window = program->window;
    if (instance.runsWithoutLock())
        program->withoutLock = tarnix::showRunningWithoutLockNotice(instance.lockProblem());
    QObject::connect(&instance, &tarnix::SingleInstance::showRequested, &window,
                     [&window] { tarnix::showAndFocusWindow(&window); });
    // A start during the exit would hand over to a program that is going: it waits for it instead.
    QObject::connect(&tarnix::AppLifecycle::instance(), &tarnix::AppLifecycle::exitStarted, &instance,
                     &tarnix::SingleInstance::stopAnswering);
    QObject::connect(&window, &tarnix::MainWindow::firstFramePainted, &window, [&sinceStart] {
        tarnix::AppLogger::instance().info(QStringLiteral("首帧已绘制 (%1 ms)").arg(sinceStart.elapsed()),
                                           QStringLiteral("MainScreen"));
    });
    // Every way out (the exit dialog, the tray, a forced update, closing the window until the main
    // screen listens for it, SIGTERM, SIGINT, the session's end) ends the program through the one
    // clean exit: core stopped, system proxy restored, bounded in time. The root exists only once
    // start-up is done; an exit before that has no provider to ask. A further bounded step of the
    // clean-up is one program->cleanup.addStep() here.
    QPointer<tarnix::AppRootWidget>& root = program->root;
    program->cleanup.addStandardSteps(tarnix::ExitParticipants::over(
        [&root]() -> tarnix::ConnectionProvider* { return root ? &root->providers().connection() : nullptr; },
        [] { return &tarnix::V2RayService::instance(); }, [] { return &tarnix::ProxyService::instance(); }));
    program->cleanup.endOn(window, program->signals);
    program->startup = tarnix::runStartup(window, [&root]() -> QWidget* {
        root = new tarnix::AppRootWidget;
        return root;
    });
    return program;
}

} // namespace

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
    std::unique_ptr<Program> program;
    std::unique_ptr<QWidget> notice;
    if (instance.tryBecomePrimary()) {
        program = startProgram(instance, sinceStart);
    } else {
        // Inside the event loop, so that the exit always finds it running.
        QTimer::singleShot(0, &instance, [&] {
            [](tarnix::SingleInstance& running, std::unique_ptr<Program>& started,
               std::unique_ptr<QWidget>& shown, const QElapsedTimer& clock) -> QCoro::Task<void> {
                const auto outcome = co_await running.handOver();
                switch (outcome) {
                case tarnix::SingleInstance::HandOver::Shown:
                    QCoreApplication::exit(0);
                    break;
                case tarnix::SingleInstance::HandOver::Primary:
                    started = startProgram(running, clock);
                    break;
                case tarnix::SingleInstance::HandOver::NotAnswering:
                    qWarning("Tarnix is already running, and it did not answer");
                    shown = tarnix::showNotAnsweringNotice();
                    break;
                }
            }(instance, program, notice, sinceStart);
        });
    }
    return app.exec();
}
