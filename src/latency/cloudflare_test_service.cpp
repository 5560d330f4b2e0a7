/*
 * Measures how quickly hosts answer, by TCP connects or by an HTTP request, and keeps the settings
 * and state that these measurements share. testLatency turns its options into targets, runs them
 * in batches, gathers the results in one Run and may ask a remote service about failed targets
 * before the next batch. The probes go through tcping or httping, which use the connector or HTTP
 * service of the current environment. The shared state is one process-wide object without a lock,
 * so callers must stay on one thread; only the DNS lookup goes to a worker. Coroutines that need
 * settings after a suspension copy them first, because setEnvironment can swap them meanwhile.
 */
#include "latency/cloudflare_test_service.h"

#include "build_settings.h"
#include "core/error_text.h"
#include "core/tagged_log.h"
#include "engine/time_limit.h"
#include "nodes/server_node.h"
#include "nodes/share_link_url.h"
#include "platform/clock.h"

#include <QElapsedTimer>
#include <QHostAddress>
#include <QHostInfo>
#include <QRegularExpression>
#include <QTcpSocket>
#include <QUrl>
#include <QtConcurrent>
#include <cerrno>
#include <cmath>
#include <memory>
#include <qcoro/qcorosignal.h>
#include <qcoro/qcorotimer.h>
#ifndef Q_OS_WIN
#include <netdb.h>
#endif

namespace tarnix {

namespace {

const TaggedLog logger(QStringLiteral("CloudflareTest"));

QString num(qint64 v) {
    return QString::number(v);
}

// What the static methods of CloudflareTestService share between calls. reset() clears all of it
// but the environment and the random generator.
struct EngineState {
    CloudflareTestService::Environment environment = CloudflareTestService::Environment::defaults();
    // Borrowed, not owned. Null means that none has been chosen yet, and httpService() fills it on
    // demand.
    HttpService* http = nullptr;
    int nodeIdCounter = 0;
    std::optional<qint64> lastStartMs;
    // Unset until a check has finished; ipv6CheckedMs means something only while this is set.
    std::optional<bool> ipv6Supported;
    qint64 ipv6CheckedMs = 0;
    QRandomGenerator random{QRandomGenerator::securelySeeded()};
};

// Built on first use, so the build settings behind Environment::defaults() are read then and not
// during static initialisation.
EngineState& state() {
    static EngineState s;
    return s;
}

// The reentry window and the age of the IPv6 verdict are both measured with this time, so a clock
// put into the environment controls both.
qint64 nowMs(const CloudflareTestService::Environment& env) {
    return (env.clock ? *env.clock : platform::defaultClock()).nowMs();
}

TcpConnector connectorOf(const CloudflareTestService::Environment& env) {
    if (env.connector)
        return env.connector;
    return &CloudflareTestService::connectOnce;
}

// This platform's number for a failure, as its socket layer reports it.
int platformCode(SocketFailure failure) {
#ifdef Q_OS_WIN
    // The Winsock numbers for these failures. 0 stands for a failure without a number, and
    // logAttemptFailure then leaves the number out of its text.
    switch (failure) {
    case SocketFailure::Refused:
        return 10061;
    case SocketFailure::TimedOut:
        return 10060;
    case SocketFailure::NetworkUnreachable:
        return 10051;
    case SocketFailure::HostNotFound:
        return 11001;
    case SocketFailure::TooManyOpenFiles:
        return 10024;
    default:
        return 0;
    }
#else
    switch (failure) {
    case SocketFailure::Refused:
        return ECONNREFUSED;
    case SocketFailure::TimedOut:
        return ETIMEDOUT;
    case SocketFailure::NetworkUnreachable:
        return ENETUNREACH;
    case SocketFailure::HostNotFound:
        // Lookup failures have getaddrinfo's own numbers, which are not errno values. They are
        // negative in glibc, so a caller must test for nonzero and not for positive.
        return EAI_NONAME;
    case SocketFailure::TooManyOpenFiles:
        return EMFILE;
    default:
        return 0;
    }
#endif
}

QString failureName(SocketFailure failure) {
    switch (failure) {
    case SocketFailure::Refused:
        return QStringLiteral("Connection refused");
    case SocketFailure::TimedOut:
        return QStringLiteral("Connection timed out");
    case SocketFailure::NetworkUnreachable:
        return QStringLiteral("Network unreachable");
    case SocketFailure::HostNotFound:
        return QStringLiteral("Host not found");
    case SocketFailure::TooManyOpenFiles:
        return QStringLiteral("Too many open files");
    default:
        return QStringLiteral("Socket error");
    }
}

// The short text of a failed attempt, and the hint line for the failures users can act on.
void logAttemptFailure(const QString& host, int port, int attempt, const ConnectOutcome& out) {
    QString text;
    if (out.failure == SocketFailure::TimedOut) {
        text = QStringLiteral("连接超时");
    } else {
        text = QStringLiteral("网络错误: ") + failureName(out.failure);
        // The number is derived from the kind of failure and not read from the socket. A failure
        // of another kind therefore has none, and only its message, if there is one, is shown.
        const int code = platformCode(out.failure);
        if (code != 0)
            text +=
                QStringLiteral(" (OS: ") + num(code) + QStringLiteral(" - ") + out.message + QLatin1Char(')');
        else if (!out.message.isEmpty())
            text += QStringLiteral(" (") + out.message + QLatin1Char(')');
    }
    logger.debug(QStringLiteral("TCPing ") + host + QLatin1Char(':') + num(port) + QStringLiteral(" 第") +
                 num(attempt) + QStringLiteral("次失败: ") + text);
    const QString code = num(platformCode(out.failure));
    switch (out.failure) {
    case SocketFailure::HostNotFound:
        logger.warn(QStringLiteral("[TCPing] DNS解析缓存失败 (code: ") + code +
                    QStringLiteral(")，建议检查网络或重启应用"));
        break;
    case SocketFailure::TooManyOpenFiles:
        logger.warn(QStringLiteral("[TCPing] 文件描述符上限 (code: ") + code +
                    QStringLiteral(")，可能连续测试过多，建议减缓频率或减少并发"));
        break;
    case SocketFailure::Refused:
        logger.debug(QStringLiteral("[TCPing] 连接被拒绝 (code: ") + code +
                     QStringLiteral(")，可能是端口防火墙或服务器问题"));
        break;
    case SocketFailure::NetworkUnreachable:
        logger.debug(QStringLiteral("[TCPing] 网络不可达 (code: ") + code +
                     QStringLiteral(")，可能是IPv6配置问题"));
        break;
    case SocketFailure::TimedOut:
        logger.debug(QStringLiteral("[TCPing] 连接超时 (code: ") + code +
                     QStringLiteral(")，检查网络稳定性"));
        break;
    default:
        break;
    }
}

// Maps Qt's socket errors to the kinds the log knows. Qt has no separate code for an unreachable
// network, so within NetworkError the wording of the message decides.
SocketFailure failureOf(QAbstractSocket::SocketError e, const QString& text) {
    switch (e) {
    case QAbstractSocket::ConnectionRefusedError:
        return SocketFailure::Refused;
    case QAbstractSocket::SocketTimeoutError:
        return SocketFailure::TimedOut;
    case QAbstractSocket::HostNotFoundError:
        return SocketFailure::HostNotFound;
    case QAbstractSocket::SocketResourceError:
        return SocketFailure::TooManyOpenFiles;
    case QAbstractSocket::NetworkError:
        return text.contains(QLatin1String("unreachable"), Qt::CaseInsensitive)
                   ? SocketFailure::NetworkUnreachable
                   : SocketFailure::Other;
    default:
        return SocketFailure::Other;
    }
}

// The result for a target given up before the first connect, which is why both callers pass 0 for
// sent. The loss is set directly, as it can't be computed from zero attempts. Together with
// kFailedPing it makes the target eligible for the remote recheck in testLatency.
LatencyResult failedResult(const QString& host, int port, int sent) {
    LatencyResult r;
    r.ip = host;
    r.port = port;
    r.latency = kFailedPing;
    r.lossRate = 1.0;
    r.sent = sent;
    r.received = 0;
    return r;
}

struct Target {
    QString host;
    int port = 0;
};

// Gathers the results of one testLatency call. They are appended as probes finish, not in the
// order of the targets, so they have to be matched by address and port.
struct Run {
    std::vector<LatencyResult> results;
    int done = 0;
    int total = 0;
    std::function<void(int, int)> onProgress;
};

// One group of probes in flight. pending counts down and the probe that brings it to 0 emits
// signal; slots holds the indexes of this group's entries in Run::results, which limits the
// recheck to them. Probes that outlast a cancelled call still read abandoned, so the batch is
// shared and not local to testLatency.
struct Batch {
    int pending = 0;
    bool abandoned = false; // cancelled: late probes no longer report
    std::vector<std::size_t> slots;
    CompletionSignal signal;
};

// Runs one probe on its own: testLatency drops the task and learns of its end through batch.
// Everything it needs comes by value or shared_ptr, so a late probe doesn't depend on the call
// that started it. HTTP probes use httpPort and ignore the port of the target.
QCoro::Task<void> runProbe(std::shared_ptr<Run> run, std::shared_ptr<Batch> batch, Target target, bool http,
                           int timeoutMs, quint16 httpPort) {
    LatencyResult result;
    const int port = http ? int(httpPort) : target.port;
    try {
        auto probing = http ? CloudflareTestService::httping(target.host, port, timeoutMs)
                            : CloudflareTestService::tcping(target.host, port, timeoutMs);
        result = co_await probing;
    } catch (const std::exception& e) {
        logger.warn(QStringLiteral("测试出现意外错误: ") + target.host + QLatin1Char(':') + num(port) +
                    QStringLiteral(" - ") + errorText(e));
        // A probe that threw still gets an entry and is counted below. Without that, pending would
        // not reach 0 and testLatency would go on waiting.
        result = LatencyResult{};
        result.ip = target.host;
        result.port = port;
    }
    // After a cancel testLatency returns and moves the results out, so a late probe must not add
    // to them any more.
    if (batch->abandoned)
        co_return;
    // Taken before the push, when the size equals the index the new entry will get.
    batch->slots.push_back(run->results.size());
    run->results.push_back(std::move(result));
    ++run->done;
    if (run->onProgress) {
        try {
            run->onProgress(run->done, run->total);
        } catch (const std::exception& e) {
            logger.warn(QStringLiteral("进度回调失败: ") + errorText(e));
        }
    }
    // This comes last because the signal can resume testLatency from within the emit, and that
    // code reads the results, slots and counters at once.
    if (--batch->pending == 0)
        Q_EMIT batch->signal.finished();
}

// Explicit targets take the place of hosts. A key in host:port form brings its own port, and the
// value beside it is used only when the key has no colon. Malformed keys are logged and left out,
// so the list can be shorter than the input, or empty.
std::vector<Target> targetsOf(const LatencyOptions& options) {
    std::vector<Target> targets;
    if (!options.targets) {
        for (const QString& h : options.hosts)
            targets.push_back({h, options.port});
        return targets;
    }
    for (const auto& [key, value] : *options.targets) {
        // Splitting at the last colon lets "[2001:db8::1]:443" become the host "[2001:db8::1]" and
        // port 443. An IPv6 target must therefore carry a port, as its own last colon would be
        // taken for the separator.
        const qsizetype colon = key.lastIndexOf(QLatin1Char(':'));
        if (colon < 0) {
            targets.push_back({key, value});
            continue;
        }
        // Refuses a key with nothing before the colon, such as ":443", or nothing after it, such
        // as "host:".
        if (colon == 0 || colon >= key.size() - 1) {
            logger.warn(QStringLiteral("无效的IP:Port格式: ") + key);
            continue;
        }
        bool ok = false;
        const int port = key.mid(colon + 1).toInt(&ok);
        if (!ok) {
            logger.warn(QStringLiteral("端口解析失败: ") + key);
            continue;
        }
        targets.push_back({key.left(colon), port});
    }
    return targets;
}

bool isCloudflarePort(int port) {
    for (int p : CloudflareTestService::cloudflarePorts)
        if (p == port)
            return true;
    return false;
}

} // namespace

// sent, received and testedWithApi appear only when they are set, so a reader has to tell a
// missing key from 0 or false.
nlohmann::ordered_json LatencyResult::toJson() const {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["ip"] = ip.toStdString();
    j["port"] = port;
    j["latency"] = latency;
    j["lossRate"] = lossRate;
    if (sent)
        j["sent"] = *sent;
    if (received)
        j["received"] = *received;
    j["colo"] = colo.toStdString();
    if (testedWithApi)
        j["testedWithApi"] = *testedWithApi;
    return j;
}

// Without remote ping settings in the build, both fields stay as they are and remoteTcpingRetry
// skips its requests when it finds one of them empty. Empty resolver entries are left out; if none
// remains, isIpv6Supported has nothing to try and answers false.
CloudflareTestService::Environment CloudflareTestService::Environment::defaults() {
    Environment e;
    if (build::hasRemotePing()) {
        e.remotePingUrl = build::remotePingUrl();
        e.remotePingKey = build::remotePingKey();
    }
    for (const QString& r : {build::ipv6ProbePrimary(), build::ipv6ProbeSecondary()})
        if (!r.isEmpty())
            e.ipv6Resolvers << r;
    return e;
}

const CloudflareTestService::Environment& CloudflareTestService::environment() {
    return state().environment;
}

// Returns the previous environment, so that a caller can put it back later. The chosen HTTP
// service is forgotten because it may come from the old httpSource; counter, last start and IPv6
// verdict stay until reset().
CloudflareTestService::Environment CloudflareTestService::setEnvironment(Environment environment) {
    auto& s = state();
    std::swap(s.environment, environment);
    s.http = nullptr;
    return environment;
}

// Chosen on the first call and kept until setEnvironment or reset() clears it. Only the address is
// stored, so the service behind httpSource has to live at least that long.
HttpService& CloudflareTestService::httpService() {
    auto& s = state();
    if (!s.http)
        s.http = s.environment.httpSource ? &s.environment.httpSource() : &HttpService::instance();
    return *s.http;
}

int CloudflareTestService::nodeIdCounter() {
    return state().nodeIdCounter;
}

// Returns the value from before the increment: the first call gives 0, and newNodeId adds 1 to it.
int CloudflareTestService::takeNodeIdCounter() {
    return state().nodeIdCounter++;
}

QRandomGenerator& CloudflareTestService::random() {
    return state().random;
}

std::optional<qint64> CloudflareTestService::lastStartMs() {
    return state().lastStartMs;
}

// Forgets what earlier tests left behind, so the next one checks IPv6 and chooses the HTTP service
// again. testLatency calls this itself when two tests start close together.
void CloudflareTestService::reset() {
    auto& s = state();
    s.http = nullptr;
    s.nodeIdCounter = 0;
    s.lastStartMs.reset();
    s.ipv6Supported.reset();
    s.ipv6CheckedMs = 0;
}

bool CloudflareTestService::isIpv4Literal(const QString& text) {
    static const QRegularExpression re(QStringLiteral("^(\\d{1,3}\\.){3}\\d{1,3}$"));
    return re.match(text).hasMatch();
}

// Also a check of the shape: hex digits and colons, with or without brackets. The text "://" rules
// out a URL. Forms with a dotted IPv4 part or a zone, such as "fe80::1%eth0", don't match, so
// isDomainName counts them as names.
bool CloudflareTestService::isIpv6Literal(const QString& text) {
    if (!text.contains(QLatin1Char(':')) || text.contains(QLatin1String("://")))
        return false;
    static const QRegularExpression re(QStringLiteral("^[\\da-fA-F:]+$"));
    return re.match(stripBrackets(text)).hasMatch();
}

bool CloudflareTestService::isDomainName(const QString& text) {
    return !isIpv4Literal(text) && !isIpv6Literal(text);
}

// True for loopback, link-local, unique-local and private addresses. tcping lifts its lower time
// limit for these, since a connect within the local network can really take 0 ms. Text that is not
// an address gives false.
bool CloudflareTestService::isNearbyAddress(const QString& address) {
    QHostAddress a;
    if (!a.setAddress(stripBrackets(address)))
        return false;
    // An IPv4 address written in IPv6 form is judged as the IPv4 address it carries.
    bool mapped = false;
    const quint32 v4 = a.toIPv4Address(&mapped);
    if (mapped)
        a = QHostAddress(v4);
    if (a.isLoopback() || a.isLinkLocal() || a.isUniqueLocalUnicast())
        return true;
    // The shared address space of carrier NAT and mesh VPNs is as near as a home network.
    static const std::array<std::pair<QHostAddress, int>, 4> privateRanges{{
        {QHostAddress(QStringLiteral("10.0.0.0")), 8},
        {QHostAddress(QStringLiteral("172.16.0.0")), 12},
        {QHostAddress(QStringLiteral("192.168.0.0")), 16},
        {QHostAddress(QStringLiteral("100.64.0.0")), 10},
    }};
    return std::any_of(privateRanges.begin(), privateRanges.end(),
                       [&](const auto& range) { return a.isInSubnet(range.first, range.second); });
}

// Both limits are exclusive. testLatency repeats this rule for its early stop, with the timings it
// copied at the start, so a change here belongs there too.
bool CloudflareTestService::isQualityResult(const LatencyResult& result) {
    const auto& t = environment().timings;
    return result.latency < t.qualityLatencyMs && result.lossRate < t.qualityLossRate;
}

bool CloudflareTestService::hasFailedPing(const ServerNode& node) {
    return isFailedPing(node.ping);
}

// Makes one TCP connect and reports how long it took or why it failed. address must be a literal:
// no lookup is made, and a name ends at once as SocketFailure::Other. The socket is local to the
// coroutine, so it is gone when the task has finished.
QCoro::Task<ConnectOutcome> CloudflareTestService::connectOnce(QString address, quint16 port,
                                                               std::chrono::milliseconds timeout) {
    ConnectOutcome out;
    QElapsedTimer clock;
    clock.start();
    const QHostAddress host(address);
    if (host.isNull()) {
        out.failure = SocketFailure::Other;
        out.message = QStringLiteral("not an address: ") + address;
        co_return out;
    }
    QTcpSocket socket;
    socket.connectToHost(host, port);
    // The states in which the outcome is still open. Any other state means that the connect has
    // succeeded or failed.
    auto settling = [&socket] {
        const auto st = socket.state();
        return st == QAbstractSocket::HostLookupState || st == QAbstractSocket::ConnectingState;
    };
    // The socket passes through several states, and each change ends one wait, so the loop checks
    // again and waits only for the time that is left: with a limit of 1000 ms and 300 ms gone, the
    // next wait gets 700 ms.
    while (settling()) {
        const auto left = timeout - std::chrono::milliseconds(clock.elapsed());
        if (left.count() <= 0)
            break;
        auto change = qCoro(&socket, &QAbstractSocket::stateChanged, left);
        co_await change;
    }
    out.elapsedMs = clock.elapsed();
    if (socket.state() == QAbstractSocket::ConnectedState) {
        out.connected = true;
    } else if (settling()) {
        // Still connecting after the loop means that the limit above ran out. The socket has
        // reported no error of its own in this case, so kind and message are set here.
        out.failure = SocketFailure::TimedOut;
        out.message = QStringLiteral("timed out");
    } else {
        out.message = socket.errorString();
        out.failure = failureOf(socket.error(), out.message);
    }
    // Closes at once without the orderly shutdown, as nothing was sent and only the connect time
    // was wanted.
    socket.abort();
    co_return out;
}

// Picks one address for a name. The first IPv4 address wins wherever it stands in the answer; an
// IPv6 address is used only when there is no IPv4 one and isIpv6Supported agrees. A timeout, an
// error and an empty answer all give nullopt.
QCoro::Task<std::optional<QString>> CloudflareTestService::resolveHost(QString host) {
    const auto limit = environment().timings.resolveTimeout;
    // fromName blocks, so it runs in the thread pool. The name is captured by value because the
    // lookup may still be running after the time limit has ended the wait.
    auto lookup = QtConcurrent::run([host] { return QHostInfo::fromName(host); });
    auto limited = withinLimit(std::move(lookup), limit);
    const auto answer = co_await limited;
    if (answer.timedOut()) {
        logger.warn(QStringLiteral("DNS解析超时（3秒）: ") + host);
        co_return std::nullopt;
    }
    QHostInfo hostInfo;
    try {
        hostInfo = answer.get();
    } catch (const std::exception& e) {
        logger.warn(QStringLiteral("DNS解析失败: ") + host + QStringLiteral(" - ") + errorText(e));
        co_return std::nullopt;
    }
    if (hostInfo.error() != QHostInfo::NoError || hostInfo.addresses().isEmpty()) {
        logger.warn(QStringLiteral("DNS解析无结果: ") + host);
        co_return std::nullopt;
    }
    std::optional<QString> firstV6;
    for (const QHostAddress& a : hostInfo.addresses()) {
        if (a.protocol() == QAbstractSocket::IPv4Protocol)
            co_return a.toString();
        if (!firstV6 && a.protocol() == QAbstractSocket::IPv6Protocol)
            firstV6 = a.toString();
    }
    if (!firstV6)
        co_return std::nullopt;
    auto probing = isIpv6Supported();
    if (co_await probing)
        co_return firstV6;
    logger.warn(QStringLiteral("域名仅返回IPv6地址但本地不支持IPv6: ") + host);
    co_return std::nullopt;
}

// Connects to the configured resolvers in turn until one accepts. The verdict, good or bad, is
// kept for ipv6CacheTtl, so a change of network shows only after that time or a reset(). It is
// stored at the end, which means that probes started together without a stored verdict each make
// the check themselves.
QCoro::Task<bool> CloudflareTestService::isIpv6Supported() {
    const Environment env = environment();
    {
        auto& s = state();
        if (s.ipv6Supported && nowMs(env) - s.ipv6CheckedMs < env.timings.ipv6CacheTtl.count())
            co_return *s.ipv6Supported;
    }
    const TcpConnector connect = connectorOf(env);
    bool supported = false;
    for (const QString& resolver : env.ipv6Resolvers) {
        auto connecting = connect(resolver, env.timings.ipv6ProbePort, env.timings.ipv6ProbeTimeout);
        const ConnectOutcome out = co_await connecting;
        if (out.connected) {
            supported = true;
            break;
        }
    }
    auto& s = state();
    s.ipv6Supported = supported;
    s.ipv6CheckedMs = nowMs(env);
    logger.debug(QStringLiteral("IPv6支持检测: ") +
                 (supported ? QStringLiteral("true") : QStringLiteral("false")));
    co_return supported;
}

// Averages the accepted times of up to tcpAttempts connects. A name is resolved first and an IPv6
// literal needs IPv6 support; if that fails, the result says that nothing was sent. The result
// carries the host as it was given, not the address dialled, so it can be matched with its target.
QCoro::Task<LatencyResult> CloudflareTestService::tcping(QString host, int port, int timeoutMs) {
    const Environment env = environment();
    const auto& t = env.timings;
    QString address = host;
    if (isDomainName(host)) {
        auto resolving = resolveHost(host);
        const auto resolved = co_await resolving;
        if (!resolved)
            co_return failedResult(host, port, 0);
        address = *resolved;
    } else if (isIpv6Literal(host)) {
        auto probing = isIpv6Supported();
        if (!co_await probing)
            co_return failedResult(host, port, 0);
        address = stripBrackets(host);
    }
    const TcpConnector connect = connectorOf(env);
    // The address dialled decides, so a name that resolves into the local network is exempt too.
    const int floorMs = isNearbyAddress(address) ? 0 : t.validConnectFloorMs;
    int sent = 0;
    int received = 0;
    qint64 total = 0;
    for (int attempt = 1; attempt <= t.tcpAttempts; ++attempt) {
        ++sent;
        auto connecting = connect(address, quint16(port), std::chrono::milliseconds(std::max(timeoutMs, 1)));
        const ConnectOutcome out = co_await connecting;
        if (out.connected) {
            const qint64 ms = out.elapsedMs;
            // A connect outside these limits counts as lost although it succeeded; one that is too
            // quick may have been accepted by something other than the host. With a floor of 5 and
            // a timeout of 1000, 3 ms is refused and 40 ms is taken.
            if (ms >= floorMs && ms <= timeoutMs) {
                total += ms;
                ++received;
            } else {
                logger.warn(
                    QStringLiteral("TCPing ") + host + QLatin1Char(':') + num(port) +
                    QStringLiteral(" 连接耗时 ") + num(ms) + QStringLiteral("ms ") +
                    (ms < floorMs ? QStringLiteral("过低，可能是假连接") : QStringLiteral("超出范围")));
            }
        } else {
            logAttemptFailure(host, port, attempt, out);
            // From the second attempt on, a failed connect ends the test if no earlier one was
            // accepted, which saves time on dead hosts. sent counts only the attempts made, so the
            // loss is still 2 / 2 = 1.0. After an accepted connect, failures only raise the loss.
            if (attempt >= 2 && received == 0)
                break;
        }
        // There is no pause after the last attempt, as it would only delay the result.
        if (attempt < t.tcpAttempts) {
            QTimer pause;
            pause.setTimerType(Qt::PreciseTimer);
            pause.setSingleShot(true);
            pause.start(t.attemptPause);
            co_await pause;
        }
    }
    LatencyResult r;
    r.ip = host;
    r.port = port;
    r.sent = sent;
    r.received = received;
    // The average is cut to whole milliseconds: 40, 45 and 51 add up to 136 and give 45. If those
    // were three of four attempts, the loss is 1 / 4 = 0.25. tcpAttempts must be at least 1,
    // because the loss is divided by sent.
    r.latency = received > 0 ? int(total / received) : kFailedPing;
    r.lossRate = double(sent - received) / double(sent);
    co_return r;
}

// Times a single request for /cdn-cgi/trace, so the latency covers the whole exchange and not just
// a connect. With one sample the loss is either 0.0 or 1.0. A request that throws is logged and
// becomes a failed result.
QCoro::Task<LatencyResult> CloudflareTestService::httping(QString host, int port, int timeoutMs) {
    const Environment env = environment();
    // A limit at or below the minimum is replaced by the fallback value, not raised to the
    // minimum; larger ones are kept. The result then applies to both the connect and the reply.
    if (timeoutMs <= env.timings.httpPingMinTimeoutMs)
        timeoutMs = env.timings.httpPingFallbackTimeoutMs;
    if (port != 80)
        logger.warn(QStringLiteral("HTTPing模式应使用80端口"));
    // An IPv6 literal needs brackets in a URL, since its colons would otherwise run into the port:
    // 2001:db8::1 with port 80 becomes [2001:db8::1]:80.
    const QString urlHost = isIpv6Literal(host) && !host.startsWith(QLatin1Char('['))
                                ? QLatin1Char('[') + host + QLatin1Char(']')
                                : host;
    const QString url =
        QStringLiteral("http://") + urlHost + QLatin1Char(':') + num(port) + QStringLiteral("/cdn-cgi/trace");
    const QVariantMap headers{
        {QStringLiteral("User-Agent"),
         QStringLiteral("Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
                        "Chrome/120.0.0.0 Safari/537.36")},
        {QStringLiteral("Accept"), QStringLiteral("text/plain")},
        {QStringLiteral("Connection"), QStringLiteral("keep-alive")},
    };
    HttpService& http = httpService();
    QElapsedTimer clock;
    clock.start();
    std::optional<QString> body;
    try {
        auto request = http.getString(url, std::chrono::milliseconds(timeoutMs), 1, 0,
                                      std::chrono::milliseconds(timeoutMs), headers);
        body = co_await request;
    } catch (const std::exception& e) {
        logger.warn(QStringLiteral("HTTPing失败: ") + host + QStringLiteral(" - ") + errorText(e));
    }
    // Rounded up: a request that took any time at all took at least 1 ms.
    const qint64 raw = qint64(std::ceil(double(clock.nsecsElapsed()) / 1e6));
    const bool good = body && !body->isEmpty() && !body->contains(QLatin1String("404")) &&
                      !body->contains(QLatin1String("410")) &&
                      !body->toLower().contains(QLatin1String("not found")) && raw > 0;
    LatencyResult r;
    r.ip = host;
    r.port = port;
    r.sent = 1;
    if (!good) {
        r.latency = kFailedPing;
        r.lossRate = 1.0;
        r.received = 0;
        logger.debug(QStringLiteral("HTTPing ") + host + QStringLiteral(" 无有效响应"));
        co_return r;
    }
    // Capped at kLastValidPing, so that a slow but valid answer isn't taken for a failed ping.
    r.latency = int(std::min<qint64>(raw, kLastValidPing));
    r.lossRate = 0.0;
    r.received = 1;
    logger.info(QStringLiteral("HTTPing ") + host + QStringLiteral(" 原始耗时: ") + num(raw) +
                QStringLiteral("ms，延迟: ") + num(r.latency) + QStringLiteral("ms"));
    co_return r;
}

// Asks the configured service to ping targets and returns its latencies, keyed by the target text
// it sends back. The groups are asked one after another, and one that fails is logged while the
// rest go on. A target missing from the answer therefore means that nothing is known about it.
QCoro::Task<QHash<QString, int>> CloudflareTestService::remoteTcpingRetry(QStringList targets) {
    QHash<QString, int> answer;
    if (targets.isEmpty())
        co_return answer;
    const Environment env = environment();
    if (env.remotePingUrl.isEmpty() || env.remotePingKey.isEmpty()) {
        logger.debug(QStringLiteral("未配置远程TCPing服务，跳过复检"));
        co_return answer;
    }
    HttpService& http = httpService();
    // At least 1, because the loop advances by this number and would not end with 0.
    const int size = std::max(env.timings.remoteGroupSize, 1);
    // The configured URL may already have a query. If it contains a question mark, the key is
    // added with "&", otherwise it starts the query with "?".
    const QString glue =
        env.remotePingUrl.contains(QLatin1Char('?')) ? QStringLiteral("&") : QStringLiteral("?");
    for (qsizetype i = 0; i < targets.size(); i += size) {
        const QStringList group = targets.mid(i, size);
        // Hosts come from outside links: each is encoded whole, so none can add a query item.
        QStringList encoded;
        for (const QString& t : group)
            encoded << QString::fromLatin1(QUrl::toPercentEncoding(t));
        // The commas between targets stay as they are and act as separators, while one inside a
        // target has become %2C. In the same way "a:443" is sent as "a%3A443".
        const QString request = env.remotePingUrl + glue + QStringLiteral("key=") +
                                QString::fromLatin1(QUrl::toPercentEncoding(env.remotePingKey)) +
                                QStringLiteral("&ip=") + encoded.join(QLatin1Char(','));
        std::optional<QString> body;
        try {
            auto asking = http.getString(request, env.timings.remoteReceiveTimeout, 1, 0,
                                         env.timings.remoteConnectTimeout);
            body = co_await asking;
        } catch (const std::exception& e) {
            logger.warn(QStringLiteral("远程TCPing请求失败: ") + errorText(e));
        }
        if (!body) {
            logger.warn(QStringLiteral("远程TCPing无响应，跳过 ") + num(group.size()) +
                        QStringLiteral(" 个目标"));
            continue;
        }
        try {
            // Entries are stored as they are read. A missing key or a wrong type throws and ends
            // this group, but the entries before it are kept.
            const auto json = nlohmann::ordered_json::parse(body->toStdString());
            const auto& results = json.at("results");
            if (!results.is_array())
                throw std::runtime_error("\"results\" is not a list");
            for (const auto& item : results) {
                const QString target = QString::fromStdString(item.at("target").get<std::string>());
                const int latency = item.at("latency").get<int>();
                answer.insert(target, latency);
            }
        } catch (const std::exception& e) {
            logger.error(QStringLiteral("远程TCPing结果解析失败"), errorText(e));
        }
    }
    co_return answer;
}

// Starts each batch together and goes on only when all its probes have reported or the call was
// cancelled. The cancel check, the remote recheck and the early stop follow in this order, so a
// result replaced by the recheck counts towards the early stop. A cancelled call returns the
// results gathered so far.
QCoro::Task<std::vector<LatencyResult>> CloudflareTestService::testLatency(int timeoutMs,
                                                                           LatencyOptions options) {
    const Environment env = environment();
    const auto& t = env.timings;
    {
        auto& s = state();
        const qint64 now = nowMs(env);
        // A start within reentryWindowMs of the last one clears the shared state first. reset()
        // also clears lastStartMs, so the new time has to be stored after it.
        if (s.lastStartMs && now - *s.lastStartMs < t.reentryWindowMs) {
            logger.info(QStringLiteral("检测到连续测试，释放前次资源避免状态积累"));
            reset();
        }
        s.lastStartMs = now;
    }
    const std::vector<Target> targets = targetsOf(options);
    if (targets.empty()) {
        logger.warn(QStringLiteral("没有IP需要测试"));
        co_return std::vector<LatencyResult>{};
    }
    auto run = std::make_shared<Run>();
    run->total = int(targets.size());
    run->onProgress = options.onProgress;
    run->results.reserve(targets.size());
    // Only explicit targets tested by TCP get a second opinion; plain hosts and HTTP pings keep
    // their local result.
    const bool recheck = options.targets.has_value() && !options.useHttpPing;
    // Sequential testing is simply a batch of one. A batchSize below 1 is raised to 1, or the loop
    // would not advance.
    const std::size_t size = options.sequential ? 1 : std::size_t(std::max(t.batchSize, 1));
    const auto cancelled = [&options] { return options.cancel && options.cancel->isCancelled(); };

    for (std::size_t start = 0; start < targets.size(); start += size) {
        if (cancelled())
            break;
        const std::size_t end = std::min(targets.size(), start + size);
        auto batch = std::make_shared<Batch>();
        batch->pending = int(end - start);
        if (options.cancel) {
            QObject::connect(options.cancel->signal(), &HttpCancelSignal::cancelled, &batch->signal, [batch] {
                // Ends the wait below at once instead of after the slowest probe. The flag is set
                // before the signal, so that the resumed code already sees it.
                batch->abandoned = true;
                Q_EMIT batch->signal.finished();
            });
        }
        for (std::size_t i = start; i < end; ++i)
            runProbe(run, batch, targets[i], options.useHttpPing, timeoutMs, t.httpPingPort);
        // Probes can finish within the loop above. If all of them did, the signal has already been
        // emitted and waiting for it now would not end, so pending is checked first.
        if (batch->pending > 0 && !batch->abandoned) {
            auto finishing = qCoro(&batch->signal, &CompletionSignal::finished);
            co_await finishing;
        }
        if (batch->abandoned || cancelled()) {
            // Set here as well for a cancel noticed only by asking, so that probes still in flight
            // leave the results alone.
            batch->abandoned = true;
            logger.info(QStringLiteral("延迟测试已取消，已完成: ") + num(run->done) + QLatin1Char('/') +
                        num(run->total));
            break;
        }

        if (recheck) {
            std::vector<std::size_t> eligible;
            QStringList texts;
            for (std::size_t slot : batch->slots) {
                const LatencyResult& r = run->results[slot];
                // Only a total failure on a port listed in cloudflarePorts is worth asking about,
                // and port 80 is left out even if listed. A target with a single accepted connect
                // keeps its local result.
                if (r.latency == kFailedPing && r.lossRate == 1.0 && r.port != 80 &&
                    isCloudflarePort(r.port)) {
                    eligible.push_back(slot);
                    texts << r.target();
                }
            }
            if (!eligible.empty()) {
                auto asking = remoteTcpingRetry(texts);
                const QHash<QString, int> remote = co_await asking;
                if (cancelled()) {
                    logger.info(QStringLiteral("延迟测试已取消，已完成: ") + num(run->done) +
                                QLatin1Char('/') + num(run->total));
                    break;
                }
                int reachable = 0;
                for (int v : remote)
                    if (v < kFailedPing)
                        ++reachable;
                int replaced = 0;
                for (std::size_t slot : eligible) {
                    LatencyResult& r = run->results[slot];
                    const auto it = remote.constFind(r.target());
                    // Without an answer, or with one beyond kLastValidPing, the local failure
                    // stands.
                    if (it == remote.constEnd() || *it > kLastValidPing)
                        continue;
                    // Built anew, so that only address and port remain of the failed result.
                    // testedWithApi records that the latency was measured by the remote service
                    // and not from this device.
                    LatencyResult fresh;
                    fresh.ip = r.ip;
                    fresh.port = r.port;
                    fresh.latency = *it;
                    fresh.lossRate = 0.0;
                    fresh.sent = 1;
                    fresh.received = 1;
                    fresh.testedWithApi = true;
                    r = std::move(fresh);
                    ++replaced;
                }
                logger.info(QStringLiteral("远程TCPing复检: 可达 ") + num(reachable) +
                            QStringLiteral(" 个，替换 ") + num(replaced) + QStringLiteral(" 个结果"));
            }
        }

        // Counts the results of all batches so far: with earlyStopCount at 5, three good ones in
        // the first batch and two in the second stop the test before the third. testAll turns this
        // off.
        if (!options.testAll) {
            int quality = 0;
            for (const LatencyResult& r : run->results)
                if (r.latency < t.qualityLatencyMs && r.lossRate < t.qualityLossRate)
                    ++quality;
            if (quality >= t.earlyStopCount) {
                logger.info(QStringLiteral("已找到 ") + num(quality) +
                            QStringLiteral(" 个优质结果，提前结束测试"));
                break;
            }
        }
    }
    co_return std::move(run->results);
}

CloudflareNodeLatencyTester& CloudflareNodeLatencyTester::instance() {
    static CloudflareNodeLatencyTester tester;
    return tester;
}

// Offers testLatency to code that works with node lists. testAll is set so that good results don't
// end the test early. The answer follows the order in which probes finished and leaves out
// malformed targets, so the caller has to match it by address and port and not by index.
QCoro::Task<std::vector<NodeLatency>> CloudflareNodeLatencyTester::testLatency(NodeLatencyRequest request) {
    LatencyOptions options;
    options.testAll = true;
    options.sequential = request.sequential;
    if (!request.targets.isEmpty()) {
        // The 0 beside each target only fills the port field of the map; for a target in host:port
        // form targetsOf takes the port from the text.
        LatencyTargetMap map;
        for (const QString& t : request.targets)
            map.emplace_back(t, 0);
        options.targets = std::move(map);
    } else {
        options.hosts = request.hosts;
        options.port = request.port;
    }
    auto testing = CloudflareTestService::testLatency(request.timeoutMs, std::move(options));
    const auto results = co_await testing;
    std::vector<NodeLatency> out;
    out.reserve(results.size());
    for (const LatencyResult& r : results)
        out.push_back({r.ip, r.port, r.latency});
    co_return out;
}

} // namespace tarnix
