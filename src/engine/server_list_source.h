#pragma once
// The server list as the connection sees it. The node sources implement it; the connection only
// reads nodes, looks one up by id and marks a node's latency.
#include "nodes/server_node.h"

#include <QObject>
#include <optional>
#include <vector>

namespace tarnix {

class ServerListSource : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
    ~ServerListSource() override = default;

    // A copy of the current node list.
    virtual std::vector<ServerNode> servers() const = 0;
    // The first node with this id, or none (also on any error).
    virtual std::optional<ServerNode> findServerById(const QString& id) const = 0;
    // Records a latency in ms for the node; stored and announced a little later.
    virtual void setPing(const QString& id, int latencyMs) = 0;
    // The node the connection's check has just proved working through the core, or none once the
    // connection ends. A list keeps that node's latency when a direct measurement calls it failed.
    virtual void setWorkingThroughCore(const std::optional<QString>& id) { Q_UNUSED(id) }

Q_SIGNALS:
    // After every change of the node list.
    void serversChanged();
};

} // namespace tarnix
