#include "core/debouncer.h"

namespace tarnix {

Debouncer::Debouncer(std::function<void()> action, std::chrono::milliseconds delay, QObject* parent)
    : QObject(parent)
    , m_action(std::move(action))
    , m_delay(delay) {
    m_timer.setSingleShot(true);
    // Precise: a coarse timer may fire up to 5 % late, which a 300 ms burst window notices.
    m_timer.setTimerType(Qt::PreciseTimer);
    connect(&m_timer, &QTimer::timeout, this, [this] {
        if (m_action)
            m_action();
    });
}

void Debouncer::run() {
    m_timer.start(m_delay);
}

void Debouncer::cancel() {
    m_timer.stop();
}

} // namespace tarnix
