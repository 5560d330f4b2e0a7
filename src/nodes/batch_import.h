#pragma once
// Import of pasted or downloaded text: share links one a line, their Base64 form, or core
// configurations in JSON. Never throws; every outcome is counted in the result map.
#include <QHash>
#include <QSet>
#include <QString>
#include <QStringList>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <qcoro/qcorotask.h>

namespace tarnix {

class CustomServerStore;
class ShareLinkUrl;

// Limits count characters (UTF-16 code units) of the text.
inline constexpr int kPastedLinkLimit = 8192;
inline constexpr int kSubscriptionLinkLimit = 49152;
inline constexpr int kSubscriptionBase64Limit = 98304;

// A core configuration is read whole, up to the largest body limit.
inline constexpr int kImportJsonLimit = kSubscriptionBase64Limit;
// Pieces of one import; what lies beyond them is left out and counted.
inline constexpr int kImportMaxPieces = 64;

// The reason code of links left out of an import.
inline constexpr char kLeftOutTooLong[] = "too_long";
// The refusal code of a link-shaped line ("scheme://...") of a kind no reader knows.
inline constexpr char kRefusedUnknownScheme[] = "unknown_scheme";

// A whole text split for import: the link-shaped lines in pieces of at most the link limit each (in
// order, repeats included, unknown kinds too), or one core configuration; lines that fit no piece
// (one over the limit, or any after the last piece is full) are counted as left out.
struct ImportPlan {
    enum class Type { Json, Links };
    Type type = Type::Links;
    QString json;
    std::vector<QStringList> pieces;
    int leftOut = 0;
};

// Pure: safe on a worker thread. A Base64 text is decoded whole.
ImportPlan planImport(const QString& text, int linkLimit, int maxPieces = kImportMaxPieces);

// The smallest free number of the protocol, recorded as used: "vless01", "vless02", ...
QString uniqueNumberedName(const QString& protocol, QHash<QString, QSet<int>>& used);

// Makes an imported core configuration safe to run: every inbound listens on 127.0.0.1 only (text
// from outside must not open a proxy on the network) and the log section names no files.
nlohmann::ordered_json confineImportedConfig(nlohmann::ordered_json config);

class BatchImporter {
public:
    using Json = nlohmann::ordered_json;
    using LinkReader = std::function<std::unique_ptr<ShareLinkUrl>(const QString& link)>;

    explicit BatchImporter(CustomServerStore& store);

    // The reader of share links (parseShareLink unless replaced).
    void setLinkReader(LinkReader reader) { m_reader = std::move(reader); }

    // {"success", "failed", "duplicate", "leftOut", "protocols", "servers"}, with "leftOutReason"
    // when links were left out and "reasons" (the refusal codes of the failed ones, each once).
    QCoro::Task<Json> batchImportServers(QString text, bool subscriptionMode,
                                         std::optional<QString> defaultRemark = std::nullopt,
                                         bool saveToStorage = true);
    // {"success": true, "count", "failed", "servers"} or {"success": false, "error", "message"}.
    // Without saveToStorage the records are only answered, never written.
    QCoro::Task<Json> importJsonConfig(QString content, std::optional<QString> defaultRemark = std::nullopt,
                                       bool saveToStorage = true);

private:
    struct Counts;
    QCoro::Task<bool> importLinks(const QStringList& links, std::vector<Json>& stored, bool saving,
                                  const std::optional<QString>& defaultRemark, Counts& counts);
    // One configuration as a record; throws for a configuration that cannot be read. None when it
    // is skipped (a vmess or vless proxy without a valid user id).
    std::optional<Json> jsonRecord(const Json& config, int index, const std::optional<QString>& defaultRemark,
                                   const QSet<QString>& storedIds);

    CustomServerStore& m_store;
    LinkReader m_reader;
};

} // namespace tarnix
