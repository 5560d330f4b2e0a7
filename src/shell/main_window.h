#pragma once
#include <QColor>
#include <QPointer>
#include <QSize>
#include <QWidget>
#include <qcoro/qcorotask.h>

namespace tarnix {

// What the window asks of the window manager.
struct WindowOptions {
    QSize size{420, 820};
    bool centred = true;
    QSize minimumSize{380, 700};
    QColor background{0, 0, 0, 0}; // fully transparent: the pages paint their own rounded surface
    bool skipTaskbar = false;
    bool titleBarHidden = true;
    bool windowButtonsVisible = false;
};

// The program's one top-level window: frameless, transparent, with a taskbar button. Once close
// interception is on, a close request (the close button, Alt+F4, the window manager) never closes
// it: the request is reported through closeRequested() and the listener decides.
class MainWindow : public QWidget {
    Q_OBJECT
public:
    explicit MainWindow(QWidget* parent = nullptr);

    void applyOptions(const WindowOptions& options);
    bool isCloseIntercepted() const { return m_closeIntercepted; }
    void setCloseIntercepted(bool on) { m_closeIntercepted = on; }
    // The screen that decides what a close request means (the main screen) registers here; until
    // one does, and again once it is gone, the program's own exit takes the requests.
    void setCloseListener(QObject* listener) { m_closeListener = listener; }
    bool hasCloseListener() const { return !m_closeListener.isNull(); }

    // Puts the root page into the window, filling it; the window owns it.
    void setRoot(QWidget* root);
    QWidget* root() const { return m_root; }

Q_SIGNALS:
    void closeRequested();
    void firstFramePainted();

protected:
    void closeEvent(QCloseEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    bool m_closeIntercepted = false;
    bool m_painted = false;
    QPointer<QWidget> m_root;
    QPointer<QObject> m_closeListener;
};

// Applies the options once the window manager is ready, then runs onWindowReady.
QCoro::Task<void> setUpWindow(MainWindow& window, WindowOptions options = {});
// Shows the window as the active one, gives it the keyboard focus, then turns on close interception.
QCoro::Task<void> onWindowReady(MainWindow& window);

} // namespace tarnix
