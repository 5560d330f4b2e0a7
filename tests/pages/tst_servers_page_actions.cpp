// The servers tab's handlers in a real window over the real server list: taps, connect and switch
// (a scripted connection shows the order of the calls and makes connects fail), deleting one node,
// editing, the pushed pages' results, delete by type and failed nodes, the TCP test through the
// real latency engine on loopback listeners, the real-connection test's fallback and resume, and
// the add sheet's four choices. Dialogs are the real ones unless a test scripts their answer.
#include "pages/servers_page_fixture.h"

#include "core/app_localizations.h"
#include "pages/add_custom_server_page.h"
#include "pages/page_outcome.h"
#include "pages/subscription_dialog.h"
#include "support/artifacts.h"
#include "support/ui_fakes/ui_fakes.h"
#include "ui/confirm_dialog.h"
#include "ui/overlay_host.h"
#include "ui/shared_widgets.h"

#include <QAbstractButton>
#include <QFile>
#include <QPointer>
#include <QSignalSpy>
#include <QTest>

using namespace tarnix;
using namespace Qt::Literals::StringLiterals;
using namespace tarnix::testkit;
using Json = nlohmann::ordered_json;
using fakes::ScriptedDialogService;

// Both enums are column types in the data tables below, and QTest::addColumn and QFETCH need a
// metatype for them. The macro specialises a Qt template, so it stands outside any namespace and
// names the types in full.
Q_DECLARE_METATYPE(tarnix::testkit::ScriptedConnection::Connect)
Q_DECLARE_METATYPE(tarnix::ConfirmChoice)

namespace {

// Keeps the preferences file that a test produced, as an artifact for later reading. It does
// nothing when no artifact folder is set, and the results of the file calls are not checked, so a
// failed copy does not fail the test.
void copyPreferences(const ServersFixture& f, const QString& name) {
    const QString folder = tarnix::testkit::artifactDir();
    if (folder.isEmpty())
        return;
    QDir().mkpath(folder);
    // QFile::copy refuses to overwrite, so a copy left by an earlier run has to go first or the
    // old contents would stay.
    QFile::remove(folder + QLatin1Char('/') + name);
    QFile::copy(f.prefs->filePath(), folder + QLatin1Char('/') + name);
}

// Returns the texts of one kind of request in the order they were made. Comparing the whole list
// checks the number of requests along with their wording.
QStringList messages(const ScriptedDialogService& d, const QString& kind) {
    QStringList out;
    for (const auto& r : d.requestsOf(kind))
        out << r.message;
    return out;
}

// QColor::name() gives lower-case "#rrggbb", the form used in the tables. A request without a
// colour gives an empty string and so fails against a row that expects one.
QString colourOf(const fakes::DialogRequest& r) {
    return r.color ? r.color->name() : QString();
}

// Runs the event loop until the spy holds an emission whose first argument is the given action
// name. The spy keeps old emissions, so a signal that came before the wait still counts, but the
// spy must be created before the action starts. Other action names are skipped.
bool waitFinished(QSignalSpy& spy, const QString& name, int ms = 15000) {
    return QTest::qWaitFor(
        [&] {
            for (const auto& args : spy)
                if (args.value(0).toString() == name)
                    return true;
            return false;
        },
        ms);
}

} // namespace

// Each test seeds the list, scripts the connection and the dialog answers, opens the page, and
// then acts through a real click or straight on the page's state. Handlers run asynchronously, so
// tests await the returned task or wait for actionFinished before they check. The fixture and the
// connection are rebuilt for every table row, so no state passes from one to the next.
class TestServersPageActions : public QObject {
    Q_OBJECT

    std::unique_ptr<ServersFixture> f;
    // Stands in for the app's connection: it records the calls made on it, and its fields set what
    // a connect does and how long it takes.
    std::unique_ptr<ScriptedConnection> sc;

    // Replaces whatever connection the options carried with the scripted one, so a test may change
    // timings first and pass the options in here.
    ServersPage* openScripted(ServersPageOptions o) {
        o.connection = sc->bind();
        return f->open(std::move(o));
    }
    ServersPage* openScripted() { return openScripted(f->options()); }
    // Dereferences the lookup without a check, so the id must already be in the provider's list:
    // seed first. The result is a copy, which later changes in the list do not reach.
    ServerNode nodeOf(const char* id) const { return *f->provider->findServerById(QString::fromLatin1(id)); }
    // Sets the connected state directly instead of going through connect, so the call log stays
    // empty and a test can compare it from the start. The selected node and the connected node
    // begin as the same one.
    void connectScripted(const char* id) {
        sc->connected = true;
        sc->current = nodeOf(id);
        sc->connectedNode = sc->current;
    }
    QStringList remainingIds() const { return f->ids(); }

private Q_SLOTS:
    // Runs once, before the first data table is built. The _data functions run before init(), so
    // they can hold plain values but cannot use f or sc.
    void initTestCase() { qRegisterMetaType<ScriptedConnection::Connect>(); }
    void init() {
        // The expected texts in this class are written in US English, so the language is fixed
        // before each row and does not depend on the machine's locale.
        AppLocalizations::setCurrent(
            AppLocalizations::load(LocaleId(QStringLiteral("en"), QStringLiteral("US"))));
        f = std::make_unique<ServersFixture>();
        sc = std::make_unique<ScriptedConnection>();
    }
    // The fixture goes first because the page it opened is bound to the scripted connection. Left
    // to the members' own destruction, the order would be the reverse: sc is declared last and
    // would go first.
    void cleanup() {
        f.reset();
        sc.reset();
    }

    // ---- taps ----

    void tapTable_data() {
        QTest::addColumn<bool>("connected");
        QTest::addColumn<QString>("tapped");
        QTest::addColumn<QStringList>("calls");
        QTest::addColumn<QString>("asked"); // the confirm dialog's title, or empty
        // The node is already selected, so no select call is expected, just the question whether
        // to connect.
        QTest::newRow("disconnected, the selected node")
            << false << u"custom_1"_s << QStringList() << u"Connecting"_s;
        // While disconnected, a tap on another node selects it and asks nothing. Connecting takes
        // a further tap on the node that is then selected.
        QTest::newRow("disconnected, another node")
            << false << u"custom_2"_s << QStringList{u"select:custom_2"_s} << u""_s;
        QTest::newRow("connected, the connected node") << true << u"custom_1"_s << QStringList() << u""_s;
        // The select comes before the question, so it stays in the log although the dialog is
        // closed without a choice. The log is compared whole, which also rules out a disconnect or
        // a connect.
        QTest::newRow("connected, another node")
            << true << u"custom_2"_s << QStringList{u"select:custom_2"_s} << u"Switch Server"_s;
    }
    void tapTable() {
        QFETCH(bool, connected);
        QFETCH(QString, tapped);
        QFETCH(QStringList, calls);
        QFETCH(QString, asked);
        f->seedFourKinds();
        // The service is not passed to the page: while this object exists, dialog requests land in
        // it. Tests that do not create one get the real dialogs.
        ScriptedDialogService dialogs; // every confirm closes without a choice
        // Both halves of the table start with custom_1 selected; the connected flag alone makes
        // the difference.
        sc->current = nodeOf("custom_1");
        if (connected)
            connectScripted("custom_1");
        ServersPage* page = openScripted();
        QVERIFY(page);
        // A real click on the row.
        ServerNodeTile* tile = page->tileFor(tapped);
        // The click goes through the row's own mouse handling, unlike the tests below that call
        // onNodeTap directly.
        QTest::mouseClick(tile, Qt::LeftButton, Qt::NoModifier, tile->rect().center());
        // A single click might be the first half of a double click, so the row holds it back until
        // the interval has passed. With an interval of 400 ms this waits 700 ms. The rows that
        // expect no calls and no dialog depend on this wait, as their comparisons would pass at
        // once.
        QTest::qWait(QApplication::doubleClickInterval() + 300);
        // A loaded machine may end the wait before the click's timer had its turn: the tap is
        // waited for, and then what it does.
        QPointer<ServerNodeTile> row = tile;
        // The tap may rebuild the list and delete the row. The guarded pointer is then null, which
        // counts as the click having been handled.
        QTRY_VERIFY(!row || !row->isClickPending());
        QTRY_COMPARE(sc->calls, calls);
        QTRY_COMPARE(dialogs.requestsOf(QStringLiteral("confirm")).size(), asked.isEmpty() ? 0 : 1);
        const auto confirms = dialogs.requestsOf(QStringLiteral("confirm"));
        // Read again into one list and checked for size, so that first() below is not called on an
        // empty list.
        QCOMPARE(confirms.size(), asked.isEmpty() ? 0 : 1);
        if (!asked.isEmpty())
            QCOMPARE(confirms.first().title, asked);
    }

    // No mouse is used here: onNodeConnect stands for the double click and onNodeTap for the
    // single one. The two differ in that the busy state blocks the tap.
    void doubleClickActsEvenWhileBusy() {
        f->seedFourKinds();
        ScriptedDialogService dialogs;
        connectScripted("custom_1");
        ServersPageOptions o = f->options();
        // The short pause speeds up the switch. The busy time of 800 ms is long enough for the
        // checks inside it to run and short enough to wait out at the end.
        o.timings.switchPause = std::chrono::milliseconds(50);
        o.timings.busyClear = std::chrono::milliseconds(800);
        ServersPage* page = openScripted(o);
        QVERIFY(page);
        QSignalSpy finished(&page->state(), &ServersPageState::actionFinished);
        dialogs.answerConfirm(ConfirmChoice::Confirm);
        page->state().onNodeTap(nodeOf("custom_2"));
        QVERIFY(waitFinished(finished, QStringLiteral("switch")));
        // The switch reports that it has finished before the busy state clears; the next steps use
        // that gap.
        QVERIFY(page->state().busy());

        // Within the busy time a tap is ignored; a double click still asks to switch.
        sc->calls.clear();
        page->state().onNodeTap(nodeOf("sub_p1"));
        // The count is still the one from the first switch, and the empty log shows that the
        // ignored tap did not even select the node.
        QCOMPARE(dialogs.requestsOf(QStringLiteral("confirm")).size(), 1);
        QVERIFY(sc->calls.isEmpty());
        page->state().onNodeConnect(nodeOf("sub_p1"));
        QTRY_COMPARE(dialogs.requestsOf(QStringLiteral("confirm")).size(), 2);
        QCOMPARE(dialogs.requestsOf(QStringLiteral("confirm")).last().title, QStringLiteral("Switch Server"));

        // Once the busy time has passed, a tap acts again.
        QTRY_VERIFY_WITH_TIMEOUT(!page->state().busy(), 3000);
        page->state().onNodeTap(nodeOf("sub_p2"));
        QTRY_COMPARE(dialogs.requestsOf(QStringLiteral("confirm")).size(), 3);
    }

    // ---- switch and connect ----

    void switchOutcomes_data() {
        // An empty toast means that none may appear. Entries in failures have the form "node
        // id|reason", as the scripted connection records them.
        QTest::addColumn<ScriptedConnection::Connect>("outcome");
        QTest::addColumn<QString>("toast");
        QTest::addColumn<QString>("colour");
        QTest::addColumn<QStringList>("failures");
        QTest::newRow("connected") << ScriptedConnection::Connect::Succeed << u"Switched to Alpha"_s
                                   << u"#4caf50"_s << QStringList();
        // A refused connect is silent: no toast, and nothing recorded against the node.
        QTest::newRow("refused by the lock")
            << ScriptedConnection::Connect::Refuse << u""_s << u""_s << QStringList();
        // The one outcome here that counts against the node. The recorded reason is expected in
        // Chinese although init() chose English, while the toast follows the language.
        QTest::newRow("failed") << ScriptedConnection::Connect::Throw
                                << u"Switch failed. Please switch nodes and try again"_s << u"#f44336"_s
                                << QStringList{u"custom_2|列表页切换失败"_s};
        // Not the node's fault: named, and not counted against it.
        QTest::newRow("local port busy")
            << ScriptedConnection::Connect::PortBusy
            << u"Local port in use by another app: 7899. Close that app and try again"_s << u"#f44336"_s
            << QStringList();
        QTest::newRow("core missing")
            << ScriptedConnection::Connect::CoreMissing
            << u"Core program not found: /opt/tarnix/xray/xray. Reinstall the app, or restore the file if "
               u"security software removed it"_s
            << u"#f44336"_s << QStringList();
    }
    void switchOutcomes() {
        QFETCH(ScriptedConnection::Connect, outcome);
        QFETCH(QString, toast);
        QFETCH(QString, colour);
        QFETCH(QStringList, failures);
        f->seedFourKinds();
        ScriptedDialogService dialogs;
        connectScripted("custom_1");
        // connectScripted() made no connect call, so this outcome first takes effect on the
        // connect that belongs to the switch.
        sc->onConnect = outcome;
        ServersPage* page = openScripted();
        QVERIFY(page);
        QSignalSpy finished(&page->state(), &ServersPageState::actionFinished);
        dialogs.answerConfirm(ConfirmChoice::Confirm);
        page->state().onNodeTap(nodeOf("custom_2"));
        QVERIFY(waitFinished(finished, QStringLiteral("switch")));

        // Just the first three calls have a fixed order: select the new node, drop the old
        // connection, connect. What follows depends on the outcome, so it is not compared here.
        QCOMPARE(sc->calls.mid(0, 3), (QStringList{u"select:custom_2"_s, u"disconnect"_s, u"connect"_s}));
        // The timings are left as the fixture's options give them, unlike in the double-click
        // test, so the log must show at least 500 ms between dropping the old connection and
        // starting the new one.
        QVERIFY2(sc->timeOf(QStringLiteral("connect")) - sc->timeOf(QStringLiteral("disconnect")) >= 500,
                 "the pause before connecting");
        QCOMPARE(sc->failures, failures);
        const auto confirm = dialogs.requestsOf(QStringLiteral("confirm")).first();
        QCOMPARE(confirm.title, QStringLiteral("Switch Server"));
        QCOMPARE(confirm.message, QStringLiteral("Switch to this node?\nWill reconnect."));
        // One loading dialog is shown whatever the outcome, the refused connect included.
        QCOMPARE(messages(dialogs, QStringLiteral("loading")), QStringList{u"Connecting"_s});
        const auto toasts = dialogs.requestsOf(QStringLiteral("toast"));
        QCOMPARE(toasts.size(), toast.isEmpty() ? 0 : 1);
        if (!toast.isEmpty()) {
            QCOMPARE(toasts.first().message, toast);
            QCOMPARE(colourOf(toasts.first()), colour);
        }
        // The loading dialog has closed.
        QTRY_VERIFY(f->host()->layers().isEmpty());
        // The busy state outlasts the action in every row, so a failed or refused switch holds off
        // further taps for a while just as a successful one does.
        QVERIFY(page->state().busy());
    }

    // No answer is scripted, so the question closes without a choice. The selection has moved by
    // then and stays moved, while the connection remains on the old node.
    void switchCancelledOnlySelects() {
        f->seedFourKinds();
        ScriptedDialogService dialogs;
        connectScripted("custom_1");
        ServersPage* page = openScripted();
        QVERIFY(page);
        // The task is awaited to its end, so nothing is still running when the checks follow and
        // they need no retries.
        auto switching = page->state().switchToNode(nodeOf("sub_p1"));
        await(std::move(switching));
        QCOMPARE(sc->calls, QStringList{u"select:sub_p1"_s});
        QVERIFY(sc->connected);
        QCOMPARE(sc->connectedNode->id, QStringLiteral("custom_1"));
        // Declining leaves no busy time behind, so the next tap would act at once.
        QVERIFY(!page->state().busy());
    }

    // Each expected toast is packed as "message|colour|milliseconds". A successful connect shows
    // for 4000 ms and an error for 5000 ms, and an empty string means no toast at all.
    void connectOutcomes_data() {
        QTest::addColumn<ScriptedConnection::Connect>("outcome");
        QTest::addColumn<QString>("toast");
        QTest::addColumn<QStringList>("failures");
        QTest::newRow("connected") << ScriptedConnection::Connect::Succeed << u"Connected Zeta|#4caf50|4000"_s
                                   << QStringList();
        QTest::newRow("refused by the lock") << ScriptedConnection::Connect::Refuse << u""_s << QStringList();
        // As with switching, a general failure is recorded against the node, while a busy port or
        // a missing core is reported to the user and leaves the node's record alone.
        QTest::newRow("failed") << ScriptedConnection::Connect::Throw
                                << u"Connection failed. Please switch nodes and try again|#f44336|5000"_s
                                << QStringList{u"custom_1|连接失败"_s};
        QTest::newRow("local port busy")
            << ScriptedConnection::Connect::PortBusy
            << u"Local port in use by another app: 7899. Close that app and try again|#f44336|5000"_s
            << QStringList();
        QTest::newRow("core missing")
            << ScriptedConnection::Connect::CoreMissing
            << u"Core program not found: /opt/tarnix/xray/xray. Reinstall the app, or restore the file if "
               u"security software removed it|#f44336|5000"_s
            << QStringList();
    }
    void connectOutcomes() {
        QFETCH(ScriptedConnection::Connect, outcome);
        QFETCH(QString, toast);
        QFETCH(QStringList, failures);
        f->seedFourKinds();
        ScriptedDialogService dialogs;
        // Selected but not connected: this is the state in which a tap on the node asks to
        // connect.
        sc->current = nodeOf("custom_1");
        sc->onConnect = outcome;
        ServersPage* page = openScripted();
        QVERIFY(page);
        QSignalSpy finished(&page->state(), &ServersPageState::actionFinished);
        dialogs.answerConfirm(ConfirmChoice::Confirm);
        page->state().onNodeTap(nodeOf("custom_1"));
        QVERIFY(waitFinished(finished, QStringLiteral("connect")));
        QCOMPARE(dialogs.requestsOf(QStringLiteral("confirm")).first().message,
                 QStringLiteral("Connecting Zeta?"));
        QCOMPARE(sc->failures, failures);
        QStringList toasts;
        // A request without a duration is written as 0, so it cannot match a row that expects 4000
        // or 5000.
        for (const auto& r : dialogs.requestsOf(QStringLiteral("toast")))
            toasts << r.message + QLatin1Char('|') + colourOf(r) + QLatin1Char('|') +
                          QString::number(r.duration ? r.duration->count() : 0);
        QCOMPARE(toasts, toast.isEmpty() ? QStringList() : QStringList{toast});
        QTRY_VERIFY(f->host()->layers().isEmpty());
    }

    // Closing the page must not cancel a connect that is under way, and the rest of the handler
    // must not touch the page or show its toast once the page has gone.
    void pageGoneMidConnect() {
        f->seedFourKinds();
        ScriptedDialogService dialogs;
        sc->current = nodeOf("custom_1");
        // Leaves a gap of 300 ms between the recorded call and its result, in which the page can
        // be closed.
        sc->connectTakes = std::chrono::milliseconds(300);
        ServersPage* page = openScripted();
        QVERIFY(page);
        dialogs.answerConfirm(ConfirmChoice::Confirm);
        page->state().onNodeConnect(nodeOf("custom_1"));
        // The page is closed after the connect has begun; closing it earlier would test a
        // different path.
        QTRY_VERIFY(sc->calls.contains(QStringLiteral("connect")));
        f->closePage();
        // Twice the time the connect takes, so the connect has ended and a stray toast would have
        // appeared by now.
        QTest::qWait(600);
        QVERIFY(sc->connected);
        QVERIFY(dialogs.requestsOf(QStringLiteral("toast")).isEmpty());
    }

    // ---- one node ----

    void deleteOneNode_data() {
        // The %1 in a toast is filled with the node's displayed name by the test. wasSelected also
        // decides which node the test connects to.
        QTest::addColumn<QString>("id");
        QTest::addColumn<QString>("toast");
        QTest::addColumn<bool>("wasSelected");
        // A subscription node can come back with the next update, so its toast says so and stays
        // 5000 ms instead of 4000.
        QTest::newRow("subscription node")
            << u"sub_u1"_s << u"Server deleted %1 (May restore on update)|#f44336|5000"_s << false;
        QTest::newRow("the selected node") << u"custom_1"_s << u"Server deleted %1|#f44336|4000"_s << true;
        QTest::newRow("a node beside the connection")
            << u"cf_1"_s << u"Server deleted %1|#f44336|4000"_s << false;
    }
    void deleteOneNode() {
        QFETCH(QString, id);
        QFETCH(QString, toast);
        QFETCH(bool, wasSelected);
        f->seedFourKinds();
        ScriptedDialogService dialogs;
        // When the deleted node is not the selected one, the connection sits on custom_2, which no
        // row deletes.
        connectScripted(wasSelected ? "custom_1" : "custom_2");
        ServersPage* page = openScripted();
        QVERIFY(page);
        const ServerNode node = nodeOf(id.toLatin1().constData());
        // The name is read from the row while it still exists; after the deletion there is no row
        // to ask.
        const QString name = page->tileFor(id)->displayName();
        // The subscription's notice comes before the deletion.
        int toastsAtDeletion = -1;
        // Notes how many toasts had been shown when the list first changed; -1 means that it has
        // not changed yet. A subscription node gives 1, as its notice is already up, and the other
        // nodes give 0, as their toast follows the deletion.
        connect(f->provider.get(), &ServerListSource::serversChanged, page, [&] {
            if (toastsAtDeletion < 0)
                toastsAtDeletion = int(dialogs.requestsOf(QStringLiteral("toast")).size());
        });
        QSignalSpy finished(&page->state(), &ServersPageState::actionFinished);
        dialogs.answerConfirm(ConfirmChoice::Confirm);
        page->state().confirmDeleteNode(node);
        QVERIFY(waitFinished(finished, QStringLiteral("delete")));
        QCOMPARE(dialogs.requestsOf(QStringLiteral("confirm")).first().message,
                 QStringLiteral("Confirm Delete ") + name + QStringLiteral("？"));
        QStringList toasts;
        for (const auto& r : dialogs.requestsOf(QStringLiteral("toast")))
            toasts << r.message + QLatin1Char('|') + colourOf(r) + QLatin1Char('|') +
                          QString::number(r.duration ? r.duration->count() : 0);
        // For a node displayed as Zeta the expected entry becomes "Server deleted
        // Zeta|#f44336|4000".
        QCOMPARE(toasts, QStringList{toast.arg(name)});
        QCOMPARE(toastsAtDeletion, id.startsWith(QLatin1String("sub_")) ? 1 : 0);
        QVERIFY(!f->provider->findServerById(id));
        // Deleting the selected node clears the selection, but the running connection is left
        // alone, even in the row where the deleted node is the connected one.
        QCOMPARE(sc->calls.contains(QStringLiteral("select:none")), wasSelected);
        QVERIFY(!sc->calls.contains(QStringLiteral("disconnect")));
        QVERIFY(sc->connected);
    }

    void editingTheConnectedNodeSelectsTheFreshOne() {
        f->seedFourKinds();
        ScriptedDialogService dialogs;
        connectScripted("custom_1");
        ServersPage* page = openScripted();
        QVERIFY(page);
        QSignalSpy finished(&page->state(), &ServersPageState::actionFinished);
        page->state().editNode(nodeOf("custom_1"));
        QTRY_COMPARE(f->window->stack->depth(), 2);
        auto* editor = qobject_cast<AddCustomServerPage*>(f->window->stack->top());
        QVERIFY(editor);
        QVERIFY(editor->model().isEditMode());
        // The page saved a new name, then hands back true.
        const auto link = nodeOf("custom_1").shareLink.value_or(QString());
        // The test saves in the editor's place, through the same store of custom servers. The
        // share link is passed back unchanged, so the name is the one thing that differs.
        const ServerSaveResult updated = await(
            f->customs->updateCustomServer(QStringLiteral("custom_1"), link, QStringLiteral("Renamed")));
        QVERIFY2(updated.success, qPrintable(updated.error + QLatin1Char(' ') + updated.message));
        QVERIFY(f->window->stack->pop(QVariant(true)));
        QVERIFY(waitFinished(finished, QStringLiteral("edit")));
        // The connection held a copy taken before the rename. The new name can be there only if
        // the page looked the node up again and selected the fresh one.
        QCOMPARE(sc->current->name, QStringLiteral("Renamed"));
        QCOMPARE(sc->calls.last(), QStringLiteral("select:custom_1"));
        QCOMPARE(page->tileFor(QStringLiteral("custom_1"))->displayName(), QStringLiteral("Renamed"));

        // A subscription node is never edited.
        page->state().editNode(nodeOf("sub_u1"));
        // Gives a wrongly opened editor time to appear. Depth 1 means that the servers page is
        // alone on the stack.
        QTest::qWait(100);
        QCOMPARE(f->window->stack->depth(), 1);
    }

    // A list of added servers reloads the list and clears the filter; a plain true reloads and
    // keeps the filter; no value does neither. The last row also hands back true, but the page
    // that would act on it has been deleted.
    void pushedPageResults_data() {
        QTest::addColumn<QString>("result");
        QTest::addColumn<bool>("reloaded");
        QTest::addColumn<bool>("filterCleared");
        QTest::newRow("a list") << u"list"_s << true << true;
        QTest::newRow("true") << u"true"_s << true << false;
        QTest::newRow("nothing") << u"none"_s << false << false;
        QTest::newRow("after the page is gone") << u"gone"_s << false << false;
    }
    void pushedPageResults() {
        QFETCH(QString, result);
        QFETCH(bool, reloaded);
        QFETCH(bool, filterCleared);
        f->seedFourKinds();
        ScriptedDialogService dialogs;
        ServersPage* page = openScripted();
        QVERIFY(page);
        // Switching one type off and applying makes the filter active and stores it. Without this
        // the later check that the key is gone from the preferences would prove nothing.
        page->state().toggleType(QStringLiteral("cf"));
        await(page->state().applyFilter());
        page->state().openAddServerPage(1);
        QTRY_COMPARE(f->window->stack->depth(), 2);
        auto* adder = qobject_cast<AddCustomServerPage*>(f->window->stack->top());
        QVERIFY(adder);
        QCOMPARE(adder->currentTab(), 1);
        // What the add page stored.
        Json customs = f->customsStored();
        // Written to the store behind the provider's back. The provider can know custom_new only
        // after a reload, which makes its presence the sign that one took place.
        customs.push_back(ServersFixture::custom(QStringLiteral("custom_new"), QStringLiteral("New"), 100));
        f->storeCustoms(customs);
        // Deletes the servers page while the add page is still on top of it. The fixture's pointer
        // is cleared so that the checks below skip the page.
        if (result == QLatin1String("gone")) {
            delete f->page;
            f->page = nullptr;
        }
        // Stays an invalid QVariant in the "none" row, the same as leaving the page without a
        // result.
        QVariant value;
        if (result == QLatin1String("list"))
            value = QVariant::fromValue(AddedServers{{customs.back()}});
        else if (result == QLatin1String("true") || result == QLatin1String("gone"))
            value = QVariant(true);
        QVERIFY(f->window->stack->pop(value));
        QTest::qWait(200);
        // A loaded machine may end the wait before the reload had its turn: a due reload is waited
        // for; a row without one has had the wait.
        QTRY_COMPARE(bool(f->provider->findServerById(QStringLiteral("custom_new"))), reloaded);
        // A cleared filter is removed from the preferences, not stored as a full list of types, so
        // the test looks for the key itself.
        QTRY_COMPARE(!f->prefs->contains(QString::fromLatin1(kFilterTypesKey)), filterCleared);
        if (f->page)
            QCOMPARE(f->page->state().filterActive(), !filterCleared);
    }

    // ---- delete by type ----

    void deleteByType_data() {
        // savedTypes matters just in the rows that delete something; the other rows return before
        // it is compared.
        QTest::addColumn<QStringList>("selected"); // empty: the filter is inactive
        QTest::addColumn<ConfirmChoice>("answer");
        QTest::addColumn<QStringList>("remaining");
        QTest::addColumn<QString>("toast");
        QTest::addColumn<QStringList>("savedTypes");
        // In alphabetical order, because the test sorts the remaining ids before comparing them.
        const QStringList all = {u"cf_1"_s,   u"cf_2"_s,   u"custom_1"_s, u"custom_2"_s,
                                 u"sub_p1"_s, u"sub_p2"_s, u"sub_u1"_s,   u"sub_u2"_s};
        // Without an active filter every type counts as chosen, yet the public nodes stay, and
        // their type is the one left in the saved filter.
        QTest::newRow("filter inactive")
            << QStringList() << ConfirmChoice::DeleteAll << QStringList{u"sub_p1"_s, u"sub_p2"_s}
            << u"Server deleted|#4caf50"_s << QStringList{u"public"_s};
        QTest::newRow("public only") << QStringList{u"public"_s} << ConfirmChoice::DeleteAll << all
                                     << u"Public nodes cannot be deleted|#ff9800"_s
                                     << QStringList{u"public"_s};
        // The mixed choice is not refused: the custom nodes go and the public ones are passed
        // over. Types that were not chosen, cf and the user's subscription, stay in the list.
        QTest::newRow("custom and public")
            << QStringList{u"custom"_s, u"public"_s} << ConfirmChoice::DeleteAll
            << QStringList{u"cf_1"_s, u"cf_2"_s, u"sub_p1"_s, u"sub_p2"_s, u"sub_u1"_s, u"sub_u2"_s}
            << u"Server deleted|#4caf50"_s << QStringList{u"public"_s};
        QTest::newRow("declined") << QStringList() << ConfirmChoice::Close << all << u""_s << QStringList();
    }
    void deleteByType() {
        QFETCH(QStringList, selected);
        QFETCH(ConfirmChoice, answer);
        QFETCH(QStringList, remaining);
        QFETCH(QString, toast);
        QFETCH(QStringList, savedTypes);
        f->seedFourKinds();
        ScriptedDialogService dialogs;
        sc->current = nodeOf("sub_p1"); // a public node: kept, yet no longer selected
        ServersPage* page = openScripted();
        QVERIFY(page);
        if (!selected.isEmpty()) {
            // The types start out selected, so the wanted choice is reached by switching off the
            // others.
            for (const QString& type : page->state().presentTypes())
                if (!selected.contains(type))
                    page->state().toggleType(type);
            await(page->state().applyFilter());
        }
        // With nothing but public chosen, the page refuses before it asks, so no confirm dialog is
        // expected in that row.
        const bool refused = selected == QStringList{u"public"_s};
        QSignalSpy finished(&page->state(), &ServersPageState::actionFinished);
        dialogs.answerConfirm(answer);
        await(page->state().batchDeleteByType());
        QStringList left = remainingIds();
        left.sort();
        QCOMPARE(left, remaining);
        QCOMPARE(dialogs.requestsOf(QStringLiteral("confirm")).size(), refused ? 0 : 1);
        QStringList toasts;
        for (const auto& r : dialogs.requestsOf(QStringLiteral("toast")))
            toasts << r.message + QLatin1Char('|') + colourOf(r);
        QCOMPARE(toasts, toast.isEmpty() ? QStringList() : QStringList{toast});
        const bool deleted = answer == ConfirmChoice::DeleteAll && !refused;
        // A deletion clears the selection even here, where the selected node is a public one that
        // is still in the list.
        QCOMPARE(sc->calls.contains(QStringLiteral("select:none")), deleted);
        if (!deleted)
            return;
        // The filter is fixed up and saved; the built-in subscription's record survives.
        QCOMPARE(f->prefs->getStringList(QString::fromLatin1(kFilterTypesKey)),
                 std::optional<QStringList>(savedTypes));
        // Active means that fewer types are selected than present. With the filter inactive at
        // first, public alone remains, 1 of 1, so it is stored as inactive. After deleting custom,
        // 1 of 3 types is selected, so it is stored as active.
        QCOMPARE(
            f->prefs->getBool(QString::fromLatin1(kFilterActiveKey)),
            std::optional<bool>(page->state().selectedTypes().size() < page->state().presentTypes().size()));
        QStringList recordIds;
        for (const auto& r : f->records())
            recordIds << QString::fromStdString(r.value("id", std::string()));
        QCOMPARE(recordIds.contains(kBuiltIn), true);
        QCOMPARE(recordIds.contains(kUserSub),
                 !selected.isEmpty()); // the user subscription goes only when its type is chosen
        if (selected.isEmpty()) {
            QVERIFY(f->cfStored() == Json::array());
            // An absent key and an empty array both mean that no custom server is stored, so
            // either is accepted.
            QVERIFY(f->customsStored().is_null() || f->customsStored() == Json::array());
            // Whatever is left in the shared pool of subscription nodes must belong to the
            // built-in subscription.
            for (const auto& entry : f->pool())
                QCOMPARE(QString::fromStdString(entry.value("subscriptionId", std::string())), kBuiltIn);
            copyPreferences(*f, QStringLiteral("preferences_delete_by_type.json"));
        }
    }

    void nothingToDeleteByType() {
        // The arguments of seed() are the cf nodes, the custom nodes and the subscription pool, in
        // that order. Here the list holds one public node and nothing that can be deleted, so a
        // toast replaces the question.
        f->seed(Json::array(), Json::array(),
                Json::array({ServersFixture::pub(QStringLiteral("sub_p1"), QStringLiteral("PS01"), 80)}));
        ScriptedDialogService dialogs;
        ServersPage* page = openScripted();
        QVERIFY(page);
        await(page->state().batchDeleteByType());
        QCOMPARE(messages(dialogs, QStringLiteral("toast")), QStringList{u"No nodes to delete"_s});
        QVERIFY(dialogs.requestsOf(QStringLiteral("confirm")).isEmpty());
    }

    void deleteFailedNodes() {
        f->seedFourKinds();
        // A ping of 999 marks a node as failed. The provider holds pings back and writes them in
        // batches, so the test waits for the flush before it opens the page.
        f->provider->setPing(QStringLiteral("sub_p1"), 999);
        QSignalSpy flushed(f->provider.get(), &ServerProvider::pingFlushFinished);
        QTRY_VERIFY(flushed.count() > 0);
        ScriptedDialogService dialogs;
        // cf_2 is one of the failed nodes, so deleting it must also clear the selection checked
        // below.
        sc->current = nodeOf("cf_2");
        ServersPage* page = openScripted();
        QVERIFY(page);
        dialogs.answerConfirm(ConfirmChoice::DeleteInvalid);
        QSignalSpy finished(&page->state(), &ServersPageState::actionFinished);
        page->state().batchDeleteByType();
        QVERIFY(waitFinished(finished, QStringLiteral("deleteFailed")));
        QStringList left = remainingIds();
        left.sort();
        // Every listed failed node goes, the public one included.
        QCOMPARE(left, (QStringList{u"cf_1"_s, u"custom_1"_s, u"custom_2"_s, u"sub_p2"_s, u"sub_u2"_s}));
        QCOMPARE(messages(dialogs, QStringLiteral("toast")), QStringList{u"Deleted 3 invalid nodes"_s});
        QVERIFY(sc->calls.contains(QStringLiteral("select:none")));
        QVERIFY(f->prefs->contains(QString::fromLatin1(kFilterTypesKey)));

        // Nothing failed any more.
        dialogs.clear();
        // The question is asked again even with no failed node left; the toast comes only after
        // the choice is made.
        dialogs.answerConfirm(ConfirmChoice::DeleteInvalid);
        page->state().batchDeleteByType();
        QTRY_COMPARE(messages(dialogs, QStringLiteral("toast")), QStringList{u"No invalid nodes"_s});
    }

    // No scripted service is created, so the click on the toolbar button opens the real dialog and
    // its own button gives the answer.
    void deleteAllThroughTheRealDialog() {
        f->seedFourKinds();
        ServersPage* page = f->open();
        QVERIFY(page);
        QTest::mouseClick(page->findChild<QAbstractButton*>(QStringLiteral("deleteAction")), Qt::LeftButton);
        QTRY_VERIFY(f->host()->topLayer().isOpen());
        QWidget* dialog = f->host()->topLayer().content();
        // The floating button's scale is animated. Waiting for full size keeps the picture from
        // catching it halfway.
        QTRY_COMPARE(page->fabScale(), 1.0);
        QVERIFY(saveShot(f->window->window, QStringLiteral("delete_by_type_dialog")));
        auto* all = dialog->findChild<QAbstractButton*>(ConfirmDialog::buttonName(ConfirmChoice::DeleteAll));
        QVERIFY(all);
        QSignalSpy finished(&page->state(), &ServersPageState::actionFinished);
        QTest::mouseClick(all, Qt::LeftButton);
        QVERIFY(waitFinished(finished, QStringLiteral("batchDelete")));
        // Compared in the order the page shows them, without sorting, so this covers the display
        // order too.
        QCOMPARE(page->shownItems(), (QStringList{u"sub_p2"_s, u"sub_p1"_s}));
        QVERIFY(f->stored(ServerProvider::kStorageKey) == Json::array());
    }

    // ---- TCP test ----

    void tcpTestOnLoopback() {
        // Two listeners and one port that refuses connections: cf_1 points at b, custom_1 and
        // custom_2 share a, and custom_3 points at the closed port.
        AcceptingTarget* a = f->kit.accepting();
        AcceptingTarget* b = f->kit.accepting();
        const Endpoint closed = f->kit.refused();
        QVERIFY(a && b && closed.isValid());
        f->seed(Json::array({ServersFixture::at(
                    ServersFixture::cf(QStringLiteral("cf_1"), QStringLiteral("FR01"), 500), b->host(),
                    b->port())}),
                Json::array({ServersFixture::at(
                                 ServersFixture::custom(QStringLiteral("custom_1"), QStringLiteral("A"), 500),
                                 a->host(), a->port()),
                             ServersFixture::at(
                                 ServersFixture::custom(QStringLiteral("custom_2"), QStringLiteral("B"), 500),
                                 a->host(), a->port()),
                             ServersFixture::at(
                                 ServersFixture::custom(QStringLiteral("custom_3"), QStringLiteral("C"), 500),
                                 closed.host, closed.port)}),
                Json::array());
        ScriptedDialogService dialogs;
        ServersPage* page = openScripted();
        QVERIFY(page);
        QSignalSpy finished(&page->state(), &ServersPageState::actionFinished);
        dialogs.answerConfirm(ConfirmChoice::TcpPing);
        auto* test = page->findChild<QAbstractButton*>(QStringLiteral("testAction"));
        QTest::mouseClick(test, Qt::LeftButton);
        // The second press must come while the test is running; without this wait it could arrive
        // before the first had taken effect.
        QTRY_VERIFY(page->state().isTesting());
        // A second press while it runs does nothing.
        QTest::mouseClick(test, Qt::LeftButton);
        QVERIFY(waitFinished(finished, QStringLiteral("latencyTest"), 30000));
        // The second press would have asked for a method again, so a single question shows that it
        // was ignored.
        QCOMPARE(dialogs.requestsOf(QStringLiteral("confirm")).size(), 1);
        QVERIFY(!page->state().isTesting());
        // Earlier failure records are dropped before anything is measured, so nodes are judged by
        // the new test.
        QCOMPARE(sc->calls.first(), QStringLiteral("clearFailures"));
        const auto loading = dialogs.requestsOf(QStringLiteral("loading"));
        QCOMPARE(loading.size(), 1);
        // Counts nodes, not addresses: 1 cf and 3 custom nodes make 4, although two of them share
        // one address.
        QCOMPARE(loading.first().message, QStringLiteral("Testing 4 servers"));
        QCOMPARE(loading.first().detail, QStringLiteral("TCPing"));
        QTRY_VERIFY(!f->provider->hasPendingPings());
        // Both nodes on one address get its latency; the closed one is failed.
        // (Every node starts at 500 ms; a loopback connect takes about none.)
        QVERIFY(f->pingOf(QStringLiteral("custom_1")) < 500);
        QCOMPARE(f->pingOf(QStringLiteral("custom_2")), f->pingOf(QStringLiteral("custom_1")));
        QVERIFY(f->pingOf(QStringLiteral("cf_1")) < 500);
        QCOMPARE(f->pingOf(QStringLiteral("custom_3")), 999);
        // Shows that the latency came from a real connection to the listener.
        QVERIFY(a->acceptedCount() > 0);
        const auto toasts = dialogs.requestsOf(QStringLiteral("toast"));
        QCOMPARE(toasts.size(), 1);
        // The failed node is included in the count.
        QCOMPARE(toasts.first().message, QStringLiteral("Tested 4 nodes"));
        QCOMPARE(colourOf(toasts.first()), QStringLiteral("#4caf50"));
        // The new pings are in the stores.
        QTRY_VERIFY(f->customsStored()[0].value("ping", 0) < 500);
        // The stored array keeps the order in which it was seeded, so index 2 is custom_3, the
        // node on the closed port.
        QCOMPARE(f->customsStored()[2].value("ping", 0), 999);
        copyPreferences(*f, QStringLiteral("preferences_tcp_test.json"));
    }

    // One node answers at once and one does not answer at all. The overall bound must end the
    // test, keep the result already obtained and leave the silent node's old ping alone instead of
    // marking it failed.
    void tcpTestHeldPastTheBound() {
        AcceptingTarget* a = f->kit.accepting();
        const Endpoint hole = f->kit.blackHole();
        QVERIFY(a && hole.isValid());
        f->seed(Json::array(),
                Json::array({ServersFixture::at(
                                 ServersFixture::custom(QStringLiteral("custom_1"), QStringLiteral("A"), 500),
                                 a->host(), a->port()),
                             ServersFixture::at(
                                 ServersFixture::custom(QStringLiteral("custom_2"), QStringLiteral("H"), 500),
                                 hole.host, hole.port)}),
                Json::array());
        ScriptedDialogService dialogs;
        ServersPageOptions o = f->options();
        // The bound of 1500 ms must be far below the per-node timeout of 20000 ms, so that it is
        // the bound that ends the test.
        o.timings.latencyTestBound = std::chrono::milliseconds(1500);
        o.timings.latencyTimeoutMs = 20000; // the black hole would hold the engine far longer
        ServersPage* page = openScripted(o);
        QVERIFY(page);
        QSignalSpy finished(&page->state(), &ServersPageState::actionFinished);
        QElapsedTimer clock;
        clock.start();
        await(page->state().runLatencyTest());
        // 10 seconds is generous for a slow machine but still half the engine's own timeout, so
        // passing means that the engine was not waited for.
        QVERIFY2(clock.elapsed() < 10000, "the bound ends the test");
        QTRY_VERIFY(!f->provider->hasPendingPings());
        QVERIFY(f->pingOf(QStringLiteral("custom_1")) < 500); // finished within the bound: kept
        QCOMPARE(f->pingOf(QStringLiteral("custom_2")), 500); // never answered: untouched
        const auto toasts = dialogs.requestsOf(QStringLiteral("toast"));
        QCOMPARE(toasts.size(), 1);
        // Reported as a failure even though one node was measured in time.
        QCOMPARE(toasts.first().message, QStringLiteral("Test Failed: Timeout"));
        QCOMPARE(colourOf(toasts.first()), QStringLiteral("#f44336"));
        QVERIFY(!page->state().isTesting());
    }

    // ---- real-connection test ----

    void realTestFallsBackToTcp() {
        // The list holds a cf node and a public one but no custom node.
        f->seed(Json::array({ServersFixture::cf(QStringLiteral("cf_1"), QStringLiteral("FR01"), 500)}),
                Json::array(),
                Json::array({ServersFixture::pub(QStringLiteral("sub_p1"), QStringLiteral("PS01"), 500)}));
        ScriptedDialogService dialogs;
        ServersPage* page = openScripted();
        QVERIFY(page);
        QSignalSpy finished(&page->state(), &ServersPageState::actionFinished);
        dialogs.answerConfirm(ConfirmChoice::RealConnection);
        page->state().onTestAction();
        QVERIFY(waitFinished(finished, QStringLiteral("latencyTest"), 30000));
        // The loading dialog names the method that runs, so this shows TCP even though the
        // real-connection test was chosen.
        QCOMPARE(dialogs.requestsOf(QStringLiteral("loading")).first().detail, QStringLiteral("TCPing"));
        QVERIFY(!f->host()->layerNamed(QStringLiteral("realConnectionTest")).isOpen());
        QVERIFY(!f->batch.running());
    }

    // The batch belongs to the fixture, not to the page, so it can be running when the page has no
    // dialog open. A press on the test button must then show the running test and not ask for a
    // method.
    void testActionDuringARunningTestResumesIt() {
        f->seedFourKinds();
        ScriptedDialogService dialogs;
        ServersPage* page = openScripted();
        QVERIFY(page);
        // Started directly on the batch, as if the dialog had been left earlier. The page has to
        // notice by itself, which the wait for isTesting() checks.
        QVERIFY(f->batch.begin(f->provider->customNodes()));
        QTRY_VERIFY(page->state().isTesting());
        QTest::mouseClick(page->findChild<QAbstractButton*>(QStringLiteral("testAction")), Qt::LeftButton);
        QTRY_VERIFY(f->host()->layerNamed(QStringLiteral("realConnectionTest")).isOpen());
        QVERIFY(page->state().realTestDialogOpen());
        QVERIFY(dialogs.requestsOf(QStringLiteral("confirm")).isEmpty());
        QVERIFY(saveShot(f->window->window, QStringLiteral("real_test_resumed")));
        // The test ends while its dialog shows: the dialog reports it, the page does not.
        f->batch.end();
        QTest::qWait(200);
        // Allows one report of the end, or none, but not a second one from the page beside the
        // dialog's.
        QVERIFY(messages(dialogs, QStringLiteral("toast")).filter(QStringLiteral("Completed")).size() <= 1);
        f->host()->layerNamed(QStringLiteral("realConnectionTest")).close();
        QTRY_VERIFY(!page->state().realTestDialogOpen());
    }

    void testMethodDialogAndEmptyList() {
        ScriptedDialogService dialogs;
        ServersPage* page = openScripted();
        QVERIFY(page);
        page->state().onTestAction();
        // With an empty list the test button shows the same text as deleting does, and no method
        // question follows.
        QCOMPARE(messages(dialogs, QStringLiteral("toast")), QStringList{u"No nodes to delete"_s});
        QVERIFY(dialogs.requestsOf(QStringLiteral("confirm")).isEmpty());
    }

    // Uses the real dialog to check that both test methods are offered, then leaves through Close
    // so that no test starts.
    void testMethodDialogPicture() {
        f->seedFourKinds();
        ServersPage* page = f->open();
        QVERIFY(page);
        QTest::mouseClick(page->findChild<QAbstractButton*>(QStringLiteral("testAction")), Qt::LeftButton);
        QTRY_VERIFY(f->host()->topLayer().isOpen());
        QWidget* dialog = f->host()->topLayer().content();
        QVERIFY(dialog->findChild<QAbstractButton*>(ConfirmDialog::buttonName(ConfirmChoice::TcpPing)));
        QVERIFY(
            dialog->findChild<QAbstractButton*>(ConfirmDialog::buttonName(ConfirmChoice::RealConnection)));
        QVERIFY(saveShot(f->window->window, QStringLiteral("test_method_dialog")));
        QTest::mouseClick(
            dialog->findChild<QAbstractButton*>(ConfirmDialog::buttonName(ConfirmChoice::Close)),
            Qt::LeftButton);
        QTRY_VERIFY(!f->host()->topLayer().isOpen());
    }

    // ---- adding ----

    void addSheetOptions_data() {
        // The column holds the object name of the tile to click.
        QTest::addColumn<QString>("option");
        QTest::newRow("free nodes") << u"addOptionCloudflare"_s;
        QTest::newRow("manual") << u"addOptionManual"_s;
        QTest::newRow("import") << u"addOptionImport"_s;
        QTest::newRow("subscriptions") << u"addOptionSubscription"_s;
    }
    void addSheetOptions() {
        QFETCH(QString, option);
        f->seedFourKinds();
        ServersPage* page = f->open();
        QVERIFY(page);
        // The add button scales in when the page opens; the click waits until it has its full
        // size.
        QTRY_COMPARE(page->fabScale(), 1.0);
        QTest::mouseClick(page->addButton(), Qt::LeftButton);
        QTRY_VERIFY(f->host()->layerNamed(QStringLiteral("addServerSheet")).isOpen());
        QWidget* sheet = f->host()->layerNamed(QStringLiteral("addServerSheet")).content();
        QCOMPARE(sheet->findChildren<tarnix::OptionTile*>().size(), qsizetype(4));
        if (option == QLatin1String("addOptionCloudflare")) {
            // The sheet slides in, so the picture waits for the slide and another 200 ms. One row
            // is enough, as the sheet looks the same in each.
            QTest::qWait(f->host()->timings().sheetSlide.count() + 200);
            QVERIFY(saveShot(f->window->window, QStringLiteral("add_server_sheet")));
        }
        QTest::mouseClick(sheet->findChild<QAbstractButton*>(option), Qt::LeftButton);
        // The sheet has to be gone before the next checks: while it is open, it could itself be
        // the top layer that the subscription row looks at.
        QTRY_VERIFY(!f->host()->layerNamed(QStringLiteral("addServerSheet")).isOpen());
        if (option == QLatin1String("addOptionCloudflare")) {
            QTRY_VERIFY(
                f->host()->layerNamed(QString::fromLatin1(CloudflareTestDialog::kLayerName)).isOpen());
        } else if (option == QLatin1String("addOptionSubscription")) {
            QTRY_VERIFY(f->host()->topLayer().isOpen());
            QVERIFY(qobject_cast<SubscriptionDialog*>(f->host()->topLayer().content()));
            QVERIFY(saveShot(f->window->window, QStringLiteral("subscription_dialog")));
        } else {
            // The two remaining choices push the same page and differ in the tab it opens on: 1
            // for manual entry, 0 for import.
            QTRY_COMPARE(f->window->stack->depth(), 2);
            auto* adder = qobject_cast<AddCustomServerPage*>(f->window->stack->top());
            QVERIFY(adder);
            QCOMPARE(adder->currentTab(), option == QLatin1String("addOptionManual") ? 1 : 0);
            QVERIFY(!adder->model().isEditMode());
        }
    }
};

// Supplies main() with an application object and runs the private slots as tests. The class has
// Q_OBJECT inside a .cpp file, so its generated moc code must be included below, after the class
// definition.
QTEST_MAIN(TestServersPageActions)
#include "tst_servers_page_actions.moc"
