// The connection end to end: a real core through the shim, a v2ray peer and a /generate_204
// server on loopback; the system proxy on an in-memory registry.
#include "support/await.h"
#include "support/core_rig.h"

#include "support/log_capture.h"

#include <QElapsedTimer>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QRandomGenerator>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>
#include <csignal>
#include <functional>

using namespace std::chrono_literals;
using namespace tarnix;
using namespace tarnix::testkit;
using platform::RegistryValue;

namespace {

// The text of the time-out error a connect ends with, or empty.
QString timeOutOf(QCoro::Task<bool> connect) {
    try {
        await(std::move(connect));
    } catch (const tarnix::ConnectionTimeoutError& e) {
        return QString::fromUtf8(e.what());
    }
    return {};
}

void setUserProxy(platform::Registry& registry) {
    for (const auto& [name, v] : kUserProxyExpandOverride)
        registry.write(ProxyService::kSettingsKey, name, v);
}

} // namespace

class TestConnectionE2e : public QObject {
    Q_OBJECT
    nlohmann::ordered_json m_template;

private Q_SLOTS:
    void initTestCase() { m_template = await(ConfigTemplate::load()); }

    // Connected within the bound: our proxy values, traffic through 7899; disconnected: the user's
    // values exactly, no core left.
    void connectAndDisconnect() {
        CoreRig rig;
        QVERIFY2(rig.start(), qPrintable(rig.error));
        rig.registry.clear();
        setUserProxy(rig.registry);
        rig.list.nodes = {rig.customNode(m_template)};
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
        QCOMPARE(coreChildPids().size(), 1);

        await(rig.provider->disconnect());
        QVERIFY(!rig.provider->isConnected());
        QVERIFY(!rig.provider->lastStatusCode());
        QCOMPARE(rig.state(), restoredForm(kUserProxyExpandOverride));
        QTRY_VERIFY_WITH_TIMEOUT(coreChildPids().isEmpty(), 10000);
        QTRY_VERIFY_WITH_TIMEOUT(!corekit::isListening(7899), 10000);
    }

    // The core killed from outside: Disconnected with "unexpected_exit", the user's proxy given
    // back and the DNS cache flushed, without anybody calling disconnect.
    void coreKilledFromOutside() {
        CoreRig rig;
        QVERIFY2(rig.start(), qPrintable(rig.error));
        rig.list.nodes = {rig.customNode(m_template)};
        QVERIFY(await(rig.provider->connect()));
        const auto pids = coreChildPids();
        QCOMPARE(pids.size(), 1);
        const int flushesBefore = rig.dns.flushes;
        QSignalSpy changed(rig.provider.get(), &ConnectionProvider::changed);
        ::kill(pid_t(pids.front()), SIGKILL);
        QTRY_COMPARE_WITH_TIMEOUT(rig.provider->lastStatusCode(),
                                  std::optional(QStringLiteral("unexpected_exit")), 10000);
        QVERIFY(!rig.provider->isConnected());
        QTRY_COMPARE_WITH_TIMEOUT(rig.state(), (RegState{{"ProxyEnable", RegistryValue::ofDword(0)}}), 10000);
        QTRY_VERIFY_WITH_TIMEOUT(rig.dns.flushes > flushesBefore, 10000);
        QTRY_VERIFY_WITH_TIMEOUT(changed.count() >= 1, 5000);
    }

    // A connect while connected is refused as already connected: the running core stays (no
    // restart whose exit could pass for a crash), the proxy keeps pointing at it.
    void connectWhileConnected() {
        CoreRig rig;
        QVERIFY2(rig.start(), qPrintable(rig.error));
        rig.list.nodes = {rig.customNode(m_template)};
        QVERIFY(await(rig.provider->connect()));
        const auto before = coreChildPids();
        QCOMPARE(before.size(), 1);
        QSignalSpy exits(rig.core.get(), &V2RayService::coreExited);
        QVERIFY(await(rig.provider->connect()));
        QTest::qWait(1500);
        QCOMPARE(exits.count(), 0);
        QVERIFY(rig.provider->isConnected());
        QVERIFY(!rig.provider->lastStatusCode());
        QCOMPARE(coreChildPids(), before);
        QCOMPARE(rig.state().at("ProxyServer"), RegistryValue::ofString("127.0.0.1:7899"));
        QCOMPARE(statusThroughLocalProxy(rig.web.url()), 204);
        await(rig.provider->disconnect());
        QTRY_VERIFY_WITH_TIMEOUT(coreChildPids().isEmpty(), 10000);
    }

    // A connect that failed its start and timed out while its proxy rollback hangs (netsh), then a
    // second connect that succeeds: when the first's rollback finally returns it must not clear
    // the second's state. A kill of that core then gives "unexpected_exit" and the user's values.
    void staleRollbackAfterTimeOut() {
        CoreRig rig;
        ConnectionTimings t;
        // Long enough for the second connect, shorter than the first one's hanging rollback.
        t.connect = std::chrono::milliseconds(4500);
        rig.proxyTimings.refreshStep = std::chrono::milliseconds(9000);
        QVERIFY2(rig.start(t), qPrintable(rig.error));
        setUserProxy(rig.registry);
        // The first enable's two netsh calls answer at once; the third (the rollback's) hangs.
        rig.commands.answer({"netsh"}, fakes::RecordingCommandRunner::success(),
                            std::chrono::milliseconds(10000), 1);
        rig.commands.answer({"netsh"}, fakes::RecordingCommandRunner::success(), std::chrono::milliseconds(0),
                            2);
        ServerNode broken = rig.customNode(m_template);
        broken.id = QStringLiteral("custom_broken");
        broken.v2rayConfig.reset(); // its start fails at once
        rig.list.nodes = {broken};
        QElapsedTimer clock;
        clock.start();
        QCOMPARE(timeOutOf(rig.provider->connect()), QStringLiteral("连接超时，请检查网络或稍后重试"));

        rig.list.nodes = {rig.customNode(m_template)};
        QVERIFY(await(rig.provider->connect()));
        // Past the first rollback's 8 s limit (its forced disable) and its hanging command.
        QTest::qWait(int(std::max<qint64>(0, 10000 - clock.elapsed())));
        QVERIFY(rig.provider->isConnected());
        QVERIFY(rig.core->isRunning());
        const auto pids = coreChildPids();
        QCOMPARE(pids.size(), 1);
        QCOMPARE(rig.state().at("ProxyServer"), RegistryValue::ofString("127.0.0.1:7899"));
        QCOMPARE(rig.state().at("ProxyEnable"), RegistryValue::ofDword(1));

        ::kill(pid_t(pids.front()), SIGKILL);
        QTRY_COMPARE_WITH_TIMEOUT(rig.provider->lastStatusCode(),
                                  std::optional(QStringLiteral("unexpected_exit")), 10000);
        QVERIFY(!rig.provider->isConnected());
        QTRY_COMPARE_WITH_TIMEOUT(rig.state(), restoredForm(kUserProxyExpandOverride), 15000);
    }

    // A connect that runs out of its limit while its enable is held up (a hanging netsh in the
    // refresh), then a second connect: the first's late steps (its enable returning, the enable's
    // own time-out rollback) leave the second's connection, core and proxy as they are.
    void connectTimeOutStaysInert() {
        CoreRig rig;
        ConnectionTimings t;
        t.connect = std::chrono::milliseconds(6000);
        rig.proxyTimings.refreshStep = std::chrono::milliseconds(9000);
        QVERIFY2(rig.start(t), qPrintable(rig.error));
        setUserProxy(rig.registry);
        rig.commands.answer({"netsh"}, fakes::RecordingCommandRunner::success(),
                            std::chrono::milliseconds(10000), 1);
        rig.list.nodes = {rig.customNode(m_template)};
        QElapsedTimer clock;
        clock.start();
        QCOMPARE(timeOutOf(rig.provider->connect()), QStringLiteral("连接超时，请检查网络或稍后重试"));
        QVERIFY(!rig.provider->isConnected());
        QVERIFY(!rig.provider->isBusy());
        QCOMPARE(rig.state(),
                 restoredForm(kUserProxyExpandOverride)); // the time-out's clean-up gave the values back
        QVERIFY(coreChildPids().isEmpty());

        QVERIFY(await(rig.provider->connect()));
        // Past the first enable's own 8 s limit and its hanging command.
        QTest::qWait(int(std::max<qint64>(0, 10500 - clock.elapsed())));
        QVERIFY(rig.provider->isConnected());
        QVERIFY(rig.core->isRunning());
        QCOMPARE(coreChildPids().size(), 1);
        QCOMPARE(rig.state().at("ProxyServer"), RegistryValue::ofString("127.0.0.1:7899"));
        QCOMPARE(rig.state().at("ProxyEnable"), RegistryValue::ofDword(1));
        QCOMPARE(statusThroughLocalProxy(rig.web.url()), 204);
        await(rig.provider->disconnect());
        QCOMPARE(rig.state(), restoredForm(kUserProxyExpandOverride));
        QTRY_VERIFY_WITH_TIMEOUT(coreChildPids().isEmpty(), 10000);
    }

    // Dispose while connected disconnects; a provider destroyed in the middle of a connect gives
    // back what the attempt applied, proxy first, then core.
    void endOfTheProvider_data() {
        QTest::addColumn<bool>("midConnect");
        QTest::newRow("dispose while connected") << false;
        QTest::newRow("destroyed mid-connect") << true;
    }
    void endOfTheProvider() {
        QFETCH(bool, midConnect);
        CoreRig rig;
        QVERIFY2(rig.start(), qPrintable(rig.error));
        setUserProxy(rig.registry);
        rig.list.nodes = {rig.customNode(m_template)};
        std::optional<QCoro::Task<bool>> connecting;
        LogCapture capture;
        if (midConnect) {
            connecting.emplace(rig.provider->connect());
            QTRY_VERIFY_WITH_TIMEOUT(coreChildPids().size() == 1, 10000); // core launched, not verified
            QVERIFY(rig.provider->isBusy());
            rig.provider.reset();
        } else {
            QVERIFY(await(rig.provider->connect()));
            rig.provider->dispose();
        }
        QTRY_COMPARE_WITH_TIMEOUT(rig.state(), restoredForm(kUserProxyExpandOverride), 10000);
        QTRY_VERIFY_WITH_TIMEOUT(coreChildPids().isEmpty(), 10000);
        QTRY_VERIFY_WITH_TIMEOUT(!rig.core->isRunning(), 10000);
        QTest::qWait(500);
        const QStringList log = capture.entries();
        QVERIFY(!rig.core->isRunning());
        QVERIFY(coreChildPids().isEmpty());
        if (midConnect) {
            const auto proxyAt = log.lastIndexOf(QStringLiteral("INFO [ProxyService] 正在禁用系统代理..."));
            const auto coreAt = log.lastIndexOf(QStringLiteral("INFO [V2RayService] 开始停止V2Ray服务"));
            QVERIFY(proxyAt >= 0);
            QVERIFY2(coreAt > proxyAt, "the proxy is given back before the core stops");
        } else {
            QTRY_VERIFY_WITH_TIMEOUT(!rig.provider->isConnected(), 10000);
        }
    }

    void connectDisconnectStorm_data() {
        QTest::addColumn<int>("disconnectEvery"); // call i disconnects when i % n == n - 1
        QTest::newRow("alternating") << 2;
        QTest::newRow("repeated connects while connected") << 3;
    }
    // 50 calls fired at random gaps of 0 to 2 s (seeded), without waiting for each other. After
    // every call that completes with the lock free, the provider's state, a live core and the
    // proxy values in registry.json agree; at no moment more than one core; in the end the user's
    // values exactly.
    void connectDisconnectStorm() {
        QFETCH(int, disconnectEvery);
        CoreRig rig;
        rig.proxyRegistry = &rig.fileRegistry;
        QVERIFY2(rig.start(), qPrintable(rig.error));
        setUserProxy(rig.fileRegistry);
        rig.list.nodes = {rig.customNode(m_template)};
        int maxCores = 0;
        QTimer sampler;
        QObject::connect(&sampler, &QTimer::timeout,
                         [&] { maxCores = std::max(maxCores, int(coreChildPids().size())); });
        sampler.start(10);

        QStringList problems;
        int checked = 0;
        const auto check = [&](int call) {
            if (rig.provider->isBusy())
                return; // completed while another call holds the lock: mid-operation
            ++checked;
            const RegState file = CoreRig::stateOf(rig.fileRegistry);
            const auto cores = coreChildPids();
            const QString where = QStringLiteral("call %1: ").arg(call);
            if (rig.provider->isConnected()) {
                if (!rig.core->isRunning() || cores.size() != 1)
                    problems << where +
                                    QStringLiteral("connected without one live core (%1)").arg(cores.size());
                if (file.count("ProxyServer") == 0 ||
                    file.at("ProxyServer") != RegistryValue::ofString("127.0.0.1:7899") ||
                    file.at("ProxyEnable") != RegistryValue::ofDword(1))
                    problems << where + QStringLiteral("connected, proxy ") + describe(file);
            } else {
                if (rig.core->isRunning() || !cores.isEmpty())
                    problems << where + QStringLiteral("disconnected with a core (%1)").arg(cores.size());
                if (file != restoredForm(kUserProxyExpandOverride))
                    problems << where + QStringLiteral("disconnected, proxy ") + describe(file);
            }
            if (rig.provider->lastStatusCode())
                problems << where + *rig.provider->lastStatusCode();
        };

        QRandomGenerator random(20261216u + quint32(disconnectEvery));
        std::vector<QCoro::Task<void>> calls;
        QElapsedTimer clock;
        clock.start();
        for (int i = 0; i < 50 && clock.elapsed() < 150000; ++i) {
            const bool connect = i % disconnectEvery != disconnectEvery - 1;
            calls.push_back(
                [](ConnectionProvider* p, bool connects, std::function<void()> done) -> QCoro::Task<void> {
                    try {
                        if (connects)
                            co_await p->connect();
                        else
                            co_await p->disconnect();
                    } catch (const std::exception&) {
                        // a failed attempt is checked like any other: the state must still agree
                    }
                    done();
                }(rig.provider.get(), connect, [&check, i] { check(i); }));
            QTest::qWait(int(random.bounded(2001)));
        }
        for (auto& c : calls)
            await(std::move(c));
        QVERIFY(clock.elapsed() < 240000);
        QTRY_VERIFY_WITH_TIMEOUT(!rig.provider->isBusy(), 40000);
        check(50);
        await(rig.provider->disconnect());
        check(51);
        sampler.stop();
        QVERIFY2(problems.isEmpty(), qPrintable(problems.join(QLatin1Char('\n'))));
        QVERIFY2(checked >= 10, qPrintable(QString::number(checked)));
        QVERIFY2(maxCores <= 1, qPrintable(QString::number(maxCores)));
        QVERIFY(!rig.provider->isConnected());
        QCOMPARE(CoreRig::stateOf(rig.fileRegistry), restoredForm(kUserProxyExpandOverride));
        QTRY_VERIFY_WITH_TIMEOUT(coreChildPids().isEmpty(), 10000);
    }
};

QTEST_GUILESS_MAIN(TestConnectionE2e)
#include "tst_connection_provider_e2e.moc"
