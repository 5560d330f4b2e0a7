// Test tables are easier to read with plain string literals.
#undef QT_NO_CAST_FROM_ASCII
#include "support/window_wait.h"
#include "ui/app_scroll_behavior.h"
#include "ui/page_stack.h"

#include <QAbstractButton>
#include <QApplication>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTest>
#include <QVBoxLayout>
#include <memory>

using namespace tarnix;

namespace {

// The page is created without a parent, so the caller has to hand it to a stack, which takes care
// of its lifetime from then on.
Page* namedPage(const QString& name) {
    auto* page = new Page;
    page->setObjectName(name);
    return page;
}

// Runs pushForResult and keeps what it answered.
struct Waiter {
    // Two levels of emptiness: an empty optional means the wait is still on, while an optional
    // holding an invalid QVariant means the page ended without a result. The cell is shared with
    // the coroutine, so a late answer still has somewhere to go.
    std::shared_ptr<std::optional<QVariant>> result = std::make_shared<std::optional<QVariant>>();
    QCoro::Task<void> task;
    Waiter(PageStack& stack, Page* page) {
        auto out = result;
        // Everything the coroutine needs is passed as a parameter, since parameters live on in its
        // frame. The lambda itself is a temporary that is gone after this statement, so a capture
        // would dangle once the coroutine resumes.
        task = [](PageStack& s, Page* p, std::shared_ptr<std::optional<QVariant>> o) -> QCoro::Task<void> {
            *o = co_await s.pushForResult(p);
        }(stack, page, out);
    }
};

} // namespace

// Each test builds its own stack and shares no state with the others, so they can run alone or in
// any order.
class TestPageStack : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void pushAndPopWithAResult();
    void firstPageIsNeverPopped();
    void replaceLeavesOnlyTheNewPage();
    void backBy_data();
    void backBy();
    void waiterHearsOfAStackThatGoesAway();
    void mouseDragScrolls_data();
    void mouseDragScrolls();
};

void TestPageStack::pushAndPopWithAResult() {
    PageStack stack;
    stack.resize(400, 600);
    stack.show();
    stack.setFirstPage(namedPage("first"));
    Page* second = namedPage("second");
    Waiter waiter(stack, second);
    // The task runs up to its first suspension while the Waiter is constructed, so the page is
    // already pushed here without an event loop turn.
    QCOMPARE(stack.depth(), 2);
    QCOMPARE(stack.top(), second);
    QVERIFY(second->isVisible());
    // Finishing ends the page's life, and only a guarded pointer can show that; the raw one must
    // not be used after it.
    QPointer<Page> gone(second);
    second->finish(QVariant("picked"));
    QTRY_VERIFY(waiter.result->has_value());
    QCOMPARE(waiter.result->value().toString(), "picked");
    QCOMPARE(stack.depth(), 1);
    QCOMPARE(stack.top()->objectName(), "first");
    QTRY_VERIFY(gone.isNull());
}

void TestPageStack::firstPageIsNeverPopped() {
    PageStack stack;
    stack.setFirstPage(namedPage("first"));
    QVERIFY(!stack.pop());
    QVERIFY(!stack.back());
    QCOMPARE(stack.depth(), 1);
    QCOMPARE(stack.top()->objectName(), "first");
}

void TestPageStack::replaceLeavesOnlyTheNewPage() {
    PageStack stack;
    stack.setFirstPage(namedPage("splash"));
    Waiter waiter(stack, namedPage("dialog"));
    // Taken before the replace, while the bottom page is still the splash with the dialog above
    // it.
    QPointer<Page> splash(stack.pages().first());
    stack.replace(namedPage("main"));
    QCOMPARE(stack.depth(), 1);
    QCOMPARE(stack.top()->objectName(), "main");
    // The replaced pages end without a result, and go away.
    QTRY_VERIFY(waiter.result->has_value());
    QVERIFY(!waiter.result->value().isValid());
    QTRY_VERIFY(splash.isNull());
    QVERIFY(!stack.back());
}

void TestPageStack::backBy_data() {
    QTest::addColumn<QString>("how");
    QTest::newRow("Esc") << "esc";
    QTest::newRow("back button of the page") << "button";
    QTest::newRow("mouse back button") << "mouse";
}

void TestPageStack::backBy() {
    QFETCH(QString, how);
    PageStack stack;
    stack.resize(400, 600);
    stack.show();
    QVERIFY(tarnix::testkit::waitForWindowExposed(&stack));
    stack.setFirstPage(namedPage("first"));
    Page* second = namedPage("second");
    auto* layout = new QVBoxLayout(second);
    // No signal is connected here: the button has to lead back by itself.
    QAbstractButton* backButton = second->makeBackButton();
    layout->addWidget(backButton);
    layout->addStretch();
    Waiter waiter(stack, second);
    QCOMPARE(stack.depth(), 2);
    // Esc goes to the top page. The mouse case presses the back button on the stack itself, at a
    // point well below the page's button, which the stretch keeps at the top.
    if (how == "esc")
        QTest::keyClick(stack.top(), Qt::Key_Escape);
    else if (how == "button")
        QTest::mouseClick(backButton, Qt::LeftButton);
    else
        QTest::mouseClick(&stack, Qt::BackButton, {}, QPoint(200, 500));
    // The page leaves the stack at once, but its waiter may hear of it only when events run, hence
    // the retry below.
    QCOMPARE(stack.depth(), 1);
    QTRY_VERIFY(waiter.result->has_value());
    QVERIFY(!waiter.result->value().isValid());
    // At the first page, back does nothing.
    QTest::keyClick(stack.top(), Qt::Key_Escape);
    QCOMPARE(stack.depth(), 1);
}

void TestPageStack::waiterHearsOfAStackThatGoesAway() {
    auto stack = std::make_unique<PageStack>();
    stack->setFirstPage(namedPage("first"));
    Waiter waiter(*stack, namedPage("second"));
    // The coroutine is suspended on this stack. Its reference to the stack dangles from here on,
    // so it may only write the shared cell when it resumes.
    stack.reset();
    QTRY_VERIFY(waiter.result->has_value());
    QVERIFY(!waiter.result->value().isValid());
}

void TestPageStack::mouseDragScrolls_data() {
    QTest::addColumn<bool>("onButton");
    QTest::newRow("drag on the content") << false;
    QTest::newRow("drag that starts on a button") << true;
}

void TestPageStack::mouseDragScrolls() {
    QFETCH(bool, onButton);
    PageStack stack;
    stack.resize(400, 600);
    auto* page = namedPage("list");
    auto* layout = new QVBoxLayout(page);
    auto* area = new QScrollArea(page);
    auto* content = new QWidget;
    auto* contentLayout = new QVBoxLayout(content);
    auto* button = new QPushButton("row");
    button->setFixedHeight(200);
    // The spacing leaves bare content above the button for the drag that starts at y = 100. With
    // 250 + 200 + 3000 pixels the content is far taller than the window, so the range never limits
    // the drags below.
    contentLayout->addSpacing(250);
    contentLayout->addWidget(button);
    contentLayout->addSpacing(3000);
    area->setWidget(content);
    area->setWidgetResizable(true);
    layout->addWidget(area);
    stack.setFirstPage(page); // the stack gives its pages the drag behaviour
    stack.show();
    QVERIFY(tarnix::testkit::waitForWindowExposed(&stack));
    QSignalSpy clicks(button, &QPushButton::clicked);
    QScrollBar* bar = area->verticalScrollBar();
    QCOMPARE(bar->value(), 0);

    // A click stays a click.
    QTest::mouseClick(button, Qt::LeftButton, {}, QPoint(50, 100));
    QCOMPARE(clicks.count(), 1);
    QCOMPARE(bar->value(), 0);

    QWidget* target = onButton ? static_cast<QWidget*>(button) : content;
    const QPoint start = onButton ? QPoint(50, 150) : QPoint(50, 100);
    // The pointer moves in fixed screen places, as a real one does, while the content moves under it.
    QWidget* viewport = area->viewport();
    // Mapped before the drag, because the same point of the target maps elsewhere once the content
    // has scrolled.
    const QPoint onViewport = target->mapTo(viewport, start);
    QTest::mousePress(target, Qt::LeftButton, {}, start);
    // Ten steps of 12 pixels take the pointer 120 up, and the bar must follow pixel for pixel to
    // 120, with nothing lost at the start of the drag.
    for (int step = 1; step <= 10; ++step)
        QTest::mouseMove(viewport, onViewport - QPoint(0, step * 12));
    QTest::mouseRelease(viewport, Qt::LeftButton, {}, onViewport - QPoint(0, 120));
    QCOMPARE(bar->value(), 120);
    // The drag was not a click, and the button is not left pressed.
    QCOMPARE(clicks.count(), 1);
    QVERIFY(!button->isDown());

    // Back down again.
    QTest::mousePress(viewport, Qt::LeftButton, {}, QPoint(20, 400));
    QTest::mouseMove(viewport, QPoint(20, 460));
    QTest::mouseRelease(viewport, Qt::LeftButton, {}, QPoint(20, 460));
    // Pulling 60 pixels down, in a single move, takes the bar from 120 back to 60.
    QCOMPARE(bar->value(), 60);
}

QTEST_MAIN(TestPageStack)
#include "tst_page_stack.moc"
