#pragma once
#include <QDateTime>

namespace tarnix::platform {

// Wall-clock time, injectable so that tests can move time on.
class Clock {
public:
    virtual ~Clock() = default;
    virtual QDateTime now() const { return QDateTime::currentDateTime(); }
    // The same instant as now(), without the local time's zone lookup (which reads the zone file's
    // state each time): an import mints an id from it for every node.
    virtual qint64 nowMs() const { return QDateTime::currentMSecsSinceEpoch(); }
};

// A clock that stands still until a test moves it.
class ManualClock : public Clock {
public:
    explicit ManualClock(QDateTime start = QDateTime::currentDateTime())
        : m_now(std::move(start)) {}
    QDateTime now() const override { return m_now; }
    qint64 nowMs() const override { return m_now.toMSecsSinceEpoch(); }
    void set(QDateTime t) { m_now = std::move(t); }
    void advanceMs(qint64 ms) { m_now = m_now.addMSecs(ms); }

private:
    QDateTime m_now;
};

Clock& defaultClock();

} // namespace tarnix::platform
