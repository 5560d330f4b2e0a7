// A real-connection test of 60 reachable nodes (three v2ray peers on loopback, twenty nodes each)
// through the real core behind the shim, with the program's own waits. Reports the wall time, the
// part of it beyond the fixed waits (the start watch, the warm-up, and the pauses between the TCP
// attempts of each measured address), and the core's resident memory at its peak. Aim: under 1 s
// beyond the fixed waits. Holds the machine-wide lock of the fixed local ports.
#include "core/http_service.h"
#include "latency/batch_node_tester.h"
#include "latency/engine_scope.h"
#include "nodes/node_config.h"
#include "nodes/share_link_url.h"
#include "support/core_kit/core_kit.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QSet>
#include <QTemporaryDir>
#include <QUrl>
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

const QString kUuid = QStringLiteral("5f0c1b2a-3d4e-4f60-8a9b-0c1d2e3f4a5b");

// Resident memory of a process in KiB (VmRSS), 0 when unknown.
long residentKib(qint64 pid) {
    QFile status(QStringLiteral("/proc/") + QString::number(pid) + QStringLiteral("/status"));
    if (!status.open(QIODevice::ReadOnly))
        return 0;
    const QList<QByteArray> lines = status.readAll().split('\n');
    for (const QByteArray& line : lines) {
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').value(0).toLong();
    }
    return 0;
}

QString vmessLink(quint16 port) {
    const Json share = {
        {"v", "2"},   {"ps", "bench"}, {"add", "127.0.0.1"}, {"port", port}, {"id", kUuid.toStdString()},
        {"aid", "0"}, {"net", "tcp"},  {"type", "none"},     {"tls", ""}};
    return QStringLiteral("vmess://") +
           QString::fromLatin1(QByteArray::fromStdString(share.dump()).toBase64());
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
    qputenv("HOME", dir.path().toUtf8()); // never touch a real preference file or data folder

    std::vector<std::unique_ptr<kit::V2rayPeer>> peers;
    QString error;
    for (int i = 0; i < 3; ++i) {
        peers.push_back(kit::V2rayPeer::start(kit::vmessInbound(kUuid), &error));
        if (!peers.back()) {
            std::fprintf(stderr, "peer: %s\n", qPrintable(error));
            return 1;
        }
    }
    kit::Generate204Server web;
    if (!web.isListening() || !kit::placeCore(dir.path(), kit::shimPath())) {
        std::fprintf(stderr, "no /generate_204 server or core\n");
        return 1;
    }
    constexpr int count = 60;
    std::vector<ServerNode> nodes;
    for (int i = 0; i < count; ++i) {
        const auto link = parseShareLink(vmessLink(peers[std::size_t(i % 3)]->port()));
        ServerNode n;
        n.id = QStringLiteral("custom_") + QString::number(i);
        n.name = n.id;
        n.ip = link->address();
        n.port = int(link->port());
        n.protocol = QStringLiteral("vmess");
        n.v2rayConfig = QCoro::waitFor(buildNodeConfig(*link));
        nodes.push_back(n);
    }

    CloudflareTestService::Environment env = testkit::EngineScope::loopback();
    env.timings.attemptPause = CloudflareTestService::Environment::defaults().timings.attemptPause;
    testkit::EngineScope engine(env);
    HttpService http(HttpService::Timings{}, QUrl(web.url()));
    BatchNodeTester::Deps deps;
    deps.http = &http;
    deps.corePath = dir.filePath(QStringLiteral("xray/xray"));
    const BatchNodeTester::Timings timings; // the program's own waits
    BatchNodeTester tester(deps, timings);

    long peakKib = 0;
    int reachable = 0;
    QElapsedTimer clock;
    clock.start();
    const std::vector<ServerNode> out = QCoro::waitFor(tester.run(nodes, [&](const ServerNode&, int latency) {
        reachable += latency <= 900 ? 1 : 0;
        peakKib = std::max(peakKib, residentKib(tester.corePid()));
    }));
    const double wallMs = double(clock.nsecsElapsed()) / 1e6;

    // The fixed waits: the start watch, the warm-up, and per group two pauses between the three TCP
    // attempts of each distinct address it measures.
    double fixedMs = double(timings.earlyExitWatch.count() + timings.warmUp.count());
    for (int start = 0; start < count; start += timings.groupSize) {
        QSet<QString> targets;
        for (int i = start; i < std::min(count, start + timings.groupSize); ++i)
            targets.insert(nodes[std::size_t(i)].ip + QLatin1Char(':') +
                           QString::number(nodes[std::size_t(i)].port));
        fixedMs += double(targets.size()) * 2.0 * double(env.timings.attemptPause.count());
    }
    std::printf("real-connection test of %d nodes (%d reachable): %.0f ms wall, fixed waits %.0f ms, "
                "beyond them %.0f ms (aim: under 1000 ms)\n",
                count, reachable, wallMs, fixedMs, wallMs - fixedMs);
    std::printf("core resident memory at its peak: %.1f MiB\n", double(peakKib) / 1024.0);
    ::flock(lock, LOCK_UN);
    ::close(lock);
    return reachable == count ? 0 : 1;
}
