#pragma once
// The ads' provider (fifth slot of the root): the service's ad configuration for the interface
// language, the ads of each position, and the interstitial flow (an image ad a few seconds after the
// main screen asks, at most three closes per ad and day, never within ten minutes of the last
// close). Counts and the last close survive a restart in the preferences store. Until the
// configuration loads it holds no ads.
#include "build_settings.h"
#include "core/attempt.h"
#include "core/supported_languages.h"
#include "services/image_ad_dialog.h"
#include "sources/ad_item.h"

#include <QDateTime>
#include <QHash>
#include <QList>
#include <QMap>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <chrono>
#include <memory>
#include <optional>
#include <qcoro/qcorotask.h>
#include <random>
#include <stdexcept>

class QTimer;
class QWidget;

namespace tarnix {

class AdImageCache;
class HttpService;
class PreferencesStore;
namespace platform {
class Clock;
}

// The parsed configuration file: the ads that passed the validity test, in file order.
struct AdConfig {
    bool enabled = false;
    QList<AdItem> ads;
};

// A configuration file that is no valid configuration.
class AdConfigError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct AdServiceTimings {
    std::chrono::milliseconds fetchTimeout{8000};
    int fetchAttempts = 2;
    int fetchRetryDelayMs = 1000;
    // A successful load is not repeated within this time (clock time).
    qint64 refetchAfterMs = 60LL * 60 * 1000;
    // Clock times of the interstitial flow.
    qint64 firstDelayMs = 3000;
    qint64 cooldownMs = 600LL * 1000;
    qint64 handleLifetimeMs = 15LL * 1000;
    qint64 historySaveDelayMs = 500;
    int maxClosesPerDay = 3;
    // Every timer waits its clock time multiplied by this; tests shorten the waits with it.
    double timerScale = 1.0;
    ImageAdDialogTimings dialog{};
};

struct AdServiceSettings {
    PreferencesStore* store = nullptr;         // the shared store when none
    HttpService* http = nullptr;               // the shared service when none
    const platform::Clock* clock = nullptr;    // the wall clock when none
    AdImageCache* images = nullptr;            // the shared picture cache when none
    QString baseUrl = build::serviceBaseUrl(); // the service's base address
};

class AdService : public QObject {
    Q_OBJECT
public:
    using Timings = AdServiceTimings;
    using Settings = AdServiceSettings;

    static constexpr char kLastCloseKey[] = "last_ad_close_time";
    static constexpr char kHistoryKeyPrefix[] = "ad_show_history_";

    explicit AdService(QObject* parent = nullptr);
    explicit AdService(Settings settings, Timings timings = {}, QObject* parent = nullptr);
    ~AdService() override;

    // Stores the locale when given, loads the persisted counts, then the configuration when due,
    // then arms the midnight reset.
    QCoro::Task<void> init(std::optional<LocaleId> locale = std::nullopt);
    // Reloads the configuration when the locale selects another file.
    QCoro::Task<void> setLocale(LocaleId locale);
    // The text ads of a position, by priority (a limit below their count: that many, shuffled once);
    // the same list until the next load.
    QList<AdItem> adsForPosition(const QString& position, std::optional<int> limit = std::nullopt);
    // Arms the interstitial flow for the main screen's context (held weakly).
    void scheduleInterstitial(QWidget* context);
    // The image ads that may be shown as an interstitial now.
    QList<AdItem> eligibleInterstitialAds() const;
    // Puts the ads of a successfully loaded configuration in place and notifies, as a load does.
    void applyAds(QList<AdItem> ads);
    virtual void dispose();

    // Inner steps, public for the tests that drive them one by one.
    // The file of a locale under the base file: ad.json, ad-tw.json, ad-<language>.json.
    static QString adConfigUrl(const LocaleId& locale, const QString& baseAdUrl);
    QString adConfigUrl(const LocaleId& locale) const;
    QString baseAdUrl() const;
    // The candidates of the locale, in the order their bodies are preferred.
    QStringList candidateUrls() const;
    QCoro::Task<void> loadConfig();
    QCoro::Task<std::optional<QString>> fetchConfigText(QString url);
    // Sets "t" to the local hour bucket of http(s) addresses.
    static QString addHourBucket(const QString& url, const QDateTime& now);
    // Strict: one missing or mistyped field makes the whole file unreadable (AdConfigError).
    static AdConfig parseConfig(const QString& text, const QDateTime& now);
    void loadPersistedState();
    void recountShowsToday();
    QCoro::Task<void> showRandomImageAd(QWidget* context);
    void recordShow(const QString& adId, QWidget* context);
    void saveShowHistory();
    void pruneHistory();
    void saveCooldown();
    void scheduleMidnightReset();
    // "2026-1-5" for 5 January 2026.
    static QString dateKey(const QDate& date);

    // What tests look at.
    const LocaleId& locale() const { return m_locale; }
    const QList<AdItem>& ads() const { return m_ads; }
    const QMap<QString, QList<AdItem>>& adsByPosition() const { return m_adsByPosition; }
    std::optional<QDateTime> lastFetch() const { return m_lastFetch; }
    std::optional<QDateTime> lastShown() const { return m_lastShown; }
    int showsToday(const QString& adId) const { return m_showsToday.value(adId); }
    const QHash<QString, QList<QDateTime>>& showHistory() const { return m_showHistory; }
    bool isBusy() const { return m_busy; }
    bool hasOpenHandle() const;
    // The clock time the interstitial timer was last armed with, and the midnight timer.
    std::optional<qint64> interstitialDelayMs() const { return m_interstitialDelayMs; }
    std::optional<qint64> midnightDelayMs() const { return m_midnightDelayMs; }
    bool isDisposed() const { return m_life.hasEnded(); }

Q_SIGNALS:
    // After every configuration load, successful or not.
    void changed();
    // An image ad dialog has opened over the context's window.
    void interstitialShown(const QString& adId);

private:
    struct Handle;
    PreferencesStore& store() const;
    HttpService& http() const;
    const platform::Clock& clock() const;
    AdImageCache& images() const;
    QDateTime now() const;
    int timerMs(qint64 clockMs) const;
    void putConfig(QList<AdItem> ads);
    void armInterstitial(qint64 clockMs, bool thenShow);
    void armMidnight(const QDateTime& target);
    void onMidnight();
    void closeHandle(const std::shared_ptr<Handle>& handle);

    Settings m_settings;
    Timings m_timings;

    QList<AdItem> m_ads;
    QMap<QString, QList<AdItem>> m_adsByPosition;
    std::optional<QDateTime> m_lastFetch;
    QHash<QString, QList<QDateTime>> m_showHistory;
    QHash<QString, int> m_showsToday;
    std::optional<QDateTime> m_lastShown;
    std::shared_ptr<Handle> m_handle;
    QTimer* m_interstitialTimer;
    bool m_interstitialThenShow = false;
    bool m_busy = false;
    QTimer* m_saveTimer;
    QPointer<QWidget> m_context;
    QTimer* m_midnightTimer;
    QDateTime m_midnightTarget;
    std::optional<QHash<QString, QList<AdItem>>> m_positionCache;
    std::mt19937 m_random;
    LocaleId m_locale{QStringLiteral("en"), QStringLiteral("US")};

    std::optional<qint64> m_interstitialDelayMs;
    std::optional<qint64> m_midnightDelayMs;
    // Ended by dispose(): flows still waiting then take no further effect.
    Lifetime m_life;
    // The current configuration load: one overtaken by a newer one (a locale change) puts nothing in place.
    AttemptSlot m_load;
};

} // namespace tarnix
