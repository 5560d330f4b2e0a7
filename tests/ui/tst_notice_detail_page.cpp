// Test tables are easier to read with plain string literals.
#undef QT_NO_CAST_FROM_ASCII
// The notice page on a real window: pictures through the HTTP service from the fake service over
// HTTPS with the test CA, links through a recording opener with their snack bars, when the body is
// parsed again, the banner's rule that opens the page, and screenshots in both themes.
#include "core/app_localizations.h"
#include "core/http_service.h"
#include "support/artifacts.h"
#include "support/await.h"
#include "support/fake_service/fake_service.h"
#include "support/log_capture.h"
#include "support/test_ca/test_ca.h"
#include "support/ui_fakes/ui_fakes.h"
#include "support/window_wait.h"
#include "ui/notice_detail_page.h"
#include "ui/notice_image.h"
#include "ui/page_stack.h"
#include "ui/theme.h"

#include <QAbstractTextDocumentLayout>
#include <QApplication>
#include <QBuffer>
#include <QDir>
#include <QLabel>
#include <QPointer>
#include <QScrollArea>
#include <QScrollBar>
#include <QStyleOptionSlider>
#include <QTest>
#include <QTextDocument>

#include <algorithm>

using namespace tarnix;
using namespace tarnix::ui;
using namespace tarnix::testkit;
using namespace std::chrono_literals;

Q_DECLARE_METATYPE(tarnix::ui::NoticeImageView::State)

namespace {

QByteArray png(QSize size, QColor color) {
    QImage image(size, QImage::Format_RGB32);
    image.fill(color);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return bytes;
}

AdItem notice(QString title, QString body) {
    AdItem item;
    if (!title.isNull())
        item.content.text = title;
    item.content.content = body;
    return item;
}

void save(QWidget& window, const QString& name) {
    const QString dir = tarnix::testkit::artifactDir();
    if (dir.isEmpty())
        return;
    QDir().mkpath(dir);
    QVERIFY(window.grab().toImage().save(dir + "/" + name + ".png"));
}

// The rich-text labels of the current blocks (those of replaced blocks may not be deleted yet).
QList<QLabel*> blockLabels(const NoticeDetailPage& page) {
    QList<QLabel*> labels;
    for (QWidget* block : page.blockWidgets())
        labels += block->findChildren<QLabel*>();
    return labels;
}

QStringList shownTexts(const NoticeDetailPage& page) {
    QStringList texts;
    for (QLabel* label : blockLabels(page)) {
        if (label->textFormat() != Qt::RichText)
            continue;
        QTextDocument doc;
        doc.setHtml(label->text());
        texts << doc.toPlainText();
    }
    return texts;
}

// The label that shows the link with this index.
QLabel* labelWithLink(const NoticeDetailPage& page, int index) {
    for (QLabel* label : blockLabels(page))
        if (label->text().contains(QString("href=\"#%1\"").arg(index)))
            return label;
    return nullptr;
}

QString numberedLines(int count) {
    QStringList out;
    for (int i = 0; i < count; ++i)
        out << QString("Line %1 of the notice").arg(i);
    return out.join('\n');
}

// Lines of the kinds in turn; %1 in a kind is the line's number.
QString linesOfKinds(const QStringList& kinds, int count) {
    QStringList lines;
    for (int i = 0; i < count; ++i) {
        const QString& kind = kinds[i % kinds.size()];
        lines << (kind.contains("%1") ? kind.arg(i) : kind);
    }
    return lines.join('\n');
}

// Rows of kinds of lines for linesOfKinds: plain, wrapped, and every kind of block, with a quote of
// its own.
void addKindsOfLines(const QString& quote) {
    QTest::addColumn<QStringList>("kinds"); // the lines, repeated; %1 is the line's number
    QTest::newRow("one-line paragraphs") << QStringList{"Line %1 of the notice"};
    QTest::newRow("wrapped paragraphs")
        << QStringList{"Line %1 of the notice is long enough to be wrapped over two or three lines of "
                       "the card at the width of the window"};
    QTest::newRow("every kind of line")
        << QStringList{"## Part %1",
                       "Line %1 with **bold**, *italic* and [a link](https://127.0.0.1/n%1)",
                       "- Item %1 with `code`",
                       quote,
                       "",
                       "[color=red]Line %1 in colour[/color]"};
}

// The reader scrolls on by some screens at a time until the end, the page handling each step.
void scrollToTheEndBy(QScrollBar* bar, int screens) {
    QTest::qWait(0); // the page laid out first
    for (int i = 0; i < 5000 && bar->value() < bar->maximum(); ++i) {
        bar->setValue(std::min(bar->maximum(), bar->value() + screens * bar->pageStep()));
        QTest::qWait(0);
    }
}

NoticeDetailPage* openLongIn(fakes::OverlayWindow& window, const QString& body, HttpService* http) {
    auto* page = new NoticeDetailPage(notice("Long notice", body), http, window.page);
    window.page->setLayout(new QVBoxLayout);
    window.page->layout()->setContentsMargins(0, 0, 0, 0);
    window.page->layout()->addWidget(page);
    return page;
}

// The blocks that exist are one run without a gap, and the widget of each numbered line shows that
// line (line i is block i + offset).
bool numberedRunIsWhole(const NoticeDetailPage& page, qsizetype offset = 0) {
    const QList<QWidget*> blocks = page.blockWidgets();
    if (blocks.isEmpty())
        return false;
    const qsizetype first = blocks.first()->property("markdownBlockIndex").toLongLong();
    for (qsizetype i = 0; i < blocks.size(); ++i) {
        const qsizetype index = blocks[i]->property("markdownBlockIndex").toLongLong();
        if (index != first + i)
            return false;
        if (index < offset)
            continue;
        const QList<QLabel*> labels = blocks[i]->findChildren<QLabel*>();
        if (labels.size() != 1)
            return false;
        QTextDocument doc;
        doc.setHtml(labels.first()->text());
        if (!doc.toPlainText().startsWith(QString("Line %1 of the notice").arg(index - offset)))
            return false;
    }
    return true;
}

// The first text label wholly in sight, with its top in the viewport's coordinates.
std::pair<QPointer<QLabel>, int> firstLabelInSight(const NoticeDetailPage& page, const QScrollArea& scroll) {
    for (QWidget* block : page.blockWidgets()) {
        for (QLabel* label : block->findChildren<QLabel*>()) {
            const int top = label->mapTo(scroll.viewport(), QPoint(0, 0)).y();
            if (top >= 0 && top < scroll.viewport()->height())
                return {label, top};
        }
    }
    return {nullptr, 0};
}

} // namespace

class TestNoticeDetailPage : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void cleanupTestCase();

    void images_data();
    void images();
    void imageProgress_data();
    void imageProgress();
    void oversizedPictureIsRefusedAtDecoding();
    void links_data();
    void links();
    void throwingOpenerGivesTheErrorSnackBar();
    void parsesOnlyOnBodyOrThemeChange();
    void themeChangeOfTheApplicationRebuilds();
    void titleFallsBackToTheLabel();
    void bannerOpensThePageOrTheLink();
    void longNoticeMakesWhatIsInSight();
    void longNoticeKeepsWidgetsOnlyNearTheSight();
    void scrollBarTellsWhereTheReaderIs_data();
    void scrollBarTellsWhereTheReaderIs();
    void oneDragToTheEndShowsTheLastLine();
    void sightStaysInPlaceScrollingUp_data();
    void sightStaysInPlaceScrollingUp();
    void textNeedsItsWidestWord_data();
    void textNeedsItsWidestWord();
    void scrollingOnLaysOutOnlyTheNewBlocks_data();
    void scrollingOnLaysOutOnlyTheNewBlocks();
    void screenshots_data();
    void screenshots();

private:
    NoticeDetailPage* openLong(fakes::OverlayWindow& window, const QString& body) {
        return openLongIn(window, body, m_http.get());
    }

    std::unique_ptr<TestCa> m_ca;
    std::unique_ptr<FakeService> m_fake;
    std::unique_ptr<HttpService> m_http;
    QByteArray m_png;
};

void TestNoticeDetailPage::initTestCase() {
    m_ca = std::make_unique<TestCa>();
    QVERIFY2(m_ca->isValid(), qPrintable(m_ca->errorString()));
    m_fake = std::make_unique<FakeService>();
    QVERIFY(m_fake->startHttps(*m_ca));
    QVERIFY(m_fake->startHttp());
    HttpService::Timings timings;
    timings.connectTimeout = 3000ms;
    timings.bytesReceiveTimeout = 5000ms;
    m_http = std::make_unique<HttpService>(timings);
    m_http->addTrustedCertificates({m_ca->caCertificate()});
    m_png = png(QSize(360, 180), QColor("#26A69A"));
    m_fake->setRoute("/ok.png", FakeResponse::text(200, m_png, {{"Content-Type", "image/png"}}));
    m_fake->setRoute("/chunked.png", FakeResponse::chunked(200, m_png, 256));
    m_fake->setRoute("/missing.png", FakeResponse::text(404, "no"));
    m_fake->setRoute("/big.png", FakeResponse::oversized(16LL * 1024 * 1024));
    m_fake->setRoute("/big-chunked.png", [] {
        FakeResponse r = FakeResponse::chunked(200, {}, 64 * 1024);
        r.fillerBytes = 16LL * 1024 * 1024;
        return r;
    }());
    m_fake->setRoute("/text.png", FakeResponse::text(200, "not a picture"));
}

void TestNoticeDetailPage::cleanupTestCase() {
    m_http.reset();
    m_fake.reset();
    m_ca.reset();
}

void TestNoticeDetailPage::images_data() {
    QTest::addColumn<QString>("url");
    QTest::addColumn<NoticeImageView::State>("state");
    QTest::addColumn<int>("requests");
    using S = NoticeImageView::State;
    const QString https = m_fake->httpsUrl("/").toString().chopped(1);
    const QString byName = m_fake->httpsUrl("/", "localhost").toString().chopped(1);
    QTest::newRow("200 png") << https + "/ok.png" << S::Shown << 1;
    QTest::newRow("by host name") << byName + "/ok.png" << S::Shown << 1;
    QTest::newRow("chunked png") << https + "/chunked.png" << S::Shown << 1;
    QTest::newRow("plain http") << m_fake->httpUrl("/ok.png").toString() << S::Shown << 1;
    QTest::newRow("404") << https + "/missing.png" << S::Failed << 1;
    QTest::newRow("oversized, announced") << https + "/big.png" << S::Failed << 1;
    QTest::newRow("oversized, chunked") << https + "/big-chunked.png" << S::Failed << 1;
    QTest::newRow("not a picture") << https + "/text.png" << S::Failed << 1;
    QTest::newRow("file") << "file:///etc/hosts" << S::Failed << 0;
    QTest::newRow("qrc") << "qrc:/assets/images/flag/us.svg" << S::Failed << 0;
    QTest::newRow("resource path") << ":/assets/images/flag/us.svg" << S::Failed << 0;
    QTest::newRow("no host") << "https:///ok.png" << S::Failed << 0;
    QTest::newRow("javascript") << "javascript:alert(1)" << S::Failed << 0;
}

void TestNoticeDetailPage::images() {
    QFETCH(QString, url);
    QFETCH(NoticeImageView::State, state);
    QFETCH(int, requests);
    m_fake->clearRequests();
    QWidget host;
    host.resize(300, 400);
    auto* view = new NoticeImageView(url, *m_http, &host);
    view->resize(300, view->heightForWidth(300));
    // A refused address fails at once, without a request.
    QCOMPARE(view->state() == NoticeImageView::State::Loading, requests > 0);
    QTRY_VERIFY_WITH_TIMEOUT(view->state() != NoticeImageView::State::Loading, 10000);
    QCOMPARE(view->state(), state);
    QCOMPARE(m_fake->requestCount(), requests);
    if (state == NoticeImageView::State::Shown) {
        QCOMPARE(view->image().size(), QSize(360, 180));
        // No wider than the block; the proportions kept.
        QCOMPARE(view->heightForWidth(300), 150);
        QCOMPARE(view->heightForWidth(1000), 180);
    } else {
        QCOMPARE(view->heightForWidth(300), 88);
    }
}

void TestNoticeDetailPage::imageProgress_data() {
    QTest::addColumn<QString>("path");
    QTest::addColumn<bool>("determinate");
    QTest::newRow("Content-Length") << "/ok.png" << true;
    QTest::newRow("chunked") << "/chunked.png" << false;
}

void TestNoticeDetailPage::imageProgress() {
    QFETCH(QString, path);
    QFETCH(bool, determinate);
    QList<std::optional<qint64>> totals;
    const auto image = await(loadNoticeImage(*m_http, m_fake->httpsUrl(path).toString(),
                                             [&](qint64, std::optional<qint64> total) { totals << total; }));
    QVERIFY(image.has_value());
    QVERIFY(!totals.isEmpty());
    for (const auto& total : totals)
        QCOMPARE(total, determinate ? std::optional<qint64>(m_png.size()) : std::optional<qint64>());

    // The view's spinner shows the share only when the size is known.
    QWidget host;
    auto* view = new NoticeImageView(m_fake->httpsUrl(path).toString(), *m_http, &host);
    QTRY_COMPARE_WITH_TIMEOUT(view->state(), NoticeImageView::State::Shown, 10000);
    QCOMPARE(view->progress(), determinate ? std::optional<double>(1.0) : std::optional<double>());
}

void TestNoticeDetailPage::oversizedPictureIsRefusedAtDecoding() {
    // A small file that claims a huge picture: refused before any pixel memory is taken.
    const QByteArray wide = png(QSize(9000, 1), Qt::red);
    QVERIFY(decodeNoticeImage(wide, {}).isNull());
    NoticeImageLimits tight;
    tight.maxAllocationMb = 1;
    const QByteArray large = png(QSize(1000, 1000), Qt::red);
    QVERIFY(decodeNoticeImage(large, tight).isNull());
    QCOMPARE(decodeNoticeImage(large, {}).size(), QSize(1000, 1000));
    QVERIFY(decodeNoticeImage("GIF89a-not-really", {}).isNull());
}

void TestNoticeDetailPage::links_data() {
    QTest::addColumn<QString>("target");
    QTest::addColumn<bool>("openerSays");
    QTest::addColumn<bool>("handedToOpener");
    QTest::addColumn<QString>("snackBar");
    QTest::newRow("https opens") << "https://a.test/x?y=1" << true << true << "";
    QTest::newRow("mailto opens") << "mailto:help@a.test" << true << true << "";
    QTest::newRow("refusing opener") << "https://a.test/x" << false << true
                                     << "无法打开链接: https://a.test/x";
    QTest::newRow("file") << "file:///etc/passwd" << true << false << "无法打开链接: file:///etc/passwd";
    QTest::newRow("javascript") << "javascript:alert(1)" << true << false
                                << "无法打开链接: javascript:alert(1)";
    QTest::newRow("relative") << "/local/path" << true << false << "无法打开链接: /local/path";
    QTest::newRow("invalid") << "http://[::1" << true << false << "无效的链接格式: http://[::1";
    QTest::newRow("bad escape") << "https://a.test/%zz" << true << false
                                << "无效的链接格式: https://a.test/%zz";
}

void TestNoticeDetailPage::links() {
    QFETCH(QString, target);
    QFETCH(bool, openerSays);
    QFETCH(bool, handedToOpener);
    QFETCH(QString, snackBar);
    fakes::RecordingDesktop desktop;
    desktop.opens = openerSays;
    fakes::ScriptedDialogService dialogs;
    fakes::OverlayWindow window;
    auto* page = new NoticeDetailPage(notice("Links", "See [the page](" + target + ") **now**"), m_http.get(),
                                      window.page);
    window.page->setLayout(new QVBoxLayout);
    window.page->layout()->addWidget(page);
    QVERIFY(window.show());
    QCOMPARE(page->linkRecognizers().size(), std::size_t(1));
    QLabel* label = labelWithLink(*page, 0);
    QVERIFY(label);
    Q_EMIT label->linkActivated("#0");

    QCOMPARE(desktop.opened.size(), handedToOpener ? 1 : 0);
    if (handedToOpener)
        QCOMPARE(desktop.opened.first(), QUrl(target));
    const QList<fakes::DialogRequest> bars = dialogs.requestsOf("snackBar");
    if (snackBar.isEmpty()) {
        QVERIFY(bars.isEmpty());
    } else {
        QCOMPARE(bars.size(), 1);
        QCOMPARE(bars.first().message, snackBar);
        QCOMPARE(bars.first().duration, std::optional<std::chrono::milliseconds>(2000ms));
        QTRY_VERIFY(window.host->snackBar());
    }
    // An index that is no link of the page does nothing.
    Q_EMIT label->linkActivated("#7");
    Q_EMIT label->linkActivated("https://elsewhere.test");
    QCOMPARE(desktop.opened.size(), handedToOpener ? 1 : 0);
}

void TestNoticeDetailPage::throwingOpenerGivesTheErrorSnackBar() {
    LogCapture log;
    const platform::UrlLauncher launcher([](const QUrl&) -> bool { throw std::runtime_error("boom"); });
    ScopedDesktopServices desktop(nullptr, nullptr, &launcher);
    const MarkdownLinkOutcome outcome = openMarkdownLinkTarget("https://a.test");
    QCOMPARE(outcome.kind, MarkdownLinkOutcome::Kind::Failed);
    QCOMPARE(outcome.snackBar, "打开链接时出错");
    QVERIFY(log.entries().join('\n').contains("启动URL失败: boom"));
}

void TestNoticeDetailPage::parsesOnlyOnBodyOrThemeChange() {
    fakes::OverlayWindow window;
    auto* page = new NoticeDetailPage(notice("One", "Hello [a](https://a.test) [b](https://b.test)"),
                                      m_http.get(), window.page);
    window.page->setLayout(new QVBoxLayout);
    window.page->layout()->addWidget(page);
    QVERIFY(window.show());
    QCOMPARE(page->parseCount(), 1);
    QCOMPARE(page->linkRecognizers().size(), std::size_t(2));
    const std::weak_ptr<LinkRecognizer> first = page->linkRecognizers().front();

    // Builds without a change keep the blocks.
    page->rebuild();
    page->retranslate();
    page->setNotice(notice("Another title", "Hello [a](https://a.test) [b](https://b.test)"));
    QCOMPARE(page->parseCount(), 1);
    QCOMPARE(page->titleLabel()->text(), "Another title");
    QVERIFY(!first.expired());

    // The brightness changes: parsed again, new colours, the old recognizers released.
    window.host->setTheme(buildDarkTheme());
    page->rebuild();
    QCOMPARE(page->parseCount(), 2);
    QVERIFY(first.expired());
    QCOMPARE(page->linkRecognizers().size(), std::size_t(2));
    QVERIFY(labelWithLink(*page, 0)->text().contains(QColor(255, 255, 255, 204).name(QColor::HexArgb)));
    page->rebuild();
    QCOMPARE(page->parseCount(), 2);

    // Another body: everything again.
    const std::weak_ptr<LinkRecognizer> dark = page->linkRecognizers().front();
    page->setNotice(notice("Two", "No links here"));
    QCOMPARE(page->parseCount(), 3);
    QVERIFY(dark.expired());
    QVERIFY(page->linkRecognizers().empty());
    QTRY_VERIFY(shownTexts(*page).contains("No links here"));
    QVERIFY(!shownTexts(*page).join('|').contains("Hello"));

    // Disposal releases them too.
    page->setNotice(notice("Three", "[c](https://c.test)"));
    const std::weak_ptr<LinkRecognizer> last = page->linkRecognizers().front();
    delete page;
    QVERIFY(last.expired());
}

void TestNoticeDetailPage::themeChangeOfTheApplicationRebuilds() {
    fakes::OverlayWindow window;
    auto* page = new NoticeDetailPage(notice("T", "Body"), m_http.get(), window.page);
    window.page->setLayout(new QVBoxLayout);
    window.page->layout()->addWidget(page);
    QVERIFY(window.show());
    QCOMPARE(page->parseCount(), 1);
    // As the root does it: the application's look first, then the window's theme.
    applyTheme(*qApp, buildDarkTheme());
    window.host->setTheme(buildDarkTheme());
    QTRY_COMPARE(page->parseCount(), 2);
    QCOMPARE(page->titleLabel()->palette().color(QPalette::WindowText), QColor(Qt::white));
    applyTheme(*qApp, buildLightTheme());
    window.host->setTheme(buildLightTheme());
    QTRY_COMPARE(page->parseCount(), 3);
    QTest::qWait(50);
    QCOMPARE(page->parseCount(), 3);
}

void TestNoticeDetailPage::titleFallsBackToTheLabel() {
    fakes::OverlayWindow window;
    auto* page = new NoticeDetailPage(notice(QString(), "x"), m_http.get(), window.page);
    window.page->setLayout(new QVBoxLayout);
    window.page->layout()->addWidget(page);
    QVERIFY(window.show());
    const QString label = AppLocalizations::current().noticeLabeltext();
    QCOMPARE(page->titleLabel()->text(), label);
    QCOMPARE(page->appBarTitle()->text(), label);
    QCOMPARE(page->titleLabel()->font().pixelSize(), 18);
    QCOMPARE(page->titleLabel()->font().weight(), QFont::Bold);
    page->setNotice(notice("", "x"));
    QCOMPARE(page->titleLabel()->text(), label);
    // A title that looks like markup is shown as it is.
    page->setNotice(notice("<b>T</b>", "x"));
    QCOMPARE(page->titleLabel()->textFormat(), Qt::PlainText);
    QCOMPARE(page->titleLabel()->text(), "<b>T</b>");
}

void TestNoticeDetailPage::bannerOpensThePageOrTheLink() {
    PageStack stack;
    stack.setFirstPage(new Page);
    QStringList links;
    const auto open = [&](const QString& url) { links << url; };

    AdItem linkOnly;
    linkOnly.content.url = "https://a.test/promo";
    linkOnly.content.content = "";
    openNotice(stack, linkOnly, open);
    QCOMPARE(stack.depth(), 1);
    QCOMPARE(links, QStringList{"https://a.test/promo"});

    AdItem nothing;
    openNotice(stack, nothing, open);
    QCOMPARE(stack.depth(), 1);
    QCOMPARE(links.size(), 1);

    AdItem withBody = notice("News", "**Hello**");
    withBody.content.url = "https://a.test/ignored";
    openNotice(stack, withBody, open);
    QCOMPARE(stack.depth(), 2);
    auto* page = qobject_cast<NoticeDetailPage*>(stack.top());
    QVERIFY(page);
    QCOMPARE(page->notice().content.content, std::optional<QString>("**Hello**"));
    QCOMPARE(links.size(), 1);
}

// A long notice: the page makes the blocks in sight and a screen beyond, not all of them (5,000
// lines), and the scroll bar taken to its end makes the last lines (600 lines); the widgets that
// exist are those of a run of lines around the sight, each showing its own line.
void TestNoticeDetailPage::longNoticeMakesWhatIsInSight() {
    {
        fakes::OverlayWindow window(buildLightTheme());
        NoticeDetailPage* page = openLong(window, numberedLines(5000));
        QVERIFY(window.show());
        QCoreApplication::processEvents();
        QCOMPARE(page->document().blocks.size(), 5000);
        const qsizetype first = page->reachedBlocks();
        QVERIFY2(first >= 20 && first <= 300, qPrintable(QString::number(first)));
        QCOMPARE(page->blockWidgets().size(), first);
        QCOMPARE(shownTexts(*page).first(), QString("Line 0 of the notice"));
        save(window.window, "notice_page_long");
    }
    constexpr int kLines = 600;
    fakes::OverlayWindow window(buildLightTheme());
    NoticeDetailPage* page = openLong(window, numberedLines(kLines));
    QVERIFY(window.show());
    QCoreApplication::processEvents();
    QVERIFY(page->reachedBlocks() < kLines);
    auto* scroll = page->findChild<QScrollArea*>("noticeScroll");
    QVERIFY(scroll);
    QScrollBar* bar = scroll->verticalScrollBar();
    // A bounded number of turns to the end reaches the last line.
    for (int turn = 0; turn < 100 && page->reachedBlocks() < kLines; ++turn) {
        bar->setValue(bar->maximum());
        QTest::qWait(0);
    }
    QCOMPARE(page->reachedBlocks(), qsizetype(kLines));
    QVERIFY2(numberedRunIsWhole(*page), qPrintable(shownTexts(*page).join('|')));
    QCOMPARE(shownTexts(*page).last(), QString("Line 599 of the notice"));
    // Back at the top, the first lines are there again.
    bar->setValue(0);
    QTest::qWait(0);
    QVERIFY2(numberedRunIsWhole(*page), qPrintable(shownTexts(*page).join('|')));
    QCOMPARE(shownTexts(*page).first(), QString("Line 0 of the notice"));
}

// Scrolled screen by screen to the end of a long notice and back, the page holds widgets for a few
// screens only, however far it went: at the end of 5,000 lines as few as near its start (every line
// scrolled past kept its widgets before, and each step of the scroll bar cost more than the one
// before). What the reader sees stays theirs: a link that had the focus far behind does not pull the
// sight back, the picture at the top is not fetched again when it comes back, and every line in
// sight is its own line, at the end, back at the top and in the middle.
void TestNoticeDetailPage::longNoticeKeepsWidgetsOnlyNearTheSight() {
    constexpr int kLines = 5000;
    m_fake->clearRequests();
    const QString body = "[img]" + m_fake->httpsUrl("/ok.png").toString() +
                         "[/img]\n[A link](https://a.test/)\n" + numberedLines(kLines);
    constexpr qsizetype kOffset = 3; // the picture, the gap after it and the link come first
    fakes::OverlayWindow window(buildLightTheme());
    NoticeDetailPage* page = openLong(window, body);
    QVERIFY(window.show());
    window.window.activateWindow();
    QVERIFY(testkit::waitForWindowActive(&window.window));
    const QList<NoticeImageView*> images = page->findChildren<NoticeImageView*>();
    QCOMPARE(images.size(), 1);
    QTRY_COMPARE_WITH_TIMEOUT(images.first()->state(), NoticeImageView::State::Shown, 10000);
    QCOMPARE(m_fake->requestCount(), 1);
    QLabel* link = labelWithLink(*page, 0);
    QVERIFY(link);
    link->setFocus(Qt::TabFocusReason);
    QVERIFY(link->hasFocus());

    auto* scroll = page->findChild<QScrollArea*>("noticeScroll");
    QScrollBar* bar = scroll->verticalScrollBar();
    QList<qsizetype> widgets; // on the page after each screen
    QStringList back;         // screens after which the sight stood above where it was
    for (int i = 0; i < 5000 && bar->value() < bar->maximum(); ++i) {
        const int to = std::min(bar->maximum(), bar->value() + bar->pageStep());
        bar->setValue(to);
        QTest::qWait(0);
        widgets << page->findChildren<QWidget*>().size();
        if (bar->value() < to)
            back << QString("%1 -> %2").arg(to).arg(bar->value());
    }
    QVERIFY2(back.isEmpty(), qPrintable(back.join(", ")));
    QCOMPARE(page->reachedBlocks(), page->document().blocks.size());
    QTest::qWait(0);
    // Near the start (past the first jumps, which only add) against the last jumps.
    QVERIFY(widgets.size() > 40);
    const qsizetype early = *std::max_element(widgets.begin() + 5, widgets.begin() + 20);
    const qsizetype late = *std::max_element(widgets.end() - 20, widgets.end());
    QVERIFY2(late <= early + early / 4,
             qPrintable(QString("%1 widgets near the start, %2 at the end of %3 lines")
                            .arg(early)
                            .arg(late)
                            .arg(kLines)));
    QVERIFY(numberedRunIsWhole(*page, kOffset));
    QVERIFY(shownTexts(*page).last().startsWith(QString("Line %1 ").arg(kLines - 1)));

    bar->setValue(0);
    QTest::qWait(0);
    const QList<NoticeImageView*> again = page->findChildren<NoticeImageView*>();
    QCOMPARE(again.size(), 1);
    QCOMPARE(again.first()->state(), NoticeImageView::State::Shown);
    QVERIFY(again.first()->isVisibleTo(page));
    QCOMPARE(m_fake->requestCount(), 1);
    QVERIFY(numberedRunIsWhole(*page, kOffset));
    QVERIFY(labelWithLink(*page, 0));

    bar->setValue(bar->maximum() / 2);
    QTest::qWait(0);
    QVERIFY(numberedRunIsWhole(*page, kOffset));
    const auto [middle, top] = firstLabelInSight(*page, *scroll);
    QVERIFY(middle);
    const qsizetype line = middle->parentWidget()->property("markdownBlockIndex").toLongLong() - kOffset;
    QVERIFY2(line > kLines / 4 && line < 3 * kLines / 4, qPrintable(QString::number(line)));
}

// Scrolling up, each line in sight moves by the scroll and nothing else, while the steps above the
// sight are made with heights other than those the column held for them: lines let go far behind
// that wrap more since the window got narrower, and lines never made before whose height was only
// guessed from their text, after a jump to the end.
void TestNoticeDetailPage::sightStaysInPlaceScrollingUp_data() {
    QTest::addColumn<bool>("narrower");
    QTest::newRow("lines let go before the window got narrower") << true;
    QTest::newRow("lines not made yet, after a jump to the end") << false;
}

void TestNoticeDetailPage::sightStaysInPlaceScrollingUp() {
    QFETCH(bool, narrower);
    QStringList lines;
    for (int i = 0; i < 1500; ++i)
        lines << QString("Line %1 of the notice is long enough to be wrapped over two or three lines of the "
                         "card once the window is narrow")
                     .arg(i);
    fakes::OverlayWindow window(buildLightTheme());
    NoticeDetailPage* page = openLong(window, lines.join('\n'));
    QVERIFY(window.show());
    auto* scroll = page->findChild<QScrollArea*>("noticeScroll");
    QScrollBar* bar = scroll->verticalScrollBar();
    QTRY_VERIFY(bar->maximum() > 0);
    if (narrower) {
        scrollToTheEndBy(bar, 1);
        QCOMPARE(page->reachedBlocks(), page->document().blocks.size());
        window.window.resize(300, window.window.height());
        QTest::qWait(0);
    }
    bar->setValue(bar->maximum());
    QTest::qWait(0);
    QCOMPARE(page->reachedBlocks(), page->document().blocks.size());

    const int step = scroll->viewport()->height() / 3;
    QStringList jumps;
    int grew = 0;
    for (int i = 0; i < 2000 && bar->value() > 0; ++i) {
        const auto [label, top] = firstLabelInSight(*page, *scroll);
        QVERIFY(label);
        const int from = bar->value();
        const int maximum = bar->maximum();
        const int to = std::max(0, from - step);
        bar->setValue(to);
        QTest::qWait(0);
        if (bar->maximum() != maximum)
            ++grew;
        QVERIFY(label); // still near the sight
        // Where the reader asked to go, not where the scroll bar ended up: that moves by what grew.
        const int now = label->mapTo(scroll->viewport(), QPoint(0, 0)).y();
        if (now != top + (from - to))
            jumps << QString("%1 -> %2 (scrolled %3)").arg(top).arg(now).arg(from - to);
    }
    QCOMPARE(bar->value(), 0);
    QVERIFY2(grew > 0, "no step above the sight changed its height as it was made");
    QVERIFY2(jumps.isEmpty(), qPrintable(jumps.join(", ")));
    QVERIFY(numberedRunIsWhole(*page));
}

// The scroll bar spans the whole notice from the first frame, its height guessed from the text
// and put right as the blocks are made: at several depths the thumb stands where the reader is,
// within 5 % of the share of the notice above the sight, and the first frame's span is near the
// notice's height once every line has been laid out.
void TestNoticeDetailPage::scrollBarTellsWhereTheReaderIs_data() {
    addKindsOfLines(
        QStringLiteral("> Quote %1, which wraps over more than one line of the card as quotes do"));
    QTest::newRow("Chinese") << QStringList{
        "第%1行：东京和法兰克福的节点已经恢复，请重新连接以获得更好的速度"};
    QTest::newRow("Arabic") << QStringList{"السطر %1: عادت العقد في طوكيو وفرانكفورت إلى العمل"};
}

void TestNoticeDetailPage::scrollBarTellsWhereTheReaderIs() {
    QFETCH(QStringList, kinds);
    fakes::OverlayWindow window(buildLightTheme());
    NoticeDetailPage* page = openLong(window, linesOfKinds(kinds, 2000));
    QVERIFY(window.show());
    QCoreApplication::processEvents();
    auto* scroll = page->findChild<QScrollArea*>("noticeScroll");
    QScrollBar* bar = scroll->verticalScrollBar();
    const int firstSpan = bar->maximum() + bar->pageStep();
    const double blocks = double(page->document().blocks.size());
    QStringList off;
    for (const double depth : {0.2, 0.4, 0.6, 0.8, 0.95}) {
        bar->setValue(int(depth * bar->maximum()));
        QTest::qWait(0);
        QTest::qWait(0);
        const QWidget* first = nullptr;
        for (QWidget* block : page->blockWidgets()) {
            if (block->mapTo(scroll->viewport(), QPoint(0, block->height())).y() > 0) {
                first = block;
                break;
            }
        }
        QVERIFY(first);
        const double read = first->property("markdownBlockIndex").toLongLong() / blocks;
        const double thumb = double(bar->value()) / double(bar->maximum() + bar->pageStep());
        if (std::abs(read - thumb) > 0.05)
            off << QString("at %1: the thumb at %2, the reader at %3").arg(depth).arg(thumb).arg(read);
    }
    QVERIFY2(off.isEmpty(), qPrintable(off.join('\n')));
    bar->setValue(0);
    QTest::qWait(0);
    scrollToTheEndBy(bar, 5);
    QCOMPARE(page->reachedBlocks(), page->document().blocks.size());
    const int span = bar->maximum() + bar->pageStep();
    QVERIFY2(std::abs(firstSpan - span) <= span / 10,
             qPrintable(QString("%1 px at the first frame, %2 px laid out").arg(firstSpan).arg(span)));
}

// A reader drags the thumb of a long notice's scroll bar to the bottom once: the last line is in
// sight, and the thumb stays at the end.
void TestNoticeDetailPage::oneDragToTheEndShowsTheLastLine() {
    constexpr int kLines = 5000;
    fakes::OverlayWindow window(buildLightTheme());
    NoticeDetailPage* page = openLong(window, numberedLines(kLines));
    QVERIFY(window.show());
    QCoreApplication::processEvents();
    auto* scroll = page->findChild<QScrollArea*>("noticeScroll");
    QScrollBar* bar = scroll->verticalScrollBar();
    QTRY_VERIFY(bar->isVisible() && bar->maximum() > 0);
    QStyleOptionSlider option;
    option.initFrom(bar);
    option.orientation = bar->orientation();
    option.minimum = bar->minimum();
    option.maximum = bar->maximum();
    option.sliderPosition = bar->sliderPosition();
    option.sliderValue = bar->value();
    option.pageStep = bar->pageStep();
    option.singleStep = bar->singleStep();
    const QRect thumb =
        bar->style()->subControlRect(QStyle::CC_ScrollBar, &option, QStyle::SC_ScrollBarSlider, bar);
    QVERIFY(!thumb.isEmpty());
    const QPoint from = thumb.center();
    const QPoint to(from.x(), bar->height() + 40); // past the groove's end, as a hurried hand does
    QTest::mousePress(bar, Qt::LeftButton, {}, from);
    for (int i = 1; i <= 10; ++i)
        QTest::mouseMove(bar, from + (to - from) * i / 10);
    QTest::mouseRelease(bar, Qt::LeftButton, {}, to);
    const auto lastLineInSight = [&] {
        for (QLabel* label : blockLabels(*page)) {
            const QRect at(label->mapTo(scroll->viewport(), QPoint(0, 0)), label->size());
            if (label->text().contains(QString("Line %1 of the notice").arg(kLines - 1)))
                return scroll->viewport()->rect().contains(at);
        }
        return false;
    };
    QTRY_VERIFY2(lastLineInSight(), qPrintable(QString("%1 of %2 lines made, the thumb at %3 of %4")
                                                   .arg(page->reachedBlocks())
                                                   .arg(kLines)
                                                   .arg(bar->value())
                                                   .arg(bar->maximum())));
    QCOMPARE(bar->value(), bar->maximum());
}

// A text's narrowest width is its widest run between two places where a line may break, as a
// label works it out by laying the text out at width 0; the page finds it without that layout, and
// a word must never stick out of a text set that narrow.
void TestNoticeDetailPage::textNeedsItsWidestWord_data() {
    QTest::addColumn<QString>("line");
    QTest::newRow("words") << "Nodes in Tokyo and Frankfurt are back";
    QTest::newRow("bold and italic words") << "Nodes in **Tokyo** and *Frankfurt* are back";
    QTest::newRow("heading") << "## Maintenance of the Frankfurt nodes";
    QTest::newRow("code") << "Run `tarnix --check-everything-twice` once";
    QTest::newRow("one long address") << "https://status.a.test/notices/2026/maintenance-of-the-nodes";
    QTest::newRow("a word across styles") << "un**break**able and *so*on";
    QTest::newRow("Chinese, breakable anywhere") << "东京和法兰克福的节点已经恢复，请重新连接";
    QTest::newRow("Arabic") << "عادت العقد في طوكيو وفرانكفورت";
    QTest::newRow("quote") << "> Maintenance ends at 18:00 UTC";
}

void TestNoticeDetailPage::textNeedsItsWidestWord() {
    QFETCH(QString, line);
    fakes::OverlayWindow window(buildLightTheme());
    NoticeDetailPage* page = openLong(window, line);
    QVERIFY(window.show());
    const QList<QLabel*> labels = blockLabels(*page);
    QCOMPARE(labels.size(), 1);
    QLabel* text = labels.first();
    // The label's own reckoning, for the same text in the same place.
    QLabel reference(text->parentWidget());
    reference.setTextFormat(Qt::RichText);
    reference.setWordWrap(true);
    reference.setText(text->text());
    reference.setFont(text->font());
    const int ours = text->minimumSizeHint().width();
    const int theirs = reference.minimumSizeHint().width();
    QVERIFY2(ours >= theirs - 1 && ours <= theirs + 2,
             qPrintable(QString("%1 against %2").arg(ours).arg(theirs)));
}

// Scrolling a long notice to its end, ten screens at a time: each jump lays out the blocks it
// makes, and the texts of the blocks made before keep their layout, so the tenth jump costs what
// the first did and the end of 5,000 lines comes within a bounded number of jumps.
void TestNoticeDetailPage::scrollingOnLaysOutOnlyTheNewBlocks_data() {
    addKindsOfLines(QStringLiteral("> Quote %1"));
}

void TestNoticeDetailPage::scrollingOnLaysOutOnlyTheNewBlocks() {
    QFETCH(QStringList, kinds);
    constexpr int kLines = 5000;
    QHash<qsizetype, int> layouts; // by block; outlives the page, whose texts report to it
    fakes::OverlayWindow window(buildLightTheme());
    NoticeDetailPage* page = openLong(window, linesOfKinds(kinds, kLines));
    QVERIFY(window.show());
    QCoreApplication::processEvents();
    const qsizetype blocks = page->document().blocks.size();
    QVERIFY(page->reachedBlocks() < blocks);

    // The layouts of each block's texts, for every block widget made so far.
    const auto watchNewBlocks = [&] {
        for (QWidget* block : page->blockWidgets()) {
            if (block->property("watched").toBool())
                continue;
            block->setProperty("watched", true);
            const qsizetype index = block->property("markdownBlockIndex").toLongLong();
            for (QTextDocument* text : block->findChildren<QTextDocument*>())
                connect(text->documentLayout(), &QAbstractTextDocumentLayout::update, page,
                        [&layouts, index] { ++layouts[index]; });
        }
    };
    auto* scroll = page->findChild<QScrollArea*>("noticeScroll");
    QVERIFY(scroll);
    QScrollBar* bar = scroll->verticalScrollBar();
    const auto jump = [&] {
        bar->setValue(std::min(bar->maximum(), bar->value() + 10 * bar->pageStep()));
        QTest::qWait(0);
    };
    // Per jump, the layouts of blocks made before it that are out of sight after it (blocks let go
    // far from the sight are gone, and laid out no more).
    QStringList outOfSight;
    bool relaidOut = false;
    qsizetype made = page->reachedBlocks();
    for (int i = 0; i < 10; ++i) {
        watchNewBlocks();
        for (int& count : layouts)
            count = 0;
        QList<QPointer<QWidget>> before;
        for (QWidget* block : page->blockWidgets())
            before << block;
        jump();
        QVERIFY2(page->reachedBlocks() > made, qPrintable(QString::number(made)));
        made = page->reachedBlocks();
        int count = 0;
        for (const QPointer<QWidget>& block : before)
            if (block && block->visibleRegion().isEmpty())
                count += layouts.value(block->property("markdownBlockIndex").toLongLong());
        outOfSight << QString::number(count);
        relaidOut = relaidOut || count > 0;
    }
    QVERIFY2(!relaidOut,
             qPrintable("layouts of earlier blocks out of sight, per jump: " + outOfSight.join(' ')));

    for (int i = 0; i < 500 && page->reachedBlocks() < blocks; ++i)
        jump();
    QCOMPARE(page->reachedBlocks(), blocks);
    const QStringList texts = shownTexts(*page);
    QVERIFY(texts.last().contains(QString::number(kLines - 1)));
}

void TestNoticeDetailPage::screenshots_data() {
    QTest::addColumn<bool>("dark");
    QTest::newRow("light") << false;
    QTest::newRow("dark") << true;
}

void TestNoticeDetailPage::screenshots() {
    QFETCH(bool, dark);
    const Theme& theme = dark ? buildDarkTheme() : buildLightTheme();
    applyTheme(*qApp, theme);
    fakes::OverlayWindow window(theme);
    const QString image = m_fake->httpsUrl("/ok.png").toString();
    const QString body =
        "# Service notice\n"
        "## What changed\n"
        "Nodes in **Tokyo** and *Frankfurt* are back; see [the status page](https://status.a.test).\n"
        "\n\n"
        "> Maintenance ends at 18:00 UTC.\n"
        "### Details\n"
        "- Run `tarnix --check` once\n"
        "- [color=red]Old links stop working[/color], [color=#3a6]new ones[/color] start\n"
        "#### Markup stays text\n"
        "<b>x</b> and \\*stars\\* and a\\\\b\n"
        "[img] " +
        image +
        " [/img]\n"
        "A broken picture:[img]https://127.0.0.1:" +
        QString::number(m_fake->httpsPort()) + "/missing.png[/img]";
    auto* page = new NoticeDetailPage(notice("Tarnix service notice", body), m_http.get(), window.page);
    window.page->setLayout(new QVBoxLayout);
    window.page->layout()->setContentsMargins(0, 0, 0, 0);
    window.page->layout()->addWidget(page);
    QVERIFY(window.show());
    const QList<NoticeImageView*> images = page->findChildren<NoticeImageView*>();
    QCOMPARE(images.size(), 2);
    QTRY_VERIFY_WITH_TIMEOUT(images[0]->state() == NoticeImageView::State::Shown &&
                                 images[1]->state() == NoticeImageView::State::Failed,
                             10000);
    QTest::qWait(100);
    save(window.window, dark ? "notice_page_dark" : "notice_page_light");
    auto* scroll = page->findChild<QScrollArea*>("noticeScroll");
    QVERIFY(scroll);
    scroll->verticalScrollBar()->setValue(scroll->verticalScrollBar()->maximum());
    QTest::qWait(50);
    save(window.window, dark ? "notice_page_dark_end" : "notice_page_light_end");
    scroll->verticalScrollBar()->setValue(0);
    QTest::qWait(50);
    // The notice's own tag is shown as text, and every kind of block was made.
    QVERIFY(shownTexts(*page).contains("<b>x</b> and *stars* and a\\b"));
    QSet<int> kinds;
    for (QWidget* w : page->blockWidgets())
        kinds.insert(w->property("markdownBlockKind").toInt());
    for (MarkdownBlockKind k :
         {MarkdownBlockKind::Gap, MarkdownBlockKind::Quote, MarkdownBlockKind::Heading,
          MarkdownBlockKind::Bullet, MarkdownBlockKind::Paragraph, MarkdownBlockKind::Image})
        QVERIFY(kinds.contains(int(k)));
    // The card in the theme's colour behind the title.
    const QImage shot = window.window.grab().toImage();
    const QPoint inCard =
        page->titleLabel()->mapTo(&window.window, QPoint(page->titleLabel()->width() - 4, 2));
    QCOMPARE(shot.pixelColor(inCard).name(), dark ? QString("#1e1e1e") : theme.card.name());
    applyTheme(*qApp, buildLightTheme());
}

QTEST_MAIN(TestNoticeDetailPage)
#include "tst_notice_detail_page.moc"
