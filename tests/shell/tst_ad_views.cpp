// The ad views of the pages: the home page's rotating banner, the servers list's card, what their
// taps open, the picture cache of image ads against the fake service over HTTPS, and the link
// opener's refusals.
#include "ad_test_rig.h"

#include "core/app_localizations.h"
#include "pages/page_window.h"
#include "services/ad_image_cache.h"
#include "services/ad_url_launcher.h"
#include "shell/ad_list_card.h"
#include "shell/notice_banner.h"
#include "support/await.h"
#include "support/log_capture.h"
#include "support/ui_fakes/ui_fakes.h"
#include "ui/avatar_painter.h"
#include "ui/icon_view.h"
#include "ui/notice_detail_page.h"

#include <QLabel>
#include <QSignalSpy>
#include <QTest>
#include <QVBoxLayout>
#include <memory>

using namespace tarnix;
using namespace tarnix::adtest;
using testkit::await;
using testkit::FakeResponse;
using namespace std::chrono_literals;
using OptText = std::optional<QString>;

// Both types are columns in the data tables below, and QFETCH takes them out of a QVariant. The
// macro has to stand at global scope, ahead of the first use.
Q_DECLARE_METATYPE(tarnix::AdItem)
Q_DECLARE_METATYPE(testkit::FakeResponse)

namespace {

// Arguments left out give a field without a value, which is not the same as "": several rows below
// depend on the difference. Priority and end date stay unset, as the views are handed their items
// directly.
AdItem notice(const QString& id, OptText text, OptText url = {}, OptText body = {}, QString type = "text") {
    AdItem item;
    item.id = id;
    item.type = std::move(type);
    item.pages = {"home"};
    item.content.text = std::move(text);
    item.content.url = std::move(url);
    item.content.content = std::move(body);
    return item;
}

} // namespace

// The tests share one fake server but get a new window each. Widgets are made as children of
// m_page, so they go away with the window and no test deletes them.
class TestAdViews : public QObject, protected FakeAdServer {
    Q_OBJECT
private Q_SLOTS:
    void initTestCase() { startServer(); }
    void init() {
        resetServer();
        m_window = std::make_unique<testkit::PageWindow>();
        m_page = m_window->stack->top();
        // addBanner() and labelsAndTaps() add to this layout through m_page->layout(), so it has
        // to exist before they run.
        new QVBoxLayout(m_page);
        QVERIFY(m_window->show());
    }
    // The window goes first, then the language returns to English, because the rows of
    // screenshots() use other locales and the labels are read from the current one.
    void cleanup() {
        m_window.reset();
        AppLocalizations::setCurrent(AppLocalizations::load(LocaleId("en", "US")));
    }

    void bannerShowsOnlyTextAdsWithContent() {
        NoticeBanner* banner = addBanner();
        // Of six items two remain: the one with a text and the one with just a link. The image and
        // SDK types are dropped whatever their text, as are an empty text and a missing one.
        banner->setItems({notice("a", "one"), notice("img", "pic", {}, {}, "image"),
                          notice("sdk", "sdk", {}, {}, "admob_banner"), notice("empty", ""),
                          notice("none", {}), notice("link", {}, OptText("https://x.example"))});
        QCOMPARE(banner->items().size(), 2);
        QCOMPARE(banner->items().at(0).id, QString("a"));
        QCOMPARE(banner->items().at(1).id, QString("link"));
        banner->setItems({});
        QVERIFY(!banner->isVisible());
        QVERIFY(banner->items().isEmpty());
    }

    void oneItemStays() {
        NoticeBanner* banner = addBanner();
        QSignalSpy changes(banner, &NoticeBanner::currentChanged);
        banner->setItems({notice("a", "only one")});
        QVERIFY(banner->isVisible());
        QVERIFY(!banner->isRotating());
        // More than three rotations of 60 ms, so a timer started by mistake would have changed the
        // index by now.
        QTest::qWait(200);
        QCOMPARE(banner->currentIndex(), 0);
        // The single change is the first display of the item, which is signalled as well.
        QCOMPARE(changes.count(), 1);
        QTRY_COMPARE(banner->fadeValue(), 1.0);
    }

    void threeRotateAndANewListRestarts() {
        NoticeBanner* banner = addBanner();
        // The fade lasts 30 ms, less than one look of QTRY: its value is recorded at each change.
        QList<int> seen;
        QList<double> fadeAtChange;
        // Connected before setItems(), because showing the first item already emits the signal and
        // has to be the first entry of seen.
        connect(banner, &NoticeBanner::currentChanged, this, [&](int i) {
            seen << i;
            fadeAtChange << banner->fadeValue();
        });
        const QList<AdItem> three{notice("a", "first notice"),
                                  notice("b", "second, longer notice that wraps onto "
                                              "more than one line of the banner"),
                                  notice("c", "third")};
        banner->setItems(three);
        QVERIFY(banner->isRotating());
        // The first entry comes at once and the other three after 60 ms each, so about 180 ms; the
        // timeout is generous for slow machines.
        QTRY_VERIFY_WITH_TIMEOUT(seen.size() >= 4, 3000);
        QCOMPARE(seen.mid(0, 4), (QList<int>{0, 1, 2, 0}));
        // Each item fades in afresh.
        QVERIFY(fadeAtChange.at(3) < 1.0);
        // At the moment of each change the new item is still fully transparent, including the
        // first one.
        QCOMPARE(fadeAtChange.mid(0, 4), (QList<double>{0.0, 0.0, 0.0, 0.0}));
        // The tallest item sets the height, whichever is shown.
        int tallest = 0;
        for (AdTile* tile : banner->tiles())
            tallest = std::max(tallest, tile->heightForWidth(banner->width()));
        QVERIFY(banner->height() >= tallest);

        // The same list again leaves the rotation where it is.
        QTRY_VERIFY(banner->currentIndex() != 0);
        // The wait above made sure the index is not 0; otherwise a restart could not be told from
        // staying in place.
        const int index = banner->currentIndex();
        const int before = int(seen.size());
        // Passing the same QList shares its buffer, and that is what the banner recognises. A page
        // may therefore hand over the service's list on each refresh without disturbing the
        // rotation.
        banner->setItems(three);
        QCOMPARE(banner->currentIndex(), index);
        QCOMPARE(int(seen.size()), before);
        // A new list (the service's next load) starts at its first item.
        const QList<AdItem> copy(three.cbegin(), three.cend());
        // Holds equal ads in a buffer of its own and still restarts the banner, so contents are
        // not what is compared. AdService makes a new buffer with each load, even for the same
        // ads.
        banner->setItems(copy);
        QCOMPARE(banner->currentIndex(), 0);
        QCOMPARE(seen.last(), 0);
    }

    // The banner says "notice" when there is a body or no link, the card just when there is a
    // body. That is why a plain text is a notice in the banner and an ad on the card. A tap needs
    // a body or a link that is not empty.
    void labelsAndTaps_data() {
        QTest::addColumn<AdItem>("item");
        QTest::addColumn<bool>("bannerNotice");
        QTest::addColumn<bool>("cardNotice");
        QTest::addColumn<bool>("tappable");
        QTest::newRow("text only") << notice("t", "Hello") << true << false << false;
        QTest::newRow("text and link")
            << notice("l", "Hello", OptText("https://x.example")) << false << false << true;
        // An empty link counts as none: same results as the row with text alone.
        QTest::newRow("text and empty link") << notice("e", "Hello", OptText("")) << true << false << false;
        QTest::newRow("body") << notice("b", "Hello", {}, OptText("**bold**")) << true << true << true;
        // The body takes precedence: the item is labelled a notice, and a tap opens the page, not
        // the link.
        QTest::newRow("body and link")
            << notice("bl", "Hello", OptText("https://x.example"), OptText("body")) << true << true << true;
        QTest::newRow("link only") << notice("lo", {}, OptText("https://x.example")) << false << false
                                   << true;
    }
    void labelsAndTaps() {
        QFETCH(AdItem, item);
        QFETCH(bool, bannerNotice);
        QFETCH(bool, cardNotice);
        QFETCH(bool, tappable);
        const QString noticeLabel = AppLocalizations::current().noticeLabel();
        const QString adLabel = AppLocalizations::current().adLabel();
        auto* tile = new AdTile(item, AdTile::Style::Banner, m_page);
        auto* card = new AdListCard(item, m_page);
        m_page->layout()->addWidget(tile);
        m_page->layout()->addWidget(card);
        QCOMPARE(tile->labelText(), bannerNotice ? noticeLabel : adLabel);
        QCOMPARE(card->labelText(), cardNotice ? noticeLabel : adLabel);
        QCOMPARE(tile->badge()->spec().letters, tile->labelText());
        QCOMPARE(tile->badge()->avatarSize(), 56);
        QCOMPARE(tile->isTappable(), tappable);
        // Without a tap target there is no arrow at all, not a hidden one, so the sizes below may
        // be read for tappable items alone.
        QCOMPARE(tile->arrow() != nullptr, tappable);
        QCOMPARE(card->arrow() != nullptr, tappable);
        if (tappable) {
            QCOMPARE(tile->arrow()->iconSize(), 16);
            QCOMPARE(card->arrow()->iconSize(), 18);
        }
        QCOMPARE(card->cursor().shape(), tappable ? Qt::PointingHandCursor : Qt::ArrowCursor);
        QVERIFY(tile->height() >= AdTile::kMinHeight);

        // Has to be in place before the clicks, so that links are recorded here and no real
        // browser opens.
        fakes::RecordingDesktop desktop;
        desktop.opens = true;
        // The card is an AdTile too; the cast gives both entries of the list the same type.
        for (AdTile* t : {static_cast<AdTile*>(card), tile}) {
            QTest::mouseClick(t, Qt::LeftButton);
            const bool page = !item.content.content.value_or("").isEmpty();
            if (page) {
                QTRY_COMPARE(m_window->stack->depth(), 2);
                auto* shown = qobject_cast<ui::NoticeDetailPage*>(m_window->stack->top());
                QVERIFY(shown);
                QCOMPARE(shown->notice().id, item.id);
                // Goes back to depth 1 before the next view is clicked; otherwise its page would
                // arrive at depth 3 and the wait for 2 would not fit.
                m_window->stack->pop();
                QTRY_COMPARE(m_window->stack->depth(), 1);
            } else {
                QCOMPARE(m_window->stack->depth(), 1);
            }
        }
        // Two views with one click each: two openings for an item with just a link, none when the
        // body opened a page or nothing is tappable.
        const bool link = tappable && item.content.content.value_or("").isEmpty();
        QCOMPARE(desktop.opened.size(), link ? 2 : 0);
    }

    void elideLines_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<int>("lines");
        QTest::addColumn<bool>("cut");
        QTest::newRow("short") << "Short line" << 1 << false;
        QTest::newRow("two lines") << "Maintenance tonight from 02:00 to 03:00 on every server" << 2 << false;
        // The sentence is 31 characters long, so this is 248 characters, far more than three lines
        // of 260 pixels can hold.
        QTest::newRow("more than three")
            << QString("A long notice that keeps going ").repeated(8) << 3 << true;
    }
    void elideLines() {
        QFETCH(QString, text);
        QFETCH(int, lines);
        QFETCH(bool, cut);
        QFont font = m_page->font();
        // A size in pixels keeps the line breaks independent of the screen's resolution setting.
        font.setPixelSize(16);
        const int width = 260;
        // The lines come back as one string joined by line breaks, with at most three of them as
        // asked for here.
        const QString shown = tarnix::elideLines(text, font, width, 3);
        const QStringList parts = shown.split('\n');
        QCOMPARE(parts.size(), lines);
        const QFontMetrics metrics(font);
        for (const QString& part : parts)
            QVERIFY2(metrics.horizontalAdvance(part) <= width, qPrintable(part));
        // The ellipsis marks a cut text and appears in no other case.
        QCOMPARE(shown.endsWith(QChar(0x2026)), cut);
        // A text that fits must lose no word. Joining with spaces and simplified() removes the
        // differences in white space that the line breaks leave behind.
        if (!cut)
            QCOMPARE(parts.join(' ').simplified(), text.simplified());
    }

    void linkOpener_data() {
        QTest::addColumn<OptText>("url");
        QTest::addColumn<bool>("handedOn");
        QTest::newRow("none") << OptText() << false;
        QTest::newRow("empty") << OptText("") << false;
        QTest::newRow("https") << OptText("https://promo.example/a") << true;
        QTest::newRow("http") << OptText("http://promo.example/a") << true;
        QTest::newRow("mail") << OptText("mailto:help@tarnix.example") << true;
        QTest::newRow("file") << OptText("file:///etc/passwd") << false;
        QTest::newRow("script") << OptText("javascript:alert(1)") << false;
        QTest::newRow("custom handler") << OptText("ms-settings:network") << false;
        QTest::newRow("no host") << OptText("https:///path") << false;
        QTest::newRow("unparsable") << OptText("http://[::1") << false;
    }
    // A refusal is silent: open() finishes normally, and the list of opened addresses is the sole
    // place where the difference shows.
    void linkOpener() {
        QFETCH(OptText, url);
        QFETCH(bool, handedOn);
        fakes::RecordingDesktop desktop;
        desktop.opens = true;
        await(AdUrlLauncher::open(url));
        QCOMPARE(desktop.opened.size(), handedOn ? 1 : 0);
        // A desktop that cannot open it: still no error for the caller.
        desktop.opens = false;
        await(AdUrlLauncher::open(url));
    }

    void pictureCache() {
        m_service.setRoute("/p.png", FakeResponse::text(200, pngPicture(40, 60)));
        AdImageCache cache(m_http);
        const QString url = m_service.httpsUrl("/p.png").toString();
        QVERIFY(await(cache.preload(url, m_page), 20s));
        QCOMPARE(m_service.requestCount("/p.png"), 1);
        // The second call also succeeds but is answered from memory, so the server's count stays
        // at 1.
        QVERIFY(await(cache.preload(url, m_page), 20s));
        QCOMPARE(m_service.requestCount("/p.png"), 1);
        QCOMPARE(cache.image(url)->size(), QSize(40, 60));

        // 20 addresses at most: the 21st evicts the oldest and its picture.
        for (int i = 1; i < 20; ++i) {
            // Nineteen more addresses, p1 to p19, fill the cache to its limit of 20 together with
            // p.png.
            m_service.setRoute(QString("/p%1.png").arg(i), FakeResponse::text(200, pngPicture(8, 8)));
            QVERIFY(
                await(cache.preload(m_service.httpsUrl(QString("/p%1.png").arg(i)).toString(), m_page), 20s));
        }
        QCOMPARE(cache.urls().size(), 20);
        // The addresses are listed oldest first, which makes p.png the next to go.
        QCOMPARE(cache.urls().first(), url);
        m_service.setRoute("/p20.png", FakeResponse::text(200, pngPicture(8, 8)));
        QVERIFY(await(cache.preload(m_service.httpsUrl("/p20.png").toString(), m_page), 20s));
        QCOMPARE(cache.urls().size(), 20);
        QVERIFY(!cache.urls().contains(url));
        QVERIFY(!cache.image(url));
        // An evicted picture can be had again, at the price of a second request. Being new once
        // more, it pushes out another address in turn.
        QVERIFY(await(cache.preload(url, m_page), 20s));
        QCOMPARE(m_service.requestCount("/p.png"), 2);
        cache.clear();
        QVERIFY(cache.urls().isEmpty());
        appendRequestLog(m_service, "picture cache: one request per address until evicted");
    }

    // Rows with a path are served by the fake server, and their address is built in the test from
    // its URL. Rows without one test the address as it stands, and their answer is not used.
    void pictureCacheRefusals_data() {
        QTest::addColumn<QString>("path"); // empty: the address itself is in "address"
        QTest::addColumn<QString>("address");
        QTest::addColumn<FakeResponse>("answer");
        QTest::newRow("empty address") << ""
                                       << "" << FakeResponse::text(200);
        QTest::newRow("local file") << ""
                                    << "file:///etc/hostname" << FakeResponse::text(200);
        QTest::newRow("not a picture") << "/x.png"
                                       << "" << FakeResponse::text(200, "<html></html>");
        // 11 MiB is more than the cache accepts for one picture.
        QTest::newRow("too big") << "/big.png"
                                 << "" << FakeResponse::oversized(11LL * 1024 * 1024);
        QTest::newRow("missing") << "/gone.png"
                                 << "" << FakeResponse::text(404);
    }
    void pictureCacheRefusals() {
        QFETCH(QString, path);
        QFETCH(QString, address);
        QFETCH(FakeResponse, answer);
        if (!path.isEmpty()) {
            m_service.setRoute(path, answer);
            address = m_service.httpsUrl(path).toString();
        }
        testkit::LogCapture log;
        AdImageCache cache(m_http);
        QVERIFY(!await(cache.preload(address, m_page), 30s));
        QVERIFY(!cache.image(address));
        // The empty address is refused as well, but no log entry is expected for it.
        if (!address.isEmpty()) {
            QCOMPARE(log.entries().filter("图片预加载失败").size(), 1);
            // A failed address is tried again.
            if (!path.isEmpty()) {
                m_service.setRoute(path, FakeResponse::text(200, pngPicture(8, 8)));
                // The route now serves a real picture. That this succeeds shows that a failure is
                // not remembered for the address.
                QVERIFY(await(cache.preload(address, m_page), 30s));
            }
        }
    }

    void pictureCacheNeedsAContextOnScreen() {
        m_service.setRoute("/p.png", FakeResponse::text(200, pngPicture(8, 8)));
        AdImageCache cache(m_http);
        // A widget without a parent that is not shown: it exists but is on no screen.
        QWidget loose;
        QVERIFY(!await(cache.preload(m_service.httpsUrl("/p.png").toString(), &loose), 10s));
        // The context is checked before anything is sent, so the refusal costs no request even
        // though the address is good.
        QCOMPARE(m_service.requestCount("/p.png"), 0);
    }

    void screenshots_data() { addLookRows(); }
    void screenshots() {
        QFETCH(bool, dark);
        QFETCH(QString, locale);
        // Replaces the window that init() made. The old page is destroyed with it, so m_page has
        // to be fetched anew, and the new page needs its own layout.
        m_window = lookWindow(dark, locale);
        m_page = m_window->stack->top();
        auto* column = new QVBoxLayout(m_page);
        column->setContentsMargins(12, 24, 12, 12);
        column->setSpacing(12);
        auto* banner = new NoticeBanner(m_page);
        // A single item does not rotate, so the picture shows the same notice in each run.
        banner->setItems({notice("n",
                                 "Servers in Tokyo and Frankfurt were added today. Tap for the whole list "
                                 "of new locations and what changed in this version.",
                                 {}, OptText("body"))});
        column->addWidget(banner);
        // The three cards cover the three looks: a link with the ad label, a body with the notice
        // label, and a plain text without an arrow.
        column->addWidget(
            new AdListCard(notice("a", "Fast VPN for your phone", OptText("https://promo.example")), m_page));
        column->addWidget(
            new AdListCard(notice("b", "Maintenance tonight from 02:00 to 03:00", {}, OptText("x")), m_page));
        column->addWidget(new AdListCard(notice("c", "A plain line without a link"), m_page));
        column->addStretch();
        QVERIFY(m_window->show());
        // Taken earlier, the picture would show the banner half faded in.
        QTRY_COMPARE(banner->fadeValue(), 1.0);
        QVERIFY(saveShot(m_window->window, QString("ad_views-%1").arg(QTest::currentDataTag())));
    }

private:
    // Short times keep the tests quick. The fade is shorter than the rotation, so an item is fully
    // visible before the next one replaces it.
    NoticeBanner* addBanner() {
        auto* banner = new NoticeBanner(NoticeBanner::Timings{.rotation = 60ms, .fade = 30ms}, m_page);
        m_page->layout()->addWidget(banner);
        return banner;
    }

    std::unique_ptr<testkit::PageWindow> m_window;
    // Belongs to the stack in m_window and is valid no longer than that window; set it again
    // whenever m_window is replaced.
    Page* m_page = nullptr;
};

// Widgets need a QApplication, which this macro creates.
QTEST_MAIN(TestAdViews)
#include "tst_ad_views.moc"
