/*
 * Turns the user's two pasted routing lists into cleaned text and JSON routing rules.
 * compileCustomFilter runs compileFilterList once per list, and both runs append to one rules
 * array, which is then wrapped in a cache record with version and timestamp. A line is trimmed,
 * lower-cased, stripped of one prefix, checked and deduplicated before it is sorted into a domain
 * or an address rule. The worker variant does the same work on a pool thread.
 */
#include "engine/custom_filter.h"

#include <QFuture>
#include <QHostAddress>
#include <QRegularExpression>
#include <QSet>
#include <QtConcurrent/QtConcurrentRun>
#include <array>
#include <qcoro/qcorofuture.h>

namespace tarnix {

namespace {
using Json = nlohmann::ordered_json;

// The routing prefixes a user may paste from a core configuration; one is removed.
constexpr std::array<const char*, 6> routingPrefixes{
    "domain:", "full:", "regexp:", "geosite:", "ext:", "geoip:"};

bool hasRoutingPrefix(QStringView entry) {
    for (const char* p : routingPrefixes)
        if (entry.startsWith(QLatin1String(p)))
            return true;
    return false;
}

// Dotted decimal with four parts of 0 to 255 and no leading zeros, as the core reads addresses.
bool isIpv4(QStringView text) {
    // split() keeps empty parts, so "1..2.3" also has four parts and is refused by the empty check
    // below.
    const auto parts = text.split(u'.');
    if (parts.size() != 4)
        return false;
    for (QStringView part : parts) {
        // The limit of three characters keeps value at 999 or less, so it cannot overflow. "0"
        // passes, "01" does not.
        if (part.isEmpty() || part.size() > 3 || (part.size() > 1 && part.front() == u'0'))
            return false;
        int value = 0;
        // Compared with '0' and '9' directly, because QChar::isDigit() would also accept digits of
        // other scripts.
        for (QChar c : part) {
            if (c < u'0' || c > u'9')
                return false;
            value = value * 10 + (c.unicode() - u'0');
        }
        if (value > 255)
            return false;
    }
    return true;
}

bool isIpv6(QStringView text) {
    if (!text.contains(u':'))
        return false;
    QHostAddress address;
    // An address with a scope such as "fe80::1%eth0" parses, but is refused for its scope id.
    return address.setAddress(text.toString()) && address.protocol() == QAbstractSocket::IPv6Protocol &&
           address.scopeId().isEmpty();
}

QString joinedEntries(const QStringList& kept) {
    return kept.join(u'\n');
}
} // namespace

bool isIpOrCidr(QStringView entry) {
    const qsizetype slash = entry.indexOf(u'/');
    if (slash < 0)
        return isIpv4(entry) || isIpv6(entry);
    const QStringView address = entry.left(slash);
    const QStringView prefix = entry.mid(slash + 1);
    const bool v4 = isIpv4(address);
    if (!v4 && !isIpv6(address))
        return false;
    // Decimal only and within the family's width: the core refuses "/99" or "/0x8" and then every
    // connect fails.
    if (prefix.isEmpty() || prefix.size() > 3)
        return false;
    int bits = 0;
    for (QChar c : prefix) {
        if (c < u'0' || c > u'9')
            return false;
        bits = bits * 10 + (c.unicode() - u'0');
    }
    return bits <= (v4 ? 32 : 128);
}

bool isValidFilterEntry(QStringView entry) {
    if (entry.size() >= 256)
        return false;
    // Only lower case is listed, so callers must lower-case first. An internationalized name
    // passes only in its "xn--" form, and an empty entry fails on the "+".
    static const QRegularExpression allowed(QStringLiteral("^[a-z0-9.\\-_:/]+$"));
    if (!allowed.match(entry.toString()).hasMatch())
        return false;
    if (entry == u"." || entry == u"/" || entry == u":")
        return false;
    // Only one prefix is removed; a second one would reach the core as a rule it cannot load.
    if (hasRoutingPrefix(entry))
        return false;
    if (entry.contains(u'/') && !isIpOrCidr(entry))
        return false;
    return true;
}

QString compileFilterList(const QString& listName, const QString& text, const char* outboundTag, Json& rules,
                          QMap<QString, QStringList>& invalidEntries) {
    if (text.isEmpty())
        return {};
    static const QRegularExpression lineBreak(QStringLiteral("\r\n|\r|\n"));
    QStringList invalid, kept;
    QSet<QString> seen;
    Json domains = Json::array(), ips = Json::array();
    for (const QString& line : text.split(lineBreak)) {
        QString entry = line.trimmed().toLower();
        if (entry.isEmpty())
            continue;
        // Stops after one prefix: "domain:full:a.com" becomes "full:a.com", which
        // isValidFilterEntry then refuses.
        for (const char* p : routingPrefixes) {
            if (entry.startsWith(QLatin1String(p))) {
                entry.remove(0, qsizetype(qstrlen(p)));
                break;
            }
        }
        // A line that held nothing but a prefix, such as "geoip:", is dropped without being
        // reported as invalid.
        if (entry.isEmpty())
            continue;
        // These entries appear neither in the rules, nor in the cleaned text, nor among the
        // invalid ones.
        if (entry.contains(QLatin1String("google")))
            continue;
        if (!isValidFilterEntry(entry)) {
            invalid << entry;
            continue;
        }
        // Compares the cleaned form, so "domain:a.com" and "A.com" count as one and the first
        // keeps its place. Invalid entries have left the loop by now and may be reported twice.
        if (seen.contains(entry))
            continue;
        seen.insert(entry);
        kept << entry;
        if (isIpOrCidr(entry))
            ips.push_back(entry.toStdString());
        else if (!entry.contains(u':') && entry.contains(u'.'))
            domains.push_back("domain:" + entry.toStdString());
        else
            domains.push_back(entry.toStdString());
    }
    if (!invalid.isEmpty())
        invalidEntries[listName] = invalid;
    // Domains and addresses need separate rules, because the core requires all conditions within
    // one rule to match. An empty group adds no rule.
    for (auto* entries : {&domains, &ips}) {
        if (entries->empty())
            continue;
        Json rule = Json::object();
        rule["type"] = "field";
        rule[entries == &domains ? "domain" : "ip"] = std::move(*entries);
        rule["outboundTag"] = outboundTag;
        rules.push_back(std::move(rule));
    }
    return joinedEntries(kept);
}

// The core applies the first rule that matches, so as long as this order is kept an entry found in
// both lists goes to "proxy". Duplicates are removed within a list, not across the two.
CustomFilterCompileResult compileCustomFilter(const CustomFilterInput& input, qint64 nowMs) {
    CustomFilterCompileResult result;
    Json rules = Json::array();
    result.whitelistText = compileFilterList(QStringLiteral("domainWhitelist"), input.domainWhitelist,
                                             "proxy", rules, result.invalidEntries);
    result.blacklistText = compileFilterList(QStringLiteral("domainBlacklist"), input.domainBlacklist,
                                             "direct", rules, result.invalidEntries);
    Json cache = Json::object();
    cache["version"] = kFilterRulesCacheVersion;
    cache["rules"] = std::move(rules);
    cache["timestamp"] = nowMs;
    result.rulesJson = QString::fromStdString(cache.dump());
    return result;
}

// The job reads only its captured strings, so the caller may change or drop its own lists while it
// runs.
QCoro::Task<CustomFilterCompileResult> compileCustomFilterInWorker(CustomFilterInput input, qint64 nowMs) {
    // Named, not inside the co_await: see CONTRIBUTING.md, "Awaiting and stopping".
    auto job = [input = std::move(input), nowMs] { return compileCustomFilter(input, nowMs); };
    QFuture<CustomFilterCompileResult> future = QtConcurrent::run(job);
    co_return co_await future;
}

} // namespace tarnix
