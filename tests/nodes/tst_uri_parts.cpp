/*
 * Checks the decoding helpers for links: splitting a URI into parts, percent-decoding, strict and
 * lenient base64, and query parameters. Three tests are table-driven: Qt Test runs the slot with
 * the _data suffix first, then calls its partner once per row, which fetches the columns by name
 * and compares one result with one expected string. Those tables write a failed decode as the word
 * fail. The other two tests hold their inputs inline, and the slots share no state.
 */
#include "nodes/share_link_url.h"
#include "nodes/strict_base64.h"
#include "nodes/uri_parts.h"

#include <QTest>

using namespace tarnix;

class TestLinkCodecs : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void uriParts_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("expected"); // "user|host|port|path|query|fragment", "-" unset; "fail"
        QTest::newRow("full") << "x://u:p@Host.Example:8080/a/b?q=1#f"
                              << "u:p|Host.Example|8080|/a/b|q=1|f";
        QTest::newRow("port 0") << "x://h:0"
                                << "-|h|0||-|-";
        QTest::newRow("port 65535") << "x://h:65535"
                                    << "-|h|65535||-|-";
        // The parser hands on a port above 65535 as it stands, so a caller that needs a real port
        // has to check the range itself.
        QTest::newRow("port 65536 kept") << "x://h:65536"
                                         << "-|h|65536||-|-";
        QTest::newRow("port empty") << "x://h:"
                                    << "-|h|-||-|-";
        QTest::newRow("port garbage") << "x://h:8o"
                                      << "fail";
        // This number still fits a signed 64-bit integer, yet it must fail, so the limit on a port
        // lies somewhere between 65536 and this value.
        QTest::newRow("port very long") << "x://h:1234567890123456789"
                                        << "fail";
        // The last at sign ends the user part; the earlier one stays in it as plain text.
        QTest::newRow("two at signs") << "x://a@b@h:1"
                                      << "a@b|h|1||-|-";
        // Slash and equals sign both occur in base64 text, so a slash before the at sign must not
        // start the path. Here the path begins only at the slash after the port.
        QTest::newRow("slash in user part") << "x://a/b=@h:1/p"
                                            << "a/b=|h|1|/p|-|-";
        // The search for the at sign has to stop at the question mark; otherwise h:1?e=a would be
        // taken for the user part and b for the host.
        QTest::newRow("at in query stays") << "x://h:1?e=a@b"
                                           << "-|h|1||e=a@b|-";
        QTest::newRow("at in fragment stays") << "x://u@h:1#a@b"
                                              << "u|h|1||-|a@b";
        QTest::newRow("ipv6") << "x://[2001:db8::1]:443"
                              << "-|2001:db8::1|443||-|-";
        QTest::newRow("ipv6 with ipv4 tail") << "x://[::ffff:1.2.3.4]"
                                             << "-|::ffff:1.2.3.4|-||-|-";
        QTest::newRow("ipv6 full") << "x://[1:2:3:4:5:6:7:8]:1"
                                   << "-|1:2:3:4:5:6:7:8|1||-|-";
        QTest::newRow("ipv6 too many groups") << "x://[1:2:3:4:5:6:7:8:9]"
                                              << "fail";
        // A double colon stands for a run of zero groups, so with two of them the length of each
        // run would be ambiguous.
        QTest::newRow("ipv6 two double colons") << "x://[1::2::3]"
                                                << "fail";
        QTest::newRow("ipv6 garbage after bracket") << "x://[::1]x"
                                                    << "fail";
        QTest::newRow("ipv6 unclosed") << "x://[::1:443"
                                       << "fail";
        QTest::newRow("bare ipv6") << "x://::1"
                                   << "fail";
        QTest::newRow("host escape decoded") << "x://h%2Dx:1"
                                             << "-|h-x|1||-|-";
        QTest::newRow("host broken escape") << "x://h%zz:1"
                                            << "fail";
        QTest::newRow("host bad char") << "x://h{x}:1"
                                       << "fail";
        QTest::newRow("empty host") << "x://:1"
                                    << "-||1||-|-";
        // A delimiter with nothing after it gives a query or fragment that is set but empty, which
        // differs from the unset "-" of the other rows.
        QTest::newRow("empty query") << "x://h?#"
                                     << "-|h|-|||";
        QTest::newRow("no slashes") << "x:h"
                                    << "fail";
        QTest::newRow("bad scheme") << "1x://h"
                                    << "fail";
        QTest::newRow("no scheme") << "://h"
                                   << "fail";
    }
    void uriParts() {
        QFETCH(QString, text);
        QFETCH(QString, expected);
        const auto u = UriParts::parse(text);
        if (expected == QLatin1String("fail")) {
            QVERIFY(!u);
            return;
        }
        QVERIFY(u);
        // An unset part prints as "-" and an empty one as nothing, which keeps the two apart in
        // the joined string.
        auto o = [](const std::optional<QString>& v) { return v ? *v : QStringLiteral("-"); };
        const QString got = o(u->userInfo) + u'|' + u->host + u'|' +
                            (u->port ? QString::number(*u->port) : QStringLiteral("-")) + u'|' + u->path +
                            u'|' + o(u->query) + u'|' + o(u->fragment);
        QCOMPARE(got, expected);
    }

    void percent_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("plus");
        QTest::addColumn<QString>("expected"); // "fail" for none
        QTest::newRow("plain") << "abc" << false << "abc";
        QTest::newRow("utf-8") << "%E4%BD%A0%e5%a5%bd" << false << "你好";
        QTest::newRow("plus kept") << "a+b" << false << "a+b";
        // The plus must become a space before %2B is decoded, or the escaped plus would turn into
        // a space as well.
        QTest::newRow("plus as space") << "a+b%2B" << true << "a b+";
        QTest::newRow("truncated") << "a%4" << false << "fail";
        QTest::newRow("truncated at end") << "a%" << false << "fail";
        QTest::newRow("non-hex") << "%G1" << false << "fail";
        QTest::newRow("invalid utf-8") << "%FF" << false << "fail";
        // C0 AF is a two-byte spelling of the slash, which UTF-8 allows only as the single byte
        // 2F.
        QTest::newRow("overlong") << "%C0%AF" << false << "fail";
        // ED A0 80 would decode to U+D800, a surrogate, which is not a character on its own.
        QTest::newRow("surrogate") << "%ED%A0%80" << false << "fail";
        QTest::newRow("cut sequence") << "%E4%BD" << false << "fail";
        QTest::newRow("raw non-ASCII with escape") << "日%20本" << false << "日 本";
        QTest::newRow("four-byte") << "%F0%9F%87%AD" << false << "🇭";
        // F4 90 80 80 would be U+110000, one past the last Unicode code point.
        QTest::newRow("above max") << "%F4%90%80%80" << false << "fail";
    }
    void percent() {
        QFETCH(QString, text);
        QFETCH(bool, plus);
        QFETCH(QString, expected);
        const auto got = percentDecode(text, plus);
        // A missing result is replaced by the word fail, so no row may use text that really
        // decodes to that word.
        QCOMPARE(got.value_or(QStringLiteral("fail")), expected);
    }

    void base64_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("expected"); // "fail" for none
        // The backslash keeps the two question marks and the following bracket from forming a
        // trigraph in the expected text. These bytes encode to both / and +, the two characters
        // that the URL-safe alphabet of the next row replaces.
        QTest::newRow("padded") << "aGk/Pz4+"
                                << "hi?\?>>";
        QTest::newRow("url-safe") << "aGk_Pz4-"
                                  << "hi?\?>>";
        QTest::newRow("one pad") << "YWI="
                                 << "ab";
        QTest::newRow("unpadded") << "YWI"
                                  << "ab";
        QTest::newRow("two pads") << "YQ=="
                                  << "a";
        QTest::newRow("wrong padding count") << "YQ="
                                             << "fail";
        QTest::newRow("pad in the middle") << "YQ==YQ=="
                                           << "fail";
        // Five characters leave one over after a full group of four, and its 6 bits cannot fill a
        // byte.
        QTest::newRow("length 4n+1") << "YWJjZ"
                                     << "fail";
        QTest::newRow("white space") << "YW I="
                                     << "fail";
        QTest::newRow("line break") << "YW\nI="
                                    << "fail";
        QTest::newRow("junk") << "YW*I"
                              << "fail";
        QTest::newRow("non-ASCII") << "YWé="
                                   << "fail";
        // The base64 itself is valid and gives the single byte FF, so the failure comes from the
        // UTF-8 step.
        QTest::newRow("invalid utf-8") << "/w=="
                                       << "fail";
        // Empty input is a success with empty text, not a failure.
        QTest::newRow("empty") << ""
                               << "";
    }
    void base64() {
        QFETCH(QString, text);
        QFETCH(QString, expected);
        QCOMPARE(decodeBase64Utf8(text).value_or(QStringLiteral("fail")), expected);
    }

    void lenientHelpers() {
        QCOMPARE(padBase64(QStringLiteral("YQ")), QStringLiteral("YQ=="));
        QCOMPARE(padBase64(QStringLiteral("YWJj")), QStringLiteral("YWJj"));
        QCOMPARE(decodeBase64Lenient(QStringLiteral("YQ")), std::optional<QString>(QStringLiteral("a")));
        QVERIFY(!decodeBase64Lenient(QStringLiteral("Y")));
        QCOMPARE(decodeUrlFragment(QStringLiteral("a+b%20c")), QStringLiteral("a b c"));
        // The characters after the percent sign are not two hex digits, so the whole text comes
        // back unchanged instead of failing as percentDecode does.
        QCOMPARE(decodeUrlFragment(QStringLiteral("50%off")), QStringLiteral("50%off"));
        QCOMPARE(decodeUrlFragment(QString()), QString());
        QCOMPARE(stripBrackets(QStringLiteral("[::1]")), QStringLiteral("::1"));
        QCOMPARE(decodeUserInfo(QStringLiteral("p%40ss")), QStringLiteral("p@ss"));
        QCOMPARE(decodeUserInfo(QStringLiteral("100%")), QStringLiteral("100%"));
    }

    void queryParams() {
        // The empty piece between the two ampersands and the piece with an empty name are dropped.
        // The other seven are kept, including both entries for a.
        const QueryParams q(QStringLiteral("a=1&b=x+y%2B&&=skip&c&a=2&d=%zz&e=&%6B+x=v"));
        // With a repeated name the last value wins: a=1 is followed by a=2.
        QCOMPARE(q.value(u"a"), std::optional<QString>(QStringLiteral("2")));
        QCOMPARE(q.value(u"b"), std::optional<QString>(QStringLiteral("x y+")));
        // A name without an equals sign is present with an empty value, whereas an absent name
        // gives no value at all.
        QCOMPARE(q.value(u"c"), std::optional<QString>(QString()));
        QCOMPARE(q.value(u"d"), std::optional<QString>(QStringLiteral("%zz")));
        QCOMPARE(q.value(u"e"), std::optional<QString>(QString()));
        QVERIFY(!q.value(u"").has_value());
        QVERIFY(!q.contains(u"skip"));
        // Names are decoded like values: %6B becomes k and the plus a space.
        QCOMPARE(q.value(u"k x"), std::optional<QString>(QStringLiteral("v")));
        QCOMPARE(q.items().size(), std::size_t(7));
        QCOMPARE(q.items().back().first, QStringLiteral("k x"));
    }
};

// Runs the tests without a GUI application, so no display is needed. The moc file is included
// below because the Q_OBJECT class is defined in this source file, not in a header.
QTEST_GUILESS_MAIN(TestLinkCodecs)
#include "tst_uri_parts.moc"
