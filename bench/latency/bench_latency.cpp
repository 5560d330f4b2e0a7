// A sweep of 1,000 loopback targets, 30 % of them black holes (connects never answered), with the
// valid-connect floor lowered for loopback. Reports the wall time against the floor that the
// batching rules imply (each batch lasts as long as its slowest target), the peak of connects in
// flight, and the worst lateness of a 10 ms timer on the event loop while the sweep runs.
#include "latency/cloudflare_test_service.h"
#include "support/loopback_targets/loopback_targets.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTimer>
#include <algorithm>
#include <cstdio>
#include <memory>
#include <qcoro/qcorotask.h>

using namespace tarnix;
using namespace tarnix::testkit;

namespace {

constexpr int kTargets = 1000;
constexpr int kTimeoutMs = 50;

struct InFlight {
    int now = 0;
    int peak = 0;
};

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    LoopbackTargets kit;
    const Endpoint hole = kit.blackHole();
    QList<AcceptingTarget*> open;
    for (int i = 0; i < 4; ++i)
        open << kit.accepting();
    if (!hole.isValid() || open.contains(nullptr)) {
        std::fprintf(stderr, "loopback targets could not be opened\n");
        return 1;
    }

    auto inFlight = std::make_shared<InFlight>();
    CloudflareTestService::Environment env;
    env.timings.validConnectFloorMs = 0;
    env.connector = [inFlight](QString address, quint16 port,
                               std::chrono::milliseconds timeout) -> QCoro::Task<ConnectOutcome> {
        inFlight->peak = std::max(inFlight->peak, ++inFlight->now);
        auto connecting = CloudflareTestService::connectOnce(address, port, timeout);
        const ConnectOutcome out = co_await connecting;
        --inFlight->now;
        co_return out;
    };
    CloudflareTestService::setEnvironment(env);
    const auto& t = CloudflareTestService::environment().timings;

    // Target i is a black hole when i % 10 < 3; the others spread over the accepting listeners.
    LatencyTargetMap targets;
    std::vector<bool> blackHoled;
    for (int i = 0; i < kTargets; ++i) {
        const bool isHole = i % 10 < 3;
        blackHoled.push_back(isHole);
        targets.emplace_back(isHole ? hole.target() : open[i % open.size()]->target(), 0);
    }
    // A black hole costs two attempt time-outs and one pause; an accepting target three instant
    // connects and two pauses.
    const qint64 pause = t.attemptPause.count();
    const qint64 holeMs = 2 * kTimeoutMs + pause;
    const qint64 openMs = 2 * pause;
    qint64 floorMs = 0;
    for (int start = 0; start < kTargets; start += t.batchSize) {
        qint64 slowest = 0;
        for (int i = start; i < std::min(kTargets, start + t.batchSize); ++i)
            slowest = std::max(slowest, blackHoled[std::size_t(i)] ? holeMs : openMs);
        floorMs += slowest;
    }

    qint64 worstLateMs = 0;
    QElapsedTimer tick;
    QTimer timer;
    timer.setTimerType(Qt::PreciseTimer);
    timer.setInterval(10);
    QObject::connect(&timer, &QTimer::timeout, [&] {
        worstLateMs = std::max(worstLateMs, tick.elapsed() - 10);
        tick.restart();
    });

    LatencyOptions options;
    options.targets = targets;
    options.testAll = true;
    QElapsedTimer wall;
    wall.start();
    tick.start();
    timer.start();
    std::vector<LatencyResult> results;
    auto sweep = [&]() -> QCoro::Task<void> {
        auto testing = CloudflareTestService::testLatency(kTimeoutMs, options);
        results = co_await testing;
        app.quit();
    };
    auto running = sweep();
    app.exec();
    timer.stop();
    const qint64 wallMs = wall.elapsed();

    int failed = 0;
    for (const auto& r : results)
        failed += r.latency >= 999 ? 1 : 0;
    const double over = floorMs > 0 ? 100.0 * double(wallMs - floorMs) / double(floorMs) : 0.0;
    std::printf("latency sweep: %d targets (%d black holes), time-out %d ms, batches of %d\n", kTargets,
                int(std::count(blackHoled.begin(), blackHoled.end(), true)), kTimeoutMs, t.batchSize);
    std::printf("  results %zu, failed %d\n", results.size(), failed);
    std::printf("  wall time %lld ms against a floor of %lld ms: %+.1f %% (aim: within 5 %%) %s\n",
                static_cast<long long>(wallMs), static_cast<long long>(floorMs), over,
                over <= 5.0 ? "ok" : "MISSED");
    std::printf("  peak connects in flight %d (bound %d) %s\n", inFlight->peak, t.batchSize,
                inFlight->peak <= t.batchSize ? "ok" : "MISSED");
    std::printf("  worst lateness of a 10 ms timer %lld ms (aim: no stall above 50 ms) %s\n",
                static_cast<long long>(worstLateMs), worstLateMs <= 50 ? "ok" : "MISSED");
    return 0;
}
