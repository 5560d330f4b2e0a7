// LocationService's page statistics: one page view a day by the GA4 Measurement Protocol.
#include "core/error_text.h"
#include "core/http_service.h"
#include "core/preferences_store.h"
#include "core/tagged_log.h"
#include "platform/clock.h"
#include "sources/location_service.h"

#include <QHostAddress>
#include <QRegularExpression>
#include <QUrl>
#include <QUrlQuery>
#include <QVariantMap>
#include <chrono>
#include <exception>

namespace tarnix {

namespace {

// Shared by the whole statistics flow, whose log lines all carry this one tag.
const TaggedLog kLog(QStringLiteral("locationservice"));
constexpr char kLastAnalyticsKey[] = "last_analytics_time";
constexpr char kClientIdKey[] = "ga4_client_id";
// Sent as engagement_time_msec and repeated in the log summary, so the log shows the number that
// went out.
constexpr int kEngagementMs = 100000;

std::string utf8(const QString& s) {
    return s.toStdString();
}

// The request of a page view, with its log lines; outside the coroutine, which cannot hold the
// literals of these JSON look-ups (a compiler limit).
std::pair<QString, QByteArray> preparePageView(const nlohmann::ordered_json& body,
                                               const PageStatisticsSettings& settings,
                                               const QString& clientId) {
    // The property id and its secret travel in the query; everything about the user and the page
    // is in the JSON body.
    QUrl url(settings.endpoint + QStringLiteral("/mp/collect"));
    QUrlQuery query;
    query.addQueryItem(QStringLiteral("measurement_id"), settings.measurementId);
    query.addQueryItem(QStringLiteral("api_secret"), settings.apiSecret);
    url.setQuery(query);

    kLog.info(QStringLiteral("GA4即将发送到: 生产端点"));
    // Both members are optional in the body, so each iterator is compared with end() before it is
    // used; dereferencing end() would be undefined.
    const auto location = body.find("user_location");
    const auto device = body.find("device");
    kLog.debug(
        QStringLiteral("GA4数据摘要 - client_id: ") + clientId + QStringLiteral(", user_location: ") +
        (location != body.end() ? QString::fromStdString(location->dump()) : QStringLiteral("未发送")) +
        QStringLiteral(", ip_override: ") +
        (body.contains("ip_override") ? QStringLiteral("已发送") : QStringLiteral("未发送")) +
        QStringLiteral(", device字段数: ") + QString::number(device != body.end() ? device->size() : 0) +
        QStringLiteral(", event: page_view, engagement_time_msec: ") + QString::number(kEngagementMs) +
        QStringLiteral("ms"));
    // The logged body leaves out what places the user: the address and the city.
    nlohmann::ordered_json logged = body;
    // Erasing works on the copy, so the request built from body below still carries these fields.
    // The path events[0].params needs no test because buildPageViewBody writes it every time.
    // user_location does need one: operator[] would insert a null there, and erase by key on a
    // null throws.
    logged.erase("ip_override");
    logged["events"][0]["params"].erase("city");
    if (logged.contains("user_location"))
        logged["user_location"].erase("city");
    kLog.debug(QStringLiteral("GA4完整请求体: ") + QString::fromStdString(logged.dump()));

    // FullyEncoded gives the percent-encoded form, so special characters in the settings cannot
    // break up the query.
    return {url.toString(QUrl::FullyEncoded), QByteArray::fromStdString(body.dump())};
}

} // namespace

// Passes through a cheap text test, then the real parser, then the ranges that are not public.
// Empty and unknown addresses are refused first, and the answer decides whether buildPageViewBody
// adds ip_override.
bool LocationService::isPublicIp(const QString& address) {
    if (address.isEmpty() || address == QLatin1String(kUnknown))
        return false;
    // IPv4 only in its full dotted form: the parser would also take "8.8.8" or "134744072".
    static const QRegularExpression dottedQuad(QStringLiteral("^\\d{1,3}(\\.\\d{1,3}){3}$"));
    // A colon marks a possible IPv6 text, which the four-number pattern would refuse, so such a
    // text goes straight to the parser.
    if (!address.contains(QLatin1Char(':')) && !dottedQuad.match(address).hasMatch())
        return false;
    QHostAddress ip;
    if (!ip.setAddress(address))
        return false;
    if (ip.protocol() == QAbstractSocket::IPv6Protocol)
        return true;
    if (ip.protocol() != QAbstractSocket::IPv4Protocol)
        return false;
    const quint32 v = ip.toIPv4Address();
    const quint32 a = v >> 24;
    const quint32 b = (v >> 16) & 0xFF;
    // The last test covers multicast and the reserved block, which begin at 224.
    if (a == 10 || a == 127 || a == 0 || a > 223)
        return false;
    if ((a == 172 && b >= 16 && b <= 31) || (a == 192 && b == 168) || (a == 169 && b == 254))
        return false;
    return true;
}

// Fills the fixed part first, then adds user_location, ip_override and device only when there is
// something to say. preparePageView relies on that: it takes a missing member as "not sent".
LocationService::Json LocationService::buildPageViewBody(const UserInfo& info, const QString& pageName,
                                                         const QString& clientId) const {
    Json params = Json::object();
    params["page_title"] = utf8(pageName);
    params["page_location"] = "app://" + utf8(pageName);
    params["screen_resolution"] = utf8(info.screenSize);
    params["device_model"] = utf8(info.deviceInfo);
    params["region"] = utf8(info.region);
    params["city"] = utf8(info.city);
    // Read from the clock at each call and not stored, so page views in different milliseconds
    // carry different session ids.
    params["session_id"] = std::to_string(m_clock.nowMs());
    params["engagement_time_msec"] = kEngagementMs;

    Json body = Json::object();
    body["client_id"] = utf8(clientId);
    // Each pair of a name and a braced value becomes a member, giving the nested form {"country":
    // {"value": "..."}}.
    body["user_properties"] = {{"country", {{"value", utf8(info.country)}}},
                               {"device_category", {{"value", utf8(deviceCategory(info.deviceInfo))}}},
                               {"app_version", {{"value", utf8(appVersion())}}}};
    // The explicit array() keeps the single event inside a list, as the protocol expects; bare
    // braces could be read as an object.
    body["events"] = Json::array({{{"name", "page_view"}, {"params", std::move(params)}}});
    const Json location = buildUserLocation(info);
    if (!location.empty()) {
        kLog.debug(QStringLiteral("添加 user_location字段"));
        body["user_location"] = location;
    }
    if (isPublicIp(info.ip)) {
        // The address itself stays out of the log.
        kLog.debug(QStringLiteral("添加 ip_override字段"));
        body["ip_override"] = utf8(info.ip);
    }
    const Json device = buildDeviceInfo(info);
    if (!device.empty()) {
        kLog.debug(QStringLiteral("添加 device字段"));
        body["device"] = device;
    }
    return body;
}

// Answers whether the post got an answer; an exception is logged and counts as false, so the
// caller needs one test only. The user information and page name are taken by value because the
// coroutine must own them while it waits.
QCoro::Task<bool> LocationService::sendGa4PageView(UserInfo info, QString pageName,
                                                   PreferencesStore& preferences) {
    try {
        // A missing id and an empty one are treated alike: both lead to a new one.
        QString clientId = preferences.getString(QLatin1String(kClientIdKey)).value_or(QString());
        if (clientId.isEmpty()) {
            const qint64 ms = m_clock.nowMs();
            const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(
                                    std::chrono::system_clock::now().time_since_epoch())
                                    .count();
            // Joins the clock's milliseconds and the last six digits of the system time in
            // microseconds: 1700000000123 and 1700000000123456 give "1700000000123.123456". The
            // second part is not padded, so a remainder of 42 is written as ".42".
            clientId = QString::number(ms) + QLatin1Char('.') + QString::number(micros % 1000000);
            // A failed save does not stop this page view; the id is used once and the next send
            // makes another.
            if (!preferences.setString(QLatin1String(kClientIdKey), clientId))
                kLog.warn(QStringLiteral("保存GA4 client_id失败"));
            kLog.info(QStringLiteral("生成新的GA4 client_id: ") + clientId);
        }
        const Json body = buildPageViewBody(info, pageName, clientId);

        const std::pair<QString, QByteArray> request = preparePageView(body, m_statistics, clientId);
        QVariantMap headers;
        headers.insert(QStringLiteral("Content-Type"), QStringLiteral("application/json"));
        const Attempt alive = m_life.token();
        const auto answer = co_await m_http.postString(request.first, request.second, headers);
        if (!answer) {
            kLog.warn(QStringLiteral("GA4发送失败"));
            co_return false;
        }
        kLog.info(QStringLiteral("GA4数据发送成功"));
        co_return true;
    } catch (const std::exception& e) {
        kLog.error(QStringLiteral("GA4统计发送异常"), errorText(e));
        co_return false;
    }
}

// Checks the interval, collects the user information, sends, and stores the time only after a
// success. Exceptions end in the log and do not reach the caller.
QCoro::Task<void> LocationService::sendPageStatistics(std::optional<QSizeF> windowSize, QString pageName) {
    kLog.info(QStringLiteral("准备处理统计,页面: ") + pageName);
    // Asked before the interval test, so it runs on each call, and its answer is not used. The
    // test is needed because calling an empty std::function throws.
    if (m_statistics.claritySupported)
        m_statistics.claritySupported();
    // Without a stored time this is 0, which makes the difference the whole time since 1970 and
    // opens the gate on a first run.
    const qint64 last = m_prefs.getInt64(QLatin1String(kLastAnalyticsKey)).value_or(0);
    const qint64 now = m_clock.nowMs();
    // With the default interval of 86400000, a send one hour ago gives 3600000 and is skipped; a
    // clock set back five seconds gives -5000 and goes ahead.
    const qint64 since = now - last;
    kLog.debug(QStringLiteral("上次统计时间差: ") + QString::number(double(since) / 1000.0) +
               QStringLiteral("秒,限制: ") + QString::number(m_statistics.intervalMs / 1000) +
               QStringLiteral("秒"));
    // A time in the future (the clock was set back) does not hold the gate shut.
    if (since >= 0 && since < m_statistics.intervalMs) {
        kLog.info(QStringLiteral("未到发送间隔,跳过统计"));
        co_return;
    }
    // Taken before the first wait: after each resume it tells whether the service still exists,
    // and members may be touched only if it does.
    const Attempt alive = m_life.token();
    try {
        kLog.debug(QStringLiteral("获取用户信息"));
        const UserInfo info = co_await getUserInfo(windowSize);
        if (!alive)
            co_return;
        if (!m_statistics.enabled()) {
            kLog.info(QStringLiteral("未配置GA4,跳过统计"));
            co_return;
        }
        kLog.info(QStringLiteral("检测到GA4配置,使用GA4统计"));
        const bool sent = co_await sendGa4PageView(info, pageName, m_prefs);
        if (!alive)
            co_return;
        if (sent) {
            // Stores the time read at the start, so the interval counts from the beginning of this
            // call and not from the end of the post.
            if (!m_prefs.setInt64(QLatin1String(kLastAnalyticsKey), now))
                kLog.warn(QStringLiteral("保存统计时间失败"));
            kLog.info(QStringLiteral("统计发送成功,已更新时间戳"));
        } else {
            // The old time stays in place, so the next call passes the interval test again.
            kLog.warn(QStringLiteral("统计发送失败,未更新时间戳,下次将重试"));
        }
    } catch (const std::exception& e) {
        kLog.error(QStringLiteral("统计处理失败"), errorText(e));
    }
}

} // namespace tarnix
