#pragma once
// The pictures of a notice: fetched through the HTTP service (certificates verified) only from http
// and https addresses, bounded in bytes, and decoded on a worker with an allocation limit, so that a
// notice can neither read a local file nor make the program hold a huge picture.
#include "core/http_service.h"
#include "ui/painted_marks.h"

#include <QImage>
#include <QPointer>
#include <QString>
#include <QWidget>
#include <optional>
#include <qcoro/qcorotask.h>

namespace tarnix {
class ProgressSpinner;
}

namespace tarnix::ui {

struct NoticeImageLimits {
    qint64 maxBytes = 10LL * 1024 * 1024;
    // Decoded size bound, in megabytes, and the longest side.
    int maxAllocationMb = 64;
    int maxSide = 8192;
};

// Only http and https addresses with a host are fetched.
bool isFetchableImageUrl(const QUrl& url);
// A null image when the bytes are no picture or the picture is over the limits.
QImage decodeNoticeImage(const QByteArray& bytes, const NoticeImageLimits& limits);
// None on any failure (refused address, HTTP failure, oversized body, undecodable bytes).
QCoro::Task<std::optional<QImage>> loadNoticeImage(HttpService& http, QString url, HttpProgress progress = {},
                                                   HttpCancelToken cancel = {},
                                                   NoticeImageLimits limits = {});

// One picture block: a progress spinner while it loads (the share of bytes when the size is known,
// turning otherwise), then the picture with rounded corners at most as wide as the block, or the
// broken-picture box when it cannot be shown.
class NoticeImageView : public QWidget, public PaintedMarks {
    Q_OBJECT
public:
    enum class State { Loading, Shown, Failed };
    // The height it takes while it loads.
    static constexpr int kLoadingHeight = 120;

    NoticeImageView(QString url, HttpService& http, QWidget* parent = nullptr, NoticeImageLimits limits = {});
    ~NoticeImageView() override;

    State state() const { return m_state; }
    QString url() const { return m_url; }
    QImage image() const { return m_image; }
    // The spinner's share: none while indeterminate (also before the first byte).
    std::optional<double> progress() const { return m_progress; }

    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;
    QSize sizeHint() const override;

Q_SIGNALS:
    void stateChanged(tarnix::ui::NoticeImageView::State state);

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    QCoro::Task<void> load(HttpService& http, NoticeImageLimits limits);
    void setState(State state);
    QRect pictureRect() const;

    QString m_url;
    State m_state = State::Loading;
    QImage m_image;
    std::optional<double> m_progress;
    HttpCancelToken m_cancel;
    ProgressSpinner* m_spinner;
};

} // namespace tarnix::ui
