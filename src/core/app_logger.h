#pragma once
#include <QByteArray>
#include <QFuture>
#include <QHash>
#include <QMutex>
#include <QString>
#include <QStringList>
#include <chrono>
#include <memory>
#include <optional>
#include <qcoro/qcorotask.h>

namespace tarnix {

// Long texts in log lines are cut to one of these lengths.
inline constexpr int kLogCutShort = 150;
inline constexpr int kLogCutLong = 1000;

// Cuts a text for a log line: a text of at most maxChars characters is returned as it is; a longer
// one becomes its first maxChars characters followed by "... (总长度: N)", N being the full length
// in characters. A surrogate pair is never split. Redact a link before cutting it: a cut link can no
// longer be taken apart reliably.
QString cutForLog(const QString& text, int maxChars = kLogCutShort);

// One open log destination. close() releases it once; closing a closed sink does nothing, and an
// error while releasing is swallowed.
class LogSink {
public:
    virtual ~LogSink() = default;
    bool isClosed() const;
    void close();
    // Writes one finished line (no line feed). Called with the logger's lock held.
    virtual void write(const QByteArray& line) = 0;

protected:
    virtual void release() = 0;

private:
    mutable QMutex m_mutex;
    bool m_closed = false;
};

// The one logger of the program. Calls are synchronous and cheap: an entry is formatted and handed
// to the sinks before the call returns, so the entries of one caller keep their order. Entries go
// to a rotating file "logs/tarnix.log" in the data folder (readable by the user only), to stderr, and
// to the capture list while a test captures. Every message passes through redactText first, so a
// link or configuration that a caller forgot to redact still reaches no sink in the clear.
//
// Line layout in the file and on stderr: "<ISO local time with ms> <LEVEL> [<tag>] <message>".
class AppLogger {
public:
    struct Timings {
        std::chrono::milliseconds pendingWait{3000}; // closeAll's bound for each pending open or write
        std::chrono::milliseconds closePause{500};   // closeAll's pause before it empties its maps
    };
    struct Options {
        QString logDir; // empty: no file
        QString fileName = QStringLiteral("tarnix.log");
        qint64 maxFileBytes = 2 * 1024 * 1024; // a full file is renamed "tarnix.log.1", and so on
        int keptFiles = 3;                     // rotated files kept beside the current one
        bool toStderr = true;
        // Entries below this level ("DEBUG", "INFO", "WARN", "ERROR") reach no sink but the test
        // capture; they cost no formatting. The shared logger takes it from TARNIX_LOG_LEVEL and
        // keeps "INFO" and above by default, so chatty debug lines never slow a hot path.
        QString minLevel = QStringLiteral("DEBUG");
        Timings timings;
    };

    // The shared logger, created on first use; its file lives in dataDir()/logs.
    static AppLogger& instance();
    // A logger of its own, for tests.
    explicit AppLogger(Options options);
    ~AppLogger();
    AppLogger(const AppLogger&) = delete;
    AppLogger& operator=(const AppLogger&) = delete;

    void debug(const QString& message, const QString& tag) { log(QStringLiteral("DEBUG"), message, tag); }
    void info(const QString& message, const QString& tag) { log(QStringLiteral("INFO"), message, tag); }
    void warn(const QString& message, const QString& tag) { log(QStringLiteral("WARN"), message, tag); }
    // Up to three ERROR entries: the message, "错误详情: " + error, "堆栈跟踪:\n" + stack trace.
    void error(const QString& message, const QString& tag, const std::optional<QString>& error = std::nullopt,
               const std::optional<QString>& stackTrace = std::nullopt);

    // The core write of all levels. Never fails to its caller.
    void log(const QString& level, const QString& message, const QString& tag);

    // Winds down every sink and every pending open and write (each pending one waited for at most
    // Timings::pendingWait), pauses Timings::closePause and forgets them all. Never fails. The logger
    // stays usable: the next entry opens the file again. Entries logged during the wind-down are
    // held (up to kMaxHeldEntries) and written once it is over, to the sinks opened afresh.
    static constexpr int kMaxHeldEntries = 10000;
    QCoro::Task<void> closeAll();

    // A sink that is being opened elsewhere (in the background) joins the logger through its future;
    // it receives entries once the future has yielded it. closeAll waits for it and closes it.
    void addPendingOpen(const QString& name, QFuture<std::shared_ptr<LogSink>> opening);
    // A write that runs elsewhere; closeAll waits for it before it forgets the sinks.
    void addPendingWrite(const QString& name, QFuture<void> writing);

    // The current log file ("<logDir>/tarnix.log"), empty without a log folder.
    QString logFilePath() const;

    // Test hook: while capturing, every entry is also kept in memory as "LEVEL [tag] message".
    void startCapture();
    QStringList capturedEntries() const;
    // When each captured entry was made: milliseconds of the monotonic clock, in the same order.
    QList<qint64> capturedTimes() const;
    void stopCapture();

private:
    void ensureDefaultSinks();
    void adoptFinishedOpens();
    void writeToSinks(const QByteArray& line);
    void endWindDown();

    Options m_options;
    mutable QMutex m_mutex;
    bool m_defaultSinksOpen = false;
    int m_windingDown = 0; // closeAll calls under way
    QList<QByteArray> m_held;
    qsizetype m_heldDropped = 0;
    QHash<QString, std::shared_ptr<LogSink>> m_sinks;
    QHash<QString, QFuture<std::shared_ptr<LogSink>>> m_pendingOpens;
    QHash<QString, QFuture<void>> m_pendingWrites;
    bool m_capturing = false;
    int m_minRank = 0;
    QStringList m_captured;
    QList<qint64> m_capturedAt;
};

} // namespace tarnix
