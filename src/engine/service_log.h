#pragma once
// Log lines about setting up and running the core, all under the one tag the log reader filters on,
// whichever part of the engine writes them.
#include "core/app_logger.h"

#include <QString>
#include <cstdint>
#include <optional>

namespace tarnix::service_log {

inline const QString tag = QStringLiteral("V2RayService");

inline void info(const QString& m) {
    AppLogger::instance().info(m, tag);
}
inline void warn(const QString& m) {
    AppLogger::instance().warn(m, tag);
}
inline void error(const QString& m, const std::optional<QString>& detail = std::nullopt) {
    AppLogger::instance().error(m, tag, detail);
}
inline QString num(std::int64_t v) {
    return QString::number(v);
}

} // namespace tarnix::service_log
