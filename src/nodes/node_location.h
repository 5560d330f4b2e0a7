#pragma once

#include "nodes/server_node.h"

#include <QString>

namespace tarnix {

class AppLocalizations;

// The text shown as a node's location under its name (see LocationNames::nodeLocationText).
QString nodeLocationText(const AppLocalizations& l10n, const ServerNode& node);

} // namespace tarnix
