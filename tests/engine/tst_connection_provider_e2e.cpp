// The connection end to end: a real core through the shim, a v2ray peer and a /generate_204
// server on loopback; the system proxy on an in-memory registry.
#include "support/await.h"
#include "support/core_rig.h"

#include <QElapsedTimer>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>
#include <csignal>

using namespace std::chrono_literals;
using namespace tarnix;
using namespace tarnix::testkit;
using platform::RegistryValue;

namespace {

const RegState kUserProxy = {{"ProxyEnable", RegistryValue::ofDword(1)},
                             {"ProxyServer", RegistryValue::ofString("10.9.8.7:3128")},
                             {"ProxyOverride", RegistryValue::ofExpandString("*.corp;<local>")}};

RegState restored(RegState s)
{
    for (auto& [name, v] : s) {
        if (v.type == platform::RegistryType::ExpandString)
            v.type = platform::RegistryType::String;
    }
    return s;
}

int statusThroughLocalProxy(const QString& url)
{
    QNetworkAccessManager manager;
    manager.setProxy(QNetworkProxy(QNetworkProxy::HttpProxy, QStringLiteral("127.0.0.1"), 7899));
    QNetworkRequest request{QUrl(url)};
    request.setTransferTimeout(15000);
    std::unique_ptr<QNetworkReply> reply(manager.get(request));
    QSignalSpy done(reply.get(), &QNetworkReply::finished);
    if (!reply->isFinished() && !done.wait(20000))
        return -1;
    return reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
}

// The cores of ours that are alive now: our v2ray children other than the peer.
QList<qint64> corePids(const QList<qint64>& peers)
{
    QList<qint64> pids = coreChildPids();
    for (qint64 p : peers)
        pids.removeAll(p);
    return pids;
}

} // namespace

class TestConnectionE2e : public QObject {
    Q_OBJECT
    nlohmann::ordered_json m_template;

private Q_SLOTS:
    void initTestCase() { m_template = await(ConfigTemplate::load()); }

    // Connected within the bound: our proxy values, traffic through 7899; disconnected: the user's
    // values exactly, no core left.
    void connectAndDisconnect()
    {
        CoreRig rig;
        QVERIFY2(rig.start(), qPrintable(rig.error));
        rig.registry.clear();
        for (const auto& [name, v] : kUserProxy)
            rig.registry.set(ProxyService::kSettingsKey, name, v);
        rig.list.nodes = {rig.customNode(m_template)};
        const QList<qint64> peers = coreChildPids();
        rig.provider->recordNodeFailure(rig.list.nodes.front(), QStringLiteral("test"));

        QVERIFY(await(rig.provider->connect()));
        QVERIFY(rig.provider->isConnected());
        QCOMPARE(rig.provider->connectedServer()->id, QStringLiteral("custom_e2e"));
        QVERIFY(rig.provider->connectedSince());
        QVERIFY(rig.provider->failureCounts().isEmpty()); // a success resets the node's count
        const RegState applied = rig.state();
        QCOMPARE(applied.at("ProxyServer"), RegistryValue::ofString("127.0.0.1:7899"));
        QCOMPARE(applied.at("ProxyEnable"), RegistryValue::ofDword(1));
        QCOMPARE(statusThroughLocalProxy(rig.web.url()), 204);
        QCOMPARE(corePids(peers).size(), 1);

        await(rig.provider->disconnect());
        QVERIFY(!rig.provider->isConnected());
        QVERIFY(!rig.provider->lastStatusCode());
        QCOMPARE(rig.state(), restored(kUserProxy));
        QTRY_VERIFY_WITH_TIMEOUT(corePids(peers).isEmpty(), 10000);
        QTRY_VERIFY_WITH_TIMEOUT(!corekit::isListening(7899), 10000);
    }

    // The core killed from outside: Disconnected with "unexpected_exit", the user's proxy given
    // back and the DNS cache flushed, without anybody calling disconnect.
    void coreKilledFromOutside()
    {
        CoreRig rig;
        QVERIFY2(rig.start(), qPrintable(rig.error));
        rig.list.nodes = {rig.customNode(m_template)};
        const QList<qint64> peers = coreChildPids();
        QVERIFY(await(rig.provider->connect()));
        const auto pids = corePids(peers);
        QCOMPARE(pids.size(), 1);
        const int flushesBefore = rig.dns.flushes;
        QSignalSpy changed(rig.provider.get(), &ConnectionProvider::changed);
        ::kill(pid_t(pids.front()), SIGKILL);
        QTRY_COMPARE_WITH_TIMEOUT(rig.provider->lastStatusCode(), std::optional(QStringLiteral("unexpected_exit")), 10000);
        QVERIFY(!rig.provider->isConnected());
        QTRY_COMPARE_WITH_TIMEOUT(rig.state(), (RegState{{"ProxyEnable", RegistryValue::ofDword(0)}}), 10000);
        QTRY_VERIFY_WITH_TIMEOUT(rig.dns.flushes > flushesBefore, 10000);
        QTRY_VERIFY_WITH_TIMEOUT(changed.count() >= 1, 5000);
    }

    // A connect that runs out of its limit while the core is starting: the time-out error, the
    // user's values back, and the flow that ran late leaves no core and no proxy behind.
    void connectTimeOutStaysInert()
    {
        CoreRig rig;
        ConnectionTimings t;
        t.connect = std::chrono::milliseconds(450);
        QVERIFY2(rig.start(t), qPrintable(rig.error));
        for (const auto& [name, v] : kUserProxy)
            rig.registry.set(ProxyService::kSettingsKey, name, v);
        rig.list.nodes = {rig.customNode(m_template)};
        const QList<qint64> peers = coreChildPids();
        QString error;
        try {
            await(rig.provider->connect());
        } catch (const tarnix::ConnectionTimeoutError& e) {
            error = QString::fromUtf8(e.what());
        }
        QCOMPARE(error, QStringLiteral("连接超时，请检查网络或稍后重试"));
        QVERIFY(!rig.provider->isConnected());
        QVERIFY(!rig.provider->isBusy());
        QTest::qWait(4000); // long enough for the abandoned start to have finished
        QVERIFY(!rig.provider->isConnected());
        QCOMPARE(rig.state(), restored(kUserProxy));
        QTRY_VERIFY_WITH_TIMEOUT(corePids(peers).isEmpty(), 10000);
    }

    // 50 alternating connects and disconnects, fired without waiting for each other: at no moment
    // more than one core, and in the end a consistent state.
    void connectDisconnectStorm()
    {
        CoreRig rig;
        QVERIFY2(rig.start(), qPrintable(rig.error));
        for (const auto& [name, v] : kUserProxy)
            rig.registry.set(ProxyService::kSettingsKey, name, v);
        rig.list.nodes = {rig.customNode(m_template)};
        const QList<qint64> peers = coreChildPids();
        int maxCores = 0;
        QTimer sampler;
        QObject::connect(&sampler, &QTimer::timeout, [&] { maxCores = std::max(maxCores, int(corePids(peers).size())); });
        sampler.start(10);

        std::vector<QCoro::Task<void>> calls;
        QElapsedTimer clock;
        clock.start();
        for (int i = 0; i < 50 && clock.elapsed() < 120000; ++i) {
            if (i % 2 == 0) {
                calls.push_back([](ConnectionProvider* p) -> QCoro::Task<void> {
                    try {
                        co_await p->connect();
                    } catch (const std::exception&) {
                        // a storm may make an attempt fail; the state must stay consistent
                    }
                }(rig.provider.get()));
            } else {
                calls.push_back(rig.provider->disconnect());
            }
            QTest::qWait(40 + (i % 7) * 60);
        }
        for (auto& c : calls)
            await(std::move(c));
        QVERIFY(clock.elapsed() < 240000);
        QTRY_VERIFY_WITH_TIMEOUT(!rig.provider->isBusy(), 40000);
        await(rig.provider->disconnect());
        sampler.stop();
        QVERIFY2(maxCores <= 1, qPrintable(QString::number(maxCores)));
        QVERIFY(!rig.provider->isConnected());
        QCOMPARE(rig.state(), restored(kUserProxy));
        QTRY_VERIFY_WITH_TIMEOUT(corePids(peers).isEmpty(), 10000);
    }
};

QTEST_GUILESS_MAIN(TestConnectionE2e)
#include "tst_connection_provider_e2e.moc"
