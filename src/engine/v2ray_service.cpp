#include "engine/v2ray_service.h"

#include "core/app_logger.h"
#include "core/http_service.h"
#include "core/preferences_store.h"
#include "engine/config_log.h"
#include "engine/connection_error.h"
#include "engine/core_config_builder.h"
#include "engine/core_network.h"
#include "engine/server_group_chooser.h"
#include "engine/service_log.h"
#include "engine/traffic_counters.h"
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
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>
#include <QtConcurrent>
#include <map>
#include <qcoro/qcoroabstractsocket.h>
#include <qcoro/qcorofuture.h>
#include <qcoro/qcoroprocess.h>
#include <qcoro/qcorosignal.h>
#include <qcoro/qcorotimer.h>

namespace tarnix {

namespace {
using Json = nlohmann::ordered_json;
using service_log::error;
using service_log::info;
using service_log::num;
using service_log::warn;
QString imageName() {
    return QStringLiteral("xray.exe");
}

QCoro::Task<void> sleepFor(std::chrono::milliseconds d) {
    QTimer timer;
    timer.setSingleShot(true);
    timer.start(d);
    co_await timer;
}

QString cut500(const QString& text) {
    return text.size() > 500 ? text.left(500) + QStringLiteral("...") : text;
}

QString bytesText(std::int64_t n) {
    const auto f = formatBytes(n);
    return f.value + QLatin1Char(' ') + f.unit;
}
} // namespace

struct V2RayService::Impl {
    QPointer<QProcess> core;
    std::int64_t coreGeneration = 0;
    std::function<void()> exitCallback;
    std::int64_t lastLoggedUp = -1;
    std::int64_t lastLoggedDown = -1;
    TrafficCounters counters;
    std::map<QString, std::unique_ptr<QTimer>> timers;
    std::optional<QElapsedTimer> durationStart;
    bool starting = false;
    bool stopping = false;
    std::int64_t generation = 0; // moves on with every stop; a start that sees it move gives up
    int statsTicks = 0;

    void startTimer(const QString& name, std::unique_ptr<QTimer> timer) {
        timers.erase(name);
        timer->start();
        timers[name] = std::move(timer);
    }
    void stopTimer(const QString& name) { timers.erase(name); }
};

V2RayService& V2RayService::instance() {
    static V2RayService* service = new V2RayService();
    return *service;
}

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
}

V2RayService::~V2RayService() {
    m_impl->timers.clear();
    // Child processes (a statistics query still running) end with this object; their handlers
    // must not run on a half-destroyed service.
    for (QProcess* child : findChildren<QProcess*>(Qt::FindDirectChildrenOnly))
        child->disconnect(this);
    if (m_impl->core) {
        QProcess* p = m_impl->core;
        // Normally stop() ran before; otherwise the core must not outlive its owner. QProcess
        // reaps it when it is destroyed with this object.
        p->disconnect(this);
        p->kill();
        platform::StartedProcesses::instance().remove(p->property("tarnixPid").toLongLong());
    }
}

void V2RayService::setServerGroupSource(ServerGroupSource* groups) {
    m_deps.groups = groups;
    m_chooser->setSource(groups);
}

void V2RayService::setExitCallback(std::function<void()> callback) {
    m_impl->exitCallback = std::move(callback);
}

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
    m_lastStatus = status;
    Q_EMIT statusChanged(status);
}

// ---------------------------------------------------------------- building

QCoro::Task<Json> V2RayService::buildConfig(bool globalProxy, QString ip, QString name, int port) {
    QPointer<V2RayService> self(this);
    Json config = co_await m_builder->buildConfig(globalProxy, ip, name, port);
    if (self)
        m_apiPort = CoreConfigBuilder::apiPortFromConfig(config).value_or(defaultApiPort);
    co_return config;
}

QCoro::Task<Json> V2RayService::buildCustomConfig(Json config, bool globalProxy) {
    Json built = m_builder->buildCustomConfig(config, globalProxy);
    m_apiPort = CoreConfigBuilder::apiPortFromConfig(built).value_or(defaultApiPort);
    co_return built;
}

// ---------------------------------------------------------------- start

namespace {
bool isPortFree(quint16 port) {
    QTcpServer server;
    const bool ok = server.listen(QHostAddress(QHostAddress::LocalHost), port);
    server.close();
    return ok;
}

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
    return start(QStringLiteral("标准模式"),
                 [globalProxy, ip, name, port](V2RayService& s) -> QCoro::Task<Json> {
                     info(QStringLiteral("开始启动V2Ray服务 - CDN IP: ") + ip + QLatin1Char(':') + num(port) +
                          QStringLiteral(", 全局代理: ") +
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
    if (m_impl->starting) {
        warn(QStringLiteral("V2Ray正在启动中,忽略请求"));
        co_return false;
    }
    if (m_impl->stopping) {
        warn(QStringLiteral("V2Ray正在停止中,忽略请求"));
        co_return false;
    }
    QPointer<V2RayService> self(this);
    m_impl->starting = true;
    std::optional<QString> failure;
    bool result = false;
    std::int64_t generation = m_impl->generation;
    try {
        if (m_running) {
            co_await stop();
            if (!self)
                co_return false;
            co_await sleepFor(m_timings.restartPause);
            if (!self)
                co_return false;
        }
        generation = m_impl->generation;
        co_await flushDns();
        if (!self)
            co_return false;
        if (generation != m_impl->generation) {
            m_impl->starting = false;
            co_return false;
        }
        info(QStringLiteral("开始启动V2Ray服务 (") + mode + QStringLiteral(")"));
        publishStatus(V2RayStatus::of(V2RayConnectionState::connecting));
        Json config = co_await builder(*this);
        if (!self)
            co_return false;
        if (generation != m_impl->generation) {
            info(QStringLiteral("启动已被停止取消 (") + mode + QStringLiteral(")"));
            m_impl->starting = false;
            co_return false;
        }
        result = co_await launchCore(std::move(config), generation);
        if (!self)
            co_return false;
    } catch (const std::exception& e) {
        failure = QString::fromUtf8(e.what());
    }
    if (failure) {
        error(QStringLiteral("启动V2Ray失败 (") + mode + QStringLiteral(")"), failure);
        if (generation == m_impl->generation) {
            publishStatus(V2RayStatus::of(V2RayConnectionState::error));
            co_await stop();
            if (!self)
                co_return false;
        }
        result = false;
    }
    m_impl->starting = false;
    co_return result;
}

QCoro::Task<bool> V2RayService::launchCore(Json config, std::int64_t generation) {
    QPointer<V2RayService> self(this);
    std::optional<QString> failure;
    // A stop during the start has cleaned up already; the start then only answers false.
    const auto cancelled = [&] { return !self || generation != m_impl->generation; };
    const auto failStep = [&](const QString& line) -> QCoro::Task<bool> {
        error(line);
        publishStatus(V2RayStatus::of(V2RayConnectionState::error));
        co_await stop();
        co_return false;
    };
    try {
        if (!isPortFree(socksPort) || !isPortFree(httpPort)) {
            error(QStringLiteral("端口已被占用"));
            publishStatus(V2RayStatus::of(V2RayConnectionState::error));
            throw ConnectionError("PORT_OCCUPIED");
        }
        const QString path = corePath();
        if (!QFileInfo(path).isFile()) {
            error(QStringLiteral("V2Ray可执行文件未找到: ") + path);
            publishStatus(V2RayStatus::of(V2RayConnectionState::error));
            throw ConnectionError("CONFIG_INVALID");
        }
        const QByteArray text = QByteArray::fromStdString(config.dump());
        info(QStringLiteral("========== V2Ray 启动配置 =========="));
        info(QStringLiteral("配置内容: ") + configForLog(config));
        info(QStringLiteral("使用stdin启动V2Ray进程: ") + path);

        auto* process = new QProcess(this);
        process->setProgram(path);
        process->setArguments({QStringLiteral("run"), QStringLiteral("-config"), QStringLiteral("stdin:")});
        process->setWorkingDirectory(QFileInfo(path).absolutePath());
        const std::int64_t coreGeneration = ++m_impl->coreGeneration;
        connect(process, &QProcess::readyReadStandardOutput, this, [process] {
            const QString chunk = QString::fromUtf8(process->readAllStandardOutput());
            const QString lower = chunk.toLower();
            if (lower.contains(QStringLiteral("started")) || lower.contains(QStringLiteral("listening")))
                info(QStringLiteral("V2Ray启动成功"));
        });
        connect(process, &QProcess::readyReadStandardError, this, [process] {
            const QString chunk = QString::fromUtf8(process->readAllStandardError());
            const QString lower = chunk.toLower();
            if (!lower.contains(QStringLiteral("websocket: close")) &&
                !lower.contains(QStringLiteral("failed to process outbound traffic")))
                info(QStringLiteral("V2Ray: ") + chunk);
        });
        connect(process, &QProcess::finished, this, [this, process, coreGeneration](int exitCode) {
            // processId() is 0 once the process has ended: use the one noted at the start.
            platform::StartedProcesses::instance().remove(process->property("tarnixPid").toLongLong());
            onCoreExit(process->exitStatus() == QProcess::NormalExit ? exitCode : -1, coreGeneration);
            process->deleteLater();
        });
        m_impl->core = process;
        process->start();
        auto starting = qCoro(process);
        const bool started = co_await starting.waitForStarted(std::chrono::milliseconds(10000));
        if (cancelled())
            co_return false;
        if (!started) {
            const QString why = process->errorString();
            process->deleteLater();
            m_impl->core = nullptr;
            throw std::runtime_error(why.toStdString());
        }
        process->setProperty("tarnixPid", process->processId());
        platform::StartedProcesses::instance().add(imageName().toStdString(), process->processId());
        process->write(text);
        process->closeWriteChannel();

        co_await sleepFor(m_timings.portSettle);
        if (cancelled())
            co_return false;
        if (!co_await isPortListening(socksPort, m_timings.portProbeTimeout)) {
            if (cancelled())
                co_return false;
            co_return co_await failStep(QStringLiteral("V2Ray SOCKS端口未监听"));
        }
        if (cancelled())
            co_return false;
        if (!co_await isPortListening(httpPort, m_timings.portProbeTimeout)) {
            if (cancelled())
                co_return false;
            co_return co_await failStep(QStringLiteral("V2Ray HTTP端口未监听"));
        }
        if (cancelled())
            co_return false;
        info(QStringLiteral("V2Ray端口已监听,等待完全就绪..."));
        co_await sleepFor(m_timings.readySettle);
        if (cancelled())
            co_return false;
        info(QStringLiteral("开始测试远程连接..."));
        const bool reachable = co_await testRemoteConnection();
        if (cancelled())
            co_return false;
        if (!reachable)
            co_return co_await failStep(QStringLiteral("远程连接测试失败"));
        if (!m_impl->core) // the core ended during the check
            co_return co_await failStep(QStringLiteral("远程连接测试失败"));
        info(QStringLiteral("V2Ray服务完全就绪"));
        m_running = true;
        m_impl->counters.reset();
        publishStatus(V2RayStatus::of(V2RayConnectionState::connected));
        startStatsMonitor();
        startDurationTimer();
        co_return true;
    } catch (const std::exception& e) {
        failure = QString::fromUtf8(e.what());
    }
    if (cancelled())
        co_return false;
    error(QStringLiteral("Windows启动失败"), failure);
    publishStatus(V2RayStatus::of(V2RayConnectionState::error));
    co_await stop();
    co_return false;
}

QCoro::Task<bool> V2RayService::testRemoteConnection() {
    info(QStringLiteral("测试远程服务器连接..."));
    ProxyCheckAnswer answer;
    try {
        answer = co_await m_deps.network->checkViaProxy(httpPort);
    } catch (const std::exception& e) {
        error(QStringLiteral("✘ 远程连接测试异常: ") +
              QString::fromUtf8(e.what()).section(QLatin1Char('\n'), 0, 0));
        co_return false;
    }
    if (!answer.status) {
        if (answer.timedOut) {
            error(QStringLiteral("✘ 远程连接测试超时: ") + answer.error);
            co_return false;
        }
        error(QStringLiteral("✘ 远程连接测试失败: 网络请求异常,无法获取HTTP响应"));
        error(QStringLiteral("可能原因: DNS解析失败、连接超时、网络不可用或代理未生效"));
        co_return false;
    }
    const int status = *answer.status;
    info(QStringLiteral("连接测试响应状态码: ") + num(status));
    if (status == 204 || (status == 200 && !answer.body)) {
        info(QStringLiteral("远程连接测试成功 (状态码: ") + num(status) + QStringLiteral(")"));
        co_return true;
    }
    error(QStringLiteral("✘ 远程连接测试失败: 状态码 ") + num(status) + QStringLiteral(" (预期 204 或 200)"));
    co_return false;
}

// ---------------------------------------------------------------- stop

QCoro::Task<void> V2RayService::stop() {
    if (m_impl->stopping) {
        warn(QStringLiteral("V2Ray正在停止中,忽略重复请求"));
        co_return;
    }
    QPointer<V2RayService> self(this);
    m_impl->stopping = true;
    ++m_impl->generation;
    try {
        info(QStringLiteral("开始停止V2Ray服务"));
        publishStatus(V2RayStatus::of(V2RayConnectionState::disconnected));
        m_running = false;
        m_impl->counters.reset();
        m_impl->durationStart.reset();
        m_apiPort.reset();
        m_impl->stopTimer(QStringLiteral("stats"));
        m_impl->stopTimer(QStringLiteral("duration"));

        if (QPointer<QProcess> process = m_impl->core) {
            process->terminate();
            bool exited = false;
            for (int i = 0; i < 2 && !exited; ++i) {
                co_await sleepFor(m_timings.stopCheckInterval);
                if (!self)
                    co_return;
                if (process && process->state() != QProcess::NotRunning) {
                    auto ending = qCoro(process.data());
                    co_await ending.waitForFinished(m_timings.stopExitWait);
                }
                if (!self)
                    co_return;
                exited = !process || process->state() == QProcess::NotRunning;
                if (exited)
                    info(QStringLiteral("V2Ray进程已退出"));
            }
            if (!exited && process) {
                warn(QStringLiteral("V2Ray进程未能优雅退出,强制终止"));
                process->kill();
            }
            m_impl->core = nullptr;
        }

        const auto commands = m_deps.commands;
        const auto timeout = m_timings.commandTimeout;
        auto taskkill = [commands, timeout] {
            try {
                commands->run("taskkill", {"/F", "/IM", "xray.exe"}, timeout);
            } catch (...) {
                // Its result and failures do not matter: the held process is dealt with above.
            }
        };
        QFuture<void> killing = QtConcurrent::run(taskkill);
        co_await killing;
        if (!self)
            co_return;
        info(QStringLiteral("清理DNS缓存"));
        co_await flushDns();
        if (!self)
            co_return;
        info(QStringLiteral("V2Ray服务已停止"));
    } catch (const std::exception& e) {
        error(QStringLiteral("停止V2Ray失败"), QString::fromUtf8(e.what()));
    }
    m_impl->stopping = false;
}

QCoro::Task<void> V2RayService::flushDns() {
    auto* dns = m_deps.dns;
    auto flush = [dns] {
        try {
            return std::pair{dns->flush(), QString()};
        } catch (const std::exception& e) {
            return std::pair{false, QString::fromUtf8(e.what())};
        }
    };
    QFuture<std::pair<bool, QString>> future = QtConcurrent::run(flush);
    const std::pair<bool, QString> outcome = co_await future;
    const bool ok = outcome.first;
    const QString why = outcome.second;
    if (!why.isEmpty())
        warn(QStringLiteral("清理DNS缓存失败: ") + why);
    else if (!ok)
        warn(QStringLiteral("DNS缓存清理失败: "));
    else
        info(QStringLiteral("Windows DNS缓存已清理"));
}

void V2RayService::onCoreExit(int exitCode, std::int64_t coreGeneration) {
    info(QStringLiteral("V2Ray进程退出,退出码: ") + num(exitCode));
    // A core already let go by a stop, ending after a newer start began, must not touch that start.
    const bool current = m_impl->core && coreGeneration == m_impl->coreGeneration;
    if (!current && (m_impl->starting || m_impl->core))
        return;
    m_running = false;
    m_impl->counters.reset();
    m_impl->stopTimer(QStringLiteral("stats"));
    m_impl->stopTimer(QStringLiteral("duration"));
    m_impl->durationStart.reset();
    publishStatus(V2RayStatus::of(V2RayConnectionState::disconnected));
    if (m_impl->exitCallback) {
        auto callback = m_impl->exitCallback;
        QTimer::singleShot(0, this, [callback] { callback(); });
    }
}

// ---------------------------------------------------------------- timers and statistics

void V2RayService::startDurationTimer() {
    m_impl->stopTimer(QStringLiteral("duration"));
    m_impl->durationStart.emplace();
    m_impl->durationStart->start();
    auto timer = std::make_unique<QTimer>();
    timer->setInterval(m_timings.durationTick);
    connect(timer.get(), &QTimer::timeout, this, [this] {
        if (!m_running || !m_impl->durationStart)
            return;
        V2RayStatus status = m_lastStatus;
        status.duration = formatDuration(m_impl->durationStart->elapsed());
        publishStatus(status);
    });
    m_impl->startTimer(QStringLiteral("duration"), std::move(timer));
}

void V2RayService::startStatsMonitor() {
    m_impl->stopTimer(QStringLiteral("stats"));
    QTimer::singleShot(m_timings.statsFirstDelay, this, [this] {
        if (!m_running)
            return;
        info(QStringLiteral("开始流量统计监控"));
        info(QStringLiteral("定时器间隔: 10秒"));
        startTrafficQuery({});
        m_impl->statsTicks = 0;
        auto timer = std::make_unique<QTimer>();
        timer->setInterval(m_timings.statsInterval);
        connect(timer.get(), &QTimer::timeout, this, [this] {
            info(QStringLiteral("定时器触发 (第") + num(++m_impl->statsTicks) + QStringLiteral("次)"));
            if (m_running) {
                startTrafficQuery({});
            } else {
                info(QStringLiteral("V2Ray已停止,取消定时器"));
                m_impl->stopTimer(QStringLiteral("stats"));
            }
        });
        m_impl->startTimer(QStringLiteral("stats"), std::move(timer));
        info(QStringLiteral("流量统计定时器已创建"));
    });
}

QCoro::Task<void> V2RayService::refreshTrafficStats() {
    if (!m_running)
        co_return;
    co_await queryTrafficStats();
}

QCoro::Task<void> V2RayService::queryTrafficStats() {
    if (!m_running)
        co_return;
    QPointer<V2RayService> self(this);
    auto done = std::make_shared<bool>(false);
    auto finished = qCoro(this, &V2RayService::trafficQueryFinished);
    startTrafficQuery(done);
    if (!*done)
        co_await finished;
    Q_UNUSED(self);
}

// Signal-driven rather than a detached coroutine: the periodic timer starts queries that nobody
// awaits, and the answer (or the time-out) is handled where it arrives.
void V2RayService::startTrafficQuery(std::shared_ptr<bool> done) {
    const auto finish = [this, done] {
        if (done && *done)
            return;
        if (done)
            *done = true;
        Q_EMIT trafficQueryFinished();
    };
    if (!m_running) {
        finish();
        return;
    }
    try {
        const QString path = corePath();
        const QStringList args{QStringLiteral("api"), QStringLiteral("statsquery"),
                               QStringLiteral("--server=127.0.0.1:") +
                                   num(m_apiPort.value_or(defaultApiPort))};
        info(QStringLiteral("执行命令: ") + path + QLatin1Char(' ') + args.join(QLatin1Char(' ')));
        auto* process = new QProcess(this);
        auto* deadline = new QTimer(process);
        deadline->setSingleShot(true);
        process->setWorkingDirectory(QFileInfo(path).absolutePath());
        connect(process, &QProcess::errorOccurred, this,
                [this, process, deadline, finish](QProcess::ProcessError e) {
                    if (e != QProcess::FailedToStart)
                        return;
                    deadline->stop();
                    error(QStringLiteral("更新流量统计时出错"), process->errorString());
                    process->deleteLater();
                    finish();
                });
        connect(process, &QProcess::finished, this, [this, process, deadline, finish](int code) {
            const bool inTime = deadline->isActive();
            deadline->stop();
            process->deleteLater();
            if (!inTime)
                return; // reported as a time-out already
            const QString out = QString::fromUtf8(process->readAllStandardOutput());
            const QString err = QString::fromUtf8(process->readAllStandardError());
            info(QStringLiteral("API返回码: ") + num(code));
            if (code != 0) {
                error(QStringLiteral("API执行失败,错误输出: ") + err);
            } else {
                if (out.size() > 500)
                    info(QStringLiteral("API原始输出(前500字符): ") + out.left(500) + QStringLiteral("..."));
                else
                    info(QStringLiteral("API原始输出: ") + out);
                if (out.trimmed().isEmpty())
                    warn(QStringLiteral("API返回空数据"));
                parseTrafficStats(out);
            }
            finish();
        });
        connect(deadline, &QTimer::timeout, this, [this, finish] {
            warn(QStringLiteral("流量统计API调用超时(10秒)"));
            error(QStringLiteral("流量统计API超时: ") + QStringLiteral("Process.run timeout after %1 seconds")
                                                            .arg(m_timings.statsTimeout.count() / 1000));
            finish(); // the query process is left to end by itself and then cleans up
        });
        deadline->start(m_timings.statsTimeout);
        process->start(path, args);
    } catch (const std::exception& e) {
        error(QStringLiteral("更新流量统计时出错"), QString::fromUtf8(e.what()));
        finish();
    }
}

void V2RayService::parseTrafficStats(const QString& text) {
    try {
        info(QStringLiteral("开始解析流量数据,长度: ") + num(text.size()));
        const Json data = Json::parse(text.toStdString(), nullptr, false);
        if (data.is_discarded() || !data.is_object() || !data.contains("stat")) {
            warn(QStringLiteral("API返回数据格式错误"));
            return;
        }
        const Json& stat = data["stat"];
        if (!stat.is_array())
            throw std::runtime_error("\"stat\" is not a list");
        info(QStringLiteral("统计项数量: ") + num(stat.size()));
        std::int64_t up = 0;
        std::int64_t down = 0;
        for (const auto& e : stat) {
            if (!e.is_object() || !e.contains("name") || e["name"].is_null())
                continue;
            const std::int64_t v = toIntSafe(e.value("value", Json()));
            const Json& name = e["name"];
            if (name == "outbound>>>proxy>>>traffic>>>uplink") {
                up = v;
                info(QStringLiteral("找到proxy上传流量: ") + num(v));
            } else if (name == "outbound>>>proxy>>>traffic>>>downlink") {
                down = v;
                info(QStringLiteral("找到proxy下载流量: ") + num(v));
            }
        }
        info(QStringLiteral("解析完成 - 上传: ") + num(up) + QStringLiteral(", 下载: ") + num(down));
        TrafficCounters& c = m_impl->counters;
        c.uploadTotal = up;
        c.downloadTotal = down;
        c.updateSpeeds();
        if (up != m_impl->lastLoggedUp || down != m_impl->lastLoggedDown || c.uploadSpeed > 0 ||
            c.downloadSpeed > 0) {
            info(QStringLiteral("代理流量: ↑") + bytesText(up) + QStringLiteral(" ↓") + bytesText(down) +
                 QStringLiteral(" 速度: ↑") + bytesText(c.uploadSpeed) + QStringLiteral("/s ↓") +
                 bytesText(c.downloadSpeed) + QStringLiteral("/s"));
            m_impl->lastLoggedUp = up;
            m_impl->lastLoggedDown = down;
        }
        V2RayStatus status = m_lastStatus;
        status.uploadSpeed = c.uploadSpeed;
        status.downloadSpeed = c.downloadSpeed;
        status.uploadTotal = up;
        status.downloadTotal = down;
        publishStatus(status);
        info(QStringLiteral("状态已更新到UI"));
        if ((up > 0 || down > 0) && m_lastStatus.state != V2RayConnectionState::connected) {
            status.duration = QStringLiteral("00:00:00");
            status.state = V2RayConnectionState::connected;
            publishStatus(status);
            info(QStringLiteral("检测到流量,更新状态为已连接"));
        }
    } catch (const std::exception& e) {
        error(QStringLiteral("解析流量统计失败"), QString::fromUtf8(e.what()));
        info((text.size() > 500 ? QStringLiteral("解析失败的原始数据(前500字符): ")
                                : QStringLiteral("解析失败的原始数据: ")) +
             cut500(text));
    }
}

} // namespace tarnix
