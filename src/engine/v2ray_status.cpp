/*
 * Turns connection states, byte counts and elapsed times into display text; the functions are pure
 * and share no state.
 */
#include "engine/v2ray_status.h"

namespace tarnix {

QString toString(V2RayConnectionState state) {
    switch (state) {
    case V2RayConnectionState::connecting:
        return QStringLiteral("V2RayConnectionState.connecting");
    case V2RayConnectionState::connected:
        return QStringLiteral("V2RayConnectionState.connected");
    case V2RayConnectionState::disconnected:
        return QStringLiteral("V2RayConnectionState.disconnected");
    case V2RayConnectionState::error:
        return QStringLiteral("V2RayConnectionState.error");
    }
    // Reached for a value outside the four enumerators; the result is a null QString.
    return {};
}

// Picks the largest unit that gives at least 1: 1536 becomes "1.5" and "KB". A negative count
// stays in bytes.
FormattedBytes formatBytes(std::int64_t n) {
    if (n < 1024)
        return {QString::number(n), QStringLiteral("B")};
    if (n < 1048576)
        return {QString::number(static_cast<double>(n) / 1024.0, 'f', 1), QStringLiteral("KB")};
    if (n > 1073741823)
        return {QString::number(static_cast<double>(n) / 1073741824.0, 'f', 1), QStringLiteral("GB")};
    return {QString::number(static_cast<double>(n) / 1048576.0, 'f', 1), QStringLiteral("MB")};
}

// 3661000 ms is 3661 s, so 1 hour, 61 % 60 = 1 minute and 1 second: "01:01:01". Part seconds are
// dropped.
QString formatDuration(std::int64_t elapsedMs) {
    const std::int64_t seconds = elapsedMs < 0 ? 0 : elapsedMs / 1000;
    const auto two = [](std::int64_t v) { return QStringLiteral("%1").arg(v, 2, 10, QLatin1Char('0')); };
    return two(seconds / 3600) + QLatin1Char(':') + two((seconds / 60) % 60) + QLatin1Char(':') +
           two(seconds % 60);
}

} // namespace tarnix
