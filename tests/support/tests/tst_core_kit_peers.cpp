// Every kind of peer the kit starts carries a request from a client core to the /generate_204 server,
// including transports the shim translates for v2ray on both ends.
#include "support/core_kit/core_kit.h"

#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>

using namespace tarnix::corekit;

// Sends one GET through a chain of a client core's HTTP inbound, its single outbound, a separately
// started server and the web server, and takes the 204 answer and the web server's hit count as
// proof of delivery. The data functions supply rows, and the test functions build both ends from
// the same values, so that client and server agree on credentials and transport. The server has to
// start first, because its port goes into the client's outbound before the core starts. The
// certificate made in initTestCase is shared by the rows with TLS. takenPortIsRefused covers the
// opposite case, where a start must fail.
Q_DECLARE_METATYPE(Json)

namespace {

// Used for the server's user and the client's user alike, since vmess and vless accept only ids
// the server knows.
const char* kUuid = "0f6a5e1c-7f2b-4c4e-8f0e-2d8f1b6a9c33";

// allowInsecure turns off verification of the peer's certificate, so the rows need no trust store
// of their own. The server name is the address the certificate is made for.
Json clientTls() {
    return {{"serverName", "127.0.0.1"}, {"allowInsecure", true}};
}

} // namespace

class CoreKitPeers : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void peerCarriesRequest_data();
    void peerCarriesRequest();
    void ssServerCarriesRequest_data();
    void ssServerCarriesRequest();
    void takenPortIsRefused();

private:
    // A member rather than a local, so that the certificate files made here last until the last
    // row has run.
    QTemporaryDir m_dir;
    TestCertificate m_cert;
};

// When a check fails here, Qt Test runs none of the test functions, so no row starts a peer with
// empty certificate paths.
void CoreKitPeers::initTestCase() {
    QVERIFY(m_dir.isValid());
    QString error;
    const auto cert = makeCertificate(m_dir.path(), {QStringLiteral("127.0.0.1")}, &error);
    QVERIFY2(cert, qPrintable(error));
    m_cert = *cert;
}

// The flags in "stream" are looked up with defaults, so an empty object means no TLS, no flow and
// a core that must start.
void CoreKitPeers::peerCarriesRequest_data() {
    QTest::addColumn<QString>("kind");
    QTest::addColumn<Json>("stream"); // "tls": TLS on both ends; "flow": the client user's flow;
                                      // "refused": the core must refuse the configuration
    QTest::addColumn<QString>("network");

    QTest::newRow("vmess tcp") << "vmess" << Json::object() << "tcp";
    QTest::newRow("vmess ws tls") << "vmess" << Json{{"tls", true}} << "ws";
    QTest::newRow("vless tcp") << "vless" << Json::object() << "tcp";
    // v2ray has no vision flow: the shim refuses it rather than carry the request without it.
    QTest::newRow("vless vision flow tls refused")
        << "vless" << Json{{"tls", true}, {"flow", "xtls-rprx-vision"}, {"refused", true}} << "tcp";
    QTest::newRow("vless httpupgrade") << "vless" << Json::object() << "httpupgrade";
    QTest::newRow("vless xhttp tls") << "vless" << Json{{"tls", true}} << "xhttp";
    QTest::newRow("trojan tls") << "trojan" << Json{{"tls", true}} << "tcp";
    QTest::newRow("shadowsocks") << "shadowsocks" << Json::object() << "tcp";
    // "socks" is not compared by name in peerCarriesRequest: it takes the final else branch, as
    // would a new kind added here without a branch of its own.
    QTest::newRow("socks with account") << "socks" << Json::object() << "tcp";
}

// For "vmess ws tls" this gives a vmess inbound and outbound with one user id, network "ws" and
// path "/kit-ws" on both ends, the certificate files on the server and clientTls() on the client.
void CoreKitPeers::peerCarriesRequest() {
    QFETCH(QString, kind);
    QFETCH(Json, stream);
    QFETCH(QString, network);
    const bool tls = stream.value("tls", false);
    const std::string net = network.toStdString();
    const std::string uuid = kUuid;

    Json inbound;
    Json outSettings;
    if (kind == QLatin1String("vmess")) {
        inbound = vmessInbound(QString::fromLatin1(kUuid));
        // Port 0 holds the place until the peer runs and its real port is known; the other kinds
        // do the same.
        outSettings = {{"vnext", Json::array({{{"address", "127.0.0.1"},
                                               {"port", 0},
                                               {"users", Json::array({{{"id", uuid}, {"alterId", 0}}})}}})}};
    } else if (kind == QLatin1String("vless")) {
        inbound = vlessInbound(QString::fromLatin1(kUuid));
        outSettings = {
            {"vnext", Json::array({{{"address", "127.0.0.1"},
                                    {"port", 0},
                                    {"users", Json::array({{{"id", uuid}, {"encryption", "none"}}})}}})}};
        // Only the client's user gets the flow. The inbound is built without it, so the peer still
        // starts and the refusal has to come from the client core.
        if (stream.contains("flow"))
            outSettings["vnext"][0]["users"][0]["flow"] = stream["flow"];
    } else if (kind == QLatin1String("trojan")) {
        inbound = trojanInbound(QStringLiteral("tr-secret"), m_cert.certFile, m_cert.keyFile);
        outSettings = {
            {"servers", Json::array({{{"address", "127.0.0.1"}, {"port", 0}, {"password", "tr-secret"}}})}};
    } else if (kind == QLatin1String("shadowsocks")) {
        inbound = shadowsocksInbound(QStringLiteral("aes-128-gcm"), QStringLiteral("ss-secret"));
        outSettings = {{"servers", Json::array({{{"address", "127.0.0.1"},
                                                 {"port", 0},
                                                 {"method", "aes-128-gcm"},
                                                 {"password", "ss-secret"}}})}};
    } else {
        inbound = socksInbound(QStringLiteral("kit"), QStringLiteral("kit-pass"));
        outSettings = {
            {"servers", Json::array({{{"address", "127.0.0.1"},
                                      {"port", 0},
                                      {"users", Json::array({{{"user", "kit"}, {"pass", "kit-pass"}}})}}})}};
    }
    // Both ends get the same Xray-style stream settings; the shim translates them for v2ray alike.
    Json serverStream = tls ? serverTls(m_cert.certFile, m_cert.keyFile) : Json{{"network", "tcp"}};
    Json clientStream = {{"network", net}};
    if (tls) {
        clientStream["security"] = "tls";
        clientStream["tlsSettings"] = clientTls();
    }
    // Set after serverTls(), so the row's network replaces any that the helper chose.
    serverStream["network"] = net;
    if (net == "ws") {
        // One assignment serves both ends, so their paths cannot drift apart; a server answers a
        // WebSocket handshake only on its own path.
        serverStream["wsSettings"] = clientStream["wsSettings"] = {{"path", "/kit-ws"}};
    } else if (net == "httpupgrade") {
        serverStream["httpupgradeSettings"] =
            clientStream["httpupgradeSettings"] = {{"path", "/kit-up"}, {"host", "127.0.0.1"}};
    } else if (net == "xhttp") {
        serverStream["xhttpSettings"] = clientStream["xhttpSettings"] = {{"path", "/kit-x"}};
    }
    // Replaces any stream settings the inbound helper made, including those of trojanInbound, with
    // the ones built from the row.
    inbound["streamSettings"] = serverStream;

    Generate204Server web;
    QVERIFY(web.isListening());
    QString error;
    auto peer = V2rayPeer::start(inbound, &error);
    QVERIFY2(peer, qPrintable(error));

    // A reference into outSettings, whose list is named "vnext" for vmess and vless and "servers"
    // for the rest. The port must be written before config is built below, because config takes a
    // copy.
    auto& server = outSettings.contains("vnext") ? outSettings["vnext"][0] : outSettings["servers"][0];
    server["port"] = peer->port();
    const quint16 httpPort = freePort();
    const Json config = {{"log", {{"loglevel", "warning"}}},
                         {"inbounds", Json::array({{{"tag", "http"},
                                                    {"listen", "127.0.0.1"},
                                                    {"port", httpPort},
                                                    {"protocol", "http"},
                                                    {"settings", Json::object()}}})},
                         {"outbounds", Json::array({{{"tag", "proxy"},
                                                     {"protocol", kind.toStdString()},
                                                     {"settings", outSettings},
                                                     {"streamSettings", clientStream}}})}};
    auto core = ClientCore::start(config, {httpPort}, &error);
    // The peer and the web server are already running here, so a missing core can only be due to
    // the client's side. The message is checked as well, to tell a refusal from some other failed
    // start.
    if (stream.value("refused", false)) {
        QVERIFY(!core);
        QVERIFY2(error.contains(QLatin1String("not supported")), qPrintable(error));
        // Nothing may have reached the web server by another way.
        QCOMPARE(web.hits(), 0);
        return;
    }
    QVERIFY2(core, qPrintable(error));

    // The hit count rules out a 204 that came from somewhere other than this web server.
    QCOMPARE(httpStatusViaProxy(httpPort, web.url()), 204);
    QCOMPARE(web.hits(), 1);
    const QByteArray target = "accepted tcp:127.0.0.1:" + QByteArray::number(web.port());
    // The hit alone does not show which way the request took; the peer's log line does. It arrives
    // through another process's output, hence the wait of up to 10 seconds.
    QTRY_VERIFY_WITH_TIMEOUT(peer->output().contains(target), 10000);
}

void CoreKitPeers::ssServerCarriesRequest_data() {
    QTest::addColumn<QString>("method");
    QTest::newRow("aes-256-gcm") << "aes-256-gcm";
    QTest::newRow("chacha20-ietf-poly1305") << "chacha20-ietf-poly1305";
}

void CoreKitPeers::ssServerCarriesRequest() {
    QFETCH(QString, method);
    Generate204Server web;
    QString error;
    // Spaces, an ampersand and quotes would be changed by any step that splits or requotes the
    // password. The client is given the same text below, so a changed one fails the request.
    auto ss = SsServer::start(method, QStringLiteral("pass with spaces & \"quotes\""), &error);
    QVERIFY2(ss, qPrintable(error));
    const quint16 httpPort = freePort();
    const Json config = {
        {"inbounds", Json::array({{{"listen", "127.0.0.1"}, {"port", httpPort}, {"protocol", "http"}}})},
        {"outbounds",
         Json::array({{{"tag", "proxy"},
                       {"protocol", "shadowsocks"},
                       {"settings",
                        {{"servers", Json::array({{{"address", "127.0.0.1"},
                                                   {"port", ss->port()},
                                                   {"method", method.toStdString()},
                                                   {"password", "pass with spaces & \"quotes\""}}})}}}}})}};
    auto core = ClientCore::start(config, {httpPort}, &error);
    QVERIFY2(core, qPrintable(error));
    QCOMPARE(httpStatusViaProxy(httpPort, web.url()), 204);
    QCOMPARE(web.hits(), 1);
}

void CoreKitPeers::takenPortIsRefused() {
    // Another listener on the port must not pass for a started peer or core.
    QTcpServer blocker;
    // Port 0 lets the kernel pick a free port, which the blocker then holds until the end of the
    // test.
    QVERIFY(blocker.listen(QHostAddress::LocalHost, 0));
    const quint16 taken = blocker.serverPort();
    Json inbound = vmessInbound(QString::fromLatin1(kUuid));
    // A port fixed in the inbound makes the peer try exactly the occupied one.
    inbound["port"] = taken;
    QString error;
    QVERIFY(!V2rayPeer::start(inbound, &error));
    // The message must name the port, so that a start that failed for another reason does not
    // pass.
    QVERIFY2(error.contains(QString::number(taken)), qPrintable(error));

    const Json config = {
        {"inbounds", Json::array({{{"listen", "127.0.0.1"}, {"port", taken}, {"protocol", "http"}}})},
        {"outbounds", Json::array({{{"protocol", "freedom"}}})}};
    // Without this the check below could pass on the message left by the peer.
    error.clear();
    QVERIFY(!ClientCore::start(config, {taken}, &error));
    QVERIFY2(error.contains(QString::number(taken)), qPrintable(error));
}

QTEST_GUILESS_MAIN(CoreKitPeers)
#include "tst_core_kit_peers.moc"
