// The page context that pages hand to the connection: mounted while the page is shown, the
// system-proxy error dialog in the page's overlay, completed once the user closed it, and texts.
#undef QT_NO_CAST_FROM_ASCII
#include "core/app_localizations.h"
#include "sources/empty_server_list.h"
#include "support/await.h"
#include "support/ui_fakes/ui_fakes.h"
#include "ui/page_connection_context.h"
#include "ui/page_stack.h"

#include <QLabel>
#include <QPushButton>
#include <QTest>
#include <QVBoxLayout>

using namespace tarnix;
using tarnix::fakes::OverlayWindow;
using tarnix::testkit::await;
using namespace std::chrono_literals;

class TestPageConnectionContext : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void errorDialogShowsTheCauseAndCompletesOnClose();
    void gonePageIsNotMountedAndShowsNothing();
    void textsOfKnownKeysOnly();
};

void TestPageConnectionContext::errorDialogShowsTheCauseAndCompletesOnClose() {
    OverlayWindow w;
    EmptyServerList servers;
    auto* context = new PageConnectionContext(w.page, &servers);
    QVERIFY(w.show());
    QVERIFY(context->isMounted());
    QCOMPARE(context->serverList(), &servers);
    bool done = false;
    auto task = [&]() -> QCoro::Task<void> {
        co_await context->showSystemProxyError("<b>registry</b> write refused");
        done = true;
    }();
    DialogHandle dialog = w.host->layerNamed("systemProxyErrorDialog");
    QVERIFY(dialog.isOpen());
    auto* cause = dialog.content()->findChild<QLabel*>("errorCause");
    QCOMPARE(cause->text(), QString("<b>registry</b> write refused"));
    QCOMPARE(cause->textFormat(), Qt::PlainText); // the cause is never read as markup
    QCOMPARE(dialog.content()->findChild<QLabel*>("errorTitle")->text(),
             AppLocalizations::current().systemProxySettings());
    // An outside click leaves it open; its one button closes it.
    QTest::mouseClick(dialog.layer(), Qt::LeftButton, {}, QPoint(5, 5));
    QVERIFY(dialog.isOpen());
    QVERIFY(!done);
    QTest::mouseClick(dialog.content()->findChild<QPushButton*>("closeButton"), Qt::LeftButton);
    await(std::move(task), 5s);
    QVERIFY(done);
    QVERIFY(w.host->layers().isEmpty());
}

void TestPageConnectionContext::gonePageIsNotMountedAndShowsNothing() {
    OverlayWindow w;
    auto* stack = new PageStack(w.page);
    (new QVBoxLayout(w.page))->addWidget(stack);
    stack->setFirstPage(new Page);
    auto* page = new Page;
    stack->push(page);
    QVERIFY(w.show());
    QPointer<PageConnectionContext> context = new PageConnectionContext(page, nullptr);
    QVERIFY(context->isMounted());
    stack->pop();
    QVERIFY(!context->isMounted());
    await(context->showSystemProxyError("late"), 5s);
    QVERIFY(w.host->layers().isEmpty());
    // The context goes with its page.
    QTRY_VERIFY(!context);
}

void TestPageConnectionContext::textsOfKnownKeysOnly() {
    QWidget page;
    PageConnectionContext context(&page, nullptr);
    QCOMPARE(context.text("close"), std::optional<QString>(AppLocalizations::current().close()));
    QCOMPARE(context.text("noSuchKeyAnywhere"), std::nullopt);
    // Outside a window with an overlay nothing is mounted.
    QVERIFY(!context.isMounted());
}

QTEST_MAIN(TestPageConnectionContext)
#include "tst_page_connection_context.moc"
