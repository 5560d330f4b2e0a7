// The connection provider without a running core: node choice, refused and failed attempts, the
// stored selection, failure counts and debounced notifications.
#include "core/app_logger.h"
#include "core/preferences_store.h"
#include "engine/connection_error.h"
#include "engine/connection_provider.h"
#include "engine/proxy_service.h"
#include "engine/v2ray_service.h"
#include "support/await.h"
#include "support/connection_fixture.h"
#include "support/log_capture.h"
#include "support/platform_fakes/fake_registry.h"
#include "support/platform_fakes/recording_command_runner.h"
#include "support/proxy_fixture.h"

#include <QElapsedTimer>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <set>

using namespace std::chrono_literals;
using namespace tarnix;
using namespace tarnix::testkit;
using tarnix::fakes::FakeRegistry;
using tarnix::fakes::RecordingCommandRunner;

namespace {

struct Rig {
    QTemporaryDir dir;
    FakeRegistry registry;
    RecordingCommandRunner commands;
    CountingDnsCache dns;
    PreferencesStore store{dir.filePath(QStringLiteral("preferences.json"))};
    ProxyService proxy{registry, commands, dns};
    V2RayService core{V2RayDeps{
        &store, nullptr, nullptr, &commands, &dns, nullptr, dir.filePath(QStringLiteral("no-core")), {}}};
    StaticServerList list;
    RecordingContext context{&list};
    std::unique_ptr<ConnectionProvider> provider;

    explicit Rig(ConnectionTimings t = {}) { make(t); }
    void make(ConnectionTimings t = {}) {
        t.notifyDebounce = 50ms;
        provider = std::make_unique<ConnectionProvider>(ConnectionDeps{&core, &proxy, &store, nullptr}, t);
    }
    RegState state() const {
        RegState s;
        for (const auto& name : registry.names(ProxyService::kSettingsKey))
            s[name] = *registry.get(ProxyService::kSettingsKey, name);
        return s;
    }
};

QString connectError(ConnectionProvider& p, bool* answered = nullptr) {
    try {
        const bool r = await(p.connect());
        if (answered)
            *answered = r;
    } catch (const std::exception& e) {
        return QString::fromUtf8(e.what());
    }
    return {};
}

} // namespace

class TestConnectionProvider : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void pickBestServer_data() {
        QTest::addColumn<QList<int>>("pings");
        QTest::addColumn<QList<int>>("allowed");
        QTest::newRow("close ones at random") << QList<int>{320, 250, 290} << QList<int>{250, 290};
        QTest::newRow("all slow: the lowest") << QList<int>{400, 350, 990} << QList<int>{350};
        QTest::newRow("fast and far") << QList<int>{10, 305, 299} << QList<int>{10, 299};
        QTest::newRow("one") << QList<int>{999} << QList<int>{999};
    }
    void pickBestServer() {
        QFETCH(QList<int>, pings);
        QFETCH(QList<int>, allowed);
        std::vector<ServerNode> list;
        for (int i = 0; i < pings.size(); ++i)
            list.push_back(node(QString::number(i), pings[i]));
        std::set<int> seen;
        for (int draw = 0; draw < 400; ++draw) {
            const auto pick = ConnectionProvider::pickBestServer(list);
            QVERIFY(pick);
            QVERIFY2(allowed.contains(pick->ping), qPrintable(QString::number(pick->ping)));
            seen.insert(pick->ping);
        }
        QCOMPARE(int(seen.size()), int(allowed.size())); // every candidate does come up
        QVERIFY(!ConnectionProvider::pickBestServer({}));
    }

    void refusedAttempts_data() {
        QTest::addColumn<QList<int>>("pings");
        QTest::addColumn<QString>("error");
        QTest::newRow("unreachable node") << QList<int>{999} << "REMOTE_UNREACHABLE";
        QTest::newRow("no nodes") << QList<int>{} << "NO_SERVERS_AVAILABLE";
    }
    // Refused before anything is touched: no proxy value, no command, Disconnected.
    void refusedAttempts() {
        QFETCH(QList<int>, pings);
        QFETCH(QString, error);
        Rig rig;
        std::vector<ServerNode> nodes;
        for (int p : pings)
            nodes.push_back(node(QStringLiteral("a"), p));
        rig.list.nodes = nodes;
        rig.provider->attachContext(&rig.context);
        QCOMPARE(connectError(*rig.provider), error);
        QVERIFY(!rig.provider->isConnected());
        QVERIFY(!rig.provider->isBusy());
        QVERIFY(rig.state().empty());
        QVERIFY(rig.commands.calls().empty());
    }

    // A system proxy that cannot be set ends the attempt with the dialog, gives the values back,
    // and tells the caller it is not connected (no error, no success).
    void proxyFailureAnswersNotConnected() {
        Rig rig;
        rig.registry.set(ProxyService::kSettingsKey, "ProxyEnable", platform::RegistryValue::ofDword(0));
        rig.registry.fail(FakeRegistry::Op::Write, FakeRegistry::kAccessDenied, "ProxyServer", 1);
        rig.list.nodes = {node(QStringLiteral("a"), 100)};
        rig.provider->attachContext(&rig.context);
        bool answered = true;
        QCOMPARE(connectError(*rig.provider, &answered), QString());
        QVERIFY(!answered);
        QVERIFY(!rig.provider->isConnected());
        QCOMPARE(rig.context.dialogs,
                 QStringList{QStringLiteral("无法设置系统代理: Failed to set string value: 5")});
        QCOMPARE(rig.state(), (RegState{{"ProxyEnable", platform::RegistryValue::ofDword(0)}}));
        QVERIFY(!rig.core.isRunning());
    }

    // The start fails (no core at the path): the proxy is rolled back and the missing core raised,
    // naming the file; a second connect while the first holds the lock is refused and answers false.
    void failedStartRollsBackAndLockRefuses() {
        Rig rig;
        rig.list.nodes = {node(QStringLiteral("a"), 100)};
        rig.provider->attachContext(&rig.context);
        auto first = rig.provider->connect();
        QVERIFY(rig.provider->isBusy());
        QCOMPARE(await(rig.provider->connect()), false);
        await(rig.provider->disconnect()); // refused as well
        QVERIFY(rig.provider->isBusy());
        QString error;
        QString missing;
        try {
            await(std::move(first));
        } catch (const CoreUnavailableError& e) {
            error = QString::fromUtf8(e.what());
            missing = e.path();
        } catch (const std::exception& e) {
            error = QString::fromUtf8(e.what());
        }
        QCOMPARE(error, QStringLiteral("CONFIG_INVALID"));
        QCOMPARE(missing, rig.core.corePath());
        QVERIFY(!rig.provider->isBusy());
        QCOMPARE(rig.state(), (RegState{{"ProxyEnable", platform::RegistryValue::ofDword(0)}}));
    }

    // The selection survives a restart; one that no longer decodes is dropped with a WARN line
    // and does not block connecting.
    void storedSelection() {
        Rig rig;
        rig.list.nodes = {node(QStringLiteral("a"), 100), node(QStringLiteral("b"), 120)};
        rig.provider->attachContext(&rig.context);
        rig.provider->setCurrentServer(node(QStringLiteral("b"), 5));
        QCOMPARE(rig.provider->selectedServer()->ping, 120); // the list's own object
        rig.make();
        await(rig.provider->init());
        QCOMPARE(rig.provider->selectedServer()->id, QStringLiteral("b"));

        rig.store.setString(QString::fromLatin1(ConnectionProvider::kCurrentServerKey),
                            QStringLiteral("{\"id\": 3"));
        rig.make();
        testkit::LogCapture capture;
        rig.list.nodes = {node(QStringLiteral("a"), 999)};
        rig.provider->attachContext(&rig.context);
        const QString error = connectError(*rig.provider);
        const QStringList log = capture.entries();
        QCOMPARE(error, QStringLiteral("REMOTE_UNREACHABLE")); // it got as far as choosing a node
        QVERIFY(std::any_of(log.begin(), log.end(), [](const QString& l) {
            return l.startsWith(QStringLiteral("WARN [ConnectionProvider] 已保存的当前服务器无法解析"));
        }));
        // The unreadable copy is gone; the new choice is stored instead.
        QVERIFY(rig.store.getString(QString::fromLatin1(ConnectionProvider::kCurrentServerKey))
                    ->contains(QStringLiteral("\"a\"")));

        // A selected node deleted from the list is dropped.
        rig.list.replace({node(QStringLiteral("c"), 10)});
        QVERIFY(!rig.provider->selectedServer());
    }

    void failureCounts_data() {
        QTest::addColumn<bool>("ownSubscription");
        QTest::addColumn<int>("threshold");
        QTest::newRow("own subscription node") << true << 1;
        QTest::newRow("other node") << false << 2;
    }
    void failureCounts() {
        QFETCH(bool, ownSubscription);
        QFETCH(int, threshold);
        Rig rig;
        const ServerNode n = node(QStringLiteral("x"), 100,
                                  ownSubscription ? std::optional(QStringLiteral("sub1")) : std::nullopt);
        rig.provider->attachContext(&rig.context);
        for (int i = 1; i < threshold; ++i)
            rig.provider->recordNodeFailure(n, QStringLiteral("连接失败"));
        QVERIFY(rig.list.pings.empty());
        rig.provider->recordNodeFailure(n, QStringLiteral("连接失败"));
        QCOMPARE(rig.list.pings.at(QStringLiteral("x")), 999);
        QCOMPARE(rig.provider->failureCounts().value(QStringLiteral("x")), threshold);
        // Without a live page nothing can be marked.
        rig.list.pings.clear();
        rig.context.mounted = false;
        rig.provider->recordNodeFailure(n, QStringLiteral("连接失败"));
        QVERIFY(rig.list.pings.empty());
    }

    // A disconnect whose proxy restore outlasts its limit: completes normally, Disconnected, with
    // "disconnect_timeout"; the restore goes on by itself and finishes.
    void disconnectTimeOut() {
        ConnectionTimings t;
        t.disconnect = 300ms;
        Rig rig(t);
        rig.registry.set(ProxyService::kSettingsKey, "ProxyEnable", platform::RegistryValue::ofDword(0));
        await(rig.proxy.enableSystemProxy());
        rig.registry.setDelay(FakeRegistry::Op::Write, 400ms);
        QElapsedTimer clock;
        clock.start();
        await(rig.provider->disconnect());
        QVERIFY(clock.elapsed() < 3000);
        QCOMPARE(rig.provider->lastStatusCode(), std::optional(QStringLiteral("disconnect_timeout")));
        QVERIFY(!rig.provider->isConnected());
        QVERIFY(!rig.provider->isBusy());
        QVERIFY(!rig.provider->isDisconnecting());
        rig.registry.setDelay(FakeRegistry::Op::Write, 0ms);
        QTRY_COMPARE_WITH_TIMEOUT(rig.state(),
                                  (RegState{{"ProxyEnable", platform::RegistryValue::ofDword(0)}}), 10000);
    }

    // A disconnect asked for while one runs waits for that one: when it answers, the user's proxy is
    // back and the lock is free, and the work ran once.
    void aSecondDisconnectWaitsForTheFirst() {
        Rig rig;
        rig.registry.set(ProxyService::kSettingsKey, "ProxyEnable", platform::RegistryValue::ofDword(0));
        await(rig.proxy.enableSystemProxy());
        rig.registry.setDelay(FakeRegistry::Op::Write, 300ms);
        LogCapture log;
        auto first = rig.provider->disconnect();
        QVERIFY(rig.provider->isDisconnecting());
        await(rig.provider->disconnect());
        QVERIFY(!rig.provider->isBusy());
        QCOMPARE(rig.state(), (RegState{{"ProxyEnable", platform::RegistryValue::ofDword(0)}}));
        QCOMPARE(countOf(log.entries(), QStringLiteral("INFO [V2RayService] 开始停止V2Ray服务")), 1);
        QCOMPARE(
            countOf(log.entries(), QStringLiteral("WARN [ConnectionProvider] 连接操作进行中，忽略断开请求")),
            0);
        await(std::move(first));
    }

    // The system-proxy error dialog left open past the connect limit: the connect fails on time and
    // releases the lock; when the user finally closes the dialog, the flow that ran out of time
    // changes nothing.
    void proxyDialogOpenPastTheLimit() {
        ConnectionTimings t;
        t.connect = 500ms;
        Rig rig(t);
        rig.context.dialogOpenFor = 1500ms;
        rig.registry.set(ProxyService::kSettingsKey, "ProxyEnable", platform::RegistryValue::ofDword(0));
        rig.registry.fail(FakeRegistry::Op::Write, FakeRegistry::kAccessDenied, "ProxyServer", 1);
        rig.list.nodes = {node(QStringLiteral("a"), 100)};
        rig.provider->attachContext(&rig.context);
        QString error;
        try {
            await(rig.provider->connect());
        } catch (const ConnectionTimeoutError& e) {
            error = QString::fromUtf8(e.what());
        }
        QCOMPARE(error, QStringLiteral("连接超时，请检查网络或稍后重试"));
        QVERIFY(!rig.provider->isBusy());
        QCOMPARE(rig.context.dialogs.size(), 1);
        QCOMPARE(rig.context.dialogsClosed, 0); // still open
        // The time-out's own notification comes while the dialog is open, sooner or later as the
        // machine allows: each notification is recorded with whether the dialog was closed by then.
        QList<bool> afterTheClose;
        QObject recorder;
        connect(rig.provider.get(), &ConnectionProvider::changed, &recorder,
                [&] { afterTheClose << (rig.context.dialogsClosed > 0); });
        QTRY_COMPARE_WITH_TIMEOUT(rig.context.dialogsClosed, 1, 5000);
        QTest::qWait(300);
        QVERIFY(afterTheClose.count(false) <= 1);
        QCOMPARE(afterTheClose.count(true), 0);
        QVERIFY(!rig.provider->isConnected());
        QVERIFY(!rig.provider->isBusy());
        QCOMPARE(rig.context.dialogs.size(), 1);
        QCOMPARE(rig.state(), (RegState{{"ProxyEnable", platform::RegistryValue::ofDword(0)}}));
    }

    void notificationsAreDebounced() {
        Rig rig;
        QSignalSpy spy(rig.provider.get(), &ConnectionProvider::changed);
        await(rig.provider->setGlobalProxy(true));
        await(rig.provider->setAutoConnect(true));
        rig.provider->clearLastStatusCode();
        QVERIFY(spy.wait(2000));
        QTest::qWait(200);
        QCOMPARE(spy.count(), 1);
        QCOMPARE(rig.store.getBool(QStringLiteral("global_proxy")), std::optional(true));
        QCOMPARE(rig.store.getBool(QStringLiteral("auto_connect")), std::optional(true));
        rig.provider->dispose();
        rig.provider->clearLastStatusCode();
        QTest::qWait(200);
        QCOMPARE(spy.count(), 1);
    }
};

QTEST_GUILESS_MAIN(TestConnectionProvider)
#include "tst_connection_provider.moc"
