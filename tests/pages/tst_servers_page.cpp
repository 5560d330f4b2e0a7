// The servers tab in a real window over the real server list: nodes of all four kinds with ads
// between them, the rows' edit offers, the filter sheet and its keys in preferences.json (reloaded by
// a new page), the sort toasts, the empty views, scrolling to the top and the add button, rows kept
// across rebuilds, and pictures in the light, dark and right-to-left looks.
#include "pages/servers_page_fixture.h"

#include "core/app_localizations.h"
#include "support/artifacts.h"
#include "support/ui_fakes/ui_fakes.h"
#include "ui/empty_state_view.h"
#include "ui/icon_view.h"
#include "ui/overlay_host.h"

#include <QAbstractButton>
#include <QApplication>
#include <QFile>
#include <QLabel>
#include <QMouseEvent>
#include <QScrollArea>
#include <QScrollBar>
#include <QSet>
#include <QTest>
#include <QVariantAnimation>

using namespace tarnix;
using namespace Qt::Literals::StringLiterals;
using namespace tarnix::testkit;
using Json = nlohmann::ordered_json;

namespace {

// Which ads fill the three places is the ad service's shuffle; where they stand is fixed.
const QStringList kFourKindsWithAds = {u"custom_2"_s, u"custom_1"_s, u"ad"_s,    u"sub_p2"_s,
                                       u"sub_p1"_s,   u"ad"_s,       u"cf_2"_s,  u"cf_1"_s,
                                       u"ad"_s,       u"sub_u2"_s,   u"sub_u1"_s};

// The shown items with every ad as "ad"; the ads must be distinct ones of the five.
QStringList withAdsUnnamed(const QStringList& shown) {
    QStringList out;
    QSet<QString> ads;
    for (const QString& item : shown) {
        if (!item.startsWith(u"ad:"_s)) {
            out << item;
            continue;
        }
        out << u"ad"_s;
        // An unknown or repeated ad overwrites the "ad" just appended, so the caller's list
        // comparison fails and prints the culprit: "ad:ad2" shown twice comes out as "ad" and then
        // "unexpected ad:ad2".
        if (!QStringList{u"ad:ad1"_s, u"ad:ad2"_s, u"ad:ad3"_s, u"ad:ad4"_s, u"ad:ad5"_s}.contains(item) ||
            ads.contains(item))
            out.back() = u"unexpected "_s + item;
        ads.insert(item);
    }
    return out;
}

// Replaces the application-wide texts, so the change outlives the test unless cleanup() sets
// English back. The layout direction is not touched here: a right-to-left test has to set that as
// well.
void setLanguage(const char* language, const char* country) {
    AppLocalizations::setCurrent(
        AppLocalizations::load(LocaleId(QString::fromLatin1(language), QString::fromLatin1(country))));
}

// Finds a descendant at any depth by object name and type, and gives null for a null parent or
// when nothing matches. Renaming an object in the page therefore breaks these tests at run time,
// not when compiling.
template <typename W> W* named(QWidget* in, const char* name) {
    return in ? in->findChild<W*>(QString::fromLatin1(name)) : nullptr;
}

// Custom nodes "custom_00"… named "N00"…, all at 100 ms: a list long enough to scroll.
Json numberedCustoms(int count) {
    // The number is padded to two digits, so 5 gives "custom_05" and "N05", and up to 99 the order
    // as text is the same as the order as numbers.
    Json customs = Json::array();
    for (int i = 0; i < count; ++i)
        customs.push_back(ServersFixture::custom(QStringLiteral("custom_%1").arg(i, 2, 10, QLatin1Char('0')),
                                                 QStringLiteral("N%1").arg(i, 2, 10, QLatin1Char('0')), 100));
    return customs;
}

void copyPreferences(const ServersFixture& f, const QString& name) {
    const QString folder = tarnix::testkit::artifactDir();
    if (folder.isEmpty())
        return;
    QDir().mkpath(folder);
    // QFile::copy refuses to overwrite, so a copy left by an earlier run has to go first or it
    // would stay in place.
    QFile::remove(folder + QLatin1Char('/') + name);
    QFile::copy(f.prefs->filePath(), folder + QLatin1Char('/') + name);
}

} // namespace

// Each test function, and each data row of it, runs between its own init() and cleanup() with a
// new fixture. Tests seed nodes through the fixture and then open the page on them, except where
// nodes arriving on an open page are the point. What they share beyond the fixture is
// application-wide: the language and the layout direction.
class TestServersPage : public QObject {
    Q_OBJECT

    std::unique_ptr<ServersFixture> f;

private Q_SLOTS:
    void init() {
        setLanguage("en", "US");
        f = std::make_unique<ServersFixture>();
    }
    void cleanup() {
        // The fixture goes first, so that no page is still alive when the direction and the
        // language change back.
        f.reset();
        qApp->setLayoutDirection(Qt::LeftToRight);
        setLanguage("en", "US");
    }

    // The value picks the theme or the language and also ends up in the picture's file name. The
    // row called "ar_SA" carries "rtl", which is what the tests compare with.
    // clearFilterIsATextButton runs over the same rows.
    void fourKindsWithAds_data() {
        QTest::addColumn<QString>("look");
        QTest::newRow("light") << u"light"_s;
        QTest::newRow("dark") << u"dark"_s;
        QTest::newRow("ar_SA") << u"rtl"_s;
    }
    void fourKindsWithAds() {
        QFETCH(QString, look);
        if (look == QLatin1String("rtl")) {
            // Language and direction are both set before the page is opened, so it is built with
            // them from the start.
            setLanguage("ar", "SA");
            qApp->setLayoutDirection(Qt::RightToLeft);
        }
        f->seedFourKinds();
        f->providers->ads().applyAds(ServersFixture::ads(5));
        // The current server is looked up in the provider, so this has to follow the seeding. It
        // is what makes the row "sub_p2" the selected one below.
        f->providers->connection().setCurrentServer(f->provider->findServerById(QStringLiteral("sub_p2")));
        ServersPage* page =
            f->open(f->options(), look == QLatin1String("dark") ? buildDarkTheme() : buildLightTheme());
        QVERIFY(page);
        // The expected order is custom, public, Cloudflare and then the user's subscription nodes,
        // with the second of each pair ahead of the first. Three ads among eight nodes stand after
        // the second, fourth and sixth node.
        QCOMPARE(withAdsUnnamed(page->shownItems()), kFourKindsWithAds);
        QVERIFY(page->tileFor(QStringLiteral("sub_p2"))->isSelected());

        // Edit is offered only for the user's own store.
        const std::pair<const char*, bool> editable[] = {
            {"custom_1", true}, {"custom_2", true}, {"sub_u1", false}, {"sub_p1", false}, {"cf_1", false}};
        for (const auto& [id, expected] : editable)
            QCOMPARE(page->tileFor(QString::fromLatin1(id))->isEditable(), expected);
        // Waits until the add button has scaled in, so that the picture shows it at full size.
        QTRY_COMPARE(page->fabScale(), 1.0);
        QVERIFY(saveShot(f->window->window, QStringLiteral("servers_page_") + look));
    }

    // Goes through the sheet twice. The first visit switches "cf" off and closes without applying;
    // the second switches "subscription" off and applies. As the first toggle is kept in the page,
    // the applied filter is the sum of both visits.
    void filterSheetSavesOnlyOnApply() {
        f->seedFourKinds();
        fakes::ScriptedDialogService dialogs;
        ServersPage* page = f->open();
        QVERIFY(page);
        QVERIFY(!named<QWidget>(page, "filterActiveDot")->isVisible());

        // Opened by the title; a toggled row without apply saves nothing.
        QTest::mouseClick(named<QAbstractButton>(page, "filterTitle"), Qt::LeftButton);
        // The sheet's content is asked for once the layer reports itself open, since the buttons
        // clicked next are looked up inside it.
        QTRY_VERIFY(f->host()->layerNamed(QStringLiteral("serverFilterSheet")).isOpen());
        QWidget* sheet = f->host()->layerNamed(QStringLiteral("serverFilterSheet")).content();
        QCOMPARE(named<QAbstractButton>(sheet, "filterSelectAllButton")->text(),
                 QStringLiteral("Deselect All"));
        // With all four types ticked the button offers to deselect. One type off is enough to turn
        // it into "Select All".
        QTest::mouseClick(named<QAbstractButton>(sheet, "filterRow_cf"), Qt::LeftButton);
        QCOMPARE(named<QAbstractButton>(sheet, "filterSelectAllButton")->text(),
                 QStringLiteral("Select All"));
        f->host()->layerNamed(QStringLiteral("serverFilterSheet")).close();
        QTRY_VERIFY(!f->host()->layerNamed(QStringLiteral("serverFilterSheet")).isOpen());
        // Looks for the keys themselves and not their values: a default written by the toggle or
        // by closing would count as a failure too.
        QVERIFY(!f->prefs->contains(QString::fromLatin1(kFilterTypesKey)));
        QVERIFY(!f->prefs->contains(QString::fromLatin1(kFilterActiveKey)));
        // The toggle stays in the page, still inactive: every node is listed.
        QCOMPARE(page->state().selectedTypes(), (QStringList{u"custom"_s, u"public"_s, u"subscription"_s}));
        // No ads are given in this test, so the shown items are the eight nodes alone.
        QCOMPARE(page->shownItems().size(), 8);

        // Apply writes both keys and narrows the list.
        QTest::mouseClick(named<QAbstractButton>(page, "filterTitle"), Qt::LeftButton);
        QTRY_VERIFY(f->host()->layerNamed(QStringLiteral("serverFilterSheet")).isOpen());
        // Fetched anew, because the pointer from the first visit belongs to a sheet that has since
        // been closed.
        sheet = f->host()->layerNamed(QStringLiteral("serverFilterSheet")).content();
        QTest::mouseClick(named<QAbstractButton>(sheet, "filterRow_subscription"), Qt::LeftButton);
        // Lets the slide run out, with 200 ms to spare, so that the picture shows the sheet at
        // rest and the click on apply meets a button that no longer moves.
        QTest::qWait(f->host()->timings().sheetSlide.count() + 200);
        QVERIFY(saveShot(f->window->window, QStringLiteral("filter_sheet")));
        QTest::mouseClick(named<QAbstractButton>(sheet, "applyFilterButton"), Qt::LeftButton);
        // The click may return before the preferences are written, so the test waits for one key
        // to appear before it reads both.
        QTRY_VERIFY(f->prefs->contains(QString::fromLatin1(kFilterActiveKey)));
        QCOMPARE(f->prefs->getStringList(QString::fromLatin1(kFilterTypesKey)),
                 std::optional<QStringList>(QStringList{u"custom"_s, u"public"_s}));
        QCOMPARE(f->prefs->getBool(QString::fromLatin1(kFilterActiveKey)), std::optional<bool>(true));
        // The type "public" stands for the "sub_p" rows and "subscription" for the "sub_u" rows,
        // so of the eight nodes the two custom and the two "sub_p" ones remain.
        QCOMPARE(page->shownItems(), (QStringList{u"custom_2"_s, u"custom_1"_s, u"sub_p2"_s, u"sub_p1"_s}));
        QTRY_VERIFY(named<QWidget>(page, "filterActiveDot")->isVisible());
        QCOMPARE(named<ui::IconView>(page, "filterIcon")->icon(), ui::Icon::FilterActive);
        copyPreferences(*f, QStringLiteral("preferences_filter_applied.json"));

        // A new page loads the same filter.
        f->closePage();
        // Same fixture, new page: the preferences are kept while the old page and its state are
        // gone, so the filter can come back only from the stored keys.
        ServersPage* again = f->open();
        QVERIFY(again);
        QCOMPARE(again->state().selectedTypes(), (QStringList{u"custom"_s, u"public"_s}));
        QVERIFY(again->state().filterActive());
        QCOMPARE(again->shownItems(), (QStringList{u"custom_2"_s, u"custom_1"_s, u"sub_p2"_s, u"sub_p1"_s}));
    }

    // Three clicks take the sort once round, from the default through rising and falling latency
    // and back to the default. After each click the toast, the tooltip and the first row must
    // agree on the new order.
    void sortCycleToasts() {
        f->seedFourKinds();
        fakes::ScriptedDialogService dialogs;
        ServersPage* page = f->open();
        QVERIFY(page);
        auto* sort = named<QAbstractButton>(page, "sortAction");
        QCOMPARE(sort->toolTip(), QStringLiteral("Default Sort"));
        const QStringList labels = {u"Latency ↑"_s, u"Latency ↓"_s, u"Default Sort"_s};
        // The first row after each click: "sub_p2" leads by lowest latency, "cf_2" by highest, and
        // "custom_2" is on top again in the default order.
        const QStringList firstRow = {u"sub_p2"_s, u"cf_2"_s, u"custom_2"_s};
        for (int i = 0; i < 3; ++i) {
            QTest::mouseClick(sort, Qt::LeftButton);
            const auto toasts = dialogs.requestsOf(QStringLiteral("toast"));
            // The recorded toasts add up over the loop, so i + 1 means exactly one more per click.
            QCOMPARE(toasts.size(), i + 1);
            QCOMPARE(toasts.last().message, labels[i]);
            QCOMPARE(toasts.last().color, std::optional<QColor>(QColor(0x21, 0x96, 0xF3)));
            QCOMPARE(toasts.last().duration,
                     std::optional<std::chrono::milliseconds>(std::chrono::milliseconds(3000)));
            QCOMPARE(sort->toolTip(), labels[i]);
            QCOMPARE(page->shownItems().first(), firstRow[i]);
        }
    }

    void emptyViews() {
        fakes::ScriptedDialogService dialogs;
        dialogs.showForReal = false;
        ServersPage* page = f->open();
        QVERIFY(page);
        // No nodes and no ads: the shared empty view; its button starts the Cloudflare fetch.
        QVERIFY(page->showsEmptyView());
        auto* view = named<EmptyStateView>(page, "emptyServersView");
        QVERIFY(view);
        QCOMPARE(view->textLabel()->text(), QStringLiteral("No nodes to delete"));
        QVERIFY(view->actionButton());
        QCOMPARE(view->actionButton()->accessibleName(), QStringLiteral("Add Server"));
        QVERIFY(saveShot(f->window->window, QStringLiteral("servers_page_empty")));
        // With no nodes the list holds one ad alone: of the service's two, the one its shuffle drew.
        f->providers->ads().applyAds(ServersFixture::ads(2));
        // Read without waiting: the open page has to take in the ads before applyAds returns.
        const QStringList adOnly = page->shownItems();
        QCOMPARE(adOnly.size(), 1);
        QVERIFY2(adOnly.first() == u"ad:ad1"_s || adOnly.first() == u"ad:ad2"_s, qPrintable(adOnly.first()));

        // Every node filtered away: the filtered-empty view; its button brings them back and saves.
        f->seedFourKinds();
        // The nodes came after the page was opened. The first call ends with all present types
        // selected, so that the second is sure to clear the selection and not to fill it.
        page->state().toggleSelectAll(); // all present types
        page->state().toggleSelectAll(); // none
        // Toggling changes the selection but leaves the list as it is; the empty selection takes
        // effect when it is applied.
        await(page->state().applyFilter());
        QVERIFY(page->showsFilteredEmptyView());
        // The two ads must not show here either, although with no nodes at all one of them did.
        QVERIFY(page->shownItems().isEmpty());
        QVERIFY(saveShot(f->window->window, QStringLiteral("servers_page_filtered_empty")));
        // The button selects all types again, applies that and saves it. With two ads the places
        // differ from those with three: they stand after the third and the sixth node.
        QTest::mouseClick(named<QAbstractButton>(page, "clearFilterButton"), Qt::LeftButton);
        // Eight nodes ask for three ads; the service has two.
        QTRY_COMPARE(page->shownItems(),
                     (QStringList{u"custom_2"_s, u"custom_1"_s, u"sub_p2"_s, u"ad:ad1"_s, u"sub_p1"_s,
                                  u"cf_2"_s, u"cf_1"_s, u"ad:ad2"_s, u"sub_u2"_s, u"sub_u1"_s}));
        QVERIFY(!page->showsFilteredEmptyView());
        // tiles() holds node rows only, so it counts eight where shownItems() lists ten.
        QCOMPARE(page->tiles().size(), 8);
        QCOMPARE(
            f->prefs->getStringList(QString::fromLatin1(kFilterTypesKey)),
            std::optional<QStringList>(QStringList{u"cf"_s, u"custom"_s, u"public"_s, u"subscription"_s}));
        // A selection of all types is stored as an inactive filter: the key stays, with the value
        // false.
        QCOMPARE(f->prefs->getBool(QString::fromLatin1(kFilterActiveKey)), std::optional<bool>(false));
    }

    // The filtered-empty view's button is a text button: no fill of its own (the view's background
    // shows inside it), its label in the theme's primary colour.
    void clearFilterIsATextButton_data() { fourKindsWithAds_data(); }
    void clearFilterIsATextButton() {
        QFETCH(QString, look);
        if (look == QLatin1String("rtl")) {
            setLanguage("ar", "SA");
            qApp->setLayoutDirection(Qt::RightToLeft);
        }
        const Theme& theme = look == QLatin1String("dark") ? buildDarkTheme() : buildLightTheme();
        ServersPage* page = f->open(f->options(), theme);
        QVERIFY(page);
        f->seedFourKinds();
        page->state().toggleSelectAll(); // all present types
        page->state().toggleSelectAll(); // none
        await(page->state().applyFilter());
        QVERIFY(page->showsFilteredEmptyView());
        auto* clear = named<QAbstractButton>(page, "clearFilterButton");
        QVERIFY(clear);
        QTRY_VERIFY(clear->isVisible());
        QWidget& window = f->window->window;
        // The whole window is grabbed and not just the button, because the test compares pixels
        // inside the button with the background beside it.
        const QImage shot = window.grab().toImage();
        QVERIFY(saveShot(window, QStringLiteral("servers_page_clear_filter_") + look));
        // The picture is in device pixels while widget positions are logical, so each point is
        // scaled first: at a ratio of 2, (10, 20) is read at (20, 40).
        const qreal ratio = shot.devicePixelRatio();
        const auto at = [&](QPoint p) { return shot.pixelColor((QPointF(p) * ratio).toPoint()); };
        // The sum of the differences in red, green and blue, from 0 to 765. White against #f7f7f7
        // gives 3 * 8 = 24, which is just too far for the fill check below.
        const auto distance = [](const QColor& a, const QColor& b) {
            return std::abs(a.red() - b.red()) + std::abs(a.green() - b.green()) +
                   std::abs(a.blue() - b.blue());
        };
        const QRect box(clear->mapTo(&window, QPoint()), clear->size());
        const QColor behind = at(QPoint(box.left() - 4, box.center().y()));
        // Inside the button, between its edge and its label.
        const QColor inside = at(QPoint(box.left() + 3, box.center().y()));
        QVERIFY2(distance(inside, behind) < 24,
                 qPrintable(QStringLiteral("inside %1, behind %2").arg(inside.name(), behind.name())));
        // Starts at the largest possible distance and keeps the smallest one found along the
        // button's middle line. Smoothed text blends with the background, so the label needs to
        // come near the primary colour at one point and not match it exactly.
        int nearest = 3 * 255;
        // Scans the full width, because where the strokes of the label fall depends on the
        // language and the font.
        for (int x = box.left(); x <= box.right(); ++x)
            nearest = std::min(nearest, distance(at(QPoint(x, box.center().y())), theme.primary));
        QVERIFY2(nearest < 60, qPrintable(QString::number(nearest)));
    }

    void emptyStateViewLayout_data() {
        QTest::addColumn<QString>("action");
        QTest::addColumn<bool>("dark");
        QTest::newRow("with action, light") << u"Add Server"_s << false;
        QTest::newRow("with another action, dark") << u"Retry"_s << true;
        QTest::newRow("without action") << u""_s << false;
    }
    void emptyStateViewLayout() {
        QFETCH(QString, action);
        QFETCH(bool, dark);
        PageWindow w(dark ? buildDarkTheme() : buildLightTheme());
        int pressed = 0;
        // The handler is passed in every row, so in the row without an action it is the empty text
        // alone that leaves the button out. With no icon colour given, the view picks its own
        // grey, and the checks below expect a different one for each theme.
        auto* view = emptyStateView(w.stack->top(), {.icon = ui::Icon::NoServers,
                                                     .text = QStringLiteral("Nothing here"),
                                                     .actionText = action,
                                                     .onAction = [&pressed] { ++pressed; },
                                                     .iconColor = std::nullopt});
        auto* layout = new QVBoxLayout(w.stack->top());
        layout->addWidget(view);
        QVERIFY(w.show());
        QCOMPARE(view->icon()->iconSize(), 80);
        // Greys that stand out from the page: 3:1 for the icon, 4.5:1 for the text.
        QCOMPARE(view->icon()->color(), dark ? QColor(0xBD, 0xBD, 0xBD) : QColor(0x75, 0x75, 0x75));
        QCOMPARE(view->textLabel()->font().pixelSize(), 16);
        QCOMPARE(view->textLabel()->palette().color(QPalette::WindowText),
                 dark ? QColor(0xBD, 0xBD, 0xBD) : QColor(0x61, 0x61, 0x61));
        if (action.isEmpty()) {
            QVERIFY(!view->actionButton());
            return;
        }
        // The same icon whatever the action.
        auto* glyph = view->actionButton()->findChild<ui::IconView*>();
        QVERIFY(glyph);
        QCOMPARE(glyph->icon(), ui::Icon::EmptyViewAction);
        QTest::mouseClick(view->actionButton(), Qt::LeftButton);
        QCOMPARE(pressed, 1);
    }

    // The time grows far more slowly than the distance: 5000 is almost 17 times 300, yet 1600 ms
    // is only 4 times 400 ms.
    void scrollToTopDurationsFromTheAnimation_data() {
        QTest::addColumn<int>("offset");
        QTest::addColumn<int>("duration"); // 0: nothing runs
        QTest::newRow("300") << 300 << 400;
        QTest::newRow("5000") << 5000 << 1600;
        QTest::newRow("0") << 0 << 0;
    }
    void scrollToTopDurationsFromTheAnimation() {
        QFETCH(int, offset);
        QFETCH(int, duration);
        f->seed(Json::array(), numberedCustoms(80), Json::array());
        ServersPage* page = f->open();
        QVERIFY(page);
        QScrollBar* bar = page->scrollArea()->verticalScrollBar();
        // A scroll bar clamps its value to the maximum, and the maximum is known once the rows are
        // laid out. Set too early, 5000 would end up as a smaller offset and the duration would
        // not match.
        QTRY_VERIFY(bar->maximum() >= 5000);
        bar->setValue(offset);
        QTest::mouseDClick(page->appBar(), Qt::LeftButton, Qt::NoModifier,
                           QPoint(page->appBar()->width() / 2 - 40, 28));
        // Already at the top there is nothing to scroll, so the double click must not start the
        // animation at all.
        if (duration == 0) {
            QCOMPARE(page->scrollAnimation()->state(), QAbstractAnimation::Stopped);
            return;
        }
        QCOMPARE(page->scrollAnimation()->state(), QAbstractAnimation::Running);
        QCOMPARE(page->scrollAnimation()->duration(), duration);
        // The limit grows with the duration and adds 3 s for a slow machine.
        QTRY_COMPARE_WITH_TIMEOUT(bar->value(), 0, duration + 3000);
    }

    void addButtonHidesWhileScrolling() {
        f->seed(Json::array(), numberedCustoms(30), Json::array());
        ServersPage* page = f->open();
        QVERIFY(page);
        QCOMPARE(page->fabAnimation()->duration(), 300);
        QTRY_COMPARE(page->fabScale(), 1.0); // scaled in once on opening
        QElapsedTimer sinceScroll;
        double lowest = 1.0;
        qint64 backAt = -1;
        // Listens to each step of the animation, because polling could miss the moment at zero.
        // lowest is updated first, so the first step above zero after the button has vanished sets
        // backAt; the check for a negative value keeps later steps from overwriting it.
        connect(page->fabAnimation(), &QVariantAnimation::valueChanged, page, [&](const QVariant& v) {
            lowest = std::min(lowest, v.toDouble());
            if (lowest == 0.0 && v.toDouble() > 0.0 && backAt < 0)
                backAt = sinceScroll.elapsed();
        });
        // Started before the scroll, so that backAt covers the whole wait and cannot come out
        // shorter than the time counted from the scroll's end.
        sinceScroll.start();
        page->scrollArea()->verticalScrollBar()->setValue(400);
        QTRY_COMPARE(lowest, 0.0);
        // Back 1.5 s after the scroll has ended.
        QTRY_COMPARE_WITH_TIMEOUT(page->fabScale(), 1.0, 8000);
        QVERIFY2(backAt >= 1500, qPrintable(QString::number(backAt)));
    }

    // Many rows arriving at once on a shown, scrolled list: every row shows, the rows already there
    // stay the same widgets, and the list stays where the user scrolled it.
    void manyNewRowsOnAShownList() {
        f->seed(Json::array(), numberedCustoms(40), Json::array());
        ServersPage* page = f->open();
        QVERIFY(page);
        QScrollBar* bar = page->scrollArea()->verticalScrollBar();
        QTRY_VERIFY(bar->maximum() >= 600);
        bar->setValue(600);
        // Kept to compare the pointer later: the row must be the same widget and not a new one for
        // the same node.
        ServerNodeTile* first = page->tileFor(QStringLiteral("custom_00"));
        QVERIFY(first);

        Json cfs = Json::array();
        for (int i = 0; i < 40; ++i)
            cfs.push_back(ServersFixture::cf(QStringLiteral("cf_%1").arg(i, 2, 10, QLatin1Char('0')),
                                             QStringLiteral("CF%1").arg(i, 2, 10, QLatin1Char('0')), 150));
        // The nodes are put in the store first and then loaded by the provider, which the open
        // page follows. Cloudflare rows are listed after custom ones, so the new rows come in
        // below the scrolled position.
        f->storeCf(cfs);
        await(f->provider->loadCfNodes());
        QTRY_COMPARE(page->tiles().size(), 80);
        QCOMPARE(page->tileFor(QStringLiteral("custom_00")), first);
        // A widget counts as visible only if its parents are shown, so a list still hidden after
        // the rebuild would fail here. Rows scrolled out of sight do count as visible in the loop
        // below.
        QVERIFY(page->scrollArea()->widget()->isVisible());
        for (ServerNodeTile* tile : page->tiles())
            QVERIFY2(tile->isVisible(), qPrintable(tile->node().id));
        QCOMPARE(bar->value(), 600);
        // The range is the height of the content less that of the viewport. This fails if the
        // layout has not grown to hold all 80 rows.
        QTRY_VERIFY(bar->maximum() >= 80 * page->tiles().first()->height() - 820);
    }

    // Many rows arriving while a row is dragged: the drag goes on and springs back on release.
    void rowKeepsItsDragWhenManyRowsArrive() {
        f->seed(Json::array(), numberedCustoms(4), Json::array());
        ServersPage* page = f->open();
        QVERIFY(page);
        ServerNodeTile* tile = page->tileFor(QStringLiteral("custom_01"));
        QVERIFY(tile);
        const QPoint start = tile->rect().center();
        QTest::mousePress(tile, Qt::LeftButton, Qt::NoModifier, start);
        // The pointer ends 80 px to the left. The check asks for more than 40, so it does not
        // depend on how much of the way is used up before the row starts to follow.
        for (int i = 1; i <= 4; ++i)
            QTest::mouseMove(tile, start - QPoint(20 * i, 0), 10);
        QVERIFY(tile->dragOffset() < -40);
        Json cfs = Json::array();
        for (int i = 0; i < 40; ++i)
            cfs.push_back(ServersFixture::cf(QStringLiteral("cf_%1").arg(i, 2, 10, QLatin1Char('0')),
                                             QStringLiteral("CF%1").arg(i, 2, 10, QLatin1Char('0')), 150));
        f->storeCf(cfs);
        await(f->provider->loadCfNodes());
        QTRY_COMPARE(page->tiles().size(), 44);
        // The press and the offset belong to the tile, so a row replaced during the rebuild would
        // lose the drag halfway.
        QCOMPARE(page->tileFor(QStringLiteral("custom_01")), tile);
        QVERIFY(tile->dragOffset() < -40);
        // Keeping its offset is not enough: the row must still follow the pointer. From 80 px to
        // 100 px the offset has to pass -80.
        QTest::mouseMove(tile, start - QPoint(100, 0), 10);
        QVERIFY(tile->dragOffset() < -80);
        QTest::mouseRelease(tile, Qt::LeftButton, Qt::NoModifier, start - QPoint(100, 0), 10);
        QTRY_COMPARE(tile->dragOffset(), 0.0);
    }

    void rowKeepsItsDragAcrossRebuilds() {
        f->seedFourKinds();
        ServersPage* page = f->open();
        QVERIFY(page);
        ServerNodeTile* tile = page->tileFor(QStringLiteral("custom_1"));
        QVERIFY(tile);
        const QPoint start = tile->rect().center();
        QTest::mousePress(tile, Qt::LeftButton, Qt::NoModifier, start);
        for (int i = 1; i <= 4; ++i)
            QTest::mouseMove(tile, start - QPoint(20 * i, 0), 10);
        QVERIFY(tile->dragOffset() < -40);
        // A latency arrives: the list rebuilds with new values for the same row.
        f->provider->setPing(QStringLiteral("custom_1"), 42);
        // Created after setPing and still in time, because the flush comes later from the event
        // loop. If the signal were sent within setPing itself, the spy would miss it and the wait
        // would run out.
        QSignalSpy flushed(f->provider.get(), &ServerProvider::pingFlushFinished);
        QTRY_VERIFY(flushed.count() > 0);
        QCOMPARE(page->tileFor(QStringLiteral("custom_1")), tile);
        // The new latency has to reach the existing tile, which shows that the row was updated in
        // place and not merely left alone.
        QCOMPARE(tile->node().ping, 42);
        QVERIFY(tile->dragOffset() < -40);
        QTest::mouseRelease(tile, Qt::LeftButton, Qt::NoModifier, start - QPoint(80, 0), 10);
        QTRY_COMPARE(tile->dragOffset(), 0.0);
    }

    void verticalDragOnARowScrollsTheList() {
        f->seed(Json::array(), numberedCustoms(30), Json::array());
        ServersPage* page = f->open();
        QVERIFY(page);
        ServerNodeTile* tile = page->tileFor(QStringLiteral("custom_05"));
        const QPoint start = tile->rect().center();
        QTest::mousePress(tile, Qt::LeftButton, Qt::NoModifier, start);
        // Each step goes 40 px up and 3 px to the left, 240 and 18 in total. The slight sideways
        // drift must not turn the gesture into a drag of the row.
        for (int i = 1; i <= 6; ++i)
            QTest::mouseMove(tile, start - QPoint(3 * i, 40 * i), 10);
        QTest::mouseRelease(tile, Qt::LeftButton, Qt::NoModifier, start - QPoint(18, 240), 10);
        QVERIFY(page->scrollArea()->verticalScrollBar()->value() > 100);
        // Checked at once, without waiting, so a card still springing back from a sideways move
        // would be caught.
        QCOMPARE(tile->dragOffset(), 0.0);
    }

    void runningTestShowsTheSpinner() {
        f->seedFourKinds();
        fakes::ScriptedDialogService dialogs;
        ServersPage* page = f->open();
        QVERIFY(page);
        auto* spinner = named<QWidget>(page, "testSpinner");
        QVERIFY(!spinner->isVisible());
        // The run is started and ended by hand on the fixture's batch, so the test decides how
        // long the spinner has to stay. begin() must return true for the rest to mean anything.
        QVERIFY(f->batch.begin(f->provider->customNodes()));
        QTRY_VERIFY(spinner->isVisible());
        QVERIFY(page->state().isTesting());
        f->batch.end();
        QTRY_VERIFY(!spinner->isVisible());
        // Counted over the whole test, so the start of the run must not have raised a toast of its
        // own.
        QCOMPARE(dialogs.requestsOf(QStringLiteral("toast")).size(), 1);
        QCOMPARE(dialogs.requestsOf(QStringLiteral("toast")).first().message, QStringLiteral("Completed"));
    }
};

// Supplies a main() with a QApplication, which widgets need, and runs the private slots as tests.
// The .moc file is included below because the Q_OBJECT class is defined in a .cpp file.
QTEST_MAIN(TestServersPage)
#include "tst_servers_page.moc"
