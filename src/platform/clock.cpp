/*
 * Hands out one shared real clock, built on the first call.
 */
#include "platform/clock.h"

namespace tarnix::platform {

Clock& defaultClock() {
    static Clock clock;
    return clock;
}

} // namespace tarnix::platform
