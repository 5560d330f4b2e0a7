// Share link to full node configuration text, over a corpus of 10,000 links of every protocol:
// configurations per CPU second and peak memory, beside the same build through a copy of the
// template tree. Aim: more than 50,000 configurations per second.
#include "nodes/config_template.h"
#include "nodes/json_text.h"
#include "nodes/node_config.h"
#include "nodes/share_link_url.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <cstdio>
#include <ctime>
#include <qcoro/qcorotask.h>
#include <sys/resource.h>

using namespace tarnix;

namespace {

QStringList corpus(int count) {
    const QString uuid = QStringLiteral("9b1f4c2a-6e3d-4a8b-b5c7-1d2e3f4a5b6c");
    QStringList links;
    for (int i = 0; links.size() < count; ++i) {
        const QString host = QStringLiteral("n%1.example").arg(i);
        const QString port = QString::number(1000 + i % 60000);
        switch (i % 7) {
        case 0:
            links << QStringLiteral("vless://%1@%2:%3?type=ws&security=tls&path=%2Fws&host=%2&sni=%2#v")
                         .arg(uuid, host, port);
            break;
        case 1:
            links << QStringLiteral(
                         "vless://%1@%2:%3?type=tcp&security=reality&pbk=K&sid=ab&flow=xtls-rprx-vision#r")
                         .arg(uuid, host, port);
            break;
        case 2:
            links << QStringLiteral("trojan://pw%1@%2:%3?type=grpc&serviceName=s#t")
                         .arg(QString::number(i), host, port);
            break;
        case 3:
            links << QStringLiteral("ss://YWVzLTEyOC1nY206cHc@%1:%2#s").arg(host, port);
            break;
        case 4:
            links << QStringLiteral("socks://dTpw@%1:%2#s").arg(host, port);
            break;
        case 5:
            links << QStringLiteral("hysteria2://a@%1:%2?sni=%1&mport=2000-3000#h").arg(host, port);
            break;
        default:
            links
                << QStringLiteral("vmess://") +
                       QString::fromLatin1(
                           QStringLiteral(
                               R"({"v":"2","add":"%1","port":"%2","id":"%3","net":"tcp","type":"http","host":"%1","path":"/","tls":""})")
                               .arg(host, port, uuid)
                               .toUtf8()
                               .toBase64());
        }
    }
    return links;
}

// CPU time of this process, so that other programs on a shared machine do not count.
double cpuSeconds() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const QStringList links = corpus(10000);
    // Read once, as in the program; every configuration below starts from it.
    const nlohmann::ordered_json templ = QCoro::waitFor(loadConfigTemplate());
    const NodeConfigWriter writer(templ);

    // The text must be the one the tree gives, link by link, before any figure counts.
    for (const QString& text : links) {
        const auto link = parseShareLink(text);
        nlohmann::ordered_json config = copyConfigTemplate(templ);
        placeNodeOutbound(config, *link);
        if (writer.write(*link) != config.dump()) {
            std::fprintf(stderr, "bench_outbounds: the written text differs from the tree's for %s\n",
                         qPrintable(text));
            return 1;
        }
    }

    // Both ways of building, round by round in turn, so that a busy spell of the machine meets both.
    constexpr int kRounds = 6;
    double treeSeconds = 0;
    double textSeconds = 0;
    std::size_t bytes = 0;
    int built = 0;
    for (int round = 0; round < kRounds; ++round) {
        const bool tree = round % 2 == 0;
        const double start = cpuSeconds();
        for (const QString& text : links) {
            const auto link = parseShareLink(text);
            if (tree) {
                nlohmann::ordered_json config = copyConfigTemplate(templ);
                placeNodeOutbound(config, *link);
                bytes += config.dump().size();
            } else {
                bytes += writer.write(*link).size();
                ++built;
            }
        }
        (tree ? treeSeconds : textSeconds) += cpuSeconds() - start;
    }
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    const double perSecond = built / textSeconds;
    std::printf("bench_outbounds: %d configurations in %.3f CPU s = %.0f configurations/s (aim > 50000; "
                "through a copy of the template tree: %.0f/s), %.1f KB average text, peak RSS %ld KB%s\n",
                built, textSeconds, perSecond, built / treeSeconds, double(bytes) / (2.0 * built) / 1024.0,
                usage.ru_maxrss, perSecond > 50000 ? "" : "  BELOW AIM");
    return 0;
}
