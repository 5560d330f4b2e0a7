// A node that came from a subscription, end to end: the fake service serves the built-in
// subscription whose one link points at a real v2ray peer; the server list loads it; the
// connection picks it and "/generate_204" answers through the core's HTTP inbound 127.0.0.1:7899.
#include "sources/server_provider.h"

#include "core/subscription_ids.h"
#include "sources/subscription_fixture.h"
#include "support/await.h"
#include "support/core_rig.h"

#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QSignalSpy>
#include <QTest>

using namespace tarnix;
using namespace tarnix::testkit;
using Json = nlohmann::ordered_json;

namespace {

QString vmessTo(quint16 port) {
    const Json share{{"v", "2"},
                     {"ps", "HK e2e"},
                     {"add", "127.0.0.1"},
                     {"port", std::to_string(port)},
                     {"id", kPeerUuid.toStdString()},
                     {"aid", "0"},
                     {"net", "tcp"},
                     {"type", "none"},
                     {"tls", ""}};
    return QStringLiteral("vmess://") +
           QString::fromLatin1(QByteArray::fromStdString(share.dump()).toBase64());
}

} // namespace

class TestServerProviderE2e : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // The program's own connect floor is what a user with a server on this machine meets; the
    // tests' floor of 0 is the row every other test stands on.
    void subscriptionNodeConnects_data() {
        QTest::addColumn<bool>("programFloor");
        QTest::newRow("the program's connect floor") << true;
        QTest::newRow("the tests' floor") << false;
    }
    void subscriptionNodeConnects() {
        QFETCH(bool, programFloor);
        CoreRig rig;
        QVERIFY2(rig.start(), qPrintable(rig.error));
        SubscriptionFixture sources(SubscriptionFixture::quickTimings(),
                                    programFloor ? EngineScope::loopbackWithDefaultFloor()
                                                 : EngineScope::loopback());
        sources.service.setRoute(QStringLiteral("/subnodes.txt"),
                                 FakeResponse::text(200, vmessTo(rig.peer->port()).toUtf8()));
        ServerProvider list(*sources.prefs, *sources.customs, *sources.manager);
        await(list.init(), std::chrono::milliseconds(60000));
        sources.writeArtifacts();

        const std::vector<ServerNode> nodes = list.publicNodes();
        QCOMPARE(nodes.size(), std::size_t(1));
        const ServerNode& node = nodes.front();
        QVERIFY(node.id.startsWith(QStringLiteral("sub_")));
        QVERIFY2(!isFailedPing(node.ping), qPrintable(QString::number(node.ping)));
        QVERIFY(node.v2rayConfig);
        QCOMPARE(node.subscriptionId.value_or(QString()), QString::fromLatin1(kBuiltInSubscriptionId));

        rig.provider->attachServerProvider(&list);
        QVERIFY(await(rig.provider->connect()));
        QVERIFY(rig.provider->isConnected());
        QCOMPARE(rig.provider->connectedServer()->id, node.id);
        QCOMPARE(statusThroughLocalProxy(rig.web.url()), 204);
        // Proved working through the core: a direct probe that fails meanwhile does not mark it
        // failed, so the list never offers it as dead while it carries the traffic.
        const int measured = list.findServerById(node.id)->ping;
        QSignalSpy flushed(&list, &ServerProvider::pingFlushFinished);
        list.setPing(node.id, 999);
        list.setPing(QStringLiteral("sub_absent"), 999); // a flush runs all the same
        QVERIFY(flushed.wait(5000));
        QCOMPARE(list.findServerById(node.id)->ping, measured);
        await(rig.provider->disconnect());
        QVERIFY(!rig.provider->isConnected());
        // Once the connection has ended, a failed probe counts again.
        list.setPing(node.id, 999);
        QVERIFY(flushed.wait(5000));
        QCOMPARE(list.findServerById(node.id)->ping, 999);
    }
};

QTEST_GUILESS_MAIN(TestServerProviderE2e)
#include "tst_server_provider_e2e.moc"
