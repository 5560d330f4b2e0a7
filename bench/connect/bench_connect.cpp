// Connect overhead: the time from startStandard to connected minus the two fixed settle waits,
// with a ready v2ray peer and the real core through the shim; and the cost of one statistics poll
// (process start to parsed answer). Holds the machine-wide lock of the fixed local ports.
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
#include <cstdio>
#include <fcntl.h>
#include <qcoro/qcorotask.h>
#include <sys/file.h>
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
    const double fixedWaits = double(timings.portSettle.count() + timings.readySettle.count());

    constexpr int runs = 3;
    std::vector<double> overhead;
    std::vector<double> polls;
    for (int i = 0; i < runs; ++i) {
        QElapsedTimer t;
        t.start();
        const bool ok = QCoro::waitFor(
            service.startStandard(false, QStringLiteral("127.0.0.1"), QStringLiteral("node"), peer->port()));
        const double ms = double(t.nsecsElapsed()) / 1e6;
        if (!ok) {
            std::fprintf(stderr, "start %d failed\n", i);
            return 1;
        }
        overhead.push_back(ms - fixedWaits);
        for (int p = 0; p < 3; ++p) {
            QElapsedTimer q;
            q.start();
            QCoro::waitFor(service.refreshTrafficStats());
            polls.push_back(double(q.nsecsElapsed()) / 1e6);
        }
        QCoro::waitFor(service.stop());
    }
    std::printf("connect overhead (start to connected minus %.0f ms of fixed waits), median of %d: %.1f ms "
                "(aim: < 150 ms)\n",
                fixedWaits, runs, median(overhead));
    std::printf("statistics poll (process start to parsed answer), median of %zu: %.1f ms\n", polls.size(),
                median(polls));
    ::flock(lock, LOCK_UN);
    ::close(lock);
    return 0;
}
