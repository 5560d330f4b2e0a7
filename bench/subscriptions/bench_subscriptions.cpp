// A 10,000-line scrambled subscription body, on the real clock: descrambling in the worker's
// function, then processContent with a latency test that answers at once, on the whole body and on
// the part of it that the subscription content limit reads, twice each (a second update must cost
// what the first did), and the import on its own. Reports wall times, the longest stall of the
// event-loop thread and the peak resident memory of each step.
// Aims: processContent of the whole body within 1 s and 100 MB, no stall above 100 ms.
#include "../import_kit.h"
#include "core/http_service.h"
#include "core/preferences_store.h"
#include "nodes/batch_import.h"
#include "nodes/custom_server_store.h"
#include "platform/clock.h"
#include "sources/subscription_content.h"
#include "sources/subscription_manager.h"
#include "support/await.h"
#include "support/scrambler.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTemporaryDir>
#include <cstdio>

using namespace tarnix;
using namespace tarnix::bench;

namespace {

constexpr int kLines = 10000;
constexpr qint64 kAimMs = 1000;
constexpr long kAimKiB = 100 * 1024;
constexpr qint64 kAimStallMs = 100;
const QByteArray kKey = QByteArrayLiteral("K3y!zQ9#aB");

// Whole lines of the text up to the limit, as the subscription content limit reads them.
QString readablePart(const QStringList& links, int limit) {
    QStringList kept;
    qsizetype size = 0;
    for (const QString& l : links) {
        if (size + l.size() + 1 > limit)
            break;
        kept << l;
        size += l.size() + 1;
    }
    return kept.join(QLatin1Char('\n'));
}

struct Step {
    qint64 ms = 0;
    qint64 stallMs = 0;
    long peakKiB = 0;
};

template <typename Run> Step measure(StallMeter& meter, Run run) {
    resetPeakMemory();
    QElapsedTimer t;
    meter.start();
    t.start();
    run();
    Step s;
    s.ms = t.elapsed();
    s.stallMs = meter.stop();
    s.peakKiB = peakMemoryKiB();
    return s;
}

void report(const char* what, const Step& s, bool aimed) {
    std::printf("  %-34s %6lld ms%s, longest stall %4lld ms %s, peak %6ld KiB%s\n", what,
                static_cast<long long>(s.ms), aimed ? (s.ms <= kAimMs ? " ok" : " MISSED") : "",
                static_cast<long long>(s.stallMs), verdict(s.stallMs <= kAimStallMs), s.peakKiB,
                aimed ? (s.peakKiB <= kAimKiB ? " ok" : " MISSED") : "");
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    InstantStore store;
    HttpService http;
    SubscriptionSettings settings;
    settings.contentKey = kKey;
    SubscriptionManager manager(store.prefs, http, store.customs, store.clock, settings);
    StallMeter meter;

    QStringList lines;
    for (int i = 0; i < kLines; ++i)
        lines << testkit::scrambleLine(
            QStringLiteral("vless://a3482e88-686a-4a58-8126-99c9df64b7bf@127.0.%1.%2:%3"
                           "?type=tcp&security=tls&sni=s.example#node%4")
                .arg(i / 250)
                .arg(i % 250 + 1)
                .arg(1000 + i)
                .arg(i),
            kKey);
    const QString body = lines.join(QLatin1Char('\n'));

    QElapsedTimer t;
    t.start();
    const QStringList links = parseSubscriptionLines(body, kKey);
    const qint64 descrambleMs = t.elapsed();
    const QString content = links.join(QLatin1Char('\n'));
    const QString readable = readablePart(links, kSubscriptionLinkLimit);
    std::printf("subscription of %d lines (%lld characters): %lld links descrambled in %lld ms\n", kLines,
                static_cast<long long>(body.size()), static_cast<long long>(links.size()),
                static_cast<long long>(descrambleMs));
    std::printf("  baseline resident memory %ld KiB\n", peakMemoryKiB());

    Subscription s;
    s.id = QStringLiteral("sub_bench");
    s.remarks = QStringLiteral("bench");
    const auto process = [&](const char* what, const QString& text, bool aimed) {
        SubscriptionUpdate result;
        const Step step = measure(meter, [&] { result = testkit::await(manager.processContent(text, s)); });
        report(what, step, aimed);
        std::printf("    %d kept of %d read, %d failed\n", result.nodeCount, result.totalCount,
                    result.failed);
    };
    process("processContent, whole body", content, true);
    process("processContent, whole body again", content, true);
    const qsizetype readableLinks = readable.count(QLatin1Char('\n')) + 1;
    std::printf("  the first %lld links (%lld characters) fit the content limit of %d\n",
                static_cast<long long>(readableLinks), static_cast<long long>(readable.size()),
                kSubscriptionLinkLimit);
    process("processContent, what the limit reads", readable, false);

    BatchImporter importer(store.customs);
    ImportResult imported;
    const Step alone = measure(meter, [&] {
        imported = testkit::await(importer.batchImportServers(content, true, std::nullopt, false));
    });
    report("import alone, whole body", alone, false);
    std::printf("    %zu servers with their configurations\n", imported.servers.size());
    return 0;
}
