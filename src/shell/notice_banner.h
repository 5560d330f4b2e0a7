#pragma once
// The home page's banner of the ads of position "home": the text ads with something to show, laid
// over each other so that the banner is as tall as its tallest item, one shown at a time. Two or
// more rotate every 8 s, each fading in over 500 ms. The same list handed in again (the ad service
// hands out the same list until its next load) leaves the rotation alone; another list restarts it
// at the first item. Without items the banner takes no space.
#include "sources/ad_item.h"

#include <QList>
#include <QWidget>
#include <chrono>

class QGraphicsOpacityEffect;
class QStackedLayout;
class QTimer;
class QVariantAnimation;

namespace tarnix {

class AdTile;

struct NoticeBannerTimings {
    std::chrono::milliseconds rotation{8000};
    std::chrono::milliseconds fade{500};
};

class NoticeBanner : public QWidget {
    Q_OBJECT
public:
    using Timings = NoticeBannerTimings;

    explicit NoticeBanner(QWidget* parent = nullptr);
    NoticeBanner(Timings timings, QWidget* parent);
    ~NoticeBanner() override;

    void setItems(const QList<AdItem>& items);
    // The items shown, in the given order.
    const QList<AdItem>& items() const { return m_items; }
    int currentIndex() const { return m_index; }
    AdTile* currentTile() const;
    QList<AdTile*> tiles() const { return m_tiles; }
    bool isRotating() const;
    // The fade's current value, 0 to 1.
    double fadeValue() const;

    // As tall as the tallest item at the width, whichever is shown.
    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;
    QSize sizeHint() const override;

Q_SIGNALS:
    // The shown item changed (rotation or a new list).
    void currentChanged(int index);

private:
    void rebuild();
    void start();
    void advance();

    Timings m_timings;
    QList<AdItem> m_given;
    QList<AdItem> m_items;
    QList<AdTile*> m_tiles;
    int m_index = 0;
    QStackedLayout* m_stack;
    QTimer* m_timer;
    QVariantAnimation* m_fade;
    QGraphicsOpacityEffect* m_opacity;
};

} // namespace tarnix
