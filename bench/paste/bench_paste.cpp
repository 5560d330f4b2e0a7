// A paste on the add-server page as the importer sees it: 1,000 share links, of which 50 carry a
// user id that is no UUID, into an empty custom server store, with a latency test that answers at
// once and the real clock; then 10,000 links into a fresh store (the paste's pieces bound what is
// read, the rest is counted as left out). Reports the wall time, how often the store was written,
// the longest stall of the event-loop thread and the peak resident memory.
// Aims: 1,000 links within 1 s, no stall above 100 ms.
#include "../import_kit.h"
#include "core/preferences_store.h"
#include "nodes/batch_import.h"
#include "nodes/custom_server_store.h"
#include "platform/clock.h"
#include "support/await.h"

#include <QCoreApplication>
#include <QTemporaryDir>
#include <cstdio>

using namespace tarnix;
using namespace tarnix::bench;

namespace {

constexpr qint64 kAimMs = 1000;
constexpr qint64 kAimStallMs = 100;

void paste(int count, bool aimed) {
    InstantStore store;
    PreferencesStore& prefs = store.prefs;
    BatchImporter importer(store.customs);
    int writes = 0;
    QObject::connect(&prefs, &PreferencesStore::changed, [&](const QString& key) {
        if (key == QLatin1String(CustomServerStore::kStoreKey))
            ++writes;
    });
    const QString text = pastedLinks(count);
    StallMeter meter;
    resetPeakMemory();
    QElapsedTimer t;
    meter.start();
    t.start();
    const auto result =
        testkit::await(importer.batchImportServers(text, false, std::nullopt, true), std::chrono::minutes(5));
    const qint64 ms = t.elapsed();
    const qint64 stall = meter.stop();
    const long peak = peakMemoryKiB();
    std::printf("paste of %d links (%lld characters)\n", count, static_cast<long long>(text.size()));
    std::printf("  %lld ms%s, longest stall %lld ms %s, peak %ld KiB, store written %d times\n",
                static_cast<long long>(ms), aimed ? (ms <= kAimMs ? " ok" : " MISSED") : "",
                static_cast<long long>(stall), verdict(stall <= kAimStallMs), peak, writes);
    std::printf("  imported %d, failed %d, duplicates %d, left out %d\n", result.added, result.failed,
                result.duplicates, result.leftOut);
    // What setting the stored list again costs the event loop by itself (the preferences file is
    // written whole).
    const QString key = QString::fromLatin1(CustomServerStore::kStoreKey);
    const QString stored = prefs.getString(key).value_or(QString());
    prefs.remove(key);
    QElapsedTimer w;
    w.start();
    prefs.setString(key, stored);
    std::printf("  setting the stored list again (%lld characters) on the event loop: %lld ms\n",
                static_cast<long long>(stored.size()), static_cast<long long>(w.elapsed()));
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    paste(1000, true);
    paste(10000, false);
    return 0;
}
