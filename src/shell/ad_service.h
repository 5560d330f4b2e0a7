#pragma once
// The ads' provider (fifth slot of the root): the service's ad configuration for the interface
// language, the ads of each position, and the interstitial flow. Until the configuration loads it
// holds no ads.
#include "core/supported_languages.h"
#include "sources/ad_item.h"

#include <QList>
#include <QObject>
#include <QString>
#include <optional>
#include <qcoro/qcorotask.h>

class QWidget;

namespace tarnix {

class AdService : public QObject {
    Q_OBJECT
public:
    explicit AdService(QObject* parent = nullptr);
    ~AdService() override;

    // Stores the locale when given, loads the persisted counts, then the configuration when due.
    QCoro::Task<void> init(std::optional<LocaleId> locale = std::nullopt);
    // Reloads the configuration when the locale selects another file.
    QCoro::Task<void> setLocale(LocaleId locale);
    // The ads of a position, by priority; the same list until the next load.
    QList<AdItem> adsForPosition(const QString& position, std::optional<int> limit = std::nullopt);
    // Arms the interstitial flow for the main screen's context (held weakly).
    void scheduleInterstitial(QWidget* context);
    // The image ads that may be shown as an interstitial now.
    QList<AdItem> eligibleInterstitialAds() const;
    // Puts the ads of a successfully loaded configuration in place and notifies, as a load does.
    void applyAds(QList<AdItem> ads);
    virtual void dispose();

Q_SIGNALS:
    // After every configuration load, successful or not.
    void changed();

private:
    QList<AdItem> m_ads;
};

} // namespace tarnix
