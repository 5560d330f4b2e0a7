#pragma once
// A node's complete core configuration: the template with the node's outbound in it.
#include <QString>
#include <nlohmann/json.hpp>
#include <qcoro/qcorotask.h>

namespace tarnix {

class ShareLinkUrl;

// The host of a WireGuard endpoint: an IPv6 address gets its brackets.
QString formatEndpoint(const QString& host);

// A working copy of the configuration template (the shared template reader, read once per
// process). Throws std::runtime_error when the template cannot be read or decoded, TypeError when
// its "outbounds" is not a list.
QCoro::Task<nlohmann::ordered_json> loadConfigTemplate();

// Puts the link's pruned outbound into configuration: in place of the first outbound tagged "proxy",
// else at the front of "outbounds". Throws TypeError when "outbounds" is absent, null or not a list.
void placeNodeOutbound(nlohmann::ordered_json& configuration, const ShareLinkUrl& link);

// The link's outbound with nulls and empty maps and lists removed, as a configuration carries it.
nlohmann::ordered_json prunedOutbound(const ShareLinkUrl& link);
// Puts an outbound made by prunedOutbound into configuration, as placeNodeOutbound does.
void placePrunedOutbound(nlohmann::ordered_json& configuration, nlohmann::ordered_json pruned);

// The node's complete core configuration; fails like loadConfigTemplate and placeNodeOutbound. The
// link is read before the first suspension only.
QCoro::Task<nlohmann::ordered_json> buildNodeConfig(const ShareLinkUrl& link);

} // namespace tarnix
