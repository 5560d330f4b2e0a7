// The real-connection test dialog in the real window (Xvfb with a window manager when available):
// bound to a running test it shows that test's progress at once, an outside click leaves it open,
// its picture is saved, and closing it tells that the test goes on in the background.
#include "app/app_root_widget.h"
#include "latency/batch_test_global_state.h"
#include "support/root_window.h"
#include "ui/overlay_host.h"
#include "ui/page.h"
#include "ui/real_connection_test_dialog.h"
#include "ui/toast_view.h"

#include <QDir>
#include <QLabel>
#include <QPushButton>
#include <QTest>
#include <QToolButton>

using namespace tarnix;

namespace {
std::vector<ServerNode> nodes(int count) {
    std::vector<ServerNode> out;
    for (int i = 0; i < count; ++i) {
        ServerNode n;
        n.id = QStringLiteral("custom_") + QString::number(i);
        out.push_back(n);
    }
    return out;
}
} // namespace

class DialogTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void runningDialog();
};

void DialogTest::runningDialog() {
    testkit::RootWindow rig(1, QStringLiteral("en_US"));
    Page* page = nullptr;
    QVERIFY(rig.open([&](Providers&) -> Page* { return page = new Page; }));
    BatchTestGlobalState global(&rig.store);
    QVERIFY(global.begin(nodes(10)));
    global.publishBatchProgress(3, 10);

    DialogHandle handle = RealConnectionTestDialog::show(page, nodes(10), nullptr, global);
    QVERIFY(handle.isOpen());
    OverlayHost* host = OverlayHost::of(page);
    QVERIFY(host);
    QTRY_VERIFY(host->topLayer().isOpen());
    QWidget* dialog = host->topLayer().content();
    QVERIFY(dialog);
    auto* line = dialog->findChild<QLabel*>(QStringLiteral("progressLine"));
    auto* stop = dialog->findChild<QPushButton*>(QStringLiteral("stopButton"));
    QVERIFY(line && stop);
    QCOMPARE(line->text(), QStringLiteral("3/10"));
    QTRY_VERIFY(stop->isVisible());
    QVERIFY(stop->isEnabled());

    // An outside click does nothing.
    QWidget* layer = dialog->parentWidget();
    while (layer && layer->parentWidget() && !layer->inherits("tarnix::OverlayLayer"))
        layer = layer->parentWidget();
    QVERIFY(layer);
    QTest::mouseClick(layer, Qt::LeftButton, {}, QPoint(4, 4));
    QTest::qWait(100);
    QVERIFY(handle.isOpen());

    QTest::qWait(1100); // progress reaches the views at most about once a second
    global.publishBatchProgress(5, 10);
    QTRY_COMPARE(line->text(), QStringLiteral("5/10"));
    QTest::qWait(300); // let the spinner turn once before the picture
    const QString dir = qEnvironmentVariable("TARNIX_ARTIFACT_DIR", QDir::tempPath());
    QVERIFY(
        rig.root->grab().toImage().save(dir + QStringLiteral("/real_connection_test_dialog_running.png")));

    QTest::mouseClick(dialog->findChild<QToolButton*>(QStringLiteral("closeButton")), Qt::LeftButton);
    QTRY_VERIFY(!handle.isOpen());
    QTRY_VERIFY(host->toast());
    auto* toast = qobject_cast<ToastView*>(host->toast());
    QVERIFY(toast);
    QCOMPARE(toast->message(), QStringLiteral("The real connection test will run in the background"));
    QVERIFY(global.running()); // the test goes on
    global.end();
    QTest::qWait(100);
    QVERIFY(!host->topLayer().isOpen());
}

QTEST_MAIN(DialogTest)
#include "tst_real_connection_test_dialog.moc"
