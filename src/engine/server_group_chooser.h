#pragma once
#include "core/attempt.h"

#include <QString>
#include <chrono>
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <qcoro/qcorotask.h>
#include <utility>
#include <vector>

namespace tarnix {

class CoreNetwork;
class ServerGroupSource;
namespace platform {
class Clock;
}

// Outcome of one usage test of a server group.
struct ServerTestResult {
    nlohmann::ordered_json config;
    std::int64_t remaining = 0; // 0 when not usable
    bool available = false;
};

// Groups whose test failed, keyed by server name (+ "_" + user id), in insertion order, at most
// maxEntries, each for one hour.
class NodeFailureCache {
public:
    static constexpr std::size_t maxEntries = 50;
    explicit NodeFailureCache(const platform::Clock& clock)
        : m_clock(clock) {}
    void markNodeFailed(const std::optional<QString>& serverName, const std::optional<QString>& uuid);
    bool isNodeRecentlyFailed(const std::optional<QString>& serverName, const std::optional<QString>& uuid);
    std::size_t size() const { return m_entries.size(); }
    void clear() { m_entries.clear(); }

private:
    static std::optional<QString> keyOf(const std::optional<QString>& serverName,
                                        const std::optional<QString>& uuid);
    const platform::Clock& m_clock;
    std::vector<std::pair<QString, std::int64_t>> m_entries; // key, failure time (ms since epoch)
};

// What the standard road puts into the proxy outbound.
struct GroupTarget {
    QString serverName;
    std::optional<QString> userId;
    int port = 0;
    std::optional<QString> path;
    bool noGroups = false; // there were no server groups at all
};

struct ServerGroupChooserTimings {
    std::chrono::milliseconds usageTimeout{5000};
    std::chrono::milliseconds bestGroupTtl{600 * 1000};
};

// Chooses the server group for the standard road: directly when there is no choice, otherwise by
// the remaining quota that each group's host reports, five at a time.
class ServerGroupChooser {
public:
    static constexpr std::int64_t minRemaining = 300;
    static constexpr std::size_t batchSize = 5;
    using Timings = ServerGroupChooserTimings;
    ServerGroupChooser(CoreNetwork& network, const platform::Clock& clock, Timings timings = {});
    ~ServerGroupChooser();

    void setSource(ServerGroupSource* source) { m_source = source; }
    ServerGroupSource* source() const { return m_source; }

    // The group decision; throws ConnectionError "REMOTE_UNREACHABLE" when no group is usable.
    QCoro::Task<GroupTarget> decide(QString name, int port);
    QCoro::Task<std::optional<nlohmann::ordered_json>>
    chooseServerConfig(std::vector<nlohmann::ordered_json> groups);
    QCoro::Task<ServerTestResult> testServerAvailability(nlohmann::ordered_json group);
    static QCoro::Task<bool> resolveHost(QString name);

    NodeFailureCache& failures() { return m_failures; }
    bool hasBestGroup() const { return m_best.has_value(); }
    void clearBestGroup() { m_best.reset(); }

private:
    CoreNetwork& m_network;
    const platform::Clock& m_clock;
    Timings m_timings;
    ServerGroupSource* m_source = nullptr;
    NodeFailureCache m_failures;
    std::optional<std::pair<nlohmann::ordered_json, std::int64_t>> m_best; // group, time of choice
    Lifetime m_life; // tests still running when the chooser goes take no further effect
};

// A user id cut for a log line: its first 8 characters + "..." when longer, else "***".
QString cutUserId(const QString& id);

} // namespace tarnix
