// Reading one field of a JSON object: every reader takes any value without throwing; absent, null
// and (for the lenient readers) another type read as the fallback; integers are held to int.
#include "core/json_fields.h"

#include <QTest>
#include <cstdint>
#include <limits>
#include <optional>

using namespace tarnix;
using Json = nlohmann::ordered_json;

// Checks the JSON helpers from tables: a slot ending in _data fills the rows, and its namesake
// runs once per row and fetches the columns by name. One table puts the same object through all
// the object readers, so their different views of one field stand side by side. The other two
// tables pass a bare value to the strict integer conversion and to the display text. The cases
// share no state.
Q_DECLARE_METATYPE(Json)
Q_DECLARE_METATYPE(std::optional<int>)

namespace {

constexpr int kMax = std::numeric_limits<int>::max();
constexpr int kMin = std::numeric_limits<int>::min();

} // namespace

class TestJsonFields : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void readers_data();
    void readers();
    void integerValue_data();
    void integerValue();
    void shownText_data();
    void shownText();
};

// One object per row under the key "k"; what each reader makes of it, with fallbacks "fb", 7, true.
void TestJsonFields::readers_data() {
    QTest::addColumn<Json>("object");
    QTest::addColumn<bool>("present");
    QTest::addColumn<QString>("text"); // jsonTextOr with fallback "fb"
    QTest::addColumn<int>("integer");  // jsonIntOr with fallback 7
    QTest::addColumn<bool>("flag");    // jsonFlagOr with fallback true

    const QString fb = QStringLiteral("fb");
    // The double braces matter: a list whose elements are pairs starting with a string becomes an
    // object, here {"k": "ключ"}.
    QTest::newRow("text") << Json{{"k", "ключ"}} << true << QStringLiteral("ключ") << 7 << true;
    // Empty text is a value of its own and must not turn into the fallback.
    QTest::newRow("empty text") << Json{{"k", ""}} << true << QString() << 7 << true;
    QTest::newRow("integer") << Json{{"k", 42}} << true << fb << 42 << true;
    QTest::newRow("negative") << Json{{"k", -3}} << true << fb << -3 << true;
    // Widened before the shift, since shifting a 32-bit int by 40 is undefined. 2^40 is beyond
    // int, and jsonIntOr clamps it to kMax instead of giving 7.
    QTest::newRow("too large") << Json{{"k", std::uint64_t(1) << 40}} << true << fb << kMax << true;
    QTest::newRow("too small") << Json{{"k", -(std::int64_t(1) << 40)}} << true << fb << kMin << true;
    // Read as a signed 64-bit number this would be -1, so the clamp has to respect unsigned
    // storage to arrive at kMax.
    QTest::newRow("largest unsigned")
        << Json{{"k", std::numeric_limits<std::uint64_t>::max()}} << true << fb << kMax << true;
    // A fraction is neither truncated nor rounded: 2.5 gives the fallback 7, not 2.
    QTest::newRow("fraction") << Json{{"k", 2.5}} << true << fb << 7 << true;
    QTest::newRow("false") << Json{{"k", false}} << true << fb << 7 << false;
    QTest::newRow("true") << Json{{"k", true}} << true << fb << 7 << true;
    // The key exists, yet jsonField must return a null pointer, just as for an absent key.
    QTest::newRow("null") << Json{{"k", nullptr}} << false << fb << 7 << true;
    QTest::newRow("object") << Json{{"k", Json::object()}} << true << fb << 7 << true;
    QTest::newRow("absent") << Json{{"other", "x"}} << false << fb << 7 << true;
    QTest::newRow("empty object") << Json::object() << false << fb << 7 << true;
    QTest::newRow("array, not an object") << Json::array({"k", 1}) << false << fb << 7 << true;
    QTest::newRow("text, not an object") << Json("k") << false << fb << 7 << true;
    QTest::newRow("null, not an object") << Json() << false << fb << 7 << true;
}

void TestJsonFields::readers() {
    QFETCH(Json, object);
    QFETCH(bool, present);
    QFETCH(QString, text);
    QFETCH(int, integer);
    QFETCH(bool, flag);
    const Json* field = jsonField(object, "k");
    QCOMPARE(field != nullptr, present);
    // The guard is needed because at() throws when the key is absent or the value is not an
    // object.
    if (field)
        QVERIFY(*field == object.at("k"));
    QCOMPARE(jsonTextOr(object, "k", QStringLiteral("fb")), text);
    // The expectation is derived from the text column, where "fb" stands for "no text". A row that
    // really stores "fb" would be misjudged, and so would a stored 7 in the integer check with the
    // default fallback.
    QCOMPARE(jsonText(object, "k").has_value(), text != QLatin1String("fb"));
    QCOMPARE(jsonIntOr(object, "k", 7), integer);
    QCOMPARE(jsonFlagOr(object, "k", true), flag);
    // The default fallbacks: an empty text, 0 and false.
    QCOMPARE(jsonTextOr(object, "k"), text == QLatin1String("fb") ? QString() : text);
    QCOMPARE(jsonIntOr(object, "k"), integer == 7 ? 0 : integer);
    // The flag column is true both for a stored true and for the fallback, so the field's type has
    // to be checked as well. The "integer" row has flag true but expects false here, while the
    // "true" row expects true.
    QCOMPARE(jsonFlagOr(object, "k"), field && field->is_boolean() && flag);
}

// The strict conversion: an integer that fits int, none for anything else (no clamping).
void TestJsonFields::integerValue_data() {
    QTest::addColumn<Json>("value");
    QTest::addColumn<std::optional<int>>("expected");
    QTest::newRow("zero") << Json(0) << std::optional<int>(0);
    QTest::newRow("largest int") << Json(kMax) << std::optional<int>(kMax);
    QTest::newRow("smallest int") << Json(kMin) << std::optional<int>(kMin);
    // Widened to 64 bits first, because kMax + 1 in int would overflow before the JSON value was
    // made.
    QTest::newRow("one past the largest") << Json(std::int64_t(kMax) + 1) << std::optional<int>();
    QTest::newRow("one past the smallest") << Json(std::int64_t(kMin) - 1) << std::optional<int>();
    // The library keeps unsigned numbers as a separate kind, so this takes another path than the
    // signed row with the same value.
    QTest::newRow("unsigned past the largest") << Json(std::uint64_t(kMax) + 1) << std::optional<int>();
    // The stored type decides, not the value: 1.0 is whole but held as floating point, so it gives
    // none.
    QTest::newRow("fraction") << Json(1.0) << std::optional<int>();
    QTest::newRow("text") << Json("1") << std::optional<int>();
    QTest::newRow("null") << Json() << std::optional<int>();
}

void TestJsonFields::integerValue() {
    QFETCH(Json, value);
    QFETCH(std::optional<int>, expected);
    QCOMPARE(jsonInt(value), expected);
}

void TestJsonFields::shownText_data() {
    QTest::addColumn<Json>("value");
    QTest::addColumn<QString>("shown");
    QTest::newRow("text as it is") << Json("北京 \"A\"") << QStringLiteral("北京 \"A\"");
    QTest::newRow("integer") << Json(15169) << QStringLiteral("15169");
    QTest::newRow("boolean") << Json(false) << QStringLiteral("false");
    QTest::newRow("null") << Json() << QStringLiteral("null");
    // Compact output without spaces, keys in insertion order. Text nested in an object keeps its
    // quotes, whereas top-level text is shown bare.
    QTest::newRow("object") << Json{{"a", 1}, {"b", "x"}} << QStringLiteral("{\"a\":1,\"b\":\"x\"}");
}

void TestJsonFields::shownText() {
    QFETCH(Json, value);
    QFETCH(QString, shown);
    QCOMPARE(jsonShownText(value), shown);
}

QTEST_GUILESS_MAIN(TestJsonFields)
#include "tst_json_fields.moc"
