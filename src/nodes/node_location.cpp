/*
 * Adapts a node to the shared location lookup, passing its subscription id, location and custom
 * flag.
 */
#include "nodes/node_location.h"

#include "core/app_localizations.h"
#include "core/location_names.h"

namespace tarnix {

QString nodeLocationText(const AppLocalizations& l10n, const ServerNode& node) {
    return LocationNames::nodeLocationText(l10n, node.subscriptionId, node.location, node.isCustom);
}

} // namespace tarnix
