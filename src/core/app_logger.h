#pragma once
#include <QMutex>
#include <QString>
#include <QStringList>
#include <optional>
#include <qcoro/qcorotask.h>

namespace tarnix {

// The one logger of the program. Calls are synchronous and cheap: an entry is formatted and handed
// to the sinks before the call returns, so the entries of one caller keep their order.
class AppLogger {
public:
    static AppLogger& instance();

    void debug(const QString& message, const QString& tag) { log(QStringLiteral("DEBUG"), message, tag); }
    void info(const QString& message, const QString& tag) { log(QStringLiteral("INFO"), message, tag); }
    void warn(const QString& message, const QString& tag) { log(QStringLiteral("WARN"), message, tag); }
    // Up to three ERROR entries: the message, "错误详情: " + error, "堆栈跟踪:\n" + stack trace.
    void error(const QString& message, const QString& tag, const std::optional<QString>& error = std::nullopt,
               const std::optional<QString>& stackTrace = std::nullopt);

    // The core write of all levels. Never fails to its caller.
    void log(const QString& level, const QString& message, const QString& tag);

    // Winds down every sink; the logger stays usable afterwards.
    QCoro::Task<void> closeAll();

    // Test hook: while capturing, every entry is also kept in memory as "LEVEL [tag] message".
    void startCapture();
    QStringList capturedEntries() const;
    void stopCapture();

private:
    AppLogger() = default;
    mutable QMutex m_mutex;
    bool m_capturing = false;
    QStringList m_captured;
};

} // namespace tarnix
