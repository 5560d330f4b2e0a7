#pragma once
// What the page statistics of LocationService need besides the user information: the analytics
// property of the build and the collection endpoint. Empty values turn the statistics off.
#include "build_settings.h"

#include <QString>
#include <functional>

namespace tarnix {

struct PageStatisticsSettings {
    QString measurementId = build::ga4MeasurementId();
    QString apiSecret = build::ga4ApiSecret();
    // Scheme and host of the collection endpoint; "/mp/collect" is added.
    QString endpoint = build::ga4Endpoint();
    // The interaction-recording analytics, asked first; it lives in the shell.
    std::function<bool()> claritySupported;
    // At most one page view per this many milliseconds.
    qint64 intervalMs = 86400000;

    bool enabled() const { return !measurementId.isEmpty() && !apiSecret.isEmpty() && !endpoint.isEmpty(); }
};

} // namespace tarnix
