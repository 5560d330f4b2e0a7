#pragma once
#include <nlohmann/json.hpp>
#include <optional>
#include <vector>

namespace tarnix {

// What the core engine needs of the server groups published by the service. The node sources
// implement it; the engine only reads. A group is a JSON object with the keys "serverName",
// "uuid", "port" (optional integer) and "path" (optional).
class ServerGroupSource {
public:
    virtual ~ServerGroupSource() = default;
    // A copy of the loaded list; empty (and a WARN line) before anything was loaded. Never fails.
    virtual std::vector<nlohmann::ordered_json> getGroups() = 0;
    // The same list of the shared instance.
    virtual std::vector<nlohmann::ordered_json> allGroups() { return getGroups(); }
    // One element of getGroups() chosen uniformly at random; none when the list is empty.
    virtual std::optional<nlohmann::ordered_json> randomGroup() = 0;
    // True while the groups are the built-in fallback list.
    virtual bool usingFallback() const = 0;
};

} // namespace tarnix
