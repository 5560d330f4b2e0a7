// Test tables are easier to read with plain string literals.
#undef QT_NO_CAST_FROM_ASCII
#include "core/app_logger.h"
#include "core/redaction.h"
#include "support/await.h"
#include "support/log_capture.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QPromise>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

using namespace tarnix;
using tarnix::testkit::await;

namespace {

// A sink that counts how often it was released.
class CountingSink final : public LogSink {
public:
    // Keeps the line in memory, so a test can see which entries reached this sink without reading
    // a file.
    void write(const QByteArray& line) override { lines.append(QString::fromUtf8(line)); }
    QStringList lines;
    // Tests expect exactly 1 here, even after several closes.
    int releases = 0;

protected:
    // Reached through the close() of the base class, so the count shows whether repeated closes
    // release more than once.
    void release() override { ++releases; }
};

// Short waits keep the closeAll tests quick. The timing checks below are worked out from these two
// values, 400 ms for each kind of pending work and 100 ms for the pause, so change them together.
AppLogger::Options optionsIn(const QString& dir) {
    AppLogger::Options options;
    options.logDir = dir;
    options.toStderr = false;
    options.timings.pendingWait = std::chrono::milliseconds(400);
    options.timings.closePause = std::chrono::milliseconds(100);
    return options;
}

// A sink whose open has completed already: the next entry adopts it.
std::shared_ptr<CountingSink> addOpenedSink(AppLogger& logger, const QString& name) {
    // Shared with the caller, who goes on looking at the same object after the logger has taken
    // it.
    auto sink = std::make_shared<CountingSink>();
    QPromise<std::shared_ptr<LogSink>> opened;
    opened.start();
    opened.addResult(sink);
    // Has to happen before the promise goes out of scope: destroying an unfinished QPromise
    // cancels its future.
    opened.finish();
    logger.addPendingOpen(name, opened.future());
    return sink;
}

// A file that cannot be opened gives an empty list, so callers compare the size before they index.
// Empty parts are skipped because the newline after the last entry would otherwise count as a
// line.
QStringList fileLines(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

// Raw bytes, so the search for secrets sees exactly what is on disk.
QByteArray fileBytes(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

} // namespace

// Drives a logger from its entry methods to its file, its capture and any added sinks, then
// through closeAll. Each slot builds its own logger, and those that read a file use a subfolder of
// their own, so no slot sees another's entries. Files are read while the logger is still alive, so
// an entry has to be on disk when the logging call returns. closeAll is a coroutine; await runs it
// to its end while timers fire.
class TestAppLogger : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void entriesReachFileAndCaptureInOrder();
    void entriesBelowTheLevelReachOnlyTheCapture();
    void errorEntries_data();
    void errorEntries();
    void secretsNeverReachTheFile();
    void fileRotatesAndKeepsAFew();
    void closeAllWithNothingPending();
    void closeAllBoundsPendingOpensAndWrites();
    void closeAllClosesSinksOnceAndLoggerStaysUsable();
    void entriesDuringWindDownAreKept();
    void cutForLog_data();
    void cutForLog();

private:
    // Removed with its content when the test object is destroyed.
    QTemporaryDir m_dir;
};

// One list of expected entries serves both the capture and the file; the file adds only a time
// stamp in front.
void TestAppLogger::entriesReachFileAndCaptureInOrder() {
    AppLogger logger(optionsIn(m_dir.filePath("order")));
    testkit::LogCapture capture(logger);
    logger.debug("第一条", "ConnectionProvider");
    logger.info("second", "v2rayparser");
    logger.warn("third", "HomePage");
    logger.error("fourth", "V2RayService");
    const QStringList expected{"DEBUG [ConnectionProvider] 第一条", "INFO [v2rayparser] second",
                               "WARN [HomePage] third", "ERROR [V2RayService] fourth"};
    QCOMPARE(capture.entries(), expected);

    const QStringList lines = fileLines(logger.logFilePath());
    QCOMPARE(lines.size(), expected.size());
    // Date, time with milliseconds, then anything without a space, such as a zone offset. The rest
    // of the line is group 1 and must equal the captured entry.
    static const QRegularExpression stamp(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}\S* (.*)$)");
    for (int i = 0; i < lines.size(); ++i) {
        const auto m = stamp.match(lines[i]);
        QVERIFY2(m.hasMatch(), qPrintable(lines[i]));
        QCOMPARE(m.captured(1), expected[i]);
    }
    // Readable by the user only, in a folder of the user's own.
    const auto perms = QFile::permissions(logger.logFilePath());
    // Takes away the permissions that are allowed; whatever remains, such as reading by the group
    // or execution, fails the comparison. Qt reports the owner and the current user separately, so
    // both are listed.
    QCOMPARE(perms & ~(QFileDevice::ReadUser | QFileDevice::WriteUser | QFileDevice::ReadOwner |
                       QFileDevice::WriteOwner),
             QFileDevice::Permissions());
    const auto dirPerms = QFile::permissions(m_dir.filePath("order"));
    QVERIFY(!(dirPerms & (QFileDevice::ReadOther | QFileDevice::ReadGroup | QFileDevice::ExeOther)));
}

// The capture is created after the first two entries and therefore holds neither. From then on it
// gets the debug entry as well, which shows that the level filters the file but not the capture.
void TestAppLogger::entriesBelowTheLevelReachOnlyTheCapture() {
    auto options = optionsIn(m_dir.filePath("level"));
    options.minLevel = QStringLiteral("INFO");
    AppLogger logger(options);
    logger.debug("hidden", "ServerProvider");
    logger.info("shown", "ServerProvider");
    testkit::LogCapture capture(logger);
    logger.debug("captured only", "ServerProvider");
    logger.error("shown too", "ServerProvider");
    QCOMPARE(capture.entries(),
             QStringList({"DEBUG [ServerProvider] captured only", "ERROR [ServerProvider] shown too"}));
    const QStringList lines = fileLines(logger.logFilePath());
    // The two debug entries are missing from the file, the one logged during the capture included.
    QCOMPARE(lines.size(), 2);
    QVERIFY(lines[0].endsWith("INFO [ServerProvider] shown"));
    QVERIFY(lines[1].endsWith("ERROR [ServerProvider] shown too"));
}

// Optional columns keep "not given" apart from "given but empty", which lead to different entries.
void TestAppLogger::errorEntries_data() {
    QTest::addColumn<std::optional<QString>>("error");
    QTest::addColumn<std::optional<QString>>("stack");
    QTest::addColumn<QStringList>("expected");
    const auto none = std::optional<QString>();
    QTest::newRow("message only") << none << none << QStringList{"ERROR [ProxyService] 设置失败"};
    QTest::newRow("with error") << std::optional<QString>("timeout") << none
                                << QStringList{"ERROR [ProxyService] 设置失败",
                                               "ERROR [ProxyService] 错误详情: timeout"};
    // The stack starts on a new line but stays part of the same entry, so this row expects two
    // entries and not four.
    QTest::newRow("stack only") << none << std::optional<QString>("#0 main\n#1 start")
                                << QStringList{"ERROR [ProxyService] 设置失败",
                                               "ERROR [ProxyService] 堆栈跟踪:\n#0 main\n#1 start"};
    QTest::newRow("both") << std::optional<QString>("timeout") << std::optional<QString>("#0 main")
                          << QStringList{"ERROR [ProxyService] 设置失败",
                                         "ERROR [ProxyService] 错误详情: timeout",
                                         "ERROR [ProxyService] 堆栈跟踪:\n#0 main"};
    // The optional holds a value, so the detail entry is written although nothing follows its
    // colon.
    QTest::newRow("empty error is still given")
        << std::optional<QString>("") << none
        << QStringList{"ERROR [ProxyService] 设置失败", "ERROR [ProxyService] 错误详情: "};
}

// One call to error gives one to three entries: the message, then the error, then the stack, each
// only if given.
void TestAppLogger::errorEntries() {
    QFETCH(std::optional<QString>, error);
    QFETCH(std::optional<QString>, stack);
    QFETCH(QStringList, expected);
    AppLogger logger(optionsIn(QString()));
    testkit::LogCapture capture(logger);
    logger.error("设置失败", "ProxyService", error, stack);
    QCOMPARE(capture.entries(), expected);
}

// Sends the same kinds of secrets through callers that redact and callers that do not, then
// searches the file for both.
void TestAppLogger::secretsNeverReachTheFile() {
    AppLogger logger(optionsIn(m_dir.filePath("secrets")));
    const QString vless =
        "vless://"
        "0b1c2d3e-aaaa-4bbb-8ccc-0123456789ab@127.0.0.1:443?security=reality&pbk=VlessPbkSecret&sid=ab12cd34";
    // The whole body of this link is Base64, so its id cannot be found by looking at the plain
    // text.
    const QString vmess =
        "vmess://" + QString::fromLatin1(QByteArray(R"({"v":"2","add":"127.0.0.1","port":"443",)"
                                                    R"("id":"9f8e7d6c-5b4a-4321-9876-fedcba987654"})")
                                             .toBase64());
    // Here only the method and password are encoded; the address stays readable.
    const QString ss = "ss://" +
                       QString::fromLatin1(QByteArray("chacha20-ietf-poly1305:SsSecretPass").toBase64()) +
                       "@127.0.0.1:8388#n";
    const QString config =
        R"({"outbounds":[{"protocol":"trojan","settings":{"servers":[{"address":"127.0.0.1",)"
        R"("port":443,"password":"TrojanCfgSecret"}]}}]})";
    // As callers should do it: redacted and cut.
    logger.info("解析链接: " + tarnix::cutForLog(redactLink(vless)), "VlessURL");
    logger.info("配置: " + tarnix::cutForLog(redactConfig(config), kLogCutLong), "V2RayService");
    // And as a careless caller might: the logger still masks them.
    logger.info("导入: " + vmess, "VmessURL");
    logger.warn("导入失败: " + ss, "ShadowSocksURL");
    // The configuration goes in as the error argument, so the detail entry has to be masked as
    // well, not just the message.
    logger.error("启动失败", "V2RayService", config);

    // Without this check a missing file would pass each of the searches below that expect to find
    // nothing.
    const QByteArray text = fileBytes(logger.logFilePath());
    QVERIFY(!text.isEmpty());
    for (const char* secret : {"aaaa-4bbb-8ccc", "VlessPbkSecret", "ab12cd34", "5b4a-4321-9876",
                               "SsSecretPass", "TrojanCfgSecret"})
        QVERIFY2(!text.contains(secret), secret);
    QVERIFY(!text.contains(vmess.mid(8).toLatin1()));
    QVERIFY(!text.contains(ss.mid(5, 20).toLatin1()));
    // The first eight characters of an id and the address survive, so a maintainer can still tell
    // which node an entry is about. The vmess body appears decoded, with its id cut the same way.
    QVERIFY(text.contains("vless://0b1c2d3e***@127.0.0.1:443"));
    QVERIFY(text.contains("\"id\":\"9f8e7d6c***\""));
}

// Each line takes more than 100 bytes, so 200 lines need over 20000, while three files of 2000
// bytes hold 6000 at most. The oldest entries must therefore be dropped.
void TestAppLogger::fileRotatesAndKeepsAFew() {
    auto options = optionsIn(m_dir.filePath("rotate"));
    options.maxFileBytes = 2000;
    options.keptFiles = 2;
    AppLogger logger(options);
    const QString pad(60, QLatin1Char('x'));
    const int count = 200;
    for (int i = 0; i < count; ++i)
        logger.info(QStringLiteral("line %1 ").arg(i, 4, 10, QLatin1Char('0')) + pad, "Test");

    const QString base = logger.logFilePath();
    QVERIFY(QFile::exists(base));
    QVERIFY(QFile::exists(base + ".1"));
    QVERIFY(QFile::exists(base + ".2"));
    QVERIFY(!QFile::exists(base + ".3"));
    QStringList all;
    // From the oldest file to the current one, so the line numbers must rise by one across the
    // file borders too.
    for (const QString& path : QStringList{base + ".2", base + ".1", base}) {
        // The limit holds for finished files as well: the file changes before a line would push it
        // over, not after.
        QVERIFY(QFileInfo(path).size() <= options.maxFileBytes);
        all += fileLines(path);
    }
    // The newest entries survive, consecutive and in order, the last one in the current file.
    QVERIFY(fileLines(base).constLast().contains(
        QStringLiteral("line %1").arg(count - 1, 4, 10, QLatin1Char('0'))));
    static const QRegularExpression number(R"(line (\d{4}))");
    // No fixed start is expected, because how many lines survive depends on the length of the time
    // stamp.
    int previous = -1;
    for (const QString& line : all) {
        const int n = number.match(line).captured(1).toInt();
        if (previous >= 0)
            QCOMPARE(n, previous + 1);
        previous = n;
    }
}

// With nothing to wait for, only the pause of 100 ms remains; 5 ms are allowed for timer
// inaccuracy.
void TestAppLogger::closeAllWithNothingPending() {
    AppLogger logger(optionsIn(QString()));
    QElapsedTimer timer;
    timer.start();
    await(logger.closeAll());
    QVERIFY2(timer.elapsed() >= 100 - 5, qPrintable(QString::number(timer.elapsed()))); // the pause was made
}

// Shows that closeAll ends even if an open and a write never do, and that it gives each kind of
// work its own wait.
void TestAppLogger::closeAllBoundsPendingOpensAndWrites() {
    AppLogger logger(optionsIn(QString()));
    // Started but not finished, so the future stays unfinished for as long as the promise lives.
    QPromise<std::shared_ptr<LogSink>> neverOpens;
    neverOpens.start();
    QPromise<void> neverWritten;
    neverWritten.start();
    logger.addPendingOpen("stuck", neverOpens.future());
    logger.addPendingWrite("stuck", neverWritten.future());

    // A second open that completes in time with a sink: the sink is closed.
    auto late = std::make_shared<CountingSink>();
    QPromise<std::shared_ptr<LogSink>> opensLate;
    opensLate.start();
    logger.addPendingOpen("late", opensLate.future());
    // Fires well within the 400 ms wait for opens. Capturing by reference works because the await
    // below keeps this function, and so its locals, alive until then.
    QTimer::singleShot(50, [&] {
        opensLate.addResult(late);
        opensLate.finish();
    });

    QElapsedTimer timer;
    timer.start();
    // The least time is 400 ms for opens, 400 ms for writes and 100 ms of pause, 900 in all, less
    // 10 for inaccuracy. The limit given to await is far higher, so it only matters if closeAll
    // hangs.
    await(logger.closeAll(), std::chrono::milliseconds(20000));
    // Both stuck waits ran out (opens, then writes), and not much longer than that.
    QVERIFY(timer.elapsed() >= 2 * 400 + 100 - 10);
    QVERIFY(timer.elapsed() < 10000);
    // This sink never got an entry, yet it is closed, although the other open used up the whole
    // wait.
    QCOMPARE(late->releases, 1);

    // Forgotten: a second closeAll waits for neither.
    timer.restart();
    // Only the pause is left, about 100 ms; waiting again for either stuck future would take at
    // least 400.
    await(logger.closeAll(), std::chrono::milliseconds(20000));
    QVERIFY(timer.elapsed() < 400);
    // Ends both futures in an orderly way; they would otherwise be cancelled when the promises are
    // destroyed.
    neverOpens.finish();
    neverWritten.finish();
}

// Covers repeated closing, a sink that arrives already closed, and logging after closeAll, which
// has to open the file anew.
void TestAppLogger::closeAllClosesSinksOnceAndLoggerStaysUsable() {
    AppLogger logger(optionsIn(m_dir.filePath("reopen")));
    auto extra = addOpenedSink(logger, "extra");
    logger.info("before", "Test");
    // The entry just logged made the logger adopt the sink and also went to it.
    QCOMPARE(extra->lines.size(), 1);

    auto closedEarly = std::make_shared<CountingSink>();
    // Its one release happens here, so the count must still be 1 after closeAll has met it.
    closedEarly->close();
    QPromise<std::shared_ptr<LogSink>> openedClosed;
    openedClosed.start();
    openedClosed.addResult(closedEarly);
    openedClosed.finish();
    logger.addPendingOpen("closed", openedClosed.future());

    await(logger.closeAll());
    QCOMPARE(extra->releases, 1);
    QCOMPARE(closedEarly->releases, 1);
    // The second call finds no open sink, so the count does not move.
    await(logger.closeAll());
    QCOMPARE(extra->releases, 1);

    // The file was let go: moved away, it gets no more entries, and a new file takes the next one.
    const QString path = logger.logFilePath();
    QVERIFY(QFile::rename(path, path + ".old"));
    logger.info("after", "Test");
    // The closed sink is not taken up again; only the file comes back.
    QCOMPARE(extra->lines.size(), 1);
    QCOMPARE(fileLines(path + ".old").size(), 1);
    const QStringList now = fileLines(path);
    // Exactly one line: a new file was made at the old path, and the earlier entry stayed in the
    // renamed one.
    QCOMPARE(now.size(), 1);
    QVERIFY(now[0].endsWith("INFO [Test] after"));
}

// Lines logged while closeAll winds down (a close in flight, a pending write, the pause) reached
// closed sinks and were lost. They are kept and written, in order, once the wind-down is over.
void TestAppLogger::entriesDuringWindDownAreKept() {
    AppLogger::Options options = optionsIn(m_dir.filePath("winddown"));
    // Longer than usual, so there is room to log inside the pause. The pending write ends at about
    // 50 ms and the pause lasts until about 650, with the second timer at 300 in between.
    options.timings.closePause = std::chrono::milliseconds(600);
    AppLogger logger(options);
    auto extra = addOpenedSink(logger, "extra");
    logger.info("before", "Test");
    QPromise<void> writing;
    writing.start();
    logger.addPendingWrite("slow", writing.future());
    // Logs first and finishes the write afterwards, so the entry surely falls into the wait.
    QTimer::singleShot(50, [&] {
        logger.info("during the wait", "Test");
        writing.finish();
    });
    QTimer::singleShot(300, [&] { logger.warn("during the pause", "Test"); }); // the pause ends near 650 ms
    // The task runs up to its first suspension and then returns here, so the next entry is logged
    // with closeAll already under way and before any timer can fire.
    auto task = logger.closeAll();
    logger.info("at once", "Test");
    await(std::move(task));

    QCOMPARE(extra->releases, 1);
    QCOMPARE(extra->lines.size(), 1); // a closed sink is never written to
    const QStringList lines = fileLines(logger.logFilePath());
    // The one entry from before plus the three held back, in the order in which they were logged.
    QCOMPARE(lines.size(), 4);
    QVERIFY(lines[0].endsWith("INFO [Test] before"));
    QVERIFY(lines[1].endsWith("INFO [Test] at once"));
    QVERIFY(lines[2].endsWith("INFO [Test] during the wait"));
    QVERIFY2(lines[3].endsWith("WARN [Test] during the pause"), qPrintable(lines.join("\n")));
    // And it goes on as before.
    logger.info("after", "Test");
    // The fifth line shows that entries are written at once again and no longer held back.
    QCOMPARE(fileLines(logger.logFilePath()).size(), 5);
}

// The limit counts only the text that is kept. The suffix comes on top of it and gives the length
// of the whole text.
void TestAppLogger::cutForLog_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("max");
    QTest::addColumn<QString>("expected");
    QTest::newRow("short stays") << "abc" << 150 << "abc";
    QTest::newRow("exactly the limit stays") << QString(150, 'a') << 150 << QString(150, 'a');
    QTest::newRow("one over") << QString(151, 'a') << 150 << QString(150, 'a') + "... (总长度: 151)";
    QTest::newRow("long limit") << QString(1500, 'b') << 1000 << QString(1000, 'b') + "... (总长度: 1500)";
    QTest::newRow("chinese") << "一二三四五" << 2 << "一二... (总长度: 5)";
    // The emoji takes two UTF-16 units, so the text is 2 + 2 + 2 = 6 long. A cut at 3 would keep
    // half of the emoji, so it moves back to 2.
    QTest::newRow("surrogate pair not split")
        << "ab" + QString::fromUtf8("😀") + "cd" << 3 << "ab... (总长度: 6)";
    QTest::newRow("empty") << "" << 150 << "";
}

void TestAppLogger::cutForLog() {
    QFETCH(QString, text);
    QFETCH(int, max);
    QFETCH(QString, expected);
    // The qualified name is needed, because the slot of the same name hides the free function
    // inside this class.
    QCOMPARE(tarnix::cutForLog(text, max), expected);
}

// The QCoreApplication made here gives the timers and the closeAll coroutine an event loop to run
// on.
QTEST_GUILESS_MAIN(TestAppLogger)
#include "tst_app_logger.moc"
