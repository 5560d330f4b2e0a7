// The home page's state without its widgets: the display rules, the candidate order, the selection
// upkeep and the automatic connect, the connect loop and the switching flows against a scripted
// connection, toasts and dialogs in the real overlay of a small window.
#undef QT_NO_CAST_FROM_ASCII
#include "home_fixture.h"

#include "shell/home_page_state.h"
#include "shell/shell_flags.h"
#include "support/await.h"
#include "support/log_capture.h"
#include "support/ui_fakes/ui_fakes.h"
#include "ui/app_lifecycle.h"
#include "ui/ui_utils.h"

#include <QSignalSpy>
#include <QTest>
#include <memory>

// QTest keeps the columns of a data table as QVariant, so the node vector has to be known to the
// meta-type system before addColumn and QFETCH can carry it.
Q_DECLARE_METATYPE(std::vector<tarnix::ServerNode>)

using namespace std::chrono_literals;
using namespace tarnix;
using namespace tarnix::testkit;

namespace {

// Expected texts are read from the current localization at the moment of the call, so the checks
// compare whole messages and don't depend on one language. The rows of a data function take their
// texts when that function runs.
const AppLocalizations& t() {
    return AppLocalizations::current();
}

// Real-time delays, shortened but kept apart so that the tests can look in between. The 300 ms
// holds outlast the 100 ms waits that check a look is still there, and the 50 ms delays end well
// inside the 200 ms waits that check whether something happened. Change a value here and those
// waits have to be checked again.
HomePageTimings fastTimings() {
    HomePageTimings timings;
    timings.disconnectHold = 300ms;
    timings.autoSelectPause = 50ms;
    timings.autoConnectDelay = 50ms;
    timings.trayDisconnectReset = 300ms;
    timings.clockTick = 50ms;
    return timings;
}

// Everything one test needs around a HomePageState. The state receives references and pointers to
// its neighbours here, so they have to outlive it. Each test or data row builds its own Rig, and
// the usual order is: fill the list and the connection, show the window, make the state, then
// start it or call one method directly.
struct Rig {
    // Stands still until a test calls advanceMs, so durations and the redraw limit come out exact.
    // Timers such as the clock tick still run in real time, which is why a result that depends on
    // a tick is polled with a QTRY macro.
    platform::ManualClock clock{QDateTime(QDate(2026, 12, 16), QTime(12, 0), Qt::UTC)};
    ScriptedConnection connection{clock};
    StaticServerList list;
    fakes::OverlayWindow window;
    RecordingOverlay overlay;
    std::unique_ptr<HomePageState> state;
    // The index the random source hands out. It is read when the page asks for a number, not when
    // the state is made, so a test may set it at any time before the pick.
    int nextPick = 0;

    // The flags and the lifecycle are process-wide singletons and would carry over from one test
    // to the next. They are put into a known condition here and again in the destructor.
    Rig() {
        ShellFlags::instance().reset();
        AppLifecycle::instance().setState(AppLifecycleState::Resumed);
    }
    // A failed QVERIFY returns from the test at once, and this destructor still runs then. The
    // state goes first, while the connection, the list and the overlay exist, and before the
    // lifecycle changes, so it can't react to the reset.
    ~Rig() {
        state.reset();
        ShellFlags::instance().reset();
        AppLifecycle::instance().setState(AppLifecycleState::Resumed);
    }
    // Builds the state without starting it. Tests use this alone to read the initial values or to
    // call one flow with no start-up work mixed in. The window is not shown here, so tests that
    // expect toasts or dialogs call window.show() first.
    void make() {
        HomePageState::Deps deps;
        deps.clock = &clock;
        // A pick beyond the end is cut to the last valid index: with nextPick 1 and one choice,
        // min(1, 0) gives 0. The bound has to be at least 1, as 0 would give -1.
        deps.random = [this](int bound) { return std::min(nextPick, bound - 1); };
        deps.timings = fastTimings();
        state = std::make_unique<HomePageState>(connection, list, window.page, deps);
    }
    // The window on screen, the state made and started, the start's own selection task done.
    bool start() {
        // On failure no state exists, so callers wrap the call in QVERIFY and leave the test
        // before they touch it.
        if (!window.show())
            return false;
        make();
        state->start();
        // These 20 ms lie below the 50 ms automatic-connect delay. A test can therefore still act,
        // for example open a dialog, between the start and the moment an automatic connect would
        // begin.
        QTest::qWait(20);
        return true;
    }
    OverlayHost* host() { return window.host; }
    // Both flags have to be down: an operation's look and a running selection are separate, and a
    // flow that ends badly could leave either one up. The tests of the flows end with this check.
    // It reads the state, so make() must have run.
    bool idle() const { return !state->isOperating.value() && !state->isAutoSelecting.value(); }
};

// Takes the node by value and returns the changed copy, so it can be used inside a row's
// initializer list.
ServerNode withSubscription(ServerNode n, const QString& id) {
    n.subscriptionId = id;
    return n;
}

} // namespace

// QTest calls each private slot, once per row where a function with the suffix _data fills a
// table. A flow is often kept in a local variable first and awaited later: it runs up to its first
// suspension inside the call, so the test can look at the page in the middle of the operation and
// then wait for the end.
class TestHomePageState : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // ---- display rules ----

    void durationText_data() {
        // The type streamed into a row must match the column's type exactly, so the numbers are
        // cast to qint64; a plain int would be rejected at run time.
        QTest::addColumn<qint64>("elapsedMs");
        QTest::addColumn<QString>("text");
        QTest::newRow("start") << qint64(0) << "00:00:00";
        QTest::newRow("59 s") << qint64(59'000) << "00:00:59";
        QTest::newRow("one hour") << qint64(3'600'000) << "01:00:00";
        // Hours neither wrap at 24 nor stop at two digits: 360,000,000 ms divided by 3,600,000
        // gives 100.
        QTest::newRow("100 hours") << qint64(100) * 3'600'000 << "100:00:00";
        // A start that lies ahead of the clock, as after a clock correction, is shown as zero
        // rather than as a negative time.
        QTest::newRow("since in the future") << qint64(-5000) << "00:00:00";
    }
    // The chip's time comes from the connection's start and the page's clock, as the clock ticks.
    void durationText() {
        QFETCH(qint64, elapsedMs);
        QFETCH(QString, text);
        Rig rig;
        rig.list.nodes = {customNode("a", 80)};
        rig.connection.selected = rig.list.nodes.front();
        rig.connection.connected = true;
        rig.connection.connectedNode = rig.list.nodes.front();
        // Set one second short of the wanted time, and the advance below adds that second. In the
        // 59 s row the start is 11:59:02 and the clock moves from 12:00:00 to 12:00:01, which
        // makes 59 s. The first text would be 58 s, so the row passes only if a later tick
        // computes it anew.
        rig.connection.since = rig.clock.now().addMSecs(-elapsedMs + 1000);
        QVERIFY(rig.start());
        rig.clock.advanceMs(1000);
        // Moving the manual clock fires nothing by itself; the new text appears with the next real
        // tick, up to about 50 ms later.
        QTRY_COMPARE(rig.state->durationText.value(), text);
        QCOMPARE(rig.state->statusChip().text, t().connected());
        QCOMPARE(rig.state->statusChip().detail, QStringLiteral(" • ") + text);
    }

    void latencyColor_data() {
        QTest::addColumn<int>("ping");
        QTest::addColumn<QString>("color");
        // The rows sit on both sides of each limit. A limit belongs to the band above it: 199 is
        // still the first green, 200 already the second, and the same holds at 250, 300 and 350.
        QTest::newRow("199") << 199 << "#4caf50";
        QTest::newRow("200") << 200 << "#8bc34a";
        QTest::newRow("249") << 249 << "#8bc34a";
        QTest::newRow("250") << 250 << "#ff9800";
        QTest::newRow("299") << 299 << "#ff9800";
        QTest::newRow("300") << 300 << "#ff5722";
        QTest::newRow("349") << 349 << "#ff5722";
        QTest::newRow("350") << 350 << "#f44336";
        QTest::newRow("999") << 999 << "#f44336";
        // Zero gets no colour of its own: it is below 200 and so falls into the best band.
        QTest::newRow("0, never measured") << 0 << "#4caf50";
    }
    void latencyColor() {
        QFETCH(int, ping);
        QFETCH(QString, color);
        // QColor::name() gives lower-case "#rrggbb", so the expected strings have to be written
        // that way too.
        QCOMPARE(HomePageState::latencyColor(ping).name(), color);
    }

    // "0 KB" before anything is known; a disconnect shows what zero bytes are: "0 B".
    void trafficAtStartAndAfterDisconnect() {
        Rig rig;
        rig.list.nodes = {customNode("a", 80)};
        rig.connection.selected = rig.list.nodes.front();
        QVERIFY(rig.window.show());
        // Made but not started, so the placeholders can be read before any figure from the
        // connection replaces them.
        rig.make();
        // The extra parentheses keep the comma inside the braces from splitting the macro's
        // arguments.
        QCOMPARE(rig.state->uploadTraffic.value(), (FormattedBytes{"0", "KB"}));
        QCOMPARE(rig.state->downloadTraffic.value(), (FormattedBytes{"0", "KB"}));
        // The totals are in place before the start, so the page has to pick them up by itself; no
        // status signal is emitted by the test. 2048 bytes are 2.0 KB in steps of 1024.
        rig.connection.status.uploadTotal = 2048;
        // Three and a half times 1,048,576 bytes, which checks the fraction in the expected "3.5".
        rig.connection.status.downloadTotal = 3 * 1048576 + 524288;
        rig.connection.setConnected(rig.list.nodes.front());
        rig.state->start();
        QTRY_COMPARE(rig.state->downloadTraffic.value(), (FormattedBytes{"3.5", "MB"}));
        QCOMPARE(rig.state->uploadTraffic.value(), (FormattedBytes{"2.0", "KB"}));
        QVERIFY(rig.connection.refreshes >= 1);
        // After the disconnect the totals in the scripted status are still 2048 and 3.5 MB, so the
        // zeros below come from the page's handling of the disconnect and not from new figures.
        rig.connection.setConnected(std::nullopt);
        QTRY_COMPARE(rig.state->uploadTraffic.value(), (FormattedBytes{"0", "B"}));
        QCOMPARE(rig.state->downloadTraffic.value(), (FormattedBytes{"0", "B"}));
        QCOMPARE(rig.state->durationText.value(), QStringLiteral("00:00:00"));
    }

    void cardTappable_data() {
        QTest::addColumn<bool>("connected");
        QTest::addColumn<bool>("cardIsConnectedNode");
        QTest::addColumn<bool>("operating");
        QTest::addColumn<bool>("tappable");
        // The rows follow one rule: a tap counts when no operation runs and the card's node is not
        // the one connected. Being connected to another node is no obstacle, as the tap then
        // offers the switch.
        QTest::newRow("disconnected") << false << false << false << true;
        QTest::newRow("connected, another node selected") << true << false << false << true;
        QTest::newRow("connected to the card's node") << true << true << false << false;
        QTest::newRow("operating, disconnected") << false << false << true << false;
        QTest::newRow("operating, another node") << true << false << true << false;
    }
    void cardTappable() {
        QFETCH(bool, connected);
        QFETCH(bool, cardIsConnectedNode);
        QFETCH(bool, operating);
        QFETCH(bool, tappable);
        Rig rig;
        rig.list.nodes = {customNode("a", 80), customNode("b", 90)};
        rig.connection.selected = rig.list.nodes[0];
        if (connected)
            rig.connection.setConnected(rig.list.nodes[cardIsConnectedNode ? 0 : 1]);
        // Selected once more after setConnected, so that the card shows node a in each row,
        // whatever that call did to the selection.
        rig.connection.selected = rig.list.nodes[0];
        QVERIFY(rig.start());
        // The look is started by hand with no connect behind it. That is enough to lock the card,
        // since the rule asks for the look and not for a call in progress.
        if (operating)
            rig.state->startAnimation(HomePageState::AnimationType::connecting,
                                      HomePageState::OperationSource::manual, false);
        const auto card = rig.state->cardNode();
        // The card may have no node, so this is checked before the dereferences below.
        QVERIFY(card);
        QCOMPARE(card->id, QStringLiteral("a"));
        QCOMPARE(rig.state->isConnectedNode(*card), connected && cardIsConnectedNode);
        QCOMPARE(rig.state->isCardTappable(*card), tappable);
    }

    void actionRowEnabled_data() {
        QTest::addColumn<bool>("operating");
        QTest::addColumn<bool>("autoSelecting");
        QTest::addColumn<bool>("stopping");
        QTest::addColumn<bool>("firstEnabled");
        QTest::addColumn<bool>("switchEnabled");
        // The rows fit two rules. The switch button needs isOperating to be down. The first button
        // is enabled then as well, and also during a selection whose stop has not been asked yet,
        // because there it serves as the stop button. Once the stop is asked, a second press has
        // nothing to add and the button is locked until the look ends.
        QTest::newRow("idle") << false << false << false << true << true;
        QTest::newRow("manual operation") << true << false << false << false << false;
        QTest::newRow("selection runs: the stop request") << true << true << false << true << false;
        QTest::newRow("stop asked during an operation") << true << true << true << false << false;
        QTest::newRow("stop asked, no look") << false << true << true << true << true;
    }
    void actionRowEnabled() {
        QFETCH(bool, operating);
        QFETCH(bool, autoSelecting);
        QFETCH(bool, stopping);
        QFETCH(bool, firstEnabled);
        QFETCH(bool, switchEnabled);
        Rig rig;
        // Neither shown nor started: both rules are computed from the three values set below, so
        // combinations can be tried that no flow has to produce first.
        rig.make();
        rig.state->isOperating.setValue(operating);
        rig.state->isAutoSelecting.setValue(autoSelecting);
        rig.state->isStopping.setValue(stopping);
        QCOMPARE(rig.state->isAutoSelectEnabled(), firstEnabled);
        QCOMPARE(rig.state->isSwitchEnabled(), switchEnabled);
    }

    // The look of the big button and the chip while a look is held.
    void buttonAndChipLooks_data() {
        QTest::addColumn<bool>("connected");
        QTest::addColumn<int>("look"); // -1 none, 0 connecting, 1 disconnecting
        QTest::addColumn<int>("button");
        QTest::addColumn<QString>("chip");
        // The enum values travel as int, so the table needs no meta-type for them; the test casts
        // the page's answer the same way before comparing.
        QTest::newRow("idle, disconnected")
            << false << -1 << int(HomePageState::ButtonLook::connect) << t().disconnected();
        QTest::newRow("idle, connected")
            << true << -1 << int(HomePageState::ButtonLook::disconnect) << t().connected();
        // While connecting, the chip adds the name of the node, here "node a" for the id "a". The
        // other looks show the bare word.
        QTest::newRow("connecting") << false << 0 << int(HomePageState::ButtonLook::connecting)
                                    << t().connecting() + QStringLiteral(" node a");
        // The held look after a disconnect is no connect.
        QTest::newRow("disconnecting look held")
            << false << 1 << int(HomePageState::ButtonLook::disconnecting) << t().disconnecting();
    }
    void buttonAndChipLooks() {
        QFETCH(bool, connected);
        QFETCH(int, look);
        QFETCH(int, button);
        QFETCH(QString, chip);
        Rig rig;
        rig.list.nodes = {customNode("a", 80)};
        rig.connection.selected = rig.list.nodes[0];
        if (connected)
            rig.connection.setConnected(rig.list.nodes[0]);
        QVERIFY(rig.start());
        // The look is started after start(), so what the start does can't take it away again. With
        // -1 the button and chip follow the connection alone.
        if (look >= 0)
            rig.state->startAnimation(look == 0 ? HomePageState::AnimationType::connecting
                                                : HomePageState::AnimationType::disconnecting,
                                      HomePageState::OperationSource::manual, false);
        QCOMPARE(int(rig.state->buttonLook()), button);
        // Any held look locks the big button, the disconnecting one included, although the
        // connection is already down in that row.
        QCOMPARE(rig.state->isButtonTappable(), look < 0);
        QCOMPARE(rig.state->statusChip().text, chip);
    }

    // ---- candidates and selection ----

    void sortCandidates_data() {
        QTest::addColumn<std::vector<ServerNode>>("nodes");
        QTest::addColumn<QStringList>("order");
        // The group decides before the ping does: a custom node at 300 comes ahead of a built-in
        // one at 120. Ping orders the nodes within a group.
        QTest::newRow("custom 300 before built-in 120")
            << std::vector<ServerNode>{builtInNode("builtin", 120), customNode("custom", 300)}
            << QStringList{"custom", "builtin"};
        // A node with the subscription id "mine" counts among the user's own, so 400 wins against
        // the Cloudflare node's 50.
        QTest::newRow("user subscription preferred, Cloudflare not")
            << std::vector<ServerNode>{cloudflareNode("cf", 50), withSubscription(node("sub", 400), "mine")}
            << QStringList{"sub", "cf"};
        // Zero is compared as a plain number, so it leads its group with 0 before 200. The
        // built-in node at 10 still comes last, because its group does.
        QTest::newRow("ping 0 first in its group")
            << std::vector<ServerNode>{customNode("slow", 200), customNode("unmeasured", 0),
                                       builtInNode("b", 10)}
            << QStringList{"unmeasured", "slow", "b"};
        // The cut lies between 998 and 999: 998 stays, while 999 and 1000 are dropped. Dropping
        // goes before grouping, so the preferred custom node doesn't save itself.
        QTest::newRow("failed ones left out")
            << std::vector<ServerNode>{customNode("dead", 999), cloudflareNode("ok", 998),
                                       customNode("x", 1000)}
            << QStringList{"ok"};
        // The result may be empty although the list is not. Callers have to deal with that, as
        // validateSelection, the connect button and the connect loop do below.
        QTest::newRow("all 999") << std::vector<ServerNode>{customNode("a", 999), builtInNode("b", 999)}
                                 << QStringList{};
        QTest::newRow("empty") << std::vector<ServerNode>{} << QStringList{};
        // The sort has to be stable: t1 and t2 share the ping 100 and keep their places, while t0
        // moves ahead with 90. An unstable sort could change the chosen node between two runs over
        // the same list.
        QTest::newRow("ties keep the list's order")
            << std::vector<ServerNode>{customNode("t1", 100), customNode("t2", 100), customNode("t0", 90)}
            << QStringList{"t0", "t1", "t2"};
    }
    void sortCandidates() {
        QFETCH(std::vector<ServerNode>, nodes);
        QFETCH(QStringList, order);
        QStringList ids;
        // A static function over plain data, so no Rig is needed. The ids alone are compared,
        // since they identify the nodes within a row.
        for (const ServerNode& n : HomePageState::sortCandidates(nodes))
            ids << n.id;
        QCOMPARE(ids, order);
    }

    void validateSelection_data() {
        QTest::addColumn<std::vector<ServerNode>>("nodes");
        QTest::addColumn<QString>("selected"); // empty: none
        QTest::addColumn<QString>("after");    // empty: none
        QTest::addColumn<bool>("toast");
        QTest::newRow("selected node still listed") << std::vector<ServerNode>{customNode("a", 80)} << "a"
                                                    << "a" << false;
        // One pass does one thing: the vanished selection is cleared, and node a is not chosen in
        // its place yet. A later pass finds nothing selected and then makes the choice.
        QTest::newRow("selected node deleted: cleared")
            << std::vector<ServerNode>{customNode("a", 80)} << "gone"
            << "" << false;
        // The best is the first of sortCandidates, not the lowest ping: custom c at 300 goes
        // before built-in b at 20.
        QTest::newRow("none selected: the best, with a toast")
            << std::vector<ServerNode>{builtInNode("b", 20), customNode("c", 300)} << ""
            << "c" << true;
        // With each ping at 999 there are no candidates, and the first node of the list is taken
        // so that the card has something to show.
        QTest::newRow("none selected, all failed: the first")
            << std::vector<ServerNode>{customNode("x", 999), customNode("y", 999)} << ""
            << "x" << true;
        QTest::newRow("empty list") << std::vector<ServerNode>{} << ""
                                    << "" << false;
    }
    void validateSelection() {
        QFETCH(std::vector<ServerNode>, nodes);
        QFETCH(QString, selected);
        QFETCH(QString, after);
        QFETCH(bool, toast);
        Rig rig;
        rig.list.nodes = nodes;
        // Built apart from the list, so that the selection can be a node the list doesn't contain.
        // The match goes by id.
        if (!selected.isEmpty())
            rig.connection.selected = customNode(selected, 80);
        QVERIFY(rig.window.show());
        rig.make();
        // The call only schedules the work. Right after it the selection is still the old one; the
        // change needs a turn of the event loop, which the wait below provides.
        rig.state->validateSelection();
        // A later task does it.
        QCOMPARE(rig.connection.selected ? rig.connection.selected->id : QString(), selected);
        QTest::qWait(30);
        QCOMPARE(rig.connection.selected ? rig.connection.selected->id : QString(), after);
        QCOMPARE(rig.overlay.toasts.size(), toast ? 1 : 0);
        // The expected message needs the name and ping of the chosen node, so it is looked up in
        // the row's own nodes by the expected id.
        if (toast) {
            const ServerNode* chosen = nullptr;
            for (const auto& n : nodes)
                if (n.id == after)
                    chosen = &n;
            QVERIFY(chosen);
            QCOMPARE(rig.overlay.toasts[0].text, t().autoSelectBestNode(chosen->name, chosen->ping));
            QCOMPARE(rig.overlay.toasts[0].color, kSuccessGreen);
        }
    }

    // A deleted selection: the card region empties at once, the selection goes in a later task.
    void selectedNodeLeavesTheList() {
        Rig rig;
        rig.list.nodes = {customNode("a", 80), customNode("b", 90)};
        rig.connection.selected = rig.list.nodes[0];
        QVERIFY(rig.start());
        // Attached after the start, so that the count covers the replacement below and nothing
        // that happened before it.
        QSignalSpy rebuilt(rig.state.get(), &HomePageState::serversChanged);
        // The card looks its node up in the current list. Once a is gone there is nothing to show,
        // even though the connection still holds a as its selection for a moment; the signal tells
        // the view to rebuild within the same call.
        rig.list.replace({customNode("b", 90)});
        QVERIFY(!rig.state->cardNode());
        QCOMPARE(rebuilt.count(), 1);
        // Both outcomes are accepted here: the selection may be found empty, or b may have been
        // preselected already by the time the poll looks.
        QTRY_VERIFY(!rig.connection.selected || rig.connection.selected->id == QStringLiteral("b"));
        // The next change preselects the best remaining one.
        rig.list.replace({customNode("b", 90)});
        // The list is the same as before, yet the change signal alone is enough to run the check
        // of the selection again.
        QTRY_COMPARE(rig.connection.selected ? rig.connection.selected->id : QString(), QStringLiteral("b"));
        QCOMPARE(rig.state->cardNode()->id, QStringLiteral("b"));
    }

    void autoConnectGuard_data() {
        QTest::addColumn<bool>("attempted");
        QTest::addColumn<bool>("switchOn");
        QTest::addColumn<bool>("connected");
        QTest::addColumn<std::vector<ServerNode>>("nodes");
        QTest::addColumn<QString>("selected");
        QTest::addColumn<bool>("flagAfter");
        QTest::addColumn<QString>("connects"); // the node connected, empty: none
        // The candidate order is mine, then fast, although fast has the lower ping. A row that
        // connects therefore expects mine.
        const std::vector<ServerNode> two{builtInNode("fast", 120), customNode("mine", 300)};
        QTest::newRow("switch on: the custom node first")
            << false << true << false << two << "" << true << "mine";
        // The flag is the first guard: once an attempt is marked, neither the switch nor a
        // selection starts another one.
        QTest::newRow("already attempted") << true << true << false << two << "mine" << true << "";
        QTest::newRow("switch off") << false << false << false << two << "mine" << false << "";
        QTest::newRow("connected already") << false << true << true << two << "mine" << false << "";
        // With no nodes the flag stays down, so the attempt is not used up and a list that arrives
        // later can still trigger it.
        QTest::newRow("empty list") << false << true << false << std::vector<ServerNode>{} << "" << false
                                    << "";
        // No selection and no candidate count as nothing to try, and the flag stays down. With a
        // selection the flow does run and reports the lack of candidates, see
        // autoConnectWithNoCandidate.
        QTest::newRow("all failed, none selected")
            << false << true << false << std::vector<ServerNode>{customNode("x", 999)} << "" << false << "";
        // The selection only helps to pass the guard. The loop starts at the head of the candidate
        // order, so mine is connected and not the selected fast.
        QTest::newRow("a selection: the loop still goes by the order")
            << false << true << false << two << "fast" << true << "mine";
    }
    // What the start decides, once per main screen.
    void autoConnectGuard() {
        QFETCH(bool, attempted);
        QFETCH(bool, switchOn);
        QFETCH(bool, connected);
        QFETCH(std::vector<ServerNode>, nodes);
        QFETCH(QString, selected);
        QFETCH(bool, flagAfter);
        QFETCH(QString, connects);
        Rig rig;
        // Has to come after the Rig is built, because its constructor resets the flags.
        ShellFlags::instance().autoConnectAttempted = attempted;
        rig.connection.autoConnectOn = switchOn;
        rig.list.nodes = nodes;
        // An empty id matches no node and leaves the selection unset, which is what the rows with
        // "" rely on.
        for (const auto& n : nodes)
            if (n.id == selected)
                rig.connection.selected = n;
        if (connected)
            rig.connection.setConnected(nodes.front());
        QVERIFY(rig.window.show());
        rig.make();
        // Called directly instead of through start(), so the decision is seen alone, without a
        // selection made by the start beforehand.
        rig.state->maybeAutoConnect();
        // The flag is up as soon as the call returns, before the delay has run. A second trigger
        // within those 50 ms is thus turned away and can't start a parallel connect.
        QCOMPARE(ShellFlags::instance().autoConnectAttempted, flagAfter);
        QTest::qWait(200);
        const QStringList expected =
            connects.isEmpty() ? QStringList{} : QStringList{QStringLiteral("connect ") + connects};
        // A loaded machine may end the wait before the 50 ms delay had its turn: a connect that
        // is due is waited for; a row without one has had the wait.
        QTRY_COMPARE(rig.connection.connectCalls(), expected);
        QTRY_VERIFY(rig.idle());
        QCOMPARE(rig.state->autoConnectRunning(), false);
    }

    // The first list change with a selection marks the attempt even with the switch off, so that
    // turning it on later does nothing until the next main screen.
    void guardSetWithTheSwitchOff() {
        Rig rig;
        rig.list.nodes = {customNode("a", 80)};
        rig.connection.selected = rig.list.nodes[0];
        QVERIFY(rig.start());
        // With the switch off, the start alone leaves the attempt unmarked; the list change below
        // is what marks it.
        QVERIFY(!ShellFlags::instance().autoConnectAttempted);
        // The same node with a new ping counts as a change, so an ordinary ping refresh is enough
        // to mark the attempt.
        rig.list.replace({customNode("a", 70)});
        QVERIFY(ShellFlags::instance().autoConnectAttempted);
        rig.connection.autoConnectOn = true;
        // Both ways to an automatic connect are tried with the switch now on, the list change and
        // the direct call. The mark stops both, and 200 ms is four times the delay after which a
        // connect would have begun.
        rig.list.replace({customNode("a", 60)});
        rig.state->maybeAutoConnect();
        QTest::qWait(200);
        QVERIFY(rig.connection.connectCalls().isEmpty());
    }

    void handleConnectError_data() {
        QTest::addColumn<QString>("error");
        QTest::addColumn<bool>("nodeTried");
        QTest::addColumn<bool>("handled");
        QTest::addColumn<int>("failures");
        QTest::addColumn<int>("toasts");
        // The columns separate three effects: whether the cause is put on the node, whether its
        // failure count rises, and whether a toast appears. An ordinary error has all three.
        QTest::newRow("ordinary error") << "REMOTE_UNREACHABLE" << true << true << 1 << 1;
        // With nodeTried false the user is still told, but the count stays, since the node itself
        // was never contacted.
        QTest::newRow("ordinary, not counted") << "UNKNOWN_ERROR" << false << true << 0 << 1;
        QTest::newRow("request sent") << "PERMISSION_REQUEST_SENT" << true << false << 0 << 0;
        // The leading "x " shows that the code is searched for within the message; a comparison of
        // the whole text would miss it and blame the node.
        QTest::newRow("denied by user") << "x PERMISSION_DENIED_BY_USER" << true << false << 0 << 0;
        QTest::newRow("denied after request") << "PERMISSION_DENIED_AFTER_REQUEST" << true << false << 0 << 0;
        // Not the node's fault either, but unlike the other permission codes it produces a toast.
        // The test checks the number of toasts here and leaves the text open.
        QTest::newRow("no context") << "PERMISSION_REQUIRED_NO_CONTEXT" << true << false << 0 << 1;
    }
    void handleConnectError() {
        QFETCH(QString, error);
        QFETCH(bool, nodeTried);
        QFETCH(bool, handled);
        QFETCH(int, failures);
        QFETCH(int, toasts);
        Rig rig;
        QVERIFY(rig.window.show());
        rig.make();
        LogCapture log;
        const ServerNode n = customNode("a", 80);
        // The error goes in as an exception_ptr, the form in which a caught exception can be
        // handed on. The Chinese argument names the operation, "switch node"; it returns as the
        // reason stored with the failure and in the log line.
        const ConnectFailureView view =
            rig.state->handleConnectError(std::make_exception_ptr(ConnectionError(error.toStdString())), n,
                                          QStringLiteral("切换节点"), t().errorUnknown(), nodeTried);
        QCOMPARE(view.cause == ConnectFailureView::Cause::node, handled);
        QCOMPARE(rig.connection.failures.size(), failures);
        if (failures)
            QCOMPARE(rig.connection.failures[0],
                     (std::pair{QStringLiteral("a"), QStringLiteral("切换节点")}));
        QCOMPARE(rig.overlay.toasts.size(), toasts);
        if (handled)
            QCOMPARE(rig.overlay.toastTexts(), QStringList{t().errorUnknown()});
        // The log gets the operation's name followed by "failed" in each row, so the permission
        // cases that show no toast still leave a trace.
        QVERIFY(log.entries().join('\n').contains(QStringLiteral("切换节点失败")));
    }

    // ---- the connect button ----

    void connectButtonWithoutNodes_data() {
        QTest::addColumn<std::vector<ServerNode>>("nodes");
        QTest::newRow("empty list") << std::vector<ServerNode>{};
        // A failed node that is not selected is no candidate. Once it is selected the button does
        // try it, as connectButtonOutcomes shows.
        QTest::newRow("none usable, none selected") << std::vector<ServerNode>{customNode("a", 999)};
    }
    void connectButtonWithoutNodes() {
        QFETCH(std::vector<ServerNode>, nodes);
        Rig rig;
        rig.list.nodes = nodes;
        QVERIFY(rig.window.show());
        rig.make();
        // The argument picks the direction: false asks for a connect, true for a disconnect, as in
        // manualDisconnectHoldsTheLook.
        await(rig.state->onConnectButton(false));
        QVERIFY(rig.connection.connectCalls().isEmpty());
        QCOMPARE(rig.overlay.toasts.size(), 1);
        QCOMPARE(rig.overlay.toasts[0].text, t().noNodesHint());
        QCOMPARE(rig.overlay.toasts[0].color, kWarningOrange);
        // The button shows this hint for 6 s; the automatic connect shows the same text for 5 s.
        QCOMPARE(rig.overlay.toasts[0].duration, 6000ms);
        QVERIFY(rig.idle());
    }

    // Nothing selected: the first candidate is selected with a green toast, then connected.
    void connectButtonSelectsTheBest() {
        Rig rig;
        // By group the custom c comes first, in spite of 250 against 40.
        rig.list.nodes = {builtInNode("b", 40), customNode("c", 250)};
        QVERIFY(rig.window.show());
        rig.make();
        await(rig.state->onConnectButton(false));
        // The selection is stored before the connect begins, so the card already shows the node
        // during the attempt.
        QCOMPARE(rig.connection.calls.first(), QStringLiteral("select c"));
        QCOMPARE(rig.connection.connectCalls(), QStringList{"connect c"});
        QCOMPARE(rig.overlay.toastTexts(), QStringList{t().autoSelectBestNode("node c", 250)});
        QCOMPARE(rig.overlay.toasts[0].color, kSuccessGreen);
        QVERIFY(rig.connection.connected);
        QVERIFY(rig.idle());
    }

    void connectButtonOutcomes_data() {
        // The kind travels as int and is turned back into a ConnectOutcome below. The failures
        // column tells which outcomes are put on the node: a plain failure is, while a refusal or
        // a cause on this machine is not.
        QTest::addColumn<int>("kind");
        QTest::addColumn<QStringList>("toasts");
        QTest::addColumn<int>("failures");
        QTest::newRow("connects") << int(ConnectOutcome::ok) << QStringList{} << 0;
        QTest::newRow("fails: counted, errorUnknown")
            << int(ConnectOutcome::fails) << QStringList{t().errorUnknown()} << 1;
        // The provider's lock was taken, or its system-proxy dialog ended the attempt.
        QTest::newRow("refused: nothing counted") << int(ConnectOutcome::refused) << QStringList{} << 0;
        // Another program holds a local port: no node's fault, and the port is named.
        QTest::newRow("port busy: named, nothing counted")
            << int(ConnectOutcome::portBusy) << QStringList{t().errorPortsInUse("7899")} << 0;
        QTest::newRow("core missing: named, nothing counted")
            << int(ConnectOutcome::coreMissing) << QStringList{t().errorCoreMissing(kMissingCorePath)} << 0;
    }
    void connectButtonOutcomes() {
        QFETCH(int, kind);
        QFETCH(QStringList, toasts);
        QFETCH(int, failures);
        Rig rig;
        rig.list.nodes = {customNode("a", 999)}; // the button still tries a failed selection
        rig.connection.selected = rig.list.nodes[0];
        // A scripted outcome is used up by one connect call. The error text is the same in each
        // row; the kind decides what happens.
        rig.connection.script << ConnectOutcome{ConnectOutcome::Kind(kind), "REMOTE_UNREACHABLE"};
        rig.connection.connectTakes = 100ms;
        QVERIFY(rig.window.show());
        rig.make();
        // The flow runs up to its first suspension inside this call. The look is therefore up when
        // it returns, with no turn of the event loop in between, and a second click can't slip
        // through.
        auto press = rig.state->onConnectButton(false);
        QVERIFY(rig.state->isOperating.value());
        QVERIFY(!rig.state->isButtonTappable());
        QCOMPARE(rig.state->statusChip().text, t().connecting() + QStringLiteral(" node a"));
        await(std::move(press));
        QCOMPARE(rig.overlay.toastTexts(), toasts);
        if (!toasts.isEmpty())
            QCOMPARE(rig.overlay.toasts[0].color, kFailureRed);
        QCOMPARE(rig.connection.failures.size(), failures);
        // The reason stored with the failure is the label of the manual connect, which differs
        // from those of the loop and the switch.
        if (failures)
            QCOMPARE(rig.connection.failures[0].second, QStringLiteral("手动连接操作"));
        QCOMPARE(rig.connection.connected, kind == int(ConnectOutcome::ok));
        QVERIFY(rig.idle());
    }

    // A manual disconnect holds its look after the provider is done; the chip says so meanwhile.
    void manualDisconnectHoldsTheLook() {
        Rig rig;
        rig.list.nodes = {customNode("a", 80)};
        rig.connection.selected = rig.list.nodes[0];
        rig.connection.setConnected(rig.list.nodes[0]);
        QVERIFY(rig.start());
        auto press = rig.state->onConnectButton(true);
        // The look is set within the call, before the provider has done any disconnecting.
        QCOMPARE(rig.state->buttonLook(), HomePageState::ButtonLook::disconnecting);
        // From here on the connection is down, but the hold of 300 ms has not ended. The 100 ms
        // wait lands inside it, so the operating flag and the chip's text come from the hold and
        // not from the connection.
        QTRY_VERIFY(!rig.connection.connected);
        QTest::qWait(100);
        QVERIFY(rig.state->isOperating.value());
        QCOMPARE(rig.state->statusChip().text, t().disconnecting());
        await(std::move(press));
        QVERIFY(rig.idle());
        QCOMPARE(rig.state->buttonLook(), HomePageState::ButtonLook::connect);
        QCOMPARE(rig.state->statusChip().text, t().disconnected());
        QVERIFY(rig.overlay.toasts.isEmpty());
    }

    // ---- the connect loop ----

    // [fail, fail, ok]: two toasts naming the failed and the next node, two failures, connected.
    void loopTriesEachCandidateOnce() {
        Rig rig;
        rig.list.nodes = {customNode("A", 10), customNode("B", 20), customNode("C", 30)};
        // An empty ConnectOutcome is a success. The two failures are of the plain kind, so they
        // count against the nodes whatever their texts say; a busy local port has its own kind,
        // portBusy, which ends the loop.
        rig.connection.script << ConnectOutcome{ConnectOutcome::fails, "PORT_OCCUPIED"}
                              << ConnectOutcome{ConnectOutcome::fails, "CONFIG_INVALID"} << ConnectOutcome{};
        QVERIFY(rig.window.show());
        rig.make();
        // The result tells whether a node was connected in the end. Nothing is selected here, so
        // the loop lives from the candidate order alone, and pings 10, 20 and 30 give A, B, C.
        QVERIFY(await(rig.state->connectWithRetry()));
        QCOMPARE(rig.connection.connectCalls(), (QStringList{"connect A", "connect B", "connect C"}));
        // The message names the next node, so it is sent between two attempts: three attempts with
        // two failures give two toasts, and the success adds none.
        QCOMPARE(rig.overlay.toastTexts(), (QStringList{t().nodeFailedTryingNext("node A", "node B"),
                                                        t().nodeFailedTryingNext("node B", "node C")}));
        QCOMPARE(rig.overlay.toasts[0].duration, 5000ms);
        QCOMPARE(rig.connection.failures,
                 (QList<std::pair<QString, QString>>{{"A", "自动选择重试"}, {"B", "自动选择重试"}}));
        QVERIFY(rig.connection.connected);
        QCOMPARE(rig.connection.connectedNode->id, QStringLiteral("C"));
    }

    // A cause on this machine ends the loop at the first candidate: every other node would meet it
    // too. It is named, and no node is counted as failed.
    void loopStopsAtLocalCause_data() {
        QTest::addColumn<int>("kind");
        QTest::addColumn<QString>("told");
        QTest::newRow("busy port") << int(ConnectOutcome::portBusy) << t().errorPortsInUse("7899");
        QTest::newRow("core missing")
            << int(ConnectOutcome::coreMissing) << t().errorCoreMissing(kMissingCorePath);
    }
    void loopStopsAtLocalCause() {
        QFETCH(int, kind);
        QFETCH(QString, told);
        Rig rig;
        // The second node is what makes the test tell: a loop that went on would leave "connect B"
        // in the calls.
        rig.list.nodes = {customNode("A", 10), customNode("B", 20)};
        rig.connection.script << ConnectOutcome{ConnectOutcome::Kind(kind)};
        QVERIFY(rig.window.show());
        rig.make();
        QVERIFY(!await(rig.state->connectWithRetry()));
        QCOMPARE(rig.connection.connectCalls(), QStringList{"connect A"});
        // The cause is the one message. No "trying next" toast comes before it, as there is no
        // next attempt.
        QCOMPARE(rig.overlay.toastTexts(), QStringList{told});
        QCOMPARE(rig.overlay.toasts[0].color, kFailureRed);
        QVERIFY(rig.connection.failures.isEmpty());
        QVERIFY(!rig.connection.connected);
    }

    void autoConnectOutcomes_data() {
        QTest::addColumn<QList<int>>("outcomes");
        QTest::addColumn<QStringList>("connects");
        QTest::addColumn<QString>("lastToast");
        QTest::addColumn<int>("failures");
        // Both candidates fail, so two failures are counted. The hint is checked as the last
        // toast, because the message about moving from A to B comes before it.
        QTest::newRow("all fail: noNodesHint")
            << QList<int>{ConnectOutcome::fails, ConnectOutcome::fails}
            << QStringList{"connect A", "connect B"} << t().noNodesHint() << 2;
        // Refused or the system-proxy dialog: the loop ends, the node is not charged.
        QTest::newRow("refused") << QList<int>{ConnectOutcome::refused} << QStringList{"connect A"}
                                 << QString() << 0;
        QTest::newRow("first connects")
            << QList<int>{ConnectOutcome::ok} << QStringList{"connect A"} << QString() << 0;
    }
    void autoConnectOutcomes() {
        QFETCH(QList<int>, outcomes);
        QFETCH(QStringList, connects);
        QFETCH(QString, lastToast);
        QFETCH(int, failures);
        Rig rig;
        rig.list.nodes = {customNode("A", 10), customNode("B", 20)};
        rig.connection.selected = rig.list.nodes[0];
        for (int o : outcomes)
            rig.connection.script << ConnectOutcome{ConnectOutcome::Kind(o), "UNKNOWN_ERROR"};
        QVERIFY(rig.window.show());
        rig.make();
        await(rig.state->autoConnect());
        QCOMPARE(rig.connection.connectCalls(), connects);
        QCOMPARE(rig.connection.failures.size(), failures);
        const QStringList texts = rig.overlay.toastTexts();
        // An empty expectation means that the hint must be absent; other toasts are not ruled out.
        if (lastToast.isEmpty()) {
            QVERIFY2(!texts.contains(t().noNodesHint()), qPrintable(texts.join('|')));
        } else {
            QCOMPARE(texts.last(), lastToast);
            QCOMPARE(rig.overlay.toasts.last().duration, 5000ms);
            QCOMPARE(rig.overlay.toasts.last().color, kWarningOrange);
        }
        QVERIFY(rig.idle());
        QVERIFY(!rig.state->autoConnectRunning());
    }

    // All failed with a node selected: the automatic connect runs, finds no candidate, says so.
    void autoConnectWithNoCandidate() {
        Rig rig;
        rig.connection.autoConnectOn = true;
        rig.list.nodes = {customNode("x", 999)};
        rig.connection.selected = rig.list.nodes[0];
        // The selected node passes the guard although it has failed, so the flow does start; it
        // then finds no candidates and ends with the hint instead of trying x.
        QVERIFY(rig.start());
        QTRY_COMPARE(rig.overlay.toastTexts(), QStringList{t().noNodesHint()});
        QVERIFY(rig.connection.connectCalls().isEmpty());
        // The failed attempt leaves the selection as it was, and the card keeps its node.
        QCOMPARE(rig.connection.selected->id, QStringLiteral("x"));
        QTRY_VERIFY(rig.idle());
    }

    void stopRequest_data() {
        QTest::addColumn<bool>("secondConnects");
        QTest::addColumn<QString>("toast");
        QTest::addColumn<bool>("connectedAfter");
        QTest::newRow("stop, the attempt fails: stopped") << false << t().connectionStopped() << false;
        // A connect that succeeds after the request stays up, and the user is told it is connected.
        QTest::newRow("stop, the attempt connects: connected") << true << t().connected() << true;
    }
    // The first action button during an automatic connect asks for a stop, taken between attempts.
    void stopRequest() {
        QFETCH(bool, secondConnects);
        QFETCH(QString, toast);
        QFETCH(bool, connectedAfter);
        Rig rig;
        // Three candidates, so that after the stop during B there is one left that must not be
        // tried.
        rig.list.nodes = {customNode("A", 10), customNode("B", 20), customNode("C", 30)};
        rig.connection.script << ConnectOutcome{ConnectOutcome::fails, "UNKNOWN_ERROR"}
                              << (secondConnects ? ConnectOutcome{}
                                                 : ConnectOutcome{ConnectOutcome::fails, "UNKNOWN_ERROR"});
        // Long enough for the test to act while the second attempt is still running; a connect
        // that finished at once would leave no moment for the stop.
        rig.connection.connectTakes = 300ms;
        QVERIFY(rig.window.show());
        rig.make();
        auto running = rig.state->autoConnect();
        QVERIFY(rig.state->isAutoSelecting.value());
        QVERIFY(rig.state->isAutoSelectEnabled()); // the stop request, during the look
        // Two calls mean that A has failed and B is under way, which is when the stop has to
        // arrive for both rows to make sense.
        QTRY_COMPARE(rig.connection.connectCalls().size(), 2);
        // The method that starts an auto-select turns into the stop request while one is running.
        // It only raises isStopping and shows the toast, so awaiting it returns although the first
        // flow goes on.
        await(rig.state->autoSelectBestNode()); // the stop request
        QVERIFY(rig.state->isStopping.value());
        QVERIFY(!rig.state->isAutoSelectEnabled());
        QCOMPARE(rig.overlay.toasts.last().text, t().stoppingConnection());
        QCOMPARE(rig.overlay.toasts.last().duration, 3000ms);
        await(std::move(running));
        QCOMPARE(rig.connection.connectCalls().size(), 2); // C is never tried
        QCOMPARE(rig.overlay.toasts.last().text, toast);
        // Exactly one of the two closing messages may appear, so the other one is looked for in
        // the whole list and not just at its end.
        QVERIFY(
            !rig.overlay.toastTexts().contains(secondConnects ? t().connectionStopped() : t().connected()));
        QCOMPARE(rig.connection.connected, connectedAfter);
        QVERIFY(rig.idle());
        // The request belongs to one flow and is cleared with it. Left up, it would end the next
        // automatic connect before its first attempt.
        QVERIFY(!rig.state->isStopping.value());
    }

    // ---- switching ----

    void switchNodeChoices_data() {
        QTest::addColumn<std::vector<ServerNode>>("nodes");
        QTest::addColumn<int>("pick");
        QTest::addColumn<QString>("selectedAfter");
        QTest::addColumn<QString>("toast");
        // The current node is left out of the choice, so a list with that node alone has nothing
        // to offer and nothing is changed.
        QTest::newRow("one node, selected")
            << std::vector<ServerNode>{customNode("a", 80)} << 0 << "a" << t().noMoreNodesToSwitch();
        // The failed node and the current one drop out, which leaves b alone: the pick 1 is cut to
        // min(1, 0) = 0 and gives b.
        QTest::newRow("usable ones only")
            << std::vector<ServerNode>{customNode("a", 80), customNode("dead", 999), customNode("b", 300)}
            << 1 << "b" << t().switchedToNode("node b");
        // When no usable node is left, the failed ones become the choice rather than none. It is
        // drawn from x and y, and index 1 gives y.
        QTest::newRow("the others all failed: one of them")
            << std::vector<ServerNode>{customNode("a", 80), customNode("x", 999), customNode("y", 999)} << 1
            << "y" << t().switchedToNode("node y");
    }
    // Not connected: the pick is only selected.
    void switchNodeChoices() {
        QFETCH(std::vector<ServerNode>, nodes);
        QFETCH(int, pick);
        QFETCH(QString, selectedAfter);
        QFETCH(QString, toast);
        Rig rig;
        rig.list.nodes = nodes;
        rig.connection.selected = nodes.front();
        rig.nextPick = pick;
        QVERIFY(rig.window.show());
        rig.make();
        await(rig.state->switchNode());
        QCOMPARE(rig.connection.selected->id, selectedAfter);
        QCOMPARE(rig.overlay.toastTexts(), QStringList{toast});
        QVERIFY(rig.connection.connectCalls().isEmpty());
        QVERIFY(rig.idle());
    }

    // Connected: the dialog, then disconnect, select, the pause, connect, the success toast.
    void switchWhileConnected_data() {
        QTest::addColumn<bool>("confirm");
        QTest::addColumn<QStringList>("calls");
        QTest::addColumn<QStringList>("toasts");
        // The order matters: the old connection has to be down before the selection moves, and the
        // selection has to be stored before the connect, which works with the new node.
        QTest::newRow("confirmed") << true << QStringList{"disconnect", "select b", "connect b"}
                                   << QStringList{t().switchedToNode("node b")};
        QTest::newRow("cancelled: nothing") << false << QStringList{} << QStringList{};
    }
    void switchWhileConnected() {
        QFETCH(bool, confirm);
        QFETCH(QStringList, calls);
        QFETCH(QStringList, toasts);
        Rig rig;
        rig.list.nodes = {customNode("a", 80), customNode("b", 90)};
        rig.connection.selected = rig.list.nodes[0];
        rig.connection.setConnected(rig.list.nodes[0]);
        QVERIFY(rig.start());
        // The setup may have left entries of its own; the comparison at the end is about the
        // switch alone.
        rig.connection.calls.clear();
        auto switching = rig.state->switchNode();
        QTRY_VERIFY(rig.host()->topLayer().isOpen());
        // The user may still say no, so the page stays usable and shows no operation while the
        // dialog is open.
        QVERIFY(!rig.state->isOperating.value()); // no look before the answer
        const QString text = openDialogText(rig.host());
        QVERIFY2(text.contains(t().confirmSwitchNode("node b")), qPrintable(text));
        QVERIFY(text.contains(t().switchNodeDesc()));
        QVERIFY(pressConfirmButton(rig.host(), confirm ? "confirmButton" : "cancelButton"));
        // The disconnecting look exists only during the switch, so it is polled for before the
        // flow is awaited; afterwards it would be gone.
        if (confirm)
            QTRY_COMPARE(rig.state->isDisconnectingLook.value(), true);
        await(std::move(switching));
        QCOMPARE(rig.connection.calls, calls);
        QCOMPARE(rig.overlay.toastTexts(), toasts);
        QCOMPARE(rig.connection.connected, true);
        // After a cancel the old connection is untouched, so a is still the connected node.
        QCOMPARE(rig.connection.connectedNode->id, QString(confirm ? "b" : "a"));
        QVERIFY(rig.idle());
    }

    void switchFailures_data() {
        QTest::addColumn<bool>("disconnectFails");
        QTest::addColumn<int>("connectKind");
        QTest::addColumn<QStringList>("toasts");
        QTest::addColumn<int>("failures");
        // The count goes to the node the switch was aiming at, b, since that is the one that
        // didn't connect.
        QTest::newRow("the connect fails: counted")
            << false << int(ConnectOutcome::fails) << QStringList{t().switchFailed(QString())} << 1;
        // The node was never tried: its count stays.
        QTest::newRow("the disconnect fails: not counted")
            << true << int(ConnectOutcome::ok) << QStringList{t().switchFailed(QString())} << 0;
        // Refused by the provider: neither a success nor a failure of the node.
        QTest::newRow("the connect is refused")
            << false << int(ConnectOutcome::refused) << QStringList{} << 0;
    }
    void switchFailures() {
        QFETCH(bool, disconnectFails);
        QFETCH(int, connectKind);
        QFETCH(QStringList, toasts);
        QFETCH(int, failures);
        Rig rig;
        rig.list.nodes = {customNode("a", 80), customNode("b", 90)};
        rig.connection.selected = rig.list.nodes[0];
        rig.connection.setConnected(rig.list.nodes[0]);
        // Makes the scripted disconnect fail. The flow ends there, and the connect outcome placed
        // in the script below is not used.
        if (disconnectFails)
            rig.connection.disconnectError = QStringLiteral("无法禁用系统代理: timeout");
        rig.connection.script << ConnectOutcome{ConnectOutcome::Kind(connectKind), "UNKNOWN_ERROR"};
        QVERIFY(rig.start());
        auto switching = rig.state->switchNode();
        QVERIFY(pressConfirmButton(rig.host(), "confirmButton"));
        await(std::move(switching));
        QCOMPARE(rig.overlay.toastTexts(), toasts);
        if (!toasts.isEmpty())
            QCOMPARE(rig.overlay.toasts[0].color, kFailureRed);
        QCOMPARE(rig.connection.failures.size(), failures);
        if (failures)
            QCOMPARE(rig.connection.failures[0],
                     (std::pair{QStringLiteral("b"), QStringLiteral("切换节点")}));
        QVERIFY(rig.idle());
    }

    void autoSelectCases_data() {
        QTest::addColumn<bool>("connected");
        QTest::addColumn<QString>("selected");
        QTest::addColumn<QString>("answer"); // the dialog's button, empty: no dialog expected
        QTest::addColumn<QStringList>("calls");
        QTest::addColumn<QString>("toast");
        // Connected and already on the head of the candidate order: there is nothing to ask or to
        // do, so no dialog opens and one message explains why.
        QTest::newRow("connected to the best already") << true << "best"
                                                       << "" << QStringList{} << t().alreadyBestNode();
        // Being selected is not enough when nothing is connected: the flow selects the node again
        // and connects it, without a dialog because there is no connection to lose.
        QTest::newRow("not connected, the best selected: connects it")
            << false << "best"
            << "" << QStringList{"select best", "connect best"} << t().autoSelectBestNode("node best", 20);
        QTest::newRow("connected elsewhere, cancelled") << true << "other"
                                                        << "cancelButton" << QStringList{} << QString();
        // The same order as in a switch, with the disconnect first. The dialog is needed because
        // confirming it drops a working connection.
        QTest::newRow("connected elsewhere, confirmed")
            << true << "other"
            << "confirmButton" << QStringList{"disconnect", "select best", "connect best"}
            << t().autoSelectBestNode("node best", 20);
    }
    void autoSelectCases() {
        QFETCH(bool, connected);
        QFETCH(QString, selected);
        QFETCH(QString, answer);
        QFETCH(QStringList, calls);
        QFETCH(QString, toast);
        Rig rig;
        // The best node is second in the list, so it can be found by its ping but not by its
        // position.
        rig.list.nodes = {customNode("other", 200), customNode("best", 20)};
        for (const auto& n : rig.list.nodes)
            if (n.id == selected)
                rig.connection.selected = n;
        if (connected)
            rig.connection.setConnected(rig.connection.selected);
        QVERIFY(rig.start());
        rig.connection.calls.clear();
        auto selecting = rig.state->autoSelectBestNode();
        if (!answer.isEmpty()) {
            QTRY_VERIFY(rig.host()->topLayer().isOpen());
            const QString text = openDialogText(rig.host());
            QVERIFY2(text.contains(t().switchToBestNodeConfirm("node best", 20)), qPrintable(text));
            QVERIFY(!rig.state->isOperating.value());
            QVERIFY(pressConfirmButton(rig.host(), answer.toLatin1().constData()));
        }
        await(std::move(selecting));
        QCOMPARE(rig.connection.calls, calls);
        // After a cancel no toast at all is expected. In the other rows the last one counts, since
        // it reports how the flow ended.
        if (toast.isEmpty())
            QVERIFY(rig.overlay.toasts.isEmpty());
        else
            QCOMPARE(rig.overlay.toastTexts().last(), toast);
        QVERIFY(rig.idle());
    }

    // Pressed twice during one auto-select: the second press only asks for a stop, which ends the
    // flow before its next attempt.
    void autoSelectPressedTwice() {
        Rig rig;
        rig.list.nodes = {customNode("A", 10), customNode("B", 20)};
        // B is selected, yet the flow starts with A, which has the lower ping within the same
        // group.
        rig.connection.selected = rig.list.nodes[1];
        rig.connection.script << ConnectOutcome{ConnectOutcome::fails, "UNKNOWN_ERROR"};
        rig.connection.connectTakes = 300ms;
        QVERIFY(rig.start());
        auto first = rig.state->autoSelectBestNode();
        // The second press has to fall into the 300 ms of the first attempt; earlier there might
        // be no attempt to let finish, later no flow to stop.
        QTRY_COMPARE(rig.connection.connectCalls().size(), 1);
        await(rig.state->autoSelectBestNode());
        // Still raised after the second press has returned: the running flow reads it between
        // attempts and ends there.
        QVERIFY(rig.state->stopRequested());
        await(std::move(first));
        QCOMPARE(rig.connection.connectCalls(), QStringList{"connect A"});
        // A's failure brings no message about trying B, because the stop is looked at before the
        // next node is announced.
        QCOMPARE(rig.overlay.toastTexts(), (QStringList{t().stoppingConnection(), t().connectionStopped()}));
        QCOMPARE(rig.overlay.toasts.last().color, kAccentBlue);
        QVERIFY(!rig.connection.connected);
        QVERIFY(rig.idle());
    }

    // A failed disconnect before the auto-select ends it with errorUnknown; the node is kept.
    void autoSelectDisconnectFails() {
        Rig rig;
        rig.list.nodes = {customNode("other", 200), customNode("best", 20)};
        rig.connection.selected = rig.list.nodes[0];
        rig.connection.setConnected(rig.list.nodes[0]);
        rig.connection.disconnectError = QStringLiteral("boom");
        QVERIFY(rig.start());
        auto selecting = rig.state->autoSelectBestNode();
        QVERIFY(pressConfirmButton(rig.host(), "confirmButton"));
        await(std::move(selecting));
        // The text differs from the switch, which reports the same failure with switchFailed.
        QCOMPARE(rig.overlay.toastTexts(), QStringList{t().errorUnknown()});
        // The selection moves only after a successful disconnect, so a failure leaves the page on
        // the node that is still in use.
        QCOMPARE(rig.connection.selected->id, QStringLiteral("other"));
        QVERIFY(rig.connection.connectCalls().isEmpty());
        QVERIFY(rig.connection.failures.isEmpty());
        QVERIFY(rig.idle());
    }

    // The card's dialogs: a question naming the node while disconnected, the switch while connected.
    void cardDialogs_data() {
        QTest::addColumn<bool>("connected");
        QTest::addColumn<QString>("title");
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("confirmText");
        QTest::addColumn<QStringList>("calls");
        // The node is already the selected one, so no select call is made and the connect follows
        // the answer directly.
        QTest::newRow("disconnected") << false << t().connecting() << t().connecting() + " node b?"
                                      << t().ok() << QStringList{"connect b"};
        QTest::newRow("connected") << true << t().switchNode() << t().confirmSwitchNode("node b")
                                   << t().switchNode() << QStringList{"disconnect", "select b", "connect b"};
    }
    void cardDialogs() {
        QFETCH(bool, connected);
        QFETCH(QString, title);
        QFETCH(QString, text);
        QFETCH(QString, confirmText);
        QFETCH(QStringList, calls);
        Rig rig;
        rig.list.nodes = {customNode("a", 80), customNode("b", 90)};
        // The card shows b in both rows while the connection, where there is one, runs on a. This
        // is the case in which a tap on the card offers a switch.
        rig.connection.selected = rig.list.nodes[1];
        if (connected)
            rig.connection.setConnected(rig.list.nodes[0]);
        QVERIFY(rig.start());
        rig.connection.calls.clear();
        // The flag chooses between the two dialogs. In the connected case the switch that follows
        // must not ask again, which the count of confirms at the end checks.
        auto tapping = rig.state->showSwitchNodeDialog(rig.list.nodes[1], connected);
        QTRY_VERIFY(rig.host()->topLayer().isOpen());
        QCOMPARE(rig.overlay.confirms.size(), 1);
        QCOMPARE(rig.overlay.confirms[0].title, title);
        QCOMPARE(rig.overlay.confirms[0].confirmText.value_or(QString()), confirmText);
        QVERIFY2(openDialogText(rig.host()).contains(text), qPrintable(openDialogText(rig.host())));
        QVERIFY(pressConfirmButton(rig.host(), "confirmButton"));
        await(std::move(tapping));
        QCOMPARE(rig.connection.calls, calls);
        QCOMPARE(rig.connection.connectedNode->id, QStringLiteral("b"));
        QCOMPARE(rig.overlay.confirms.size(), 1); // no second dialog
        QVERIFY(rig.idle());
    }

    // The node card's connect dialog is still open when the automatic connect's delay ends: the
    // automatic connect does not start, and the user's answer alone decides.
    void cardDialogOpenWhenTheAutoConnectDelayEnds() {
        Rig rig;
        rig.connection.autoConnectOn = true;
        // The automatic connect would take mine by the candidate order, while the dialog asks
        // about fast. The node in the calls therefore tells which of the two flows made the
        // connection.
        rig.list.nodes = {builtInNode("fast", 120), customNode("mine", 300)};
        rig.connection.selected = rig.list.nodes[0];
        QVERIFY(rig.start());
        QVERIFY(ShellFlags::instance().autoConnectAttempted);
        // Opened within the 50 ms delay that start() has set going. The attempt is marked by now,
        // so what keeps the automatic connect away is the open dialog and not the flag.
        auto tapping = rig.state->showSwitchNodeDialog(rig.list.nodes[0], false);
        QTRY_VERIFY(rig.host()->topLayer().isOpen());
        QTest::qWait(300); // the delay (50 ms here) is long over
        QVERIFY(rig.connection.calls.isEmpty());
        QVERIFY(!rig.state->isAutoSelecting.value());
        QVERIFY(pressConfirmButton(rig.host(), "confirmButton"));
        await(std::move(tapping));
        QCOMPARE(rig.connection.calls, QStringList{"connect fast"});
        QVERIFY(rig.idle());
    }

    // ---- figures, clock, lifecycle, notifications ----

    // Redrawn at most every 300 ms on the page's clock; only the half whose text changed.
    void trafficRedrawLimit() {
        Rig rig;
        rig.list.nodes = {customNode("a", 80)};
        rig.connection.selected = rig.list.nodes[0];
        rig.connection.setConnected(rig.list.nodes[0]);
        QVERIFY(rig.start());
        // Attached after the start, whose own updates would otherwise be counted too.
        QSignalSpy up(&rig.state->uploadTraffic, &ValueNotifierBase::changed);
        QSignalSpy down(&rig.state->downloadTraffic, &ValueNotifierBase::changed);
        V2RayStatus s;
        s.state = V2RayConnectionState::connected;
        s.uploadTotal = 1000;
        // The signal is handled within the call, so the value can be compared at once. 1000 is
        // below 1024 and stays in bytes, without a decimal.
        Q_EMIT rig.connection.statusChanged(s);
        QCOMPARE(rig.state->uploadTraffic.value(), (FormattedBytes{"1000", "B"}));
        // One millisecond short of the limit: the new total is left out and the old text stays.
        rig.clock.advanceMs(299);
        s.uploadTotal = 5000;
        Q_EMIT rig.connection.statusChanged(s);
        QCOMPARE(rig.state->uploadTraffic.value(), (FormattedBytes{"1000", "B"}));
        // Now exactly 300 ms have passed since the last redraw, and the limit itself already
        // counts as enough.
        rig.clock.advanceMs(1);
        Q_EMIT rig.connection.statusChanged(s);
        // 5000 / 1024 is 4.88, shown as 4.9. The spy below counts two changes, 1000 B and 4.9 KB,
        // and the update at 299 ms adds none.
        QCOMPARE(rig.state->uploadTraffic.value(), (FormattedBytes{"4.9", "KB"}));
        QCOMPARE(up.count(), 2);
        // The download total stayed at zero through the three updates. An unchanged text gives no
        // signal, so that half of the display isn't drawn again.
        QCOMPARE(down.count(), 0);
    }

    // In the background the figures and the clock stand still; back in front they move again.
    void backgroundFreezes() {
        Rig rig;
        rig.list.nodes = {customNode("a", 80)};
        rig.connection.selected = rig.list.nodes[0];
        rig.connection.setConnected(rig.list.nodes[0]);
        QVERIFY(rig.start());
        QTRY_COMPARE(rig.state->durationText.value(), QStringLiteral("00:00:00"));
        AppLifecycle::instance().setState(AppLifecycleState::Paused);
        QVERIFY(rig.state->inBackground());
        // Far beyond the 300 ms redraw limit, so the figures that stay put below are held by the
        // background state and not by the limit.
        rig.clock.advanceMs(5000);
        V2RayStatus s;
        s.downloadTotal = 4096;
        Q_EMIT rig.connection.statusChanged(s);
        QTest::qWait(200); // several ticks
        QCOMPARE(rig.state->durationText.value(), QStringLiteral("00:00:00"));
        QCOMPARE(rig.state->downloadTraffic.value().unit, QStringLiteral("B"));
        AppLifecycle::instance().setState(AppLifecycleState::Resumed);
        // The time jumps to 5 s in one step, because it is computed from the start and the clock.
        // Ticks missed in the background lose nothing.
        QTRY_COMPARE(rig.state->durationText.value(), QStringLiteral("00:00:05"));
        // The figures need a fresh status in the foreground before they move. 4096 bytes are 4.0
        // KB.
        Q_EMIT rig.connection.statusChanged(s);
        QCOMPARE(rig.state->downloadTraffic.value(), (FormattedBytes{"4.0", "KB"}));
    }

    void statusCodeToastedOnce_data() {
        QTest::addColumn<QString>("code");
        QTest::addColumn<QString>("text");
        QTest::newRow("unexpected exit") << "unexpected_exit" << t().vpnDisconnected();
        QTest::newRow("service stopped") << "service_stopped" << t().vpnDisconnected();
        QTest::newRow("disconnect time-out") << "disconnect_timeout" << t().connectionLost();
    }
    void statusCodeToastedOnce() {
        QFETCH(QString, code);
        QFETCH(QString, text);
        Rig rig;
        rig.list.nodes = {customNode("a", 80)};
        rig.connection.selected = rig.list.nodes[0];
        QVERIFY(rig.start());
        rig.connection.statusCode = code;
        // The code is merely stored on the connection; the page reads it when it is notified.
        rig.connection.notifySoon();
        QTRY_COMPARE(rig.overlay.toasts.size(), 1);
        QCOMPARE(rig.overlay.toasts[0].text, text);
        QCOMPARE(rig.overlay.toasts[0].color, kWarningOrange);
        QCOMPARE(rig.overlay.toasts[0].duration, 5000ms);
        // The page clears the code once it has shown it. That is what keeps the next notification,
        // sent below, from repeating the toast.
        QCOMPARE(rig.connection.statusClears, 1);
        rig.connection.notifySoon();
        QTest::qWait(50);
        QCOMPARE(rig.overlay.toasts.size(), 1);
    }

    void trayLook_data() {
        QTest::addColumn<bool>("disconnect");
        QTest::addColumn<bool>("duringManual");
        QTest::newRow("tray connect") << false << false;
        QTest::newRow("tray disconnect") << true << false;
        QTest::newRow("tray connect during a manual one") << false << true;
    }
    // The tray's mark starts the look at the next notification; a later one ends it. A manual
    // operation keeps its own look and leaves the marks to the tray.
    void trayLook() {
        QFETCH(bool, disconnect);
        QFETCH(bool, duringManual);
        Rig rig;
        rig.list.nodes = {customNode("a", 80)};
        rig.connection.selected = rig.list.nodes[0];
        if (disconnect)
            rig.connection.setConnected(rig.list.nodes[0]);
        QVERIFY(rig.start());
        if (duringManual)
            rig.state->startAnimation(HomePageState::AnimationType::connecting,
                                      HomePageState::OperationSource::manual, false);
        // The tray and the page meet only through these marks: the tray raises one, and the page
        // takes it at its next notification.
        ShellFlags& flags = ShellFlags::instance();
        (disconnect ? flags.trayDisconnectStarted : flags.trayConnectStarted) = true;
        rig.connection.notifySoon();
        QTest::qWait(20);
        // The page leaves the mark standing during a manual operation, and no external operation
        // is noted. The row ends here, since there is no tray look to finish.
        if (duringManual) {
            QVERIFY(rig.state->manualOperationActive());
            QVERIFY(!rig.state->externalOperationActive());
            QVERIFY(flags.trayConnectStarted);
            return;
        }
        QVERIFY(rig.state->isOperating.value());
        QCOMPARE(rig.state->isDisconnectingLook.value(), disconnect);
        QVERIFY(rig.state->externalOperationActive());
        // Starting the look takes the mark down. Otherwise the notification that should end the
        // look would start it again.
        QVERIFY(!flags.trayConnectStarted && !flags.trayDisconnectStarted);
        // Reports the result of the tray's operation: no node after a disconnect, node a after a
        // connect. This second notification is what ends the look.
        rig.connection.setConnected(disconnect ? std::nullopt : std::optional(rig.list.nodes[0]));
        QTRY_VERIFY(!rig.state->isOperating.value());
        QVERIFY(!rig.state->externalOperationActive());
    }

    // A tray disconnect without a further notification: its own timer ends the look.
    void trayDisconnectLookEndsByItself() {
        Rig rig;
        QVERIFY(rig.start());
        // Started directly with the tray as its source and with no notification to follow, so the
        // reset time of 300 ms is what can end it.
        rig.state->startAnimation(HomePageState::AnimationType::disconnecting,
                                  HomePageState::OperationSource::tray);
        QVERIFY(rig.state->isOperating.value());
        // A look that is still up after 100 ms shows that it is held for a while; the generous
        // limit below is there for slow machines.
        QTest::qWait(100);
        QVERIFY(rig.state->isOperating.value());
        QTRY_VERIFY_WITH_TIMEOUT(!rig.state->isOperating.value(), 3000);
    }

    // Timers are the page's: an action's exception is logged, and dispose cancels what is pending.
    void timerRegistry() {
        Rig rig;
        QVERIFY(rig.start());
        LogCapture log;
        bool ran = false;
        // Qt doesn't support exceptions that leave a handler called by the event loop, so the page
        // has to catch them itself. The timer after this one also shows that a failing action
        // doesn't stop the others.
        rig.state->runLater(10ms, [] { throw std::runtime_error("bad action"); });
        rig.state->runLater(20ms, [&] { ran = true; });
        QTRY_VERIFY(ran);
        QVERIFY(log.entries().join('\n').contains(QStringLiteral("定时器回调执行异常")));
        // A timer leaves the registry once it has fired, whether its action returned or threw.
        QCOMPARE(rig.state->pendingTimers(), 0);
        // At 10 s none of these can fire during the test, so the count shows purely what the
        // registry keeps.
        for (int i = 0; i < 12; ++i)
            rig.state->runLater(10s, [] {});
        QCOMPARE(rig.state->pendingTimers(), 12); // none still pending is dropped
        bool late = false;
        // Short enough to fire within the wait below if dispose left it running. Its action writes
        // to a local variable, the kind of access that cancelling protects against once the owner
        // is gone.
        rig.state->runLater(30ms, [&] { late = true; });
        rig.state->dispose();
        QCOMPARE(rig.state->pendingTimers(), 0);
        QTest::qWait(80);
        QVERIFY(!late);
        // The object still exists after dispose and can be asked; the Rig destroys it later. Work
        // that resumes after a pause can tell from isAlive that the page has ended.
        QVERIFY(!rig.state->isAlive());
    }
};

// Supplies main() with the application object that the window and its dialogs need. The moc
// include after it is required because a class with Q_OBJECT is defined in a .cpp file.
QTEST_MAIN(TestHomePageState)
#include "tst_home_page_state.moc"
