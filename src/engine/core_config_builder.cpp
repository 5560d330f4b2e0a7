/*
 * Builds the JSON configuration the core runs with, either from a template filled in for one
 * server or from a complete configuration handed in by the caller. Both paths pass one JSON value
 * through a chain of in-place edits: request headers, country-specific routing and DNS, global
 * mode, the user's cached filter rules and the fragment outbound. The template path also writes
 * the server, TLS, host and local ports. The order of the rule edits matters, because later steps
 * look for names that earlier ones wrote or must not delete what later ones add. Most edits skip
 * quietly when the section they need is absent. The country code is read from the store once and
 * then shared through the builder.
 */
#include "engine/core_config_builder.h"

#include "core/app_logger.h"
#include "core/error_text.h"
#include "core/preferences_store.h"
#include "engine/connection_error.h"
#include "engine/core_log.h"
#include "engine/custom_filter.h"
#include "engine/fragment_config.h"
#include "engine/server_group_chooser.h"
#include "engine/value_conversions.h"
#include "nodes/config_template.h"

#include <array>

namespace tarnix {

namespace {
using Json = nlohmann::ordered_json;
const TaggedLog& log = coreLog();
QString num(std::int64_t v) {
    return TaggedLog::num(v);
}
QString q(const std::string& s) {
    return QString::fromStdString(s);
}

constexpr const char* appClient = "Tarnix-App-v1";
constexpr const char* userAgent =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/132.0.0.0 Safari/537.36";

// One row of the DNS table. The code is compared exactly with the result of countryCode(), which
// is lower case, so a row written as "IN" would never match. The first address is placed ahead of
// the second in the server list.
struct RegionalDns {
    const char* code;
    const char* first;
    const char* second;
};
// The array size is written by hand. Adding a row means raising it, and a size larger than the
// number of rows would leave null code pointers, which applyRegionalDns would then compare with a
// std::string.
constexpr std::array<RegionalDns, 15> regionalDns{{
    {"in", "36.50.50.50", "1.10.10.10"},
    {"sa", "8.213.0.111", "89.108.26.56"},
    {"id", "103.23.20.20", "103.23.20.21"},
    {"th", "61.91.79.1", "61.91.79.2"},
    {"bd", "103.77.188.19", "103.80.1.2"},
    {"my", "202.75.32.100", "202.75.32.101"},
    {"ir", "178.22.122.100", "185.51.200.2"},
    {"tr", "195.175.39.39", "195.175.39.40"},
    {"pk", "203.135.0.2", "203.135.0.3"},
    {"ru", "77.88.8.8", "77.88.8.1"},
    {"eg", "41.33.33.33", "41.33.33.34"},
    {"vn", "203.162.0.11", "203.162.0.12"},
    {"mm", "203.81.81.81", "203.81.81.82"},
    {"sy", "91.144.20.75", "91.144.20.76"},
    {"kp", "197.155.0.1", "197.155.0.2"},
}};

// Exact, case-sensitive search for a text in a JSON list. A value that is not a list answers
// false, and entries that are not texts are passed over, so callers need no type check of their
// own.
bool listHas(const Json& list, const std::string& value) {
    if (!list.is_array())
        return false;
    for (const auto& e : list)
        if (e.is_string() && e.get<std::string>() == value)
            return true;
    return false;
}

// One matching entry is enough, so a list that mixes a China group with other domains counts as a
// China list, and callers then keep or drop the whole rule or DNS server.
bool isChinaDomainList(const Json& list) {
    return listHas(list, "geosite:cn") || listHas(list, "geosite:geolocation-cn");
}

// Answers a pointer into the given config, or null when "routing" is not an object or "rules" is
// not a list. Ordered JSON objects keep their members in a vector, so adding keys to the config
// can invalidate the pointer; replacing the list through it is fine.
Json* routingRules(Json& config) {
    if (!config.is_object())
        return nullptr;
    auto r = config.find("routing");
    if (r == config.end() || !r->is_object())
        return nullptr;
    auto rules = r->find("rules");
    return rules != r->end() && rules->is_array() ? &*rules : nullptr;
}

// Shared by the WebSocket and HTTPUpgrade settings, which hold headers as plain name and text
// pairs. A missing or wrongly typed "headers" becomes an empty object first, since indexing into a
// text or a list by name would throw.
void setClientHeaders(Json& settings) {
    if (!settings.contains("headers") || !settings["headers"].is_object())
        settings["headers"] = Json::object();
    // Erasing by key does nothing when the header is absent. buildConfig later writes the host
    // name into the separate "host" field of the transport.
    settings["headers"].erase("Host");
    settings["headers"]["App-Client"] = appClient;
    settings["headers"]["User-Agent"] = userAgent;
}

// The whole text must be a number: "10085" gives 10085, while "10085x" and an empty text give
// nothing.
std::optional<int> portOf(const QString& text) {
    bool ok = false;
    const int v = text.toInt(&ok);
    return ok ? std::optional<int>(v) : std::nullopt;
}
} // namespace

CoreConfigBuilder::CoreConfigBuilder(ServerGroupChooser& chooser, PreferencesStore* store,
                                     QString templatePath)
    : m_chooser(chooser)
    , m_store(store)
    , m_templatePath(std::move(templatePath)) {}

// A null store given to the constructor is resolved here at each use, so the shared instance is
// not touched until a setting is actually read.
PreferencesStore& CoreConfigBuilder::store() const {
    return m_store ? *m_store : PreferencesStore::instance();
}

// Decides TLS from the port number alone: 8443 answers true and 8080 answers false. buildConfig
// relies on this for both the security field and the TLS server name.
bool CoreConfigBuilder::isTlsPort(int port) {
    for (int p : {443, 2053, 2083, 2087, 2096, 8443})
        if (p == port)
            return true;
    return false;
}

// The cause of a load failure goes to the log, while the caller gets the single code
// "CONFIG_INVALID" whatever went wrong.
QCoro::Task<Json> CoreConfigBuilder::loadConfigTemplate() {
    try {
        co_return co_await ConfigTemplate::load(m_templatePath);
    } catch (const std::exception& e) {
        log.error(QStringLiteral("加载配置模板失败: ") + errorText(e));
    }
    // Reached only after a caught failure, because a successful load returns from inside the try
    // block.
    throw ConnectionError("CONFIG_INVALID");
}

// Gives a lower-case two-letter code, for example "RU" in the store becomes "ru". A missing,
// empty, unparsable or unsuitable value gives "cn". The answer, fallback included, is kept in
// m_countryCode and reused while that is set, so the steps of one build agree on the country.
QString CoreConfigBuilder::countryCode() {
    if (m_countryCode)
        return *m_countryCode;
    QString code = QStringLiteral("cn");
    try {
        const auto stored = store().getString(QStringLiteral("user_info_cache"));
        if (stored && !stored->isEmpty()) {
            const Json info = Json::parse(stored->toStdString());
            // find() on parsed JSON that is not an object answers end(), so a stored list or
            // number leads to the default without an exception.
            const auto it = info.find("countryCode");
            if (it != info.end() && !it->is_null()) {
                // A value that is not a text is turned into its JSON form, so a number such as 86
                // becomes "86" and then fails the letter test below instead of throwing.
                const QString text = it->is_string() ? q(it->get<std::string>()) : q(it->dump());
                // Only a two-letter code names a region: "Unknown" or "deu" would select routing
                // and DNS rules for a country that does not exist.
                if (text.size() == 2 && text.at(0).isLetter() && text.at(1).isLetter() &&
                    text.at(0).unicode() < 128 && text.at(1).unicode() < 128)
                    code = text.toLower();
            }
        }
    } catch (const std::exception&) {
        log.info(QStringLiteral("读取国家代码失败,使用默认值: cn"));
        code = QStringLiteral("cn");
    }
    m_countryCode = code;
    return code;
}

// Goes through every outbound, not just the one tagged "proxy". An error is logged and not passed
// on, so the config keeps the replacements made up to that point and the build goes on.
void CoreConfigBuilder::replaceRequestHeaders(Json& config) {
    try {
        if (!config.contains("outbounds") || !config["outbounds"].is_array())
            return;
        for (auto& outbound : config["outbounds"]) {
            if (!outbound.is_object() || !outbound.contains("streamSettings") ||
                !outbound["streamSettings"].is_object())
                continue;
            Json& stream = outbound["streamSettings"];
            // The transport blocks are tested one by one without looking at "network", so an
            // outbound that carries several of them has its headers replaced in each.
            if (stream.contains("wsSettings") && stream["wsSettings"].is_object()) {
                setClientHeaders(stream["wsSettings"]);
                log.info(QStringLiteral("已替换WebSocket请求头"));
            }
            if (stream.contains("httpupgradeSettings") && stream["httpupgradeSettings"].is_object()) {
                setClientHeaders(stream["httpupgradeSettings"]);
                log.info(QStringLiteral("已替换HTTPUpgrade请求头"));
            }
            if (stream.contains("tcpSettings") && stream["tcpSettings"].is_object() &&
                stream["tcpSettings"].contains("header") && stream["tcpSettings"]["header"].is_object()) {
                Json& header = stream["tcpSettings"]["header"];
                // A null type counts as missing. A type that is not a text is dumped to text, so
                // the comparison below cannot throw, and lower-casing lets "HTTP" match too.
                const bool hasType = header.contains("type") && !header["type"].is_null();
                const QString t = hasType && header["type"].is_string()
                                      ? q(header["type"].get<std::string>()).toLower()
                                  : hasType ? q(header["type"].dump()).toLower()
                                            : QString();
                if (t == QStringLiteral("http") && header.contains("request") &&
                    header["request"].is_object()) {
                    Json& request = header["request"];
                    if (!request.contains("headers") || !request["headers"].is_object())
                        request["headers"] = Json::object();
                    // The TCP request format holds a list of texts per header, so the values are
                    // wrapped in one-element arrays here, unlike the plain texts of
                    // setClientHeaders. Other headers of the request stay as they are.
                    request["headers"]["App-Client"] = Json::array({appClient});
                    request["headers"]["User-Agent"] = Json::array({userAgent});
                    log.info(QStringLiteral("已替换TCP-HTTP伪装请求头"));
                } else if (!hasType || t == QStringLiteral("none")) {
                    log.info(QStringLiteral("TCP无伪装模式,跳过headers"));
                }
            }
        }
    } catch (const std::exception& e) {
        log.warn(QStringLiteral("替换请求头时出错: ") + errorText(e));
    }
}

// Reads the port from the "listen" text of the "api" section, for example "host:10085" gives
// 10085. Anything missing or of the wrong type gives nothing; buildConfig uses the result for a
// log line.
std::optional<int> CoreConfigBuilder::apiPortFromConfig(const Json& config) {
    try {
        const auto api = config.find("api");
        if (api == config.end() || !api->is_object())
            return std::nullopt;
        const auto listen = api->find("listen");
        if (listen == api->end() || !listen->is_string())
            return std::nullopt;
        const QString text = q(listen->get<std::string>());
        // The last colon is the one before the port, as an IPv6 host contains colons of its own.
        const qsizetype colon = text.lastIndexOf(QLatin1Char(':'));
        if (colon < 0)
            return std::nullopt;
        return portOf(text.mid(colon + 1));
    } catch (const std::exception& e) {
        log.info(QStringLiteral("提取API端口失败: ") + errorText(e));
        return std::nullopt;
    }
}

// The first inbound with the given tag settles the answer. Later ones with the same tag are not
// consulted, even when the first has no whole-number port; a port written as text gives nothing.
std::optional<int> CoreConfigBuilder::inboundPortsFromConfig(const Json& config, const QString& inboundTag) {
    try {
        const auto inbounds = config.find("inbounds");
        if (inbounds == config.end() || !inbounds->is_array())
            return std::nullopt;
        for (const auto& inbound : *inbounds) {
            // The null default makes a missing tag compare unequal instead of throwing, and keeps
            // a tag of another type from causing a conversion error.
            if (!inbound.is_object() || inbound.value("tag", Json()) != inboundTag.toStdString())
                continue;
            const auto port = inbound.find("port");
            if (port != inbound.end() && port->is_number_integer())
                return port->get<int>();
            return std::nullopt;
        }
    } catch (const std::exception& e) {
        log.info(QStringLiteral("提取端口失败 (") + inboundTag + QStringLiteral("): ") + errorText(e));
    }
    return std::nullopt;
}

// Reads the port of the first "vnext" server of a "proxy" outbound. A proxy entry without a usable
// "vnext" is passed over and the search goes on, but once a server is found its port decides, and
// a missing or non-integer one gives nothing.
std::optional<int> CoreConfigBuilder::proxyPortFromConfig(const Json& config) {
    try {
        const auto outbounds = config.find("outbounds");
        if (outbounds == config.end() || !outbounds->is_array())
            return std::nullopt;
        for (const auto& outbound : *outbounds) {
            if (!outbound.is_object() || outbound.value("tag", Json()) != "proxy")
                continue;
            const auto settings = outbound.find("settings");
            if (settings == outbound.end() || !settings->is_object())
                continue;
            const auto vnext = settings->find("vnext");
            if (vnext == settings->end() || !vnext->is_array() || vnext->empty() ||
                !vnext->front().is_object())
                continue;
            const auto port = vnext->front().find("port");
            if (port != vnext->front().end() && port->is_number_integer())
                return port->get<int>();
            return std::nullopt;
        }
    } catch (const std::exception& e) {
        log.info(QStringLiteral("提取代理端口失败: ") + errorText(e));
    }
    return std::nullopt;
}

// Adapts routing from China to another country in two passes: it drops the China domain rules,
// then renames "geoip:cn" in the remaining ones. With "ir", an IP list of "geoip:cn" and
// "geoip:private" becomes "geoip:ir" and "geoip:private". With "cn" the first pass is skipped and
// the second writes back the same text.
void CoreConfigBuilder::rewriteRoutingRegion(Json& config, const QString& code) {
    Json* rules = routingRules(config);
    if (!rules)
        return;
    if (code != QStringLiteral("cn")) {
        // Surviving rules are moved out of the old list, which leaves empty values behind, so the
        // old list must be replaced as a whole before anyone reads it again.
        Json kept = Json::array();
        for (auto& rule : *rules) {
            bool drop = false;
            if (rule.is_object() && rule.contains("domain") && isChinaDomainList(rule["domain"])) {
                drop = true;
                // A rule that also names the advertising category is kept although it lists China
                // domains. The test looks for a part of the text, so any prefix before the
                // category name is accepted.
                for (const auto& d : rule["domain"])
                    if (d.is_string() && d.get<std::string>().find("category-ads-all") != std::string::npos)
                        drop = false;
            }
            if (!drop)
                kept.push_back(std::move(rule));
        }
        *rules = std::move(kept);
    }
    const std::string replacement = "geoip:" + code.toStdString();
    for (auto& rule : *rules) {
        if (!rule.is_object())
            continue;
        for (const char* key : {"ip", "expectIPs"}) {
            auto it = rule.find(key);
            if (it == rule.end() || !it->is_array())
                continue;
            for (auto& e : *it)
                if (e.is_string() && e.get<std::string>() == "geoip:cn")
                    e = replacement;
        }
    }
}

// Rebuilds the DNS server list for users outside China: the regional pair first if the table has
// the country, then the existing servers without the China ones. With three servers of which one
// is for China, "tr" ends with four entries and "us", which has no row, with two. For "cn" nothing
// changes.
void CoreConfigBuilder::applyRegionalDns(Json& config, const QString& code) {
    if (!config.is_object() || !config.contains("dns") || !config["dns"].is_object())
        return;
    Json& dns = config["dns"];
    if (!dns.contains("servers") || !dns["servers"].is_array())
        return;
    if (code == QStringLiteral("cn")) {
        log.info(QStringLiteral("中国用户: 使用默认DNS配置"));
        return;
    }
    Json servers = Json::array();
    const std::string c = code.toStdString();
    bool listed = false;
    for (const auto& row : regionalDns) {
        if (c != row.code)
            continue;
        listed = true;
        log.info(QStringLiteral("非中国用户(") + code + QStringLiteral("): 配置本地DNS服务器"));
        // "expectIPs" restricts the answers accepted from these servers to addresses of the same
        // country.
        for (const char* address : {row.first, row.second})
            servers.push_back(Json{
                {"address", address}, {"expectIPs", Json::array({"geoip:" + c})}, {"skipFallback", true}});
    }
    // Servers given as plain text carry no domain list and are kept. Objects are dropped if their
    // "domains" is a China list, and entries of any other type are not carried over.
    for (const auto& server : dns["servers"]) {
        if (server.is_string())
            servers.push_back(server);
        else if (server.is_object() && !(server.contains("domains") && isChinaDomainList(server["domains"])))
            servers.push_back(server);
    }
    dns["servers"] = std::move(servers);
    if (!listed)
        log.info(QStringLiteral("已删除中国DNS配置,保留国际DNS"));
}

// Removes direct rules so that traffic goes through the proxy, with the tests below applied in
// order and the first match deciding. Rules for other outbounds stay, in their old order, and
// entries that are not objects are dropped. The code must be the one the rules are written with,
// because the geosite and geoip names are compared with it.
void CoreConfigBuilder::applyGlobalMode(Json& config, const QString& code) {
    log.info(QStringLiteral("配置全局代理模式"));
    Json* rules = routingRules(config);
    if (!rules)
        return;
    const std::string c = code.toStdString();
    const std::size_t oldCount = rules->size();
    Json kept = Json::array();
    for (auto& rule : *rules) {
        if (!rule.is_object())
            continue;
        if (rule.value("outboundTag", Json()) != "direct") {
            kept.push_back(std::move(rule));
            continue;
        }
        if (rule.contains("protocol") && listHas(rule["protocol"], "bittorrent")) {
            log.info(QStringLiteral("保留BT协议直连规则"));
            kept.push_back(std::move(rule));
            continue;
        }
        // The port counts here only as a JSON number and the network only as exactly "udp"; a
        // direct rule in another form goes on to the tests below.
        if (rule.contains("port") && rule["port"].is_number() && rule["port"] == 123 &&
            rule.value("network", Json()) == "udp") {
            log.info(QStringLiteral("保留NTP时间同步直连规则"));
            kept.push_back(std::move(rule));
            continue;
        }
        // One listed domain is enough to delete the rule, even when it also has an IP list, since
        // this test comes before the IP one.
        if (rule.contains("domain") &&
            (listHas(rule["domain"], "geosite:" + c) || listHas(rule["domain"], "geosite:geolocation-" + c) ||
             listHas(rule["domain"], "geosite:geolocation-!cn"))) {
            log.info(QStringLiteral("删除geosite直连规则"));
            continue;
        }
        // From here on a direct rule can survive only through its IP list, so one based on nothing
        // but domains, ports or networks goes.
        if (!rule.contains("ip") || !rule["ip"].is_array()) {
            log.info(QStringLiteral("删除其他直连规则"));
            continue;
        }
        // Set by a single matching entry and never cleared again: "geoip:us" followed by
        // "geoip:private" deletes the rule because of the second.
        bool directIp = false;
        for (const auto& e : rule["ip"]) {
            if (!e.is_string())
                continue;
            const std::string s = e.get<std::string>();
            directIp = directIp || s == "geoip:" + c || s == "223.5.5.5" || s == "114.114.114.114" ||
                       s.find("geoip:private") != std::string::npos;
        }
        if (directIp) {
            log.info(QStringLiteral("删除geoip直连规则"));
            continue;
        }
        // A direct rule whose IP list names none of the above stays direct, for example one for
        // "geoip:us" when the code is "ir".
        kept.push_back(std::move(rule));
    }
    // The count is taken before the list is moved away, after which its size would no longer be
    // that of the new rules.
    const std::size_t newCount = kept.size();
    *rules = std::move(kept);
    log.info(QStringLiteral("全局代理配置完成,原规则数: ") + num(oldCount) + QStringLiteral(",新规则数: ") +
             num(newCount));
}

namespace {
// A value as a log line shows it: texts as they are, a missing value as "null".
QString shown(const Json& object, const char* key) {
    if (!object.is_object() || !object.contains(key))
        return QStringLiteral("null");
    const Json& v = object[key];
    return v.is_string() ? q(v.get<std::string>()) : q(v.dump());
}

// A missing or null entry counts as zero, but one that is not a list throws. loadFilterRulesCache
// depends on this to refuse a malformed cache, so it does more than supply numbers for the log.
std::size_t entryCount(const Json& rule, const char* key) {
    const auto it = rule.find(key);
    if (it == rule.end() || it->is_null())
        return 0;
    if (!it->is_array())
        throw std::runtime_error(std::string("\"") + key + "\" is not a list");
    return it->size();
}

// Shows up to three entries and adds dots from the fourth on: three entries give "a, b, c" and
// five give "a, b, c...".
QString samples(const Json& list) {
    QStringList first;
    for (std::size_t i = 0; i < list.size() && i < 3; ++i)
        first << (list[i].is_string() ? q(list[i].get<std::string>()) : q(list[i].dump()));
    return first.join(QStringLiteral(", ")) + (list.size() >= 4 ? QStringLiteral("...") : QString());
}

// Looks for "dns" anywhere in the text regardless of case, so a tag such as "My-DNS-out" counts.
bool mentionsDns(const Json& value) {
    const QString text = value.is_string() ? q(value.get<std::string>()) : q(value.dump());
    return text.toLower().contains(QLatin1String("dns"));
}

// A rule belongs to DNS handling when a listed inbound tag or the outbound tag mentions it.
// applyCustomFilterRules uses this to keep such rules ahead of the user's own.
bool isDnsRule(const Json& rule) {
    const auto inbound = rule.find("inboundTag");
    if (inbound != rule.end() && inbound->is_array())
        for (const auto& tag : *inbound)
            if (mentionsDns(tag))
                return true;
    const auto outbound = rule.find("outboundTag");
    return outbound != rule.end() && !outbound->is_null() && mentionsDns(*outbound);
}
} // namespace

// Accepts the cached rules as a whole or not at all. No value means there is no usable cache, an
// empty list means the user cleared the rules, and otherwise the validated rules are returned.
// Exceptions raised below end in the catch block, so a damaged cache never stops a connection
// attempt from here.
std::optional<Json> CoreConfigBuilder::loadFilterRulesCache() {
    const QString key = QString::fromLatin1(kFilterRulesCacheKey);
    try {
        // A key that exists but yields no text holds a value of another type. Throwing here gets
        // it logged as an error instead of being reported as an absent cache.
        if (store().contains(key) && !store().getString(key))
            throw std::runtime_error("the stored value is not text");
        const QString text = store().getString(key).value_or(QString());
        if (text.isEmpty()) {
            log.info(QStringLiteral("未找到黑白名单缓存，跳过应用"));
            return std::nullopt;
        }
        const Json cache = Json::parse(text.toStdString());
        if (!cache.is_object())
            throw std::runtime_error("the cache is not an object");
        const Json version = cache.value("version", Json());
        // A missing version passes this check on purpose of the next one, where null differs from
        // the expected number and ends in the version warning. A fractional or text version is
        // treated as damage and throws.
        if (!version.is_null() && !version.is_number_integer())
            throw std::runtime_error("\"version\" is not a whole number");
        if (version != kFilterRulesCacheVersion) {
            log.warn(QStringLiteral("黑白名单缓存版本不匹配（当前: ") + q(version.dump()) +
                     QStringLiteral(", 需要: 1），跳过应用"));
            log.warn(QStringLiteral("请在黑白名单设置页面重新保存配置以更新缓存"));
            return std::nullopt;
        }
        const Json rules = cache.value("rules", Json());
        if (rules.is_null()) {
            log.warn(QStringLiteral("黑白名单缓存格式错误（缺少 rules 字段），跳过应用"));
            return std::nullopt;
        }
        if (!rules.is_array())
            throw std::runtime_error("\"rules\" is not a list");
        if (rules.empty()) {
            log.info(QStringLiteral("黑白名单缓存为空（用户已清空配置），跳过应用"));
            return Json::array();
        }
        for (const auto& rule : rules)
            if (!rule.is_object())
                throw std::runtime_error("a rule is not an object");
        log.info(QStringLiteral("成功加载黑白名单缓存 - 规则数: ") + num(rules.size()));
        // This loop validates as well as logs: entryCount throws when "domain" or "ip" is not a
        // list, which rejects the whole cache even if the earlier rules were well formed.
        for (std::size_t i = 0; i < rules.size(); ++i) {
            const Json& rule = rules[i];
            const std::size_t domains = entryCount(rule, "domain"), ips = entryCount(rule, "ip");
            log.info(QStringLiteral("缓存规则 ") + num(i + 1) + QStringLiteral(": outbound=") +
                     shown(rule, "outboundTag") + QStringLiteral(", 域名=") + num(domains) +
                     QStringLiteral(", IP=") + num(ips));
            // The rule is const, and indexing a const JSON object requires the key to exist; a
            // count above zero proves that it does.
            if (domains > 0)
                log.info(QStringLiteral("  域名样例: ") + samples(rule["domain"]));
            if (ips > 0)
                log.info(QStringLiteral("  IP样例: ") + samples(rule["ip"]));
        }
        return rules;
    } catch (const std::exception& e) {
        log.error(QStringLiteral("读取黑白名单缓存失败，跳过应用"), errorText(e));
        return std::nullopt;
    }
}

// Puts the user's rules between the DNS rules and the rest. The core takes the first rule that
// matches, so the user's choice wins over the general rules without capturing DNS handling. With 2
// DNS, 3 user and 5 other rules the result has 10 in that order. A "routing" of the wrong type
// throws, which buildConfig passes on and buildCustomConfig catches.
void CoreConfigBuilder::applyCustomFilterRules(Json& config) {
    std::optional<Json> cached = loadFilterRulesCache();
    if (!cached || cached->empty()) {
        log.info(QStringLiteral("无黑白名单规则需要应用"));
        return;
    }
    const auto routing = config.find("routing");
    if (routing != config.end() && !routing->is_null() && !routing->is_object())
        throw std::runtime_error("\"routing\" is not an object");
    if (routing == config.end() || routing->is_null() || !routing->contains("rules") ||
        !(*routing)["rules"].is_array()) {
        log.warn(QStringLiteral("routing.rules 不存在，无法应用黑白名单"));
        return;
    }
    Json dnsRules = Json::array(), otherRules = Json::array();
    // Splitting this way keeps the relative order inside both groups, which matters because rules
    // are matched from top to bottom. Entries that are not objects are left out.
    for (const auto& rule : (*routing)["rules"]) {
        if (!rule.is_object())
            continue;
        (isDnsRule(rule) ? dnsRules : otherRules).push_back(rule);
    }
    const QString counts = QStringLiteral("黑白名单规则应用完成 - DNS规则: ") + num(dnsRules.size()) +
                           QStringLiteral(", 黑白名单: ") + num(cached->size()) +
                           QStringLiteral(", 其他规则: ") + num(otherRules.size());
    Json rules = Json::array();
    for (Json* part : {&dnsRules, &*cached, &otherRules})
        for (auto& rule : *part)
            rules.push_back(std::move(rule));
    (*routing)["rules"] = std::move(rules);
    log.info(counts);
}

// Makes the proxy outbound dial through the fragment outbound when the cache provides one. Errors
// are logged and not passed on, so the changes made before the error remain in the config.
void CoreConfigBuilder::applyFragmentOutbound(Json& config) {
    try {
        const std::optional<Json> fragment = FragmentConfig(store()).readOutboundCache();
        if (!fragment) {
            log.info(QStringLiteral("Fragment未启用或配置无效，跳过应用"));
            return;
        }
        if (!config.is_object() || !config.contains("outbounds") || !config["outbounds"].is_array()) {
            log.warn(QStringLiteral("配置中缺少 outbounds，无法应用Fragment"));
            return;
        }
        Json& outbounds = config["outbounds"];
        // An outbound already tagged "fragment" is used as it stands, so a second run adds no
        // duplicate.
        bool present = false;
        for (const auto& outbound : outbounds)
            present = present || (outbound.is_object() && outbound.value("tag", Json()) == "fragment");
        if (present) {
            log.info(QStringLiteral("fragment outbound 已存在，跳过创建"));
        } else {
            // Appended at the end because the core uses the first outbound for traffic that no
            // rule matches. Growing the list can move its elements, so references to single
            // outbounds are taken only afterwards.
            outbounds.push_back(*fragment);
            log.info(QStringLiteral("已添加 fragment outbound"));
        }
        for (auto& outbound : outbounds) {
            if (!outbound.is_object() || outbound.value("tag", Json()) != "proxy")
                continue;
            if (!outbound.contains("streamSettings") || !outbound["streamSettings"].is_object())
                outbound["streamSettings"] = Json::object();
            Json& stream = outbound["streamSettings"];
            if (!stream.contains("sockopt") || !stream["sockopt"].is_object())
                stream["sockopt"] = Json::object();
            // "dialerProxy" refers to another outbound by its tag, so this text has to stay equal
            // to the tag searched for above. Existing stream and socket settings are extended, not
            // replaced.
            stream["sockopt"]["dialerProxy"] = "fragment";
            stream["sockopt"]["tcpNoDelay"] = true;
            log.info(QStringLiteral("已为 proxy outbound 配置 dialerProxy: fragment"));
            log.info(QStringLiteral("Fragment将应用到: protocol=") + shown(outbound, "protocol") +
                     QStringLiteral(", network=") + shown(stream, "network") + QStringLiteral(", security=") +
                     shown(stream, "security"));
            log.info(QStringLiteral("Fragment配置应用完成"));
            return;
        }
        log.warn(QStringLiteral("未找到 proxy outbound，Fragment可能不会生效"));
        log.info(QStringLiteral("Fragment配置应用完成"));
    } catch (const std::exception& e) {
        log.error(QStringLiteral("应用Fragment配置失败"), errorText(e));
    }
}

// Fills the template for one server. The texts are taken by value because the coroutine can be
// suspended at its co_await points, and references could outlive the caller's strings. A template
// that cannot be loaded ends the build with ConnectionError; a rule step that throws also reaches
// the caller.
QCoro::Task<Json> CoreConfigBuilder::buildConfig(bool globalProxy, QString ip, QString name, int port) {
    Json config = co_await loadConfigTemplate();
    replaceRequestHeaders(config);

    const auto socksFound = inboundPortsFromConfig(config, QStringLiteral("socks"));
    if (socksFound)
        log.info(QStringLiteral("使用配置文件SOCKS端口: ") + num(*socksFound));
    const auto httpFound = inboundPortsFromConfig(config, QStringLiteral("http"));
    if (httpFound)
        log.info(QStringLiteral("使用配置文件HTTP端口: ") + num(*httpFound));
    // These fallbacks apply when the template has no inbound with the tag or its port is not a
    // whole number. They are written back into the inbounds further down, so the config and the
    // logged ports agree.
    const int socks = socksFound.value_or(7898);
    const int http = httpFound.value_or(7899);
    log.info(QStringLiteral("API端口: ") + num(apiPortFromConfig(config).value_or(10085)));

    const QString code = countryCode();
    if (globalProxy) {
        log.info(QStringLiteral("全局代理模式: 将删除所有直连规则"));
    } else {
        if (code == QStringLiteral("cn"))
            log.info(QStringLiteral("中国用户: 保留 geosite:cn + geoip:cn 智能分流"));
        else
            log.info(QStringLiteral("非中国用户(") + code +
                     QStringLiteral("): 使用 geosite:geolocation-!cn + geoip:") + code +
                     QStringLiteral(" 智能分流"));
        rewriteRoutingRegion(config, code);
    }
    applyRegionalDns(config, code);

    // The chooser's answer replaces the name and port parameters from here on: the port, server
    // name, user id and path below all come from it.
    GroupTarget target = co_await m_chooser.decide(name, port);
    if (target.noGroups) {
        log.info(QStringLiteral("serverGroup为空,处理配置文件默认值"));
        const auto templatePort = proxyPortFromConfig(config);
        // Without server groups the template's port is used only if the chosen port is 443. With
        // 8443 in the template, 443 becomes 8443, while 2053 stays 2053. This must happen before
        // the TLS decision, which depends on the final port.
        if (target.port == 443 && templatePort) {
            target.port = *templatePort;
            log.info(QStringLiteral("使用配置文件代理端口: ") + num(target.port));
        } else {
            log.info(QStringLiteral("使用参数端口: ") + num(target.port));
        }
    }

    if (config.contains("outbounds") && config["outbounds"].is_array()) {
        for (auto& outbound : config["outbounds"]) {
            if (!outbound.is_object() || outbound.value("tag", Json()) != "proxy")
                continue;
            if (outbound.contains("settings") && outbound["settings"].is_object() &&
                outbound["settings"].contains("vnext")) {
                Json& vnext = outbound["settings"]["vnext"];
                if (vnext.is_array() && !vnext.empty() && vnext.front().is_object()) {
                    Json& server = vnext.front();
                    // The connection goes to this address, while the host name is carried
                    // separately in the TLS server name and the transport's host field. The two
                    // can therefore differ.
                    server["address"] = ip.toStdString();
                    log.info(QStringLiteral("设置服务器: ") + ip + QLatin1Char(':') + num(target.port));
                    server["port"] = target.port;
                    log.info(QStringLiteral("设置vnext端口: ") + num(target.port));
                    // Just the first user of the first server gets the new id. When the chooser
                    // supplies none, the template's id remains in force.
                    if (target.userId && server.contains("users") && server["users"].is_array() &&
                        !server["users"].empty() && server["users"].front().is_object())
                        server["users"].front()["id"] = target.userId->toStdString();
                }
            }
            // Leaves the loop, as only the first proxy outbound is configured. The address and
            // port set above stay, and no stream settings are created.
            if (!outbound.contains("streamSettings") || !outbound["streamSettings"].is_object())
                break;
            Json& stream = outbound["streamSettings"];
            const bool tls = isTlsPort(target.port);
            // Written in both cases, so a template that says "tls" loses it on a port such as 80,
            // and one without it gains it on 443.
            stream["security"] = tls ? "tls" : "";
            log.info(QStringLiteral("设置TLS (基于端口") + num(target.port) + QStringLiteral("): ") +
                     (tls ? QStringLiteral("tls") : QString()));
            const std::string host = target.serverName.toStdString();
            if (tls && stream.contains("tlsSettings") && stream["tlsSettings"].is_object()) {
                stream["tlsSettings"]["serverName"] = host;
                log.info(QStringLiteral("设置TLS ServerName: ") + target.serverName);
            }
            // Host and path go only to the transport that "network" names, and only if its
            // settings block exists. Without a path from the chooser the template's path is kept.
            const Json network = stream.value("network", Json());
            if (network == "ws" && stream.contains("wsSettings") && stream["wsSettings"].is_object()) {
                stream["wsSettings"]["host"] = host;
                log.info(QStringLiteral("设置WebSocket Host: ") + target.serverName);
                if (target.path) {
                    stream["wsSettings"]["path"] = target.path->toStdString();
                    log.info(QStringLiteral("设置WebSocket Path: ") + *target.path);
                }
            } else if (network == "httpupgrade" && stream.contains("httpupgradeSettings") &&
                       stream["httpupgradeSettings"].is_object()) {
                stream["httpupgradeSettings"]["host"] = host;
                log.info(QStringLiteral("设置HTTPUpgrade Host: ") + target.serverName);
                if (target.path) {
                    stream["httpupgradeSettings"]["path"] = target.path->toStdString();
                    log.info(QStringLiteral("设置HTTPUpgrade Path: ") + *target.path);
                }
            }
            break;
        }
    }

    if (config.contains("inbounds") && config["inbounds"].is_array()) {
        for (auto& inbound : config["inbounds"]) {
            if (!inbound.is_object())
                continue;
            if (inbound.value("tag", Json()) == "socks") {
                inbound["port"] = socks;
                log.info(QStringLiteral("设置SOCKS端口: ") + num(socks));
            } else if (inbound.value("tag", Json()) == "http") {
                inbound["port"] = http;
                log.info(QStringLiteral("设置HTTP端口: ") + num(http));
            }
        }
    }

    if (globalProxy)
        applyGlobalMode(config, code);
    else
        log.info(QStringLiteral("智能分流模式: 保留路由规则"));
    // Must follow global mode, which would otherwise delete the user's own direct rules along with
    // the template's.
    applyCustomFilterRules(config);
    applyFragmentOutbound(config);
    if (const Json* rules = routingRules(config))
        log.info(QStringLiteral("- 路由规则数: ") + num(rules->size()));
    co_return config;
}

// Adapts a complete configuration without touching its server address, ports or TLS settings. The
// edits are made on a copy, so the caller's value stays intact and can serve as the fallback. A
// value that is not an object throws ConnectionError instead of falling back.
Json CoreConfigBuilder::buildCustomConfig(const Json& config, bool globalProxy) {
    if (!config.is_object())
        throw ConnectionError("CONFIG_INVALID");
    Json copy = toStringDynamicMap(config);
    try {
        replaceRequestHeaders(copy);
        const QString code = countryCode();
        log.info(QStringLiteral("处理非CF节点配置 - 国家代码: ") + code + QStringLiteral(", 全局代理: ") +
                 (globalProxy ? QStringLiteral("true") : QStringLiteral("false")));
        // Skipping these two calls for "cn" changes no result: the first would replace a text with
        // itself and the second returns at once.
        if (code != QStringLiteral("cn")) {
            log.info(QStringLiteral("根据国家代码调整路由规则: ") + code);
            rewriteRoutingRegion(copy, code);
            applyRegionalDns(copy, code);
        }
        // Runs after the region step because it searches for the rewritten names: with "ir", a
        // direct rule for "geoip:cn" has become "geoip:ir" by now and is deleted as the country's
        // own.
        if (globalProxy)
            applyGlobalMode(copy, code);
        applyCustomFilterRules(copy);
        applyFragmentOutbound(copy);
        log.info(QStringLiteral("非CF节点配置处理完成:"));
        log.info(QStringLiteral("- 国家代码: ") + code);
        log.info(QStringLiteral("- 代理模式: ") +
                 (globalProxy ? QStringLiteral("全局代理") : QStringLiteral("智能分流")));
        if (const Json* rules = routingRules(copy))
            log.info(QStringLiteral("- 路由规则数: ") + num(rules->size()));
        return copy;
    } catch (const std::exception& e) {
        log.error(QStringLiteral("处理非CF节点配置失败: ") + errorText(e));
        // Returns the configuration as it was received, with none of the edits, so a step that
        // fails halfway cannot leave a partly changed result.
        return config;
    }
}

} // namespace tarnix
