/*
 * Measures server nodes by running one Xray core in which a testable node gets its own local HTTP
 * inbound. run() marks the untestable nodes as failed and hands the rest to testWithLocalCore(),
 * which picks ports, starts the core, sends requests through the inbounds group by group and times
 * a direct connect for the nodes that answer. If the core quits at its start, trial starts find
 * the nodes it refuses. A node's list position ties its port, tags and result together, so lists
 * keep their length even when slots are empty. cancel() and the core's exit both emit wake() to
 * cut waits short.
 */
#include "latency/batch_node_tester.h"

#include "core/error_text.h"
#include "core/json_fields.h"
#include "core/tagged_log.h"
#include "engine/connection_error.h"
#include "engine/local_ports.h"
#include "engine/v2ray_service.h"
#include "latency/cloudflare_test_service.h"
#include "nodes/share_link_validation.h"
#include "platform/command_runner.h"
#include "platform/paths.h"
#include "platform/started_processes.h"

#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QProcess>
#include <QtConcurrent>
#include <algorithm>
#include <qcoro/qcorofuture.h>
#include <qcoro/qcoroprocess.h>
#include <qcoro/qcorosignal.h>

namespace tarnix {

namespace {

using Json = nlohmann::ordered_json;
const TaggedLog log(QStringLiteral("BatchNodeTester"));

QString num(std::int64_t v) {
    return TaggedLog::num(v);
}

// Registry key under which the core is entered in StartedProcesses. It is the same on each
// platform, whatever the executable file is called.
QString imageName() {
    return QStringLiteral("xray.exe");
}

// The node's outbounds, when its configuration has a list of them.
const Json* outboundsOf(const ServerNode& node) {
    // The pointer returned leads into the node's own configuration, so it lasts only while that
    // node and its configuration stay unchanged.
    if (!node.v2rayConfig || !node.v2rayConfig->is_object())
        return nullptr;
    const auto it = node.v2rayConfig->find("outbounds");
    if (it == node.v2rayConfig->end() || !it->is_array())
        return nullptr;
    return &*it;
}

// Joins latency results to nodes: measureTcpLatency() looks nodes up under
// LatencyResult::target(), so both texts must be spelled alike.
QString targetOf(const ServerNode& n) {
    return n.ip + QLatin1Char(':') + QString::number(n.port);
}

// The last non-empty line of a chunk of core output.
QString lastLine(const QString& text) {
    const QStringList lines = text.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    for (auto it = lines.crbegin(); it != lines.crend(); ++it) {
        const QString line = it->trimmed();
        // Cut to 300 characters because the line ends up in log entries and exception texts.
        if (!line.isEmpty())
            return line.left(300);
    }
    return {};
}

} // namespace

// Empty collaborators are replaced here, so the other methods use the m_deps pointers without null
// checks. The core path comes from V2RayService, so by default the test runs the executable that
// the connection uses.
BatchNodeTester::BatchNodeTester(Deps deps, Timings timings, QObject* parent)
    : QObject(parent)
    , m_deps(std::move(deps))
    , m_timings(timings) {
    if (!m_deps.http)
        m_deps.http = &HttpService::instance();
    if (!m_deps.commands)
        m_deps.commands = &platform::defaultCommandRunner();
    if (!m_deps.processes)
        m_deps.processes = &platform::StartedProcesses::instance();
    if (m_deps.corePath.isEmpty())
        m_deps.corePath = V2RayService::instance().corePath();
    if (m_deps.configDir.isEmpty())
        m_deps.configDir = defaultConfigDir();
}

BatchNodeTester::~BatchNodeTester() {
    // Normally the run's clean-up has been through; otherwise neither the core nor the file (it
    // holds every node's credentials) may outlive the tester.
    if (!m_configPath.isEmpty())
        QFile::remove(m_configPath);
    if (QProcess* p = m_process) {
        // Disconnected before the kill, because waitForFinished() can deliver the finished signal,
        // and its handler would then run on a tester that is being destroyed. The wait holds the
        // thread for at most one second.
        p->disconnect(this);
        p->kill();
        p->waitForFinished(1000);
        m_deps.processes->remove(m_pid);
    }
}

// 0 means no live core. m_pid cannot be returned directly, since it keeps the old number after the
// core has exited.
qint64 BatchNodeTester::corePid() const {
    return coreAlive() ? m_pid : 0;
}

// The flags are set before the token is cancelled and wake() is emitted, because a coroutine
// resumed by either may read m_cancelled at once. The core is not stopped here:
// testWithLocalCore() sees the flag, leaves its loop and goes through its own clean-up. A second
// call does nothing.
void BatchNodeTester::cancel() {
    if (m_cancelled)
        return;
    log.info(QStringLiteral("用户取消批量测试"));
    m_active = false;
    m_cancelled = true;
    m_cancel.cancel();
    Q_EMIT wake();
}

// ---------------------------------------------------------------- configuration

Json BatchNodeTester::buildProbeOutbound(const Json& config, int index) {
    // Throws when there is nothing to probe; buildBatchConfig() catches that and leaves out just
    // this node.
    const auto it = config.is_object() ? config.find("outbounds") : config.end();
    if (!config.is_object() || it == config.end() || !it->is_array() || it->empty())
        throw std::runtime_error("No outbounds found in original config");
    const Json* chosen = nullptr;
    // An outbound tagged "proxy" wins wherever it stands. Without one, the first object that is
    // neither freedom nor blackhole is taken, so a list of freedom, then vless, yields the vless
    // entry.
    for (const Json& o : *it) {
        if (jsonTextOr(o, "tag") == QLatin1String("proxy")) {
            chosen = &o;
            break;
        }
    }
    if (!chosen) {
        for (const Json& o : *it) {
            const QString protocol = jsonTextOr(o, "protocol");
            if (o.is_object() && protocol != QLatin1String("freedom") &&
                protocol != QLatin1String("blackhole")) {
                chosen = &o;
                break;
            }
        }
    }
    if (!chosen || !chosen->is_object())
        throw std::runtime_error("No proxy outbound found");
    // A copy, so the node's stored configuration keeps its own tag. Index 3 gives the tag
    // "proxy_3", which is the name the routing rule in buildBatchConfig() refers to.
    Json probe = *chosen;
    probe["tag"] = "proxy_" + std::to_string(index);
    // Every probe opens its own connection: a shared multiplexed one would blur the nodes apart.
    probe["mux"] = nullptr;
    return probe;
}

// Gives consecutive ports in list order: three nodes with basePort 20000 get 20000, 20001 and
// 20002.
Json BatchNodeTester::buildBatchConfig(const std::vector<ServerNode>& nodes, int basePort) {
    std::vector<int> ports(nodes.size());
    for (std::size_t i = 0; i < nodes.size(); ++i)
        ports[i] = basePort + int(i);
    return buildBatchConfig(nodes, ports);
}

// Position i links the three parts: inbound_i listens on ports[i], and one rule sends its traffic
// to proxy_i. A node without a configuration, without a positive port or with an outbound that
// cannot be converted is left out, and the others keep their numbers: if node 1 drops out of
// three, inbound_0 and inbound_2 remain. findRefusedNodes() depends on this when it blanks nodes
// for a trial.
Json BatchNodeTester::buildBatchConfig(const std::vector<ServerNode>& nodes, const std::vector<int>& ports) {
    Json inbounds = Json::array();
    // Xray sends traffic that matches no rule to the first outbound, so the order of this list
    // matters. The probes are appended after these two and are reached through their rules.
    Json outbounds = Json::array(
        {Json{{"tag", "direct"}, {"protocol", "freedom"}, {"settings", {{"domainStrategy", "UseIP"}}}},
         Json{{"tag", "block"}, {"protocol", "blackhole"}, {"settings", Json::object()}}});
    Json rules = Json::array();
    for (std::size_t i = 0; i < nodes.size(); ++i) {
        const ServerNode& node = nodes[i];
        if (!node.v2rayConfig || i >= ports.size() || ports[i] <= 0)
            continue;
        Json probe;
        try {
            probe = buildProbeOutbound(*node.v2rayConfig, int(i));
        } catch (const std::exception& e) {
            log.warn(QStringLiteral("节点配置转换失败，跳过该节点: ") + node.name + QStringLiteral(" (") +
                     errorText(e) + QLatin1Char(')'));
            continue;
        }
        const std::string n = std::to_string(i);
        inbounds.push_back(Json{{"tag", "inbound_" + n},
                                {"listen", "127.0.0.1"},
                                {"port", ports[i]},
                                {"protocol", "http"},
                                {"settings", {{"auth", "noauth"}, {"allowTransparent", false}}},
                                {"sniffing", {{"enabled", true}, {"destOverride", {"http", "tls"}}}}});
        outbounds.push_back(std::move(probe));
        rules.push_back(Json{
            {"type", "field"}, {"inboundTag", Json::array({"inbound_" + n})}, {"outboundTag", "proxy_" + n}});
    }
    return Json{{"log", {{"loglevel", "error"}}},
                {"inbounds", std::move(inbounds)},
                {"outbounds", std::move(outbounds)},
                {"routing", {{"domainStrategy", "AsIs"}, {"rules", std::move(rules)}}}};
}

// Checks the user id of vmess and vless nodes; other protocols pass unchecked. The node's own
// protocol field takes precedence over that of the first outbound. A missing "settings", "vnext",
// "users" or "id" makes at() throw, and the handler turns that into false, so a malformed
// configuration counts as an invalid id and does not end the run.
bool BatchNodeTester::hasValidUuid(const ServerNode& node) {
    try {
        const Json* outbounds = outboundsOf(node);
        QString protocol = node.protocol.value_or(QString()).toLower();
        if (protocol.isEmpty() && outbounds && !outbounds->empty())
            protocol = jsonTextOr(outbounds->front(), "protocol").toLower();
        if (protocol != QLatin1String("vmess") && protocol != QLatin1String("vless"))
            return true;
        if (!outbounds || outbounds->empty())
            return false;
        // The first outbound is the fallback; one tagged "proxy" replaces it.
        const Json* outbound = &outbounds->front();
        for (const Json& o : *outbounds) {
            if (jsonTextOr(o, "tag") == QLatin1String("proxy")) {
                outbound = &o;
                break;
            }
        }
        const Json& vnext = outbound->at("settings").at("vnext");
        if (!vnext.is_array() || vnext.empty())
            return false;
        const Json& users = vnext.front().at("users");
        if (!users.is_array() || users.empty())
            return false;
        const Json& id = users.front().at("id");
        if (!id.is_string())
            return false;
        const QString text = QString::fromStdString(id.get<std::string>());
        return isValidUuid(QStringView(text));
    } catch (const std::exception&) {
        return false;
    }
}

// ---------------------------------------------------------------- files

QString BatchNodeTester::defaultConfigDir() {
    return QDir(platform::dataDir()).filePath(QStringLiteral("batch_test"));
}

// Matches by file name alone, so it would also delete the configuration of a test in progress in
// the same folder; call it while no test is starting. An empty dir means the default folder. The
// count covers files that were really deleted.
int BatchNodeTester::removeStaleConfigFiles(QString dir) {
    if (dir.isEmpty())
        dir = defaultConfigDir();
    const QDir folder(dir);
    int removed = 0;
    const QStringList names = folder.entryList({QLatin1String(kConfigPrefix) + QStringLiteral("*.json")},
                                               QDir::Files | QDir::Hidden | QDir::System);
    for (const QString& name : names) {
        if (QFile::remove(folder.filePath(name)))
            ++removed;
    }
    if (removed > 0)
        log.info(QStringLiteral("已删除遗留的批量测试配置文件: ") + num(removed));
    return removed;
}

// Created exclusively and readable by the user only, in a folder only the user can enter: the
// file holds the credentials of every node under test.
QString BatchNodeTester::writeConfigFile(const QByteArray& text) {
    const QString dir = m_deps.configDir;
    if (!QDir().mkpath(dir))
        throw BatchTestError("Cannot create the folder for the test configuration: " + dir.toStdString());
    // Set after mkpath() so that a folder that already existed with wider rights is narrowed too.
    // The execute right is what lets the owner enter it.
    QFile::setPermissions(dir, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    const qint64 ms = QDateTime::currentMSecsSinceEpoch();
    // The name is the current millisecond plus the attempt number, so a taken name leads to the
    // next number. NewOnly makes open() fail on an existing file, which keeps two runs from
    // sharing one. An open that fails for another reason ends the loop at once.
    for (int attempt = 0; attempt < 100; ++attempt) {
        const QString path =
            QDir(dir).filePath(QLatin1String(kConfigPrefix) + num(ms + attempt) + QStringLiteral(".json"));
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly | QIODevice::NewOnly,
                       QFileDevice::ReadOwner | QFileDevice::WriteOwner)) {
            if (QFileInfo::exists(path))
                continue; // another run of this millisecond
            throw BatchTestError("Cannot write the test configuration: " + file.errorString().toStdString());
        }
        // Recorded as soon as the file exists, because from here on stopProcess() or the
        // destructor has to delete it.
        m_configPath = path;
        // The explicit flush() brings a write error, such as a full disk, to light here. Left to
        // the close in the destructor of QFile, it would go unnoticed and the core would read a
        // truncated configuration.
        if (file.write(text) != text.size() || !file.flush()) {
            const std::string why = file.errorString().toStdString();
            file.close();
            QFile::remove(path);
            m_configPath.clear();
            throw BatchTestError("Cannot write the test configuration: " + why);
        }
        return path;
    }
    throw BatchTestError("Cannot write the test configuration: no free file name");
}

// ---------------------------------------------------------------- core process

bool BatchNodeTester::coreAlive() const {
    // m_pid is 0 until startCoreProcess() has seen the process start, so a core that is still
    // starting counts as not alive.
    if (!m_process || m_exitCode || m_pid <= 0)
        return false;
#if defined(__linux__)
    // The exit notice reaches QProcess only through the event loop; /proc knows at once.
    return platform::processIdentity(m_pid).has_value();
#else
    return m_process->state() == QProcess::Running;
#endif
}

// Exit code 1 with the last line "bad config" gives "(ExitCode: 1): bad config". The "?" stands in
// while the exit notice has not arrived.
QString BatchNodeTester::coreEndText() const {
    QString text = QStringLiteral("(ExitCode: ") + (m_exitCode ? num(*m_exitCode) : QStringLiteral("?")) +
                   QLatin1Char(')');
    if (!m_lastOutput.isEmpty())
        text += QStringLiteral(": ") + m_lastOutput;
    return text;
}

// Returns once the process runs, which does not yet mean that the core accepted the configuration;
// startWatched() adds that check. When the executable is missing, cannot be run or does not start,
// the BatchTestError carries a CoreUnavailableError, so the caller can tell this from a problem
// with the nodes.
QCoro::Task<void> BatchNodeTester::startCoreProcess(const Json& config) {
    const QString path = m_deps.corePath;
    const QFileInfo coreFile(path);
    if (!coreFile.isFile()) {
        log.error(QStringLiteral("❌ Xray executable not found at ") + path);
        throw BatchTestError(
            "Xray executable not found at " + path.toStdString(),
            std::make_exception_ptr(CoreUnavailableError(CoreUnavailableError::Reason::missing, path)));
    }
    if (!coreFile.isExecutable()) {
        log.error(QStringLiteral("❌ Xray executable cannot be run: ") + path);
        throw BatchTestError(
            "Xray executable cannot be run: " + path.toStdString(),
            std::make_exception_ptr(CoreUnavailableError(CoreUnavailableError::Reason::notExecutable, path)));
    }
    // config is used up before the first co_await. Since the tasks start eagerly, this is what
    // allows findRefusedNodes() to pass temporaries through coreLoads() and startWatched();
    // reading config after a suspension would touch a destroyed object.
    const QString file = writeConfigFile(QByteArray::fromStdString(config.dump()));
    log.info(QStringLiteral("批量测试配置已写入: ") + file + QStringLiteral(" (入站 ") +
             num(qint64(config["inbounds"].size())) + QLatin1Char(')'));

    // Each start is judged on its own: a core started before (while finding a refused node) left
    // its exit code and last words behind.
    m_exitCode.reset();
    m_lastOutput.clear();
    // With pid 0, coreAlive() answers false until the new process is confirmed.
    m_pid = 0;
    auto* process = new QProcess(this);
    process->setProgram(path);
    process->setArguments({QStringLiteral("run"), QStringLiteral("-c"), file});
    process->setWorkingDirectory(QFileInfo(path).absolutePath());
    // The last line is kept even when the chunk is not logged, because coreEndText() quotes it as
    // the reason for an early exit.
    connect(process, &QProcess::readyReadStandardOutput, this, [this, process] {
        const QString chunk = QString::fromUtf8(process->readAllStandardOutput());
        const QString lower = chunk.toLower();
        if (lower.contains(QStringLiteral("warning")) || lower.contains(QStringLiteral("error")) ||
            chunk.contains(QStringLiteral("started")))
            log.debug(QStringLiteral("[Xray STDOUT] ") + chunk.trimmed());
        if (const QString line = lastLine(chunk); !line.isEmpty())
            m_lastOutput = line;
    });
    connect(process, &QProcess::readyReadStandardError, this, [this, process] {
        const QString chunk = QString::fromUtf8(process->readAllStandardError());
        log.error(QStringLiteral("[Xray STDERR] ") + chunk.trimmed());
        if (const QString line = lastLine(chunk); !line.isEmpty())
            m_lastOutput = line;
    });
    connect(process, &QProcess::finished, this, [this, process](int exitCode, QProcess::ExitStatus status) {
        if (process != m_process)
            return; // an earlier core of this run, already stopped
        // A crashed process has no meaningful exit code, so -1 marks it. The value is stored
        // before wake() is emitted, since the waits that resume then rely on it.
        m_exitCode = status == QProcess::NormalExit ? exitCode : -1;
        // Taken out of the registry at once, as the system may give the same pid to another
        // process later.
        m_deps.processes->remove(m_pid);
        log.info(QStringLiteral("批量测试核心进程已退出 ") + coreEndText());
        Q_EMIT wake();
    });
    // Must come before start(): the finished handler ignores a process that is not m_process, so
    // the exit of a core that ends immediately would be lost.
    m_process = process;
    process->start();
    auto starting = qCoro(process);
    const bool started = co_await starting.waitForStarted(m_timings.startTimeout);
    // The process object and the configuration file stay in place when this throws.
    // testWithLocalCore() catches the exception and calls stopProcess(), which clears both.
    if (!started || !m_process) {
        const QString why = process->errorString();
        throw BatchTestError("Xray could not be started: " + why.toStdString(),
                             std::make_exception_ptr(
                                 CoreUnavailableError(CoreUnavailableError::Reason::notStarted, path, why)));
    }
    m_pid = process->processId();
    // Registered, so that the platform's taskkill (by pid, and by image name on disconnect)
    // reaches this core and nothing else.
    m_deps.processes->add(imageName().toStdString(), m_pid);
    log.info(QStringLiteral("批量测试核心已启动 (PID: ") + num(m_pid) + QLatin1Char(')'));
}

// Ends the core in rising steps, moving on when the step before did not help: terminate(), then
// taskkill, then kill(). The answer is true when no process is left. It is false when the process
// outlived the last wait or a step threw; m_process is then kept, so a later stop or the
// destructor can try again.
QCoro::Task<bool> BatchNodeTester::stopProcess(QString label) {
    try {
        // Done ahead of the early return below, so the file is removed even when there is no
        // process.
        if (!m_configPath.isEmpty()) {
            const QString path = std::exchange(m_configPath, QString());
            if (QFileInfo::exists(path)) {
                if (QFile::remove(path))
                    log.debug(label + QStringLiteral(" 已删除临时配置文件"));
                else
                    log.warn(label + QStringLiteral(" 删除临时配置文件失败: ") + path);
            }
        }
        QPointer<QProcess> process = m_process;
        if (!process)
            co_return true;
        // Asked anew after each wait, because the process object can vanish, the exit code can
        // arrive or the process can die while this coroutine is suspended.
        const auto ended = [&] { return !process || m_exitCode.has_value() || !coreAlive(); };
        process->closeWriteChannel();
        // On Windows terminate() merely posts WM_CLOSE, which a console program without a message
        // loop ignores. The wait then runs out and taskkill takes over.
        if (!ended()) {
            process->terminate();
            auto ending = qCoro(process.data());
            co_await ending.waitForFinished(m_timings.termWait);
        }
        if (!ended()) {
            // The blocking command runs on a pool thread. The lambda captures copies and not this,
            // so it does not reach into the tester if that is destroyed meanwhile. /T includes
            // child processes.
            const auto commands = m_deps.commands;
            const auto timeout = m_timings.commandTimeout;
            const std::string pid = std::to_string(m_pid);
            auto killing = QtConcurrent::run([commands, timeout, pid] {
                return commands->run("taskkill", {"/F", "/T", "/PID", pid}, timeout);
            });
            const platform::CommandResult r = co_await killing;
            const QString answer = QString::fromStdString(r.error + r.output);
            // An answer that the process was not found means that the core ended in the meantime.
            // That is the wanted outcome, so it raises no warning.
            if (!r.started)
                log.warn(label + QStringLiteral(" taskkill 无法运行: ") + answer.trimmed());
            else if (r.exitCode != 0 && !answer.contains(QStringLiteral("没有找到进程")) &&
                     !answer.contains(QStringLiteral("not found"), Qt::CaseInsensitive))
                log.warn(label + QStringLiteral(" taskkill 失败: ") + answer.trimmed());
            // taskkill can return before QProcess has noticed the exit, so its state has to catch
            // up before it is judged.
            if (process && !m_exitCode && process->state() != QProcess::NotRunning) {
                auto ending = qCoro(process.data());
                co_await ending.waitForFinished(m_timings.killWait);
            }
        }
        if (process && process->state() != QProcess::NotRunning) {
            // Last resort: this process is ours and must not outlive the test. (A process that is
            // only waiting to be reaped needs no signal, just the wait.)
            if (coreAlive()) {
                log.warn(label + QStringLiteral(" 进程仍在运行，强制结束"));
                process->kill();
            }
            auto ending = qCoro(process.data());
            co_await ending.waitForFinished(m_timings.killWait);
        }
        // The state of the QProcess decides, not coreAlive(): destroying a QProcess that still
        // counts as running would kill it and block. deleteLater() covers the case that this code
        // was resumed from one of the object's own signals.
        const bool gone = !process || process->state() == QProcess::NotRunning;
        if (gone) {
            m_deps.processes->remove(m_pid);
            if (process)
                process->deleteLater();
            m_process = nullptr;
        }
        co_return gone;
    } catch (const std::exception& e) {
        log.error(label + QStringLiteral(" 停止进程失败"), errorText(e));
        co_return false;
    }
}

// Waits for d or until wake(), whichever comes first; the caller has to check which it was. The
// flags are tested beforehand because a signal is not remembered: a wake() emitted before the wait
// began would be missed and the full time spent.
QCoro::Task<void> BatchNodeTester::pause(std::chrono::milliseconds d) {
    if (m_cancelled || m_exitCode)
        co_return;
    auto waking = qCoro(this, &BatchNodeTester::wake, d);
    co_await waking;
}

// ---------------------------------------------------------------- checks

QCoro::Task<bool> BatchNodeTester::probeThroughInbound(int port) {
    try {
        auto getting = m_deps.http->getWithStatusViaProxy(port, m_cancel);
        const HttpStatusResult r = co_await getting;
        // 204 is a pass by itself. 200 counts only without a body, because a login or block page
        // put in the way usually answers 200 with content.
        co_return r.isSuccess&& r.statusCode && (*r.statusCode == 204 || (*r.statusCode == 200 && !r.body));
    } catch (const std::exception& e) {
        log.warn(QStringLiteral("连通检查异常 (端口 ") + num(port) + QStringLiteral("): ") + errorText(e));
        co_return false;
    }
}

// Tries twice with a pause between and returns the milliseconds of the request that passed. The
// clock restarts for the second try, so the first try and the pause are not counted. The result is
// at least 1, even for an answer within the same millisecond. An empty result can mean failure or
// cancellation; callers tell them apart through m_cancelled.
QCoro::Task<std::optional<int>> BatchNodeTester::checkNodeHttp(int port) {
    if (m_cancelled)
        co_return std::nullopt;
    const Attempt alive = m_life.token();
    QElapsedTimer clock;
    clock.start();
    auto first = probeThroughInbound(port);
    if (co_await first)
        co_return int(std::max<qint64>(1, clock.elapsed()));
    if (!alive || m_cancelled)
        co_return std::nullopt;
    auto waiting = qCoro(this, &BatchNodeTester::wake, m_timings.retryPause);
    co_await waiting;
    if (!alive || m_cancelled)
        co_return std::nullopt;
    clock.restart();
    auto second = probeThroughInbound(port);
    if (co_await second)
        co_return int(std::max<qint64>(1, clock.elapsed()));
    co_return std::nullopt;
}

// Ports of 0 stand for nodes without an inbound: they fail without a request.
QCoro::Task<std::vector<std::optional<int>>> BatchNodeTester::checkBatchHttp(std::vector<int> ports) {
    std::vector<QCoro::Task<std::optional<int>>> checks;
    checks.reserve(ports.size());
    for (int port : ports) {
        if (port > 0)
            checks.push_back(checkNodeHttp(port)); // eager: all of the group are in flight at once
    }
    std::vector<std::optional<int>> answers;
    // Counts the started checks, which are fewer than the ports when some are 0. Ports {20000, 0,
    // 20002} start two checks but give three answers, the middle one empty, so answers line up
    // with the group's nodes. Awaiting the checks in order takes about as long as the slowest one,
    // since they already run.
    std::size_t next = 0;
    for (int port : ports) {
        if (port <= 0) {
            answers.push_back(std::nullopt);
            continue;
        }
        auto& check = checks[next++];
        answers.push_back(co_await std::move(check));
    }
    co_return answers;
}

// Times a direct connect once per distinct ip:port and gives the result to the nodes that share
// it. The list comes back in the same order and length, which testWithLocalCore() needs to match
// results to positions. A node's final value also goes to onResult from here, so the caller does
// not report it again.
QCoro::Task<std::vector<ServerNode>> BatchNodeTester::measureTcpLatency(std::vector<ServerNode> nodes,
                                                                        OnResult onResult) {
    const Attempt alive = m_life.token();
    LatencyTargetMap targets;
    QSet<QString> seen;
    for (const ServerNode& n : nodes) {
        const QString t = targetOf(n);
        if (!seen.contains(t)) {
            seen.insert(t);
            targets.emplace_back(t, 0);
        }
    }
    LatencyOptions options;
    options.targets = std::move(targets);
    options.sequential = true;
    options.testAll = true;
    options.cancel = m_cancel;
    std::vector<LatencyResult> results;
    // A failed measurement does not end the batch: results stays empty and the nodes below start
    // from kFailedPing.
    try {
        auto testing = CloudflareTestService::testLatency(m_timings.tcpTimeoutMs, std::move(options));
        results = co_await testing;
    } catch (const std::exception& e) {
        log.error(QStringLiteral("TCP延迟测试失败"), errorText(e));
    }
    if (!alive || m_cancelled)
        co_return nodes; // cancelled: what was not assigned keeps its value
    QHash<QString, int> byTarget;
    for (const LatencyResult& r : results)
        byTarget.insert(r.target(), r.latency);
    for (ServerNode& n : nodes) {
        const auto it = byTarget.constFind(targetOf(n));
        int latency = kFailedPing;
        if (it == byTarget.constEnd())
            log.warn(QStringLiteral("节点没有延迟结果，按超时处理: ") + n.name);
        else
            latency = *it;
        if (latency < 0 || latency > m_timings.maxLatencyMs) {
            latency = kFailedPing;
            // The core has just carried a request through this node: it works, whatever the
            // direct connect said, so the time of that request stands in for it.
            if (const auto through = m_throughCoreMs.constFind(n.id); through != m_throughCoreMs.constEnd()) {
                // Held one below kFailedPing, so that a slow node that works cannot be mistaken
                // for a failed one.
                latency = std::min(*through, kFailedPing - 1);
                log.info(QStringLiteral("直连测速失败，节点经核心可用，采用连通耗时: ") + n.name +
                         QStringLiteral(" ") + num(latency) + QStringLiteral("ms"));
            }
        }
        n.ping = latency;
        if (onResult)
            onResult(n, latency);
    }
    co_return nodes;
}

// A started process proves little, because Xray reads its configuration afterwards and exits if it
// cannot use it. The core is therefore watched for earlyExitWatch, and true means that it was
// still running at the end. A good start takes that whole time, since the wait then ends by its
// time-out.
QCoro::Task<bool> BatchNodeTester::startWatched(const Json& config) {
    const Attempt alive = m_life.token();
    auto starting = startCoreProcess(config);
    co_await starting;
    if (!alive)
        co_return false;
    if (m_process && !m_exitCode) {
        auto watching = qCoro(m_process.data());
        co_await watching.waitForFinished(m_timings.earlyExitWatch);
    }
    // The token is tested first: coreAlive() reads members, which must not be touched once the
    // token is no longer current.
    co_return alive.isCurrent() && coreAlive();
}

// One trial: starts the core, notes whether it stays up and stops it again, so the next trial
// finds the ports free. reason is written only on a refusal, and before the stop, which could
// change the exit code. It is a reference used after a suspension, so it must refer to something
// that outlives this task.
QCoro::Task<bool> BatchNodeTester::coreLoads(const Json& config, QString& reason) {
    const Attempt alive = m_life.token();
    auto starting = startWatched(config);
    const bool running = co_await starting;
    if (!alive)
        co_return false;
    if (!running)
        reason = coreEndText();
    auto stopping = stopProcess(QStringLiteral("[查找无法加载的节点]"));
    co_await stopping;
    co_return running;
}

// Finds the nodes to blame by halving. Of nodes 0 to 3 with 2 refused, {0, 1} loads, {2, 3} is
// refused, {2} is refused and recorded, and {3} loads: four trials after the one without nodes.
// The answer holds ascending positions in nodes. It is empty when the core fails without nodes
// too, or when both halves of a refused part load on their own, so that no single node is at
// fault.
QCoro::Task<std::vector<std::size_t>>
BatchNodeTester::findRefusedNodes(const std::vector<ServerNode>& nodes, QString wholeReason,
                                  QHash<std::size_t, QString>& reasons) {
    const Attempt alive = m_life.token();
    std::vector<std::size_t> refused;
    // A core that refuses even a configuration without nodes is at fault itself, not a node.
    QString reason;
    auto bare = coreLoads(buildBatchConfig({}, m_ports), reason);
    const bool bareLoads = co_await bare;
    if (!alive || !bareLoads) {
        log.error(QStringLiteral("核心无法加载不含节点的配置 ") + reason);
        co_return refused;
    }
    struct Part {
        std::vector<std::size_t> at;
        bool knownRefused = false; // the core has already refused this part
        QString reason;
    };
    // The caller has already seen the whole batch refused, so it is split without another trial. A
    // batch of one node is recorded straight away with wholeReason.
    Part whole{{}, true, wholeReason};
    for (std::size_t i = 0; i < nodes.size(); ++i)
        if (nodes[i].v2rayConfig)
            whole.at.push_back(i);
    std::vector<Part> pending{std::move(whole)};
    // Each part is either cleared or split in two, so no more than two starts per node.
    std::size_t budget = 2 * nodes.size() + 1;
    // Cancelling leaves the list incomplete; testWithLocalCore() discards it in that case.
    while (!pending.empty() && budget-- > 0 && !m_cancelled) {
        Part part = std::move(pending.back());
        pending.pop_back();
        if (part.at.empty())
            continue;
        if (!part.knownRefused) {
            // Full length with blank nodes in the other slots, so the nodes under trial keep the
            // ports and tags they have in the real run.
            std::vector<ServerNode> only(nodes.size());
            for (std::size_t i : part.at)
                only[i] = nodes[i];
            auto checking = coreLoads(buildBatchConfig(only, m_ports), part.reason);
            const bool loads = co_await checking;
            if (!alive)
                co_return refused;
            if (loads)
                continue;
        }
        if (part.at.size() == 1) {
            refused.push_back(part.at.front());
            reasons.insert(part.at.front(), part.reason);
            continue;
        }
        const auto half = part.at.begin() + std::ptrdiff_t(part.at.size() / 2);
        // The second half goes on the stack first, so the first half is tried next. Three
        // positions split into one and two; a part of one was handled above, so neither half is
        // empty.
        pending.push_back(Part{{half, part.at.end()}, false, {}});
        pending.push_back(Part{{part.at.begin(), half}, false, {}});
    }
    std::sort(refused.begin(), refused.end());
    co_return refused;
}

// ---------------------------------------------------------------- ports

std::vector<int> BatchNodeTester::pickPorts(std::size_t count) const {
    // Node i gets basePort + i when that is free; a second pass moves the others. With basePort
    // 20000, three nodes and 20001 held, the result is {20000, 20003, 20002} if 20003 is free.
    // Between the passes, 0 marks a slot still to be filled.
    std::vector<int> ports(count, 0);
    std::vector<int> held;
    for (std::size_t i = 0; i < count; ++i) {
        // run() has already made sure that the last of these ports is at most 65535, so the cast
        // to quint16 loses nothing.
        const int port = m_timings.basePort + int(i);
        if (isLocalPortHeld(quint16(port)))
            held.push_back(port);
        else
            ports[i] = port;
    }
    // Past every port of the rule, so that a moved node never takes another node's own.
    int next = m_timings.basePort + int(count);
    for (std::size_t i = 0; i < count; ++i) {
        if (ports[i] > 0)
            continue;
        // The range test has to come before the cast: 65536 as a quint16 would wrap to 0.
        while (next <= 65535 && isLocalPortHeld(quint16(next)))
            ++next;
        if (next > 65535) {
            QStringList numbers;
            for (int port : held)
                numbers << num(port);
            log.error(QStringLiteral("没有可用的本地端口，无法测试: ") + numbers.join(QStringLiteral(", ")));
            // The error names the held ports out of the nodes' own range, not those met during the
            // search beyond it.
            throw BatchTestError("No free local port for the test; in use: " +
                                     numbers.join(QStringLiteral(", ")).toStdString(),
                                 std::make_exception_ptr(PortOccupiedError(held)));
        }
        log.warn(QStringLiteral("本地端口已被占用，改用其他端口: ") + num(m_timings.basePort + int(i)) +
                 QStringLiteral(" -> ") + num(next));
        ports[i] = next++;
    }
    return ports;
}

// Meaningful only after our own core has gone, as in testWithLocalCore() after a failed start;
// with the core running, its own inbounds would be reported as held.
std::vector<int> BatchNodeTester::heldInboundPorts() const {
    std::vector<int> held;
    for (int port : m_ports) {
        if (port > 0 && isLocalPortHeld(quint16(port)))
            held.push_back(port);
    }
    return held;
}

// ---------------------------------------------------------------- the run

// Callbacks by value: a coroutine outlives the temporaries of its call.
QCoro::Task<void> BatchNodeTester::testWithLocalCore(std::vector<ServerNode>& nodes, OnResult onResult,
                                                     std::function<void(int tested)> onProgress) {
    // nodes is a reference used across suspensions, so the caller must keep the list alive until
    // the task ends; run() holds it in its own frame. Results are written into it in place.
    const Attempt alive = m_life.token();
    // A cancel() that came before the run must not show the tester as active.
    m_active = !m_cancelled;
    // C++ does not allow co_await inside a catch handler. The exception is therefore kept here,
    // the core is stopped after the try block, and the exception is thrown again at the end.
    std::exception_ptr failure;
    QSet<std::size_t> refused;
    try {
        m_ports = pickPorts(nodes.size());
        Json config = buildBatchConfig(nodes, m_ports);
        auto starting = startWatched(config);
        const bool started = co_await starting;
        if (!alive)
            co_return;
        if (!started && !m_cancelled) {
            // A port taken between the pick and the core's bind: no node is to blame.
            if (const std::vector<int> held = heldInboundPorts(); !held.empty()) {
                QStringList numbers;
                for (int port : held)
                    numbers << num(port);
                log.error(QStringLiteral("测试核心无法监听本地端口: ") + numbers.join(QStringLiteral(", ")) +
                          QLatin1Char(' ') + coreEndText());
                throw BatchTestError("The test core could not listen on local ports " +
                                         numbers.join(QStringLiteral(", ")).toStdString() + " " +
                                         coreEndText().toStdString(),
                                     std::make_exception_ptr(PortOccupiedError(held)));
            }
            log.error(QStringLiteral("Xray进程启动后立即退出 ") + coreEndText() +
                      QStringLiteral("，请检查配置"));
            // One node the core cannot load costs the whole batch: find it, report it, and test
            // the others without it.
            const QString firstEnd = coreEndText();
            // The first core must be gone before the trials, which use the same ports and replace
            // m_process. Its end text was copied beforehand, because a new start resets the exit
            // code and last output.
            auto clearing = stopProcess(QStringLiteral("[查找无法加载的节点]"));
            co_await clearing;
            if (!alive)
                co_return;
            QHash<std::size_t, QString> reasons;
            auto finding = findRefusedNodes(nodes, firstEnd, reasons);
            const std::vector<std::size_t> found = co_await finding;
            if (!alive)
                co_return;
            // Without a culprit there is nothing to leave out, so the batch as a whole fails.
            if (found.empty() || m_cancelled)
                throw BatchTestError("Xray exited right after its start " + firstEnd.toStdString());
            // Configurations are dropped from a copy; the caller's nodes keep theirs and just get
            // the failed ping.
            std::vector<ServerNode> loadable = nodes;
            for (std::size_t i : found) {
                refused.insert(i);
                loadable[i].v2rayConfig.reset(); // left out of the configuration, its port stays free
                nodes[i].ping = kFailedPing;
                log.error(QStringLiteral("核心无法加载节点，判定失败: ") + nodes[i].name +
                          QStringLiteral(" - ") + reasons.value(i));
                if (onResult)
                    onResult(nodes[i], kFailedPing);
            }
            config = buildBatchConfig(loadable, m_ports);
            auto restarting = startWatched(config);
            const bool restarted = co_await restarting;
            if (!alive)
                co_return;
            if (!restarted)
                throw BatchTestError("Xray exited right after its start " + coreEndText().toStdString());
        } else if (!started) {
            // Cancelled during the start: no search for a culprit. The exception leads to the
            // clean-up, where it is logged as a cancellation and goes no further.
            throw BatchTestError("Xray exited right after its start " + coreEndText().toStdString());
        }
        // m_ports can hold a port for a node that buildBatchConfig() left out. Comparing with the
        // ports really configured turns such a port into 0 below, so the node fails without a
        // request.
        QSet<int> listening;
        for (const Json& inbound : config["inbounds"])
            listening.insert(inbound["port"].get<int>());
        // Gives the core time to open its inbounds. A cancel or an exit ends the wait early, and
        // the loop checks for both before its first group.
        co_await pause(m_timings.warmUp);
        if (!alive)
            co_return;

        // At least 1, since a step of 0 would keep the loop at the first group for good.
        const int size = std::max(1, m_timings.groupSize);
        for (std::size_t start = 0, group = 1; start < nodes.size(); start += std::size_t(size), ++group) {
            if (m_cancelled) {
                log.info(QStringLiteral("批量测试已取消，停止于第 ") + num(qint64(group)) +
                         QStringLiteral(" 组"));
                break;
            }
            if (!coreAlive())
                throw BatchTestError("Xray ended during the test " + coreEndText().toStdString());
            // With 25 nodes and a group size of 10 the groups are 0 to 9, 10 to 19 and 20 to 24,
            // and onProgress receives 10, 20 and 25.
            const std::size_t end = std::min(nodes.size(), start + std::size_t(size));
            std::vector<int> ports;
            for (std::size_t i = start; i < end; ++i) {
                const int port = m_ports[i];
                ports.push_back(port > 0 && listening.contains(port) ? port : 0);
            }
            auto checking = checkBatchHttp(ports);
            const std::vector<std::optional<int>> answers = co_await checking;
            if (!alive)
                co_return;
            // The cancel token was handed to the requests in flight, so empty answers now say
            // nothing about the nodes. The group is dropped and its pings stay as they were.
            if (m_cancelled) {
                log.info(QStringLiteral("批量测试已取消，第 ") + num(qint64(group)) +
                         QStringLiteral(" 组未计入"));
                break;
            }
            // Checks that failed because the core went away say nothing about the nodes.
            if (!coreAlive())
                throw BatchTestError("Xray ended during the test " + coreEndText().toStdString());
            std::vector<ServerNode> passed;
            // passed is packed together, so the original positions are kept beside it: if nodes 10
            // and 12 of a group answer, passedAt is {10, 12} and measured[1] belongs to nodes[12].
            std::vector<std::size_t> passedAt;
            for (std::size_t i = start; i < end; ++i) {
                if (refused.contains(i))
                    continue; // reported when the core refused it
                if (answers[i - start]) {
                    // Kept for measureTcpLatency(), which falls back on this time when the direct
                    // connect fails.
                    m_throughCoreMs.insert(nodes[i].id, *answers[i - start]);
                    passed.push_back(nodes[i]);
                    passedAt.push_back(i);
                } else {
                    nodes[i].ping = kFailedPing;
                    if (onResult)
                        onResult(nodes[i], kFailedPing);
                }
            }
            log.info(QStringLiteral("第 ") + num(qint64(group)) + QStringLiteral(" 组连通: ") +
                     num(qint64(passed.size())) + QLatin1Char('/') + num(qint64(end - start)));
            if (!passed.empty()) {
                auto measuring = measureTcpLatency(std::move(passed), onResult);
                std::vector<ServerNode> measured = co_await measuring;
                if (!alive)
                    co_return;
                for (std::size_t k = 0; k < measured.size(); ++k)
                    nodes[passedAt[k]].ping = measured[k].ping;
                // Leaves before onProgress, so a group cut short is not counted as done.
                if (m_cancelled)
                    break;
            }
            if (onProgress)
                onProgress(int(end));
        }
    } catch (...) {
        failure = std::current_exception();
    }
    if (!alive)
        co_return;
    // Success, failure and cancellation all come through here while the token is current, so the
    // core and its configuration file are cleared before the result is passed on.
    auto stopping = stopProcess(QStringLiteral("[测试完成]"));
    const bool clean = co_await stopping;
    if (!alive)
        co_return;
    if (!clean)
        log.error(QStringLiteral("[测试完成] 进程清理失败，可能有遗留进程！"));
    // Read after the clean-up, so a cancel during that wait also counts and a failure is then
    // logged but not thrown.
    const bool wasCancelled = m_cancelled;
    m_active = false;
    if (failure) {
        QString why;
        try {
            // Thrown here just to get at its text; the original exception is passed on further
            // down.
            std::rethrow_exception(failure);
        } catch (const std::exception& e) {
            why = errorText(e);
        } catch (...) {
            why = QStringLiteral("unknown error");
        }
        if (wasCancelled) {
            log.info(QStringLiteral("批次测试被用户取消: ") + why);
            co_return;
        }
        log.error(QStringLiteral("批次测试失败"), why);
        std::rethrow_exception(failure);
    }
}

// Returns the nodes in their given order with ping filled in. A tester is good for one run: a
// second call with nodes throws, while an empty list returns first and does not use it up.
QCoro::Task<std::vector<ServerNode>> BatchNodeTester::run(std::vector<ServerNode> nodes, OnResult onResult,
                                                          OnProgress onProgress) {
    if (nodes.empty())
        co_return nodes;
    if (m_started)
        throw BatchTestError("This tester has already run");
    m_started = true;
    const int total = int(nodes.size());
    // Ascending positions of the nodes worth testing; entry k is the place of testable[k] in the
    // full list.
    std::vector<std::size_t> testableAt;
    for (std::size_t i = 0; i < nodes.size(); ++i) {
        if (nodes[i].v2rayConfig && hasValidUuid(nodes[i]))
            testableAt.push_back(i);
    }
    // Refused before anything happens: an inbound port above 65535 does not exist.
    if (!testableAt.empty() && qint64(m_timings.basePort) + qint64(testableAt.size()) - 1 > 65535) {
        log.error(QStringLiteral("节点过多，本地端口不足: ") + num(qint64(testableAt.size())));
        throw BatchTestError("Too many nodes for one test: " + std::to_string(testableAt.size()) +
                             " need ports up to " +
                             std::to_string(qint64(m_timings.basePort) + qint64(testableAt.size()) - 1));
    }
    int skipped = 0;
    // Because testableAt is ascending, one cursor is enough to pass over its entries. Of four
    // nodes with testableAt {0, 2}, nodes 1 and 3 are reported as failed and skipped becomes 2.
    for (std::size_t i = 0, t = 0; i < nodes.size(); ++i) {
        if (t < testableAt.size() && testableAt[t] == i) {
            ++t;
            continue;
        }
        ServerNode& n = nodes[i];
        if (n.v2rayConfig)
            log.warn(QStringLiteral("节点用户ID无效，跳过: ") + n.name);
        n.ping = kFailedPing;
        ++skipped;
        if (onResult)
            onResult(n, kFailedPing);
    }
    const auto publish = [&onProgress](int done, int all) {
        if (onProgress)
            onProgress(done, all);
    };
    if (testableAt.empty()) {
        log.warn(QStringLiteral("没有有效的节点可供测试"));
        publish(total, total);
        co_return nodes;
    }
    // Skipped nodes count as done from the start and are added to the later counts: with 2 of 6
    // skipped and one group of 4, the caller sees (2, 6) and then (6, 6).
    if (skipped > 0)
        publish(skipped, total);
    std::vector<ServerNode> testable;
    testable.reserve(testableAt.size());
    for (std::size_t i : testableAt)
        testable.push_back(nodes[i]);
    const Attempt alive = m_life.token();
    // A failure is logged where it happens and passed on.
    auto testing = testWithLocalCore(testable, onResult, [onProgress, skipped, total](int tested) {
        if (onProgress)
            onProgress(tested + skipped, total);
    });
    co_await testing;
    // After a cancel this copies the results that were reached; the other tested nodes keep the
    // ping they came with.
    if (alive) {
        for (std::size_t k = 0; k < testableAt.size(); ++k)
            nodes[testableAt[k]].ping = testable[k].ping;
    }
    co_return nodes;
}

} // namespace tarnix
