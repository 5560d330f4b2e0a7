#pragma once
// A node's complete core configuration: the template with the node's outbound in it.
#include <QString>
#include <nlohmann/json.hpp>
#include <qcoro/qcorotask.h>
#include <string>
#include <vector>

namespace tarnix {

class ShareLinkUrl;

// The host of a WireGuard endpoint: an IPv6 address gets its brackets.
QString formatEndpoint(const QString& host);

// A working copy of the configuration template (the shared template reader, read once per
// process). Throws std::runtime_error when the template cannot be read or decoded, TypeError when
// its "outbounds" is not a list.
QCoro::Task<nlohmann::ordered_json> loadConfigTemplate();

// Puts the link's pruned outbound into configuration: in place of the first outbound tagged "proxy",
// else at the front of "outbounds". Throws TypeError when "outbounds" is absent, null or not a list.
void placeNodeOutbound(nlohmann::ordered_json& configuration, const ShareLinkUrl& link);

// The link's outbound with nulls and empty maps and lists removed, as a configuration carries it.
nlohmann::ordered_json prunedOutbound(const ShareLinkUrl& link);
// Puts an outbound made by prunedOutbound into configuration, as placeNodeOutbound does.
void placePrunedOutbound(nlohmann::ordered_json& configuration, nlohmann::ordered_json pruned);

// The node's complete core configuration; fails like loadConfigTemplate and placeNodeOutbound. The
// link is read before the first suspension only.
QCoro::Task<nlohmann::ordered_json> buildNodeConfig(const ShareLinkUrl& link);

// Node configurations as text, from a template written out once: each node's text is the template's
// text before its outbound, the node's pruned outbound, and the template's text after it. The bytes
// are those of dump() of the configuration that placeNodeOutbound makes of the same template; only
// the copy, the writing out and the freeing of the template for every node are saved.
class NodeConfigWriter {
public:
    // configTemplate: a template as loadConfigTemplate gives it. Throws TypeError as
    // placeNodeOutbound does for a template without an "outbounds" list.
    explicit NodeConfigWriter(const nlohmann::ordered_json& configTemplate);

    // Throws what dump() throws (nlohmann::json::type_error for text that is not UTF-8).
    std::string write(const ShareLinkUrl& link) const;

    // Appends to out the configuration of an outbound made by prunedOutbound, written as dump()
    // with the given handler of text that is not UTF-8 writes the placed configuration.
    void writeConfiguration(std::string& out, const nlohmann::ordered_json& pruned,
                            nlohmann::ordered_json::error_handler_t handler) const;
    // Appends to out the map record as dump() with the given handler writes it, with the
    // configuration of pruned as the value of its key "v2rayConfig" (whatever the record holds
    // there; null saves a copy of the record). A record without that key is written as it stands.
    void writeRecord(std::string& out, const nlohmann::ordered_json& record,
                     const nlohmann::ordered_json& pruned,
                     nlohmann::ordered_json::error_handler_t handler) const;

    // The length of the template's part of every configuration.
    std::size_t templateSize() const { return m_before.size() + m_after.size(); }

private:
    std::string m_before;
    std::string m_after;
};

// A record whose "v2rayConfig" is the template with the node's pruned outbound in place, kept as
// that outbound until it is written: thousands of records then never hold a copy of the whole
// template each, and their text is the same as that of the record with the configuration placed.
struct PendingConfigRecord {
    nlohmann::ordered_json record; // "v2rayConfig" null
    nlohmann::ordered_json outbound;
};

// The text of a list of records as encodeJsonList writes it: the records of list, then those of
// appended with their configurations written by writer (which may be null only when appended is
// empty); std::logic_error without a needed writer.
std::string encodeRecordList(const std::vector<nlohmann::ordered_json>& list,
                             const std::vector<PendingConfigRecord>& appended,
                             const NodeConfigWriter* writer);

} // namespace tarnix
