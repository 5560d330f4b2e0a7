// The kit end to end: a client core through the shim with the program's fixed local ports, a vmess
// peer and the /generate_204 server, and the statistics the program reads.
#include "support/core_kit/core_kit.h"

#include <QDeadlineTimer>
#include <QFileInfo>
#include <QNetworkProxy>
#include <QTcpSocket>
#include <QTest>
#include <QThread>

using namespace tarnix::corekit;

namespace {

const QString kUuid = QStringLiteral("5b1d0c38-3c3e-4b8e-9d55-0f1f3f0c2a71");

// One GET through a SOCKS5 proxy; the status code, or 0.
int getViaSocks(quint16 proxyPort, quint16 port) {
    QTcpSocket s;
    s.setProxy(QNetworkProxy(QNetworkProxy::Socks5Proxy, QStringLiteral("127.0.0.1"), proxyPort));
    s.connectToHost(QStringLiteral("127.0.0.1"), port);
    if (!s.waitForConnected(10000))
        return 0;
    s.write("GET /generate_204 HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
    return readStatusCode(s);
}

Json clientConfig(quint16 peerPort) {
    // Written the way the program's Xray configurations are: api with "listen", rules without "type",
    // geoip:/geosite: rules that need the data files.
    return Json::parse(QStringLiteral(R"({
      "log": {"loglevel": "warning"},
      "api": {"tag": "api", "listen": "127.0.0.1:10085", "services": ["StatsService"]},
      "stats": {},
      "policy": {
        "levels": {"0": {"statsUserUplink": true, "statsUserDownlink": true}},
        "system": {"statsOutboundUplink": true, "statsOutboundDownlink": true}
      },
      "inbounds": [
        {"tag": "socks", "listen": "127.0.0.1", "port": 7898, "protocol": "socks",
         "settings": {"auth": "noauth", "udp": true},
         "sniffing": {"enabled": true, "destOverride": ["http", "tls"], "routeOnly": true}},
        {"tag": "http", "listen": "127.0.0.1", "port": 7899, "protocol": "http", "settings": {}}
      ],
      "outbounds": [
        {"tag": "proxy", "protocol": "vmess",
         "settings": {"vnext": [{"address": "127.0.0.1", "port": %1,
                                 "users": [{"id": "%2", "alterId": 0, "security": "auto"}]}]},
         "streamSettings": {"network": "tcp", "security": "none",
                            "sockopt": {"tcpKeepAliveIdle": 30, "tcpKeepAliveInterval": 30}}},
        {"tag": "direct", "protocol": "freedom", "settings": {}},
        {"tag": "block", "protocol": "blackhole", "settings": {}}
      ],
      "routing": {
        "domainStrategy": "AsIs",
        "rules": [
          {"outboundTag": "block", "domain": ["geosite:category-ads-all"]},
          {"outboundTag": "direct", "domain": ["geosite:cn", "geosite:private"]},
          {"outboundTag": "direct", "ip": ["geoip:private", "geoip:cn"]},
          {"outboundTag": "proxy", "network": "tcp,udp"}
        ]
      }
    })")
                           .arg(peerPort)
                           .arg(kUuid)
                           .toStdString());
}

} // namespace

class CoreKitE2e : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void requestReachesServerThroughPeerAndIsCounted();
};

void CoreKitE2e::requestReachesServerThroughPeerAndIsCounted() {
    Generate204Server web;
    QVERIFY(web.isListening());
    QString error;
    auto peer = V2rayPeer::start(vmessInbound(kUuid), &error);
    QVERIFY2(peer, qPrintable(error));

    auto core = ClientCore::start(clientConfig(peer->port()), {7898, 7899, 10085}, &error);
    QVERIFY2(core, qPrintable(error));
    // The shim execs the core: the process we started is v2ray itself.
    QCOMPARE(QFileInfo(QStringLiteral("/proc/%1/exe").arg(core->pid())).canonicalFilePath(),
             QFileInfo(v2rayPath()).canonicalFilePath());

    QCOMPARE(httpStatusViaProxy(7899, web.url()), 204);
    QCOMPARE(getViaSocks(7898, web.port()), 204);
    QCOMPARE(web.hits(), 2);
    // The peer carried both: its access log names the target of each.
    const QByteArray target = "accepted tcp:127.0.0.1:" + QByteArray::number(web.port());
    QTRY_VERIFY_WITH_TIMEOUT(peer->output().count(target) == 2, 10000);

    std::optional<qint64> up, down;
    QDeadlineTimer deadline(15000);
    for (int attempt = 0; attempt < 60 && !deadline.hasExpired(); ++attempt) {
        if (const auto stats = statsQuery(10085)) {
            up = statValue(*stats, "outbound>>>proxy>>>traffic>>>uplink");
            down = statValue(*stats, "outbound>>>proxy>>>traffic>>>downlink");
            if (up.value_or(0) > 0 && down.value_or(0) > 0)
                break;
        }
        QThread::msleep(250);
    }
    QVERIFY(up.value_or(0) > 0);
    QVERIFY(down.value_or(0) > 0);

    QCOMPARE(core->stop(), 0);
    QVERIFY(!core->isRunning());
    // With the core gone the query fails instead of inventing numbers.
    QVERIFY(!statsQuery(10085));
}

QTEST_GUILESS_MAIN(CoreKitE2e)
#include "tst_core_kit_e2e.moc"
