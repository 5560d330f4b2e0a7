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

private:
    AppLogger& m_logger;
};

} // namespace tarnix::testkit
