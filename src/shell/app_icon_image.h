#pragma once
// The icon of a recommended-apps card: a 56 x 56 rounded box with a spinner while the icon cache
// answers, then the picture clipped to rounded corners of 12, or the apps icon when there is none
// or the file is not a picture.
#include "core/attempt.h"
#include "ui/painted_marks.h"

#include <QImage>
#include <QString>
#include <QWidget>

class QTimer;

namespace tarnix {

class IconCacheManager;

class AppIconImage : public QWidget, public ui::PaintedMarks {
    Q_OBJECT
public:
    enum class State { Loading, Picture, Fallback };
    static constexpr int kSize = 56;
    static constexpr int kRadius = 12;

    // Starts the one request of the view's life at once.
    AppIconImage(QString url, bool dark, IconCacheManager& cache, QWidget* parent = nullptr);
    AppIconImage(QString url, bool dark, QWidget* parent = nullptr);

    State state() const { return m_state; }
    QString url() const { return m_url; }
    QSize sizeHint() const override { return {kSize, kSize}; }

Q_SIGNALS:
    void settled(); // the picture or the fallback is shown

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    void start(IconCacheManager& cache);
    void settle(const std::optional<QString>& file);

    QString m_url;
    bool m_dark;
    State m_state = State::Loading;
    QImage m_picture;
    QTimer* m_spin;
    int m_angle = 0;
    Lifetime m_life; // last, so flows resumed while the rest goes see it ended
};

} // namespace tarnix
