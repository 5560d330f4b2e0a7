/*
 * Carries out one Cloudflare test as a coroutine that reports through a stream: it samples
 * addresses from the configured ranges, measures their latency, drops the unusable ones, traces
 * some or all of the rest for region and response time, and ends with a completed or a failed
 * event. runTest drives the steps in order and closes the stream, while the stages add progress
 * events, return data or throw. Cancelling is noticed by asking the stream after an awaited stage,
 * so a stage in progress isn't interrupted. The shared_ptr copies held by coroutines and callbacks
 * keep the stream alive if the caller lets go of it.
 */
#include "build_settings.h"
#include "core/error_text.h"
#include "core/tagged_log.h"
#include "latency/cloudflare_addresses.h"
#include "latency/cloudflare_test_progress.h"
#include "latency/cloudflare_test_service.h"
#include "nodes/server_node.h"

#include <QElapsedTimer>
#include <QTimer>
#include <algorithm>
#include <chrono>
#include <qcoro/qcorotimer.h>

namespace tarnix {

namespace {

const TaggedLog logger(QStringLiteral("CloudflareTest"));

QString num(qint64 v) {
    return QString::number(v);
}

// The counter of one traceInGroups call. It is shared because the traces of a group are in flight
// together and each adds to it when it finishes.
struct TraceProgress {
    int done = 0;
    int total = 0;
    std::function<void(int, int)> onEach;
};

// Wraps one trace so that a failed one costs only its own result: a standard exception becomes an
// empty TraceResult, and done goes up either way, so it still reaches total when addresses fail.
// The parameters are values because the coroutine goes on after the call that started it has
// returned.
QCoro::Task<TraceResult> traceAndCount(QString ip, std::shared_ptr<TraceProgress> progress) {
    TraceResult result;
    try {
        auto tracing = CloudflareTestService::trace(ip);
        result = co_await tracing;
    } catch (const std::exception& e) {
        logger.warn(QStringLiteral("Trace测试异常: ") + ip + QStringLiteral(" - ") + errorText(e));
        result = TraceResult{};
    }
    ++progress->done;
    if (progress->onEach) {
        // Reporting is kept apart from measuring: a callback that throws is logged, and the result
        // obtained above is still returned.
        try {
            progress->onEach(progress->done, progress->total);
        } catch (const std::exception& e) {
            logger.warn(QStringLiteral("进度回调失败: ") + errorText(e));
        }
    }
    co_return result;
}

// Fills the fields that the events of all steps have in common. progress is the position of the
// whole test, not of the step; callers add params, subProgress, nodes or error afterwards, and
// what they don't add stays unset.
CloudflareTestProgress event(int step, QString stage, std::optional<QString> detail, double progress) {
    CloudflareTestProgress e;
    e.step = step;
    e.totalSteps = CloudflareTestService::kTotalSteps;
    e.stage = std::move(stage);
    e.detail = std::move(detail);
    e.progress = progress;
    return e;
}

void logTestParameters(quint16 port) {
    logger.info(QStringLiteral("Cloudflare测试参数: 数量 5, 最大延迟 ") +
                num(CloudflareTestService::kMaxLatencyMs) + QStringLiteral("ms, 采样 ") +
                num(CloudflareTestService::kTestSampleCount) +
                QStringLiteral(" 个IP, 地区 自动, 模式 TCPing, 丢包上限 100%, 端口 ") + num(port));
}

// Announces step 1 and then suspends on a timer. The suspension gives control back to the event
// loop, so startTest can return its stream; until someone listens, the event added here waits in
// the stream.
QCoro::Task<void> prepareEnvironment(std::shared_ptr<CloudflareTestStream> stream) {
    stream->add(event(1, QStringLiteral("preparingTestEnvironment"), QStringLiteral("initializing"), 0.2));
    QTimer pause;
    pause.setSingleShot(true);
    pause.start(CloudflareTestService::environment().timings.preparePause);
    co_await pause;
}

// The event carries the number of ranges, not of addresses, and goes out before the sampling. An
// empty sample ends the run by exception, so the later steps can count on at least one address.
QStringList generateTestIps(const std::shared_ptr<CloudflareTestStream>& stream, const QStringList& ranges) {
    auto e = event(2, QStringLiteral("generatingTestIPs"), QStringLiteral("ipRanges"), 0.4);
    e.params = QVariantMap{{QStringLiteral("count"), int(ranges.size())}};
    stream->add(std::move(e));
    QStringList ips = CloudflareTestService::sampleIpsRoundRobin(ranges);
    if (ips.isEmpty())
        throw CloudflareTestError(QStringLiteral("testFailed"), QStringLiteral("noQualifiedNodes"));
    return ips;
}

CloudflareTestProgress delayProgress(int done, int total, double progress, double sub) {
    auto e = event(3, QStringLiteral("testingDelay"), QStringLiteral("nodeProgress"), progress);
    e.params = QVariantMap{{QStringLiteral("current"), done}, {QStringLiteral("total"), total}};
    e.subProgress = sub;
    return e;
}

// Tries TCP on the whole sample first. Only if no result has a loss rate below 1.0 does it test
// the first kHttpFallbackCount addresses by HTTP, and those results then replace the TCP ones.
// Both passes share one progress callback, so in a fallback the stage bar starts over with the
// smaller total.
QCoro::Task<std::vector<LatencyResult>> measureLatency(std::shared_ptr<CloudflareTestStream> stream,
                                                       QStringList ips, quint16 port) {
    stream->add(delayProgress(0, int(ips.size()), 0.6, 0.0));
    const auto onProgress = [stream](int done, int total) {
        // Two finished steps plus the share of this one: with kTotalSteps at 5, 10 of 40 addresses
        // give a share of 0.25 and an overall progress of (2.0 + 0.25) / 5 = 0.45. The test for
        // total avoids a division by zero.
        const double share = total > 0 ? double(done) / double(total) : 0.0;
        stream->add(delayProgress(done, total, (2.0 + share) / CloudflareTestService::kTotalSteps, share));
    };
    LatencyOptions options;
    options.hosts = ips;
    options.port = port;
    options.onProgress = onProgress;
    auto testing = CloudflareTestService::testLatency(CloudflareTestService::kTestTimeoutMs, options);
    std::vector<LatencyResult> results = co_await testing;
    // A cancelled run must not start the fallback. What is returned here is thrown away, because
    // runTest asks the stream again before it uses the results.
    if (stream->isCancelled())
        co_return results;
    const bool anyAnswer =
        std::any_of(results.begin(), results.end(), [](const LatencyResult& r) { return r.lossRate < 1.0; });
    if (!anyAnswer) {
        logger.warn(QStringLiteral("TCPing全部失败，改用HTTPing测试前 ") +
                    num(CloudflareTestService::kHttpFallbackCount) + QStringLiteral(" 个IP"));
        LatencyOptions http;
        http.hosts = ips.mid(0, CloudflareTestService::kHttpFallbackCount);
        http.port = 80;
        http.useHttpPing = true;
        http.onProgress = onProgress;
        auto fallback = CloudflareTestService::testLatency(CloudflareTestService::kTestTimeoutMs, http);
        results = co_await fallback;
    }
    co_return results;
}

// Adds region and response time to nodes that arrive sorted by ping. With six or more,
// selectIpDiverse picks the candidates to trace and selectRegionDiverse makes the final choice
// from them; with five or fewer there is nothing to choose, so all are traced and returned in
// their order.
QCoro::Task<std::vector<ServerNode>> traceTopNodes(std::shared_ptr<CloudflareTestStream> stream,
                                                   std::vector<ServerNode> nodes) {
    stream->add(event(4, QStringLiteral("testingResponseSpeed"), std::nullopt, 0.6));
    const bool pickRegions = nodes.size() >= 6;
    std::vector<ServerNode> taken = nodes;
    if (pickRegions) {
        taken = selectIpDiverse(nodes, std::size_t(CloudflareTestService::kTraceCandidates));
        QStringList ips;
        for (const ServerNode& n : taken)
            ips << n.ip;
        logSubnetDistribution(ips, QStringLiteral("Trace测试采样"));
    }
    QStringList ips;
    for (const ServerNode& n : taken)
        ips << n.ip;
    // Overall progress climbs from 0.6 to 0.9 here: 5 of 20 traces give 0.6 + 0.3 * 0.25 = 0.675
    // and a stage bar of 0.25. total can't be 0, since the callback runs only after an address has
    // been traced.
    auto tracing = CloudflareTestService::traceInGroups(ips, [stream](int done, int total) {
        auto e = event(4, QStringLiteral("testingResponseSpeed"), std::nullopt,
                       std::min(1.0, 0.6 + 0.3 * double(done) / double(total)));
        e.subProgress = double(done) / double(total);
        stream->add(std::move(e));
    });
    const std::vector<TraceResult> traces = co_await tracing;
    std::vector<ServerNode> traced;
    // Nodes and traces are matched by index. This works because ips was built from taken and
    // traceInGroups keeps the order of its input; changing either order would give nodes the
    // region of another address.
    for (std::size_t i = 0; i < taken.size() && i < traces.size(); ++i) {
        ServerNode n = taken[i];
        n.location = traces[i].location.isEmpty() ? QStringLiteral("US") : traces[i].location;
        // With traceTest as the tracer this is the duration of the request in milliseconds, so a
        // smaller value means a quicker answer.
        n.downloadSpeed = traces[i].speed;
        traced.push_back(std::move(n));
    }
    co_return pickRegions ? selectRegionDiverse(traced) : traced;
}

// Only writes the log line; the choice was made in traceTopNodes. At most five nodes are listed,
// while the count covers them all.
void pickFinalNodes(const std::vector<ServerNode>& nodes) {
    QStringList lines;
    for (std::size_t i = 0; i < nodes.size() && i < 5; ++i)
        lines << nodes[i].ip + QLatin1Char(' ') + nodes[i].location + QLatin1Char(' ') + num(nodes[i].ping) +
                     QStringLiteral("ms");
    logger.info(QStringLiteral("最终选出 ") + num(qsizetype(nodes.size())) + QStringLiteral(" 个节点: ") +
                lines.join(QStringLiteral(", ")));
}

// The count has to be read before nodes is moved into the event, because the vector is empty
// afterwards.
void emitCompleted(const std::shared_ptr<CloudflareTestStream>& stream, std::vector<ServerNode> nodes) {
    auto e = event(5, QStringLiteral("testCompleted"), QStringLiteral("foundQualityNodes"), 1.0);
    e.params = QVariantMap{{QStringLiteral("count"), int(nodes.size())}};
    e.nodes = std::move(nodes);
    stream->add(std::move(e));
}

// Key and detail are repeated as stage and detail, so a listener that only shows text needs no
// special case. Setting error is what makes failed() true.
void emitFailure(const std::shared_ptr<CloudflareTestStream>& stream, const CloudflareTestError& error) {
    logger.error(QStringLiteral("Cloudflare测试失败"), error.text());
    auto e = event(-1, error.key(), error.detail(), 0.0);
    e.error = error;
    stream->add(std::move(e));
}

} // namespace

nlohmann::ordered_json TraceResult::toJson() const {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["speed"] = speed;
    j["location"] = location.toStdString();
    j["colo"] = colo.toStdString();
    return j;
}

CloudflareAddressSettings CloudflareAddressSettings::defaults() {
    CloudflareAddressSettings s;
    s.ipRanges = cloudflareIpRanges();
    // The environment may replace the ranges (comma-separated CIDRs): the test isolation points every
    // run of the program at loopback this way, so no test ever probes the CDN.
    const QString override = qEnvironmentVariable("TARNIX_CLOUDFLARE_RANGES").trimmed();
    if (!override.isEmpty()) {
        QStringList ranges;
        for (const QString& part : override.split(QLatin1Char(','), Qt::SkipEmptyParts))
            if (const QString range = part.trimmed(); !range.isEmpty())
                ranges << range;
        if (!ranges.isEmpty())
            s.ipRanges = ranges;
    }
    s.traceHost = build::cdnWebHost();
    return s;
}

// Requests /cdn-cgi/trace from the address itself over plain HTTP, with a Host header that names
// the configured site, since the URL holds only an address. A request that throws or brings no
// body gives a result without colo or location, which traceTopNodes handles by its default region.
QCoro::Task<TraceResult> CloudflareTestService::traceTest(QString ip) {
    // A copy, because setEnvironment may swap the shared one while the request is awaited.
    const Environment env = environment();
    TraceResult result;
    const QString url = QStringLiteral("http://") + ip + QLatin1Char(':') + num(env.addresses.tracePort) +
                        QStringLiteral("/cdn-cgi/trace");
    const QVariantMap headers{
        {QStringLiteral("Host"), env.addresses.traceHost},
        {QStringLiteral("User-Agent"),
         QStringLiteral("Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
                        "Chrome/120.0.0.0 Safari/537.36")},
        {QStringLiteral("Accept"), QStringLiteral("text/plain")},
        {QStringLiteral("Connection"), QStringLiteral("keep-alive")},
    };
    std::optional<QString> body;
    QElapsedTimer clock;
    clock.start();
    try {
        auto request = httpService().getString(url, env.timings.traceReceiveTimeout, 1, 0,
                                               env.timings.traceConnectTimeout, headers);
        body = co_await request;
    } catch (const std::exception& e) {
        logger.warn(QStringLiteral("Trace测试失败: ") + ip + QStringLiteral(" - ") + errorText(e));
        co_return TraceResult{};
    }
    // Read before the body is parsed, so only the request counts, from its start until this
    // coroutine was resumed.
    const qint64 ms = clock.elapsed();
    if (!body) {
        logger.debug(QStringLiteral("Trace测试无响应: ") + ip);
        co_return result;
    }
    const QStringList lines = body->split(QLatin1Char('\n'));
    // The reply is made of key=value lines: "colo=FRA" gives "FRA", as the prefix is five
    // characters long. trimmed() also removes a carriage return at the end of the line. Without
    // such a line colo stays empty.
    for (const QString& line : lines)
        if (line.startsWith(QLatin1String("colo=")))
            result.colo = line.mid(5).trimmed();
    result.location = countryOfColo(result.colo);
    result.speed = double(ms);
    logger.debug(QStringLiteral("Trace测试: ") + ip + QStringLiteral(" colo=") + result.colo +
                 QStringLiteral(" 地区=") + result.location + QStringLiteral(" 耗时=") + num(ms) +
                 QStringLiteral("ms"));
    co_return result;
}

// Not a coroutine itself: it hands back the task of the environment's tracer if one is set, and
// that of traceTest otherwise.
QCoro::Task<TraceResult> CloudflareTestService::trace(QString ip) {
    const Tracer tracer = environment().tracer;
    if (!tracer)
        return traceTest(std::move(ip));
    return tracer(std::move(ip));
}

// Runs at most kTraceGroupSize traces at a time; groups of 4 would split 10 addresses into 4, 4
// and 2. The tasks are awaited in the order they were started, so results follow the order of ips,
// while onEach is called in the order in which traces finish.
QCoro::Task<std::vector<TraceResult>>
CloudflareTestService::traceInGroups(QStringList ips, std::function<void(int, int)> onEach) {
    auto progress = std::make_shared<TraceProgress>();
    progress->total = int(ips.size());
    progress->onEach = std::move(onEach);
    std::vector<TraceResult> results;
    results.reserve(std::size_t(ips.size()));
    for (qsizetype start = 0; start < ips.size(); start += kTraceGroupSize) {
        // Tasks start at once: the whole group is in flight before the first is awaited.
        std::vector<QCoro::Task<TraceResult>> group;
        for (qsizetype i = start; i < std::min(ips.size(), start + kTraceGroupSize); ++i)
            group.push_back(traceAndCount(ips[i], progress));
        for (auto& task : group)
            results.push_back(co_await task);
    }
    co_return results;
}

// Turns results into nodes and keeps their order. A latency below 1 or above kMaxLatencyMs and a
// total loss rule an address out, but partial loss doesn't. The region set here is a default that
// traceTopNodes overwrites.
std::vector<ServerNode>
CloudflareTestService::filterQualifiedNodes(const std::vector<LatencyResult>& results) {
    const quint16 port = environment().addresses.probePort;
    std::vector<ServerNode> nodes;
    for (const LatencyResult& r : results) {
        if (r.latency < 1 || r.latency > kMaxLatencyMs || r.lossRate >= 1.0)
            continue;
        ServerNode n;
        n.id = newNodeId(r.ip);
        n.name = r.ip;
        n.location = QStringLiteral("US");
        n.ip = r.ip;
        n.port = port;
        n.ping = r.latency;
        n.downloadSpeed = 0.0;
        nodes.push_back(std::move(n));
    }
    return nodes;
}

QString CloudflareTestService::newNodeId(const QString& ip) {
    using namespace std::chrono;
    const qint64 micros = duration_cast<microseconds>(system_clock::now().time_since_epoch()).count();
    const int counter = takeNodeIdCounter() + 1;
    const int salt = int(random().bounded(100000));
    return QLatin1String(kCloudflareIdPrefix) + num(micros) + QLatin1Char('_') + num(counter) +
           QLatin1Char('_') + num(salt) + QLatin1Char('_') + QString(ip).remove(QLatin1Char('.'));
}

// The run starts inside this call and goes on by itself, because dropping a QCoro task doesn't
// stop its coroutine. The first event is already in the stream when the caller receives it.
std::shared_ptr<CloudflareTestStream> CloudflareTestService::startTest() {
    auto stream = std::make_shared<CloudflareTestStream>();
    runTest(stream);
    return stream;
}

QCoro::Task<void> CloudflareTestService::runTest(std::shared_ptr<CloudflareTestStream> stream) {
    const CloudflareAddressSettings addresses = environment().addresses;
    logTestParameters(addresses.probePort);
    // Set by the catch blocks and reported once after them, so both kinds of failure leave by the
    // same way.
    std::optional<CloudflareTestError> failure;
    try {
        auto preparing = prepareEnvironment(stream);
        co_await preparing;
        // The listener may have cancelled during the await, so this is asked before new work
        // starts. Closing a cancelled stream calls no handler; it only marks it as closed.
        if (stream->isCancelled()) {
            stream->close();
            co_return;
        }
        const QStringList ips = generateTestIps(stream, addresses.ipRanges);
        auto measuring = measureLatency(stream, ips, addresses.probePort);
        const std::vector<LatencyResult> results = co_await measuring;
        if (stream->isCancelled()) {
            stream->close();
            co_return;
        }
        logLatencyDistribution(results);
        std::vector<ServerNode> nodes = filterQualifiedNodes(results);
        if (nodes.empty())
            throw CloudflareTestError(QStringLiteral("noQualifiedNodes"),
                                      QStringLiteral("checkNetworkOrRequirements"));
        // Quickest first, which is the order traceTopNodes receives. The sort is stable, so nodes
        // with equal ping stay in the order in which they were measured.
        std::stable_sort(nodes.begin(), nodes.end(),
                         [](const ServerNode& a, const ServerNode& b) { return a.ping < b.ping; });
        auto tracing = traceTopNodes(stream, std::move(nodes));
        std::vector<ServerNode> picked = co_await tracing;
        if (stream->isCancelled()) {
            stream->close();
            co_return;
        }
        pickFinalNodes(picked);
        emitCompleted(stream, std::move(picked));
    } catch (const CloudflareTestError& e) {
        // Has to stand before the general handler: CloudflareTestError is a std::exception too,
        // and the other branch would replace its key with "testFailed".
        failure = e;
    } catch (const std::exception& e) {
        failure = CloudflareTestError(QStringLiteral("testFailed"), errorText(e));
    }
    if (failure)
        emitFailure(stream, *failure);
    stream->close();
}

} // namespace tarnix
