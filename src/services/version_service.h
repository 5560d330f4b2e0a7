#pragma once
// Whether a newer version is published, and whether this one is too old to be used: the service's
// "/update.json", kept for 24 h in the preferences, compared with the running version.
#include "build_settings.h"
#include "core/attempt.h"
#include "sources/update_info.h"

#include <QObject>
#include <QString>
#include <chrono>
#include <functional>
#include <optional>
#include <qcoro/qcorotask.h>

namespace tarnix {

class HttpService;
class PreferencesStore;
namespace platform {
class Clock;
}

struct VersionCheckResult {
    bool hasUpdate = false;
    bool forceUpdate = false; // only together with hasUpdate
    std::optional<UpdateInfo> updateInfo;
    // Nothing could be fetched or read (network, time-out, bad file, unreadable version), as opposed
    // to an answer that there is no newer version.
    bool failed = false;

    static VersionCheckResult failure() { return {false, false, std::nullopt, true}; }
};

struct VersionServiceTimings {
    std::chrono::milliseconds receiveTimeout{6000};
    int attempts = 1;
    qint64 cacheMaxAgeMs = 24LL * 60 * 60 * 1000;
};

struct VersionServiceSettings {
    QString baseUrl = build::serviceBaseUrl();
};

class VersionService : public QObject {
    Q_OBJECT
public:
    using Timings = VersionServiceTimings;
    using Settings = VersionServiceSettings;
    using VersionSource = std::function<QString()>;

    static constexpr char kSavedInfoKey[] = "saved_version_info";
    static constexpr char kLastCheckKey[] = "last_version_check";
    static constexpr char kLastPromptKey[] = "last_update_prompt";

    static VersionService& instance();

    // currentVersion: the running program's version (appVersion by default).
    VersionService(PreferencesStore& preferences, HttpService& http, const platform::Clock& clock,
                   VersionSource currentVersion = {}, Settings settings = {}, Timings timings = {},
                   QObject* parent = nullptr);

    // Never fails. Unforced, a cached answer younger than 24 h is used; forced, it always fetches.
    QCoro::Task<VersionCheckResult> check(bool force = false);
    // The user chose "later": remembers when.
    QCoro::Task<void> recordUpdatePrompt();

    // The update's meaning for a running version.
    static VersionCheckResult buildResult(const UpdateInfo& info, const QString& currentVersion);
    VersionCheckResult buildResult(const UpdateInfo& info) const;

    // "/update.json" under the base address ("assets/..." is read from the program's assets).
    QString location() const;
    // A build without a service address has no update check: an empty address turns it off.
    bool hasService() const { return !m_settings.baseUrl.trimmed().isEmpty(); }

private:
    QCoro::Task<std::optional<UpdateInfo>> fetchVersionInfo();
    void saveVersionInfo(const UpdateInfo& info);
    std::optional<UpdateInfo> loadVersionInfo();

    PreferencesStore& m_prefs;
    HttpService& m_http;
    const platform::Clock& m_clock;
    VersionSource m_currentVersion;
    Settings m_settings;
    Timings m_timings;
    Lifetime m_life; // last, so flows resumed while the rest goes see it ended
};

} // namespace tarnix
