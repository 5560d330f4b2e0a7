// The servers tab's rules without a window: ad count and placement, the listed nodes per sort mode
// and filter, the filter's load rule and its two keys, the sort cycle and the watch on a running
// real-connection test. The list is the real server list on a temporary store; a small host
// records what the state shows.
#include "pages/servers_page_state.h"

#include "core/app_localizations.h"
#include "latency/batch_test_global_state.h"
#include "pages/servers_page_providers.h"
#include "sources/server_provider_fixture.h"
#include "support/await.h"
#include "support/log_capture.h"

#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <qcoro/qcorotimer.h>

using namespace tarnix;
using namespace Qt::Literals::StringLiterals;
using namespace tarnix::testkit;
using Json = nlohmann::ordered_json;

// Makes SortMode a type QVariant can hold, which the SortMode column of listedNodes needs. The
// macro has to stand at global scope, outside the anonymous namespace below.
Q_DECLARE_METATYPE(tarnix::SortMode)

namespace {

// A node that carries this subscription id counts as public. The same kind of node with another
// subscription id, such as "mine", counts as a subscription node.
const QString kBuiltIn = QString::fromLatin1(kBuiltInSubscriptionId);

// Builds a node without a configuration, so it is not eligible for the real test until a caller
// sets v2rayConfig. isCustom comes from the id alone: an id that does not start with "cf_" gives
// true, so the "sub_" nodes built here carry it too.
ServerNode node(const QString& id, const QString& name, int ping, std::optional<QString> sub = std::nullopt) {
    ServerNode n;
    n.id = id;
    n.name = name;
    n.ip = QStringLiteral("127.0.0.1");
    n.port = 1000;
    n.ping = ping;
    n.isCustom = !id.startsWith(QLatin1String("cf_"));
    n.subscriptionId = std::move(sub);
    return n;
}

// The ids count up from custom_0, so a dropped, repeated or moved node shows when the ids are
// compared after a merge.
std::vector<ServerNode> nodes(int count) {
    std::vector<ServerNode> out;
    for (int i = 0; i < count; ++i)
        out.push_back(node(QStringLiteral("custom_%1").arg(i), QStringLiteral("n%1").arg(i), 100));
    return out;
}

// "n" for a node, "ad" for an ad.
QString pattern(const std::vector<ServerListItem>& items) {
    // An empty list joins to an empty string, which is what the row "nothing at all" expects.
    QStringList parts;
    for (const auto& item : items)
        parts << (std::holds_alternative<ServerNode>(item) ? QStringLiteral("n") : QStringLiteral("ad"));
    return parts.join(QLatin1Char(','));
}

QStringList ids(const std::vector<ServerNode>& list) {
    QStringList out;
    for (const ServerNode& n : list)
        out << n.id;
    return out;
}

// Custom "Z", "a", "B"; public "A"; Cloudflare "FR01" (failed) and "FR02"; a subscription node.
NodeLists mixedLists() {
    NodeLists l;
    // The names separate case-sensitive order from alphabetical order: "B", "Z", "a" when upper
    // case sorts first, but "a", "B", "Z" when case is ignored. The 999 on "a" and on "FR01" gives
    // two failed nodes of different kinds, so the order of a tie can be checked as well.
    l.custom = {node(QStringLiteral("custom_z"), QStringLiteral("Z"), 300),
                node(QStringLiteral("custom_a"), QStringLiteral("a"), 999),
                node(QStringLiteral("custom_b"), QStringLiteral("B"), 100)};
    l.publicNodes = {node(QStringLiteral("sub_pa"), QStringLiteral("A"), 50, kBuiltIn)};
    l.cf = {node(QStringLiteral("cf_x"), QStringLiteral("FR01"), 999),
            node(QStringLiteral("cf_y"), QStringLiteral("FR02"), 200)};
    l.subscription = {node(QStringLiteral("sub_s"), QStringLiteral("S1"), 120, QStringLiteral("mine"))};
    return l;
}

// What the state shows, recorded; dialogs answer from the test.
class RecordingHost : public ServersPageHost {
public:
    bool shown = true;
    int rebuilds = 0;
    QStringList toasts; // "<text>|<#rrggbb>|<ms>"
    // Stands in for the body of the real-test dialog. A test sets it to look at the state while
    // the dialog is open, to drive a batch run or to throw. Left empty, the dialog closes at once.
    std::function<QCoro::Task<void>(std::vector<ServerNode>)> realTest;

    bool isShown() const override { return shown; }
    void rebuild() override { ++rebuilds; }
    void showToast(const QString& text, const QColor& color, std::chrono::milliseconds duration) override {
        toasts << text + QLatin1Char('|') + color.name() + QLatin1Char('|') +
                      QString::number(duration.count());
    }
    QCoro::Task<bool> confirm(ConfirmRequest) override { co_return false; }
    QCoro::Task<DeleteChoice> askDeleteChoice() override { co_return DeleteChoice::None; }
    QCoro::Task<TestChoice> askTestMethod() override { co_return TestChoice::None; }
    // The caller gets a close function that does nothing but can still be called, where an empty
    // std::function would throw.
    std::function<void()> showLoading(const QString&, const QString&) override {
        return [] {};
    }
    QCoro::Task<QVariant> pushServerPage(ServerPageArguments) override { co_return QVariant(); }
    QCoro::Task<QVariant> showSubscriptionDialog() override { co_return QVariant(); }
    QCoro::Task<void> showRealTestDialog(std::vector<ServerNode> list) override {
        if (realTest) {
            // The task ends only when the test's coroutine does, so the dialog counts as open for
            // that long. An exception thrown in realTest comes out of the co_await and travels on
            // to whoever awaits this dialog.
            auto running = realTest(std::move(list));
            co_await running;
        }
    }
    void showCloudflareDialog(std::function<void()>) override {}
};

} // namespace

// Each test function, and each data row, runs between init() and cleanup() on its own store, batch
// state and host. The page state under test is a local of the test, so it is gone before cleanup()
// frees the objects it points to.
class TestServersPageState : public QObject {
    Q_OBJECT

    std::unique_ptr<ServerProviderFixture> f;
    // Built on the preferences owned by f, so it is created after f and must be released before
    // it.
    std::unique_ptr<BatchTestGlobalState> batch;
    RecordingHost host;

    // Builds a state that borrows raw pointers to the fixture's objects and to the one shared
    // host, with a connection that reports no server and is not connected. No ad service is set;
    // the test that needs one fills its own dependencies.
    std::unique_ptr<ServersPageState> makeState() {
        ServersPageDeps deps;
        deps.servers = f->provider.get();
        deps.preferences = f->prefs.get();
        deps.subscriptions = f->manager.get();
        deps.batch = batch.get();
        deps.connection.isConnected = [] { return false; };
        deps.connection.currentServer = [] { return std::optional<ServerNode>(); };
        deps.connection.connectedServer = [] { return std::optional<ServerNode>(); };
        return std::make_unique<ServersPageState>(
            std::move(deps), &host, ServersPageTimings{},
            AppLocalizations::load(LocaleId(QStringLiteral("en"), QStringLiteral("US"))));
    }
    // Cloudflare, custom and public nodes; no subscription nodes.
    void seedThreeKinds() {
        // The records go into the store first, since the three loads below read from it. The
        // result is one node per kind: cf_1, custom_1 and the public sub_1. The type
        // "subscription" therefore stays absent, and the filter tests use it as the stale one.
        f->storeCf(Json::array({f->cfJson(QStringLiteral("cf_1"))}));
        f->storeCustoms(Json::array({f->customRecord(QStringLiteral("custom_1"))}));
        f->storePool(Json::array({f->poolEntry(QStringLiteral("sub_1"), kBuiltIn)}));
        await(f->provider->loadCfNodes());
        await(f->provider->loadCustomNodes());
        await(f->provider->loadSubscriptionNodes());
    }
    QStringList storedTypes() const {
        return f->prefs->getStringList(QString::fromLatin1(kFilterTypesKey))
            .value_or(QStringList{QStringLiteral("<none>")});
    }
    std::optional<bool> storedActive() const {
        return f->prefs->getBool(QString::fromLatin1(kFilterActiveKey));
    }

private Q_SLOTS:
    void init() {
        f = std::make_unique<ServerProviderFixture>();
        batch = std::make_unique<BatchTestGlobalState>(f->prefs.get());
        // Assigning a fresh value clears the toasts, the rebuild count and the realTest callback
        // of the previous test.
        host = RecordingHost();
    }
    void cleanup() {
        // The batch state goes first because it was given a pointer to the preferences that f
        // owns.
        batch.reset();
        f.reset();
    }

    void adsBetweenNodes_data() {
        QTest::addColumn<int>("nodeCount");
        QTest::addColumn<int>("offered"); // ads the service has for the position
        QTest::addColumn<int>("asked");
        QTest::addColumn<QString>("expected"); // empty: only the invariants are checked
        QTest::addColumn<int>("adsPlaced");
        // Even without nodes one ad is asked for. This row's empty pattern is a real expectation,
        // unlike the empty patterns of the fifty and fifty-one node rows.
        QTest::newRow("nothing at all") << 0 << 0 << 1 << u""_s << 0;
        QTest::newRow("no nodes, one ad") << 0 << 1 << 1 << u"ad"_s << 1;
        QTest::newRow("one node") << 1 << 1 << 1 << u"n,ad"_s << 1;
        QTest::newRow("two nodes") << 2 << 1 << 1 << u"n,ad,n"_s << 1;
        QTest::newRow("three nodes, three offered") << 3 << 3 << 1 << u"n,n,ad,n"_s << 1;
        QTest::newRow("four nodes") << 4 << 1 << 1 << u"n,n,ad,n,n"_s << 1;
        // Five nodes with two ads fall into groups of 2, 2 and 1, so the uneven remainder ends up
        // in the last group.
        QTest::newRow("five nodes") << 5 << 2 << 2 << u"n,n,ad,n,n,ad,n"_s << 2;
        QTest::newRow("twelve nodes") << 12 << 3 << 3 << u"n,n,n,ad,n,n,n,ad,n,n,n,ad,n,n,n"_s << 3;
        // Nine ads are on offer but only seven are asked for, so seven are placed. One node more,
        // in the next row, raises the number to eight.
        QTest::newRow("fifty nodes") << 50 << 9 << 7 << u""_s << 7;
        QTest::newRow("fifty-one nodes") << 51 << 9 << 8 << u""_s << 8;
        // The spacing follows the ads delivered, not the ads asked for. Three were wanted but one
        // came, so it sits in the middle, after six of the twelve nodes, and not after the third
        // as in the full row above.
        QTest::newRow("fewer delivered than asked") << 12 << 1 << 3 << u"n,n,n,n,n,n,ad,n,n,n,n,n,n"_s << 1;
        QTest::newRow("three ads for three nodes") << 3 << 3 << 1 << u"n,n,ad,n"_s << 1;
    }
    void adsBetweenNodes() {
        QFETCH(int, nodeCount);
        QFETCH(int, offered);
        QFETCH(int, asked);
        QFETCH(QString, expected);
        QFETCH(int, adsPlaced);
        QCOMPARE(adCountForNodes(nodeCount), asked);
        const std::vector<ServerNode> list = nodes(nodeCount);
        // The smaller number is what a service would hand over: no more than it has and no more
        // than was asked for.
        const auto items = mergeAdsIntoList(list, textAds(std::min(offered, asked)));
        // An empty pattern skips this check, except for zero nodes, where the merged list may
        // really be empty.
        if (!expected.isEmpty() || nodeCount == 0)
            QCOMPARE(pattern(items), expected);

        // The nodes keep their order, no two ads meet, and an ad ends the list only after one node.
        QStringList seen;
        int placed = 0;
        for (std::size_t i = 0; i < items.size(); ++i) {
            if (const auto* n = std::get_if<ServerNode>(&items[i])) {
                seen << n->id;
            } else {
                ++placed;
                // The first item has no neighbour before it. An ad may stand there, as in the row
                // with no nodes and one ad.
                if (i > 0)
                    QVERIFY2(std::holds_alternative<ServerNode>(items[i - 1]), "two ads together");
            }
        }
        QCOMPARE(seen, ids(list));
        QCOMPARE(placed, adsPlaced);
        // Lists of zero or one node are left out: "ad" and "n,ad" both rightly end with an ad, and
        // an empty list has no last item to read.
        if (nodeCount > 1)
            QVERIFY(std::holds_alternative<ServerNode>(items.back()));
    }

    void adCountBounds_data() {
        QTest::addColumn<int>("nodeCount");
        QTest::addColumn<int>("asked");
        // Most rows come in pairs on the two sides of a step: 4 nodes ask for one ad and 5 for
        // two, 7 for two and 8 for three, 18 for four and 19 for five, 25 for five and 26 for six,
        // 35 for six and 36 for seven. The 1000 nodes still ask for eight, the same number as 51
        // in the table above.
        const std::pair<int, int> rows[] = {{4, 1},  {5, 2},  {7, 2},  {8, 3},  {13, 4}, {18, 4},
                                            {19, 5}, {25, 5}, {26, 6}, {35, 6}, {36, 7}, {1000, 8}};
        for (const auto& [n, a] : rows)
            QTest::addRow("%d nodes", n) << n << a;
    }
    void adCountBounds() {
        QFETCH(int, nodeCount);
        QFETCH(int, asked);
        QCOMPARE(adCountForNodes(nodeCount), asked);
    }

    void listedNodes_data() {
        QTest::addColumn<SortMode>("mode");
        QTest::addColumn<QStringList>("selected");
        QTest::addColumn<bool>("active");
        QTest::addColumn<QStringList>("expected");
        // By name the kinds stay in blocks: custom, public, Cloudflare, subscription. Names are
        // compared only inside a block, so the public "A" still comes after the custom "a".
        // Latency plays no part: the failed FR01 stays ahead of FR02.
        const QStringList byName = {u"custom_b"_s, u"custom_z"_s, u"custom_a"_s, u"sub_pa"_s,
                                    u"cf_x"_s,     u"cf_y"_s,     u"sub_s"_s};
        QTest::newRow("by name: kinds apart, upper case first")
            << SortMode::byName << QStringList() << false << byName;
        // The latencies run 50, 100, 120, 200, 300 across the kinds, then the two failed nodes
        // with 999.
        QTest::newRow("ascending: failed last")
            << SortMode::byPingAsc << QStringList() << false
            << QStringList{u"sub_pa"_s,   u"custom_b"_s, u"sub_s"_s, u"cf_y"_s,
                           u"custom_z"_s, u"custom_a"_s, u"cf_x"_s};
        // The two failed nodes tie at 999 and keep the order custom_a, cf_x, the same as in the
        // ascending row. Simply reversing the ascending list would swap them and fail here.
        QTest::newRow("descending: failed first")
            << SortMode::byPingDesc << QStringList() << false
            << QStringList{u"custom_a"_s, u"cf_x"_s,     u"custom_z"_s, u"cf_y"_s,
                           u"sub_s"_s,    u"custom_b"_s, u"sub_pa"_s};
        QTest::newRow("inactive filter ignores the selection")
            << SortMode::byName << QStringList{u"cf"_s} << false << byName;
        // The selection names subscription before cf, yet the Cloudflare nodes are listed first:
        // the selection decides which kinds appear, not their order.
        QTest::newRow("active filter") << SortMode::byName << QStringList{u"subscription"_s, u"cf"_s} << true
                                       << QStringList{u"cf_x"_s, u"cf_y"_s, u"sub_s"_s};
        QTest::newRow("active filter, nothing selected")
            << SortMode::byPingAsc << QStringList() << true << QStringList();
    }
    void listedNodes() {
        QFETCH(SortMode, mode);
        QFETCH(QStringList, selected);
        QFETCH(bool, active);
        QFETCH(QStringList, expected);
        QCOMPARE(ids(filterAndSortServers(mode, selected, active, mixedLists())), expected);
    }

    void presentTypesAndLabels() {
        NodeLists l = mixedLists();
        // The types come in a fixed order that differs from the order of the blocks in the list,
        // where custom nodes lead and Cloudflare nodes come third.
        QCOMPARE(availableFilterTypes(l),
                 (QStringList{u"cf"_s, u"custom"_s, u"public"_s, u"subscription"_s}));
        // A type is offered only while it has nodes, so emptying two lists takes both names out.
        l.cf.clear();
        l.publicNodes.clear();
        QCOMPARE(availableFilterTypes(l), (QStringList{u"custom"_s, u"subscription"_s}));
        const AppLocalizations en =
            AppLocalizations::load(LocaleId(QStringLiteral("en"), QStringLiteral("US")));
        QCOMPARE(sortModeLabel(SortMode::byName, en), QStringLiteral("Default Sort"));
        QCOMPARE(sortModeLabel(SortMode::byPingAsc, en), QStringLiteral("Latency ↑"));
        QCOMPARE(sortModeLabel(SortMode::byPingDesc, en), QStringLiteral("Latency ↓"));
    }

    void editableAndEligible_data() {
        QTest::addColumn<QString>("id");
        QTest::addColumn<QString>("subscription");
        QTest::addColumn<bool>("withConfig");
        QTest::addColumn<bool>("editable");
        QTest::addColumn<bool>("eligible");
        QTest::newRow("custom") << u"custom_1"_s << u""_s << true << true << true;
        QTest::newRow("custom with a subscription id") << u"custom_2"_s << u"mine"_s << true << true << true;
        // node() sets isCustom for this id as well, so the expected false shows that isCustom
        // alone does not make a node editable.
        QTest::newRow("user subscription") << u"sub_1"_s << u"mine"_s << true << false << true;
        // Differs from the row above in the subscription: nodes of the built-in one are kept out
        // of the real test, those of the user's own are let in.
        QTest::newRow("built-in subscription") << u"sub_2"_s << kBuiltIn << true << false << false;
        QTest::newRow("cloudflare") << u"cf_1"_s << u""_s << true << false << false;
        QTest::newRow("custom without a configuration") << u"custom_3"_s << u""_s << false << true << false;
    }
    void editableAndEligible() {
        QFETCH(QString, id);
        QFETCH(QString, subscription);
        QFETCH(bool, withConfig);
        QFETCH(bool, editable);
        QFETCH(bool, eligible);
        ServerNode n = node(id, QStringLiteral("n"), 100);
        // An empty column means that the node has no subscription id at all, not that it has an
        // empty one.
        if (!subscription.isEmpty())
            n.subscriptionId = subscription;
        // An empty object is enough to count as a configuration here; its content is not looked at
        // for eligibility.
        if (withConfig)
            n.v2rayConfig = Json::object();
        QCOMPARE(isEditableNode(n), editable);
        QCOMPARE(isRealTestEligible(n), eligible);
    }

    void scrollDurations_data() {
        QTest::addColumn<double>("offset");
        QTest::addColumn<int>("ms"); // -1: no animation
        // The three animated rows fit half the offset in milliseconds, held between 400 and 1600:
        // 1001 gives 500, while 300 would give 150 and is raised, and 5000 would give 2500 and is
        // cut.
        QTest::newRow("none at the top") << 0.0 << -1;
        QTest::newRow("short") << 300.0 << 400;
        QTest::newRow("middle") << 1001.0 << 500;
        QTest::newRow("long") << 5000.0 << 1600;
    }
    void scrollDurations() {
        QFETCH(double, offset);
        QFETCH(int, ms);
        const auto d = scrollToTopDuration(offset);
        QCOMPARE(d ? int(d->count()) : -1, ms);
    }

    void filterLoad_data() {
        QTest::addColumn<QVariant>("types"); // a string list, a string (wrong kind) or nothing
        QTest::addColumn<QVariant>("active");
        QTest::addColumn<QStringList>("selected");
        QTest::addColumn<bool>("filterActive");
        QTest::addColumn<bool>("errorLogged");
        // The types that seedThreeKinds() makes present, and also the default selection when
        // nothing usable is saved.
        const QStringList all = {u"cf"_s, u"custom"_s, u"public"_s};
        QTest::newRow("nothing saved") << QVariant() << QVariant() << all << false << false;
        // None of the saved types has nodes, so the selection falls back to every present type,
        // and the saved flag is dropped although it says true.
        QTest::newRow("only stale types")
            << QVariant(QStringList{u"subscription"_s}) << QVariant(true) << all << false << false;
        // The absent type is removed and the rest keep their saved order, public before cf.
        // Without a saved flag the filter counts as active because two of the three present types
        // remain.
        QTest::newRow("subset without the flag")
            << QVariant(QStringList{u"public"_s, u"subscription"_s, u"cf"_s}) << QVariant()
            << QStringList{u"public"_s, u"cf"_s} << true << false;
        QTest::newRow("every present type without the flag")
            << QVariant(all) << QVariant() << all << false << false;
        // A saved flag wins over the derived one: one type out of three would make the filter
        // active, but the stored false holds.
        QTest::newRow("flag saved false") << QVariant(QStringList{u"custom"_s}) << QVariant(false)
                                          << QStringList{u"custom"_s} << false << false;
        QTest::newRow("types of the wrong kind")
            << QVariant(QStringLiteral("cf")) << QVariant(true) << all << false << true;
        // One unreadable key discards both: the custom selection was readable, yet the defaults
        // come back and the error is logged.
        QTest::newRow("flag of the wrong kind")
            << QVariant(QStringList{u"custom"_s}) << QVariant(QStringLiteral("yes")) << all << false << true;
    }
    void filterLoad() {
        QFETCH(QVariant, types);
        QFETCH(QVariant, active);
        QFETCH(QStringList, selected);
        QFETCH(bool, filterActive);
        QFETCH(bool, errorLogged);
        seedThreeKinds();
        const QString typesKey = QString::fromLatin1(kFilterTypesKey);
        const QString activeKey = QString::fromLatin1(kFilterActiveKey);
        // A string list is stored as such and a plain string under the same key gives the wrong
        // kind. An invalid variant writes nothing, so the key stays absent.
        if (types.typeId() == QMetaType::QStringList)
            f->prefs->setStringList(typesKey, types.toStringList());
        else if (types.isValid())
            f->prefs->setString(typesKey, types.toString());
        if (active.typeId() == QMetaType::Bool)
            f->prefs->setBool(activeKey, active.toBool());
        else if (active.isValid())
            f->prefs->setString(activeKey, active.toString());

        LogCapture logs;
        auto state = makeState();
        await(state->loadFilterSettings());
        QVERIFY(state->filterLoaded());
        QCOMPARE(state->selectedTypes(), selected);
        QCOMPARE(state->filterActive(), filterActive);
        QCOMPARE(logs.entries().filter(QStringLiteral("加载筛选设置失败，使用默认设置")).size(),
                 errorLogged ? 1 : 0);
        // Loading writes nothing.
        if (!types.isValid())
            QVERIFY(!f->prefs->contains(typesKey));
    }

    void filterLoadAfterThePageWent() {
        seedThreeKinds();
        // A completed load would select only cf and turn the filter on, so the empty selection
        // checked below shows that the load was abandoned.
        f->prefs->setStringList(QString::fromLatin1(kFilterTypesKey), {QStringLiteral("cf")});
        auto state = makeState();
        state->init();
        host.shown = false; // gone before the load's first step
        // Lets the event loop run so that the load started by init() gets its turn. Without the
        // wait the checks would pass merely because nothing had run yet.
        QTest::qWait(50);
        QVERIFY(!state->filterLoaded());
        QVERIFY(state->selectedTypes().isEmpty());
        QVERIFY(!state->filterActive());
        QCOMPARE(host.rebuilds, 0);
    }

    void filterSaving() {
        seedThreeKinds();
        auto state = makeState();
        // Nothing is saved yet, so all three types start selected and the toggle below takes
        // custom out.
        await(state->loadFilterSettings());
        // Toggling saves nothing; applying writes both keys.
        state->toggleType(QStringLiteral("custom"));
        QVERIFY(!f->prefs->contains(QString::fromLatin1(kFilterTypesKey)));
        await(state->applyFilter());
        QCOMPARE(storedTypes(), (QStringList{u"cf"_s, u"public"_s}));
        QCOMPARE(storedActive(), std::optional<bool>(true));
        QCOMPARE(ids(state->listedNodes()), (QStringList{u"sub_1"_s, u"cf_1"_s}));

        // Select all, then deselect all: an active filter that lists nothing.
        state->toggleSelectAll();
        // From a partial selection the toggle fills it up; from a full one, as in the next call,
        // it empties it.
        QCOMPARE(state->selectedTypes(), (QStringList{u"cf"_s, u"custom"_s, u"public"_s}));
        QVERIFY(!state->filterActive());
        state->toggleSelectAll();
        QVERIFY(state->selectedTypes().isEmpty());
        await(state->applyFilter());
        QVERIFY(state->showsFilteredEmpty());
        QCOMPARE(storedTypes(), QStringList());
        QCOMPARE(storedActive(), std::optional<bool>(true));
    }

    void clearingTheFilter() {
        seedThreeKinds();
        // Only the types are saved. The filter is active after loading because one of three
        // present types is selected.
        f->prefs->setStringList(QString::fromLatin1(kFilterTypesKey), {QStringLiteral("cf")});
        auto state = makeState();
        await(state->loadFilterSettings());
        QVERIFY(state->filterActive());
        await(state->clearFilter());
        QCOMPARE(storedTypes(), (QStringList{u"cf"_s, u"custom"_s, u"public"_s}));
        QCOMPARE(storedActive(), std::optional<bool>(false));
        QCOMPARE(state->listedNodes().size(), std::size_t(3));

        // Brings back an active partial filter, so that the reset below has something to undo in
        // memory as well as in the store.
        state->toggleType(QStringLiteral("cf"));
        await(state->applyFilter());
        // Unlike clearFilter(), which writes the full selection and false, this removes both keys;
        // the state in memory returns to the same defaults.
        await(state->clearFilterSettings());
        QVERIFY(!f->prefs->contains(QString::fromLatin1(kFilterTypesKey)));
        QVERIFY(!f->prefs->contains(QString::fromLatin1(kFilterActiveKey)));
        QCOMPARE(state->selectedTypes(), (QStringList{u"cf"_s, u"custom"_s, u"public"_s}));
        QVERIFY(!state->filterActive());
    }

    void filteredEmptyAsksForNoAds() {
        seedThreeKinds();
        // Declared before the state that points to it, so it is destroyed after the state.
        AdService service;
        service.applyAds(textAds(3));
        ServersPageDeps deps;
        deps.servers = f->provider.get();
        deps.preferences = f->prefs.get();
        deps.batch = batch.get();
        deps.subscriptions = f->manager.get();
        deps.ads = &service;
        deps.connection.isConnected = [] { return false; };
        ServersPageState state(std::move(deps), &host, ServersPageTimings{},
                               AppLocalizations::load(LocaleId(QStringLiteral("en"), QStringLiteral("US"))));
        await(state.loadFilterSettings());
        // Three ads are ready, but three nodes ask for only one, which lands after the second
        // node.
        QCOMPARE(pattern(state.listItems()), QStringLiteral("n,n,ad,n"));
        state.toggleSelectAll(); // deselect all
        await(state.applyFilter());
        // Zero nodes would still ask for one ad, so without a special case an empty filter result
        // would show a lone ad instead of the empty view.
        QVERIFY(state.listItems().empty());
        QVERIFY(state.showsFilteredEmpty());
    }

    void sortCycle() {
        auto state = makeState();
        const SortMode expected[] = {SortMode::byPingAsc, SortMode::byPingDesc, SortMode::byName};
        const QString labels[] = {QStringLiteral("Latency ↑"), QStringLiteral("Latency ↓"),
                                  QStringLiteral("Default Sort")};
        for (int i = 0; i < 3; ++i) {
            state->cycleSortMode();
            QCOMPARE(state->sortMode(), expected[i]);
            QCOMPARE(host.toasts.last(), labels[i] + QStringLiteral("|#2196f3|3000"));
        }
        // A new state starts by name.
        QCOMPARE(makeState()->sortMode(), SortMode::byName);
    }

    void realTestDialogFlagClearedWhenTheDialogFails() {
        seedThreeKinds();
        auto state = makeState();
        bool openWhileShown = false;
        ServersPageState* raw = state.get();
        // The captures live in the closure held by host.realTest, not in the coroutine, so the
        // callback may be replaced only once the task has finished. The await on
        // startRealConnectionTest() below sees to that.
        host.realTest = [raw, &openWhileShown](std::vector<ServerNode>) -> QCoro::Task<void> {
            openWhileShown = raw->realTestDialogOpen();
            throw std::runtime_error("the test dialog could not be shown");
            // Never reached, but it makes the lambda a coroutine: the exception is kept in the
            // task and comes out at the co_await in the host.
            co_return;
        };
        LogCapture logs;
        // Returns normally: the state catches the dialog's exception, logs it and clears the open
        // flag, so a failed dialog does not leave the page believing that one is still shown.
        await(state->startRealConnectionTest());
        QVERIFY(openWhileShown);
        QVERIFY(!state->realTestDialogOpen());
        QCOMPARE(logs.entries().filter(QStringLiteral("真连接测试对话框异常")).size(), 1);
        // Only the eligible node was handed on.
        host.realTest = [](std::vector<ServerNode> nodes) -> QCoro::Task<void> {
            // A throw is how this callback reports a mismatch: the state turns it into the logged
            // dialog error, and the check after the run requires that there is none.
            if (nodes.size() != 1 || nodes.front().id != QStringLiteral("custom_1"))
                throw std::runtime_error("wrong nodes");
            co_return;
        };
        LogCapture again;
        await(state->startRealConnectionTest());
        QVERIFY(again.entries().filter(QStringLiteral("真连接测试对话框异常")).isEmpty());
        // Of the three seeded nodes cf_1 and the public sub_1 are not eligible, which gives the 2
        // in the message.
        QCOMPARE(again.entries().filter(QStringLiteral("真连接测试已自动排除 2 个节点")).size(), 1);
    }

    void realTestEndingGivesOneToast_data() {
        QTest::addColumn<bool>("dialogOpen");
        QTest::newRow("page dialog closed") << false;
        QTest::newRow("page dialog open") << true;
    }
    void realTestEndingGivesOneToast() {
        QFETCH(bool, dialogOpen);
        seedThreeKinds();
        auto state = makeState();
        state->init();
        const std::vector<ServerNode> tested = f->provider->customNodes();
        if (dialogOpen) {
            BatchTestGlobalState* global = batch.get();
            host.realTest = [global](std::vector<ServerNode> list) -> QCoro::Task<void> {
                global->begin(list);
                // Keeps the run active across turns of the event loop, so the state sees it begin
                // and end while the dialog is still open.
                co_await QCoro::sleepFor(std::chrono::milliseconds(30));
                global->end();
                // The dialog shows the result for a while before it closes.
                co_await QCoro::sleepFor(std::chrono::milliseconds(30));
            };
            await(state->startRealConnectionTest());
            QVERIFY(!state->realTestDialogOpen());
        } else {
            // Drives the run directly, with no dialog open, as when the user closed it and the
            // test went on in the background.
            QVERIFY(batch->begin(tested));
            QVERIFY(state->isTesting());
            batch->end();
        }
        QVERIFY(!state->isTesting());
        // With the dialog open the page stays silent about the end; otherwise it shows exactly one
        // green toast for four seconds.
        QCOMPARE(host.toasts.filter(QStringLiteral("Completed|#4caf50|4000")).size(), dialogOpen ? 0 : 1);
    }

    // A test whose dialog was closed and which then failed is reported as the failure it was, in
    // the user's words, never with the completion's look.
    void failedBackgroundTestIsToldAsFailed() {
        seedThreeKinds();
        auto state = makeState();
        state->init();
        QTemporaryDir dir;
        // Nothing is put into the temporary folder, so this path names no file and the run has to
        // fail for want of a core.
        const QString core = dir.filePath(QStringLiteral("xray/xray"));
        BatchNodeTester::Deps deps;
        deps.corePath = core;
        deps.configDir = dir.filePath(QStringLiteral("private"));
        ServerNode node;
        node.id = QStringLiteral("custom_socks");
        node.name = node.id;
        node.ip = QStringLiteral("127.0.0.1");
        node.port = 1;
        node.protocol = QStringLiteral("socks");
        node.v2rayConfig = nlohmann::ordered_json{
            {"outbounds", nlohmann::ordered_json::array({{{"tag", "proxy"}, {"protocol", "socks"}}})}};
        QVERIFY(batch->startTest({node}, {}, std::make_unique<BatchNodeTester>(deps)));
        // The run ends on the event loop, so both the batch and the page's view of it are waited
        // for before the toasts are read.
        QTRY_VERIFY(!batch->running());
        QTRY_VERIFY(!state->isTesting());
        const AppLocalizations en =
            AppLocalizations::load(LocaleId(QStringLiteral("en"), QStringLiteral("US")));
        QCOMPARE(host.toasts.filter(QStringLiteral("Completed")), QStringList());
        // filter() returns whole entries, so this demands a single failure toast with the exact
        // text, the missing core's path, the red colour and five seconds.
        QCOMPARE(host.toasts.filter(QStringLiteral("Test Failed")),
                 QStringList{QStringLiteral("Test Failed: ") + en.errorCoreMissing(core) +
                             QStringLiteral("|#f44336|5000")});
    }
};

// Runs on a QCoreApplication: there is an event loop for the waits and timers, but no window
// system is needed.
QTEST_GUILESS_MAIN(TestServersPageState)
#include "tst_servers_page_state.moc"
