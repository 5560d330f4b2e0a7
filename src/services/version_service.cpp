/*
 * Answers whether an update exists, from the saved information while it is recent and otherwise
 * from the network or the program's resources. check() picks the source and stores a fresh answer
 * with its time; buildResult() then compares the versions. What is saved is the published
 * information, not the verdict, so a cached answer is judged again by the version now running.
 */
#include "services/version_service.h"

#include "core/app_logger.h"
#include "core/app_version.h"
#include "core/error_text.h"
#include "core/http_service.h"
#include "core/preferences_store.h"
#include "core/tagged_log.h"
#include "platform/clock.h"
#include "services/version_number.h"
#include "sources/service_files.h"

#include <QFile>
#include <exception>
#include <nlohmann/json.hpp>

namespace tarnix {

namespace {

const TaggedLog kLog(QStringLiteral("VersionService"));
constexpr qint64 kHourMs = 60LL * 60 * 1000;

// With exceptions switched off, bad text parses to a discarded value and gives none. Valid JSON
// that is not an object, such as a bare list, is refused as well.
std::optional<UpdateInfo> decodeInfo(const QString& text) {
    const std::string utf8 = text.toStdString();
    const auto json = nlohmann::ordered_json::parse(utf8, nullptr, false);
    if (json.is_discarded() || !json.is_object())
        return std::nullopt;
    return UpdateInfo::fromJson(json);
}

} // namespace

VersionService& VersionService::instance() {
    static VersionService service(PreferencesStore::instance(), HttpService::instance(),
                                  platform::defaultClock());
    return service;
}

// An empty currentVersion is replaced by appVersion, since calling an empty std::function throws.
// The preferences, HTTP service and clock are held by reference and must outlive this object.
VersionService::VersionService(PreferencesStore& preferences, HttpService& http, const platform::Clock& clock,
                               VersionSource currentVersion, Settings settings, Timings timings,
                               QObject* parent)
    : QObject(parent)
    , m_prefs(preferences)
    , m_http(http)
    , m_clock(clock)
    , m_currentVersion(currentVersion ? std::move(currentVersion)
                                      : VersionSource([] { return appVersion(); }))
    , m_settings(std::move(settings))
    , m_timings(timings) {}

QString VersionService::location() const {
    return serviceFileUrl(QLatin1String(kUpdatePath), m_settings.baseUrl);
}

QCoro::Task<VersionCheckResult> VersionService::check(bool force) {
    const Attempt alive = m_life.token();
    try {
        // Read before the fetch, so the stored time marks the start of the check and a slow reply
        // does not push the next one back.
        const qint64 now = m_clock.nowMs();
        if (!force && m_prefs.contains(QLatin1String(kSavedInfoKey))) {
            // A missing check time counts as 0, the 1970 epoch; the age then far exceeds the limit
            // and the cache is passed over.
            const qint64 last = m_prefs.getInt64(QLatin1String(kLastCheckKey)).value_or(0);
            const qint64 age = now - last;
            // A check time in the future (the clock was set back) is not trusted to keep the cache.
            if (age >= 0 && age < m_timings.cacheMaxAgeMs) {
                // The division drops the remainder: an age of 90 minutes is logged as 1h.
                kLog.info(QStringLiteral("距离上次检查 ") + QString::number(age / kHourMs) +
                          QStringLiteral("h，使用本地缓存"));
                // Saved text that cannot be decoded does not end the check; it goes on to the
                // fetch below.
                if (const auto cached = loadVersionInfo())
                    co_return buildResult(*cached);
                kLog.warn(QStringLiteral("本地缓存无效，强制请求API"));
            }
        }
        kLog.info(QStringLiteral("开始请求版本API"));
        const auto fetched = co_await fetchVersionInfo();
        // The service may have been destroyed during the wait, so this test must come before
        // m_prefs or m_currentVersion is used.
        if (!alive)
            co_return VersionCheckResult::failure();
        if (!fetched)
            co_return VersionCheckResult::failure();
        saveVersionInfo(*fetched);
        // A failed write is only logged: the fetched answer is still returned, and the older time,
        // if there is one, stays in place.
        if (!m_prefs.setInt64(QLatin1String(kLastCheckKey), now))
            kLog.error(QStringLiteral("保存本地缓存失败"));
        co_return buildResult(*fetched);
    } catch (const std::exception& e) {
        kLog.error(QStringLiteral("版本检查失败"), errorText(e));
        co_return VersionCheckResult::failure();
    }
}

QCoro::Task<std::optional<UpdateInfo>> VersionService::fetchVersionInfo() {
    try {
        const QString where = location();
        QString text;
        // A location under "assets/" is opened as a Qt resource, "assets/x" becoming ":/assets/x",
        // and needs no network.
        if (where.startsWith(QLatin1String("assets/"))) {
            QFile asset(QStringLiteral(":/") + where);
            if (!asset.open(QIODevice::ReadOnly)) {
                kLog.error(QStringLiteral("版本API请求失败"), where);
                co_return std::nullopt;
            }
            text = QString::fromUtf8(asset.readAll());
        } else {
            if (m_settings.baseUrl.isEmpty()) {
                kLog.error(QStringLiteral("版本API请求失败"), QStringLiteral("未配置服务地址"));
                co_return std::nullopt;
            }
            const QString url = addTimeBucketQuery(where, m_clock.now(), TimeBucket::Hour);
            // Members are read only up to this await. What follows uses locals and the file's
            // logger, because the service may be gone when the reply comes.
            const auto body = co_await m_http.getString(url, m_timings.receiveTimeout, m_timings.attempts);
            if (!body) {
                kLog.error(QStringLiteral("版本API请求失败"));
                co_return std::nullopt;
            }
            text = *body;
        }
        auto info = decodeInfo(text);
        if (!info) {
            kLog.error(QStringLiteral("版本信息JSON解析失败: ") + cutForLog(text, kLogCutLong));
            co_return std::nullopt;
        }
        co_return info;
    } catch (const std::exception& e) {
        kLog.error(QStringLiteral("获取版本信息失败"), errorText(e));
        co_return std::nullopt;
    }
}

// Failures stop here as log entries, so check() can still return what it fetched.
void VersionService::saveVersionInfo(const UpdateInfo& info) {
    try {
        if (!m_prefs.setString(QLatin1String(kSavedInfoKey), QString::fromStdString(info.toJson().dump()))) {
            kLog.error(QStringLiteral("保存本地缓存失败"));
            return;
        }
        kLog.info(QStringLiteral("保存版本信息到本地：v") + info.version);
    } catch (const std::exception& e) {
        kLog.error(QStringLiteral("保存本地缓存失败"), errorText(e));
    }
}

std::optional<UpdateInfo> VersionService::loadVersionInfo() {
    try {
        const auto stored = m_prefs.getString(QLatin1String(kSavedInfoKey));
        if (!stored) {
            kLog.debug(QStringLiteral("本地缓存为空"));
            return std::nullopt;
        }
        auto info = decodeInfo(*stored);
        if (!info) {
            kLog.error(QStringLiteral("加载本地缓存失败"), cutForLog(*stored));
            return std::nullopt;
        }
        kLog.info(QStringLiteral("加载本地缓存成功：v") + info->version);
        return info;
    } catch (const std::exception& e) {
        kLog.error(QStringLiteral("加载本地缓存失败"), errorText(e));
        return std::nullopt;
    }
}

// Nothing is awaited, so the time is written before the call returns. check() does not read this
// key.
QCoro::Task<void> VersionService::recordUpdatePrompt() {
    try {
        if (!m_prefs.setInt64(QLatin1String(kLastPromptKey), m_clock.nowMs())) {
            kLog.error(QStringLiteral("记录更新提示时间失败"));
            co_return;
        }
        kLog.debug(QStringLiteral("已记录更新提示时间"));
    } catch (const std::exception& e) {
        kLog.error(QStringLiteral("记录更新提示时间失败"), errorText(e));
    }
}

// Asks the version source on each call and does not keep its answer.
VersionCheckResult VersionService::buildResult(const UpdateInfo& info) const {
    return buildResult(info, m_currentVersion());
}

VersionCheckResult VersionService::buildResult(const UpdateInfo& info, const QString& currentVersion) {
    const auto current = VersionNumber::parse(currentVersion);
    const auto latest = VersionNumber::parse(info.version);
    // If either version is unreadable there is nothing to compare, and that is reported as a
    // failure, not as "no update".
    if (!current || !latest)
        return VersionCheckResult::failure();
    VersionCheckResult result;
    result.hasUpdate = *latest > *current;
    // Running 1.4.0 with 1.5.0 published and a minimum of 1.4.2 gives both flags, since 1.4.0 <
    // 1.4.2; a minimum of 1.4.0 leaves the update optional. A missing or unreadable minimum never
    // forces it.
    if (result.hasUpdate && info.minVersion) {
        const auto minimum = VersionNumber::parse(*info.minVersion);
        result.forceUpdate = minimum && *current < *minimum;
    }
    // The information travels only with an update, so callers must test updateInfo before reading
    // it.
    if (result.hasUpdate)
        result.updateInfo = info;
    return result;
}

} // namespace tarnix
