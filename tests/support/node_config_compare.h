#pragma once
// Comparing two node configurations the way the core reads them: key order aside, with the one
// difference the link readers may add when a link is read and written again.
#include <nlohmann/json.hpp>
#include <string>

namespace tarnix::testkit {

// A TLS or Reality fingerprint that the first left out and the second has as "chrome" (the
// readers' default) is taken into the first.
inline void allowFingerprintDefault(nlohmann::ordered_json& before, const nlohmann::ordered_json& after) {
    if (before.is_array() && after.is_array()) {
        for (std::size_t i = 0; i < before.size() && i < after.size(); ++i)
            allowFingerprintDefault(before[i], after[i]);
        return;
    }
    if (!before.is_object() || !after.is_object())
        return;
    if (!before.contains("fingerprint") && after.value("fingerprint", nlohmann::ordered_json()) == "chrome")
        before["fingerprint"] = "chrome";
    for (auto it = before.begin(); it != before.end(); ++it)
        if (const auto other = after.find(it.key()); other != after.end())
            allowFingerprintDefault(it.value(), *other);
}

inline bool sameNodeConfig(const nlohmann::ordered_json& before, const nlohmann::ordered_json& after) {
    nlohmann::ordered_json expected = before;
    allowFingerprintDefault(expected, after);
    // The core reads objects by name.
    return nlohmann::json::parse(after.dump()) == nlohmann::json::parse(expected.dump());
}

// The outbound tagged "proxy", for a readable failure message.
inline std::string proxyOutboundText(const nlohmann::ordered_json& config) {
    for (const auto& o : config.value("outbounds", nlohmann::ordered_json::array()))
        if (o.value("tag", std::string()) == "proxy")
            return o.dump();
    return config.dump();
}

} // namespace tarnix::testkit
