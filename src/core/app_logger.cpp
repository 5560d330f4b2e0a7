/*
 * Writes redacted log entries to stderr and a size-limited rotating file, and can close these
 * outputs and reopen them while entries keep arriving. log() formats an entry without the lock,
 * then under m_mutex either holds the line, during a wind-down, or passes it to the sinks, opening
 * them if needed. closeAll() raises m_windingDown, closes sinks and waits for background work
 * outside the lock, and finishes in endWindDown(), which empties the maps and writes the held
 * lines. ensureDefaultSinks(), adoptFinishedOpens() and writeToSinks() expect their caller to hold
 * m_mutex; endWindDown() takes it itself.
 */
#include "core/app_logger.h"

#include "core/redaction.h"
#include "platform/paths.h"

#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTimer>
#include <cstdio>
#include <qcoro/qcorotimer.h>
#include <utility>

namespace tarnix {

namespace {

constexpr auto kOwnerOnly = QFileDevice::ReadOwner | QFileDevice::WriteOwner;
// How often closeAll() checks whether pending opens and writes have finished.
constexpr std::chrono::milliseconds kPollInterval{10};

class StderrSink final : public LogSink {
public:
    void write(const QByteArray& line) override {
        std::fwrite(line.constData(), 1, size_t(line.size()), stderr);
        std::fputc('\n', stderr);
        std::fflush(stderr);
    }

protected:
    // stderr belongs to the process, so closing this sink must not close the stream.
    void release() override {}
};

// Appends to "<dir>/<name>" and rotates it once it would grow past maxBytes: the current file
// becomes "<name>.1", "<name>.1" becomes "<name>.2", and the oldest beyond `kept` is deleted.
class RotatingFileSink final : public LogSink {
public:
    RotatingFileSink(QString dir, QString name, qint64 maxBytes, int kept)
        : m_dir(std::move(dir))
        , m_name(std::move(name))
        , m_maxBytes(maxBytes)
        , m_kept(kept) {}
    ~RotatingFileSink() override { m_file.close(); }

    // Used for the first open and again after each rotation. It returns false when the folder or
    // the file cannot be opened, and write() then does nothing.
    bool open() {
        if (!QDir().mkpath(m_dir))
            return false;
        QFile::setPermissions(m_dir,
                              QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
        m_file.setFileName(path());
        // New files are created owner-only; an existing one is brought back to owner-only.
        if (!m_file.open(QIODevice::WriteOnly | QIODevice::Append, kOwnerOnly))
            return false;
        m_file.setPermissions(kOwnerOnly);
        // Starts from the existing length, so what earlier runs appended counts towards the limit.
        m_size = m_file.size();
        return true;
    }

    void write(const QByteArray& line) override {
        if (!m_file.isOpen())
            return;
        // The size is tracked here rather than asked of the file system on every line.
        if (m_size > 0 && m_size + line.size() + 1 > m_maxBytes)
            rotate();
        // rotate() may have failed to reopen the file.
        if (!m_file.isOpen())
            return;
        m_file.write(line);
        m_file.write("\n", 1);
        m_file.flush();
        m_size += line.size() + 1;
    }

protected:
    void release() override { m_file.close(); }

private:
    QString path(int index = 0) const {
        const QString base = m_dir + QLatin1Char('/') + m_name;
        return index == 0 ? base : base + QLatin1Char('.') + QString::number(index);
    }

    // Works from the oldest file down, because QFile::rename() does not overwrite an existing
    // target. With m_kept at 3, ".3" is deleted, ".2" becomes ".3", ".1" becomes ".2" and the
    // current file becomes ".1". With 0, path(0) is the current file itself, which is deleted and
    // started anew.
    void rotate() {
        m_file.close();
        QFile::remove(path(m_kept));
        for (int i = m_kept - 1; i >= 1; --i) {
            if (QFile::exists(path(i)))
                QFile::rename(path(i), path(i + 1));
        }
        if (m_kept > 0)
            QFile::rename(path(), path(1));
        else
            QFile::remove(path());
        open();
    }

    QString m_dir;
    QString m_name;
    qint64 m_maxBytes;
    int m_kept;
    QFile m_file;
    qint64 m_size = 0;
};

// Unknown level names rank lowest, so a misspelt level is never silently dropped.
int levelRank(const QString& level) {
    if (level == QLatin1String("ERROR"))
        return 3;
    if (level == QLatin1String("WARN"))
        return 2;
    if (level == QLatin1String("INFO"))
        return 1;
    // "DEBUG" lands here together with unknown names. As a minimum level, rank 0 admits every
    // entry; an entry of rank 0 reaches the sinks only if the minimum is 0 too.
    return 0;
}

const QString kFileSink = QStringLiteral("file");
const QString kStderrSink = QStringLiteral("stderr");

} // namespace

QString cutForLog(const QString& text, int maxChars) {
    if (maxChars < 0)
        maxChars = 0;
    if (text.size() <= maxChars)
        return text;
    // Sizes count UTF-16 units. If a 151-unit text cut at 150 has a high surrogate at index 149,
    // only 149 units are kept, so that half a pair is not left at the end.
    qsizetype keep = maxChars;
    if (keep > 0 && text.at(keep - 1).isHighSurrogate())
        --keep;
    return text.left(keep) + QStringLiteral("... (总长度: ") + QString::number(text.size()) +
           QLatin1Char(')');
}

bool LogSink::isClosed() const {
    QMutexLocker lock(&m_mutex);
    return m_closed;
}

// The flag is set under the lock, so of several callers only one releases. release() runs after
// the lock is dropped, since the mutex is not recursive and a sink may ask isClosed() while
// releasing.
void LogSink::close() {
    {
        QMutexLocker lock(&m_mutex);
        if (m_closed)
            return;
        m_closed = true;
    }
    try {
        release();
    } catch (...) {
    }
}

AppLogger& AppLogger::instance() {
    static AppLogger logger([] {
        Options options;
        options.logDir = platform::dataDir() + QStringLiteral("/logs");
        // Read once, when the shared logger is created; later changes of the variable have no
        // effect. Upper-casing lets "debug" match the level names.
        const QString level = qEnvironmentVariable("TARNIX_LOG_LEVEL").toUpper();
        options.minLevel = level.isEmpty() ? QStringLiteral("INFO") : level;
        return options;
    }());
    return logger;
}

// The rank is taken from m_options, not from the parameter, which has been moved from by then;
// this needs m_options declared before m_minRank.
AppLogger::AppLogger(Options options)
    : m_options(std::move(options))
    , m_minRank(levelRank(m_options.minLevel)) {}

AppLogger::~AppLogger() = default;

// Needs no lock, because m_options does not change after construction.
QString AppLogger::logFilePath() const {
    if (m_options.logDir.isEmpty())
        return {};
    return m_options.logDir + QLatin1Char('/') + m_options.fileName;
}

// Each part is a separate log() call, so entries of other threads can land between them.
void AppLogger::error(const QString& message, const QString& tag, const std::optional<QString>& error,
                      const std::optional<QString>& stackTrace) {
    const QString level = QStringLiteral("ERROR");
    log(level, message, tag);
    if (error)
        log(level, QStringLiteral("错误详情: ") + *error, tag);
    if (stackTrace)
        log(level, QStringLiteral("堆栈跟踪:\n") + *stackTrace, tag);
}

void AppLogger::ensureDefaultSinks() {
    if (m_defaultSinksOpen)
        return;
    // Set before the attempt, so a file that cannot be opened is not retried on every entry, only
    // after a closeAll().
    m_defaultSinksOpen = true;
    if (m_options.toStderr)
        m_sinks.insert(kStderrSink, std::make_shared<StderrSink>());
    if (!m_options.logDir.isEmpty()) {
        auto file = std::make_shared<RotatingFileSink>(m_options.logDir, m_options.fileName,
                                                       m_options.maxFileBytes, m_options.keptFiles);
        if (file->open())
            m_sinks.insert(kFileSink, file);
        else
            std::fprintf(stderr, "AppLogger: cannot open %s\n", qPrintable(logFilePath()));
    }
}

// Never blocks, since result() is asked only of finished futures. A future that has no result or
// throws is dropped like an adopted one, and a new sink takes the place of one with the same name.
void AppLogger::adoptFinishedOpens() {
    for (auto it = m_pendingOpens.begin(); it != m_pendingOpens.end();) {
        if (!it->isFinished()) {
            ++it;
            continue;
        }
        try {
            if (it->resultCount() > 0) {
                if (auto sink = it->result(); sink && !sink->isClosed())
                    m_sinks.insert(it.key(), sink);
            }
        } catch (...) {
        }
        it = m_pendingOpens.erase(it);
    }
}

void AppLogger::log(const QString& level, const QString& message, const QString& tag) {
    try {
        // Leaves before any redaction or formatting when nobody wants the entry. While capturing,
        // an entry below the minimum goes on, and the second rank check keeps it from the sinks.
        if (levelRank(level) < m_minRank) {
            QMutexLocker lock(&m_mutex);
            if (!m_capturing)
                return;
        }
        // Formatted before the lock is taken, so a long message does not hold up other threads;
        // lines of different threads may therefore appear slightly out of time order.
        const QString entry = level + QStringLiteral(" [") + tag + QStringLiteral("] ") + redactText(message);
        const QByteArray line =
            (QDateTime::currentDateTime().toString(Qt::ISODateWithMs) + QLatin1Char(' ') + entry).toUtf8();
        QMutexLocker lock(&m_mutex);
        if (levelRank(level) >= m_minRank) {
            if (m_windingDown > 0) {
                // The sinks are being closed: keep the entry for the ones opened afterwards.
                if (m_held.size() < kMaxHeldEntries)
                    m_held.append(line);
                else
                    ++m_heldDropped;
            } else {
                ensureDefaultSinks();
                adoptFinishedOpens();
                writeToSinks(line);
            }
        }
        if (m_capturing) {
            m_captured.append(entry);
            // Used only to read the monotonic clock, which changes of the system time do not move.
            QElapsedTimer now;
            now.start();
            m_capturedAt.append(now.msecsSinceReference());
        }
    } catch (...) {
        // Logging never fails to its caller.
    }
}

void AppLogger::writeToSinks(const QByteArray& line) {
    for (const auto& sink : std::as_const(m_sinks)) {
        if (!sink->isClosed())
            sink->write(line);
    }
}

// With the last wind-down over, the held entries go to the sinks opened afresh.
void AppLogger::endWindDown() {
    QMutexLocker lock(&m_mutex);
    m_sinks.clear();
    m_pendingOpens.clear();
    m_pendingWrites.clear();
    m_defaultSinksOpen = false;
    // When closeAll() calls overlap, only the last to finish writes the held lines. With nothing
    // held, the sinks stay closed until the next entry.
    if (--m_windingDown > 0 || (m_held.isEmpty() && m_heldDropped == 0))
        return;
    const QList<QByteArray> held = std::exchange(m_held, {});
    const qsizetype dropped = std::exchange(m_heldDropped, 0);
    try {
        // The lock is still held, so the held lines come before any newer entry.
        ensureDefaultSinks();
        for (const QByteArray& line : held)
            writeToSinks(line);
        if (dropped > 0)
            writeToSinks((QDateTime::currentDateTime().toString(Qt::ISODateWithMs) +
                          QStringLiteral(" WARN [AppLogger] 关闭日志期间丢弃了 ") + QString::number(dropped) +
                          QStringLiteral(" 条日志"))
                             .toUtf8());
    } catch (...) {
    }
}

QCoro::Task<void> AppLogger::closeAll() {
    {
        // From here on no entry reaches a sink that is being closed.
        QMutexLocker lock(&m_mutex);
        ++m_windingDown;
    }
    try {
        // 1. Close every open sink that is not closed yet.
        QList<std::shared_ptr<LogSink>> sinks;
        {
            QMutexLocker lock(&m_mutex);
            sinks = m_sinks.values();
        }
        for (const auto& sink : sinks)
            sink->close();

        // 2. Pending opens, waited for together, each at most pendingWait; a sink they yield is closed.
        QList<QFuture<std::shared_ptr<LogSink>>> opens;
        QList<QFuture<void>> writes;
        {
            QMutexLocker lock(&m_mutex);
            opens = m_pendingOpens.values();
            writes = m_pendingWrites.values();
        }
        // The captured this lives in the lambda object, not in the coroutine it starts, so the
        // lambda has to stay a named local until both awaits are over. An empty list counts as
        // finished and returns without waiting.
        const auto waitAll = [this](auto& futures) -> QCoro::Task<void> {
            QElapsedTimer elapsed;
            elapsed.start();
            const qint64 bound = m_options.timings.pendingWait.count();
            // Bounded by time and, as a second guard, by count.
            for (qint64 round = 0; round <= bound / kPollInterval.count() + 1; ++round) {
                const bool allDone =
                    std::all_of(futures.begin(), futures.end(), [](const auto& f) { return f.isFinished(); });
                if (allDone || elapsed.elapsed() >= bound)
                    break;
                QTimer tick;
                tick.setSingleShot(true);
                tick.start(kPollInterval);
                co_await tick;
            }
        };
        co_await waitAll(opens);
        for (auto& future : opens) {
            try {
                // result() would block on an unfinished future, so only finished ones are asked.
                if (future.isFinished() && future.resultCount() > 0) {
                    if (auto sink = future.result())
                        sink->close();
                }
            } catch (...) {
            }
        }

        // 3. Pending writes, the same way.
        co_await waitAll(writes);

        // 4. A short pause, so that a release in flight has settled before the folder is touched.
        QTimer pause;
        pause.setSingleShot(true);
        // The default coarse timer may be off by about 5 percent, and so end the pause early.
        pause.setTimerType(Qt::PreciseTimer);
        pause.start(m_options.timings.closePause);
        co_await pause;

    } catch (...) {
    }
    // 5. Forget everything; the held entries and the next ones open the default sinks again.
    endWindDown();
}

// A second open under the same name replaces the first in the map.
void AppLogger::addPendingOpen(const QString& name, QFuture<std::shared_ptr<LogSink>> opening) {
    QMutexLocker lock(&m_mutex);
    m_pendingOpens.insert(name, std::move(opening));
}

void AppLogger::addPendingWrite(const QString& name, QFuture<void> writing) {
    QMutexLocker lock(&m_mutex);
    m_pendingWrites.insert(name, std::move(writing));
}

void AppLogger::startCapture() {
    QMutexLocker lock(&m_mutex);
    m_capturing = true;
    m_captured.clear();
    m_capturedAt.clear();
}

// Entries and times are appended under one lock, so equal indexes belong together. Each getter
// returns its own snapshot, and an entry logged between the two calls makes the later list longer.
QList<qint64> AppLogger::capturedTimes() const {
    QMutexLocker lock(&m_mutex);
    return m_capturedAt;
}

QStringList AppLogger::capturedEntries() const {
    QMutexLocker lock(&m_mutex);
    return m_captured;
}

void AppLogger::stopCapture() {
    QMutexLocker lock(&m_mutex);
    m_capturing = false;
    m_captured.clear();
    m_capturedAt.clear();
}

} // namespace tarnix
