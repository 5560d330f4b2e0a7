// UIUtils on a real (offscreen) window: the one toast, the confirm dialog's layouts clicked in the
// overlay, the loading and update dialogs, the installer download with recording desktop fakes,
// and safeSetState.
#undef QT_NO_CAST_FROM_ASCII
#include "support/await.h"
#include "support/log_capture.h"
#include "support/ui_fakes/ui_fakes.h"
#include "ui/confirm_dialog.h"
#include "ui/page_stack.h"
#include "ui/toast_view.h"
#include "ui/ui_utils.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>

using namespace tarnix;
using tarnix::fakes::OverlayWindow;
using tarnix::fakes::RecordingDesktop;
using tarnix::testkit::await;
using namespace std::chrono_literals;

// Drives the overlay helpers against a new window per test and checks what they leave behind:
// widgets found in the window tree, layers held by the host, grabbed pixels and awaited answers.
// Dialog tests follow one order: start the task, act on the open layer, then await the result,
// because nothing would press a button while await runs. Toasts start in a later turn of the event
// loop, so they are polled for, whereas layers and snack bars are read straight after the call.
// Log captures and desktop fakes are set up before the call they observe. The metatype declared
// here lets ConfirmChoice serve as a test data column.
Q_DECLARE_METATYPE(tarnix::ConfirmChoice)

namespace {

// Searches the whole tree, so it also returns toasts that have not started yet and replaced ones
// still waiting for deletion. Callers therefore poll the size, or pick by message, when an older
// toast may linger.
QList<ToastView*> toastsIn(QWidget* window) {
    return window->findChildren<ToastView*>();
}

UpdateInfo update(const QString& windowsUrl, const QString& version = "2.0.0") {
    UpdateInfo info;
    info.version = version;
    // A null string leaves the field as UpdateInfo creates it, while an empty but non-null string
    // is still assigned.
    if (!windowsUrl.isNull())
        info.downloadUrlWindows = windowsUrl;
    return info;
}

} // namespace

// Slots ending in _data fill the table for the slot of the same name, and QTest runs that slot
// once per row.
class TestUiUtils : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // Runs before every test and every data row, so no toast or layer carries over. The window is
    // not shown here: each test calls show() itself when needed, which lets toastColours swap in a
    // themed window first.
    void init() { m_w = std::make_unique<OverlayWindow>(); }
    void cleanup() {
        // The window goes before the wait, so that deletions it leaves pending are handled by this
        // event loop and not during the next test.
        m_w.reset();
        QTest::qWait(10); // deleteLater of the last toast
    }

    void twoToastsInOneTurnShowOnlyTheLater();
    void newerToastRemovesTheShownOneAtOnce();
    void toastStaysItsDurationPlusTheFadeOut();
    void toastColours_data();
    void toastColours();
    void toastForAGonePageShowsNothing();

    void confirmButtons_data();
    void confirmButtons();
    void confirmForAGonePageAnswersFalse();
    void confirmThatFailsToShowAnswersFalse();
    void snackBarAtTheBottomReplacedAndActed();

    void loadingDialogClosesOnlyByItsHandle();
    void updateDialogBackOnlyWhenNotForced_data();
    void updateDialogBackOnlyWhenNotForced();
    void updateDialogWithoutContentIsLogged();

    void installerDownload_data();
    void installerDownload();

    void externalLinks_data();
    void externalLinks();
    void safeSetStateOnlyWhileMounted();

private:
    // Owns the window, page and host that the tests reach through it; raw pointers taken from it
    // are valid only until cleanup() or a reassignment.
    std::unique_ptr<OverlayWindow> m_w;
};

// No event loop runs between the two calls, so both views exist but neither has started. That
// gives the test time to attach a spy to each and prove that the first never starts.
void TestUiUtils::twoToastsInOneTurnShowOnlyTheLater() {
    QVERIFY(m_w->show());
    UIUtils::showToast(m_w->page, "first");
    UIUtils::showToast(m_w->page, "second");
    const QList<ToastView*> made = toastsIn(&m_w->window);
    QCOMPARE(made.size(), 2);
    QSignalSpy firstStarted(made[0], &ToastView::started);
    QSignalSpy secondStarted(made[1], &ToastView::started);
    QTRY_COMPARE(secondStarted.count(), 1);
    // Checked once the second has started: a zero here means the first was dropped, not merely
    // late.
    QCOMPARE(firstStarted.count(), 0);
    QTRY_VERIFY(m_w->host->toast());
    QCOMPARE(static_cast<ToastView*>(m_w->host->toast())->message(), QString("second"));
    // The dropped view is deleted in a later turn, so the count falls from 2 to 1 only after some
    // polling.
    QTRY_COMPARE(toastsIn(&m_w->window).size(), 1);
}

void TestUiUtils::newerToastRemovesTheShownOneAtOnce() {
    QVERIFY(m_w->show());
    // Ten seconds keeps the old toast from expiring by itself, so its disappearance can only come
    // from the newer one.
    UIUtils::showToast(m_w->page, "old", std::nullopt, 10s);
    QPointer<ToastView> old = toastsIn(&m_w->window).value(0);
    // Waits for the fade-in to end, so that it is a fully shown toast that gets replaced.
    QTRY_COMPARE(old->opacity(), 1.0);
    UIUtils::showToast(m_w->page, "new", std::nullopt, 10s);
    // Gone at once: no fade-out, not even one turn of the event loop.
    QVERIFY(!old || !old->isVisible());
    // The old view may still be in the tree, hidden and awaiting deletion, so the new one is found
    // by its message and not by its index.
    ToastView* fresh = nullptr;
    for (ToastView* t : toastsIn(&m_w->window))
        if (t->message() == "new")
            fresh = t;
    QVERIFY(fresh);
    QSignalSpy started(fresh, &ToastView::started);
    QTRY_COMPARE(started.count(), 1);
    // It fades in: partly transparent first, opaque after the fade.
    QElapsedTimer sinceStart;
    sinceStart.start();
    QVERIFY(fresh->opacity() < 1.0);
    QTRY_COMPARE(fresh->opacity(), 1.0);
    // The stopwatch starts when polling notices the signal, which can be a little after the fade
    // began, so only a lower bound is checked.
    QVERIFY2(sinceStart.elapsed() >= 150, qPrintable(QString::number(sinceStart.elapsed())));
}

void TestUiUtils::toastStaysItsDurationPlusTheFadeOut() {
    QVERIFY(m_w->show());
    UIUtils::showToast(m_w->page, "short", std::nullopt, 300ms);
    ToastView* toast = toastsIn(&m_w->window).value(0);
    QSignalSpy started(toast, &ToastView::started);
    QSignalSpy removed(toast, &ToastView::removed);
    QElapsedTimer clock;
    QTRY_COMPARE(started.count(), 1);
    clock.start();
    // 250 ms is well before the removal due at 300 + 200 = 500 ms, so a removal seen here would
    // mean the duration was cut short.
    QTest::qWait(250);
    QCOMPARE(removed.count(), 0);
    QTRY_COMPARE_WITH_TIMEOUT(removed.count(), 1, 3000);
    // 300 ms shown, then the 200 ms fade-out.
    QVERIFY2(clock.elapsed() >= 480, qPrintable(QString::number(clock.elapsed())));
    QCOMPARE(m_w->host->toast(), nullptr);
}

// An invalid QColor stands for "no colour given" and becomes nullopt in the test. Expected values
// are lower case because QColor::name() returns them that way.
void TestUiUtils::toastColours_data() {
    QTest::addColumn<bool>("dark");
    QTest::addColumn<QColor>("given");
    QTest::addColumn<QString>("expected");
    QTest::newRow("light") << false << QColor() << "#333333";
    QTest::newRow("dark") << true << QColor() << "#424242";
    QTest::newRow("success green") << false << QColor(kSuccessGreen) << "#4caf50";
}

void TestUiUtils::toastColours() {
    QFETCH(bool, dark);
    QFETCH(QColor, given);
    QFETCH(QString, expected);
    // Replaces the window made by init(), and must come before show() so that the toast is drawn
    // under the row's theme.
    m_w = std::make_unique<OverlayWindow>(dark ? buildDarkTheme() : buildLightTheme());
    QVERIFY(m_w->show());
    UIUtils::showToast(m_w->page, "colour", given.isValid() ? std::optional<QColor>(given) : std::nullopt,
                       10s);
    ToastView* toast = toastsIn(&m_w->window).value(0);
    // A toast still fading would blend with the page behind it and give a different pixel colour.
    QTRY_COMPARE(toast->opacity(), 1.0);
    const QImage shot = m_w->window.grab().toImage();
    // 16 from the sides, 15 from the top; sampled inside the box, clear of the corners and the text.
    const QRect box = toast->box().translated(toast->pos());
    QCOMPARE(box.left(), 16);
    QCOMPARE(box.top(), 15);
    // QRect::right() is left + width - 1, so a gap of 16 puts the last column at window width - 1
    // - 16.
    QCOMPARE(box.right(), m_w->window.width() - 1 - 16);
    QCOMPARE(shot.pixelColor(box.left() + 6, box.center().y()).name(), expected);
    QCOMPARE(shot.pixelColor(box.right() - 6, box.center().y()).name(), expected);
}

// Covers two stages of a page's end: popped but still allocated, when the pointer is valid, and
// deleted, when the QPointer has turned null.
void TestUiUtils::toastForAGonePageShowsNothing() {
    auto* stack = new PageStack(m_w->page);
    auto* layout = new QVBoxLayout(m_w->page);
    layout->addWidget(stack);
    stack->setFirstPage(new Page);
    auto* leaving = new Page;
    stack->push(leaving);
    QVERIFY(m_w->show());
    // Establishes that the page counted as mounted before the pop, so the later false result comes
    // from the pop itself.
    QVERIFY(UIUtils::isMounted(leaving));
    stack->pop();
    // Popped but not yet deleted, then deleted: neither shows anything.
    QVERIFY(!UIUtils::isMounted(leaving));
    UIUtils::showToast(leaving, "late");
    QPointer<Page> gone = leaving;
    QTRY_VERIFY(!gone);
    UIUtils::showToast(gone, "later");
    // Gives the event loop time to start a toast that was wrongly queued before the window is
    // searched.
    QTest::qWait(50);
    QVERIFY(toastsIn(&m_w->window).isEmpty());
}

// "answer" is what the task returns and "action" names the callback expected to run, empty for
// none. DeleteInvalid runs its callback yet answers false; in the delete layout only DeleteAll
// answers true. With both flags set, the delete layout wins.
void TestUiUtils::confirmButtons_data() {
    QTest::addColumn<bool>("deleteChoice");
    QTest::addColumn<bool>("testMethodChoice");
    QTest::addColumn<int>("layout");
    QTest::addColumn<ConfirmChoice>("press");
    QTest::addColumn<bool>("answer");
    QTest::addColumn<QString>("action");
    const int plain = int(ConfirmDialog::Layout::Plain);
    const int del = int(ConfirmDialog::Layout::DeleteChoice);
    const int test = int(ConfirmDialog::Layout::TestMethodChoice);
    QTest::newRow("plain cancel") << false << false << plain << ConfirmChoice::Cancel << false << "";
    QTest::newRow("plain confirm") << false << false << plain << ConfirmChoice::Confirm << true << "";
    QTest::newRow("delete close") << true << false << del << ConfirmChoice::Close << false << "";
    QTest::newRow("delete invalid") << true << false << del << ConfirmChoice::DeleteInvalid << false
                                    << "invalid";
    QTest::newRow("delete all") << true << false << del << ConfirmChoice::DeleteAll << true << "";
    QTest::newRow("both flags: delete layout")
        << true << true << del << ConfirmChoice::DeleteAll << true << "";
    QTest::newRow("test close") << false << true << test << ConfirmChoice::Close << false << "";
    QTest::newRow("test tcp") << false << true << test << ConfirmChoice::TcpPing << false << "tcp";
    QTest::newRow("test real") << false << true << test << ConfirmChoice::RealConnection << false << "real";
}

void TestUiUtils::confirmButtons() {
    QFETCH(bool, deleteChoice);
    QFETCH(bool, testMethodChoice);
    QFETCH(int, layout);
    QFETCH(ConfirmChoice, press);
    QFETCH(bool, answer);
    QFETCH(QString, action);
    QVERIFY(m_w->show());
    QStringList ran;
    // Starts as true so that the final check passes only if the callback ran and saw the dialog
    // closed.
    bool openWhenRun = true;
    const auto record = [&](const QString& name) {
        // The name is copied because the returned callback outlives this parameter. The other
        // captures are references to locals that live until the task has been awaited.
        return [&, name] {
            ran << name;
            openWhenRun = m_w->host->layerNamed("confirmDialog").isOpen();
        };
    };
    auto task = UIUtils::showConfirmDialog(m_w->page, {.title = "Title",
                                                       .message = "Message",
                                                       .deleteChoice = deleteChoice,
                                                       .testMethodChoice = testMethodChoice,
                                                       .onDeleteInvalid = record("invalid"),
                                                       .onRealConnectionTest = record("real"),
                                                       .onTcpPingTest = record("tcp")});
    // The dialog is already open here: the task runs up to its first suspension inside the call,
    // with no event loop needed.
    DialogHandle dialog = m_w->host->layerNamed("confirmDialog");
    QVERIFY(dialog.isOpen());
    // findChild() looks only below an object, so the content is also tried as the ConfirmDialog
    // itself.
    auto* content = dialog.content()->findChild<ConfirmDialog*>();
    if (!content)
        content = qobject_cast<ConfirmDialog*>(dialog.content());
    QVERIFY(content);
    QCOMPARE(int(content->layout()), layout);
    // The message shows only in the plain layout.
    bool messageShown = false;
    for (QLabel* l : content->findChildren<QLabel*>())
        messageShown = messageShown || l->text() == "Message";
    QCOMPARE(messageShown, layout == int(ConfirmDialog::Layout::Plain));
    QAbstractButton* button = content->button(press);
    QVERIFY2(button, qPrintable(ConfirmDialog::buttonName(press)));
    QTest::mouseClick(button, Qt::LeftButton);
    QCOMPARE(await(std::move(task), 5s), answer);
    // Comparing the whole list catches a callback that ran twice as well as one that belongs to
    // another button.
    QCOMPARE(ran, action.isEmpty() ? QStringList() : QStringList{action});
    if (!action.isEmpty())
        QVERIFY(!openWhenRun); // the action runs after the dialog has closed
    QVERIFY(!m_w->host->topLayer().isOpen());
}

void TestUiUtils::confirmForAGonePageAnswersFalse() {
    QVERIFY(m_w->show());
    // The QPointer becomes null when the widget is deleted, so the call below receives a null page
    // and must still finish with an answer.
    QPointer<QWidget> page = new QWidget(&m_w->window);
    delete page.data();
    QCOMPARE(await(UIUtils::showConfirmDialog(page, {.title = "t", .message = "m"}), 5s), false);
    // A widget outside any window with an overlay is not mounted either.
    QWidget loose;
    QCOMPARE(await(UIUtils::showConfirmDialog(&loose, {.title = "t", .message = "m"}), 5s), false);
    QVERIFY(m_w->host->layers().isEmpty());
    // Esc on a shown one answers false too.
    auto task = UIUtils::showConfirmDialog(m_w->page, {.title = "t", .message = "m"});
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Escape);
    QCOMPARE(await(std::move(task), 5s), false);
}

// The content builder throws while the dialog is being made. The exception must not reach the
// caller: the task answers false, no layer stays behind and the failure is logged.
void TestUiUtils::confirmThatFailsToShowAnswersFalse() {
    QVERIFY(m_w->show());
    testkit::LogCapture log;
    const bool answer =
        await(UIUtils::showConfirmDialog(
                  m_w->page,
                  {.title = "t", .contentView = []() -> QWidget* { throw std::runtime_error("no view"); }}),
              5s);
    QCOMPARE(answer, false);
    QVERIFY(m_w->host->layers().isEmpty());
    QTRY_VERIFY(log.entries().join('\n').contains("显示确认对话框失败"));
}

void TestUiUtils::snackBarAtTheBottomReplacedAndActed() {
    QVERIFY(m_w->show());
    int actions = 0;
    UIUtils::showSnackBar(m_w->page, {.message = "first", .duration = 10s});
    // Unlike a toast, the snack bar is available from the host as soon as the call returns.
    QPointer<QWidget> first = m_w->host->snackBar();
    QVERIFY(first);
    UIUtils::showSnackBar(m_w->page, {.message = "second",
                                      .background = kFailureRed,
                                      .duration = 10s,
                                      .actionText = "Retry",
                                      .onAction = [&] { ++actions; }});
    QVERIFY(!first || !first->isVisible());
    auto* bar = qobject_cast<SnackBarView*>(m_w->host->snackBar());
    QVERIFY(bar);
    QCOMPARE(bar->message(), QString("second"));
    // 16 above the bottom edge, 16 from the sides.
    QCOMPARE(bar->geometry().bottom(), m_w->window.height() - 1 - 16);
    QCOMPARE(bar->geometry().left(), 16);
    const QImage shot = m_w->window.grab().toImage();
    // Sampled 4 pixels in from the left edge at mid height, where the given background shows and
    // no text is expected.
    QCOMPARE(shot.pixelColor(bar->geometry().left() + 4, bar->geometry().center().y()).name(),
             QString("#f44336"));
    QTest::mouseClick(bar->actionButton(), Qt::LeftButton);
    QCOMPARE(actions, 1);
    // Pressing the action also dismisses the bar within the click itself, so no polling is needed,
    // even though its 10 s are not over.
    QVERIFY(!m_w->host->snackBar());
    // Without an action it goes by itself after its time.
    UIUtils::showSnackBar(m_w->page, {.message = "short", .duration = 100ms});
    QVERIFY(m_w->host->snackBar());
    QTRY_VERIFY(!m_w->host->snackBar());
}

void TestUiUtils::loadingDialogClosesOnlyByItsHandle() {
    QVERIFY(m_w->show());
    DialogHandle loading = UIUtils::showLoadingDialog(m_w->page, "Testing", "3 nodes");
    QVERIFY(loading.isOpen());
    OverlayLayer* layer = loading.layer();
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Escape);
    // A point in the layer's corner, away from the panel, stands for a click outside the dialog.
    QTest::mouseClick(layer, Qt::LeftButton, {}, QPoint(5, 5));
    QVERIFY(loading.isOpen());
    QCOMPARE(loading.content()->findChild<QLabel*>("loadingDetail")->text(), QString("3 nodes"));
    // A confirm dialog opens above it; closing the loading dialog leaves that one alone.
    auto confirm = UIUtils::showConfirmDialog(m_w->page, {.title = "above", .message = "m"});
    // Closes the lower of two open layers, which shows that the handle acts on its own layer and
    // not on whichever is on top.
    loading.close();
    QVERIFY(!loading.isOpen());
    DialogHandle top = m_w->host->topLayer();
    QVERIFY(top.isOpen());
    QCOMPARE(top.layer()->objectName(), QString("confirmDialog"));
    QTest::mouseClick(top.content()->findChild<QAbstractButton*>("confirmButton"), Qt::LeftButton);
    // The dialog above must still deliver its own answer after the layer below it has gone.
    QCOMPARE(await(std::move(confirm), 5s), true);
    QVERIFY(m_w->host->layers().isEmpty());
}

void TestUiUtils::updateDialogBackOnlyWhenNotForced_data() {
    QTest::addColumn<bool>("forced");
    QTest::newRow("optional") << false;
    QTest::newRow("forced") << true;
}

void TestUiUtils::updateDialogBackOnlyWhenNotForced() {
    QFETCH(bool, forced);
    // Starts as the opposite of the expected flag, so the later comparison holds only if the
    // factory was called with the right value.
    bool gotForced = !forced;
    ScopedUpdateDialogFactory factory([&](const UpdateInfo& info, bool f) -> QWidget* {
        gotForced = f;
        return new QLabel("Version " + info.version);
    });
    QVERIFY(m_w->show());
    bool done = false;
    auto task = [&]() -> QCoro::Task<void> {
        co_await UIUtils::showUpdateDialog(m_w->page, update("https://127.0.0.1/setup.exe"), forced);
        done = true;
    }();
    DialogHandle dialog = m_w->host->layerNamed("updateDialog");
    QVERIFY(dialog.isOpen());
    QCOMPARE(gotForced, forced);
    QTest::mouseClick(dialog.layer(), Qt::LeftButton, {}, QPoint(5, 5));
    QVERIFY(dialog.isOpen());
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Escape);
    // One Esc decides both rows: the optional dialog closes, the forced one stays open. The click
    // outside just before must close neither.
    QCOMPARE(dialog.isOpen(), forced);
    // A forced dialog has to be closed through its handle, or the task would not finish and the
    // await below would run out of time.
    if (forced)
        dialog.close();
    await(std::move(task), 5s);
    QVERIFY(done);
}

void TestUiUtils::updateDialogWithoutContentIsLogged() {
    ScopedUpdateDialogFactory none({});
    QVERIFY(m_w->show());
    testkit::LogCapture log;
    // With no content to show, the task must still complete instead of waiting for a dialog that
    // cannot be closed.
    await(UIUtils::showUpdateDialog(m_w->page, update("https://127.0.0.1/x.exe"), false), 5s);
    QVERIFY(m_w->host->layers().isEmpty());
    QTRY_VERIFY(log.entries().join('\n').contains("显示更新对话框失败"));
}

// "opens" is what the fake opener answers, "launched" whether the URL reached it. A refused https
// URL is both launched and copied, because copying is the fallback after the attempt. An http or
// file URL is copied without any attempt, even though the opener would have accepted it.
void TestUiUtils::installerDownload_data() {
    QTest::addColumn<QString>("url");
    QTest::addColumn<bool>("opens");
    QTest::addColumn<bool>("forced");
    QTest::addColumn<bool>("launched");
    QTest::addColumn<bool>("copied");
    QTest::newRow("https opened") << "https://127.0.0.1:8443/setup.exe" << true << false << true << false;
    QTest::newRow("https refused: copied")
        << "https://127.0.0.1:8443/setup.exe" << false << false << true << true;
    QTest::newRow("http never launched") << "http://127.0.0.1/setup.exe" << true << false << false << true;
    QTest::newRow("file never launched") << "file:///tmp/setup.exe" << true << false << false << true;
    QTest::newRow("forced, opened") << "https://127.0.0.1:8443/setup.exe" << true << true << true << false;
    QTest::newRow("forced, copied") << "https://127.0.0.1:8443/setup.exe" << false << true << true << true;
}

void TestUiUtils::installerDownload() {
    QFETCH(QString, url);
    QFETCH(bool, opens);
    QFETCH(bool, forced);
    QFETCH(bool, launched);
    QFETCH(bool, copied);
    RecordingDesktop desktop;
    desktop.opens = opens;
    QVERIFY(m_w->show());
    // Exit times are counted on the fake's own clock, so its reading before the call is subtracted
    // later to get the delay.
    const qint64 start = desktop.exit.sinceStart();
    auto task = openUpdateDownload(m_w->page, update(url), forced);
    // Checked before the await: opening and copying both happen before the task first suspends.
    QCOMPARE(desktop.opened, launched ? QList<QUrl>{QUrl(url)} : QList<QUrl>{});
    QCOMPARE(desktop.clipboard.text(), copied ? url : QString());
    if (copied) {
        QTRY_VERIFY(m_w->host->toast());
        auto* toast = static_cast<ToastView*>(m_w->host->toast());
        QCOMPARE(toast->message(), AppLocalizations::current().linkCopied());
        QCOMPARE(toast->duration(), 5000ms);
    }
    await(std::move(task), 5s);
    if (forced) {
        QCOMPARE(desktop.exit.codes(), QList<int>{0});
        // At least 450 ms must pass between the call and the exit. The code list was checked
        // first, so value(0) is a real entry.
        const qint64 after = desktop.exit.calledAt().value(0) - start;
        QVERIFY2(after >= 450, qPrintable(QString::number(after)));
    } else {
        // Waits longer than the 450 ms bound of the forced case, so a delayed exit would have been
        // recorded by now.
        QTest::qWait(600);
        QVERIFY(desktop.exit.codes().isEmpty());
    }
}

void TestUiUtils::externalLinks_data() {
    QTest::addColumn<QString>("url");
    QTest::addColumn<bool>("handedOn");
    QTest::newRow("https") << "https://127.0.0.1/notice" << true;
    QTest::newRow("http") << "http://127.0.0.1/notice" << true;
    QTest::newRow("mailto") << "mailto:support@127.0.0.1" << true;
    QTest::newRow("javascript") << "javascript:alert(1)" << false;
    QTest::newRow("file") << "file:///etc/passwd" << false;
    QTest::newRow("custom handler") << "ms-settings:network-proxy" << false;
    QTest::newRow("not a link") << "::::" << false;
}

void TestUiUtils::externalLinks() {
    QFETCH(QString, url);
    QFETCH(bool, handedOn);
    RecordingDesktop desktop;
    // The opener would accept anything, so a false result from the first call can only come from
    // the link being rejected beforehand.
    desktop.opens = true;
    testkit::LogCapture log;
    QCOMPARE(UIUtils::openExternalLink(url), handedOn);
    QCOMPARE(desktop.opened.size(), handedOn ? 1 : 0);
    if (!handedOn)
        QTRY_VERIFY(log.entries().join('\n').contains("链接不可打开"));
    // An opener that fails is reported as not opened.
    desktop.opens = false;
    // Holds for every row: rejected links stay false, and accepted ones now report the opener's
    // failure.
    QVERIFY(!UIUtils::openExternalLink(url));
}

// The callback runs inside the call, once, and the result tells whether it ran. After the deletion
// the QPointer is null, so the call returns false and the counter stays at 1.
void TestUiUtils::safeSetStateOnlyWhileMounted() {
    QVERIFY(m_w->show());
    QPointer<QWidget> label = new QLabel(m_w->page);
    int runs = 0;
    QVERIFY(safeSetState(label, [&] { ++runs; }));
    QCOMPARE(runs, 1);
    delete label.data();
    QVERIFY(!safeSetState(label, [&] { ++runs; }));
    QCOMPARE(runs, 1);
}

// Supplies main() with the application object that widgets need. The moc output is included below
// because the Q_OBJECT class is defined in this source file.
QTEST_MAIN(TestUiUtils)
#include "tst_ui_utils.moc"
