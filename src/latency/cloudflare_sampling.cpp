/*
 * Draws random IPv4 addresses from CIDR ranges and picks among addresses or measured nodes so that
 * the choice is not clustered. There are two samplers over the same parsing helpers:
 * sampleCloudflareIps parses its ranges up front and skips draws ending in .0 or .255, while
 * sampleIpsRoundRobin parses at each draw, tops up from wide ranges and shuffles. The pickers work
 * on indices into the caller's list, diverseIndices limiting by /24 text and selectRegionDiverse
 * by location, and its stable sorts keep input order among equal latencies.
 */
#include "core/tagged_log.h"
#include "latency/cloudflare_addresses.h"
#include "latency/cloudflare_test_service.h"

#include <QHash>
#include <QSet>
#include <algorithm>

namespace tarnix {

namespace {

const TaggedLog testLog(QStringLiteral("CloudflareTest"));
const TaggedLog listLog(QStringLiteral("ServerProvider"));

QString num(qint64 v) {
    return QString::number(v);
}

// Plain decimal digits only: no sign, no blanks, at most 10 of them.
std::optional<std::uint64_t> decimal(QStringView text) {
    // Ten digits reach at most 9,999,999,999, which fits 64 bits, so the loop needs no overflow
    // check; the callers apply their own upper limits.
    if (text.isEmpty() || text.size() > 10)
        return std::nullopt;
    std::uint64_t v = 0;
    for (QChar c : text) {
        if (c < QLatin1Char('0') || c > QLatin1Char('9'))
            return std::nullopt;
        v = v * 10 + std::uint64_t(c.unicode() - u'0');
    }
    return v;
}

// The four octets of "a.b.c.d", each 0 to 255.
std::optional<std::uint32_t> dottedAddress(const QString& text) {
    // The split keeps empty parts, so "1..2.3" has four parts and fails in decimal, while
    // "1.2.3.4." has five and fails on the count.
    const QStringList parts = text.split(QLatin1Char('.'));
    if (parts.size() != 4)
        return std::nullopt;
    std::uint32_t address = 0;
    for (const QString& p : parts) {
        const auto octet = decimal(p);
        if (!octet || *octet > 255)
            return std::nullopt;
        address = (address << 8) | std::uint32_t(*octet);
    }
    return address;
}

// Expects a prefix of 0 to 32, which the callers check first; a larger one would give a negative
// shift. For /20 the shift by 12, cut to 32 bits, leaves 0xFFFFF000.
std::uint32_t maskOf(int prefix) {
    return prefix == 0 ? 0u : std::uint32_t(0xFFFFFFFFull << (32 - prefix));
}

// A missing or unreadable prefix gives 99, so a test for wide ranges never accepts it. The cap is
// applied in 64 bits, before the narrowing to int.
int prefixOf(const QString& cidr) {
    const qsizetype slash = cidr.indexOf(QLatin1Char('/'));
    const auto p = slash < 0 ? std::nullopt : decimal(QStringView(cidr).mid(slash + 1));
    return p ? int(std::min<std::uint64_t>(*p, 99)) : 99;
}

} // namespace

QString ipv4Text(std::uint32_t a) {
    return num(a >> 24) + QLatin1Char('.') + num((a >> 16) & 0xFF) + QLatin1Char('.') + num((a >> 8) & 0xFF) +
           QLatin1Char('.') + num(a & 0xFF);
}

std::optional<CidrRange> parseCidr(const QString& text) {
    const QStringList parts = text.split(QLatin1Char('/'));
    if (parts.size() != 2)
        return std::nullopt;
    const auto prefix = decimal(parts[1]);
    if (!prefix || *prefix > 32)
        return std::nullopt;
    const auto address = dottedAddress(parts[0]);
    if (!address)
        return std::nullopt;
    const std::uint32_t mask = maskOf(int(*prefix));
    CidrRange r;
    r.first = *address & mask;
    r.last = r.first | ~mask;
    return r;
}

std::optional<QString> randomIpInRange(const CidrRange& range, QRandomGenerator& generator) {
    if (range.last <= range.first)
        return std::nullopt;
    // Counted in 64 bits, because a /0 holds 2^32 addresses and the + 1 would wrap to 0 in 32.
    const std::uint64_t span = std::uint64_t(range.last - range.first) + 1;
    const auto address = std::uint32_t(range.first + generator.bounded(quint64(span)));
    const std::uint32_t lastOctet = address & 0xFF;
    if (lastOctet == 0 || lastOctet == 255)
        return std::nullopt;
    return ipv4Text(address);
}

QStringList sampleCloudflareIps(const QStringList& ranges, QRandomGenerator& generator, int wanted,
                                int maxDraws) {
    // Ranges that do not parse are left out before the turns begin, so they use up no draws.
    std::vector<CidrRange> parsed;
    for (const QString& r : ranges)
        if (const auto range = parseCidr(r))
            parsed.push_back(*range);
    QStringList ips;
    if (parsed.empty())
        return ips;
    QSet<QString> seen;
    int draws = 0;
    // Refused and repeated draws count too and still pass the turn on. That bounds the loop when
    // the ranges are too small: a single /30 has at most four addresses, so a request for 50 stops
    // at maxDraws.
    for (; ips.size() < wanted && draws < maxDraws; ++draws) {
        const auto ip = randomIpInRange(parsed[std::size_t(draws) % parsed.size()], generator);
        if (ip && !seen.contains(*ip)) {
            seen.insert(*ip);
            ips << *ip;
        }
    }
    if (ips.size() < wanted)
        listLog.warn(QStringLiteral("IP生成未达目标数量：") + num(ips.size()) + QLatin1Char('/') +
                     num(wanted) + QStringLiteral("，抽取次数：") + num(draws));
    return ips;
}

QString subnetKey(const QString& ip) {
    const qsizetype dot = ip.lastIndexOf(QLatin1Char('.'));
    return dot <= 0 ? ip : ip.left(dot);
}

// The result is in the order taken, not in index order. For networks A A A A A B and wanted 5, the
// first pass takes 0, 1 and 5, the second 2 and 3, giving 0, 1, 5, 2, 3.
std::vector<std::size_t> diverseIndices(const QStringList& ips, std::size_t wanted) {
    const std::size_t count = std::size_t(ips.size());
    std::vector<std::size_t> taken;
    if (wanted >= count) {
        for (std::size_t i = 0; i < count; ++i)
            taken.push_back(i);
        return taken;
    }
    std::vector<bool> used(count, false);
    QHash<QString, int> perNet;
    const auto pass = [&](int limit) {
        for (std::size_t i = 0; i < count && taken.size() < wanted; ++i) {
            if (used[i])
                continue;
            // The counts carry over between passes, so the limit of 4 includes the addresses taken
            // under the limit of 2.
            int& n = perNet[subnetKey(ips[qsizetype(i)])];
            if (limit > 0 && n >= limit)
                continue;
            ++n;
            used[i] = true;
            taken.push_back(i);
        }
    };
    pass(2);
    pass(4);
    // Zero means no limit. More addresses exist than are wanted at this point, so this pass fills
    // whatever is still open.
    pass(0);
    return taken;
}

std::vector<ServerNode> selectRegionDiverse(const std::vector<ServerNode>& nodes) {
    constexpr std::size_t wanted = 5;
    // (5 + 1) / 2 gives 3 per region, counting the one from the first pass.
    constexpr int perRegion = (int(wanted) + 1) / 2;
    const auto faster = [&nodes](std::size_t a, std::size_t b) { return nodes[a].ping < nodes[b].ping; };

    QStringList regions; // in order of first appearance
    QHash<QString, std::vector<std::size_t>> byRegion;
    for (std::size_t i = 0; i < nodes.size(); ++i) {
        // Must precede the operator[] below, which creates the entry and would make every region
        // look known.
        if (!byRegion.contains(nodes[i].location))
            regions << nodes[i].location;
        byRegion[nodes[i].location].push_back(i);
    }
    for (auto& group : byRegion)
        std::stable_sort(group.begin(), group.end(), faster);
    // Relies on the groups being sorted already: front() is then each region's fastest node.
    std::stable_sort(regions.begin(), regions.end(), [&](const QString& a, const QString& b) {
        return nodes[byRegion[a].front()].ping < nodes[byRegion[b].front()].ping;
    });

    std::vector<std::size_t> taken;
    std::vector<bool> used(nodes.size(), false);
    QHash<QString, int> perTaken;
    for (const QString& region : regions) {
        if (taken.size() >= wanted)
            break;
        const std::size_t best = byRegion[region].front();
        taken.push_back(best);
        used[best] = true;
        ++perTaken[region];
    }
    // The pick can stay below five. With A at 10, 20, 30 and 40 ms and B at 90, the first pass
    // takes A10 and B90, this one adds A20 and A30, and A40 is refused as a fourth from A.
    if (taken.size() < wanted) {
        std::vector<std::size_t> all(nodes.size());
        for (std::size_t i = 0; i < all.size(); ++i)
            all[i] = i;
        std::stable_sort(all.begin(), all.end(), faster);
        for (std::size_t i : all) {
            if (taken.size() >= wanted)
                break;
            if (used[i] || perTaken[nodes[i].location] >= perRegion)
                continue;
            taken.push_back(i);
            used[i] = true;
            ++perTaken[nodes[i].location];
        }
    }
    // Needed because the second pass can add nodes faster than some taken in the first.
    std::stable_sort(taken.begin(), taken.end(), faster);
    std::vector<ServerNode> picked;
    QStringList summary;
    for (std::size_t i : taken) {
        picked.push_back(nodes[i]);
        summary << nodes[i].location + QLatin1Char(':') + num(nodes[i].ping) + QStringLiteral("ms");
    }
    testLog.info(QStringLiteral("地区分散选择: ") + num(qsizetype(regions.size())) +
                 QStringLiteral(" 个地区，选出 ") + num(qsizetype(picked.size())) +
                 QStringLiteral(" 个节点 [") + summary.join(QStringLiteral(", ")) + QLatin1Char(']'));
    return picked;
}

void logSubnetDistribution(const QStringList& ips, const QString& label) {
    QSet<QString> nets;
    for (const QString& ip : ips)
        nets.insert(subnetKey(ip));
    testLog.info(QLatin1Char('[') + label + QStringLiteral("] ") + num(ips.size()) +
                 QStringLiteral(" 个IP分布在 ") + num(nets.size()) + QStringLiteral(" 个/24网段"));
    // Warns when there are more than two addresses per network on average: 10 addresses in 4
    // networks warn, in 5 they do not.
    if (nets.size() * 2 < ips.size())
        testLog.warn(QLatin1Char('[') + label + QStringLiteral("] 网段过于集中"));
}

// Returns one address, or an empty list when the text cannot be used. A /32 gives its own address
// without a draw.
QStringList CloudflareTestService::randomIpsFromCidr(const QString& cidr) {
    const QStringList parts = cidr.split(QLatin1Char('/'));
    if (parts.size() != 2) {
        testLog.warn(QStringLiteral("无效的CIDR格式: ") + cidr);
        return {};
    }
    const auto prefix = decimal(parts[1]);
    if (!prefix || *prefix > 32) {
        testLog.error(QStringLiteral("解析 CIDR ") + cidr + QStringLiteral(" 失败"));
        return {};
    }
    const auto address = dottedAddress(parts[0]);
    if (!address)
        return {};
    if (*prefix == 32)
        return {ipv4Text(*address)};
    QRandomGenerator& random = CloudflareTestService::random();
    const std::uint32_t mask = maskOf(int(*prefix));
    const std::uint32_t network = *address & mask;
    const std::uint32_t broadcast = network | ~mask;
    if (*prefix < 24) {
        const quint64 blocks = quint64(1) << (24 - *prefix);
        // A /23 always takes its first /24.
        const quint64 block = blocks == 2 ? 0 : random.bounded(blocks);
        const std::uint64_t net24 = std::uint64_t(network) + 256 * block;
        const std::uint64_t host = net24 + std::uint64_t(random.bounded(1, 255));
        if (host > broadcast)
            return {};
        return {ipv4Text(std::uint32_t(host))};
    }
    // From /24 to /31 the draw covers the whole block, first and last address included, so a /30
    // has four outcomes.
    const std::uint32_t host = network + std::uint32_t(random.bounded(quint64(broadcast - network) + 1));
    return {ipv4Text(host)};
}

QStringList CloudflareTestService::sampleIpsRoundRobin(const QStringList& ranges) {
    QStringList ips;
    if (ranges.isEmpty())
        return ips;
    QSet<QString> seen;
    const auto add = [&](const QStringList& drawn) {
        for (const QString& ip : drawn)
            if (!seen.contains(ip)) {
                seen.insert(ip);
                ips << ip;
            }
    };
    const int target = kTestSampleCount;
    // Each step is one draw from the next range in turn; a duplicate or an unusable range spends
    // its step without adding anything.
    for (int j = 0; ips.size() < target && j < kTestMaxSteps; ++j)
        add(randomIpsFromCidr(ranges[j % ranges.size()]));
    QRandomGenerator& random = CloudflareTestService::random();
    if (ips.size() < target) {
        testLog.warn(QStringLiteral("轮询采样未达目标: ") + num(ips.size()) + QLatin1Char('/') + num(target));
        // The top-up uses only prefixes below 19, ranges of at least 16384 addresses, where a new
        // draw is least likely to repeat an earlier one.
        QStringList wide;
        for (const QString& r : ranges)
            if (prefixOf(r) < 19)
                wide << r;
        // Fixed before the loop at five draws per missing address: 8 missing allow 40 draws. The
        // result may still fall short.
        const qsizetype extra = (target - ips.size()) * 5;
        for (qsizetype k = 0; !wide.isEmpty() && k < extra && ips.size() < target; ++k)
            add(randomIpsFromCidr(wide[qsizetype(random.bounded(int(wide.size())))]));
    }
    // Fisher-Yates: a uniform order.
    for (qsizetype i = ips.size() - 1; i > 0; --i)
        ips.swapItemsAt(i, qsizetype(random.bounded(int(i) + 1)));
    // Placed after the shuffle, so a cut would drop random addresses rather than the last ones
    // drawn.
    if (ips.size() > target)
        ips.resize(target);
    testLog.info(QStringLiteral("采样完成: ") + num(ips.size()) + QStringLiteral(" 个IP，来自 ") +
                 num(ranges.size()) + QStringLiteral(" 个IP段"));
    return ips;
}

void CloudflareTestService::logLatencyDistribution(const std::vector<LatencyResult>& results) {
    int below100 = 0, below200 = 0, below300 = 0, below500 = 0, below999 = 0, failed = 0;
    for (const LatencyResult& r : results) {
        // Tested first, so a node with total loss counts as failed whatever its latency. The bands
        // that follow include their lower bound only: 100 falls in 100-200, and 999 is already a
        // failure.
        if (r.lossRate >= 1.0 || r.latency >= 999)
            ++failed;
        else if (r.latency < 100)
            ++below100;
        else if (r.latency < 200)
            ++below200;
        else if (r.latency < 300)
            ++below300;
        else if (r.latency < 500)
            ++below500;
        else
            ++below999;
    }
    testLog.info(QStringLiteral("延迟分布: <100ms: ") + num(below100) + QStringLiteral(", 100-200ms: ") +
                 num(below200) + QStringLiteral(", 200-300ms: ") + num(below300) +
                 QStringLiteral(", 300-500ms: ") + num(below500) + QStringLiteral(", 500-999ms: ") +
                 num(below999) + QStringLiteral(", 失败: ") + num(failed));
}

} // namespace tarnix
