// Node configurations built from share links carry a request through Debian's v2ray to a real peer
// (v2ray or ss-server), also after the link went through the edit form unchanged, and the same link
// with a wrong secret or server name does not.
#include "nodes/node_config.h"
#include "nodes/share_link_from_form.h"
#include "nodes/share_link_to_form.h"
#include "nodes/share_link_url.h"
#include "support/await.h"
#include "support/core_kit/core_kit.h"
#include "support/proc_net.h"
#include "support/test_ca/test_ca.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QTest>
#include <QThread>
#include <QUrl>
#include <QtConcurrent>
#include <qcoro/qcorotask.h>

using namespace tarnix;
using namespace tarnix::corekit;

namespace {

const QString kUuid = QStringLiteral("5a0c5f0e-3b7d-4d57-9a43-6c1f8c2e7b10");
const QString kWrongUuid = QStringLiteral("5a0c5f0e-3b7d-4d57-9a43-6c1f8c2e7b11");
const QString kPassword = QStringLiteral("pw-Tarnix 1");

QString vmessLink(Json share) {
    Json base = {{"v", "2"},     {"ps", "e2e"},    {"add", "127.0.0.1"}, {"aid", "0"}, {"scy", "auto"},
                 {"net", "tcp"}, {"type", "none"}, {"host", ""},         {"path", ""}, {"tls", ""}};
    base.update(share);
    // Encoded once the peer's port is known (see withPort).
    return QStringLiteral("vmess-json:") + QString::fromStdString(base.dump());
}

QString withPort(QString link, quint16 port) {
    link.replace(QStringLiteral("%PORT%"), QString::number(port));
    if (link.startsWith(QLatin1String("vmess-json:")))
        link = QStringLiteral("vmess://") + QString::fromLatin1(link.mid(11).toUtf8().toBase64());
    return link;
}

QString b64(const QString& text) {
    return QString::fromLatin1(
        text.toUtf8().toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
}

// The node's configuration with its local inbounds and API moved to free ports.
Json clientConfig(const QString& link, quint16* httpPort, QString* error) {
    try {
        const auto parsed = parseShareLink(link);
        Json config = testkit::await(buildNodeConfig(*parsed));
        for (Json& inbound : config["inbounds"])
            inbound["port"] = freePort();
        for (const Json& inbound : config["inbounds"]) {
            if (inbound.value("tag", "") == "http")
                *httpPort = inbound["port"].get<quint16>();
        }
        config["api"]["listen"] = "127.0.0.1:" + std::to_string(freePort());
        return config;
    } catch (const std::exception& e) {
        *error = QString::fromUtf8(e.what());
        return {};
    }
}

// Whether pid holds a UDP socket on 127.0.0.1:port. Someone else's socket on that port (one bound
// between the pick and the peer's start) would make a bind test say yes for a peer that failed.
bool udpPortHeldBy(qint64 pid, quint16 port) {
    QByteArray inode;
    for (const testkit::ProcSocket& s : testkit::procSockets(QStringLiteral("udp")))
        if (s.address == QHostAddress(QHostAddress::LocalHost) && s.port == port)
            inode = s.inode;
    if (inode.isEmpty())
        return false;
    const QString fds = QStringLiteral("/proc/%1/fd").arg(pid);
    const QByteArray socket = "socket:[" + inode + "]";
    for (const QString& fd : QDir(fds).entryList(QDir::NoDotAndDotDot | QDir::System | QDir::Files))
        if (QFile::symLinkTarget(fds + u'/' + fd).endsWith(QString::fromLatin1(socket)))
            return true;
    return false;
}

// A v2ray server on a UDP transport (kcp, quic), which the kit's TCP port wait cannot see.
std::unique_ptr<KitProcess> startUdpPeer(Json inbound, quint16* port, QString* error) {
    auto process = std::make_unique<KitProcess>();
    *port = freeUdpPort();
    inbound["listen"] = "127.0.0.1";
    inbound["port"] = *port;
    // "info": its log shows what reached it, for a failure's message.
    const Json config = {{"log", {{"loglevel", "info"}}},
                         {"inbounds", Json::array({inbound})},
                         {"outbounds", Json::array({{{"protocol", "freedom"}, {"tag", "direct"}}})}};
    QFile file(process->workDir() + QStringLiteral("/peer.json"));
    if (!file.open(QIODevice::WriteOnly) || file.write(QByteArray::fromStdString(config.dump())) < 0)
        return nullptr;
    file.close();
    if (!process->start(shimPath(), {QStringLiteral("run"), QStringLiteral("-c"), file.fileName()},
                        std::nullopt, {}, error))
        return nullptr;
    QDeadlineTimer deadline(15000);
    while (!udpPortHeldBy(process->pid(), *port)) {
        if (deadline.hasExpired() || !process->isRunning()) {
            *error = QStringLiteral("udp peer did not bind: ") + QString::fromUtf8(process->output());
            return nullptr;
        }
        QThread::msleep(50);
    }
    return process;
}

struct Attempt {
    QString link;
    std::unique_ptr<ClientCore> core;
    quint16 httpPort = 0;
    int status = 0;
};

// The wrong-secret attempts of one row, still being fetched while later rows run.
struct Pending {
    QString row;
    std::unique_ptr<V2rayPeer> v2ray;
    std::unique_ptr<KitProcess> udpPeer;
    std::unique_ptr<SsServer> ssServer;
    std::unique_ptr<Generate204Server> web;
    std::vector<Attempt> attempts;
    QList<QFuture<int>> fetches;

    bool finished() const {
        return std::all_of(fetches.begin(), fetches.end(),
                           [](const QFuture<int>& f) { return f.isFinished(); });
    }
};

// The good link and the same link read into the form and written back unchanged.
constexpr size_t kGoodLinks = 2;

QString editedUnchanged(const QString& link) {
    const auto form = shareLinkToFormParams(link);
    const auto written = form ? shareLinkFromForm(shareLinkScheme(link), *form) : std::nullopt;
    return written.value_or(QString());
}

// A wrong link gets no answer at all from some peers (they drain the connection), so its fetch is
// bounded well below the good one's and the rows do not wait for it.
constexpr int kWrongLinkBoundMs = 5000;

} // namespace

class OutboundsE2e : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void linkReachesPeer_data();
    void linkReachesPeer();
    void wrongLinksAreRefused();

private:
    // Ends the pending rows whose fetches are done (all of them with wait), noting what they got.
    void reap(bool wait);

    std::vector<Pending> m_pending;
    QStringList m_wrongResults; // "row: link -> status", one per wrong link
    QStringList m_wrongFailures;
    std::unique_ptr<testkit::TestCa> m_ca;
    std::optional<testkit::TestCa::Issued> m_cert;
};

void OutboundsE2e::initTestCase() {
    m_ca = std::make_unique<testkit::TestCa>();
    QVERIFY2(m_ca->isValid(), qPrintable(m_ca->errorString()));
    m_cert = m_ca->issue(QStringLiteral("localhost"));
    QVERIFY2(m_cert, qPrintable(m_ca->errorString()));
    // The cores are Go programs: they trust exactly this CA, so certificate checks stay on.
    qputenv("SSL_CERT_FILE", m_ca->caBundlePath().toLocal8Bit());
}

void OutboundsE2e::linkReachesPeer_data() {
    // peer: the server inbound ("streamSettings" without TLS; "tls" adds the test certificate) or
    // {"ss-server": method}. good/bad: links with %PORT% for the peer's port; each bad link must fail.
    QTest::addColumn<Json>("peer");
    QTest::addColumn<QString>("good");
    QTest::addColumn<QStringList>("bad");

    const Json tcp = {{"network", "tcp"}};
    const Json ws = {{"network", "ws"}, {"wsSettings", {{"path", "/e2e-ws"}}}};
    const Json h2 = {{"network", "h2"}, {"httpSettings", {{"path", "/e2e-h2"}, {"host", {"localhost"}}}}};
    const Json kcp = {{"network", "kcp"},
                      {"kcpSettings", {{"header", {{"type", "none"}}}, {"seed", "e2e-seed"}}}};
    const Json quic = {{"network", "quic"},
                       {"quicSettings", {{"security", "none"}, {"key", ""}, {"header", {{"type", "none"}}}}}};
    const Json tcpHttp = {{"network", "tcp"},
                          {"tcpSettings", {{"header", {{"type", "http"}, {"request", {{"path", {"/"}}}}}}}}};
    const std::string uuid = kUuid.toStdString();
    const Json vmess = vmessInbound(kUuid);
    const Json vless = vlessInbound(kUuid);
    const auto with = [](Json inbound, const Json& stream, bool tls = false) {
        inbound["streamSettings"] = stream;
        if (tls)
            inbound["streamSettings"]["security"] = "tls";
        return inbound;
    };

    const auto vm = [&](const Json& share, const QString& id = kUuid) {
        Json s = share;
        s["port"] = "%PORT%";
        s["id"] = id.toStdString();
        return vmessLink(s);
    };
    const auto vmRow = [&](const char* name, const Json& stream, const Json& share, bool tls = false) {
        QStringList bad{vm(share, kWrongUuid)};
        if (tls) {
            Json wrongName = share;
            wrongName["sni"] = "wrong.localhost";
            bad << vm(wrongName);
        }
        QTest::newRow(name) << with(vmess, stream, tls) << vm(share) << bad;
    };
    vmRow("vmess tcp", tcp, Json::object());
    vmRow("vmess tcp http header", tcpHttp, {{"type", "http"}, {"host", "localhost"}, {"path", "/"}});
    vmRow("vmess ws", ws, {{"net", "ws"}, {"path", "/e2e-ws"}, {"host", "localhost"}});
    vmRow("vmess ws tls", ws, {{"net", "ws"}, {"path", "/e2e-ws"}, {"tls", "tls"}, {"sni", "localhost"}},
          true);
    vmRow("vmess h2 tls", h2, {{"net", "h2"}, {"path", "/e2e-h2"}, {"host", "localhost"}, {"tls", "tls"}},
          true);
    vmRow("vmess kcp", kcp, {{"net", "kcp"}, {"path", "e2e-seed"}});
    vmRow("vmess quic", quic, {{"net", "quic"}, {"host", "none"}, {"path", ""}});

    const auto vl = [&](const QString& query, const QString& id = kUuid) {
        return QStringLiteral("vless://%1@127.0.0.1:%PORT%?encryption=none&%2#vless").arg(id, query);
    };
    const auto vlRow = [&](const char* name, const Json& stream, const QString& query, bool tls = false) {
        QStringList bad{vl(query, kWrongUuid)};
        if (tls)
            bad << vl(QString(query).replace(QStringLiteral("sni=localhost"),
                                             QStringLiteral("sni=wrong.localhost")));
        QTest::newRow(name) << with(vless, stream, tls) << vl(query) << bad;
    };
    vlRow("vless tcp", tcp, QStringLiteral("type=tcp"));
    vlRow("vless tcp tls", tcp, QStringLiteral("type=tcp&security=tls&sni=localhost"), true);
    vlRow("vless ws", ws, QStringLiteral("type=ws&path=%2Fe2e-ws"));
    vlRow("vless kcp", kcp, QStringLiteral("type=kcp&seed=e2e-seed"));
    vlRow("vless h2 tls", h2,
          QStringLiteral("type=http&path=/e2e-h2&host=localhost&security=tls&sni=localhost"), true);

    const auto tr = [&](const QString& query, const QString& password = kPassword) {
        return QStringLiteral("trojan://%1@127.0.0.1:%PORT%?%2#trojan")
            .arg(QString::fromLatin1(QUrl::toPercentEncoding(password)), query);
    };
    const Json trojan = {{"protocol", "trojan"},
                         {"settings", {{"clients", Json::array({{{"password", kPassword.toStdString()}}})}}}};
    for (const auto& [name, stream, query] :
         {std::tuple{"trojan tcp tls", tcp, QStringLiteral("sni=localhost")},
          std::tuple{"trojan ws tls", ws, QStringLiteral("type=ws&path=/e2e-ws&sni=localhost")}}) {
        QTest::newRow(name) << with(trojan, stream, true) << tr(query)
                            << QStringList{tr(query, QStringLiteral("wrong")),
                                           tr(QString(query).replace(QStringLiteral("sni=localhost"),
                                                                     QStringLiteral("sni=wrong.localhost")))};
    }
    // The older spelling "peer" names the server when "sni" is absent: the certificate names only
    // "localhost", the link's host is an address.
    QTest::newRow("trojan tcp tls peer")
        << with(trojan, tcp, true) << tr(QStringLiteral("peer=localhost"))
        << QStringList{tr(QStringLiteral("peer=localhost"), QStringLiteral("wrong")),
                       tr(QStringLiteral("peer=wrong.localhost"))};

    const auto ss = [&](const QString& method, const QString& password = kPassword) {
        return QStringLiteral("ss://%1@127.0.0.1:%PORT%#ss").arg(b64(method + QLatin1Char(':') + password));
    };
    for (const char* method : {"aes-128-gcm", "aes-256-gcm", "chacha20-ietf-poly1305"}) {
        const QString m = QString::fromLatin1(method);
        QTest::addRow("shadowsocks %s v2ray", method)
            << shadowsocksInbound(m, kPassword) << ss(m) << QStringList{ss(m, QStringLiteral("wrong"))};
        QTest::addRow("shadowsocks %s ss-server", method)
            << Json{{"ss-server", method}} << ss(m) << QStringList{ss(m, QStringLiteral("wrong"))};
    }

    const auto so = [](const QString& credentials) -> QString {
        return QStringLiteral("socks://") + credentials + QStringLiteral("127.0.0.1:%PORT%#socks");
    };
    QTest::newRow("socks with auth") << socksInbound(QStringLiteral("e2e"), kPassword)
                                     << so(b64(QStringLiteral("e2e:") + kPassword) + QLatin1Char('@'))
                                     << QStringList{so(b64(QStringLiteral("e2e:wrong")) + QLatin1Char('@')),
                                                    so({})};
    // Without an account the only wrong secret is one the peer does not expect: a peer that wants
    // an account refuses the link that gives none (above), one without accounts takes any.
    QTest::newRow("socks without auth") << socksInbound() << so({}) << QStringList{};
}

void OutboundsE2e::linkReachesPeer() {
    QFETCH(Json, peer);
    QFETCH(QString, good);
    QFETCH(QStringList, bad);

    reap(false);
    Pending pending;
    pending.row = QString::fromLatin1(QTest::currentDataTag());
    QString error;
    quint16 port = 0;
    const std::string network =
        peer.contains("streamSettings") ? peer["streamSettings"].value("network", "") : "";
    if (peer.contains("ss-server")) {
        pending.ssServer =
            SsServer::start(QString::fromStdString(peer["ss-server"].get<std::string>()), kPassword, &error);
        QVERIFY2(pending.ssServer, qPrintable(error));
        port = pending.ssServer->port();
    } else {
        if (peer.contains("streamSettings") && peer["streamSettings"].value("security", "") == "tls") {
            peer["streamSettings"]["tlsSettings"] = {
                {"certificates", Json::array({{{"certificateFile", m_cert->certPath.toStdString()},
                                               {"keyFile", m_cert->keyPath.toStdString()}}})}};
        }
        if (network == "kcp" || network == "quic") {
            pending.udpPeer = startUdpPeer(peer, &port, &error);
            QVERIFY2(pending.udpPeer, qPrintable(error));
        } else {
            pending.v2ray = V2rayPeer::start(peer, &error);
            QVERIFY2(pending.v2ray, qPrintable(error));
            port = pending.v2ray->port();
        }
    }

    pending.web = std::make_unique<Generate204Server>();
    QVERIFY(pending.web->isListening());
    const QString url = pending.web->url();

    // Every link runs through a core of its own; the wrong ones are fetched in the background.
    const QString edited = editedUnchanged(withPort(good, port));
    QVERIFY2(!edited.isEmpty(), qPrintable(good));
    for (const QString& link : QStringList{good, edited} + bad) {
        Attempt a;
        a.link = withPort(link, port);
        const Json config = clientConfig(a.link, &a.httpPort, &error);
        QVERIFY2(!config.is_null(), qPrintable(a.link + QStringLiteral(": ") + error));
        a.core = ClientCore::start(config, {a.httpPort}, &error);
        QVERIFY2(a.core, qPrintable(error));
        pending.attempts.push_back(std::move(a));
    }
    for (size_t i = kGoodLinks; i < pending.attempts.size(); ++i)
        pending.fetches << QtConcurrent::run([port = pending.attempts[i].httpPort, url] {
            return corekit::httpStatusViaProxy(port, url, kWrongLinkBoundMs);
        });

    QStringList goodFailures;
    for (size_t i = 0; i < kGoodLinks; ++i) {
        const Attempt& a = pending.attempts[i];
        const int status = corekit::httpStatusViaProxy(a.httpPort, url, 20000);
        if (status != 204) {
            const KitProcess* udp = pending.udpPeer.get();
            const QByteArray peerLog = udp             ? udp->output()
                                       : pending.v2ray ? pending.v2ray->output()
                                                       : QByteArray();
            goodFailures << QStringLiteral("status %1 for %2\n%3\npeer%4:\n%5")
                                .arg(status)
                                .arg(a.link, QString::fromUtf8(a.core->output()),
                                     udp && !udp->isRunning() ? QStringLiteral(" (ended)") : QString(),
                                     QString::fromUtf8(peerLog));
        }
    }
    m_pending.push_back(std::move(pending));
    QVERIFY2(goodFailures.isEmpty(), qPrintable(goodFailures.join(u'\n')));
}

void OutboundsE2e::reap(bool wait) {
    for (auto it = m_pending.begin(); it != m_pending.end();) {
        if (!wait && !it->finished()) {
            ++it;
            continue;
        }
        for (qsizetype i = 0; i < it->fetches.size(); ++i) {
            const int status = it->fetches[i].result();
            const QString line = it->row + QStringLiteral(": ") + it->attempts[size_t(i) + kGoodLinks].link +
                                 QStringLiteral(" -> ") + QString::number(status);
            m_wrongResults << line;
            if (status == 204)
                m_wrongFailures << line;
        }
        // Only the good links may have reached the web server.
        if (it->web->hits() != int(kGoodLinks))
            m_wrongFailures << it->row + QStringLiteral(": web hits ") + QString::number(it->web->hits());
        it = m_pending.erase(it);
    }
}

void OutboundsE2e::wrongLinksAreRefused() {
    reap(true);
    qInfo().noquote() << m_wrongResults.join(u'\n');
    QVERIFY(m_wrongResults.size() >= 20);
    QVERIFY2(m_wrongFailures.isEmpty(), qPrintable(m_wrongFailures.join(u'\n')));
}

QTEST_GUILESS_MAIN(OutboundsE2e)
#include "tst_share_link_outbound_e2e.moc"
