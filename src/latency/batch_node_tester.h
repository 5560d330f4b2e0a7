#pragma once
// The real-connection test of many nodes through one core process: one local HTTP inbound per
// node, each routed to that node's own outbound, a connectivity request through every inbound,
// then the direct TCP latency of the nodes that answered.
//
// One tester is one run: its active flag, core process and configuration file belong to it alone,
// so a run that is being cancelled never shares anything with the next one. It works on copies of
// the nodes and hands every result to its caller through onResult; it writes no store itself.
#include "core/attempt.h"
#include "core/http_service.h"
#include "nodes/server_node.h"

#include <QHash>
#include <QObject>
#include <QPointer>
#include <QString>
#include <chrono>
#include <exception>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <qcoro/qcorotask.h>
#include <stdexcept>
#include <vector>

class QProcess;

namespace tarnix {

namespace platform {
class CommandRunner;
class StartedProcesses;
} // namespace platform

struct BatchNodeTesterTimings {
    using ms = std::chrono::milliseconds;
    ms earlyExitWatch{500}; // a core that ends this soon after its start failed to start
    ms warmUp{2500};        // before the first check
    ms startTimeout{10000}; // until the launched process runs
    int groupSize = 3;      // checks in flight at a time
    ms retryPause{300};     // between the two attempts of one check
    int tcpTimeoutMs = 2000;
    int maxLatencyMs = 900; // a direct latency above this counts as failed
    ms termWait{200};       // after SIGTERM, before taskkill
    ms killWait{200};       // after taskkill
    ms commandTimeout{5000};
    int basePort = 20000; // node i listens on basePort + i
};

struct BatchNodeTesterDeps {
    HttpService* http = nullptr;                     // null: HttpService::instance()
    platform::CommandRunner* commands = nullptr;     // null: the platform's runner
    platform::StartedProcesses* processes = nullptr; // null: the shared list
    QString corePath;                                // empty: the core of V2RayService
    QString configDir;                               // empty: BatchNodeTester::defaultConfigDir()
};

// A test that could not be carried out (no core, a core that ended, too many nodes, local ports
// held by others). The message names the reason for the log; cause, where the reason lies on this
// machine, is the failure the user is told of in their language (CoreUnavailableError,
// PortOccupiedError).
class BatchTestError : public std::runtime_error {
public:
    explicit BatchTestError(const std::string& what, std::exception_ptr cause = nullptr)
        : std::runtime_error(what)
        , m_cause(std::move(cause)) {}
    std::exception_ptr cause() const { return m_cause; }

private:
    std::exception_ptr m_cause;
};

class BatchNodeTester : public QObject {
    Q_OBJECT
public:
    using Timings = BatchNodeTesterTimings;
    using Deps = BatchNodeTesterDeps;
    using Json = nlohmann::ordered_json;
    using OnResult = std::function<void(const ServerNode& node, int latency)>;
    using OnProgress = std::function<void(int done, int total)>;

    static constexpr char kConfigPrefix[] = "batch_config_";

    explicit BatchNodeTester(Deps deps = {}, Timings timings = {}, QObject* parent = nullptr);
    ~BatchNodeTester() override;

    // Tests copies of the nodes and answers them with their latencies. Nodes without a configuration
    // or with a bad VMess/VLESS user id get 999 at once; the rest go through the core. A node that
    // was not checked (the run was cancelled or failed before it) keeps its latency and gets no
    // onResult. Throws BatchTestError when the test cannot be carried out; a cancel is not an error.
    // Runs once per tester.
    QCoro::Task<std::vector<ServerNode>> run(std::vector<ServerNode> nodes, OnResult onResult,
                                             OnProgress onProgress = {});
    // Stops the run at its next step; in-flight checks are abandoned and count as not checked.
    // The run's own clean-up then stops the core and removes the file; run() returns after that.
    void cancel();
    bool isActive() const { return m_active; }
    bool isCancelled() const { return m_cancelled; }

    // The configuration file of this run while it exists, else empty.
    QString configFilePath() const { return m_configPath; }
    // The core's process id while it runs, else 0.
    qint64 corePid() const;

    // One HTTP inbound per node with a usable outbound (node i on basePort + i), outbounds "direct",
    // "block" and "proxy_i", routing by inbound tag. The nodes are not changed.
    static Json buildBatchConfig(const std::vector<ServerNode>& nodes, int basePort = 20000);
    // The same with the inbound port of each node given (0: no inbound).
    static Json buildBatchConfig(const std::vector<ServerNode>& nodes, const std::vector<int>& ports);
    // A shallow copy of the node's outbound tagged "proxy", else of its first one that is neither
    // freedom nor blackhole, tagged "proxy_" + index and with "mux": null. Throws std::runtime_error
    // ("No outbounds found in original config", "No proxy outbound found").
    static Json buildProbeOutbound(const Json& config, int index);
    static bool hasValidUuid(const ServerNode& node);

    // The program's private folder for the configuration files.
    static QString defaultConfigDir();
    // Removes the "batch_config_*.json" files that an earlier run left in dir (default folder when
    // empty); answers how many.
    static int removeStaleConfigFiles(QString dir = {});

    // Direct TCP latency of nodes that passed their check, one value per distinct address; a value
    // below 0 or above the limit becomes 999, unless the node answered through the core in this run:
    // then the time of that answer stands (a working node is never written back as failed). Stops
    // assigning when the run is cancelled.
    QCoro::Task<std::vector<ServerNode>> measureTcpLatency(std::vector<ServerNode> nodes, OnResult onResult);
    // One check through the inbound on port, two attempts apart by the retry pause: the time of the
    // attempt that passed, in whole milliseconds, or none.
    QCoro::Task<std::optional<int>> checkNodeHttp(int port);
    // 204, or 200 with an empty body, through the inbound on port.
    QCoro::Task<bool> probeThroughInbound(int port);

Q_SIGNALS:
    // A reason to stop waiting: a cancel or the core's end.
    void wake();

private:
    QCoro::Task<void> testWithLocalCore(std::vector<ServerNode>& nodes, OnResult onResult,
                                        std::function<void(int tested)> onProgress);
    QCoro::Task<void> startCoreProcess(const Json& config);
    QString writeConfigFile(const QByteArray& text);
    QCoro::Task<std::vector<std::optional<int>>> checkBatchHttp(std::vector<int> ports);
    // Starts the core on the configuration and answers whether it is still running after the
    // early-exit watch; the core is stopped again either way. reason gets the core's last words.
    QCoro::Task<bool> coreLoads(const Json& config, QString& reason);
    // Starts the core and waits the early-exit watch: whether it still runs then.
    QCoro::Task<bool> startWatched(const Json& config);
    // The positions of the nodes that make the core refuse the configuration of all of them (whose
    // refusal said wholeReason), found by halving: a few core starts instead of one per node.
    // reasons gets the core's words per position. None when the core refuses even no node at all.
    QCoro::Task<std::vector<std::size_t>> findRefusedNodes(const std::vector<ServerNode>& nodes,
                                                           QString wholeReason,
                                                           QHash<std::size_t, QString>& reasons);
    QCoro::Task<bool> stopProcess(QString label);
    // An inbound port for each of count nodes: basePort + i where nobody holds it, else a free one
    // past the rule's range. Throws BatchTestError (its cause the held ports) when none is left.
    std::vector<int> pickPorts(std::size_t count) const;
    // The inbound ports that someone else holds now, the core having ended: why it could not listen.
    std::vector<int> heldInboundPorts() const;
    // Waits up to d, or less when the run is cancelled or the core ends.
    QCoro::Task<void> pause(std::chrono::milliseconds d);
    bool coreAlive() const;
    QString coreEndText() const;

    Deps m_deps;
    Timings m_timings;
    bool m_started = false;
    bool m_active = false;
    bool m_cancelled = false;
    HttpCancelToken m_cancel;
    QPointer<QProcess> m_process;
    qint64 m_pid = 0;
    std::optional<int> m_exitCode; // set once the core has ended
    QString m_lastOutput;          // the core's last lines, for the reason of an early end
    QString m_configPath;
    QHash<QString, int> m_throughCoreMs; // node id -> time of its passed check in this run
    std::vector<int> m_ports;            // the inbound port of each testable node
    Lifetime m_life;                     // last, so flows resumed while the rest goes see it ended
};

} // namespace tarnix
