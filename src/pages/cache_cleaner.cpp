/*
 * Clears logs, cached icons, preferences and user nodes while keeping the built-in subscription.
 * runCleanupTasks runs three stages in order: logs and icons side by side, then the preferences,
 * then the reset of the live stores, which reads what the stage before has left. Stages report
 * failure by throwing; runGuardedTask turns that into a log line and false, so one failed stage
 * does not stop the next. Dependencies that are not given are mostly replaced by the shared
 * instances.
 */
#include "pages/cache_cleaner.h"

#include "core/app_logger.h"
#include "core/error_text.h"
#include "core/locale_provider.h"
#include "core/preferences_store.h"
#include "core/subscription_ids.h"
#include "engine/connection_provider.h"
#include "nodes/custom_server_store.h"
#include "services/ad_service.h"
#include "services/icon_cache_manager.h"
#include "services/version_service.h"
#include "sources/server_provider.h"
#include "sources/subscription_manager.h"
#include "ui/theme_provider.h"

#include <QSet>
#include <algorithm>
#include <exception>
#include <stdexcept>

namespace tarnix {

namespace {

using Json = nlohmann::ordered_json;

const QString kTag = QStringLiteral("SettingsPage");
const char kPoolKey[] = "all_subscription_nodes";
const char kSubscriptionsKey[] = "subscriptions_v2ray";

AppLogger& loggerOf(const CacheCleanerDeps& d) {
    return d.logger ? *d.logger : AppLogger::instance();
}
PreferencesStore& storeOf(const CacheCleanerDeps& d) {
    return d.store ? *d.store : PreferencesStore::instance();
}
// Without a stillShown callback the page counts as shown.
bool shown(const CacheCleanerDeps& d) {
    return !d.stillShown || d.stillShown();
}

// Throws for text that is not JSON and for JSON that is not a list; keptOf catches both.
std::vector<Json> decodeList(const QString& text) {
    Json list;
    try {
        list = Json::parse(text.toStdString());
    } catch (const std::exception& e) {
        throw std::runtime_error(std::string("not JSON: ") + e.what());
    }
    if (!list.is_array())
        throw std::runtime_error("not a JSON list");
    return std::vector<Json>(list.begin(), list.end());
}

// Checks the types before reading, so a record that is no object, or a key that is missing or not
// a string, is simply no match and does not throw.
bool textEquals(const Json& record, const char* key, const char* value) {
    if (!record.is_object())
        return false;
    const auto it = record.find(key);
    return it != record.end() && it->is_string() && it->get<std::string>() == value;
}

// Starts from an explicit array, since a default Json value would be written as "null" when there
// are no entries.
QString encodeList(const std::vector<Json>& entries) {
    Json list = Json::array();
    for (const Json& e : entries)
        list.push_back(e);
    return QString::fromStdString(list.dump());
}

// The kept entries of one stored list, logged; none when the key holds no readable list.
std::vector<Json> keptOf(PreferencesStore& store, AppLogger& log, const char* key,
                         KeptEntries (*thin)(const QString&), const QString& keptWord,
                         const QString& cleanedWord, const QString& failure) {
    // A missing key is normal and passes silently; a key that holds something other than text is
    // logged. Both give an empty list.
    const std::optional<QString> text = store.getString(QString::fromLatin1(key));
    if (!text) {
        if (store.contains(QString::fromLatin1(key)))
            log.error(failure, kTag, QStringLiteral("the stored value is not a text"));
        return {};
    }
    try {
        KeptEntries entries = thin(*text);
        // With 10 entries of which 3 are kept, the line reports 3 kept and 7 cleaned.
        log.info(QStringLiteral("保留 ") + QString::number(entries.kept.size()) + keptWord +
                     QString::number(entries.total - int(entries.kept.size())) + cleanedWord,
                 kTag);
        return std::move(entries.kept);
    } catch (const std::exception& e) {
        log.error(failure, kTag, errorText(e));
        return {};
    }
}

} // namespace

// The two subscription lists are exempt because clearPreferencesKeepBuiltIn thins them itself; the
// custom servers are emptied later, through their store, in resetAppState.
bool isClearablePreferenceKey(const QString& key) {
    static const QSet<QString> kept{
        QStringLiteral("custom_servers_v2ray"),          QStringLiteral("subscriptions_v2ray"),
        QStringLiteral("all_subscription_nodes"),        QStringLiteral("hidden_subscription_nodes"),
        QStringLiteral("last_subscription_auto_update"),
    };
    return !kept.contains(key);
}

// 1536 bytes give "1.50".
QString kilobytesText(qint64 bytes) {
    return QString::number(double(bytes) / 1024.0, 'f', 2);
}

KeptEntries builtInPoolEntries(const QString& text) {
    const std::vector<Json> all = decodeList(text);
    KeptEntries out;
    out.total = int(all.size());
    for (const Json& e : all) {
        if (textEquals(e, "subscriptionId", kBuiltInSubscriptionId))
            out.kept.push_back(e);
    }
    return out;
}

KeptEntries builtInSubscriptionRecords(const QString& text) {
    const std::vector<Json> all = decodeList(text);
    KeptEntries out;
    out.total = int(all.size());
    for (const Json& r : all) {
        // The type is tested before get<bool>, which would throw on another type. Either mark is
        // enough: a record with the built-in id is kept even when its flag is missing or false.
        const bool flagged = r.is_object() && r.contains("isBuiltIn") && r["isBuiltIn"].is_boolean() &&
                             r["isBuiltIn"].get<bool>();
        if (flagged || textEquals(r, "id", kBuiltInSubscriptionId))
            out.kept.push_back(r);
    }
    return out;
}

CacheCleaner::CacheCleaner(Deps deps)
    : m_deps(std::move(deps)) {}

// Task and name are taken by value, so they live in the coroutine's frame until the awaited work
// has ended.
QCoro::Task<bool> CacheCleaner::runGuardedTask(Task task, QString name) {
    std::exception_ptr failure;
    try {
        auto running = task();
        co_await running;
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        AppLogger::instance().error(QStringLiteral("任务失败: ") + name, kTag, errorText(failure));
        co_return false;
    }
    co_return true;
}

QCoro::Task<bool> CacheCleaner::runCleanupTasks() const {
    // A copy: the page (and this object with it) may go while the steps run.
    const CacheCleaner self(m_deps);
    try {
        auto logsAndIcons = self.clearLogsAndIcons();
        bool ok = co_await logsAndIcons;
        auto prefs = runGuardedTask([&self] { return self.clearPreferencesKeepBuiltIn(); },
                                    QStringLiteral("清理偏好设置"));
        // The await stands before "&& ok", so it happens even after an earlier failure. If logs
        // failed and this step succeeds, ok stays false and the reset still runs.
        ok = co_await prefs && ok;
        auto reset = runGuardedTask([&self] { return self.resetAppState(); }, QStringLiteral("重置应用状态"));
        ok = co_await reset && ok;
        co_return ok;
    } catch (const std::exception& e) {
        AppLogger::instance().error(QStringLiteral("缓存清理流程出现未捕获异常"), kTag, errorText(e));
    } catch (...) {
        AppLogger::instance().error(QStringLiteral("缓存清理流程出现未捕获异常"), kTag);
    }
    co_return false;
}

QCoro::Task<bool> CacheCleaner::clearLogsAndIcons() const {
    const CacheCleaner self(m_deps);
    AppLogger* logger = &loggerOf(self.m_deps);
    // Both start here and run side by side; each is awaited afterwards.
    auto logs = runGuardedTask([logger] { return logger->closeAll(); }, QStringLiteral("清理日志"));
    auto icons =
        runGuardedTask([&self] { return self.clearIconCacheTask(); }, QStringLiteral("清理图标缓存"));
    // Both results are awaited before they are combined. A direct "&&" would skip the second await
    // when the first is false, and this frame could end while the icon task still uses self.
    const bool logsOk = co_await logs;
    const bool iconsOk = co_await icons;
    co_return logsOk&& iconsOk;
}

QCoro::Task<void> CacheCleaner::clearIconCacheTask() const {
    IconCacheManager& icons = m_deps.icons ? *m_deps.icons : IconCacheManager::instance();
    // Measured before clearing, as the freed size cannot be read afterwards; a negative size
    // counts as 0.
    auto measuring = icons.getCacheSize();
    const qint64 measured = co_await measuring;
    const qint64 bytes = std::max<qint64>(0, measured);
    auto clearing = icons.clearCache();
    co_await clearing;
    AppLogger::instance().info(
        QStringLiteral("清理图标缓存完成，释放空间: ") + kilobytesText(bytes) + QStringLiteral(" KB"), kTag);
}

QCoro::Task<void> CacheCleaner::clearPreferencesKeepBuiltIn() const {
    PreferencesStore& store = storeOf(m_deps);
    AppLogger& log = AppLogger::instance();
    // The kept entries are held in memory until the removal has succeeded. A list that could not
    // be read comes back empty, so its key is removed below.
    const std::vector<Json> pool =
        keptOf(store, log, kPoolKey, &builtInPoolEntries, QStringLiteral(" 个内置订阅节点，清理 "),
               QStringLiteral(" 个其他节点"), QStringLiteral("处理订阅节点数据时出错"));
    const std::vector<Json> subscriptions = keptOf(
        store, log, kSubscriptionsKey, &builtInSubscriptionRecords, QStringLiteral(" 个内置订阅，清理 "),
        QStringLiteral(" 个用户订阅"), QStringLiteral("处理订阅数据时出错"));

    // One write for every removal, so that a failure leaves the store as it was.
    if (!store.removeIf(&isClearablePreferenceKey))
        throw std::runtime_error("the preferences could not be written");
    const QString subscriptionsKey = QString::fromLatin1(kSubscriptionsKey);
    // When nothing is kept the key is removed, not written as "[]".
    const bool subscriptionsStored = subscriptions.empty()
                                         ? store.remove(subscriptionsKey)
                                         : store.setString(subscriptionsKey, encodeList(subscriptions));
    const QString poolKey = QString::fromLatin1(kPoolKey);
    const bool poolStored = pool.empty() ? store.remove(poolKey) : store.setString(poolKey, encodeList(pool));
    // Checked after both writes, so a failure of the first does not prevent the second.
    if (!subscriptionsStored || !poolStored)
        throw std::runtime_error("the built-in subscription could not be stored");
    co_return;
}

QCoro::Task<void> CacheCleaner::resetAppState() const {
    // A copy in the frame, because the page that owns this object may close during one of the
    // awaits below.
    const Deps d = m_deps;
    if (!shown(d))
        co_return;
    AppLogger& log = AppLogger::instance();
    PreferencesStore& store = storeOf(d);

    if (d.ads) {
        auto starting = d.ads->init();
        co_await starting;
    }

    // The list tells its listeners once, when every store is reloaded: whoever picks a node on a
    // change (the home page's pre-selection) never sees a node that is removed here.
    std::optional<ServerProvider::NotificationHold> hold;
    // Held in an optional so that it can be released early; if a step throws, leaving the scope
    // releases it.
    if (d.servers)
        hold.emplace(d.servers);
    if (d.servers) {
        auto clearing = d.servers->clearCfNodes();
        // Without a provider there is no live list to clear, so the stored one is overwritten with
        // an empty list.
        co_await clearing;
    } else if (!store.setString(QString::fromLatin1(ServerProvider::kStorageKey), QStringLiteral("[]"))) {
        throw std::runtime_error("the Cloudflare list could not be written");
    }

    CustomServerStore& customs = d.customs ? *d.customs : CustomServerStore::instance();
    auto clearingCustoms = customs.clearCustomServers();
    // Throwing ends the reset here: the subscriptions are then not deleted, and runGuardedTask
    // reports the step as failed.
    if (!co_await clearingCustoms)
        throw std::runtime_error("the custom servers could not be removed");
    log.info(QStringLiteral("已清空所有节点"), kTag);

    SubscriptionManager& subscriptions = d.subscriptions ? *d.subscriptions : SubscriptionManager::instance();
    auto loading = subscriptions.loadSubscriptions();
    const std::vector<Subscription> records = co_await loading;
    int deleted = 0;
    for (const Subscription& s : records) {
        // Uses the same two marks as builtInSubscriptionRecords, so what the preferences step kept
        // is not deleted here. A deletion that fails is not counted, and the loop goes on.
        if (s.isBuiltIn || s.id == QLatin1String(kBuiltInSubscriptionId))
            continue;
        auto deleting = subscriptions.deleteSubscription(s.id);
        if (co_await deleting)
            ++deleted;
    }
    log.info(QStringLiteral("已删除 ") + QString::number(deleted) + QStringLiteral(" 个用户订阅"), kTag);

    // Asked again because the page may have closed during the awaits. The stores are cleared by
    // then; what is skipped is the reloading and the reset of connection, theme and language.
    if (shown(d)) {
        if (d.servers) {
            auto reloadingSubscriptions = d.servers->reloadSubscriptionNodes();
            co_await reloadingSubscriptions;
            log.info(QStringLiteral("已刷新订阅节点列表"), kTag);
            auto reloadingCustoms = d.servers->reloadCustomNodes();
            co_await reloadingCustoms;
            log.info(QStringLiteral("已重新加载自定义服务器列表"), kTag);
        }
        // Released after both reloads and before the current server is cleared, so listeners hear
        // of the finished list first.
        hold.reset();
        if (d.connection)
            d.connection->setCurrentServer(std::nullopt);
        // Started, not awaited: the interface follows at once, the stores a moment later.
        if (d.theme)
            (void)d.theme->setThemeMode(ThemeMode::System);
        if (d.locale)
            (void)d.locale->clearLocale();
    }

    // Both removals run before either result is tested, so one failure does not leave the other
    // key behind.
    const bool checkRemoved = store.remove(QString::fromLatin1(VersionService::kLastCheckKey));
    const bool promptRemoved = store.remove(QString::fromLatin1(VersionService::kLastPromptKey));
    if (!checkRemoved || !promptRemoved)
        throw std::runtime_error("the update bookkeeping could not be removed");
}

} // namespace tarnix
