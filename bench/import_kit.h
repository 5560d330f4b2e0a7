#pragma once
// What the import benches share: a latency test that answers at once, the longest stall of the
// event-loop thread while a step runs, and the peak resident memory of one step.
#include "core/preferences_store.h"
#include "nodes/custom_server_store.h"
#include "nodes/node_latency_tester.h"
#include "platform/clock.h"

#include <QElapsedTimer>
#include <QFile>
#include <QStringList>
#include <QTemporaryDir>
#include <QTimer>
#include <algorithm>
#include <malloc.h>
#include <sys/resource.h>

namespace tarnix::bench {

// count vless share links as a user pastes them, one a line; every twentieth has a user id that is
// no UUID.
inline QString pastedLinks(int count) {
    QStringList lines;
    for (int i = 0; i < count; ++i) {
        const QString user = i % 20 == 19 ? QStringLiteral("not-a-user-id")
                                          : QStringLiteral("a3482e88-686a-4a58-8126-99c9df64b7bf");
        lines << QStringLiteral("vless://%1@127.0.%2.%3:%4?type=ws&security=tls&sni=s.example&path=ws"
                                "#paste%5")
                     .arg(user)
                     .arg(i / 250)
                     .arg(i % 250 + 1)
                     .arg(1000 + i % 60000)
                     .arg(i);
    }
    return lines.join(QLatin1Char('\n'));
}

// Every target answers at once with 5 ms.
class InstantTester : public NodeLatencyTester {
public:
    QCoro::Task<std::vector<NodeLatency>> testLatency(NodeLatencyRequest request) override {
        std::vector<NodeLatency> out;
        for (const QString& h : request.hosts)
            out.push_back(NodeLatency{h, request.port, 5});
        for (const QString& t : request.targets) {
            const qsizetype colon = t.lastIndexOf(QLatin1Char(':'));
            out.push_back(NodeLatency{t.left(colon), t.mid(colon + 1).toInt(), 5});
        }
        co_return out;
    }
};

// The custom server store on a private preferences file, on the real clock, measuring with the
// instant test.
struct InstantStore {
    QTemporaryDir dir;
    const platform::Clock& clock = platform::defaultClock();
    NodeIdGenerator ids{clock};
    PreferencesStore prefs{dir.filePath(QStringLiteral("preferences.json"))};
    InstantTester tester;
    CustomServerStore customs{prefs, &tester, clock, ids};
};

// A timer on the event-loop thread, ticking every 16 ms unless told otherwise: the longest gap
// between two of its ticks is the longest time the window could not have painted. Shorter ticks
// measure stalls shorter than a frame.
class StallMeter {
public:
    explicit StallMeter(int tickMs = 16) {
        m_timer.setTimerType(Qt::PreciseTimer);
        m_timer.setInterval(tickMs);
        QObject::connect(&m_timer, &QTimer::timeout,
                         [this] { m_longestMs = std::max(m_longestMs, m_tick.restart()); });
    }
    void start() {
        m_longestMs = 0;
        m_tick.start();
        m_timer.start();
    }
    // The longest gap, the time since the last tick included.
    qint64 stop() {
        m_timer.stop();
        return std::max(m_longestMs, m_tick.elapsed());
    }

private:
    QTimer m_timer;
    QElapsedTimer m_tick;
    qint64 m_longestMs = 0;
};

// The peak resident memory since the last reset, in KiB. Linux resets the peak to the memory in
// use when "5" is written to /proc/self/clear_refs (what an earlier step freed is handed back
// first); where that fails the peak is the whole run's.
inline void resetPeakMemory() {
    malloc_trim(0);
    QFile refs(QStringLiteral("/proc/self/clear_refs"));
    if (refs.open(QIODevice::WriteOnly))
        refs.write("5");
}

inline long peakMemoryKiB() {
    QFile status(QStringLiteral("/proc/self/status"));
    if (status.open(QIODevice::ReadOnly)) {
        for (const QByteArray& line : status.readAll().split('\n'))
            if (line.startsWith("VmHWM:"))
                return line.mid(6).trimmed().split(' ').value(0).toLong();
    }
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

inline const char* verdict(bool ok) {
    return ok ? "ok" : "MISSED";
}

} // namespace tarnix::bench
