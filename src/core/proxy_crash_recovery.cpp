#include "core/proxy_crash_recovery.h"

#include "core/app_logger.h"

#include <QMutex>

namespace tarnix {

namespace {
QMutex g_mutex;
std::shared_ptr<ProxyCrashRecovery> g_recovery;
} // namespace

std::shared_ptr<ProxyCrashRecovery> setProxyCrashRecovery(std::shared_ptr<ProxyCrashRecovery> recovery) {
    QMutexLocker lock(&g_mutex);
    std::swap(g_recovery, recovery);
    return recovery;
}

QCoro::Task<void> restoreProxyAfterCrash() {
    std::shared_ptr<ProxyCrashRecovery> recovery;
    {
        QMutexLocker lock(&g_mutex);
        recovery = g_recovery;
    }
    if (!recovery)
        co_return;
    try {
        co_await recovery->restoreProxyAfterCrash();
    } catch (const std::exception& e) {
        AppLogger::instance().error(QStringLiteral("恢复系统代理失败"), QStringLiteral("ProxyService"),
                                    QString::fromUtf8(e.what()));
    } catch (...) {
        AppLogger::instance().error(QStringLiteral("恢复系统代理失败"), QStringLiteral("ProxyService"));
    }
}

} // namespace tarnix
