/*
 * Keeps the ads last handed to applyAds() and picks from them by position; a replacement is
 * announced through changed().
 */
#include "shell/ad_service.h"

#include <algorithm>

namespace tarnix {

AdService::AdService(QObject* parent)
    : QObject(parent) {}

AdService::~AdService() = default;

QCoro::Task<void> AdService::init(std::optional<LocaleId>) {
    co_return;
}

QCoro::Task<void> AdService::setLocale(LocaleId) {
    co_return;
}

QList<AdItem> AdService::adsForPosition(const QString& position, std::optional<int> limit) {
    QList<AdItem> out;
    for (const AdItem& ad : m_ads)
        if (ad.type == QLatin1String("text") && ad.pages.contains(position))
            out.append(ad);
    // Lower priority numbers come first, and the stable sort keeps equal ones in their loaded
    // order.
    std::stable_sort(out.begin(), out.end(),
                     [](const AdItem& a, const AdItem& b) { return a.priority < b.priority; });
    // Applied after sorting, so the limit keeps the foremost ads. Zero gives an empty list; a
    // negative limit is ignored.
    if (limit && *limit >= 0 && *limit < out.size())
        out = out.mid(0, *limit);
    return out;
}

void AdService::scheduleInterstitial(QWidget*) {}

QList<AdItem> AdService::eligibleInterstitialAds() const {
    return {};
}

void AdService::applyAds(QList<AdItem> ads) {
    m_ads = std::move(ads);
    Q_EMIT changed();
}

void AdService::dispose() {}

} // namespace tarnix
