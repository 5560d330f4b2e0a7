#pragma once
// Waits that must last their whole time (a minimum stay, a settle before a probe). Qt's default
// coarse timers may fire up to 5 % early; a precise timer, checked against a monotonic clock and
// started again for what is left, never ends a wait short.
#include <QElapsedTimer>
#include <QTimer>
#include <chrono>
#include <qcoro/qcorotask.h>
#include <qcoro/qcorotimer.h>

namespace tarnix {

inline QCoro::Task<void> sleepAtLeast(std::chrono::milliseconds d) {
    QElapsedTimer clock;
    clock.start();
    // Each round waits for all that is left, so a second round is rare and a third rarer still.
    for (int round = 0; round < 100; ++round) {
        const qint64 left = qint64(d.count()) - clock.elapsed();
        if (left <= 0)
            co_return;
        QTimer timer;
        timer.setTimerType(Qt::PreciseTimer);
        timer.setSingleShot(true);
        timer.start(std::chrono::milliseconds(left));
        co_await timer;
    }
}

} // namespace tarnix
