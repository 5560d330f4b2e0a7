#pragma once
// Points the current user's system proxy at the core's local HTTP inbound and gives the user's own
// settings back afterwards, also after a crash. Works on three values of the Internet Settings key,
// each copied to a "_bak" value beside it before it is changed.
#include "core/attempt.h"

#include <QString>
#include <QThreadPool>
#include <chrono>
#include <memory>
#include <optional>
#include <qcoro/qcorotask.h>
#include <stdexcept>
#include <string>
#include <vector>

namespace tarnix::platform {
class Registry;
class CommandRunner;
class DnsCache;
} // namespace tarnix::platform

namespace tarnix {

// An operation of ProxyService that failed; text() is the message shown to the user.
class ProxyError : public std::runtime_error {
public:
    explicit ProxyError(const QString& text)
        : std::runtime_error(text.toStdString())
        , m_text(text) {}
    QString text() const { return m_text; }

private:
    QString m_text;
};

struct ProxyState {
    bool enabled = false;
    QString server;
    QString override;
    std::optional<QString> error; // set only when the query failed
};

struct ProxyTimings {
    std::chrono::milliseconds enable{8000};
    std::chrono::milliseconds disable{8000};
    std::chrono::milliseconds verify{3000};
    std::chrono::milliseconds refreshStep{5000};
    // How long a timed-out operation waits for its forced clean-up (proxy off, rollback).
    std::chrono::milliseconds cleanup{2000};
};

class ProxyService {
public:
    using Timings = ProxyTimings;

    static constexpr const char* kSettingsKey =
        "Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";
    static constexpr const char* kProxyEnable = "ProxyEnable";
    static constexpr const char* kProxyServer = "ProxyServer";
    static constexpr const char* kProxyOverride = "ProxyOverride";
    static constexpr const char* kBackupSuffix = "_bak";
    // Our own mark that the program's values are applied. Backups alone cannot tell it for a user
    // who had none of the three values.
    static constexpr const char* kAppliedMarker = "ProxyEnable_tarnix";
    static constexpr const char* kProxyAddress = "127.0.0.1:7899";
    static const QString& bypassList();

    // The shared service on the machine's registry and commands.
    static ProxyService& instance();

    ProxyService(platform::Registry& registry, platform::CommandRunner& commands, platform::DnsCache& dns,
                 Timings timings = {});
    ~ProxyService();
    ProxyService(const ProxyService&) = delete;
    ProxyService& operator=(const ProxyService&) = delete;

    // Backs up the user's values and applies ours, then refreshes and verifies. Throws ProxyError
    // ("无法设置系统代理: ..." or "系统代理设置超时: ..."); a failed or timed-out enable has given the
    // user's values back before it throws.
    QCoro::Task<void> enableSystemProxy();
    // Gives the user's values back. A call while our values are not applied changes nothing. Running
    // out of time is not an error (the proxy is forced off and the next start finishes the restore);
    // other failures throw ProxyError ("无法禁用系统代理: ...").
    QCoro::Task<void> disableSystemProxy();
    // Start-up repair after an abnormal end while our values were applied. Never throws.
    QCoro::Task<void> restoreProxyAfterCrash();

    QCoro::Task<ProxyState> querySystemProxy();
    QCoro::Task<bool> verifySystemProxy();

    const Timings& timings() const { return m_timings; }

    // The key handle shared by one operation and its time-out handler (internal).
    struct Slot;

private:
    // waiting: current while the caller still waits for this operation.
    QCoro::Task<void> applyProxySettings(std::shared_ptr<Slot> slot, Attempt waiting);
    QCoro::Task<void> restoreUserProxy(std::shared_ptr<Slot> slot, Attempt waiting);
    QCoro::Task<void> refreshSystemProxy();
    // The WinHTTP reset, or with import the re-import of the Internet Settings proxy.
    QCoro::Task<void> runNetsh(bool import);
    // request: the enable that failed; a later request makes the rollback unnecessary.
    QCoro::Task<void> rollbackFailedEnable(Attempt request);

    platform::Registry& m_registry;
    platform::CommandRunner& m_commands;
    platform::DnsCache& m_dns;
    Timings m_timings;
    // Every registry job runs here, one after another, so two operations never interleave their
    // writes, and a job that outlived its time limit finishes before the clean-up that follows it.
    std::unique_ptr<QThreadPool> m_registryThread;
    // The latest enable, disable or repair. Work queued late (the forced disable of a time-out, the
    // rollback of a failed enable) runs only while its request is still the latest: the last
    // request wins.
    AttemptSlot m_request;
    // Coroutines that outlive the service check it after every wait.
    Lifetime m_life;
};

// Makes start-up's restoreProxyAfterCrash() repair the machine's system proxy through the shared
// service. Called once by main before start-up.
void installProxyCrashRecovery();

} // namespace tarnix
