// The record of started processes: which recorded process a later run may end (only one whose
// owner is gone and whose pid, start time and executable all still match), what a corrupt record
// does, that the record follows a core started through a script to the executable it becomes, and
// that the stand-in's taskkill ends such a left-behind process.
#include "platform/stand_in_command_runner.h"
#include "platform/stand_in_dns_cache.h"
#include "platform/started_processes.h"
#include "support/platform_fakes/fake_registry.h"
#include "support/platform_fakes/recording_command_runner.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>
#include <nlohmann/json.hpp>

using namespace tarnix;
using namespace std::chrono_literals;
using platform::ProcessIdentity;
using platform::StartedProcesses;
using Json = nlohmann::json;

namespace {

// A run of the program that has ended: no process has this number.
const ProcessIdentity kGoneOwner{2147480000, 1, "/opt/tarnix/tarnix"};

// The key names, and pid and start time as numbers, are the form in which the record is read back.
// One row of the corrupt-record test shows that a pid given as text makes the whole record
// unusable.
Json identityJson(const ProcessIdentity& p) {
    return Json{{"pid", p.pid}, {"startTime", p.startTime}, {"exe", p.exe}};
}

// One element of the record's "entries" list. The image goes in as "xray" while the sweeps below
// ask for "xray.exe", so the tests also rely on the two forms being matched.
Json entry(const std::string& image, const ProcessIdentity& process, const ProcessIdentity& owner,
           const std::string& bootId) {
    return Json{{"image", image},
                {"process", identityJson(process)},
                {"owner", identityJson(owner)},
                {"bootId", bootId}};
}

// A short write counts as a failure too. The QFile closes on return, so the bytes are in the file
// before the record is read.
bool writeText(const QString& path, const QByteArray& text) {
    QFile f(path);
    return f.open(QIODevice::WriteOnly | QIODevice::Truncate) && f.write(text) == text.size();
}

QByteArray readText(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// A process that lives until it is ended (bounded: one minute).
bool startSleeper(QProcess& p) {
    p.start(QStringLiteral("/bin/sleep"), {QStringLiteral("60")});
    return p.waitForStarted(10000);
}

// Each value but None spoils exactly one part of an otherwise matching entry, so a row's result
// can be put down to that part alone.
enum class Change { None, OtherExecutable, OtherStartTime, OwnerAlive, OtherImage, OtherBoot };

} // namespace

// Lets the enum travel through the QVariant cells of a test table. The macro specialises a
// template, so it has to stand outside the unnamed namespace.
Q_DECLARE_METATYPE(Change)

class TestStartedProcesses : public QObject {
    Q_OBJECT
private:
    QTemporaryDir m_dir;
    QString file() const { return m_dir.filePath(QStringLiteral("started_processes.json")); }

private Q_SLOTS:
    // Runs before every row. The folder lives as long as the test object, so a record left by one
    // row would otherwise be read by the next.
    void init() {
        for (const QString& f : QDir(m_dir.path()).entryList(QDir::Files))
            QFile::remove(m_dir.filePath(f));
    }

    void leftBehindEndedOnlyWhenAllMatch_data() {
        QTest::addColumn<Change>("change");
        QTest::addColumn<bool>("ended");
        // Separate from "ended" because entries whose process is spared split in two: a wrong
        // start time or boot drops the entry, while a different executable, a living owner or
        // another image keeps it.
        QTest::addColumn<bool>("kept"); // still in the record afterwards
        QTest::newRow("pid, start time and executable match") << Change::None << true << false;
        QTest::newRow("pid reused by another executable") << Change::OtherExecutable << false << true;
        QTest::newRow("start time differs (a reused pid)") << Change::OtherStartTime << false << false;
        QTest::newRow("its run still lives") << Change::OwnerAlive << false << true;
        QTest::newRow("another image") << Change::OtherImage << false << true;
        QTest::newRow("another boot") << Change::OtherBoot << false << false;
    }
    void leftBehindEndedOnlyWhenAllMatch() {
        QFETCH(Change, change);
        QFETCH(bool, ended);
        QFETCH(bool, kept);
        QProcess victim, liveOwner;
        QVERIFY(startSleeper(victim) && startSleeper(liveOwner));
        // Read from the running sleeper, so the entry starts out true in every part; the switch
        // below then changes at most one of them.
        const auto found = platform::processIdentity(victim.processId());
        QVERIFY(found);
        ProcessIdentity recorded = *found;
        ProcessIdentity owner = kGoneOwner;
        std::string image = "xray", boot = platform::currentBootId();
        switch (change) {
        case Change::None:
            break;
        case Change::OtherExecutable:
            recorded.exe = "/opt/tarnix/xray/xray";
            break;
        case Change::OtherStartTime:
            // The pid still names a living process, but one step in start time is enough to make
            // it a different process from the recorded one.
            recorded.startTime += 1;
            break;
        case Change::OwnerAlive:
            // The second sleeper plays another run of the program that is still alive, so its
            // process is not an orphan even though everything else matches.
            owner = *platform::processIdentity(liveOwner.processId());
            break;
        case Change::OtherImage:
            image = "sleep";
            break;
        case Change::OtherBoot:
            // Pids and start times identify a process only within one boot, so a match carried
            // over from another boot proves nothing.
            boot = "00000000-0000-0000-0000-000000000000";
            break;
        }
        QVERIFY(writeText(file(),
                          QByteArray::fromStdString(
                              Json{{"entries", Json::array({entry(image, recorded, owner, boot)})}}.dump())));

        StartedProcesses processes(file().toStdString());
        const auto sweep = processes.endOrphans("xray.exe", 3000ms);
        QVERIFY(!sweep.recordSetAside);
        QCOMPARE(sweep.ended.size(), ended ? std::size_t(1) : std::size_t(0));
        if (ended) {
            QCOMPARE(sweep.ended.front(), victim.processId());
            // Waiting also lets QProcess notice the death. Qt reports an end by signal as
            // CrashExit, which tells a killed sleeper from one whose minute simply ran out.
            QVERIFY(victim.waitForFinished(10000));
            QCOMPARE(victim.exitStatus(), QProcess::CrashExit);
        } else {
            // A timeout is the wanted result here: 200 ms leave time for a wrongly sent signal to
            // show, and the wait refreshes the state checked next.
            QVERIFY(!victim.waitForFinished(200));
            QCOMPARE(victim.state(), QProcess::Running);
        }
        QCOMPARE(processes.records().size(), kept ? std::size_t(1) : std::size_t(0));
        victim.kill();
        liveOwner.kill();
        victim.waitForFinished(10000);
        liveOwner.waitForFinished(10000);
    }

    void corruptRecordEndsNothingAndIsSetAside_data() {
        QTest::addColumn<QByteArray>("text");
        QTest::newRow("not JSON") << QByteArray("{\"entries\": [ {\"image\": \"xray\", ");
        // Valid JSON of the wrong shape, so parsing alone would let it through; the row after it
        // goes one level deeper, to the type of a single field.
        QTest::newRow("entries not a list") << QByteArray(R"({"entries": {"image": "xray"}})");
        QTest::newRow("pid is text") << QByteArray(
            R"({"entries": [{"image": "xray", "process": {"pid": "1", "startTime": 1, "exe": "/x"},)"
            R"( "owner": {"pid": 2, "startTime": 1, "exe": "/y"}, "bootId": "b"}]})");
        // The length is given because the first byte is zero and would end a plain C string at
        // once. 12 covers the 11 bytes written out plus the literal's closing zero.
        QTest::newRow("binary") << QByteArray("\x00\xff\xfe garbage", 12);
    }
    void corruptRecordEndsNothingAndIsSetAside() {
        QFETCH(QByteArray, text);
        QProcess victim;
        QVERIFY(startSleeper(victim));
        QVERIFY(writeText(file(), text));

        StartedProcesses processes(file().toStdString());
        const auto sweep = processes.endOrphans("xray.exe", 1000ms);
        QVERIFY(sweep.ended.empty());
        QVERIFY(sweep.recordSetAside);
        QCOMPARE(readText(QString::fromStdString(sweep.setAsideAs)), text); // kept as it was, for a look
        // The bad file has been moved away rather than copied, which leaves its name free for the
        // fresh record made below.
        QVERIFY(!QFile::exists(file()));
        QCOMPARE(victim.state(), QProcess::Running);

        // The list goes on working: a new entry is recorded in a fresh file.
        processes.add("xray.exe", victim.processId());
        const auto records = processes.records();
        QCOMPARE(records.size(), std::size_t(1));
        QCOMPARE(records.front().process.pid, victim.processId());
        processes.remove(victim.processId());
        QVERIFY(processes.records().empty());
        victim.kill();
        victim.waitForFinished(10000);
    }

    void recordFollowsAScriptToItsExecutable() {
        // Like the core's shim: a script that hands over to the real program with exec.
        QProcess core;
        // exec keeps the pid and start time and replaces only the executable. The 0.3 second sleep
        // gives add() time to record the process while it is still Python.
        core.start(
            QStringLiteral("/usr/bin/python3"),
            {QStringLiteral("-c"),
             QStringLiteral("import os, time; time.sleep(0.3); os.execv('/bin/sleep', ['sleep', '60'])")});
        QVERIFY(core.waitForStarted(10000));
        StartedProcesses processes(file().toStdString());
        processes.add("xray.exe", core.processId());
        QCOMPARE(processes.records().size(), std::size_t(1));

        QElapsedTimer clock;
        clock.start();
        std::string sleepExe;
        while (clock.elapsed() < 8000) {
            // Asks the system, not the record, so the expected path is found independently. It is
            // read instead of written down because /bin/sleep may resolve to another path.
            const auto now = platform::processIdentity(core.processId());
            if (now && now->exe.find("python") == std::string::npos) {
                sleepExe = now->exe;
                break;
            }
            QTest::qWait(20);
        }
        QVERIFY2(!sleepExe.empty(), "the script did not hand over");
        // The record may lag behind the process, so the comparison is repeated for up to five
        // seconds instead of being made once.
        QTRY_COMPARE_WITH_TIMEOUT(processes.records().front().process.exe, sleepExe, 5000);
        const auto record = processes.records().front();
        // add() was given no owner, so it must have entered the calling process, here the test
        // program itself.
        QCOMPARE(record.owner, *platform::processIdentity(QCoreApplication::applicationPid()));
        QCOMPARE(record.image, std::string("xray"));

        // A process of this run is never taken for a left-behind one.
        QVERIFY(processes.endOrphans("xray.exe", 500ms).ended.empty());
        QCOMPARE(core.state(), QProcess::Running);
        processes.remove(core.processId());
        core.kill();
        core.waitForFinished(10000);
    }

    void taskkillEndsALeftBehindCore() {
        QProcess victim;
        QVERIFY(startSleeper(victim));
        const auto found = platform::processIdentity(victim.processId());
        QVERIFY(found);
        // The same fully matching entry as the Change::None row, this time swept through the
        // command runner instead of by a direct call.
        QVERIFY(writeText(
            file(),
            QByteArray::fromStdString(
                Json{{"entries", Json::array({entry("xray", *found, kGoneOwner, platform::currentBootId())})}}
                    .dump())));
        StartedProcesses processes(file().toStdString());
        fakes::FakeRegistry registry;
        platform::StandInDnsCache dns;
        fakes::RecordingCommandRunner local;
        // The four objects passed in are declared before the runner, so they are destroyed after
        // it.
        platform::StandInCommandRunner runner(registry, dns, local, processes);

        auto r = runner.run("taskkill", {"/F", "/IM", "xray.exe"}, 10s);
        QCOMPARE(r.exitCode, 0);
        QVERIFY(r.output.find(std::to_string(victim.processId())) != std::string::npos);
        QVERIFY(victim.waitForFinished(10000));
        QVERIFY(processes.records().empty());
        // The first run ended the process and dropped its entry, so the same command now finds
        // nothing and answers 128, taskkill's code for no matching process.
        r = runner.run("taskkill", {"/F", "/IM", "xray.exe"}, 10s);
        QCOMPARE(r.exitCode, 128);
    }
};

// Supplies a QCoreApplication without a display, which qWait and the process signals need. The
// .moc file is included below because the Q_OBJECT class is defined in this source file.
QTEST_GUILESS_MAIN(TestStartedProcesses)
#include "tst_started_processes.moc"
