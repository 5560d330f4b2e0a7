#pragma once
// The latency test as the custom server store and the import see it. The node testing area
// implements it; the store only asks for one run and reads the latencies back.
#include <QString>
#include <QStringList>
#include <qcoro/qcorotask.h>
#include <vector>

namespace tarnix {

// One run of the latency test. Either hosts with one port (list form) or "host:port" texts
// (target form, which also re-checks failed targets remotely). Every target is tested.
struct NodeLatencyRequest {
    int timeoutMs = 500;
    QStringList hosts;
    int port = 0;
    QStringList targets;
    bool sequential = false;
};

// One tested target: the host as it was given, the port tested, the latency (999 = failed).
struct NodeLatency {
    QString ip;
    int port = 0;
    int latency = 999;
};

class NodeLatencyTester {
public:
    virtual ~NodeLatencyTester() = default;
    // The results of the targets tested; may throw, the callers fall back to their own value.
    virtual QCoro::Task<std::vector<NodeLatency>> testLatency(NodeLatencyRequest request) = 0;
};

} // namespace tarnix
