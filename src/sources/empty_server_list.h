#pragma once
// The server list's slot until the node sources fill it: no nodes, nothing to record.
#include "engine/server_list_source.h"

namespace tarnix {

class EmptyServerList : public ServerListSource {
    Q_OBJECT
public:
    using ServerListSource::ServerListSource;
    std::vector<ServerNode> servers() const override { return {}; }
    std::optional<ServerNode> findServerById(const QString&) const override { return std::nullopt; }
    void setPing(const QString&, int) override {}
};

} // namespace tarnix
