// The page context that pages hand to the connection: mounted while the page is shown, the
// system-proxy error dialog in the page's overlay, completed once the user closed it, and texts.
#undef QT_NO_CAST_FROM_ASCII
#include "core/app_localizations.h"
#include "core/preferences_store.h"
#include "engine/connection_provider.h"
#include "engine/proxy_service.h"
#include "engine/v2ray_service.h"
#include "support/await.h"
#include "support/connection_fixture.h"
#include "support/platform_fakes/fake_registry.h"
#include "support/platform_fakes/recording_command_runner.h"
#include "support/proxy_fixture.h"
#include "support/ui_fakes/ui_fakes.h"
#include "ui/page_connection_context.h"
#include "ui/page_stack.h"

#include <QLabel>
#include <QPushButton>
#include <QTemporaryDir>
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
    void refusedSystemProxyShowsTheDialogUntilClosed();
};

void TestPageConnectionContext::errorDialogShowsTheCauseAndCompletesOnClose() {
    OverlayWindow w;
    testkit::StaticServerList servers;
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

// The real connection provider over a registry that refuses the proxy value: the attempt shows the
// dialog in the page's overlay and ends, not connected, only once the user has closed it.
void TestPageConnectionContext::refusedSystemProxyShowsTheDialogUntilClosed() {
    QTemporaryDir dir;
    fakes::FakeRegistry registry;
    fakes::RecordingCommandRunner commands;
    testkit::CountingDnsCache dns;
    PreferencesStore store(dir.filePath("preferences.json"));
    ProxyService proxy(registry, commands, dns);
    V2RayService core(
        V2RayDeps{&store, nullptr, nullptr, &commands, &dns, nullptr, dir.filePath("no-core"), {}});
    ConnectionProvider provider(ConnectionDeps{&core, &proxy, &store, nullptr});
    testkit::StaticServerList list;
    list.nodes = {testkit::node("a", 100)};
    registry.fail(fakes::FakeRegistry::Op::Write, fakes::FakeRegistry::kAccessDenied, "ProxyServer", 1);

    OverlayWindow w;
    QVERIFY(w.show());
    provider.attachContext(new PageConnectionContext(w.page, &list));
    bool finished = false;
    bool answer = true;
    auto task = [&]() -> QCoro::Task<void> {
        answer = co_await provider.connect();
        finished = true;
    }();
    QTRY_VERIFY(w.host->layerNamed("systemProxyErrorDialog").isOpen());
    DialogHandle dialog = w.host->layerNamed("systemProxyErrorDialog");
    QVERIFY(dialog.content()->findChild<QLabel*>("errorCause")->text().contains("5"));
    QTest::qWait(100);
    QVERIFY(!finished); // the attempt waits for the user
    QTest::mouseClick(dialog.content()->findChild<QPushButton*>("closeButton"), Qt::LeftButton);
    await(std::move(task), 10s);
    QVERIFY(finished);
    QVERIFY(!answer);
    QVERIFY(!provider.isConnected());
}

QTEST_MAIN(TestPageConnectionContext)
#include "tst_page_connection_context.moc"
