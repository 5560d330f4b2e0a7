/*
 * Obtains the list of server groups and keeps it in memory with a time window in which it counts
 * as current. init drives everything: it downloads through fetchRemote, which descrambles and
 * parses the body, and turns to loadFallbacks when that yields nothing. A list that is saved goes
 * to the preferences together with its time, and both saving and loading set the window that
 * isCacheExpired tests. Callers that arrive during a running init wait for its completion, and
 * getGroups and randomGroup give nothing until one has ended.
 */
#include "sources/server_group_service.h"

#include "core/error_text.h"
#include "core/http_service.h"
#include "core/preferences_store.h"
#include "core/tagged_log.h"
#include "platform/clock.h"
#include "sources/service_files.h"
#include "sources/subscription_content.h"

#include <QRandomGenerator>
#include <QStringList>

namespace tarnix {

namespace {

using Json = nlohmann::ordered_json;

const TaggedLog kLog(QStringLiteral("ServerGroupService"));

QString key(const char* k) {
    return QString::fromLatin1(k);
}

// The type is tested before get, which would throw on a number or null; the entry would then abort
// the whole list instead of being left out alone.
bool hasServerName(const Json& item) {
    const auto it = item.find("serverName");
    return it != item.end() && it->is_string() && !it->get<std::string>().empty();
}

// Turns a parse error into an empty result, so callers can treat unreadable text as an ordinary
// case without a try block.
std::optional<Json> parseJson(const QString& text) {
    try {
        return Json::parse(text.toStdString());
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// readLastUpdate parses with the same format constant; the two must change together or stored
// times become unreadable.
QString isoTime(const QDateTime& t) {
    return t.toString(Qt::ISODateWithMs);
}

} // namespace

std::vector<Json> builtInServerGroups(const QString& jsonText) {
    std::vector<Json> groups;
    const std::optional<Json> parsed = parseJson(jsonText);
    if (!parsed || !parsed->is_array()) {
        kLog.warn(QStringLiteral("内置服务器组配置无法读取"));
        return groups;
    }
    for (const Json& item : *parsed)
        if (item.is_object() && hasServerName(item))
            groups.push_back(item);
    return groups;
}

ServerGroupService& ServerGroupService::instance() {
    static ServerGroupService service(PreferencesStore::instance(), HttpService::instance(),
                                      platform::defaultClock());
    return service;
}

ServerGroupService::ServerGroupService(PreferencesStore& preferences, HttpService& http,
                                       const platform::Clock& clock, Settings settings, Timings timings,
                                       RandomSource random, QObject* parent)
    : QObject(parent)
    , m_prefs(preferences)
    , m_http(http)
    , m_clock(clock)
    , m_settings(std::move(settings))
    , m_timings(timings)
    , m_random(std::move(random)) {
    if (!m_random)
        m_random = [](std::size_t count) {
            // The upper bound is exclusive, so the result is a valid index. randomGroup meets the
            // need for a count of at least 1 by returning early on an empty list.
            return std::size_t(QRandomGenerator::global()->bounded(quint64(count)));
        };
}

ServerGroupService::~ServerGroupService() {
    // Whoever still waits for a running initialisation is told instead of waiting for ever.
    if (m_init)
        m_init->fail(QStringLiteral("ServerGroupService已销毁"));
}

std::vector<Json> ServerGroupService::getGroups() {
    if (!m_groups) {
        kLog.warn(QStringLiteral("ServerGroup 未初始化，返回空数组"));
        return {};
    }
    return *m_groups;
}

std::optional<Json> ServerGroupService::randomGroup() {
    const std::vector<Json> groups = getGroups();
    if (groups.empty())
        return std::nullopt;
    // The source can be supplied from outside, so its answer is limited to the list: with 3 groups
    // an index of 7 becomes 2.
    std::size_t index = m_random(groups.size());
    if (index >= groups.size())
        index = groups.size() - 1;
    return groups[index];
}

void ServerGroupService::setValidFrom(const QDateTime& storedAt) {
    m_validFrom = storedAt;
    m_validUntil = storedAt.addMSecs(m_timings.validityMs);
}

// Uses the window in memory when there is one and otherwise the stored time. With 30 minutes from
// 10:00, 10:29 is current and 10:30 is expired; so is 9:59, after a clock was set back.
bool ServerGroupService::isCacheExpired() {
    const QDateTime now = m_clock.now();
    if (m_validUntil && m_validFrom)
        return !(*m_validFrom <= now && now < *m_validUntil);
    const std::optional<QDateTime> stored = readLastUpdate();
    // A time after now (a clock set back, a hand-edited file) proves nothing about the list's age.
    if (stored && *stored <= now && stored->msecsTo(now) < m_timings.validityMs) {
        // Remembers the window, so later calls need not read the preferences; this is why the
        // method is not const.
        setValidFrom(*stored);
        return false;
    }
    return true;
}

QCoro::Task<void> ServerGroupService::init() {
    const Attempt alive = m_life.token();
    // A fresh stored time alone is not enough: in a new run nothing is in memory yet, so the list
    // must still be loaded.
    if (m_groups && !isCacheExpired()) {
        kLog.info(QStringLiteral("使用有效缓存，跳过更新"));
        co_return;
    }
    if (m_initRunning && m_init) {
        // Waits on a copy, since a later init may put a new completion into the member while this
        // caller is suspended.
        const Completion running = *m_init;
        co_await running.wait();
        co_return;
    }
    // Set before the first wait, so a caller that comes in during the download joins it instead of
    // starting a second one.
    m_initRunning = true;
    Completion completion;
    m_init = completion;
    try {
        auto fetching = fetchRemote();
        std::optional<std::vector<Json>> remote = co_await fetching;
        // The object may have gone during the download; from here only the local completion may be
        // used, no member.
        if (!alive) {
            completion.fail(QStringLiteral("ServerGroupService已销毁"));
            co_return;
        }
        // An answer with no usable group counts as no answer, so it does not overwrite the stored
        // copy.
        if (remote && !remote->empty()) {
            // Must come before the move below, which empties the downloaded list.
            saveCache(*remote);
            m_groups = std::move(*remote);
            m_usingFallback = false;
            kLog.info(QStringLiteral("服务器组已更新，数量: ") + QString::number(m_groups->size()));
        } else {
            loadFallbacks(false);
        }
    } catch (const std::exception& e) {
        kLog.error(QStringLiteral("ServerGroup 初始化失败"), errorText(e));
        loadFallbacks(true);
    }
    // Cleared before the waiters are released: one that calls init again at once must not join the
    // run that has just ended.
    m_initRunning = false;
    completion.complete();
    Q_EMIT initFinished();
}

void ServerGroupService::loadFallbacks(bool afterError) {
    std::vector<Json> stored;
    try {
        // Reading can throw; then the built-in list is taken without another attempt to use the
        // preferences.
        stored = loadCache();
    } catch (const std::exception& e) {
        kLog.error(QStringLiteral("读取缓存失败"), errorText(e));
        m_groups = m_settings.builtInGroups;
        m_usingFallback = true;
        return;
    }
    if (!stored.empty() || afterError) {
        m_groups = std::move(stored);
        m_usingFallback = false;
        // The copy keeps its real age: one stored two hours ago gets a window that has already
        // ended, so the next init tries the download again.
        const std::optional<QDateTime> storedAt = readLastUpdate();
        if (storedAt && *storedAt <= m_clock.now())
            setValidFrom(*storedAt);
        kLog.info(QStringLiteral("使用缓存的服务器组，数量: ") + QString::number(m_groups->size()));
        return;
    }
    kLog.warn(QStringLiteral("远程和缓存均不可用，使用内置服务器组"));
    // Saving also opens a new window, so init returns at once until it ends, even though the list
    // is the built-in one.
    saveCache(m_settings.builtInGroups);
    m_groups = m_settings.builtInGroups;
    m_usingFallback = true;
}

QString ServerGroupService::groupListUrl() const {
    const QString url = serviceFileUrl(QString::fromLatin1(kServerGroupPath), m_settings.baseUrl);
    return addTimeBucketQuery(url, m_clock.now(), TimeBucket::HalfHour);
}

QCoro::Task<std::optional<std::vector<Json>>> ServerGroupService::fetchRemote() {
    try {
        if (m_settings.baseUrl.isEmpty()) {
            kLog.info(QStringLiteral("未配置服务地址，跳过下载服务器组"));
            co_return std::nullopt;
        }
        // The address is built at the moment of the request because its query depends on the
        // current time.
        auto getting = m_http.getString(groupListUrl(), m_timings.receiveTimeout, m_timings.attempts,
                                        m_timings.retryDelayMs);
        const std::optional<QString> body = co_await getting;
        if (!body || body->isEmpty()) {
            kLog.warn(QStringLiteral("服务器组下载失败或内容为空"));
            co_return std::nullopt;
        }
        co_return parseGroups(decodeIfScrambled(*body));
    } catch (const std::exception& e) {
        kLog.error(QStringLiteral("获取远程服务器组失败"), errorText(e));
    }
    co_return std::nullopt;
}

// Plain JSON is tried first. If descrambling fails too, the body comes back as it was and
// parseGroups refuses it.
QString ServerGroupService::decodeIfScrambled(const QString& body) const {
    const std::optional<Json> parsed = parseJson(body);
    if (parsed && parsed->is_array())
        return body;
    const std::optional<QString> plain = descrambleContent(body);
    if (plain && !plain->isEmpty())
        return *plain;
    return body;
}

// Works line by line, all or nothing, because a list with a piece left out would not be valid
// JSON. A body of blank lines gives an empty text, which decodeIfScrambled does not accept.
std::optional<QString> ServerGroupService::descrambleContent(const QString& body) const {
    QString joined;
    const QStringList lines = body.split(QLatin1Char('\n'));
    for (const QString& raw : lines) {
        const QString line = raw.trimmed();
        if (line.isEmpty())
            continue;
        const QString plain = descrambleLine(line, m_settings.contentKey, true);
        if (plain.isEmpty()) {
            kLog.warn(QStringLiteral("解密失败: ") + QStringLiteral("a line is not scrambled text"));
            return std::nullopt;
        }
        joined += plain;
    }
    return joined;
}

std::optional<std::vector<Json>> ServerGroupService::parseGroups(const QString& text) {
    const std::optional<Json> parsed = parseJson(text);
    if (!parsed)
        return std::nullopt;
    if (!parsed->is_array()) {
        kLog.warn(QStringLiteral("远程数据格式错误，应该是数组"));
        return std::nullopt;
    }
    std::vector<Json> groups;
    for (const Json& item : *parsed) {
        // Single bad entries are passed over, while a text that is not an array gives none. An
        // array without usable entries gives an empty list, which init treats the same way as
        // none.
        if (!item.is_object())
            continue;
        if (!hasServerName(item)) {
            kLog.warn(QStringLiteral("跳过无效配置项（缺少 serverName）"));
            continue;
        }
        groups.push_back(item);
    }
    return groups;
}

std::vector<Json> ServerGroupService::loadCache() const {
    const std::optional<QString> text = m_prefs.getString(key(kCacheKey));
    if (!text || text->isEmpty())
        return {};
    const std::optional<Json> parsed = parseJson(*text);
    if (!parsed || !parsed->is_array()) {
        kLog.warn(QStringLiteral("缓存的服务器组无法读取"));
        return {};
    }
    std::vector<Json> groups;
    for (const Json& item : *parsed)
        if (item.is_object())
            groups.push_back(item);
    return groups;
}

void ServerGroupService::saveCache(const std::vector<Json>& groups) {
    const QDateTime now = m_clock.now();
    // The time is written only if the list was, so a failed list write cannot make an older stored
    // list look new.
    const bool written = m_prefs.setString(key(kCacheKey), QString::fromStdString(Json(groups).dump())) &&
                         m_prefs.setString(key(kLastUpdateKey), isoTime(now));
    if (!written)
        kLog.error(QStringLiteral("保存到缓存失败"),
                   QStringLiteral("the preferences file could not be written"));
    // Set even when writing failed: the window describes the list in memory, which is current
    // either way.
    setValidFrom(now);
}

std::optional<QDateTime> ServerGroupService::readLastUpdate() const {
    const std::optional<QString> text = m_prefs.getString(key(kLastUpdateKey));
    if (!text)
        return std::nullopt;
    const QDateTime t = QDateTime::fromString(*text, Qt::ISODateWithMs);
    // A time that cannot be parsed is treated like a missing one, which makes the list count as
    // expired when no window is in memory.
    if (!t.isValid())
        return std::nullopt;
    return t;
}

} // namespace tarnix
