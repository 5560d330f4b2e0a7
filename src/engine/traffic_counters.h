#pragma once
#include <QElapsedTimer>
#include <cstdint>

namespace tarnix {

// Traffic meter: the totals last read from the core and the speeds between two samples.
class TrafficCounters {
public:
    std::int64_t uploadTotal = 0;
    std::int64_t downloadTotal = 0;
    std::int64_t previousUpload = 0;
    std::int64_t previousDownload = 0;
    std::int64_t lastSampleMs = 0; // 0: no previous sample
    std::int64_t uploadSpeed = 0;
    std::int64_t downloadSpeed = 0;

    void reset();
    // Takes a sample of the current totals; nowMs overrides the stopwatch (for tests).
    void updateSpeeds();
    void updateSpeedsAt(std::int64_t nowMs);

private:
    QElapsedTimer m_stopwatch;
};

} // namespace tarnix
