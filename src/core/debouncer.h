#pragma once
// Runs an action once a burst of requests has settled: every run() restarts the delay, so the
// action runs once, one delay after the last call. The timer belongs to the debouncer and dies with
// it, so an owner that goes away never gets a late call.
#include <QObject>
#include <QTimer>
#include <chrono>
#include <functional>

namespace tarnix {

class Debouncer : public QObject {
    Q_OBJECT
public:
    static constexpr std::chrono::milliseconds kDefaultDelay{300};

    explicit Debouncer(std::function<void()> action, std::chrono::milliseconds delay = kDefaultDelay,
                       QObject* parent = nullptr);

    // Cancels the pending run, if any, and starts the delay again.
    void run();
    // Drops the pending run.
    void cancel();
    bool isPending() const { return m_timer.isActive(); }
    std::chrono::milliseconds delay() const { return m_delay; }

private:
    std::function<void()> m_action;
    std::chrono::milliseconds m_delay;
    QTimer m_timer;
};

} // namespace tarnix
