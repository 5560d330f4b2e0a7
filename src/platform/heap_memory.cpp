/*
 * Returns freed heap memory to the system at once, then repeatedly on a timer that needs the
 * owner's thread to run an event loop.
 */
#include "platform/heap_memory.h"

#include <QTimer>
#include <memory>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace tarnix::platform {

namespace {
#if defined(__GLIBC__)
constexpr int kSettleIntervalMs = 500;
constexpr int kSettleRounds = 20;

void releaseFreedHeap() {
    malloc_trim(0);
}
#endif
} // namespace

void releaseFreedHeapAfterStartUp(QObject* owner) {
#if !defined(__GLIBC__)
    // Only the GNU allocator is asked; others keep their own rules.
    (void)owner;
#else
    releaseFreedHeap();
    auto* timer = new QTimer(owner);
    timer->setInterval(kSettleIntervalMs);
    auto rounds = std::make_shared<int>(0);
    QObject::connect(timer, &QTimer::timeout, timer, [timer, rounds] {
        releaseFreedHeap();
        // The 20th tick ends it, about 10 s after the start; deletion is deferred because the
        // timer is still emitting.
        if (++*rounds >= kSettleRounds)
            timer->deleteLater();
    });
    timer->start();
#endif
}

} // namespace tarnix::platform
