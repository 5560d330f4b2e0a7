#pragma once
// The server groups published by the service ("/server_group.json"): the far ends behind the
// Cloudflare nodes. Loaded once per run (again when the list in memory is older than 30 minutes),
// kept in memory and under "cached_server_group", with the stored copy and then the build's
// built-in list as fallbacks. While the built-in list is in use the configuration builder picks a
// group at random instead of testing them.
#include "build_settings.h"
#include "core/attempt.h"
#include "engine/completion.h"
#include "engine/server_group_source.h"

#include <QByteArray>
#include <QDateTime>
#include <QObject>
#include <QString>
#include <chrono>
#include <cstddef>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <qcoro/qcorotask.h>
#include <vector>

namespace tarnix {

class HttpService;
class PreferencesStore;
namespace platform {
class Clock;
}

struct ServerGroupTimings {
    std::chrono::milliseconds receiveTimeout{8000};
    int attempts = 2;
    int retryDelayMs = 2000;
    // How long a loaded or stored list counts as current.
    qint64 validityMs = 30 * 60 * 1000;
};

// The groups of a JSON array text, in order, without the entries whose serverName is missing or
// empty; an unreadable text gives none (and a WARN line).
std::vector<nlohmann::ordered_json>
builtInServerGroups(const QString& jsonText = build::fallbackServerGroups());

struct ServerGroupSettings {
    QString baseUrl = build::serviceBaseUrl();
    QByteArray contentKey = build::contentKey();
    std::vector<nlohmann::ordered_json> builtInGroups = builtInServerGroups();
};

class ServerGroupService : public QObject, public ServerGroupSource {
    Q_OBJECT
public:
    using Json = nlohmann::ordered_json;
    using Timings = ServerGroupTimings;
    using Settings = ServerGroupSettings;
    // An index from 0 to count - 1 (count is at least 1).
    using RandomSource = std::function<std::size_t(std::size_t count)>;

    static constexpr char kCacheKey[] = "cached_server_group";
    static constexpr char kLastUpdateKey[] = "server_group_last_update";

    // The shared instance over the program's preferences and HTTP service.
    static ServerGroupService& instance();

    // random: none means the process-wide generator.
    ServerGroupService(PreferencesStore& preferences, HttpService& http, const platform::Clock& clock,
                       Settings settings = {}, Timings timings = {}, RandomSource random = {},
                       QObject* parent = nullptr);
    ~ServerGroupService() override;

    const Settings& settings() const { return m_settings; }

    // Loads the list (download, else stored copy, else built-in list). A second caller while one
    // runs joins it; within 30 minutes of the last load it returns at once. Never fails.
    QCoro::Task<void> init();

    std::vector<Json> getGroups() override;
    std::optional<Json> randomGroup() override;
    bool usingFallback() const override { return m_usingFallback; }
    // True once the first initialisation has ended.
    bool isLoaded() const { return m_groups.has_value(); }

    // Whether the list should be loaded again. A stored time in the future counts as expired.
    bool isCacheExpired();

    // The service's list: none for no answer, an unreadable body or no usable group.
    QCoro::Task<std::optional<std::vector<Json>>> fetchRemote();
    QString groupListUrl() const;
    // A JSON array body unchanged; otherwise its descrambled text when that is not empty.
    QString decodeIfScrambled(const QString& body) const;
    // The lines descrambled and joined; none when any line fails.
    std::optional<QString> descrambleContent(const QString& body) const;
    static std::optional<std::vector<Json>> parseGroups(const QString& text);

    std::vector<Json> loadCache() const;
    void saveCache(const std::vector<Json>& groups);
    std::optional<QDateTime> readLastUpdate() const;

Q_SIGNALS:
    // After each initialisation that did not return at once (tests follow it).
    void initFinished();

private:
    void setValidFrom(const QDateTime& storedAt);
    void loadFallbacks(bool afterError);

    PreferencesStore& m_prefs;
    HttpService& m_http;
    const platform::Clock& m_clock;
    Settings m_settings;
    Timings m_timings;
    RandomSource m_random;
    std::optional<std::vector<Json>> m_groups;
    // The list in memory is current from m_validFrom until m_validUntil.
    std::optional<QDateTime> m_validFrom;
    std::optional<QDateTime> m_validUntil;
    std::optional<Completion> m_init;
    bool m_initRunning = false;
    bool m_usingFallback = false;
    Lifetime m_life; // last, so flows resumed while the rest goes see it ended
};

} // namespace tarnix
