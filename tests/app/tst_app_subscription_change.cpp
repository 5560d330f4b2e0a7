// The program changes a working subscription URL to one whose server is slow, and is killed
// (SIGKILL) or ends normally (SIGTERM, the clean exit) while it waits: the next start shows the old
// subscription and its nodes. The program runs as a child of this test with the wiring of main()
// (start-up, the standard root, the clean exit) on a private HOME; the dialog is driven by clicks.
#include "app/app_root_widget.h"
#include "app/exit_cleanup.h"
#include "app/startup.h"
#include "app/tab_pages.h"
#include "app/termination_signals.h"
#include "core/http_service.h"
#include "core/preferences_store.h"
#include "core/proxy_crash_recovery.h"
#include "engine/proxy_service.h"
#include "engine/v2ray_service.h"
#include "latency/cloudflare_test_service.h"
#include "nodes/custom_server_store.h"
#include "pages/subscription_dialog.h"
#include "platform/clock.h"
#include "shell/main_window.h"
#include "sources/server_group_service.h"
#include "sources/subscription_manager.h"
#include "support/await.h"
#include "support/fake_service/fake_service.h"
#include "support/loopback_targets/loopback_targets.h"
#include "support/program_data.h"
#include "support/program_process.h"

#include <QAbstractButton>
#include <QApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPointer>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <csignal>
#include <qcoro/qcorotimer.h>

using namespace tarnix;
using namespace tarnix::testkit;
using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;

namespace {

// Set to a non-empty value, this turns the executable into the child program, because main() looks
// at it first. In drive(), "show" reports and anything else takes the save path.
const char* kModeEnv = "TARNIX_SUBSCRIPTION_CHILD_MODE"; // "change" or "show"
const char* kMarkerEnv = "TARNIX_SUBSCRIPTION_CHILD_MARKER";
const char* kUrlEnv = "TARNIX_SUBSCRIPTION_CHILD_URL";

const QString kUuid = QStringLiteral("a3482e88-686a-4a58-8126-99c9df64b7bf");

QString vless(const QString& target, const QString& name) {
    return QStringLiteral("vless://") + kUuid + QLatin1Char('@') + target +
           QStringLiteral("?type=tcp&security=tls&sni=s.example#") + name;
}

// Writes beside the marker and renames at the end, since the reader polls for existence alone and
// must not find a half-written file. QFile::rename does not overwrite, so the marker path must be
// unused.
bool writeMarker(const QString& path, const QByteArray& text) {
    QFile file(path + QStringLiteral(".part"));
    if (!file.open(QIODevice::WriteOnly) || file.write(text) != text.size())
        return false;
    // Flushes the buffered bytes before the file gets its final name.
    file.close();
    return QFile::rename(path + QStringLiteral(".part"), path);
}

// A null root gives null, so a caller can go on polling through a QPointer whose dialog has gone.
template <typename W> W* findIn(QWidget* root, const char* name) {
    return root ? root->findChild<W*>(QString::fromLatin1(name)) : nullptr;
}

// Waits (bounded) until the test holds: a coroutine, the program's event loop keeps running.
QCoro::Task<bool> until(std::function<bool()> test, std::chrono::milliseconds limit) {
    QElapsedTimer clock;
    clock.start();
    // The test runs before the clock is read: a condition that already holds costs no wait, and
    // one that comes true during the last sleep still counts. The limit can be overrun by about
    // one 50 ms pause.
    while (!test()) {
        if (clock.elapsed() > limit.count())
            co_return false;
        co_await QCoro::sleepFor(50ms);
    }
    co_return true;
}

// In the program: opens the subscription dialog over the root as the servers page does, then
// either saves the URL typed into it ("change") or reports what it shows ("show").
QCoro::Task<void> drive(QPointer<AppRootWidget>* root, QString mode, QString marker, QString url) {
    // The root is null until the start-up's factory in runChild() has made it. The strings are
    // taken by value because this coroutine outlives the call that started it.
    if (!co_await until([root] { return !root->isNull(); }, 60s)) {
        qWarning("child: no root");
        // The failed wait has slept in the event loop, so the loop is running and exit() takes
        // effect.
        QCoreApplication::exit(3);
        co_return;
    }
    AppRootWidget* r = *root;
    auto* dialog = new SubscriptionDialog(&r->providers().servers());
    QPointer<SubscriptionDialog> open(dialog);
    // Not awaited yet: the code below has to work on the dialog while it is open.
    auto result = SubscriptionDialog::show(r, dialog);
    QPlainTextEdit* input = nullptr;
    const bool loaded = co_await until(
        [&] {
            // An empty input counts as not loaded, so a start that lost its subscription ends with
            // code 4 after 20 s and leaves no marker. If the dialog goes away, input is null and
            // open is not dereferenced.
            input = findIn<QPlainTextEdit>(open, "urlInput");
            return input && !input->toPlainText().isEmpty() && open->state().isIdle();
        },
        20s);
    if (!loaded) {
        qWarning("child: the dialog did not load");
        QCoreApplication::exit(4);
        co_return;
    }
    if (mode == QLatin1String("show")) {
        QLabel* count = findIn<QLabel>(open, "nodeCount");
        const QByteArray shown = input->toPlainText().toUtf8() + '\n' +
                                 (count ? count->text().toUtf8() : QByteArray("<none>")) + '\n';
        writeMarker(marker, shown);
        QCoreApplication::exit(0);
        co_return;
    }
    input->setFocus();
    // With the old URL selected, the first typed key replaces it; without this the new URL would
    // be added to the old text.
    input->selectAll();
    QTest::keyClicks(input, url);
    QTest::mouseClick(findIn<QAbstractButton>(open, "saveButton"), Qt::LeftButton);
    // Says only that the click was delivered. That the download has begun is something the test
    // learns from its own server.
    writeMarker(marker, "saving\n");
    // The coroutine stays parked here while the save waits for the slow server; the stop comes
    // from outside.
    const QVariant closed = co_await result;
    qWarning("child: the dialog closed while the test waited for it to be stopped");
}

// The program: what main() sets up, the standard root and the clean exit, then the dialog.
int runChild(const QString& mode, const QString& marker, const QString& url) {
    installProxyCrashRecovery();
    CustomServerStore::setDefaultLatencyTester(&CloudflareNodeLatencyTester::instance());
    V2RayService::instance().setServerGroupSource(&ServerGroupService::instance());
    installTabPages();
    MainWindow window;
    // Empty until start-up makes the root, and empty again once the root is deleted. Exit steps
    // therefore ask for the connection through a function and can get null.
    QPointer<AppRootWidget> root;
    ExitCleanup cleanup;
    cleanup.addStandardSteps(ExitParticipants::over(
        [&root]() -> ConnectionProvider* { return root ? &root->providers().connection() : nullptr; },
        [] { return &V2RayService::instance(); }, [] { return &ProxyService::instance(); }));
    TerminationSignals signals;
    // Without the handlers SIGTERM would end the process by its default action and skip the
    // clean-up, so the child gives up at once.
    if (!signals.isInstalled())
        return 2;
    cleanup.endOn(window, signals);
    // Neither this task nor the driving one is awaited: both go on inside exec(). They refer to
    // window and root, which stay alive until this function returns.
    auto startup = runStartup(window, [&root]() -> QWidget* {
        root = new AppRootWidget;
        return root;
    });
    auto driving = drive(&root, mode, marker, url);
    // Bounded: the test stops the program long before.
    QTimer::singleShot(120000, qApp, [] { QCoreApplication::exit(7); });
    // The exit code tells how the child ended: 0 for a clean exit or a finished "show", 3 for no
    // root, 4 for a dialog that did not load, 7 for the time limit. Code 2 is returned before the
    // loop starts.
    return QApplication::exec();
}

struct Child {
    QProcess process;
    // A failed check returns from the test function early; this keeps such a return from leaving a
    // program running.
    ~Child() {
        if (process.state() != QProcess::NotRunning) {
            process.kill();
            process.waitForFinished(5000);
        }
    }
    // Starts this same executable without arguments; the environment alone selects the child role.
    // True means the process has started, not that its window or dialog is up.
    bool start(const QString& home, const QString& mode, const QString& marker, const QString& url = {}) {
        QProcessEnvironment env = programEnvironment(home, QStringLiteral("en_US.UTF-8"));
        env.insert(QString::fromLatin1(kModeEnv), mode);
        env.insert(QString::fromLatin1(kMarkerEnv), marker);
        env.insert(QString::fromLatin1(kUrlEnv), url);
        process.setProcessEnvironment(env);
        // Lets the child's warnings appear in the test's own error output.
        process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        process.setStandardOutputFile(QProcess::nullDevice());
        process.start(QCoreApplication::applicationFilePath(), {});
        return process.waitForStarted(10000);
    }
    bool waitForMarker(const QString& marker, int limitMs) {
        QElapsedTimer clock;
        clock.start();
        // Ends early when the child dies, so a failure need not use up the whole limit. qWait
        // keeps this process's event loop running, through which QProcess notices the end.
        while (!QFile::exists(marker) && process.state() == QProcess::Running && clock.elapsed() < limitMs)
            QTest::qWait(100);
        // Looked at again after the loop, because a "show" child writes its marker and exits by
        // itself, possibly between two polls.
        return QFile::exists(marker);
    }
};

// A missing key gives null and unreadable text gives a discarded value instead of an exception.
// Neither is an array, so recordOf() then answers null and nodesOf() an empty array.
Json storedJson(const PreferencesStore& prefs, const char* key) {
    const auto text = prefs.getString(QString::fromLatin1(key));
    return text ? Json::parse(text->toStdString(), nullptr, false) : Json();
}

// The first match wins, and no match gives null. An entry without an id is passed over, but an id
// that is not a string makes value() throw.
Json recordOf(const Json& records, const std::string& id) {
    if (records.is_array())
        for (const Json& r : records)
            if (r.is_object() && r.value("id", std::string()) == id)
                return r;
    return Json();
}

// Keeps the stored order, so comparing two dumps also notices nodes that changed places.
Json nodesOf(const Json& pool, const std::string& id) {
    Json out = Json::array();
    if (pool.is_array())
        for (const Json& n : pool)
            if (n.is_object() && n.value("subscriptionId", std::string()) == id)
                out.push_back(n);
    return out;
}

} // namespace

class TestAppSubscriptionChange : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void oldSubscriptionSurvivesTheEndOfTheProgram_data() {
        QTest::addColumn<int>("signal");
        // SIGKILL cannot be caught, so no exit step runs; SIGTERM goes through ExitCleanup. Both
        // must leave the same stored data.
        QTest::newRow("killed") << int(SIGKILL);
        QTest::newRow("clean exit") << int(SIGTERM);
    }
    void oldSubscriptionSurvivesTheEndOfTheProgram() {
        QFETCH(int, signal);
        QTemporaryDir home;
        QVERIFY(home.isValid());
        const QString dataDir = home.filePath(QStringLiteral(".local/share/Tarnix"));
        const QString preferencesFile = dataDir + QStringLiteral("/preferences.json");
        QVERIFY(QDir().mkpath(dataDir));
        // The row's tag becomes a file-friendly prefix: "clean exit" gives "clean_exit-".
        KeepEvidence evidence{dataDir, QString::fromLatin1(QTest::currentDataTag()).replace(u' ', u'_') +
                                           QLatin1Char('-')};

        LoopbackTargets kit;
        QStringList good;
        for (int i = 0; i < 3; ++i)
            good << vless(kit.accepting()->target(), QStringLiteral("old") + QString::number(i));
        const QString fresh = vless(kit.accepting()->target(), QStringLiteral("new"));
        FakeService service;
        QVERIFY(service.startHttp());
        service.setRoute(QStringLiteral("/good.txt"), FakeResponse::text(200, good.join(u'\n').toUtf8()));
        // Far longer than the test waits: the program is stopped while it downloads.
        service.setRoute(QStringLiteral("/slow.txt"),
                         FakeResponse::delayed(100000, FakeResponse::text(200, fresh.toUtf8())));
        const QString goodUrl = service.httpUrl(QStringLiteral("/good.txt")).toString();
        const QString slowUrl = service.httpUrl(QStringLiteral("/slow.txt")).toString();

        // The working subscription, stored through the program's own manager as a save would.
        Json recordBefore;
        Json nodesBefore;
        std::string oldId;
        {
            // The block ends the test's own store and manager before the child opens the same
            // preferences file.
            PreferencesStore prefs(preferencesFile);
            HttpService http;
            NodeIdGenerator ids(platform::defaultClock());
            CustomServerStore customs(prefs, &CloudflareNodeLatencyTester::instance(),
                                      platform::defaultClock(), ids);
            SubscriptionManager manager(prefs, http, customs, platform::defaultClock(),
                                        SubscriptionSettings{});
            const SubscriptionChange added =
                await(manager.addSubscription(goodUrl, QStringLiteral("User"), true),
                      std::chrono::milliseconds(30000));
            QVERIFY2(added.success, qPrintable(added.error + QLatin1Char(' ') + added.message));
            QVERIFY(added.update && added.subscription);
            QCOMPARE(added.update->nodeCount, 3);
            oldId = added.subscription->id.toStdString();
            // Taken right after the save, as the reference for the comparison once the program has
            // been stopped.
            recordBefore = recordOf(storedJson(prefs, SubscriptionManager::kSubscriptionsKey), oldId);
            nodesBefore = nodesOf(storedJson(prefs, SubscriptionManager::kPoolKey), oldId);
        }
        // Guards the later comparison, where two empty lists would also be equal.
        QCOMPARE(int(nodesBefore.size()), 3);

        const QString marker = home.filePath(QStringLiteral("saving.marker"));
        {
            Child program;
            QVERIFY(program.start(home.path(), QStringLiteral("change"), marker, slowUrl));
            QVERIFY2(program.waitForMarker(marker, 90000), "the program did not save the new URL");
            // The request shows that the save has reached the download, so the signal lands in the
            // middle of the change and not before it.
            QTRY_VERIFY_WITH_TIMEOUT(service.requestCount(QStringLiteral("/slow.txt")) >= 1, 20000);
            QCOMPARE(program.process.state(), QProcess::Running);
            ::kill(pid_t(program.process.processId()), signal);
            QVERIFY(waitForState(program.process, QProcess::NotRunning, 15000));
            // Checked for SIGTERM alone: a process ended by SIGKILL cannot report a normal exit.
            if (signal == SIGTERM) {
                QCOMPARE(program.process.exitStatus(), QProcess::NormalExit);
                QCOMPARE(program.process.exitCode(), 0);
            }
        }

        {
            // A new store reads what the stopped program left on disk. The dumps are compared as
            // text, so a changed value, an added field or another field order fails too.
            PreferencesStore prefs(preferencesFile);
            QCOMPARE(recordOf(storedJson(prefs, SubscriptionManager::kSubscriptionsKey), oldId).dump(),
                     recordBefore.dump());
            QCOMPARE(nodesOf(storedJson(prefs, SubscriptionManager::kPoolKey), oldId).dump(),
                     nodesBefore.dump());
        }

        // The next start shows the old subscription and its three nodes.
        const QString shown = home.filePath(QStringLiteral("shown.marker"));
        Child next;
        QVERIFY(next.start(home.path(), QStringLiteral("show"), shown));
        QVERIFY2(next.waitForMarker(shown, 90000), "the next start showed no dialog");
        QVERIFY(waitForState(next.process, QProcess::NotRunning, 15000));
        QFile file(shown);
        QVERIFY(file.open(QIODevice::ReadOnly));
        // value() answers an empty string for a line that is not there, so short output fails the
        // comparison instead of reading out of range.
        const QStringList lines = QString::fromUtf8(file.readAll()).split(u'\n');
        QCOMPARE(lines.value(0), goodUrl);
        QCOMPARE(lines.value(1), QStringLiteral("3"));
    }
};

int main(int argc, char** argv) {
    // Decided before the test object exists, so a child does not run the tests and start children
    // of its own.
    const QString mode = qEnvironmentVariable(kModeEnv);
    if (!mode.isEmpty()) {
        QApplication app(argc, argv);
        QApplication::setApplicationName(QStringLiteral("Tarnix"));
        return runChild(mode, qEnvironmentVariable(kMarkerEnv), qEnvironmentVariable(kUrlEnv));
    }
    QApplication app(argc, argv);
    TestAppSubscriptionChange test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_app_subscription_change.moc"
