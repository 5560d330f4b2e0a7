/*
 * Keeps the shared node list as JSON text in one preferences value. Changes go through modify(),
 * which queues a step on the key: the step reads the list, lets a callback edit it in memory and
 * writes it back only when the callback returns true. read() also remembers in m_unreadable any
 * text it could not fully decode, and textForWrite() has that text backed up before new text
 * replaces it, so the read must come before the write within the same step. Lookups go through
 * allNodes(), which turns an exception into an empty list.
 */
#include "sources/subscription_pool.h"

#include "core/error_text.h"
#include "core/json_fields.h"
#include "core/preferences_store.h"
#include "core/tagged_log.h"
#include "platform/clock.h"

#include <QtConcurrent>
#include <algorithm>
#include <qcoro/qcorofuture.h>
#include <stdexcept>

namespace tarnix {

namespace {

using Json = nlohmann::ordered_json;

// The pool is the subscription manager's: its lines are the manager's.
const TaggedLog kLog(QStringLiteral("SubscriptionManager"));

constexpr char kOwnerGone[] = "the subscription manager is gone";

// A stored node list read element by element: one bad element is skipped, not the whole list.
struct PoolDecoding {
    std::vector<Json> items;
    int skipped = 0;
    bool unreadable = false; // not a JSON list at all
    QString reason;
};

// Touches no member, so it can run on a worker thread, and reports a failure in the result instead
// of throwing. The text [{"id":"a"}, 5] gives one item and skipped = 1, while {} gives unreadable
// = true.
PoolDecoding decodePool(const QString& text) {
    PoolDecoding out;
    try {
        const Json parsed = Json::parse(text.toStdString());
        if (!parsed.is_array())
            throw std::invalid_argument(std::string("expected a JSON list, got ") + parsed.type_name());
        for (const Json& item : parsed) {
            if (item.is_object())
                out.items.push_back(item);
            else
                ++out.skipped;
        }
    } catch (const std::exception& e) {
        out.items.clear();
        out.unreadable = true;
        out.reason = errorText(e);
    }
    return out;
}

} // namespace

void backUpUnreadableValue(PreferencesStore& preferences, const platform::Clock& clock, const QString& key,
                           std::optional<QString>& unreadable) {
    if (!unreadable)
        return;
    // The value has changed since the read, so the remembered text is no longer what the coming
    // write would replace.
    if (preferences.getString(key) != unreadable) {
        unreadable.reset();
        return;
    }
    const QString backupKey =
        key + QString::fromLatin1(kUnreadableBackupSuffix) + QString::number(clock.nowMs());
    // The throw comes before the reset, so the text stays remembered and the caller never reaches
    // its own write.
    if (!preferences.setString(backupKey, *unreadable))
        throw std::runtime_error("could not back up the unreadable value of " + key.toStdString() +
                                 "; nothing written");
    kLog.warn(QStringLiteral("无法完整读取的数据已备份到 ") + backupKey);
    unreadable.reset();
}

SubscriptionPool::SubscriptionPool(PreferencesStore& preferences, const platform::Clock& clock)
    : m_prefs(preferences)
    , m_clock(clock) {}

QCoro::Task<std::vector<Json>> SubscriptionPool::read() {
    // Taken before the first suspension and kept in the coroutine frame, so it can be tested after
    // a wait without touching a member.
    const Attempt alive = m_life.token();
    const std::optional<QString> text = m_prefs.getString(storeKey());
    if (!text || text->trimmed().isEmpty()) {
        // A missing or blank value counts as an empty pool, with nothing to back up.
        m_unreadable.reset();
        co_return std::vector<Json>{};
    }
    // The worker gets its own copy of the text and does not depend on this object while it
    // decodes.
    auto decoding = QtConcurrent::run([t = *text] { return decodePool(t); });
    PoolDecoding decoded = co_await decoding;
    if (!alive)
        throw std::runtime_error(kOwnerGone);
    if (decoded.unreadable) {
        kLog.error(QStringLiteral("读取订阅节点失败"), decoded.reason);
        m_unreadable = *text;
    } else if (decoded.skipped > 0) {
        kLog.warn(QStringLiteral("跳过 ") + QString::number(decoded.skipped) +
                  QStringLiteral(" 个无法读取的订阅节点"));
        // The skipped elements are not in items, so the next write would lose them. The whole
        // original text is remembered, not just the bad parts.
        m_unreadable = *text;
    } else {
        m_unreadable.reset();
    }
    co_return std::move(decoded.items);
}

QString SubscriptionPool::textForWrite(const std::vector<Json>& pool) {
    backUpUnreadableValue(m_prefs, m_clock, storeKey(), m_unreadable);
    return QString::fromStdString(Json(pool).dump());
}

QCoro::Task<void> SubscriptionPool::modify(std::function<bool(std::vector<Json>&)> change, bool whole) {
    const Attempt alive = m_life.token();
    // A lambda coroutine reads its captures from the closure object, so step is a named local that
    // stays in this frame until the queued work ends. The same holds for change, which step
    // captures by reference.
    auto step = [this, alive, &change, whole]() -> QCoro::Task<void> {
        // The step may have waited in the queue behind other writes, so the owner is checked again
        // before a member is used.
        if (!alive)
            throw std::runtime_error(kOwnerGone);
        auto reading = read();
        std::vector<Json> pool = co_await reading;
        if (!alive)
            throw std::runtime_error(kOwnerGone);
        // The cut becomes permanent once change returns true: of 130 stored nodes the callback
        // sees 100, and the write drops the other 30. Callers that must reach or keep those pass
        // whole.
        if (!whole && pool.size() > std::size_t(kLimit))
            pool.resize(kLimit);
        // Thanks to the short circuit, textForWrite() and its backup run only when change asks for
        // a write.
        if (change(pool) && !m_prefs.setString(storeKey(), textForWrite(pool)))
            throw std::runtime_error("could not write the subscription node pool");
    };
    auto queued = m_prefs.serialized(storeKey(), step);
    co_await queued;
}

QCoro::Task<std::vector<Json>> SubscriptionPool::allNodes(bool log) {
    try {
        auto reading = read();
        std::vector<Json> pool = co_await reading;
        if (pool.size() > std::size_t(kLimit))
            pool.resize(kLimit);
        if (log)
            kLog.info(QStringLiteral("系统内置订阅和用户订阅共获取到 ") + QString::number(pool.size()) +
                      QStringLiteral(" 个订阅节点"));
        co_return pool;
    } catch (const std::exception& e) {
        kLog.error(QStringLiteral("读取订阅节点失败"), errorText(e));
        co_return std::vector<Json>{};
    }
}

QCoro::Task<std::vector<Json>> SubscriptionPool::nodesOf(QString subscriptionId) {
    auto reading = allNodes(false);
    std::vector<Json> pool = co_await reading;
    // Filters the list already cut by allNodes(), so a matching node past the first kLimit is not
    // returned.
    std::erase_if(pool, [&](const Json& n) { return jsonTextOr(n, "subscriptionId") != subscriptionId; });
    co_return pool;
}

QCoro::Task<int> SubscriptionPool::store(std::vector<Json> nodes, QString subscriptionId,
                                         std::size_t offered) {
    int stored = 0;
    try {
        // The callback moves nodes away, so it is good for one call only. It returns true even for
        // empty nodes, which still removes the subscription's old ones.
        auto saving = modify([&](std::vector<Json>& pool) {
            stored = replaceNodes(
                pool, [&](const QString& owner) { return owner == subscriptionId; }, std::move(nodes),
                offered);
            return true;
        });
        co_await saving;
    } catch (const std::exception& e) {
        kLog.error(QStringLiteral("保存订阅节点失败"), errorText(e));
        // Rethrown so that the caller can tell a failed write from a successful one that kept 0
        // nodes.
        throw;
    }
    co_return stored;
}

int SubscriptionPool::replaceNodes(std::vector<Json>& pool, const std::function<bool(const QString&)>& drop,
                                   std::vector<Json> nodes, std::size_t offered) {
    // Dropping comes first so that the old nodes free their room. With 90 nodes, 30 of them
    // dropped, room is 40; of 50 new nodes 40 are taken and the pool ends at 100.
    std::erase_if(pool, [&](const Json& n) { return drop(jsonTextOr(n, "subscriptionId")); });
    // The sizes are unsigned: without the guard, a pool of 130 would wrap to a huge room instead
    // of 0.
    const std::size_t room = pool.size() >= std::size_t(kLimit) ? 0 : std::size_t(kLimit) - pool.size();
    if (offered > room)
        kLog.warn(QStringLiteral("节点数量超过上限，截取前 ") + QString::number(kLimit) +
                  QStringLiteral(" 个"));
    const std::size_t take = std::min(room, nodes.size());
    for (std::size_t i = 0; i < take; ++i)
        pool.push_back(std::move(nodes[i]));
    return int(take);
}

QCoro::Task<bool> SubscriptionPool::deleteNode(QString nodeId) {
    bool removed = false;
    try {
        auto deleting = modify(
            [&](std::vector<Json>& pool) {
                const auto before = pool.size();
                std::erase_if(pool, [&](const Json& n) { return jsonTextOr(n, "id") == nodeId; });
                // Returning false when no id matched leaves the stored value unwritten.
                removed = pool.size() < before;
                return removed;
            },
            true);
        co_await deleting;
    } catch (const std::exception& e) {
        kLog.error(QStringLiteral("删除订阅节点失败"), errorText(e));
        // Answers false outright, because removed may already be true from the edit in memory
        // although the write failed.
        co_return false;
    }
    if (!removed)
        kLog.warn(QStringLiteral("未找到要删除的节点: ") + nodeId);
    co_return removed;
}

QCoro::Task<void> SubscriptionPool::removeNodesOf(QString subscriptionId) {
    auto removing = modify([&](std::vector<Json>& pool) {
        std::erase_if(pool, [&](const Json& n) { return jsonTextOr(n, "subscriptionId") == subscriptionId; });
        return true;
    });
    co_await removing;
}

QCoro::Task<int> SubscriptionPool::updatePings(QHash<QString, int> pings) {
    int changed = 0;
    auto updating = modify(
        [&](std::vector<Json>& pool) {
            for (Json& entry : pool) {
                const auto it = pings.constFind(jsonTextOr(entry, "id"));
                if (it == pings.cend())
                    continue;
                const auto ping = entry.find("ping");
                // The type is checked as well as the value, so a ping stored as the text "50" is
                // rewritten as the number 50 and counted as changed.
                if (ping != entry.end() && ping->is_number_integer() &&
                    jsonIntOr(entry, "ping") == it.value())
                    continue;
                entry["ping"] = it.value();
                ++changed;
            }
            return changed > 0;
        },
        true);
    co_await updating;
    co_return changed;
}

} // namespace tarnix
