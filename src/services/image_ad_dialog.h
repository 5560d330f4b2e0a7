#pragma once
// The interstitial: the picture of an image ad in a box of at most 90 % of the window's width and
// 70 % of its height, a pill with the seconds left, a close button and, when the ad has a link
// field, a "learn more" bar. It fades in over 300 ms, then counts down from 10 once a second and
// closes itself at the end. A tap on the picture opens the ad's link (when not empty) and closes.
// Taps outside the box do nothing. The dialog covers the whole window; the overlay shows it.
#include "core/attempt.h"
#include "sources/ad_item.h"
#include "ui/painted_marks.h"

#include <QImage>
#include <QWidget>
#include <chrono>
#include <functional>
#include <optional>
#include <qcoro/qcorotask.h>

class QGraphicsOpacityEffect;
class QLabel;
class QTimer;
class QVariantAnimation;

namespace tarnix {

class CircleIconButton;

struct ImageAdDialogTimings {
    std::chrono::milliseconds fadeIn{300};
    std::chrono::milliseconds tick{1000};
    int countdownSeconds = 10;
};

class ImageAdDialog : public QWidget, public ui::PaintedMarks {
    Q_OBJECT
public:
    using Timings = ImageAdDialogTimings;
    static constexpr double kMaxWidthShare = 0.9;
    static constexpr double kMaxHeightShare = 0.7;

    // picture: the preloaded picture; none shows the broken-picture icon, and an ad without an
    // image address shows the picture placeholder.
    ImageAdDialog(AdItem ad, std::function<void()> closeAction, std::optional<QImage> picture,
                  Timings timings = {}, QWidget* parent = nullptr);
    ~ImageAdDialog() override;

    const AdItem& ad() const { return m_ad; }
    int remainingSeconds() const { return m_remaining; }
    bool isCountingDown() const;
    // The picture card's place inside the dialog.
    QRect boxRect() const { return m_box; }
    QLabel* countdownLabel() const { return m_countdownText; }
    QWidget* learnMoreBar() const { return m_bar; }
    QWidget* closeButton() const;

    // A tap on the picture: the link when there is one, then the close action.
    QCoro::Task<void> onPictureTapped();

Q_SIGNALS:
    void countdownTick(int remaining);

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;

private:
    void layoutBox();
    void startCountdown();
    void tick();
    void runClose();
    void updateCountdownText();

    AdItem m_ad;
    std::function<void()> m_closeAction;
    std::optional<QImage> m_picture;
    Timings m_timings;
    int m_remaining;
    bool m_closed = false;
    bool m_pressInBox = false;
    QRect m_box;
    QWidget* m_pill;
    QLabel* m_countdownText;
    CircleIconButton* m_close;
    QWidget* m_bar = nullptr;
    QTimer* m_timer;
    QVariantAnimation* m_fade;
    QGraphicsOpacityEffect* m_opacity;
    Lifetime m_life; // last, so flows resumed while the rest goes see it ended
};

} // namespace tarnix
