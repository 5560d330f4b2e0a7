// Leaving a page or closing a dialog while its action waits: for each page and dialog with an
// asynchronous action, the page is left (or the window or dialog closed) at each wait of the action
// in turn, with the program's default settings. Afterwards the flow has ended without touching what
// was left (no crash, no toast, no result), and what it stores is stored whole or not at all.
#include "nodes/config_template.h"
#include "pages/add_custom_server_page.h"
#include "pages/servers_page_fixture.h"
#include "pages/subscription_dialog.h"
#include "support/core_kit/core_kit.h"
#include "support/flow_steps.h"
#include "support/log_capture.h"
#include "support/ui_fakes/ui_fakes.h"
#include "ui/real_connection_test_dialog.h"
#include "ui/ui_utils.h"

#include <QNetworkReply>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QTest>

using namespace tarnix;
using namespace tarnix::testkit;
using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;

namespace {

enum class Flow {
    ImportLinks,
    ImportEdit,
    SaveForm,
    SaveEdit,
    DeleteNode,
    DeleteAllOfAKind,
    LatencyTest,
    SaveSubscription,
    UpdateSubscription,
};

constexpr int kPasted = 150; // two pieces of the paste limit
const QString kUserSub = QStringLiteral("sub_1");

QString linkOf(const Json& record) {
    return QString::fromStdString(record.value("shareLink", std::string()));
}

// Confirm dialogs answer as scripted, each answer a step: the user may leave while one is open.
class StepDialogs : public fakes::ScriptedDialogService {
public:
    explicit StepDialogs(FlowSteps& steps)
        : m_steps(steps) {}
    QCoro::Task<bool> showConfirmDialog(QWidget* context, ConfirmDialogArgs args) override {
        auto stepping = m_steps.step();
        co_await stepping;
        auto asking = ScriptedDialogService::showConfirmDialog(context, std::move(args));
        co_return co_await asking;
    }

private:
    FlowSteps& m_steps;
};

// The program's parts on a temporary store, with the program's default settings, measuring every
// link through the steps' tester and every engine connect through the steps' connector; the servers
// tab, the add/edit page and the subscription dialog over them in a real window.
struct Rig : ServersFixture {
    StepDialogs dialogs;
    AcceptingTarget* target = nullptr;
    Json customsBefore;
    QPointer<AddCustomServerPage> addPage;
    QPointer<SubscriptionDialog> dialog;
    std::optional<QCoro::Task<QVariant>> result;
    LogCapture log;

    explicit Rig(FlowSteps& steps)
        : ServersFixture(ServerProviderTimings{}, SubscriptionTimings{},
                         steps.connectingThrough(EngineScope::loopbackWithDefaultFloor()), &steps.tester())
        , dialogs(steps) {
        target = kit.accepting();
        customsBefore = Json::array(
            {at(custom(QStringLiteral("custom_1"), QStringLiteral("A"), 120), target->host(), target->port()),
             at(custom(QStringLiteral("custom_2"), QStringLiteral("B"), 120), target->host(),
                target->port())});
        customsBefore[1]["shareLink"] = link(QStringLiteral("second")).toStdString();
        seed(Json::array(), customsBefore, Json::array());
    }
    QString link(const QString& name) const { return vless(target->host(), target->port(), name); }

    bool openAddPage(ServerPageArguments args) {
        window = std::make_unique<PageWindow>();
        addPage = new AddCustomServerPage(std::move(args), *customs, provider.get());
        result.emplace(window->stack->pushForResult(addPage));
        return window->show() &&
               QTest::qWaitFor([this] { return addPage && addPage->model().schema(); }, 5000);
    }
    bool openDialog() {
        window = std::make_unique<PageWindow>();
        if (!window->show())
            return false;
        dialog = new SubscriptionDialog(*manager, *prefs, clock, provider.get());
        result.emplace(SubscriptionDialog::show(window->stack, dialog));
        return QTest::qWaitFor(
            [this] {
                return dialog &&
                       dialog->findChild<QPlainTextEdit*>(QStringLiteral("urlInput"))->toPlainText() ==
                           url(QStringLiteral("/old.txt"));
            },
            10000);
    }
    void click(QWidget* in, const char* name) {
        QTest::mouseClick(in->findChild<QAbstractButton*>(QString::fromLatin1(name)), Qt::LeftButton);
    }
    // A user subscription with its nodes, stored as an update leaves it.
    bool storeUserSubscription() {
        service.setRoute(
            QStringLiteral("/old.txt"),
            FakeResponse::text(200, acceptingLinks(2, QStringLiteral("old")).join(u'\n').toUtf8()));
        service.setRoute(
            QStringLiteral("/new.txt"),
            FakeResponse::text(200, acceptingLinks(3, QStringLiteral("new")).join(u'\n').toUtf8()));
        Json r = record(kUserSub, url(QStringLiteral("/old.txt")), QStringLiteral("user"));
        r["lastUpdated"] = isoTime(clock.now().addDays(-1)).toStdString();
        storeRecords(Json::array({r}));
        const bool updated = await(manager->updateSubscription(kUserSub)).success;
        await(provider->reloadSubscriptionNodes());
        // Past the guard against back-to-back updates: the user's update downloads again.
        clock.advanceMs(SubscriptionTimings{}.updateGuardMs + 1);
        return updated && pool().size() == 2;
    }
    // No request of the program's HTTP client is waiting for its answer.
    bool noRequestOpen() const {
        const auto replies = http->findChildren<QNetworkReply*>();
        return std::none_of(replies.begin(), replies.end(), [](QNetworkReply* r) { return r->isRunning(); });
    }
    // The user subscriptions' URLs and the pool's nodes' links, in order.
    QStringList subscriptionState() const {
        QStringList out;
        for (const auto& r : records())
            out << QString::fromStdString(r.value("url", std::string()));
        for (const auto& n : pool())
            out << QString::fromStdString(n.value("shareLink", std::string()));
        return out;
    }
};

// The records as stored, latencies left out: what a latency test may change.
Json withoutPings(Json records) {
    for (Json& r : records)
        r.erase("ping");
    return records;
}

// Opens the row's page or dialog; false when it could not be opened.
bool open(Rig& rig, Flow flow) {
    switch (flow) {
    case Flow::ImportLinks:
        return rig.openAddPage({});
    case Flow::ImportEdit:
    case Flow::SaveEdit: {
        ServerPageArguments args;
        args.nodeId = QStringLiteral("custom_2");
        args.shareLink = linkOf(rig.customsBefore[1]);
        args.name = QStringLiteral("B");
        return rig.openAddPage(args);
    }
    case Flow::SaveForm: {
        ServerPageArguments args;
        args.initialTab = 1;
        return rig.openAddPage(args);
    }
    case Flow::DeleteNode:
    case Flow::DeleteAllOfAKind:
    case Flow::LatencyTest:
        return rig.open() != nullptr;
    case Flow::SaveSubscription:
    case Flow::UpdateSubscription:
        return rig.openDialog();
    }
    return false;
}

// Starts the row's action as the user does.
void act(Rig& rig, Flow flow) {
    switch (flow) {
    case Flow::ImportLinks: {
        QStringList links;
        for (int i = 0; i < kPasted; ++i)
            links << rig.link(QStringLiteral("n") + QString::number(i));
        rig.addPage->findChild<QPlainTextEdit*>(QStringLiteral("shareLinkInput"))
            ->setPlainText(links.join(u'\n'));
        rig.click(rig.addPage, "importButton");
        return;
    }
    case Flow::ImportEdit:
        rig.addPage->setCurrentTab(0);
        rig.addPage->findChild<QPlainTextEdit*>(QStringLiteral("shareLinkInput"))
            ->setPlainText(rig.link(QStringLiteral("edited")));
        rig.click(rig.addPage, "importButton");
        return;
    case Flow::SaveEdit:
        rig.addPage->model().editField(QStringLiteral("remark"), QStringLiteral("renamed"));
        rig.click(rig.addPage, "saveFormButton");
        return;
    case Flow::SaveForm: {
        ServerFormModel& m = rig.addPage->model();
        m.setProtocol(QStringLiteral("trojan"));
        m.editField(QStringLiteral("address"), rig.target->host());
        m.editField(QStringLiteral("port"), QString::number(rig.target->port()));
        m.editField(QStringLiteral("password"), QStringLiteral("pw"));
        rig.click(rig.addPage, "saveFormButton");
        return;
    }
    case Flow::DeleteNode:
        rig.dialogs.answerConfirm(ConfirmChoice::Confirm);
        rig.page->state().confirmDeleteNode(*rig.provider->findServerById(QStringLiteral("custom_2")));
        return;
    case Flow::DeleteAllOfAKind:
        rig.dialogs.answerConfirm(ConfirmChoice::DeleteAll);
        rig.click(rig.page, "deleteAction");
        return;
    case Flow::LatencyTest:
        rig.dialogs.answerConfirm(ConfirmChoice::TcpPing);
        rig.click(rig.page, "testAction");
        return;
    case Flow::SaveSubscription:
        rig.dialog->findChild<QPlainTextEdit*>(QStringLiteral("urlInput"))
            ->setPlainText(rig.url(QStringLiteral("/new.txt")));
        rig.click(rig.dialog, "saveButton");
        return;
    case Flow::UpdateSubscription:
        rig.click(rig.dialog, "updateNowButton");
        return;
    }
}

// The user leaves the add/edit page by its back button, closes the subscription dialog, or the
// window with the servers tab goes (as at the program's exit).
void leave(Rig& rig, Flow flow) {
    switch (flow) {
    case Flow::ImportLinks:
    case Flow::ImportEdit:
    case Flow::SaveForm:
    case Flow::SaveEdit:
        QTest::mouseClick(rig.addPage->findChild<QAbstractButton*>(QStringLiteral("backButton")),
                          Qt::LeftButton);
        return;
    case Flow::DeleteNode:
    case Flow::DeleteAllOfAKind:
    case Flow::LatencyTest:
        rig.closePage();
        return;
    case Flow::SaveSubscription:
    case Flow::UpdateSubscription:
        UIUtils::closeDialog(rig.dialog);
        return;
    }
}

bool isGone(const Rig& rig, Flow flow) {
    switch (flow) {
    case Flow::DeleteNode:
    case Flow::DeleteAllOfAKind:
    case Flow::LatencyTest:
        return !rig.window;
    case Flow::SaveSubscription:
    case Flow::UpdateSubscription:
        return !rig.dialog;
    default:
        return !rig.addPage;
    }
}

// The flow's own end, when it is left alone: the page closed with its result, the delete or the test
// done, the dialog showing its result.
bool isFinished(const Rig& rig, Flow flow) {
    switch (flow) {
    case Flow::DeleteNode:
        return !rig.provider->findServerById(QStringLiteral("custom_2"));
    case Flow::DeleteAllOfAKind:
        return rig.provider->customNodes().empty();
    case Flow::LatencyTest:
        return countOf(rig.log.entries(), QStringLiteral("延迟测试完成")) == 1 &&
               !rig.provider->hasPendingPings();
    case Flow::SaveSubscription:
    case Flow::UpdateSubscription:
        // The dialog stays with the result until the user closes it.
        return rig.dialog && rig.dialog->state().isIdle() && rig.dialog->state().result();
    default:
        return !rig.addPage;
    }
}

// What the store may hold after the flow: as before, or the whole change; never a part of it.
QString checkStored(const Rig& rig, Flow flow, const QStringList& subscriptionsBefore) {
    const Json after = rig.customsStored();
    const Json& before = rig.customsBefore;
    switch (flow) {
    case Flow::ImportLinks: {
        if (after == before)
            return {};
        if (after.size() != before.size() + kPasted || after[0] != before[0] || after[1] != before[1])
            return QStringLiteral("a part of the paste was stored: %1 records").arg(after.size());
        QSet<QString> ids;
        for (const auto& r : after)
            ids.insert(QString::fromStdString(r.value("id", std::string())));
        return int(ids.size()) == int(after.size()) ? QString() : QStringLiteral("two records share an id");
    }
    case Flow::SaveForm:
        return after == before || (after.size() == 3 && after[0] == before[0] && after[1] == before[1] &&
                                   after[2].contains("v2rayConfig"))
                   ? QString()
                   : QStringLiteral("the store holds neither the old list nor the saved server");
    case Flow::ImportEdit:
    case Flow::SaveEdit: {
        if (after == before)
            return {};
        const bool edited = after.size() == 2 && after[0] == before[0] && after[1]["id"] == before[1]["id"] &&
                            after[1]["v2rayConfig"].contains("outbounds") &&
                            (flow == Flow::SaveEdit ? after[1]["name"] == "renamed"
                                                    : linkOf(after[1]) == rig.link(QStringLiteral("edited")));
        return edited ? QString() : QStringLiteral("the edited record is not whole");
    }
    case Flow::DeleteNode:
        return after == before || (after.size() == 1 && after[0] == before[0])
                   ? QString()
                   : QStringLiteral("the store holds neither list");
    case Flow::DeleteAllOfAKind:
        return after == before || after.is_null() || after.empty() ? QString()
                                                                   : QStringLiteral("a part was deleted");
    case Flow::LatencyTest:
        return withoutPings(after) == withoutPings(before)
                   ? QString()
                   : QStringLiteral("the test changed more than latencies");
    case Flow::SaveSubscription:
    case Flow::UpdateSubscription: {
        const QStringList now = rig.subscriptionState();
        const QString oldUrl = rig.url(QStringLiteral("/old.txt"));
        const QString newUrl = rig.url(QStringLiteral("/new.txt"));
        if (now == subscriptionsBefore)
            return {};
        // The whole change: one user subscription and exactly the nodes of its latest download.
        const QString url = flow == Flow::SaveSubscription ? newUrl : oldUrl;
        const bool whole =
            now.size() == 4 && now[0] == url && now.mid(1).join(u',').count(QStringLiteral("#new")) == 3;
        return whole ? QString() : QStringLiteral("subscriptions and pool: ") + now.join(u',');
    }
    }
    return QStringLiteral("no check");
}

// Where the window goes during the servers tab's real-connection test.
enum class RealTestLeave {
    WhileAsked,   // the choice of test method is open
    WhileRunning, // the test dialog is open and the core warms up
    WhileStopping // the user pressed stop and the dialog waits for the run to end
};

// A tester whose core (the fake one) starts and then waits in a warm-up that only a stop ends.
RealConnectionTestDialogState::TesterFactory heldTesters(const QString& dir) {
    if (!corekit::placeCore(dir, corekit::fakeCorePath()))
        return {};
    return [dir] {
        BatchNodeTester::Deps deps;
        deps.corePath = dir + QStringLiteral("/xray/xray");
        deps.configDir = dir + QStringLiteral("/private");
        BatchNodeTester::Timings t;
        t.warmUp = 60s;
        return std::make_unique<BatchNodeTester>(deps, t);
    };
}

bool coreRunning(const BatchTestGlobalState& batch) {
    return batch.currentRun() && batch.currentRun()->tester().corePid() != 0;
}

QString problemOf(const std::variant<int, QString>& outcome) {
    return std::holds_alternative<QString>(outcome) ? std::get<QString>(outcome) : QString();
}

} // namespace

class TestLeavingMidFlow : public QObject {
    Q_OBJECT

    // One run of the row; leaveAt 0 lets it finish. Answers the flow's steps, or what went wrong.
    std::variant<int, QString> run(Flow flow, int leaveAt) {
        FlowSteps steps;
        Rig rig(steps);
        steps.watch(rig.service);
        const bool subscription = flow == Flow::SaveSubscription || flow == Flow::UpdateSubscription;
        if (subscription && !rig.storeUserSubscription())
            return QStringLiteral("the subscription could not be stored");
        if (flow == Flow::UpdateSubscription)
            rig.service.setRoute(
                QStringLiteral("/old.txt"),
                FakeResponse::text(200, rig.acceptingLinks(3, QStringLiteral("new")).join(u'\n').toUtf8()));
        const QStringList subscriptionsBefore = rig.subscriptionState();
        // What the page or dialog does while it opens is not the flow's.
        const auto quiet = [&] { return rig.noRequestOpen(); };
        if (!open(rig, flow) || !steps.settle(quiet))
            return QStringLiteral("the page or dialog did not open");
        steps.begin();
        steps.holdAt(leaveAt);
        steps.connectsAreSteps = flow == Flow::LatencyTest;
        act(rig, flow);
        if (leaveAt == 0) {
            if (!steps.settle([&] { return quiet() && isFinished(rig, flow); }))
                return QStringLiteral("the flow did not finish");
            const QString stored = checkStored(rig, flow, subscriptionsBefore);
            if (stored.isEmpty() && rig.customsStored() == rig.customsBefore && !subscription)
                return QStringLiteral("the flow changed nothing");
            return stored.isEmpty() ? std::variant<int, QString>(steps.count()) : stored;
        }
        if (!QTest::qWaitFor([&] { return steps.isHolding(); }, 20000))
            return QStringLiteral("the flow never reached its wait");
        const int toastsBefore = int(rig.dialogs.requestsOf(QStringLiteral("toast")).size());
        leave(rig, flow);
        if (!QTest::qWaitFor([&] { return isGone(rig, flow); }, 5000))
            return QStringLiteral("the page or dialog did not go");
        steps.release();
        if (!steps.settle(quiet))
            return QStringLiteral("the flow did not settle after it was left");
        // Nothing of the page: no toast, no result.
        if (int(rig.dialogs.requestsOf(QStringLiteral("toast")).size()) != toastsBefore)
            return QStringLiteral("a toast was shown for the page that was left: ") +
                   rig.dialogs.requestsOf(QStringLiteral("toast")).last().message;
        if (rig.result) {
            const QVariant closed = await(std::move(*rig.result));
            if (closed.isValid())
                return QStringLiteral("the page that was left answered a result");
        }
        const QString stored = checkStored(rig, flow, subscriptionsBefore);
        return stored.isEmpty() ? std::variant<int, QString>(steps.count()) : stored;
    }

private Q_SLOTS:
    // The real-connection test runs on in the background by design once its dialog has gone; the
    // window may go at each of its waits without anything reaching the page, the dialog or a toast.
    void leavingTheRealConnectionTest_data() {
        QTest::addColumn<int>("at");
        QTest::newRow("while the test method is asked") << int(RealTestLeave::WhileAsked);
        QTest::newRow("while the test runs") << int(RealTestLeave::WhileRunning);
        QTest::newRow("while the stop waits for the run") << int(RealTestLeave::WhileStopping);
    }
    void leavingTheRealConnectionTest() {
        QFETCH(int, at);
        FlowSteps steps;
        Rig rig(steps);
        // Configurations the tester accepts, so that its core starts.
        for (Json& r : rig.customsBefore) {
            r["protocol"] = "trojan";
            r["v2rayConfig"] = Json{{"outbounds", Json::array({{{"tag", "proxy"}, {"protocol", "trojan"}}})}};
        }
        rig.seed(Json::array(), rig.customsBefore, Json::array());
        ServersPageOptions options = rig.options();
        options.realTestTesters = heldTesters(rig.dir.filePath(QStringLiteral("core")));
        QVERIFY(options.realTestTesters);
        QVERIFY(rig.open(std::move(options)));
        QVERIFY(steps.settle([&] { return rig.noRequestOpen(); }));
        steps.begin();
        steps.holdAt(RealTestLeave(at) == RealTestLeave::WhileAsked ? 1 : 0);
        rig.dialogs.answerConfirm(ConfirmChoice::RealConnection);
        rig.click(rig.page, "testAction");
        if (RealTestLeave(at) == RealTestLeave::WhileAsked) {
            QTRY_VERIFY(steps.isHolding());
        } else {
            QTRY_VERIFY_WITH_TIMEOUT(coreRunning(rig.batch), 20000);
        }
        if (RealTestLeave(at) == RealTestLeave::WhileStopping) {
            auto* dialog = rig.window->window.findChild<RealConnectionTestDialog*>();
            QVERIFY(dialog);
            rig.click(dialog, "stopButton");
            QCOMPARE(dialog->state().phase(), RealConnectionTestDialogState::Phase::Stopping);
            QVERIFY(rig.batch.running());
        }
        const int toasts = int(rig.dialogs.requestsOf(QStringLiteral("toast")).size());
        rig.closePage();
        steps.release();
        if (RealTestLeave(at) == RealTestLeave::WhileRunning) {
            QVERIFY(rig.batch.running()); // the test goes on without its dialog
            QVERIFY(rig.batch.currentRun());
            await(rig.batch.currentRun()->stopTest());
        }
        QTRY_VERIFY_WITH_TIMEOUT(!rig.batch.running(), 40000);
        QVERIFY(steps.settle());
        QCOMPARE(int(rig.dialogs.requestsOf(QStringLiteral("toast")).size()), toasts);
        if (RealTestLeave(at) == RealTestLeave::WhileAsked)
            QCOMPARE(countOf(rig.log.entries(), QStringLiteral("开始真连接测试")), 0);
        QVERIFY(withoutPings(rig.customsStored()) == withoutPings(rig.customsBefore));
    }

    void initTestCase() {
        // Loaded once per run of the program, before any of these flows would wait for it.
        QVERIFY(!await(ConfigTemplate::load({})).empty());
    }

    void leavingAtEachWait_data() {
        QTest::addColumn<int>("flow");
        QTest::newRow("add page: import pasted links") << int(Flow::ImportLinks);
        QTest::newRow("add page: import a link in edit mode") << int(Flow::ImportEdit);
        QTest::newRow("add page: save the form") << int(Flow::SaveForm);
        QTest::newRow("add page: save the form in edit mode") << int(Flow::SaveEdit);
        QTest::newRow("servers tab: delete a node") << int(Flow::DeleteNode);
        QTest::newRow("servers tab: delete all nodes") << int(Flow::DeleteAllOfAKind);
        QTest::newRow("servers tab: latency test") << int(Flow::LatencyTest);
        QTest::newRow("subscription dialog: save a new URL") << int(Flow::SaveSubscription);
        QTest::newRow("subscription dialog: update now") << int(Flow::UpdateSubscription);
    }
    void leavingAtEachWait() {
        QFETCH(int, flow);
        const auto finished = run(Flow(flow), 0);
        QVERIFY2(std::holds_alternative<int>(finished), qPrintable(problemOf(finished)));
        const int total = std::get<int>(finished);
        QVERIFY2(total >= 1, "the flow never waited");
        for (int k = 1; k <= total; ++k) {
            const auto left = run(Flow(flow), k);
            QVERIFY2(std::holds_alternative<int>(left),
                     qPrintable(
                         QStringLiteral("left at wait %1 of %2: %3").arg(k).arg(total).arg(problemOf(left))));
        }
    }
};

QTEST_MAIN(TestLeavingMidFlow)
#include "tst_leaving_mid_flow.moc"
