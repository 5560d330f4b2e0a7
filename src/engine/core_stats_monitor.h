#pragma once
// The figures of a running core: the connected-time ticker and the traffic statistics, polled from
// the core's statistics API and read into totals and speeds. The core service owns one and keeps the
// process life to itself; this class only reads what it needs of it and hands every new snapshot
// back through statusUpdated().
#include "core/attempt.h"
#include "engine/traffic_counters.h"
#include "engine/v2ray_status.h"

#include <QElapsedTimer>
#include <QObject>
#include <QString>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <qcoro/qcorotask.h>

class QTimer;

namespace tarnix {

class V2RayService;

struct CoreStatsTimings {
    std::chrono::milliseconds durationTick{1000};
    std::chrono::milliseconds statsFirstDelay{5000};
    std::chrono::milliseconds statsInterval{10000};
    std::chrono::milliseconds statsTimeout{10000}; // one statistics query
};

class CoreStatsMonitor : public QObject {
    Q_OBJECT
public:
    CoreStatsMonitor(const V2RayService& core, CoreStatsTimings timings, QObject* parent = nullptr);
    ~CoreStatsMonitor() override;

    // The core has passed its checks: counters from zero, the ticker and the statistics poll start.
    void begin();
    // The core is gone: timers stop, queries under way are ended unread and the counters are reset.
    void end();
    // One query now, completing when exactly this query has been answered or has timed out.
    QCoro::Task<void> query();
    // Reads one statistics answer of the core and publishes the new totals and speeds.
    void parseTrafficStats(const QString& text);

    const TrafficCounters& counters() const { return m_counters; }

Q_SIGNALS:
    void statusUpdated(const tarnix::V2RayStatus& status);

private:
    class Query;
    // Starts one query; the returned object emits finished() once, then deletes itself later.
    Query* startQuery();
    void startDurationTimer();
    void startStatsMonitor();
    void startTimer(const QString& name, std::unique_ptr<QTimer> timer);
    void stopTimer(const QString& name);

    const V2RayService& m_core;
    CoreStatsTimings m_timings;
    TrafficCounters m_counters;
    std::int64_t m_lastLoggedUp = -1;
    std::int64_t m_lastLoggedDown = -1;
    std::map<QString, std::unique_ptr<QTimer>> m_timers;
    std::optional<QElapsedTimer> m_durationStart;
    int m_statsTicks = 0;
    // One run of the core, from begin() to end(): an answer is read only while its run is current.
    AttemptSlot m_run;
};

} // namespace tarnix
