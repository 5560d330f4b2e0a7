#pragma once
// The latency engine: TCP ping, HTTP ping and the remote re-check of failed targets, run over many
// targets in bounded concurrent batches. Its state is process-wide (one engine per program).
#include "core/http_service.h"
#include "nodes/node_latency_tester.h"

#include <QHash>
#include <QObject>
#include <QRandomGenerator>
#include <QString>
#include <QStringList>
#include <QVariantMap>
#include <array>
#include <chrono>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <qcoro/qcorotask.h>
#include <stdexcept>
#include <utility>
#include <vector>

namespace tarnix {

struct ServerNode;
class CloudflareTestStream;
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

// Which data centre answered an address, and how long the answer took.
struct TraceResult {
    double speed = 9999.0;                   // milliseconds; 9999.0 when the trace failed
    QString location = QStringLiteral("US"); // country of the data centre
    QString colo;                            // the data-centre code as answered; empty when none
    nlohmann::ordered_json toJson() const;
};

// Asks one address for its data centre; never throws.
using Tracer = std::function<QCoro::Task<TraceResult>(QString ip)>;

// Where the Cloudflare flows look: the ranges they draw from, the port they measure and make nodes
// on, and the plain-HTTP trace. Tests move all of it onto loopback.
struct CloudflareAddressSettings {
    QStringList ipRanges; // empty in a default-made value; defaults() fills the built-in ranges
    quint16 probePort = 443;
    quint16 tracePort = 80;
    QString traceHost; // the Host header of the trace: the CDN's public web-site host
    static CloudflareAddressSettings defaults();
};

struct CloudflareTestTimings {
    int batchSize = 20;
    int earlyStopCount = 10;       // quality results that end a run without testAll
    int qualityLatencyMs = 300;    // a quality result is below this latency ...
    double qualityLossRate = 0.1;  // ... and below this loss rate
    qint64 reentryWindowMs = 5000; // a run started sooner after the last start resets the state first
    int tcpAttempts = 3;
    std::chrono::milliseconds attemptPause{100};
    // Connects to a public address faster than this are taken for a middlebox answering on the
    // target's behalf. Nearby addresses (isNearbyAddress) answer that fast for real and are exempt.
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
    std::chrono::milliseconds traceConnectTimeout{2000};
    std::chrono::milliseconds traceReceiveTimeout{3000};
    // The Cloudflare test's pause after announcing its preparation.
    std::chrono::milliseconds preparePause{500};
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
        CloudflareAddressSettings addresses = CloudflareAddressSettings::defaults();
        Tracer tracer; // empty: traceTest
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

    // The Cloudflare test: the addresses it draws, its bounds, and the run itself.
    static constexpr int kTestSampleCount = 500;
    static constexpr int kTestMaxSteps = 5000;
    static constexpr int kTestTimeoutMs = 350;
    static constexpr int kMaxLatencyMs = 350;
    static constexpr int kHttpFallbackCount = 200;
    static constexpr int kTraceCandidates = 20;
    static constexpr int kTraceGroupSize = 5;
    static constexpr int kTotalSteps = 5;

    // One address of a range (a /24 network picked at random, then a host in it); empty, with a
    // log line, for a text that is not a range.
    static QStringList randomIpsFromCidr(const QString& cidr);
    // Up to 500 distinct addresses: the ranges in turn, then extra draws from the ranges wider than
    // /19, shuffled. Draws from random().
    static QStringList sampleIpsRoundRobin(const QStringList& ranges);
    // GET http://ip:tracePort/cdn-cgi/trace with the CDN's Host; the last "colo=" line decides.
    static QCoro::Task<TraceResult> traceTest(QString ip);
    // traceTest, or the environment's tracer where a test set one.
    static QCoro::Task<TraceResult> trace(QString ip);
    // Traces in groups of kTraceGroupSize at once; results in the order of ips. onEach(done, total)
    // runs after every finished trace.
    static QCoro::Task<std::vector<TraceResult>> traceInGroups(QStringList ips,
                                                               std::function<void(int, int)> onEach = {});
    static void logLatencyDistribution(const std::vector<LatencyResult>& results);

    // Starts a test at once; its events wait in the stream until someone listens.
    static std::shared_ptr<CloudflareTestStream> startTest();
    // The stages of one test, reported into the stream, which it closes at the end.
    static QCoro::Task<void> runTest(std::shared_ptr<CloudflareTestStream> stream);
    // Results from 1 to kMaxLatencyMs with some answer become nodes (on the probe port).
    static std::vector<ServerNode> filterQualifiedNodes(const std::vector<LatencyResult>& results);
    // "cf_" + microseconds + "_" + the next counter value + "_" + a random number + "_" + the digits.
    static QString newNodeId(const QString& ip);

    static HttpService& httpService();
    static int nodeIdCounter();
    // Answers the counter's value and moves it on.
    static int takeNodeIdCounter();
    static QRandomGenerator& random();
    static std::optional<qint64> lastStartMs();

    static bool isIpv4Literal(const QString& text);
    static bool isIpv6Literal(const QString& text);
    static bool isDomainName(const QString& text);
    // Loopback, private (RFC 1918, IPv6 unique-local) or link-local: an address on this machine or
    // its own network, where a connect under the floor is a real answer. False for a domain name.
    static bool isNearbyAddress(const QString& address);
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
