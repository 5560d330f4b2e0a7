// Test tables are easier to read with plain string literals.
#undef QT_NO_CAST_FROM_ASCII
// The program binary started twice on one data folder, as a user double-clicks it again: the second
// start ends at once and brings the first one's window to the front, also while the first is
// connected through the real core (its registry.json, core and proxy untouched). A program that was
// killed leaves its lock and a write's temporary copy behind; neither stops the next start, which
// removes the copy.
#include "nodes/config_template.h"
#include "platform/json_file_registry.h"
#include "support/await.h"
#include "support/core_rig.h"
#include "support/program_data.h"
#include "support/program_process.h"
#include "support/x11_props.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QGuiApplication>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>
#include <QWidget>
#include <csignal>

using namespace tarnix;
using namespace tarnix::testkit;
using platform::RegistryValue;

namespace {

const QString kMainScreenLine = "主界面已显示";

bool isXcb() {
    return QGuiApplication::platformName() == "xcb";
}

QByteArray contentOf(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Waits (bounded) while the program runs until the log holds the line more than `before` times
// (a program before it may have written it too).
bool waitForLine(Program& program, const QString& log, const QString& line, int timeoutMs, int before = 0) {
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < timeoutMs && program.process.state() == QProcess::Running) {
        if (logText(log).count(line) > before)
            return true;
        QTest::qWait(200);
    }
    return logText(log).count(line) > before;
}

// The window manager's windows of a process, once there is one (bounded).
QList<quint64> waitForWindowsOf(qint64 pid, int timeoutMs) {
    QList<quint64> windows;
    QElapsedTimer timer;
    timer.start();
    while ((windows = x11::windowsOf(pid)).isEmpty() && timer.elapsed() < timeoutMs)
        QTest::qWait(200);
    return windows;
}

} // namespace

class TestSingleInstance : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void initTestCase() {
        // The core stand-in beside the binary, as `make run` puts it there.
        QProcess prepare;
        prepare.start(TARNIX_SOURCE_DIR "/tools/prepare-core", {TARNIX_BINARY_DIR "/bin"});
        QVERIFY(prepare.waitForFinished(30000));
        QCOMPARE(prepare.exitCode(), 0);
    }

    void aSecondStartShowsTheFirstWindowAndEnds() {
        QTemporaryDir home;
        QVERIFY(home.isValid());
        const QString dataDir = home.filePath(".local/share/Tarnix");
        KeepEvidence evidence{dataDir, "second_start_"};
        Program first;
        QVERIFY(first.start(programEnvironment(home.path(), "en_US.UTF-8")));
        QVERIFY(waitForLine(first, dataDir + "/logs/tarnix.log", kMainScreenLine, 60000));

        // Another window in front of it, holding the focus, as the user's other work would.
        QWidget other;
        other.setWindowTitle("other work");
        other.resize(900, 900);
        QList<quint64> firstWindows;
        if (isXcb()) {
            firstWindows = waitForWindowsOf(first.process.processId(), 10000);
            QCOMPARE(firstWindows.size(), 1);
            other.show();
            other.raise();
            other.activateWindow();
            QVERIFY(QTest::qWaitForWindowActive(&other));
            QTRY_COMPARE_WITH_TIMEOUT(x11::activeWindow(), quint64(other.winId()), 10000);
        }

        Program second;
        QVERIFY(second.start(programEnvironment(home.path(), "en_US.UTF-8")));
        QVERIFY2(waitForState(second.process, QProcess::NotRunning, 15000), "the second start runs on");
        QCOMPARE(second.process.exitStatus(), QProcess::NormalExit);
        QCOMPARE(second.process.exitCode(), 0);
        QCOMPARE(first.process.state(), QProcess::Running);
        QTRY_VERIFY_WITH_TIMEOUT(
            logText(dataDir + "/logs/tarnix.log").contains("程序再次启动，显示已运行的窗口"), 5000);
        if (isXcb()) {
            // The first program's one window is in front and has the focus.
            QTRY_COMPARE_WITH_TIMEOUT(x11::activeWindow(), firstWindows.first(), 10000);
            QCOMPARE(x11::windowsOf(first.process.processId()), firstWindows);
        }
    }

    void aSecondStartDuringAConnectionLeavesItAlone() {
        PeerHome setUp;
        const auto failure = setUp.seed();
        QVERIFY2(!failure, qPrintable(failure.value_or(QString())));
        const QString dataDir = setUp.dataDir;
        const QString registryFile = setUp.registryFile;
        QTemporaryDir& home = setUp.home;
        corekit::Generate204Server& web = setUp.web;
        KeepEvidence evidence{dataDir, "during_connection_"};

        Program first;
        QVERIFY(first.start(programEnvironment(home.path(), "en_US.UTF-8")));
        QVERIFY2(waitForLine(first, dataDir + "/logs/tarnix.log", kAutoConnectedLine, 90000),
                 "no automatic connect within 90 s");
        QList<qint64> cores;
        QTRY_VERIFY_WITH_TIMEOUT((cores = coreChildPids(first.process.processId())).size() == 1, 10000);
        const QByteArray registryBefore = contentOf(registryFile);
        const QByteArray preferencesBefore = contentOf(dataDir + "/preferences.json");
        QVERIFY(registryBefore.contains("127.0.0.1:7899"));

        Program second;
        QVERIFY(second.start(programEnvironment(home.path(), "en_US.UTF-8")));
        QVERIFY2(waitForState(second.process, QProcess::NotRunning, 15000), "the second start runs on");
        QCOMPARE(second.process.exitCode(), 0);

        // Nothing of the first one's connection was touched: stores, core, the proxy through it.
        QCOMPARE(contentOf(registryFile), registryBefore);
        QCOMPARE(contentOf(dataDir + "/preferences.json"), preferencesBefore);
        QCOMPARE(first.process.state(), QProcess::Running);
        QCOMPARE(coreChildPids(first.process.processId()), cores);
        const int hits = web.hits();
        QCOMPARE(statusThroughLocalProxy("http://peer-side.test/generate_204"), 204);
        QCOMPARE(web.hits(), hits + 1);

        ::kill(pid_t(first.process.processId()), SIGTERM);
        QVERIFY(waitForState(first.process, QProcess::NotRunning, 15000));
        QCOMPARE(first.process.exitCode(), 0);
        platform::JsonFileRegistry registry(registryFile.toStdString());
        const RegState after = CoreRig::stateOf(registry);
        QVERIFY2(after == restoredForm(kUserProxy), qPrintable(describe(after)));
    }

    void aStartAfterAKillTakesOverAndTidiesUp() {
        QTemporaryDir home;
        QVERIFY(home.isValid());
        const QString dataDir = home.filePath(".local/share/Tarnix");
        QVERIFY(QDir().mkpath(dataDir));
        KeepEvidence evidence{dataDir, "after_kill_"};
        Program killed;
        QVERIFY(killed.start(programEnvironment(home.path(), "en_US.UTF-8")));
        QVERIFY(waitForLine(killed, dataDir + "/logs/tarnix.log", kMainScreenLine, 60000));
        ::kill(pid_t(killed.process.processId()), SIGKILL);
        QVERIFY(waitForState(killed.process, QProcess::NotRunning, 10000));

        // What a kill during a store's write leaves, beside a set-aside file that is the user's.
        const QStringList stale = {"preferences.json.Ab3dE9", "preferences.json.x7Yq0Z"};
        const QStringList kept = {"preferences.json.corrupt-1734000000000", "preferences.json.bak",
                                  "notes.json.Ab3dE9"};
        for (const QString& name : stale + kept) {
            QFile file(dataDir + "/" + name);
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write("{\"servers\": \"half a write\"");
        }

        const int shownBefore = logText(dataDir + "/logs/tarnix.log").count(kMainScreenLine);
        Program next;
        QVERIFY(next.start(programEnvironment(home.path(), "en_US.UTF-8")));
        QVERIFY2(waitForLine(next, dataDir + "/logs/tarnix.log", kMainScreenLine, 60000, shownBefore),
                 "the start after the kill did not reach the main screen");
        QCOMPARE(next.process.state(), QProcess::Running);
        for (const QString& name : stale)
            QVERIFY2(!QFile::exists(dataDir + "/" + name), qPrintable(name));
        for (const QString& name : kept)
            QVERIFY2(QFile::exists(dataDir + "/" + name), qPrintable(name));
    }
};

QTEST_MAIN(TestSingleInstance)
#include "tst_single_instance.moc"
