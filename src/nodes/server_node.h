#pragma once
#include "core/subscription_ids.h"

#include <QDateTime>
#include <QFuture>
#include <QString>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <vector>

namespace tarnix {

// Id prefixes that tell where a node came from.
inline constexpr char kCustomIdPrefix[] = "custom_";
inline constexpr char kSubscriptionIdPrefix[] = "sub_";
inline constexpr char kCloudflareIdPrefix[] = "cf_";

// The latency that marks a failed or untested node; anything above kLastValidPing counts as failed.
inline constexpr int kFailedPing = 999;
inline constexpr int kLastValidPing = 998;
inline bool isFailedPing(int ping) {
    return ping > kLastValidPing;
}

// A local date and time with microseconds (QDateTime alone keeps milliseconds). Written as ISO-8601
// without a zone suffix: milliseconds always, microseconds only when they are not zero.
class NodeTimestamp {
public:
    NodeTimestamp() = default;
    // dateTime is taken as local time; extraMicros (0..999) are the microseconds below its millisecond.
    explicit NodeTimestamp(const QDateTime& dateTime, int extraMicros = 0);

    QDateTime dateTime() const { return m_dateTime; }
    int extraMicros() const { return m_extraMicros; }
    bool isValid() const { return m_dateTime.isValid(); }

    QString toIsoText() const;
    // Accepts "YYYY-MM-DD", then "T" or a blank and "HH:MM[:SS[.fraction]]", then an optional "Z" or
    // "+HH:MM"/"-HH:MM"/"+HHMM" (a zone is converted to local time). nullopt when it does not parse.
    static std::optional<NodeTimestamp> fromIsoText(const QString& text);

    friend bool operator==(const NodeTimestamp& a, const NodeTimestamp& b) {
        return a.m_dateTime == b.m_dateTime && a.m_extraMicros == b.m_extraMicros;
    }

private:
    QDateTime m_dateTime;
    int m_extraMicros = 0;
};

// One node of the server list. Nodes have no equality of their own: they are compared by id.
struct ServerNode {
    QString id;
    QString name;
    QString location;
    QString ip;
    int port = 0;
    int ping = 0;
    double downloadSpeed = 0.0;
    bool isSelected = false;
    bool isCustom = false;
    std::optional<QString> protocol;
    std::optional<QString> shareLink;
    std::optional<NodeTimestamp> addedTime;
    std::optional<nlohmann::ordered_json> v2rayConfig; // always a JSON object when set
    std::optional<QString> subscriptionId;
    std::optional<QString> subscriptionName;

    // All 15 keys in field order; unset optional fields are written as null.
    nlohmann::ordered_json toJson() const;
    // Throws TypeError for a missing required key or a wrongly typed value. Unknown keys are ignored;
    // null counts as absent for every key that has a default or is optional.
    static ServerNode fromJson(const nlohmann::ordered_json& json);
};

bool isCloudflareNode(const ServerNode& node);
bool isUserSubscriptionNode(const ServerNode& node);

// The translated texts the display name needs, looked up by key ("freeNode", "pubNode", "subNode").
using TextLookup = std::function<QString(const QString& key)>;
QString nodeDisplayName(const TextLookup& texts, const ServerNode& node);

// Plain-data list jobs, safe to run on a worker thread.
QString encodeJsonList(const std::vector<nlohmann::ordered_json>& list);
QString encodeServerNodeList(const std::vector<ServerNode>& list);
// Both throw (TypeError or nlohmann::json::parse_error) when the text or any element is bad; the
// caller keeps its previous list.
std::vector<nlohmann::ordered_json> decodeJsonMapList(const QString& text);
std::vector<ServerNode> decodeServerNodeList(const QString& text);

// The same jobs on a worker thread, with copied input. A failure is rethrown by QFuture::result().
QFuture<QString> encodeJsonListAsync(std::vector<nlohmann::ordered_json> list);
QFuture<std::vector<nlohmann::ordered_json>> decodeJsonMapListAsync(QString text);
QFuture<std::vector<ServerNode>> decodeServerNodeListAsync(QString text);

} // namespace tarnix
