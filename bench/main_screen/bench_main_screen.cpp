// Idle resident memory of tarnix once its main screen is up (the splash has handed over), with
// 1,000 user nodes in the store, and of the bare window with the program's flags. Median of a few
// runs. Aims: at most 25 MB over the bare window without nodes, at most 55 MB with them.
#include "core/preferences_store.h"
#include "nodes/custom_server_store.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>
#include <algorithm>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <optional>

namespace {

using Json = nlohmann::ordered_json;

// Odd, so that the sorted runs have a true middle: index 3 / 2 = 1.
constexpr int kRuns = 3;
constexpr int kNodes = 1000;
constexpr int kReadyTimeoutMs = 30000;
constexpr int kIdleMs = 2000;
constexpr double kAimOverBareMb = 25.0;
constexpr double kAimMb = 55.0;

// The kernel gives the figure in KiB, so a line with "56320 kB" yields 55.0. The result is 0 when
// the status file cannot be opened or has no VmRSS line.
double residentMb(qint64 pid) {
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (!status.open(QIODevice::ReadOnly))
        return 0;
    // Read in one go because files under /proc report a size of 0, so their size says nothing
    // about what is left to read.
    for (const QByteArray& line : status.readAll().split('\n')) {
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').first().toDouble() / 1024.0;
    }
    return 0;
}

// The 1,000 user nodes as the store keeps them, each with a full core configuration.
bool writeStore(const QString& home) {
    // The default data directory under HOME. It applies because idleMemory points HOME at the same
    // directory and removes XDG_DATA_HOME; the three must stay in step.
    const QString dataDir = home + QStringLiteral("/.local/share/Tarnix");
    if (!QDir().mkpath(dataDir))
        return false;
    Json records = Json::array();
    for (int i = 0; i < kNodes; ++i) {
        const std::string port = std::to_string(1000 + i);
        // nlohmann turns a braced list into an object when each element is a pair that starts with
        // a string, and into an array otherwise. Json::array spells out the lists that must stay
        // arrays, even those with a single element such as users.
        Json config = {
            {"inbounds", Json::array({{{"tag", "socks"}, {"port", 7898}, {"protocol", "socks"}},
                                      {{"tag", "http"}, {"port", 7899}, {"protocol", "http"}}})},
            {"outbounds",
             Json::array(
                 {{{"tag", "proxy"},
                   {"protocol", "vless"},
                   {"settings",
                    {{"vnext",
                      Json::array({{{"address", "127.0.0.1"},
                                    {"port", 1000 + i},
                                    {"users", Json::array({{{"id", "a3482e88-686a-4a58-8126-99c9df64b7bf"},
                                                            {"encryption", "none"}}})}}})}}},
                   {"streamSettings", {{"network", "ws"}, {"security", "tls"}}}},
                  {{"tag", "direct"}, {"protocol", "freedom"}}})}};
        // Ports run from 1000 to 1999 and go into the record, the share link and the configuration
        // alike, so no two nodes share an endpoint.
        records.push_back({{"id", "custom_" + std::to_string(i)},
                           {"name", "vless" + std::to_string(i)},
                           {"protocol", "vless"},
                           {"shareLink", "vless://a3482e88-686a-4a58-8126-99c9df64b7bf@127.0.0.1:" + port +
                                             "?type=ws&security=tls#n" + std::to_string(i)},
                           {"ip", "127.0.0.1"},
                           {"port", 1000 + i},
                           {"ping", 120 + i % 300},
                           {"addedTime", "2026-03-01T10:00:00.000"},
                           {"v2rayConfig", config}});
    }
    // The whole list is stored as one JSON text under the store's own key. This must be finished
    // before the program starts, as it reads the file from there.
    tarnix::PreferencesStore prefs(dataDir + QStringLiteral("/preferences.json"));
    return prefs.setString(QString::fromLatin1(tarnix::CustomServerStore::kStoreKey),
                           QString::fromStdString(records.dump()));
}

// Whether a process runs Qt's thread that looks the desktop's proxy up (libproxy), seen in any run.
bool g_lookupThread = false;

// Each thread has a directory under task whose comm file holds its name. Threads may end during
// the listing; a file that no longer opens is passed over.
bool runsProxyLookup(qint64 pid) {
    const QDir tasks(QStringLiteral("/proc/%1/task").arg(pid));
    for (const QString& task : tasks.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile comm(tasks.filePath(task + QStringLiteral("/comm")));
        if (comm.open(QIODevice::ReadOnly) && comm.readAll().startsWith("QLibProxy"))
            return true;
    }
    return false;
}

// Runs the program until it prints the line, waits idle, and reads its resident memory.
std::optional<double> idleMemory(const QString& program, const QByteArray& readyLine, bool withStore) {
    // A new home for each run, so nothing one run writes reaches the next. It is declared before
    // the process and therefore outlives it.
    QTemporaryDir home;
    if (withStore && !writeStore(home.path()))
        return std::nullopt;
    QProcess process;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("HOME"), home.path());
    for (const char* name : {"XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME"})
        env.remove(QString::fromLatin1(name));
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), home.path());
    // Only a default: a platform set by the caller is kept, so the figures can also be taken on a
    // real display.
    if (!env.contains(QStringLiteral("QT_QPA_PLATFORM")))
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    process.setProcessEnvironment(env);
    process.setProgram(program);
    process.start();
    if (!process.waitForStarted(10000))
        return std::nullopt;
    QElapsedTimer timer;
    timer.start();
    QByteArray err;
    bool ready = false;
    // Ends when the line is seen, the time is up or the program exits. waitForReadyRead watches
    // standard output by default, so text on standard error is picked up after 50 ms at the
    // latest. The output is gathered in err because the line may arrive in pieces.
    while (!ready && timer.elapsed() < kReadyTimeoutMs && process.state() == QProcess::Running) {
        process.waitForReadyRead(50);
        err += process.readAllStandardError();
        ready = err.contains(readyLine);
    }
    std::optional<double> rss;
    if (ready) {
        // Lets start-up work settle before the reading. Memory and threads must both be read
        // before the kill, since the /proc entries go with the process.
        QThread::msleep(kIdleMs);
        rss = residentMb(process.processId());
        g_lookupThread = g_lookupThread || runsProxyLookup(process.processId());
    }
    process.kill();
    // Waits for the process to be gone before the temporary home is deleted.
    process.waitForFinished(5000);
    return rss;
}

// One failed run fails the whole measurement instead of shrinking the sample, so values holds
// exactly kRuns entries when the middle one is taken.
std::optional<double> median(const QString& program, const QByteArray& readyLine, bool withStore) {
    QList<double> values;
    for (int i = 0; i < kRuns; ++i) {
        const auto v = idleMemory(program, readyLine, withStore);
        if (!v)
            return std::nullopt;
        values << *v;
    }
    std::sort(values.begin(), values.end());
    return values[kRuns / 2];
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    // Another build of the program may be named, to set two builds side by side.
    const QString program = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QStringLiteral(TARNIX_EXE);
    // The ready lines are compared byte for byte with what each program writes to standard error.
    // If a program's text changes, it must change here too, or each run waits out its 30 s and
    // fails.
    const auto bare = median(QStringLiteral(BARE_WINDOW_EXE), "首帧已绘制", false);
    const auto empty = median(program, "主界面已显示", false);
    const auto tarnix = median(program, "主界面已显示", true);
    if (!bare || !empty || !tarnix) {
        std::fprintf(stderr, "bench_main_screen: a program did not reach its screen\n");
        return 1;
    }
    // The two aims have different bases: without nodes the difference to the bare window counts,
    // with nodes the absolute figure. With 20 MB bare, 44 MB empty and 54 MB full, both hold (24
    // <= 25 and 54 <= 55).
    const bool within = *empty - *bare <= kAimOverBareMb && *tarnix <= kAimMb;
    std::printf(
        "idle resident memory on the main screen (median of %d): bare window %.1f MB, tarnix without "
        "nodes %.1f MB (%+.1f MB over the bare window; aim <= %+.0f MB), tarnix with %d nodes %.1f MB "
        "(aim <= %.0f MB)%s; a desktop proxy lookup thread %s\n",
        kRuns, *bare, *empty, *empty - *bare, kAimOverBareMb, kNodes, *tarnix, kAimMb,
        within ? "" : "  ABOVE AIM", g_lookupThread ? "runs" : "never ran");
    // A missed aim shows only in the printed text; the exit code is 1 only when a measurement
    // could not be made.
    return 0;
}
