#pragma once
// One subscription record as stored under "subscriptions_v2ray".
#include <QDateTime>
#include <QString>
#include <nlohmann/json.hpp>
#include <optional>

namespace tarnix {

struct Subscription {
    QString id;
    QString remarks;
    QString url;
    bool enabled = true;
    std::optional<QDateTime> lastUpdated;
    int nodeCount = 0;
    std::optional<QString> filter;
    bool allowInsecure = false;
    std::optional<nlohmann::ordered_json> extra; // an object, carried along unchanged
    bool isBuiltIn = false;

    // All ten keys in declaration order, null for absent values.
    nlohmann::ordered_json toJson() const;
    // Throws std::invalid_argument for a missing id, remarks or url, or a value of the wrong type.
    static Subscription fromJson(const nlohmann::ordered_json& json);

    // A record with an empty id counts as absent.
    bool isEmpty() const { return id.isEmpty(); }
};

// The "not found" answer of look-ups that must not fail.
Subscription emptySubscription();
bool isSubscriptionEnabled(const Subscription& subscription);
// Throws std::runtime_error("Subscription not found").
[[noreturn]] void subscriptionNotFound();

// ISO-8601 local time with milliseconds, as every time of this area is stored.
QString isoTime(const QDateTime& t);
// None for text that is not such a time.
std::optional<QDateTime> parseIsoTime(const QString& text);

} // namespace tarnix
