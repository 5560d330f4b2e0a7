#pragma once
// The core kit: real cores and peers on loopback for end-to-end tests (library `tarnix_corekit`).
//
//   #include "support/core_kit/core_kit.h"
//   using namespace tarnix::corekit;
//
//   Generate204Server web;                                   // answers 204 on /generate_204, own thread
//   auto peer = V2rayPeer::start(vmessInbound(uuid), &err);  // v2ray server on a free 127.0.0.1 port
//   auto core = ClientCore::start(config, {7898, 7899}, &err); // shim `run -config stdin:`, ports waited
//   std::optional<Json> stats = statsQuery(10085);            // shim `api statsquery`, parsed
//   core->stop();                                              // SIGTERM, then SIGKILL after a grace time
//
// Every helper is blocking with a bounded wait and meant for test code only. Processes write their
// output to files in a private temporary folder (never a pipe nobody reads), so a chatty core never
// stalls. Objects stop their processes when destroyed.
//
// The shim (tests/support/xray) gives Debian's v2ray 4.34 the Xray command line; see its header for the
// configuration rewrites it applies. Peers go through the same shim, so a transport it translates is
// translated on both ends. The fake core (tests/support/core_kit/fake_core) stands in for a core that
// misbehaves on purpose; see fakeCorePath().
#include <QByteArray>
#include <QList>
#include <QProcess>
#include <QString>
#include <QStringList>

#include <memory>
#include <optional>
#include <utility>

#include <nlohmann/json.hpp>

class QTcpServer;
class QTcpSocket;
class QTemporaryDir;
class QThread;

namespace tarnix::corekit {

using Json = nlohmann::ordered_json;

// --- locations ----------------------------------------------------------------------------------------
QString shimPath();     // tests/support/xray of the source tree (TARNIX_SOURCE_DIR)
QString v2rayPath();    // $TARNIX_V2RAY or /usr/bin/v2ray
QString ssServerPath(); // $TARNIX_SS_SERVER or /usr/bin/ss-server
QString opensslPath();  // /usr/bin/openssl
// An executable that behaves like a core as far as a supervisor can tell. It accepts and ignores any
// arguments ("run -config stdin:" included) and is steered by environment variables:
//   TARNIX_FAKE_CORE_IGNORE_TERM=1   ignore SIGTERM (only SIGKILL ends it)
//   TARNIX_FAKE_CORE_LISTEN=P1,P2    listen on these 127.0.0.1 TCP ports
//   TARNIX_FAKE_CORE_EXIT_AFTER_MS=N exit by itself after N ms ...
//   TARNIX_FAKE_CORE_EXIT_CODE=C     ... with this code (default 0)
//   TARNIX_FAKE_CORE_STDIN_FILE=F    copy what arrives on standard input into F
//   TARNIX_FAKE_CORE_PID_FILE=F      write its process id into F
//   TARNIX_FAKE_CORE_RUN=PATH        "run ..." execs the core at PATH with the same arguments
//   TARNIX_FAKE_CORE_STATS_DELAY_MS=N "api statsquery ..." answers after N ms with counters above
//                                    zero (TARNIX_FAKE_CORE_STATS_ANSWER: the answer's text instead)
// Without EXIT_AFTER_MS it still ends after 120 s, so a forgotten fake never outlives a test run.
QString fakeCorePath();

// Places `core` as <dir>/xray/xray (a symbolic link), where the program looks for its core; false on
// failure. Replaces a link that is already there.
bool placeCore(const QString& dir, const QString& core);

// --- ports ----------------------------------------------------------------------------------------------
// A TCP port on 127.0.0.1 that was free a moment ago, for a server the test starts next. It comes from
// outside the ports the kernel hands out by itself, so no outgoing connection (of a core still running,
// or of the test) can be given it before the server binds it; picks in a row differ.
quint16 freePort();
// The same for a UDP server (kcp, quic).
quint16 freeUdpPort();
// Polls until something accepts TCP connections on 127.0.0.1:port; false after timeoutMs.
bool waitForPort(quint16 port, int timeoutMs = 15000);
// True if a listening socket can be bound on 127.0.0.1:port right now.
bool isFree(quint16 port);
// True if 127.0.0.1:port accepts a connection right now (one attempt, short time-out).
bool isListening(quint16 port);

// --- requests -------------------------------------------------------------------------------------------
// The status code of the HTTP reply arriving on a connected socket (its status line), or 0 when none
// comes within boundMs or the socket closes first.
int readStatusCode(QTcpSocket& socket, int boundMs = 15000);
// One GET through the HTTP proxy on 127.0.0.1:proxyPort (absolute-form request line); the status code,
// or 0.
int httpStatusViaProxy(quint16 proxyPort, const QString& url, int boundMs = 15000);

// --- recognising cores ----------------------------------------------------------------------------------
// The cores alive now among the children of parent (0: this process), read from /proc. A child is a core
// only while its command line runs one: the shim's or a placed core's `run` (before the shim execs
// v2ray), or v2ray with a configuration once it has. A configuration check (`-test`), a statistics query
// (`api ...`) or any other child that merely carries the name is not, and neither is a process this kit
// started itself (peers, a test's own client cores): only the cores of the code under test are counted.
QList<qint64> coreChildPids(qint64 parent = 0);
// The processes this kit started that are alive now (peers, client cores), for a test whose child process
// must end them by hand.
QList<qint64> kitProcessPids();
// Whether argv (a command line as /proc/PID/cmdline holds it, split at its NULs) runs a core.
bool isCoreRunCommand(const QList<QByteArray>& argv);

// --- processes ------------------------------------------------------------------------------------------
// One child process with its output (stdout and stderr merged) kept in a file.
class KitProcess {
public:
    KitProcess();
    ~KitProcess(); // stop()
    KitProcess(const KitProcess&) = delete;
    KitProcess& operator=(const KitProcess&) = delete;

    // Starts program with arguments; stdinData (when given) is what the child reads on standard input,
    // followed by end of file. extraEnv entries are "NAME=value". False with *error on failure.
    bool start(const QString& program, const QStringList& arguments,
               const std::optional<QByteArray>& stdinData = std::nullopt, const QStringList& extraEnv = {},
               QString* error = nullptr);
    qint64 pid() const;
    bool isRunning() const;
    // SIGTERM, wait up to graceMs, then SIGKILL; waits for the exit. Returns the exit code, -1 when it
    // had to be killed or never ran.
    int stop(int graceMs = 5000);
    void kill();                     // SIGKILL and wait
    bool waitForExit(int timeoutMs); // true once the process has ended
    int exitCode() const;            // valid after the process ended
    QProcess::ExitStatus exitStatus() const;
    QByteArray output() const; // everything it wrote so far
    QString workDir() const;   // private temporary folder of this process

private:
    void forget(); // no longer one of the kit's living processes

    std::unique_ptr<QTemporaryDir> m_dir;
    std::unique_ptr<QProcess> m_process;
    std::pair<qint64, qint64> m_noted; // pid and start time, noted among the kit's processes while it runs
};

// --- peers ----------------------------------------------------------------------------------------------
// A v2ray server on 127.0.0.1: one inbound (as in a v2ray configuration: "protocol", "settings",
// "streamSettings" with any transport and TLS with certificate files ...) and a freedom outbound.
// "listen" and "port" are filled in when absent (port: a free one). Started through the shim with
// `run -c FILE`; start() returns once the port listens. A given port that is already taken fails
// (a free one picked by the kit is retried on another port). freedomSettings become the outbound's
// "settings": {"redirect": "127.0.0.1:PORT"} sends everything the peer carries to one loopback server,
// whatever name or address the client asked for.
class V2rayPeer {
public:
    static std::unique_ptr<V2rayPeer> start(Json inbound, QString* error = nullptr,
                                            Json freedomSettings = Json::object());
    ~V2rayPeer();
    quint16 port() const { return m_port; }
    qint64 pid() const { return m_process.pid(); }
    const Json& config() const { return m_config; }          // the whole configuration the peer runs
    QByteArray output() const { return m_process.output(); } // v2ray log incl. "accepted" lines
    void stop();

private:
    V2rayPeer() = default;
    KitProcess m_process;
    Json m_config;
    quint16 m_port = 0;
};

// Inbound descriptions for the usual cases (port left to the kit). Ready to pass to V2rayPeer::start;
// change or extend "streamSettings" as a test needs.
Json vmessInbound(const QString& uuid, int alterId = 0);
Json vlessInbound(const QString& uuid);
Json trojanInbound(const QString& password, const QString& certFile, const QString& keyFile);
Json shadowsocksInbound(const QString& method, const QString& password);
Json socksInbound(const QString& user = {}, const QString& pass = {}); // no user: no authentication
// TLS settings block for a server inbound: {"security": "tls", "tlsSettings": {certificates...}}.
Json serverTls(const QString& certFile, const QString& keyFile);

// A self-signed certificate and key made with openssl for the given names (the first is the subject;
// IP addresses and DNS names both go into subjectAltName). Files live in dir.
struct TestCertificate {
    QString certFile;
    QString keyFile;
};
std::optional<TestCertificate> makeCertificate(const QString& dir,
                                               const QStringList& names = {QStringLiteral("127.0.0.1")},
                                               QString* error = nullptr);

// shadowsocks-libev's ss-server on 127.0.0.1 (TCP), its settings in a private file.
class SsServer {
public:
    static std::unique_ptr<SsServer> start(const QString& method, const QString& password,
                                           QString* error = nullptr);
    ~SsServer();
    quint16 port() const { return m_port; }
    QByteArray output() const { return m_process.output(); }
    void stop();

private:
    SsServer() = default;
    KitProcess m_process;
    quint16 m_port = 0;
};

// --- /generate_204 ------------------------------------------------------------------------------------
// An HTTP/1.1 server on 127.0.0.1 that answers GET /generate_204 with 204 (or the response set with
// setResponse) and every other path with 404. Runs on its own thread, so a test may block meanwhile.
class Generate204Server {
public:
    Generate204Server(); // listens on a free port of 127.0.0.1; check isListening()
    // The same on another loopback address ("127.0.0.2"), for tests that route by destination.
    explicit Generate204Server(const QString& host);
    ~Generate204Server();
    Generate204Server(const Generate204Server&) = delete;
    Generate204Server& operator=(const Generate204Server&) = delete;

    bool isListening() const { return m_port != 0; }
    quint16 port() const { return m_port; }
    QString url() const; // http://HOST:PORT/generate_204
    int hits() const;    // requests for /generate_204 answered
    // What /generate_204 answers from now on (status, body); default 204 with no body.
    void setResponse(int status, const QByteArray& body = {});

    struct Shared;

private:
    std::shared_ptr<Shared> m_shared;
    std::unique_ptr<QThread> m_thread;
    QTcpServer* m_server = nullptr; // lives on m_thread
    QString m_host;
    quint16 m_port = 0;
};

// --- client core --------------------------------------------------------------------------------------
// A client core through the shim with `run -config stdin:` (the program's own command line).
class ClientCore {
public:
    // Starts it and waits until every port in waitPorts listens. Null with *error (including the core's
    // output) when a port is taken before the start, the core ends early or a port does not come up
    // within timeoutMs.
    static std::unique_ptr<ClientCore> start(const Json& config, const QList<quint16>& waitPorts,
                                             QString* error = nullptr, int timeoutMs = 15000);
    ~ClientCore();
    qint64 pid() const { return m_process.pid(); }
    bool isRunning() const { return m_process.isRunning(); }
    QByteArray output() const { return m_process.output(); }
    int stop(int graceMs = 5000) { return m_process.stop(graceMs); } // SIGTERM first
    KitProcess& process() { return m_process; }

private:
    ClientCore() = default;
    KitProcess m_process;
};

// --- shim commands --------------------------------------------------------------------------------------
struct ShimResult {
    int exitCode = -1; // -1: did not run or timed out
    QByteArray out;
    QByteArray err;
};
// Runs the shim with arguments (and stdin), waiting at most timeoutMs.
ShimResult runShim(const QStringList& arguments, const QByteArray& stdinData = {}, int timeoutMs = 30000);
// `xray api statsquery --server=127.0.0.1:PORT`, parsed; nullopt when it fails or prints no JSON.
std::optional<Json> statsQuery(quint16 apiPort);
// The value of one counter in a statsquery answer ("outbound>>>proxy>>>traffic>>>uplink"), or nullopt.
std::optional<qint64> statValue(const Json& answer, const std::string& name);
// `xray rewrite -config stdin:`: the configuration as v2ray is given it.
std::optional<Json> rewrittenConfig(const Json& config);
// `xray run -test -config stdin:`: true when v2ray accepts the configuration; *output gets its text.
bool configAccepted(const Json& config, QString* output = nullptr);

} // namespace tarnix::corekit
