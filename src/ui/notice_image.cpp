/*
 * Fetches one picture over HTTP, decodes it on a worker thread and paints it in a widget whose
 * height follows from its state and width. The constructor starts the load, and a coroutine
 * carries it from the address check through the size-capped download to the decoder, with no image
 * standing for failure or cancelling. After the wait the coroutine may find its widget gone, so it
 * looks at a guarded pointer before it touches a member. The result goes through one state change,
 * which hides the spinner and asks for a new layout and a repaint.
 */
#include "ui/notice_image.h"

#include "core/app_logger.h"
#include "ui/confirm_dialog.h"
#include "ui/icon_font.h"
#include "ui/palette.h"
#include "ui/shared_widgets.h"

#include <QBuffer>
#include <QImageReader>
#include <QPainter>
#include <QPainterPath>
#include <QtConcurrent/QtConcurrentRun>
#include <qcoro/qcorofuture.h>

namespace tarnix::ui {

namespace {
const QString kTag = QStringLiteral("NoticeDetailPage");
constexpr int kBrokenPadding = 20;
constexpr int kBrokenIcon = 48;
constexpr int kCornerRadius = 12;
} // namespace

bool isFetchableImageUrl(const QUrl& url) {
    const QString scheme = url.scheme().toLower();
    return url.isValid() && (scheme == QLatin1String("http") || scheme == QLatin1String("https")) &&
           !url.host().isEmpty();
}

QImage decodeNoticeImage(const QByteArray& bytes, const NoticeImageLimits& limits) {
    QBuffer buffer;
    buffer.setData(bytes);
    if (!buffer.open(QIODevice::ReadOnly))
        return {};
    QImageReader reader(&buffer);
    // In megabytes; Qt takes 0 as no limit at all. At 4 bytes a pixel the default 64 is reached
    // near 4096 x 4096, so a picture can be refused here although both sides are within maxSide.
    reader.setAllocationLimit(limits.maxAllocationMb);
    // The size comes from the header, before any pixel is decoded. A format that cannot tell its
    // size beforehand counts as no picture.
    const QSize size = reader.size();
    if (!size.isValid() || size.width() > limits.maxSide || size.height() > limits.maxSide)
        return {};
    QImage image = reader.read();
    // Checked again on the decoded image, which need not match its header. A failed read gives a
    // null image of size 0 x 0, which passes through, so callers test isNull().
    if (image.width() > limits.maxSide || image.height() > limits.maxSide)
        return {};
    return image;
}

QCoro::Task<std::optional<QImage>> loadNoticeImage(HttpService& http, QString url, HttpProgress progress,
                                                   HttpCancelToken cancel, NoticeImageLimits limits) {
    // Strict parsing makes a malformed address invalid instead of repairing it, so one with a bare
    // space is refused.
    const QUrl parsed(url, QUrl::StrictMode);
    if (!isFetchableImageUrl(parsed)) {
        AppLogger::instance().warn(QStringLiteral("图片地址不可用: ") + HttpService::urlForLog(parsed), kTag);
        co_return std::nullopt;
    }
    auto fetch =
        http.getBytes(parsed.toString(QUrl::FullyEncoded), limits.maxBytes, std::move(progress), cancel);
    const std::optional<QByteArray> bytes = co_await std::move(fetch);
    // The view may have gone while the bytes arrived; then the decoding is spared.
    if (!bytes || cancel.isCancelled())
        co_return std::nullopt;
    // The worker gets its own handle on the bytes and the limits, so it does not depend on this
    // coroutine's frame.
    QFuture<QImage> decoding =
        QtConcurrent::run([data = *bytes, limits] { return decodeNoticeImage(data, limits); });
    QImage image = co_await decoding;
    if (image.isNull()) {
        AppLogger::instance().warn(QStringLiteral("图片无法解码: ") + HttpService::urlForLog(parsed), kTag);
        co_return std::nullopt;
    }
    co_return image;
}

// ---------------------------------------------------------------------------------------------

NoticeImageView::NoticeImageView(QString url, HttpService& http, QWidget* parent, NoticeImageLimits limits)
    : QWidget(parent)
    , m_url(std::move(url))
    , m_spinner(new ProgressSpinner(themeOf(parent).primary, 36, this)) {
    // The height is fixed to what heightForWidth() answers, while the width may give way to the
    // column.
    QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
    // Comes last because the coroutine runs at once up to its first wait. A refused address needs
    // no wait, so the view is already Failed, and stateChanged already emitted, when the
    // constructor returns; whoever creates it has to read state() too.
    load(http, limits);
}

NoticeImageView::~NoticeImageView() {
    // The request stops with the view; the coroutine then finds the view gone and touches nothing.
    m_cancel.cancel();
}

QCoro::Task<void> NoticeImageView::load(HttpService& http, NoticeImageLimits limits) {
    QPointer<NoticeImageView> self(this);
    // A copy in the coroutine's frame, since m_cancel goes with the view and is still asked after
    // the wait.
    const HttpCancelToken cancel = m_cancel;
    HttpProgress progress = [self](qint64 received, std::optional<qint64> total) {
        if (!self || self->m_state != State::Loading)
            return;
        // 512 of 2048 bytes give 0.25; an unknown or zero total gives none.
        self->m_progress =
            total && *total > 0 ? std::optional<double>(double(received) / double(*total)) : std::nullopt;
        self->m_spinner->setValue(self->m_progress);
    };
    auto loading = loadNoticeImage(http, m_url, std::move(progress), cancel, limits);
    const std::optional<QImage> image = co_await std::move(loading);
    // The pointer is tested first: once the view is gone no member may be read, m_image and
    // m_state included.
    if (!self || cancel.isCancelled())
        co_return;
    if (image) {
        // The picture is stored before the state changes, because the new layout and the listeners
        // of stateChanged read it.
        m_image = *image;
        setState(State::Shown);
    } else {
        setState(State::Failed);
    }
}

void NoticeImageView::setState(State state) {
    m_state = state;
    m_spinner->setVisible(state == State::Loading);
    // The height differs between states, 120 while loading and 88 (48 + 2 * 20) when failed, so
    // the layout has to ask again.
    updateGeometry();
    update();
    Q_EMIT stateChanged(state);
}

// A picture is scaled down to the width but not enlarged: 1600 x 900 at ratio 1 takes 225 in a
// width of 400, and 900 in a width of 2000. Rounding up keeps a last partial row inside the box.
int NoticeImageView::heightForWidth(int width) const {
    switch (m_state) {
    case State::Loading:
        return kLoadingHeight;
    case State::Failed:
        return kBrokenIcon + 2 * kBrokenPadding;
    case State::Shown:
        break;
    }
    if (m_image.isNull() || m_image.width() <= 0)
        return 0;
    const qreal ratio = m_image.devicePixelRatio();
    const double shownWidth = std::min<double>(width, m_image.width() / ratio);
    return int(std::ceil(shownWidth * m_image.height() / m_image.width()));
}

QSize NoticeImageView::sizeHint() const {
    const int width = m_state == State::Shown ? int(m_image.width() / m_image.devicePixelRatio())
                                              : kBrokenIcon + 2 * kBrokenPadding;
    return {width, heightForWidth(std::max(1, width))};
}

// Uses the same proportions and rounding as heightForWidth(), so the painted picture and the
// height asked for agree; a change to one needs the other.
QRect NoticeImageView::pictureRect() const {
    if (m_image.isNull())
        return {};
    const qreal ratio = m_image.devicePixelRatio();
    const int w = std::min(width(), int(m_image.width() / ratio));
    return QRect(0, 0, w, int(std::ceil(double(w) * m_image.height() / m_image.width())));
}

void NoticeImageView::resizeEvent(QResizeEvent*) {
    // Centred in the loading height rather than height(), which may still be that of an earlier
    // layout.
    m_spinner->move((width() - m_spinner->width()) / 2, (kLoadingHeight - m_spinner->height()) / 2);
}

void NoticeImageView::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setRenderHint(QPainter::SmoothPixmapTransform);
    clearMarks();
    if (m_state == State::Failed) {
        const QRectF box(0, 0, kBrokenIcon + 2 * kBrokenPadding, kBrokenIcon + 2 * kBrokenPadding);
        p.fillRect(box, withAlpha(kIdleGrey, 0.1));
        paintMarkedIcon(p, box.adjusted(kBrokenPadding, kBrokenPadding, -kBrokenPadding, -kBrokenPadding),
                        Icon::BrokenImage, kIdleGrey);
        return;
    }
    if (m_state != State::Shown)
        return;
    const QRect target = pictureRect();
    QPainterPath clip;
    clip.addRoundedRect(QRectF(target), kCornerRadius, kCornerRadius);
    p.setClipPath(clip);
    // Covers its box: the box has the picture's own proportions, so nothing is cut.
    p.drawImage(target, m_image);
}

} // namespace tarnix::ui
