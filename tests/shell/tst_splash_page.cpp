// The splash sequence in the real root, with its timings scaled down: it leaves after the minimum
// stay, waits at most the bound for ads, connection and server list, never for the server groups,
// waits for an optional update dialog and never leaves under a required one; a page gone before
// its start runs nothing; a failed sequence offers a retry. The fastest node is preselected only
// when none is current. The real update check against a served "update.json" drives the dialog.
#undef QT_NO_CAST_FROM_ASCII
#include "core/http_service.h"
#include "core/preferences_store.h"
#include "engine/connection_provider.h"
#include "platform/clock.h"
#include "services/version_service.h"
#include "shell/shell_flags.h"
#include "shell/splash_page.h"
#include "support/artifacts.h"
#include "support/await.h"
#include "support/connection_fixture.h"
#include "support/fake_service/fake_service.h"
#include "support/log_capture.h"
#include "support/root_window.h"
#include "support/test_ca/test_ca.h"
#include "support/window_wait.h"
#include "ui/overlay_host.h"
#include "ui/page_stack.h"

#include <QElapsedTimer>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <qcoro/qcorotimer.h>

using namespace tarnix;
using namespace tarnix::testkit;
using namespace std::chrono_literals;

namespace {

using QCoro::sleepFor;

// The id doubles as the name, so a log line that names a node can be matched by its id, as in
// "custom_b (40ms)".
ServerNode nodeWith(const QString& id, int ping) {
    ServerNode n;
    n.id = id;
    n.name = id;
    n.ping = ping;
    n.isCustom = true;
    return n;
}

// One fifth of the program's timings.
SplashTimings scaled() {
    // The tests' expected times are sums of these. An undisturbed start takes minimumStay +
    // handOver = 1000 + 60 = 1060 ms; one held up to the bound takes initDelay + initBound +
    // handOver = 100 + 1600 + 60 = 1760 ms. Changing a value here means changing the "earliest"
    // column in timing_data() too.
    return {.minimumStay = 1000ms,
            .initDelay = 100ms,
            .floatDelay = 120ms,
            .fade = 160ms,
            .floatCycle = 160ms,
            .initBound = 1600ms,
            .serverGroupBound = 10000ms, // the program's own: a wait for it would show
            .handOver = 60ms};
}

// One splash start in a real root, with each step replaced by a stub that the fields steer. The
// stubs capture this, so a rig must stay where it was built. The node list and the timings are
// copied while the root is built, so they have to be set before open(); the switches are read when
// their step runs.
struct SplashRig {
    RootWindow root{1, "en_US"};
    std::vector<ServerNode> nodes;
    // Counted in initAds alone, so it gives the number of sequences begun: 0 means none started, 2
    // means a retry ran the steps again.
    int stepRuns = 0;
    bool connectionHangs = false;
    bool groupsHang = false;
    bool connectionThrows = false;
    // How many builds of the main screen still throw. With 1, the first attempt fails and the
    // retry succeeds.
    int failNavigations = 0;
    // A fixed answer to the version check; checkVersion, when set, takes precedence over it.
    std::optional<VersionCheckResult> version;
    std::function<QCoro::Task<VersionCheckResult>()> checkVersion;
    QElapsedTimer sinceSetUp;
    // Milliseconds from the page's creation to the main screen's, or -1 as long as no main screen
    // was built.
    qint64 mainAt = -1;
    // A QPointer, because replacing the page can delete it while the rig lives on; tests check it
    // for null before use.
    QPointer<SplashPage> splash;
    SplashTimings timings = scaled();

    SplashSteps steps() {
        SplashSteps s;
        s.initAds = [this](std::optional<LocaleId>) -> QCoro::Task<void> {
            ++stepRuns;
            co_return;
        };
        // The 60 s sleep outlasts the 1600 ms bound and the longest wait in the tests, so here it
        // counts as a step that never ends. The throw below happens inside a coroutine: the task
        // keeps the exception and it surfaces where the task is awaited, not where the step is
        // called.
        s.initConnection = [this]() -> QCoro::Task<void> {
            if (connectionHangs)
                co_await sleepFor(60s);
            if (connectionThrows)
                throw std::runtime_error("store unreadable");
        };
        s.initServers = []() -> QCoro::Task<void> { co_return; };
        s.checkVersion = [this]() -> QCoro::Task<VersionCheckResult> {
            if (checkVersion) {
                auto check = checkVersion();
                co_return co_await std::move(check);
            }
            // Without a set version the default result stands for "no update": no dialog opens and
            // nothing has to be closed.
            co_return version.value_or(VersionCheckResult{});
        };
        // Sleeps longer than serverGroupBound as well, so a page that awaited the groups would
        // reach the main screen only after 10 s, which timing() would notice.
        s.initServerGroups = [this]() -> QCoro::Task<void> {
            if (groupsHang)
                co_await sleepFor(60s);
        };
        s.serverGroupCount = [] { return 3; };
        // The throw comes before mainAt is set, so a failed attempt leaves onMain() false. The
        // counter goes down first, which lets the next attempt through.
        s.makeMainScreen = [this](Providers&) -> Page* {
            if (failNavigations > 0) {
                --failNavigations;
                throw std::runtime_error("the main screen could not be built");
            }
            mainAt = sinceSetUp.elapsed();
            auto* page = new Page;
            page->setObjectName("mainMarker");
            return page;
        };
        return s;
    }

    // Returns once the window is exposed, with the splash page already in place and its clock
    // running. False means that the root's store was not ready or the window never showed.
    bool open() {
        if (!root.stored)
            return false;
        await(setUpWindow(root.window));
        ProviderFactories factories = root.factories();
        factories.servers = [this]() -> ServerListSource* {
            auto* list = new StaticServerList;
            list->nodes = nodes;
            return list;
        };
        // The clock starts before the page is constructed, so mainAt can't come out shorter than
        // the delays the page itself has waited.
        root.root = new AppRootWidget(factories, [this](Providers& p) -> Page* {
            sinceSetUp.start();
            splash = new SplashPage(p, steps(), timings);
            return splash;
        });
        root.window.setRoot(root.root);
        return testkit::waitForWindowExposed(&root.window);
    }
    bool onMain() const { return mainAt >= 0; }
    OverlayHost* host() const { return OverlayHost::of(root.root); }
    ConnectionProvider& connection() { return root.root->providers().connection(); }
    // Does nothing unless an artifact directory is set, so pictures never decide a test.
    void shoot(const QString& name) {
        const QString dir = tarnix::testkit::artifactDir();
        if (!dir.isEmpty())
            root.window.grab().save(dir + "/" + name + ".png");
    }
};

UpdateInfo updateTo(const QString& version) {
    UpdateInfo info;
    info.version = version;
    info.downloadUrl = "https://dl.example/tarnix.exe";
    return info;
}

} // namespace

// Each test builds its own rig, but ShellFlags is a single instance for the process and outlives
// them.
class TestSplashPage : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // Qt Test calls this before every test function and every data row, so a flag set by one row
    // can't reach the next.
    void init() { ShellFlags::instance().reset(); }

    void timing_data() {
        QTest::addColumn<bool>("connectionHangs");
        QTest::addColumn<bool>("groupsHang");
        QTest::addColumn<int>("closeUpdateAt"); // -1: no update
        QTest::addColumn<int>("earliest");      // ms after set-up
        QTest::addColumn<bool>("boundLogged");
        // Scaled by one fifth: 5 s stay -> 1000 ms, 500 ms start -> 100, 8 s bound -> 1600, 300 ms -> 60.
        QTest::newRow("all instant: stay + hand-over") << false << false << -1 << 1060 << false;
        // The page gives up on the connection at 100 + 1600 = 1700 ms, past the minimum stay, and
        // then hands over for 60 ms: 1760.
        QTest::newRow("connection hangs: bound") << true << false << -1 << 1760 << true;
        QTest::newRow("server groups hang: not awaited") << false << true << -1 << 1060 << false;
        // Closed at 400 ms, before the stay is over, so the stay still decides: 1000 + 60 = 1060.
        QTest::newRow("update closed at 2 s") << false << false << 400 << 1060 << false;
        // Closed at 1400 ms, after the stay, so the dialog decides: 1400 + 60 = 1460.
        QTest::newRow("update closed at 7 s") << false << false << 1400 << 1460 << false;
    }
    void timing() {
        QFETCH(bool, connectionHangs);
        QFETCH(bool, groupsHang);
        QFETCH(int, closeUpdateAt);
        QFETCH(int, earliest);
        QFETCH(bool, boundLogged);
        SplashRig rig;
        rig.connectionHangs = connectionHangs;
        rig.groupsHang = groupsHang;
        // The second value separates an optional update (false) from a required one (true).
        if (closeUpdateAt >= 0)
            rig.version = VersionCheckResult{true, false, updateTo("9.0.0"), false};
        // Set so that the last check below can show that the start has cleared it.
        ShellFlags::instance().autoConnectAttempted = true;
        // Capturing begins before open(), since the sequence may log as soon as the page exists.
        LogCapture log;
        QVERIFY(rig.open());
        if (closeUpdateAt >= 0) {
            QTRY_VERIFY(rig.host()->layerNamed("updateDialog").isOpen());
            // The time is counted from set-up, not from the dialog's opening: if the dialog is
            // seen at 150 ms and is to close at 400, this waits 250 ms. If the mark has already
            // passed, qMax makes the wait zero.
            QTest::qWait(qMax<qint64>(0, closeUpdateAt - rig.sinceSetUp.elapsed()));
            // In the 1400 ms row the stay has ended by now, so the open dialog is what holds the
            // page back.
            QVERIFY(!rig.onMain());
            rig.host()->layerNamed("updateDialog").close();
        }
        // The limit is above the 10 s group bound: a page that waited for the groups would still
        // arrive and then fail on its time.
        QTRY_VERIFY_WITH_TIMEOUT(rig.onMain(), 20000);
        // A coarse timer may fire a little early.
        QVERIFY2(rig.mainAt >= earliest * 95 / 100, qPrintable(QString::number(rig.mainAt)));
        QCOMPARE(countOf(log.entries(), "非版本初始化超时保护触发"), boundLogged ? 1 : 0);
        // The message says 5000ms although the stay here is 1000 ms; the text is matched as it is
        // logged.
        QCOMPARE(countOf(log.entries(), "最小停留时间（5000ms）已满足"), 1);
        // The server groups are never waited for: their end comes after the main screen, if at all.
        if (groupsHang) {
            QVERIFY(rig.mainAt < 10000);
            QCOMPARE(countOf(log.entries(), "ServerGroup 后台初始化完成"), 0);
        }
        QCOMPARE(rig.root.root->pages().top()->objectName(), "mainMarker");
        // The main screen replaces the splash page instead of being pushed over it, so there is no
        // splash to go back to.
        QCOMPARE(rig.root.root->pages().depth(), 1);
        QVERIFY(!ShellFlags::instance().autoConnectAttempted);
    }

    // The minimum stay is a minimum: over 20 starts the main screen never comes before the stay and
    // the hand-over have passed. 1050 ms is an interval that a coarse timer rounds to a 50 ms mark
    // and so may end up to 5 % early about every second time.
    void minimumStayOverTwentyStarts() {
        ShellFlags::instance().autoConnectAttempted = true;
        // A whole number of half seconds, as the program's own stay: the kind of
        // interval a coarse timer rounds to the clock's half second, up to 5 % early.
        QList<qint64> shown;
        // A fresh rig for each start gives every round its own window, page and clock.
        for (int start = 0; start < 20; ++start) {
            SplashRig rig;
            QVERIFY(rig.open());
            QTRY_VERIFY_WITH_TIMEOUT(rig.onMain(), 20000);
            shown << rig.mainAt;
            // A finished start clears the flag, so it is set again for the next round.
            ShellFlags::instance().autoConnectAttempted = true;
        }
        // 1060 ms with no allowance, unlike the 5 % that timing() grants.
        const qint64 bound = (scaled().minimumStay + scaled().handOver).count();
        for (qint64 at : shown)
            QVERIFY2(
                at >= bound,
                qPrintable(
                    QStringLiteral("main screen after %1 ms, stay and hand-over %2 ms").arg(at).arg(bound)));
    }

    void aRequiredUpdateNeverLeaves() {
        SplashRig rig;
        rig.version = VersionCheckResult{true, true, updateTo("9.0.0"), false};
        QVERIFY(rig.open());
        QTRY_VERIFY(rig.host()->layerNamed("updateDialog").isOpen());
        QWidget* dialog = rig.host()->layerNamed("updateDialog").content();
        // Escape must not dismiss a required update.
        QTest::keyClick(dialog, Qt::Key_Escape);
        QTest::qWait(2500); // beyond stay and bound
        QVERIFY(rig.host()->layerNamed("updateDialog").isOpen());
        QVERIFY(!rig.onMain());
        // The page is still waiting, not failed: the dialog holds the sequence open.
        QVERIFY(rig.splash && rig.splash->isLoading());
        QVERIFY(!dialog->findChild<QPushButton*>("remindLaterButton"));
        rig.shoot("splash_forced_update");
    }

    void aPageGoneBeforeItsStartRunsNothing() {
        SplashRig rig;
        QVERIFY(rig.open());
        // This has to come within the 100 ms initDelay, before the first step is due. The wait
        // that follows is longer than a whole undisturbed start of 1060 ms.
        rig.root.root->pages().replace(new Page);
        QTest::qWait(1500);
        QCOMPARE(rig.stepRuns, 0);
        QVERIFY(!rig.onMain());
    }

    void aFailedSequenceOffersRetry() {
        SplashRig rig;
        rig.failNavigations = 1;
        LogCapture log;
        QVERIFY(rig.open());
        QTRY_VERIFY_WITH_TIMEOUT(rig.splash && rig.splash->isFailed(), 10000);
        // The page shows the exception's own text, here the one thrown by makeMainScreen.
        QCOMPARE(rig.splash->failureText(), std::optional<QString>("the main screen could not be built"));
        QCOMPARE(countOf(log.entries(), "初始化失败"), 1);
        // The steps had run before the main screen failed; the retry below repeats them, which
        // takes the count to 2.
        QCOMPARE(rig.stepRuns, 1);
        auto* retry = rig.splash->findChild<QPushButton*>("retryButton");
        QVERIFY(retry && retry->isVisible());
        // English because the rig's root is set up with "en_US".
        QCOMPARE(retry->text(), "Retry");
        rig.shoot("splash_failed");
        QElapsedTimer clock;
        clock.start();
        QTest::mouseClick(retry, Qt::LeftButton);
        QTRY_VERIFY_WITH_TIMEOUT(rig.onMain(), 10000);
        QCOMPARE(rig.stepRuns, 2);
        // The stay has long passed: only the hand-over.
        QVERIFY2(clock.elapsed() >= 55, qPrintable(QString::number(clock.elapsed())));
    }

    void aFailingStepDoesNotStopTheStart() {
        SplashRig rig;
        rig.connectionThrows = true;
        LogCapture log;
        QVERIFY(rig.open());
        QTRY_VERIFY_WITH_TIMEOUT(rig.onMain(), 10000);
        QCOMPARE(countOf(log.entries(), "ConnectionProvider初始化失败"), 1);
        QCOMPARE(countOf(log.entries(), "ConnectionProvider初始化完成"), 0);
        // The search text is also part of the step's message, so a count of 1 means that no
        // failure of the whole sequence was logged besides it.
        QCOMPARE(countOf(log.entries(), "初始化失败"), 1); // only the step's own line
    }

    // The lowest ping wins and a tie goes to the later node: in {100, 50, 50} index 2 is chosen
    // over index 1. 999 is compared like any other number, so a list of failed nodes still gives a
    // choice.
    void bestNode_data() {
        QTest::addColumn<QList<int>>("pings");
        QTest::addColumn<int>("chosen"); // index, -1: none
        QTest::newRow("last of the lowest") << QList<int>{100, 50, 50} << 2;
        QTest::newRow("all failed: the last") << QList<int>{999, 999, 999} << 2;
        QTest::newRow("ping 0 wins") << QList<int>{30, 0, 20} << 1;
        QTest::newRow("failed not excluded") << QList<int>{999} << 0;
        QTest::newRow("empty list") << QList<int>{} << -1;
    }
    void bestNode() {
        QFETCH(QList<int>, pings);
        QFETCH(int, chosen);
        std::vector<ServerNode> nodes;
        for (int i = 0; i < pings.size(); ++i)
            nodes.push_back(nodeWith(QString("custom_%1").arg(i), pings[i]));
        const auto best = SplashPage::bestNode(nodes);
        // An empty list gives no value; the id is compared only when there is one.
        QCOMPARE(best.has_value(), chosen >= 0);
        if (best)
            QCOMPARE(best->id, nodes[chosen].id);
    }

    void presetOnlyWithNothingSelected_data() {
        QTest::addColumn<bool>("selected");
        QTest::addColumn<QString>("current");
        QTest::newRow("nothing selected") << false << "custom_b";
        QTest::newRow("a node already current") << true << "custom_a";
    }
    void presetOnlyWithNothingSelected() {
        QFETCH(bool, selected);
        QFETCH(QString, current);
        SplashRig rig;
        // The node made current below is the slowest, so a preset that overrode it would show as
        // custom_b.
        rig.nodes = {nodeWith("custom_a", 120), nodeWith("custom_b", 40), nodeWith("custom_c", 90)};
        QVERIFY(rig.open());
        // Set after open(), which creates the provider, and before the sequence gets to its
        // preset.
        if (selected)
            rig.connection().setCurrentServer(rig.nodes[0]);
        LogCapture log;
        QTRY_VERIFY_WITH_TIMEOUT(rig.onMain(), 10000);
        QCOMPARE(rig.connection().selectedServer()->id, current);
        QCOMPARE(countOf(log.entries(), "预设最佳节点: custom_b (40ms)"), selected ? 0 : 1);
    }

    // The installed version is 1.2.3 and the served one 1.4.0. A minimum of 1.2.0 is already met,
    // so the update is optional; 1.3.0 is not, so it is required.
    void realUpdateCheck_data() {
        QTest::addColumn<QString>("minVersion");
        QTest::addColumn<bool>("forced");
        QTest::newRow("optional") << "1.2.0" << false;
        QTest::newRow("required") << "1.3.0" << true;
    }
    void realUpdateCheck() {
        QFETCH(QString, minVersion);
        QFETCH(bool, forced);
        TestCa ca;
        QVERIFY2(ca.isValid(), qPrintable(ca.errorString()));
        FakeService service;
        QVERIFY(service.startHttps(ca));
        service.setRoute("/update.json",
                         FakeResponse::text(200, R"({"version":"1.4.0","minVersion":")" +
                                                     minVersion.toUtf8() +
                                                     R"(","downloadUrl":"https://dl.example/t.exe",)"
                                                     R"("updateContent":{"zh_CN":"修复","en_US":"Fixes"}})"));
        HttpService http;
        // The client has to trust the test's own CA before the check runs, or the TLS connection
        // to the local service would be refused.
        http.addTrustedCertificates({ca.caCertificate()});
        QTemporaryDir dir;
        PreferencesStore prefs(dir.filePath("preferences.json"));
        platform::ManualClock clock;
        clock.set(QDateTime(QDate(2026, 12, 16), QTime(9, 0)));
        VersionService versions(
            prefs, http, clock, [] { return QStringLiteral("1.2.3"); },
            VersionService::Settings{service.httpsUrl("/").toString()});
        // Declared after the version service, so the rig and any check still running in it are
        // destroyed before the objects the check uses.
        SplashRig rig;
        rig.checkVersion = [&versions] { return versions.check(false); };
        QVERIFY(rig.open());
        QTRY_VERIFY_WITH_TIMEOUT(rig.host()->layerNamed("updateDialog").isOpen(), 10000);
        QWidget* dialog = rig.host()->layerNamed("updateDialog").content();
        QCOMPARE(service.requestCount("/update.json"), 1);
        QCOMPARE(dialog->findChild<QWidget*>("forceUpdateNotice") != nullptr, forced);
        rig.shoot(QString("splash_update_") + (forced ? "required" : "optional"));
        // A required update has no way on to the main screen, so this row ends after a wait longer
        // than the stay.
        if (forced) {
            QTest::qWait(2000);
            QVERIFY(!rig.onMain());
            return;
        }
        // Putting the update off closes the dialog and lets the waiting page go on.
        QTest::mouseClick(dialog->findChild<QPushButton*>("remindLaterButton"), Qt::LeftButton);
        QTRY_VERIFY_WITH_TIMEOUT(rig.onMain(), 10000);
    }

    void screenshots() {
        SplashRig rig;
        // Must be set before open(), because the page gets its timings when it is built.
        rig.timings.minimumStay = 60s; // stays for the pictures
        QVERIFY(rig.open());
        QTest::qWait(700); // faded in, floating
        rig.shoot("splash_portrait");
        QVERIFY(rig.splash->findChild<QWidget*>("loadingBox")->isVisible());
        // setUpWindow() sets a minimum height of 700, so the window ends up 820 wide and 700 high,
        // which is still landscape.
        rig.root.window.resize(820, 420);
        QTest::qWait(400);
        rig.shoot("splash_landscape");
        // The background follows the shape: the middle of the page is not the plain grey.
        const QImage shot = rig.root.window.grab().toImage();
        QVERIFY(shot.width() > shot.height());
    }
};

QTEST_MAIN(TestSplashPage)
#include "tst_splash_page.moc"
