/*
 * Cleans up at start-up after a run that ended abnormally: leftover core processes are ended
 * first, then the registered proxy repair is awaited. The repair lives in a mutex-guarded global,
 * which registration swaps and start-up copies. Standard exceptions from either step are logged
 * here, so the caller carries on.
 */
#include "core/proxy_crash_recovery.h"

#include "core/app_logger.h"
#include "core/error_text.h"
#include "platform/started_processes.h"

#include <QMutex>
#include <QtConcurrent>
#include <chrono>
#include <qcoro/qcorofuture.h>

namespace tarnix {

namespace {
QMutex g_mutex;
std::shared_ptr<ProxyCrashRecovery> g_recovery;
} // namespace

std::shared_ptr<ProxyCrashRecovery> setProxyCrashRecovery(std::shared_ptr<ProxyCrashRecovery> recovery) {
    QMutexLocker lock(&g_mutex);
    // After the swap the parameter holds the previous repair, so returning it hands its ownership
    // to the caller instead of dropping it under the lock.
    std::swap(g_recovery, recovery);
    return recovery;
}

QCoro::Task<int> endCoresLeftBehind() {
    using Sweep = platform::StartedProcesses::OrphanSweep;
    const QString tag = QStringLiteral("V2RayService");
    try {
        // The sweep runs on a pool thread, and the coroutine is suspended meanwhile, so the
        // calling thread stays free.
        QFuture<Sweep> sweeping = QtConcurrent::run([] {
            return platform::StartedProcesses::instance().endOrphans("xray.exe",
                                                                     std::chrono::milliseconds(3000));
        });
        const Sweep sweep = co_await sweeping;
        if (sweep.recordSetAside)
            AppLogger::instance().warn(QStringLiteral("核心进程记录无法读取，已另存为: ") +
                                           QString::fromStdString(sweep.setAsideAs),
                                       tag);
        for (const std::int64_t pid : sweep.ended)
            AppLogger::instance().warn(QStringLiteral("发现上次异常退出遗留的V2Ray进程，已结束 (PID: ") +
                                           QString::number(pid) + QLatin1Char(')'),
                                       tag);
        co_return int(sweep.ended.size());
    } catch (const std::exception& e) {
        AppLogger::instance().error(QStringLiteral("结束遗留的V2Ray进程失败"), tag, errorText(e));
    }
    co_return 0;
}

QCoro::Task<void> restoreProxyAfterCrash() {
    co_await endCoresLeftBehind();
    std::shared_ptr<ProxyCrashRecovery> recovery;
    {
        // The inner scope releases the lock before the co_await below; held across a suspension,
        // it would block setProxyCrashRecovery(). The local copy keeps the repair alive even if
        // another one is registered while it runs.
        QMutexLocker lock(&g_mutex);
        recovery = g_recovery;
    }
    if (!recovery)
        co_return;
    try {
        co_await recovery->restoreProxyAfterCrash();
    } catch (const std::exception& e) {
        AppLogger::instance().error(QStringLiteral("恢复系统代理失败"), QStringLiteral("ProxyService"),
                                    errorText(e));
    } catch (...) {
        AppLogger::instance().error(QStringLiteral("恢复系统代理失败"), QStringLiteral("ProxyService"));
    }
}

} // namespace tarnix
