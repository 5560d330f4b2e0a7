#pragma once
// Nodes for the real-connection test on a loopback port no one answers: without a configuration
// a node's test completes at once, with one the test needs its core.
#include "nodes/server_node.h"

#include <vector>

namespace tarnix::testkit {

inline std::vector<ServerNode> plainNodes(int count, bool withConfig = false) {
    std::vector<ServerNode> nodes;
    for (int i = 0; i < count; ++i) {
        ServerNode n;
        n.id = QStringLiteral("custom_") + QString::number(i);
        n.name = n.id;
        n.ip = QStringLiteral("127.0.0.1");
        n.port = 9;
        n.ping = 77;
        if (withConfig)
            n.v2rayConfig = nlohmann::ordered_json{
                {"outbounds", nlohmann::ordered_json::array({{{"tag", "proxy"}, {"protocol", "trojan"}}})}};
        nodes.push_back(n);
    }
    return nodes;
}

} // namespace tarnix::testkit
