#pragma once
// How much of the freed heap the program keeps resident. Only the allocator's bookkeeping changes:
// nothing the program does or shows.

class QObject;

namespace tarnix::platform {

// Once the program's first screen is up: hands the freed heap pages back to the system, from every
// heap, now and again every half second for the next ten seconds, while the start-up's last work
// (its first requests, the lists filling) frees what it no longer needs. The timer belongs to owner
// and ends with it.
void releaseFreedHeapAfterStartUp(QObject* owner);

} // namespace tarnix::platform
