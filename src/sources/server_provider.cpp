/*
 * Merges nodes from three stores, the Cloudflare list in the preferences, the custom servers and
 * the subscription pool, into one ordered list. m_origins remembers which store an id came from,
 * so reloading one kind replaces only its own nodes, and m_storedPings remembers the latency last
 * known to be stored. init runs the loaders and then generates the Cloudflare nodes; edits change
 * the list, write the matching store and announce the change. Measured latencies are gathered
 * first and flushed in batches. Flows that wait check on resuming that the object still exists
 * before they touch it.
 */
#include "sources/server_provider.h"

#include "core/error_text.h"
#include "core/json_fields.h"
#include "core/preferences_store.h"
#include "core/subscription_ids.h"
#include "core/tagged_log.h"
#include "nodes/custom_server_store.h"
#include "sources/subscription_manager.h"

#include <QSet>
#include <QTimer>
#include <QtConcurrent>
#include <algorithm>
#include <limits>
#include <qcoro/qcorofuture.h>
#include <stdexcept>

namespace tarnix {

namespace {

using Json = nlohmann::ordered_json;

const TaggedLog kLog(QStringLiteral("ServerProvider"));

QString q(const std::string& s) {
    return QString::fromStdString(s);
}

// Field readers for store records: none for an absent or null value, a throw for a wrong type.
struct BadField : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Separates "not there" from "there but wrong": the first gives none, the second throws, and the
// record mappers turn the throw into a reason for the log.
std::optional<QString> optText(const Json& object, const char* key) {
    const Json* v = jsonField(object, key);
    if (!v)
        return std::nullopt;
    if (!v->is_string())
        throw BadField(std::string("\"") + key + "\" is not a text");
    return q(v->get<std::string>());
}

QString requiredText(const Json& object, const char* key) {
    std::optional<QString> v = optText(object, key);
    if (!v)
        throw BadField(std::string("\"") + key + "\" is missing");
    return *v;
}

// A number with a fraction part such as 443.0 is refused, because JSON keeps it as a
// floating-point value. One that does not fit an int throws instead of being cut short.
std::optional<int> optInt(const Json& object, const char* key) {
    const Json* v = jsonField(object, key);
    if (!v)
        return std::nullopt;
    if (!v->is_number_integer())
        throw BadField(std::string("\"") + key + "\" is not an integer");
    const std::optional<int> i = jsonInt(*v);
    if (!i)
        throw BadField(std::string("\"") + key + "\" is out of range");
    return i;
}

// Moved out of the record: node configurations are the bulk of a record.
std::optional<Json> takeObject(Json& object, const char* key) {
    const auto it = object.find(key);
    if (it == object.end() || it->is_null())
        return std::nullopt;
    if (!it->is_object())
        throw BadField(std::string("\"") + key + "\" is not an object");
    // Leaves a moved-from value in the record, so callers must own the record and not read this
    // member again. Both mappers take theirs by value.
    return std::move(*it);
}

bool startsWith(const QString& id, const char* prefix) {
    return id.startsWith(QLatin1String(prefix));
}

} // namespace

// ---- construction ------------------------------------------------------------------------------

ServerProvider::ServerProvider(QObject* parent)
    : ServerProvider(PreferencesStore::instance(), CustomServerStore::instance(),
                     SubscriptionManager::instance(), {}, parent) {}

ServerProvider::ServerProvider(PreferencesStore& preferences, CustomServerStore& customs,
                               SubscriptionManager& subscriptions, Timings timings, QObject* parent)
    : ServerListSource(parent)
    , m_prefs(preferences)
    , m_customs(customs)
    , m_subscriptions(subscriptions)
    , m_timings(timings) {}

// Runs dispose for owners that did not; after an explicit call it does nothing.
ServerProvider::~ServerProvider() {
    dispose();
}

// ---- views -------------------------------------------------------------------------------------

bool ServerProvider::isCloudflareKind(const ServerNode& node) {
    // Goes by the id prefix and not by the recorded origin, so it also answers for nodes that are
    // not in the list.
    return startsWith(node.id, kCloudflareIdPrefix);
}

bool ServerProvider::isSubscriptionKind(const ServerNode& node) {
    return isUserSubscriptionNode(node);
}

bool ServerProvider::isPublicKind(const ServerNode& node) {
    return node.subscriptionId && *node.subscriptionId == QLatin1String(kBuiltInSubscriptionId);
}

// The isCustom flag alone is not enough: nodeFromPoolEntry sets it on pool nodes too, so those of
// the two subscription kinds are taken out here.
bool ServerProvider::isCustomKind(const ServerNode& node) {
    return node.isCustom && !isSubscriptionKind(node) && !isPublicKind(node);
}

// Returns copies in list order, so a caller may keep the result while the list changes. The test
// is a plain function pointer, which a lambda can serve as only when it captures nothing.
std::vector<ServerNode> ServerProvider::filtered(bool (*test)(const ServerNode&)) const {
    std::vector<ServerNode> out;
    for (const ServerNode& n : m_nodes)
        if (test(n))
            out.push_back(n);
    return out;
}

std::vector<ServerNode> ServerProvider::servers() const {
    return m_nodes;
}

std::vector<ServerNode> ServerProvider::cfNodes() const {
    return filtered(&isCloudflareKind);
}

std::vector<ServerNode> ServerProvider::subscriptionNodes() const {
    return filtered(&isSubscriptionKind);
}

std::vector<ServerNode> ServerProvider::publicNodes() const {
    return filtered(&isPublicKind);
}

std::vector<ServerNode> ServerProvider::customNodes() const {
    return filtered(&isCustomKind);
}

std::vector<ServerNode> ServerProvider::allSubscriptionNodes() const {
    // One pass with both tests keeps the list order and gives a node once even if it meets both.
    return filtered([](const ServerNode& n) { return isSubscriptionKind(n) || isPublicKind(n); });
}

std::optional<ServerNode> ServerProvider::findServerById(const QString& id) const {
    for (const ServerNode& n : m_nodes)
        if (n.id == id)
            return n;
    return std::nullopt;
}

// The pointer goes into m_nodes and is good only until the list grows or shrinks; do not keep it
// across a wait.
ServerNode* ServerProvider::nodeById(const QString& id) {
    for (ServerNode& n : m_nodes)
        if (n.id == id)
            return &n;
    return nullptr;
}

// ---- list edits --------------------------------------------------------------------------------

void ServerProvider::putById(ServerNode node, Origin origin) {
    // Recorded while node still has its id; the moves below empty it.
    m_origins.insert(node.id, origin);
    // A known id is replaced in place, so an updated node keeps its position in the list.
    if (ServerNode* existing = nodeById(node.id)) {
        *existing = std::move(node);
        return;
    }
    m_nodes.push_back(std::move(node));
}

void ServerProvider::putAllById(std::vector<ServerNode> nodes, Origin origin) {
    // One index for the whole batch: a reload of a thousand nodes stays linear.
    QHash<QString, std::size_t> index;
    index.reserve(qsizetype(m_nodes.size()));
    // Runs from the back so that an earlier position overwrites a later one: for an id at 3 and 0,
    // 3 is inserted first and then replaced by 0.
    for (std::size_t i = m_nodes.size(); i-- > 0;)
        index.insert(m_nodes[i].id, i); // the first node of an id wins
    for (ServerNode& n : nodes) {
        // These nodes come straight from a store, so their latency is the stored one. It is noted
        // before the move takes the id away.
        m_storedPings.insert(n.id, n.ping);
        m_origins.insert(n.id, origin);
        const auto at = index.constFind(n.id);
        if (at != index.cend()) {
            m_nodes[at.value()] = std::move(n);
            continue;
        }
        // Appended nodes enter the index as well, so a second node with the same id in the batch
        // replaces the first instead of being listed twice.
        index.insert(n.id, m_nodes.size());
        m_nodes.push_back(std::move(n));
    }
}

// Drops the nodes of one origin except those in keep. The loaders pass the ids they are about to
// put back, so surviving nodes hold their place and are overwritten there. An id without a
// recorded origin counts as custom.
void ServerProvider::removeOrigin(Origin origin, const QSet<QString>& keep) {
    std::erase_if(m_nodes, [&](const ServerNode& n) {
        if (keep.contains(n.id) || m_origins.value(n.id, Origin::Custom) != origin)
            return false;
        m_origins.remove(n.id);
        m_storedPings.remove(n.id);
        return true;
    });
}

// The id must not be a reference into a listed node: erasing shifts the nodes, and the two
// removals below would then read another id or a dead one.
void ServerProvider::removeId(const QString& id) {
    std::erase_if(m_nodes, [&](const ServerNode& n) { return n.id == id; });
    m_origins.remove(id);
    m_storedPings.remove(id);
}

// Unlike putById this does not look for equal ids, so the caller must bring new ones; with a
// duplicate, the look-ups would find only the first.
void ServerProvider::appendNodes(std::vector<ServerNode> nodes) {
    for (ServerNode& n : nodes) {
        m_origins.insert(n.id, Origin::Cloudflare);
        m_nodes.push_back(std::move(n));
    }
}

// While a hold is active the change is only noted, and the last hold to end sends one signal for
// all of them.
void ServerProvider::notifyChanged() {
    if (m_notificationHolds > 0) {
        m_heldNotification = true;
        return;
    }
    if (!m_disposed)
        Q_EMIT serversChanged();
}

ServerProvider::NotificationHold::NotificationHold(ServerProvider* list)
    : m_list(list) {
    if (m_list)
        ++m_list->m_notificationHolds;
}

// Holds nest: with two active, the inner one brings the count from 2 to 1 and stays silent, and
// the outer one reaches 0 and passes on a noted change. The flag is cleared before the signal, so
// a listener starts from a fresh state.
ServerProvider::NotificationHold::~NotificationHold() {
    if (!m_list || --m_list->m_notificationHolds > 0)
        return;
    if (std::exchange(m_list->m_heldNotification, false))
        m_list->notifyChanged();
}

// Used at the start of a flow that reports failure by exception; the loaders test m_disposed and
// return quietly instead.
void ServerProvider::throwIfDisposed() const {
    if (m_disposed)
        throw std::runtime_error(kDisposedError);
}

// ---- record mapping ----------------------------------------------------------------------------

std::optional<ServerNode> ServerProvider::nodeFromCustomRecord(Json record, QString* reason) {
    // The field readers throw on the first bad field, and the handler below turns that into an
    // empty result with a reason, so the caller can skip one record and go on.
    try {
        if (!record.is_object())
            throw BadField("the record is not an object");
        ServerNode node;
        node.id = requiredText(record, "id");
        node.name = requiredText(record, "name");
        node.ip = requiredText(record, "ip");
        const std::optional<int> port = optInt(record, "port");
        // A custom server needs its own port; nodeFromPoolEntry falls back to 443 instead.
        if (!port)
            throw BadField("\"port\" is missing");
        node.port = *port;
        // A server that was never measured starts out as failed, not as one with latency 0, which
        // would look like the fastest.
        node.ping = optInt(record, "ping").value_or(kFailedPing);
        node.protocol = optText(record, "protocol");
        node.shareLink = optText(record, "shareLink");
        // Leaving the time out is allowed, but a text that cannot be read as a time rejects the
        // whole record.
        if (const std::optional<QString> added = optText(record, "addedTime")) {
            node.addedTime = NodeTimestamp::fromIsoText(*added);
            if (!node.addedTime)
                throw BadField("\"addedTime\" is not an ISO-8601 time");
        }
        // Moves the configuration out of the record, which this method owns because it was passed
        // by value.
        node.v2rayConfig = takeObject(record, "v2rayConfig");
        node.location = QStringLiteral("CUSTOM");
        node.isCustom = true;
        return node;
    } catch (const std::exception& e) {
        if (reason)
            *reason = errorText(e);
        return std::nullopt;
    }
}

// More lenient than the custom records: only id and name must be there, and the other fields have
// defaults or stay empty. A field of the wrong type still rejects the entry.
std::optional<ServerNode> ServerProvider::nodeFromPoolEntry(Json entry, QString* reason) {
    try {
        if (!entry.is_object())
            throw BadField("the entry is not an object");
        ServerNode node;
        node.id = requiredText(entry, "id");
        node.name = requiredText(entry, "name");
        node.location = optText(entry, "location").value_or(QString());
        // The host may stand under either name; "ip" wins and "address" is read only when it is
        // absent or null.
        std::optional<QString> ip = optText(entry, "ip");
        if (!ip)
            ip = optText(entry, "address");
        node.ip = ip.value_or(QStringLiteral("0.0.0.0"));
        node.port = optInt(entry, "port").value_or(443);
        node.ping = optInt(entry, "ping").value_or(kFailedPing);
        node.protocol = optText(entry, "protocol");
        node.shareLink = optText(entry, "shareLink");
        node.v2rayConfig = takeObject(entry, "v2rayConfig");
        node.subscriptionId = optText(entry, "subscriptionId");
        // Either mark is enough: the subscription id itself or the isBuiltIn flag.
        const bool builtIn =
            (node.subscriptionId && *node.subscriptionId == QLatin1String(kBuiltInSubscriptionId)) ||
            jsonFlagOr(entry, "isBuiltIn");
        if (builtIn) {
            // An entry flagged built-in but without the id still belongs to the built-in
            // subscription; without the id it would pass for a user-added server.
            node.subscriptionId = QString::fromLatin1(kBuiltInSubscriptionId);
            node.subscriptionName = QString::fromUtf8(kBuiltInSubscriptionName);
        }
        node.isCustom = true;
        return node;
    } catch (const std::exception& e) {
        if (reason)
            *reason = errorText(e);
        return std::nullopt;
    }
}

// ---- init --------------------------------------------------------------------------------------

QCoro::Task<void> ServerProvider::init() {
    // Looked at before m_initialized: runInit leaves its completion in place, so callers during
    // and after the run get the outcome of that one run instead of starting another.
    if (m_initCompletion) {
        const Completion running = *m_initCompletion;
        co_await running.wait();
        co_return;
    }
    if (m_initialized)
        co_return;
    Completion completion;
    // Must be stored before runInit is called. The task starts running at the call, and anyone who
    // enters init from inside it has to find the completion.
    m_initCompletion = completion;
    auto running = runInit(completion);
    co_await running;
}

QCoro::Task<void> ServerProvider::runInit(Completion completion) {
    // Tells after each wait whether the object is still there, since a member such as m_disposed
    // cannot be read once it is gone.
    QPointer<ServerProvider> self(this);
    try {
        throwIfDisposed();
        // Together: each touches only its own kind of node.
        auto cf = loadCfNodes();
        auto customs = loadCustomNodes();
        auto builtIn = initBuiltInSubscription();
        auto autoUpdate = checkUserSubscriptionAutoUpdate();
        // All four tasks have been running since they were created, because QCoro starts a task at
        // the call. These waits only collect them, so their order does not slow anything down.
        co_await cf;
        co_await customs;
        co_await builtIn;
        co_await autoUpdate;
        if (!self || m_disposed)
            throw std::runtime_error(kDisposedError);
        // Starts after the built-in subscription and the update check have ended, so it reads the
        // pool as they left it.
        auto subscriptions = loadSubscriptionNodes();
        co_await subscriptions;
        if (!self || m_disposed)
            throw std::runtime_error(kDisposedError);
        // Comes last, when the stored nodes of all kinds are already in the list.
        auto generating = generateCloudflareNodes();
        co_await generating;
        if (!self || m_disposed)
            throw std::runtime_error(kDisposedError);
        m_initialized = true;
        kLog.info(QStringLiteral("ServerProvider初始化完成，总节点数：") + QString::number(m_nodes.size()));
        completion.complete();
    } catch (const std::exception& e) {
        if (self) {
            kLog.error(QStringLiteral("ServerProvider初始化失败"), errorText(e));
            // A failed run counts as finished too; the failure itself is kept in the completion.
            // Without the object only the local completion is used.
            m_initialized = true;
        }
        completion.fail(std::current_exception());
    }
    // Waiting on its own completion gives the first caller of init the same outcome as those who
    // joined.
    co_await completion.wait();
}

// Failures end in the log, so an unreachable subscription does not keep init from loading the
// stored nodes.
QCoro::Task<void> ServerProvider::initBuiltInSubscription() {
    try {
        auto running = m_subscriptions.initBuiltInSubscription();
        co_await running;
    } catch (const std::exception& e) {
        kLog.error(QStringLiteral("初始化内置订阅失败"), errorText(e));
    }
}

QCoro::Task<void> ServerProvider::checkUserSubscriptionAutoUpdate() {
    try {
        auto running = m_subscriptions.resumeUserAutoUpdate();
        co_await running;
    } catch (const std::exception& e) {
        kLog.error(QStringLiteral("用户订阅自动更新检查失败"), errorText(e));
    }
}

// ---- loaders -----------------------------------------------------------------------------------

QCoro::Task<void> ServerProvider::loadCfNodes() {
    QPointer<ServerProvider> self(this);
    try {
        // No stored text leaves the list as it is, which differs from a stored empty list: that
        // one removes the Cloudflare nodes.
        const std::optional<QString> text = m_prefs.getString(QString::fromLatin1(kStorageKey));
        if (!text)
            co_return;
        auto decoding = decodeServerNodeListAsync(*text);
        std::vector<ServerNode> decoded = co_await decoding;
        // Decoding is waited for, and the object can be destroyed or disposed of in the meantime.
        if (!self || m_disposed)
            co_return;
        // Gathered before the nodes are moved away; the set tells removeOrigin what to keep and
        // gives the count for the log.
        QSet<QString> ids;
        for (const ServerNode& n : decoded)
            ids.insert(n.id);
        removeOrigin(Origin::Cloudflare, ids);
        putAllById(std::move(decoded), Origin::Cloudflare);
        kLog.info(QStringLiteral("加载CF节点：") + QString::number(ids.size()) + QStringLiteral("个"));
        notifyChanged();
    } catch (const std::exception& e) {
        kLog.error(QStringLiteral("加载CF节点失败"), errorText(e));
    }
}

QCoro::Task<void> ServerProvider::loadCustomNodes() {
    QPointer<ServerProvider> self(this);
    try {
        // The store is read before the list is touched, so an exception here leaves the shown
        // servers unchanged.
        auto loading = m_customs.loadCustomServers();
        std::vector<Json> records = co_await loading;
        if (!self || m_disposed)
            co_return;
        std::vector<ServerNode> nodes;
        for (Json& record : records) {
            QString reason;
            std::optional<ServerNode> node = nodeFromCustomRecord(std::move(record), &reason);
            if (!node) {
                // One bad record must not hide the servers stored after it.
                kLog.warn(QStringLiteral("跳过无效的自定义服务器记录: ") + reason);
                continue;
            }
            nodes.push_back(std::move(*node));
        }
        QSet<QString> ids;
        for (const ServerNode& n : nodes)
            ids.insert(n.id);
        // Removal and replacement follow each other without a wait between them, so nobody sees
        // the list with its custom servers missing.
        removeOrigin(Origin::Custom, ids);
        putAllById(std::move(nodes), Origin::Custom);
        if (!ids.isEmpty())
            kLog.info(QStringLiteral("加载自定义节点：") + QString::number(ids.size()) +
                      QStringLiteral("个"));
        notifyChanged();
    } catch (const std::exception& e) {
        kLog.error(QStringLiteral("加载自定义节点失败"), errorText(e));
    }
}

QCoro::Task<void> ServerProvider::loadSubscriptionNodes() {
    QPointer<ServerProvider> self(this);
    try {
        auto reading = m_subscriptions.getAllSubscriptionNodes();
        std::vector<Json> pool = co_await reading;
        if (!self || m_disposed)
            co_return;
        // Takes the id of each pool entry that has one, including those skipped further down. An
        // entry without a share link therefore protects the node already listed under its id,
        // while nodes whose id has left the pool are dropped.
        QSet<QString> ids;
        for (const Json& entry : pool)
            if (entry.is_object() && entry.contains("id") && entry.at("id").is_string())
                ids.insert(q(entry.at("id").get<std::string>()));
        removeOrigin(Origin::Pool, ids);
        std::vector<ServerNode> nodes;
        for (Json& entry : pool) {
            if (!entry.is_object() || !jsonField(entry, "shareLink") || !jsonField(entry, "v2rayConfig"))
                continue; // a node already listed under this id stays as it is
            QString reason;
            std::optional<ServerNode> node = nodeFromPoolEntry(std::move(entry), &reason);
            if (!node) {
                kLog.warn(QStringLiteral("跳过无效的订阅节点: ") + reason);
                continue;
            }
            nodes.push_back(std::move(*node));
        }
        putAllById(std::move(nodes), Origin::Pool);
        // Counts the subscription nodes in the whole list, which can be more than this call put
        // in, since skipped entries keep their earlier nodes.
        kLog.info(QStringLiteral("加载订阅节点：") + QString::number(allSubscriptionNodes().size()) +
                  QStringLiteral("个"));
        notifyChanged();
    } catch (const std::exception& e) {
        kLog.error(QStringLiteral("加载订阅节点失败"), errorText(e));
    }
}

QCoro::Task<void> ServerProvider::reloadCustomNodes() {
    auto loading = loadCustomNodes();
    co_await loading;
}

QCoro::Task<void> ServerProvider::reloadSubscriptionNodes() {
    auto loading = loadSubscriptionNodes();
    co_await loading;
}

// ---- Cloudflare nodes --------------------------------------------------------------------------

QCoro::Task<void> ServerProvider::saveCfNodes() {
    QPointer<ServerProvider> self(this);
    try {
        // The list is taken inside the turn, so a later save never writes an older list.
        auto step = [this, self]() -> QCoro::Task<void> {
            if (!self)
                co_return;
            // Selected by the id prefix, so this decides what is written, whatever origin is
            // recorded for a node.
            std::vector<ServerNode> nodes = cfNodes();
            // The latencies are noted with the list they belong to. A measurement that arrives
            // during encoding changes m_nodes but not this copy, so m_storedPings later matches
            // what was written.
            std::vector<std::pair<QString, int>> pings;
            for (const ServerNode& n : nodes)
                pings.emplace_back(n.id, n.ping);
            // Encoding runs on a worker thread with a list of its own, so it shares nothing with
            // m_nodes, which may change in the meantime.
            auto encoding =
                QtConcurrent::run([list = std::move(nodes)] { return encodeServerNodeList(list); });
            const QString text = co_await encoding;
            if (!self)
                co_return;
            if (!m_prefs.setString(QString::fromLatin1(kStorageKey), text))
                throw std::runtime_error("the preferences file could not be written");
            // Reached only after a successful write. If it failed, the old values stay and
            // flushPendingPings still sees the difference.
            for (const auto& [id, ping] : pings)
                m_storedPings.insert(id, ping);
        };
        // The step is a named variable because the coroutine reads its captures from the lambda
        // object; this frame keeps that object until the turn has ended.
        auto queued = m_prefs.serialized(QString::fromLatin1(kStorageKey), step);
        co_await queued;
    } catch (const std::exception& e) {
        kLog.error(QStringLiteral("保存CF节点失败"), errorText(e));
    }
}

QCoro::Task<void> ServerProvider::addOrReplaceCfNode(ServerNode node) {
    QPointer<ServerProvider> self(this);
    // The list changes at once and the signal follows the save, so listeners that read the store
    // find the new node there if writing worked. A failed save is logged and still announced.
    putById(std::move(node), Origin::Cloudflare);
    auto saving = saveCfNodes();
    co_await saving;
    if (self)
        notifyChanged();
}

QCoro::Task<void> ServerProvider::clearCfNodes() {
    QPointer<ServerProvider> self(this);
    // The first pass goes by recorded origin and clears the side tables; the second goes by the id
    // prefix and catches Cloudflare ids recorded under another origin. The save that follows then
    // writes an empty list.
    removeOrigin(Origin::Cloudflare, {});
    std::erase_if(m_nodes, &isCloudflareKind);
    auto saving = saveCfNodes();
    co_await saving;
    if (self)
        notifyChanged();
}

// ---- deletion ----------------------------------------------------------------------------------

QCoro::Task<void> ServerProvider::deleteServer(QString id) {
    // The id prefix decides which store is asked to forget the node. The id is held by value, so
    // it outlives the node it came from.
    QPointer<ServerProvider> self(this);
    if (startsWith(id, kCustomIdPrefix)) {
        auto deleting = m_customs.deleteCustomServer(id);
        co_await deleting;
        if (!self)
            co_return;
        // The store is changed first and the list is then read back from it, so a server the store
        // still holds stays visible. The reload sends the signal itself.
        auto loading = loadCustomNodes();
        co_await loading;
        co_return;
    }
    if (startsWith(id, kSubscriptionIdPrefix)) {
        // Here the node leaves the list first and the pool follows; the signal waits until the
        // pool is done.
        removeId(id);
        auto deleting = m_subscriptions.deleteSubscriptionNode(id);
        co_await deleting;
        if (self)
            notifyChanged();
        co_return;
    }
    // Other ids are taken as part of the Cloudflare list, which is written again without the node.
    removeId(id);
    auto saving = saveCfNodes();
    co_await saving;
    if (self)
        notifyChanged();
}

QCoro::Task<void> ServerProvider::clearCustomServers() {
    QPointer<ServerProvider> self(this);
    auto clearing = m_customs.clearCustomServers();
    const bool cleared = co_await clearing;
    if (!self)
        co_return;
    if (!cleared) {
        // The store still holds them: the list keeps showing what is stored.
        kLog.error(QStringLiteral("清空自定义服务器失败"));
        co_return;
    }
    // Removes by origin, so subscription nodes stay although they carry the isCustom flag as well.
    removeOrigin(Origin::Custom, {});
    notifyChanged();
}

// ---- latencies ---------------------------------------------------------------------------------

void ServerProvider::setPing(const QString& id, int latencyMs) {
    // Also keeps a late result from creating the timer again after dispose has deleted it.
    if (m_disposed)
        return;
    if (latencyMs >= kFailedPing && m_workingThroughCore == id) {
        // The connection carries traffic through this node right now: a direct probe that failed
        // says something about the probe, not the node.
        kLog.info(QStringLiteral("节点正通过核心连接使用，不记为失败: ") + id);
        return;
    }
    // An id keeps the place of its first result but takes the newest value: A 80, B 50, A 70
    // flushes A with 70 and then B with 50.
    if (!m_pending.contains(id))
        m_pendingOrder.append(id);
    m_pending.insert(id, latencyMs);
    schedulePingFlush();
}

void ServerProvider::schedulePingFlush() {
    if (!m_flushTimer) {
        m_flushTimer = new QTimer(this);
        m_flushTimer->setSingleShot(true);
        // The returned task is dropped on purpose of the connection: a QCoro task runs on without
        // its handle, and the flush watches the object's lifetime itself.
        connect(m_flushTimer, &QTimer::timeout, this, [this] { flushPendingPings(); });
    }
    // Starting a running timer sets it back, so a burst of results leads to one flush once they
    // pause for the whole delay.
    m_flushTimer->start(m_timings.pingFlushDelay);
}

QCoro::Task<void> ServerProvider::flushPendingPings() {
    QPointer<ServerProvider> self(this);
    // Even with nothing to do the end is signalled, so whoever follows the flush is not left
    // waiting.
    if (m_disposed || m_pending.isEmpty()) {
        if (!m_disposed)
            Q_EMIT pingFlushFinished();
        co_return;
    }
    // Copied and cleared before the first wait: results that arrive meanwhile start a new cycle.
    const QHash<QString, int> copy = std::exchange(m_pending, {});
    const QList<QString> order = std::exchange(m_pendingOrder, {});
    // Holds pointers into m_nodes, which is correct only because nothing below waits or resizes
    // the list before their last use. A co_await inside the loop would break that.
    QHash<QString, ServerNode*> byId;
    byId.reserve(qsizetype(m_nodes.size()));
    for (auto it = m_nodes.rbegin(); it != m_nodes.rend(); ++it)
        byId.insert(it->id, &*it); // the first node of an id wins
    bool changed = false;
    for (const QString& id : order) {
        const int value = copy.value(id);
        ServerNode* node = byId.value(id, nullptr);
        // The node may have been deleted since it was measured; its result then changes nothing in
        // the list.
        if (!node)
            continue;
        // Compared with the stored value too: a caller may have written the new value into the
        // list's node already, and it must still reach the store and the listeners.
        const auto stored = m_storedPings.constFind(id);
        if (node->ping != value || stored == m_storedPings.cend() || stored.value() != value) {
            node->ping = value;
            changed = true;
        }
    }
    if (changed) {
        // Hands over the whole batch, not just the values that differ; the stores are brought up
        // to date before listeners hear of the change.
        auto persisting = persistPings(copy);
        co_await persisting;
        if (!self)
            co_return;
        notifyChanged();
    }
    if (!m_disposed)
        Q_EMIT pingFlushFinished();
}

// Sorts the results by id prefix and starts one write for each store concerned. The values of
// other ids are not passed on, because saveCfNodes writes the list nodes, where the flush has
// already put them.
QCoro::Task<void> ServerProvider::persistPings(QHash<QString, int> pings) {
    QHash<QString, int> customs;
    QHash<QString, int> subscriptions;
    bool others = false;
    for (auto it = pings.cbegin(); it != pings.cend(); ++it) {
        if (startsWith(it.key(), kCustomIdPrefix))
            customs.insert(it.key(), it.value());
        else if (startsWith(it.key(), kSubscriptionIdPrefix))
            subscriptions.insert(it.key(), it.value());
        else
            others = true;
    }
    // Together: each goes to a store of its own.
    std::optional<QCoro::Task<void>> a;
    // Empty unless its store has something to write; filling it starts the task, so the writes
    // overlap.
    std::optional<QCoro::Task<void>> b;
    std::optional<QCoro::Task<void>> c;
    if (!customs.isEmpty())
        a.emplace(persistCustomServerPings(customs));
    if (!subscriptions.isEmpty())
        b.emplace(persistSubscriptionNodePings(subscriptions));
    if (others)
        c.emplace(saveCfNodes());
    // Each task is waited for after all have been started; waiting right after each start would
    // run them one after another.
    if (a)
        co_await std::move(*a);
    if (b)
        co_await std::move(*b);
    if (c)
        co_await std::move(*c);
}

QCoro::Task<void> ServerProvider::persistCustomServerPings(QHash<QString, int> pings) {
    QPointer<ServerProvider> self(this);
    try {
        auto updating = m_customs.modifyList([&pings](std::vector<Json>& records) -> QCoro::Task<bool> {
            // Becomes true only when a record really changes, so a batch of equal values answers
            // that nothing needs writing.
            bool write = false;
            for (Json& record : records) {
                if (!record.is_object() || !record.contains("id") || !record.at("id").is_string())
                    continue;
                const auto it = pings.constFind(q(record.at("id").get<std::string>()));
                if (it == pings.cend())
                    continue;
                const Json* ping = jsonField(record, "ping");
                // Compared as 64-bit, so a huge stored number is not cut down to one that happens
                // to match. A missing or non-integer value fails the test and is replaced.
                if (ping && ping->is_number_integer() && ping->get<std::int64_t>() == it.value())
                    continue;
                record["ping"] = it.value();
                write = true;
            }
            co_return write;
        });
        co_await updating;
        if (!self)
            co_return;
        // Noted only after the store has finished without an exception, so after a failure the
        // next equal result still counts as a change.
        for (auto it = pings.cbegin(); it != pings.cend(); ++it)
            m_storedPings.insert(it.key(), it.value());
        kLog.info(QStringLiteral("批量持久化自定义服务器ping：") + QString::number(pings.size()) +
                  QStringLiteral("个"));
    } catch (const std::exception& e) {
        kLog.error(QStringLiteral("批量更新自定义服务器ping失败"), errorText(e));
    }
}

QCoro::Task<void> ServerProvider::persistSubscriptionNodePings(QHash<QString, int> pings) {
    QPointer<ServerProvider> self(this);
    try {
        // The pool does its own matching by id; here only the outcome is noted, in the same way as
        // for the custom servers.
        auto updating = m_subscriptions.updateNodePings(pings);
        co_await updating;
        if (!self)
            co_return;
        for (auto it = pings.cbegin(); it != pings.cend(); ++it)
            m_storedPings.insert(it.key(), it.value());
    } catch (const std::exception& e) {
        kLog.error(QStringLiteral("批量更新订阅节点ping失败"), errorText(e));
    }
}

// ---- dispose -----------------------------------------------------------------------------------

void ServerProvider::dispose() {
    if (m_disposed)
        return;
    // Set before anything is torn down: waiters released by the failures below may call back and
    // must find the object disposed of.
    m_disposed = true;
    if (m_flushTimer) {
        m_flushTimer->stop();
        // Without the timer no further flush can start, and the results still waiting are thrown
        // away with it.
        delete m_flushTimer;
    }
    m_pending.clear();
    m_pendingOrder.clear();
    const QString error = QString::fromUtf8(kDisposedError);
    // A run that has already ended keeps its outcome; only one still open is failed, so its
    // waiters do not hang.
    if (m_initCompletion && !m_initCompletion->isCompleted())
        m_initCompletion->fail(error);
    if (m_generationCompletion && !m_generationCompletion->isCompleted())
        m_generationCompletion->fail(error);
}

} // namespace tarnix
