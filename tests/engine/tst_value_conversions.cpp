// Value helpers of the core service: byte and duration texts, integer reading of decoded JSON,
// the traffic meter, and the template reader shared by node configurations and the builder.
#include "engine/traffic_counters.h"
#include "engine/v2ray_status.h"
#include "engine/value_conversions.h"
#include "nodes/config_template.h"
#include "support/await.h"

#include <QTemporaryDir>
#include <QTest>
#include <qcoro/qcorotask.h>

using namespace tarnix;
using Json = nlohmann::ordered_json;

namespace {
// A refused template comes back as none; any other exception reaches the test and fails it.
QCoro::Task<std::optional<Json>> tryLoad(QString path) {
    // The co_await has to sit inside this try: the load's exception is rethrown where the task is
    // awaited, so handing the task on without awaiting it would let a refusal escape the handler.
    // The path is taken by value so that it stays alive in the coroutine while the load is
    // suspended.
    try {
        co_return co_await ConfigTemplate::load(path);
    } catch (const std::runtime_error&) {
        co_return std::nullopt;
    }
}
} // namespace

// Each slot with a _data partner runs once per row of that partner, and a failing row does not
// stop the later ones. The class has no fields, so the only state that outlives a test here is the
// cache inside ConfigTemplate.
class TestEngineValues : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void formatBytes_data() {
        QTest::addColumn<qint64>("bytes");
        QTest::addColumn<QString>("value");
        QTest::addColumn<QString>("unit");
        QTest::newRow("zero") << qint64(0) << "0"
                              << "B";
        QTest::newRow("1023") << qint64(1023) << "1023"
                              << "B";
        QTest::newRow("1024") << qint64(1024) << "1.0"
                              << "KB";
        QTest::newRow("1536") << qint64(1536) << "1.5"
                              << "KB";
        // The unit is chosen from the raw byte count, before rounding: 1048575 / 1024 is 1023.999,
        // which one decimal shows as 1024.0, still in KB.
        QTest::newRow("just below MB") << qint64(1048575) << "1024.0"
                                       << "KB";
        QTest::newRow("1 MB") << qint64(1048576) << "1.0"
                              << "MB";
        QTest::newRow("last MB") << qint64(1073741823) << "1024.0"
                                 << "MB";
        QTest::newRow("1 GB") << qint64(1073741824) << "1.0"
                              << "GB";
        // GB is the largest unit, so the number just grows: 6047313952768 / 1073741824 = 5632.
        QTest::newRow("5.5 TB in GB") << qint64(6047313952768) << "5632.0"
                                      << "GB";
    }
    void formatBytes() {
        QFETCH(qint64, bytes);
        QFETCH(QString, value);
        QFETCH(QString, unit);
        // The namespace is spelled out because the slot has the same name and would hide the free
        // function. The duration and integer tests below do it for the same reason.
        const FormattedBytes f = tarnix::formatBytes(bytes);
        QCOMPARE(f.value, value);
        QCOMPARE(f.unit, unit);
    }

    void formatDuration_data() {
        QTest::addColumn<qint64>("ms");
        QTest::addColumn<QString>("text");
        QTest::newRow("start") << qint64(0) << "00:00:00";
        QTest::newRow("below a second") << qint64(999) << "00:00:00";
        // The odd 500 ms are dropped, leaving 61 s, which is one minute and one second.
        QTest::newRow("minute and seconds") << qint64(61'500) << "00:01:01";
        // Rounding instead of cutting would turn this into 01:00:00.
        QTest::newRow("just below an hour") << qint64(3'599'999) << "00:59:59";
        // Hours neither wrap into days nor stop at two digits.
        QTest::newRow("100 hours") << qint64(100LL * 3600 * 1000) << "100:00:00";
    }
    void formatDuration() {
        QFETCH(qint64, ms);
        QFETCH(QString, text);
        QCOMPARE(tarnix::formatDuration(ms), text);
    }

    void stateText() {
        QCOMPARE(toString(V2RayConnectionState::connecting),
                 QStringLiteral("V2RayConnectionState.connecting"));
        QCOMPARE(toString(V2RayConnectionState::error), QStringLiteral("V2RayConnectionState.error"));
        const V2RayStatus initial;
        QCOMPARE(initial.duration, QStringLiteral("00:00:00"));
        QVERIFY(initial.state == V2RayConnectionState::disconnected);
    }

    void toIntSafe_data() {
        QTest::addColumn<QString>("json");
        QTest::addColumn<qint64>("expected");
        QTest::newRow("integer") << "42" << qint64(42);
        QTest::newRow("negative") << "-7" << qint64(-7);
        QTest::newRow("null") << "null" << qint64(0);
        QTest::newRow("real truncates") << "299.9" << qint64(299);
        // Rounding down would give -3 here; cutting the fraction gives -2.
        QTest::newRow("negative real toward zero") << "-2.7" << qint64(-2);
        QTest::newRow("numeric text") << "\" 512 \"" << qint64(512);
        QTest::newRow("real text") << "\"300.5\"" << qint64(300);
        QTest::newRow("exponent text") << "\"1e3\"" << qint64(1000);
        QTest::newRow("not a number") << "\"abc\"" << qint64(0);
        QTest::newRow("empty text") << "\"\"" << qint64(0);
        // Many number parsers accept nan and inf as reals, but neither has an integer value, so
        // both texts count as unreadable and give 0.
        QTest::newRow("text nan") << "\"nan\"" << qint64(0);
        QTest::newRow("text inf") << "\"inf\"" << qint64(0);
        // A real outside the 64-bit range is clamped to the nearest limit, since converting it
        // directly is undefined in C++.
        QTest::newRow("beyond 64 bits") << "1e300" << std::numeric_limits<qint64>::max();
        QTest::newRow("below 64 bits") << "-1e300" << std::numeric_limits<qint64>::min();
        // This is the largest unsigned 64-bit value, which the JSON library keeps as unsigned; a
        // plain conversion to signed would make it -1.
        QTest::newRow("huge unsigned") << "18446744073709551615" << std::numeric_limits<qint64>::max();
        // A boolean is not read as a number, so true gives 0 and not 1.
        QTest::newRow("boolean") << "true" << qint64(0);
        QTest::newRow("list") << "[1]" << qint64(0);
        QTest::newRow("map") << "{\"v\": 1}" << qint64(0);
    }
    void toIntSafe() {
        QFETCH(QString, json);
        QFETCH(qint64, expected);
        // The row text is decoded first, so its JSON type picks the case: 42 arrives as a number,
        // while the rows with inner quotes arrive as strings.
        QCOMPARE(tarnix::toIntSafe(Json::parse(json.toStdString())), expected);
    }

    // After a reset the first sample only starts the clock and the second only records a time, so
    // speeds appear from the third sample on; a total that goes back gives 0, not a negative speed.
    void trafficSpeeds() {
        TrafficCounters c;
        c.uploadTotal = 1000;
        c.downloadTotal = 5000;
        c.updateSpeedsAt(0);
        QCOMPARE(c.lastSampleMs, std::int64_t(0));
        c.uploadTotal = 3000;
        c.downloadTotal = 25000;
        c.updateSpeedsAt(10'000);
        QCOMPARE(c.uploadSpeed, std::int64_t(0));
        QCOMPARE(c.downloadSpeed, std::int64_t(0));
        c.uploadTotal = 13000;
        c.downloadTotal = 125001;
        // Speeds are taken against the second sample, 10 s earlier: upload (13000 - 3000) / 10 =
        // 1000 bytes per second. That sample therefore has to keep its totals as well as its time.
        c.updateSpeedsAt(20'000);
        QCOMPARE(c.uploadSpeed, std::int64_t(1000));
        QCOMPARE(c.downloadSpeed, std::int64_t(10000)); // 100001 / 10 s, rounded
        c.uploadTotal = 100;                            // the core was restarted meanwhile
        c.updateSpeedsAt(30'000);
        QCOMPARE(c.uploadSpeed, std::int64_t(0));
        QCOMPARE(c.downloadSpeed, std::int64_t(0)); // no change
        c.reset();
        QCOMPARE(c.uploadTotal, std::int64_t(0));
        QCOMPARE(c.lastSampleMs, std::int64_t(0));
        QCOMPARE(c.uploadSpeed, std::int64_t(0));
    }

    void readTemplateText_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("expected"); // compact JSON of the result
        QTest::newRow("line comment") << "{\"a\": 1 // one\n}"
                                      << "{\"a\":1}";
        // Quotes inside a comment must not open a string, or the end of the comment would be
        // missed.
        QTest::newRow("block comment with a quoted word") << "{/* say \"hi\" */ \"a\": 1}"
                                                          << "{\"a\":1}";
        QTest::newRow("url in a string") << "{\"u\": \"http://h/p//q\"}"
                                         << "{\"u\":\"http://h/p//q\"}";
        QTest::newRow("comma bracket in a string") << "{\"s\": \"a, ]\", \"t\": \"b,}\"}"
                                                   << "{\"s\":\"a, ]\",\"t\":\"b,}\"}";
        QTest::newRow("block opener in a string") << "{\"s\": \"/* x */\"}"
                                                  << "{\"s\":\"/* x */\"}";
        // The string goes on past the escaped quote. A reader that ended it there would take the
        // slashes for a comment and lose the rest of the line.
        QTest::newRow("escaped quote in a string") << "{\"s\": \"q\\\" // ,]\"}"
                                                   << "{\"s\":\"q\\\" // ,]\"}";
        QTest::newRow("trailing commas") << "{\"l\": [1, 2,\n ], \"m\": {\"k\": 1, },}"
                                         << "{\"l\":[1,2],\"m\":{\"k\":1}}";
        // The comma counts as trailing only once the comment between it and the bracket is out of
        // the way.
        QTest::newRow("comma then comment then bracket") << "{\"l\": [1, // last\n]}"
                                                         << "{\"l\":[1]}";
    }
    void readTemplateText() {
        QFETCH(QString, text);
        QFETCH(QString, expected);
        // The compact dump leaves out whitespace, so only content and key order are compared.
        QCOMPARE(QString::fromStdString(parseJsonWithComments(text).dump()), expected);
    }

    void readTemplateTextRefuses_data() {
        QTest::addColumn<QString>("text");
        // Valid JSON, but the top level has to be an object.
        QTest::newRow("list at top") << "[1, 2]";
        QTest::newRow("text at top") << "\"x\"";
        QTest::newRow("broken") << "{\"a\": }";
        QTest::newRow("only a comment") << "// nothing";
        QTest::newRow("unterminated string") << "{\"a\": \"b}";
    }
    void readTemplateTextRefuses() {
        QFETCH(QString, text);
        // The JSON library's own parse error does not derive from std::runtime_error, so syntax
        // errors must arrive converted; tryLoad above catches only that type too.
        QVERIFY_THROWS_EXCEPTION(std::runtime_error, parseJsonWithComments(text));
    }

    // Each caller gets its own copy: a change by one never reaches the next.
    void templateCopiesAreIndependent() {
        // Starts from an empty cache whatever ran before, so the first load fills it and the
        // second could be served from it.
        ConfigTemplate::clearCache();
        Json first = testkit::await(ConfigTemplate::load());
        // The change is made deep inside the tree, so a copy that shared its inner nodes would be
        // caught as well.
        first["outbounds"][0]["settings"]["vnext"][0]["address"] = "changed";
        first["routing"]["rules"].clear();
        const Json second = testkit::await(ConfigTemplate::load());
        QVERIFY(second["outbounds"][0]["settings"]["vnext"][0]["address"] != "changed");
        QVERIFY(!second["routing"]["rules"].empty());
    }

    // A file that is missing or does not decode fails the load and is not cached, so a fixed file
    // is read on the next try.
    void templateFailureIsNotCached() {
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("t.json"));
        QVERIFY(!testkit::await(tryLoad(path)));
        QFile f(path);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write("{\"a\": ");
        f.close();
        QVERIFY(!testkit::await(tryLoad(path)));
        // The same path is used for all three tries; a remembered failure would show up in the
        // last one.
        QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write("{\"a\": 1, // ok\n}");
        f.close();
        const auto fixed = testkit::await(tryLoad(path));
        QVERIFY(fixed && (*fixed)["a"] == 1);
    }
};

QTEST_GUILESS_MAIN(TestEngineValues)
#include "tst_value_conversions.moc"
