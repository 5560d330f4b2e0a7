#pragma once
// The subscriptions: their records under "subscriptions_v2ray", download and descrambling of their
// content, the shared node pool (kept by SubscriptionPool), the built-in subscription and the user's
// automatic updates. Every operation answers a result, false or an
// empty list instead of throwing.
#include "build_settings.h"
#include "core/http_service.h"
#include "sources/subscription.h"
#include "sources/subscription_pool.h"

#include <QByteArray>
#include <QHash>
#include <QObject>
#include <QPointer>
#include <QString>
#include <chrono>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <qcoro/qcorotask.h>
#include <vector>

class QTimer;

namespace tarnix {

class CustomServerStore;
class HttpService;
class PreferencesStore;
namespace platform {
class Clock;
}

struct SubscriptionTimings {
    std::chrono::milliseconds downloadTimeout{8000};
    int downloadAttempts = 2;
    int downloadRetryDelayMs = 1000;
    // Largest subscription body read into memory.
    qint64 maxTextBytes = 4LL * 1024 * 1024;
    // An update started sooner after the last one answers the stored count.
    qint64 updateGuardMs = 120 * 1000;
    // The built-in subscription is refreshed at start when its last refresh is older than this.
    qint64 builtInRefreshAgeMs = 30 * 60 * 1000;
    // Smaller automatic-update intervals are raised to this.
    int minAutoUpdateIntervalMs = 5 * 60 * 1000;
};

// What the build fixes about the service; tests point it at their own.
struct SubscriptionSettings {
    QString baseUrl = build::serviceBaseUrl();
    QByteArray contentKey = build::contentKey();
    QString locationSuffix = build::locationSuffix();
};

// What updating one subscription came to: the processing of its content, or why there was none.
struct SubscriptionUpdate {
    bool success = false;
    // Held off by the guard against back-to-back updates: nothing was downloaded, and nodeCount is
    // the stored count.
    bool skipped = false;
    // The nodes as the pool holds them (or, for a replacement, would hold them).
    std::vector<nlohmann::ordered_json> nodes;
    int nodeCount = 0;
    int totalCount = 0; // after the name filter
    int filtered = 0;   // by the name filter, or for not answering
    int failed = 0;     // links that could not be read
    int leftOut = 0;    // links past the content limit, not read
    // Without success: a code ("download_failed", "no_links", "no_room", "disabled", "invalid_url",
    // "exception") or, when the processing itself failed, what went wrong in words.
    QString error;
    QString message;
    // Why a download brought nothing ("not_found", "refused", "network", "empty", "cancelled"), or
    // "not_subscription" for a web page without a readable link.
    QString reason;
    // The status of the download's answer, when one came.
    std::optional<int> status;
};

// What adding or replacing a subscription came to.
struct SubscriptionChange {
    bool success = false;
    // Without success: "invalid_url", "duplicate", "download_failed", "no_nodes", "no_room" or
    // "exception", and what went wrong in words.
    QString error;
    QString message;
    // The record stored, with success.
    std::optional<Subscription> subscription;
    // Its first update: with success, and with a failure that the download or the processing caused.
    std::optional<SubscriptionUpdate> update;
};

// What updating every enabled subscription came to.
struct SubscriptionUpdateSummary {
    int totalUpdated = 0;
    int totalNodes = 0;
    // One for each subscription updated, in the stored order.
    std::vector<SubscriptionUpdate> results;
};

class SubscriptionManager : public QObject {
    Q_OBJECT
public:
    using Json = nlohmann::ordered_json;
    using Timings = SubscriptionTimings;
    using Settings = SubscriptionSettings;

    static constexpr char kSubscriptionsKey[] = "subscriptions_v2ray";
    static constexpr const auto& kPoolKey = SubscriptionPool::kKey;
    static constexpr char kLastBuiltInUpdateKey[] = "last_subscription_auto_update";
    static constexpr char kLastUserUpdateKey[] = "last_user_subscription_update";
    static constexpr char kUpdateIntervalKey[] = "subscription_update_interval";
    // A stored value that does not decode is copied to "<key>_backup_<epoch ms>" before any write.
    static constexpr const auto& kBackupSuffix = kUnreadableBackupSuffix;
    static constexpr int kPoolLimit = SubscriptionPool::kLimit;
    static constexpr char kBuiltInRemarks[] = "内置订阅";

    static SubscriptionManager& instance();

    // importStore: the custom server store whose latency test the import probes with; the
    // subscription import never writes to it.
    SubscriptionManager(PreferencesStore& preferences, HttpService& http, CustomServerStore& importStore,
                        const platform::Clock& clock, Settings settings = {}, Timings timings = {},
                        QObject* parent = nullptr);
    ~SubscriptionManager() override;

    const Settings& settings() const { return m_settings; }
    const Timings& timings() const { return m_timings; }
    QString builtInSubscriptionUrl() const;

    // Records.
    QCoro::Task<std::vector<Subscription>> loadSubscriptions();
    QCoro::Task<void> saveSubscriptions(std::vector<Subscription> subscriptions);
    // cancel, here and below: the caller gives the request up (a dialog that was closed); the
    // download then ends at once as a failed one, and nothing is stored that a failure would not.
    QCoro::Task<SubscriptionChange> addSubscription(QString url, QString remarks, bool allowInsecure,
                                                    HttpCancelToken cancel = {});
    // A new subscription for url in place of the stored ones that `replaces` picks: it is downloaded
    // and processed while the store stays as it is, and only once it has delivered nodes do the
    // records and their pool nodes change, in one store write. Answers success with the
    // subscription and its update (the processing) when it swapped; otherwise the error, and the
    // update when the download or the processing was the cause.
    QCoro::Task<SubscriptionChange> replaceSubscriptions(std::function<bool(const Subscription&)> replaces,
                                                         QString url, QString remarks, bool allowInsecure,
                                                         HttpCancelToken cancel = {});
    static bool isAllowedSubscriptionUrl(const QString& url, bool allowInsecure);
    QCoro::Task<bool> deleteSubscription(QString id);

    // Download and processing.
    QString addTimeBucketQuery(const QString& url) const;
    // What a download brought: the content (its links, descrambled), or why there is none.
    struct Download {
        std::optional<QString> content;
        // With no content: "not_found" (404, 410), "refused" (another status), "network" (no
        // answer at all), "empty" or "cancelled" (given up by its caller).
        QString reason;
        std::optional<int> status;
        // The body is a web page (a login, a portal), not a list of links.
        bool isPage = false;
    };
    QCoro::Task<Download> downloadSubscription(QString url, HttpCancelToken cancel = {});
    QString descrambleLine(const QString& line) const;
    QCoro::Task<SubscriptionUpdate> processContent(QString content, Subscription subscription);
    static QString nodeIdHash(const QString& shareLink);
    QCoro::Task<SubscriptionUpdate> updateSubscription(QString id, HttpCancelToken cancel = {});
    QCoro::Task<SubscriptionUpdateSummary> updateAllSubscriptions();

    // The node pool.
    QCoro::Task<std::vector<Json>> getAllSubscriptionNodes(bool log = true) { return m_pool.allNodes(log); }
    QCoro::Task<std::vector<Json>> getSubscriptionNodes(QString subscriptionId) {
        return m_pool.nodesOf(std::move(subscriptionId));
    }
    // Replaces the subscription's nodes; answers how many of them the pool kept.
    QCoro::Task<int> saveNodePool(std::vector<Json> nodes, QString subscriptionId) {
        const std::size_t offered = nodes.size();
        return m_pool.store(std::move(nodes), std::move(subscriptionId), offered);
    }
    QCoro::Task<bool> deleteSubscriptionNode(QString nodeId) { return m_pool.deleteNode(std::move(nodeId)); }
    QCoro::Task<void> removeSubscriptionNodes(QString subscriptionId) {
        return m_pool.removeNodesOf(std::move(subscriptionId));
    }
    // Sets "ping" on every pool entry (all of them, not only the first 100) whose id is a key of
    // pings, in one serialised read-modify-write; nothing is written when no value differs.
    // Answers how many entries changed. Throws when the pool could not be written.
    QCoro::Task<int> updateNodePings(QHash<QString, int> pings) {
        return m_pool.updatePings(std::move(pings));
    }

    // The built-in subscription and the automatic updates.
    QCoro::Task<void> initBuiltInSubscription(std::function<void()> onDone = {});
    QCoro::Task<void> resumeUserAutoUpdate();
    void startAutoUpdateTimer(int intervalMs);
    void stopAutoUpdateTimer();
    bool isAutoUpdateTimerRunning() const;
    int autoUpdateTimerInterval() const; // 0 when none runs
    QCoro::Task<void> autoUpdateTick();
    // The stored interval as the timer uses it: none for off (absent, 0, negative or not an
    // integer), a tiny one raised to the minimum.
    std::optional<int> storedUpdateInterval() const;

Q_SIGNALS:
    // After each tick's updates and time write (tests follow the timer with it).
    void autoUpdateTickFinished();

private:
    struct Decoded;
    // store false: the nodes are answered, not written to the pool.
    QCoro::Task<SubscriptionUpdate> processContent(QString content, Subscription subscription, bool store);
    QCoro::Task<void> modifyRecords(std::function<bool(std::vector<Subscription>&)> change);
    std::vector<Subscription> readRecords();
    void writeRecords(const std::vector<Subscription>& list);
    void storeNow(const char* key);

    PreferencesStore& m_prefs;
    HttpService& m_http;
    CustomServerStore& m_importStore;
    const platform::Clock& m_clock;
    Settings m_settings;
    Timings m_timings;
    QPointer<QTimer> m_timer;
    bool m_tickRunning = false;
    std::optional<QString> m_unreadableRecords; // stored text the last read could not fully decode
    SubscriptionPool m_pool;
};

} // namespace tarnix
