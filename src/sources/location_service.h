#pragma once
// Where the user is and what the program runs on: the UserInfo record (public IP and its place
// from an outside IP-location service, the device's country from its time zone or locale, the
// device text, the user agent and the window size), cached in memory and under "user_info_cache"
// for 72 hours; and the pieces of the page statistics' "device" and "user_location" objects.
// Nothing here fails its caller: every lookup degrades to "Unknown", the country to "CN".
#include "build_settings.h"
#include "core/attempt.h"
#include "sources/page_statistics.h"

#include <QDateTime>
#include <QObject>
#include <QSizeF>
#include <QString>
#include <array>
#include <chrono>
#include <nlohmann/json.hpp>
#include <optional>
#include <qcoro/qcorotask.h>

namespace tarnix {

class HttpService;
class PreferencesStore;
namespace platform {
class Clock;
class DeviceInfo;
} // namespace platform

inline constexpr char kUnknown[] = "Unknown";

struct UserInfo {
    QString ip = QString::fromLatin1(kUnknown);
    QString country = QString::fromLatin1(kUnknown);
    QString countryCode = QString::fromLatin1(kUnknown);
    QString region = QString::fromLatin1(kUnknown);
    QString city = QString::fromLatin1(kUnknown);
    QString deviceInfo = QString::fromLatin1(kUnknown);
    QString userAgent = QString::fromLatin1(kUnknown);
    QString screenSize = QString::fromLatin1(kUnknown);
    QDateTime timestamp;

    // The nine keys in field order; the time as ISO-8601 text.
    nlohmann::ordered_json toJson() const;
    // Missing or null texts read "Unknown", a missing time reads now. Throws std::invalid_argument
    // for a value of the wrong type or an unreadable time.
    static UserInfo fromJson(const nlohmann::ordered_json& json, const QDateTime& now);
};

// One accepted location answer.
struct LocationAnswer {
    QString ip = QString::fromLatin1(kUnknown);
    QString country = QString::fromLatin1(kUnknown);
    QString region = QString::fromLatin1(kUnknown);
    QString city = QString::fromLatin1(kUnknown);
};

struct DeviceDescription {
    QString device;
    QString userAgent;
};

struct OsDescription {
    std::optional<QString> name;
    std::optional<QString> version;
};

struct ModelDescription {
    std::optional<QString> model;
    std::optional<QString> brand;
};

struct LocationTimings {
    std::chrono::milliseconds connectTimeout{3000};
    std::chrono::milliseconds receiveTimeout{3000};
    int attempts = 2;
    int retryDelayMs = 1000;
    qint64 cacheValidityMs = 72LL * 3600 * 1000;
};

struct LocationSettings {
    // The base addresses ("https://" + host) of the three services, in the order they are tried.
    std::array<QString, 3> serviceBases{QStringLiteral("https://") + build::locationHost1(),
                                        QStringLiteral("https://") + build::locationHost2(),
                                        QStringLiteral("https://") + build::locationHost3()};
    // The user agent's version; empty means the running program's.
    QString appVersion;
};

class LocationService : public QObject {
    Q_OBJECT
public:
    using Json = nlohmann::ordered_json;
    using Timings = LocationTimings;
    using Settings = LocationSettings;
    static constexpr char kCacheKey[] = "user_info_cache";
    static constexpr std::array<const char*, 3> kServicePaths{"/json", "/ip/rest", "/fmio/ip"};

    static LocationService& instance();

    LocationService(PreferencesStore& preferences, HttpService& http, const platform::Clock& clock,
                    const platform::DeviceInfo& device, Settings settings = {}, Timings timings = {},
                    QObject* parent = nullptr);
    ~LocationService() override;

    // The cached record while younger than 72 hours, else a new one. windowSize: the logical size
    // of the caller's window; none gives the screen size "Unknown".
    QCoro::Task<UserInfo> getUserInfo(std::optional<QSizeF> windowSize = std::nullopt);
    QCoro::Task<UserInfo> buildUserInfo(std::optional<QSizeF> windowSize = std::nullopt);
    // The memory cache's record, if any (tests, statistics).
    std::optional<UserInfo> cachedUserInfo() const { return m_memory; }

    // Two letters from the time zone, then the locale; "CN" when neither tells. No network.
    QString getDeviceCountryCode() const;
    QCoro::Task<LocationAnswer> lookupLocation(QString fallbackCountry);
    // service: 1, 2 or 3 (the order of the services).
    static std::optional<LocationAnswer> parseLocationResponse(const Json& answer, int service);
    QCoro::Task<DeviceDescription> getDeviceInfo();

    static std::optional<QString> countryFromAbbreviation(const QString& zoneName);
    static std::optional<QString> countryFromTimeZone(const QString& zoneName);
    static std::optional<QString> countryFromUtcOffset(const QString& zoneName);
    static std::optional<QString> countryFromLocale(const QString& locale);
    static bool isCountryCode(const QString& text);

    // Page statistics pieces, all on the record's device text.
    static QString deviceCategory(const QString& device);
    static OsDescription osFromUserAgent(const QString& device);
    static ModelDescription modelAndBrand(const QString& device);
    static std::optional<QString> detectBrand(const QString& model);
    static Json buildDeviceInfo(const UserInfo& info);
    static Json buildUserLocation(const UserInfo& info);

    // Page statistics: at most one page view a day ("last_analytics_time", moved only after a
    // successful send), sent to the analytics endpoint with the user information. Never fails;
    // windowSize is the reporting window's, for a user record that has to be built.
    void setPageStatistics(PageStatisticsSettings settings) { m_statistics = std::move(settings); }
    QCoro::Task<void> sendPageStatistics(std::optional<QSizeF> windowSize, QString pageName);
    // True when the endpoint answered (any 2xx answer, an empty one too).
    QCoro::Task<bool> sendGa4PageView(UserInfo info, QString pageName, PreferencesStore& preferences);
    // The request body of a page view (the client id given).
    Json buildPageViewBody(const UserInfo& info, const QString& pageName, const QString& clientId) const;
    static bool isPublicIp(const QString& address);

private:
    bool isFresh(const QDateTime& builtAt) const;
    QString appVersion() const;

    PreferencesStore& m_prefs;
    HttpService& m_http;
    const platform::Clock& m_clock;
    const platform::DeviceInfo& m_device;
    Settings m_settings;
    Timings m_timings;
    std::optional<UserInfo> m_memory;
    std::optional<DeviceDescription> m_deviceInfo;
    PageStatisticsSettings m_statistics;
    Lifetime m_life; // last, so flows resumed while the rest goes see it ended
};

} // namespace tarnix
