#pragma once
// How a latency reads at a glance: one colour and a number of lit bars, shared by the home page's
// node card and the servers list's tiles so both tell the same band.
#include "ui/palette.h"

#include <QColor>

namespace tarnix {

struct LatencyBand {
    QColor color;
    int bars = 0;
};

// The colour and the number of lit bars for a latency in ms.
inline LatencyBand latencyBand(int ping) {
    if (ping < 200)
        return {kSuccessGreen, 5};
    if (ping < 250)
        return {kLatencyFairGreen, 4};
    if (ping < 300)
        return {kWarningOrange, 3};
    if (ping < 350)
        return {kLatencySlowOrange, 2};
    if (ping < 999)
        return {kFailureRed, 1};
    return {kFailureRed, 0};
}

} // namespace tarnix
