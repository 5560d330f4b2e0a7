/*
 * Flushes the system's DNS cache in up to two stages, each run on a pool thread and awaited, so
 * the calling thread stays free. The resolver call goes first, and ipconfig runs only when that
 * call returns false or throws. A resolver failure is just logged; the error in the outcome comes
 * from the command.
 */
#include "engine/dns_flush.h"

#include "core/error_text.h"
#include "core/tagged_log.h"
#include "platform/command_runner.h"
#include "platform/dns_cache.h"

#include <QtConcurrent/QtConcurrentRun>
#include <qcoro/qcorofuture.h>
#include <utility>

namespace tarnix {

QCoro::Task<DnsFlushOutcome> flushDnsCache(platform::DnsCache& dns, platform::CommandRunner& commands,
                                           std::chrono::milliseconds commandTimeout, const TaggedLog& log) {
    log.debug(QStringLiteral("正在尝试通过 FFI 刷新 DNS 缓存"));
    auto flushFuture = QtConcurrent::run([&dns]() -> std::pair<bool, QString> {
        // Caught on the worker and passed on as text, so that a throwing resolver call still leads
        // to the ipconfig stage.
        try {
            return {dns.flush(), QString()};
        } catch (const std::exception& e) {
            return {false, errorText(e)};
        }
    });
    const std::pair<bool, QString> flushed = co_await flushFuture;
    if (flushed.first) {
        log.debug(QStringLiteral("DNS缓存已通过 FFI 成功刷新 (Result: 1)"));
        co_return DnsFlushOutcome{true, {}};
    }
    if (flushed.second.isEmpty())
        log.warn(QStringLiteral("FFI 刷新 DNS 返回 0 (失败)"));
    else
        log.warn(QStringLiteral("FFI 加载或调用失败，回退到 ipconfig: ") + flushed.second);
    log.debug(QStringLiteral("使用 ipconfig 刷新 DNS 缓存"));
    // commandTimeout limits this stage only; a caller that needs a bound on the whole flush must
    // set its own.
    auto commandFuture = QtConcurrent::run(
        [&commands, commandTimeout] { return commands.run("ipconfig", {"/flushdns"}, commandTimeout); });
    const platform::CommandResult r = co_await commandFuture;
    if (!r.started) {
        log.debug(QStringLiteral("DNS缓存刷新异常: ") + QString::fromStdString(r.error));
        co_return DnsFlushOutcome{false, QString::fromStdString(r.error)};
    }
    if (r.ok()) {
        log.debug(QStringLiteral("DNS缓存已刷新 (ipconfig)"));
        co_return DnsFlushOutcome{true, {}};
    }
    log.debug(QStringLiteral("DNS缓存刷新失败 (ipconfig): ") + QString::fromStdString(r.error));
    co_return DnsFlushOutcome{false, QString::fromStdString(r.error)};
}

} // namespace tarnix
