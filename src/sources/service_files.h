#pragma once
// The files the program reads from the service, and the time bucket every request carries so that
// caches between the program and the service refresh at most every half hour or hour.
#include "build_settings.h"

#include <QDateTime>
#include <QString>

namespace tarnix {

enum class TimeBucket {
    HalfHour, // yyyyMMddHHmm, minutes rounded down to 00 or 30: subscriptions, server groups
    Hour,     // yyyyMMddHH: update description, ads, recommended apps
};

inline constexpr char kSubnodesPath[] = "/subnodes.txt";
inline constexpr char kServerGroupPath[] = "/server_group.json";
inline constexpr char kUpdatePath[] = "/update.json";
inline constexpr char kAdPath[] = "/ad.json";
inline constexpr char kAppRecommendPath[] = "/app_recommend.json";
inline constexpr char kInstallerPathTemplate[] = "/download/windows/tarnix_{version}_setup.exe";

// The bucket of a local time.
QString timeBucket(const QDateTime& localTime, TimeBucket bucket);

// The URL with its query key "t" set to the bucket of now (an existing "t" replaced, other keys
// kept). A URL that is not http or https, or that does not parse, comes back unchanged.
QString addTimeBucketQuery(const QString& url, const QDateTime& now, TimeBucket bucket);

// A file's address under the service's base address (no trailing "/" doubled).
QString serviceFileUrl(const QString& path, const QString& baseUrl = build::serviceBaseUrl());
// The installer address of a version under the base address.
QString installerUrl(const QString& version, const QString& baseUrl = build::serviceBaseUrl());

} // namespace tarnix
