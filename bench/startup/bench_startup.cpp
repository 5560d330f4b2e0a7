// Process start to first painted frame, and resident memory once idle, of tarnix and of a bare
// window with the same flags. Prints both and the ratios; the aim is start-up within 1.5x and
// memory within +15 MB of the bare window.
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>
#include <algorithm>
#include <cstdio>
#include <optional>

namespace {

// An odd count, so the sorted runs have one true middle: with 7 runs it is index 3, with three
// values on either side.
constexpr int kRuns = 7;
constexpr int kStartTimeoutMs = 15000;
constexpr int kIdleMs = 1500;

struct Sample {
    double startMs = 0;
    double rssMb = 0;
};

// Reads the VmRSS line of the process's status file, which the kernel gives in kB: 51200 kB
// becomes 50.0. A process that is gone, or a status without that line, gives 0 rather than an
// error.
double residentMb(qint64 pid) {
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (!status.open(QIODevice::ReadOnly))
        return 0;
    for (const QByteArray& line : status.readAll().split('\n')) {
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').first().toDouble() / 1024.0;
    }
    return 0;
}

// Each run gets its own empty home, so nothing stored by the user or by an earlier run affects it.
// The directory is declared before the process and therefore outlives it.
std::optional<Sample> runOnce(const QString& program) {
    QTemporaryDir home;
    QProcess process;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("HOME"), home.path());
    env.insert(QStringLiteral("XDG_DATA_HOME"), home.filePath(QStringLiteral("share")));
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), home.filePath(QStringLiteral("config")));
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), home.path());
    // A platform chosen by the caller is kept; otherwise no display is needed.
    if (!env.contains(QStringLiteral("QT_QPA_PLATFORM")))
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    process.setProcessEnvironment(env);
    process.setProgram(program);
    QElapsedTimer timer;
    // Started before the process, so that creating it counts towards the start-up time.
    timer.start();
    process.start();
    if (!process.waitForStarted(kStartTimeoutMs))
        return std::nullopt;
    QByteArray err;
    std::optional<double> painted;
    while (!painted && timer.elapsed() < kStartTimeoutMs && process.state() == QProcess::Running) {
        process.waitForReadyRead(50);
        // Output is gathered across reads, since the marker line may arrive in pieces.
        err += process.readAllStandardError();
        if (err.contains("首帧已绘制"))
            painted = double(timer.nsecsElapsed()) / 1e6;
    }
    Sample sample;
    if (painted) {
        sample.startMs = *painted;
        QThread::msleep(kIdleMs);
        // Must be read before the kill below, while the process still has its status entry.
        sample.rssMb = residentMb(process.processId());
    }
    process.kill();
    process.waitForFinished(5000);
    if (!painted)
        return std::nullopt;
    return sample;
}

// One failed run voids the whole result. The two lists are sorted separately, so the median time
// and the median memory may come from different runs.
std::optional<Sample> median(const QString& program) {
    QList<double> starts;
    QList<double> rss;
    for (int i = 0; i < kRuns; ++i) {
        auto s = runOnce(program);
        if (!s)
            return std::nullopt;
        starts << s->startMs;
        rss << s->rssMb;
    }
    std::sort(starts.begin(), starts.end());
    std::sort(rss.begin(), rss.end());
    return Sample{starts[kRuns / 2], rss[kRuns / 2]};
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const auto bare = median(QStringLiteral(BARE_WINDOW_EXE));
    const auto tarnix = median(QStringLiteral(TARNIX_EXE));
    if (!bare || !tarnix) {
        std::fprintf(stderr, "bench_startup: a program did not report its first frame\n");
        return 1;
    }
    // The aims are only printed, not enforced: 100 ms against 140 ms shows as 1.40x, and the exit
    // status is 0 whatever the ratio.
    std::printf(
        "first frame (median of %d): bare window %.1f ms, tarnix %.1f ms, ratio %.2fx (aim <= 1.5x)\n", kRuns,
        bare->startMs, tarnix->startMs, tarnix->startMs / bare->startMs);
    std::printf("idle resident memory: bare window %.1f MB, tarnix %.1f MB, difference %+.1f MB, ratio %.2fx "
                "(aim <= +15 MB)\n",
                bare->rssMb, tarnix->rssMb, tarnix->rssMb - bare->rssMb, tarnix->rssMb / bare->rssMb);
    return 0;
}
