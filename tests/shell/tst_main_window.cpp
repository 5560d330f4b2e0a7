#include "shell/main_window.h"
#include "support/await.h"
#include "support/window_wait.h"

#include <QApplication>
#include <QScreen>
#include <QSignalSpy>
#include <QTest>
#include <QWindow>

using namespace tarnix;
using tarnix::testkit::await;

// Runs on the offscreen platform and again under Xvfb with a window manager, where the frame, the
// placement and the close button are the window manager's.
class TestMainWindow : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void setUpGivesSizeCentreAndNoFrame();
    void cannotBeMadeSmallerThanTheMinimum();
    void closeRequestsReachTheListener();
};

void TestMainWindow::setUpGivesSizeCentreAndNoFrame() {
    MainWindow window;
    await(setUpWindow(window));
    QVERIFY(window.isVisible());
    QVERIFY(testkit::waitForWindowExposed(&window));
    QCOMPARE(window.size(), QSize(420, 820));
    QCOMPARE(window.minimumSize(), QSize(380, 700));
    QVERIFY(window.windowFlags() & Qt::FramelessWindowHint);
    // A tool window would have no taskbar button.
    QCOMPARE(window.windowFlags() & Qt::WindowType_Mask, Qt::Window);
    QVERIFY(window.testAttribute(Qt::WA_TranslucentBackground));
    // The offscreen platform has no alpha channel to give; a real X server has.
    if (QGuiApplication::platformName() == QLatin1String("xcb"))
        QVERIFY(window.windowHandle()->format().hasAlpha());
    // No frame: the window's outer geometry is its client area.
    QTRY_COMPARE(window.frameGeometry().size(), window.size());
    const QRect available = window.screen()->availableGeometry();
    if (available.width() >= 420 && available.height() >= 820) {
        QTRY_VERIFY2((window.frameGeometry().center() - available.center()).manhattanLength() <= 2,
                     qPrintable(QStringLiteral("window at %1,%2 on %3x%4")
                                    .arg(window.x())
                                    .arg(window.y())
                                    .arg(available.width())
                                    .arg(available.height())));
    }
    QTRY_VERIFY(window.isActiveWindow());
    QTRY_VERIFY(window.hasFocus() || window.focusWidget() != nullptr);
    QVERIFY(window.isCloseIntercepted());
}

void TestMainWindow::cannotBeMadeSmallerThanTheMinimum() {
    MainWindow window;
    await(setUpWindow(window));
    window.resize(100, 100);
    QTRY_COMPARE(window.size(), QSize(380, 700));
    window.windowHandle()->resize(50, 50);
    QTRY_VERIFY(window.width() >= 380 && window.height() >= 700);
    QCOMPARE(window.windowHandle()->minimumSize(), QSize(380, 700));
}

void TestMainWindow::closeRequestsReachTheListener() {
    MainWindow window;
    QSignalSpy requests(&window, &MainWindow::closeRequested);
    await(setUpWindow(window));
    QVERIFY(!window.close());
    // The window system's close (the title bar button, Alt+F4) takes this path.
    window.windowHandle()->close();
    QCOMPARE(requests.count(), 2);
    QTest::qWait(50);
    QVERIFY(window.isVisible());
    QVERIFY(!window.isHidden());
}

QTEST_MAIN(TestMainWindow)
#include "tst_main_window.moc"
