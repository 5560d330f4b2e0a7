#pragma once
#include <QMetaType>
#include <QString>
#include <cstdint>

namespace tarnix {

enum class V2RayConnectionState { connecting, connected, disconnected, error };

// "V2RayConnectionState." followed by the value's name.
QString toString(V2RayConnectionState state);

// One immutable snapshot of the core's connection, as the interface shows it.
struct V2RayStatus {
    QString duration = QStringLiteral("00:00:00"); // hours:minutes:seconds, hours as wide as needed
    std::int64_t uploadSpeed = 0;                  // bytes per second
    std::int64_t downloadSpeed = 0;
    std::int64_t uploadTotal = 0; // bytes through the outbound tagged "proxy" since the core started
    std::int64_t downloadTotal = 0;
    V2RayConnectionState state = V2RayConnectionState::disconnected;

    static V2RayStatus of(V2RayConnectionState s) {
        V2RayStatus st;
        st.state = s;
        return st;
    }
    bool operator==(const V2RayStatus&) const = default;
};

struct FormattedBytes {
    QString value;
    QString unit; // "B", "KB", "MB" or "GB"
    bool operator==(const FormattedBytes&) const = default;
};

FormattedBytes formatBytes(std::int64_t bytes);

// Elapsed milliseconds as "HH:MM:SS" (hours at least two digits, more when needed).
QString formatDuration(std::int64_t elapsedMs);

} // namespace tarnix

Q_DECLARE_METATYPE(tarnix::V2RayStatus)
