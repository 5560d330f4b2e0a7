#pragma once
// How much of the freed heap the program keeps resident. Only the allocator's bookkeeping changes:
// nothing the program does or shows.

class QObject;

namespace tarnix::platform {

// Called first thing in main. Large blocks (decoded pictures, stored lists as text) always get their
// own mapping and go back to the system when freed, instead of the allocator raising its threshold
// after the first large free and keeping the next ones in its heap.
void configureHeapForLongRuns();

// Once the program's first screen is up: hands the freed heap pages back to the system, from every
// heap, now and again every half second for the next ten seconds, while the start-up's last work
// (its first requests, the lists filling) frees what it no longer needs. The timer belongs to owner
// and ends with it.
void releaseFreedHeapAfterStartUp(QObject* owner);

} // namespace tarnix::platform
