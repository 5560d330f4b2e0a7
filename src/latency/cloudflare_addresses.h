#pragma once
// The CDN's address ranges, the data-centre table, and the pure steps both Cloudflare flows share:
// CIDR parsing, drawing addresses, and picking measured addresses spread over /24 networks and
// countries.
#include "nodes/server_node.h"

#include <QRandomGenerator>
#include <QString>
#include <QStringList>
#include <array>
#include <cstdint>
#include <optional>
#include <vector>

namespace tarnix {

// The CDN's 15 published IPv4 ranges, in their fixed order.
const QStringList& cloudflareIpRanges();

struct ColoCountry {
    const char* colo;    // three-letter airport code, upper case
    const char* country; // two-letter country code
};
const std::array<ColoCountry, 226>& coloCountryTable();
// The country of a data-centre code in any letter case; "US" for an empty or unknown code.
QString countryOfColo(const QString& colo);

// First and last address of a range as 32-bit numbers (a.b.c.d = a*2^24 + b*2^16 + c*2^8 + d).
struct CidrRange {
    std::uint32_t first = 0;
    std::uint32_t last = 0;
    friend bool operator==(const CidrRange&, const CidrRange&) = default;
};

QString ipv4Text(std::uint32_t address);
// "a.b.c.d/p" with four decimal octets of 0 to 255 and a prefix of 0 to 32; none otherwise.
std::optional<CidrRange> parseCidr(const QString& text);
// A uniform address of the range, or none: for a range of one address, and when the draw ends in .0
// or .255 (the caller draws again).
std::optional<QString> randomIpInRange(const CidrRange& range, QRandomGenerator& generator);

// The automatic flow's sample: up to `wanted` distinct addresses, the ranges taken in turn, at most
// `maxDraws` draws; in the order first drawn. Logs (tag "ServerProvider") when it falls short.
QStringList sampleCloudflareIps(const QStringList& ranges, QRandomGenerator& generator, int wanted = 50,
                                int maxDraws = 500);

// The /24 key of an address: the text up to its last "."; the whole text when that "." is missing
// or first.
QString subnetKey(const QString& ip);

// Indices into ips of a pick of `wanted` that spreads over /24 networks: at most 2 per network in a
// first pass, at most 4 in a second, then the rest in order. All indices when wanted >= the count.
std::vector<std::size_t> diverseIndices(const QStringList& ips, std::size_t wanted);

// The pick above over anything with an "ip" member, in the order taken.
template <typename T> std::vector<T> selectIpDiverse(const std::vector<T>& items, std::size_t wanted) {
    QStringList ips;
    ips.reserve(qsizetype(items.size()));
    for (const T& item : items)
        ips << item.ip;
    std::vector<T> picked;
    for (std::size_t i : diverseIndices(ips, wanted))
        picked.push_back(items[i]);
    return picked;
}

// At most 5 of the traced nodes, one per country first (best countries first), then the fastest of
// the rest with no more than 3 per country; sorted by latency.
std::vector<ServerNode> selectRegionDiverse(const std::vector<ServerNode>& nodes);

// Logs how many /24 networks the addresses cover, and warns when they are concentrated.
void logSubnetDistribution(const QStringList& ips, const QString& label);

} // namespace tarnix
