// Links per second through read + validate over a generated 10,000-link corpus of all seven
// protocols, on one thread. Aim: over 200,000 links/s.
#include "nodes/node_errors.h"
#include "nodes/share_link_url.h"
#include "nodes/share_link_validation.h"

#include <QElapsedTimer>
#include <QString>
#include <QStringList>
#include <cstdio>
#include <random>
#include <time.h>

using namespace tarnix;

namespace {

// CPU time of this thread: on a shared machine wall time also counts the waits for a core.
double threadCpuSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

// Takes one generator value per digit. The modulo favours no digit, since 16 divides the
// generator's 2^32 values evenly.
QString hex(std::mt19937& rng, int n) {
    static const char digits[] = "0123456789abcdef";
    QString s;
    for (int i = 0; i < n; ++i)
        s += QLatin1Char(digits[rng() % 16]);
    return s;
}

// Only the 8-4-4-4-12 shape is fixed; the version and variant digits are random like the rest.
QString uuid(std::mt19937& rng) {
    return hex(rng, 8) + u'-' + hex(rng, 4) + u'-' + hex(rng, 4) + u'-' + hex(rng, 4) + u'-' + hex(rng, 12);
}

// Uses the standard alphabet either way; pad only decides whether trailing = signs stay. For
// example, "user:" with eight digits is 13 bytes, which become 20 characters ending in two =
// signs.
QString b64(const QString& s, bool pad = true) {
    return QString::fromLatin1(
        s.toUtf8().toBase64(pad ? QByteArray::Base64Encoding : QByteArray::OmitTrailingEquals));
}

// The last decimal digit of i picks one of ten shapes, so 10,000 links hold 1,000 of each: vless
// has three shapes (0, 1 and 9), ss has two (4 and 5), and the other five protocols have one each.
QString makeLink(std::mt19937& rng, int i) {
    const QString host = QStringLiteral("n%1.example.com").arg(i);
    const QString port = QString::number(1 + rng() % 65535);
    // The number is joined with + because arg() would take %99 and %20 in this text for place
    // markers.
    const QString remark = QStringLiteral("%E9%A6%99%E6%B8%AF%20") + QString::number(i);
    switch (i % 10) {
    case 0:
        return QStringLiteral("vless://") + uuid(rng) + u'@' + host + u':' + port +
               QStringLiteral(
                   "?encryption=none&flow=xtls-rprx-vision&security=reality&sni=www.example.org&fp=chrome"
                   "&pbk=SbVKOEMjK0sIlbwg4akyBg5mL5KZwwB-ed4eEE7YnRc&sid=6ba85179e30d4fc2&type=tcp#") +
               remark;
    case 1:
        return QStringLiteral("vless://") + uuid(rng) + u'@' + host + u':' + port +
               QStringLiteral("?type=ws&security=tls&path=%2Fws%3Fed%3D2048&host=") + host + u'#' + remark;
    case 2: {
        // The first arg() fills %1; the second then fills %2, %3 and %4 in one pass. %2 stands
        // twice, as the address and as the host.
        const QString json =
            QStringLiteral(R"({"v":"2","ps":"node %1","add":"%2","port":"%3","id":"%4","aid":"0",)"
                           R"("scy":"auto","net":"ws","type":"none","host":"%2","path":"/v","tls":"tls"})")
                .arg(i)
                .arg(host, port, uuid(rng));
        // Here i runs 2, 12, 22, 32: padding is kept for 2 and 22 and dropped for 12 and 32, so
        // both forms are read.
        return QStringLiteral("vmess://") + b64(json, i % 20 == 2);
    }
    case 3:
        return QStringLiteral("trojan://") + hex(rng, 16) + u'@' + host + u':' + port +
               QStringLiteral("?security=tls&sni=") + host + QStringLiteral("&type=grpc&serviceName=g#") +
               remark;
    case 4:
        return QStringLiteral("ss://") + b64(QStringLiteral("aes-256-gcm:") + hex(rng, 12), false) + u'@' +
               host + u':' + port + u'#' + remark;
    case 5:
        // The user info is plain text here, not base64 as in case 4. 22 digits and the escaped ==
        // make 24 base64 characters, the length of a 16-byte key. The modulo keeps the last
        // address group within the four digits IPv6 allows.
        return QStringLiteral("ss://2022-blake3-aes-128-gcm:") + hex(rng, 22) +
               QStringLiteral("%3D%3D@[2001:db8::") + QString::number(i % 9999) + QStringLiteral("]:") +
               port + QStringLiteral("/?plugin=v2ray-plugin%3Bmode%3Dwebsocket%3Bpath%3D%2Fp%3Bmux%3D4#") +
               remark;
    case 6:
        return QStringLiteral("socks://") + b64(QStringLiteral("user:") + hex(rng, 8)) + u'@' + host + u':' +
               port + u'#' + remark;
    case 7:
        return QStringLiteral("hysteria2://") + hex(rng, 20) + u'@' + host + u':' + port +
               QStringLiteral("/?obfs=salamander&obfs-password=") + hex(rng, 8) + QStringLiteral("&sni=") +
               host + QStringLiteral("&mport=20000-50000&insecure=0#") + remark;
    case 8:
        return QStringLiteral("wireguard://") + hex(rng, 32) + QStringLiteral("%2B%3D@") + host + u':' +
               port + QStringLiteral("?publickey=") + hex(rng, 32) +
               QStringLiteral("%3D&address=10.0.0.2%2F32&mtu=1420&reserved=1,2,3#") + remark;
    default:
        // The address has no brackets, so only the last colon sets the port apart: i = 19 gives
        // 2001:db8::19 followed by a colon and the port.
        return QStringLiteral("vless://") + uuid(rng) + u'@' + QStringLiteral("2001:db8::") +
               QString::number(i % 9999) + u':' + port +
               QStringLiteral("?type=xhttp&mode=auto&extra=%7B%22a%22%3A1%7D#") + remark;
    }
}

} // namespace

int main() {
    // Refusals are logged; keep that text off the terminal, the cost of logging stays measured.
    if (std::FILE* sink = std::fopen("/dev/null", "w"))
        stderr = sink;

    // The fixed seed makes each run of a build measure the same corpus, so results can be
    // compared.
    std::mt19937 rng(20240601);
    QStringList corpus;
    for (int i = 0; i < 10000; ++i)
        corpus << makeLink(rng, i);

    // An untimed pass sorts the links into three outcomes: no rule problems, some rule problems,
    // or refused by an ArgumentError. It also runs the code once before the timing begins.
    long long valid = 0, refused = 0, failed = 0;
    for (const QString& link : corpus) {
        try {
            const auto parsed = parseShareLink(link);
            validateShareLink(*parsed).isEmpty() ? ++valid : ++failed;
        } catch (const ArgumentError&) {
            ++refused;
        }
    }

    // Best of a few rounds, bounded in count and time.
    double best = 0;
    double bestWall = 0;
    QElapsedTimer total;
    total.start();
    // The time limit is checked only between rounds, so a round begun before 20 s still runs to
    // its end.
    for (int round = 0; round < 10 && total.elapsed() < 20000; ++round) {
        QElapsedTimer t;
        t.start();
        const double cpuStart = threadCpuSeconds();
        // Gathers something from each result so that the work cannot be optimised away. The terms
        // are never negative, so the check after the loop does not fire; it only makes the sum
        // count as used.
        long long sink = 0;
        for (const QString& link : corpus) {
            try {
                const auto parsed = parseShareLink(link);
                sink += validateShareLink(*parsed).size() + (quickValidateShareLink(*parsed) ? 1 : 0);
            } catch (const ArgumentError&) {
                ++sink;
            }
        }
        const double seconds = double(t.nsecsElapsed()) / 1e9;
        const double cpu = threadCpuSeconds() - cpuStart;
        bestWall = std::max(bestWall, double(corpus.size()) / seconds);
        // Skips a round in which the CPU clock did not advance, which would divide by zero. The
        // aim of 200,000 links/s means 10,000 links in under 50 ms of CPU time. The best CPU and
        // wall figures may come from different rounds.
        if (cpu > 0)
            best = std::max(best, double(corpus.size()) / cpu);
        if (sink < 0)
            std::printf("impossible\n");
    }
    std::printf("links: %lld valid, %lld with rule problems, %lld refused\n", valid, failed, refused);
    std::printf(
        "read + validate: %.0f links/s per CPU second on one thread (aim: over 200000); %.0f by wall clock\n",
        best, bestWall);
    return 0;
}
