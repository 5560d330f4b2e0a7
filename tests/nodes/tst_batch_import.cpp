/*
 * Feeds pasted texts, subscriptions and JSON configurations to planImport() and BatchImporter,
 * then checks the counts, the records in the answer and the list left in the preferences. A
 * typical test lays down a list in a StoreFixture, awaits the import and reads the list back;
 * LoopbackTargets supplies endpoints that refuse or accept. Tests of changes during a paste open
 * another store on the same preferences with a HoldingTester, which stops one latency run until
 * released. The kill test needs a second process, so main() can also run as its child.
 */
#include "link_table.h"
#include "nodes/batch_import.h"
#include "nodes/custom_server_store.h"
#include "nodes/node_config.h"
#include "nodes/share_link_url.h"
#include "nodes/store_fixture.h"
#include "support/await.h"
#include "support/log_capture.h"
#include "support/loopback_targets/loopback_targets.h"
#include "support/marker_child.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QFuture>
#include <QProcess>
#include <QPromise>
#include <QTest>
#include <cstdlib>
#include <qcoro/qcorofuture.h>

using namespace tarnix;
using namespace tarnix::testkit;
using Json = nlohmann::ordered_json;
using namespace std::chrono_literals;

// importJson_data() has a column of this type, and QTest stores column values through Qt's
// meta-type system.
Q_DECLARE_METATYPE(Json)

namespace {

// The text is encoded from its UTF-8 bytes. The url-safe form writes "-" and "_" where the
// standard one has "+" and "/".
QString base64Of(const QString& text, bool urlSafe = false) {
    return QString::fromLatin1(
        text.toUtf8().toBase64(urlSafe ? QByteArray::Base64UrlEncoding : QByteArray::Base64Encoding));
}

// Wraps Base64 at 76 columns with the given line end, as MIME encoders do.
QString wrapped(const QString& b64, const QString& lineEnd) {
    QString out;
    // The last piece gets a line end too: 100 characters become 76 and 24, each followed by
    // lineEnd.
    for (qsizetype i = 0; i < b64.size(); i += 76)
        out += b64.mid(i, 76) + lineEnd;
    return out;
}

// A core configuration whose proxy outbound is of the given shape.
Json configWith(const Json& proxy, const char* remarks = nullptr) {
    // The base holds what an import has to change: an inbound open to the network, one with no
    // listen address, and two log file paths. importJson() checks that the result is free of them.
    Json c = Json::parse(
        "{\"log\":{\"loglevel\":\"warning\",\"access\":\"/tmp/a.log\",\"error\":\"C:\\\\x.log\"},\n        "
        "\"inbounds\":[{\"tag\":\"socks\",\"listen\":\"0.0.0.0\",\"port\":1080,\"protocol\":\"socks\"},\n    "
        "                {\"tag\":\"http\",\"port\":1081,\"protocol\":\"http\"}],\n        "
        "\"outbounds\":[{\"tag\":\"direct\",\"protocol\":\"freedom\"}]}");
    // The tag is set on a copy and replaces one the caller may have given. The proxy goes in
    // behind "direct", which makes two outbounds.
    Json p = proxy;
    p["tag"] = "proxy";
    c["outbounds"].push_back(p);
    // A null pointer leaves the key out, and the import then has to make up a name.
    if (remarks)
        c["remarks"] = remarks;
    return c;
}

// Json::array() is spelled out because a braced list of string-keyed pairs would become an object.
Json vlessProxy(const char* id, const char* address = "127.0.0.1", int port = 443) {
    return Json{
        {"protocol", "vless"},
        {"settings",
         {{"vnext",
           Json::array({{{"address", address}, {"port", port}, {"users", Json::array({{{"id", id}}})}}})}}}};
}

// WireGuard keeps host and port in one string, so the import has to split it; the rows use this to
// pass endpoints with a missing or unreadable port.
Json wireguardProxy(const char* endpoint) {
    return Json{{"protocol", "wireguard"},
                {"settings", {{"peers", Json::array({{{"endpoint", endpoint}, {"publicKey", "cHVi"}}})}}}};
}

// Passes every run to the real engine, except that the answer to run number holdRun (from 1) waits
// until release(): a paste measuring as long as the test likes.
class HoldingTester : public NodeLatencyTester {
public:
    // The count is at least 1 when it is compared, so a holdRun of 0 holds no run.
    explicit HoldingTester(int holdRun)
        : m_holdRun(holdRun) {}
    // Lets a run that is still held finish. After its wait the coroutine uses no member, so it
    // does not matter that the tester is going away.
    ~HoldingTester() override { release(); }
    // Counts runs whose measuring is over, not runs that have begun.
    int runs = 0;
    bool isHolding() const { return bool(m_held); }
    void release() {
        // m_held is emptied before the promise finishes. isHolding() is thus already false when
        // the waiting run goes on, and a second release(), such as the destructor's, does nothing.
        if (auto held = std::exchange(m_held, nullptr))
            held->finish();
    }
    QCoro::Task<std::vector<NodeLatency>> testLatency(NodeLatencyRequest request) override {
        // The real measuring comes first and only its answer is held back, so the held run returns
        // true results.
        auto testing = CloudflareNodeLatencyTester::instance().testLatency(request);
        std::vector<NodeLatency> results = co_await testing;
        if (++runs == m_holdRun) {
            m_held = std::make_shared<QPromise<void>>();
            m_held->start();
            // The future is kept in the coroutine itself, because release() empties m_held while
            // this run waits on it.
            QFuture<void> released = m_held->future();
            co_await released;
        }
        co_return results;
    }

private:
    int m_holdRun;
    std::shared_ptr<QPromise<void>> m_held;
};

// A paste of count distinct links on one endpoint, long enough to come in several pieces.
QStringList pastedLinks(const Endpoint& at, int count) {
    QStringList links;
    // The links share one endpoint and differ in the remark, n0, n1 and so on, so they are
    // distinct as texts yet need no more than one address.
    for (int i = 0; i < count; ++i)
        links << vlessLink(at.host, at.port, QStringLiteral("n%1").arg(i)) + QStringLiteral("&path=%2Fp");
    return links;
}

// Asks the planner itself, so a test can make sure that its paste is really cut up.
int piecesOf(const QStringList& links) {
    return int(planImport(links.join(u'\n'), kPastedLinkLimit).pieces.size());
}

// A record without the key counts as no match. A null shareLink would make value() throw, so the
// records must come from links.
int timesStored(const Json& list, const QString& link) {
    int n = 0;
    for (const auto& r : list)
        n += r.value("shareLink", std::string()) == link.toStdString() ? 1 : 0;
    return n;
}

// The task's value when it finished within the limit; none when it did not.
template <typename T> std::optional<T> finishedWithin(QCoro::Task<T> task, std::chrono::milliseconds limit) {
    // The exception becomes an empty optional, so that the caller's QVERIFY2 can say what took too
    // long.
    try {
        return testkit::await(std::move(task), limit);
    } catch (const AwaitTimeout&) {
        return std::nullopt;
    }
}

// The child process of the kill test: on the given preferences file, pastes links whose second
// latency run never ends, writes the marker while that run waits, and runs until it is killed.
constexpr char kPasteChildEnv[] = "TARNIX_PASTE_CHILD_MARKER";

// Works on the preferences file next to the marker, which the parent has filled beforehand. The
// exit codes tell failures apart: 2 when no run was held within a minute, 3 when the marker could
// not be opened, 4 when nobody killed the process in ten minutes.
int runPasteChild(const QString& marker) {
    EngineScope engine(EngineScope::loopback());
    PreferencesStore prefs(QFileInfo(marker).dir().filePath(QStringLiteral("preferences.json")));
    platform::ManualClock clock{QDateTime(QDate(2026, 3, 1), QTime(10, 20, 30, 400))};
    NodeIdGenerator ids(clock);
    // Holding the second run puts the kill in the middle of the paste, with one answer already in.
    HoldingTester tester(2);
    CustomServerStore store(prefs, &tester, clock, ids);
    BatchImporter importer(store);
    LoopbackTargets kit;
    const QStringList links = pastedLinks(kit.refused(), 150);
    // The task is kept but not awaited; the event loop turning inside qWaitFor() drives it
    // forward.
    auto importing = importer.batchImportServers(links.join(u'\n'), false);
    if (!QTest::qWaitFor([&] { return tester.isHolding(); }, 60000))
        return 2;
    // The marker is written after the hold is confirmed, since its existence tells the parent that
    // it may kill.
    QFile file(marker);
    if (!file.open(QIODevice::WriteOnly))
        return 3;
    file.write(QByteArray::number(QCoreApplication::applicationPid()));
    file.close();
    QTest::qWait(600000);
    return 4;
}

} // namespace

class TestBatchImport : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // A paste's stored text, the configurations written from the template, is the text of the
    // records with each configuration placed into a copy of the template tree, as the JSON library
    // writes the list out; the answer's records carry the same configurations as trees.
    void pasteStoredAsTree_data() {
        QTest::addColumn<QString>("link");
        // The rows stream one value, so the column above has to stay the only one.
        addLinkOfEveryKindRows();
    }
    void pasteStoredAsTree() {
        QFETCH(QString, link);
        StoreFixture f;
        // The record already stored has to come through the paste unchanged at the head of the
        // list.
        f.setStored(Json::array({record(QStringLiteral("custom_1_1"), QStringLiteral("vless"),
                                        QStringLiteral("vless01"), QStringLiteral("vless://kept"))}));
        BatchImporter importer(*f.store);
        // The same link twice in one paste makes two records, which gives three in the store.
        const ImportResult r =
            testkit::await(importer.batchImportServers(link + QLatin1Char('\n') + link, false));
        QCOMPARE(r.added, 2);
        const Json configTemplate = testkit::await(loadConfigTemplate());
        Json configuration = configTemplate;
        // The result is used without a check, so each link in the table must be one that
        // parseShareLink() accepts.
        placeNodeOutbound(configuration, *parseShareLink(link));
        Json tree = f.stored();
        QCOMPARE(int(tree.size()), 3);
        // Starts at 1 to leave the older record with its own, empty configuration.
        for (std::size_t i = 1; i < tree.size(); ++i)
            tree[i]["v2rayConfig"] = configuration;
        // Comparing the text, not the parsed values, also pins down spacing, member order and
        // escaping. The dump is compact, keeps non-ASCII characters as they are and replaces
        // invalid UTF-8 where it would otherwise throw.
        QCOMPARE(f.prefs->getString(f.key()).value_or(QString()),
                 QString::fromStdString(tree.dump(-1, ' ', false, Json::error_handler_t::replace)));
        for (const Json& s : r.servers)
            QCOMPARE(QString::fromStdString(s["v2rayConfig"].dump()),
                     QString::fromStdString(configuration.dump()));
    }

    void plan_data() {
        QTest::addColumn<QString>("input");
        QTest::addColumn<bool>("json");
        QTest::addColumn<QStringList>("links");
        const QString a = vlessLink(QStringLiteral("127.0.0.1"), 1, QStringLiteral("a"));
        const QString b = QStringLiteral("trojan://pw@127.0.0.2:2#b");
        // Mixes CRLF and LF, an empty line, blanks around a link, an upper-case scheme and a line
        // that is no link.
        const QString list =
            a + QStringLiteral("\r\n\r\n  ") + b + QStringLiteral("  \nVLESS://x@h:1\nhttp://x\njunk\n");
        // Every line shaped like a link goes to the import, which refuses the kinds it does not know.
        const QStringList shaped{a, b, QStringLiteral("VLESS://x@h:1"), QStringLiteral("http://x")};
        QTest::newRow("lines") << list << false << shaped;
        QTest::newRow("base64") << base64Of(list) << false << shaped;
        QTest::newRow("base64 trailing lf") << base64Of(list) + QStringLiteral("\n") << false << shaped;
        QTest::newRow("base64 crlf 76 columns")
            << wrapped(base64Of(list), QStringLiteral("\r\n")) << false << shaped;
        // "~~?" makes sure that the two alphabets differ: wherever the groups of three bytes fall,
        // "~" or "?" comes third in one, and that gives a "+" or "/" in standard Base64. Dropping
        // the "=" makes the text unpadded.
        QTest::newRow("base64 url-safe unpadded")
            << base64Of(list + QStringLiteral("~~?"), true).remove(QLatin1Char('=')) << false << shaped;
        // In turn: no scheme, a scheme that starts with a digit, nothing after "://", blanks
        // before it, and no "://" at all. Only the good link behind them remains.
        QTest::newRow("not link-shaped")
            << QStringLiteral("://x\n1ab://x\nab://\nsee http ://x\nwww.example.com\n") + a << false
            << QStringList{a};
        QTest::newRow("no base64, no links") << QStringLiteral("hello world") << false << QStringList{};
        // The plan does not drop repeats; what counts as a duplicate is settled later, by the
        // import.
        QTest::newRow("repeats kept") << a + QStringLiteral("\n") + a << false << QStringList{a, a};
        const QString config = QStringLiteral("{\"inbounds\":[],\"outbounds\":[]}");
        // The blanks in front must not hide the object, and plan() expects them to be kept in the
        // JSON text.
        QTest::newRow("json object") << QStringLiteral("  ") + config << true << QStringList{};
        QTest::newRow("json list") << QStringLiteral("[") + config + QStringLiteral("]") << true
                                   << QStringList{};
        // Without "inbounds" it is no configuration, and the link inside the string does not start
        // a line, so nothing is left to import.
        QTest::newRow("json without inbounds")
            << QStringLiteral("{\"outbounds\":[], \"x\": \"vless://a\"}") << false << QStringList{};
    }
    void plan() {
        QFETCH(QString, input);
        QFETCH(bool, json);
        QFETCH(QStringList, links);
        const ImportPlan out = planImport(input, kPastedLinkLimit);
        QCOMPARE(out.type == ImportPlan::Type::Json, json);
        if (json)
            QCOMPARE(out.json, input);
        // Pieces are joined again, so a row states which links come out and in what order, not
        // where the cuts fall.
        QStringList all;
        for (const QStringList& piece : out.pieces)
            all << piece;
        QCOMPARE(all, links);
        QCOMPARE(out.leftOut, 0);
    }

    // A long paste comes in pieces within the limit, nothing dropped; what fits no piece (a line
    // over the limit, lines beyond the last piece, a configuration over its limit) is counted.
    void longTextComesInPieces() {
        QStringList lines;
        QString text;
        for (int i = 0; text.size() < 30000; ++i) {
            lines << QStringLiteral("trojan://pw@127.0.0.1:%1#n%1").arg(1000 + i);
            text += lines.last() + QLatin1Char('\n');
        }
        // The padding alone reaches the limit, so this line fits no piece and has to be counted as
        // left out.
        const QString tooLong =
            QStringLiteral("trojan://pw@127.0.0.1:1?path=") + QString(kPastedLinkLimit, u'x');
        const ImportPlan out = planImport(text + tooLong, kPastedLinkLimit);
        QCOMPARE(out.leftOut, 1);
        QVERIFY(out.pieces.size() >= 4);
        QStringList all;
        for (const QStringList& piece : out.pieces) {
            // The length includes the line breaks between the links and has to stay strictly below
            // the limit.
            QVERIFY(piece.join(QLatin1Char('\n')).size() < kPastedLinkLimit);
            all << piece;
        }
        QCOMPARE(all, lines);
        // Beyond the last piece.
        const ImportPlan two = planImport(text, kPastedLinkLimit, 2);
        QCOMPARE(int(two.pieces.size()), 2);
        // The third argument caps the number of pieces. Links kept and links left out must still
        // add up to the lines given.
        QCOMPARE(int(two.pieces[0].size() + two.pieces[1].size()) + two.leftOut, int(lines.size()));
        QVERIFY(two.leftOut > 0);
        // Subscription content has room for it in one piece.
        QCOMPARE(int(planImport(text, kSubscriptionLinkLimit).pieces.size()), 1);
        // A configuration is read whole up to its own limit.
        QString big = QStringLiteral("{\"inbounds\":[],\"outbounds\":[],\"pad\":\"") +
                      QString(kPastedLinkLimit * 2, u'p') + QStringLiteral("\"}");
        QCOMPARE(planImport(big, kPastedLinkLimit).json, big);
        // Inserted before the closing quote and brace, so the text stays valid JSON and its size
        // is the one thing wrong with it.
        big.insert(big.size() - 2, QString(kImportJsonLimit, u'p'));
        const ImportPlan refused = planImport(big, kPastedLinkLimit);
        // A configuration over its limit is refused as a whole, not cut, and counts as one item
        // left out.
        QVERIFY(refused.json.isEmpty());
        QCOMPARE(refused.leftOut, 1);
    }

    // (text, mode) -> (counts, names, id prefixes, store after), on a store holding one vless01.
    void importLinks_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("subscription");
        QTest::addColumn<QString>("remark");
        QTest::addColumn<int>("success");
        QTest::addColumn<int>("failed");
        QTest::addColumn<int>("duplicate");
        QTest::addColumn<QStringList>("protocols");
        QTest::addColumn<QStringList>("names");
        QTest::addColumn<QStringList>("storedAfter");
        // Hosts are refused endpoints of the loopback kit, filled in by the test: @A and @B.
        const QString a1 = QStringLiteral("vless://%1@A?type=tcp&security=tls&sni=s.example#r1").arg(kUuid);
        // arg() replaces the lowest mark, %1, and leaves the %2 of the encoded slash alone.
        const QString a2 =
            QStringLiteral("vless://%1@A?type=ws&security=tls&sni=s.example&path=%2Fx#r2").arg(kUuid);
        const QString b = QStringLiteral("trojan://pw@B#t");
        const QString nl = QStringLiteral("\n");
        // Numbers run separately for each protocol: vless goes on after the stored vless01, while
        // trojan starts at 01.
        QTest::newRow("numbered after stored")
            << a1 + nl + a2 + nl + b << false << QString() << 3 << 0 << 0 << words("vless,trojan")
            << words("vless02,vless03,trojan01") << words("vless01,vless02,vless03,trojan01");
        // Stored names are ignored here, so vless01 is given out again although the store has one.
        QTest::newRow("subscription numbers from 01, writes nothing")
            << a1 + nl + a2 << true << QString() << 2 << 0 << 0 << words("vless") << words("vless01,vless02")
            << words("vless01");
        // A given remark names the records in place of the protocol and number, and two records
        // may carry the same one.
        QTest::newRow("default remark")
            << a1 + nl + b << false << QStringLiteral("mine") << 2 << 0 << 0 << words("vless,trojan")
            << words("mine,mine") << words("vless01,mine,mine");
        // The test swaps STORED for the link already in the store. Its protocol is still listed,
        // although no record is made from it.
        QTest::newRow("stored link is a duplicate")
            << QStringLiteral("STORED") + nl + b << false << QString() << 1 << 0 << 1 << words("vless,trojan")
            << words("trojan01") << words("vless01,trojan01");
        QTest::newRow("no duplicates in subscription mode")
            << QStringLiteral("STORED") << true << QString() << 1 << 0 << 0 << words("vless")
            << words("vless01") << words("vless01");
        // The three failures are the two unusable vless links and the upper-case scheme; "hello"
        // is not shaped like a link and is not counted. vless is listed even though none of its
        // links came through.
        QTest::newRow("bad and unknown links fail, junk counts nowhere")
            << QStringLiteral(
                   "vless://nothing\nvless://bad-id@127.0.0.1:1?type=tcp\nhello\nVLESS://x@y:1\n") +
                   b
            << false << QString() << 1 << 3 << 0 << words("vless,trojan") << words("trojan01")
            << words("vless01,trojan01");
        QTest::newRow("nothing usable") << QStringLiteral("not base64 at all") << false << QString() << 0 << 0
                                        << 0 << words("") << words("") << words("vless01");
    }
    void importLinks() {
        QFETCH(QString, text);
        QFETCH(bool, subscription);
        QFETCH(QString, remark);
        QFETCH(int, success);
        QFETCH(int, failed);
        QFETCH(int, duplicate);
        QFETCH(QStringList, protocols);
        QFETCH(QStringList, names);
        QFETCH(QStringList, storedAfter);
        StoreFixture f;
        LoopbackTargets kit;
        // Two endpoints, so that the vless and the trojan links are measured separately.
        const Endpoint ea = kit.refused();
        const Endpoint eb = kit.refused();
        const QString stored = vlessLink(ea.host, ea.port, QStringLiteral("s"));
        f.setStored(Json::array({record(QStringLiteral("custom_1_1"), QStringLiteral("vless"),
                                        QStringLiteral("vless01"), stored)}));
        // STORED has to become the very text of the stored record, since that is what makes it a
        // duplicate.
        text.replace(QStringLiteral("STORED"), stored);
        text.replace(QStringLiteral("@A"), QLatin1Char('@') + ea.target());
        text.replace(QStringLiteral("@B"), QLatin1Char('@') + eb.target());
        BatchImporter importer(*f.store);
        // An empty remark cell stands for no remark at all. Subscription rows also pass false as
        // the last argument, and their stored list must stay as it was.
        const auto r = testkit::await(importer.batchImportServers(
            text, subscription, remark.isEmpty() ? std::nullopt : std::optional(remark), !subscription));
        QCOMPARE(r.added, success);
        QCOMPARE(r.failed, failed);
        QCOMPARE(r.duplicates, duplicate);
        QCOMPARE(r.protocols, protocols);
        QStringList made;
        for (const auto& s : r.servers) {
            made << str(s, "name");
            // The fixture's clock gives the time in the id, so the prefix can be worked out here.
            QVERIFY(str(s, "id").startsWith(QStringLiteral("custom_import_%1_").arg(f.clock.nowMs())));
            // The endpoints refuse connections, and 999 is the ping of a server that could not be
            // measured; it is imported all the same.
            QCOMPARE(s["ping"].get<int>(), 999);
            QVERIFY(s.contains("remark"));
            QVERIFY(s["v2rayConfig"].contains("outbounds"));
        }
        QCOMPARE(made, names);
        QCOMPARE(f.storedNames(), storedAfter);
    }

    // Every link-shaped line given is counted once: imported, refused (unknown kinds with a reason of
    // their own), duplicate or left out past the limit, in both modes.
    void everyLinkShapedLineIsCounted_data() {
        QTest::addColumn<bool>("subscription");
        QTest::addColumn<int>("known");   // good links to refused endpoints, each line once
        QTest::addColumn<int>("unknown"); // ssr://, tuic://, http:// lines among them
        QTest::addColumn<int>("stored");  // of the known ones, already in the store
        QTest::addColumn<int>("padding"); // characters of each line's fragment
        QTest::addColumn<int>("leftOut"); // -1: some, the count follows from the limit
        QTest::newRow("paste with unknown kinds") << false << 20 << 6 << 3 << 0 << 0;
        // 80 lines with 5000 characters of padding make over 400,000 characters, more than the
        // pieces of a paste can take.
        QTest::newRow("paste beyond its pieces") << false << 80 << 3 << 0 << 5000 << -1;
        QTest::newRow("subscription with unknown kinds") << true << 20 << 6 << 0 << 0 << 0;
        QTest::newRow("subscription past its limit") << true << 60 << 3 << 0 << 1000 << -1;
    }
    void everyLinkShapedLineIsCounted() {
        QFETCH(bool, subscription);
        QFETCH(int, known);
        QFETCH(int, unknown);
        QFETCH(int, stored);
        QFETCH(int, padding);
        QFETCH(int, leftOut);
        StoreFixture f;
        LoopbackTargets kit;
        const Endpoint closed = kit.refused();
        // Well-formed links of kinds the import does not know, used in turn.
        const QStringList others{QStringLiteral("ssr://c3NyOi8vZXhhbXBsZQ"),
                                 QStringLiteral("tuic://u:p@h.example:443"),
                                 QStringLiteral("http://user:pw@proxy.example:8080")};
        QStringList lines;
        Json storedRecords = Json::array();
        const QString pad(padding, u'p');
        for (int i = 0; i < known; ++i) {
            // The password carries i, which keeps the lines distinct. The second arg() call fills
            // %2 and %3 together.
            lines << QStringLiteral("trojan://pw%1@%2#%3").arg(i).arg(closed.target(), pad);
            if (i < stored)
                storedRecords.push_back(record(QStringLiteral("custom_s_%1").arg(i), QStringLiteral("trojan"),
                                               QStringLiteral("trojan%1").arg(50 + i), lines.last()));
        }
        // Positions 1, 4, 7 and so on spread the unknown links among the known ones. The last
        // position must not lie beyond the end of the list: six of them reach 16, within the 20
        // known lines.
        for (int i = 0; i < unknown; ++i)
            lines.insert(1 + i * 3, others[i % others.size()]);
        f.setStored(storedRecords);
        BatchImporter importer(*f.store);
        // In subscription mode the last argument is false and the store is left alone, so those
        // rows have no stored links to collide with.
        const ImportResult r = testkit::await(
            importer.batchImportServers(lines.join(u'\n'), subscription, std::nullopt, !subscription),
            std::chrono::milliseconds(60000));
        const int given = known + unknown;
        const int counted = r.added + r.failed + r.duplicates + r.leftOut;
        // The main check: the four counts add up to the lines given, so no link vanishes without a
        // trace and none is counted twice.
        QCOMPARE(counted, given);
        if (leftOut >= 0)
            QCOMPARE(r.leftOut, leftOut);
        else
            QVERIFY(r.leftOut > 0);
        // The reason has to be empty when nothing was left out.
        QCOMPARE(r.leftOutReason(), r.leftOut > 0 ? QString::fromLatin1(kLeftOutTooLong) : QString());
        if (leftOut == 0) {
            // Every known link reaches a closed port and is still imported (with 999); every unknown one
            // is refused with its own reason; the stored ones are duplicates of a paste.
            QCOMPARE(r.added, known - stored);
            QCOMPARE(r.failed, unknown);
            QCOMPARE(r.duplicates, stored);
            // Six refusals give one reason, as equal reasons are listed once. A closed port adds
            // none, because it is no failure of the import.
            QCOMPARE(r.reasons, QStringList{QString::fromLatin1(kRefusedUnknownScheme)});
        }
    }

    // With the program's own 30 ms floor: an answer within a few milliseconds from the local network
    // or the carrier-grade NAT range is real; from a public address it is a middlebox's.
    void nearbyFastAnswersAreKept_data() {
        QTest::addColumn<QString>("host");
        QTest::addColumn<int>("ping");
        QTest::newRow("lan") << QStringLiteral("192.168.7.20") << 6;
        QTest::newRow("carrier nat") << QStringLiteral("100.64.12.34") << 6;
        QTest::newRow("mesh vpn") << QStringLiteral("100.101.102.103") << 6;
        QTest::newRow("public") << QStringLiteral("104.16.1.2") << 999;
    }
    void nearbyFastAnswersAreKept() {
        QFETCH(QString, host);
        QFETCH(int, ping);
        // Takes the program's own floor, which the plain loopback settings need not have; the test
        // is about that floor.
        auto env = EngineScope::loopbackWithDefaultFloor();
        // Only this answers: no packet leaves for the addresses of the table.
        env.connector = [](QString, quint16, std::chrono::milliseconds) -> QCoro::Task<ConnectOutcome> {
            ConnectOutcome out;
            out.connected = true;
            // 6 ms lies under the 30 ms floor in each row, so the address alone decides whether
            // the answer is believed.
            out.elapsedMs = 6;
            co_return out;
        };
        env.timings.attemptPause = std::chrono::milliseconds(1);
        StoreFixture f;
        // Opened after the fixture, which has an EngineScope of its own, and closed before it, so
        // the two nest.
        EngineScope scope(env);
        BatchImporter importer(*f.store);
        const ImportResult r = testkit::await(importer.batchImportServers(
            vlessLink(host, 443, QStringLiteral("n")), true, std::nullopt, false));
        // The record with a disbelieved answer is still added; its ping is 999.
        QCOMPARE(r.added, 1);
        QCOMPARE(r.servers.size(), 1u);
        QCOMPARE(r.servers[0]["ping"].get<int>(), ping);
    }

    // A link that comes twice in a paste counts the same wherever the two fall: two records, as
    // within one piece; only a link the store holds (before the paste, or stored by another change
    // by the time the paste merges) is a duplicate, each time it comes.
    void repeatedLinkCountsTheSameWherever_data() {
        QTest::addColumn<bool>("lastPiece");     // the second time in the last piece, else next to the first
        QTest::addColumn<QString>("storedWhen"); // "", "before", "while measured"
        QTest::addColumn<int>("records");        // of the repeated link, made by the paste
        QTest::addColumn<int>("duplicates");
        QTest::newRow("twice in one piece") << false << QString() << 2 << 0;
        QTest::newRow("again in the last piece") << true << QString() << 2 << 0;
        // Both occurrences count as duplicates, hence 2, and the paste makes no record of that
        // link.
        QTest::newRow("stored before, again in the last piece") << true << QStringLiteral("before") << 0 << 2;
        QTest::newRow("stored by another change while measured")
            << true << QStringLiteral("while measured") << 0 << 2;
    }
    void repeatedLinkCountsTheSameWherever() {
        QFETCH(bool, lastPiece);
        QFETCH(QString, storedWhen);
        QFETCH(int, records);
        QFETCH(int, duplicates);
        StoreFixture f;
        LoopbackTargets kit;
        const Endpoint at = kit.refused();
        QStringList links = pastedLinks(at, 150);
        const QString repeated = links.first();
        // Position 1 puts the second copy right behind the first; the other case appends it to the
        // end.
        links.insert(lastPiece ? links.size() : 1, repeated);
        // With three pieces or more, the first and the last line cannot share one.
        QVERIFY(piecesOf(links) >= 3);
        if (storedWhen == QLatin1String("before"))
            f.setStored(Json::array({record(QStringLiteral("custom_1_1"), QStringLiteral("vless"),
                                            QStringLiteral("vless01"), repeated)}));
        // The first run is held in the "while measured" case, so the save lands before the paste
        // has merged anything. 0 holds none.
        HoldingTester tester(storedWhen == QLatin1String("while measured") ? 1 : 0);
        // A second store on the fixture's preferences, because the fixture's own store is tied to
        // another tester.
        CustomServerStore store(*f.prefs, &tester, f.clock, f.ids);
        BatchImporter importer(store);
        // A QCoro task starts running at once, so the paste is under way while the test goes on.
        auto importing = importer.batchImportServers(links.join(u'\n'), false);
        if (storedWhen == QLatin1String("while measured")) {
            QTRY_VERIFY_WITH_TIMEOUT(tester.isHolding(), 20000);
            // Bounded: with the measuring inside the store's queue the save would wait for all of it.
            const auto saved = finishedWithin(store.saveCustomServer(std::nullopt, repeated), 10000ms);
            QVERIFY2(saved, "the save waited for the paste's measuring");
            QVERIFY(saved->success);
            tester.release();
        }
        const ImportResult r = testkit::await(std::move(importing));
        // Takes away both copies of the repeated link.
        const int others = int(links.size()) - 2;
        QCOMPARE(r.added, others + records);
        QCOMPARE(r.duplicates, duplicates);
        QCOMPARE(int(r.servers.size()), others + records);
        const Json after = f.stored();
        // When the paste adds none, the single copy in the store is the one saved before or during
        // the paste.
        QCOMPARE(timesStored(after, repeated), records > 0 ? records : 1);
        QCOMPARE(int(after.size()), others + (records > 0 ? records : 1));
        // A set drops repeats, so equal sizes below prove that no two records share an id.
        QSet<QString> ids;
        for (const auto& s : after)
            ids.insert(str(s, "id"));
        QCOMPARE(int(ids.size()), int(after.size()));
    }

    // Another change of the store, issued while a long paste measures its links, is done before the
    // paste has measured (it waits for at most one merge), and the merge keeps it.
    void changeDuringAPasteIsNotHeldByTheMeasuring_data() {
        QTest::addColumn<bool>("deleting"); // else clearing the list
        QTest::newRow("delete a server") << true;
        QTest::newRow("delete all") << false;
    }
    void changeDuringAPasteIsNotHeldByTheMeasuring() {
        QFETCH(bool, deleting);
        StoreFixture f;
        LoopbackTargets kit;
        const Endpoint at = kit.refused();
        // Two records show that deleting one leaves the other in place, while clearing removes
        // both.
        f.setStored(Json::array(
            {record(QStringLiteral("custom_1_1"), QStringLiteral("vless"), QStringLiteral("vless01"),
                    vlessLink(at.host, at.port, QStringLiteral("stored1"))),
             record(QStringLiteral("custom_1_2"), QStringLiteral("vless"), QStringLiteral("vless02"),
                    vlessLink(at.host, at.port, QStringLiteral("stored2")))}));
        const QStringList links = pastedLinks(at, 150);
        HoldingTester tester(2); // the second piece measures until released
        CustomServerStore store(*f.prefs, &tester, f.clock, f.ids);
        BatchImporter importer(store);
        auto importing = importer.batchImportServers(links.join(u'\n'), false);
        QTRY_VERIFY_WITH_TIMEOUT(tester.isHolding(), 20000);
        // Bounded: with the measuring inside the store's queue the change would wait for all of it.
        const auto changed = finishedWithin(deleting ? store.deleteCustomServer(QStringLiteral("custom_1_1"))
                                                     : store.clearCustomServers(),
                                            5000ms);
        QVERIFY2(changed, "the change waited for the paste's measuring");
        QVERIFY(*changed);
        // The run is still held, which proves that the change was done during the measuring and
        // not after it.
        QVERIFY(tester.isHolding());
        // None of the pasted links is stored yet, although the first piece has its answer.
        QCOMPARE(int(f.stored().size()), deleting ? 1 : 0);
        tester.release();
        const ImportResult r = testkit::await(std::move(importing));
        // The change takes nothing away from the paste.
        QCOMPARE(r.added, int(links.size()));
        QStringList ids;
        for (const auto& stored : f.stored())
            ids << str(stored, "id");
        QCOMPARE(int(ids.size()), int(links.size()) + (deleting ? 1 : 0));
        // The merge must not bring the deleted record back from a list read before the change.
        QVERIFY(!ids.contains(QStringLiteral("custom_1_1")));
        QCOMPARE(ids.contains(QStringLiteral("custom_1_2")), deleting);
    }

    // The program killed while a paste measures: the store file holds the list as it was, whole.
    void killDuringThePasteKeepsTheOldList() {
        QTemporaryDir dir;
        // The child finds the preferences file through the directory of the marker, so both have
        // to lie in the same one.
        const QString marker = dir.filePath(QStringLiteral("measuring"));
        const Json old = Json::array(
            {record(QStringLiteral("custom_1_1"), QStringLiteral("vless"), QStringLiteral("vless01"),
                    vlessLink(QStringLiteral("127.0.0.1"), 1, QStringLiteral("s")))});
        {
            // The block ends this object's life before the child opens the same file.
            PreferencesStore prefs(dir.filePath(QStringLiteral("preferences.json")));
            QVERIFY(prefs.setString(QString::fromLatin1(CustomServerStore::kStoreKey),
                                    QString::fromStdString(old.dump())));
        }
        QProcess child;
        // The variable makes main() of the child run runPasteChild() with this path, not the
        // tests.
        QVERIFY(testkit::startMarkerChild(child, kPasteChildEnv, marker));
        QVERIFY2(QFile::exists(marker), "the child did not reach the measuring of its second piece");
        // No destructor or handler runs in the child, so the file stays as the last write left it.
        child.kill(); // SIGKILL
        QVERIFY(child.waitForFinished(10000));
        QFile file(dir.filePath(QStringLiteral("preferences.json")));
        QVERIFY(file.open(QIODevice::ReadOnly));
        // Parsing without exceptions marks a damaged text as discarded, which the next line can
        // report in plain words.
        const Json doc = Json::parse(file.readAll().toStdString(), nullptr, false);
        QVERIFY2(!doc.is_discarded(), "the preferences file is torn");
        PreferencesStore prefs(dir.filePath(QStringLiteral("preferences.json")));
        const auto text = prefs.getString(QString::fromLatin1(CustomServerStore::kStoreKey));
        QVERIFY(text);
        COMPARE_JSON(Json::parse(text->toStdString()), old);
    }

    // A text repeated in one import is read once; two links on one endpoint are measured once.
    void oneReadOneProbe() {
        StoreFixture f;
        LoopbackTargets kit;
        AcceptingTarget* open = kit.accepting();
        QVERIFY(open);
        // Two kinds of link on one endpoint: the texts differ, the address to measure is the same.
        const QString a = vlessLink(open->host(), open->port(), QStringLiteral("a"));
        const QString b = QStringLiteral("trojan://pw@%1#b").arg(open->target());
        BatchImporter importer(*f.store);
        QStringList reads;
        // Notes the link and hands it to the real parser, so the import behaves as usual.
        importer.setLinkReader([&reads](const QString& link) {
            reads << link;
            return parseShareLink(link);
        });
        *f.randoms = {5, 5, 5}; // the same draw three times: still three ids
        const auto r = testkit::await(
            importer.batchImportServers(a + QLatin1Char('\n') + a + QLatin1Char('\n') + b, false));
        QCOMPARE(r.added, 3);
        // The first link stands in the paste twice but was read once, and the reads keep the order
        // of the paste.
        QCOMPARE(reads, (QStringList{a, b}));
        QCOMPARE(f.tester.requests.size(), 1);
        QCOMPARE(f.tester.requests[0].targets, QStringList{open->target()});
        // Polls, because the target counts a connection when its own side has taken it, which can
        // be after the import has returned.
        QTRY_COMPARE(open->acceptedCount(), 3); // one probe: three attempts
        QSet<QString> ids;
        QSet<int> pings;
        for (const auto& s : r.servers) {
            ids.insert(str(s, "id"));
            pings.insert(s["ping"].get<int>());
        }
        QCOMPARE(ids.size(), 3);
        // The three records share the single result measured for their endpoint.
        QCOMPARE(pings.size(), 1);
        QVERIFY(*pings.begin() < 999);
    }

    void importJson_data() {
        QTest::addColumn<Json>("doc");
        QTest::addColumn<bool>("subscription");
        QTest::addColumn<int>("success");
        QTest::addColumn<int>("failed");
        QTest::addColumn<QStringList>("names");
        QTest::addColumn<QStringList>("idPrefixes");
        QTest::addColumn<QStringList>("endpoints");
        QTest::addColumn<QStringList>("storedAfter");
        const char* uuid = "a3482e88-686a-4a58-8126-99c9df64b7bf";
        // The name comes from the remarks and the number in the id prefix from the place in the
        // list; a lone object has place 0.
        QTest::newRow("object") << configWith(vlessProxy(uuid, "127.0.0.5", 8443), "home") << false << 1 << 0
                                << words("home") << words("custom_json_0_") << words("vless 127.0.0.5 8443")
                                << words("vless01,home");
        // The 7 is no object: it counts neither as a failure nor as a place, so the third element
        // gets place 1 and the name "Custom Config 2". An outbound without an address is recorded
        // as "unknown" with port 0.
        QTest::newRow("list, second without remarks")
            << Json::array(
                   {configWith(vlessProxy(uuid), "first"), 7, configWith(Json{{"protocol", "freedom"}})})
            << false << 2 << 0 << words("first,Custom Config 2") << words("custom_json_0_,custom_json_1_")
            << words("vless 127.0.0.1 443,freedom unknown 0") << words("vless01,first,Custom Config 2");
        // The bad id is passed over without counting as a failure, but it keeps its place, so the
        // good one is number 1.
        QTest::newRow("invalid vless id skipped")
            << Json::array(
                   {configWith(vlessProxy("not-a-uuid"), "bad"), configWith(vlessProxy(uuid), "good")})
            << false << 1 << 0 << words("good") << words("custom_json_1_") << words("vless 127.0.0.1 443")
            << words("vless01,good");
        // An endpoint with no port is a failure. One whose port is no number is imported with port
        // 0.
        QTest::newRow("wireguard ipv6 endpoint, one bad endpoint")
            << Json::array({configWith(wireguardProxy("[2001:db8::1]:51820"), "wg6"),
                            configWith(wireguardProxy("no-port"), "broken"),
                            configWith(wireguardProxy("127.0.0.1:x"), "wg4")})
            << false << 2 << 1 << words("wg6,wg4") << words("custom_json_0_,custom_json_2_")
            << words("wireguard 2001:db8::1 51820,wireguard 127.0.0.1 0") << words("vless01,wg6,wg4");
        // A protocol with pattern characters does not disturb later numbering.
        QTest::newRow("odd protocol")
            << configWith(Json{{"protocol", "a(b"}}) << false << 1 << 0 << words("Custom Config 1")
            << words("custom_json_0_") << words("a(b unknown 0") << words("vless01,Custom Config 1");
        // The record is in the answer, yet the store still holds only the older one.
        QTest::newRow("subscription writes nothing")
            << configWith(vlessProxy(uuid), "sub") << true << 1 << 0 << words("sub")
            << words("custom_json_0_") << words("vless 127.0.0.1 443") << words("vless01");
    }
    void importJson() {
        QFETCH(Json, doc);
        QFETCH(bool, subscription);
        QFETCH(int, success);
        QFETCH(int, failed);
        QFETCH(QStringList, names);
        QFETCH(QStringList, idPrefixes);
        QFETCH(QStringList, endpoints);
        QFETCH(QStringList, storedAfter);
        StoreFixture f;
        f.setStored(Json::array(
            {record(QStringLiteral("custom_1_1"), QStringLiteral("vless"), QStringLiteral("vless01"))}));
        BatchImporter importer(*f.store);
        // Indented by two, the document spans many lines and must still be taken as one
        // configuration.
        const auto r = testkit::await(importer.batchImportServers(QString::fromStdString(doc.dump(2)),
                                                                  subscription, std::nullopt, !subscription));
        QCOMPARE(r.added, success);
        QCOMPARE(r.failed, failed);
        QStringList made, where;
        int i = 0;
        for (const auto& s : r.servers) {
            made << str(s, "name");
            // value() gives an empty text past the end of the list, so a surplus record fails the
            // comparison and does not crash the test.
            QVERIFY2(str(s, "id").startsWith(idPrefixes.value(i) + QString::number(f.clock.nowMs()) +
                                             QLatin1Char('_')),
                     s["id"].dump().c_str());
            where << str(s, "protocol") + QLatin1Char(' ') + str(s, "ip") + QLatin1Char(' ') +
                         QString::number(s["port"].get<int>());
            // A configuration was not read from a link, so there is none to share.
            QVERIFY(s["shareLink"].is_null());
            QCOMPARE(s["ping"].get<int>(), 999);
            COMPARE_JSON(s["isJsonConfig"], Json(true));
            // Outside text opens no proxy on the network and writes no files.
            const Json& config = s["v2rayConfig"];
            for (const auto& in : config["inbounds"])
                COMPARE_JSON(in["listen"], Json("127.0.0.1"));
            QVERIFY(!config["log"].contains("access") && !config["log"].contains("error"));
            COMPARE_JSON(config["log"]["loglevel"], Json("warning"));
            // "direct" and "proxy" as they came in: the import neither adds nor drops an outbound.
            QCOMPARE(config["outbounds"].size(), 2u);
            ++i;
        }
        QCOMPARE(made, names);
        QCOMPARE(where, endpoints);
        QCOMPARE(f.storedNames(), storedAfter);

        // A link import after it numbers as usual.
        const auto next = testkit::await(importer.batchImportServers(
            vlessLink(QStringLiteral("127.0.0.1"), 9), false, std::nullopt, true));
        QCOMPARE(next.added, 1);
    }

    void importJsonFailures_data() {
        QTest::addColumn<QString>("content");
        QTest::addColumn<QString>("error");
        // Cut off in the middle, so it does not parse. The other two rows are valid JSON without a
        // single object in them.
        QTest::newRow("no json") << QStringLiteral("{\"inbounds\": [], \"outbounds\": [ oops")
                                 << QStringLiteral("parse_error");
        QTest::newRow("no objects") << QStringLiteral("[1, 2]") << QStringLiteral("invalid_config");
        QTest::newRow("scalar") << QStringLiteral("42") << QStringLiteral("invalid_config");
    }
    void importJsonFailures() {
        QFETCH(QString, content);
        QFETCH(QString, error);
        StoreFixture f;
        const Json before =
            Json::array({record(QStringLiteral("custom_1_1"), QStringLiteral("vless"), QStringLiteral("v"))});
        f.setStored(before);
        BatchImporter importer(*f.store);
        // Called directly, past planImport(), because a text such as 42 would not be planned as
        // JSON.
        const JsonImportResult r = testkit::await(importer.importJsonConfig(content));
        QVERIFY(!r.success);
        QCOMPARE(r.error, error);
        QVERIFY(!r.message.isEmpty());
        QVERIFY(r.servers.empty());
        // A failed import leaves the stored list exactly as it was.
        COMPARE_JSON(f.stored(), before);
        // Through the batch import a failed configuration import is one failure.
        const auto b = testkit::await(
            importer.batchImportServers(QStringLiteral("{\"inbounds\":1,\"outbounds\": oops"), false));
        // The text names both keys, so it is treated as a configuration although it does not
        // parse. The batch answer gives invalid_config here, where importJsonConfig() tells a
        // parse error apart.
        QCOMPARE(b.failed, 1);
        QCOMPARE(b.added, 0);
        QCOMPARE(b.reasons, QStringList{QStringLiteral("invalid_config")});
    }
};

// Written out in place of the QTest macro, because the child has to branch off before QTest takes
// over. The application object comes first, as both ways need an event loop.
int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    if (const char* marker = std::getenv(kPasteChildEnv))
        return runPasteChild(QString::fromLocal8Bit(marker));
    TestBatchImport test;
    return QTest::qExec(&test, argc, argv);
}
#include "tst_batch_import.moc"
