// Test tables are easier to read with plain string literals.
#undef QT_NO_CAST_FROM_ASCII
// The program binary started twice on one data folder, as a user double-clicks it again: the second
// start ends at once and brings the first one's window to the front, also while the first is
// connected through the real core (its registry.json, core and proxy untouched). A program that was
// killed leaves its lock and a write's temporary copy behind; neither stops the next start, which
// removes the copy and nothing of the user's. Whatever the lock file holds never blocks a start; a
// running program that does not answer is reported on screen and in the log; neither another user
// nor a flood of idle connections takes the hand-over away; a start during an exit becomes the
// program once the exiting one has gone. A lock file that cannot be used, a data folder too long for
// a socket's path and ten starts at once still give one program that every other start reaches.
#include "app/single_instance.h"
#include "core/app_localizations.h"
#include "core/locale_provider.h"
#include "nodes/config_template.h"
#include "platform/instance_lock.h"
#include "platform/json_file_registry.h"
#include "platform/paths.h"
#include "support/await.h"
#include "support/core_rig.h"
#include "support/cut_short_write.h"
#include "support/program_data.h"
#include "support/program_process.h"
#include "support/window_wait.h"
#include "support/x11_props.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QGuiApplication>
#include <QHostInfo>
#include <QLocalServer>
#include <QLocalSocket>
#include <QProcess>
#include <QSysInfo>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QWidget>
#include <algorithm>
#include <csignal>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

using namespace tarnix;
using namespace tarnix::testkit;
using platform::RegistryValue;

namespace {

const QString kMainScreenLine = "主界面已显示";
const QString kShowLine = "程序再次启动，显示已运行的窗口";
const QString kNoAnswerLine = "已在运行的程序没有响应";
const QString kNoLockLine = "程序在没有实例锁的情况下运行";

// What can stand where the lock file should be, as it is found after a start as root, a restore or
// a person's doing; and a data folder where no lock file can be made, with and without a runtime
// folder to move the lock to.
enum class Obstacle { RootOwnedFile, EmptyFolder, FolderWithFiles, Link, ReadOnlyDataFolder, NoLockAnywhere };

// The user the program runs as in the tests of other users' files: nobody, whose ids exist here.
constexpr uid_t kNobody = 65534;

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

// The program's log lines with their times: "<ISO local time with ms> <LEVEL> [<tag>] <message>".
QList<QDateTime> timesOf(const QString& log, const QString& line) {
    QList<QDateTime> times;
    for (const QString& entry : logText(log).split('\n'))
        if (entry.contains(line))
            times.append(QDateTime::fromString(entry.section(' ', 0, 0), Qt::ISODateWithMs));
    return times;
}

// Waits (bounded) until the process has ended.
bool waitUntilEnded(Program& program, int timeoutMs) {
    return waitForState(program.process, QProcess::NotRunning, timeoutMs);
}

// A folder chain that nobody (the user) can walk, owned by root.
bool openToAll(const QString& folder) {
    return QFile::setPermissions(folder, QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                             QFileDevice::ExeOwner | QFileDevice::ReadGroup |
                                             QFileDevice::ExeGroup | QFileDevice::ReadOther |
                                             QFileDevice::ExeOther);
}

// What the program shows for a running program that does not answer, in the language of lang.
QString notAnsweringText(const QString& lang) {
    const LocaleId locale = resolveLocale(std::nullopt, LocaleId::fromString(lang), supportedLocales());
    return AppLocalizations::load(locale).translate(u"runningNotAnswering");
}

// What the program shows when it runs without any lock, in the language of lang.
QString withoutLockText(const QString& lang) {
    const LocaleId locale = resolveLocale(std::nullopt, LocaleId::fromString(lang), supportedLocales());
    return AppLocalizations::load(locale).translate(u"runningWithoutLock");
}

// A running program as far as the channel goes: it holds the data folder's lock and answers every
// request with "shown", from the moment it listens.
struct ChannelStandIn {
    QLocalServer server;
    int requests = 0;
    bool listen(const QString& name) {
        QObject::connect(&server, &QLocalServer::newConnection, &server, [this] {
            while (QLocalSocket* socket = server.nextPendingConnection()) {
                QObject::connect(socket, &QLocalSocket::readyRead, socket, [this, socket] {
                    if (!socket->canReadLine())
                        return;
                    socket->readLine();
                    ++requests;
                    socket->write("shown\n");
                    socket->disconnectFromServer();
                });
            }
        });
        QLocalServer::removeServer(name);
        return server.listen(name);
    }
};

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

    // A start that finds the lock held and nobody listening yet (the program is starting) asks
    // again within about 100 ms: it is answered soon after the program listens, not seconds later.
    void aStartFindingNobodyListeningAsksAgainSoon() {
        QTemporaryDir home;
        QVERIFY(home.isValid());
        const QString dataDir = home.filePath(".local/share/Tarnix");
        QVERIFY(QDir().mkpath(dataDir + "/run"));
        QVERIFY(QFile::setPermissions(dataDir + "/run", QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                                            QFileDevice::ExeOwner));
        platform::InstanceLock running(platform::nativePath(dataDir + "/tarnix.lock"));
        QCOMPARE(running.tryHold("running\n"), platform::InstanceLock::Result::Held);

        SingleInstance start(dataDir);
        ChannelStandIn program;
        QElapsedTimer sinceListen;
        QTimer::singleShot(400, [&] {
            QVERIFY(program.listen(SingleInstance::serverName(dataDir)));
            sinceListen.start();
        });
        const auto outcome = await(start.handOver(), std::chrono::seconds(20));
        QCOMPARE(outcome, SingleInstance::HandOver::Shown);
        QVERIFY(sinceListen.isValid());
        QVERIFY2(sinceListen.elapsed() < 1000,
                 qPrintable(QString("answered %1 ms after the program listened").arg(sinceListen.elapsed())));
        QCOMPARE(program.requests, 1);
    }

    // Whatever listens at the channel's name but runs as another user is not this user's program:
    // a start never sends it a request, and it cannot answer in the program's place.
    void aStartTalksOnlyToThisUsersProgram() {
        if (::geteuid() != 0)
            QSKIP("needs root to bind a socket as another user");
        QTemporaryDir base("/tmp/tarnix-peer-XXXXXX");
        QVERIFY(base.isValid());
        QVERIFY(openToAll(base.path()));
        const QString dataDir = base.filePath("home/.local/share/Tarnix");
        QVERIFY(QDir().mkpath(dataDir + "/run"));
        QVERIFY(QFile::setPermissions(dataDir + "/run", QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                                            QFileDevice::ExeOwner));
        const QString name = SingleInstance::serverName(dataDir);
        // The other user binds where it may, and the socket is then moved where the program's
        // would be: a leftover of a folder that was once open to others.
        const QString outside = base.filePath("outside");
        QVERIFY(QDir().mkpath(outside));
        QVERIFY(runTool("chown", {QString::number(kNobody), outside}));
        const QString script = R"(
import socket, sys
s = socket.socket(socket.AF_UNIX)
s.bind(sys.argv[1])
s.listen(8)
print("ready", flush=True)
while True:
    c, _ = s.accept()
    if c.recv(64):
        print("request", flush=True)
    c.sendall(b"shown\n")
    c.close()
)";
        QProcess other;
        other.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        other.start("setpriv",
                    {"--reuid", QString::number(kNobody), "--regid", QString::number(kNobody),
                     "--clear-groups", "--", "/usr/bin/python3", "-c", script, outside + "/s.sock"});
        QVERIFY(other.waitForStarted(10000));
        QVERIFY(other.waitForReadyRead(10000));
        QVERIFY(other.readAll().contains("ready"));
        QVERIFY(QFile::rename(outside + "/s.sock", name));

        platform::InstanceLock running(platform::nativePath(dataDir + "/tarnix.lock"));
        QCOMPARE(running.tryHold("running\n"), platform::InstanceLock::Result::Held);
        SingleInstance::Timings timings;
        timings.exitWait = std::chrono::milliseconds(1500);
        SingleInstance start(dataDir, timings);
        const auto outcome = await(start.handOver(), std::chrono::seconds(20));
        QCOMPARE(outcome, SingleInstance::HandOver::NotAnswering);
        other.waitForReadyRead(200);
        QVERIFY2(!other.readAll().contains("request"), "a request went to another user's socket");
        other.kill();
        other.waitForFinished(5000);
    }

    void anUnusableLockStillGivesOneProgram_data() {
        QTest::addColumn<Obstacle>("obstacle");
        QTest::newRow("a lock file of root's, 0600") << Obstacle::RootOwnedFile;
        QTest::newRow("an empty folder") << Obstacle::EmptyFolder;
        QTest::newRow("a folder with a file in it") << Obstacle::FolderWithFiles;
        QTest::newRow("a link") << Obstacle::Link;
        QTest::newRow("a read-only data folder") << Obstacle::ReadOnlyDataFolder;
        QTest::newRow("no lock anywhere") << Obstacle::NoLockAnywhere;
    }

    // The program as an ordinary user, twice on one data folder whose lock file cannot be used:
    // the second start hands over to the first; only where no lock can be had at all do both run,
    // and then each says so on screen and in the log.
    void anUnusableLockStillGivesOneProgram() {
        QFETCH(Obstacle, obstacle);
        if (::geteuid() != 0)
            QSKIP("needs root to run the program as another user over files of root's");
        QTemporaryDir base("/tmp/tarnix-lock-XXXXXX");
        QVERIFY(base.isValid());
        QVERIFY(openToAll(base.path()));
        const QString home = base.filePath("home");
        const QString dataDir = home + "/.local/share/Tarnix";
        const QString tmp = base.filePath("tmp"); // the user's temporary folder, for its runtime folder
        const QString lockPath = dataDir + "/tarnix.lock";
        const QString log = dataDir + "/logs/tarnix.log";
        QVERIFY(QDir().mkpath(dataDir + "/logs"));
        QVERIFY(QDir().mkpath(tmp));
        QVERIFY(runTool("chown", {"-R", QString("%1:%1").arg(kNobody), home, tmp}));
        KeepEvidence evidence{dataDir, QString("obstacle_%1_").arg(int(obstacle))};
        const QString target = base.filePath("target.txt");
        QVERIFY(writeFile(target, "root's file\n"));
        switch (obstacle) {
        case Obstacle::RootOwnedFile:
            QVERIFY(writeFile(lockPath, "1\nroot\n"));
            QVERIFY(QFile::setPermissions(lockPath, QFileDevice::ReadOwner | QFileDevice::WriteOwner));
            break;
        case Obstacle::EmptyFolder:
            QVERIFY(QDir().mkpath(lockPath));
            break;
        case Obstacle::FolderWithFiles:
            QVERIFY(QDir().mkpath(lockPath));
            QVERIFY(writeFile(lockPath + "/notes.txt", "a person's notes\n"));
            break;
        case Obstacle::Link:
            QVERIFY(QFile::link(target, lockPath));
            break;
        case Obstacle::ReadOnlyDataFolder:
        case Obstacle::NoLockAnywhere:
            QVERIFY(::chmod(QFile::encodeName(dataDir).constData(), 0555) == 0);
            break;
        }
        QProcessEnvironment env = programEnvironment(home, "fr_FR.UTF-8");
        env.insert("QT_QPA_PLATFORM", "offscreen");
        for (const char* name : {"XDG_RUNTIME_DIR", "DISPLAY", "XAUTHORITY"})
            env.remove(name);
        env.insert("TMPDIR", tmp);
        if (obstacle == Obstacle::NoLockAnywhere) {
            // No runtime folder can be made either.
            const QString closed = base.filePath("closed");
            QVERIFY(QDir().mkpath(closed));
            QVERIFY(::chmod(QFile::encodeName(closed).constData(), 0555) == 0);
            env.insert("TMPDIR", closed);
        }
        const QStringList asUser = {"setpriv",
                                    "--reuid",
                                    QString::number(kNobody),
                                    "--regid",
                                    QString::number(kNobody),
                                    "--clear-groups",
                                    "--",
                                    programPath()};

        Program first;
        QVERIFY(first.start(env, asUser));
        QVERIFY2(waitForLine(first, log, kMainScreenLine, 60000),
                 "the first start did not reach the main screen");
        Program second;
        QVERIFY(second.start(env, asUser));
        if (obstacle == Obstacle::NoLockAnywhere) {
            // Both run, and neither silently: the word is up in the user's language and in the log.
            QVERIFY2(waitForLine(second, log, kMainScreenLine, 60000, 1), "the second start did not run");
            QTRY_COMPARE_WITH_TIMEOUT(logText(log).count(kNoLockLine), 2, 10000);
            QCOMPARE(logText(log).count(withoutLockText("fr_FR")), 2);
            QCOMPARE(first.process.state(), QProcess::Running);
            return;
        }
        QVERIFY2(waitUntilEnded(second, 20000), "the second start runs on");
        QCOMPARE(second.process.exitCode(), 0);
        QVERIFY2(waitForLine(first, log, kShowLine, 5000),
                 "the first program was never asked for its window");
        QCOMPARE(logText(log).count(kMainScreenLine), 1);
        QCOMPARE(logText(log).count(kNoLockLine), 0);
        QCOMPARE(first.process.state(), QProcess::Running);
        // What a person put there stays; a link's target is never written through.
        QCOMPARE(QFile::exists(lockPath + "/notes.txt"), obstacle == Obstacle::FolderWithFiles);
        QCOMPARE(contentOf(target), QByteArray("root's file\n"));
    }

    // A data folder whose path leaves no room for a socket's address, with no runtime folder named
    // by the environment: the channel goes to a runtime folder made for the user, and a second
    // start hands over.
    void aLongDataPathStillHandsOver() {
        QTemporaryDir base;
        QVERIFY(base.isValid());
        const QString suffix = "/.local/share/Tarnix";
        const int padding = 130 - int(QFile::encodeName(base.path() + "/" + suffix).size());
        QVERIFY(padding > 0);
        const QString home = base.path() + "/" + QString(padding, 'h');
        const QString dataDir = home + suffix;
        QCOMPARE(QFile::encodeName(dataDir).size(), 130);
        QVERIFY(QDir().mkpath(dataDir));
        KeepEvidence evidence{dataDir, "long_path_"};
        const QString log = dataDir + "/logs/tarnix.log";
        // The temporary folder where it usually is, short, as the runtime folder is made in it.
        QTemporaryDir tmp("/tmp/tarnix-tmp-XXXXXX");
        QVERIFY(tmp.isValid());
        QProcessEnvironment env = programEnvironment(home, "en_US.UTF-8");
        env.remove("XDG_RUNTIME_DIR");
        env.insert("TMPDIR", tmp.path());

        Program first;
        QVERIFY(first.start(env));
        QVERIFY(waitForLine(first, log, kMainScreenLine, 60000));
        Program second;
        QVERIFY(second.start(env));
        QVERIFY2(waitUntilEnded(second, 8000), "the second start did not hand over");
        QCOMPARE(second.process.exitCode(), 0);
        QVERIFY2(waitForLine(first, log, kShowLine, 5000),
                 "the first program was never asked for its window");
        QCOMPARE(logText(log).count(kNoAnswerLine), 0);
    }

    // Ten starts at one moment on a fresh data folder: one becomes the program, and every other
    // has handed over within a second of its main screen.
    void tenStartsAtOnceAreAllRaised() {
        QTemporaryDir home;
        QVERIFY(home.isValid());
        const QString dataDir = home.filePath(".local/share/Tarnix");
        const QString log = dataDir + "/logs/tarnix.log";
        KeepEvidence evidence{dataDir, "ten_at_once_"};
        const QProcessEnvironment env = programEnvironment(home.path(), "en_US.UTF-8");
        std::vector<std::unique_ptr<Program>> starts;
        for (int i = 0; i < 10; ++i) {
            starts.push_back(std::make_unique<Program>());
            starts.back()->process.setProcessEnvironment(env);
            starts.back()->process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
            starts.back()->process.setStandardOutputFile(QProcess::nullDevice());
        }
        for (auto& start : starts)
            start->process.start(programPath(), {});
        QTRY_VERIFY_WITH_TIMEOUT(logText(log).contains(kMainScreenLine), 90000);
        QElapsedTimer timer;
        timer.start();
        int running = 10;
        while (running > 1 && timer.elapsed() < 30000) {
            running = int(std::count_if(starts.begin(), starts.end(), [](const auto& s) {
                return s->process.state() != QProcess::NotRunning;
            }));
            QTest::qWait(100);
        }
        QCOMPARE(running, 1);
        for (const auto& start : starts)
            if (start->process.state() == QProcess::NotRunning)
                QCOMPARE(start->process.exitCode(), 0);
        QTRY_COMPARE_WITH_TIMEOUT(logText(log).count(kShowLine), 9, 5000);
        const QList<QDateTime> mainScreen = timesOf(log, kMainScreenLine);
        QCOMPARE(mainScreen.size(), 1);
        for (const QDateTime& shown : timesOf(log, kShowLine))
            QVERIFY2(
                shown.msecsTo(mainScreen.first()) > -1000,
                qPrintable(
                    QString("raised %1 ms after the main screen").arg(-shown.msecsTo(mainScreen.first()))));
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

        // What a kill during a store's write leaves, beside copies and set-aside files that are the
        // user's, whatever their names look like.
        const QStringList known = QDir(dataDir).entryList(QDir::Files | QDir::Hidden);
        QVERIFY(cutShortWrite(dataDir + "/preferences.json"));
        QStringList stale = QDir(dataDir).entryList(QDir::Files | QDir::Hidden);
        for (const QString& name : known)
            stale.removeAll(name);
        QCOMPARE(stale.size(), 1); // the write's own copy, cut short
        const QStringList kept = {"preferences.json.corrupt-1734000000000",
                                  "preferences.json.bak",
                                  "preferences.json.backup",
                                  "preferences.json.old",
                                  "preferences.json.Copy01",
                                  "preferences.json.Ab3dE9",
                                  "notes.json.Ab3dE9"};
        for (const QString& name : kept)
            QVERIFY(writeFile(dataDir + "/" + name, "{\"servers\": []}"));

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
