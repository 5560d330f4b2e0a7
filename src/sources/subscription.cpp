/*
 * Turns a subscription record into JSON and back, and holds the time format those records use.
 * fromJson is strict about types: a wrong one throws std::invalid_argument, which lets a caller
 * drop a single bad record, while missing optional fields take defaults. toJson writes null for
 * absent optionals and fromJson reads that null as absent again. isoTime and parseIsoTime are the
 * matching pair behind lastUpdated.
 */
#include "sources/subscription.h"

#include "core/json_fields.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>

namespace tarnix {

namespace {

using Json = nlohmann::ordered_json;

QString requiredText(const Json& json, const char* key) {
    const std::optional<QString> text = jsonText(json, key);
    if (!text)
        throw std::invalid_argument(std::string("subscription field \"") + key + "\" must be text");
    return *text;
}

// The type check comes first, so a value such as the text "true" is an error and does not quietly
// turn into the fallback. The fallback stands for a missing field.
bool optionalBool(const Json& json, const char* key, bool fallback) {
    const Json* v = jsonField(json, key);
    if (v && !v->is_boolean())
        throw std::invalid_argument(std::string("subscription field \"") + key + "\" must be a bool");
    return jsonFlagOr(json, key, fallback);
}

} // namespace

Json Subscription::toJson() const {
    Json j = Json::object();
    j["id"] = id.toStdString();
    j["remarks"] = remarks.toStdString();
    j["url"] = url.toStdString();
    j["enabled"] = enabled;
    j["lastUpdated"] = lastUpdated ? Json(isoTime(*lastUpdated).toStdString()) : Json();
    j["nodeCount"] = nodeCount;
    j["filter"] = filter ? Json(filter->toStdString()) : Json();
    j["allowInsecure"] = allowInsecure;
    j["extra"] = extra ? *extra : Json();
    j["isBuiltIn"] = isBuiltIn;
    return j;
}

Subscription Subscription::fromJson(const Json& json) {
    if (!json.is_object())
        throw std::invalid_argument("a subscription must be a map");
    Subscription s;
    s.id = requiredText(json, "id");
    s.remarks = requiredText(json, "remarks");
    s.url = requiredText(json, "url");
    s.enabled = optionalBool(json, "enabled", true);
    if (const auto it = json.find("lastUpdated"); it != json.end() && !it->is_null()) {
        if (!it->is_string())
            throw std::invalid_argument("subscription field \"lastUpdated\" must be text");
        // Text that is no time rejects the whole record; leaving the field empty would make it
        // look like a subscription that was never updated.
        s.lastUpdated = parseIsoTime(QString::fromStdString(it->get<std::string>()));
        if (!s.lastUpdated)
            throw std::invalid_argument("subscription field \"lastUpdated\" is not a time");
    }
    if (const auto it = json.find("nodeCount"); it != json.end() && !it->is_null()) {
        if (!it->is_number_integer())
            throw std::invalid_argument("subscription field \"nodeCount\" must be an integer");
        const auto n = it->get<std::int64_t>();
        // Clamped in 64 bits before the cast to int: -5 becomes 0, and 3000000000 becomes
        // 2147483647 instead of wrapping to a negative count.
        s.nodeCount = int(std::clamp<std::int64_t>(n, 0, std::numeric_limits<int>::max()));
    }
    if (const auto it = json.find("filter"); it != json.end() && !it->is_null()) {
        if (!it->is_string())
            throw std::invalid_argument("subscription field \"filter\" must be text");
        s.filter = QString::fromStdString(it->get<std::string>());
    }
    s.allowInsecure = optionalBool(json, "allowInsecure", false);
    if (const auto it = json.find("extra"); it != json.end() && !it->is_null()) {
        if (!it->is_object())
            throw std::invalid_argument("subscription field \"extra\" must be a map");
        s.extra = *it;
    }
    s.isBuiltIn = optionalBool(json, "isBuiltIn", false);
    return s;
}

Subscription emptySubscription() {
    return Subscription{};
}

bool isSubscriptionEnabled(const Subscription& subscription) {
    return subscription.enabled;
}

void subscriptionNotFound() {
    throw std::runtime_error("Subscription not found");
}

QString isoTime(const QDateTime& t) {
    // Local time is written without a UTC offset, so the text is read back as local time of
    // whatever zone the machine is in then.
    return t.toLocalTime().toString(Qt::ISODateWithMs);
}

std::optional<QDateTime> parseIsoTime(const QString& text) {
    QDateTime t = QDateTime::fromString(text, Qt::ISODateWithMs);
    if (!t.isValid())
        t = QDateTime::fromString(text, Qt::ISODate);
    if (!t.isValid())
        return std::nullopt;
    return t;
}

} // namespace tarnix
