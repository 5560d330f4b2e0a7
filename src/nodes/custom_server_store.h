#pragma once
// The user's own servers: one JSON list under "custom_servers_v2ray" in the preferences store.
#include "core/attempt.h"

#include <QObject>
#include <QSet>
#include <QString>
#include <array>
#include <functional>
#include <limits>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <qcoro/qcorotask.h>
#include <vector>

namespace tarnix {

class PreferencesStore;
class NodeConfigWriter;
class NodeLatencyTester;
class ShareLinkUrl;
struct PendingConfigRecord;
namespace platform {
class Clock;
}

// Node ids "<prefix>_<epoch ms>_<0..9999>". An import mints many ids in one millisecond, so an id
// is drawn again until it is neither among the taken ones nor one this generator handed out before:
// two records with one id would make one delete remove both. Only the numbers of the millisecond
// in use are remembered: the generator's millisecond never goes back (a clock set back, or a
// millisecond whose 10,000 numbers are all used, keeps it on the latest one), so ids of earlier
// milliseconds cannot come again. Memory stays fixed and each id costs a bounded number of steps.
class NodeIdGenerator {
public:
    // A number from 0 to 9999 inclusive.
    using RandomSource = std::function<int()>;
    static constexpr int kNumbers = 10000;
    // One generator, seeded by the system, for the whole node area.
    static NodeIdGenerator& shared();

    explicit NodeIdGenerator(const platform::Clock& clock, RandomSource random = {});

    QString makeNodeId(const QString& prefix, const QSet<QString>& taken = {});
    int randomNumber();
    // How many numbers of the current millisecond are remembered as used (at most kNumbers).
    int rememberedNumbers() const { return m_usedCount; }

private:
    static constexpr int kWords = (kNumbers + 63) / 64;
    bool isUsed(int n) const { return (m_used[std::size_t(n >> 6)] >> (n & 63)) & 1U; }
    void markUsed(int n);
    // The first unused number after n, wrapping; only while some number is unused.
    int nextUnused(int n) const;
    void startMillisecond(qint64 ms);

    const platform::Clock& m_clock;
    RandomSource m_random;
    qint64 m_ms = std::numeric_limits<qint64>::min();
    std::array<quint64, kWords> m_used{};
    int m_usedCount = 0;
};

// The number N of a default name "<protocol>N" (digits only after the exact protocol text); none
// for any other name. No pattern is built from the stored text, so any protocol text is safe.
std::optional<int> protocolNameNumber(const QString& protocol, const QString& name);

// What saving or updating one server came to.
struct ServerSaveResult {
    bool success = false;
    // The record stored by a save (an update answers none).
    std::optional<nlohmann::ordered_json> server;
    // Without success: "duplicate", "validation_failed" (the problems in the message, "; " between
    // them), "invalid", "exception" (what went wrong in the message) or "Server not found" (no message).
    QString error;
    QString message;
};

class CustomServerStore : public QObject {
    Q_OBJECT
public:
    using Json = nlohmann::ordered_json;
    static constexpr char kStoreKey[] = "custom_servers_v2ray";
    // An unreadable list is copied to kBackupKeyPrefix + epoch ms before anything is written.
    static constexpr char kBackupKeyPrefix[] = "custom_servers_v2ray_backup_";
    static constexpr int kProbeTimeoutMs = 500;

    // The shared store over the program's preferences, probing through the default tester.
    static CustomServerStore& instance();
    // The latency test of stores made without one (the node testing area sets it at start-up).
    static void setDefaultLatencyTester(NodeLatencyTester* tester);

    // tester: null means the default tester; without any, every probe counts as failed.
    CustomServerStore(PreferencesStore& preferences, NodeLatencyTester* tester, const platform::Clock& clock,
                      NodeIdGenerator& ids, QObject* parent = nullptr);
    ~CustomServerStore() override;

    PreferencesStore& cachedPreferences() { return m_preferences; }
    const platform::Clock& clock() const { return m_clock; }
    NodeLatencyTester* latencyTester() const;

    // Empty when nothing is stored or the value cannot be read.
    QCoro::Task<std::vector<Json>> loadCustomServers();
    // Replaces the whole list. Throws std::runtime_error when it could not be written.
    QCoro::Task<void> saveCustomServers(std::vector<Json> list);

    QCoro::Task<ServerSaveResult> saveCustomServer(std::optional<QString> name, QString link);
    QCoro::Task<ServerSaveResult> updateCustomServer(QString id, QString link, std::optional<QString> name);
    QCoro::Task<bool> deleteCustomServer(QString id);
    QCoro::Task<bool> clearCustomServers();
    QCoro::Task<bool> isDuplicateShareLink(QString link);

    static QString nextProtocolName(const QString& protocol, const std::vector<Json>& records);
    // An id not held by any of the records (nor handed out before by this store's generator).
    QString makeNodeId(const QString& prefix, const std::vector<Json>& records = {});
    QString makeNodeId(const QString& prefix, const QSet<QString>& takenIds);
    static QSet<QString> idsOf(const std::vector<Json>& records);

    // One read-modify-write of the list, after every earlier one has finished: change edits the
    // list and answers whether to write it back. Its exceptions reach the caller; nothing is
    // written then. Never call another operation of this store from inside change.
    QCoro::Task<void> modifyList(std::function<QCoro::Task<bool>(std::vector<Json>& list)> change);
    // As modifyList, for records to append to the list: change answers them (none: nothing is
    // written), and their configurations are written from the template by writer, never built.
    QCoro::Task<void> appendToList(
        std::shared_ptr<const NodeConfigWriter> writer,
        std::function<QCoro::Task<std::vector<PendingConfigRecord>>(std::vector<Json>& list)> change);

private:
    // The one read-modify-write: change edits the list or appends records whose configurations
    // writer writes, and answers whether to write.
    using ListChange =
        std::function<QCoro::Task<bool>(std::vector<Json>& list, std::vector<PendingConfigRecord>& appended)>;
    QCoro::Task<void> changeList(ListChange change, std::shared_ptr<const NodeConfigWriter> writer);
    QCoro::Task<std::vector<Json>> readList();
    QCoro::Task<void> writeList(std::vector<Json> list, std::vector<PendingConfigRecord> appended = {},
                                std::shared_ptr<const NodeConfigWriter> writer = {});
    bool backUpUnreadableValue();
    // The probe's latency; none when the test gave no result. Throws when the test failed.
    QCoro::Task<std::optional<int>> probe(QString address, int port);

    PreferencesStore& m_preferences;
    NodeLatencyTester* m_tester;
    const platform::Clock& m_clock;
    NodeIdGenerator& m_ids;
    std::optional<QString> m_unreadableText; // the stored text the last read could not decode
    Lifetime m_life;
};

} // namespace tarnix
