/*
 * Checks how addresses are parsed, drawn and thinned out for the latency tests: the CIDR parser,
 * the built-in range and data centre tables, two samplers that draw addresses from ranges, and two
 * pickers that choose a varied subset. A slot ending in _data fills a table, and the slot of the
 * same name without that ending runs once per row. Sampling tests seed their generator or rely on
 * many draws, so that chance does not decide the outcome. The helpers at the top read addresses
 * with parseCidr itself, so a change in how it treats a /32 also reaches the expected values.
 */
#include "latency/cloudflare_addresses.h"
#include "latency/cloudflare_test_service.h"
#include "latency/engine_scope.h"
#include "support/log_capture.h"

#include <QRegularExpression>
#include <QSet>
#include <QTest>

using namespace tarnix;
using namespace tarnix::testkit;

using namespace Qt::Literals::StringLiterals;

// QTest columns travel through QVariant, which needs these types registered as metatypes. The
// macro specialises a Qt template, so it has to stand at global scope, outside the anonymous
// namespace below.
Q_DECLARE_METATYPE(std::optional<CidrRange>)
Q_DECLARE_METATYPE(std::vector<tarnix::ServerNode>)

namespace {

std::uint32_t addressOf(const QString& dotted) {
    const auto r = parseCidr(dotted + QStringLiteral("/32"));
    return r ? r->first : 0;
}

bool inRange(const QString& ip, const QString& cidr) {
    const auto r = parseCidr(cidr);
    const std::uint32_t a = addressOf(ip);
    return r && a >= r->first && a <= r->last;
}

// Section 3 is the fourth part, counted from zero. A text with fewer parts gives 0, which the
// samplers' checks on the last octet reject.
int lastOctet(const QString& ip) {
    return ip.section(QLatin1Char('.'), 3, 3).toInt();
}

// The name doubles as id and address because the region tests look only at location and ping.
// Names such as A120 spell out both, which makes a failed list comparison readable.
ServerNode node(const char* name, const char* location, int ping) {
    ServerNode n;
    n.id = QString::fromLatin1(name);
    n.name = n.id;
    n.ip = n.id;
    n.location = QString::fromLatin1(location);
    n.ping = ping;
    return n;
}

// Keeps the order of the nodes, since the expected lists check the ranking as well as the choice.
QStringList names(const std::vector<ServerNode>& nodes) {
    QStringList out;
    for (const ServerNode& n : nodes)
        out << n.name;
    return out;
}

// The smallest element selectIpDiverse can work on. Using a type local to this test shows that the
// picker needs nothing from its elements beyond the ip member.
struct Item {
    QString ip;
};

QStringList ipsOf(const std::vector<Item>& items) {
    QStringList out;
    for (const Item& i : items)
        out << i.ip;
    return out;
}

} // namespace

// Several slots carry the name of the function they test. Inside the class such a slot hides the
// free function, which is why the bodies write tarnix::parseCidr or tarnix::countryOfColo in full;
// without the qualifier the call would find the slot and not compile. The free helpers above need
// no qualifier.
class TestCloudflareAddresses : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void builtInRanges();
    void coloTable();
    void countryOfColo_data();
    void countryOfColo();
    void parseCidr_data();
    void parseCidr();
    void randomIpInRange();
    void automaticSample_data();
    void automaticSample();
    void automaticSampleFallsShort();
    void randomIpsFromCidr_data();
    void randomIpsFromCidr();
    void slash23TakesItsFirstNetwork();
    void testSampleReachesTarget();
    void testSampleFillsFromWideRangesOnly();
    void testSampleWithoutWideRanges();
    void sameSeedSameSample();
    void selectIpDiverse_data();
    void selectIpDiverse();
    void selectRegionDiverse_data();
    void selectRegionDiverse();
    void subnetDistributionWarnsWhenConcentrated();
};

// Pins the size, the order and three entries of the built-in list, then checks how the environment
// variable overrides it. Editing the table means updating the counts and positions here.
void TestCloudflareAddresses::builtInRanges() {
    const QStringList& ranges = cloudflareIpRanges();
    QCOMPARE(ranges.size(), 15);
    QCOMPARE(ranges.first(), QStringLiteral("173.245.48.0/20"));
    QCOMPARE(ranges[11], QStringLiteral("104.16.0.0/13"));
    QCOMPARE(ranges.last(), QStringLiteral("131.0.72.0/22"));
    QStringList wide;
    for (const QString& r : ranges) {
        QVERIFY2(tarnix::parseCidr(r).has_value(), qPrintable(r));
        const int prefix = r.section(QLatin1Char('/'), 1).toInt();
        QVERIFY2(prefix >= 13 && prefix <= 22, qPrintable(r));
        // A smaller prefix means a wider range: a /18 holds 16384 addresses, a /19 half as many.
        // The collected list is compared in table order, so moving a range within the table fails
        // the test too.
        if (prefix < 19)
            wide << r;
    }
    // Ranges 5, 6, 10, 11, 12, 13 and 14 take the extra draws of the test sampler.
    QCOMPARE(wide,
             (QStringList{ranges[4], ranges[5], ranges[9], ranges[10], ranges[11], ranges[12], ranges[13]}));
    // The test isolation points the program at loopback through the environment; without it the
    // built-in ranges apply, and a list in it replaces them.
    const QByteArray isolated = qgetenv("TARNIX_CLOUDFLARE_RANGES");
    // The defaults are read again on each call, so removing the variable takes effect at once. The
    // earlier value is kept in a local to be put back afterwards.
    qunsetenv("TARNIX_CLOUDFLARE_RANGES");
    QCOMPARE(CloudflareAddressSettings::defaults().ipRanges, ranges);
    // The value splits at its commas into three pieces. The outer blanks must be trimmed and the
    // middle piece, a lone blank, must be dropped, which leaves two ranges.
    qputenv("TARNIX_CLOUDFLARE_RANGES", " 127.1.0.0/24, ,127.2.0.0/24 ");
    QCOMPARE(CloudflareAddressSettings::defaults().ipRanges,
             (QStringList{QStringLiteral("127.1.0.0/24"), QStringLiteral("127.2.0.0/24")}));
    // Restores the isolation before the remaining checks and for the tests that follow in the same
    // process.
    qputenv("TARNIX_CLOUDFLARE_RANGES", isolated);
    QCOMPARE(CloudflareAddressSettings::defaults().probePort, quint16(443));
    QCOMPARE(CloudflareAddressSettings::defaults().tracePort, quint16(80));
    QVERIFY(!CloudflareAddressSettings::defaults().traceHost.isEmpty());
}

// Checks the form of the codes row by row, then the totals. The set counts distinct data centres,
// while the hash counts rows per country, so a duplicated row would raise a country's number
// without changing the 226.
void TestCloudflareAddresses::coloTable() {
    const auto& table = coloCountryTable();
    QSet<QString> codes;
    QHash<QString, int> perCountry;
    static const QRegularExpression code(QStringLiteral("^[A-Z]{3}$"));
    static const QRegularExpression country(QStringLiteral("^[A-Z]{2}$"));
    for (const ColoCountry& c : table) {
        const QString colo = QString::fromLatin1(c.colo);
        QVERIFY2(code.match(colo).hasMatch(), c.colo);
        QVERIFY2(country.match(QString::fromLatin1(c.country)).hasMatch(), c.country);
        codes.insert(colo);
        ++perCountry[QString::fromLatin1(c.country)];
    }
    QCOMPARE(codes.size(), 226);
    QCOMPARE(perCountry.value(QStringLiteral("CN")), 35);
    QCOMPARE(perCountry.value(QStringLiteral("US")), 40);
    QCOMPARE(perCountry.value(QStringLiteral("JP")), 2);
    QCOMPARE(perCountry.size(), 102);
}

// The lookup ignores case and answers US for a code it does not know. The last row fixes that
// trimming is the caller's job: with a leading blank, NRT counts as unknown and gives US instead
// of JP.
void TestCloudflareAddresses::countryOfColo_data() {
    QTest::addColumn<QString>("colo");
    QTest::addColumn<QString>("country");
    QTest::newRow("lower case") << u"nrt"_s << u"JP"_s;
    QTest::newRow("upper case") << u"NRT"_s << u"JP"_s;
    QTest::newRow("mixed case") << u"Hkg"_s << u"HK"_s;
    QTest::newRow("last of the list") << u"HRE"_s << u"ZW"_s;
    QTest::newRow("Chinese data centre") << u"XNN"_s << u"CN"_s;
    QTest::newRow("unknown") << u"XYZ"_s << u"US"_s;
    QTest::newRow("empty") << u""_s << u"US"_s;
    QTest::newRow("blank is not trimmed here") << u" NRT"_s << u"US"_s;
}

void TestCloudflareAddresses::countryOfColo() {
    QFETCH(QString, colo);
    QFETCH(QString, country);
    QCOMPARE(tarnix::countryOfColo(colo), country);
}

// Rows with a range state its first and last address, both inclusive. Rows with none list the
// forms the parser has to refuse as a whole, without repairing them or returning part of a range.
void TestCloudflareAddresses::parseCidr_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<std::optional<CidrRange>>("range");
    // Builds the expected range from two readable addresses, so no row has to spell out 32-bit
    // numbers.
    const auto r = [](const QString& first, const QString& last) {
        return std::optional<CidrRange>(CidrRange{addressOf(first), addressOf(last)});
    };
    const std::optional<CidrRange> none;
    // A /13 leaves 3 free bits in the second octet, so 16 runs up to 16 + 7 = 23. The next row
    // starts from an address inside the same block and must give the same range.
    QTest::newRow("/13") << u"104.16.0.0/13"_s << r(u"104.16.0.0"_s, u"104.23.255.255"_s);
    QTest::newRow("host bits dropped") << u"104.16.9.9/13"_s << r(u"104.16.0.0"_s, u"104.23.255.255"_s);
    QTest::newRow("/24") << u"127.64.1.77/24"_s << r(u"127.64.1.0"_s, u"127.64.1.255"_s);
    QTest::newRow("/31") << u"127.64.1.4/31"_s << r(u"127.64.1.4"_s, u"127.64.1.5"_s);
    QTest::newRow("/32") << u"127.64.1.4/32"_s << r(u"127.64.1.4"_s, u"127.64.1.4"_s);
    // The boundary case for the mask: shifting a 32-bit value by 32 places is undefined in C++, so
    // a parser that builds its mask by shifting has to treat /0 separately.
    QTest::newRow("/0") << u"127.64.1.4/0"_s << r(u"0.0.0.0"_s, u"255.255.255.255"_s);
    QTest::newRow("prefix 33") << u"1.2.3.4/33"_s << none;
    QTest::newRow("three octets") << u"1.2.3/24"_s << none;
    QTest::newRow("five octets") << u"1.2.3.4.5/24"_s << none;
    QTest::newRow("no prefix") << u"1.2.3.4"_s << none;
    QTest::newRow("two slashes") << u"1.2.3.4/24/8"_s << none;
    QTest::newRow("empty prefix") << u"1.2.3.4/"_s << none;
    QTest::newRow("negative prefix") << u"1.2.3.4/-1"_s << none;
    QTest::newRow("octet above 255") << u"1.2.3.256/24"_s << none;
    QTest::newRow("octet not a number") << u"1.2.x.4/24"_s << none;
    QTest::newRow("blank in octet") << u"1.2. 3.4/24"_s << none;
    QTest::newRow("empty") << u""_s << none;
}

void TestCloudflareAddresses::parseCidr() {
    QFETCH(QString, text);
    QFETCH(std::optional<CidrRange>, range);
    const auto parsed = tarnix::parseCidr(text);
    // Comparing has_value first ends the test on a mismatch, so the dereferences below run only
    // when both sides hold a range. The ends are compared as text to make a failure readable.
    QCOMPARE(parsed.has_value(), range.has_value());
    if (range) {
        QCOMPARE(ipv4Text(parsed->first), ipv4Text(range->first));
        QCOMPARE(ipv4Text(parsed->last), ipv4Text(range->last));
    }
}

// Drives the single draw with a fixed seed, so a run repeats exactly. It may return nothing, and
// callers have to draw again or give up.
void TestCloudflareAddresses::randomIpInRange() {
    QRandomGenerator gen(7);
    // A single address has nothing to draw from.
    QVERIFY(!tarnix::randomIpInRange(*tarnix::parseCidr(QStringLiteral("127.64.1.4/32")), gen));
    // A /31 yields both of its addresses and nothing else.
    QSet<QString> seen;
    // With two addresses, 200 draws practically cannot miss one of them, so the set has to hold
    // exactly both.
    for (int i = 0; i < 200; ++i)
        if (const auto ip = tarnix::randomIpInRange(*tarnix::parseCidr(QStringLiteral("127.64.1.4/31")), gen))
            seen.insert(*ip);
    QCOMPARE(seen, (QSet<QString>{QStringLiteral("127.64.1.4"), QStringLiteral("127.64.1.5")}));
    // .0 and .255 are never handed out: a draw that lands there is none.
    const CidrRange edges = *tarnix::parseCidr(QStringLiteral("127.64.1.254/31"));
    // The range holds .254 and .255. A draw of .255 counts here as none, while any address that
    // comes back must be .254.
    int none = 0;
    for (int i = 0; i < 200; ++i) {
        const auto ip = tarnix::randomIpInRange(edges, gen);
        if (!ip)
            ++none;
        else
            QCOMPARE(*ip, QStringLiteral("127.64.1.254"));
    }
    // Both outcomes have to occur: no empty draw at all would mean .255 was replaced by another
    // address, and 200 empty draws would mean .254 was lost.
    QVERIFY(none > 0 && none < 200);
}

// The sampler aims at 50 addresses. The rows cover ranges with ample room, a list with entries
// that do not parse, and two lists that can yield nothing: one with a lone .255 and one with no
// readable range.
void TestCloudflareAddresses::automaticSample_data() {
    QTest::addColumn<QStringList>("ranges");
    QTest::addColumn<int>("count");
    QTest::newRow("wide ranges") << QStringList{u"127.64.0.0/18"_s, u"127.64.128.0/20"_s,
                                                QStringLiteral("127.64.200.0/22")}
                                 << 50;
    QTest::newRow("an unparsable range is skipped")
        << QStringList{u"bogus"_s, u"127.64.0.0/16"_s, u"127.64.1.0/33"_s} << 50;
    QTest::newRow("only edge addresses") << QStringList{u"127.64.1.255/32"_s} << 0;
    QTest::newRow("nothing parses") << QStringList{u"1.2.3/24"_s} << 0;
}

// Checks four properties of a sample: its size, no duplicates, no address ending in .0 or .255,
// and membership in a listed range.
void TestCloudflareAddresses::automaticSample() {
    QFETCH(QStringList, ranges);
    QFETCH(int, count);
    QRandomGenerator gen(11);
    const QStringList ips = sampleCloudflareIps(ranges, gen);
    QCOMPARE(ips.size(), count);
    QCOMPARE(QSet<QString>(ips.begin(), ips.end()).size(), ips.size());
    QSet<QString> rangesHit;
    for (const QString& ip : ips) {
        QVERIFY2(lastOctet(ip) != 0 && lastOctet(ip) != 255, qPrintable(ip));
        bool inOne = false;
        // The ranges within a row do not overlap, so an address is credited to one range only and
        // rangesHit shows which ranges really supplied addresses. The parse check skips the
        // unreadable entries, which can own no address.
        for (const QString& r : ranges)
            if (tarnix::parseCidr(r) && inRange(ip, r)) {
                inOne = true;
                rangesHit.insert(r);
            }
        QVERIFY2(inOne, qPrintable(ip));
    }
    // Round-robin: every parsable range contributes when any address is drawn.
    if (count > 0)
        for (const QString& r : ranges)
            if (tarnix::parseCidr(r))
                QVERIFY2(rangesHit.contains(r), qPrintable(r));
}

void TestCloudflareAddresses::automaticSampleFallsShort() {
    // A /29 holds 7 usable addresses: the 500 draws end with those and a warning.
    LogCapture log;
    // The capture above has to exist before the sampler runs, since the warning is logged during
    // the call. With 500 draws over 8 addresses, about 62 for each, no usable address is likely to
    // be missed.
    QRandomGenerator gen(3);
    const QStringList ips = sampleCloudflareIps({QStringLiteral("127.64.3.0/29")}, gen);
    QCOMPARE(QSet<QString>(ips.begin(), ips.end()),
             (QSet<QString>{QStringLiteral("127.64.3.1"), QStringLiteral("127.64.3.2"),
                            QStringLiteral("127.64.3.3"), QStringLiteral("127.64.3.4"),
                            QStringLiteral("127.64.3.5"), QStringLiteral("127.64.3.6"),
                            QStringLiteral("127.64.3.7")}));
    // The entry gives the number reached, the target and the draws spent, 7 of 50 after 500, and
    // it must appear exactly once.
    QVERIFY(log.entries().filter(QStringLiteral("IP生成未达目标数量：7/50，抽取次数：500")).size() == 1);
}

// Here the first and last address of a small range count as usable: the /30 may give .8 or .11.
// Input that cannot be read yields an empty list and not an exception.
void TestCloudflareAddresses::randomIpsFromCidr_data() {
    QTest::addColumn<QString>("cidr");
    QTest::addColumn<QString>("within"); // empty: no address
    QTest::newRow("/32 is the address") << u"127.64.5.9/32"_s << u"127.64.5.9/32"_s;
    QTest::newRow("/30 may give network and broadcast") << u"127.64.5.8/30"_s << u"127.64.5.8/30"_s;
    QTest::newRow("/24") << u"127.64.5.0/24"_s << u"127.64.5.0/24"_s;
    QTest::newRow("/16") << u"127.64.0.0/16"_s << u"127.64.0.0/16"_s;
    QTest::newRow("no slash") << u"127.64.5.0"_s << u""_s;
    QTest::newRow("prefix not a number") << u"127.64.5.0/x"_s << u""_s;
    QTest::newRow("prefix 33") << u"127.64.5.0/33"_s << u""_s;
    QTest::newRow("octet 256") << u"127.64.5.256/24"_s << u""_s;
    QTest::newRow("three octets") << u"127.64.5/24"_s << u""_s;
}

// Asks for one address 50 times per row, because a single draw could land inside the range by
// luck. In this class, tests that call CloudflareTestService first put an EngineScope in place.
void TestCloudflareAddresses::randomIpsFromCidr() {
    QFETCH(QString, cidr);
    QFETCH(QString, within);
    EngineScope scope(EngineScope::loopback());
    CloudflareTestService::random().seed(5);
    for (int i = 0; i < 50; ++i) {
        const QStringList ips = CloudflareTestService::randomIpsFromCidr(cidr);
        if (within.isEmpty()) {
            QVERIFY(ips.isEmpty());
            continue;
        }
        QCOMPARE(ips.size(), 1);
        QVERIFY2(inRange(ips[0], within), qPrintable(ips[0]));
        // Only prefixes below 24 promise a last octet from 1 to 254. For /24 and narrower the
        // check is left out, as the /32 and /30 rows may return any address they contain.
        const auto prefix = cidr.section(QLatin1Char('/'), 1).toInt();
        if (prefix < 24)
            QVERIFY2(lastOctet(ips[0]) >= 1 && lastOctet(ips[0]) <= 254, qPrintable(ips[0]));
    }
}

void TestCloudflareAddresses::slash23TakesItsFirstNetwork() {
    EngineScope scope(EngineScope::loopback());
    // The /23 spans 127.64.6.x and 127.64.7.x, but only the first half may appear. Were both
    // halves drawn evenly, 100 draws without one from the second would be practically impossible,
    // so no seed is needed.
    for (int i = 0; i < 100; ++i) {
        const QStringList ips = CloudflareTestService::randomIpsFromCidr(QStringLiteral("127.64.6.0/23"));
        QCOMPARE(ips.size(), 1);
        QVERIFY2(inRange(ips[0], QStringLiteral("127.64.6.0/24")), qPrintable(ips[0]));
    }
}

void TestCloudflareAddresses::testSampleReachesTarget() {
    // Prefixes 16 to 22 as the built-in ranges have them, all on loopback.
    EngineScope scope(EngineScope::loopback());
    CloudflareTestService::random().seed(17);
    // The last three ranges lie inside the first and apart from each other: their third octets run
    // from 64 to 127, 128 to 143 and 200 to 203. A draw from the /16 can therefore also fall into
    // one of them.
    const QStringList ranges{QStringLiteral("127.64.0.0/16"), QStringLiteral("127.64.64.0/18"),
                             QStringLiteral("127.64.128.0/20"), QStringLiteral("127.64.200.0/22")};
    const QStringList ips = CloudflareTestService::sampleIpsRoundRobin(ranges);
    QCOMPARE(ips.size(), 500);
    QCOMPARE(QSet<QString>(ips.begin(), ips.end()).size(), 500);
    // The /16 is left out of the count because it contains every address. Four ranges sharing 500
    // give about 125 each, and the bound of 100 leaves room for repeated draws that were
    // discarded.
    QHash<QString, int> perRange;
    for (const QString& ip : ips) {
        QVERIFY2(lastOctet(ip) != 0 && lastOctet(ip) != 255, qPrintable(ip));
        QVERIFY2(inRange(ip, QStringLiteral("127.64.0.0/16")), qPrintable(ip));
        for (const QString& r : ranges.mid(1))
            if (inRange(ip, r))
                ++perRange[r];
    }
    // Taken in turn: each narrower range holds about a quarter of the draws.
    for (const QString& r : ranges.mid(1))
        QVERIFY2(perRange.value(r) >= 100, qPrintable(r));
    // The shuffle: the order is not the turn order (range 1, 2, 3, 4, 1, ...).
    int inTurn = 0;
    for (qsizetype i = 0; i + 1 < ips.size(); ++i)
        if (inRange(ips[i], ranges[3]) && inRange(ips[i + 1], QStringLiteral("127.64.0.0/16")) &&
            !inRange(ips[i + 1], ranges[1]) && !inRange(ips[i + 1], ranges[2]) &&
            !inRange(ips[i + 1], ranges[3]))
            ++inTurn;
    QVERIFY(inTurn < 100);
}

void TestCloudflareAddresses::testSampleFillsFromWideRangesOnly() {
    // 40 ranges: 125 turns each in 5000 steps. The /21 and the 38 single addresses cannot reach 500
    // with the /18, so the fill runs, and it may only draw from the /18.
    EngineScope scope(EngineScope::loopback());
    CloudflareTestService::random().seed(23);
    QStringList ranges{QStringLiteral("127.64.0.0/18"), QStringLiteral("127.64.128.0/21")};
    // These addresses lie outside both ranges above, so the third octet 250 alone identifies them
    // in the count below.
    for (int i = 1; i <= 38; ++i)
        ranges << u"127.64.250.%1/32"_s.arg(i);
    // Even without repeats the turns yield at most 125 + 125 + 38 = 288 addresses, so at least 212
    // have to come from the fill.
    LogCapture log;
    const QStringList ips = CloudflareTestService::sampleIpsRoundRobin(ranges);
    QCOMPARE(ips.size(), 500);
    QCOMPARE(QSet<QString>(ips.begin(), ips.end()).size(), 500);
    int narrow = 0;
    int single = 0;
    for (const QString& ip : ips) {
        if (inRange(ip, ranges[1]))
            ++narrow;
        if (inRange(ip, QStringLiteral("127.64.250.0/24")))
            ++single;
    }
    // The /21 gets 125 turns and no share of the fill. A higher count would mean that the fill
    // drew from it as well.
    QVERIFY2(narrow <= 125, qPrintable(QString::number(narrow)));
    // A /32 has one address to give, so its 124 further turns must add nothing, and none of the 38
    // may be missing.
    QCOMPARE(single, 38);
    // The entry reports that the turns alone fell short of the target. It is expected although the
    // final list is complete.
    QVERIFY(!log.entries().filter(QStringLiteral("轮询采样未达目标")).isEmpty());
}

void TestCloudflareAddresses::testSampleWithoutWideRanges() {
    // Only narrow ranges: no fill, fewer than 500, and the step bound ends the loop.
    EngineScope scope(EngineScope::loopback());
    const QStringList ips = CloudflareTestService::sampleIpsRoundRobin(
        {QStringLiteral("127.64.9.0/30"), QStringLiteral("127.64.9.8/32"), QStringLiteral("bogus")});
    // The /30 contributes its .0 address too, unlike in the automatic sampler, which never returns
    // one. The results are compared as sets because their order is random.
    QCOMPARE(QSet<QString>(ips.begin(), ips.end()),
             (QSet<QString>{QStringLiteral("127.64.9.0"), QStringLiteral("127.64.9.1"),
                            QStringLiteral("127.64.9.2"), QStringLiteral("127.64.9.3"),
                            QStringLiteral("127.64.9.8")}));
    QVERIFY(CloudflareTestService::sampleIpsRoundRobin({}).isEmpty());
}

// Repeatability holds for both samplers, including the order of the addresses, since whole lists
// are compared.
void TestCloudflareAddresses::sameSeedSameSample() {
    EngineScope scope(EngineScope::loopback());
    const QStringList ranges{QStringLiteral("127.64.0.0/18")};
    CloudflareTestService::random().seed(99);
    const QStringList a = CloudflareTestService::sampleIpsRoundRobin(ranges);
    // The service draws from one shared generator that the first call has moved on, so it needs
    // the seed again. The automatic sampler takes its generator as an argument, hence the two
    // equal ones below.
    CloudflareTestService::random().seed(99);
    QCOMPARE(CloudflareTestService::sampleIpsRoundRobin(ranges), a);
    QRandomGenerator g1(4), g2(4);
    QCOMPARE(sampleCloudflareIps(ranges, g1), sampleCloudflareIps(ranges, g2));
}

// The rows pin down the passes of the picker: first at most two addresses per /24, then up to
// four, then whatever is left, always in input order and stopping once enough are chosen.
void TestCloudflareAddresses::selectIpDiverse_data() {
    QTest::addColumn<QStringList>("ips");
    QTest::addColumn<int>("wanted");
    QTest::addColumn<QStringList>("picked");
    QStringList one24;
    for (int i = 1; i <= 30; ++i)
        one24 << u"127.64.1.%1"_s.arg(i);
    // 2 in the first pass, 2 in the second, 16 in the third: the first 20 in order.
    QTest::newRow("30 of one /24") << one24 << 20 << one24.mid(0, 20);
    // Network 1 has five addresses, network 2 three and network 3 one, interleaved so that taking
    // the first few in order would give a different result from spreading them.
    const QStringList mixed{u"127.64.1.1"_s, u"127.64.1.2"_s, u"127.64.1.3"_s,
                            u"127.64.1.4"_s, u"127.64.1.5"_s, u"127.64.2.1"_s,
                            u"127.64.3.1"_s, u"127.64.2.2"_s, u"127.64.2.3"_s};
    QTest::newRow("first pass spreads")
        << mixed << 4 << QStringList{u"127.64.1.1"_s, u"127.64.1.2"_s, u"127.64.2.1"_s, u"127.64.3.1"_s};
    QTest::newRow("second pass up to 4 per network")
        << mixed << 7 << QStringList{u"127.64.1.1"_s, u"127.64.1.2"_s, u"127.64.2.1"_s, u"127.64.3.1"_s,
                                     u"127.64.2.2"_s, u"127.64.1.3"_s, u"127.64.1.4"_s};
    QTest::newRow("third pass the rest in order")
        << mixed << 8 << QStringList{u"127.64.1.1"_s, u"127.64.1.2"_s, u"127.64.2.1"_s, u"127.64.3.1"_s,
                                     u"127.64.2.2"_s, u"127.64.1.3"_s, u"127.64.1.4"_s, u"127.64.2.3"_s};
    QTest::newRow("wanted covers all: a copy") << mixed << 9 << mixed;
    QTest::newRow("more wanted than items") << mixed.mid(0, 2) << 20 << mixed.mid(0, 2);
    QTest::newRow("none wanted") << mixed << 0 << QStringList{};
    // Keys of texts without a usable dot are the whole text.
    QTest::newRow("odd texts") << QStringList{u".1"_s, u".1"_s, u".1"_s, u"x"_s, u"x"_s, u"x"_s} << 4
                               << QStringList{u".1"_s, u".1"_s, u"x"_s, u"x"_s};
}

void TestCloudflareAddresses::selectIpDiverse() {
    QFETCH(QStringList, ips);
    QFETCH(int, wanted);
    QFETCH(QStringList, picked);
    std::vector<Item> items;
    for (const QString& ip : ips)
        items.push_back({ip});
    QCOMPARE(ipsOf(tarnix::selectIpDiverse(items, std::size_t(wanted))), picked);
}

// The rows fix three rules: at most five nodes in total, at most three per region, and a result
// sorted by ping. The best node of each region goes first for a place, before any second node of a
// region.
void TestCloudflareAddresses::selectRegionDiverse_data() {
    QTest::addColumn<std::vector<ServerNode>>("nodes");
    QTest::addColumn<QStringList>("picked");
    // A150 is the fourth of region A and is dropped although a fifth place stays free.
    QTest::newRow("A with four, B with one")
        << std::vector<ServerNode>{node("A150", "A", 150), node("A120", "A", 120), node("B200", "B", 200),
                                   node("A140", "A", 140), node("A130", "A", 130)}
        << QStringList{u"A120"_s, u"A130"_s, u"A140"_s, u"B200"_s};
    // Six regions compete for five places, so F60 loses. A11 is faster than B20 but stays out,
    // because it is only the second of its region.
    QTest::newRow("more regions than places: the best regions")
        << std::vector<ServerNode>{node("F60", "F", 60), node("A10", "A", 10), node("B20", "B", 20),
                                   node("C30", "C", 30), node("D40", "D", 40), node("E50", "E", 50),
                                   node("A11", "A", 11)}
        << QStringList{u"A10"_s, u"B20"_s, u"C30"_s, u"D40"_s, u"E50"_s};
    // A10 and B15 are taken as the best of their regions, then A11, A12 and B50 fill up by ping.
    // B90 finds no place left, and the result is sorted again as a whole.
    QTest::newRow("second pass by latency")
        << std::vector<ServerNode>{node("A10", "A", 10), node("A12", "A", 12), node("B50", "B", 50),
                                   node("B15", "B", 15), node("A11", "A", 11), node("B90", "B", 90)}
        << QStringList{u"A10"_s, u"A11"_s, u"A12"_s, u"B15"_s, u"B50"_s};
    // A short list is not returned as it came: it is still put in order of ping.
    QTest::newRow("fewer than five") << std::vector<ServerNode>{node("A10", "A", 10), node("B5", "B", 5)}
                                     << QStringList{u"B5"_s, u"A10"_s};
    QTest::newRow("empty") << std::vector<ServerNode>{} << QStringList{};
}

void TestCloudflareAddresses::selectRegionDiverse() {
    QFETCH(std::vector<ServerNode>, nodes);
    QFETCH(QStringList, picked);
    QCOMPARE(names(tarnix::selectRegionDiverse(nodes)), picked);
}

void TestCloudflareAddresses::subnetDistributionWarnsWhenConcentrated() {
    {
        // The block ends this capture before the second one starts. Three of the four addresses
        // share a /24, which is 75 percent and must not yet warn.
        LogCapture log;
        logSubnetDistribution({u"127.64.1.1"_s, u"127.64.1.2"_s, u"127.64.1.3"_s, u"127.64.2.1"_s},
                              QStringLiteral("L"));
        QVERIFY(!log.entries().filter(QStringLiteral("[L] 4 个IP分布在 2 个/24网段")).isEmpty());
        QVERIFY(log.entries().filter(QStringLiteral("网段过于集中")).isEmpty());
    }
    // Now four of five addresses share a /24, 80 percent, and the warning has to appear.
    LogCapture log;
    logSubnetDistribution(
        {u"127.64.1.1"_s, u"127.64.1.2"_s, u"127.64.1.3"_s, u"127.64.1.4"_s, u"127.64.2.1"_s},
        QStringLiteral("L"));
    QVERIFY(!log.entries().filter(QStringLiteral("网段过于集中")).isEmpty());
}

// Creates a QCoreApplication without a GUI. The moc output included below defines the meta-object
// of the class above, so it has to come after the class.
QTEST_GUILESS_MAIN(TestCloudflareAddresses)
#include "tst_cloudflare_addresses.moc"
