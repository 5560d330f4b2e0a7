/*
 * Computes what the servers tab lists from plain values and keeps no state between calls.
 * Filtering, sorting and joining come first in filterAndSortServers, and mergeAdsIntoList takes an
 * ordered node list and spreads ads through it. Node types are matched by their key texts, with
 * subscription as the fallback, and the sorts are stable so that equal nodes keep their earlier
 * order.
 */
#include "pages/servers_list_rules.h"

#include "core/subscription_ids.h"
#include "sources/server_provider.h"

#include <algorithm>
#include <iterator>
#include <utility>

namespace tarnix {

namespace {

// Failed nodes sort as one value, so that their order among themselves stays the list's.
int pingKey(const ServerNode& node) {
    return isFailedPing(node.ping) ? kFailedPing : node.ping;
}

void sortByName(std::vector<ServerNode>& nodes) {
    std::stable_sort(nodes.begin(), nodes.end(),
                     [](const ServerNode& a, const ServerNode& b) { return a.name < b.name; });
}

} // namespace

NodeLists NodeLists::of(const ServerProvider& servers) {
    return {servers.cfNodes(), servers.customNodes(), servers.publicNodes(), servers.subscriptionNodes()};
}

// The reference points into this object, so the NodeLists must outlive its use. An unknown type
// answers the subscription list.
const std::vector<ServerNode>& NodeLists::ofType(const QString& type) const {
    if (type == NodeType::cf)
        return cf;
    if (type == NodeType::custom)
        return custom;
    if (type == NodeType::publicNodes)
        return publicNodes;
    return subscription;
}

QStringList availableFilterTypes(const NodeLists& lists) {
    QStringList out;
    for (const QString& type : NodeType::all)
        if (!lists.ofType(type).empty())
            out << type;
    return out;
}

QStringList availableFilterTypes(const ServerProvider& servers) {
    return availableFilterTypes(NodeLists::of(servers));
}

// The lists are taken by value because the function clears, sorts and finally moves out of them;
// the caller's copies stay as they were.
std::vector<ServerNode> filterAndSortServers(SortMode mode, const QStringList& selectedTypes,
                                             bool filterActive, NodeLists lists) {
    const auto shown = [&](const QString& type) { return !filterActive || selectedTypes.contains(type); };
    // The two arrays are parallel: index i must name the same type in both. Their order is also
    // the order in which the types are joined.
    std::vector<ServerNode>* parts[] = {&lists.custom, &lists.publicNodes, &lists.cf, &lists.subscription};
    const QString partTypes[] = {NodeType::custom, NodeType::publicNodes, NodeType::cf,
                                 NodeType::subscription};
    std::size_t total = 0;
    for (int i = 0; i < 4; ++i) {
        if (!shown(partTypes[i]))
            parts[i]->clear();
        // Sorting happens inside each type before the join, so a custom node named "b" still
        // stands before a public node named "a".
        if (mode == SortMode::byName)
            sortByName(*parts[i]);
        total += parts[i]->size();
    }
    std::vector<ServerNode> out;
    out.reserve(total);
    for (auto* part : parts)
        std::move(part->begin(), part->end(), std::back_inserter(out));
    // Ping order runs across the joined list and mixes the types. Pings 80, 30, 80 become 30, 80,
    // 80, with the two equal nodes still in joined order.
    if (mode == SortMode::byPingAsc)
        std::stable_sort(out.begin(), out.end(),
                         [](const ServerNode& a, const ServerNode& b) { return pingKey(a) < pingKey(b); });
    else if (mode == SortMode::byPingDesc)
        std::stable_sort(out.begin(), out.end(),
                         [](const ServerNode& a, const ServerNode& b) { return pingKey(a) > pingKey(b); });
    return out;
}

QString sortModeLabel(SortMode mode, const AppLocalizations& texts) {
    switch (mode) {
    case SortMode::byPingAsc:
        return texts.translate(u"sortAscending");
    case SortMode::byPingDesc:
        return texts.translate(u"sortDescending");
    case SortMode::byName:
        break;
    }
    return texts.translate(u"sortByName");
}

SortMode nextSortMode(SortMode mode) {
    switch (mode) {
    case SortMode::byName:
        return SortMode::byPingAsc;
    case SortMode::byPingAsc:
        return SortMode::byPingDesc;
    case SortMode::byPingDesc:
        break;
    }
    return SortMode::byName;
}

int adCountForNodes(int nodeCount) {
    if (nodeCount <= 0)
        return 1;
    // The first bound that is not below the count wins, so the bounds must stay ascending: 5 nodes
    // pass 4 and stop at 7, giving 2 ads, while 51 pass them all and give 8.
    static constexpr std::pair<int, int> kTable[] = {{4, 1},  {7, 2},  {12, 3}, {18, 4},
                                                     {25, 5}, {35, 6}, {50, 7}};
    for (const auto& [bound, ads] : kTable)
        if (nodeCount <= bound)
            return ads;
    return 8;
}

std::vector<ServerListItem> mergeAdsIntoList(const std::vector<ServerNode>& nodes, const QList<AdItem>& ads) {
    std::vector<ServerListItem> out;
    const int n = int(nodes.size());
    const int a = int(ads.size());
    // With no nodes there is nothing to put between ads, so at most the first one is listed.
    if (n == 0) {
        if (a > 0)
            out.emplace_back(ads.first());
        return out;
    }
    out.reserve(std::size_t(n + a));
    if (a == 0) {
        for (const ServerNode& node : nodes)
            out.emplace_back(node);
        return out;
    }
    // r is the number of ads really placed, cut when there are fewer than two nodes per ad. With 5
    // nodes and 4 ads, r is 2 and the 3 groups hold 2, 2 and 1 nodes. The remainder goes to the
    // first groups, so a single node with one ad gives the node and then the ad.
    int r = a;
    if (n < 2 * a)
        r = std::clamp(n / 2, 1, a);
    const int groups = r + 1;
    const int base = n / groups;
    const int extra = n % groups;
    int next = 0;
    for (int g = 0; g < groups; ++g) {
        const int size = base + (g < extra ? 1 : 0);
        for (int i = 0; i < size; ++i)
            out.emplace_back(nodes[std::size_t(next++)]);
        if (g < r)
            out.emplace_back(ads[g]);
    }
    return out;
}

FilterSelection resolveSavedFilter(const std::optional<QStringList>& savedTypes,
                                   const std::optional<bool>& savedActive, const QStringList& presentTypes) {
    if (!savedTypes || savedTypes->isEmpty())
        return {presentTypes, false};
    QStringList kept;
    // Types that are no longer present and repeated entries are dropped; the rest keep their
    // stored order.
    for (const QString& type : *savedTypes)
        if (presentTypes.contains(type) && !kept.contains(type))
            kept << type;
    if (kept.isEmpty())
        return {presentTypes, false};
    // A stored flag wins. Without one, the filter counts as active if it hides something: two kept
    // of three present is active, three of three is not.
    const bool active = savedActive.value_or(kept.size() < presentTypes.size());
    return {kept, active};
}

// callbacksFor asks this too and leaves onEdit empty on a no, which makes the tile report itself
// as not editable.
bool isEditableNode(const ServerNode& node) {
    return node.id.startsWith(QLatin1String(kCustomIdPrefix));
}

std::optional<std::chrono::milliseconds> scrollToTopDuration(double offset) {
    // Written as a negation so that a NaN offset is turned away along with zero and negative ones.
    if (!(offset > 0))
        return std::nullopt;
    // Half a millisecond per unit of offset, within limits: 1000 takes 500 ms, 300 is raised to
    // 400 and 5000 is cut to 1600.
    const qint64 ms = std::clamp<qint64>(qint64(offset / 2), 400, 1600);
    return std::chrono::milliseconds(ms);
}

bool isRealTestEligible(const ServerNode& node) {
    return !node.id.startsWith(QLatin1String(kCloudflareIdPrefix)) &&
           node.subscriptionId.value_or(QString()) != QLatin1String(kBuiltInSubscriptionId) &&
           node.v2rayConfig.has_value();
}

} // namespace tarnix
