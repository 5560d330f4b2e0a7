#include "app/exit_cleanup.h"

#include "app/termination_signals.h"

#include "core/app_logger.h"
#include "engine/connection_provider.h"
#include "engine/proxy_service.h"
#include "engine/time_limit.h"
#include "engine/v2ray_service.h"
#include "shell/main_window.h"

#include <QCoreApplication>
#include <QPointer>
#include <csignal>
#include <qcoro/qcorosignal.h>

namespace tarnix {

namespace {

const QString kTag = QStringLiteral("MainScreen");

QCoro::Task<void> runGuarded(QString name, ExitCleanup::Step step) {
    try {
        co_await step();
    } catch (const std::exception& e) {
        AppLogger::instance().error(QStringLiteral("退出清理步骤失败: ") + name, kTag,
                                    QString::fromUtf8(e.what()));
    } catch (...) {
        AppLogger::instance().error(QStringLiteral("退出清理步骤失败: ") + name, kTag);
    }
}

// Every step starts before the first is awaited, so they run together.
QCoro::Task<void> runTogether(std::vector<std::pair<QString, ExitCleanup::Step>> steps) {
    std::vector<QCoro::Task<void>> running;
    running.reserve(steps.size());
    for (auto& [name, step] : steps)
        running.push_back(runGuarded(name, step));
    for (auto& task : running)
        co_await std::move(task);
}

} // namespace

ExitCleanup::ExitCleanup(std::chrono::milliseconds limit, QObject* parent)
    : QObject(parent)
    , m_limit(limit) {}

void ExitCleanup::addStep(QString name, Step step) {
    m_steps.emplace_back(std::move(name), std::move(step));
}

void ExitCleanup::addStandardSteps(ExitParticipants participants) {
    if (auto provider = participants.provider) {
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
    connect(&window, &MainWindow::closeRequested, this, [this] { requestExit(QStringLiteral("关闭窗口")); });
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
    const auto outcome = co_await withinLimit(runTogether(m_steps), m_limit);
    if (!self)
        co_return;
    if (outcome.timedOut())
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
