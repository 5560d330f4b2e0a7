// This machine's stand-ins: the registry file under killed and concurrent writers and other
// processes, a file that no longer decodes, the Windows commands and what taskkill may end.
#include "platform/json_file_registry.h"
#include "platform/reg_command.h"
#include "platform/registry_codes.h"
#include "platform/stand_in_command_runner.h"
#include "platform/stand_in_dns_cache.h"
#include "platform/started_processes.h"
#include "support/platform_fakes/recording_command_runner.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>

using namespace tarnix;
using namespace std::chrono_literals;
using platform::JsonFileRegistry;
using platform::RegistryValue;

namespace {
// The same key as in registry_writer.cpp; the two must stay equal, or parent and child would look
// for each other's values in different places.
const std::string kKey = "Software\\Tarnix\\StandInTest";
const QString kWriter = QStringLiteral(TARNIX_REGISTRY_WRITER);

// Lists the copies the registry sets aside when its file does not decode; an empty list means that
// no reader or writer found the file damaged.
QStringList leftovers(const QString& dir) {
    return QDir(dir).entryList({QStringLiteral("registry.json.corrupt-*")}, QDir::Files);
}

// Runs the writer to its end and returns its exit code. A failed start, a timeout or a crash gives
// -1, which the writer's own codes 0, 1 and 2 cannot be mistaken for.
int runWriter(const QStringList& args, QByteArray* out = nullptr) {
    QProcess p;
    p.start(kWriter, args);
    if (!p.waitForFinished(60000))
        return -1;
    if (out)
        *out = p.readAllStandardOutput();
    return p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
}
} // namespace

class TestPlatformStandIns : public QObject {
    Q_OBJECT
private:
    QTemporaryDir m_dir;
    QString file() const { return m_dir.filePath(QStringLiteral("registry.json")); }

private Q_SLOTS:
    // Qt calls this before every test and every data row. Without it the second corrupt-file row
    // would find two copies set aside instead of one.
    void init() {
        QFile::remove(file());
        for (const QString& f : leftovers(m_dir.path()))
            QFile::remove(m_dir.filePath(f));
    }

    // Twelve rounds on the same file, each killing the writer 5 to 59 ms after it reports ready,
    // so that the kills land at different points of a write.
    void killedWriterNeverTearsTheFile() {
        for (int round = 0; round < 12; ++round) {
            QProcess writer;
            writer.start(kWriter, {QStringLiteral("loop"), file()});
            // The writer prints "ready" only after storing both values of its round 0, so from
            // here on both exist and come from this run, not from the round before.
            QVERIFY(writer.waitForReadyRead(30000));
            QThread::msleep(QRandomGenerator::global()->bounded(5, 60));
            writer.kill(); // SIGKILL, wherever it is in a write
            QVERIFY(writer.waitForFinished(30000));

            JsonFileRegistry reg(file().toStdString());
            platform::RegistryResult err;
            const auto blob = reg.read(kKey, "Blob", &err);
            QVERIFY2(blob.has_value(), err.message.c_str());
            const auto counter = reg.read(kKey, "Counter");
            QVERIFY(counter.has_value());
            // Blob is written just before Counter: it holds Counter's round or the next one, whole.
            const std::string& text = blob->text;
            // The writer repeats its round number, so round 12 gives "12;12;12;" and so on, and
            // first becomes "12;". Every later chunk must equal it; a different number would mean
            // that two writes were mixed.
            const std::string first = text.substr(0, text.find(';') + 1);
            QVERIFY(text.size() >= 300000);
            for (std::size_t i = 0; i + first.size() <= text.size(); i += first.size())
                QVERIFY2(text.compare(i, first.size(), first) == 0, "blob mixes two writes");
            // stol stops at the semicolon, so "13;" gives 13. A kill between the two writes leaves
            // Blob at 13 and Counter at 12; a kill after the Counter write leaves them equal.
            const long round_ = std::stol(first);
            QVERIFY(round_ == long(counter->dword) || round_ == long(counter->dword) + 1);
        }
        // A file torn in any round would have been set aside by whoever read it next, and the copy
        // would still be here.
        QVERIFY(leftovers(m_dir.path()).isEmpty());
    }

    void secondProcessSeesWritesAtOnce() {
        JsonFileRegistry reg(file().toStdString());
        // This read comes before the child writes, so if the object kept what it saw here, the
        // same object would miss the child's value below.
        QVERIFY(!reg.read(kKey, "FromChild"));
        QCOMPARE(runWriter({QStringLiteral("write"), file(), QStringLiteral("FromChild"),
                            QStringLiteral("hello 你好")}),
                 0);
        QCOMPARE(reg.read(kKey, "FromChild"), RegistryValue::ofString("hello 你好"));

        // The other direction: a new process must find what the parent has just written. The
        // writer prints the text without a line end, so the output is compared exactly.
        QVERIFY(reg.write(kKey, "FromParent", RegistryValue::ofString("back")).ok);
        QByteArray out;
        QCOMPARE(runWriter({QStringLiteral("read"), file(), QStringLiteral("FromParent")}, &out), 0);
        QCOMPARE(out, QByteArray("back"));
    }

    // Three processes store 40 values each under names that do not overlap. A write that put back
    // an older copy of the whole file would drop another process's values, so all 120 are read at
    // the end.
    void concurrentWritersLoseNothing() {
        QProcess a, b;
        // start() does not wait for the child to finish, so both children can write while the
        // parent runs its own loop.
        a.start(kWriter, {QStringLiteral("many"), file(), QStringLiteral("A"), QStringLiteral("40")});
        b.start(kWriter, {QStringLiteral("many"), file(), QStringLiteral("B"), QStringLiteral("40")});
        JsonFileRegistry reg(file().toStdString());
        for (int i = 0; i < 40; ++i)
            QVERIFY(reg.write(kKey, "C" + std::to_string(i), RegistryValue::ofDword(std::uint32_t(i))).ok);
        // Both children must be done before the values are read, or one not yet written would look
        // lost. Their exit codes show whether any of their own writes failed.
        QVERIFY(a.waitForFinished(60000) && b.waitForFinished(60000));
        QCOMPARE(a.exitCode(), 0);
        QCOMPARE(b.exitCode(), 0);
        for (const char* prefix : {"A", "B", "C"})
            for (int i = 0; i < 40; ++i)
                QVERIFY2(reg.read(kKey, prefix + std::to_string(i)) ==
                             RegistryValue::ofDword(std::uint32_t(i)),
                         (prefix + std::to_string(i)).c_str());
    }

    // The first two rows do not parse; the others are valid JSON of the wrong shape. The last two
    // damage a value under K, not the key the test reads, so a single bad value must make the
    // whole file count as corrupt.
    void corruptFileIsSetAsideAndReported_data() {
        QTest::addColumn<QByteArray>("content");
        QTest::newRow("not JSON") << QByteArray("{\"keys\": {\"Softw");
        QTest::newRow("empty file") << QByteArray("");
        QTest::newRow("keys not an object") << QByteArray("{\"keys\": []}");
        QTest::newRow("DWORD holding text")
            << QByteArray(R"({"keys":{"K":{"V":{"type":"REG_DWORD","data":"x"}}}})");
        QTest::newRow("unknown type name")
            << QByteArray(R"({"keys":{"K":{"V":{"type":"REG_QWORD","data":1}}}})");
    }
    void corruptFileIsSetAsideAndReported() {
        QFETCH(QByteArray, content);
        {
            // The inner block closes the file, which flushes the content before the registry opens
            // it.
            QFile f(file());
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write(content);
        }
        JsonFileRegistry reg(file().toStdString());
        platform::RegistryResult err;
        // A missing value also reads as nothing; only the error code tells a damaged file from an
        // absent name.
        QVERIFY(!reg.read(kKey, "V", &err));
        QCOMPARE(err.code, platform::registry_codes::kRegistryCorrupt);
        QVERIFY2(err.message.find("set aside") != std::string::npos, err.message.c_str());

        const QStringList aside = leftovers(m_dir.path());
        QCOMPARE(aside.size(), 1);
        QFile kept(m_dir.filePath(aside.first()));
        QVERIFY(kept.open(QIODevice::ReadOnly));
        QCOMPARE(kept.readAll(), content); // the user's data is kept, byte for byte
        // The message must name the copy, so that whoever reads it can find the old data.
        QVERIFY2(err.message.find(aside.first().toStdString()) != std::string::npos, err.message.c_str());

        // Afterwards the registry works again, from empty.
        QVERIFY(reg.write(kKey, "V", RegistryValue::ofDword(7)).ok);
        QCOMPARE(reg.read(kKey, "V"), RegistryValue::ofDword(7));
        // Still one copy: the write and read above did not find the file damaged a second time.
        QCOMPARE(leftovers(m_dir.path()).size(), 1);
    }

    // Runs the commands in order against one registry, then checks what they left behind: the
    // flush count, the stored values and the log.
    void windowsCommandsMapToLocalEquivalents() {
        JsonFileRegistry reg(file().toStdString());
        platform::StandInDnsCache dns;
        fakes::RecordingCommandRunner local;
        platform::StandInCommandRunner runner(reg, dns, local);
        // The first element of argv is the program and the rest are its arguments.
        struct Row {
            std::vector<std::string> argv;
            int exitCode;
        };
        // Order matters: the add with /f stores D as 0x10, which is 16, and the later add and
        // delete without /f must leave it so. The full path in upper case must be taken as plain
        // ipconfig, and hkcu must work like HKCU.
        const std::vector<Row> rows = {
            {{"ipconfig", "/flushdns"}, 0},
            {{"C:\\Windows\\System32\\IPCONFIG.EXE", "/flushdns"}, 0},
            {{"netsh", "winhttp", "reset", "proxy"}, 0},
            {{"netsh", "winhttp", "import", "proxy", "source=ie"}, 0},
            {{"netsh", "winhttp", "set", "proxy", "127.0.0.1:1"}, 1},
            {{"ipconfig", "/release"}, 1},
            {{"reg", "query", "HKLM\\Software\\X", "/v", "Y"}, 1},
            {{"reg", "add", "hkcu\\Software\\Tarnix\\StandInTest", "/v", "D", "/t", "REG_DWORD", "/d", "0x10",
              "/f"},
             0},
            {{"reg", "add", "HKCU\\Software\\Tarnix\\StandInTest", "/v", "D", "/t", "REG_SZ", "/d", "x"}, 1},
            {{"reg", "add", "HKCU\\Software\\Tarnix\\StandInTest", "/v", "E", "/t", "REG_DWORD", "/d", "ten",
              "/f"},
             1},
            {{"reg", "delete", "HKCU\\Software\\Tarnix\\StandInTest", "/v", "D"}, 1},
            {{"reg", "query", "HKCU\\Software\\Tarnix\\StandInTest"}, 1},
            {{"taskkill", "/IM", "xray.exe"}, 1},
        };
        std::vector<std::vector<std::string>> expected;
        for (const auto& row : rows) {
            const std::vector<std::string> args(row.argv.begin() + 1, row.argv.end());
            const auto r = runner.run(row.argv.front(), args, 10s);
            // A refused command still counts as started and only its exit code is 1, like a tool
            // that ran and reported an error.
            QVERIFY2(r.started && r.exitCode == row.exitCode,
                     (row.argv.front() + " " + (args.empty() ? "" : args[0]) + ": exit " +
                      std::to_string(r.exitCode) + " " + r.error)
                         .c_str());
            expected.push_back(row.argv);
        }
        // The two /flushdns rows count, the second one by its full path; /release must not.
        QCOMPARE(dns.flushCount(), 2);
        QCOMPARE(reg.read(kKey, "D"),
                 RegistryValue::ofDword(16)); // neither the add without /f nor the delete
        // "ten" is not a number, so the add must fail without leaving a value behind.
        QVERIFY(!reg.exists(kKey, "E"));
        // The log holds refused commands too, in the order they were run and with the program name
        // as given.
        QCOMPARE(runner.log().argvs(), expected);
        QCOMPARE(local.log().size(), std::size_t(0)); // none of them ran anything real
    }

    void taskkillEndsOnlyRegisteredProcesses() {
        // Two processes with the image name "xray"; only the first is ours.
        const QString image = m_dir.filePath(QStringLiteral("xray"));
        // Starting /bin/sleep through a link named xray gives both processes that image name.
        // link() fails if the name is already taken, so an existing file is accepted as well.
        QVERIFY(QFile::link(QStringLiteral("/bin/sleep"), image) || QFile::exists(image));
        QProcess ours, foreign;
        ours.start(image, {QStringLiteral("60")});
        foreign.start(image, {QStringLiteral("60")});
        QVERIFY(ours.waitForStarted() && foreign.waitForStarted());
        // The ids are taken while both processes run, because processId() returns 0 once a process
        // has ended.
        const qint64 oursPid = ours.processId(), foreignPid = foreign.processId();
        auto& started = platform::StartedProcesses::instance();
        started.add("xray.exe", oursPid);

        JsonFileRegistry reg(file().toStdString());
        platform::StandInDnsCache dns;
        fakes::RecordingCommandRunner local;
        platform::StandInCommandRunner runner(reg, dns, local);

        auto r = runner.run("taskkill", {"/F", "/IM", "xray.exe"}, 10s);
        QCOMPARE(r.exitCode, 0);
        QVERIFY(r.output.find(std::to_string(oursPid)) != std::string::npos);
        QVERIFY(ours.waitForFinished(10000));
        // CrashExit shows that a signal ended it; a sleep that ran its 60 seconds would have
        // exited normally.
        QCOMPARE(ours.exitStatus(), QProcess::CrashExit);
        QCOMPARE(foreign.state(), QProcess::Running);

        // Ours is gone: nothing of that name is left to end, and the stranger is not touched.
        r = runner.run("taskkill", {"/F", "/IM", "XRAY"}, 10s);
        QCOMPARE(r.exitCode, 128);
        // Giving the exact process id does not help either: an id that was never registered gets
        // 128, the same answer as when nothing matches.
        r = runner.run("taskkill", {"/F", "/T", "/PID", std::to_string(foreignPid)}, 10s);
        QCOMPARE(r.exitCode, 128);
        // Waiting lets Qt notice an exit, so the state read next is not an outdated one.
        QVERIFY(!foreign.waitForFinished(300));
        QCOMPARE(foreign.state(), QProcess::Running);

        // Registration is the only thing that changes here; the same command with the same id now
        // returns 0 and ends the process.
        started.add("xray.exe", foreignPid);
        r = runner.run("taskkill", {"/F", "/T", "/PID", std::to_string(foreignPid)}, 10s);
        QCOMPARE(r.exitCode, 0);
        QVERIFY(foreign.waitForFinished(10000));
        // Leaves the shared list without these ids, which the system may later give to unrelated
        // processes.
        started.remove(oursPid);
        started.remove(foreignPid);
        QVERIFY(started.pidsOf("xray.exe").empty());
        QCOMPARE(local.log().size(), std::size_t(0));
    }
};

QTEST_GUILESS_MAIN(TestPlatformStandIns)
#include "tst_platform_stand_ins.moc"
