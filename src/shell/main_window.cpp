/*
 * Brings up the top-level window and turns its close events into a signal. setUpWindow() applies
 * the options, creates the native window and hands over to onWindowReady(), which shows it,
 * focuses it and finally switches on interception. Both give the event loop a turn between steps
 * and use a QPointer to notice a window destroyed meanwhile. From then on closeEvent() refuses to
 * close and emits closeRequested().
 */
#include "shell/main_window.h"

#include <QCloseEvent>
#include <QGuiApplication>
#include <QScreen>
#include <QTimer>
#include <QVBoxLayout>
#include <qcoro/qcorotimer.h>

namespace tarnix {

namespace {
// One turn of the event loop: lets the window system handle what was just asked of it.
QCoro::Task<void> nextTurn() {
    QTimer turn;
    turn.setSingleShot(true);
    turn.start(0);
    co_await turn;
}
} // namespace

MainWindow::MainWindow(QWidget* parent)
    : QWidget(parent, Qt::Window) {
    setObjectName(QStringLiteral("mainWindow"));
    setWindowTitle(QStringLiteral("Tarnix"));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
}

// Meant to run before the window is shown: setWindowFlags() hides a visible widget, and
// translucency has to be set before the native window exists.
void MainWindow::applyOptions(const WindowOptions& options) {
    Qt::WindowFlags flags = Qt::Window;
    if (options.titleBarHidden && !options.windowButtonsVisible)
        flags |= Qt::FramelessWindowHint;
    // A tool window gets no taskbar button; a plain top-level window does.
    if (options.skipTaskbar)
        flags |= Qt::Tool;
    setWindowFlags(flags);
    const bool transparent = options.background.alpha() == 0;
    setAttribute(Qt::WA_TranslucentBackground, transparent);
    setAttribute(Qt::WA_NoSystemBackground, transparent);
    if (!transparent) {
        QPalette pal = palette();
        pal.setColor(QPalette::Window, options.background);
        setPalette(pal);
        setAutoFillBackground(true);
    }
    setMinimumSize(options.minimumSize);
    // A size below the minimum is raised per dimension: 300x900 with a minimum of 380x700 becomes
    // 380x900.
    resize(options.size.expandedTo(options.minimumSize));
    if (options.centred) {
        QScreen* screen = this->screen() ? this->screen() : QGuiApplication::primaryScreen();
        if (screen) {
            // Centred in the area that panels leave free. With 1920x1040 available at the origin,
            // a 420x820 window goes to (750, 110).
            QRect frame(QPoint(0, 0), size());
            frame.moveCenter(screen->availableGeometry().center());
            move(frame.topLeft());
        }
    }
}

// The old root is deleted from the event loop, so it may still be running a handler when it is
// replaced. Null just removes the old one.
void MainWindow::setRoot(QWidget* root) {
    if (m_root)
        m_root->deleteLater();
    m_root = root;
    if (root)
        layout()->addWidget(root);
}

void MainWindow::closeEvent(QCloseEvent* event) {
    if (!m_closeIntercepted) {
        QWidget::closeEvent(event);
        return;
    }
    event->ignore();
    Q_EMIT closeRequested();
}

void MainWindow::paintEvent(QPaintEvent* event) {
    QWidget::paintEvent(event);
    if (!m_painted) {
        m_painted = true;
        // After this paint returns, the backing store is flushed: report on the next turn.
        QTimer::singleShot(0, this, &MainWindow::firstFramePainted);
    }
}

QCoro::Task<void> setUpWindow(MainWindow& window, WindowOptions options) {
    QPointer<MainWindow> guard(&window);
    window.applyOptions(options);
    window.winId(); // the native window exists before it is first shown
    co_await nextTurn();
    if (!guard)
        co_return;
    co_await onWindowReady(*guard);
}

QCoro::Task<void> onWindowReady(MainWindow& window) {
    QPointer<MainWindow> guard(&window);
    window.show();
    window.raise();
    window.activateWindow();
    co_await nextTurn();
    if (!guard)
        co_return;
    guard->setFocus(Qt::ActiveWindowFocusReason);
    co_await nextTurn();
    if (!guard)
        co_return;
    // Switched on last: until here a close event closes the window in the ordinary way.
    guard->setCloseIntercepted(true);
}

} // namespace tarnix
