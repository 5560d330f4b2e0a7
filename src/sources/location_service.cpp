/*
 * Builds one record of who is using the program and turns it into JSON for page statistics. A
 * request for the record tries memory, then the preferences store, and only then a fresh build,
 * which runs the outside location lookup beside the device description and stamps the result with
 * the time. The country code comes from the machine's time zone or locale alone and also serves as
 * the country when no location service gives a usable answer. Coroutines that wait on the network
 * take a lifetime token first and check it after resuming, before they touch members again. The
 * static functions at the end read only the finished record, so they need neither network nor
 * service object.
 */
#include "sources/location_service.h"

#include "core/app_version.h"
#include "core/error_text.h"
#include "core/http_service.h"
#include "core/json_fields.h"
#include "core/preferences_store.h"
#include "core/tagged_log.h"
#include "platform/clock.h"
#include "platform/device_info.h"

#include <QRegularExpression>
#include <QStringList>
#include <utility>

namespace tarnix {

namespace {

using Json = nlohmann::ordered_json;

const TaggedLog kLog(QStringLiteral("locationservice"));

QString unknown() {
    return QString::fromLatin1(kUnknown);
}

// Time-zone abbreviations and Windows zone names with the country they stand for (exact keys).
const std::array<std::pair<const char*, const char*>, 105> kAbbreviations{{
    {"CST", "CN"},    {"BJT", "CN"},    {"IST", "IN"},    {"EST", "US"},    {"EDT", "US"},
    {"PST", "US"},    {"PDT", "US"},    {"MST", "US"},    {"MDT", "US"},    {"CDT", "US"},
    {"AKST", "US"},   {"AKDT", "US"},   {"HST", "US"},    {"WIB", "ID"},    {"WITA", "ID"},
    {"WIT", "ID"},    {"PKT", "PK"},    {"BRT", "BR"},    {"BRST", "BR"},   {"AMT", "BR"},
    {"ACT", "BR"},    {"FNT", "BR"},    {"WAT", "NG"},    {"BDT", "BD"},    {"MSK", "RU"},
    {"YEKT", "RU"},   {"OMST", "RU"},   {"KRAT", "RU"},   {"IRKT", "RU"},   {"YAKT", "RU"},
    {"VLAT", "RU"},   {"MAGT", "RU"},   {"SAKT", "RU"},   {"SAMT", "RU"},   {"JST", "JP"},
    {"JDT", "JP"},    {"PHT", "PH"},    {"EET", "EG"},    {"EEST", "EG"},   {"ICT", "VN"},
    {"TRT", "TR"},    {"IRST", "IR"},   {"IRDT", "IR"},   {"CET", "DE"},    {"CEST", "DE"},
    {"THA", "TH"},    {"GMT", "GB"},    {"BST", "GB"},    {"WEST", "FR"},   {"SAST", "ZA"},
    {"CAT", "ZA"},    {"MMT", "MM"},    {"EAT", "KE"},    {"KST", "KR"},    {"KDT", "KR"},
    {"COT", "CO"},    {"WET", "ES"},    {"SGT", "SG"},    {"HKT", "HK"},    {"MYT", "MY"},
    {"CST-TW", "TW"}, {"AST-SA", "SA"}, {"GST", "AE"},    {"IDT", "IL"},    {"UZT", "UZ"},
    {"AFT", "AF"},    {"NPT", "NP"},    {"BTT", "BT"},    {"LKT", "LK"},    {"MVT", "MV"},
    {"KGT", "KG"},    {"TJT", "TJ"},    {"AEST", "AU"},   {"AEDT", "AU"},   {"ACST", "AU"},
    {"ACDT", "AU"},   {"AWST", "AU"},   {"NZST", "NZ"},   {"NZDT", "NZ"},   {"FJT", "FJ"},
    {"PGT", "PG"},    {"WET-PT", "PT"}, {"EET-GR", "GR"}, {"EET-UA", "UA"}, {"EET-RO", "RO"},
    {"EET-FI", "FI"}, {"IST-IE", "IE"}, {"NST-CA", "CA"}, {"AST-CA", "CA"}, {"ART", "AR"},
    {"CLT", "CL"},    {"CLST", "CL"},   {"PET", "PE"},    {"VET", "VE"},    {"BOT", "BO"},
    {"ECT", "EC"},    {"GYT", "GY"},    {"SRT", "SR"},    {"UYT", "UY"},    {"PYST", "PY"},
    {"WAT-DZ", "DZ"}, {"CET-TN", "TN"}, {"EAT-ET", "ET"}, {"GMT-MA", "MA"}, {"CET-LY", "LY"},
}};
// Full zone names, kept apart from the abbreviations because countryFromTimeZone also looks them
// up after cutting a bracketed suffix. The array size is written out: a row added without raising
// the count does not compile.
const std::array<std::pair<const char*, const char*>, 58> kWindowsZones{{
    {"China Standard Time", "CN"},
    {"India Standard Time", "IN"},
    {"Tokyo Standard Time", "JP"},
    {"Korea Standard Time", "KR"},
    {"Singapore Standard Time", "SG"},
    {"Taipei Standard Time", "TW"},
    {"Arabian Standard Time", "SA"},
    {"Arab Standard Time", "AE"},
    {"Israel Standard Time", "IL"},
    {"Iran Standard Time", "IR"},
    {"Pakistan Standard Time", "PK"},
    {"Bangladesh Standard Time", "BD"},
    {"Myanmar Standard Time", "MM"},
    {"SE Asia Standard Time", "TH"},
    {"West Asia Standard Time", "UZ"},
    {"Nepal Standard Time", "NP"},
    {"Sri Lanka Standard Time", "LK"},
    {"Afghanistan Standard Time", "AF"},
    {"GMT Standard Time", "GB"},
    {"Greenwich Standard Time", "GB"},
    {"Central Europe Standard Time", "DE"},
    {"Central European Standard Time", "DE"},
    {"Romance Standard Time", "FR"},
    {"W. Europe Standard Time", "NL"},
    {"E. Europe Standard Time", "RO"},
    {"FLE Standard Time", "FI"},
    {"GTB Standard Time", "GR"},
    {"Turkey Standard Time", "TR"},
    {"Russian Standard Time", "RU"},
    {"Ekaterinburg Standard Time", "RU"},
    {"Eastern Standard Time", "US"},
    {"Central Standard Time", "US"},
    {"Mountain Standard Time", "US"},
    {"Pacific Standard Time", "US"},
    {"Alaskan Standard Time", "US"},
    {"Hawaiian Standard Time", "US"},
    {"Atlantic Standard Time", "CA"},
    {"Newfoundland Standard Time", "CA"},
    {"Argentina Standard Time", "AR"},
    {"SA Pacific Standard Time", "CO"},
    {"Venezuela Standard Time", "VE"},
    {"SA Eastern Standard Time", "BR"},
    {"Central Brazilian Standard Time", "BR"},
    {"Pacific SA Standard Time", "CL"},
    {"Mexico Standard Time", "MX"},
    {"Central America Standard Time", "GT"},
    {"South Africa Standard Time", "ZA"},
    {"Egypt Standard Time", "EG"},
    {"W. Central Africa Standard Time", "NG"},
    {"E. Africa Standard Time", "KE"},
    {"Morocco Standard Time", "MA"},
    {"Libya Standard Time", "LY"},
    {"AUS Eastern Standard Time", "AU"},
    {"AUS Central Standard Time", "AU"},
    {"W. Australia Standard Time", "AU"},
    {"Tasmania Standard Time", "AU"},
    {"New Zealand Standard Time", "NZ"},
    {"Fiji Standard Time", "FJ"},
}};

// Scans from the top and returns the first row whose key equals the name byte for byte, so case
// and inner spaces count: "CST" gives CN, while "cst" or "CST " gives nothing.
std::optional<QString> lookUp(const auto& table, const QString& name) {
    const QByteArray key = name.toUtf8();
    for (const auto& [k, v] : table)
        if (key == k)
            return QString::fromLatin1(v);
    return std::nullopt;
}

// Compiled once on first use and shared by the locale parsing and isCountryCode.
const QRegularExpression& twoCapitals() {
    static const QRegularExpression pattern(QStringLiteral("^[A-Z]{2}$"));
    return pattern;
}

// A JSON value as text: texts as they are, numbers and other values in their JSON form, null and
// absent as "Unknown".
QString textOf(const Json& object, const char* key) {
    const Json* v = jsonField(object, key);
    return v ? jsonShownText(*v) : unknown();
}

// Unlike textOf, this throws when the index is past the end, so callers must check the list's size
// first. A null entry still reads as the placeholder.
QString textAt(const Json& list, std::size_t index) {
    const Json& item = list.at(index);
    return item.is_null() ? unknown() : jsonShownText(item);
}

bool has(const Json& object, const char* key) {
    return jsonField(object, key) != nullptr;
}

// Empty text counts as missing too, so the statistics builders leave out a blank city or screen
// size instead of sending it.
bool known(const QString& text) {
    return !text.isEmpty() && text != unknown();
}

} // namespace

// ---- UserInfo ----------------------------------------------------------------------------------

Json UserInfo::toJson() const {
    // An ordered object keeps the keys in the order they are assigned here, and the stored text
    // follows it. Each key must match the one fromJson reads, since a renamed key would come back
    // as the placeholder without any error.
    Json j = Json::object();
    j["ip"] = ip.toStdString();
    j["country"] = country.toStdString();
    j["countryCode"] = countryCode.toStdString();
    j["region"] = region.toStdString();
    j["city"] = city.toStdString();
    j["deviceInfo"] = deviceInfo.toStdString();
    j["userAgent"] = userAgent.toStdString();
    j["screenSize"] = screenSize.toStdString();
    j["timestamp"] = timestamp.toString(Qt::ISODateWithMs).toStdString();
    return j;
}

UserInfo UserInfo::fromJson(const Json& json, const QDateTime& now) {
    // This and the throws below are caught in getUserInfo, where a damaged stored record only
    // leads to a rebuild. Other callers have to catch std::invalid_argument themselves.
    if (!json.is_object())
        throw std::invalid_argument("a user info record must be a JSON object");
    auto text = [&json](const char* key) {
        const auto it = json.find(key);
        // Absent and null are tolerated, so a record lacking a field can still be read. A number
        // or object in a text field is refused, which rejects the whole record rather than that
        // one field.
        if (it == json.end() || it->is_null())
            return unknown();
        if (!it->is_string())
            throw std::invalid_argument(std::string("user info field ") + key + " is not a text");
        return QString::fromStdString(it->get<std::string>());
    };
    UserInfo info;
    info.ip = text("ip");
    info.country = text("country");
    info.countryCode = text("countryCode");
    info.region = text("region");
    info.city = text("city");
    info.deviceInfo = text("deviceInfo");
    info.userAgent = text("userAgent");
    info.screenSize = text("screenSize");
    const auto it = json.find("timestamp");
    if (it == json.end() || it->is_null()) {
        info.timestamp = now;
    } else {
        if (!it->is_string())
            throw std::invalid_argument("user info timestamp is not a text");
        info.timestamp =
            QDateTime::fromString(QString::fromStdString(it->get<std::string>()), Qt::ISODateWithMs);
        // QDateTime::fromString reports unreadable text through an invalid value, not an
        // exception, so the check has to be made here. An empty text, which toJson writes for an
        // unset time, ends here as well.
        if (!info.timestamp.isValid())
            throw std::invalid_argument("user info timestamp is not an ISO-8601 time");
    }
    return info;
}

// ---- the service -------------------------------------------------------------------------------

LocationService& LocationService::instance() {
    // Created on the first call, with the default settings and timings. Later calls return the
    // same object and therefore share its memory cache.
    static LocationService service(PreferencesStore::instance(), HttpService::instance(),
                                   platform::defaultClock(), platform::defaultDeviceInfo());
    return service;
}

// The preferences, HTTP service, clock and device are held by reference, so all four must outlive
// this object. Settings and timings are its own copies.
LocationService::LocationService(PreferencesStore& preferences, HttpService& http,
                                 const platform::Clock& clock, const platform::DeviceInfo& device,
                                 Settings settings, Timings timings, QObject* parent)
    : QObject(parent)
    , m_prefs(preferences)
    , m_http(http)
    , m_clock(clock)
    , m_device(device)
    , m_settings(std::move(settings))
    , m_timings(timings) {}

LocationService::~LocationService() = default;

// Inside the class this method hides the free function of the same name. The tarnix:: qualifier
// reaches the free one; without it the method would call itself without end.
QString LocationService::appVersion() const {
    return m_settings.appVersion.isEmpty() ? tarnix::appVersion() : m_settings.appVersion;
}

// The limit itself is already too old: with the default of 259,200,000 ms, a record aged
// 259,199,999 ms is fresh and one aged 259,200,000 ms is not. An invalid time is never fresh.
bool LocationService::isFresh(const QDateTime& builtAt) const {
    const QDateTime now = m_clock.now();
    // A time after now (a clock set back, an edited file) says nothing about the record's age.
    return builtAt.isValid() && builtAt <= now && builtAt.msecsTo(now) < m_timings.cacheValidityMs;
}

// The window size matters only when a record is built; a cached one keeps the screen size it was
// made with. Calls that overlap while nothing fresh is cached each build their own record, and the
// last to finish stays in the cache.
QCoro::Task<UserInfo> LocationService::getUserInfo(std::optional<QSizeF> windowSize) {
    if (m_memory) {
        if (isFresh(m_memory->timestamp)) {
            // A copy: QCoro's co_return moves from an lvalue it is handed, which would empty the cache.
            UserInfo cached = *m_memory;
            co_return cached;
        }
        // Dropping the stale record lets the code go on to the stored one, and keeps
        // cachedUserInfo from returning the old data while a new record is built.
        m_memory.reset();
    }
    const std::optional<QString> stored = m_prefs.getString(QString::fromLatin1(kCacheKey));
    if (stored) {
        try {
            const UserInfo cached = UserInfo::fromJson(Json::parse(stored->toStdString()), m_clock.now());
            if (isFresh(cached.timestamp)) {
                // Keeping the stored record in memory spares later calls the read and parse until
                // it goes stale.
                m_memory = cached;
                co_return cached;
            }
        } catch (const std::exception& e) {
            // Bad JSON and wrong field types both arrive here. The stored text is not deleted; the
            // record built below overwrites it.
            kLog.warn(QStringLiteral("磁盘缓存解析失败: ") + errorText(e));
        }
    }
    // Taken before the wait, because the service may be destroyed while the lookup is running.
    // After that no member may be used, so the finished record is handed back without being
    // cached.
    const Attempt alive = m_life.token();
    auto building = buildUserInfo(windowSize);
    UserInfo built = co_await building;
    if (!alive)
        co_return built;
    // A failed save costs only the copy that outlives the program. The memory cache is still
    // filled, so the caller and later calls in this run are unaffected.
    if (!m_prefs.setString(QString::fromLatin1(kCacheKey), QString::fromStdString(built.toJson().dump())))
        kLog.warn(QStringLiteral("保存用户信息缓存失败"));
    m_memory = built;
    co_return built;
}

// Neither reads nor fills the cache, so a direct call gives a new record each time and leaves
// getUserInfo's stored one as it was.
QCoro::Task<UserInfo> LocationService::buildUserInfo(std::optional<QSizeF> windowSize) {
    const Attempt alive = m_life.token();
    // Worked out before any waiting because it has two uses: it becomes the record's country code,
    // and it is the country lookupLocation falls back to. With no usable answer, country therefore
    // holds a code such as "CN" instead of a name.
    const QString code = getDeviceCountryCode();
    // Both together: the lookup may take seconds, the device text none.
    auto looking = lookupLocation(code);
    auto describing = getDeviceInfo();
    const LocationAnswer place = co_await looking;
    const DeviceDescription device = co_await describing;
    UserInfo info;
    info.ip = place.ip;
    info.country = place.country;
    info.countryCode = code;
    info.region = place.region;
    info.city = place.city;
    info.deviceInfo = device.device;
    info.userAgent = device.userAgent;
    // The casts cut off fractions: a window of 1280.75 by 720.5 gives "1280x720". Without a size
    // the field keeps its default placeholder.
    if (windowSize)
        info.screenSize = QString::number(qint64(windowSize->width())) + QLatin1Char('x') +
                          QString::number(qint64(windowSize->height()));
    // The injected clock is reached through a member, so it may be asked only while the service
    // lives. Otherwise the system time stands in, which needs no member.
    info.timestamp = alive ? m_clock.now() : QDateTime::currentDateTime();
    co_return info;
}

// The tests run from exact to loose: abbreviation, zone name, offset, and the locale only if the
// zone told nothing. For "UTC+8" the first two find nothing and the offset rule gives CN.
QString LocationService::getDeviceCountryCode() const {
    try {
        const QString zone = m_device.timeZoneName();
        if (!zone.isEmpty()) {
            if (auto code = countryFromAbbreviation(zone))
                return *code;
            if (auto code = countryFromTimeZone(zone))
                return *code;
            if (auto code = countryFromUtcOffset(zone))
                return *code;
        }
        const QString locale = m_device.localeName();
        // A lone "_" is a locale with neither language nor country, so it is treated like an empty
        // one.
        if (!locale.isEmpty() && locale != QStringLiteral("_")) {
            if (auto code = countryFromLocale(locale))
                return *code;
        }
    } catch (const std::exception& e) {
        kLog.warn(QStringLiteral("获取设备国家代码失败: ") + errorText(e));
    }
    // Reached when no rule matched and also after an exception while reading the device, so
    // callers always receive a code.
    return QStringLiteral("CN");
}

std::optional<QString> LocationService::countryFromAbbreviation(const QString& zoneName) {
    return lookUp(kAbbreviations, zoneName);
}

// Tries the whole name, then the part before a bracket, then single words. The exact table must
// come first, since the word rules are coarse and would send several zones to the wrong country.
std::optional<QString> LocationService::countryFromTimeZone(const QString& zoneName) {
    if (auto code = lookUp(kWindowsZones, zoneName))
        return code;
    // Handles a name with a suffix: "China Standard Time (UTC+08:00)" is cut to "China Standard
    // Time" and found. If the bracket comes first, as in "(UTC+08:00) Beijing", the cut leaves
    // nothing and the word rules below answer CN.
    const qsizetype paren = zoneName.indexOf(QLatin1Char('('));
    if (paren >= 0) {
        if (auto code = lookUp(kWindowsZones, zoneName.left(paren).trimmed()))
            return code;
    }
    const QString upper = zoneName.toUpper();
    auto in = [&upper](const char* word) { return upper.contains(QLatin1String(word)); };
    if (in("CHINA") || in("BEIJING"))
        return QStringLiteral("CN");
    if (in("INDIA"))
        return QStringLiteral("IN");
    if (in("JAPAN") || in("TOKYO"))
        return QStringLiteral("JP");
    if (in("KOREA") || in("SEOUL"))
        return QStringLiteral("KR");
    if (in("SINGAPORE"))
        return QStringLiteral("SG");
    // Must stay above the "EASTERN" rule: "Australian Eastern Standard Time" contains both words
    // and would otherwise come out as US.
    if (in("AUSTRALIA"))
        return QStringLiteral("AU");
    if (in("ZEALAND"))
        return QStringLiteral("NZ");
    if ((in("EASTERN") && in("STANDARD")) || (in("PACIFIC") && in("STANDARD")))
        return QStringLiteral("US");
    if (in("CENTRAL") && in("EUROPE"))
        return QStringLiteral("DE");
    // A signed name is left for countryFromUtcOffset. "GMT+8" passes through here and becomes CN
    // there; without the sign test it would be GB.
    if (in("BRITISH") || (in("GMT") && !in("+") && !in("-")))
        return QStringLiteral("GB");
    return std::nullopt;
}

std::optional<QString> LocationService::countryFromUtcOffset(const QString& zoneName) {
    // Plain containment in this order, so "UTC+11" answers DE through "+1" and "UTC-10" GB through
    // "UTC": the rules as the service's statistics expect them.
    static const std::array<std::pair<const char*, const char*>, 13> rules{{
        {"+8", "CN"},
        {"+5:30", "IN"},
        {"+9", "JP"},
        {"+7", "TH"},
        {"+10", "AU"},
        {"+1", "DE"},
        {"-5", "US"},
        {"-8", "US"},
        {"+3", "RU"},
        {"-3", "BR"},
        {"+0", "GB"},
        {"UTC", "GB"},
        {"GMT", "GB"},
    }};
    // The first matching row wins, so longer offsets must stand before their own beginnings:
    // "UTC+10" gives AU only because "+10" comes ahead of "+1". The bare "UTC" and "GMT" rows come
    // last, or they would hide every offset written after those letters.
    for (const auto& [needle, code] : rules)
        if (zoneName.contains(QLatin1String(needle)))
            return QString::fromLatin1(code);
    return std::nullopt;
}

std::optional<QString> LocationService::countryFromLocale(const QString& locale) {
    // Cuts an encoding suffix, so "zh_CN.UTF-8" is read as "zh_CN". Left in place, it would make
    // the last part "CN.UTF-8", which is no code.
    const QString base = locale.section(QLatin1Char('.'), 0, 0);
    QStringList parts;
    if (base.contains(QLatin1Char('_')))
        parts = base.split(QLatin1Char('_'));
    else if (base.contains(QLatin1Char('-')))
        parts = base.split(QLatin1Char('-'));
    else
        return std::nullopt;
    if (parts.size() < 2)
        return std::nullopt;
    auto code = [](const QString& part) -> std::optional<QString> {
        const QString upper = part.toUpper();
        if (upper.size() == 2 && twoCapitals().match(upper).hasMatch())
            return upper;
        return std::nullopt;
    };
    // The country is normally the last part, also when a script stands between, as in
    // "zh_Hans_CN".
    if (auto last = code(parts.last()))
        return last;
    // Covers a variant after the country: in "en_US_POSIX" the last part fails and the one before
    // it gives US. Three parts are required so that the language is never taken for a country;
    // "zh-Hans" yields nothing instead of "ZH".
    if (parts.size() >= 3)
        return code(parts.at(parts.size() - 2));
    return std::nullopt;
}

// Tests the form only: "ZZ" passes though it may name no country, and "cn" fails because the
// capitals are required.
bool LocationService::isCountryCode(const QString& text) {
    return known(text) && twoCapitals().match(text).hasMatch();
}

// An empty result tells lookupLocation to try the next service. Once an answer is accepted, single
// missing fields merely keep the placeholder.
std::optional<LocationAnswer> LocationService::parseLocationResponse(const Json& answer, int service) {
    if (!answer.is_object() || !has(answer, "data"))
        return std::nullopt;
    const Json& data = answer.at("data");
    LocationAnswer out;
    switch (service) {
    case 1: {
        // This service reports success in "ret" and gives the place as a list ordered country,
        // region, city.
        const auto ret = answer.find("ret");
        if (ret == answer.end() || !ret->is_string() || ret->get<std::string>() != "ok")
            return std::nullopt;
        if (!data.is_object() || !data.contains("location") || !data.at("location").is_array())
            return std::nullopt;
        const Json& location = data.at("location");
        out.ip = textOf(data, "ip");
        // The size tests keep textAt from throwing and let a short list through: with two entries
        // country and region are filled and the city keeps its placeholder.
        if (location.size() >= 1)
            out.country = textAt(location, 0);
        if (location.size() >= 2)
            out.region = textAt(location, 1);
        if (location.size() >= 3)
            out.city = textAt(location, 2);
        return out;
    }
    // No status is checked for this service; having "data" present is enough.
    case 2:
        out.ip = textOf(data, "ip");
        out.country = textOf(data, "country");
        out.region = textOf(data, "province");
        out.city = textOf(data, "city");
        return out;
    case 3: {
        // Read as a double so that 200 and 200.0 both pass. A text "200" is refused.
        const auto code = answer.find("rspcode");
        if (code == answer.end() || !code->is_number() || code->get<double>() != 200.0)
            return std::nullopt;
        out.ip = textOf(data, "ip");
        // The country is fixed here and not read from the answer; only the province and city come
        // from the data.
        out.country = QStringLiteral("中国");
        out.region = textOf(data, "province");
        out.city = textOf(data, "city");
        return out;
    }
    default:
        return std::nullopt;
    }
}

// Asks the services one after another and stops at the first answer that can be read. The fallback
// is taken by value, so it stays valid in the coroutine across the waits.
QCoro::Task<LocationAnswer> LocationService::lookupLocation(QString fallbackCountry) {
    const Attempt alive = m_life.token();
    for (std::size_t i = 0; i < m_settings.serviceBases.size(); ++i) {
        // One index ties three things together: the base address, the path in kServicePaths and,
        // plus one, the parser's case. Reordering the services means changing all three alike.
        const int service = int(i) + 1;
        const QString url = m_settings.serviceBases[i] + QString::fromLatin1(kServicePaths[i]);
        auto getting = m_http.getString(url, m_timings.receiveTimeout, m_timings.attempts,
                                        m_timings.retryDelayMs, m_timings.connectTimeout);
        const std::optional<QString> body = co_await getting;
        // Leaves the loop before its condition reads m_settings again. The fallback below uses
        // only local values, so it still works once the service is gone.
        if (!alive)
            break;
        if (!body || body->isEmpty()) {
            kLog.warn(QStringLiteral("位置服务 ") + QString::number(service) + QStringLiteral(" 无响应"));
            continue;
        }
        Json parsed;
        // A reply that is not JSON, such as an HTML error page, throws here and must cost only
        // this service, not the whole lookup.
        try {
            parsed = Json::parse(body->toStdString());
        } catch (const std::exception&) {
            kLog.warn(QStringLiteral("位置服务 ") + QString::number(service) +
                      QStringLiteral(" 返回的不是JSON"));
            continue;
        }
        // Valid JSON can also be a bare number or a list. The parser would refuse those too;
        // testing here gives them their own log line.
        if (!parsed.is_object()) {
            kLog.warn(QStringLiteral("位置服务 ") + QString::number(service) +
                      QStringLiteral(" 返回的不是JSON对象"));
            continue;
        }
        if (auto answer = parseLocationResponse(parsed, service)) {
            kLog.info(QStringLiteral("位置服务 ") + QString::number(service) + QStringLiteral(" 查询成功"));
            co_return *answer;
        }
        kLog.warn(QStringLiteral("位置服务 ") + QString::number(service) +
                  QStringLiteral(" 返回的结构无法识别"));
    }
    // Only the country is filled in. The address, region and city keep their placeholders, which
    // is how a failed lookup shows in the record.
    LocationAnswer fallback;
    fallback.country = fallbackCountry.isEmpty() ? unknown() : fallbackCountry;
    co_return fallback;
}

// Made once and kept for the life of the service. Nothing in it waits, so the task is already
// finished when the caller receives it.
QCoro::Task<DeviceDescription> LocationService::getDeviceInfo() {
    if (!m_deviceInfo) {
        try {
            m_deviceInfo =
                DeviceDescription{QStringLiteral("Windows PC"),
                                  QStringLiteral("Tarnix/") + appVersion() + QStringLiteral(" (Windows)")};
        } catch (const std::exception&) {
            m_deviceInfo =
                DeviceDescription{QStringLiteral("Unknown Device"), QStringLiteral("Tarnix/") + appVersion()};
        }
    }
    DeviceDescription stored = *m_deviceInfo; // a copy, as above
    co_return stored;
}

// ---- page statistics pieces ---------------------------------------------------------------------

QString LocationService::deviceCategory(const QString& device) {
    // Tablets are tested first because their text may also name a phone system: "Android Tablet"
    // must not end up as mobile. Text that names no mobile system, the placeholder included,
    // counts as desktop.
    const QString lower = device.toLower();
    if (lower.contains(QLatin1String("ipad")) || lower.contains(QLatin1String("tablet")))
        return QStringLiteral("tablet");
    if (!lower.contains(QLatin1String("android")) && !lower.contains(QLatin1String("ios")) &&
        !lower.contains(QLatin1String("iphone")))
        return QStringLiteral("desktop");
    return QStringLiteral("mobile");
}

OsDescription LocationService::osFromUserAgent(const QString& device) {
    OsDescription os;
    static const QRegularExpression inner(QStringLiteral("\\(([^)]+)\\)"));
    // Text in brackets decides alone: "Model X (Android 14)" gives the name "Android" and the
    // version "14", and further words join the version. A single word in brackets leaves both
    // empty, without trying the plain words below.
    const QRegularExpressionMatch m = inner.match(device);
    if (m.hasMatch()) {
        const QStringList words = m.captured(1).split(QLatin1Char(' '), Qt::SkipEmptyParts);
        if (words.size() >= 2) {
            os.name = words.first();
            os.version = words.mid(1).join(QLatin1Char(' '));
        }
        return os;
    }
    // Reached only without brackets, so a name may be found but never a version: "Windows PC"
    // gives "Windows".
    if (device.contains(QLatin1String("Windows")))
        os.name = QStringLiteral("Windows");
    else if (device.contains(QLatin1String("Mac")))
        os.name = QStringLiteral("macOS");
    else if (device.contains(QLatin1String("Linux")))
        os.name = QStringLiteral("Linux");
    return os;
}

// Takes the text before the first bracket, so "Model X (Android 14)" gives "Model X". Both texts
// getDeviceInfo can produce, "Windows PC" and "Unknown Device", are turned away by the tests below
// and give neither model nor brand.
ModelDescription LocationService::modelAndBrand(const QString& device) {
    ModelDescription out;
    static const QRegularExpression before(QStringLiteral("^([^(]+)"));
    const QRegularExpressionMatch m = before.match(device);
    const QString model = m.hasMatch() ? m.captured(1).trimmed() : QString();
    if (model.isEmpty() || model.contains(QLatin1String("PC")) ||
        model.contains(QLatin1String("unknown"), Qt::CaseInsensitive))
        return out;
    out.model = model;
    out.brand = detectBrand(model);
    return out;
}

// The first matching rule wins, on lower-cased text, so every needle must be written in lower
// case. Short model codes are mostly matched at the start only, since a few letters could turn up
// inside another maker's name.
std::optional<QString> LocationService::detectBrand(const QString& model) {
    const QString m = model.toLower();
    auto in = [&m](const char* w) { return m.contains(QLatin1String(w)); };
    auto starts = [&m](const char* w) { return m.startsWith(QLatin1String(w)); };
    auto brand = [](const char* b) { return std::optional<QString>(QString::fromLatin1(b)); };
    if (in("pixel"))
        return brand("Google");
    if (in("iphone") || in("ipad"))
        return brand("Apple");
    if (in("samsung") || in("galaxy") || in("sm-"))
        return brand("Samsung");
    if (in("huawei") || in("honor") || starts("hry-") || starts("hlk-"))
        return brand("Huawei");
    // The last condition needs both a leading "2" and the letters: "21ABCRK5" matches, while a
    // name that only starts with "2" goes on to the later rules. The space in "mi " keeps out
    // words that merely begin with those letters.
    if (in("xiaomi") || in("redmi") || in("poco") || starts("mi ") || starts("m20") || starts("m21") ||
        (starts("2") && (in("rk") || in("rn"))))
        return brand("Xiaomi");
    if (in("oppo") || starts("cph") || starts("pch"))
        return brand("OPPO");
    if (in("vivo") || in("iqoo") || starts("v20") || starts("v21") || starts("v23"))
        return brand("vivo");
    if (in("oneplus"))
        return brand("OnePlus");
    if (in("motorola") || in("moto"))
        return brand("Motorola");
    if (in("nokia"))
        return brand("Nokia");
    if (in("sony") || in("xperia"))
        return brand("Sony");
    if (in("lg"))
        return brand("LG");
    if (in("htc"))
        return brand("HTC");
    if (in("asus") || starts("zs") || starts("rog"))
        return brand("ASUS");
    if (in("lenovo"))
        return brand("Lenovo");
    if (in("realme") || starts("rmx"))
        return brand("realme");
    if (in("meizu"))
        return brand("Meizu");
    if (in("nubia") || in("zte"))
        return brand("ZTE");
    if (in("tcl") || starts("t7"))
        return brand("TCL");
    return std::nullopt;
}

// Only the category is always present; other keys are left out when unknown, so the placeholder is
// never sent as a value. "Windows PC" with "1280x720" gives category "desktop", that resolution
// and operating system "Windows".
Json LocationService::buildDeviceInfo(const UserInfo& info) {
    Json device = Json::object();
    device["category"] = deviceCategory(info.deviceInfo).toStdString();
    if (known(info.screenSize))
        device["screen_resolution"] = info.screenSize.toStdString();
    const OsDescription os = osFromUserAgent(info.deviceInfo);
    if (os.name)
        device["operating_system"] = os.name->toStdString();
    if (os.version)
        device["operating_system_version"] = os.version->toStdString();
    const ModelDescription model = modelAndBrand(info.deviceInfo);
    if (model.model)
        device["model"] = model.model->toStdString();
    if (model.brand)
        device["brand"] = model.brand->toStdString();
    return device;
}

// The two fields have different origins: the code comes from the device's zone or locale, the city
// from the network lookup, so they need not agree. The object is empty when neither is usable.
Json LocationService::buildUserLocation(const UserInfo& info) {
    Json location = Json::object();
    if (isCountryCode(info.countryCode))
        location["country_id"] = info.countryCode.toStdString();
    if (known(info.city))
        location["city"] = info.city.toStdString();
    return location;
}

} // namespace tarnix
