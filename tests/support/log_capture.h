#pragma once
// Keeps the app logger's entries in memory for the guard's lifetime ("LEVEL [tag] message"), so a
// test that fails half-way never leaves capturing on for the next one.
#include "core/app_logger.h"

#include <QStringList>

namespace tarnix::testkit {

class LogCapture {
public:
    explicit LogCapture(AppLogger& logger = AppLogger::instance())
        : m_logger(logger) {
        m_logger.startCapture();
    }
    ~LogCapture() { m_logger.stopCapture(); }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    QStringList entries() const { return m_logger.capturedEntries(); }
    // When the entries that name the part were made (monotonic milliseconds), in order.
    QList<qint64> timesOf(const QString& part) const {
        const QStringList all = m_logger.capturedEntries();
        const QList<qint64> at = m_logger.capturedTimes();
        QList<qint64> out;
        for (qsizetype i = 0; i < all.size() && i < at.size(); ++i) {
            if (all[i].contains(part))
                out << at[i];
        }
        return out;
    }

private:
    AppLogger& m_logger;
};

// How many entries name the part, for checks that a line is logged once, or not at all.
inline int countOf(const QStringList& entries, const QString& part) {
    int n = 0;
    for (const QString& e : entries)
        n += e.contains(part) ? 1 : 0;
    return n;
}

} // namespace tarnix::testkit
