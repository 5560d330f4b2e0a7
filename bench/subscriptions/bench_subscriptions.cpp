// A 10,000-line scrambled subscription body: descrambling in the worker's function, the import on
// its own (share-link parsing and node configurations), and the whole processContent with a latency
// test that answers at once. Reports wall times and the peak resident memory.
#include "core/http_service.h"
#include "core/preferences_store.h"
#include "nodes/batch_import.h"
#include "nodes/custom_server_store.h"
#include "nodes/node_latency_tester.h"
#include "platform/clock.h"
#include "sources/subscription_content.h"
#include "sources/subscription_manager.h"
#include "support/await.h"
#include "support/scrambler.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTemporaryDir>
#include <cstdio>
#include <sys/resource.h>

using namespace tarnix;

namespace {

constexpr int kLines = 10000;
const QByteArray kKey = QByteArrayLiteral("K3y!zQ9#aB");

class InstantTester : public NodeLatencyTester {
public:
    QCoro::Task<std::vector<NodeLatency>> testLatency(NodeLatencyRequest request) override {
        std::vector<NodeLatency> out;
        for (const QString& h : request.hosts)
            out.push_back(NodeLatency{h, request.port, 5});
        for (const QString& t : request.targets) {
            const qsizetype colon = t.lastIndexOf(QLatin1Char(':'));
            out.push_back(NodeLatency{t.left(colon), t.mid(colon + 1).toInt(), 5});
        }
        co_return out;
    }
};

long peakKiB() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    QTemporaryDir dir;
    platform::ManualClock clock;
    NodeIdGenerator ids(clock);
    PreferencesStore prefs(dir.filePath(QStringLiteral("preferences.json")));
    InstantTester tester;
    CustomServerStore customs(prefs, &tester, clock, ids);
    HttpService http;
    SubscriptionSettings settings;
    settings.contentKey = kKey;
    SubscriptionManager manager(prefs, http, customs, clock, settings);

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
    const long before = peakKiB();

    QElapsedTimer t;
    t.start();
    const QStringList links = parseSubscriptionLines(body, kKey);
    const qint64 descrambleMs = t.elapsed();
    const QString content = links.join(QLatin1Char('\n'));

    t.restart();
    BatchImporter importer(customs);
    const auto imported = testkit::await(importer.batchImportServers(content, true, std::nullopt, false));
    const qint64 importMs = t.elapsed();

    Subscription s;
    s.id = QStringLiteral("sub_bench");
    s.remarks = QStringLiteral("bench");
    t.restart();
    const auto result = testkit::await(manager.processContent(content, s));
    const qint64 processMs = t.elapsed();

    std::printf("lines %d, links descrambled %lld in %lld ms\n", kLines, static_cast<long long>(links.size()),
                static_cast<long long>(descrambleMs));
    std::printf("import alone: %zu servers in %lld ms (parsing and node configurations)\n",
                imported.value("servers", nlohmann::ordered_json::array()).size(),
                static_cast<long long>(importMs));
    std::printf("processContent: %d kept of %d in %lld ms (import %lld ms, the rest %lld ms)\n",
                result.value("nodeCount", 0), result.value("totalCount", 0),
                static_cast<long long>(processMs), static_cast<long long>(importMs),
                static_cast<long long>(std::max<qint64>(0, processMs - importMs)));
    std::printf("peak resident memory %ld KiB (%ld KiB before the run)\n", peakKiB(), before);
    return 0;
}
