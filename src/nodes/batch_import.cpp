/*
 * Turns pasted text, subscription content or a JSON configuration into node records, and on
 * request appends them to the custom server store. planImport sorts the text on a worker into one
 * JSON document or pieces of link lines, and importRecords sends it to importJsonConfig or, piece
 * by piece, to importLinks. There the links are read, measured in one latency run, checked and
 * built; Counts collects the results, while the stored-list view and the lazily loaded template
 * are passed along by reference. Saving links ends in mergeIntoStore, which checks duplicates, ids
 * and names again inside the store's queue. After a wait the coroutines test whether the importer
 * is still alive before they go on, except once the merge has begun.
 */
#include "nodes/batch_import.h"

#include "core/background_job.h"
#include "core/error_text.h"
#include "core/redaction.h"
#include "core/tagged_log.h"
#include "nodes/custom_server_store.h"
#include "nodes/json_text.h"
#include "nodes/node_config.h"
#include "nodes/node_errors.h"
#include "nodes/node_latency_tester.h"
#include "nodes/server_node.h"
#include "nodes/share_link_url.h"
#include "nodes/share_link_validation.h"
#include "nodes/strict_base64.h"
#include "platform/clock.h"

#include <QtConcurrent>
#include <array>
#include <qcoro/qcorofuture.h>
#include <stdexcept>

namespace tarnix {

namespace {

using Json = nlohmann::ordered_json;

const TaggedLog logger(QStringLiteral("v2rayparser"));

std::string toStd(const QString& s) {
    return s.toStdString();
}
QString num(qint64 v) {
    return QString::number(v);
}

// importLinks hands a line to the reader only when it starts with one of these texts; other
// schemes are refused as unknown. A new link kind therefore needs an entry here as well as a
// reader that understands it.
const std::array<QLatin1String, 8> kLinkPrefixes{
    QLatin1String("vmess://"),     QLatin1String("vless://"), QLatin1String("trojan://"),
    QLatin1String("ss://"),        QLatin1String("socks://"), QLatin1String("wireguard://"),
    QLatin1String("hysteria2://"), QLatin1String("hy2://"),
};

bool isAsciiLetter(QChar c) {
    return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z');
}

bool hasLinkPrefix(const QString& line) {
    for (const auto& p : kLinkPrefixes)
        if (line.startsWith(p))
            return true;
    return false;
}

// "scheme://..." of any kind: such a line was meant as a link, so it is counted even when no reader
// knows its kind.
bool looksLikeLink(const QString& line) {
    const qsizetype end = line.indexOf(QLatin1String("://"));
    if (end < 1 || end + 3 >= line.size() || !isAsciiLetter(line.at(0)))
        return false;
    // The first character was checked to be a letter above, so the loop starts at 1. Digits, "+",
    // "-" and "." are allowed from there on, which lets "hysteria2" through and stops ordinary
    // prose with a space before "://".
    for (qsizetype i = 1; i < end; ++i) {
        const QChar c = line.at(i);
        if (!isAsciiLetter(c) && !(c >= u'0' && c <= u'9') && c != u'+' && c != u'-' && c != u'.')
            return false;
    }
    return true;
}

// Text of a key that must be a text when present; throws for another type.
std::optional<QString> optionalText(const Json& object, const char* key) {
    // A value that is not an object has no keys to find, so it gives an empty answer, the same as
    // a missing or null key. A number or a list under the key makes get throw, which fails the
    // whole configuration being read.
    const auto it = object.find(key);
    if (it == object.end() || it->is_null())
        return std::nullopt;
    return QString::fromStdString(it->get<std::string>());
}

// One readable link on its way through importLinks. Two candidates made from the same text share
// one object. The latency stays empty until the test run has answered for the endpoint, and
// endpoint() must keep the "address:port" form in which the results are matched.
struct Candidate {
    QString link;
    QString scheme;
    std::shared_ptr<ShareLinkUrl> object;
    QString address;
    int port = 0;
    std::optional<int> latency;
    QString endpoint() const { return address + QLatin1Char(':') + num(port); }
};

// What the reading made of one link text: its object, or the reason it was refused.
struct LinkReading {
    std::shared_ptr<ShareLinkUrl> object;
    QString reason;
};

// Reads and quickly checks the texts, each text once: later lines with the same text share its
// outcome. A pure job for a worker: the reader and the texts are its own.
std::vector<LinkReading> readLinks(const QStringList& links, const BatchImporter::LinkReader& reader) {
    // Two caches, one for objects and one for error texts, so a text is found in at most one of
    // them. The answer has one entry per input link in the same order, repeats included, because
    // importLinks pairs the two lists by index.
    QHash<QString, std::shared_ptr<ShareLinkUrl>> read;
    QHash<QString, QString> readErrors;
    std::vector<LinkReading> out;
    out.reserve(std::size_t(links.size()));
    for (const QString& link : links) {
        LinkReading reading;
        try {
            std::shared_ptr<ShareLinkUrl> object;
            // A repeat of a failed text throws again instead of filling the reason here, so it
            // takes the same path through the outer catch and is logged and refused like the first
            // one.
            if (const auto e = readErrors.constFind(link); e != readErrors.constEnd())
                throw std::runtime_error(e->toStdString());
            if (const auto it = read.constFind(link); it != read.constEnd()) {
                object = *it;
            } else {
                try {
                    object = std::shared_ptr<ShareLinkUrl>(reader(link));
                } catch (const std::exception& e) {
                    // The error text is kept before the exception goes on to the outer catch,
                    // which then finds it in the map. Without this entry a repeated bad link would
                    // be parsed again.
                    readErrors.insert(link, errorMessageOf(e));
                    throw;
                }
                read.insert(link, object);
            }
            // A reader may answer a null pointer without throwing; that is tested first, since the
            // quick check needs an object. The failed quick check itself is not cached, so a
            // repeat runs it again on the shared object and gets its own log line.
            if (!object || !quickValidateShareLink(*object)) {
                reading.reason = object ? refusalReasonOf(*object) : QStringLiteral("invalid_link");
                logger.warn(QStringLiteral("配置快速验证失败\n链接: ") + redactLink(link));
            } else {
                reading.object = std::move(object);
            }
        } catch (const std::exception& e) {
            const auto known = readErrors.constFind(link);
            // The stored text is preferred because a repeated failure arrives as a plain
            // runtime_error that merely carries it. An exception thrown outside the reader, for
            // instance by the quick check, is not in the map and is described from itself.
            const QString why = known != readErrors.constEnd() ? *known : errorMessageOf(e);
            reading.reason = refusalReasonOf(why);
            logger.error(QStringLiteral("分享链接导入解析失败\n原因: ") + why +
                         QStringLiteral("\n完整链接: ") + redactLink(link));
        }
        out.push_back(std::move(reading));
    }
    return out;
}

// What the full check and the configuration made of one candidate.
struct BuiltCandidate {
    Candidate candidate;
    QStringList errors; // the full validation's errors; nothing else is set then
    Json outbound;      // the pruned outbound, while the configuration waits
    Json configuration; // the whole configuration, when it is placed at once
    QString buildError; // the configuration could not be made
    QString remark;     // the link's own remark
};

// The full validation and each candidate's configuration. A pure job for a worker: the objects are
// handed over for its run, and the template is its own copy. Without placing, the outbound is only
// pruned; the template is still tried once, so that a template without an "outbounds" list fails
// every candidate as placing would.
std::vector<BuiltCandidate> buildCandidates(std::vector<Candidate> candidates, const Json& configTemplate,
                                            bool place) {
    std::optional<QString> templateError;
    if (!place) {
        try {
            Json trial = copyConfigTemplate(configTemplate);
            placePrunedOutbound(trial, Json::object());
        } catch (const std::exception& e) {
            templateError = errorMessageOf(e);
        }
    }
    std::vector<BuiltCandidate> out(candidates.size());
    for (std::size_t i = 0; i < candidates.size(); ++i) {
        BuiltCandidate& built = out[i];
        // The candidate is moved into its result first and used from there, since candidates[i] is
        // empty after the move. Results keep the order of the candidates, also for those that
        // fail.
        built.candidate = std::move(candidates[i]);
        const Candidate& c = built.candidate;
        built.errors = validateShareLink(*c.object);
        if (!built.errors.isEmpty()) {
            logger.warn(QStringLiteral("完整验证失败\n协议: ") + c.scheme + QStringLiteral(", 地址: ") +
                        c.endpoint() + QStringLiteral("\n错误: ") + built.errors.join(QStringLiteral("; ")) +
                        QStringLiteral("\n链接: ") + linkForLog(c.link) + QStringLiteral("..."));
            // Only the candidate and the errors are set at this point; importLinks looks at the
            // errors first and drops the candidate before it reads the other fields.
            continue;
        }
        try {
            if (templateError)
                throw std::runtime_error(templateError->toStdString());
            // Placing gives every candidate a full copy of the template, while the other way keeps
            // only the small pruned outbound. Exactly one of the two is filled on success, and
            // ImportedRecord::placeConfiguration tells the cases apart by the null outbound.
            if (place) {
                built.configuration = configTemplate;
                placeNodeOutbound(built.configuration, *c.object);
            } else {
                built.outbound = prunedOutbound(*c.object);
            }
        } catch (const std::exception& e) {
            built.buildError = errorMessageOf(e);
            // The copy of the template may already have been made, or half filled, when placing
            // threw; it is dropped so that no partial configuration travels with the error.
            built.configuration = Json();
            logger.error(QStringLiteral("生成配置失败\n协议: ") + c.scheme + QStringLiteral(", 地址: ") +
                         c.endpoint() + QStringLiteral("\n错误: ") + built.buildError +
                         QStringLiteral("\n链接: ") + redactLink(c.link));
        }
        // The remark has to be read here, because the objects are released at the end of this
        // function and the event loop sees only the plain texts.
        built.remark = c.object->remark();
    }
    // The objects end here, not on the event loop: thousands of them take a while to free.
    for (BuiltCandidate& built : out)
        built.candidate.object.reset();
    return out;
}

} // namespace

// Completes a record whose outbound was kept apart. A null outbound means there is nothing
// waiting, as for JSON records and for links placed at once, so the call leaves those alone; it is
// also null after the first call, which makes a second one do nothing.
void ImportedRecord::placeConfiguration(const Json& configTemplate) {
    if (outbound.is_null())
        return;
    Json configuration = configTemplate;
    placePrunedOutbound(configuration, std::move(outbound));
    // Reset explicitly, because a moved-from value need not be null and the null is what marks the
    // record as complete. The assignment below replaces the value linkRecord stored under the key,
    // so the order of the keys stays as it was.
    outbound = Json();
    record["v2rayConfig"] = std::move(configuration);
}

// The result as it grows, with the records (their configurations perhaps not yet placed).
struct BatchImporter::Counts : ImportResult {
    std::vector<ImportedRecord> records;

    void refused(const QString& reason) {
        // Every refusal counts, but a reason is listed once: three links refused for the same
        // reason give failed = 3 and a single entry in reasons.
        ++failed;
        if (!reasons.contains(reason))
            reasons << reason;
    }

    // Copies only the ImportResult part; the records stay behind and are moved out separately by
    // the caller.
    ImportResult toResult() const { return static_cast<const ImportResult&>(*this); }
};

// What the import knows of a stored list: the links (for the duplicates), the ids and the numbers
// of default names.
struct BatchImporter::StoredView {
    QSet<QString> links;
    QSet<QString> ids;
    QHash<QString, QSet<int>> usedNames;
    QHash<QString, int> firstFreeName;

    void add(const Json& r) {
        // Stored lists hold records of different origin, so each key is looked up and its type
        // tested before use. A record from a JSON configuration has a null shareLink and therefore
        // adds no link to the duplicates.
        if (const auto it = r.find("shareLink"); it != r.end() && it->is_string())
            links.insert(QString::fromStdString(it->get<std::string>()));
        if (const auto it = r.find("id"); it != r.end() && it->is_string())
            ids.insert(QString::fromStdString(it->get<std::string>()));
        const auto p = r.find("protocol");
        const auto n = r.find("name");
        if (p == r.end() || n == r.end() || !p->is_string() || !n->is_string())
            return;
        const QString protocol = QString::fromStdString(p->get<std::string>());
        // Only names that protocolNameNumber recognises reserve a number; a name it gives no
        // number for leaves the numbering untouched.
        if (const auto number = protocolNameNumber(protocol, QString::fromStdString(n->get<std::string>())))
            usedNames[protocol].insert(*number);
    }
};

// Works on its arguments alone, so it can run on a worker. Text without "://" is tried as base64
// first, then the result is looked at as JSON, and only then split into links. What does not fit
// the limits is counted in leftOut, while lines that do not look like links are passed over
// uncounted.
ImportPlan planImport(const QString& text, int linkLimit, int maxPieces) {
    QString linkText = text;
    if (!text.contains(QLatin1String("://"))) {
        QString compact;
        // Up to three characters of padding may be added, hence the spare room. Encoded lists
        // often come wrapped over lines and without their padding: 10 characters left after
        // removing the white space get two "=" and become 12.
        compact.reserve(text.size() + 3);
        for (QChar c : text)
            if (c != QLatin1Char(' ') && c != QLatin1Char('\t') && c != QLatin1Char('\r') &&
                c != QLatin1Char('\n'))
                compact.append(c);
        while (compact.size() % 4 != 0)
            compact.append(QLatin1Char('='));
        const QString decoded = decodeBase64Utf8(compact).value_or(QString());
        // The decoded text is taken only if it contains a link; otherwise the original goes on, so
        // that a JSON configuration without any "://" still reaches the test below.
        if (decoded.contains(QLatin1String("://")))
            linkText = decoded;
    }
    ImportPlan plan;
    const QString trimmed = linkText.trimmed();
    // The opening bracket and both quoted keys are required, so a list of links is not mistaken
    // for a configuration. No parsing happens here; a text that passes but is malformed fails
    // later in importJsonConfig.
    if ((trimmed.startsWith(QLatin1Char('{')) || trimmed.startsWith(QLatin1Char('['))) &&
        linkText.contains(QLatin1String("\"inbounds\"")) &&
        linkText.contains(QLatin1String("\"outbounds\""))) {
        plan.type = ImportPlan::Type::Json;
        // A document cannot be cut like a list of links, so one over the limit is left out whole.
        // The plan then has type Json with an empty text, which importRecords answers without
        // calling the JSON import.
        if (linkText.size() <= kImportJsonLimit)
            plan.json = linkText;
        else
            plan.leftOut = 1;
        return plan;
    }
    qsizetype pieceSize = 0;
    bool full = false; // the last piece is full: everything after it lies past the limit
    for (const QStringView line : QStringView(linkText).split(QLatin1Char('\n'))) {
        const QString t = line.trimmed().toString();
        if (t.isEmpty() || !looksLikeLink(t))
            continue;
        // A piece holds whole lines, each with its line feed, as one pasted text of the limit would.
        const qsizetype size = t.size() + 1;
        // A single line longer than the limit is left out on its own and does not set full, so
        // shorter lines after it can still be taken.
        if (full || size > linkLimit) {
            ++plan.leftOut;
            continue;
        }
        // With a limit of 10, three links of 4 characters count 5 each: the first two fill a piece
        // exactly and the third opens a second one. With maxPieces = 1 the third is left out and
        // full is set, so that no shorter line further down is taken past the cut.
        if (plan.pieces.empty() || pieceSize + size > linkLimit) {
            if (int(plan.pieces.size()) >= maxPieces) {
                full = true;
                ++plan.leftOut;
                continue;
            }
            plan.pieces.emplace_back();
            pieceSize = 0;
        }
        plan.pieces.back() << t;
        pieceSize += size;
    }
    return plan;
}

// Picks the lowest free number from the starting point, marks it as used and pads it to two
// digits. With 1, 2 and 4 taken, "vmess" gives "vmess03"; the number 100 is written in full.
QString uniqueNumberedName(const QString& protocol, QHash<QString, QSet<int>>& used,
                           QHash<QString, int>* firstFree) {
    QSet<int>& numbers = used[protocol];
    // The starting point only saves the search from counting up from 1 for each of thousands of
    // links. It holds because numbers are added and not removed: in the example above it becomes 4
    // after "vmess03", and the next call finds 4 taken and answers 05.
    int n = firstFree ? std::max(1, firstFree->value(protocol, 1)) : 1;
    while (numbers.contains(n))
        ++n;
    numbers.insert(n);
    if (firstFree)
        firstFree->insert(protocol, n + 1);
    return protocol + QString::number(n).rightJustified(2, QLatin1Char('0'));
}

// Builds the record of one link with its keys in a fixed order. The configuration may be null when
// the outbound is still waiting; its key is written all the same, so that filling it in later does
// not move it to the end.
Json linkRecord(const LinkRecordFields& fields, Json configuration) {
    // Room for the keys a subscription adds, so the map never regrows (which copies it).
    Json record = objectWithRoom(14);
    record["id"] = toStd(fields.id);
    record["name"] = toStd(fields.name);
    record["protocol"] = toStd(fields.protocol);
    record["shareLink"] = toStd(fields.shareLink);
    record["ip"] = toStd(fields.ip);
    record["port"] = fields.port;
    record["ping"] = fields.ping;
    record["addedTime"] = toStd(fields.addedTime);
    record["v2rayConfig"] = std::move(configuration);
    record["remark"] = toStd(fields.remark);
    return record;
}

// Limits what a configuration from elsewhere can do on this machine: its inbounds listen on
// loopback, even where no "listen" was given, and the log file paths are removed. Other keys, the
// log level among them, stay as they came, and a value that is not an object is returned
// unchanged.
Json confineImportedConfig(Json config) {
    if (!config.is_object())
        return config;
    if (auto in = config.find("inbounds"); in != config.end() && in->is_array()) {
        for (auto& inbound : *in)
            if (inbound.is_object())
                inbound["listen"] = "127.0.0.1";
    }
    if (auto log = config.find("log"); log != config.end() && log->is_object()) {
        log->erase("access");
        log->erase("error");
    }
    return config;
}

BatchImporter::BatchImporter(CustomServerStore& store)
    : m_store(store)
    , m_reader([](const QString& link) { return parseShareLink(link); }) {}

// Asks importRecords for placed configurations, then flattens its records into the plain server
// list, since callers of this form do not see the waiting outbounds.
QCoro::Task<ImportResult> BatchImporter::batchImportServers(QString text, bool subscriptionMode,
                                                            std::optional<QString> defaultRemark,
                                                            bool saveToStorage) {
    auto importing =
        importRecords(std::move(text), subscriptionMode, std::move(defaultRemark), saveToStorage, true);
    ImportOutcome outcome = co_await importing;
    outcome.result.servers.reserve(outcome.records.size());
    for (ImportedRecord& r : outcome.records)
        outcome.result.servers.push_back(std::move(r.record));
    // The move is written out because a member of a local variable is not moved automatically on
    // return; without it the whole server list would be copied.
    co_return std::move(outcome.result);
}

// Stores nothing and places no configuration: a record made from a link comes back with a null
// v2rayConfig and its pruned outbound beside it, and the caller completes it with
// placeConfiguration. Records from a JSON document are already complete.
QCoro::Task<ImportOutcome> BatchImporter::importSubscriptionContent(QString text) {
    auto importing = importRecords(std::move(text), true, std::nullopt, false, false);
    co_return co_await importing;
}

QCoro::Task<ImportOutcome> BatchImporter::importRecords(QString text, bool subscriptionMode,
                                                        std::optional<QString> defaultRemark,
                                                        bool saveToStorage, bool placeConfigurations) {
    // The importer belongs to whoever started the import (a page's model, a subscription update):
    // when that goes, the import stops at its next wait and stores nothing.
    const Attempt alive = m_life.token();
    // Shared by reference with the two lambdas below and with the import steps. It lives in this
    // coroutine's frame, which outlasts those steps because each of them is awaited here.
    Counts counts;
    bool written = false; // the store holds this import's records
    const auto outcome = [&counts] {
        ImportOutcome o;
        o.result = counts.toResult();
        // The records are moved out, so this lambda is for the final answer only; each path that
        // calls it returns directly afterwards.
        o.records = std::move(counts.records);
        return o;
    };
    const auto abandoned = [&counts] {
        logger.info(QStringLiteral("批量导入已中止：发起方已离开，未保存任何节点"));
        counts.added = 0;
        counts.records.clear();
        ImportOutcome o;
        o.result = counts.toResult();
        return o;
    };
    try {
        const bool hasRemark = defaultRemark && !defaultRemark->isEmpty();
        logger.info(QStringLiteral("开始批量导入服务器，模式: ") +
                    (subscriptionMode ? QStringLiteral("订阅下载") : QStringLiteral("手动粘贴")) +
                    QStringLiteral("，默认备注: ") +
                    (hasRemark ? *defaultRemark : QStringLiteral("自动生成")) +
                    QStringLiteral("，保存到存储: ") +
                    (saveToStorage ? QStringLiteral("true") : QStringLiteral("false")));
        const int linkLimit = subscriptionMode ? kSubscriptionLinkLimit : kPastedLinkLimit;
        // Downloaded content is read up to its limit; a paste comes in as many pieces as it needs.
        const int pieces = subscriptionMode ? 1 : kImportMaxPieces;
        // The job gets copies of the text and the limits, so it does not depend on this importer
        // while it runs. The pointer to the importer must not be used after the wait until the
        // alive test has passed.
        auto planning =
            runInBackground([text, linkLimit, pieces] { return planImport(text, linkLimit, pieces); });
        const ImportPlan plan = co_await planning;
        if (!alive)
            co_return abandoned();
        counts.leftOut = plan.leftOut;
        if (plan.leftOut > 0)
            logger.warn(QStringLiteral("导入内容过长，未导入: ") + num(plan.leftOut));

        if (plan.type == ImportPlan::Type::Json) {
            logger.info(QStringLiteral("检测到自定义JSON配置格式"));
            if (plan.json.isEmpty())
                co_return outcome();
            auto importing = importJsonConfig(plan.json, defaultRemark, saveToStorage);
            JsonImportResult r = co_await importing;
            if (!alive)
                co_return abandoned();
            if (r.success) {
                counts.added = int(r.servers.size());
                counts.failed = r.failed;
                // One entry however many configurations failed, as the number is already in
                // failed.
                if (counts.failed > 0)
                    counts.reasons << QStringLiteral("invalid_config");
                for (Json& server : r.servers)
                    counts.records.push_back({std::move(server), Json()});
            } else {
                counts.refused(QStringLiteral("invalid_config"));
            }
            co_return outcome();
        }

        // Each piece is read and measured as one pasted text of the limit, one after another, all
        // outside the store's queue: the store is read once before the first piece and entered once
        // for the merge, so other changes of the store never wait for the measuring.
        std::optional<Json> configTemplate;
        if (saveToStorage) {
            auto reading = m_store.loadCustomServers();
            // This reading serves to skip known links before they are measured. It may be out of
            // date by the time the measuring ends, which is why the merge looks at the list again.
            const std::vector<Json> stored = co_await reading;
            if (!alive)
                co_return abandoned();
            StoredView view;
            for (const Json& r : stored)
                view.add(r);
            for (const QStringList& links : plan.pieces) {
                // A link repeated in the text counts the same wherever it falls: only what was
                // stored before the import makes a duplicate.
                auto importing = importLinks(links, true, view, defaultRemark, false, configTemplate, counts);
                co_await importing;
                if (!alive)
                    co_return abandoned();
            }
            // The template is loaded by importLinks once a piece has candidates, so records imply
            // a template. When every link was refused or already stored, there is nothing to
            // append and the store's queue is not entered.
            if (!counts.records.empty() && configTemplate) {
                // The store's own copy of each record, on a worker: the store writes it as text, its
                // configuration written from the template, never placed into a copy of it.
                auto copying = runInBackground([records = std::move(counts.records)]() mutable {
                    std::vector<PendingConfigRecord> copies;
                    copies.reserve(records.size());
                    // The copies are made in the order of the records and both lists come back
                    // together. mergeIntoStore depends on this, as it matches copies[i] with
                    // counts.records[i] by index alone.
                    for (const ImportedRecord& r : records)
                        copies.push_back({r.record, r.outbound});
                    return std::make_pair(std::move(records), std::move(copies));
                });
                auto copied = co_await copying;
                if (!alive)
                    co_return abandoned();
                counts.records = std::move(copied.first);
                std::vector<PendingConfigRecord> copies = std::move(copied.second);
                // From here the store has the records or not, whole: the import ends as it is.
                auto merging = mergeIntoStore(std::move(copies), hasRemark, *configTemplate, counts);
                co_await merging;
                // The answer's records carry their configurations, placed on a worker.
                auto placing =
                    runInBackground([records = std::move(counts.records), t = *configTemplate]() mutable {
                        for (ImportedRecord& r : records)
                            r.placeConfiguration(t);
                        return std::move(records);
                    });
                counts.records = co_await placing;
            }
            written = true;
        } else {
            for (const QStringList& links : plan.pieces) {
                // Nothing stored: each piece numbers its names afresh.
                StoredView view;
                auto importing = importLinks(links, false, view, defaultRemark, placeConfigurations,
                                             configTemplate, counts);
                co_await importing;
                if (!alive)
                    co_return abandoned();
            }
        }
        logger.info(QStringLiteral("批量导入操作完成 - 成功: ") + num(counts.added) +
                    QStringLiteral("个，失败: ") + num(counts.failed) + QStringLiteral("个，重复: ") +
                    num(counts.duplicates) + QStringLiteral("个"));
    } catch (const std::exception& e) {
        logger.error(QStringLiteral("批量导入发生严重错误"), errorMessageOf(e));
        if (saveToStorage && !written) {
            // The records were made but never stored: they are failures, not successes.
            counts.failed += counts.added;
            counts.added = 0;
            counts.records.clear();
        }
    }
    co_return outcome();
}

// Appends the copies to the store and then brings the answer's records in line with what was kept.
// Expects copies and counts.records to have the same length and order, and counts.added to include
// every one of them.
QCoro::Task<void> BatchImporter::mergeIntoStore(std::vector<PendingConfigRecord> copies, bool hasRemark,
                                                const Json& configTemplate, Counts& counts) {
    const Attempt alive = m_life.token();
    std::vector<bool> kept(copies.size(), false);
    std::vector<std::pair<Json, Json>> given(copies.size()); // the id and name each kept record got
    auto writer = std::make_shared<const NodeConfigWriter>(configTemplate);
    // The lambda refers to kept, given, copies and the other locals of this frame. They stay valid
    // because the frame waits for the append to finish before it goes on.
    auto appending = m_store.appendToList(
        writer, [&](std::vector<Json>& stored) -> QCoro::Task<std::vector<PendingConfigRecord>> {
            std::vector<PendingConfigRecord> appended;
            // Queued behind other changes of the store: an importer gone meanwhile stores nothing.
            if (!alive)
                co_return appended;
            // Checked again against what is stored by now: another change may have stored a link of
            // this import, or taken an id or a default name, while the links were measured.
            StoredView now;
            for (const Json& r : stored)
                now.add(r);
            for (std::size_t i = 0; i < copies.size(); ++i) {
                Json& record = copies[i].record;
                const QString link = QString::fromStdString(record["shareLink"].get<std::string>());
                // The view is not extended with the links appended in this loop, so a link that
                // stands twice in the pasted text is kept twice; only a link stored by the time of
                // the merge is dropped.
                if (now.links.contains(link)) {
                    logger.debug(QStringLiteral("跳过重复分享链接，协议: ") +
                                 QString::fromStdString(record["protocol"].get<std::string>()));
                    continue;
                }
                // The links path leaves the id empty until now. The new id is added to the view at
                // once, so the next record's id is made with it already in the set.
                const QString id = m_store.makeNodeId(QStringLiteral("custom_import"), now.ids);
                record["id"] = toStd(id);
                now.ids.insert(id);
                // A given remark is the name of the whole import and was set when the record was
                // built; without one the name was left empty and is numbered here against the
                // current list.
                if (!hasRemark) {
                    const QString protocol = QString::fromStdString(record["protocol"].get<std::string>());
                    record["name"] = toStd(uniqueNumberedName(protocol, now.usedNames, &now.firstFreeName));
                }
                kept[i] = true;
                // The final id and name must be noted before the next statement moves the copy
                // away, since the answer's own record still has the empty ones.
                given[i] = {record["id"], record["name"]};
                appended.push_back(std::move(copies[i]));
            }
            co_return appended;
        });
    co_await appending;
    // The counts follow what was stored: a link stored meanwhile by another change is a duplicate.
    std::vector<ImportedRecord> records;
    for (std::size_t i = 0; i < kept.size(); ++i) {
        if (!kept[i]) {
            // importLinks counted this record as added when it was built, so it is moved from one
            // count to the other. Of five added links, two stored meanwhile by another change
            // leave added = 3 and raise duplicates by 2.
            --counts.added;
            ++counts.duplicates;
            continue;
        }
        ImportedRecord r = std::move(counts.records[i]);
        r.record["id"] = std::move(given[i].first);
        r.record["name"] = std::move(given[i].second);
        records.push_back(std::move(r));
    }
    counts.records = std::move(records);
}

// Takes one piece through reading, measuring and building, and appends the outcome to counts. The
// reference parameters must live until the task ends, and a return because the importer is gone
// leaves counts half filled; the caller tests for that itself and discards the records.
QCoro::Task<void> BatchImporter::importLinks(const QStringList& links, bool saving, StoredView& view,
                                             const std::optional<QString>& defaultRemark,
                                             bool placeConfigurations, std::optional<Json>& configTemplate,
                                             Counts& counts) {
    const Attempt alive = m_life.token();
    QStringList toRead;
    for (const QString& link : links) {
        // The separator is present in each link, because planImport keeps only lines that look
        // like links.
        const QString scheme = link.left(link.indexOf(QLatin1String("://"))).toLower();
        if (!hasLinkPrefix(link)) {
            counts.refused(QString::fromLatin1(kRefusedUnknownScheme));
            logger.warn(QStringLiteral("未知的链接类型，跳过: ") + scheme);
            continue;
        }
        // Noted before the duplicate test, so protocols also names the schemes of links that turn
        // out to be stored already or cannot be read.
        if (!counts.protocols.contains(scheme))
            counts.protocols << scheme;
        if (saving && view.links.contains(link)) {
            ++counts.duplicates;
            logger.debug(QStringLiteral("跳过重复分享链接，协议: ") + scheme);
            continue;
        }
        toRead << link;
    }

    // Reading thousands of links takes a while: on a worker, so the window keeps painting.
    auto reading = runInBackground([toRead, reader = m_reader] { return readLinks(toRead, reader); });
    std::vector<LinkReading> readings = co_await reading;
    if (!alive)
        co_return;
    std::vector<Candidate> candidates;
    for (qsizetype i = 0; i < toRead.size(); ++i) {
        LinkReading& r = readings[std::size_t(i)];
        // readings[i] belongs to toRead[i]. An entry without an object carries the reason it was
        // refused, and it stops here without being measured.
        if (!r.object) {
            counts.refused(r.reason);
            continue;
        }
        const QString& link = toRead[i];
        const QString scheme = link.left(link.indexOf(QLatin1String("://"))).toLower();
        // The address and port are taken out before the object is moved into the candidate;
        // afterwards r.object is empty.
        const QString address = r.object->address();
        const int port = int(r.object->port());
        candidates.push_back({link, scheme, std::move(r.object), address, port, std::nullopt});
    }
    readings.clear();
    if (candidates.empty()) {
        logger.info(QStringLiteral("未发现有效的分享链接需要导入"));
        co_return;
    }

    // One run over the distinct endpoints; every candidate on an endpoint shares its result.
    QStringList endpoints;
    QHash<QString, std::vector<std::size_t>> onEndpoint;
    for (std::size_t i = 0; i < candidates.size(); ++i) {
        const QString e = candidates[i].endpoint();
        auto& indices = onEndpoint[e];
        // An empty index list marks an endpoint seen for the first time. Links to a:443, b:443 and
        // a:443 give two endpoints, with a:443 pointing at candidates 0 and 2, so one measurement
        // serves both.
        if (indices.empty())
            endpoints << e;
        indices.push_back(i);
    }
    try {
        NodeLatencyTester* tester = m_store.latencyTester();
        // Having no tester is treated like a failed test: the exception ends in the catch below,
        // the candidates get the failed ping, and the import continues.
        if (!tester)
            throw std::runtime_error("no latency test");
        NodeLatencyRequest request;
        request.timeoutMs = CustomServerStore::kProbeTimeoutMs;
        request.targets = endpoints;
        auto testing = tester->testLatency(request);
        const std::vector<NodeLatency> results = co_await testing;
        if (!alive)
            co_return;
        for (const NodeLatency& r : results) {
            const QString endpoint = r.ip + QLatin1Char(':') + num(r.port);
            // Results are matched by text, not by position, so the tester has to return the host
            // exactly as it was given. A result that fits no endpoint is only logged.
            const auto it = onEndpoint.constFind(endpoint);
            if (it == onEndpoint.constEnd()) {
                logger.warn(QStringLiteral("测试结果无法匹配节点：") + endpoint);
                continue;
            }
            for (const std::size_t i : *it)
                candidates[i].latency = r.latency;
            if (r.latency <= kLastValidPing)
                logger.debug(QStringLiteral("节点延迟测试成功：") + endpoint + QStringLiteral(" (") +
                             num(r.latency) + QStringLiteral("ms)"));
        }
        // The tester may answer fewer targets than it was given. A candidate without a result is
        // marked as failed but still imported; a bad latency does not refuse a link.
        for (Candidate& c : candidates) {
            if (!c.latency) {
                c.latency = kFailedPing;
                logger.debug(QStringLiteral("节点延迟测试失败：") + c.endpoint() +
                             QStringLiteral("，协议: ") + c.scheme);
            }
        }
    } catch (const std::exception& e) {
        logger.error(QStringLiteral("批量延迟测试失败"), errorText(e));
        for (Candidate& c : candidates)
            c.latency = kFailedPing;
    }

    // Needed in addition to the test inside the try block, because a test run that throws skips
    // that one and m_store must not be touched once the importer is gone.
    if (!alive)
        co_return;
    // Loaded at most once per import: the variable belongs to importRecords, so later pieces and
    // the merge reuse the value the first piece with candidates has loaded.
    if (!configTemplate) {
        auto loading = loadConfigTemplate();
        configTemplate = co_await loading;
        if (!alive)
            co_return;
    }

    // The full check and the configurations, on a worker; the objects are its own until it ends.
    auto building =
        runInBackground([handed = std::move(candidates), t = *configTemplate, placeConfigurations]() mutable {
            return buildCandidates(std::move(handed), t, placeConfigurations);
        });
    std::vector<BuiltCandidate> built = co_await building;
    if (!alive)
        co_return;

    // Taken once after the building, so the records of one piece share the same time.
    const QString addedTime = NodeTimestamp(m_store.clock().now()).toIsoText();
    for (BuiltCandidate& b : built) {
        const Candidate& c = b.candidate;
        if (!b.errors.isEmpty()) {
            // Only the first validation error decides the reason shown to the user; the full list
            // was logged by buildCandidates.
            counts.refused(refusalReasonOf(b.errors.first()));
            continue;
        }
        // Saving, the id and a default name are given in the merge, against what is stored by then.
        const QString name = defaultRemark && !defaultRemark->isEmpty() ? *defaultRemark
                             : saving                                   ? QString()
                                      : uniqueNumberedName(c.scheme, view.usedNames, &view.firstFreeName);
        // A default name has been drawn by now, so when nothing is saved a candidate refused here
        // still uses up its number: if the second of three vmess links fails, the others are
        // called vmess01 and vmess03.
        if (!b.buildError.isEmpty()) {
            counts.refused(QStringLiteral("invalid_config"));
            continue;
        }
        LinkRecordFields fields;
        // While saving, both the id and the default name stay empty here, as any value chosen now
        // could be taken before the merge runs.
        fields.id = saving ? QString() : m_store.makeNodeId(QStringLiteral("custom_import"), view.ids);
        fields.name = name;
        fields.protocol = c.scheme;
        fields.shareLink = c.link;
        fields.ip = c.address;
        fields.port = c.port;
        fields.ping = c.latency.value_or(kFailedPing);
        fields.addedTime = addedTime;
        fields.remark = b.remark;
        // With placing, the configuration is complete and the outbound null; without it the
        // configuration is null and the outbound waits beside the record.
        counts.records.push_back({linkRecord(fields, std::move(b.configuration)), std::move(b.outbound)});
        ++counts.added;
    }
}

// Makes a record of one whole configuration, taking protocol, address and port from the first
// outbound tagged "proxy". Answers nothing for a vmess or vless outbound without a valid UUID, and
// throws when a key it reads has the wrong type; importJsonConfig skips the first and counts the
// second as failed.
std::optional<Json> BatchImporter::jsonRecord(const Json& config, int index,
                                              const std::optional<QString>& defaultRemark,
                                              const QSet<QString>& storedIds) {
    QString name;
    if (const auto remarks = optionalText(config, "remarks"); remarks && !remarks->isEmpty())
        name = *remarks;
    else if (defaultRemark && !defaultRemark->isEmpty())
        name = *defaultRemark;
    else
        name = QStringLiteral("Custom Config ") + num(index + 1);

    std::optional<QString> protocol, address, userId;
    std::optional<int> port;
    if (const auto outbounds = config.find("outbounds"); outbounds != config.end() && outbounds->is_array()) {
        for (const Json& ob : *outbounds) {
            // A missing tag is compared as null, which differs from "proxy", so untagged outbounds
            // are passed over. The tag must be exactly this text.
            if (!ob.is_object() || ob.value("tag", Json()) != "proxy")
                continue;
            // Read before the settings, so the protocol is known even when the settings are
            // missing and the loop ends at once.
            protocol = optionalText(ob, "protocol");
            const auto settings = ob.find("settings");
            if (settings == ob.end() || !settings->is_object())
                break;
            // The key that is present decides the form, in the order vnext, servers, peers. An
            // empty vnext list therefore leaves address and port unset instead of trying the next
            // key. A user id is read from the vnext form only.
            if (const auto vnext = settings->find("vnext"); vnext != settings->end()) {
                if (vnext->is_array() && !vnext->empty()) {
                    const Json& first = vnext->front();
                    address = optionalText(first, "address");
                    if (const auto p = first.find("port"); p != first.end() && !p->is_null())
                        port = p->get<int>();
                    if (const auto users = first.find("users");
                        users != first.end() && users->is_array() && !users->empty())
                        userId = optionalText(users->front(), "id");
                }
            } else if (const auto servers = settings->find("servers"); servers != settings->end()) {
                if (servers->is_array() && !servers->empty()) {
                    const Json& first = servers->front();
                    address = optionalText(first, "address");
                    if (const auto p = first.find("port"); p != first.end() && !p->is_null())
                        port = p->get<int>();
                }
            } else if (const auto peers = settings->find("peers"); peers != settings->end()) {
                if (peers->is_array() && !peers->empty()) {
                    if (const auto endpoint = optionalText(peers->front(), "endpoint")) {
                        // "host:port", the host of an IPv6 endpoint in brackets: the port follows
                        // the last ":".
                        const qsizetype colon = endpoint->lastIndexOf(QLatin1Char(':'));
                        if (colon < 0)
                            throw std::runtime_error("WireGuard endpoint without a port: " +
                                                     endpoint->toStdString());
                        // For "[::1]:51820" the last colon is at 5: the left part "[::1]" loses
                        // its brackets and the rest gives the port 51820. Searching from the front
                        // would cut inside the address.
                        address = stripBrackets(endpoint->left(colon));
                        bool ok = false;
                        const int p = endpoint->mid(colon + 1).toInt(&ok);
                        // Text after the colon that is not a number leaves the port unset, and the
                        // record then gets port 0; only a missing colon is an error.
                        if (ok)
                            port = p;
                    }
                }
            }
            break;
        }
    }
    // An absent protocol equals neither text, so a configuration without a proxy outbound skips
    // this test and is imported as "custom".
    if ((protocol == QLatin1String("vmess") || protocol == QLatin1String("vless")) &&
        (!userId || userId->isEmpty() || !isValidUuid(QStringView(*userId)))) {
        logger.warn(QStringLiteral("导入JSON时发现无效UUID，跳过节点: ") + name);
        return std::nullopt;
    }
    Json record = Json::object();
    // storedIds is fixed before the loop over the configurations and does not learn the ids made
    // in it; the index in the prefix is what differs from one configuration to the next.
    record["id"] = toStd(m_store.makeNodeId(QStringLiteral("custom_json_") + num(index), storedIds));
    record["name"] = toStd(name);
    record["protocol"] = toStd(protocol.value_or(QStringLiteral("custom")));
    // There is no link to compare, and the null keeps the record out of the duplicate test for
    // pasted links.
    record["shareLink"] = nullptr;
    record["ip"] = toStd(address.value_or(QStringLiteral("unknown")));
    record["port"] = port.value_or(0);
    // JSON configurations are not measured during the import, so they start with the failed value
    // until something tests them.
    record["ping"] = kFailedPing;
    record["addedTime"] = toStd(NodeTimestamp(m_store.clock().now()).toIsoText());
    record["v2rayConfig"] = confineImportedConfig(config);
    record["isJsonConfig"] = true;
    return record;
}

// Reads one document holding a configuration or a list of them. A text that cannot be parsed and a
// list without any object answer success = false with an error code; trouble in a single
// configuration only raises failed.
QCoro::Task<JsonImportResult>
BatchImporter::importJsonConfig(QString content, std::optional<QString> defaultRemark, bool saveToStorage) {
    logger.info(QStringLiteral("开始导入自定义JSON配置文件"));
    try {
        const Json doc = Json::parse(content.toStdString());
        std::vector<Json> configs;
        if (doc.is_object()) {
            configs.push_back(doc);
        } else if (doc.is_array()) {
            // List entries that are not objects are dropped without being counted, so the index
            // used for names and ids runs over the objects only.
            for (const Json& item : doc)
                if (item.is_object())
                    configs.push_back(item);
        }
        if (configs.empty()) {
            logger.error(QStringLiteral("JSON中未找到有效的V2Ray配置"));
            JsonImportResult r;
            r.error = QStringLiteral("invalid_config");
            r.message = QStringLiteral("No valid configuration found");
            co_return r;
        }
        std::vector<Json> added;
        int failed = 0;
        const Attempt alive = m_life.token();
        // Both ways of importing run this same body, on the store's list or on a temporary one. It
        // works through references to this frame, which waits for it to end, and it answers false
        // with the list untouched when the importer is gone.
        auto importAll = [&](std::vector<Json>& stored) -> QCoro::Task<bool> {
            // Queued behind other changes of the store: an importer gone meanwhile stores nothing.
            if (!alive)
                co_return false;
            const QSet<QString> storedIds = CustomServerStore::idsOf(stored);
            const int total = int(configs.size());
            for (int j = 0; j < total; ++j) {
                try {
                    std::optional<Json> record =
                        jsonRecord(configs[std::size_t(j)], j, defaultRemark, storedIds);
                    if (!record)
                        continue;
                    const QString name = QString::fromStdString((*record)["name"].get<std::string>());
                    // Copied into the answer first and then moved into the list; the name was read
                    // before that, because the record is empty after the move.
                    added.push_back(*record);
                    stored.push_back(std::move(*record));
                    logger.info(QStringLiteral("JSON配置导入进度: ") + num(j + 1) + QLatin1Char('/') +
                                num(total) + QStringLiteral("，备注: ") + name);
                } catch (const std::exception& e) {
                    // One unreadable configuration does not cost the others.
                    ++failed;
                    logger.error(QStringLiteral("导入JSON配置失败，第") + num(j + 1) + QStringLiteral("个"),
                                 errorMessageOf(e));
                }
            }
            co_return true;
        };
        if (saveToStorage) {
            auto modifying = m_store.modifyList(importAll);
            co_await modifying;
        } else {
            // The list takes the records and is thrown away. With no stored ids in it, storedIds
            // is empty for this run.
            std::vector<Json> none;
            auto importing = importAll(none);
            co_await importing;
        }
        logger.info(QStringLiteral("自定义JSON配置导入成功，数量: ") + num(qint64(added.size())) +
                    QStringLiteral("个"));
        JsonImportResult r;
        // Success means that the document was readable and had at least one object; servers can
        // still be empty if every configuration was skipped or failed, and the caller takes its
        // counts from servers and failed.
        r.success = true;
        r.failed = failed;
        r.servers = std::move(added);
        co_return r;
    } catch (const std::exception& e) {
        const QString text = errorMessageOf(e);
        logger.error(QStringLiteral("导入自定义JSON配置失败"), text);
        JsonImportResult r;
        r.error = QStringLiteral("parse_error");
        r.message = text;
        co_return r;
    }
}

} // namespace tarnix
