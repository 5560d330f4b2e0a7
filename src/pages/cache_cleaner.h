#pragma once
// What "clear cache" on the settings page does once the user has agreed: closes the log files,
// empties the icon cache, removes every stored setting except the built-in subscription and the
// subscription bookkeeping, then resets the node list, the theme and the language. Every step runs
// even when an earlier one failed, and the caller learns whether all of them succeeded.
#include <QPointer>
#include <QString>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <qcoro/qcorotask.h>
#include <vector>

namespace tarnix {

class AdService;
class AppLogger;
class ConnectionProvider;
class CustomServerStore;
class IconCacheManager;
class LocaleProvider;
class PreferencesStore;
class ServerProvider;
class SubscriptionManager;
class ThemeProvider;

// False only for the keys the settings step keeps (compared exactly): "custom_servers_v2ray",
// "subscriptions_v2ray", "all_subscription_nodes", "hidden_subscription_nodes" and
// "last_subscription_auto_update".
bool isClearablePreferenceKey(const QString& key);

// Bytes as kilobytes with exactly two decimals: 1536 -> "1.50".
QString kilobytesText(qint64 bytes);

// The entries of a stored JSON list that survive the clearing, and how many there were.
struct KeptEntries {
    std::vector<nlohmann::ordered_json> kept;
    int total = 0;
};
// Throws std::runtime_error when the text is not JSON or not a list.
KeptEntries builtInPoolEntries(const QString& text);
KeptEntries builtInSubscriptionRecords(const QString& text);

struct CacheCleanerDeps {
    PreferencesStore* store = nullptr;            // none: the shared store
    IconCacheManager* icons = nullptr;            // none: the shared icon cache
    AppLogger* logger = nullptr;                  // none: the shared logger
    CustomServerStore* customs = nullptr;         // none: the shared custom server store
    SubscriptionManager* subscriptions = nullptr; // none: the shared subscription manager
    // The providers of the interface; a missing one is skipped (the node list one: the stored
    // Cloudflare list is emptied directly).
    QPointer<ServerProvider> servers;
    QPointer<AdService> ads;
    QPointer<ConnectionProvider> connection;
    QPointer<ThemeProvider> theme;
    QPointer<LocaleProvider> locale;
    // Whether the page that started the clearing is still shown; none: always.
    std::function<bool()> stillShown;
};

class CacheCleaner {
public:
    using Deps = CacheCleanerDeps;
    using Task = std::function<QCoro::Task<void>()>;

    explicit CacheCleaner(Deps deps = {});

    // The four steps in their order: logs and icons together, settings, reset. True only when
    // every step succeeded; a failed step never stops the later ones.
    QCoro::Task<bool> runCleanupTasks() const;
    // Awaits the task; a failure is logged with the task's name and answered as false.
    static QCoro::Task<bool> runGuardedTask(Task task, QString name);
    // "清理日志" and "清理图标缓存" at the same time; true when both succeeded.
    QCoro::Task<bool> clearLogsAndIcons() const;
    QCoro::Task<void> clearIconCacheTask() const;
    // Throws when the store could not be written.
    QCoro::Task<void> clearPreferencesKeepBuiltIn() const;
    // Throws when a store refused a change.
    QCoro::Task<void> resetAppState() const;

    const Deps& deps() const { return m_deps; }

private:
    Deps m_deps;
};

} // namespace tarnix
