#pragma once
// The node pool that every subscription shares: one JSON list under "all_subscription_nodes", of at
// most kLimit nodes, each with the "subscriptionId" of its subscription. Every change is one
// serialised read-modify-write of the key; a stored value that does not fully decode is backed up
// before the first write that would replace it.
#include "core/attempt.h"

#include <QHash>
#include <QString>
#include <cstddef>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <qcoro/qcorotask.h>
#include <vector>

namespace tarnix {

class PreferencesStore;
namespace platform {
class Clock;
}

// A stored value that does not decode is copied to "<key>_backup_<epoch ms>" before any write.
inline constexpr char kUnreadableBackupSuffix[] = "_backup_";

// Copies a stored value that the last read could not fully decode to "<key>_backup_<epoch ms>",
// once, before it is overwritten; a value changed since that read is not copied. Throws when the
// copy could not be written, so that nothing is written in its place.
void backUpUnreadableValue(PreferencesStore& preferences, const platform::Clock& clock, const QString& key,
                           std::optional<QString>& unreadable);

class SubscriptionPool {
public:
    using Json = nlohmann::ordered_json;
    static constexpr char kKey[] = "all_subscription_nodes";
    static constexpr int kLimit = 100;

    SubscriptionPool(PreferencesStore& preferences, const platform::Clock& clock);

    static QString storeKey() { return QString::fromLatin1(kKey); }

    // Every stored node that decodes, past the limit too (an older list may hold more).
    QCoro::Task<std::vector<Json>> read();
    // The text that stores pool, the unreadable value backed up first: for a write of this key on
    // its own or together with another key, inside the key's queue.
    QString textForWrite(const std::vector<Json>& pool);
    // One serialised read-modify-write: change answers whether to write. The list is cut to the
    // limit first unless whole.
    QCoro::Task<void> modify(std::function<bool(std::vector<Json>&)> change, bool whole = false);

    // The first kLimit nodes; empty when they cannot be read.
    QCoro::Task<std::vector<Json>> allNodes(bool log);
    QCoro::Task<std::vector<Json>> nodesOf(QString subscriptionId);
    // Replaces the subscription's nodes with the first of nodes, as many as there is room for;
    // answers how many it kept. offered counts the whole set the nodes lead (the nodes past the
    // pool's room need not be given). Throws when the pool could not be written.
    QCoro::Task<int> store(std::vector<Json> nodes, QString subscriptionId, std::size_t offered);
    QCoro::Task<bool> deleteNode(QString nodeId);
    QCoro::Task<void> removeNodesOf(QString subscriptionId);
    // Sets "ping" on every entry (all of them, not only the first kLimit) whose id is a key of
    // pings; nothing is written when no value differs. Answers how many entries changed.
    QCoro::Task<int> updatePings(QHash<QString, int> pings);

    // The pool with the nodes of the subscriptions that drop picks replaced by nodes, kept to the
    // limit; answers how many of nodes it took (offered as for store).
    static int replaceNodes(std::vector<Json>& pool, const std::function<bool(const QString&)>& drop,
                            std::vector<Json> nodes, std::size_t offered);

private:
    PreferencesStore& m_prefs;
    const platform::Clock& m_clock;
    std::optional<QString> m_unreadable; // stored text the last read could not fully decode
    Lifetime m_life;
};

} // namespace tarnix
