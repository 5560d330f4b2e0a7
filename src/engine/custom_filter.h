#pragma once
#include <QMap>
#include <QString>
#include <QStringList>
#include <QStringView>
#include <nlohmann/json.hpp>
#include <qcoro/qcorotask.h>

namespace tarnix {

// The user's two routing lists as typed or pasted: entries one a line.
struct CustomFilterInput {
    QString domainWhitelist; // always through the proxy
    QString domainBlacklist; // always direct
};

struct CustomFilterCompileResult {
    QString whitelistText; // the kept entries, one a line
    QString blacklistText;
    QString rulesJson; // the rules cache: {"version": 1, "rules": [...], "timestamp": ms}
    // "domainWhitelist" / "domainBlacklist" -> the invalid entries of that list, in order; a list
    // without invalid entries has no key.
    QMap<QString, QStringList> invalidEntries;
};

// Preference keys of the lists and of the compiled cache the builder reads.
inline constexpr const char* kFilterWhitelistKey = "filter_domain_whitelist";
inline constexpr const char* kFilterBlacklistKey = "filter_domain_blacklist";
inline constexpr const char* kFilterRulesCacheKey = "filter_routing_rules_cache";
inline constexpr int kFilterRulesCacheVersion = 1;

// Both lists to routing rules, in this order: whitelist domains, whitelist addresses (to "proxy"),
// blacklist domains, blacklist addresses (to "direct"). Pure: nowMs becomes the cache's timestamp.
CustomFilterCompileResult compileCustomFilter(const CustomFilterInput& input, qint64 nowMs);
// The same on a worker thread, on a copy of the input.
QCoro::Task<CustomFilterCompileResult> compileCustomFilterInWorker(CustomFilterInput input, qint64 nowMs);

// One list: appends its rules to rules and its invalid entries to invalidEntries[listName]; answers
// the cleaned text.
QString compileFilterList(const QString& listName, const QString& text, const char* outboundTag,
                          nlohmann::ordered_json& rules, QMap<QString, QStringList>& invalidEntries);

// An entry (already trimmed, lower-cased and stripped of one routing prefix) that the core takes as a
// domain, keyword, address or address range.
bool isValidFilterEntry(QStringView entry);
// An IPv4 or IPv6 address, or one with a decimal prefix length the address family allows.
bool isIpOrCidr(QStringView entry);

} // namespace tarnix
