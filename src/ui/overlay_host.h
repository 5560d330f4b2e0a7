#pragma once
// The layer over the page stack of the one window: modal dialogs (a dimmed barrier that ignores or
// takes outside clicks, focus kept inside), bottom sheets sliding up from the window's bottom edge,
// and the floating toast and snack bar above everything. Nothing here runs a nested event loop: a
// dialog answers through a QCoro::Task that its caller co_awaits. Layers are child widgets of the
// root, so one grab of the root (or the window) shows whatever is open.
//
// Usage from a page (normally through UIUtils, see ui/ui_utils.h, which also goes through the
// DialogService seam that page tests script):
//
//     QPointer<MyPage> self(this);
//     auto* content = new MyChoiceWidget;                     // the layer takes ownership
//     // inside the content, a choice closes its own layer:   OverlayHost::closeWith(button, value);
//     const QVariant picked = co_await UIUtils::showDialog(this, content, {.name = "myDialog"});
//     if (!self) co_return;                                   // the page may be gone by now
//     const QVariant option = co_await UIUtils::showBottomSheet(this, sheetContent);
//
// A dialog the caller closes itself (a progress dialog) is opened without awaiting:
//
//     DialogHandle busy = OverlayHost::of(this)->open(content, {.backDismissible = false});
//     ...; busy.close();                                      // closes that dialog, never another
//
// Tests: the root of the interface installs a host (AppRootWidget); a bare test window installs one
// itself with OverlayHost::install(&window). Find what is open and click it:
//
//     OverlayHost* host = OverlayHost::of(page);
//     QTRY_VERIFY(host->topLayer().isOpen());
//     QWidget* dialog = host->topLayer().content();
//     QTest::mouseClick(dialog->findChild<QPushButton*>("confirmButton"), Qt::LeftButton);
//     QTRY_VERIFY(!host->topLayer().isOpen());
//     host->toast();                                          // the toast on screen, or none
//
// Layers are named after their options' name (objectName of the layer); host->layerNamed("...").
#include "ui/painted_marks.h"
#include "ui/theme.h"

#include <QFuture>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QVariant>
#include <QWidget>
#include <chrono>
#include <memory>
#include <qcoro/qcorotask.h>

class QVariantAnimation;
template <typename T> class QPromise;

namespace tarnix {

class OverlayLayer;

// A toast or snack bar: floats above every layer and places itself inside the root's area.
class OverlayFloating : public QWidget {
    Q_OBJECT
public:
    using QWidget::QWidget;
    virtual void place(const QRect& area) = 0;
};

// How long the host's own motions take. Tests may shorten them.
struct OverlayTimings {
    std::chrono::milliseconds sheetSlide{250};
};

struct DialogOptions {
    // A click on the dimmed barrier closes the dialog without a value.
    bool barrierDismissible = false;
    // Esc or the back key closes the dialog without a value.
    bool backDismissible = true;
    // The layer's object name, for tests and logs.
    QString name{};
    // The panel only as wide as its content needs (a progress dialog), not the standard width.
    bool compact = false;
    // The page stays undimmed below the dialog (the barrier still takes every click).
    bool transparentBarrier = false;
    // The content covers the whole window without a panel of its own and places its box itself.
    bool fillWindow = false;
};

struct SheetOptions {
    bool barrierDismissible = true;
    bool backDismissible = true;
    QString name{};
    // The sheet never grows above this share of the window's height.
    double maxHeightFraction = 0.9;
};

// One open dialog or sheet. Copies refer to the same layer; a handle to a closed layer does nothing.
class DialogHandle {
public:
    DialogHandle() = default;

    bool isOpen() const;
    // Closes this layer (and only this one) with a value; nothing when it is already closed.
    void close(const QVariant& value = {}) const;
    // The widget shown inside the layer, or none once it is closed.
    QWidget* content() const;
    // The layer itself (barrier and panel), or none once it is closed.
    OverlayLayer* layer() const;
    // Completes with the value the layer closed with (an invalid value when it closed without one).
    QCoro::Task<QVariant> result() const;

private:
    friend class OverlayHost;
    QPointer<OverlayLayer> m_layer;
    QFuture<QVariant> m_future;
};

// The colour of dialog and sheet panels: what their painted contents lie on.
QColor panelColor(const Theme& theme);

class OverlayHost : public QObject {
    Q_OBJECT
public:
    // Puts a host over the widget that fills the window (the root of the interface). The widget
    // owns the host; a second install answers the host already there.
    static OverlayHost* install(QWidget* root);
    // The host over the window the widget is in, or none (no widget, or a window without a host).
    static OverlayHost* of(const QWidget* widget);
    // Closes the dialog or sheet that holds the widget; false when it is in none.
    static bool closeWith(const QWidget* inside, const QVariant& value = {});
    // The dialog or sheet that holds the widget, or none.
    static OverlayLayer* layerOf(const QWidget* inside);

    QWidget* root() const { return m_root; }

    // The look of what the host draws; the root sets it whenever the theme changes.
    void setTheme(const Theme& theme);
    const Theme& theme() const;

    void setTimings(OverlayTimings timings) { m_timings = timings; }
    const OverlayTimings& timings() const { return m_timings; }

    // Opens a modal dialog around the content (centred panel) and takes ownership of it.
    DialogHandle open(QWidget* content, DialogOptions options = {});
    // Opens a bottom sheet with the content (full width, sliding up) and takes ownership of it.
    DialogHandle openSheet(QWidget* content, SheetOptions options = {});
    // The same, awaited: the value the layer closed with.
    QCoro::Task<QVariant> showDialog(QWidget* content, DialogOptions options = {});
    QCoro::Task<QVariant> showSheet(QWidget* content, SheetOptions options = {});

    // Open layers, the lowest first.
    QList<DialogHandle> layers() const;
    // The topmost open layer; a handle that is not open when there is none.
    DialogHandle topLayer() const;
    DialogHandle layerNamed(const QString& name) const;

    // The toast and the snack bar now on screen, or none.
    QWidget* toast() const;
    QWidget* snackBar() const;

    // Toasts and snack bars float above every layer; the host keeps them there and lays them out.
    void addFloating(OverlayFloating* widget);
    // While the bar shows at the top of the root, dialogs and sheets lie below it and leave it to
    // the user: a title bar whose close and drag work with any dialog open.
    void keepClear(QWidget* bar);
    // Where dialogs and sheets lie: the root without the bars kept clear at its top.
    QRect layerArea() const;

Q_SIGNALS:
    void layerOpened(tarnix::OverlayLayer* layer);
    void layerClosed(tarnix::OverlayLayer* layer);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    explicit OverlayHost(QWidget* root);
    DialogHandle adopt(OverlayLayer* layer);
    void layerFinished(OverlayLayer* layer);
    void relayout();
    void raiseFloating();
    void keepFocusInside(QWidget* now);

    QWidget* m_root;
    const Theme* m_theme = nullptr;
    OverlayTimings m_timings;
    QList<QPointer<OverlayLayer>> m_layers;
    QList<QPointer<OverlayFloating>> m_floating;
    QList<QPointer<QWidget>> m_clear;
};

// The barrier and the panel of one dialog or sheet.
class OverlayLayer : public QWidget, public ui::PaintedMarks {
    Q_OBJECT
public:
    enum class Kind { Dialog, Sheet };

    OverlayLayer(QWidget* root, QWidget* content, Kind kind, bool barrierDismissible, bool backDismissible,
                 double maxHeightFraction, const Theme& theme);
    ~OverlayLayer() override;

    Kind kind() const { return m_kind; }
    QWidget* content() const { return m_content; }
    QWidget* panel() const { return m_panel; }
    bool isBarrierDismissible() const { return m_barrierDismissible; }
    bool isBackDismissible() const { return m_backDismissible; }
    bool isClosed() const { return m_closed; }

    // Closes with the value once; the layer then leaves the screen and is deleted later.
    void finish(const QVariant& value = {});
    QFuture<QVariant> future() const;

    void setTheme(const Theme& theme);
    void slideIn(std::chrono::milliseconds duration);

Q_SIGNALS:
    void finished(const QVariant& value);

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void wheelEvent(QWheelEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    bool focusNextPrevChild(bool next) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void placePanel();
    friend class OverlayHost;

    Kind m_kind;
    QWidget* m_panel;
    QPointer<QWidget> m_content;
    bool m_barrierDismissible;
    bool m_backDismissible;
    double m_maxHeightFraction;
    bool m_closed = false;
    bool m_compact = false;
    bool m_transparentBarrier = false;
    bool m_fillWindow = false;
    bool m_pressOnBarrier = false;
    int m_slideOffset = 0;
    std::shared_ptr<QPromise<QVariant>> m_promise;
    QPointer<QWidget> m_focusBefore;
    QPointer<QVariantAnimation> m_slide;
};

} // namespace tarnix
