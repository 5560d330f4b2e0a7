// The root window of the screenshot tests returns from open only once its root is on screen: the
// root shown, its first page shown and painted, and the work that page posts on its first show done.
// The window may already be on screen when the root goes in (then the root's own show is only
// posted), so that case has a row of its own.
#undef QT_NO_CAST_FROM_ASCII
#include "support/await.h"
#include "support/root_window.h"
#include "ui/page.h"

#include <QPaintEvent>
#include <QPointer>
#include <QTest>
#include <QTimer>

using namespace tarnix;
using namespace tarnix::testkit;

namespace {

// A first page that notes its show, its first paint and the turn it asks for on its first show, as
// the home page starts its state after its first frame.
class RecordingPage : public Page {
public:
    bool shown = false;
    bool painted = false;
    bool startedAfterShow = false;

protected:
    void showEvent(QShowEvent* event) override {
        Page::showEvent(event);
        if (shown)
            return;
        shown = true;
        QTimer::singleShot(0, this, [this] { startedAfterShow = true; });
    }
    void paintEvent(QPaintEvent* event) override {
        Page::paintEvent(event);
        painted = true;
    }
};

} // namespace

class TestRootWindow : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void openReturnsWithTheRootOnScreen_data() {
        QTest::addColumn<bool>("windowFirst");
        QTest::newRow("root goes in at once") << false;
        QTest::newRow("window on screen before the root goes in") << true;
    }
    void openReturnsWithTheRootOnScreen() {
        QFETCH(bool, windowFirst);
        RootWindow rw(1, QStringLiteral("en_US"));
        if (windowFirst) {
            await(setUpWindow(rw.window));
            QVERIFY(waitForWindowExposed(&rw.window));
        }
        QPointer<RecordingPage> page;
        QVERIFY(rw.open([&page](Providers&) -> Page* { return page = new RecordingPage; }));
        // Read at once, as the tests read their pages right after open.
        QVERIFY(page);
        QVERIFY(rw.root->isVisible());
        QVERIFY(page->isVisible());
        QVERIFY(page->shown);
        QVERIFY(page->painted);
        QVERIFY(page->startedAfterShow);
    }
};

QTEST_MAIN(TestRootWindow)
#include "tst_root_window.moc"
