#pragma once
// The toast and the snack bar: floating messages over everything in the window. At most one toast
// is on screen in the whole process; a newer one removes the one shown at once (no fade), and of
// two requested in one turn of the event loop only the later ever starts.
#include "ui/overlay_host.h"
#include "ui/painted_marks.h"

#include <QAbstractButton>
#include <QColor>
#include <QEasingCurve>
#include <QPointer>
#include <QString>
#include <QTimer>
#include <chrono>
#include <functional>
#include <optional>

class QVariantAnimation;

namespace tarnix {

struct ToastTimings {
    std::chrono::milliseconds fade{200};
    std::chrono::milliseconds defaultDuration{4000};
};

class ToastView : public OverlayFloating, public ui::PaintedMarks {
    Q_OBJECT
public:
    static constexpr int kSideMargin = 16;
    static constexpr int kTopMargin = 15;
    static constexpr int kRadius = 22;
    // Room around the box for its shadow.
    static constexpr int kShadowRoom = 8;

    ToastView(QWidget* root, QString message, QColor background, std::chrono::milliseconds duration,
              std::chrono::milliseconds fade);
    ~ToastView() override;

    const QString& message() const { return m_message; }
    QColor background() const { return m_background; }
    std::chrono::milliseconds duration() const { return m_duration; }
    double opacity() const { return m_opacity; }
    bool isDismissed() const { return m_dismissed; }
    // The box itself, in the widget's coordinates.
    QRect box() const;

    void place(const QRect& area) override;

    // Inserted: shows (transparent) and waits for its first frame to decide whether it is current.
    void insert();
    // Removes the toast at once, without fading.
    void dismissNow();

    // The curves of the fade: ease-out forwards, ease-in in reverse.
    static QEasingCurve fadeInCurve();
    static QEasingCurve fadeOutCurve();

Q_SIGNALS:
    void started();
    void removed();

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    void firstFrame();
    void autoDismiss();
    void removeEntry();

    QString m_message;
    QColor m_background;
    std::chrono::milliseconds m_duration;
    std::chrono::milliseconds m_fade;
    double m_opacity = 0.0;
    bool m_dismissed = false;
    bool m_removed = false;
    bool m_reverse = false;
    QTimer m_timer;
    QVariantAnimation* m_animation;
};

// The process-wide toast bookkeeping.
class Toasts {
public:
    // Shows a toast in the host's window; a toast on screen goes at once.
    static void show(OverlayHost* host, const QString& message, std::optional<QColor> background,
                     std::optional<std::chrono::milliseconds> duration);
    // The toast most recently requested (perhaps not started yet), or none.
    static ToastView* currentEntry();
    static void setTimings(ToastTimings timings);
    static const ToastTimings& timings();

private:
    friend class ToastView;
    static void registerDismiss(ToastView* toast);
    static void forget(ToastView* toast);
};

struct SnackBarArgs {
    QString message{};
    std::optional<QColor> background{};
    std::chrono::milliseconds duration{4000};
    QString actionText{};
    std::function<void()> onAction{};
};

// A message bar at the bottom of the window with an optional action; a newer one replaces it.
class SnackBarView : public OverlayFloating {
    Q_OBJECT
public:
    SnackBarView(QWidget* root, SnackBarArgs args, const Theme& theme);
    const QString& message() const { return m_message; }
    QAbstractButton* actionButton() const { return m_action; }
    void place(const QRect& area) override;

    static void present(OverlayHost* host, SnackBarArgs args);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QString m_message;
    QColor m_background;
    QAbstractButton* m_action = nullptr;
    QTimer m_timer;
};

} // namespace tarnix
