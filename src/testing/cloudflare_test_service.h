#pragma once
// The latency engine: TCP ping, HTTP ping and the remote re-check of failed targets, run over many
// targets in bounded concurrent batches. Its state is process-wide (one engine per program).
#include "core/http_service.h"
#include "nodes/node_latency_tester.h"

#include <QHash>
#include <QRandomGenerator>
#include <QString>
#include <QStringList>
#include <array>
#include <chrono>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <qcoro/qcorotask.h>
#include <utility>
#include <vector>

namespace tarnix {

struct ServerNode;
namespace platform {
class Clock;
}

// One measured target. "sent" and "received" are absent in a result made from an unexpected error;
// "testedWithApi" is set only in a result replaced by the remote re-check.
struct LatencyResult {
    QString ip; // the host exactly as the caller gave it
    int port = 0;
    int latency = 999;
    double lossRate = 1.0;
    std::optional<int> sent;
    std::optional<int> received;
    QString colo;
    std::optional<bool> testedWithApi;

    // The text callers match their nodes by: ip + ":" + port.
    QString target() const { return ip + QLatin1Char(':') + QString::number(port); }
    // The map form, keys in the order above, absent fields left out.
    nlohmann::ordered_json toJson() const;
};

// What went wrong with a connect, by meaning: the operating systems number these apart (Winsock
// 10061 is Linux's 111 is macOS's 61), so the log names the meaning and this platform's number.
enum class SocketFailure {
    None,
    Refused,
    TimedOut,
    NetworkUnreachable,
    HostNotFound,
    TooManyOpenFiles,
    Other
};

struct ConnectOutcome {
    bool connected = false;
    qint64 elapsedMs = 0; // whole milliseconds from the start of the connect to its end
    SocketFailure failure = SocketFailure::None;
    QString message; // the socket's own error text
};

// Opens one TCP connection to an address literal and closes it at once.
using TcpConnector = std::function<QCoro::Task<ConnectOutcome>(QString address, quint16 port,
                                                               std::chrono::milliseconds timeout)>;

struct CloudflareTestTimings {
    int batchSize = 20;
    int earlyStopCount = 10;       // quality results that end a run without testAll
    int qualityLatencyMs = 300;    // a quality result is below this latency ...
    double qualityLossRate = 0.1;  // ... and below this loss rate
    qint64 reentryWindowMs = 5000; // a run started sooner after the last start resets the state first
    int tcpAttempts = 3;
    std::chrono::milliseconds attemptPause{100};
    // Connects faster than this are taken for a middlebox answering on the target's behalf. Loopback
    // connects take well under 1 ms, so tests lower it.
    int validConnectFloorMs = 30;
    std::chrono::milliseconds resolveTimeout{3000};
    std::chrono::milliseconds ipv6ProbeTimeout{1000};
    quint16 ipv6ProbePort = 53;
    std::chrono::milliseconds ipv6CacheTtl{600 * 1000};
    int httpPingMinTimeoutMs = 300;       // a time-out at or below this ...
    int httpPingFallbackTimeoutMs = 3000; // ... becomes this
    // The port every HTTP ping goes to; tests point it at the fake service.
    quint16 httpPingPort = 80;
    int remoteGroupSize = 10;
    std::chrono::milliseconds remoteConnectTimeout{3000};
    std::chrono::milliseconds remoteReceiveTimeout{5000};
};

// Map-form targets in order: a "host:port" text (the value is ignored) or a bare host with its port.
using LatencyTargetMap = std::vector<std::pair<QString, int>>;

struct LatencyOptions {
    QStringList hosts; // list form, all on `port`
    int port = 443;
    std::optional<LatencyTargetMap> targets; // map form; switches the remote re-check on
    std::function<void(int done, int total)> onProgress;
    bool sequential = false;
    bool useHttpPing = false;
    bool testAll = false;
    // When cancelled, the run stops waiting and answers the results finished so far.
    std::optional<HttpCancelToken> cancel;
};

class CloudflareTestService {
public:
    using Timings = CloudflareTestTimings;

    // Ports on which the outside CDN serves HTTP and HTTPS.
    static constexpr std::array<int, 13> cloudflarePorts{80,   443,  8080, 8880, 2052, 2082, 2086,
                                                         2095, 2053, 2083, 2087, 2096, 8443};

    // Everything the engine reaches outside itself; tests replace it (see environment()).
    struct Environment {
        Timings timings;
        TcpConnector connector;                   // empty: real sockets
        std::function<HttpService&()> httpSource; // empty: HttpService::instance()
        const platform::Clock* clock = nullptr;   // null: the system clock
        QString remotePingUrl;                    // re-check endpoint; empty turns it off
        QString remotePingKey;                    // its key; empty turns it off
        QStringList ipv6Resolvers;                // probed in order on ipv6ProbePort
        static Environment defaults();
    };
    static const Environment& environment();
    // Answers the environment it replaces; reset() keeps the environment.
    static Environment setEnvironment(Environment environment);

    static QCoro::Task<std::vector<LatencyResult>> testLatency(int timeoutMs, LatencyOptions options);
    static QCoro::Task<LatencyResult> tcping(QString host, int port, int timeoutMs);
    static QCoro::Task<LatencyResult> httping(QString host, int port, int timeoutMs);
    static QCoro::Task<std::optional<QString>> resolveHost(QString host);
    static QCoro::Task<bool> isIpv6Supported();
    // Target text -> latency of the targets the remote service answered for; never throws.
    static QCoro::Task<QHash<QString, int>> remoteTcpingRetry(QStringList targets);
    static void reset();

    static HttpService& httpService();
    static int nodeIdCounter();
    // Answers the counter's value and moves it on.
    static int takeNodeIdCounter();
    static QRandomGenerator& random();
    static std::optional<qint64> lastStartMs();

    static bool isIpv4Literal(const QString& text);
    static bool isIpv6Literal(const QString& text);
    static bool isDomainName(const QString& text);
    static bool isQualityResult(const LatencyResult& result);
    static bool hasFailedPing(const ServerNode& node);

    // The real connector: a QTcpSocket, bounded by the time-out, closed as soon as it connects.
    static QCoro::Task<ConnectOutcome> connectOnce(QString address, quint16 port,
                                                   std::chrono::milliseconds timeout);
};

// The engine as the node store sees it: every target tested, plain TCP.
class CloudflareNodeLatencyTester : public NodeLatencyTester {
public:
    static CloudflareNodeLatencyTester& instance();
    QCoro::Task<std::vector<NodeLatency>> testLatency(NodeLatencyRequest request) override;
};

} // namespace tarnix
