#pragma once
// The "streamSettings" of an Xray outbound (transport, TLS or Reality, socket options) and the
// small helpers behind it.
#include <QString>
#include <cstddef>
#include <list>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <unordered_map>

namespace tarnix {

// Stream parameters are an object of text keys ("address", "headerType", "host", "path", "seed",
// "quicSecurity", "quicKey", "mode", "serviceName", "authority", "xhttpMode", "xhttpExtra",
// "security", "sni", "alpn", "fp", "allowInsecure", "pbk", "sid", "spx", "pqv"); a key that is
// missing or null is unset.
using StreamParams = nlohmann::ordered_json;

// Builds a new streamSettings object; tag is the log tag of the calling link class. Never fails:
// unset parameters fall back or are left out.
nlohmann::ordered_json buildStreamSettings(const QString& tag, const QString& network, const StreamParams& p);

// The client headers of the HTTP-like transports: "User-Agent" (the HTTP client's default, or an
// empty text) and "App-Client".
const nlohmann::ordered_json& streamRequestHeaders();

// A comma-separated text split into trimmed, non-empty items, served from SplitListCache once
// split. An unset value or one without items gives defaultList.
nlohmann::ordered_json
splitCommaList(const nlohmann::ordered_json& value,
               const nlohmann::ordered_json& defaultList = nlohmann::ordered_json::array());

// Percent escapes decoded as UTF-8 ("+" stays); the text unchanged when an escape is malformed;
// nullopt for an empty text.
std::optional<QString> tryDecodeUriComponent(const QString& text);

// The process-wide least-recently-used cache of split comma lists.
class SplitListCache {
public:
    static constexpr std::size_t kCapacity = 500;

    static SplitListCache& instance();

    std::optional<nlohmann::ordered_json> get(const std::string& key);
    void put(const std::string& key, nlohmann::ordered_json list);
    std::size_t size() const;
    bool contains(const std::string& key) const;

private:
    using Order = std::list<std::string>; // oldest first
    struct Entry {
        nlohmann::ordered_json list;
        Order::iterator position;
    };

    mutable std::mutex m_mutex; // cheap insurance should a worker ever build outbounds
    Order m_order;
    std::unordered_map<std::string, Entry> m_entries;
};

} // namespace tarnix
