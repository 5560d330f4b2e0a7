#pragma once
// The servers tab over real parts: the server list on a temporary preferences file (the three node
// stores written as their owners write them), the real connection provider over the same file, the
// ad service, a test-run state of its own, and the page inside a page of the real page stack and
// overlay. A scripted connection stands in only where a test must see the order of the calls or
// make a connect fail.
#include "engine/connection_error.h"
#include "latency/batch_test_global_state.h"
#include "pages/page_window.h"
#include "pages/server_node_tile.h"
#include "pages/servers_page.h"
#include "pages/servers_page_providers.h"
#include "sources/server_provider_fixture.h"
#include "support/await.h"

#include <QElapsedTimer>
#include <QStringList>
#include <QVBoxLayout>
#include <qcoro/qcorotimer.h>

namespace tarnix::testkit {

inline const QString kBuiltIn = QString::fromLatin1(kBuiltInSubscriptionId);
inline const QString kUserSub = QStringLiteral("user_sub_1");

// Records what the handlers ask of the connection, in order, with the time since it was made.
struct ScriptedConnection {
    QStringList calls;
    QList<qint64> at;
    QElapsedTimer clock;
    bool connected = false;
    std::optional<ServerNode> current;
    std::optional<ServerNode> connectedNode;
    // What connect does: connects the current node (true), is refused (false), throws, finds
    // the core's HTTP port held by another program, or finds no core at kNoCorePath.
    enum class Connect { Succeed, Refuse, Throw, PortBusy, CoreMissing } onConnect = Connect::Succeed;
    static inline const QString kNoCorePath = QStringLiteral("/opt/tarnix/xray/xray");
    std::chrono::milliseconds connectTakes{0};
    QStringList failures; // "<id>|<reason>"

    ScriptedConnection() { clock.start(); }
    void note(const QString& call) {
        calls << call;
        at << clock.elapsed();
    }
    qint64 timeOf(const QString& prefix) const {
        for (int i = 0; i < calls.size(); ++i)
            if (calls[i].startsWith(prefix))
                return at[i];
        return -1;
    }

    ServersConnection bind() {
        ServersConnection c;
        c.isConnected = [this] { return connected; };
        c.currentServer = [this] { return current; };
        c.connectedServer = [this]() -> std::optional<ServerNode> {
            return connected ? connectedNode : std::nullopt;
        };
        c.setCurrentServer = [this](const std::optional<ServerNode>& node) {
            note(QStringLiteral("select:") + (node ? node->id : QStringLiteral("none")));
            current = node;
        };
        c.connect = [this]() -> QCoro::Task<bool> {
            note(QStringLiteral("connect"));
            if (connectTakes.count() > 0)
                co_await QCoro::sleepFor(connectTakes);
            if (onConnect == Connect::Throw)
                throw std::runtime_error("REMOTE_UNREACHABLE");
            if (onConnect == Connect::PortBusy)
                throw PortOccupiedError({7899});
            if (onConnect == Connect::CoreMissing)
                throw CoreUnavailableError(CoreUnavailableError::Reason::missing, kNoCorePath);
            if (onConnect == Connect::Refuse)
                co_return false;
            connected = true;
            connectedNode = current;
            co_return true;
        };
        c.disconnect = [this]() -> QCoro::Task<void> {
            note(QStringLiteral("disconnect"));
            connected = false;
            connectedNode.reset();
            co_return;
        };
        c.recordNodeFailure = [this](const ServerNode& node, const QString& reason) {
            note(QStringLiteral("failure:") + node.id);
            failures << node.id + QLatin1Char('|') + reason;
        };
        c.clearFailureCounts = [this] { note(QStringLiteral("clearFailures")); };
        return c;
    }
};

struct ServersFixture : ServerProviderFixture {
    BatchTestGlobalState batch{prefs.get()};
    std::unique_ptr<FixtureProviders> providers;
    std::unique_ptr<PageWindow> window;
    Page* holder = nullptr;
    ServersPage* page = nullptr;

    explicit ServersFixture(ServerProviderTimings timings = quickPings())
        : ServersFixture(timings, quickTimings(), EngineScope::loopback(), nullptr) {}
    // The custom server store measures through tester (the engine when none).
    ServersFixture(ServerProviderTimings timings, SubscriptionTimings subscriptionTimings,
                   CloudflareTestService::Environment engineEnvironment, NodeLatencyTester* tester)
        : ServerProviderFixture(timings, subscriptionTimings, std::move(engineEnvironment), tester) {
        providers = std::make_unique<FixtureProviders>(*prefs, *provider);
        providers->connection().attachServerProvider(provider.get());
    }
    ~ServersFixture() {
        closePage();
        providers.reset();
    }
    static ServerProviderTimings quickPings() {
        ServerProviderTimings t;
        t.pingFlushDelay = std::chrono::milliseconds(20);
        return t;
    }

    // ---- the four kinds ----
    static Json named(Json node, const QString& name) {
        node["name"] = name.toStdString();
        return node;
    }
    static Json at(Json node, const QString& ip, int port) {
        node["ip"] = ip.toStdString();
        node["port"] = port;
        return node;
    }
    static Json cf(const QString& id, const QString& name, int ping) {
        Json n = cfJson(id, ping);
        n["name"] = name.toStdString();
        return n;
    }
    static Json custom(const QString& id, const QString& name, int ping) {
        return named(customRecord(id, ping), name);
    }
    static Json pub(const QString& id, const QString& name, int ping) {
        return named(poolEntry(id, kBuiltIn, ping), name);
    }
    static Json sub(const QString& id, const QString& name, int ping) {
        Json n = named(poolEntry(id, kUserSub, ping), name);
        n["subscriptionName"] = "mine";
        return n;
    }
    void storeSubscriptionRecords() {
        Json builtIn = record(kBuiltIn, url(QStringLiteral("/subnodes.txt")), QStringLiteral("内置订阅"));
        builtIn["isBuiltIn"] = true;
        storeRecords(Json::array(
            {builtIn, record(kUserSub, url(QStringLiteral("/mine.txt")), QStringLiteral("mine"))}));
    }
    // Writes the stores and loads the list from them.
    void seed(const Json& cfs, const Json& customNodes, const Json& pool) {
        storeCf(cfs);
        storeCustoms(customNodes);
        storePool(pool);
        storeSubscriptionRecords();
        await(provider->loadCfNodes());
        await(provider->loadCustomNodes());
        await(provider->loadSubscriptionNodes());
    }
    // Two of each kind, names chosen so that the name order differs from the stored one.
    void seedFourKinds() {
        seed(Json::array({cf(QStringLiteral("cf_1"), QStringLiteral("FR02"), 180),
                          cf(QStringLiteral("cf_2"), QStringLiteral("FR01"), 999)}),
             Json::array({custom(QStringLiteral("custom_1"), QStringLiteral("Zeta"), 300),
                          custom(QStringLiteral("custom_2"), QStringLiteral("Alpha"), 90)}),
             Json::array({pub(QStringLiteral("sub_p1"), QStringLiteral("PS02"), 240),
                          pub(QStringLiteral("sub_p2"), QStringLiteral("PS01"), 60),
                          sub(QStringLiteral("sub_u1"), QStringLiteral("S3"), 999),
                          sub(QStringLiteral("sub_u2"), QStringLiteral("S1"), 120)}));
    }

    static QList<AdItem> ads(int count) {
        QList<AdItem> out;
        for (int i = 0; i < count; ++i) {
            AdItem ad;
            ad.id = QStringLiteral("ad%1").arg(i + 1);
            ad.type = QStringLiteral("text");
            ad.pages = {QStringLiteral("servers")};
            ad.content.text = QStringLiteral("Ad number %1").arg(i + 1);
            ad.priority = i;
            out << ad;
        }
        return out;
    }

    ServersPageOptions options() {
        ServersPageOptions o;
        o.preferences = prefs.get();
        o.subscriptions = manager.get();
        o.customServers = customs.get();
        o.batch = &batch;
        o.clock = &clock;
        o.refreshBuiltInSubscription = [](std::function<void()> onDone) -> QCoro::Task<void> {
            if (onDone)
                onDone();
            co_return;
        };
        o.warmUpServerGroups = []() -> QCoro::Task<void> { co_return; };
        return o;
    }

    // Opens the page inside a page of the stack, in a shown window.
    ServersPage* open(ServersPageOptions o, const Theme& theme = buildLightTheme()) {
        window = std::make_unique<PageWindow>(theme);
        holder = new Page;
        auto* layout = new QVBoxLayout(holder);
        layout->setContentsMargins(0, 0, 0, 0);
        page = new ServersPage(*providers, std::move(o));
        layout->addWidget(page);
        window->stack->replace(holder);
        if (!window->show())
            return nullptr;
        if (!QTest::qWaitFor([this] { return page->state().filterLoaded(); }, 5000))
            return nullptr;
        return page;
    }
    ServersPage* open() { return open(options()); }
    void closePage() {
        window.reset();
        page = nullptr;
        holder = nullptr;
    }
    OverlayHost* host() const { return window ? window->host : nullptr; }
};

} // namespace tarnix::testkit
