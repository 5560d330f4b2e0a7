// The scripted dialog service answers confirm dialogs as the pressed button would (its value, then
// its action), answers named dialogs without showing them, records every request, and puts the
// previous service back when it goes; the recording desktop catches clipboard, exit and links.
#undef QT_NO_CAST_FROM_ASCII
#include "support/await.h"
#include "support/ui_fakes/ui_fakes.h"
#include "ui/ui_utils.h"

#include <QTest>

using namespace tarnix;
using tarnix::fakes::OverlayWindow;
using tarnix::fakes::RecordingDesktop;
using tarnix::fakes::ScriptedDialogService;
using tarnix::testkit::await;
using namespace std::chrono_literals;

// Qt Test keeps column values by meta type, so the enum has to be declared as one before addColumn
// and QFETCH can carry it.
Q_DECLARE_METATYPE(tarnix::ConfirmChoice)

class TestUiFakes : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // Qt Test pairs this with scriptedConfirm by the _data suffix and runs that test once for each
    // row.
    void scriptedConfirm_data();
    void scriptedConfirm();
    void namedDialogAnsweredWithoutShowing();
    void servicesPutBackWhenTheFakesGo();
};

// Each row gives the scripted button, the value the dialog must return and the tag of the callback
// that must run, with an empty tag for none. Values are streamed in the order the columns were
// added.
void TestUiFakes::scriptedConfirm_data() {
    QTest::addColumn<ConfirmChoice>("choice");
    QTest::addColumn<bool>("answer");
    QTest::addColumn<QString>("action");
    QTest::newRow("confirm") << ConfirmChoice::Confirm << true << "";
    QTest::newRow("delete all") << ConfirmChoice::DeleteAll << true << "";
    // This button and the two test buttons return false even though their callback runs, so false
    // alone does not mean that nothing happened.
    QTest::newRow("delete invalid") << ConfirmChoice::DeleteInvalid << false << "invalid";
    QTest::newRow("tcp") << ConfirmChoice::TcpPing << false << "tcp";
    QTest::newRow("real") << ConfirmChoice::RealConnection << false << "real";
    QTest::newRow("close") << ConfirmChoice::Close << false << "";
}

void TestUiFakes::scriptedConfirm() {
    QFETCH(ConfirmChoice, choice);
    QFETCH(bool, answer);
    QFETCH(QString, action);
    OverlayWindow w;
    ScriptedDialogService dialogs;
    dialogs.answerConfirm(choice);
    QStringList ran;
    // Each callback adds its own tag to ran, which shows which of them was called. The answer has
    // to be scripted before this call, as the service looks it up when the dialog is requested.
    const bool got = await(UIUtils::showConfirmDialog(w.page, {.title = "T",
                                                               .message = "M",
                                                               .deleteChoice = true,
                                                               .onDeleteInvalid = [&] { ran << "invalid"; },
                                                               .onRealConnectionTest = [&] { ran << "real"; },
                                                               .onTcpPingTest = [&] { ran << "tcp"; }}),
                           5s);
    QCOMPARE(got, answer);
    // Comparing the whole list also catches a second callback or one that runs twice.
    QCOMPARE(ran, action.isEmpty() ? QStringList() : QStringList{action});
    QCOMPARE(dialogs.requestsOf("confirm").size(), 1);
    QCOMPARE(dialogs.requests().first().title, QString("T"));
    QVERIFY(dialogs.requests().first().deleteChoice);
    // Nothing scripted: closed.
    QCOMPARE(await(UIUtils::showConfirmDialog(w.page, {.title = "again"}), 5s), false);
    // Neither the scripted answer nor the default close may leave a layer on the host.
    QVERIFY(w.host->layers().isEmpty());
}

void TestUiFakes::namedDialogAnsweredWithoutShowing() {
    OverlayWindow w;
    QVERIFY(w.show());
    ScriptedDialogService dialogs;
    dialogs.answerDialog("fragmentSheet", 3);
    // The QPointer turns null when the widget is deleted. The caller hands the content over, so it
    // must be destroyed even though the sheet never appears; otherwise each scripted answer would
    // leak a widget.
    QPointer<QWidget> content = new QWidget;
    QCOMPARE(await(UIUtils::showBottomSheet(w.page, content, {.name = "fragmentSheet"}), 5s), QVariant(3));
    QVERIFY(!content);
    UIUtils::showToast(w.page, "saved", kSuccessGreen);
    QCOMPARE(dialogs.requestsOf("toast").size(), 1);
    QCOMPARE(dialogs.requestsOf("toast").first().color, std::optional<QColor>(kSuccessGreen));
    // A dialog without a scripted answer is shown for real.
    auto task = UIUtils::showDialog(w.page, new QWidget, {.name = "real"});
    // The layer is already open when showDialog returns, before the task is awaited. It has to be
    // closed first, since the task finishes only with the value given to close, here 5.
    QVERIFY(w.host->layerNamed("real").isOpen());
    w.host->layerNamed("real").close(5);
    QCOMPARE(await(std::move(task), 5s), QVariant(5));
}

void TestUiFakes::servicesPutBackWhenTheFakesGo() {
    // The addresses are taken before the fakes exist, so the checks at the end compare identity:
    // the very same objects must be back.
    DialogService* before = &DialogService::current();
    Clipboard* clipboardBefore = &DesktopServices::clipboard();
    ProcessExit* exitBefore = &DesktopServices::processExit();
    {
        // The inner block sets the fakes' lifetime; leaving it destroys them, and that is what
        // restores the earlier services.
        ScriptedDialogService dialogs;
        RecordingDesktop desktop;
        QCOMPARE(&DialogService::current(), static_cast<DialogService*>(&dialogs));
        DesktopServices::clipboard().setText("x");
        // The recording exit only notes the code and returns, so the test process lives on to
        // check it.
        DesktopServices::processExit().exitProcess(3);
        // Both calls return false, so the result cannot tell a refused link from one that reached
        // the recording opener; the opened list can.
        QVERIFY(!DesktopServices::urlLauncher().open(QUrl("https://127.0.0.1/")));
        QVERIFY(!DesktopServices::urlLauncher().open(QUrl("javascript:alert(1)")));
        QCOMPARE(desktop.clipboard.writes(), QStringList{"x"});
        QCOMPARE(desktop.exit.codes(), QList<int>{3});
        // Only what the launcher lets through reaches the opener.
        QCOMPARE(desktop.opened, QList<QUrl>{QUrl("https://127.0.0.1/")});
    }
    QCOMPARE(&DialogService::current(), before);
    QCOMPARE(&DesktopServices::clipboard(), clipboardBefore);
    QCOMPARE(&DesktopServices::processExit(), exitBefore);
}

// These tests create widgets, so they need the full application object that QTEST_MAIN sets up.
QTEST_MAIN(TestUiFakes)
#include "tst_ui_fakes.moc"
