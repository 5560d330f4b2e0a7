/*
 * Shows an image ad in a centred box and sees to it that its close action runs at most once. The
 * constructor builds the children and starts the fade; the end of the fade starts the timer, and
 * tick counts down. The close button, the end of the countdown and a tap on the picture all meet
 * in runClose, guarded by m_closed. layoutBox derives m_box from the window size and the picture's
 * shape; painting, child placement and tap detection all rely on that rectangle, so it is
 * recomputed on each resize and text change.
 */
#include "services/image_ad_dialog.h"

#include "core/app_localizations.h"
#include "services/ad_url_launcher.h"
#include "ui/icon_font.h"
#include "ui/icon_view.h"
#include "ui/palette.h"
#include "ui/shared_widgets.h"

#include <QGraphicsOpacityEffect>
#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QTimer>
#include <QVariantAnimation>

namespace tarnix {

namespace {

constexpr int kInset = 12;
constexpr int kRadius = 16;
constexpr int kIconSize = 48;
// The box of an ad without a usable picture: upright, as the pictures usually are.
constexpr double kDefaultAspect = 4.0 / 3.0; // height over width

// A pill-shaped translucent background behind the countdown.
class Pill : public QWidget, public ui::PaintedMarks {
public:
    using QWidget::QWidget;

protected:
    // The marks describe the latest painting, so they are cleared before being recorded again. A
    // radius of half the height turns both ends into half circles at whatever size the text gives
    // the pill.
    void paintEvent(QPaintEvent*) override {
        clearMarks();
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(Qt::NoPen);
        p.setBrush(kPictureControlBack);
        p.drawRoundedRect(QRectF(rect()), height() / 2.0, height() / 2.0);
        markSurface(p, rect());
    }
};

class LearnMoreBar : public QWidget, public ui::PaintedMarks {
public:
    LearnMoreBar(QColor color, QWidget* parent)
        : QWidget(parent)
        , m_color(color) {}

protected:
    void paintEvent(QPaintEvent*) override {
        clearMarks();
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(Qt::NoPen);
        p.setBrush(withAlpha(m_color, 0.9));
        p.drawRoundedRect(QRectF(rect()), 12, 12);
        markSurface(p, rect());
    }

private:
    QColor m_color;
};

} // namespace

ImageAdDialog::ImageAdDialog(AdItem ad, std::function<void()> closeAction, std::optional<QImage> picture,
                             Timings timings, QWidget* parent)
    : QWidget(parent)
    , m_ad(std::move(ad))
    , m_closeAction(std::move(closeAction))
    , m_picture(std::move(picture))
    , m_timings(timings)
    , m_remaining(timings.countdownSeconds)
    , m_pill(new Pill(this))
    , m_timer(new QTimer(this))
    , m_fade(new QVariantAnimation(this))
    , m_opacity(new QGraphicsOpacityEffect(this)) {
    setObjectName(QStringLiteral("imageAdDialog"));
    // paintEvent covers only the box and its shadow, so Qt is told not to erase the rest of the
    // widget first.
    setAttribute(Qt::WA_NoSystemBackground);
    const Theme& theme = themeOf(parent);

    m_pill->setObjectName(QStringLiteral("adCountdownPill"));
    auto* pillRow = new QHBoxLayout(m_pill);
    pillRow->setContentsMargins(10, 6, 12, 6);
    pillRow->setSpacing(6);
    auto* timerIcon = new ui::IconView(ui::Icon::Timer, 16, m_pill);
    timerIcon->setColor(Qt::white);
    pillRow->addWidget(timerIcon);
    m_countdownText = makeTextLabel(QString(), 13, 500, Qt::white, m_pill);
    m_countdownText->setObjectName(QStringLiteral("adCountdownText"));
    pillRow->addWidget(m_countdownText);

    m_close = new CircleIconButton(ui::Icon::Close, 32, 18, kPictureControlBack, Qt::white, this);
    m_close->setObjectName(QStringLiteral("adCloseButton"));
    m_close->setAccessibleName(QStringLiteral("close"));
    connect(m_close, &QAbstractButton::clicked, this, [this] { runClose(); });

    // Present also when the link is empty: the bar says where a tap goes, the tap itself decides.
    if (m_ad.content.url) {
        auto* bar = new LearnMoreBar(theme.primary, this);
        bar->setObjectName(QStringLiteral("adLearnMoreBar"));
        // The bar lies inside the box and lets the mouse through, so a tap on it reaches the
        // dialog and counts as a tap on the picture.
        bar->setAttribute(Qt::WA_TransparentForMouseEvents);
        auto* row = new QHBoxLayout(bar);
        row->setContentsMargins(12, 10, 12, 10);
        row->setSpacing(8);
        row->addStretch();
        auto* touch = new ui::IconView(ui::Icon::TapToLearnMore, 18, bar);
        touch->setColor(Qt::white);
        row->addWidget(touch);
        row->addWidget(makeTextLabel(AppLocalizations::current().tapToLearnMore(), 14, 600, Qt::white, bar));
        row->addStretch();
        m_bar = bar;
    }
    // Must follow the creation of the pill, the close button and the bar, because it ends in
    // layoutBox, which places all three.
    updateCountdownText();

    m_opacity->setOpacity(0.0);
    // The widget takes ownership of the effect here, and starts out fully transparent until the
    // fade raises the opacity.
    setGraphicsEffect(m_opacity);
    m_fade->setStartValue(0.0);
    m_fade->setEndValue(1.0);
    m_fade->setDuration(int(m_timings.fadeIn.count()));
    m_fade->setEasingCurve(QEasingCurve::OutCubic);
    connect(m_fade, &QVariantAnimation::valueChanged, this,
            [this](const QVariant& v) { m_opacity->setOpacity(v.toDouble()); });
    connect(m_fade, &QVariantAnimation::finished, this, [this] {
        // Fully opaque from here: no effect left to slow painting down.
        setGraphicsEffect(nullptr);
        // Removing the effect has deleted it, so the pointer is cleared. The fade delivers its
        // last value before it finishes, so the handler above no longer needs it.
        m_opacity = nullptr;
        // Counting begins only now, so the fade does not use up any of the seconds.
        startCountdown();
    });
    m_timer->setInterval(int(m_timings.tick.count()));
    connect(m_timer, &QTimer::timeout, this, [this] { tick(); });
    m_fade->start();
}

ImageAdDialog::~ImageAdDialog() {
    // The timer and the fade are children, deleted by the base class after this class's members
    // are gone; stopping them keeps their handlers from running in between.
    m_timer->stop();
    m_fade->stop();
}

// False during the fade as well as after closing, since the timer runs only between the two.
bool ImageAdDialog::isCountingDown() const {
    return m_timer->isActive();
}

QWidget* ImageAdDialog::closeButton() const {
    return m_close;
}

void ImageAdDialog::startCountdown() {
    // The dialog can be closed while it is still fading in; the countdown must not start then.
    if (m_closed)
        return;
    m_remaining = m_timings.countdownSeconds;
    updateCountdownText();
    m_timer->start();
}

void ImageAdDialog::tick() {
    if (m_closed) {
        m_timer->stop();
        return;
    }
    // Starting from 10, nine ticks show 9 down to 1; the tenth reports 0 and closes without
    // showing it, ten intervals after the fade.
    --m_remaining;
    if (m_remaining < 1) {
        // Emitted before closing, because the close action may delete the dialog and with it the
        // signal's sender.
        Q_EMIT countdownTick(0);
        runClose();
        return;
    }
    updateCountdownText();
    Q_EMIT countdownTick(m_remaining);
}

void ImageAdDialog::updateCountdownText() {
    m_countdownText->setText(AppLocalizations::current().secondsToClose(std::max(0, m_remaining)));
    // The text's width changes, for instance from two digits to one, so the pill is resized and
    // placed anew.
    m_pill->adjustSize();
    layoutBox();
}

void ImageAdDialog::runClose() {
    if (m_closed)
        return;
    // Set before the action runs, so a call that comes back here from within it does nothing.
    m_closed = true;
    m_timer->stop();
    if (m_closeAction) {
        // The action may delete this dialog: nothing of it is touched afterwards.
        auto action = m_closeAction;
        // Called through the local copy: if the action deletes the dialog, m_closeAction is
        // destroyed, and a function must not vanish while it is running.
        action();
    }
}

QCoro::Task<void> ImageAdDialog::onPictureTapped() {
    if (m_closed)
        co_return;
    // The countdown goes on while the link is being opened, so the dialog may be closed or deleted
    // by the time this resumes. The token covers deletion, and runClose ignores a second close.
    const Attempt alive = m_life.token();
    const QString url = m_ad.content.url.value_or(QString());
    if (!url.isEmpty()) {
        auto opening = AdUrlLauncher::open(url);
        co_await std::move(opening);
    }
    if (alive)
        runClose();
}

void ImageAdDialog::layoutBox() {
    const int maxW = int(width() * kMaxWidthShare);
    const int maxH = int(height() * kMaxHeightShare);
    double aspect = kDefaultAspect;
    if (m_picture && !m_picture->isNull() && m_picture->width() > 0)
        aspect = double(m_picture->height()) / m_picture->width();
    int w = maxW;
    int h = int(w * aspect);
    // The width is tried first and the height decides if that is too tall. A 1000 by 800 window
    // without a picture allows 900 by 560; 900 wide would need 1200 in height, so the box becomes
    // 420 by 560 at (290, 120).
    if (h > maxH) {
        h = maxH;
        w = int(h / aspect);
    }
    m_box = QRect((width() - w) / 2, (height() - h) / 2, w, h);
    const QSize pill = m_pill->sizeHint();
    // The pill sits at the side where reading starts and the close button opposite, so both swap
    // sides in a right-to-left layout.
    const int pillX =
        layoutDirection() == Qt::RightToLeft ? m_box.right() - kInset - pill.width() : m_box.left() + kInset;
    m_pill->setGeometry(pillX, m_box.top() + kInset, pill.width(), pill.height());
    const QSize close = m_close->sizeHint();
    const int closeX =
        layoutDirection() == Qt::RightToLeft ? m_box.left() + kInset : m_box.right() - kInset - close.width();
    m_close->setGeometry(closeX, m_box.top() + kInset, close.width(), close.height());
    if (m_bar) {
        const int barH = m_bar->sizeHint().height();
        m_bar->setGeometry(m_box.left() + kInset, m_box.bottom() - kInset - barH, m_box.width() - 2 * kInset,
                           barH);
    }
    update();
}

void ImageAdDialog::resizeEvent(QResizeEvent*) {
    layoutBox();
}

void ImageAdDialog::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setRenderHint(QPainter::SmoothPixmapTransform);
    clearMarks();
    // Drawn before the clip is set, which would otherwise cut off the shadow outside the card.
    paintSoftShadow(p, QRectF(m_box), kRadius, QColor(0, 0, 0, 90), QPointF(0, 4), 16);
    QPainterPath card;
    card.addRoundedRect(QRectF(m_box), kRadius, kRadius);
    p.setClipPath(card);
    const QRectF iconBox(QPointF(m_box.center()) - QPointF(kIconSize / 2.0, kIconSize / 2.0),
                         QSizeF(kIconSize, kIconSize));
    // A missing address wins even over a supplied picture; the broken-picture icon is left for an
    // ad that has an address but no usable picture.
    if (m_ad.content.imageUrl.value_or(QString()).isEmpty()) {
        p.fillRect(m_box, kPlaceholderGrey);
        paintMarkedIcon(p, iconBox, ui::Icon::ImagePlaceholder, kSubtitleGrey);
    } else if (m_picture && !m_picture->isNull()) {
        // The picture is stretched to the box, which keeps its proportions because layoutBox took
        // the shape from the same picture.
        p.drawImage(QRectF(m_box), *m_picture);
        markSurface(p, m_box);
    } else {
        p.fillRect(m_box, kDarkFill);
        paintMarkedIcon(p, iconBox, ui::Icon::BrokenImage, kQuietGrey);
    }
}

void ImageAdDialog::mousePressEvent(QMouseEvent* event) {
    // Remembered for the release, so a press that began outside the box and ends on the picture
    // does not count as a tap.
    m_pressInBox = m_box.contains(event->position().toPoint());
    event->accept();
}

void ImageAdDialog::mouseReleaseEvent(QMouseEvent* event) {
    event->accept();
    const bool inBox = m_box.contains(event->position().toPoint());
    if (m_pressInBox && inBox && event->button() == Qt::LeftButton)
        onPictureTapped();
    m_pressInBox = false;
}

} // namespace tarnix
