// Test tables are easier to read with plain string literals.
#undef QT_NO_CAST_FROM_ASCII
// The program binary started twice on one data folder, as a user double-clicks it again: the second
// start ends at once and brings the first one's window to the front, also while the first is
// connected through the real core (its registry.json, core and proxy untouched). A program that was
// killed leaves its lock and a write's temporary copy behind; neither stops the next start, which
// removes the copy and nothing of the user's. Whatever the lock file holds never blocks a start; a
// running program that does not answer is reported on screen and in the log; neither another user
// nor a flood of idle connections takes the hand-over away; a start during an exit becomes the
// program once the exiting one has gone.
#include "app/single_instance.h"
#include "core/app_localizations.h"
#include "core/locale_provider.h"
#include "nodes/config_template.h"
#include "platform/json_file_registry.h"
#include "support/await.h"
#include "support/core_rig.h"
#include "support/cut_short_write.h"
#include "support/program_data.h"
#include "support/program_process.h"
#include "support/window_wait.h"
#include "support/x11_props.h"

#include <QCryptographicHash>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QGuiApplication>
#include <QHostInfo>
#include <QLocalSocket>
#include <QProcess>
#include <QSysInfo>
#include <QTemporaryDir>
#include <QTest>
#include <QWidget>
#include <csignal>
#include <memory>
#include <unistd.h>
#include <vector>

using namespace tarnix;
using namespace tarnix::testkit;
using platform::RegistryValue;

namespace {

const QString kMainScreenLine = "主界面已显示";
const QString kShowLine = "程序再次启动，显示已运行的窗口";
const QString kNoAnswerLine = "已在运行的程序没有响应";

// The program's lock file and the ways it can be found after a crash, a power cut, a restore.
enum class LockFile { Empty, Garbage, OtherHost, UnrelatedPid, ProcessCalledTarnix, OwnPid, HeldByStopped };

QString lockText(qint64 pid, const QString& host) {
    return QString::number(pid) + "\ntarnix\n" + host + "\n";
}

bool writeFile(const QString& path, const QByteArray& content) {
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(content) == content.size();
}

bool runTool(const QString& program, const QStringList& args) {
    QProcess tool;
    tool.setProcessChannelMode(QProcess::ForwardedChannels);
    tool.start(program, args);
    return tool.waitForFinished(30000) && tool.exitStatus() == QProcess::NormalExit && tool.exitCode() == 0;
}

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

// What the program shows for a running program that does not answer, in the language of lang.
QString notAnsweringText(const QString& lang) {
    const LocaleId locale = resolveLocale(std::nullopt, LocaleId::fromString(lang), supportedLocales());
    return AppLocalizations::load(locale).translate(u"runningNotAnswering");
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
            QVERIFY(testkit::waitForWindowActive(&other));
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

    void aLockFileNeverBlocksAStart_data() {
        QTest::addColumn<LockFile>("lock");
        QTest::newRow("empty (a power cut after a start)") << LockFile::Empty;
        QTest::newRow("garbage") << LockFile::Garbage;
        QTest::newRow("written on another machine") << LockFile::OtherHost;
        QTest::newRow("a live unrelated process") << LockFile::UnrelatedPid;
        QTest::newRow("a live process called tarnix") << LockFile::ProcessCalledTarnix;
        QTest::newRow("the new start's own process id") << LockFile::OwnPid;
        QTest::newRow("held by a stopped program") << LockFile::HeldByStopped;
    }

    // Each row starts the program; only a lock that a live program holds keeps it from running, and
    // then it says so on screen and in the log and ends with a failure code.
    void aLockFileNeverBlocksAStart() {
        QFETCH(LockFile, lock);
        QTemporaryDir home;
        QVERIFY(home.isValid());
        const QString dataDir = home.filePath(".local/share/Tarnix");
        QVERIFY(QDir().mkpath(dataDir));
        const QString lockPath = dataDir + "/tarnix.lock";
        const QString log = dataDir + "/logs/tarnix.log";
        KeepEvidence evidence{dataDir, QString("lock_%1_").arg(int(lock))};
        const QString host = QSysInfo::machineHostName();
        const QString lang = "de_AT.UTF-8";

        QProcess namesake; // a live process whose executable is called tarnix
        Program first;
        QStringList command;
        switch (lock) {
        case LockFile::Empty:
            QVERIFY(writeFile(lockPath, {}));
            break;
        case LockFile::Garbage:
            QVERIFY(writeFile(lockPath, QByteArray("\x00\xff\x13garbage\n\n\x7f", 13)));
            break;
        case LockFile::OtherHost:
            QVERIFY(writeFile(lockPath, lockText(4242, "backup-nas.home").toUtf8()));
            break;
        case LockFile::UnrelatedPid:
            QVERIFY(writeFile(lockPath, lockText(QCoreApplication::applicationPid(), host).toUtf8()));
            break;
        case LockFile::ProcessCalledTarnix: {
            const QString copy = home.filePath("bin/tarnix");
            QVERIFY(QDir().mkpath(home.filePath("bin")));
            QVERIFY(QFile::copy("/bin/sleep", copy));
            namesake.start(copy, {"300"});
            QVERIFY(namesake.waitForStarted(10000));
            QVERIFY(writeFile(lockPath, lockText(namesake.processId(), host).toUtf8()));
            break;
        }
        case LockFile::OwnPid:
            // The shell writes its own id and becomes the program: the lock names the new start.
            command = {
                "/bin/sh",    "-c", "printf '%s\\ntarnix\\n%s\\n' \"$$\" \"$1\" > \"$2\" && exec \"$3\"",
                "sh",         host, lockPath,
                programPath()};
            break;
        case LockFile::HeldByStopped:
            QVERIFY(first.start(programEnvironment(home.path(), lang)));
            QVERIFY(waitForLine(first, log, kMainScreenLine, 60000));
            ::kill(pid_t(first.process.processId()), SIGSTOP);
            break;
        }
        const int shownBefore = logText(log).count(kMainScreenLine);

        Program next;
        QVERIFY(next.start(programEnvironment(home.path(), lang), command));
        if (lock != LockFile::HeldByStopped) {
            QVERIFY2(waitForLine(next, log, kMainScreenLine, 60000, shownBefore),
                     "the start did not reach the main screen");
            QCOMPARE(next.process.state(), QProcess::Running);
        } else {
            // The message is up (in the user's language) and waits for the user; it never ends
            // the start silently.
            const QString text = notAnsweringText(lang);
            QVERIFY2(waitForLine(next, log, kNoAnswerLine, 20000),
                     "no word of the program that does not answer");
            QVERIFY2(logText(log).contains(text), qPrintable(text));
            QCOMPARE(next.process.state(), QProcess::Running);
            if (isXcb())
                QCOMPARE(waitForWindowsOf(next.process.processId(), 10000).size(), 1);
            // Dismissed (here by the session's end), the start ends with a failure code.
            next.process.terminate();
            QVERIFY(waitForState(next.process, QProcess::NotRunning, 10000));
            QCOMPARE(next.process.exitStatus(), QProcess::NormalExit);
            QVERIFY(next.process.exitCode() != 0);
            QCOMPARE(logText(log).count(kMainScreenLine), shownBefore);
            ::kill(pid_t(first.process.processId()), SIGCONT);
        }
        if (namesake.state() != QProcess::NotRunning) {
            namesake.kill();
            namesake.waitForFinished(5000);
        }
    }

    // Another user of the machine binds the names where the hand-over could be looked for before
    // the program starts; the program's own channel is out of their reach, and a second start still
    // brings the first one's window to the front.
    void anotherUserCannotTakeTheHandOver() {
        if (::geteuid() != 0)
            QSKIP("needs root to run the program and the other user under their own ids");
        const uid_t user = 61001, other = 61002;
        QTemporaryDir base("/tmp/tarnix-users-XXXXXX");
        QVERIFY(base.isValid());
        QVERIFY(QFile::setPermissions(base.path(), QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                                       QFileDevice::ExeOwner | QFileDevice::ReadOther |
                                                       QFileDevice::ExeOther | QFileDevice::ReadGroup |
                                                       QFileDevice::ExeGroup));
        const QString home = base.filePath("home");
        const QString shared = base.filePath("tmp"); // a shared temporary folder, as /tmp is
        const QString dataDir = home + "/.local/share/Tarnix";
        QVERIFY(QDir().mkpath(dataDir));
        QVERIFY(QDir().mkpath(shared));
        QVERIFY(runTool("chmod", {"1777", shared}));
        QVERIFY(runTool("chown", {"-R", QString("%1:%1").arg(user), home}));
        KeepEvidence evidence{dataDir, "other_user_"};

        // Every name a start of this user could reach for: the shared folder's and the program's own.
        const QByteArray key = QDir::cleanPath(QDir(dataDir).absolutePath()).toUtf8();
        QStringList names = {
            shared + "/tarnix-" +
            QString::fromLatin1(QCryptographicHash::hash(key, QCryptographicHash::Sha256).toHex().left(24))};
        if (QDir::isAbsolutePath(SingleInstance::serverName(dataDir)))
            names << SingleInstance::serverName(dataDir);
        const QString squatterScript = R"(
import os, select, socket, sys, time
held = []
for path in sys.argv[1:]:
    try:
        s = socket.socket(socket.AF_UNIX)
        s.bind(path)
        os.chmod(path, 0o777)
        s.listen(16)
        held.append(s)
    except OSError as e:
        print("squatter: cannot bind", path, e, file=sys.stderr)
print("ready", flush=True)
end = time.time() + 120
while held and time.time() < end:
    ready, _, _ = select.select(held, [], [], 1)
    for s in ready:
        c, _ = s.accept()
        c.settimeout(1)
        try:
            c.recv(64)
        except OSError:
            pass
        c.close()
)";
        QProcess squatter;
        squatter.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        squatter.start("setpriv",
                       QStringList{"--reuid", QString::number(other), "--regid", QString::number(other),
                                   "--clear-groups", "--", "/usr/bin/python3", "-c", squatterScript} +
                           names);
        QVERIFY(squatter.waitForStarted(10000));
        QVERIFY(squatter.waitForReadyRead(10000));
        QVERIFY(squatter.readAll().contains("ready"));

        QProcessEnvironment env = programEnvironment(home, "en_US.UTF-8");
        env.insert("TMPDIR", shared);
        env.insert("QT_QPA_PLATFORM", "offscreen");
        for (const char* name : {"XDG_RUNTIME_DIR", "DISPLAY", "XAUTHORITY"})
            env.remove(name);
        const QStringList asUser = {
            "setpriv",        "--reuid", QString::number(user), "--regid", QString::number(user),
            "--clear-groups", "--",      programPath()};
        const QString log = dataDir + "/logs/tarnix.log";
        Program first;
        QVERIFY(first.start(env, asUser));
        QVERIFY(waitForLine(first, log, kMainScreenLine, 60000));
        Program second;
        QVERIFY(second.start(env, asUser));
        QVERIFY2(waitForState(second.process, QProcess::NotRunning, 20000), "the second start runs on");
        QCOMPARE(second.process.exitCode(), 0);
        QVERIFY2(waitForLine(first, log, kShowLine, 5000),
                 "the first program was never asked for its window");
        squatter.kill();
        squatter.waitForFinished(5000);
    }

    // Connections that never send a request, as many as the program may have descriptors: the
    // channel stays up, and a later start still reaches the running program.
    void aFloodOfIdleConnectionsLeavesTheHandOver() {
        QTemporaryDir home;
        QVERIFY(home.isValid());
        const QString dataDir = home.filePath(".local/share/Tarnix");
        const QString log = dataDir + "/logs/tarnix.log";
        KeepEvidence evidence{dataDir, "flood_"};
        Program first;
        QVERIFY(first.start(programEnvironment(home.path(), "en_US.UTF-8")));
        QVERIFY(waitForLine(first, log, kMainScreenLine, 60000));
        const qint64 pid = first.process.processId();
        const int open = int(
            QDir(QString("/proc/%1/fd").arg(pid)).entryList(QDir::NoDotAndDotDot | QDir::AllEntries).size());
        QVERIFY(open > 0);
        const QString limit = QString::number(open + 24);
        QVERIFY(runTool("prlimit", {"--pid", QString::number(pid), "--nofile=" + limit + ":" + limit}));

        std::vector<std::unique_ptr<QLocalSocket>> flood;
        QElapsedTimer timer;
        timer.start();
        for (int i = 0; i < 300 && timer.elapsed() < 20000; ++i) {
            auto socket = std::make_unique<QLocalSocket>();
            socket->connectToServer(SingleInstance::serverName(dataDir));
            flood.push_back(std::move(socket));
            if (i % 10 == 9)
                QTest::qWait(20);
        }
        QTest::qWait(2000);

        const int shown = logText(log).count(kShowLine);
        Program second;
        QVERIFY(second.start(programEnvironment(home.path(), "en_US.UTF-8")));
        QVERIFY2(waitForState(second.process, QProcess::NotRunning, 20000), "the second start runs on");
        QCOMPARE(second.process.exitCode(), 0);
        QVERIFY2(waitForLine(first, log, kShowLine, 5000, shown),
                 "the first program was never asked for its window");
        QCOMPARE(first.process.state(), QProcess::Running);
    }

    // A start while a connected program runs its exit clean-up waits for it and then runs as the
    // program: the user's start is never handed to a program that is going.
    void aStartDuringTheExitOfAConnectedProgramRunsAsTheProgram() {
        PeerHome setUp;
        const auto failure = setUp.seed();
        QVERIFY2(!failure, qPrintable(failure.value_or(QString())));
        const QString dataDir = setUp.dataDir;
        const QString log = setUp.logFile;
        KeepEvidence evidence{dataDir, "during_exit_"};

        Program first;
        QVERIFY(first.start(programEnvironment(setUp.home.path(), "en_US.UTF-8")));
        QVERIFY2(waitForLine(first, log, kAutoConnectedLine, 90000), "no automatic connect within 90 s");
        const int shownBefore = logText(log).count(kMainScreenLine);
        const int cleanupsBefore = logText(log).count("开始退出清理");

        ::kill(pid_t(first.process.processId()), SIGTERM);
        QVERIFY(waitForLine(first, log, "开始退出清理", 10000, cleanupsBefore));
        Program second;
        QVERIFY(second.start(programEnvironment(setUp.home.path(), "en_US.UTF-8")));
        QVERIFY(waitForState(first.process, QProcess::NotRunning, 15000));
        QCOMPARE(first.process.exitCode(), 0);
        QVERIFY2(waitForLine(second, log, kMainScreenLine, 60000, shownBefore),
                 "the start during the exit did not become the program");
        QCOMPARE(second.process.state(), QProcess::Running);

        ::kill(pid_t(second.process.processId()), SIGTERM);
        QVERIFY(waitForState(second.process, QProcess::NotRunning, 15000));
        QCOMPARE(second.process.exitCode(), 0);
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

        // What a kill during a store's write leaves (here and in the earlier store's naming), beside
        // copies and set-aside files that are the user's.
        const QStringList known = QDir(dataDir).entryList(QDir::Files | QDir::Hidden);
        QVERIFY(cutShortWrite(dataDir + "/preferences.json"));
        QStringList stale = QDir(dataDir).entryList(QDir::Files | QDir::Hidden);
        for (const QString& name : known)
            stale.removeAll(name);
        QCOMPARE(stale.size(), 1); // the write's own copy, cut short
        const QStringList earlier = {"preferences.json.Ab3dE9", "preferences.json.x7Yq0Z"};
        const QStringList kept = {"preferences.json.corrupt-1734000000000", "preferences.json.bak",
                                  "preferences.json.backup", "preferences.json.old", "notes.json.Ab3dE9"};
        for (const QString& name : earlier + kept)
            QVERIFY(writeFile(dataDir + "/" + name, "{\"servers\": []}"));
        stale += earlier;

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
