/*
 * Checks three helpers that prepare JSON: stripJsonComments() works on raw text before parsing,
 * while pruneEmptyValues() and copyConfigTemplate() work on parsed trees. Results are mostly
 * compared as dumped text, and since ordered_json keeps keys in insertion order, a changed key
 * order fails too.
 */
#include "nodes/json_text.h"
#include "nodes/node_errors.h"

#include <QTest>

using namespace tarnix;
using nlohmann::ordered_json;

class TestJsonText : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void stripComments_data() {
        QTest::addColumn<QString>("input");
        QTest::addColumn<QString>("expected");
        QTest::newRow("url in string") << "{\"u\": \"http://a/b\"}"
                                       << "{\"u\": \"http://a/b\"}";
        QTest::newRow("line comment keeps line feed") << "{\"a\": 1, // note\n\"b\": 2}"
                                                      << "{\"a\": 1, \n\"b\": 2}";
        QTest::newRow("line comment at end") << "[1] // tail"
                                             << "[1] ";
        QTest::newRow("block between values") << "[1, /* a */ 2]"
                                              << "[1,  2]";
        QTest::newRow("block over lines") << "[1,/*\n x \n*/2]"
                                          << "[1,2]";
        // The quote after the backslash does not close the string, so the first "//" is still text
        // and only the second starts a comment. The next row is the opposite case: the backslash
        // is itself escaped, so the quote after it does close the string.
        QTest::newRow("escaped quote in string") << "{\"a\": \"x\\\" // y\"} // z"
                                                 << "{\"a\": \"x\\\" // y\"} ";
        QTest::newRow("escaped backslash ends") << "[\"a\\\\\"] /* c */"
                                                << "[\"a\\\\\"] ";
        QTest::newRow("quote inside block comment") << "[1 /* \" */, 2]"
                                                    << "[1 , 2]";
        QTest::newRow("lone slash") << "[1/2]"
                                    << "[1/2]";
        QTest::newRow("slash last") << "1/"
                                    << "1/";
        // An unclosed block comment swallows the rest of the text without an error, whereas an
        // unclosed string is kept to its end.
        QTest::newRow("unterminated block") << "[1 /* open"
                                            << "[1 ";
        QTest::newRow("unterminated string") << "[\"ab // c"
                                             << "[\"ab // c";
        QTest::newRow("trailing commas stay") << "[1,\r\n2,]"
                                              << "[1,\r\n2,]";
        QTest::newRow("non-ASCII") << "{\"名\": \"値\"} /* コメント */"
                                   << "{\"名\": \"値\"} ";
        QTest::newRow("empty") << ""
                               << "";
    }
    void stripComments() {
        QFETCH(QString, input);
        QFETCH(QString, expected);
        QCOMPARE(stripJsonComments(input), expected);
    }

    void stripCommentsThenParses() {
        const QString text =
            QStringLiteral("{\n  // inbound\n  \"log\": {\"loglevel\": \"warning\"}, /* x */\n"
                           "  \"outbounds\": [{\"tag\": \"proxy\", \"p\": \"a//b/*c*/\"}]\n}\n");
        // The parser rejects comments by default, so parsing proves that they are gone, and the
        // value of "p" proves that the same marks inside a string survive.
        const ordered_json j = ordered_json::parse(stripJsonComments(text).toStdString());
        QCOMPARE(j["outbounds"][0]["p"].get<std::string>(), std::string("a//b/*c*/"));
    }

    void prune_data() {
        QTest::addColumn<QString>("input");
        QTest::addColumn<QString>("expected"); // "nothing" for nullopt
        // Pruning works from the inside out: [null] loses its item, becomes an empty list and is
        // then dropped itself. With all four members gone the object is empty too, so the answer
        // is nullopt and not {}.
        QTest::newRow("all empty kinds") << R"({"a":null,"b":{},"c":[],"d":[null]})"
                                         << "nothing";
        // Only null, empty objects and empty lists count as empty; an empty text, false and 0 are
        // values and stay.
        QTest::newRow("keeps empty text and false") << R"({"a":"","b":false,"c":0})"
                                                    << R"({"a":"","b":false,"c":0})";
        QTest::newRow("nested becomes empty") << R"({"x":{"y":{"z":null}},"k":1})"
                                              << R"({"k":1})";
        QTest::newRow("order kept") << R"({"z":1,"a":null,"m":2,"b":[null,3]})"
                                    << R"({"z":1,"m":2,"b":[3]})";
        QTest::newRow("list of lists") << R"([[],[[]],[1]])"
                                       << R"([[1]])";
        QTest::newRow("null") << "null"
                              << "nothing";
        QTest::newRow("scalar") << "\"\""
                                << "\"\"";
    }
    void prune() {
        QFETCH(QString, input);
        QFETCH(QString, expected);
        // A value kept is pruned into a new one; a value handed over is pruned in place.
        const ordered_json kept = ordered_json::parse(input.toStdString());
        const auto fromKept = pruneEmptyValues(kept);
        const auto inPlace = pruneEmptyValues(ordered_json::parse(input.toStdString()));
        for (const auto& out : {fromKept, inPlace}) {
            // The bare word is not valid JSON, so it cannot be confused with a dumped result; a
            // text value would carry quotes.
            if (expected == QLatin1String("nothing"))
                QVERIFY(!out.has_value());
            else
                QCOMPARE(QString::fromStdString(out.value().dump()), expected);
        }
    }

    void copyTemplateIsIndependent() {
        const ordered_json tpl =
            ordered_json::parse(R"({"outbounds":[{"tag":"direct"},{"tag":"proxy"}],"dns":{}})");
        ordered_json first = copyConfigTemplate(tpl);
        // Overwrites an entry inside the nested list, which would show through if the copies
        // shared that list. The second copy is taken after this change, so it also proves that the
        // template itself was left alone.
        first["outbounds"][1] = ordered_json{{"tag", "proxy"}, {"protocol", "vless"}};
        const ordered_json second = copyConfigTemplate(tpl);
        QCOMPARE(second["outbounds"][1].dump(), std::string(R"({"tag":"proxy"})"));
        QCOMPARE(tpl["outbounds"][1].dump(), std::string(R"({"tag":"proxy"})"));
        // A null or missing "outbounds" is accepted and copied as it is.
        QCOMPARE(copyConfigTemplate(ordered_json::parse(R"({"outbounds":null})")).dump(),
                 std::string(R"({"outbounds":null})"));
        QCOMPARE(copyConfigTemplate(ordered_json::object()).dump(), std::string("{}"));
    }

    // Any other value of "outbounds" that is not a list is refused, and so is a template whose
    // root is not an object.
    void copyTemplateTypeErrors() {
        QVERIFY_THROWS_EXCEPTION(TypeError, copyConfigTemplate(ordered_json::parse(R"({"outbounds":{}})")));
        QVERIFY_THROWS_EXCEPTION(TypeError, copyConfigTemplate(ordered_json::parse(R"({"outbounds":"x"})")));
        QVERIFY_THROWS_EXCEPTION(TypeError, copyConfigTemplate(ordered_json::array()));
    }
};

QTEST_GUILESS_MAIN(TestJsonText)
#include "tst_json_text.moc"
