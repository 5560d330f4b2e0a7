#include "engine/proxy_service.h"

#include "core/app_logger.h"
#include "core/error_text.h"
#include "core/tagged_log.h"
#include "engine/dns_flush.h"
#include "engine/time_limit.h"
#include "platform/command_runner.h"
#include "platform/dns_cache.h"
#include "platform/registry.h"

#include <QtConcurrent/QtConcurrentRun>
#include <array>
#include <atomic>
#include <mutex>

namespace tarnix {

using platform::RegistryType;
using platform::RegistryValue;

namespace {

const TaggedLog log(QStringLiteral("ProxyService"));

QString q(const std::string& s) {
    return QString::fromStdString(s);
}
QString q(const char* s) {
    return QString::fromUtf8(s);
}

class RegistryFailure : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

std::string backupName(const std::string& name) {
    return name + ProxyService::kBackupSuffix;
}

const std::array<std::string, 3> kManaged = {ProxyService::kProxyEnable, ProxyService::kProxyServer,
                                             ProxyService::kProxyOverride};

// The result of one registry job, handed back from the registry thread.
struct JobResult {
    bool ok = true;
    bool changed = false; // the job restored or removed something, so the system should refresh
    bool skipped = false; // a later request made this late work unnecessary
    QString error;
};

} // namespace

// The "open key" shared by one operation's registry job and its time-out handler. Once the
// handler has closed it, the job stops at its next registry step.
struct ProxyService::Slot {
    std::mutex mutex;
    bool open = true;

    bool isOpen() {
        std::lock_guard lock(mutex);
        return open;
    }
    // True when it was open, i.e. the job had not finished its registry work.
    bool close() {
        std::lock_guard lock(mutex);
        return std::exchange(open, false);
    }
};

namespace {

// Registry access through one operation's slot, with the error texts of the system's log.
class SettingsKey {
public:
    SettingsKey(platform::Registry& registry, std::shared_ptr<ProxyService::Slot> slot)
        : m_registry(registry)
        , m_slot(std::move(slot)) {}

    std::optional<RegistryValue> read(const std::string& name) {
        check();
        platform::RegistryResult error;
        error.code = 0;
        auto value = m_registry.read(ProxyService::kSettingsKey, name, &error);
        // A value that exists but cannot be read must not be mistaken for an absent one: it would
        // then be overwritten without a backup.
        if (!value && error.code != 0)
            throw RegistryFailure("Failed to read value: " + std::to_string(error.code));
        return value;
    }

    void write(const std::string& name, const RegistryValue& value) {
        check();
        const auto result = m_registry.write(ProxyService::kSettingsKey, name, value);
        if (!result.ok) {
            const char* prefix = value.type == RegistryType::Dword   ? "Failed to set DWORD value: "
                                 : value.type == RegistryType::Other ? "Failed to set value: "
                                                                     : "Failed to set string value: ";
            throw RegistryFailure(prefix + std::to_string(result.code));
        }
    }

    void remove(const std::string& name, bool ignoreErrors) {
        check();
        const auto result = m_registry.remove(ProxyService::kSettingsKey, name);
        if (!result.ok && !ignoreErrors)
            throw RegistryFailure("Failed to delete value: " + std::to_string(result.code));
    }

    bool exists(const std::string& name) {
        check();
        return m_registry.exists(ProxyService::kSettingsKey, name);
    }

    void close() { m_slot->close(); }

private:
    void check() {
        if (!m_slot->isOpen())
            throw RegistryFailure("registry key handle already closed");
    }

    platform::Registry& m_registry;
    std::shared_ptr<ProxyService::Slot> m_slot;
};

// Writes a copy of value under `to`, keeping its kind, and logs it as the given step ("备份" or "恢复").
void writeCopy(SettingsKey& key, const RegistryValue& value, const std::string& from, const std::string& to,
               const QString& step, bool logNativeType) {
    const QString route = q(from) + QStringLiteral(" -> ") + q(to);
    switch (value.type) {
    case RegistryType::Dword:
        key.write(to, RegistryValue::ofDword(value.dword));
        log.debug(QStringLiteral("已") + step + QStringLiteral("DWORD值 ") + route + QStringLiteral(": ") +
                  QString::number(value.dword));
        break;
    case RegistryType::String:
    case RegistryType::ExpandString:
        key.write(to, RegistryValue::ofString(value.text));
        log.debug(QStringLiteral("已") + step + QStringLiteral("字符串值 ") + route);
        break;
    case RegistryType::Other:
        // Kept byte for byte with its native type, so that the restore gives back exactly this.
        key.write(to, value);
        log.debug(QStringLiteral("已") + step + QStringLiteral("原始类型值 ") + route +
                  (logNativeType
                       ? QStringLiteral(" (类型 ") + QString::number(value.nativeType) + QLatin1Char(')')
                       : QString()));
        break;
    }
}

void backupValue(SettingsKey& key, const std::string& name) {
    const std::string backup = backupName(name);
    key.remove(backup, true);
    const auto value = key.read(name);
    if (!value) {
        log.debug(QStringLiteral("值 ") + q(name) + QStringLiteral(" 不存在，无需备份"));
        return;
    }
    writeCopy(key, *value, name, backup, QStringLiteral("备份"), true);
}

// Writes N back from its backup; the backup itself is deleted later, after the mark, so that a
// crash half-way through can be repaired by running the same restore again.
void restoreValue(SettingsKey& key, const std::string& name) {
    const std::string backup = backupName(name);
    const auto value = key.read(backup);
    key.remove(name, true);
    if (!value) {
        log.debug(QStringLiteral("备份 ") + q(backup) + QStringLiteral("不存在，值 ") + q(name) +
                  QStringLiteral(" 保持删除状态"));
        return;
    }
    writeCopy(key, *value, backup, name, QStringLiteral("恢复"), false);
}

// Equal as far as a backup can tell: a text backup is REG_SZ for both kinds of text value.
bool sameContent(const std::optional<RegistryValue>& value, const std::optional<RegistryValue>& backup) {
    if (!value || !backup)
        return false;
    const auto isText = [](RegistryType t) {
        return t == RegistryType::String || t == RegistryType::ExpandString;
    };
    if (isText(value->type) && isText(backup->type))
        return value->text == backup->text;
    return *value == *backup;
}

// Runs one registry job's steps; a failing step becomes the job's error.
template <typename Steps> JobResult runJob(Steps steps) {
    JobResult result;
    try {
        steps(result);
    } catch (const std::exception& e) {
        result.ok = false;
        result.error = errorText(e);
    }
    return result;
}

JobResult applyJob(platform::Registry& registry, std::shared_ptr<ProxyService::Slot> slot) {
    return runJob([&](JobResult&) {
        SettingsKey key(registry, slot);
        if (key.exists(ProxyService::kAppliedMarker)) {
            // Our values are applied already: the backups hold the user's values of that first
            // enable and must not be replaced by ours.
            log.warn(QStringLiteral("系统代理已由本程序设置，保留已有备份"));
        } else {
            log.info(QStringLiteral("备份原始代理设置"));
            for (const auto& name : kManaged)
                backupValue(key, name);
            // Written only once every backup is in place: from here on a restore may delete
            // values that have no backup.
            key.write(ProxyService::kAppliedMarker, RegistryValue::ofDword(1));
        }
        key.write(ProxyService::kProxyEnable, RegistryValue::ofDword(1));
        log.info(QStringLiteral("ProxyEnable已设置为1"));
        key.write(ProxyService::kProxyServer, RegistryValue::ofString(ProxyService::kProxyAddress));
        log.info(QStringLiteral("ProxyServer已设置为: ") + q(ProxyService::kProxyAddress));
        key.write(ProxyService::kProxyOverride,
                  RegistryValue::ofString(ProxyService::bypassList().toStdString()));
        log.info(QStringLiteral("ProxyOverride已设置"));
        key.close();
    });
}

enum class RestoreKind {
    Disable,  // only when our values are applied
    Rollback, // after a failed enable
    Repair,   // at start-up
};

JobResult restoreJob(platform::Registry& registry, std::shared_ptr<ProxyService::Slot> slot,
                     RestoreKind kind) {
    return runJob([&](JobResult& result) {
        SettingsKey key(registry, slot);
        const bool applied = key.exists(ProxyService::kAppliedMarker);
        std::array<bool, 3> hasBackup{};
        bool anyBackup = false;
        for (std::size_t i = 0; i < kManaged.size(); ++i) {
            hasBackup[i] = key.exists(backupName(kManaged[i]));
            anyBackup = anyBackup || hasBackup[i];
        }
        if (kind == RestoreKind::Disable && !applied) {
            // An unpaired or repeated disable: whatever is there now is the user's.
            log.info(QStringLiteral("系统代理未由本程序设置，保持当前设置"));
            key.close();
            return;
        }
        if (!applied && !anyBackup) {
            if (kind == RestoreKind::Repair)
                log.info(QStringLiteral("未发现备份，系统正常"));
            key.close();
            return;
        }
        if (kind != RestoreKind::Repair)
            log.info(QStringLiteral("恢复原始代理设置"));
        for (std::size_t i = 0; i < kManaged.size(); ++i) {
            const std::string& name = kManaged[i];
            if (hasBackup[i]) {
                if (kind == RestoreKind::Repair)
                    log.warn(QStringLiteral("发现") + q(name) + QStringLiteral("备份，表示上次异常退出"));
                // Without our mark no value of ours was written: one that still matches its backup
                // is the user's own and stays as it is (an expand-string keeps its type).
                if (applied || !sameContent(key.read(name), key.read(backupName(name))))
                    restoreValue(key, name);
            } else if (applied) {
                // Without a backup the value did not exist before our enable.
                if (name == ProxyService::kProxyEnable) {
                    key.write(name, RegistryValue::ofDword(0));
                    log.debug(QStringLiteral("ProxyEnable无备份，设置为0"));
                } else {
                    key.remove(name, false);
                    log.debug(QStringLiteral("备份 ") + q(backupName(name)) + QStringLiteral(" 不存在，值 ") +
                              q(name) + QStringLiteral(" 保持删除状态"));
                }
            }
        }
        key.remove(ProxyService::kAppliedMarker, false);
        for (std::size_t i = 0; i < kManaged.size(); ++i) {
            if (hasBackup[i])
                key.remove(backupName(kManaged[i]), false);
        }
        key.close();
        result.changed = true;
    });
}

// The proxy forced off after a disable ran out of time, while our values are still marked as
// applied; the backups stay for the next start.
JobResult forceDisableJob(platform::Registry& registry, const Attempt& request) {
    return runJob([&](JobResult& result) {
        // Asked here, on the registry thread, so that a request made after it was queued wins.
        if (!request.isCurrent()) {
            result.skipped = true;
            return;
        }
        SettingsKey key(registry, std::make_shared<ProxyService::Slot>());
        if (key.exists(ProxyService::kAppliedMarker)) {
            key.write(ProxyService::kProxyEnable, RegistryValue::ofDword(0));
            result.changed = true;
        }
    });
}

// request: for a rollback, the enable it undoes; the rollback is skipped once a later request exists.
QFuture<JobResult> startRestore(QThreadPool* registryThread, platform::Registry& registry,
                                std::shared_ptr<ProxyService::Slot> slot, RestoreKind kind,
                                Attempt request = {}) {
    return QtConcurrent::run(registryThread, [&r = registry, slot, kind, request] {
        if (kind == RestoreKind::Rollback && !request.isCurrent()) {
            JobResult skipped;
            skipped.skipped = true;
            return skipped;
        }
        return restoreJob(r, slot, kind);
    });
}

// The error text of a step that has finished in time, or a null string when it succeeded.
template <typename Outcome> QString failureOf(Outcome& outcome) {
    try {
        outcome.get();
    } catch (const std::exception& e) {
        return errorText(e);
    }
    return QString();
}

ProxyState queryJob(platform::Registry& registry) {
    ProxyState state;
    try {
        log.debug(QStringLiteral("查询当前代理状态"));
        SettingsKey key(registry, std::make_shared<ProxyService::Slot>());
        const auto enable = key.read(ProxyService::kProxyEnable);
        state.enabled = enable && enable->type == RegistryType::Dword && enable->dword == 1;
        log.debug(QStringLiteral("ProxyEnable读取结果: ") +
                  (state.enabled ? QStringLiteral("true") : QStringLiteral("false")));
        const auto textOf = [](const std::optional<RegistryValue>& v) {
            if (v && (v->type == RegistryType::String || v->type == RegistryType::ExpandString))
                return q(v->text);
            return QString();
        };
        state.server = textOf(key.read(ProxyService::kProxyServer));
        log.debug(QStringLiteral("ProxyServer读取结果: ") + state.server);
        state.override = textOf(key.read(ProxyService::kProxyOverride));
        if (!state.override.isEmpty())
            log.debug(QStringLiteral("ProxyOverride读取结果: ") + state.override.left(50) +
                      QStringLiteral("..."));
        log.debug(QStringLiteral("代理状态查询完成"));
    } catch (const std::exception& e) {
        const QString error = errorText(e);
        log.error(QStringLiteral("查询代理状态时发生错误"), error);
        state = ProxyState{false, {}, {}, error};
    }
    return state;
}

} // namespace

const QString& ProxyService::bypassList() {
    static const QString list = []() -> QString {
        QString s = QStringLiteral("localhost;127.*;10.*;");
        for (int i = 16; i <= 31; ++i)
            s += QStringLiteral("172.") + QString::number(i) + QStringLiteral(".*;");
        return s + QStringLiteral("192.168.*;<local>");
    }();
    return list;
}

ProxyService::ProxyService(platform::Registry& registry, platform::CommandRunner& commands,
                           platform::DnsCache& dns, Timings timings)
    : m_registry(registry)
    , m_commands(commands)
    , m_dns(dns)
    , m_timings(timings)
    , m_registryThread(std::make_unique<QThreadPool>()) {
    m_registryThread->setMaxThreadCount(1);
}

ProxyService::~ProxyService() {
    m_request.cancel();
    // Registry jobs reach only the registry; they finish before the registry's owner can go.
    m_registryThread->waitForDone();
}

QCoro::Task<void> ProxyService::enableSystemProxy() {
    log.info(QStringLiteral("正在启用系统代理..."));
    log.info(QStringLiteral("目标代理服务器: ") + q(kProxyAddress));
    const Attempt alive = m_life.token();
    const Attempt request = m_request.begin();
    AttemptSlot waitingSlot;
    const Attempt waiting = waitingSlot.begin();
    auto slot = std::make_shared<Slot>();
    auto task = applyProxySettings(slot, waiting);
    auto outcome = co_await withinLimit(std::move(task), m_timings.enable);
    if (!alive)
        co_return;
    if (outcome.timedOut()) {
        log.error(QStringLiteral("系统代理设置超时"));
        waiting.cancel();
        slot->close();
        const QString error = QStringLiteral("系统代理设置超时");
        log.error(QStringLiteral("系统代理设置超时"), error);
        co_await rollbackFailedEnable(request);
        throw ProxyError(QStringLiteral("系统代理设置超时: ") + error);
    }
    const QString failure = failureOf(outcome);
    if (!failure.isNull()) {
        waiting.cancel();
        slot->close();
        log.error(QStringLiteral("启用系统代理失败"), failure);
        co_await rollbackFailedEnable(request);
        throw ProxyError(QStringLiteral("无法设置系统代理: ") + failure);
    }
    log.info(QStringLiteral("系统代理启用成功"));
}

QCoro::Task<void> ProxyService::applyProxySettings(std::shared_ptr<Slot> slot, Attempt waiting) {
    const Attempt alive = m_life.token();
    auto future = QtConcurrent::run(m_registryThread.get(),
                                    [&registry = m_registry, slot] { return applyJob(registry, slot); });
    const JobResult result = co_await future;
    if (!alive || !waiting)
        co_return;
    if (!result.ok)
        throw RegistryFailure(result.error.toStdString());
    co_await refreshSystemProxy();
    if (!alive || !waiting)
        co_return;
    auto verifyTask = verifySystemProxy();
    auto verified = co_await withinLimit(std::move(verifyTask), m_timings.verify);
    if (!alive || !waiting)
        co_return;
    if (verified.timedOut())
        log.warn(QStringLiteral("代理验证超时，跳过验证"));
    else if (!verified.get())
        log.warn(QStringLiteral("代理设置验证失败，但可能仍然有效"));
}

// A failed enable must not leave the user pointing at a port with no core behind it.
QCoro::Task<void> ProxyService::rollbackFailedEnable(Attempt request) {
    const Attempt alive = m_life.token();
    log.info(QStringLiteral("回滚未完成的系统代理设置"));
    auto slot = std::make_shared<Slot>();
    auto future = startRestore(m_registryThread.get(), m_registry, slot, RestoreKind::Rollback, request);
    auto outcome = co_await withinLimit(std::move(future), m_timings.disable);
    if (!alive)
        co_return;
    if (outcome.timedOut()) {
        // Still queued behind the stuck step; it runs when that step returns, unless a later
        // request has been made by then.
        log.error(QStringLiteral("回滚系统代理设置超时"));
        co_return;
    }
    const JobResult result = outcome.get();
    if (result.skipped) {
        log.info(QStringLiteral("已有新的系统代理请求，跳过回滚"));
        co_return;
    }
    if (!result.ok) {
        log.error(QStringLiteral("回滚系统代理设置失败"), result.error);
        co_return;
    }
    if (result.changed)
        co_await refreshSystemProxy();
}

QCoro::Task<void> ProxyService::disableSystemProxy() {
    log.info(QStringLiteral("正在禁用系统代理..."));
    const Attempt alive = m_life.token();
    const Attempt request = m_request.begin();
    AttemptSlot waitingSlot;
    const Attempt waiting = waitingSlot.begin();
    auto slot = std::make_shared<Slot>();
    auto task = restoreUserProxy(slot, waiting);
    auto outcome = co_await withinLimit(std::move(task), m_timings.disable);
    if (!alive)
        co_return;
    if (outcome.timedOut()) {
        log.error(QStringLiteral("系统代理禁用超时，尝试强制禁用"));
        waiting.cancel();
        if (slot->close()) {
            // Queued behind the restore still running; skipped when a later enable or disable
            // has been asked for by the time it runs, so it can never switch a later enable off.
            auto future = QtConcurrent::run(m_registryThread.get(), [&registry = m_registry, request] {
                return forceDisableJob(registry, request);
            });
            auto forced = co_await withinLimit(std::move(future), m_timings.cleanup);
            if (!alive)
                co_return;
            if (forced.timedOut())
                log.error(QStringLiteral("强制禁用代理失败"), QStringLiteral("timed out"));
            else if (const JobResult r = forced.get(); r.skipped)
                log.info(QStringLiteral("已有新的系统代理请求，跳过强制禁用"));
            else if (!r.ok)
                log.error(QStringLiteral("强制禁用代理失败"), r.error);
            else
                log.info(QStringLiteral("强制禁用代理成功"));
        }
        log.error(QStringLiteral("系统代理禁用超时"), QStringLiteral("系统代理禁用超时"));
        co_return;
    }
    const QString failure = failureOf(outcome);
    if (!failure.isNull()) {
        slot->close();
        log.error(QStringLiteral("禁用系统代理失败"), failure);
        throw ProxyError(QStringLiteral("无法禁用系统代理: ") + failure);
    }
    log.info(QStringLiteral("系统代理禁用成功"));
}

QCoro::Task<void> ProxyService::restoreUserProxy(std::shared_ptr<Slot> slot, Attempt waiting) {
    const Attempt alive = m_life.token();
    auto future = startRestore(m_registryThread.get(), m_registry, slot, RestoreKind::Disable);
    const JobResult result = co_await future;
    if (!alive || !waiting)
        co_return;
    if (!result.ok)
        throw RegistryFailure(result.error.toStdString());
    if (result.changed)
        co_await refreshSystemProxy();
}

QCoro::Task<void> ProxyService::restoreProxyAfterCrash() {
    log.info(QStringLiteral("检查是否存在异常退出的备份..."));
    const Attempt alive = m_life.token();
    m_request.begin();
    auto slot = std::make_shared<Slot>();
    auto future = startRestore(m_registryThread.get(), m_registry, slot, RestoreKind::Repair);
    // Start-up must never hang on the registry.
    auto outcome = co_await withinLimit(std::move(future), m_timings.disable);
    if (!alive)
        co_return;
    if (outcome.timedOut()) {
        slot->close();
        log.error(QStringLiteral("检查备份失败"), QStringLiteral("timed out"));
        co_return;
    }
    const JobResult result = outcome.get();
    if (!result.ok) {
        log.error(QStringLiteral("检查备份失败"), result.error);
        co_return;
    }
    if (result.changed) {
        log.info(QStringLiteral("已恢复异常退出前的代理设置"));
        co_await refreshSystemProxy();
    }
}

QCoro::Task<ProxyState> ProxyService::querySystemProxy() {
    auto future =
        QtConcurrent::run(m_registryThread.get(), [&registry = m_registry] { return queryJob(registry); });
    co_return co_await future;
}

QCoro::Task<bool> ProxyService::verifySystemProxy() {
    log.debug(QStringLiteral("开始验证代理设置"));
    const Attempt alive = m_life.token();
    const ProxyState state = co_await querySystemProxy();
    if (!alive)
        co_return false;
    if (state.error) {
        log.error(QStringLiteral("验证代理设置失败"), *state.error);
        co_return false;
    }
    const QString expected = q(kProxyAddress);
    const bool ok = state.enabled && state.server == expected;
    log.info(QStringLiteral("代理验证结果: ") + (ok ? QStringLiteral("已启用") : QStringLiteral("未启用")));
    log.debug(QStringLiteral("ProxyEnable: ") +
              (state.enabled ? QStringLiteral("true") : QStringLiteral("false")));
    log.debug(QStringLiteral("ProxyServer: ") + state.server);
    log.debug(QStringLiteral("期望ProxyServer: ") + expected);
    if (state.enabled && state.server != expected) {
        log.warn(QStringLiteral("代理已启用但服务器地址不匹配"));
        log.warn(QStringLiteral("当前: ") + state.server + QStringLiteral(", 期望: ") + expected);
    }
    co_return ok;
}

namespace {
// Not a coroutine: the argument list is copied into the worker before anything waits.
QFuture<platform::CommandResult> startCommand(platform::CommandRunner& commands, std::string program,
                                              std::vector<std::string> args,
                                              std::chrono::milliseconds limit) {
    return QtConcurrent::run(
        [&commands, program, args, limit] { return commands.run(program, args, limit); });
}

std::vector<std::string> netshArgs(bool import) {
    if (import)
        return {"winhttp", "import", "proxy", "source=ie"};
    return {"winhttp", "reset", "proxy"};
}
} // namespace

QCoro::Task<void> ProxyService::refreshSystemProxy() {
    log.debug(QStringLiteral("开始刷新系统代理设置"));
    // The service may go while a step runs: nothing of it is reached after a wait unless it lives,
    // and no further command starts.
    const Attempt alive = m_life.token();
    const auto step = m_timings.refreshStep;
    try {
        auto dnsTask = flushDnsCache(m_dns, m_commands, step, log);
        auto dns = co_await withinLimit(std::move(dnsTask), step);
        if (!alive)
            co_return;
        if (dns.timedOut())
            log.warn(QStringLiteral("DNS缓存刷新超时，跳过"));
        auto resetTask = runNetsh(false);
        auto reset = co_await withinLimit(std::move(resetTask), step);
        if (!alive)
            co_return;
        if (reset.timedOut())
            log.warn(QStringLiteral("WinHTTP代理重置超时，跳过"));
        auto importTask = runNetsh(true);
        auto imported = co_await withinLimit(std::move(importTask), step);
        if (!alive)
            co_return;
        if (imported.timedOut())
            log.warn(QStringLiteral("WinHTTP代理导入超时，跳过"));
        log.debug(QStringLiteral("系统代理设置刷新完成"));
    } catch (const std::exception& e) {
        log.warn(QStringLiteral("刷新系统代理设置时出现警告: ") + errorText(e));
    }
}

QCoro::Task<void> ProxyService::runNetsh(bool import) {
    const QString startLine =
        import ? QStringLiteral("导入IE代理设置到WinHTTP") : QStringLiteral("重置WinHTTP代理");
    const QString okLine =
        import ? QStringLiteral("WinHTTP代理导入成功") : QStringLiteral("WinHTTP代理重置成功");
    const QString failLine =
        import ? QStringLiteral("WinHTTP代理导入失败: ") : QStringLiteral("WinHTTP代理重置失败: ");
    const QString errorLine =
        import ? QStringLiteral("WinHTTP代理导入异常: ") : QStringLiteral("WinHTTP代理重置异常: ");
    log.debug(startLine);
    auto future = startCommand(m_commands, "netsh", netshArgs(import), m_timings.refreshStep);
    // Only locals after this wait.
    const platform::CommandResult r = co_await future;
    if (!r.started)
        log.debug(errorLine + q(r.error));
    else if (r.ok())
        log.debug(okLine);
    else
        log.debug(failLine + q(r.error));
}

} // namespace tarnix
