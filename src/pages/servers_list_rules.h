#pragma once
// The servers tab's list rules, plain functions of their input: which nodes are listed and in what
// order, the sort cycle, how many ads go between the nodes and where, how a stored filter loads, and
// which nodes may be edited or go into a real-connection test. ServersPageState applies them.
#include "core/app_localizations.h"
#include "nodes/server_node.h"
#include "sources/ad_item.h"

#include <QList>
#include <QString>
#include <QStringList>
#include <chrono>
#include <optional>
#include <variant>
#include <vector>

namespace tarnix {

class ServerProvider;

enum class SortMode { byName, byPingAsc, byPingDesc };

// The four node types of the filter, by their key texts, in the order the filter shows them.
namespace NodeType {
inline const QString cf = QStringLiteral("cf");
inline const QString custom = QStringLiteral("custom");
inline const QString publicNodes = QStringLiteral("public");
inline const QString subscription = QStringLiteral("subscription");
inline const QStringList all = {cf, custom, publicNodes, subscription};
} // namespace NodeType

// Copies of the server list's four lists.
struct NodeLists {
    std::vector<ServerNode> cf;
    std::vector<ServerNode> custom;
    std::vector<ServerNode> publicNodes;
    std::vector<ServerNode> subscription;

    static NodeLists of(const ServerProvider& servers);
    const std::vector<ServerNode>& ofType(const QString& type) const;
};

// The types whose list is not empty, in filter order.
QStringList availableFilterTypes(const NodeLists& lists);
QStringList availableFilterTypes(const ServerProvider& servers);

// The listed nodes: the shown types (all of them while the filter is inactive), sorted by name per
// type and joined custom, public, cf, subscription; or joined in that order and sorted by ping
// (failed nodes last ascending, first descending).
std::vector<ServerNode> filterAndSortServers(SortMode mode, const QStringList& selectedTypes,
                                             bool filterActive, NodeLists lists);

QString sortModeLabel(SortMode mode, const AppLocalizations& texts = AppLocalizations::current());
SortMode nextSortMode(SortMode mode);

// How many ads the list asks for with n nodes.
int adCountForNodes(int nodeCount);

using ServerListItem = std::variant<ServerNode, AdItem>;
// The nodes in their order with the ads spread between nearly equal groups; never two ads together.
std::vector<ServerListItem> mergeAdsIntoList(const std::vector<ServerNode>& nodes, const QList<AdItem>& ads);

// What a stored filter loads as, given the types present now. saved: none when absent.
struct FilterSelection {
    QStringList selectedTypes;
    bool filterActive = false;
};
FilterSelection resolveSavedFilter(const std::optional<QStringList>& savedTypes,
                                   const std::optional<bool>& savedActive, const QStringList& presentTypes);

// Only the user's own store can save an edited node; a subscription node would fail there.
bool isEditableNode(const ServerNode& node);

// The scroll-to-top duration for a list offset; none when there is nothing to scroll.
std::optional<std::chrono::milliseconds> scrollToTopDuration(double offset);

// A node of the real-connection test: not from the Cloudflare test, not of the built-in
// subscription, and with a core configuration.
bool isRealTestEligible(const ServerNode& node);

} // namespace tarnix
