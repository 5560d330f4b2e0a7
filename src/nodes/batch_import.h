#pragma once
// Import of pasted or downloaded text: share links one a line, their Base64 form, or core
// configurations in JSON. Never throws; every outcome is counted in the result.
#include "core/attempt.h"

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
struct PendingConfigRecord;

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
// firstFree, when given, remembers per protocol where the search may start (every number below it
// is used), so that naming thousands of nodes does not search from 1 each time; it stays right as
// long as numbers are only added to used.
QString uniqueNumberedName(const QString& protocol, QHash<QString, QSet<int>>& used,
                           QHash<QString, int>* firstFree = nullptr);

// What a link's record holds besides its configuration.
struct LinkRecordFields {
    QString id;
    QString name;
    QString protocol;
    QString shareLink;
    QString ip;
    int port = 0;
    int ping = 0;
    QString addedTime;
    QString remark;
};
// The record of a link, its keys in the stored order; configuration is null while it waits as the
// node's outbound.
nlohmann::ordered_json linkRecord(const LinkRecordFields& fields, nlohmann::ordered_json configuration);

// Makes an imported core configuration safe to run: every inbound listens on 127.0.0.1 only (text
// from outside must not open a proxy on the network) and the log section names no files.
nlohmann::ordered_json confineImportedConfig(nlohmann::ordered_json config);

// One record of an import. A link's configuration may wait until it is needed (a subscription keeps
// a few of its links): then the record holds "v2rayConfig" null in its place and the node's outbound
// waits beside it, so that thousands of records do not each hold a copy of the whole template.
struct ImportedRecord {
    nlohmann::ordered_json record;
    nlohmann::ordered_json outbound; // null once placed, and for a record of a core configuration

    // The template with the outbound in place of its proxy, into the record's "v2rayConfig".
    void placeConfiguration(const nlohmann::ordered_json& configTemplate);
};

// What an import did: each link-shaped line of the text counts once, as added, failed, a duplicate
// or left out.
struct ImportResult {
    int added = 0;
    int failed = 0;
    int duplicates = 0;
    int leftOut = 0;
    // The refusal codes of the failed lines, each once, in the order they were met.
    QStringList reasons;
    // The protocols of the links read, each once.
    QStringList protocols;
    // The records added, in order.
    std::vector<nlohmann::ordered_json> servers;

    // Why links were left out (kLeftOutTooLong); empty when none were.
    QString leftOutReason() const { return leftOut > 0 ? QString::fromLatin1(kLeftOutTooLong) : QString(); }
};

// What the import of core configurations did.
struct JsonImportResult {
    bool success = false;
    // Configurations that could not be read while the others were imported.
    int failed = 0;
    // The records made, in order.
    std::vector<nlohmann::ordered_json> servers;
    // Without success: "invalid_config" (no configuration in the text) or "parse_error", and why.
    QString error;
    QString message;
};

// An import's result without its servers, and its records in order.
struct ImportOutcome {
    ImportResult result;
    std::vector<ImportedRecord> records;
};

class BatchImporter {
public:
    using Json = nlohmann::ordered_json;
    using LinkReader = std::function<std::unique_ptr<ShareLinkUrl>(const QString& link)>;

    explicit BatchImporter(CustomServerStore& store);

    // The reader of share links (parseShareLink unless replaced).
    void setLinkReader(LinkReader reader) { m_reader = std::move(reader); }

    QCoro::Task<ImportResult> batchImportServers(QString text, bool subscriptionMode,
                                                 std::optional<QString> defaultRemark = std::nullopt,
                                                 bool saveToStorage = true);
    // The import of subscription content (subscription mode, nothing saved), the links'
    // configurations left to place.
    QCoro::Task<ImportOutcome> importSubscriptionContent(QString text);
    // Without saveToStorage the records are only answered, never written.
    QCoro::Task<JsonImportResult> importJsonConfig(QString content,
                                                   std::optional<QString> defaultRemark = std::nullopt,
                                                   bool saveToStorage = true);

private:
    struct Counts;
    struct StoredView;
    QCoro::Task<ImportOutcome> importRecords(QString text, bool subscriptionMode,
                                             std::optional<QString> defaultRemark, bool saveToStorage,
                                             bool placeConfigurations);
    // One piece of links, its records appended to the counts'. Saving, links the view holds are
    // duplicates, and the records wait for their ids and default names until the merge.
    // configTemplate: loaded by the first piece that builds a record, then reused.
    QCoro::Task<void> importLinks(const QStringList& links, bool saving, StoredView& view,
                                  const std::optional<QString>& defaultRemark, bool placeConfigurations,
                                  std::optional<Json>& configTemplate, Counts& counts);
    // The one entry into the store's queue: the records (configurations placed) appended to the
    // stored list, each with an id and, without a remark, a default name free in that list; a link
    // the list holds by then is a duplicate instead. The counts and records follow.
    QCoro::Task<void> mergeIntoStore(std::vector<PendingConfigRecord> copies, bool hasRemark,
                                     const Json& configTemplate, Counts& counts);
    // One configuration as a record; throws for a configuration that cannot be read. None when it
    // is skipped (a vmess or vless proxy without a valid user id).
    std::optional<Json> jsonRecord(const Json& config, int index, const std::optional<QString>& defaultRemark,
                                   const QSet<QString>& storedIds);

    CustomServerStore& m_store;
    LinkReader m_reader;
    Lifetime m_life;
};

} // namespace tarnix
