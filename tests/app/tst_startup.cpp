// Test tables are easier to read with plain string literals.
#undef QT_NO_CAST_FROM_ASCII
#include "app/startup.h"
#include "core/app_logger.h"
#include "core/app_version.h"
#include "core/proxy_crash_recovery.h"
#include "shell/main_window.h"
#include "support/await.h"
#include "support/log_capture.h"

#include <QApplication>
#include <QLabel>
#include <QPromise>
#include <QTemporaryFile>
#include <QTest>
#include <QTimer>
#include <cstdio>
#include <qcoro/qcorotimer.h>
#include <stdexcept>
#include <unistd.h>

using namespace tarnix;
using tarnix::testkit::await;

namespace {

QCoro::Task<void> sleepFor(int ms) {
    QTimer timer;
    timer.setSingleShot(true);
    timer.start(ms);
    co_await timer;
}

// Collects what is written to standard output while it lives.
class StdoutCapture {
public:
    StdoutCapture() {
        m_file.open();
        // Text still buffered from before the capture must reach the old output first, or it would
        // land in the temporary file.
        std::fflush(stdout);
        // The duplicate keeps the real output open after dup2() points the standard descriptor at
        // the file.
        m_saved = ::dup(STDOUT_FILENO);
        ::dup2(m_file.handle(), STDOUT_FILENO);
    }
    // Ends the capture and returns its text. The flush has to come before the descriptor is
    // switched back, otherwise buffered output would miss the file. Call it once: it closes the
    // saved descriptor.
    QString finish() {
        std::fflush(stdout);
        ::dup2(m_saved, STDOUT_FILENO);
        ::close(m_saved);
        // The standard descriptor shared its file offset with m_file, so the writes left the
        // position at the end.
        m_file.seek(0);
        return QString::fromUtf8(m_file.readAll());
    }

private:
    QTemporaryFile m_file;
    int m_saved = -1;
};

class FailingRecovery final : public ProxyCrashRecovery {
public:
    QCoro::Task<void> restoreProxyAfterCrash() override {
        // Suspends first, so the exception comes out of a resumed coroutine and not out of the
        // call that starts it.
        co_await sleepFor(10);
        throw std::runtime_error("registry locked");
    }
};

} // namespace

class TestStartup : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void versionIsReadOnce();
    void unreadableVersionKeepsTheDefault_data();
    void unreadableVersionKeepsTheDefault();
    void jobsRunTogetherAndTheRootComesLast();
    void failingProxyRepairDoesNotStopStartup();
};

// The default is reported until load() runs. Here the reader runs inside the first load(), so the
// future is already finished on return, and the second load() leaves the counter at 1.
void TestStartup::versionIsReadOnce() {
    int reads = 0;
    AppVersionLoader loader(
        [&] {
            ++reads;
            return QString("2.3.4");
        },
        "1.0.0");
    QCOMPARE(loader.version(), "1.0.0");
    QFuture<void> first = loader.load();
    QVERIFY(first.isFinished());
    QCOMPARE(loader.version(), "2.3.4");
    QFuture<void> again = loader.load();
    QVERIFY(again.isFinished());
    QCOMPARE(reads, 1);

    // The shared one: the build's package version, read at the first call only.
    QVERIFY(loadAppVersion().isFinished());
    const QString shared = appVersion();
    QVERIFY(!shared.isEmpty());
    QVERIFY(loadAppVersion().isFinished());
    QCOMPARE(appVersion(), shared);
}

void TestStartup::unreadableVersionKeepsTheDefault_data() {
    QTest::addColumn<int>("failure");
    QTest::addColumn<QString>("error");
    QTest::newRow("reader throws") << 0 << "Failed to get package info: no resource";
    QTest::newRow("empty version") << 1
                                   << "Failed to get package info: no version in the package information";
    QTest::newRow("unknown exception") << 2 << "Failed to get package info: unknown error";
}

// The failure number selects how the reader fails: 0 throws a standard exception, 1 returns only
// blanks, which must count as no version, and 2 throws an int, which carries no message and so
// ends as "unknown error".
void TestStartup::unreadableVersionKeepsTheDefault() {
    QFETCH(int, failure);
    QFETCH(QString, error);
    AppVersionLoader loader(
        [failure]() -> QString {
            if (failure == 0)
                throw std::runtime_error("no resource");
            if (failure == 1)
                return QString("  ");
            throw 42;
        },
        "1.0.0");
    StdoutCapture out;
    QFuture<void> done = loader.load();
    // Output is restored before the first check, because a failing check prints its message and
    // leaves the function at once.
    const QString printed = out.finish();
    QVERIFY(done.isFinished());
    QVERIFY(!done.isCanceled());
    QCOMPARE(loader.version(), "1.0.0");
    QCOMPARE(printed, error + "\nUsing default version: 1.0.0\n");
}

// The delays set the expected order: the window job has no added wait, the version ends at about
// 120 ms and the proxy at about 200 ms. Jobs run one after another would put "version done" second
// in the list.
void TestStartup::jobsRunTogetherAndTheRootComesLast() {
    QStringList events;
    QPromise<void> versionPromise;
    MainWindow window;
    StartupJobs jobs;
    jobs.loadVersion = [&] {
        events << "version started";
        versionPromise.start();
        QTimer::singleShot(120, [&] {
            events << "version done";
            versionPromise.finish();
        });
        return versionPromise.future();
    };
    // A coroutine lambda's captures live in the lambda object, not in the coroutine frame, so that
    // object must outlast the wait.
    jobs.restoreProxy = [&]() -> QCoro::Task<void> {
        events << "proxy started";
        co_await sleepFor(200);
        events << "proxy done";
    };
    jobs.setUpWindow = [&](MainWindow& w) -> QCoro::Task<void> {
        events << "window started";
        co_await setUpWindow(w);
        events << "window done";
    };
    auto makeRoot = [&]() -> QWidget* {
        events << "root";
        return makePlaceholderRoot();
    };
    await(runStartup(window, makeRoot, jobs));
    // All three started before any finished; the window was ready long before the proxy repair;
    // the root came only after all three.
    QCOMPARE(events.mid(0, 3), (QStringList{"version started", "proxy started", "window started"}));
    QVERIFY(events.indexOf("window done") < events.indexOf("version done"));
    QCOMPARE(events.last(), "root");
    // Three starts, three ends and one root, so no job ran twice.
    QCOMPARE(events.size(), 7);
    QVERIFY(window.root() != nullptr);
    QCOMPARE(window.root()->parentWidget(), &window);
    QVERIFY(window.isVisible());
    QVERIFY(window.isCloseIntercepted());
    auto* version = window.root()->findChild<QLabel*>("versionLabel");
    QVERIFY(version);
    QCOMPARE(version->text(), "v" + appVersion());
}

void TestStartup::failingProxyRepairDoesNotStopStartup() {
    auto previous = setProxyCrashRecovery(std::make_shared<FailingRecovery>());
    testkit::LogCapture capture;
    MainWindow window;
    await(runStartup(window, &makePlaceholderRoot));
    const QStringList entries = capture.entries();
    // Restored before the checks, since a failed one would leave the failing recovery installed
    // for later tests.
    setProxyCrashRecovery(previous);
    QVERIFY(window.root() != nullptr);
    QVERIFY(entries.contains("ERROR [ProxyService] 错误详情: registry locked"));
}

QTEST_MAIN(TestStartup)
#include "tst_startup.moc"
