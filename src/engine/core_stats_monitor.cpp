/*
 * Follows a running core by starting its own executable as a short-lived "api statsquery" process
 * at intervals, and publishes the traffic totals, speeds and running time it works out as
 * statusUpdated signals. begin() opens a run and arms two timers, one for queries and one for the
 * duration; end() closes the run and drops whatever is still under way. Each answer goes from the
 * process to parseTrafficStats, which updates the counters and emits. Queries remember the run
 * they were started in, so a late answer cannot be credited to a later core.
 */
#include "engine/core_stats_monitor.h"

#include "core/error_text.h"
#include "engine/core_log.h"
#include "engine/v2ray_service.h"
#include "engine/value_conversions.h"

#include <QFileInfo>
#include <QPointer>
#include <QProcess>
#include <QTimer>
#include <nlohmann/json.hpp>
#include <qcoro/qcorosignal.h>

namespace tarnix {

namespace {
using Json = nlohmann::ordered_json;
// Bound to a function-local static, which is built on first use, so the order of static
// initialisation between source files does not matter.
const TaggedLog& log = coreLog();
QString num(std::int64_t v) {
    return TaggedLog::num(v);
}

QString cut500(const QString& text) {
    return cutForLog(text, 500);
}

QString bytesText(std::int64_t n) {
    const auto f = formatBytes(n);
    return f.value + QLatin1Char(' ') + f.unit;
}
} // namespace

// One statistics query: its own process and deadline, its own finished signal, so whoever waits for
// it wakes on its answer and on no other query's.
class CoreStatsMonitor::Query : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
    // Set once by finish() and never cleared; query() reads it so as not to wait for a signal that
    // has already been sent.
    bool done = false;
    Attempt run; // the core run this query asks
    // Ends the query without reading it: its process goes, whoever waits wakes.
    void abandon() {
        if (m_deadline)
            m_deadline->stop();
        if (QProcess* p = m_process; p && p->state() != QProcess::NotRunning) {
            p->disconnect(); // its answer is no longer read
            connect(p, &QProcess::finished, this, &QObject::deleteLater);
            p->kill();
        }
        finish();
    }
    // Only the first call has an effect, so finished is emitted at most once however time-out,
    // process end and abandon() follow each other. Deletion is deferred, which keeps the object
    // valid for the caller and for those the signal wakes.
    void finish() {
        if (std::exchange(done, true))
            return;
        Q_EMIT finished();
        // The process may still run after a time-out; it goes with this object once it has ended.
        if (!m_process || m_process->state() == QProcess::NotRunning)
            deleteLater();
    }
    QPointer<QProcess> m_process;
    QPointer<QTimer> m_deadline;

Q_SIGNALS:
    void finished();
};

CoreStatsMonitor::CoreStatsMonitor(const V2RayService& core, CoreStatsTimings timings, QObject* parent)
    : QObject(parent)
    , m_core(core)
    , m_timings(timings) {}

CoreStatsMonitor::~CoreStatsMonitor() {
    m_timers.clear();
    // Queries still running end with this object; their handlers must not reach it meanwhile.
    for (Query* q : findChildren<Query*>(Qt::FindDirectChildrenOnly)) {
        // Child objects are deleted by the QObject base destructor, after m_run and m_counters are
        // gone, and destroying a running QProcess kills it and waits, which can still emit
        // finished.
        q->disconnect(this);
        for (QProcess* p : q->findChildren<QProcess*>())
            p->disconnect(this);
    }
}

void CoreStatsMonitor::startTimer(const QString& name, std::unique_ptr<QTimer> timer) {
    m_timers.erase(name);
    timer->start();
    m_timers[name] = std::move(timer);
}

// Erasing the entry destroys the timer and thereby stops it; a name that is not in the map is
// ignored.
void CoreStatsMonitor::stopTimer(const QString& name) {
    m_timers.erase(name);
}

void CoreStatsMonitor::begin() {
    // The run must be opened first, because startStatsMonitor captures the current one for its
    // delayed start.
    m_run.begin();
    m_counters.reset();
    startStatsMonitor();
    startDurationTimer();
}

void CoreStatsMonitor::end() {
    // This also voids a first query still waiting for its delay: that single shot is not in
    // m_timers, so stopTimer cannot reach it.
    m_run.cancel();
    // An answer still on its way would publish the old core's totals after the stop.
    for (Query* q : findChildren<Query*>(Qt::FindDirectChildrenOnly)) {
        // Queries already done are left alone: one that timed out still has its finished handler,
        // which deletes it when the process ends.
        if (!q->done)
            q->abandon();
    }
    m_counters.reset();
    stopTimer(QStringLiteral("stats"));
    stopTimer(QStringLiteral("duration"));
    m_durationStart.reset();
}

void CoreStatsMonitor::startDurationTimer() {
    stopTimer(QStringLiteral("duration"));
    m_durationStart.emplace();
    m_durationStart->start();
    auto timer = std::make_unique<QTimer>();
    timer->setInterval(m_timings.durationTick);
    connect(timer.get(), &QTimer::timeout, this, [this] {
        if (!m_core.isRunning() || !m_durationStart)
            return;
        // Works on a copy of the core's last status and replaces the duration alone, so the other
        // values go out as the core holds them.
        V2RayStatus status = m_core.lastStatus();
        status.duration = formatDuration(m_durationStart->elapsed());
        Q_EMIT statusUpdated(status);
    });
    startTimer(QStringLiteral("duration"), std::move(timer));
}

void CoreStatsMonitor::startStatsMonitor() {
    stopTimer(QStringLiteral("stats"));
    const Attempt run = m_run.current();
    // The repeating timer is created only after the first delay. With a delay of 3 s and an
    // interval of 10 s, for example, queries would start at 3, 13 and 23 s.
    QTimer::singleShot(m_timings.statsFirstDelay, this, [this, run] {
        if (!m_core.isRunning() || !m_run.isCurrent(run))
            return;
        log.info(QStringLiteral("开始流量统计监控"));
        log.info(QStringLiteral("定时器间隔: 10秒"));
        startQuery();
        m_statsTicks = 0;
        auto timer = std::make_unique<QTimer>();
        timer->setInterval(m_timings.statsInterval);
        connect(timer.get(), &QTimer::timeout, this, [this] {
            log.info(QStringLiteral("定时器触发 (第") + num(++m_statsTicks) + QStringLiteral("次)"));
            if (m_core.isRunning()) {
                startQuery();
            } else {
                log.info(QStringLiteral("V2Ray已停止,取消定时器"));
                stopTimer(QStringLiteral("stats"));
            }
        });
        startTimer(QStringLiteral("stats"), std::move(timer));
        log.info(QStringLiteral("流量统计定时器已创建"));
    });
}

QCoro::Task<void> CoreStatsMonitor::query() {
    if (!m_core.isRunning())
        co_return;
    QPointer<Query> q = startQuery();
    // A query that was turned away, or failed while starting, has already emitted finished;
    // awaiting it now would never wake.
    if (!q || q->done)
        co_return;
    co_await qCoro(q.data(), &Query::finished);
}

// Signal-driven rather than a detached coroutine: the periodic timer starts queries that nobody
// awaits, and the answer (or the time-out) is handled where it arrives.
CoreStatsMonitor::Query* CoreStatsMonitor::startQuery() {
    auto* q = new Query(this);
    q->run = m_run.current();
    if (!m_core.isRunning() || !m_run.isCurrent(q->run)) {
        q->finish();
        return q;
    }
    const QString path = m_core.corePath();
    const QStringList args{QStringLiteral("api"), QStringLiteral("statsquery"),
                           QStringLiteral("--server=127.0.0.1:") +
                               num(m_core.apiPort().value_or(V2RayService::defaultApiPort))};
    log.info(QStringLiteral("执行命令: ") + path + QLatin1Char(' ') + args.join(QLatin1Char(' ')));
    auto* process = new QProcess(q);
    q->m_process = process;
    auto* deadline = new QTimer(q);
    q->m_deadline = deadline;
    deadline->setSingleShot(true);
    process->setWorkingDirectory(QFileInfo(path).absolutePath());
    // Only a failed start is handled here, because QProcess emits no finished signal in that case;
    // after a crash finished still arrives and does the cleanup. The process and the deadline are
    // children of q, so the captured pointers are valid whenever either of them emits.
    connect(process, &QProcess::errorOccurred, this, [q, process, deadline](QProcess::ProcessError e) {
        if (e != QProcess::FailedToStart)
            return;
        deadline->stop();
        log.error(QStringLiteral("更新流量统计时出错"), process->errorString());
        q->finish();
        q->deleteLater();
    });
    connect(process, &QProcess::finished, this, [this, q, process, deadline](int code) {
        // The single-shot timer is inactive once it has fired, so its state tells whether the
        // time-out came first.
        const bool inTime = deadline->isActive();
        deadline->stop();
        if (!inTime || !m_run.isCurrent(q->run)) { // reported as a time-out already, or its core is gone
            q->finish();
            // Needed for a timed-out query, where finish() returns at once and would not delete
            // anything.
            q->deleteLater();
            return;
        }
        const QString out = QString::fromUtf8(process->readAllStandardOutput());
        const QString err = QString::fromUtf8(process->readAllStandardError());
        log.info(QStringLiteral("API返回码: ") + num(code));
        if (code != 0) {
            log.error(QStringLiteral("API执行失败,错误输出: ") + err);
        } else {
            if (out.size() > 500)
                log.info(QStringLiteral("API原始输出(前500字符): ") + cut500(out));
            else
                log.info(QStringLiteral("API原始输出: ") + out);
            // Empty output is still passed on; it is not valid JSON, so parsing ends with the
            // format warning and publishes nothing.
            if (out.trimmed().isEmpty())
                log.warn(QStringLiteral("API返回空数据"));
            parseTrafficStats(out);
        }
        // Comes after parsing, so whoever awaits query() resumes when the new status has already
        // been emitted.
        q->finish();
        q->deleteLater();
    });
    connect(deadline, &QTimer::timeout, this, [this, q] {
        log.warn(QStringLiteral("流量统计API调用超时(10秒)"));
        log.error(QStringLiteral("流量统计API超时: ") + QStringLiteral("Process.run timeout after %1 seconds")
                                                            .arg(m_timings.statsTimeout.count() / 1000));
        q->finish(); // the query process is left to end by itself and then cleans up
    });
    // The deadline starts before the process, so that a start failure reported from within start()
    // finds it running and can stop it.
    deadline->start(m_timings.statsTimeout);
    process->start(path, args);
    return q;
}

void CoreStatsMonitor::parseTrafficStats(const QString& text) {
    try {
        log.info(QStringLiteral("开始解析流量数据,长度: ") + num(text.size()));
        // With exceptions switched off, malformed text yields a discarded value, which the next
        // check catches.
        const Json data = Json::parse(text.toStdString(), nullptr, false);
        if (data.is_discarded() || !data.is_object() || !data.contains("stat")) {
            log.warn(QStringLiteral("API返回数据格式错误"));
            return;
        }
        const Json& stat = data["stat"];
        // A "stat" that is present but null or an object ends in the catch block, which logs the
        // start of the raw text; a missing one only gets the warning above.
        if (!stat.is_array())
            throw std::runtime_error("\"stat\" is not a list");
        log.info(QStringLiteral("统计项数量: ") + num(stat.size()));
        // Both begin at zero for each answer, so a counter the core does not list is published as
        // 0, not as its previous value.
        std::int64_t up = 0;
        std::int64_t down = 0;
        for (const auto& e : stat) {
            if (!e.is_object() || !e.contains("name") || e["name"].is_null())
                continue;
            const std::int64_t v = toIntSafe(e.value("value", Json()));
            const Json& name = e["name"];
            if (name == "outbound>>>proxy>>>traffic>>>uplink") {
                up = v;
                log.info(QStringLiteral("找到proxy上传流量: ") + num(v));
            } else if (name == "outbound>>>proxy>>>traffic>>>downlink") {
                down = v;
                log.info(QStringLiteral("找到proxy下载流量: ") + num(v));
            }
        }
        log.info(QStringLiteral("解析完成 - 上传: ") + num(up) + QStringLiteral(", 下载: ") + num(down));
        TrafficCounters& c = m_counters;
        // The core's figures replace the stored totals and are not added to them; both must be set
        // before updateSpeeds() runs.
        c.uploadTotal = up;
        c.downloadTotal = down;
        c.updateSpeeds();
        // An idle connection does not repeat the line: with unchanged totals and both speeds at 0
        // nothing is logged, though the status is still emitted.
        if (up != m_lastLoggedUp || down != m_lastLoggedDown || c.uploadSpeed > 0 || c.downloadSpeed > 0) {
            log.info(QStringLiteral("代理流量: ↑") + bytesText(up) + QStringLiteral(" ↓") + bytesText(down) +
                     QStringLiteral(" 速度: ↑") + bytesText(c.uploadSpeed) + QStringLiteral("/s ↓") +
                     bytesText(c.downloadSpeed) + QStringLiteral("/s"));
            m_lastLoggedUp = up;
            m_lastLoggedDown = down;
        }
        V2RayStatus status = m_core.lastStatus();
        status.uploadSpeed = c.uploadSpeed;
        status.downloadSpeed = c.downloadSpeed;
        status.uploadTotal = up;
        status.downloadTotal = down;
        Q_EMIT statusUpdated(status);
        log.info(QStringLiteral("状态已更新到UI"));
        // Traffic through the proxy serves as proof of a connection, and one byte either way is
        // enough. The state is read afresh from the core, since a slot run by the emission above
        // may have changed it.
        if ((up > 0 || down > 0) && m_core.lastStatus().state != V2RayConnectionState::connected) {
            status.duration = QStringLiteral("00:00:00");
            status.state = V2RayConnectionState::connected;
            Q_EMIT statusUpdated(status);
            log.info(QStringLiteral("检测到流量,更新状态为已连接"));
        }
    } catch (const std::exception& e) {
        log.error(QStringLiteral("解析流量统计失败"), errorText(e));
        log.info((text.size() > 500 ? QStringLiteral("解析失败的原始数据(前500字符): ")
                                    : QStringLiteral("解析失败的原始数据: ")) +
                 cut500(text));
    }
}

} // namespace tarnix

#include "core_stats_monitor.moc"
