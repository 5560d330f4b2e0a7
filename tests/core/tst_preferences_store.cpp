// Test tables are easier to read with plain string literals.
#undef QT_NO_CAST_FROM_ASCII
#include "core/app_logger.h"
#include "core/preferences_store.h"
#include "support/await.h"
#include "support/cut_short_write.h"
#include "support/log_capture.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRandomGenerator>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <qcoro/qcorotimer.h>

using namespace tarnix;
using tarnix::testkit::await;

namespace {

using Value = std::variant<QString, bool, int, QStringList>;

// A version of the large value: n items, each carrying the version's marker.
QStringList version(const QString& marker, int n) {
    return QStringList(n, marker + QString(80, QLatin1Char('x')));
}

void tellReady() {
    std::fputs("ready\n", stdout);
    std::fflush(stdout);
}

// The child's half of the kill table. "changes": rewrites one large value every few milliseconds
// with the event loop running, each version with its own marker, so that the writes run in the
// background one after another, until it is killed (or its bounds run out). "exit": one change,
// then the end of the program: the last write is the one the store makes as it goes.
int runWriter(const QString& mode, const QString& path) {
    PreferencesStore store(path);
    if (mode == QLatin1String("exit")) {
        store.setStringList(QStringLiteral("servers"), version(QStringLiteral("exit-"), 20000));
        tellReady();
        return 0;
    }
    int round = 0;
    QElapsedTimer elapsed;
    elapsed.start();
    QTimer timer;
    QObject::connect(&timer, &QTimer::timeout, [&] {
        store.setStringList(QStringLiteral("servers"), version(QStringLiteral("round-%1-").arg(round), 2000));
        store.setInt(QStringLiteral("round"), round);
        if (round++ == 0)
            tellReady();
        if (elapsed.elapsed() > 30000)
            QCoreApplication::quit();
    });
    timer.start(2);
    return QCoreApplication::exec();
}

// The file as it is on disk.
nlohmann::ordered_json onDisk(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return nlohmann::ordered_json(nlohmann::ordered_json::value_t::discarded);
    const QByteArray data = file.readAll();
    return nlohmann::ordered_json::parse(data.constData(), data.constData() + data.size(), nullptr, false);
}

QCoro::Task<void> sleepFor(int ms) {
    QTimer timer;
    timer.setSingleShot(true);
    timer.start(ms);
    co_await timer;
}

} // namespace

namespace {

QByteArray contentOf(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

bool writeAged(const QString& path, const QByteArray& content, int ageSeconds) {
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(content) != content.size())
        return false;
    const QDateTime when = QDateTime::currentDateTime().addSecs(-ageSeconds);
    return file.setFileTime(when, QFileDevice::FileModificationTime);
}

} // namespace

class TestPreferencesStore : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void typesRoundTrip_data();
    void typesRoundTrip();
    void keysRemoveAndRemoveIfPersist();
    void int64Values_data();
    void int64Values();
    void corruptFileIsSetAside_data();
    void corruptFileIsSetAside();
    void serializedReadModifyWritesBothSurvive();
    void failedStepDoesNotBlockTheKey();
    void killedWriterNeverLeavesATornFile_data();
    void killedWriterNeverLeavesATornFile();
    void aChangeAsTheProgramEndsIsOnDisk();
    void aBurstOfChangesIsOneWriteInOrder();
    void changesDuringAWriteAreTheNextWrite();
    void theFileIsTheWholeObjectsDump_data();
    void theFileIsTheWholeObjectsDump();
    void aFailingWriteMakesTheNextChangeAnswer();
    void aSecondStoreOfTheFileSeesWhatTheFirstTook();
    void cutShortWriteLeavesOnlyTheStoresOwnCopy();
    void sweepRemovesOnlyTheStoresOwnLeftovers_data();
    void sweepRemovesOnlyTheStoresOwnLeftovers();

private:
    QString freshPath() { return m_dir.filePath(QStringLiteral("p%1/preferences.json").arg(++m_counter)); }
    QTemporaryDir m_dir;
    int m_counter = 0;
};

void TestPreferencesStore::typesRoundTrip_data() {
    QTest::addColumn<Value>("value");
    QTest::newRow("string") << Value(QStringLiteral("zh_CN"));
    QTest::newRow("empty string") << Value(QString());
    QTest::newRow("unicode string with quotes") << Value(QStringLiteral("节点 \"😀\" \\ \n"));
    QTest::newRow("true") << Value(true);
    QTest::newRow("false") << Value(false);
    QTest::newRow("int zero") << Value(0);
    QTest::newRow("int max") << Value(std::numeric_limits<int>::max());
    QTest::newRow("int min") << Value(std::numeric_limits<int>::min());
    QTest::newRow("string list") << Value(QStringList{"a", "节点", ""});
    QTest::newRow("empty list") << Value(QStringList{});
}

void TestPreferencesStore::typesRoundTrip() {
    QFETCH(Value, value);
    const QString path = freshPath();
    const QString key = "value_key";
    {
        PreferencesStore store(path);
        QSignalSpy changed(&store, &PreferencesStore::changed);
        bool ok = std::visit(
            [&](const auto& v) {
                using T = std::decay_t<decltype(v)>;
                if constexpr (std::is_same_v<T, QString>)
                    return store.setString(key, v);
                else if constexpr (std::is_same_v<T, bool>)
                    return store.setBool(key, v);
                else if constexpr (std::is_same_v<T, int>)
                    return store.setInt(key, v);
                else
                    return store.setStringList(key, v);
            },
            value);
        QVERIFY(ok);
        QCOMPARE(changed.count(), 1);
    }
    PreferencesStore reopened(path);
    const int kind = int(value.index());
    // Read back by its own type, and absent through every other getter.
    QCOMPARE(reopened.getString(key).has_value(), kind == 0);
    QCOMPARE(reopened.getBool(key).has_value(), kind == 1);
    QCOMPARE(reopened.getInt(key).has_value(), kind == 2);
    QCOMPARE(reopened.getStringList(key).has_value(), kind == 3);
    switch (kind) {
    case 0:
        QCOMPARE(*reopened.getString(key), std::get<QString>(value));
        break;
    case 1:
        QCOMPARE(*reopened.getBool(key), std::get<bool>(value));
        break;
    case 2:
        QCOMPARE(*reopened.getInt(key), std::get<int>(value));
        break;
    default:
        QCOMPARE(*reopened.getStringList(key), std::get<QStringList>(value));
        break;
    }
    QVERIFY(!(QFile::permissions(path) & (QFileDevice::ReadGroup | QFileDevice::ReadOther)));
}

void TestPreferencesStore::keysRemoveAndRemoveIfPersist() {
    const QString path = freshPath();
    {
        PreferencesStore store(path);
        QVERIFY(store.setString("theme_mode", "dark"));
        QVERIFY(store.setBool("auto_connect", true));
        QVERIFY(store.setStringList("custom_servers_v2ray", {"x"}));
        QVERIFY(store.setInt("subscription_update_interval", 6));
        QCOMPARE(store.keys(), (QStringList{"theme_mode", "auto_connect", "custom_servers_v2ray",
                                            "subscription_update_interval"}));
        QVERIFY(store.remove("auto_connect"));
        QVERIFY(store.remove("never_there"));
        QVERIFY(store.removeIf([](const QString& k) { return k != "custom_servers_v2ray"; }));
    }
    PreferencesStore reopened(path);
    QCOMPARE(reopened.keys(), QStringList{"custom_servers_v2ray"});
    QVERIFY(!reopened.contains("theme_mode"));

    // A number from another writer that does not fit an int is absent, not wrapped.
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(R"({"big":4294967297,"neg":-4294967297})");
    file.close();
    PreferencesStore big(path);
    QVERIFY(!big.getInt("big"));
    QVERIFY(!big.getInt("neg"));
}

void TestPreferencesStore::int64Values_data() {
    // The stored JSON text, and what the 64-bit and the 32-bit getter answer for it.
    QTest::addColumn<QByteArray>("stored");
    QTest::addColumn<std::optional<qint64>>("asInt64");
    QTest::addColumn<std::optional<int>>("asInt");
    QTest::newRow("milliseconds of 2026")
        << QByteArray("1796000000000") << std::optional<qint64>(1796000000000LL) << std::optional<int>();
    QTest::newRow("small") << QByteArray("42") << std::optional<qint64>(42) << std::optional<int>(42);
    QTest::newRow("negative") << QByteArray("-86400000000") << std::optional<qint64>(-86400000000LL)
                              << std::optional<int>();
    QTest::newRow("int64 max") << QByteArray("9223372036854775807")
                               << std::optional<qint64>(std::numeric_limits<qint64>::max())
                               << std::optional<int>();
    QTest::newRow("beyond int64") << QByteArray("9223372036854775808") << std::optional<qint64>()
                                  << std::optional<int>();
    QTest::newRow("real number") << QByteArray("1.5e12") << std::optional<qint64>() << std::optional<int>();
    QTest::newRow("text") << QByteArray("\"1796000000000\"") << std::optional<qint64>()
                          << std::optional<int>();
}

void TestPreferencesStore::int64Values() {
    QFETCH(QByteArray, stored);
    QFETCH(std::optional<qint64>, asInt64);
    QFETCH(std::optional<int>, asInt);
    const QString path = freshPath();
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write("{\"last_version_check\":" + stored + "}");
    file.close();
    {
        PreferencesStore store(path);
        QCOMPARE(store.getInt64("last_version_check"), asInt64);
        QCOMPARE(store.getInt("last_version_check"), asInt);
        if (asInt64)
            QVERIFY(store.setInt64("last_analytics_time", *asInt64 - 1));
    }
    // Written as a plain JSON integer and read back whole after a reopen.
    if (asInt64) {
        PreferencesStore reopened(path);
        QCOMPARE(reopened.getInt64("last_analytics_time"), std::optional<qint64>(*asInt64 - 1));
    }
}

void TestPreferencesStore::corruptFileIsSetAside_data() {
    QTest::addColumn<QByteArray>("content");
    QTest::newRow("garbage") << QByteArray("\x00\x01not json at all", 17);
    QTest::newRow("cut short") << QByteArray(R"({"theme_mode":"dark","servers":["a",)");
    QTest::newRow("not an object") << QByteArray(R"(["theme_mode"])");
    QTest::newRow("empty file") << QByteArray();
}

void TestPreferencesStore::corruptFileIsSetAside() {
    QFETCH(QByteArray, content);
    const QString path = freshPath();
    QVERIFY(QDir().mkpath(QFileInfo(path).absolutePath()));
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(content);
    file.close();

    testkit::LogCapture capture;
    PreferencesStore store(path);
    const QStringList entries = capture.entries();

    QVERIFY(store.keys().isEmpty());
    const QStringList aside =
        QDir(QFileInfo(path).absolutePath()).entryList({"preferences.json.corrupt-*"}, QDir::Files);
    QCOMPARE(aside.size(), 1);
    QFile kept(QFileInfo(path).absolutePath() + "/" + aside[0]);
    QVERIFY(kept.open(QIODevice::ReadOnly));
    QCOMPARE(kept.readAll(), content);
    QCOMPARE(entries.size(), 1);
    QVERIFY(entries[0].startsWith("WARN [PreferencesStore] "));
    QVERIFY(entries[0].contains(aside[0]));

    // The program goes on with an empty store that writes a sound file.
    QVERIFY(store.setString("theme_mode", "light"));
    PreferencesStore reopened(path);
    QCOMPARE(reopened.getString("theme_mode"), std::optional<QString>("light"));
}

void TestPreferencesStore::serializedReadModifyWritesBothSurvive() {
    PreferencesStore store(freshPath());
    const QString key = "custom_servers_v2ray";
    QVERIFY(store.setStringList(key, {"base"}));
    QStringList order;
    // Each step reads the list, waits (as a real import waits for a background decode), then writes
    // the list back with its own item: unserialised, the second write would drop the first's item.
    const auto appendAfter = [&](QString item, int waitMs) {
        return store.serialized(key, [&store, &order, key, item, waitMs]() -> QCoro::Task<void> {
            order.append("start " + item);
            QStringList list = store.getStringList(key).value_or(QStringList{});
            co_await sleepFor(waitMs);
            list.append(item);
            store.setStringList(key, list);
            order.append("end " + item);
        });
    };
    auto first = appendAfter("first", 150);
    auto second = appendAfter("second", 10);
    auto third = appendAfter("third", 0);
    await(std::move(first));
    await(std::move(second));
    await(std::move(third));
    QCOMPARE(store.getStringList(key), std::optional<QStringList>({"base", "first", "second", "third"}));
    QCOMPARE(order, (QStringList{"start first", "end first", "start second", "end second", "start third",
                                 "end third"}));
}

void TestPreferencesStore::failedStepDoesNotBlockTheKey() {
    PreferencesStore store(freshPath());
    const QString key = "servers";
    auto failing = store.serialized(key, []() -> QCoro::Task<void> {
        co_await sleepFor(20);
        throw std::runtime_error("decode failed");
    });
    auto next = store.serialized(key, [&store, key]() -> QCoro::Task<void> {
        co_await sleepFor(0);
        store.setString(key, "after");
    });
    // The step's error reaches its caller.
    QVERIFY_THROWS_EXCEPTION(std::runtime_error, await(std::move(failing)));
    await(std::move(next), std::chrono::milliseconds(5000));
    QCOMPARE(store.getString(key), std::optional<QString>("after"));
}

void TestPreferencesStore::killedWriterNeverLeavesATornFile_data() {
    QTest::addColumn<QString>("mode");
    QTest::addColumn<int>("items");     // of the version the child writes
    QTest::addColumn<int>("longestMs"); // the longest wait before the kill
    QTest::newRow("background writes, one after another") << "changes" << 2000 << 200;
    QTest::newRow("the last write, as the program ends") << "exit" << 20000 << 10;
}

// A kill at any moment leaves the file as one whole version: the one before, or a new one.
void TestPreferencesStore::killedWriterNeverLeavesATornFile() {
    QFETCH(QString, mode);
    QFETCH(int, items);
    QFETCH(int, longestMs);
    const QString path = freshPath();
    const int rounds = 8;
    int killedMidRun = 0;
    for (int round = 0; round < rounds; ++round) {
        {
            // A whole version of another size first.
            PreferencesStore seed(path);
            QVERIFY(seed.setStringList("servers", version("seed-", 1000)));
        }
        QProcess writer;
        writer.setProgram(QCoreApplication::applicationFilePath());
        writer.setArguments({"--writer", mode, path});
        QSignalSpy ready(&writer, &QProcess::readyReadStandardOutput);
        QSignalSpy finished(&writer, &QProcess::finished);
        writer.start();
        QVERIFY(ready.wait(20000));
        QTest::qWait(int(QRandomGenerator::global()->bounded(0, longestMs)));
        if (writer.state() == QProcess::Running) {
            writer.kill(); // SIGKILL: no chance to finish the write in progress
            ++killedMidRun;
        }
        QVERIFY(finished.count() > 0 || finished.wait(20000));

        const auto json = onDisk(path);
        QVERIFY2(!json.is_discarded() && json.is_object(), "torn preferences file");
        // One whole version: every item of the list carries the same marker.
        const auto& servers = json["servers"];
        QVERIFY2(servers.size() == 1000 || int(servers.size()) == items,
                 qPrintable(QString::number(servers.size())));
        QVERIFY(std::all_of(servers.begin(), servers.end(), [&](const auto& s) { return s == servers[0]; }));
        PreferencesStore reader(path);
        QVERIFY(reader.getStringList("servers").has_value());
    }
    QVERIFY(killedMidRun > 0);
    QVERIFY(QDir(QFileInfo(path).absolutePath()).entryList({"*.corrupt-*"}).isEmpty());
}

// A change made as the program ends is on disk once it has ended.
void TestPreferencesStore::aChangeAsTheProgramEndsIsOnDisk() {
    const QString path = freshPath();
    QProcess writer;
    writer.start(QCoreApplication::applicationFilePath(), {"--writer", "exit", path});
    QVERIFY(writer.waitForFinished(30000));
    QCOMPARE(writer.exitCode(), 0);
    const auto json = onDisk(path);
    QVERIFY(!json.is_discarded());
    QCOMPARE(int(json["servers"].size()), 20000);
    QCOMPARE(json["servers"][0].get<std::string>().substr(0, 5), std::string("exit-"));
}

// Changes made in one pass of the event loop are one write, of the last value of each key in the
// store's order; every change reads back at once.
void TestPreferencesStore::aBurstOfChangesIsOneWriteInOrder() {
    const QString path = freshPath();
    PreferencesStore store(path);
    QVERIFY(store.setString("theme_mode", "light"));
    QVERIFY(store.setBool("auto_connect", false));
    await(store.settle());
    QSignalSpy written(&store, &PreferencesStore::written);
    for (int i = 0; i < 50; ++i) {
        QVERIFY(store.setInt("round", i));
        QCOMPARE(store.getInt("round"), std::optional<int>(i));
    }
    QVERIFY(store.setStringList("custom_servers_v2ray", {"a", "b"}));
    QVERIFY(store.setString("theme_mode", "dark"));
    QVERIFY(store.remove("auto_connect"));
    QCOMPARE(written.count(), 0); // nothing is written inside the pass
    QVERIFY(store.isWriting());
    await(store.settle());
    QCOMPARE(written.count(), 1);
    QCOMPARE(written.first().first().toBool(), true);
    QVERIFY(!store.isWriting());
    QCOMPARE(contentOf(path),
             QByteArray(R"({"theme_mode":"dark","round":49,"custom_servers_v2ray":["a","b"]})"));
}

// A change made while a write runs is the next write, after it: the file never goes back.
void TestPreferencesStore::changesDuringAWriteAreTheNextWrite() {
    const QString path = freshPath();
    PreferencesStore store(path);
    QList<nlohmann::ordered_json> seen;
    connect(&store, &PreferencesStore::written, this, [&] { seen.append(onDisk(path)); });
    QVERIFY(store.setStringList("servers", version("first-", 40000)));
    // The first version's write starts once the event loop runs; the second is made behind it.
    QTimer::singleShot(0, &store, [&] { store.setStringList("servers", version("second-", 10)); });
    await(store.settle());
    QCOMPARE(seen.size(), 2);
    QCOMPARE(int(seen[0]["servers"].size()), 40000);
    QCOMPARE(int(seen[1]["servers"].size()), 10);
    QVERIFY(onDisk(path) == seen[1]);
}

// The file is byte for byte the compact dump of the whole object, as the store always wrote it,
// for what the store writes itself and for what another writer left in the file.
void TestPreferencesStore::theFileIsTheWholeObjectsDump_data() {
    QTest::addColumn<QByteArray>("before"); // the file as another writer left it
    QTest::newRow("no file") << QByteArray();
    QTest::newRow("another writer's spacing, escapes and numbers") << QByteArray(
        R"({ "a" : "\u00e9\u4e2d", "b": 1.50, "c": [1, 2, {"d": null}], "e": -9223372036854775808,)"
        R"( "f": 18446744073709551615, "g": "\ud83d\ude00 \"q\" \\ \n" })");
    QTest::newRow("keys in an order of their own")
        << QByteArray(R"({"zeta": 1, "alpha": 2, "theme_mode": "x"})");
}

void TestPreferencesStore::theFileIsTheWholeObjectsDump() {
    QFETCH(QByteArray, before);
    const QString path = freshPath();
    QVERIFY(QDir().mkpath(QFileInfo(path).absolutePath()));
    nlohmann::ordered_json expected = nlohmann::ordered_json::object();
    if (!before.isEmpty()) {
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(before);
        file.close();
        expected = nlohmann::ordered_json::parse(before.constData(), before.constData() + before.size());
    }
    const QString text = QString::fromUtf8("节点 \"😀\" \\ \n\t\x01");
    {
        PreferencesStore store(path);
        QVERIFY(store.setString("theme_mode", text));
        QVERIFY(store.setStringList("servers", {"vless://a@b:1#x", ""}));
        QVERIFY(store.setInt64("last_version_check", 1796000000000LL));
        QVERIFY(store.setBool("auto_connect", true));
        QVERIFY(store.remove("alpha"));
        await(store.settle());
    }
    expected["theme_mode"] = text.toStdString();
    expected["servers"] = {"vless://a@b:1#x", ""};
    expected["last_version_check"] = 1796000000000LL;
    expected["auto_connect"] = true;
    expected.erase("alpha");
    const std::string dump = expected.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    QCOMPARE(contentOf(path), QByteArray::fromStdString(dump));
}

// Where writes fail, the store says so: the failure in the background is logged, and the change
// after it is written at once and answers whether it was kept; once writes work again, the file
// holds everything the store took.
void TestPreferencesStore::aFailingWriteMakesTheNextChangeAnswer() {
    QTemporaryDir dir;
    const QString folder = dir.filePath("data");
    const QString path = folder + "/preferences.json";
    QVERIFY(QDir().mkpath(folder));
    PreferencesStore store(path);
    QVERIFY(store.setString("a", "1"));
    await(store.settle());
    // A folder that is not empty takes the file's place: no copy can be renamed over it now.
    QVERIFY(QFile::remove(path));
    QVERIFY(QDir().mkpath(path));
    QVERIFY(writeAged(path + "/inside", "x", 0));
    testkit::LogCapture capture;
    QVERIFY(store.setString("b", "2")); // taken; its write fails in the background
    await(store.settle());
    QVERIFY(capture.entries().join('\n').contains("无法写入偏好设置文件"));
    QVERIFY(!store.setString("c", "3"));
    QVERIFY(!store.contains("c"));
    QCOMPARE(store.getString("b"), std::optional<QString>("2"));
    // Writable again: the next change is written at once, with what was taken before it.
    QVERIFY(QDir(path).removeRecursively());
    QVERIFY(store.setString("d", "4"));
    QCOMPARE(contentOf(path), QByteArray(R"({"a":"1","b":"2","d":"4"})"));
}

// A second store of the same file sees what the first has taken, written or not.
void TestPreferencesStore::aSecondStoreOfTheFileSeesWhatTheFirstTook() {
    const QString path = freshPath();
    PreferencesStore first(path);
    QVERIFY(first.setStringList("servers", version("taken-", 20000)));
    PreferencesStore second(path);
    QCOMPARE(second.getStringList("servers").value_or(QStringList()).size(), 20000);
}

// A write that its process does not survive leaves the store's file as it was and one copy beside
// it that the next start's sweep recognises as the store's own.
void TestPreferencesStore::cutShortWriteLeavesOnlyTheStoresOwnCopy() {
    const QString path = freshPath();
    {
        PreferencesStore store(path);
        QVERIFY(store.setString("selected_locale", "de_DE"));
    }
    const QByteArray before = contentOf(path);
    const QString folder = QFileInfo(path).absolutePath();
    QVERIFY(writeAged(path + ".backup", before, 3600));
    QVERIFY(testkit::cutShortWrite(path));
    QCOMPARE(contentOf(path), before);
    QStringList leftovers = QDir(folder).entryList(QDir::Files | QDir::Hidden);
    leftovers.removeAll("preferences.json");
    leftovers.removeAll("preferences.json.backup");
    QCOMPARE(leftovers.size(), 1);

    QCOMPARE(PreferencesStore::removeStaleTemporaryCopies(path), 1);
    QVERIFY(!QFile::exists(folder + "/" + leftovers.first()));
    QCOMPARE(contentOf(path), before);
    QCOMPARE(contentOf(path + ".backup"), before);
}

void TestPreferencesStore::sweepRemovesOnlyTheStoresOwnLeftovers_data() {
    QTest::addColumn<QString>("name");
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<bool>("removed");
    const QByteArray store = R"({"selected_locale":"de_DE","auto_connect":true})";
    const QByteArray half = R"({"selected_locale":"de_D)";
    // Copies a person made keep their name and content, whatever they hold.
    QTest::newRow("backup") << "preferences.json.backup" << store << false;
    QTest::newRow("old") << "preferences.json.old" << store << false;
    QTest::newRow("capitalised word") << "preferences.json.Backup" << store << false;
    QTest::newRow("word and number") << "preferences.json.copy01" << store << false;
    QTest::newRow("another file's copy") << "notes.json.Ab3dE9" << store << false;
    // Six letters and digits mixing capitals are a person's name as often as a random one: a copy
    // holding valid settings is kept, whatever its suffix looks like.
    QTest::newRow("capitalised word and number") << "preferences.json.Copy01" << store << false;
    QTest::newRow("capitalised word and year") << "preferences.json.Save24" << store << false;
    QTest::newRow("random-looking suffix") << "preferences.json.Ab3dE9" << store << false;
    QTest::newRow("random-looking suffix, digits last") << "preferences.json.xYq7Z0" << store << false;
    QTest::newRow("random-looking suffix, not the store's content")
        << "preferences.json.Ab3dE9" << half << false;
    // The store's own copy goes whatever it holds.
    QTest::newRow("the store's copy, cut short")
        << QString("preferences.json") + PreferencesStore::kTemporaryCopyMarker + "k3J9aQ2x" << half << true;
    QTest::newRow("the store's copy, whole")
        << QString("preferences.json") + PreferencesStore::kTemporaryCopyMarker + "Zq81mPw0" << store << true;
}

void TestPreferencesStore::sweepRemovesOnlyTheStoresOwnLeftovers() {
    QFETCH(QString, name);
    QFETCH(QByteArray, content);
    QFETCH(bool, removed);
    const QString path = freshPath();
    {
        PreferencesStore store(path);
        QVERIFY(store.setBool("auto_connect", true));
    }
    const QString other = QFileInfo(path).absolutePath() + "/" + name;
    QVERIFY(writeAged(other, content, 3600));
    QCOMPARE(PreferencesStore::removeStaleTemporaryCopies(path), removed ? 1 : 0);
    QCOMPARE(QFile::exists(other), !removed);
    QVERIFY(QFile::exists(path));
}

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    if (argc >= 4 && qstrcmp(argv[1], "--writer") == 0)
        return runWriter(QString::fromLocal8Bit(argv[2]), QString::fromLocal8Bit(argv[3]));
    TestPreferencesStore test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}

#include "tst_preferences_store.moc"
