// The server list at start-up size: init from 1,000 custom records, a pool of 100 subscription nodes
// and 100 Cloudflare nodes (no service address, so nothing is downloaded), then 1,000 latencies and
// their one flush into the three stores. Reports wall times against the 200 ms aim and the peak
// resident memory.
#include "../offline_stores.h"
#include "core/subscription_ids.h"
#include "sources/server_provider.h"
#include "support/await.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <cstdio>
#include <sys/resource.h>

using namespace tarnix;
using Json = nlohmann::ordered_json;

namespace {

// These three counts fix how much is stored before timing: 1,200 records in all. The latency loops
// in main take in every pool and Cloudflare node but only the first 800 custom ones, to come to
// 1,000 calls.
constexpr int kCustoms = 1000;
constexpr int kPool = 100;
constexpr int kCloudflare = 100;
constexpr qint64 kAimMs = 200;

// The highest resident size the process has reached so far; on Linux ru_maxrss is in KiB. It never
// falls again, so two readings show only how far a later step pushed the peak up, not what is in
// use at that moment. The zeroed struct makes a failed call read as 0.
long peakKiB() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

// About the size of a real node configuration: inbounds, the proxy outbound, routing.
Json config(int i) {
    Json c = Json::object();
    c["log"] = {{"loglevel", "warning"}};
    c["inbounds"] = Json::array({{{"tag", "socks"}, {"port", 7898}, {"protocol", "socks"}},
                                 {{"tag", "http"}, {"port", 7899}, {"protocol", "http"}}});
    // Json::array is spelled out for the lists because the library would otherwise decide by
    // content, and turns a braced list of string-first pairs into an object. Only the proxy's port
    // depends on i, so the texts are nearly the same size: config(0) has port 1000, config(2005)
    // has port 4005.
    c["outbounds"] = Json::array(
        {{{"tag", "proxy"},
          {"protocol", "vless"},
          {"settings",
           {{"vnext", Json::array({{{"address", "127.0.0.1"},
                                    {"port", 1000 + i},
                                    {"users", Json::array({{{"id", "a3482e88-686a-4a58-8126-99c9df64b7bf"},
                                                            {"encryption", "none"}}})}}})}}},
          {"streamSettings", {{"network", "ws"}, {"security", "tls"}, {"wsSettings", {{"path", "/ws"}}}}}},
         {{"tag", "direct"}, {"protocol", "freedom"}}});
    c["routing"] = {
        {"domainStrategy", "IPIfNonMatch"},
        {"rules", Json::array({{{"type", "field"}, {"outboundTag", "direct"}, {"ip", {"geoip:private"}}}})}};
    return c;
}

std::string link(int i) {
    return "vless://a3482e88-686a-4a58-8126-99c9df64b7bf@127.0.0.1:" + std::to_string(1000 + i) +
           "?type=ws&security=tls&path=%2Fws#n" + std::to_string(i);
}

} // namespace

// Fills the three preference keys with JSON text, has a ServerProvider read them in init, then
// times 1,000 latencies and their flush. The times are only printed with a mark when the aim is
// missed; the exit code is 0 either way.
int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    // Declared before the provider, so it is destroyed after it. Its temporary folder holds the
    // preferences file for the whole run.
    bench::OfflineStores stores;
    PreferencesStore& prefs = stores.prefs;
    CustomServerStore& customs = stores.customs;
    SubscriptionManager& manager = stores.manager;

    Json records = Json::array();
    for (int i = 0; i < kCustoms; ++i)
        records.push_back({{"id", "custom_" + std::to_string(i)},
                           {"name", "vless" + std::to_string(i)},
                           {"protocol", "vless"},
                           {"shareLink", link(i)},
                           {"ip", "127.0.0.1"},
                           {"port", 1000 + i},
                           {"ping", 120},
                           {"addedTime", "2026-03-01T10:00:00.000"},
                           {"v2rayConfig", config(i)}});
    // The helpers get 2000 + i, so the pool's links and configurations use ports 3000 to 3099 and
    // cannot equal those of the custom records, which end at 1999. Odd i goes to the built-in
    // subscription and even i to "sub_user", 50 nodes each.
    Json pool = Json::array();
    for (int i = 0; i < kPool; ++i)
        pool.push_back({{"id", "sub_" + std::to_string(i)},
                        {"name", "PS" + std::to_string(i)},
                        {"location", "HK"},
                        {"ip", "127.0.0.2"},
                        {"port", 2000 + i},
                        {"ping", 80},
                        {"protocol", "vless"},
                        {"shareLink", link(2000 + i)},
                        {"v2rayConfig", config(2000 + i)},
                        {"subscriptionId", i % 2 ? kBuiltInSubscriptionId : "sub_user"}});
    // These records come from ServerNode::toJson instead of being written out by hand, so their
    // stored form is the one the type itself produces. Fields not set here keep the type's
    // defaults.
    Json cf = Json::array();
    for (int i = 0; i < kCloudflare; ++i) {
        ServerNode n;
        n.id = QStringLiteral("cf_%1").arg(i);
        n.name = QStringLiteral("CF%1").arg(i);
        n.location = QStringLiteral("US");
        n.ip = QStringLiteral("127.0.0.3");
        n.port = 443;
        n.ping = 150;
        cf.push_back(n.toJson());
    }
    // All three texts must be in the preferences before init runs, as init is what the first
    // figure measures. Building and storing them stays outside the timer.
    prefs.setString(QString::fromLatin1(CustomServerStore::kStoreKey),
                    QString::fromStdString(records.dump()));
    prefs.setString(QString::fromLatin1(SubscriptionManager::kPoolKey), QString::fromStdString(pool.dump()));
    prefs.setString(QString::fromLatin1(ServerProvider::kStorageKey), QString::fromStdString(cf.dump()));
    // Taken after the JSON trees and their texts exist, so the peak already includes this setup.
    // The last line prints it beside the final peak for comparison.
    const long before = peakKiB();

    ServerProvider provider(prefs, customs, manager);
    QElapsedTimer t;
    t.start();
    testkit::await(provider.init());
    const qint64 initMs = t.elapsed();
    const std::size_t listed = provider.servers().size();

    // 1,000 results across the three stores, as a test run delivers them.
    t.restart();
    // The ids repeat those stored above. 800 custom, 100 pool and 100 Cloudflare calls make the
    // 1,000 that the printed text names as a fixed number, so a change to a count has to be
    // matched here. The custom latencies run from 50 to 449, starting over every 400 nodes.
    for (int i = 0; i < 800; ++i)
        provider.setPing(QStringLiteral("custom_%1").arg(i), 50 + i % 400);
    for (int i = 0; i < kPool; ++i)
        provider.setPing(QStringLiteral("sub_%1").arg(i), 60 + i);
    for (int i = 0; i < kCloudflare; ++i)
        provider.setPing(QStringLiteral("cf_%1").arg(i), 70 + i);
    const qint64 recordMs = t.elapsed();
    // Restarted so that the flush is timed apart from the calls that recorded the latencies. The
    // two are printed separately, but their sum is what is held against the aim.
    t.restart();
    testkit::await(provider.flushPendingPings());
    const qint64 flushMs = t.elapsed();

    std::printf("init: %zu nodes in %lld ms (aim < %lld ms)%s\n", listed, static_cast<long long>(initMs),
                static_cast<long long>(kAimMs), initMs < kAimMs ? "" : "  ABOVE AIM");
    std::printf("1000 setPing calls in %lld ms; their flush in %lld ms (aim < %lld ms)%s\n",
                static_cast<long long>(recordMs), static_cast<long long>(flushMs),
                static_cast<long long>(kAimMs), recordMs + flushMs < kAimMs ? "" : "  ABOVE AIM");
    std::printf("peak resident memory %ld KiB (%ld KiB after filling the stores)\n", peakKiB(), before);
    return 0;
}
