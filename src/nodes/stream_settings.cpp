/*
 * Turns the parameters of one link into the JSON object that an Xray outbound takes for its
 * transport. buildStreamSettings writes one transport block chosen by the network name, then the
 * security block, then the socket options. It reads parameters through small lookup helpers that
 * differ in how they treat an empty text, and the choice of helper decides whether a key is
 * written, defaulted or left out. Comma lists go through splitCommaList, which keeps earlier
 * results in one shared cache guarded by a mutex. Constant pieces such as the request headers are
 * built on first use and copied into each result.
 */
#include "nodes/stream_settings.h"

#include "core/app_logger.h"
#include "core/http_service.h"
#include "nodes/json_text.h"
#include "nodes/share_link_validation.h"
#include "nodes/uri_parts.h"

#include <string_view>

namespace tarnix {

using Json = nlohmann::ordered_json;

namespace {

// The text form of a parameter; nullopt when it is missing or null.
std::optional<std::string> textOf(const Json& p, const char* key) {
    // On a value that is not an object, find gives end(), so a null parameter set simply reads as
    // having nothing set.
    const auto it = p.find(key);
    if (it == p.end() || it->is_null())
        return std::nullopt;
    if (it->is_string())
        return it->get<std::string>();
    // Numbers and booleans become their JSON text: 443 gives "443" and true gives "true".
    return it->dump();
}

// Set: present, not null, and a non-empty text form (blanks count).
std::optional<std::string> setText(const Json& p, const char* key) {
    auto t = textOf(p, key);
    if (t && t->empty())
        return std::nullopt;
    return t;
}

// The value itself when it is not null, else the fallback (an empty text stays empty).
Json valueOr(const Json& p, const char* key, const char* fallback) {
    const auto it = p.find(key);
    if (it == p.end() || it->is_null())
        return fallback;
    return *it;
}

// Gives a reference instead of a copy; a missing key refers to one shared null. The reference into
// p is good only while p lives and keeps that entry. Unlike setText, it keeps the JSON type, so a
// caller can compare with a real boolean.
const Json& valueAt(const Json& p, const char* key) {
    static const Json null;
    const auto it = p.find(key);
    return it == p.end() ? null : *it;
}

// The temporary QString lives until the call returns, which is long enough for the view that
// isDomainAddress takes.
bool isDomain(const std::string& text) {
    return isDomainAddress(QString::fromStdString(text));
}

// Returns a reference to a static, so buildStreamSettings can bind either this or the caller's tag
// without copying.
const QString& logTagFallback() {
    static const QString tag = QStringLiteral("StreamSettings");
    return tag;
}

} // namespace

std::optional<QString> tryDecodeUriComponent(const QString& text) {
    if (text.isEmpty())
        return std::nullopt;
    // Decoding is all or nothing: one malformed escape gives back the whole original text, never a
    // half-decoded one.
    return percentDecode(text, false).value_or(text);
}

const Json& streamRequestHeaders() {
    // The same for every node: built once.
    static const Json headers = [] {
        std::string userAgent;
        // The first header of that exact name wins; without one, userAgent stays empty and the key
        // is still written. As this runs once, later changes to the default headers do not show up
        // here.
        for (const auto& [name, value] : HttpService::defaultHeaders()) {
            if (name == QLatin1String("User-Agent")) {
                userAgent = value.toStdString();
                break;
            }
        }
        Json h = objectWithRoom(2);
        h["User-Agent"] = userAgent;
        h["App-Client"] = "Tarnix-App-v1";
        return h;
    }();
    return headers;
}

Json splitCommaList(const Json& value, const Json& defaultList) {
    if (value.is_null())
        return defaultList;
    // The raw text is the cache key, so "a,b" and "a, b" take two entries although both give
    // ["a","b"].
    const std::string key = value.is_string() ? value.get<std::string>() : value.dump();
    if (key.empty())
        return defaultList;
    SplitListCache& cache = SplitListCache::instance();
    // The cache hands out its own copy, so moving from it leaves the stored list intact.
    if (auto hit = cache.get(key))
        return std::move(*hit);
    Json items = Json::array();
    for (const QString& part : QString::fromStdString(key).split(u',')) {
        const QString t = part.trimmed();
        if (!t.isEmpty())
            items.push_back(t.toStdString());
    }
    // The default is returned without being cached, because another caller may pass the same text
    // with a different default. Example: " , " splits into two blank parts, both are dropped, and
    // the default is used.
    if (items.empty())
        return defaultList;
    cache.put(key, items);
    return items;
}

SplitListCache& SplitListCache::instance() {
    static SplitListCache cache;
    return cache;
}

std::optional<Json> SplitListCache::get(const std::string& key) {
    std::lock_guard lock(m_mutex);
    const auto it = m_entries.find(key);
    if (it == m_entries.end())
        return std::nullopt;
    // Moves the key to the newest end. splice relinks the node without copying it, so the stored
    // position stays valid.
    m_order.splice(m_order.end(), m_order, it->second.position);
    // The list is copied while the lock is held; a reference could dangle once another call evicts
    // the entry.
    return it->second.list;
}

void SplitListCache::put(const std::string& key, Json list) {
    std::lock_guard lock(m_mutex);
    // Replacing a key frees its own place first, so nothing else is evicted. The list node must go
    // before the map entry, since the entry holds the iterator to it.
    if (const auto it = m_entries.find(key); it != m_entries.end()) {
        m_order.erase(it->second.position);
        m_entries.erase(it);
    } else if (m_entries.size() >= kCapacity && !m_order.empty()) {
        // A new key at 500 entries pushes out the oldest one. The map entry is erased first
        // because its key is read from the front of the list, which pop_front then destroys.
        m_entries.erase(m_order.front());
        m_order.pop_front();
    }
    m_order.push_back(key);
    // List iterators survive insertions and removals of other nodes, so this position can be kept
    // for later calls of get and put.
    m_entries.emplace(key, Entry{std::move(list), std::prev(m_order.end())});
}

std::size_t SplitListCache::size() const {
    std::lock_guard lock(m_mutex);
    return m_entries.size();
}

bool SplitListCache::contains(const std::string& key) const {
    std::lock_guard lock(m_mutex);
    return m_entries.count(key) != 0;
}

// A network name that matches no branch gets no transport block, but its security and socket
// options are still written.
Json buildStreamSettings(const QString& tag, const QString& network, const StreamParams& p) {
    AppLogger& log = AppLogger::instance();
    const QString& logTag = tag.isEmpty() ? logTagFallback() : tag;
    log.debug(QStringLiteral("构建") + network + QStringLiteral("类型streamSettings"), logTag);

    Json result = objectWithRoom(5);
    result["network"] = network.toStdString();
    const Json& headers = streamRequestHeaders();

    if (network == QLatin1String("tcp")) {
        const Json headerType = valueOr(p, "headerType", "none");
        // Only the exact text "http" selects the request form; any other header type ends in the
        // plain "none" header below.
        if (headerType == "http") {
            Json h = objectWithRoom(6);
            h["Host"] = splitCommaList(valueAt(p, "host"));
            h["Accept-Encoding"] = Json::array({"gzip, deflate"});
            h["Connection"] = Json::array({"keep-alive"});
            h["Pragma"] = "no-cache";
            // Each shared header value is wrapped in a one-item array here, while the WebSocket
            // branch copies the same headers as plain texts.
            for (const auto& [name, value] : headers.items())
                h[name] = Json::array({value});
            Json request = objectWithRoom(4);
            request["version"] = "1.1";
            request["method"] = "GET";
            // Without a usable path the request gets ["/"], whereas a missing host above gives an
            // empty array.
            request["path"] = splitCommaList(valueAt(p, "path"), Json::array({"/"}));
            request["headers"] = std::move(h);
            Json header = objectWithRoom(2);
            header["type"] = "http";
            header["request"] = std::move(request);
            // nlohmann reads a braced list of pairs that each start with a text as an object, so
            // this is {"header": ...} and not an array.
            result["tcpSettings"] = {{"header", std::move(header)}};
        } else {
            static const Json kPlainTcp = {{"header", {{"type", "none"}}}};
            result["tcpSettings"] = kPlainTcp;
        }
    } else if (network == QLatin1String("ws") || network == QLatin1String("httpupgrade")) {
        Json s = objectWithRoom(3);
        // A path that is set but empty stays empty; "/" stands in only for a missing or null one.
        s["path"] = valueOr(p, "path", "/");
        s["headers"] = headers;
        if (const auto host = setText(p, "host"))
            s["host"] = *host;
        result[network == QLatin1String("ws") ? "wsSettings" : "httpupgradeSettings"] = std::move(s);
    } else if (network == QLatin1String("xhttp") || network == QLatin1String("splithttp")) {
        // Both accepted names are written as "xhttp", overwriting the name stored at the start.
        result["network"] = "xhttp";
        Json s = objectWithRoom(4);
        s["host"] = valueOr(p, "host", "");
        s["path"] = valueOr(p, "path", "/");
        if (const auto mode = setText(p, "xhttpMode"))
            s["mode"] = *mode;
        // The extra settings should end up as a JSON value, not as text holding JSON. Example:
        // "%7B%22a%22%3A1%7D" is decoded to {"a":1} and then parsed into an object. A value that
        // is not a text skips the parsing and goes through the fallback below unchanged.
        if (setText(p, "xhttpExtra")) {
            const Json& extra = valueAt(p, "xhttpExtra");
            std::string failure = "not a text";
            Json decoded;
            bool ok = false;
            if (extra.is_string()) {
                const QString text = QString::fromStdString(extra.get<std::string>());
                // JSON that was never escaped also works: in {"a":"5%"} the "%" is no valid
                // escape, so the text comes back as it was and parses.
                const QString plain = tryDecodeUriComponent(text).value_or(text);
                try {
                    decoded = Json::parse(plain.toStdString());
                    ok = true;
                } catch (const nlohmann::json::exception& e) {
                    failure = e.what();
                }
            }
            if (!ok) {
                log.warn(QStringLiteral("解析 xhttpExtra 失败，使用原始值: ") +
                             QString::fromStdString(failure),
                         logTag);
                // A value that cannot be parsed is passed on as given, so the build goes on with
                // only a warning.
                decoded = extra;
            }
            s["extra"] = std::move(decoded);
        }
        result["xhttpSettings"] = std::move(s);
    } else if (network == QLatin1String("h2") || network == QLatin1String("http")) {
        // "http" as a network name means HTTP/2 here and is written as "h2".
        result["network"] = "h2";
        Json s = objectWithRoom(2);
        s["host"] = splitCommaList(valueAt(p, "host"));
        s["path"] = valueOr(p, "path", "/");
        result["httpSettings"] = std::move(s);
    } else if (network == QLatin1String("kcp")) {
        Json s = objectWithRoom(9);
        s["mtu"] = 1350;
        s["tti"] = 50;
        s["uplinkCapacity"] = 12;
        s["downlinkCapacity"] = 100;
        s["congestion"] = false;
        s["readBufferSize"] = 1;
        s["writeBufferSize"] = 1;
        Json header = objectWithRoom(2);
        // This branch reads the host as the domain of the packet header and leaves it out when
        // empty.
        header["type"] = valueOr(p, "headerType", "none");
        if (const auto host = setText(p, "host"))
            header["domain"] = *host;
        s["header"] = std::move(header);
        if (const auto seed = setText(p, "seed"))
            s["seed"] = *seed;
        result["kcpSettings"] = std::move(s);
    } else if (network == QLatin1String("quic")) {
        Json s = objectWithRoom(3);
        s["security"] = valueOr(p, "quicSecurity", "none");
        s["key"] = valueOr(p, "quicKey", "");
        s["header"] = {{"type", valueOr(p, "headerType", "none")}};
        result["quicSettings"] = std::move(s);
    } else if (network == QLatin1String("grpc")) {
        Json s = objectWithRoom(5);
        // The comparison gives a real boolean; a missing mode compares as null and so gives false.
        s["multiMode"] = valueAt(p, "mode") == "multi";
        s["serviceName"] = valueOr(p, "serviceName", "");
        if (const auto authority = setText(p, "authority"))
            s["authority"] = *authority;
        s["idle_timeout"] = 60;
        s["health_check_timeout"] = 20;
        result["grpcSettings"] = std::move(s);
    }

    // An empty, missing or "none" security writes no security key at all. A value other than "tls"
    // or "reality" is written, but gets no settings block of its own.
    if (const auto security = setText(p, "security"); security && *security != "none") {
        result["security"] = *security;
        std::optional<std::string> serverName = setText(p, "sni");
        if (!serverName) {
            if (const auto host = setText(p, "host"); host && isDomain(*host))
                serverName = host;
            else if (const auto address = textOf(p, "address"); address && isDomain(*address))
                serverName = address;
        }
        if (*security == "tls") {
            Json tls = objectWithRoom(5);
            if (serverName)
                tls["serverName"] = *serverName;
            if (const auto fp = setText(p, "fp"))
                tls["fingerprint"] = *fp;
            if (setText(p, "alpn"))
                tls["alpn"] = splitCommaList(valueAt(p, "alpn"));
            tls["show"] = false;
            // Only a JSON boolean true switches this on; the texts "1" and "true" compare unequal
            // and leave the key out.
            if (valueAt(p, "allowInsecure") == true)
                tls["allowInsecure"] = true;
            result["tlsSettings"] = std::move(tls);
        } else if (*security == "reality") {
            Json reality = objectWithRoom(8);
            // Fixed to false: the allowInsecure parameter is not read for Reality.
            reality["allowInsecure"] = false;
            if (serverName)
                reality["serverName"] = *serverName;
            static constexpr std::pair<const char*, const char*> kRealityKeys[] = {{"fp", "fingerprint"},
                                                                                   {"pbk", "publicKey"},
                                                                                   {"sid", "shortId"},
                                                                                   {"spx", "spiderX"},
                                                                                   {"pqv", "mldsa65Verify"}};
            // Copies each set parameter under its longer key; an unset or empty one leaves no key
            // behind.
            for (const auto& [from, to] : kRealityKeys) {
                if (const auto v = setText(p, from))
                    reality[to] = *v;
            }
            reality["show"] = false;
            result["realitySettings"] = std::move(reality);
        }
    }

    Json sockopt = objectWithRoom(4);
    sockopt["domainStrategy"] = "UseIP";
    // The same for every node: built once, copied in.
    static const Json kHappyEyeballs = {
        {"interleave", 2}, {"maxConcurrentTry", 4}, {"prioritizeIPv6", false}, {"tryDelayMs", 250}};
    sockopt["happyEyeballs"] = kHappyEyeballs;
    static const QStringList kKeepAliveNetworks = {
        QStringLiteral("tcp"),         QStringLiteral("ws"),    QStringLiteral("h2"),  QStringLiteral("http"),
        QStringLiteral("httpupgrade"), QStringLiteral("xhttp"), QStringLiteral("grpc")};
    // Tests the name that was passed in, not the rewritten result["network"], so "http" has to be
    // listed beside "h2". "kcp" and "quic" run over UDP and get no TCP keep-alive.
    if (kKeepAliveNetworks.contains(network)) {
        sockopt["tcpKeepAliveIdle"] = 30;
        sockopt["tcpKeepAliveInterval"] = 30;
        log.debug(QStringLiteral("添加TCP Keep-Alive配置 (idle=30s, interval=30s)"), logTag);
    }
    result["sockopt"] = std::move(sockopt);
    log.debug(QStringLiteral("streamSettings构建完成"), logTag);
    return result;
}

} // namespace tarnix
