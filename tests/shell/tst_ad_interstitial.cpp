// The interstitial flow in a real window: the image ad's dialog after 3 s, the ten-minute
// cool-down after a close (also across a restart), three closes per ad and day, the busy flag and
// the show attempt's handle that keeps a second dialog from opening over the first. Times run on a
// manual clock; the timers wait a thousandth of it.
#include "ad_test_rig.h"

#include "core/app_localizations.h"
#include "services/image_ad_dialog.h"
#include "shell/notice_banner.h"
#include "support/await.h"
#include "support/ui_fakes/ui_fakes.h"
#include "ui/overlay_host.h"

#include <QAbstractButton>
#include <QApplication>
#include <QLabel>
#include <QTest>
#include <QVBoxLayout>
#include <memory>

using namespace tarnix;
using namespace tarnix::adtest;
using testkit::await;
using testkit::FakeResponse;
using namespace std::chrono_literals;

// The data rows keep a FakeResponse in a QVariant and QFETCH reads it back by type, so the type is
// declared here, at global scope and ahead of the first use.
Q_DECLARE_METATYPE(testkit::FakeResponse)

namespace {
// Local time, and early enough that the clock steps below stay inside one day: the longest, three
// hours in handleKeepsOneDialog, ends at 13:00. Past midnight the closes would count for another
// day.
const QDateTime kTen(QDate(2026, 3, 9), QTime(10, 0));
}

// QTest runs init before each test function and cleanup after it, while the server started in
// initTestCase serves them all. A test builds its AdService with service(), awaits init so that
// the configuration is loaded, then schedules on the window's page. From there two times run side
// by side: the manual clock, moved by hand, decides cool-down and day, while real timers,
// shortened by timerScale, fire only as the event loop turns.
class TestAdInterstitial : public QObject, protected AdServiceRig {
    Q_OBJECT
public:
    TestAdInterstitial()
        : AdServiceRig(kTen) {}

private Q_SLOTS:
    void initTestCase() { startServer(); }

    // resetAdState comes first: it clears the routes set after it and makes the store and picture
    // cache whose raw pointers settings() hands to every service.
    void init() {
        resetAdState();
        m_service.setRoute("/ad.png", FakeResponse::text(200, pngPicture()));
        m_service.setRoute(
            "/ad-en.json",
            FakeResponse::text(200, configFile(Json::array({imageAd("img", pngUrl().toStdString(),
                                                                    "https://promo.example/x")}))));
        m_window = std::make_unique<fakes::OverlayWindow>();
        QVERIFY(m_window->show());
    }

    void cleanup() {
        // A test's own service is a local and already destroyed here, so the window goes after it.
        // Theme and language belong to the whole process and would carry over from the screenshots
        // into the next test.
        m_window.reset();
        applyTheme(*qApp, buildLightTheme());
        AppLocalizations::setCurrent(AppLocalizations::load(LocaleId("en", "US")));
    }

    void closesCountAndCoolDown() {
        auto ads = service();
        await(ads->init(LocaleId("en", "US")), 20s);
        QCOMPARE(ads->eligibleInterstitialAds().size(), 1);
        for (int round = 1; round <= 3; ++round) {
            ads->scheduleInterstitial(m_window->page);
            // Round 1 has no earlier close and waits 3 s. Rounds 2 and 3 start on a new service
            // with the clock still at the last close, so the full 600000 ms remain.
            QCOMPARE(ads->interstitialDelayMs(), std::optional<qint64>(round == 1 ? 3000 : 600000));
            if (round > 1) {
                // The cool-down runs on: past it, the next attempt waits the usual 3 s.
                m_clock.advanceMs(600 * 1000);
            }
            ImageAdDialog* dialog = waitForDialog();
            QVERIFY(dialog);
            QCOMPARE(ads->interstitialDelayMs(), std::optional<qint64>(3000));
            QVERIFY(ads->hasOpenHandle());
            QTest::mouseClick(dialog->closeButton(), Qt::LeftButton);
            QTRY_VERIFY(!m_window->host->topLayer().isOpen());
            QCOMPARE(ads->showsToday("img"), round);
            QVERIFY(!ads->hasOpenHandle());
            // The clock stands still between opening and closing, so the stored close time can be
            // compared exactly: 10:00, 10:10, then 10:20.
            QCOMPARE(m_store->getString("last_ad_close_time"),
                     std::optional<QString>(m_clock.now().toString(Qt::ISODateWithMs)));
            if (round < 3) {
                // The history reaches the store before the restart (a pending save is dropped).
                QTRY_COMPARE(m_store->getString("ad_show_history_2026-3-9").value_or("").count("2026-03-09T"),
                             round);
                // The close arms the next attempt behind the cool-down.
                QVERIFY(ads->isBusy());
                QCOMPARE(ads->interstitialDelayMs(), std::optional<qint64>(600000));
                // The assignment builds the new service before it destroys the old one, so the old
                // one is disposed of while it is still alone on the store.
                ads->dispose();
                ads = service();
                await(ads->init(LocaleId("en", "US")), 20s);
                QCOMPARE(ads->showsToday("img"), round);
            }
        }
        // The third close today: the ad is no candidate any more, nothing is armed.
        QVERIFY(ads->eligibleInterstitialAds().isEmpty());
        QVERIFY(!ads->isBusy());
        QTRY_VERIFY(m_store->contains("ad_show_history_2026-3-9"));
        // The value itself doesn't matter, only that scheduling leaves it alone. An hour on, at
        // 11:20, the cool-down is over and the day is the same, so the three closes are what holds
        // the ad back. The 100 ms wait is ample for a 3 s delay, which lasts 3 ms here.
        const auto delay = ads->interstitialDelayMs();
        m_clock.advanceMs(3600 * 1000);
        ads->scheduleInterstitial(m_window->page);
        QCOMPARE(ads->interstitialDelayMs(), delay);
        QTest::qWait(100);
        QVERIFY(!m_window->host->topLayer().isOpen());
    }

    // Closed at 10:00 and restarted at 10:04, which leaves 6 of the 10 minutes: 360000 ms, or 360
    // ms of real waiting. The clock moves to 10:10 within that wait, so the timer finds the
    // cool-down just over.
    void restartInsideTheCoolDown() {
        m_store->setString("last_ad_close_time", "2026-03-09T10:00:00.000");
        m_clock.set(kTen.addSecs(4 * 60));
        auto ads = service();
        await(ads->init(LocaleId("en", "US")), 20s);
        ads->scheduleInterstitial(m_window->page);
        QCOMPARE(ads->interstitialDelayMs(), std::optional<qint64>(6 * 60 * 1000));
        QVERIFY(ads->isBusy());
        // Busy during the wait: another request changes nothing.
        ads->scheduleInterstitial(m_window->page);
        QCOMPARE(ads->interstitialDelayMs(), std::optional<qint64>(6 * 60 * 1000));
        m_clock.set(kTen.addSecs(10 * 60));
        ImageAdDialog* dialog = waitForDialog();
        QVERIFY(dialog);
        // 10:10, then the usual 3 s.
        QCOMPARE(ads->interstitialDelayMs(), std::optional<qint64>(3000));
    }

    // A second dialog never opens over the first, however long the first stays on screen.
    void handleKeepsOneDialog() {
        // The handle's 400000 ms last 400 ms here, and a count of 1000 keeps the countdown from
        // closing the dialog meanwhile.
        auto ads = service({.countdownSeconds = 1000}, 400'000);
        await(ads->init(LocaleId("en", "US")), 20s);
        ads->scheduleInterstitial(m_window->page);
        QVERIFY(waitForDialog());
        QTest::qWait(600); // well past the handle's lifetime
        QVERIFY(ads->hasOpenHandle());
        // Each turn moves the clock an hour, past any cool-down, and 60 ms is enough for a 3 ms
        // timer to fire. The show count stays 0 because a show counts when it ends, not when it
        // opens.
        for (int i = 0; i < 3; ++i) {
            m_clock.advanceMs(3600 * 1000);
            ads->scheduleInterstitial(m_window->page);
            QTest::qWait(60);
        }
        QCOMPARE(m_window->host->layers().size(), 1);
        QCOMPARE(ads->showsToday("img"), 0);
    }

    // handleMs is given before scaling: 3000000 lasts 3 s, 300000 only 300 ms, so the last row's
    // picture arrives 600 ms after its handle has run out.
    void attemptsThatShowNothing_data() {
        QTest::addColumn<FakeResponse>("picture");
        QTest::addColumn<qint64>("handleMs");
        QTest::newRow("picture missing") << FakeResponse::text(404) << qint64(3'000'000);
        QTest::newRow("not a picture") << FakeResponse::text(200, "<html>") << qint64(3'000'000);
        QTest::newRow("slower than the handle")
            << FakeResponse::delayed(900, FakeResponse::text(200, pngPicture())) << qint64(300'000);
    }
    void attemptsThatShowNothing() {
        QFETCH(FakeResponse, picture);
        QFETCH(qint64, handleMs);
        m_service.setRoute("/ad.png", picture);
        auto ads = service({.fadeIn = 10ms, .tick = 1000ms}, handleMs);
        await(ads->init(LocaleId("en", "US")), 20s);
        ads->scheduleInterstitial(m_window->page);
        QTRY_VERIFY(m_service.requestCount("/ad.png") >= 1);
        QTRY_VERIFY_WITH_TIMEOUT(!ads->hasOpenHandle() && !ads->isBusy(), 5000);
        // Long enough for the picture delayed by 900 ms to arrive, which must not open a dialog
        // any more.
        QTest::qWait(1200);
        QVERIFY(!m_window->host->topLayer().isOpen());
        QCOMPARE(ads->showsToday("img"), 0);
        QVERIFY(!m_store->contains("last_ad_close_time"));
        // Nothing counted, nothing held: the next request may try again.
        m_service.setRoute("/ad.png", FakeResponse::text(200, pngPicture()));
        ads->scheduleInterstitial(m_window->page);
        QVERIFY(waitForDialog());
    }

    // Nobody clicks: the countdown, at 20 ms a tick, closes the dialog, and that counts as a show
    // just as the button does.
    void countdownEndsTheShow() {
        auto ads = service({.fadeIn = 10ms, .tick = 20ms});
        await(ads->init(LocaleId("en", "US")), 20s);
        ads->scheduleInterstitial(m_window->page);
        QVERIFY(waitForDialog());
        QTRY_COMPARE(ads->showsToday("img"), 1);
        QVERIFY(!m_window->host->topLayer().isOpen());
        appendRequestLog(m_service, "interstitial: the configuration, then the picture once");
    }

    void pageGoneBeforeTheTimer() {
        auto ads = service();
        await(ads->init(LocaleId("en", "US")), 20s);
        ads->scheduleInterstitial(m_window->page);
        // No event loop runs between scheduling and this reset, so the page is gone before the 3
        // ms timer can fire.
        m_window.reset();
        QTest::qWait(100);
        QVERIFY(!ads->isBusy());
        QVERIFY(!ads->hasOpenHandle());
        QCOMPARE(m_service.requestCount("/ad.png"), 0);
    }

    void screenshots_data() { addLookRows(); }
    void screenshots() {
        QFETCH(bool, dark);
        QFETCH(QString, locale);
        const Theme& theme = dark ? buildDarkTheme() : buildLightTheme();
        // Language and theme are set before the window is built, so that its widgets start out in
        // them. This window replaces the one init made.
        AppLocalizations::setCurrent(AppLocalizations::load(LocaleId::fromString(locale)));
        applyTheme(*qApp, theme);
        m_window = std::make_unique<fakes::OverlayWindow>(theme);
        if (locale == "ar_SA")
            m_window->window.setLayoutDirection(Qt::RightToLeft);
        m_window->window.setAutoFillBackground(true);
        QPalette palette = m_window->window.palette();
        palette.setColor(QPalette::Window, theme.pageBackground);
        m_window->window.setPalette(palette);
        // A page below, which stays undimmed.
        auto* column = new QVBoxLayout(m_window->page);
        column->setContentsMargins(12, 24, 12, 12);
        auto* banner = new NoticeBanner(m_window->page);
        AdItem notice;
        notice.id = "n";
        notice.type = "text";
        notice.content.text = "Servers in Tokyo and Frankfurt were added today.";
        notice.content.content = "Details";
        banner->setItems({notice});
        column->addWidget(banner);
        auto* label = new QLabel("Home page content below the dialog", m_window->page);
        column->addWidget(label);
        column->addStretch();
        QVERIFY(m_window->show());

        // Empty braces select the dialog's own default timings instead of the fast ones in
        // service().
        auto ads = service({});
        // The Arabic row gets its ad from /ad-en.json too, the only configuration route set.
        await(ads->init(LocaleId::fromString(locale)), 20s);
        ads->scheduleInterstitial(m_window->page);
        ImageAdDialog* dialog = waitForDialog();
        QVERIFY(dialog);
        QTRY_VERIFY_WITH_TIMEOUT(dialog->isCountingDown(), 3000);
        QTRY_VERIFY_WITH_TIMEOUT(dialog->remainingSeconds() <= 9, 3000);
        const QRect box = dialog->boxRect();
        // One pixel is allowed for rounding.
        QVERIFY(box.width() <= 0.9 * m_window->window.width() + 1);
        QVERIFY(box.height() <= 0.7 * m_window->window.height() + 1);
        QVERIFY(dialog->learnMoreBar() && dialog->learnMoreBar()->isVisible());
        // Label and number are read without an event loop turn in between, so no tick can part
        // them.
        QVERIFY(dialog->countdownLabel()->text().contains(QString::number(dialog->remainingSeconds())));
        // Without an artifact folder saveShot returns true, so the test also passes where no
        // pictures are kept.
        QVERIFY(saveShot(m_window->window, QString("image_ad_dialog-%1").arg(QTest::currentDataTag())));
    }

private:
    QString pngUrl() const { return m_service.httpsUrl("/ad.png").toString(); }

    // The handle's 15 s would be 15 ms at this scale, less than a picture takes over TLS: unless a
    // test says otherwise it lasts 3 s.
    std::unique_ptr<AdService> service(ImageAdDialogTimings dialog = {.fadeIn = 10ms, .tick = 1000ms},
                                       qint64 handleLifetimeMs = 3'000'000) {
        // The scale turns 3 s into 3 ms and the ten minutes into 600 ms, while interstitialDelayMs
        // still reports the unscaled values.
        AdService::Timings timings{.fetchTimeout = 3s,
                                   .fetchRetryDelayMs = 50,
                                   .handleLifetimeMs = handleLifetimeMs,
                                   .timerScale = 0.001,
                                   .dialog = dialog};
        return std::make_unique<AdService>(settings(), timings);
    }

    // Polls for up to 5 s (200 times 25 ms), and qWait runs the event loop that timers and network
    // need. Returns null on timeout or if the layer holds something else, so callers check before
    // using it.
    ImageAdDialog* waitForDialog() {
        for (int i = 0; i < 200; ++i) {
            DialogHandle layer = m_window->host->layerNamed("imageAdDialog");
            if (layer.isOpen())
                return qobject_cast<ImageAdDialog*>(layer.content());
            QTest::qWait(25);
        }
        return nullptr;
    }

    std::unique_ptr<fakes::OverlayWindow> m_window;
};

// The windows and applyTheme need a QApplication, which this macro creates when Qt Widgets is in
// use.
QTEST_MAIN(TestAdInterstitial)
#include "tst_ad_interstitial.moc"
