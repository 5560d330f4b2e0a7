// Connect time against its floor, with a ready v2ray peer and the real core through the shim: the
// median of 9 starts (startStandard to connected) beside the median time until the core listens on
// both local ports (the floor, measured by a probe of its own during the same starts), and the
// overhead beyond the floor and the program's fixed settle waits (aim: within 50 ms). Also the cost
// of one statistics poll (process start to parsed answer). Holds the machine-wide lock of the fixed
// local ports.
#include "core/http_service.h"
#include "core/preferences_store.h"
#include "engine/core_network.h"
#include "engine/server_group_source.h"
#include "engine/v2ray_service.h"
#include "platform/stand_in_dns_cache.h"
#include "support/core_kit/core_kit.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTemporaryDir>
#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fcntl.h>
#include <netinet/in.h>
#include <qcoro/qcorotask.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace tarnix;
namespace kit = tarnix::corekit;
using Json = nlohmann::ordered_json;

namespace {
class OneGroup : public ServerGroupSource {
public:
    Json group;
    std::vector<Json> getGroups() override { return {group}; }
    std::optional<Json> randomGroup() override { return group; }
    bool usingFallback() const override { return false; }
};

bool accepts(quint16 port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return ok;
}

// From a thread of its own, probes both local ports every 2 ms until both accept in two rounds in
// a row (the port check before the launch listens for an instant only) and notes when the first of
// those rounds began. Bounded by 30 s.
class ListenProbe {
public:
    ListenProbe()
        : m_start(std::chrono::steady_clock::now())
        , m_thread([this] { run(); }) {}
    ~ListenProbe() { floorMs(); }
    // Milliseconds from construction until both ports listened; negative when they never did.
    double floorMs() {
        m_stop = true;
        if (m_thread.joinable())
            m_thread.join();
        return m_floorMs;
    }

private:
    void run() {
        const auto limit = m_start + std::chrono::seconds(30);
        bool goodBefore = false; // both accepted in the round before
        auto firstGood = m_start;
        for (int round = 0; round < 15000 && !m_stop && std::chrono::steady_clock::now() < limit; ++round) {
            const auto at = std::chrono::steady_clock::now();
            if (accepts(V2RayService::socksPort) && accepts(V2RayService::httpPort)) {
                if (goodBefore) {
                    m_floorMs =
                        double(std::chrono::duration_cast<std::chrono::microseconds>(firstGood - m_start)
                                   .count()) /
                        1000.0;
                    return;
                }
                goodBefore = true;
                firstGood = at;
            } else {
                goodBefore = false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }

    std::chrono::steady_clock::time_point m_start;
    std::atomic<bool> m_stop{false};
    double m_floorMs = -1;
    std::thread m_thread;
};

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}
} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const int lock = ::open("/tmp/tarnix-fixed-ports.lock", O_CREAT | O_RDWR, 0666);
    if (lock < 0 || ::flock(lock, LOCK_EX) != 0) {
        std::fprintf(stderr, "cannot take the fixed-port lock\n");
        return 1;
    }
    QTemporaryDir dir;
    qputenv("HOME", dir.path().toUtf8()); // never touch a real preference file

    const QString uuid = QStringLiteral("5f0c1b2a-3d4e-4f60-8a9b-0c1d2e3f4a5b");
    Json inbound = kit::vlessInbound(uuid);
    inbound["streamSettings"] = Json{{"network", "ws"}, {"wsSettings", {{"path", "/tunnel"}}}};
    QString error;
    auto peer = kit::V2rayPeer::start(inbound, &error);
    kit::Generate204Server web;
    if (!peer || !web.isListening()) {
        std::fprintf(stderr, "peer: %s\n", qPrintable(error));
        return 1;
    }

    PreferencesStore store(dir.filePath(QStringLiteral("prefs.json")));
    HttpService http(HttpService::Timings{}, QUrl(web.url()));
    auto network = makeCoreNetwork(http);
    platform::StandInDnsCache dns;
    OneGroup groups;
    groups.group = Json{{"serverName", "peer.test"}, {"uuid", uuid.toStdString()}, {"path", "/tunnel"}};
    V2RayService::Deps deps;
    deps.store = &store;
    deps.groups = &groups;
    deps.network = network.get();
    deps.dns = &dns;
    deps.corePath = kit::shimPath();
    const V2RayService::Timings timings; // the program's own waits
    V2RayService service(deps, timings);
    const double portSettle = double(timings.portSettle.count());
    const double readySettle = double(timings.readySettle.count());

    constexpr int runs = 9;
    std::vector<double> connects, floors, overhead, polls;
    for (int i = 0; i < runs; ++i) {
        QElapsedTimer t;
        t.start();
        ListenProbe probe;
        const bool ok = QCoro::waitFor(
            service.startStandard(false, QStringLiteral("127.0.0.1"), QStringLiteral("node"), peer->port()));
        const double ms = double(t.nsecsElapsed()) / 1e6;
        const double floor = probe.floorMs();
        if (!ok || floor < 0) {
            std::fprintf(stderr, "start %d failed%s\n", i,
                         ok ? " (the ports were never seen listening)" : "");
            return 1;
        }
        connects.push_back(ms);
        floors.push_back(floor);
        // The program waits portSettle after the launch before it probes, and readySettle after that:
        // what lies beyond those and the core's own start-up is the service's overhead.
        overhead.push_back(ms - std::max(floor, portSettle) - readySettle);
        for (int p = 0; p < 3; ++p) {
            QElapsedTimer q;
            q.start();
            QCoro::waitFor(service.refreshTrafficStats());
            polls.push_back(double(q.nsecsElapsed()) / 1e6);
        }
        QCoro::waitFor(service.stop());
    }
    std::printf("connect (start to connected), median of %d: %.1f ms; floor (start until the core listens on "
                "both ports), median of %d: %.1f ms\n",
                runs, median(connects), runs, median(floors));
    std::printf(
        "connect overhead beyond the floor and the fixed waits (%.0f ms settle after launch, %.0f ms before "
        "the remote check), median of %d: %.1f ms (aim: within 50 ms of the floor)\n",
        portSettle, readySettle, runs, median(overhead));
    std::printf("statistics poll (process start to parsed answer), median of %zu: %.1f ms\n", polls.size(),
                median(polls));
    ::flock(lock, LOCK_UN);
    ::close(lock);
    return 0;
}
