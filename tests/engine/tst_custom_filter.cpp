// The compiler of the user's routing lists: which lines become which rules, which are refused, and
// that nothing the core would refuse reaches the rules (one such rule makes every connect fail).
#include "engine/custom_filter.h"
#include "support/await.h"

#include <QTest>

using namespace tarnix;
using Json = nlohmann::ordered_json;

namespace {
// Compiles pairs of whitelist and blacklist texts and compares the normalized texts, the generated
// rules and the refused entries with the expected ones. The helpers at the top prepare the
// comparison: they write expected rules as compact JSON, join them into a list and flatten the
// refused entries into lines. Whitelist entries end up in rules tagged proxy, blacklist entries in
// rules tagged direct. Further tests try the address check alone and compare the worker variant
// with the direct call.
QString rule(const char* kind, const QStringList& entries, const char* tag) {
    Json list = Json::array();
    for (const QString& e : entries)
        list.push_back(e.toStdString());
    return QString::fromStdString(Json{{"type", "field"}, {kind, list}, {"outboundTag", tag}}.dump());
}
// Lets rows give their entries as literals in braces; the row with a computed entry uses the
// QStringList overload.
QString rule(const char* kind, std::initializer_list<const char*> entries, const char* tag) {
    QStringList list;
    for (const char* e : entries)
        list << QString::fromUtf8(e);
    return rule(kind, list, tag);
}
QString rules(const QStringList& each) {
    return QLatin1Char('[') + each.join(u',') + QLatin1Char(']');
}
// A list with nothing refused must have no key at all: an empty value would still give a line such
// as "domainBlacklist: " and fail the rows that expect none.
QStringList invalidOf(const CustomFilterCompileResult& r) {
    QStringList out;
    for (auto it = r.invalidEntries.cbegin(); it != r.invalidEntries.cend(); ++it)
        out << it.key() + QStringLiteral(": ") + it.value().join(QStringLiteral(" | "));
    return out;
}
// 2 + 253 = 255 characters, the longest entry accepted.
const QString allowed255 = QStringLiteral("a.") + QString(253, u'b');
} // namespace

class TestCustomFilter : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void compile_data() {
        QTest::addColumn<QString>("whitelist");
        QTest::addColumn<QString>("blacklist");
        QTest::addColumn<QString>("whitelistText");
        QTest::addColumn<QString>("blacklistText");
        QTest::addColumn<QString>("rules");
        QTest::addColumn<QStringList>("invalid");

        // Case, outer spaces and the full: or domain: prefix are evened out before duplicates are
        // dropped, so four lines leave one entry, and the rule puts domain: in front of it.
        QTest::newRow("one domain in four spellings")
            << "Example.com\nfull:example.com\nexample.com \ndomain:example.com"
            << ""
            << "example.com"
            << "" << rules({rule("domain", {"domain:example.com"}, "proxy")}) << QStringList();
        // Only the code behind the prefix remains, and having no dot it gets no domain: prefix.
        // geoip:ir goes the same way and lands in the domain rule, not in an ip rule.
        QTest::newRow("geosite code becomes a keyword")
            << "geosite:cn\ngeoip:ir"
            << ""
            << "cn\nir"
            << "" << rules({rule("domain", {"cn", "ir"}, "proxy")}) << QStringList();
        // Both address families share one rule in input order. /32 and /128 are the longest
        // prefixes possible and are kept as written.
        QTest::newRow("addresses and ranges")
            << "10.0.0.0/8\n::1\n192.168.1.1\n2001:db8::/32\n10.0.0.0/32\n::1/128"
            << ""
            << "10.0.0.0/8\n::1\n192.168.1.1\n2001:db8::/32\n10.0.0.0/32\n::1/128"
            << ""
            << rules({rule("ip",
                           {"10.0.0.0/8", "::1", "192.168.1.1", "2001:db8::/32", "10.0.0.0/32", "::1/128"},
                           "proxy")})
            << QStringList();
        // Three parts, a leading zero and a part above 255 each fail as an address, but the dots
        // let them pass as domains.
        QTest::newRow("not an address is a domain")
            << "10.0.0\n010.0.0.1\n256.1.1.1"
            << ""
            << "10.0.0\n010.0.0.1\n256.1.1.1"
            << ""
            << rules({rule("domain", {"domain:10.0.0", "domain:010.0.0.1", "domain:256.1.1.1"}, "proxy")})
            << QStringList();
        QTest::newRow("colon entries go unchanged")
            << "foo:bar\nkeyword:ads\n1.2.3.4:80"
            << ""
            << "foo:bar\nkeyword:ads\n1.2.3.4:80"
            << "" << rules({rule("domain", {"foo:bar", "keyword:ads", "1.2.3.4:80"}, "proxy")})
            << QStringList();
        // The match ignores case and also covers subdomains. Dropped entries appear neither in the
        // saved text nor among the refused ones, and the emptied blacklist yields no rule.
        QTest::newRow("google dropped, not reported")
            << "mail.google.com\nexample.org\ngeosite:google"
            << "GOOGLE.com"
            << "example.org"
            << "" << rules({rule("domain", {"domain:example.org"}, "proxy")}) << QStringList();
        // Domains come before addresses within a list, and the whitelist before the blacklist,
        // although local follows an address in the input. local has no dot and stays bare, while
        // b.example gets domain:.
        QTest::newRow("both lists in rule order")
            << "a.example\n10.1.0.0/16"
            << "b.example\n192.0.2.1\nlocal"
            << "a.example\n10.1.0.0/16"
            << "b.example\n192.0.2.1\nlocal"
            << rules({rule("domain", {"domain:a.example"}, "proxy"), rule("ip", {"10.1.0.0/16"}, "proxy"),
                      rule("domain", {"domain:b.example", "local"}, "direct"),
                      rule("ip", {"192.0.2.1"}, "direct")})
            << QStringList();
        QTest::newRow("addresses only")
            << ""
            << "198.51.100.7"
            << ""
            << "198.51.100.7" << rules({rule("ip", {"198.51.100.7"}, "direct")}) << QStringList();
        // The rules field is still there as an empty list, which the routing stage reads as
        // cleared lists and not as a malformed record.
        QTest::newRow("both empty") << ""
                                    << ""
                                    << ""
                                    << ""
                                    << "[]" << QStringList();
        // A prefix with nothing behind it counts as a blank line and is not reported as refused.
        QTest::newRow("blank lines and bare prefixes")
            << "\n   \n domain: \ngeosite:\n\ta.test\t\n"
            << ""
            << "a.test"
            << "" << rules({rule("domain", {"domain:a.test"}, "proxy")}) << QStringList();
        // A lone CR ends a line just as CRLF does, and the saved text is joined with LF.
        QTest::newRow("CRLF and CR")
            << "a.test\r\nb.test\rc.test\r\n"
            << "x.test\ry.test"
            << "a.test\nb.test\nc.test"
            << "x.test\ny.test"
            << rules({rule("domain", {"domain:a.test", "domain:b.test", "domain:c.test"}, "proxy"),
                      rule("domain", {"domain:x.test", "domain:y.test"}, "direct")})
            << QStringList();
        // A slash is refused in an entry that is not an address range. Refused entries keep their
        // order and their repeats, so exa mple.com is listed twice.
        QTest::newRow("characters and slashes refused")
            << "exa mple.com\n*.example.com\n^abc$\na/b\nok.test\nexa mple.com"
            << "."
            << "ok.test"
            << "" << rules({rule("domain", {"domain:ok.test"}, "proxy")})
            << QStringList{QStringLiteral("domainBlacklist: ."),
                           QStringLiteral(
                               "domainWhitelist: exa mple.com | *.example.com | ^abc$ | a/b | exa mple.com")};
        // The limit applies before domain: is added: with those 7 characters the accepted entry is
        // 262 long in the rule.
        QTest::newRow("255 characters kept, 256 refused")
            << allowed255 + QStringLiteral("\n") + allowed255 + QStringLiteral("c") << "" << allowed255 << ""
            << rules({rule("domain", QStringList{QStringLiteral("domain:") + allowed255}, "proxy")})
            << QStringList{QStringLiteral("domainWhitelist: ") + allowed255 + QStringLiteral("c")};
        // Prefix lengths the core cannot read, and a second routing prefix after the one removed.
        QTest::newRow("entries the core would refuse")
            << "10.0.0.0/99\n10.0.0.0/0x8\n10.0.0.0/33\n::1/200\n10.0.0.0/-1\n10.0.0.0/"
               "\next:ext:x\nfull:full:"
            << "geosite:geosite:cn\n192.0.2.0/24"
            << ""
            << "192.0.2.0/24" << rules({rule("ip", {"192.0.2.0/24"}, "direct")})
            << QStringList{
                   QStringLiteral("domainBlacklist: geosite:cn"),
                   QStringLiteral("domainWhitelist: 10.0.0.0/99 | 10.0.0.0/0x8 | 10.0.0.0/33 | ::1/200 | "
                                  "10.0.0.0/-1 | 10.0.0.0/ | ext:x | full:")};
    }
    void compile() {
        QFETCH(QString, whitelist);
        QFETCH(QString, blacklist);
        // The timestamp does not fit into 32 bits, so a narrowed value would show in the
        // comparison of the whole record.
        const CustomFilterCompileResult r = compileCustomFilter({whitelist, blacklist}, 1700000000000);
        QTEST(r.whitelistText, "whitelistText");
        QTEST(r.blacklistText, "blacklistText");
        const Json cache = Json::parse(r.rulesJson.toStdString());
        QTEST(QString::fromStdString(cache["rules"].dump()), "rules");
        QTEST(invalidOf(r), "invalid");
        // The cache record's own shape, key order included.
        QCOMPARE(QString::fromStdString(cache.dump()),
                 QStringLiteral("{\"version\":1,\"rules\":%1,\"timestamp\":1700000000000}")
                     .arg(QString::fromStdString(cache["rules"].dump())));
    }

    void ipOrCidr_data() {
        QTest::addColumn<QString>("entry");
        QTest::addColumn<bool>("address");
        // Limits are tried from both sides: /32 and /33, /128 and /129. The prefix length must be
        // a plain decimal number, so 0x8, -1 and an empty one fail.
        const std::pair<const char*, bool> rows[] = {
            {"127.0.0.1", true},
            {"0.0.0.0/0", true},
            {"10.0.0.0/8", true},
            {"10.0.0.0/32", true},
            {"10.0.0.0/33", false},
            {"10.0.0.0/99", false},
            {"10.0.0.0/0x8", false},
            {"10.0.0.0/-1", false},
            {"10.0.0.0/8/9", false},
            {"10.0.0.0/", false},
            {"/8", false},
            {"10.0.0", false},
            {"1.2.3.4.5", false},
            {"256.0.0.1", false},
            {"01.2.3.4", false},
            {"::1", true},
            {"::", true},
            {"2001:db8::1/64", true},
            {"::ffff:192.0.2.1", true},
            {"::1/128", true},
            {"::1/129", false},
            {"::1/200", false},
            {"1:2", false},
            {"a/b", false},
        };
        for (const auto& [entry, address] : rows)
            QTest::newRow(entry) << QString::fromLatin1(entry) << address;
    }
    void ipOrCidr() {
        QFETCH(QString, entry);
        QTEST(isIpOrCidr(entry), "address");
    }

    void compiledInWorker() {
        const CustomFilterInput input{QStringLiteral("A.test\n10.0.0.0/99"), QStringLiteral("b.test")};
        const CustomFilterCompileResult here = compileCustomFilter(input, 42);
        const CustomFilterCompileResult there = testkit::await(compileCustomFilterInWorker(input, 42));
        QCOMPARE(there.whitelistText, here.whitelistText);
        QCOMPARE(there.blacklistText, here.blacklistText);
        QCOMPARE(there.rulesJson, here.rulesJson);
        QCOMPARE(there.invalidEntries, here.invalidEntries);
        // Checked against a fixed value as well, because two results that had both lost the
        // refused entry would still be equal.
        QCOMPARE(there.invalidEntries.value(QStringLiteral("domainWhitelist")),
                 QStringList{QStringLiteral("10.0.0.0/99")});
    }
};

QTEST_GUILESS_MAIN(TestCustomFilter)
#include "tst_custom_filter.moc"
