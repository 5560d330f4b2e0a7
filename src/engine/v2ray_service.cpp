/*
 * Runs the proxy core as a child process and reports its state through statusChanged and
 * coreExited. A start builds a JSON config, checks ports and executable, feeds the config to the
 * core over stdin, probes the two local ports and then a remote address through the proxy before
 * it says connected. A stop cancels the start under way, ends the process and flushes the DNS
 * cache. These steps are coroutines on the event loop, so stop() or destruction can happen at each
 * wait; the tokens in Impl tell a resumed step whether it may go on.
 */
#include "engine/v2ray_service.h"

#include "core/app_logger.h"
#include "core/error_text.h"
#include "core/http_service.h"
#include "core/precise_wait.h"
#include "core/preferences_store.h"
#include "engine/completion.h"
#include "engine/config_log.h"
#include "engine/connection_error.h"
#include "engine/core_config_builder.h"
#include "engine/core_log.h"
#include "engine/core_network.h"
#include "engine/core_stats_monitor.h"
#include "engine/dns_flush.h"
#include "engine/server_group_chooser.h"
#include "engine/value_conversions.h"
#include "platform/clock.h"
#include "platform/command_runner.h"
#include "platform/dns_cache.h"
#include "platform/paths.h"
#include "platform/started_processes.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QHostAddress>
#include <QProcess>
#include <QStringList>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>
#include <QtConcurrent>
#include <algorithm>
#include <map>
#include <qcoro/qcoroabstractsocket.h>
#include <qcoro/qcorofuture.h>
#include <qcoro/qcoroprocess.h>
#include <qcoro/qcorosignal.h>
#include <qcoro/qcorotimer.h>

namespace tarnix {

namespace {
using Json = nlohmann::ordered_json;
const TaggedLog& log = coreLog();
QString num(std::int64_t v) {
    return TaggedLog::num(v);
}

QString imageName() {
    return QStringLiteral("xray.exe");
}

// The settles before the probes and the restart pause must last their whole time.
QCoro::Task<void> sleepFor(std::chrono::milliseconds d) {
    return sleepAtLeast(d);
}

CoreStatsTimings statsTimings(const V2RayTimings& t) {
    return CoreStatsTimings{t.durationTick, t.statsFirstDelay, t.statsInterval, t.statsTimeout};
}
} // namespace

struct V2RayService::Impl {
    QPointer<QProcess> core;
    // The held core: current from its launch until a stop lets go of it or it ends by itself, so
    // its exit can tell a requested end from one of its own.
    AttemptSlot coreAttempt;
    // The start under way: a stop gives it up, and every step after a wait asks it.
    AttemptSlot startAttempt;
    // Tokens taken from here turn false when the service is destroyed. A coroutine keeps its token
    // in its own frame and asks it after a wait, before it touches a member again.
    Lifetime life;
    bool starting = false;
    // The stop under way; a stop asked for meanwhile waits for it.
    std::optional<Completion> stopping;
};

// Allocated once and not deleted here, so the destructor's kill of the core cannot be counted on
// at exit; the core has to be ended through stop().
V2RayService& V2RayService::instance() {
    static V2RayService* service = new V2RayService();
    return *service;
}

// Collaborators left null in deps get defaults. That has to happen before the chooser is built, as
// it takes the network and the clock by reference, and the builder in turn takes the chooser.
V2RayService::V2RayService(Deps deps, Timings timings, QObject* parent)
    : QObject(parent)
    , m_deps(std::move(deps))
    , m_timings(timings)
    , m_impl(std::make_unique<Impl>()) {
    qRegisterMetaType<tarnix::V2RayStatus>();
    if (!m_deps.network) {
        m_ownNetwork = makeCoreNetwork(HttpService::instance());
        m_deps.network = m_ownNetwork.get();
    }
    if (!m_deps.commands)
        m_deps.commands = &platform::defaultCommandRunner();
    if (!m_deps.dns)
        m_deps.dns = &platform::defaultDnsCache();
    if (!m_deps.clock)
        m_deps.clock = &platform::defaultClock();
    ServerGroupChooser::Timings chooserTimings;
    chooserTimings.usageTimeout = m_timings.usageTimeout;
    m_chooser = std::make_unique<ServerGroupChooser>(*m_deps.network, *m_deps.clock, chooserTimings);
    m_chooser->setSource(m_deps.groups);
    m_builder = std::make_unique<CoreConfigBuilder>(*m_chooser, m_deps.store, m_deps.templatePath);
    m_stats = std::make_unique<CoreStatsMonitor>(*this, statsTimings(m_timings));
    // Direct, so a status from the monitor is stored and passed on before its emit returns and
    // keeps its order with the statuses published here.
    connect(m_stats.get(), &CoreStatsMonitor::statusUpdated, this, &V2RayService::publishStatus,
            Qt::DirectConnection);
}

V2RayService::~V2RayService() {
    // The monitor was given a reference to this service, so it goes first, while the members are
    // still whole.
    m_stats.reset();
    if (m_impl->core) {
        // Disconnecting before the kill keeps the finished handler from running on a
        // half-destroyed service. That handler would also have taken the pid off the list of
        // started processes, so it is done by hand here.
        QProcess* p = m_impl->core;
        // Normally stop() ran before; otherwise the core must not outlive its owner. QProcess
        // reaps it when it is destroyed with this object.
        p->disconnect(this);
        p->kill();
        platform::StartedProcesses::instance().remove(p->property("tarnixPid").toLongLong());
    }
}

// The source is held in two places, and both must change together: the config builder reaches the
// groups through the chooser.
void V2RayService::setServerGroupSource(ServerGroupSource* groups) {
    m_deps.groups = groups;
    m_chooser->setSource(groups);
}

// A path given in deps wins as it stands; otherwise the core is expected in the xray folder beside
// the program. Nothing is checked here: launchCore() tests that the file exists and can be
// executed.
QString V2RayService::corePath() const {
    if (!m_deps.corePath.isEmpty())
        return m_deps.corePath;
#ifdef Q_OS_WIN
    const QString file = QStringLiteral("xray.exe");
#else
    const QString file = QStringLiteral("xray");
#endif
    return QDir(platform::executableDir()).filePath(QStringLiteral("xray/") + file);
}

void V2RayService::publishStatus(const V2RayStatus& status) {
    // Stored before the signal, so a slot that looks at the last status finds the one it is being
    // told about.
    m_lastStatus = status;
    Q_EMIT statusChanged(status);
}

// ---------------------------------------------------------------- building

QCoro::Task<Json> V2RayService::buildConfig(bool globalProxy, QString ip, QString name, int port) {
    // The build may wait on the network for the choice of a server group. If the service goes
    // meanwhile, the config is still returned but m_apiPort is no longer there to write to.
    const Attempt alive = m_impl->life.token();
    Json config = co_await m_builder->buildConfig(globalProxy, ip, name, port);
    if (alive)
        m_apiPort = CoreConfigBuilder::apiPortFromConfig(config).value_or(defaultApiPort);
    co_return config;
}

QCoro::Task<Json> V2RayService::buildCustomConfig(Json config, bool globalProxy) {
    Json built = m_builder->buildCustomConfig(config, globalProxy);
    // The port is kept for launchCore(), which checks that it is free. There is no wait before
    // this line, so no life token is needed.
    m_apiPort = CoreConfigBuilder::apiPortFromConfig(built).value_or(defaultApiPort);
    co_return built;
}

// ---------------------------------------------------------------- start

namespace {
// Binds the port on loopback and releases it at once, so that the core can bind it next. The
// answer holds only for this moment.
bool isPortFree(quint16 port) {
    QTcpServer server;
    const bool ok = server.listen(QHostAddress(QHostAddress::LocalHost), port);
    server.close();
    return ok;
}

// A completed TCP connection is the whole proof; no proxy request is sent. A refusal and a timeout
// both give false, and abort() drops the connection without waiting for an orderly close.
QCoro::Task<bool> isPortListening(quint16 port, std::chrono::milliseconds timeout) {
    QTcpSocket socket;
    socket.connectToHost(QHostAddress(QHostAddress::LocalHost), port);
    auto waiter = qCoro(socket);
    const bool ok = co_await waiter.waitForConnected(timeout);
    socket.abort();
    co_return ok;
}
} // namespace

QCoro::Task<bool> V2RayService::startStandard(bool globalProxy, QString ip, QString name, int port) {
    // The lambda is a coroutine whose captures live in the closure, not in its frame. start()
    // holds the closure as its own parameter until the build has ended, which keeps them valid
    // across the waits.
    return start(QStringLiteral("标准模式"),
                 [globalProxy, ip, name, port](V2RayService& s) -> QCoro::Task<Json> {
                     log.info(QStringLiteral("开始启动V2Ray服务 - CDN IP: ") + ip + QLatin1Char(':') +
                              num(port) + QStringLiteral(", 全局代理: ") +
                              (globalProxy ? QStringLiteral("true") : QStringLiteral("false")) +
                              QStringLiteral(", 虚拟DNS: false"));
                     co_return co_await s.buildConfig(globalProxy, ip, name, port);
                 });
}

QCoro::Task<bool> V2RayService::startWithCustomConfig(bool globalProxy, Json config) {
    return start(QStringLiteral("自定义配置模式"),
                 [globalProxy, config = std::move(config)](V2RayService& s) -> QCoro::Task<Json> {
                     co_return co_await s.buildCustomConfig(config, globalProxy);
                 });
}

QCoro::Task<bool> V2RayService::start(QString mode, std::function<QCoro::Task<Json>(V2RayService&)> builder) {
    // A refused start answers false and leaves the running core and the published status as they
    // are. The flag is set before the first wait, so two starts cannot overlap.
    if (m_impl->starting) {
        log.warn(QStringLiteral("V2Ray正在启动中,忽略请求"));
        co_return false;
    }
    if (m_impl->stopping) {
        log.warn(QStringLiteral("V2Ray正在停止中,忽略请求"));
        co_return false;
    }
    const Attempt alive = m_impl->life.token();
    m_impl->starting = true;
    // Cleared so that it describes this start only. launchCore() fills it for busy ports and for a
    // core that is missing, not executable or not started; after other failures it stays null.
    m_localFailure = nullptr;
    std::optional<QString> failure;
    bool result = false;
    Attempt attempt;
    try {
        // A restart stops the old core while the starting flag is already set, so another start
        // asked for during that stop or the pause is refused.
        if (m_running) {
            co_await stop();
            if (!alive)
                co_return false;
            co_await sleepFor(m_timings.restartPause);
            if (!alive)
                co_return false;
        }
        // Taken after the restart's own stop, which gives up whatever start was current.
        attempt = m_impl->startAttempt.begin();
        co_await flushDns();
        if (!alive)
            co_return false;
        // Given up during the flush: the stop has published its own status already, so connecting
        // must not follow it.
        if (!attempt) {
            m_impl->starting = false;
            co_return false;
        }
        log.info(QStringLiteral("开始启动V2Ray服务 (") + mode + QStringLiteral(")"));
        publishStatus(V2RayStatus::of(V2RayConnectionState::connecting));
        Json config = co_await builder(*this);
        if (!alive)
            co_return false;
        if (!attempt) {
            log.info(QStringLiteral("启动已被停止取消 (") + mode + QStringLiteral(")"));
            m_impl->starting = false;
            co_return false;
        }
        result = co_await launchCore(std::move(config), attempt);
        if (!alive)
            co_return false;
    } catch (const std::exception& e) {
        // Only the text is kept here, because co_await is not allowed inside a catch handler and
        // the cleanup below has to wait for stop().
        failure = errorText(e);
    }
    if (failure) {
        log.error(QStringLiteral("启动V2Ray失败 (") + mode + QStringLiteral(")"), failure);
        // If a stop has given this start up, its disconnected status must stand; publishing an
        // error now would overwrite it.
        if (attempt) {
            publishStatus(V2RayStatus::of(V2RayConnectionState::error));
            co_await stop();
            if (!alive)
                co_return false;
        }
        result = false;
    }
    // Released only after the cleanup stop has ended, so no new start can slip in while the failed
    // core is still being taken down.
    m_impl->starting = false;
    co_return result;
}

// Answers true only with the core running, both local ports answering and the remote check passed.
// Failures inside are turned into an error status, a stop and false, so start() does not clean up
// a second time.
QCoro::Task<bool> V2RayService::launchCore(Json config, Attempt attempt) {
    const Attempt alive = m_impl->life.token();
    std::optional<QString> failure;
    // A stop during the start has cleaned up already; the start then only answers false.
    const auto cancelled = [&] { return !alive || !attempt; };
    const auto failStep = [this](const QString& line) -> QCoro::Task<bool> {
        log.error(line);
        publishStatus(V2RayStatus::of(V2RayConnectionState::error));
        co_await stop();
        co_return false;
    };
    try {
        // Every local port the core is to listen on, so that the user learns all the busy ones at once.
        std::vector<int> busy;
        // The API port comes from the config and may equal one of the fixed ports. The search in
        // busy keeps such a port from being listed twice: if httpPort is taken and the API port is
        // the same number, it appears once.
        for (const int port : {int(socksPort), int(httpPort), m_apiPort.value_or(defaultApiPort)}) {
            if (std::find(busy.begin(), busy.end(), port) == busy.end() && !isPortFree(quint16(port)))
                busy.push_back(port);
        }
        if (!busy.empty()) {
            QStringList ports;
            for (const int port : busy)
                ports << QString::number(port);
            log.error(QStringLiteral("端口已被占用"), ports.join(QStringLiteral(", ")));
            publishStatus(V2RayStatus::of(V2RayConnectionState::error));
            // start() answers only true or false, so the typed error is kept here as well; the
            // thrown copy ends as text in the catch below.
            m_localFailure = std::make_exception_ptr(PortOccupiedError(busy));
            throw PortOccupiedError(std::move(busy));
        }
        const QString path = corePath();
        const QFileInfo coreFile(path);
        if (!coreFile.isFile() || !coreFile.isExecutable()) {
            const bool missing = !coreFile.isFile();
            log.error((missing ? QStringLiteral("V2Ray可执行文件未找到: ")
                               : QStringLiteral("V2Ray可执行文件无法执行: ")) +
                      path);
            publishStatus(V2RayStatus::of(V2RayConnectionState::error));
            const CoreUnavailableError unavailable(missing ? CoreUnavailableError::Reason::missing
                                                           : CoreUnavailableError::Reason::notExecutable,
                                                   path);
            m_localFailure = std::make_exception_ptr(unavailable);
            throw unavailable;
        }
        const QByteArray text = QByteArray::fromStdString(config.dump());
        log.info(QStringLiteral("========== V2Ray 启动配置 =========="));
        log.info(QStringLiteral("配置内容: ") + configForLog(config));
        log.info(QStringLiteral("使用stdin启动V2Ray进程: ") + path);

        auto* process = new QProcess(this);
        process->setProgram(path);
        process->setArguments({QStringLiteral("run"), QStringLiteral("-config"), QStringLiteral("stdin:")});
        process->setWorkingDirectory(QFileInfo(path).absolutePath());
        // Taken before the process starts and captured by its finished handler, so that an exit is
        // judged by the token of its own core and not by whichever core is held when it arrives.
        const Attempt core = m_impl->coreAttempt.begin();
        // Reading empties the buffer even when nothing is logged. The line logged here is only a
        // hint from the output; the start is decided by the port and remote checks further down.
        connect(process, &QProcess::readyReadStandardOutput, this, [process] {
            const QString chunk = QString::fromUtf8(process->readAllStandardOutput());
            const QString lower = chunk.toLower();
            if (lower.contains(QStringLiteral("started")) || lower.contains(QStringLiteral("listening")))
                log.info(QStringLiteral("V2Ray启动成功"));
        });
        connect(process, &QProcess::readyReadStandardError, this, [process] {
            const QString chunk = QString::fromUtf8(process->readAllStandardError());
            const QString lower = chunk.toLower();
            // Two messages are kept out of the log. The test covers the whole chunk read, so other
            // text that arrived with one of them is dropped too.
            if (!lower.contains(QStringLiteral("websocket: close")) &&
                !lower.contains(QStringLiteral("failed to process outbound traffic")))
                log.info(QStringLiteral("V2Ray: ") + chunk);
        });
        connect(process, &QProcess::finished, this, [this, process, core](int exitCode) {
            // processId() is 0 once the process has ended: use the one noted at the start.
            platform::StartedProcesses::instance().remove(process->property("tarnixPid").toLongLong());
            // An exit code has a meaning only after a normal exit; a core that crashed or was
            // killed is reported as -1.
            onCoreExit(process->exitStatus() == QProcess::NormalExit ? exitCode : -1, core);
            process->deleteLater();
        });
        m_impl->core = process;
        process->start();
        auto starting = qCoro(process);
        const bool started = co_await starting.waitForStarted(m_timings.coreStartTimeout);
        if (cancelled())
            co_return false;
        // A process that could not be started emits no finished signal, so it is released here.
        // Clearing the held core also leaves the stop() that follows nothing to terminate.
        if (!started) {
            const QString why = process->errorString();
            process->deleteLater();
            m_impl->core = nullptr;
            m_impl->coreAttempt.cancel();
            m_localFailure = std::make_exception_ptr(
                CoreUnavailableError(CoreUnavailableError::Reason::notStarted, path, why));
            throw std::runtime_error(why.toStdString());
        }
        process->setProperty("tarnixPid", process->processId());
        platform::StartedProcesses::instance().add(imageName().toStdString(), process->processId());
        // The core was told to read its config from stdin. Closing the channel takes effect once
        // the buffered bytes are written and gives the reader its end of input.
        process->write(text);
        process->closeWriteChannel();

        // After every wait: the start still current, and its core still the one held and running.
        const auto lost = [&] { return !core.isCurrent(); };
        co_await sleepFor(m_timings.portSettle);
        if (cancelled())
            co_return false;
        // A core that has already ended is not probed: another program answering on the port would
        // otherwise pass for it.
        const bool socks = !lost() && co_await isPortListening(socksPort, m_timings.portProbeTimeout);
        if (cancelled())
            co_return false;
        if (!socks)
            co_return co_await failStep(QStringLiteral("V2Ray SOCKS端口未监听"));
        const bool http = !lost() && co_await isPortListening(httpPort, m_timings.portProbeTimeout);
        if (cancelled())
            co_return false;
        if (!http)
            co_return co_await failStep(QStringLiteral("V2Ray HTTP端口未监听"));
        log.info(QStringLiteral("V2Ray端口已监听,等待完全就绪..."));
        co_await sleepFor(m_timings.readySettle);
        if (cancelled())
            co_return false;
        log.info(QStringLiteral("开始测试远程连接..."));
        const bool reachable = !lost() && co_await testRemoteConnection();
        if (cancelled())
            co_return false;
        if (!reachable || lost()) // the core may also have ended during the check
            co_return co_await failStep(QStringLiteral("远程连接测试失败"));
        log.info(QStringLiteral("V2Ray服务完全就绪"));
        // Set before the status goes out, so a slot reacting to connected can already call
        // refreshTrafficStats(), which does nothing while this is false. The monitor begins last.
        m_running = true;
        publishStatus(V2RayStatus::of(V2RayConnectionState::connected));
        m_stats->begin();
        co_return true;
    } catch (const std::exception& e) {
        failure = errorText(e);
    }
    if (cancelled())
        co_return false;
    log.error(QStringLiteral("Windows启动失败"), failure);
    // The error is published before stop(), which publishes disconnected itself. Listeners
    // therefore see error first and then disconnected as the resting state.
    publishStatus(V2RayStatus::of(V2RayConnectionState::error));
    co_await stop();
    co_return false;
}

QCoro::Task<bool> V2RayService::testRemoteConnection() {
    log.info(QStringLiteral("测试远程服务器连接..."));
    ProxyCheckAnswer answer;
    try {
        // The request goes through the core's own HTTP port, so a good answer proves the whole way
        // from the local proxy to the remote side, not just a listening port.
        answer = co_await m_deps.network->checkViaProxy(httpPort);
    } catch (const std::exception& e) {
        log.error(QStringLiteral("✘ 远程连接测试异常: ") + errorText(e).section(QLatin1Char('\n'), 0, 0));
        co_return false;
    }
    if (!answer.status) {
        if (answer.timedOut) {
            log.error(QStringLiteral("✘ 远程连接测试超时: ") + answer.error);
            co_return false;
        }
        log.error(QStringLiteral("✘ 远程连接测试失败: 网络请求异常,无法获取HTTP响应"));
        log.error(QStringLiteral("可能原因: DNS解析失败、连接超时、网络不可用或代理未生效"));
        co_return false;
    }
    const int status = *answer.status;
    log.info(QStringLiteral("连接测试响应状态码: ") + num(status));
    // A 204 passes, and a 200 passes only without a body. A 200 that carries content fails, as
    // does a redirect such as 302.
    if (status == 204 || (status == 200 && !answer.body)) {
        log.info(QStringLiteral("远程连接测试成功 (状态码: ") + num(status) + QStringLiteral(")"));
        co_return true;
    }
    log.error(QStringLiteral("✘ 远程连接测试失败: 状态码 ") + num(status) +
              QStringLiteral(" (预期 204 或 200)"));
    co_return false;
}

// ---------------------------------------------------------------- stop

QCoro::Task<void> V2RayService::stop() {
    if (m_impl->stopping) {
        // Answered only once the core has really gone: an exit that ended on an early answer would
        // leave a core that ignores SIGTERM running.
        log.info(QStringLiteral("V2Ray正在停止中,等待进行中的停止"));
        // Nothing of the service is touched after this wait, since it may have been destroyed when
        // the wait ends.
        auto joining = m_impl->stopping->wait();
        co_await joining;
        co_return;
    }
    const Attempt alive = m_impl->life.token();
    m_impl->stopping = Completion();
    // Whoever waits hears of the end on every way out of here, the service's own end included.
    const CompleteOnExit done(*m_impl->stopping);
    // Cancelled before the first wait, so a start suspended in one of its own waits finds its
    // token lost when it resumes and leaves the cleanup to this stop.
    m_impl->startAttempt.cancel();
    // From here the held core's end is one we asked for.
    m_impl->coreAttempt.cancel();
    try {
        log.info(QStringLiteral("开始停止V2Ray服务"));
        publishStatus(V2RayStatus::of(V2RayConnectionState::disconnected));
        m_running = false;
        m_stats->end();
        m_apiPort.reset();

        // The finished handler deletes the process later, possibly during one of the waits below.
        // The QPointer then turns null, which counts as exited.
        if (QPointer<QProcess> process = m_impl->core) {
            process->terminate();
            bool exited = false;
            // Two rounds of grace, each a fixed sleep followed by a bounded wait for the exit.
            // With a sleep of 200 ms and a wait of 800 ms, a stubborn core would be killed after
            // about 2 s.
            for (int i = 0; i < 2 && !exited; ++i) {
                co_await sleepFor(m_timings.stopCheckInterval);
                if (!alive)
                    co_return;
                if (process && process->state() != QProcess::NotRunning) {
                    auto ending = qCoro(process.data());
                    co_await ending.waitForFinished(m_timings.stopExitWait);
                }
                if (!alive)
                    co_return;
                exited = !process || process->state() == QProcess::NotRunning;
                if (exited)
                    log.info(QStringLiteral("V2Ray进程已退出"));
            }
            if (!exited && process) {
                log.warn(QStringLiteral("V2Ray进程未能优雅退出,强制终止"));
                process->kill();
            }
            m_impl->core = nullptr;
        }

        const auto commands = m_deps.commands;
        const auto timeout = m_timings.commandTimeout;
        // Runs on a worker thread, so it captures copies of the pointer and the timeout and not
        // this service, which may be gone before the command returns.
        auto taskkill = [commands, timeout] {
            try {
                // Matches by image name, so it also ends xray.exe processes that this service does
                // not hold. It comes after the held core has had its chance to exit by itself.
                commands->run("taskkill", {"/F", "/IM", "xray.exe"}, timeout);
            } catch (...) {
                // Its result and failures do not matter: the held process is dealt with above.
            }
        };
        QFuture<void> killing = QtConcurrent::run(taskkill);
        co_await killing;
        if (!alive)
            co_return;
        log.info(QStringLiteral("清理DNS缓存"));
        co_await flushDns();
        if (!alive)
            co_return;
        log.info(QStringLiteral("V2Ray服务已停止"));
    } catch (const std::exception& e) {
        // Logged and not passed on, so that the stop still reaches the reset below and later
        // starts are not refused.
        log.error(QStringLiteral("停止V2Ray失败"), errorText(e));
    }
    // Free before the waiters resume, so that one of them may stop again.
    m_impl->stopping.reset();
}

QCoro::Task<void> V2RayService::flushDns() {
    // Only the collaborators are reached after the wait, never this service.
    auto flush = flushDnsCache(*m_deps.dns, *m_deps.commands, m_timings.commandTimeout, log);
    // A failed flush leaves a warning only; neither a start nor a stop is given up for it.
    const DnsFlushOutcome outcome = co_await std::move(flush);
    if (outcome.ok)
        log.info(QStringLiteral("Windows DNS缓存已清理"));
    else
        log.warn(QStringLiteral("DNS缓存清理失败: ") + outcome.error);
}

void V2RayService::onCoreExit(int exitCode, Attempt core) {
    log.info(QStringLiteral("V2Ray进程退出,退出码: ") + num(exitCode));
    const bool requested = !core.isCurrent();
    // Cancelling the token is also how a start still probing this core learns of its end: its next
    // check finds the core lost and the start fails.
    if (!requested) {
        // Ended by itself: the core held now is gone.
        core.cancel();
        publishExit(exitCode, false);
        return;
    }
    // A core already let go of; while a newer start or core is under way its end must not touch
    // that one's status.
    if (m_impl->starting || m_impl->core)
        publishExit(exitCode, true, false);
    else
        publishExit(exitCode, true);
}

// With publish false, only coreExited goes out, and the running flag, the monitor and the status
// stay as they are. That is the case for an old core that ends during a restart. The queued call
// is bound to this object, so it is dropped if the service is destroyed first.
void V2RayService::publishExit(int exitCode, bool requested, bool publish) {
    if (publish) {
        m_running = false;
        m_stats->end();
        publishStatus(V2RayStatus::of(V2RayConnectionState::disconnected));
    }
    // Queued: whoever listens acts after the status above, outside the process's own handler.
    QMetaObject::invokeMethod(
        this, [this, exitCode, requested] { Q_EMIT coreExited(exitCode, requested); }, Qt::QueuedConnection);
}

// ---------------------------------------------------------------- statistics

QCoro::Task<void> V2RayService::refreshTrafficStats() {
    // Without a running core there is nothing to query. A failed query is only logged, so the
    // caller cannot tell it from a successful one.
    if (!m_running)
        co_return;
    try {
        co_await m_stats->query();
    } catch (const std::exception& e) {
        log.error(QStringLiteral("手动刷新流量统计失败"), errorText(e));
    }
}

void V2RayService::parseTrafficStats(const QString& text) {
    m_stats->parseTrafficStats(text);
}

} // namespace tarnix
