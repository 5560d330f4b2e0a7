/*
 * Turns running totals into per-second speeds: each sample is compared with the one before and
 * then becomes the new baseline, until reset() clears everything.
 */
#include "engine/traffic_counters.h"

#include <cmath>

namespace tarnix {

void TrafficCounters::reset() {
    uploadTotal = downloadTotal = previousUpload = previousDownload = 0;
    lastSampleMs = uploadSpeed = downloadSpeed = 0;
    m_stopwatch.invalidate();
}

void TrafficCounters::updateSpeeds() {
    if (!m_stopwatch.isValid())
        m_stopwatch.start();
    updateSpeedsAt(m_stopwatch.elapsed());
}

void TrafficCounters::updateSpeedsAt(std::int64_t now) {
    if (lastSampleMs > 0) {
        const double s = static_cast<double>(now - lastSampleMs) / 1000.0;
        if (s > 0) {
            const auto speed = [s](std::int64_t diff) {
                // A total that stood still or fell gives 0, never a negative speed; 3000 more over
                // 2000 ms gives 1500.
                return diff < 1 ? std::int64_t{0} : static_cast<std::int64_t>(std::llround(diff / s));
            };
            uploadSpeed = speed(uploadTotal - previousUpload);
            downloadSpeed = speed(downloadTotal - previousDownload);
        }
    }
    lastSampleMs = now;
    previousUpload = uploadTotal;
    previousDownload = downloadTotal;
}

} // namespace tarnix
