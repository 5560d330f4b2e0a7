// The automatic Cloudflare nodes: made once, at the end of the server list's initialisation, when
// the list holds none.
#include "core/error_text.h"
#include "core/tagged_log.h"
#include "latency/cloudflare_addresses.h"
#include "sources/server_provider.h"

#include <QDateTime>
#include <QRandomGenerator>
#include <algorithm>
#include <stdexcept>

namespace tarnix {

namespace {

const TaggedLog kLog(QStringLiteral("ServerProvider"));

// Tested between groups, so the total kept can pass kEnoughKept: 4 kept after the first group
// leads to a second, which can bring it to 14.
constexpr int kSampleGroupSize = 10;
constexpr int kEnoughKept = 5;
constexpr int kTimeoutMs = 350;
// Inclusive: 350 is kept and 351 dropped. The log text for an empty result spells out 350ms, so
// change both together.
constexpr int kMaxLatencyMs = 350;

QString num(qint64 v) {
    return QString::number(v);
}

QString twoDigits(int n) {
    return QString::number(n).rightJustified(2, QLatin1Char('0'));
}

} // namespace

QString ServerProvider::makeCfNodeId(const QString& ip) {
    // Its own generator, seeded from the engine's shared one, so a seeded test run is repeatable.
    QRandomGenerator generator(CloudflareTestService::random().generate());
    return QLatin1String(kCloudflareIdPrefix) + num(QDateTime::currentMSecsSinceEpoch()) + QLatin1Char('_') +
           num(generator.bounded(10000)) + QLatin1Char('_') + QString(ip).remove(QLatin1Char('.'));
}

ServerNode ServerProvider::nodeFromTrace(const LatencyResult& result, const TraceResult& trace, int port) {
    ServerNode n;
    n.id = makeCfNodeId(result.ip);
    n.name = result.ip;
    // A trace without a location still yields a node, filed under US.
    n.location = trace.location.isEmpty() ? QStringLiteral("US") : trace.location;
    n.ip = result.ip;
    n.port = port;
    n.ping = result.latency;
    n.downloadSpeed = trace.speed;
    return n;
}

// Samples addresses, measures them group by group, traces a diverse selection of the fastest and
// stores the resulting nodes. Each exit after the completion is created must complete or fail it,
// otherwise callers waiting on it would never resume.
QCoro::Task<void> ServerProvider::generateCloudflareNodes() {
    // This path returns before the completion and the checks for existing nodes or a running test,
    // so the callable has to handle these itself.
    if (m_generation) {
        auto generating = m_generation(*this);
        co_await generating;
        co_return;
    }
    // Only an unfinished run is joined; after a completed one a new call starts over.
    if (m_generationCompletion && !m_generationCompletion->isCompleted()) {
        kLog.info(QStringLiteral("CF节点生成进行中，等待完成"));
        auto waiting = m_generationCompletion->wait();
        co_await waiting;
        co_return;
    }
    Completion completion;
    m_generationCompletion = completion;
    const Attempt alive = m_life.token();
    const auto stillHere = [&] {
        // The token is tested first because m_disposed can't be read once the object is gone. Call
        // this after each co_await before touching a member again.
        if (!alive || m_disposed)
            throw std::runtime_error(kDisposedError);
    };
    try {
        if (!cfNodes().empty()) {
            kLog.info(QStringLiteral("已有CF节点，跳过自动生成"));
            completion.complete();
            co_return;
        }
        if (isCloudflareTestRunning()) {
            kLog.info(QStringLiteral("CF测试进行中，跳过自动生成"));
            completion.complete();
            co_return;
        }
        const CloudflareAddressSettings addresses = CloudflareTestService::environment().addresses;
        QRandomGenerator generator(CloudflareTestService::random().generate());
        const QStringList ips = sampleCloudflareIps(addresses.ipRanges, generator);
        if (ips.isEmpty()) {
            kLog.error(QStringLiteral("CF节点生成失败：没有可用的IP"));
            completion.complete();
            co_return;
        }
        kLog.info(QStringLiteral("开始自动生成CF节点，采样 ") + num(ips.size()) + QStringLiteral(" 个IP"));

        std::vector<LatencyResult> kept;
        for (qsizetype start = 0; start < ips.size() && kept.size() < std::size_t(kEnoughKept);
             start += kSampleGroupSize) {
            LatencyOptions options;
            options.hosts = ips.mid(start, kSampleGroupSize);
            options.port = addresses.probePort;
            options.testAll = true;
            auto testing = CloudflareTestService::testLatency(kTimeoutMs, std::move(options));
            const std::vector<LatencyResult> results = co_await testing;
            stillHere();
            // Results below 1 ms are dropped as well as slow ones, so a zero or negative latency
            // never sorts to the front.
            for (const LatencyResult& r : results)
                if (r.latency >= 1 && r.latency <= kMaxLatencyMs)
                    kept.push_back(r);
        }
        if (kept.empty()) {
            kLog.error(QStringLiteral("未找到有效节点(延迟<=350ms)，跳过生成"));
            kLog.error(QStringLiteral("请检查网络连接，或稍后在服务器页面手动更新免费节点"));
            completion.complete();
            co_return;
        }
        // Fastest first for the selection below; equal latencies keep their measured order.
        std::stable_sort(kept.begin(), kept.end(), [](const LatencyResult& a, const LatencyResult& b) {
            return a.latency < b.latency;
        });

        const std::vector<LatencyResult> picked =
            selectIpDiverse(kept, std::size_t(CloudflareTestService::kTraceCandidates));
        QStringList pickedIps;
        for (const LatencyResult& r : picked)
            pickedIps << r.ip;
        logSubnetDistribution(pickedIps, QStringLiteral("CF节点生成"));

        auto tracing = CloudflareTestService::traceInGroups(pickedIps);
        const std::vector<TraceResult> traces = co_await tracing;
        stillHere();
        std::vector<ServerNode> traced;
        // Pairs by index: traces[i] must belong to picked[i]. The shorter list sets the end.
        for (std::size_t i = 0; i < picked.size() && i < traces.size(); ++i)
            traced.push_back(nodeFromTrace(picked[i], traces[i], addresses.probePort));

        // Up to five traced nodes are all used; from six on the region selection decides.
        std::vector<ServerNode> nodes = traced.size() < 6 ? traced : selectRegionDiverse(traced);
        // Numbered only now, so the names follow the final order without gaps: FR01, FR02 and so
        // on.
        for (std::size_t i = 0; i < nodes.size(); ++i)
            nodes[i].name = QStringLiteral("FR") + twoDigits(int(i) + 1);
        // The measuring took seconds: a Cloudflare test may have stored its nodes meanwhile, or be
        // about to. Either way its nodes are the ones the user asked for.
        if (!cfNodes().empty() || isCloudflareTestRunning()) {
            kLog.info(QStringLiteral("CF节点已由其他来源生成，放弃本次自动生成的节点"));
            completion.complete();
            co_return;
        }
        // Counted before the move below gives the vector away.
        const std::size_t made = nodes.size();
        // Nothing suspends between the check above and this append, so no other flow on this
        // thread can add nodes in between.
        appendNodes(std::move(nodes));
        auto saving = saveCfNodes();
        co_await saving;
        stillHere();
        notifyChanged();
        kLog.info(QStringLiteral("自动生成CF节点完成：") + num(qint64(made)) + QStringLiteral(" 个"));
        completion.complete();
    } catch (const std::exception& e) {
        kLog.error(QStringLiteral("自动生成CF节点失败"), errorText(e));
        // Uses only the local completion, so it also works when the provider was destroyed during
        // a wait.
        completion.fail(std::current_exception());
    }
}

} // namespace tarnix
