// The overlay host on a real (offscreen) window: dialogs answer through tasks, the barrier keeps
// clicks and focus away from the page, dismissal follows the options, a handle closes only its own
// layer, and sheets slide up to the window's bottom edge.
#undef QT_NO_CAST_FROM_ASCII
#include "support/await.h"
#include "support/ui_fakes/ui_fakes.h"
#include "ui/overlay_host.h"

#include <QApplication>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <QVBoxLayout>

using namespace tarnix;
using tarnix::fakes::OverlayWindow;
using tarnix::testkit::await;
using namespace std::chrono_literals;

namespace {

// A dialog body with a field and two buttons that close it with their values.
QWidget* choiceContent(int first = 1, int second = 2) {
    auto* w = new QWidget;
    auto* l = new QVBoxLayout(w);
    auto* field = new QLineEdit(w);
    field->setObjectName("field");
    l->addWidget(field);
    for (int v : {first, second}) {
        auto* b = new QPushButton(QString::number(v), w);
        b->setObjectName("choice" + QString::number(v));
        QObject::connect(b, &QPushButton::clicked, b, [b, v] { OverlayHost::closeWith(b, v); });
        l->addWidget(b);
    }
    return w;
}

QPoint outsidePanel(OverlayLayer* layer) {
    // Above the centred panel, inside the window.
    return QPoint(layer->width() / 2, std::max(2, layer->panel()->geometry().top() / 2));
}

} // namespace

class TestOverlayHost : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void init() { m_w = std::make_unique<OverlayWindow>(); }
    void cleanup() { m_w.reset(); }

    void dialogAnswersTheValueItClosedWith();
    void dismissal_data();
    void dismissal();
    void pageBelowGetsNoClick();
    void aBarKeptClearStaysInReach();
    void focusStaysInsideTheTopLayer();
    void handleClosesOnlyItsOwnLayer();
    void sheetSlidesUpToTheBottomEdge();
    void layerGoneWithTheWindowStillAnswers();
    void hostOfAWidgetOutsideAnyWindowIsNone();

private:
    std::unique_ptr<OverlayWindow> m_w;
};

void TestOverlayHost::dialogAnswersTheValueItClosedWith() {
    QVERIFY(m_w->show());
    OverlayHost* host = OverlayHost::of(m_w->page);
    QCOMPARE(host, m_w->host);
    auto task = host->showDialog(choiceContent(), {.name = "choice"});
    QVERIFY(host->topLayer().isOpen());
    QCOMPARE(host->topLayer().layer()->objectName(), QString("choice"));
    // The dialog sits centred inside the window and the grab of the window shows it.
    const QRect panel = host->topLayer().layer()->panel()->geometry();
    QVERIFY(QRect(QPoint(0, 0), m_w->window.size()).contains(panel));
    QVERIFY(std::abs(panel.left() - (m_w->window.width() - 1 - panel.right())) <= 1);
    QTest::mouseClick(host->topLayer().content()->findChild<QPushButton*>("choice2"), Qt::LeftButton);
    QCOMPARE(await(std::move(task), 5s), QVariant(2));
    QVERIFY(!host->topLayer().isOpen());
}

void TestOverlayHost::dismissal_data() {
    QTest::addColumn<bool>("barrierDismissible");
    QTest::addColumn<bool>("backDismissible");
    QTest::addColumn<QString>("action");
    QTest::addColumn<bool>("closes");
    QTest::newRow("outside click, barrier holds") << false << true << "outside" << false;
    QTest::newRow("outside click, barrier dismisses") << true << true << "outside" << true;
    QTest::newRow("click inside the panel") << true << true << "panel" << false;
    QTest::newRow("Esc, back allowed") << false << true << "esc" << true;
    QTest::newRow("Esc, back refused") << false << false << "esc" << false;
    QTest::newRow("back key, back refused") << true << false << "back" << false;
}

void TestOverlayHost::dismissal() {
    QFETCH(bool, barrierDismissible);
    QFETCH(bool, backDismissible);
    QFETCH(QString, action);
    QFETCH(bool, closes);
    QVERIFY(m_w->show());
    DialogHandle h = m_w->host->open(
        choiceContent(), {.barrierDismissible = barrierDismissible, .backDismissible = backDismissible});
    OverlayLayer* layer = h.layer();
    if (action == "outside")
        QTest::mouseClick(layer, Qt::LeftButton, {}, outsidePanel(layer));
    else if (action == "panel")
        QTest::mouseClick(layer->panel(), Qt::LeftButton, {}, QPoint(2, layer->panel()->height() - 2));
    else
        QTest::keyClick(QApplication::focusWidget(), action == "esc" ? Qt::Key_Escape : Qt::Key_Back);
    QCOMPARE(!h.isOpen(), closes);
    if (closes) // closed without a value
        QCOMPARE(await(h.result(), 5s), QVariant());
}

void TestOverlayHost::pageBelowGetsNoClick() {
    auto* layout = new QVBoxLayout(m_w->page);
    auto* button = new QPushButton("page button", m_w->page);
    layout->addWidget(button);
    QVERIFY(m_w->show());
    QSignalSpy clicked(button, &QPushButton::clicked);
    DialogHandle h = m_w->host->open(new QWidget, {.barrierDismissible = false});
    const QPoint onButton = button->mapTo(&m_w->window, button->rect().center());
    QWidget* hit = m_w->window.childAt(onButton);
    QVERIFY(hit);
    QVERIFY(hit == h.layer() || h.layer()->isAncestorOf(hit));
    QTest::mouseClick(hit, Qt::LeftButton, {}, hit->mapFrom(&m_w->window, onButton));
    QCOMPARE(clicked.count(), 0);
    QVERIFY(h.isOpen());
    h.close();
    // Once the layer is gone the page is reachable again.
    QCoreApplication::processEvents();
    QTest::mouseClick(button, Qt::LeftButton);
    QCOMPARE(clicked.count(), 1);
}

// A bar at the top that the host keeps clear (a title bar) takes clicks with a dialog open, the page
// below still none; while the bar is hidden the layer covers the whole window again.
void TestOverlayHost::aBarKeptClearStaysInReach() {
    auto* layout = new QVBoxLayout(m_w->page);
    layout->setContentsMargins(0, 0, 0, 0);
    auto* bar = new QPushButton("bar", m_w->page);
    bar->setFixedHeight(40);
    auto* button = new QPushButton("page button", m_w->page);
    layout->addWidget(bar);
    layout->addWidget(button);
    layout->addStretch(1);
    QVERIFY(m_w->show());
    m_w->host->keepClear(bar);
    QSignalSpy barClicked(bar, &QPushButton::clicked);
    QSignalSpy pageClicked(button, &QPushButton::clicked);
    DialogHandle h = m_w->host->open(new QWidget, {.barrierDismissible = false, .backDismissible = false});
    const auto clickThroughTheWindow = [this](QWidget* target) {
        QTest::mouseClick(m_w->window.windowHandle(), Qt::LeftButton, {},
                          target->mapTo(&m_w->window, target->rect().center()));
    };
    QCOMPARE(h.layer()->geometry(), m_w->window.rect().adjusted(0, 40, 0, 0));
    clickThroughTheWindow(bar);
    clickThroughTheWindow(button);
    QCOMPARE(barClicked.count(), 1);
    QCOMPARE(pageClicked.count(), 0);
    bar->hide();
    QTRY_COMPARE(h.layer()->geometry(), m_w->window.rect());
    bar->show();
    QTRY_COMPARE(h.layer()->geometry(), m_w->window.rect().adjusted(0, 40, 0, 0));
    QVERIFY(h.isOpen());
}

void TestOverlayHost::focusStaysInsideTheTopLayer() {
    QVERIFY(m_w->show());
    QApplication::setActiveWindow(&m_w->window);
    m_w->page->setFocus();
    DialogHandle h = m_w->host->open(choiceContent());
    auto* field = h.content()->findChild<QLineEdit*>("field");
    QTRY_COMPARE(QApplication::focusWidget(), field);
    // Something below asks for the focus: it comes back into the dialog.
    m_w->page->setFocus();
    QVERIFY(h.layer()->isAncestorOf(QApplication::focusWidget()));
    // Tab runs through the dialog's controls and wraps around inside it.
    for (int i = 0; i < 6; ++i) {
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        QVERIFY2(h.layer()->isAncestorOf(QApplication::focusWidget()),
                 qPrintable(QApplication::focusWidget()->objectName()));
    }
    h.close();
    QTRY_COMPARE(QApplication::focusWidget(), m_w->page);
}

void TestOverlayHost::handleClosesOnlyItsOwnLayer() {
    QVERIFY(m_w->show());
    DialogHandle loading = m_w->host->open(new QWidget, {.backDismissible = false, .name = "loading"});
    DialogHandle above = m_w->host->open(choiceContent(), {.name = "above"});
    QCOMPARE(m_w->host->layers().size(), 2);
    loading.close();
    QVERIFY(!loading.isOpen());
    QVERIFY(above.isOpen());
    QCOMPARE(m_w->host->topLayer().layer(), above.layer());
    QVERIFY(!m_w->host->layerNamed("loading").isOpen());
    // A second close of the same handle touches nothing else.
    loading.close();
    QVERIFY(above.isOpen());
    above.close(7);
    QCOMPARE(await(above.result(), 5s), QVariant(7));
    QVERIFY(m_w->host->layers().isEmpty());
}

void TestOverlayHost::sheetSlidesUpToTheBottomEdge() {
    m_w->host->setTimings({.sheetSlide = 120ms});
    QVERIFY(m_w->show());
    auto task = m_w->host->showSheet(choiceContent(3, 4), {.name = "sheet"});
    OverlayLayer* layer = m_w->host->topLayer().layer();
    QCOMPARE(layer->kind(), OverlayLayer::Kind::Sheet);
    QWidget* panel = layer->panel();
    // It starts below its place and ends with its bottom on the window's bottom edge, full width.
    QVERIFY(panel->geometry().bottom() > m_w->window.height() - 1);
    QTRY_COMPARE_WITH_TIMEOUT(panel->geometry().bottom(), m_w->window.height() - 1, 3000);
    QCOMPARE(panel->width(), m_w->window.width());
    QVERIFY(panel->height() < m_w->window.height());
    QTest::mouseClick(panel->findChild<QPushButton*>("choice4"), Qt::LeftButton);
    QCOMPARE(await(std::move(task), 5s), QVariant(4));
}

void TestOverlayHost::layerGoneWithTheWindowStillAnswers() {
    QVERIFY(m_w->show());
    auto task = m_w->host->showDialog(new QWidget);
    m_w.reset();
    QCOMPARE(await(std::move(task), 5s), QVariant());
}

void TestOverlayHost::hostOfAWidgetOutsideAnyWindowIsNone() {
    QWidget loose;
    QCOMPARE(OverlayHost::of(&loose), nullptr);
    QCOMPARE(OverlayHost::of(nullptr), nullptr);
    QVERIFY(!OverlayHost::closeWith(&loose));
}

QTEST_MAIN(TestOverlayHost)
#include "tst_overlay_host.moc"
