// One small change (the auto-connect switch) in a preferences store that holds the custom server
// list of a 10,000-link paste (about 12 MB), ten times: how long the setter itself takes, and the
// longest stall of the event-loop thread from the change until the new file is in place, measured
// with a 1 ms tick. Aim: no stall above 16 ms, one frame.
#include "../import_kit.h"
#include "core/preferences_store.h"
#include "nodes/batch_import.h"
#include "support/await.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QThread>
#include <algorithm>
#include <cstdio>
#include <sys/stat.h>
#include <vector>

using namespace tarnix;
using namespace tarnix::bench;

namespace {

constexpr qint64 kAimStallMs = 16;

ino_t inodeOf(const QString& path) {
    struct stat st {};
    return ::stat(QFile::encodeName(path).constData(), &st) == 0 ? st.st_ino : 0;
}

// Runs the event loop until the file is another one than `before` (each write renames a new copy
// over it), within 30 s.
bool waitForReplace(const QString& path, ino_t before) {
    QElapsedTimer t;
    t.start();
    while (inodeOf(path) == before && t.elapsed() < 30000) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 1);
        QThread::usleep(200);
    }
    return inodeOf(path) != before;
}

// Runs the event loop until the file has not been replaced for a second.
void waitForQuiet(const QString& path) {
    QElapsedTimer quiet, all;
    quiet.start();
    all.start();
    ino_t seen = inodeOf(path);
    while (quiet.elapsed() < 1000 && all.elapsed() < 60000) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        QThread::msleep(2);
        if (const ino_t now = inodeOf(path); now != seen) {
            seen = now;
            quiet.restart();
        }
    }
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    InstantStore store;
    PreferencesStore& prefs = store.prefs;
    BatchImporter importer(store.customs);
    const auto result = testkit::await(
        importer.batchImportServers(pastedLinks(10000), false, std::nullopt, true), std::chrono::minutes(5));
    const QString path = prefs.filePath();
    waitForQuiet(path);
    std::printf("store of %lld bytes after importing %d links\n",
                static_cast<long long>(QFileInfo(path).size()), result.added);

    std::vector<qint64> setterMs, stallMs;
    for (int round = 0; round < 10; ++round) {
        const ino_t before = inodeOf(path);
        StallMeter meter(1);
        meter.start();
        QElapsedTimer t;
        t.start();
        prefs.setBool(QStringLiteral("auto_connect"), round % 2 == 0);
        setterMs.push_back(t.elapsed());
        const bool replaced = waitForReplace(path, before);
        stallMs.push_back(meter.stop());
        if (!replaced)
            std::printf("  round %d: the file was not replaced within 30 s\n", round);
    }
    std::sort(setterMs.begin(), setterMs.end());
    std::sort(stallMs.begin(), stallMs.end());
    std::printf("one small write, 10 rounds: setter median %lld ms, longest %lld ms\n",
                static_cast<long long>(setterMs[setterMs.size() / 2]),
                static_cast<long long>(setterMs.back()));
    std::printf("  event-loop stall until the file is in place: median %lld ms, longest %lld ms %s\n",
                static_cast<long long>(stallMs[stallMs.size() / 2]), static_cast<long long>(stallMs.back()),
                verdict(stallMs.back() <= kAimStallMs));
    return 0;
}
