#pragma once
// The one server list: every node a page shows, a test measures or a connection uses, whatever its
// source. It merges the Cloudflare nodes (stored here under "servers"), the user's own servers
// (the custom server store) and the subscription node pool, writes measured latencies back into
// the nodes and into the store each came from (one write per store after a 500 ms quiet period),
// and notifies with serversChanged after each change.
//
// Kinds are read from the node's fields: Cloudflare (id "cf_..."), user subscription
// (subscriptionId set and not the built-in one), built-in subscription ("public") and custom.
// Persistence decides by the id prefix alone.
//
// The Cloudflare generation: init awaits generateCloudflareNodes(), which makes up to five
// Cloudflare nodes when none is stored (server_provider_cloudflare.cpp); it draws from the latency
// engine's address settings. A callable given to setCloudflareGeneration() runs in its place (tests
// of the list that must not measure anything), as does a subclass's override. A generation works on
// this object directly: it reads cfNodes(), holds its completion in generationCompletion() (dispose
// fails it), adds its nodes with appendNodes(), then saveCfNodes() and notifyChanged().
#include "core/attempt.h"
#include "engine/completion.h"
#include "engine/server_list_source.h"
#include "latency/cloudflare_test_service.h"
#include "nodes/server_node.h"

#include <QHash>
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
class PreferencesStore;
class SubscriptionManager;

struct ServerProviderTimings {
    std::chrono::milliseconds pingFlushDelay{500};
};

class ServerProvider : public ServerListSource {
    Q_OBJECT
public:
    using Json = nlohmann::ordered_json;
    using Timings = ServerProviderTimings;
    using CloudflareGeneration = std::function<QCoro::Task<void>(ServerProvider& provider)>;

    static constexpr char kStorageKey[] = "servers";
    static constexpr char kBuiltInSubscriptionName[] = "内置订阅";
    static constexpr char kDisposedError[] = "Provider已销毁";

    // Over the program's shared stores.
    explicit ServerProvider(QObject* parent = nullptr);
    ServerProvider(PreferencesStore& preferences, CustomServerStore& customs,
                   SubscriptionManager& subscriptions, Timings timings = {}, QObject* parent = nullptr);
    ~ServerProvider() override;

    // Views; each a new list in list order.
    std::vector<ServerNode> servers() const override;
    std::vector<ServerNode> cfNodes() const;
    std::vector<ServerNode> subscriptionNodes() const;
    std::vector<ServerNode> publicNodes() const;
    std::vector<ServerNode> customNodes() const;
    std::vector<ServerNode> allSubscriptionNodes() const;
    std::optional<ServerNode> findServerById(const QString& id) const override;

    static bool isCloudflareKind(const ServerNode& node);
    static bool isSubscriptionKind(const ServerNode& node); // the user's subscriptions
    static bool isPublicKind(const ServerNode& node);       // the built-in subscription
    static bool isCustomKind(const ServerNode& node);

    // Once per run: Cloudflare and custom nodes loaded while the built-in subscription is refreshed
    // and the user's automatic update resumed; then the pool merged; then the Cloudflare
    // generation. A second caller joins; a later caller sees the same end, a failure included.
    QCoro::Task<void> init();
    bool isInitialized() const { return m_initialized; }

    void setPing(const QString& id, int latencyMs) override;
    void setWorkingThroughCore(const std::optional<QString>& id) override { m_workingThroughCore = id; }
    // The flush the timer runs; public for the benchmark.
    QCoro::Task<void> flushPendingPings();
    bool hasPendingPings() const { return !m_pending.isEmpty(); }

    QCoro::Task<void> saveCfNodes();
    QCoro::Task<void> addOrReplaceCfNode(ServerNode node);
    QCoro::Task<void> clearCfNodes();
    // A Cloudflare test replaces the Cloudflare nodes itself: while one is held here, the automatic
    // generation gives way and stores nothing. Holds are counted; each begin has its end.
    void beginCloudflareTest() { ++m_cloudflareTests; }
    void endCloudflareTest() { m_cloudflareTests = std::max(0, m_cloudflareTests - 1); }
    bool isCloudflareTestRunning() const { return m_cloudflareTests > 0; }
    QCoro::Task<void> deleteServer(QString id);
    QCoro::Task<void> clearCustomServers();
    QCoro::Task<void> reloadCustomNodes();
    QCoro::Task<void> reloadSubscriptionNodes();
    QCoro::Task<void> loadCfNodes();
    QCoro::Task<void> loadCustomNodes();
    QCoro::Task<void> loadSubscriptionNodes();

    // Holds serversChanged() back while it lives and sends one afterwards when the list changed
    // meanwhile: a reset that reloads several stores never shows its listeners a half-reloaded list.
    class NotificationHold {
    public:
        explicit NotificationHold(ServerProvider* list);
        ~NotificationHold();
        NotificationHold(const NotificationHold&) = delete;
        NotificationHold& operator=(const NotificationHold&) = delete;

    private:
        QPointer<ServerProvider> m_list;
    };

    // Ends the object: a pending flush is dropped, waiters of init and of the generation fail with
    // "Provider已销毁". The list stays as it is.
    void dispose();
    bool isDisposed() const { return m_disposed; }

    // The Cloudflare generation seam.
    void setCloudflareGeneration(CloudflareGeneration generation) { m_generation = std::move(generation); }
    // A second caller while one runs waits for it (and receives its error); the caller that ran it
    // returns normally. Nothing to do when any Cloudflare node exists.
    virtual QCoro::Task<void> generateCloudflareNodes();
    // "cf_" + milliseconds + "_" + a random number below 10000 + "_" + the address without dots.
    static QString makeCfNodeId(const QString& ip);
    // The node a measured and traced address becomes (named later, in the final order).
    static ServerNode nodeFromTrace(const LatencyResult& result, const TraceResult& trace, int port);
    std::optional<Completion>& generationCompletion() { return m_generationCompletion; }
    // Appends the nodes at the end of the list (no notification).
    void appendNodes(std::vector<ServerNode> nodes);
    void notifyChanged();

    // The node a custom record or a pool entry becomes; none (with the reason) for a record that
    // misses a required field or has one of the wrong type.
    static std::optional<ServerNode> nodeFromCustomRecord(Json record, QString* reason = nullptr);
    static std::optional<ServerNode> nodeFromPoolEntry(Json entry, QString* reason = nullptr);

Q_SIGNALS:
    // After each latency flush, also one that changed nothing (tests and benchmarks follow it).
    void pingFlushFinished();

private:
    enum class Origin { Cloudflare, Custom, Pool };
    QCoro::Task<void> runInit(Completion completion);
    QCoro::Task<void> initBuiltInSubscription();
    QCoro::Task<void> checkUserSubscriptionAutoUpdate();
    void schedulePingFlush();
    QCoro::Task<void> persistPings(QHash<QString, int> pings);
    QCoro::Task<void> persistCustomServerPings(QHash<QString, int> pings);
    QCoro::Task<void> persistSubscriptionNodePings(QHash<QString, int> pings);
    // Put by id: replaces the first node with this id in place, else appends.
    void putById(ServerNode node, Origin origin);
    void putAllById(std::vector<ServerNode> nodes, Origin origin);
    // Removes the nodes of this origin whose ids are not kept.
    void removeOrigin(Origin origin, const QSet<QString>& keep);
    void removeId(const QString& id);
    ServerNode* nodeById(const QString& id);
    std::vector<ServerNode> filtered(bool (*test)(const ServerNode&)) const;
    void throwIfDisposed() const;

    PreferencesStore& m_prefs;
    CustomServerStore& m_customs;
    SubscriptionManager& m_subscriptions;
    Timings m_timings;
    std::vector<ServerNode> m_nodes;
    QHash<QString, Origin> m_origins;
    // The latency last known to be in a node's store, per id: a flush writes only what differs.
    QHash<QString, int> m_storedPings;
    std::optional<Completion> m_generationCompletion;
    bool m_disposed = false;
    int m_notificationHolds = 0;
    bool m_heldNotification = false;
    QHash<QString, int> m_pending;
    QList<QString> m_pendingOrder;
    QPointer<QTimer> m_flushTimer;
    std::optional<Completion> m_initCompletion;
    bool m_initialized = false;
    CloudflareGeneration m_generation;
    int m_cloudflareTests = 0;
    std::optional<QString> m_workingThroughCore;
    Lifetime m_life; // last, so flows resumed while the rest goes see it ended
};

} // namespace tarnix
