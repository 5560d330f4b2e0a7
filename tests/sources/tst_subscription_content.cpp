/*
 * Checks the text steps that turn a subscription body into links and node labels: splitting and
 * descrambling lines, hashing text for node ids, tidying locations, numbering names and shortening
 * addresses for the log. The scrambler helpers build the input that descrambleLine has to undo,
 * either from a whole link or from bytes placed at an inner stage. Lines that yield no link are
 * dropped silently, so the parser's result is simply a shorter list.
 */
#include "sources/subscription_content.h"
#include "support/scrambler.h"

#include <QTest>

using namespace tarnix;
using tarnix::testkit::scrambleLine;
using tarnix::testkit::scrambleMixedBytes;

namespace {

const QByteArray kKey = QByteArrayLiteral("K3y!zQ9#aB");
const QString kLinkA =
    QStringLiteral("vless://a3482e88-686a-4a58-8126-99c9df64b7bf@127.0.0.1:443?type=tcp#A");
const QString kLinkB = QStringLiteral("trojan://secret@127.0.0.2:8443#B");

// Standard alphabet with padding, the form the outer layer expects; the output is pure ASCII, so
// Latin-1 loses nothing.
QString b64(const QByteArray& bytes) {
    return QString::fromLatin1(bytes.toBase64());
}

} // namespace

class TestSubscriptionContent : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void lines_data() {
        QTest::addColumn<QString>("body");
        QTest::addColumn<QStringList>("links");
        // Trimming comes before the empty check: the line holding only a tab vanishes, and the
        // carriage return does not end up in the first link.
        QTest::newRow("plain, blanks and spaces dropped")
            << (QStringLiteral("  ") + kLinkA + QStringLiteral("  \r\n\n\t\n") + kLinkB +
                QStringLiteral("\n"))
            << QStringList{kLinkA, kLinkB};
        QTest::newRow("scrambled") << (scrambleLine(kLinkA, kKey) + QLatin1Char('\n') +
                                       scrambleLine(kLinkB, kKey))
                                   << QStringList{kLinkA, kLinkB};
        // Each line is judged by itself, so one body may mix plain and scrambled links, and the
        // result follows the body's order, not the kind of line.
        QTest::newRow("mixed, order kept")
            << (scrambleLine(kLinkB, kKey) + QLatin1Char('\n') + kLinkA) << QStringList{kLinkB, kLinkA};
        // The scheme match is case-sensitive. This line therefore goes to the descrambler, fails
        // there because a colon is not a Base64 character, and is dropped.
        QTest::newRow("capital prefix is descrambled, not taken")
            << QStringLiteral("VLESS://a3482e88@127.0.0.1:443") << QStringList{};
        QTest::newRow("scrambled short-scheme link")
            << scrambleLine(QStringLiteral("ss://YWVzLTEyOC1nY206cHc@127.0.0.1:8388#x"), kKey)
            << QStringList{QStringLiteral("ss://YWVzLTEyOC1nY206cHc@127.0.0.1:8388#x")};
        QTest::newRow("9 characters dropped") << QStringLiteral("ss://abcd") << QStringList{};
        QTest::newRow("10 characters kept")
            << QStringLiteral("ss://abcde") << QStringList{QStringLiteral("ss://abcde")};
        QTest::newRow("junk") << QStringLiteral("hello\nworld ***\n====") << QStringList{};
        // Descrambling succeeds here, but the result must still begin with a known scheme, so the
        // check applies after descrambling as well.
        QTest::newRow("scrambled text that is no link dropped")
            << scrambleLine(QStringLiteral("just words"), kKey) << QStringList{};
        // A body that is one Base64 block around all its links is not unwrapped. It counts as a
        // single line, and its decoded text is not in the scrambled form.
        QTest::newRow("one Base64 block")
            << b64((kLinkA + QLatin1Char('\n') + kLinkB).toUtf8()) << QStringList{};
    }
    void lines() {
        QFETCH(QString, body);
        QFETCH(QStringList, links);
        QCOMPARE(parseSubscriptionLines(body, kKey), links);
    }

    // With no key a scrambled line yields an empty string, not half-decoded text, while plain
    // links in the same body still get through.
    void emptyKeyDescramblesNothing() {
        QCOMPARE(descrambleLine(scrambleLine(kLinkA, kKey), QByteArray()), QString());
        QCOMPARE(
            parseSubscriptionLines(scrambleLine(kLinkA, kKey) + QLatin1Char('\n') + kLinkB, QByteArray()),
            QStringList{kLinkB});
    }

    void roundTrip_data() {
        QTest::addColumn<QString>("plain");
        QTest::newRow("link") << kLinkA;
        // Covers multi-byte characters, an emoji outside the basic plane and percent escapes,
        // which must stay escaped.
        QTest::newRow("non-ASCII remark")
            << QStringLiteral("trojan://pw@127.0.0.3:443#%E9%A6%99%E6%B8%AF 香港 🚀 Ünï");
        QTest::newRow("longer than the key many times") << (kLinkA + QString(300, QLatin1Char('x')));
    }
    void roundTrip() {
        QFETCH(QString, plain);
        QCOMPARE(descrambleLine(scrambleLine(plain, kKey), kKey), plain);
        // Another key gives nothing usable.
        QVERIFY(descrambleLine(scrambleLine(plain, kKey), QByteArrayLiteral("0123456789")) != plain);
    }

    // The rows follow the descrambler's stages from the outside in: outer Base64, outer UTF-8, the
    // bytes once the key is undone, inner Base64, inner UTF-8. The helper wraps the later rows
    // properly, so that they get past the outer layer.
    void failingStages_data() {
        QTest::addColumn<QString>("line");
        QTest::newRow("outer not Base64") << QStringLiteral("not base64!");
        // "abcd" encodes to the eight characters YWJjZA==; cutting it to seven leaves valid
        // characters but a broken length.
        QTest::newRow("outer length not a multiple of four") << b64("abcd").left(7);
        // Four characters, so the length is right and only the alphabet can refuse it; a lenient
        // URL-safe decoder would accept it.
        QTest::newRow("outer URL-safe alphabet") << QStringLiteral("-_-_");
        QTest::newRow("outer not UTF-8") << b64(QByteArray("\xff\xfe\xfd", 3));
        QTest::newRow("mixed bytes not UTF-8") << scrambleMixedBytes(QByteArray("\xff\xff\xff\xff", 4), kKey);
        QTest::newRow("inner not Base64") << scrambleMixedBytes("!!!!", kKey);
        // "/w==" is valid Base64 for the single byte 0xff, which can never occur in UTF-8, so only
        // the last stage fails.
        QTest::newRow("inner not UTF-8") << scrambleMixedBytes(QByteArray("/w=="), kKey);
        QTest::newRow("empty line") << QString();
    }
    // A failure at any stage gives the same empty string, with no exception and no hint of the
    // stage. The comparison holds for a null or an empty QString, as Qt treats them as equal.
    void failingStages() {
        QFETCH(QString, line);
        QCOMPARE(descrambleLine(line, kKey), QString());
    }

    // The hash is eight lower-case hex digits. With the top bit cleared the first digit stays at 7
    // or below, and empty text gives eight zeros.
    void hash_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("hash");
        QTest::newRow("empty") << QString() << QStringLiteral("00000000");
        QTest::newRow("a, top bit cleared") << QStringLiteral("a") << QStringLiteral("640c292c");
        QTest::newRow("abc") << QStringLiteral("abc") << QStringLiteral("1a47e90b");
    }
    void hash() {
        QFETCH(QString, text);
        QFETCH(QString, hash);
        QCOMPARE(nodeIdHash(text), hash);
    }
    void hashIsStableAndSpread() {
        QCOMPARE(nodeIdHash(kLinkA), nodeIdHash(QString(kLinkA)));
        QVERIFY(nodeIdHash(kLinkA) != nodeIdHash(kLinkB));
        QCOMPARE(nodeIdHash(kLinkA).size(), 8);
    }

    // The suffix is cut only if what stands before it, once trimmed, is exactly two letters, which
    // are then upper-cased: " Us -svc.example" becomes "US". Otherwise the text comes back whole,
    // suffix included.
    void location_data() {
        QTest::addColumn<QString>("location");
        QTest::addColumn<QString>("expected");
        QTest::newRow("hk + suffix") << QStringLiteral("hk-svc.example") << QStringLiteral("HK");
        QTest::newRow("US + suffix, spaces") << QStringLiteral(" Us -svc.example") << QStringLiteral("US");
        QTest::newRow("Hong Kong + suffix kept")
            << QStringLiteral("Hong Kong-svc.example") << QStringLiteral("Hong Kong-svc.example");
        // The suffix is what triggers the change; a bare two-letter code is not even upper-cased.
        QTest::newRow("no suffix") << QStringLiteral("hk") << QStringLiteral("hk");
        QTest::newRow("empty") << QStringLiteral("") << QStringLiteral("");
        QTest::newRow("three letters")
            << QStringLiteral("hkg-svc.example") << QStringLiteral("hkg-svc.example");
        QTest::newRow("digits") << QStringLiteral("h1-svc.example") << QStringLiteral("h1-svc.example");
    }
    void location() {
        QFETCH(QString, location);
        QFETCH(QString, expected);
        QCOMPARE(normalizeSubscriptionLocation(location, QStringLiteral("-svc.example")), expected);
        // Without a suffix setting nothing changes.
        QCOMPARE(normalizeSubscriptionLocation(location, QString()), location);
    }

    // A name is a prefix plus k padded to at least two digits. Built-in nodes get PS whatever the
    // remarks say; others use the remarks stripped of spaces and punctuation, though an underscore
    // stays.
    void names_data() {
        QTest::addColumn<bool>("builtIn");
        QTest::addColumn<QString>("remarks");
        QTest::addColumn<int>("k");
        QTest::addColumn<QString>("name");
        QTest::newRow("built-in 1") << true << QStringLiteral("内置订阅") << 1 << QStringLiteral("PS01");
        QTest::newRow("built-in 10") << true << QStringLiteral("") << 10 << QStringLiteral("PS10");
        // Two digits is a minimum width, so 100 is written in full and names do not repeat.
        QTest::newRow("built-in 100") << true << QStringLiteral("") << 100 << QStringLiteral("PS100");
        QTest::newRow("My Sub!") << false << QStringLiteral("My Sub!") << 1 << QStringLiteral("MySub01");
        // The SB fallback is for empty remarks only. Remarks that become empty through stripping
        // leave no prefix, just "02".
        QTest::newRow("only removed characters")
            << false << QStringLiteral("!! ?") << 2 << QStringLiteral("02");
        // The cut counts characters, not bytes, and comes before the number is added: four CJK
        // characters, the underscore and "abcde" make ten, then "03" follows.
        QTest::newRow("CJK kept, cut to 10")
            << false << QStringLiteral("用户订阅_abcdefghij") << 3 << QStringLiteral("用户订阅_abcde03");
        QTest::newRow("no remarks") << false << QStringLiteral("") << 4 << QStringLiteral("SB04");
    }
    void names() {
        QFETCH(bool, builtIn);
        QFETCH(QString, remarks);
        QFETCH(int, k);
        QFETCH(QString, name);
        QCOMPARE(subscriptionNodeName(builtIn, remarks, k), name);
    }

    // Log text keeps only scheme and host, plus the port for a link. User info, query and fragment
    // go, and so does the URL's path, since a subscription address can carry its access token
    // there.
    void logForms() {
        QCOMPARE(linkEndpointForLog(QStringLiteral("trojan://secret@127.0.0.2:8443?sni=x#B")),
                 QStringLiteral("trojan://127.0.0.2:8443"));
        QCOMPARE(urlHostForLog(QStringLiteral("https://u:p@h.example/t0ken/sub?key=k")),
                 QStringLiteral("https://h.example"));
    }
};

QTEST_GUILESS_MAIN(TestSubscriptionContent)
#include "tst_subscription_content.moc"
