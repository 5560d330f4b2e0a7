/*
 * Test support that lets a test put nodes into the preferences as JSON text and then see what a
 * ServerProvider makes of them. The store helpers write straight to the keys that the custom
 * server store, the subscription manager and the provider own, and the builders supply records for
 * them. Writing comes first, then the provider's load, such as loadCfNodes(); ids() and pingOf()
 * then read the provider's list, while the stored getters read the preferences.
 */
#pragma once
// A server list over the subscription fixture's temporary store, fake service and custom server
// store, with helpers that write the three node stores the way their owners do.
#include "sources/server_provider.h"
#include "sources/subscription_fixture.h"

#include <QSignalSpy>
#include <memory>

namespace tarnix::testkit {

struct ServerProviderFixture : SubscriptionFixture {
    // Declared in the derived struct, so it is destroyed before the base's stores and manager it
    // was built on.
    std::unique_ptr<ServerProvider> provider;

    // The null tester makes the base measure through the real latency engine.
    explicit ServerProviderFixture(ServerProviderTimings timings = {})
        : ServerProviderFixture(timings, quickTimings(), EngineScope::loopback(), nullptr) {}
    ServerProviderFixture(ServerProviderTimings timings, SubscriptionTimings subscriptionTimings,
                          CloudflareTestService::Environment engineEnvironment, NodeLatencyTester* tester)
        : SubscriptionFixture(subscriptionTimings, std::move(engineEnvironment), tester) {
        // Built in the body because the base constructor must first have filled prefs, customs and
        // manager. A test that wants the real generation passes an empty function to
        // setCloudflareGeneration afterwards.
        provider = std::make_unique<ServerProvider>(*prefs, *customs, *manager, timings);
        // The list's own tests measure nothing: no Cloudflare generation unless a test sets one.
        provider->setCloudflareGeneration([](ServerProvider&) -> QCoro::Task<void> { co_return; });
    }

    void storeText(const char* key, const Json& value) {
        prefs->setString(QString::fromLatin1(key), QString::fromStdString(value.dump()));
    }
    void storeCustoms(const Json& list) { storeText(CustomServerStore::kStoreKey, list); }
    void storePool(const Json& list) { storeText(SubscriptionManager::kPoolKey, list); }
    void storeCf(const Json& list) { storeText(ServerProvider::kStorageKey, list); }
    Json customsStored() const { return stored(CustomServerStore::kStoreKey); }
    // Null when the key was never written; its size() is 0, as for an empty array.
    Json cfStored() const { return stored(ServerProvider::kStorageKey); }

    static Json proxyConfig() {
        return Json::parse(R"({"outbounds":[{"tag":"proxy","protocol":"vless","settings":{}}]})");
    }
    static Json customRecord(const QString& id, int ping = 120) {
        Json r = Json::object();
        r["id"] = id.toStdString();
        r["name"] = "vless1";
        r["protocol"] = "vless";
        // Host and port must match the ip and port fields below.
        r["shareLink"] = vless(QStringLiteral("127.0.0.1"), 4431).toStdString();
        r["ip"] = "127.0.0.1";
        r["port"] = 4431;
        r["ping"] = ping;
        r["addedTime"] = "2026-03-01T10:00:00.000";
        r["v2rayConfig"] = proxyConfig();
        return r;
    }
    static Json poolEntry(const QString& id, const QString& subscriptionId, int ping = 80) {
        Json n = Json::object();
        n["id"] = id.toStdString();
        n["name"] = "PS01";
        n["location"] = "HK";
        n["ip"] = "127.0.0.2";
        n["port"] = 8443;
        n["ping"] = ping;
        n["protocol"] = "vless";
        n["shareLink"] = vless(QStringLiteral("127.0.0.2"), 8443).toStdString();
        n["v2rayConfig"] = proxyConfig();
        // An empty id leaves the key out instead of storing an empty string.
        if (!subscriptionId.isEmpty())
            n["subscriptionId"] = subscriptionId.toStdString();
        return n;
    }
    static ServerNode cfNode(const QString& id, int ping = 150) {
        ServerNode n;
        n.id = id;
        n.name = QStringLiteral("CF ") + id;
        n.location = QStringLiteral("US");
        n.ip = QStringLiteral("127.0.0.3");
        n.port = 443;
        n.ping = ping;
        n.downloadSpeed = 12.5;
        return n;
    }
    static Json cfJson(const QString& id, int ping = 150) { return cfNode(id, ping).toJson(); }

    // Hides the base's id generator of the same name, which a test reaches as
    // SubscriptionFixture::ids.
    QStringList ids() const {
        QStringList out;
        for (const ServerNode& n : provider->servers())
            out << n.id;
        return out;
    }
    static QStringList idsOf(const std::vector<ServerNode>& nodes) {
        QStringList out;
        for (const ServerNode& n : nodes)
            out << n.id;
        return out;
    }
    // Gives -1 for an unknown id, so a node whose own ping is -1 looks the same.
    int pingOf(const QString& id) const {
        const auto n = provider->findServerById(id);
        return n ? n->ping : -1;
    }
};

} // namespace tarnix::testkit
