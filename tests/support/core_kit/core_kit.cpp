/*
 * Runs real proxy cores and a small HTTP target for tests, and tells cores started here from other
 * children of a process. Servers share one path: pick a port, write a configuration into the
 * process's temporary folder, start the program and poll the port until it answers or the process
 * ends. A process started through KitProcess is noted by pid and start time in one list guarded by
 * a mutex, and coreChildPids leaves out what is noted there. One-shot shim commands bypass that
 * list and hand back their output. A failed start gives false or a null pointer, with the reason
 * in error when the caller passed one.
 */
#include "support/core_kit/core_kit.h"

#include "support/port_range.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHostAddress>
#include <QMetaObject>
#include <QMutex>
#include <QMutexLocker>
#include <QProcessEnvironment>
#include <QRandomGenerator>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QThread>
#include <QUdpSocket>
#include <QUrl>

#include <algorithm>
#include <atomic>
#include <optional>

namespace tarnix::corekit {

namespace {

// A variable that is set but empty counts as unset, so the fallback applies to both.
QString envOr(const char* name, const QString& fallback) {
    const QString v = qEnvironmentVariable(name);
    return v.isEmpty() ? fallback : v;
}

// The environment wins over the folder compiled in, so a built test can be pointed at another
// source tree. With neither, the result is empty and the paths built on it start at the root.
QString sourceDir() {
#ifdef TARNIX_SOURCE_DIR
    return envOr("TARNIX_SOURCE_DIR", QStringLiteral(TARNIX_SOURCE_DIR));
#else
    return qEnvironmentVariable("TARNIX_SOURCE_DIR");
#endif
}

// Replaces the whole file. A write that takes fewer bytes than given counts as a failure.
bool writeFile(const QString& path, const QByteArray& data) {
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return false;
    return f.write(data) == data.size();
}

// A file that cannot be opened reads as empty, just like an empty one. The /proc readers below
// rely on this when a process vanishes between two steps.
QByteArray readFile(const QString& path) {
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return {};
    return f.readAll();
}

QByteArray dump(const Json& j) {
    return QByteArray::fromStdString(j.dump(2));
}

} // namespace

// --- locations ----------------------------------------------------------------------------------------
QString shimPath() {
    return sourceDir() + QStringLiteral("/tests/support/xray");
}
QString v2rayPath() {
    return envOr("TARNIX_V2RAY", QStringLiteral("/usr/bin/v2ray"));
}
QString ssServerPath() {
    return envOr("TARNIX_SS_SERVER", QStringLiteral("/usr/bin/ss-server"));
}
QString opensslPath() {
    return QStringLiteral("/usr/bin/openssl");
}
QString fakeCorePath() {
    return sourceDir() + QStringLiteral("/tests/support/core_kit/fake_core");
}

// Makes dir/xray/xray a symbolic link to the core and replaces what stood there. False when the
// folder or the link cannot be made.
bool placeCore(const QString& dir, const QString& core) {
    const QString folder = dir + QStringLiteral("/xray");
    if (!QDir().mkpath(folder))
        return false;
    const QString link = folder + QStringLiteral("/xray");
    // exists() follows a link and is false when its target is gone, so isSymLink() is asked as
    // well; a dangling link left in place would make the new link fail.
    if (QFileInfo(link).isSymLink() || QFileInfo::exists(link))
        QFile::remove(link);
    return QFile::link(core, link);
}

// --- ports ----------------------------------------------------------------------------------------------
namespace {

// The probe gives the port up again on return, so the answer holds for that moment only.
bool udpFree(quint16 port) {
    QUdpSocket probe;
    return probe.bind(QHostAddress::LocalHost, port, QAbstractSocket::DontShareAddress);
}

// Picks for servers come from the widest stretch outside the ports the kernel hands out by itself, so a
// socket given a port by the kernel can never hold one between its pick and its server's bind. One cursor,
// started at a random place (tests of other processes may pick beside this one), walks the stretch, so picks
// in a row differ.
quint16 pickPort(bool udp) {
    constexpr int kLowest = 12000; // above the fixed local ports of the program and of the tests
    const auto [low, high] = testkit::kernelPortRange();
    // With a kernel range of 32768 to 60999, below is 20768 and above is 4536, so picks come from
    // 12000 to 32767. Either number can be zero or negative when the kernel's range reaches that
    // far.
    const int below = low - kLowest, above = 65535 - high;
    const int first = below >= above ? kLowest : high + 1;
    const int size = std::max(below, above);
    if (size < 100) { // no room outside the kernel's range: take one of its own
        // Binding to port 0 lets the kernel choose. The probe closes on return, so another socket
        // may get the port before the server binds it.
        if (udp) {
            QUdpSocket probe;
            return probe.bind(QHostAddress::LocalHost, 0) ? probe.localPort() : 0;
        }
        QTcpServer probe;
        return probe.listen(QHostAddress::LocalHost, 0) ? probe.serverPort() : 0;
    }
    // Shared by all threads and by TCP and UDP picks; being atomic, it gives two callers different
    // steps.
    static std::atomic<int> cursor{int(QRandomGenerator::global()->bounded(65536))};
    // Each port of the stretch is tried at most once per call, and no more than 2000 in all; 0
    // tells the caller that none was free.
    for (int attempt = 0; attempt < std::min(size, 2000); ++attempt) {
        // The counter may wrap to a negative number, for which % is negative too; adding size and
        // taking % again brings it back into 0 to size - 1. With size 20768, -1 becomes 20767.
        const quint16 port = quint16(first + (cursor.fetch_add(1) % size + size) % size);
        if (udp ? udpFree(port) : isFree(port))
            return port;
    }
    return 0;
}

} // namespace

quint16 freePort() {
    return pickPort(false);
}

quint16 freeUdpPort() {
    return pickPort(true);
}

// Tries to listen on the loopback address for TCP only; a port held by a UDP socket still counts
// as free.
bool isFree(quint16 port) {
    QTcpServer probe;
    return probe.listen(QHostAddress::LocalHost, port);
}

// Makes a real connection and drops it at once, so the server sees a short visit without data. A
// try can take up to 500 ms.
bool isListening(quint16 port) {
    QTcpSocket s;
    s.connectToHost(QHostAddress::LocalHost, port);
    const bool ok = s.waitForConnected(500);
    s.abort();
    return ok;
}

// Takes the number from the first line of the reply: "HTTP/1.1 204 No Content" gives 204. No reply
// within boundMs, or a second word that is no number, gives 0.
int readStatusCode(QTcpSocket& socket, int boundMs) {
    QByteArray reply;
    QDeadlineTimer deadline(boundMs);
    // A quiet moment is not the end: a core may take a while to reach the peer; a closed socket is.
    while (!reply.contains("\r\n") && !deadline.hasExpired() &&
           socket.state() == QAbstractSocket::ConnectedState) {
        // Waiting in slices of at most 500 ms lets the loop look at the deadline and the socket's
        // state again.
        if (socket.waitForReadyRead(int(std::min<qint64>(deadline.remainingTime(), 500))))
            reply += socket.readAll();
    }
    // Picks up bytes that came in together with the close, after which the loop no longer runs.
    reply += socket.readAll();
    const QList<QByteArray> parts = reply.left(reply.indexOf("\r\n")).split(' ');
    return parts.size() >= 2 ? parts.at(1).toInt() : 0;
}

// Sends one plain HTTP request through the proxy. Connecting has its own limit of 5 s, and boundMs
// starts only after that; 0 stands for any failure to get a status.
int httpStatusViaProxy(quint16 proxyPort, const QString& url, int boundMs) {
    QTcpSocket s;
    s.connectToHost(QStringLiteral("127.0.0.1"), proxyPort);
    if (!s.waitForConnected(5000))
        return 0;
    const QUrl u(url);
    // The request line carries the full address, the form an HTTP proxy needs to know where to
    // connect. "Connection: close" asks for the connection to end after the reply.
    s.write("GET " + u.toEncoded() + " HTTP/1.1\r\nHost: " + u.authority().toUtf8() +
            "\r\nConnection: close\r\n\r\n");
    return readStatusCode(s, boundMs);
}

// The port is tried before the deadline is checked, so even a timeout of 0 gives one try. A slow
// last try can run past the limit.
bool waitForPort(quint16 port, int timeoutMs) {
    QDeadlineTimer deadline(timeoutMs);
    for (int attempt = 0; attempt < 10000; ++attempt) {
        if (isListening(port))
            return true;
        if (deadline.hasExpired())
            return false;
        QThread::msleep(50);
    }
    return false;
}

// --- recognising cores ----------------------------------------------------------------------------------
namespace {

// What /proc/PID/stat says of a process: its state, parent and start time (clock ticks since boot), which
// with the pid names one process even after its pid is reused.
struct ProcStat {
    char state = 0;
    qint64 parent = 0;
    qint64 startTime = 0;
};

// Returns nullopt when the process is gone or the line is too short to hold the start time.
std::optional<ProcStat> procStat(qint64 pid) {
    const QByteArray line = readFile(QStringLiteral("/proc/%1/stat").arg(pid));
    // The name in parentheses may hold spaces and parentheses itself: the fields follow the last ')'.
    const qsizetype close = line.lastIndexOf(')');
    if (close < 0)
        return std::nullopt;
    // Skipping ") " makes the state the first entry. For "42 (a b) S 7 ..." rest[0] is "S" and
    // rest[1] is "7"; the start time, field 22 of the line, is rest[19].
    const QList<QByteArray> rest = line.mid(close + 2).split(' ');
    if (rest.size() < 20 || rest[0].isEmpty())
        return std::nullopt;
    return ProcStat{rest[0].at(0), rest[1].toLongLong(), rest[19].toLongLong()};
}

// One list for the whole test process. Its functions take the mutex, since processes may be
// started and stopped from several threads.
struct KitProcesses {
    QMutex mutex;
    QList<std::pair<qint64, qint64>> ids; // pid and start time
};

KitProcesses& kitProcesses() {
    static KitProcesses processes;
    return processes;
}

// Notes a process the kit started; answers its start time (0 when it is already gone).
qint64 noteKitProcess(qint64 pid) {
    // Read before the lock is taken, so that the file access does not hold up other threads.
    const auto stat = procStat(pid);
    if (!stat)
        return 0;
    KitProcesses& kit = kitProcesses();
    QMutexLocker lock(&kit.mutex);
    kit.ids.append({pid, stat->startTime});
    return stat->startTime;
}

// Both numbers must match. A start time of 0, noted for a process that was gone at once, matches
// no entry and removes nothing.
void forgetKitProcess(qint64 pid, qint64 startTime) {
    KitProcesses& kit = kitProcesses();
    QMutexLocker lock(&kit.mutex);
    kit.ids.removeAll(std::pair<qint64, qint64>{pid, startTime});
}

bool isKitProcess(qint64 pid, qint64 startTime) {
    KitProcesses& kit = kitProcesses();
    QMutexLocker lock(&kit.mutex);
    return kit.ids.contains(std::pair<qint64, qint64>{pid, startTime});
}

QByteArray baseName(const QByteArray& path) {
    return path.mid(path.lastIndexOf('/') + 1);
}

// A process's command line. While it execs another program (the shim becoming v2ray) it reads empty for
// a moment: it is read again until the new program's shows, so that a core never drops out of a count.
QList<QByteArray> commandLine(qint64 pid) {
    const QString path = QStringLiteral("/proc/%1/cmdline").arg(pid);
    QByteArray text = readFile(path);
    QDeadlineTimer deadline(200);
    // Usually the first read is enough and the loop is skipped. Otherwise it waits about 200 ms at
    // most, since some processes have an empty command line for good.
    for (int attempt = 0; text.isEmpty() && attempt < 400 && !deadline.hasExpired(); ++attempt) {
        const auto stat = procStat(pid);
        // A process that is gone or a zombie will not show a command line again, so waiting on is
        // pointless.
        if (!stat || stat->state == 'Z')
            break;
        QThread::usleep(500);
        text = readFile(path);
    }
    // Each argument ends in a zero byte, so "xray\0run\0" splits into "xray", "run" and an empty
    // rest, which is dropped.
    QList<QByteArray> argv = text.split('\0');
    if (!argv.isEmpty() && argv.back().isEmpty())
        argv.removeLast();
    return argv;
}

} // namespace

// True for a core that serves, false for one that only checks a configuration or answers a
// command. "python3 /x/xray run -c f" counts, "xray api statsquery" does not.
bool isCoreRunCommand(const QList<QByteArray>& argv) {
    // The first word naming a core is the program (an interpreter may stand before the shim's script);
    // what follows it says whether it runs.
    for (qsizetype i = 0; i < argv.size(); ++i) {
        const QByteArray name = baseName(argv[i]);
        const QList<QByteArray> rest = argv.mid(i + 1);
        // Here "run" must come directly after the name; "run -test" only checks the configuration
        // and ends.
        if (name == "xray" || name == "xray.exe")
            return !rest.isEmpty() && rest.front() == "run" && !rest.contains("-test");
        // The v2ray form has no "run" word to look for, so -config marks a serving core.
        if (name == "v2ray")
            return rest.contains("-config") && !rest.contains("-test");
    }
    return false;
}

// Lists the direct children of parent that run a core, where 0 means this test process.
// Grandchildren are not found. The answer is a snapshot: processes may come and go while /proc is
// walked.
QList<qint64> coreChildPids(qint64 parent) {
    if (parent == 0)
        parent = QCoreApplication::applicationPid();
    QList<qint64> pids;
    const QStringList entries = QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString& e : entries) {
        bool isPid = false;
        const qint64 pid = e.toLongLong(&isPid);
        if (!isPid)
            continue;
        const auto stat = procStat(pid);
        // These cheap checks come before commandLine, which may wait up to 200 ms on an empty
        // command line; for unrelated processes that wait would add up.
        if (!stat || stat->parent != parent || stat->state == 'Z' || isKitProcess(pid, stat->startTime))
            continue;
        if (isCoreRunCommand(commandLine(pid)))
            pids << pid;
    }
    return pids;
}

// Answers which noted processes still live. Entries stay in the list after an exit until they are
// forgotten, so each is checked against /proc again.
QList<qint64> kitProcessPids() {
    KitProcesses& kit = kitProcesses();
    QMutexLocker lock(&kit.mutex);
    QList<qint64> pids;
    for (const auto& [pid, startTime] : kit.ids) {
        const auto stat = procStat(pid);
        // A different start time means that the pid now belongs to another process.
        if (stat && stat->startTime == startTime && stat->state != 'Z')
            pids << pid;
    }
    return pids;
}

// --- processes ------------------------------------------------------------------------------------------
KitProcess::KitProcess()
    : m_dir(std::make_unique<QTemporaryDir>()) {}

// Ends the process while its temporary folder still exists, as the members go only after this
// body.
KitProcess::~KitProcess() {
    stop();
}

// Starts the program in its own temporary folder and returns once it runs, not once it is ready to
// serve. On false the reason is in error, if given.
bool KitProcess::start(const QString& program, const QStringList& arguments,
                       const std::optional<QByteArray>& stdinData, const QStringList& extraEnv,
                       QString* error) {
    // An object can be started again: the former process is ended first. The folder stays, and
    // output.log is appended to, so output() also holds what earlier runs wrote.
    stop();
    auto fail = [&](const QString& why) {
        if (error)
            *error = why;
        return false;
    };
    if (!m_dir->isValid())
        return fail(QStringLiteral("no temporary folder"));
    m_process = std::make_unique<QProcess>();
    m_process->setProgram(program);
    m_process->setArguments(arguments);
    m_process->setWorkingDirectory(m_dir->path());
    m_process->setProcessChannelMode(QProcess::MergedChannels);
    // Output into a file, so a core that logs a lot never blocks on a pipe nobody reads.
    m_process->setStandardOutputFile(m_dir->filePath(QStringLiteral("output.log")), QIODevice::Append);
    // Input comes from a file, so the program meets the end of its input without anyone having to
    // feed or close a pipe. Without data it reads the null device.
    if (stdinData) {
        const QString in = m_dir->filePath(QStringLiteral("stdin.bin"));
        if (!writeFile(in, *stdinData))
            return fail(QStringLiteral("cannot write ") + in);
        m_process->setStandardInputFile(in);
    } else {
        m_process->setStandardInputFile(QProcess::nullDevice());
    }
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    for (const QString& e : extraEnv) {
        const qsizetype eq = e.indexOf(QLatin1Char('='));
        // Splits at the first '=', so "A=b=c" sets A to "b=c". Entries without a name or without
        // '=' are passed over.
        if (eq > 0)
            env.insert(e.left(eq), e.mid(eq + 1));
    }
    m_process->setProcessEnvironment(env);
    m_process->start();
    if (!m_process->waitForStarted(10000))
        return fail(program + QStringLiteral(": ") + m_process->errorString());
    const qint64 pid = m_process->processId();
    // Kept for forget(), because processId() is 0 once the process has ended.
    m_noted = {pid, noteKitProcess(pid)};
    return true;
}

qint64 KitProcess::pid() const {
    return m_process ? m_process->processId() : 0;
}

bool KitProcess::isRunning() const {
    if (!m_process)
        return false;
    // Lets QProcess notice an exit even when no event loop ran since.
    m_process->waitForFinished(0);
    return m_process->state() != QProcess::NotRunning;
}

// Asks the process to end and gives it graceMs to do so. The result is its exit code, or -1 when
// it was never started, crashed or had to be killed. Calling it again does no harm and gives the
// same code for a process that ended by itself.
int KitProcess::stop(int graceMs) {
    if (!m_process)
        return -1;
    if (isRunning()) {
        m_process->terminate();
        if (!m_process->waitForFinished(graceMs)) {
            kill();
            return -1;
        }
    }
    forget();
    return m_process->exitStatus() == QProcess::NormalExit ? m_process->exitCode() : -1;
}

// Ends the process without asking it and waits up to 10 s, so that its ports are normally free
// again on return.
void KitProcess::kill() {
    if (!m_process || !isRunning())
        return;
    m_process->kill();
    m_process->waitForFinished(10000);
    forget();
}

void KitProcess::forget() {
    forgetKitProcess(m_noted.first, m_noted.second);
    m_noted = {};
}

// True when the process has ended or was never started. It does not end the process itself.
bool KitProcess::waitForExit(int timeoutMs) {
    if (!m_process)
        return true;
    if (m_process->state() == QProcess::NotRunning)
        return true;
    // waitForFinished() also answers false for a process that has ended already, so the state
    // decides in that case.
    return m_process->waitForFinished(timeoutMs) || m_process->state() == QProcess::NotRunning;
}

int KitProcess::exitCode() const {
    return m_process ? m_process->exitCode() : -1;
}

// Without a process this is CrashExit, so a start that never happened does not pass for a normal
// end.
QProcess::ExitStatus KitProcess::exitStatus() const {
    return m_process ? m_process->exitStatus() : QProcess::CrashExit;
}

// Reads the log file anew on each call, so it works while the process runs and after it has ended.
QByteArray KitProcess::output() const {
    return readFile(m_dir->filePath(QStringLiteral("output.log")));
}

QString KitProcess::workDir() const {
    return m_dir->path();
}

// --- peers ----------------------------------------------------------------------------------------------
namespace {

// The configuration file a server is started with; false, with the reason in why, when it cannot be
// written.
bool writeLaunchFile(const QString& file, const Json& content, QString* why) {
    if (writeFile(file, dump(content)))
        return true;
    *why = QStringLiteral("cannot write ") + file;
    return false;
}

// Starts a server process that should listen on `port`, retrying on a fresh port when another process
// took it between freePort() and the bind.
template <typename Launch>
bool startListening(KitProcess& process, quint16& port, bool portFixed, Launch launch, QString* error) {
    // Holds the reason of the latest failed attempt; it reaches error only when all attempts are
    // used up or the loop is left early.
    QString why;
    for (int attempt = 0; attempt < 3; ++attempt) {
        // A fixed port stays as the caller gave it, otherwise each attempt picks another. As port
        // is a reference, the caller finds the port in use there afterwards.
        if (!portFixed || attempt == 0)
            port = portFixed ? port : freePort();
        if (port == 0) {
            why = QStringLiteral("no free port");
            continue;
        }
        // Someone else listening there would pass for the server we start.
        if (!isFree(port)) {
            why = QStringLiteral("port %1 is already in use").arg(port);
            if (portFixed)
                break;
            continue;
        }
        // Launching failed before the port came into play, for example because the program is
        // missing, so another port would not help.
        if (!launch(port, &why))
            break;
        QDeadlineTimer deadline(15000);
        bool up = false;
        for (int poll = 0; poll < 1000 && !deadline.hasExpired(); ++poll) {
            // The port is asked first and the process second; one that has ended will never
            // listen, so the rest of the 15 s is not waited for.
            if (isListening(port)) {
                up = true;
                break;
            }
            if (!process.isRunning())
                break;
            QThread::msleep(50);
        }
        if (up)
            return true;
        // The output is read before the next attempt, so that the reason shows what the server
        // said about its failure.
        why = QStringLiteral("port %1 did not listen; output:\n").arg(port) +
              QString::fromUtf8(process.output());
        process.stop(2000);
        if (portFixed)
            break;
    }
    if (error)
        *error = why;
    return false;
}

} // namespace

// Runs a core with the given inbound and a direct way out. An inbound without "port" gets a free
// one and up to three attempts; one with "port" gets a single attempt. Returns null on failure,
// and the half-made peer then stops its process in its destructor.
std::unique_ptr<V2rayPeer> V2rayPeer::start(Json inbound, QString* error, Json freedomSettings) {
    std::unique_ptr<V2rayPeer> peer(new V2rayPeer);
    if (!inbound.contains("listen"))
        inbound["listen"] = "127.0.0.1";
    const bool portFixed = inbound.contains("port");
    quint16 port = portFixed ? inbound["port"].get<quint16>() : 0;
    // Called once for each attempt. The port is part of the configuration, so the file is written
    // anew every time.
    auto launch = [&](quint16 p, QString* why) {
        inbound["port"] = p;
        peer->m_config = Json{
            {"log", {{"loglevel", "warning"}}},
            {"inbounds", Json::array({inbound})},
            {"outbounds",
             Json::array({{{"protocol", "freedom"}, {"tag", "direct"}, {"settings", freedomSettings}}})}};
        const QString file = peer->m_process.workDir() + QStringLiteral("/peer.json");
        if (!writeLaunchFile(file, peer->m_config, why))
            return false;
        return peer->m_process.start(shimPath(), {QStringLiteral("run"), QStringLiteral("-c"), file},
                                     std::nullopt, {}, why);
    };
    if (!startListening(peer->m_process, port, portFixed, launch, error))
        return nullptr;
    // Set only after the port has answered, so a peer that is handed out is already listening.
    peer->m_port = port;
    return peer;
}

V2rayPeer::~V2rayPeer() {
    stop();
}
void V2rayPeer::stop() {
    m_process.stop();
}

// Json::array is spelled out in these builders because a braced list of string-led pairs becomes
// an object, while "clients" must be a list that holds one object.
Json vmessInbound(const QString& uuid, int alterId) {
    return {{"protocol", "vmess"},
            {"settings", {{"clients", Json::array({{{"id", uuid.toStdString()}, {"alterId", alterId}}})}}}};
}

Json vlessInbound(const QString& uuid) {
    return {{"protocol", "vless"},
            {"settings", {{"clients", Json::array({{{"id", uuid.toStdString()}}})}, {"decryption", "none"}}}};
}

// The certificate and key are passed as paths, so both files must stay in place until the server
// has read them.
Json trojanInbound(const QString& password, const QString& certFile, const QString& keyFile) {
    return {{"protocol", "trojan"},
            {"settings", {{"clients", Json::array({{{"password", password.toStdString()}}})}}},
            {"streamSettings", serverTls(certFile, keyFile)}};
}

Json shadowsocksInbound(const QString& method, const QString& password) {
    return {
        {"protocol", "shadowsocks"},
        {"settings",
         {{"method", method.toStdString()}, {"password", password.toStdString()}, {"network", "tcp,udp"}}}};
}

// An empty user means no login, and pass is then ignored. UDP is switched on in both cases.
Json socksInbound(const QString& user, const QString& pass) {
    Json settings = {{"udp", true}};
    if (user.isEmpty()) {
        settings["auth"] = "noauth";
    } else {
        settings["auth"] = "password";
        settings["accounts"] = Json::array({{{"user", user.toStdString()}, {"pass", pass.toStdString()}}});
    }
    return {{"protocol", "socks"}, {"settings", settings}};
}

Json serverTls(const QString& certFile, const QString& keyFile) {
    return {{"network", "tcp"},
            {"security", "tls"},
            {"tlsSettings",
             {{"certificates", Json::array({{{"certificateFile", certFile.toStdString()},
                                             {"keyFile", keyFile.toStdString()}}})}}}};
}

// Makes a self-signed certificate, valid for 3 days, and an unencrypted key that a server can load
// without a passphrase. The files go to cert.pem and key.pem in dir. The first name is also the
// subject.
std::optional<TestCertificate> makeCertificate(const QString& dir, const QStringList& names, QString* error) {
    if (names.isEmpty())
        return std::nullopt;
    QStringList alt;
    for (const QString& n : names)
        alt << (QHostAddress(n).isNull() ? QStringLiteral("DNS:") : QStringLiteral("IP:")) + n;
    TestCertificate cert{dir + QStringLiteral("/cert.pem"), dir + QStringLiteral("/key.pem")};
    QProcess p;
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.start(opensslPath(),
            {QStringLiteral("req"), QStringLiteral("-x509"), QStringLiteral("-newkey"), QStringLiteral("ec"),
             QStringLiteral("-pkeyopt"), QStringLiteral("ec_paramgen_curve:prime256v1"),
             QStringLiteral("-nodes"), QStringLiteral("-days"), QStringLiteral("3"), QStringLiteral("-subj"),
             QStringLiteral("/CN=") + names.first(), QStringLiteral("-addext"),
             QStringLiteral("subjectAltName=") + alt.join(QLatin1Char(',')), QStringLiteral("-keyout"),
             cert.keyFile, QStringLiteral("-out"), cert.certFile});
    // waitForFinished() is also false when openssl could not be started, so that case ends here as
    // well.
    if (!p.waitForFinished(30000) || p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0) {
        if (error)
            *error = QStringLiteral("openssl failed: ") + QString::fromUtf8(p.readAll());
        return std::nullopt;
    }
    return cert;
}

// Works like V2rayPeer::start with a port picked here. The server takes TCP only, unlike
// shadowsocksInbound, which allows UDP too.
std::unique_ptr<SsServer> SsServer::start(const QString& method, const QString& password, QString* error) {
    std::unique_ptr<SsServer> server(new SsServer);
    quint16 port = 0;
    auto launch = [&](quint16 p, QString* why) {
        // The password goes into a private file rather than onto the command line.
        const Json settings = {
            {"server", "127.0.0.1"},          {"server_port", p}, {"password", password.toStdString()},
            {"method", method.toStdString()}, {"timeout", 60},    {"mode", "tcp_only"}};
        const QString file = server->m_process.workDir() + QStringLiteral("/ss.json");
        if (!writeLaunchFile(file, settings, why))
            return false;
        QFile::setPermissions(file, QFile::ReadOwner | QFile::WriteOwner);
        return server->m_process.start(ssServerPath(), {QStringLiteral("-c"), file}, std::nullopt, {}, why);
    };
    if (!startListening(server->m_process, port, false, launch, error))
        return nullptr;
    server->m_port = port;
    return server;
}

SsServer::~SsServer() {
    stop();
}
void SsServer::stop() {
    m_process.stop();
}

// --- /generate_204 ------------------------------------------------------------------------------------
struct Generate204Server::Shared {
    // Guards status and body, which must change together; hits is atomic and needs no lock.
    QMutex mutex;
    int status = 204;
    QByteArray body;
    std::atomic<int> hits{0};
};

namespace {

QByteArray reasonOf(int status) {
    switch (status) {
    case 200:
        return QByteArrayLiteral("OK");
    case 204:
        return QByteArrayLiteral("No Content");
    case 404:
        return QByteArrayLiteral("Not Found");
    case 500:
        return QByteArrayLiteral("Internal Server Error");
    default:
        return QByteArrayLiteral("Status");
    }
}

// Builds the whole reply. 204 and 304 must not carry a body, so a given one is dropped there along
// with its length: response(200, "ok") announces 2 bytes, response(204, "ok") none.
QByteArray response(int status, const QByteArray& body) {
    QByteArray out = "HTTP/1.1 " + QByteArray::number(status) + ' ' + reasonOf(status) + "\r\n";
    if (status != 204 && status != 304)
        out += "Content-Length: " + QByteArray::number(body.size()) + "\r\nContent-Type: text/plain\r\n";
    out += "Connection: close\r\n\r\n";
    if (status != 204 && status != 304)
        out += body;
    return out;
}

} // namespace

Generate204Server::Generate204Server()
    : Generate204Server(QStringLiteral("127.0.0.1")) {}

Generate204Server::Generate204Server(const QString& host)
    : m_shared(std::make_shared<Shared>())
    , m_thread(std::make_unique<QThread>())
    , m_host(host) {
    // The thread has to run before the blocking call below, as its event loop carries that call
    // out.
    m_thread->start();
    auto* server = new QTcpServer;
    server->moveToThread(m_thread.get());
    std::shared_ptr<Shared> shared = m_shared;
    quint16 port = 0;
    // Listening and connecting happen in the server's own thread, where its sockets then live too.
    // The call blocks until the lambda is done, which keeps the reference to port valid and makes
    // the port known when the constructor ends. The thread lets the server answer while a test
    // blocks in its own.
    QMetaObject::invokeMethod(
        server,
        [server, shared, &port, host] {
            QObject::connect(server, &QTcpServer::newConnection, server, [server, shared] {
                // One signal may stand for several waiting connections, so all of them are taken.
                while (QTcpSocket* socket = server->nextPendingConnection()) {
                    QObject::connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
                    QObject::connect(socket, &QTcpSocket::readyRead, socket, [socket, shared] {
                        // A request may arrive in pieces. What came so far is kept as a property
                        // of the socket until the blank line after the headers shows up.
                        QByteArray buffer = socket->property("buffer").toByteArray() + socket->readAll();
                        // A request of more than 64 KiB is cut off without an answer, which bounds
                        // the memory one client can use.
                        if (buffer.size() > 65536) {
                            socket->abort();
                            return;
                        }
                        const qsizetype end = buffer.indexOf("\r\n\r\n");
                        if (end < 0) {
                            socket->setProperty("buffer", buffer);
                            return;
                        }
                        const QList<QByteArray> line = buffer.left(buffer.indexOf("\r\n")).split(' ');
                        QByteArray path = line.size() >= 2 ? line.at(1) : QByteArray();
                        // A proxy may pass the absolute form on; only the path counts.
                        if (path.startsWith("http://")) {
                            const qsizetype slash = path.indexOf('/', 7);
                            path = slash < 0 ? QByteArray("/") : path.mid(slash);
                        }
                        const qsizetype query = path.indexOf('?');
                        if (query >= 0)
                            path.truncate(query);
                        if (path == "/generate_204") {
                            int status;
                            QByteArray body;
                            {
                                // Both values are copied under one lock, so a setResponse() at the
                                // same time cannot mix an old status with a new body. The reply is
                                // written after the lock is released.
                                QMutexLocker lock(&shared->mutex);
                                status = shared->status;
                                body = shared->body;
                            }
                            // Counted before the reply is written, so a client that has its answer
                            // finds itself in hits(). Other paths are not counted.
                            shared->hits.fetch_add(1);
                            socket->write(response(status, body));
                        } else {
                            socket->write(response(404, "not found"));
                        }
                        // Pending data is still sent before the connection closes.
                        socket->disconnectFromHost();
                    });
                }
            });
            // If listening fails, for example on an address this machine does not have, the port
            // stays 0.
            if (server->listen(QHostAddress(host), 0))
                port = server->serverPort();
        },
        Qt::BlockingQueuedConnection);
    m_port = port;
    m_server = server;
}

// The server is deleted in its own thread while the event loop still runs. After quit() nobody
// would carry out the blocking call, and it would wait forever.
Generate204Server::~Generate204Server() {
    QTcpServer* server = m_server;
    QMetaObject::invokeMethod(
        server, [server] { delete server; }, // its sockets are its children
        Qt::BlockingQueuedConnection);
    m_thread->quit();
    m_thread->wait(10000);
}

QString Generate204Server::url() const {
    return QStringLiteral("http://%1:%2/generate_204").arg(m_host).arg(m_port);
}

int Generate204Server::hits() const {
    return m_shared->hits.load();
}

// May be called while requests come in; it applies to those answered from then on.
void Generate204Server::setResponse(int status, const QByteArray& body) {
    QMutexLocker lock(&m_shared->mutex);
    m_shared->status = status;
    m_shared->body = body;
}

// --- client core --------------------------------------------------------------------------------------
std::unique_ptr<ClientCore> ClientCore::start(const Json& config, const QList<quint16>& waitPorts,
                                              QString* error, int timeoutMs) {
    std::unique_ptr<ClientCore> core(new ClientCore);
    QString why;
    // All ports are checked before the core starts, since its own listeners would look the same as
    // foreign ones afterwards.
    for (quint16 port : waitPorts) {
        if (!isFree(port)) {
            // Another listener there would pass for the core.
            if (error)
                *error = QStringLiteral("port %1 is already in use").arg(port);
            return nullptr;
        }
    }
    // The configuration is given as standard input, which KitProcess feeds from a file in its
    // temporary folder.
    if (!core->m_process.start(shimPath(),
                               {QStringLiteral("run"), QStringLiteral("-config"), QStringLiteral("stdin:")},
                               dump(config), {}, &why)) {
        if (error)
            *error = why;
        return nullptr;
    }
    // One deadline covers all ports, so time spent on the first is missing for the next. With no
    // ports to wait for, the core is returned as soon as it has started.
    QDeadlineTimer deadline(timeoutMs);
    for (quint16 port : waitPorts) {
        bool up = false;
        for (int poll = 0; poll < 2000 && !deadline.hasExpired(); ++poll) {
            if (isListening(port)) {
                up = true;
                break;
            }
            if (!core->m_process.isRunning())
                break;
            QThread::msleep(50);
        }
        if (!up) {
            if (error)
                *error = QStringLiteral("core port %1 did not listen; output:\n").arg(port) +
                         QString::fromUtf8(core->m_process.output());
            core->m_process.stop(2000);
            return nullptr;
        }
    }
    return core;
}

ClientCore::~ClientCore() {
    m_process.stop();
}

// --- shim commands --------------------------------------------------------------------------------------
ShimResult runShim(const QStringList& arguments, const QByteArray& stdinData, int timeoutMs) {
    // Returned unfilled when the shim cannot be started or runs out of time, so output written
    // before a timeout is lost.
    ShimResult result;
    QProcess p;
    p.start(shimPath(), arguments);
    if (!p.waitForStarted(10000))
        return result;
    p.write(stdinData);
    // Marks the end of the input; a command reading "stdin:" would otherwise wait for more until
    // the timeout.
    p.closeWriteChannel();
    if (!p.waitForFinished(timeoutMs)) {
        p.kill();
        p.waitForFinished(5000);
        return result;
    }
    result.out = p.readAllStandardOutput();
    result.err = p.readAllStandardError();
    result.exitCode = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
    return result;
}

// Asks a running core for its counters through the shim. nullopt when the command fails or prints
// something that is not JSON.
std::optional<Json> statsQuery(quint16 apiPort) {
    const ShimResult r = runShim({QStringLiteral("api"), QStringLiteral("statsquery"),
                                  QStringLiteral("--server=127.0.0.1:%1").arg(apiPort)});
    if (r.exitCode != 0)
        return std::nullopt;
    // The false turns exceptions off: bad text gives a discarded value, which is checked next.
    Json j = Json::parse(r.out.toStdString(), nullptr, false);
    if (j.is_discarded())
        return std::nullopt;
    return j;
}

// nullopt means that the answer has no whole number under that name, which differs from a counter
// standing at 0. When a name occurs twice, the last entry counts.
std::optional<qint64> statValue(const Json& answer, const std::string& name) {
    if (!answer.is_object() || !answer.contains("stat") || !answer["stat"].is_array())
        return std::nullopt;
    std::optional<qint64> found;
    for (const Json& e : answer["stat"])
        if (e.is_object() && e.value("name", std::string()) == name && e.contains("value") &&
            e["value"].is_number_integer())
            found = e["value"].get<qint64>();
    return found;
}

// Hands the configuration to the shim's rewrite command and returns what it prints, without
// starting a server.
std::optional<Json> rewrittenConfig(const Json& config) {
    const ShimResult r = runShim(
        {QStringLiteral("rewrite"), QStringLiteral("-config"), QStringLiteral("stdin:")}, dump(config));
    if (r.exitCode != 0)
        return std::nullopt;
    Json j = Json::parse(r.out.toStdString(), nullptr, false);
    if (j.is_discarded())
        return std::nullopt;
    return j;
}

// Lets the core check the configuration and end. The -test argument also keeps this run from being
// counted by isCoreRunCommand.
bool configAccepted(const Json& config, QString* output) {
    const ShimResult r = runShim(
        {QStringLiteral("run"), QStringLiteral("-test"), QStringLiteral("-config"), QStringLiteral("stdin:")},
        dump(config));
    // Filled on success too, with standard output first and the error text after it.
    if (output)
        *output = QString::fromUtf8(r.out + r.err);
    return r.exitCode == 0;
}

} // namespace tarnix::corekit
