// The policy page's state: the document reader, the process-wide cache and shared loads, and the web
// source with its hour bucket (against the fake HTTPS service).
#include "core/app_localizations.h"
#include "core/http_service.h"
#include "pages/policy_page_state.h"
#include "platform/clock.h"
#include "sources/service_files.h"
#include "support/await.h"
#include "support/fake_service/fake_service.h"
#include "support/test_ca/test_ca.h"

#include <QJsonDocument>
#include <QUrlQuery>
#include <QtTest>

using namespace tarnix;
using testkit::FakeResponse;
using testkit::FakeService;

namespace {

QJsonObject object(const char* json) {
    return QJsonDocument::fromJson(QByteArray(json)).object();
}

// Holds "policies" but no "terms", and just the entries zh_CN and en_US, so one text serves for an
// own entry, the language fallback and the default title. The en_US section "Two" has no content
// and still counts as a section.
const char kTwoEntries[] = R"({"lastUpdated":"2026-12-01","version":"2",
  "policies":{"zh_CN":{"title":"隐私政策","sections":[{"title":"一","content":"甲"}]},
              "en_US":{"title":"Privacy","sections":[{"title":"One","content":"A"},{"title":"Two"}]}}})";

// A reader over a fixed text that counts its reads.
struct CountingReader {
    QByteArray text = QByteArray(kTwoEntries);
    // Shared by pointer, because the closures made by sources() are copied into the pages. Pages
    // built from the same reader add to this one count.
    std::shared_ptr<int> reads = std::make_shared<int>(0);

    PolicySources sources(const platform::Clock& clock, std::shared_ptr<LocaleId> locale) const {
        PolicySources s;
        auto count = reads;
        auto body = text;
        s.readAsset = [count, body](const QString&) -> std::optional<QByteArray> {
            ++*count;
            return body;
        };
        s.clock = &clock;
        s.locale = [locale] { return *locale; };
        return s;
    }
};

void load(PolicyPageState& state, bool force = false) {
    testkit::await(state.loadPolicy(force), std::chrono::seconds(20));
}

// The fake HTTPS service as the documents' web source, for one language.
struct WebSource {
    // Members are destroyed in reverse order: sources goes before the http and clock it points to,
    // and the client goes before the service.
    testkit::TestCa ca;
    FakeService service;
    HttpService http;
    platform::ManualClock clock;
    PolicySources sources;

    // The answers are played in the order given, which the retry test relies on. The client has to
    // trust the test certificate, or the HTTPS connection would fail before an answer is read. The
    // type passed to sourceOf is ignored, so a page of either kind reads this one address.
    WebSource(const QString& path, QList<FakeResponse> answers, LocaleId locale) {
        service.startHttps(ca);
        service.setRoute(path, answers);
        http.addTrustedCertificates({ca.caCertificate()});
        sources.http = &http;
        sources.clock = &clock;
        sources.locale = [locale] { return locale; };
        const QString address = service.httpsUrl(path).toString();
        sources.sourceOf = [address](PolicyType) { return address; };
    }
};

} // namespace

class TstPolicyPageState : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // Qt Test runs this before each test function and each data row. The cache outlives the pages,
    // so a document left by one test under privacy_en_US would otherwise answer the next one
    // without a read.
    void init() { PolicyPageState::resetSharedTables(); }

    void reader_data();
    void reader();
    void readerWrongTypesThrow_data();
    void readerWrongTypesThrow();
    void localeKey_data();
    void localeKey();
    void failureKinds_data();
    void failureKinds();
    void cacheReadsOncePerHourAndLanguage();
    void refreshKeepsTitleWhenItFails();
    void hourBucket_data();
    void hourBucket();
    void webPagesShareOneRead();
    void failedSharedLoadLetsTheSecondPageRetry();
    void loadFinishingAfterThePageIsGoneStillFillsTheCache();
};

// hasVersion stands for both version and lastUpdated: the two-entry text has both, the other texts
// have neither. The type travels as an int and is cast back in reader().
void TstPolicyPageState::reader_data() {
    QTest::addColumn<QString>("json");
    QTest::addColumn<QString>("key");
    QTest::addColumn<int>("type");
    QTest::addColumn<QString>("title");
    QTest::addColumn<int>("sections");
    QTest::addColumn<QString>("firstContent");
    QTest::addColumn<bool>("hasVersion");

    const int privacy = int(PolicyType::Privacy);
    const int terms = int(PolicyType::Terms);
    const QString two = QString::fromUtf8(kTwoEntries);
    QTest::newRow("own entry") << two << "en_US" << privacy << "Privacy" << 2 << "A" << true;
    // The fallback is zh_CN, not en_US, although both are in the text: one section with the
    // content 甲, where en_US would give two.
    QTest::newRow("zh_TW missing, the Chinese entry")
        << two << "zh_TW" << privacy << "隐私政策" << 1 << "甲" << true;
    // There is no "terms" object to fall back within, so the default title is used with zero
    // sections. The version sits at the root and is still read.
    QTest::newRow("terms file reads terms, not policies")
        << two << "en_US" << terms << "Terms of Service" << 0 << "" << true;
    QTest::newRow("entry without sections keeps its title")
        << R"({"policies":{"en_US":{"title":"Only a title"}}})"
        << "en_US" << privacy << "Only a title" << 0 << "" << false;
    QTest::newRow("entry without title: the default")
        << R"({"terms":{"en_US":{"sections":[{"content":"x"}]}}})"
        << "en_US" << terms << "Terms of Service" << 1 << "x" << false;
    QTest::newRow("section without content is empty")
        << R"({"policies":{"de_DE":{"sections":[{"title":"T"}]}}})"
        << "de_DE" << privacy << "Privacy Policy" << 1 << "" << false;
    QTest::newRow("nothing at all") << "{}"
                                    << "en_US" << privacy << "Privacy Policy" << 0 << "" << false;
}

void TstPolicyPageState::reader() {
    QFETCH(QString, json);
    QFETCH(QString, key);
    QFETCH(int, type);
    QFETCH(QString, title);
    QFETCH(int, sections);
    QFETCH(QString, firstContent);
    QFETCH(bool, hasVersion);
    const PolicyDocument doc =
        PolicyDocument::fromJson(object(json.toUtf8().constData()), key, PolicyType(type));
    QCOMPARE(doc.title, title);
    QCOMPARE(doc.sections.size(), sections);
    if (sections > 0)
        QCOMPARE(doc.sections.first().content, firstContent);
    QCOMPARE(doc.version.has_value(), hasVersion);
    QCOMPARE(doc.lastUpdated.has_value(), hasVersion);
}

// The bad values sit under zh_CN while readerWrongTypesThrow() asks for en_US, so the first three
// rows throw only if the reader falls back to the Chinese entry. The last row has no entries and
// checks the type of a root field.
void TstPolicyPageState::readerWrongTypesThrow_data() {
    QTest::addColumn<QString>("json");
    QTest::newRow("title a number") << R"({"policies":{"zh_CN":{"title":5}}})";
    QTest::newRow("section a text") << R"({"policies":{"zh_CN":{"sections":["x"]}}})";
    QTest::newRow("content a list") << R"({"policies":{"zh_CN":{"sections":[{"content":[]}]}}})";
    QTest::newRow("version a number") << R"({"version":3})";
}

void TstPolicyPageState::readerWrongTypesThrow() {
    QFETCH(QString, json);
    QVERIFY_THROWS_EXCEPTION(PolicyFormatError,
                             PolicyDocument::fromJson(object(json.toUtf8().constData()),
                                                      QStringLiteral("en_US"), PolicyType::Privacy));
}

// A language without a country doubles as its own country in upper case: "en" gives "en_EN". Old
// codes are replaced in both parts of the key: "iw" becomes "he" and "DD" becomes "DE".
void TstPolicyPageState::localeKey_data() {
    QTest::addColumn<QString>("language");
    QTest::addColumn<QString>("country");
    QTest::addColumn<QString>("key");
    QTest::newRow("with country") << "zh"
                                  << "CN"
                                  << "zh_CN";
    QTest::newRow("without country") << "en"
                                     << ""
                                     << "en_EN";
    QTest::newRow("deprecated codes made current") << "iw"
                                                   << "DD"
                                                   << "he_DE";
}

void TstPolicyPageState::localeKey() {
    QFETCH(QString, language);
    QFETCH(QString, country);
    QFETCH(QString, key);
    QCOMPARE(policyLocaleKey(LocaleId(language, country)), key);
}

// Parse covers text whose root cannot be read as a JSON object. A missing asset and a wrong type
// inside a well-formed document both give Unknown. The last row's entry is zh_CN and is reached
// from en_US by the fallback.
void TstPolicyPageState::failureKinds_data() {
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<bool>("missing");
    QTest::addColumn<int>("kind");
    QTest::newRow("asset missing") << QByteArray() << true << int(PolicyErrorKind::Unknown);
    QTest::newRow("not JSON") << QByteArray("{oops") << false << int(PolicyErrorKind::Parse);
    QTest::newRow("a list root") << QByteArray("[1,2]") << false << int(PolicyErrorKind::Parse);
    QTest::newRow("wrong type inside")
        << QByteArray(R"({"policies":{"zh_CN":{"title":[]}}})") << false << int(PolicyErrorKind::Unknown);
}

void TstPolicyPageState::failureKinds() {
    QFETCH(QByteArray, text);
    QFETCH(bool, missing);
    QFETCH(int, kind);
    platform::ManualClock clock;
    PolicySources sources;
    sources.clock = &clock;
    sources.locale = [] { return LocaleId(QStringLiteral("en"), QStringLiteral("US")); };
    sources.readAsset = [=](const QString&) -> std::optional<QByteArray> {
        if (missing)
            return std::nullopt;
        return text;
    };
    PolicyPageState state(PolicyType::Privacy, sources);
    load(state);
    QVERIFY(!state.isLoading());
    QVERIFY(!state.document());
    QCOMPARE(state.errorMessage(), AppLocalizations::current().loadFailed());
    QCOMPARE(int(*state.errorType()), kind);
    // The key is the document type followed by the locale key. A cached failure would be handed to
    // later pages until it expired.
    QVERIFY2(!PolicyPageState::hasCachedDocument(QStringLiteral("privacy_en_US")),
             "a failed load caches nothing");
}

// Counts the reads of one shared reader: 1 at the start, still 1 after 59 minutes, 2 after 60, 3
// after the change to Chinese, 4 after a forced load, 5 for the terms. Each step changes one
// thing, so the count tells what caused the read.
void TstPolicyPageState::cacheReadsOncePerHourAndLanguage() {
    platform::ManualClock clock;
    auto locale = std::make_shared<LocaleId>(QStringLiteral("en"), QStringLiteral("US"));
    CountingReader reader;

    // A new page each time, destroyed on return, so only the shared cache can carry a document
    // from one call to the next.
    auto open = [&] {
        PolicyPageState state(PolicyType::Privacy, reader.sources(clock, locale));
        load(state);
        return state.document()->title;
    };
    QCOMPARE(open(), QStringLiteral("Privacy"));
    clock.advanceMs(59 * 60 * 1000);
    QCOMPARE(open(), QStringLiteral("Privacy"));
    QCOMPARE(*reader.reads, 1);

    // 59 + 1 minutes make 3,600,000 ms: a document exactly one hour old is already stale.
    clock.advanceMs(60 * 1000); // one hour since the read
    open();
    QCOMPARE(*reader.reads, 2);

    *locale = LocaleId(QStringLiteral("zh"), QStringLiteral("CN"));
    QCOMPARE(open(), QStringLiteral("隐私政策"));
    QCOMPARE(*reader.reads, 3);

    // The clock has not moved since the Chinese document was read, so its cached copy is still
    // fresh and only force leads to another read.
    PolicyPageState refreshed(PolicyType::Privacy, reader.sources(clock, locale));
    load(refreshed, /*force=*/true);
    QCOMPARE(*reader.reads, 4);

    PolicyPageState terms(PolicyType::Terms, reader.sources(clock, locale));
    load(terms);
    QCOMPARE(*reader.reads, 5);
}

void TstPolicyPageState::refreshKeepsTitleWhenItFails() {
    platform::ManualClock clock;
    auto broken = std::make_shared<bool>(false);
    PolicySources sources;
    sources.clock = &clock;
    sources.locale = [] { return LocaleId(QStringLiteral("en"), QStringLiteral("US")); };
    sources.readAsset = [broken](const QString&) -> std::optional<QByteArray> {
        if (*broken)
            return QByteArray("not json");
        return QByteArray(kTwoEntries);
    };
    PolicyPageState state(PolicyType::Privacy, sources);
    load(state);
    *broken = true;
    // Without force the cached document would answer and the broken text would not be read.
    load(state, true);
    QCOMPARE(int(*state.errorType()), int(PolicyErrorKind::Parse));
    // Error and document are held side by side: the failed refresh reports its kind but replaces
    // neither the page's document nor the cached one.
    QVERIFY(state.document());
    QCOMPARE(state.document()->title, QStringLiteral("Privacy"));
    QVERIFY(PolicyPageState::hasCachedDocument(QStringLiteral("privacy_en_US")));
}

// An empty t marks an address that must come back unchanged. The expected t is year, month, day
// and hour run together; other is the value of the parameter a.
void TstPolicyPageState::hourBucket_data() {
    QTest::addColumn<QString>("address");
    QTest::addColumn<QString>("t");
    QTest::addColumn<QString>("other");
    QTest::newRow("adds t") << "https://svc.test/p.json"
                            << "2026121609"
                            << "";
    QTest::newRow("replaces t, keeps the rest") << "http://svc.test/p.json?a=1&t=old"
                                                << "2026121609"
                                                << "1";
    QTest::newRow("not a web address") << "assets/js/privacy_policy.json"
                                       << ""
                                       << "";
    QTest::newRow("ftp left alone") << "ftp://svc.test/p.json"
                                    << ""
                                    << "";
}

void TstPolicyPageState::hourBucket() {
    QFETCH(QString, address);
    QFETCH(QString, t);
    QFETCH(QString, other);
    // Half a minute before ten still gives hour 09: the bucket cuts minutes and seconds off and
    // does not round.
    const QDateTime now(QDate(2026, 12, 16), QTime(9, 59, 30));
    const QString result = PolicyPageState::addHourBucketQuery(address, now);
    if (t.isEmpty()) {
        QCOMPARE(result, address);
        return;
    }
    const QUrlQuery query(QUrl(result).query());
    QCOMPARE(query.queryItemValue(QStringLiteral("t")), t);
    // One value, not two: t=old must be replaced, since appending would leave both.
    QCOMPARE(query.allQueryItemValues(QStringLiteral("t")).size(), 1);
    QCOMPARE(query.queryItemValue(QStringLiteral("a")), other);
}

// The 300 ms delay keeps the first request open while the second page starts, so the second page
// can join it instead of sending its own.
void TstPolicyPageState::webPagesShareOneRead() {
    WebSource web(QStringLiteral("/privacy.json"),
                  {FakeResponse::delayed(300, FakeResponse::text(200, kTwoEntries))},
                  LocaleId(QStringLiteral("en"), QStringLiteral("US")));
    auto& service = web.service;
    auto& clock = web.clock;
    const PolicySources& sources = web.sources;

    PolicyPageState first(PolicyType::Privacy, sources);
    PolicyPageState second(PolicyType::Privacy, sources);
    first.initState();
    second.initState();
    QTRY_VERIFY_WITH_TIMEOUT(!first.isLoading() && !second.isLoading(), 15000);
    QCOMPARE(second.document()->title, QStringLiteral("Privacy"));
    QCOMPARE(service.requestCount(QStringLiteral("/privacy.json")), 1);
    QVERIFY(!PolicyPageState::hasPendingLoad(QStringLiteral("privacy_en_US")));
    const QUrlQuery query(service.requests(QStringLiteral("/privacy.json")).first().query);
    QCOMPARE(query.queryItemValue(QStringLiteral("t")), timeBucket(clock.now(), TimeBucket::Hour));
}

// Plays three answers in order: two failures used up by the shared load, then a success. The
// Japanese locale has no entry, so the title comes from zh_CN.
void TstPolicyPageState::failedSharedLoadLetsTheSecondPageRetry() {
    WebSource web(QStringLiteral("/terms.json"),
                  {FakeResponse::delayed(200, FakeResponse::text(500)), FakeResponse::text(500),
                   FakeResponse::text(200, R"({"terms":{"zh_CN":{"title":"条款","sections":[]}}})")},
                  LocaleId(QStringLiteral("ja"), QStringLiteral("JP")));
    auto& service = web.service;
    const PolicySources& sources = web.sources;

    PolicyPageState first(PolicyType::Terms, sources);
    PolicyPageState second(PolicyType::Terms, sources);
    first.initState();
    second.initState();
    QTRY_VERIFY_WITH_TIMEOUT(!first.isLoading() && !second.isLoading(), 20000);
    // Two attempts of the shared read fail; the second page then reads once more on its own.
    QCOMPARE(int(*first.errorType()), int(PolicyErrorKind::Network));
    QVERIFY(!second.errorType());
    QCOMPARE(second.document()->title, QStringLiteral("条款"));
    QVERIFY(second.document()->sections.isEmpty());
    QCOMPARE(service.requestCount(QStringLiteral("/terms.json")), 3);
}

// The page is deleted while its request is still open. The load has to finish without the page,
// which needs web, the owner of the client and the clock, to stay alive until the wait ends.
void TstPolicyPageState::loadFinishingAfterThePageIsGoneStillFillsTheCache() {
    WebSource web(QStringLiteral("/p.json"),
                  {FakeResponse::delayed(200, FakeResponse::text(200, kTwoEntries))},
                  LocaleId(QStringLiteral("en"), QStringLiteral("US")));
    const PolicySources& sources = web.sources;

    auto* page = new PolicyPageState(PolicyType::Privacy, sources);
    page->initState();
    delete page;
    // The event loop runs inside this wait; the answer arrives here, after the page is gone.
    QTRY_VERIFY_WITH_TIMEOUT(PolicyPageState::hasCachedDocument(QStringLiteral("privacy_en_US")), 15000);
    QVERIFY(!PolicyPageState::hasPendingLoad(QStringLiteral("privacy_en_US")));
}

QTEST_GUILESS_MAIN(TstPolicyPageState)
#include "tst_policy_page_state.moc"
