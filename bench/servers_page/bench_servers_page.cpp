// The servers tab at size: filterAndSortServers and mergeAdsIntoList over 10,000 nodes of the four
// kinds in each sort mode, then the shown list of 1,000 rows built once and rebuilt after a latency
// change (rows are reused by id). Reports wall times against the 200 ms aim.
#include "../offline_stores.h"
#include "core/app_localizations.h"
#include "core/subscription_ids.h"
#include "pages/servers_page.h"
#include "pages/servers_page_providers.h"
#include "sources/server_provider.h"
#include "support/await.h"
#include "ui/overlay_host.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QVBoxLayout>
#include <cstdio>

using namespace tarnix;
using Json = nlohmann::ordered_json;

namespace {

constexpr qint64 kAimMs = 200;
constexpr int kNodes = 10000;
constexpr int kRows = 1000;

// One made-up node whose name, port and latency follow from i alone, so every run sorts the same
// data. An id that starts with "cf_" gives isCustom false; nodes from subscriptions get true, as
// custom ones do.
ServerNode node(const QString& id, int i, std::optional<QString> subscription) {
    ServerNode n;
    n.id = id;
    // 7919 shares no factor with 10,000, so the 10,000 names are all different but out of order: i
    // = 1 gives N07919, i = 2 gives N05838. Padding to five digits makes text order equal number
    // order.
    n.name = QStringLiteral("N%1").arg((i * 7919) % kNodes, 5, 10, QLatin1Char('0'));
    n.ip = QStringLiteral("127.0.0.1");
    n.port = 1000 + i % 50000;
    // Every 13th node gets 999, above all the others, which lie between 40 and 939: i = 1 gives
    // 77, i = 13 gives 999. The values repeat, for example after 900 steps, so the latency sorts
    // also meet many equal keys.
    n.ping = i % 13 == 0 ? 999 : 40 + (i * 37) % 900;
    n.isCustom = !id.startsWith(QLatin1String("cf_"));
    n.subscriptionId = std::move(subscription);
    return n;
}

// Deals the nodes out in turn, 2,500 to each of the four lists. Public and subscription nodes
// share the "sub_" prefix, yet no id occurs twice because each i is used once.
NodeLists lists() {
    NodeLists l;
    for (int i = 0; i < kNodes; ++i) {
        switch (i % 4) {
        case 0:
            l.cf.push_back(node(QStringLiteral("cf_%1").arg(i), i, std::nullopt));
            break;
        case 1:
            l.custom.push_back(node(QStringLiteral("custom_%1").arg(i), i, std::nullopt));
            break;
        case 2:
            l.publicNodes.push_back(
                node(QStringLiteral("sub_%1").arg(i), i, QString::fromLatin1(kBuiltInSubscriptionId)));
            break;
        default:
            l.subscription.push_back(node(QStringLiteral("sub_%1").arg(i), i, QStringLiteral("mine")));
        }
    }
    return l;
}

// Prints one time against the aim. The comparison is strict, so exactly 200 ms counts as above it.
// The result is not returned, so a slow run does not change the exit code.
void report(const char* what, qint64 ms) {
    std::printf("%s: %lld ms (aim < %lld ms)%s\n", what, static_cast<long long>(ms),
                static_cast<long long>(kAimMs), ms < kAimMs ? "" : "  ABOVE AIM");
}

} // namespace

// Times the two list functions on plain data first, then a real page over stored records. The exit
// code is 1 when a merged list or the shown list has the wrong length.
int main(int argc, char** argv) {
    // Must be set before QApplication is constructed, since that is when Qt picks its platform
    // plugin. With "offscreen" the widgets need no display.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    AppLocalizations::setCurrent(
        AppLocalizations::load(LocaleId(QStringLiteral("en"), QStringLiteral("US"))));

    const NodeLists all = lists();
    const QList<AdItem> eight = testkit::textAds(8);
    const std::pair<SortMode, const char*> modes[] = {{SortMode::byName, "by name"},
                                                      {SortMode::byPingAsc, "by ping ascending"},
                                                      {SortMode::byPingDesc, "by ping descending"}};
    for (const auto& [mode, label] : modes) {
        QElapsedTimer t;
        t.start();
        const std::vector<ServerNode> listed = filterAndSortServers(mode, {}, false, all);
        const qint64 sortMs = t.elapsed();
        // The merge takes the sorted list from the step before, so the timer starts again to keep
        // the sort out of its figure.
        t.restart();
        const auto merged = mergeAdsIntoList(listed, eight);
        const qint64 mergeMs = t.elapsed();
        char line[160];
        std::snprintf(line, sizeof line, "filterAndSortServers, %d nodes, %s", kNodes, label);
        report(line, sortMs);
        std::snprintf(line, sizeof line, "mergeAdsIntoList, %zu nodes and %lld ads, %s", listed.size(),
                      static_cast<long long>(eight.size()), label);
        report(line, mergeMs);
        // Each of the eight ads must add exactly one entry and no node may be lost: 10,000 listed
        // nodes have to give 10,008. The 8 here has to match the number of ads made above. A
        // mismatch ends the run before the page is built.
        if (merged.size() != listed.size() + 8)
            return 1;
    }

    // The page with 1,000 custom rows in a window.
    bench::OfflineStores stores;
    PreferencesStore& prefs = stores.prefs;
    CustomServerStore& customs = stores.customs;
    SubscriptionManager& manager = stores.manager;
    Json records = Json::array();
    for (int i = 0; i < kRows; ++i)
        records.push_back({{"id", "custom_" + std::to_string(i)},
                           {"name", "node" + std::to_string(i)},
                           {"protocol", "vless"},
                           {"shareLink", "vless://a3482e88-686a-4a58-8126-99c9df64b7bf@127.0.0.1:" +
                                             std::to_string(1000 + i) + "?type=tcp#n"},
                           {"ip", "127.0.0.1"},
                           {"port", 1000 + i},
                           {"ping", 100 + i % 300},
                           {"addedTime", "2026-03-01T10:00:00.000"},
                           {"v2rayConfig", Json::object()}});
    prefs.setString(QString::fromLatin1(CustomServerStore::kStoreKey),
                    QString::fromStdString(records.dump()));
    ServerProvider provider(prefs, customs, manager);
    // Only the custom nodes are loaded, and this finishes before the page exists, so reading the
    // store is not part of the page's time.
    testkit::await(provider.loadCustomNodes());
    testkit::FixtureProviders providers(prefs, provider);
    providers.ads().applyAds(testkit::textAds(8));

    // Declared after the stores and providers, so it is destroyed before them. The page becomes
    // its child through the layout and goes with it, while everything the page was given still
    // exists.
    QWidget window;
    window.resize(420, 820);
    auto* layout = new QVBoxLayout(&window);
    layout->setContentsMargins(0, 0, 0, 0);
    OverlayHost::install(&window);
    ServersPageOptions options;
    options.preferences = &prefs;
    options.subscriptions = &manager;
    options.customServers = &customs;
    QElapsedTimer t;
    t.start();
    auto* page = new ServersPage(providers, options);
    layout->addWidget(page);
    window.show();
    // Handles the events that show() queued, so that pending layout and painting count towards the
    // first figure.
    QApplication::processEvents();
    const qint64 firstMs = t.elapsed();
    const qsizetype rows = page->tiles().size();

    t.restart();
    // Runs over the same nodes as the first build. No events are processed before the time is
    // read, so work that the rebuild leaves to the event loop is not included.
    page->rebuild();
    const qint64 rebuildMs = t.elapsed();
    std::printf("shown list: %lld rows built in %lld ms\n", static_cast<long long>(rows),
                static_cast<long long>(firstMs));
    report("rebuild of the shown list, 1000 rows", rebuildMs);
    // Eight ads were applied as well, but tiles() has to hold exactly the 1,000 nodes.
    return rows == kRows ? 0 : 1;
}
