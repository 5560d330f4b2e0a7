// The recommended-apps page against the fake service over HTTPS: the order of featured apps, the
// apps left out, the spinner, error and empty views, refresh by action, wheel and drag, the texts
// per language, the download button's links, and the downloads' provider.
#include "ad_test_rig.h"

#include "core/app_localizations.h"
#include "pages/page_window.h"
#include "services/download_provider.h"
#include "services/icon_cache_manager.h"
#include "shell/app_icon_image.h"
#include "shell/app_recommend_page.h"
#include "support/await.h"
#include "support/log_capture.h"
#include "support/ui_fakes/ui_fakes.h"
#include "ui/empty_state_view.h"
#include "ui/providers.h"
#include "ui/ui_utils.h"

#include <QAbstractButton>
#include <QLabel>
#include <QProgressBar>
#include <QScrollArea>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QUrlQuery>
#include <memory>
#include <stdexcept>

using namespace tarnix;
using namespace tarnix::adtest;
using testkit::await;
using testkit::FakeResponse;
using namespace std::chrono_literals;

// Lets the test tables hold a whole fake answer as a column.
Q_DECLARE_METATYPE(testkit::FakeResponse)

namespace {

// The page may ask for the download provider and nothing else: qFatal ends the run at any other
// accessor, and since it does not return, those need no object to refer to.
class OnlyDownloads : public Providers {
public:
    ConnectionProvider& connection() override { qFatal("connection() not expected"); }
    ServerListSource& servers() override { qFatal("servers() not expected"); }
    ThemeProvider& theme() override { qFatal("theme() not expected"); }
    LocaleProvider& locale() override { qFatal("locale() not expected"); }
    AdService& ads() override { qFatal("ads() not expected"); }
    DownloadProvider& downloads() override { return m_downloads; }
    // Public, so that a test can set download states directly and watch the page react.
    DownloadProvider m_downloads;
};

// Builds one entry of the app list. A null name becomes "App " plus the id, while a null
// windowsUrl stays in the object as a JSON null, which is a different input from a missing key.
// The version ends in the length of the id: "noLink" gives "3.1.6".
Json app(const std::string& id, bool featured, Json windowsUrl, Json name = nullptr) {
    Json a{{"id", id},
           {"name", name.is_null() ? Json("App " + id) : name},
           {"description", "What " + id + " does, in a sentence or two that may need more than one line."},
           {"downloads", "1.2M"},
           {"version", "3.1." + std::to_string(id.size())},
           {"featured", featured},
           {"windowsUrl", windowsUrl}};
    return a;
}

// Wraps the apps in the root object that the page expects; whatever is passed lands under "apps"
// as it is.
QByteArray appFile(const Json& apps) {
    return QByteArray::fromStdString(Json{{"apps", apps}}.dump());
}

// At namespace scope: the meta-object compiler reads "//" inside raw strings as a comment.
const QByteArray kFeaturedAsText = R"({"apps":[{"id":"a","featured":"yes","windowsUrl":"https://d"}]})";
// A number is refused for the version, although the localized texts further down accept one and
// turn it into text.
const QByteArray kVersionAsNumber = R"({"apps":[{"version":3,"windowsUrl":"https://d"}]})";

using Texts = QList<std::pair<QString, QString>>;

} // namespace

// Each page test sets a route, opens the page with push(), waits for a view and then reads the
// widgets. The waiting macros run the event loop, which the server's answers need in order to
// arrive. QObject has to stay the first base, as the meta-object compiler demands.
class TestAppRecommendPage : public QObject, protected FakeAdServer {
    Q_OBJECT
private Q_SLOTS:
    void initTestCase() {
        startServer();
        QVERIFY(m_docs.isValid());
    }
    void init() {
        resetServer();
        m_service.setRoute("/icon-blue.png", FakeResponse::text(200, pngPicture(96, 96)));
        m_service.setRoute("/icon-green.png",
                           FakeResponse::text(200, pngPicture(96, 96, QColor(0x4C, 0xAF, 0x50))));
        // The cache object is new for each test, but its directory belongs to the whole run, so a
        // test must not count on an icon being fetched afresh.
        m_icons = std::make_unique<IconCacheManager>(m_http, [this] { return m_docs.path(); });
        m_window = std::make_unique<testkit::PageWindow>();
        QVERIFY(m_window->show());
    }
    // The window goes first, and the page with it, because the page was given a bare pointer to
    // the icon cache that the next init() replaces. English is restored last, for the tests that
    // switch the language; this runs after a failed test too.
    void cleanup() {
        m_window.reset();
        AppLocalizations::setCurrent(AppLocalizations::load(LocaleId("en", "US")));
    }

    void featuredFirstAndAppsWithoutWindowsLinkLeftOut() {
        Json a = app("A", false, "https://dl.example/a.exe");
        a["icon"] = m_service.httpsUrl("/icon-blue.png").toString().toStdString();
        Json b = app("B", true, "https://dl.example/b.exe");
        b["icon"] = m_service.httpsUrl("/icon-green.png").toString().toStdString();
        // Featured and plain apps alternate, and three entries have no usable link: two are null,
        // one of them featured, and one is an empty text.
        m_service.setRoute(
            "/app_recommend.json",
            FakeResponse::text(
                200,
                appFile(Json::array({a, b, app("C", false, "https://dl.example/c.exe"),
                                     app("D", true, "https://dl.example/d.exe"), app("noLink", true, nullptr),
                                     app("emptyLink", false, ""), app("absent", false, nullptr)}))));
        AppRecommendPage* page = push();
        QTRY_COMPARE(page->view(), AppRecommendPage::View::List);
        // Featured apps come first and each group keeps the order of the file: A, B, C, D with B
        // and D featured gives B, D, A, C. Being featured does not save "noLink" from being left
        // out.
        QCOMPARE(ids(page), (QStringList{"B", "D", "A", "C"}));
        const auto requests = m_service.requests("/app_recommend.json");
        QCOMPARE(requests.size(), 1);
        // Only the length of the "t" value is checked, since the value itself may differ from run
        // to run.
        QCOMPARE(QUrlQuery(requests.first().query).queryItemValue("t").size(), 10);
        // The featured badge only on featured cards, overlapping the icon's corner.
        QWidget* featured = page->cards().first();
        QVERIFY(featured->findChild<QLabel*>("featuredBadge"));
        QCOMPARE(featured->findChild<QLabel*>("featuredBadge")->text(),
                 AppLocalizations::current().featured());
        // Index 2 is app A, the first card that is not featured.
        QVERIFY(!page->cards().at(2)->findChild<QLabel*>("featuredBadge"));
        QCOMPARE(featured->findChild<QLabel*>("appName")->text(), QString("App B"));
        QCOMPARE(featured->findChild<IconLabelPairRow*>()->firstLabel()->text(), QString("1.2M"));
        // No download state has been set, so no card may show a progress bar.
        for (QWidget* card : page->cards())
            QVERIFY(!card->findChild<QProgressBar*>());
        // App A again, which was given the blue icon. Its picture arrives by a request of its own
        // after the list is shown, hence the wait below.
        auto* icon = page->cards().at(2)->findChild<AppIconImage*>();
        QVERIFY(icon);
        QTRY_COMPARE(icon->state(), AppIconImage::State::Picture);
        appendRequestLog(m_service, "recommended apps: the list and two icons");
    }

    // A missing or null "apps" counts as an empty list and not as an error, unlike an "apps" of
    // the wrong type, which errorView covers.
    void emptyView_data() {
        QTest::addColumn<QByteArray>("body");
        QTest::newRow("every app without a Windows link")
            << appFile(Json::array({app("a", true, nullptr), app("b", false, "")}));
        QTest::newRow("no apps key") << QByteArray("{}");
        QTest::newRow("apps null") << QByteArray(R"({"apps":null})");
        QTest::newRow("apps empty") << QByteArray(R"({"apps":[]})");
    }
    void emptyView() {
        QFETCH(QByteArray, body);
        m_service.setRoute("/app_recommend.json", FakeResponse::text(200, body));
        AppRecommendPage* page = push();
        QTRY_COMPARE(page->view(), AppRecommendPage::View::Empty);
        QVERIFY(page->stateView());
        QCOMPARE(page->stateView()->textLabel()->text(), AppLocalizations::current().noRecommendedApps());
        // Its refresh button loads again.
        m_service.setRoute("/app_recommend.json",
                           FakeResponse::text(200, appFile(Json::array({app("x", false, "https://d/x")}))));
        // The route already holds a list with one app, so the click has to lead from the empty
        // view to the list. That makes two requests: one from opening the page, one from the
        // button.
        QTest::mouseClick(page->stateView()->actionButton(), Qt::LeftButton);
        QTRY_COMPARE(page->view(), AppRecommendPage::View::List);
        QCOMPARE(m_service.requestCount("/app_recommend.json"), 2);
    }

    // The default build names no service: the page says there is nothing, and asks nobody.
    void noServiceAddressShowsTheEmptyViewWithoutARequest() {
        // The test rests on the default address being empty; a build that sets one would send a
        // real request here.
        if (!AppRecommendSettings{}.baseUrl.isEmpty())
            QSKIP("this build names a service address");
        // Starts before the page exists, so that a request made while it opens would be caught as
        // well.
        testkit::LogCapture log;
        // Built by hand and not with push(), which would fill in the fake service's address.
        auto* page =
            new AppRecommendPage(m_providers, AppRecommendSettings{.http = &m_http, .icons = m_icons.get()});
        m_window->stack->push(page);
        QTRY_COMPARE(page->view(), AppRecommendPage::View::Empty);
        QTest::mouseClick(page->stateView()->actionButton(), Qt::LeftButton);
        QTRY_COMPARE(page->view(), AppRecommendPage::View::Empty);
        // The log stands in for the server here: a request to some other host would never reach
        // the fake service, but the HTTP service's log tag would show it.
        QCOMPARE(testkit::countOf(log.entries(), "[HttpService]"), 0);
        QCOMPARE(testkit::countOf(log.entries(), "ERROR"), 0);
    }

    // The rows cover a failed request, a body that is no JSON, and JSON of the wrong shape at the
    // root, at the list, at an app and at a single field. One bad app is enough to fail the whole
    // load.
    void errorView_data() {
        QTest::addColumn<FakeResponse>("answer");
        QTest::addColumn<QString>("detail"); // a start of the detail text
        QTest::newRow("not found") << FakeResponse::text(404) << "Exception: Load Failed";
        // Only the fixed prefix is compared, because the parser's own message follows it.
        QTest::newRow("not JSON") << FakeResponse::text(200, "<html>oops</html>") << "数据格式错误: ";
        QTest::newRow("featured as text")
            << FakeResponse::text(200, kFeaturedAsText) << "\"featured\": expected bool";
        QTest::newRow("apps an object")
            << FakeResponse::text(200, R"({"apps":{}})") << "\"apps\": expected an array";
        QTest::newRow("app a number")
            << FakeResponse::text(200, R"({"apps":[1]})") << "an app is not an object";
        QTest::newRow("version a number") << FakeResponse::text(200, kVersionAsNumber) << "\"version\"";
        QTest::newRow("root an array") << FakeResponse::text(200, "[]") << "the list is not an object";
    }
    // Three loads in a row: a good one, the one from the table, and a good one again through the
    // retry button.
    void errorView() {
        QFETCH(FakeResponse, answer);
        QFETCH(QString, detail);
        // A good list first: a failed reload keeps it behind the error view.
        m_service.setRoute("/app_recommend.json",
                           FakeResponse::text(200, appFile(Json::array({app("x", false, "https://d/x")}))));
        AppRecommendPage* page = push();
        QTRY_COMPARE(page->view(), AppRecommendPage::View::List);
        m_service.setRoute("/app_recommend.json", answer);
        QTest::mouseClick(page->refreshAction(), Qt::LeftButton);
        QTRY_COMPARE(page->view(), AppRecommendPage::View::Error);
        // The view shows the error while the state still holds app x from the first load.
        QCOMPARE(page->state().apps().size(), 1);
        auto* shown = page->stateView()->findChild<QLabel*>("appRecommendErrorDetail");
        // Stops here if the label is missing; the next line would otherwise follow a null pointer.
        QVERIFY(shown);
        QVERIFY2(shown->text().startsWith(detail), qPrintable(shown->text()));
        QCOMPARE(page->stateView()->textLabel()->text(), AppLocalizations::current().loadFailed());
        // The same button that refreshes the empty view is named as a retry here.
        QCOMPARE(page->stateView()->actionButton()->accessibleName(), AppLocalizations::current().retry());
        // One picture of the error view is enough, so a single row saves it.
        if (QByteArray(QTest::currentDataTag()) == "not found")
            QVERIFY(saveShot(m_window->window, "app_recommend-error"));
        // Retry with a good answer: the list again.
        m_service.setRoute("/app_recommend.json",
                           FakeResponse::text(200, appFile(Json::array({app("y", true, "https://d/y")}))));
        QTest::mouseClick(page->stateView()->actionButton(), Qt::LeftButton);
        QTRY_COMPARE(page->view(), AppRecommendPage::View::List);
        // The list holds y alone: a successful load replaces the old apps and does not add to
        // them.
        QCOMPARE(ids(page), QStringList{"y"});
    }

    // The answer is held back for 600 ms, and in that time a second and a third load are asked
    // for, one by the refresh action and one by a direct call.
    void aRunningLoadIsNotStartedAgain() {
        m_service.setRoute(
            "/app_recommend.json",
            FakeResponse::delayed(
                600, FakeResponse::text(200, appFile(Json::array({app("a", false, "https://d/a")})))));
        AppRecommendPage* page = push();
        // The wait allows for a load that starts only after push() has returned.
        QTRY_VERIFY(page->state().isLoading());
        QCOMPARE(page->view(), AppRecommendPage::View::Loading);
        QTest::mouseClick(page->refreshAction(), Qt::LeftButton);
        await(page->state().loadApps());
        QTRY_COMPARE_WITH_TIMEOUT(page->view(), AppRecommendPage::View::List, 5000);
        // All three attempts together may cost one request.
        QCOMPARE(m_service.requestCount("/app_recommend.json"), 1);
    }

    // Counts requests to see a refresh: one from opening the page, a second after the wheel, a
    // third after the drag.
    void pullPastTheTopRefreshes() {
        m_service.setRoute("/app_recommend.json",
                           FakeResponse::text(200, appFile(Json::array({app("a", false, "https://d/a")}))));
        AppRecommendPage* page = push();
        QTRY_COMPARE(page->view(), AppRecommendPage::View::List);
        QWidget* viewport = page->list()->viewport();
        // A point in the middle of the width and 20 pixels below the top edge, shared by the wheel
        // and the drag.
        const QPoint inside(viewport->width() / 2, 20);
        // The wheel, turned upwards at the top, three notches.
        for (int i = 0; i < 3; ++i) {
            // One notch is an angle delta of 120, so the loop turns the wheel by 360 in all. A
            // list with one card is already at its top and cannot scroll up any further.
            QWheelEvent wheel(inside, viewport->mapToGlobal(inside), QPoint(), QPoint(0, 120), Qt::NoButton,
                              Qt::NoModifier, Qt::NoScrollPhase, false);
            QApplication::sendEvent(viewport, &wheel);
        }
        // The three notches are one pull and lead to a single reload, from one request to two.
        QTRY_COMPARE(m_service.requestCount("/app_recommend.json"), 2);
        // The reload has to be over before the drag, since a refresh during a running load sends
        // no request of its own.
        QTRY_COMPARE(page->view(), AppRecommendPage::View::List);
        // A drag downwards from the top.
        QTest::mousePress(viewport, Qt::LeftButton, {}, inside);
        // The pointer goes from y = 20 to y = 140, which is 120 pixels down. No move is sent in
        // between, so the release position alone tells the distance.
        QTest::mouseRelease(viewport, Qt::LeftButton, {}, QPoint(inside.x(), 140));
        QTRY_COMPARE(m_service.requestCount("/app_recommend.json"), 3);
    }

    void closedDuringTheLoad() {
        m_service.setRoute(
            "/app_recommend.json",
            FakeResponse::delayed(
                300, FakeResponse::text(200, appFile(Json::array({app("a", false, "https://d/a")})))));
        // A QPointer turns null once the page is deleted, which is how the test sees the end of
        // the page.
        QPointer<AppRecommendPage> page = push();
        QSignalSpy changes(&page->state(), &AppRecommendPageState::changed);
        // The page must be closed in the middle of the load; popping it earlier would test nothing
        // about a late answer.
        QTRY_VERIFY(page->state().isLoading());
        m_window->stack->pop();
        // The page may be deleted some time after pop() returns, so this waits for it.
        QTRY_VERIFY(!page);
        // 500 ms is longer than the answer's delay of 300 ms, so the answer comes due while the
        // page is gone. Code that still touched the page would do it here.
        QTest::qWait(500);
        QCOMPARE(m_service.requestCount("/app_recommend.json"), 1);
    }

    // The expected values are lists of pairs, so the order of the entries is compared too. A
    // "default" entry is part of each result.
    void readLocalizedText_data() {
        QTest::addColumn<QByteArray>("value");
        QTest::addColumn<Texts>("expected");
        // "First" means first in the file: zh_CN stands before en, although it would sort after
        // it, so the parsed JSON has to keep its key order.
        QTest::newRow("object, first value as default")
            << QByteArray(R"({"zh_CN":"中文","en":"English"})")
            << Texts{{"zh_CN", "中文"}, {"en", "English"}, {"default", "中文"}};
        QTest::newRow("own default kept in place")
            << QByteArray(R"({"default":"D","de":"Deutsch"})") << Texts{{"default", "D"}, {"de", "Deutsch"}};
        // The default is taken from what is left after the filtering: a and b drop out, so c
        // supplies it.
        QTest::newRow("null and empty values left out")
            << QByteArray(R"({"a":null,"b":"","c":"C"})") << Texts{{"c", "C"}, {"default", "C"}};
        QTest::newRow("non-text values as text")
            << QByteArray(R"({"n":5})") << Texts{{"n", "5"}, {"default", "5"}};
        // With nothing usable in the value, the second argument, "FB" here, becomes the default.
        // Null and an empty text end the same way.
        QTest::newRow("empty object") << QByteArray("{}") << Texts{{"default", "FB"}};
        QTest::newRow("null") << QByteArray("null") << Texts{{"default", "FB"}};
        QTest::newRow("empty text") << QByteArray(R"("")") << Texts{{"default", "FB"}};
        QTest::newRow("text") << QByteArray(R"("Plain")") << Texts{{"default", "Plain"}};
        QTest::newRow("number") << QByteArray("42") << Texts{{"default", "42"}};
    }
    void readLocalizedText() {
        QFETCH(QByteArray, value);
        QFETCH(Texts, expected);
        QCOMPARE(RecommendedApp::readLocalizedText(Json::parse(value.toStdString()), "FB"), expected);
    }

    // An empty name means that the key is left out of the app. Where the object has no default of
    // its own, the first usable value serves as one, as readLocalizedText shows.
    void textForLocale_data() {
        QTest::addColumn<QByteArray>("name");
        QTest::addColumn<QString>("locale");
        QTest::addColumn<QString>("expected");
        const QByteArray zhEn = R"({"zh_CN":"中文","en":"English"})";
        // There is no en_US key, so the language part decides and finds "en".
        QTest::newRow("en_US takes the en entry") << zhEn << "en_US"
                                                  << "English";
        QTest::newRow("zh_CN exact") << zhEn << "zh_CN"
                                     << "中文";
        // No key is Japanese, so the default applies, which is the first value and not the English
        // one.
        QTest::newRow("ja falls to the default") << zhEn << "ja_JP"
                                                 << "中文";
        // Without a zh_HK key the first zh entry in the object is taken: zh_TW stands before
        // zh_CN.
        QTest::newRow("zh_HK served by zh_TW")
            << QByteArray(R"({"en":"E","zh_TW":"繁體","zh_CN":"简体"})") << "zh_HK"
            << "繁體";
        // The key "default" itself begins with "de" and stands before the real "de" entry here, so
        // a German locale gets D and not Deutsch.
        QTest::newRow("de finds default first")
            << QByteArray(R"({"en":"E","default":"D","de":"Deutsch"})") << "de_DE"
            << "D";
        // "pt" comes first and would match by language, but the full key is preferred wherever it
        // stands.
        QTest::newRow("exact key wins over prefix") << QByteArray(R"({"pt":"P","pt_PT":"PT"})") << "pt_PT"
                                                    << "PT";
        // A locale without a country has an exact key as well: "fr" wins although "fr_FR" comes
        // before it.
        QTest::newRow("language alone") << QByteArray(R"({"fr_FR":"F","fr":"FR"})") << "fr"
                                        << "FR";
        QTest::newRow("empty text is unknown app") << QByteArray(R"("")") << "en_US"
                                                   << "Unknown App";
        QTest::newRow("absent is unknown app") << QByteArray() << "en_US"
                                               << "Unknown App";
    }
    void textForLocale() {
        QFETCH(QByteArray, name);
        QFETCH(QString, locale);
        QFETCH(QString, expected);
        // The link is the one other field set, so this also shows that an app parses without an
        // id, a version or a description.
        Json object{{"windowsUrl", "https://d"}};
        // An empty array is no valid JSON and would make the parser throw, so the key is left out
        // instead.
        if (!name.isEmpty())
            object["name"] = Json::parse(name.toStdString());
        const RecommendedApp parsed = RecommendedApp::fromJson(object);
        QCOMPARE(parsed.nameFor(LocaleId::fromString(locale)), expected);
    }

    // The app carries both languages from the start, so the switch has to be served from the
    // parsed texts.
    void languageSwitchRedrawsTexts() {
        Json a = app("a", false, "https://d/a", Json{{"en", "Reader"}, {"zh_CN", "阅读器"}});
        a["description"] = Json{{"en", "Reads"}, {"zh_CN", "阅读"}};
        m_service.setRoute("/app_recommend.json", FakeResponse::text(200, appFile(Json::array({a}))));
        AppRecommendPage* page = push();
        QTRY_COMPARE(page->view(), AppRecommendPage::View::List);
        QCOMPARE(page->cards().first()->findChild<QLabel*>("appName")->text(), QString("Reader"));
        // The language has to be set before retranslateAll(), because the pages take their new
        // texts from the current one.
        AppLocalizations::setCurrent(AppLocalizations::load(LocaleId("zh", "CN")));
        m_window->stack->retranslateAll();
        // The cards are fetched again at each attempt and no old pointer is kept, since a redraw
        // may replace the card widgets.
        QTRY_COMPARE(page->cards().first()->findChild<QLabel*>("appName")->text(), QString("阅读器"));
        QCOMPARE(page->cards().first()->findChild<QLabel*>("appDescription")->text(), QString("阅读"));
        // This text comes from the application's own translations, while the name and the
        // description come from the app's JSON.
        QCOMPARE(page->cards().first()->findChild<QAbstractButton*>("downloadButton")->text(),
                 AppLocalizations::current().download());
    }

    // The toast column holds the name of a translated text, a literal message, or nothing if no
    // toast may appear.
    void downloadButton_data() {
        QTest::addColumn<QString>("url");
        QTest::addColumn<bool>("opens");
        QTest::addColumn<QString>("toast"); // empty: none
        QTest::newRow("web link opened") << "https://dl.example/app.exe" << true << "";
        QTest::newRow("desktop cannot open")
            << "https://dl.example/app.exe" << false << "cannotOpenDownloadLink";
        // The desktop would accept this link, so the refusal can only come from the page's own
        // check of the scheme. The file row works the same way.
        QTest::newRow("ftp not handed on") << "ftp://dl.example/app.exe" << true << "cannotOpenDownloadLink";
        QTest::newRow("file not handed on")
            << "file:///C:/Windows/calc.exe" << true << "cannotOpenDownloadLink";
        // The bracket opens an IPv6 host and is never closed, so the address is invalid as a whole
        // and gets a message of its own.
        QTest::newRow("malformed") << "http://[dl.example" << true << "链接格式错误";
    }
    void downloadButton() {
        QFETCH(QString, url);
        QFETCH(bool, opens);
        QFETCH(QString, toast);
        fakes::RecordingDesktop desktop;
        desktop.opens = opens;
        fakes::ScriptedDialogService dialogs;
        m_service.setRoute(
            "/app_recommend.json",
            FakeResponse::text(200, appFile(Json::array({app("a", false, url.toStdString())}))));
        AppRecommendPage* page = push();
        QTRY_COMPARE(page->view(), AppRecommendPage::View::List);
        QTest::mouseClick(page->cards().first()->findChild<QAbstractButton*>("downloadButton"),
                          Qt::LeftButton);
        // Being handed to the desktop is not the same as being opened: the "desktop cannot open"
        // row counts one handed-on link and still expects a toast.
        const bool handedOn = url.startsWith("https://");
        QTRY_COMPARE(desktop.opened.size(), handedOn ? 1 : 0);
        const auto toasts = dialogs.requestsOf("toast");
        if (toast.isEmpty()) {
            QVERIFY(toasts.isEmpty());
            return;
        }
        QTRY_COMPARE(dialogs.requestsOf("toast").size(), 1);
        // The translated text is looked up by its name; the message for a malformed link is
        // compared as it stands.
        const QString expected =
            toast == "cannotOpenDownloadLink" ? AppLocalizations::current().cannotOpenDownloadLink() : toast;
        QCOMPARE(dialogs.requestsOf("toast").first().message, expected);
        QCOMPARE(dialogs.requestsOf("toast").first().color, std::optional<QColor>(kFailureRed));
    }

    void downloadStateShowsProgressOnItsCard() {
        m_service.setRoute("/app_recommend.json",
                           FakeResponse::text(200, appFile(Json::array({app("a", false, "https://d/a"),
                                                                        app("b", false, "https://d/b")}))));
        AppRecommendPage* page = push();
        QTRY_COMPARE(page->view(), AppRecommendPage::View::List);
        // Both states are set before the event loop runs again, and the listener may hear of them
        // once: the provider gathers changes and then reports them together.
        QSignalSpy changed(&m_providers.m_downloads, &DownloadProvider::changed);
        m_providers.m_downloads.setState("b", {.progress = 0.4, .downloading = true});
        m_providers.m_downloads.setState("b", {.progress = 0.5, .downloading = true});
        QTRY_COMPARE(changed.count(), 1);
        // The size is tested first so that at(1) stays in range while the cards are being rebuilt.
        QTRY_VERIFY(page->cards().size() == 2 && page->cards().at(1)->findChild<QProgressBar*>());
        QVERIFY(!page->cards().at(0)->findChild<QProgressBar*>());
        // The second state counts: a progress of 0.5 shows as 500, where the first one, 0.4, would
        // have shown as 400.
        QCOMPARE(page->cards().at(1)->findChild<QProgressBar*>()->value(), 500);
        // The provider lives as long as the test object, so the state is cleared here; otherwise a
        // card with the id b in a later test would show a progress bar.
        m_providers.m_downloads.setState("b", {});
    }

    // Dispose has to cancel each running task, survive a cancel that throws, drop its states and
    // stay silent afterwards.
    void downloadProviderDispose() {
        QStringList cancelled;
        DownloadProvider provider([&cancelled](const QString& id) {
            cancelled << id;
            if (id == "t2")
                throw std::runtime_error("downloader gone");
        });
        QSignalSpy changed(&provider, &DownloadProvider::changed);
        provider.setState("a", {.progress = 0.1, .downloading = true, .taskId = QString("t1")});
        provider.setState("b", {.progress = 0.2, .downloading = true, .taskId = QString("t2")});
        // Has no task id, so there is nothing to cancel for it and it must not turn up in the
        // list.
        provider.setState("c", {.progress = 0, .downloading = false});
        testkit::LogCapture log;
        provider.dispose();
        // The order in which tasks are cancelled is left open, so the list is sorted before it is
        // compared.
        cancelled.sort();
        QCOMPARE(cancelled, (QStringList{"t1", "t2"}));
        // The exception from t2 ends as one log entry; it neither leaves dispose() nor keeps t1
        // from being cancelled.
        QCOMPARE(log.entries().filter("Provider销毁时取消任务失败").size(), 1);
        QVERIFY(provider.states().isEmpty());
        // No event loop has run since the states were set, so their notification is still pending
        // at dispose. The wait gives it time to show up if it survived.
        QTest::qWait(400);
        // The pending notification died with the provider's dispose.
        QCOMPARE(changed.count(), 0);
        // A state set after dispose is ignored, so a late report from a download cannot bring the
        // provider back to life.
        provider.setState("d", {});
        QVERIFY(provider.states().isEmpty());
    }

    // The shared rows supply the dark and locale columns that the test fetches.
    void screenshots_data() { addLookRows(); }
    void screenshots() {
        QFETCH(bool, dark);
        QFETCH(QString, locale);
        // Replaces the plain window from init() with one in the row's theme and language;
        // cleanup() takes it down in the same way.
        m_window = lookWindow(dark, locale);
        QVERIFY(m_window->show());
        Json a = app("vpn", true, "https://dl.example/vpn.exe",
                     Json{{"en", "Tarnix Mobile"}, {"ar", "ترنكس للجوال"}});
        a["icon"] = m_service.httpsUrl("/icon-blue.png").toString().toStdString();
        Json b = app("notes", false, "https://dl.example/notes.exe",
                     Json{{"en", "Quick Notes"}, {"ar", "ملاحظات سريعة"}});
        b["icon"] = m_service.httpsUrl("/icon-green.png").toString().toStdString();
        // Without an icon key and with a long name, this card shows the fallback picture and how
        // the name fits into the row.
        Json c =
            app("none", false, "https://dl.example/c.exe", "Browser Without An Icon And A Very Long Name");
        // The featured app is second in the file, so the badge on the first card below also proves
        // the sorting.
        m_service.setRoute("/app_recommend.json", FakeResponse::text(200, appFile(Json::array({b, a, c}))));
        AppRecommendPage* page = push();
        QTRY_COMPARE(page->view(), AppRecommendPage::View::List);
        // Icons load separately from the list. Waiting until each has left Loading keeps
        // half-loaded cards out of the picture.
        for (AppIconImage* icon : page->findChildren<AppIconImage*>())
            QTRY_VERIFY(icon->state() != AppIconImage::State::Loading);
        QVERIFY(page->cards().first()->findChild<QLabel*>("featuredBadge"));
        QVERIFY(saveShot(m_window->window, QString("app_recommend-list-%1").arg(QTest::currentDataTag())));
        // The empty view is taken for the light English row alone, with the page reloaded from an
        // empty list.
        if (!dark && locale == "en_US") {
            m_service.setRoute("/app_recommend.json", FakeResponse::text(200, R"({"apps":[]})"));
            QTest::mouseClick(page->refreshAction(), Qt::LeftButton);
            QTRY_COMPARE(page->view(), AppRecommendPage::View::Empty);
            QVERIFY(saveShot(m_window->window, "app_recommend-empty"));
        }
    }

private:
    // Opens the page on the fake service. The window's stack takes the page over and deletes it on
    // pop or with the window, so the returned pointer must not be used after that.
    AppRecommendPage* push() {
        auto* page = new AppRecommendPage(
            m_providers, AppRecommendSettings{.http = &m_http,
                                              .icons = m_icons.get(),
                                              .baseUrl = m_service.httpsUrl("/").toString()});
        m_window->stack->push(page);
        return page;
    }
    // Reads the ids from the cards and not from the state, so the order compared is the one on
    // screen.
    static QStringList ids(AppRecommendPage* page) {
        QStringList out;
        for (QWidget* card : page->cards())
            out << card->property("appId").toString();
        return out;
    }

    // The window is declared last and so destroyed first: its page uses the providers and the icon
    // cache, and the cache in turn uses this directory.
    QTemporaryDir m_docs;
    std::unique_ptr<IconCacheManager> m_icons;
    OnlyDownloads m_providers;
    std::unique_ptr<testkit::PageWindow> m_window;
};

// Starts the tests with an application object. The included moc file is needed because the test
// class with Q_OBJECT is defined in a source file and not in a header.
QTEST_MAIN(TestAppRecommendPage)
#include "tst_app_recommend_page.moc"
