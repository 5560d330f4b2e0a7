#include "app/exit_cleanup.h"

#include "app/termination_signals.h"

#include "core/app_logger.h"
#include "engine/connection_provider.h"
#include "engine/proxy_service.h"
#include "engine/v2ray_service.h"
#include "shell/exit_steps.h"
#include "shell/main_window.h"
#include "ui/app_lifecycle.h"

#include <QCoreApplication>
#include <QPointer>
#include <csignal>
#include <qcoro/qcorosignal.h>

namespace tarnix {

namespace {

const QString kTag = QStringLiteral("MainScreen");

} // namespace

ExitCleanup::ExitCleanup(std::chrono::milliseconds limit, QObject* parent)
    : QObject(parent)
    , m_limit(limit) {}

void ExitCleanup::addStep(QString name, Step step) {
    m_steps.push_back({QStringLiteral("退出清理步骤失败: ") + name, std::move(step)});
}

void ExitCleanup::addFirst(std::function<void()> action) {
    m_first.push_back(std::move(action));
}

void ExitCleanup::addStandardSteps(ExitParticipants participants) {
    if (auto provider = participants.provider) {
        addFirst([provider] {
            if (ConnectionProvider* p = provider())
                p->closeForExit();
        });
        addStep(QStringLiteral("ConnectionProvider"), [provider]() -> QCoro::Task<void> {
            if (QPointer<ConnectionProvider> p = provider())
                co_await p->disconnect();
        });
    }
    if (auto core = participants.core) {
        addStep(QStringLiteral("V2RayService"), [core]() -> QCoro::Task<void> {
            if (QPointer<V2RayService> c = core())
                co_await c->stop();
        });
    }
    if (auto proxy = participants.proxy) {
        addStep(QStringLiteral("ProxyService"), [proxy]() -> QCoro::Task<void> {
            if (ProxyService* x = proxy())
                co_await x->disableSystemProxy();
        });
    }
}

void ExitCleanup::endOn(MainWindow& window, TerminationSignals& signals) {
    connect(&window, &MainWindow::closeRequested, this, [this, w = QPointer<MainWindow>(&window)] {
        // The main screen asks the user first; it runs its own clean-up when the answer is exit.
        if (w && w->hasCloseListener())
            return;
        requestExit(QStringLiteral("关闭窗口"));
    });
    connect(&signals, &TerminationSignals::received, this, [this](int signalNumber) {
        requestExit(signalNumber == SIGINT ? QStringLiteral("SIGINT") : QStringLiteral("SIGTERM"));
    });
}

QCoro::Task<void> ExitCleanup::run() {
    if (m_finished)
        co_return;
    QPointer<ExitCleanup> self(this);
    if (m_running) {
        co_await qCoro(this, &ExitCleanup::finished);
        co_return;
    }
    m_running = true;
    AppLogger::instance().info(QStringLiteral("开始退出清理"), kTag);
    AppLifecycle::instance().announceExit();
    for (const auto& first : m_first)
        first();
    auto steps = runExitSteps(m_steps, m_limit, kTag, {storeWritesStep()});
    const bool timedOut = co_await std::move(steps);
    if (!self)
        co_return;
    if (timedOut)
        AppLogger::instance().warn(QStringLiteral("退出清理超时，直接退出"), kTag);
    else
        AppLogger::instance().info(QStringLiteral("退出清理完成"), kTag);
    m_running = false;
    m_finished = true;
    Q_EMIT finished();
}

void ExitCleanup::requestExit(const QString& reason) {
    AppLogger::instance().info(QStringLiteral("退出请求: ") + reason, kTag);
    if (m_exitRequested)
        return; // the exit under way ends the program
    m_exitRequested = true;
    QPointer<ExitCleanup> self(this);
    [](QPointer<ExitCleanup> self) -> QCoro::Task<void> {
        if (self)
            co_await self->run();
        QCoreApplication::exit(0);
    }(self);
}

} // namespace tarnix
