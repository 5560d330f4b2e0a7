/*
 * Keeps the list of subscriptions and fetches their nodes into the node pool. An update stamps the
 * record, downloads the body, turns it into node records, stores those in the pool and then writes
 * the node count back. Record changes go through modifyRecords, which queues read, change and
 * write under one preferences key; replaceSubscriptions holds the record and pool turns together.
 * The longer coroutines take a token from m_life at the start and test it after a wait before
 * touching members, since the manager can be destroyed meanwhile. Adding, replacing and updating
 * report failures as result values with an error code.
 */
#include "sources/subscription_manager.h"

#include "core/background_job.h"
#include "core/error_text.h"
#include "core/http_service.h"
#include "core/json_fields.h"
#include "core/preferences_store.h"
#include "core/subscription_ids.h"
#include "core/tagged_log.h"
#include "nodes/batch_import.h"
#include "nodes/custom_server_store.h"
#include "nodes/node_config.h"
#include "nodes/server_node.h"
#include "platform/clock.h"
#include "sources/service_files.h"
#include "sources/subscription_content.h"

#include <QRegularExpression>
#include <QSet>
#include <QTimer>
#include <QUrl>
#include <QtConcurrent>
#include <algorithm>
#include <qcoro/qcorofuture.h>
#include <stdexcept>

namespace tarnix {

namespace {

using Json = nlohmann::ordered_json;

const TaggedLog kLog(QStringLiteral("SubscriptionManager"));

QString key(const char* k) {
    return QString::fromLatin1(k);
}

std::string toStd(const QString& s) {
    return s.toStdString();
}

// error holds a fixed code that other methods can compare, message the readable sentence. Keep the
// two apart: changing a code changes the control flow, changing a message does not.
SubscriptionUpdate updateFailure(const char* code, const QString& message) {
    SubscriptionUpdate r;
    r.error = QString::fromLatin1(code);
    r.message = message;
    return r;
}

SubscriptionChange changeFailure(const char* code, const QString& message,
                                 std::optional<SubscriptionUpdate> update = std::nullopt) {
    SubscriptionChange r;
    r.error = QString::fromLatin1(code);
    r.message = message;
    r.update = std::move(update);
    return r;
}

// processContent puts this code into error, and markPage and updateSubscription compare against it
// to tell a body without links from other failures.
constexpr const char* kNoLinksError = "no_links";
constexpr const char* kNoRoomError = "no_room";

// Why a download failed, for the words the user reads (the reason; the status when an answer came).
SubscriptionUpdate downloadFailure(const SubscriptionManager::Download& download) {
    SubscriptionUpdate r =
        updateFailure("download_failed", QStringLiteral("Failed to download subscription"));
    r.reason = download.reason;
    r.status = download.status;
    return r;
}

// A body without a readable link that is a web page: not a subscription at all.
void markPage(SubscriptionUpdate& result, const SubscriptionManager::Download& download) {
    // Other errors, such as an invalid name filter, keep their own reason even when the body
    // looked like a page.
    if (download.isPage && result.error == QLatin1String(kNoLinksError))
        result.reason = QStringLiteral("not_subscription");
}
constexpr const char* kNoLinksMessage = "No share links in the subscription";

// A processing that failed: nothing counted, what went wrong in the error.
SubscriptionUpdate processFailure(const QString& what) {
    SubscriptionUpdate r;
    r.error = what;
    return r;
}

// The import's records as the pool keeps them: the name filter, ids, subscription keys and
// locations, then the unanswered nodes dropped and the others named in order. A pure job for a
// worker.
struct PreparedNodes {
    // The two differ once the pool limit is passed: with a limit of 100 and 120 answering nodes,
    // kept holds 100 records and keptCount is 120.
    std::vector<ImportedRecord> kept; // the first of them, as many as the pool can hold
    std::size_t keptCount = 0;        // all that answered
    int totalCount = 0;               // after the name filter
    int filteredOut = 0;              // by the name filter
};

// Works on its arguments alone, so it can run off the event loop. The order of the passes matters:
// the filter sees the imported names, ids and locations are set for what it leaves, and the short
// names come last so that their numbers run without gaps over the nodes that answered.
PreparedNodes prepareNodes(std::vector<ImportedRecord> servers,
                           const std::optional<QRegularExpression>& pattern, const Subscription& subscription,
                           const QString& updateTime, const QString& locationSuffix) {
    PreparedNodes out;
    if (pattern) {
        const auto before = servers.size();
        std::erase_if(servers, [&](const ImportedRecord& s) {
            // The filter says what to keep, and a match anywhere in the name is enough: "HK" keeps
            // "HK 01" and drops "JP 02". A record without a name is tested as the fallback text of
            // jsonTextOr.
            return !pattern->match(jsonTextOr(s.record, "name")).hasMatch();
        });
        out.filteredOut = int(before - servers.size());
        kLog.info(QStringLiteral("应用过滤规则，过滤掉 ") + QString::number(out.filteredOut) +
                  QStringLiteral(" 个节点"));
    }

    const bool builtIn = subscription.id == QLatin1String(kBuiltInSubscriptionId);
    const QString prefix = QString::fromLatin1(kSubscriptionIdPrefix) + subscription.id + QLatin1Char('_');
    for (std::size_t j = 0; j < servers.size(); ++j) {
        Json& node = servers[j].record;
        const QString link = jsonTextOr(node, "shareLink");
        // An id made from the link stays the same across updates as long as the link does. A
        // record without a link falls back to its position after filtering, so its id can change
        // when the body or the filter changes.
        node["id"] = toStd(prefix + (link.isEmpty() ? QString::number(j) : tarnix::nodeIdHash(link)));
        node["subscriptionId"] = toStd(subscription.id);
        node["isBuiltIn"] = builtIn;
        node["updateTime"] = toStd(updateTime);
        QString location;
        // A "#" decides the source, not the text found behind it: a link with an empty fragment
        // gets an empty location and does not fall back to the remark.
        if (!link.isEmpty() && link.contains(QLatin1Char('#')))
            location = linkFragmentLocation(link);
        else
            location = jsonTextOr(node, "remark");
        node["location"] = toStd(normalizeSubscriptionLocation(location, locationSuffix));
    }
    out.totalCount = int(servers.size());

    int k = 0;
    for (ImportedRecord& entry : servers) {
        // A record without a ping takes kFailedPing as its default and is dropped like a failed
        // one.
        Json& node = entry.record;
        // Above 998 is a failed probe, whatever the exact value.
        if (jsonIntOr(node, "ping", kFailedPing) >= kFailedPing) {
            const QString link = jsonTextOr(node, "shareLink");
            kLog.warn(QStringLiteral("过滤掉无效节点 (延迟:999ms)\n完整链接: ") +
                      (link.isEmpty() ? QStringLiteral("unknown") : linkEndpointForLog(link)));
            continue;
        }
        // Counting goes on after kept is full, because k becomes keptCount. Dropped nodes do not
        // get here and so use up no number.
        ++k;
        node["name"] = toStd(subscriptionNodeName(builtIn, subscription.remarks, k));
        if (out.kept.size() < std::size_t(SubscriptionManager::kPoolLimit))
            out.kept.push_back(std::move(entry));
    }
    out.keptCount = std::size_t(k);
    return out;
}

// Keeps a fire-and-forget task's failure in the log.
QCoro::Task<void> detached(QCoro::Task<void> task, QString failureLine) {
    // The task is a by-value parameter, so this coroutine's frame owns it until it ends, although
    // the caller lets go of the returned task at once. Without the catch nobody would see the
    // exception.
    try {
        co_await std::move(task);
    } catch (const std::exception& e) {
        kLog.error(failureLine, errorText(e));
    }
}

} // namespace

SubscriptionManager& SubscriptionManager::instance() {
    static SubscriptionManager manager(PreferencesStore::instance(), HttpService::instance(),
                                       CustomServerStore::instance(), platform::defaultClock());
    return manager;
}

// The pool works on the same preferences store as the records, which is what lets
// replaceSubscriptions write both values in a single call.
SubscriptionManager::SubscriptionManager(PreferencesStore& preferences, HttpService& http,
                                         CustomServerStore& importStore, const platform::Clock& clock,
                                         Settings settings, Timings timings, QObject* parent)
    : QObject(parent)
    , m_prefs(preferences)
    , m_http(http)
    , m_importStore(importStore)
    , m_clock(clock)
    , m_settings(std::move(settings))
    , m_timings(timings)
    , m_pool(preferences, clock) {}

SubscriptionManager::~SubscriptionManager() = default;

QString SubscriptionManager::builtInSubscriptionUrl() const {
    return serviceFileUrl(QString::fromLatin1(kSubnodesPath), m_settings.baseUrl);
}

// ---- records -------------------------------------------------------------------------------

std::vector<Subscription> SubscriptionManager::readRecords() {
    // Besides returning the list, this sets m_unreadableRecords: the raw stored text when all or
    // part of it could not be read, otherwise nothing. The write paths hand that text to
    // backUpUnreadableValue, so a write has to follow a read in the same turn.
    std::vector<Subscription> list;
    const std::optional<QString> text = m_prefs.getString(key(kSubscriptionsKey));
    // Missing or blank text is an empty list, not damage, so no backup is asked for.
    if (!text || text->trimmed().isEmpty()) {
        m_unreadableRecords.reset();
        return list;
    }
    Json parsed;
    try {
        parsed = Json::parse(text->toStdString());
        if (!parsed.is_array())
            throw std::invalid_argument(std::string("expected a JSON list, got ") + parsed.type_name());
    } catch (const std::exception& e) {
        // The caller gets an empty list, and the next write would replace the stored text with it.
        // Keeping the raw text here is what allows a backup before that happens.
        m_unreadableRecords = *text;
        kLog.error(QStringLiteral("加载订阅配置失败"), errorText(e));
        return list;
    }
    // One bad record costs only itself: the others are still loaded, and the flag makes sure the
    // full text is remembered before a write leaves the bad one out.
    bool skipped = false;
    int index = 0;
    for (const Json& item : parsed) {
        try {
            list.push_back(Subscription::fromJson(item));
        } catch (const std::exception& e) {
            skipped = true;
            kLog.warn(QStringLiteral("跳过无法读取的订阅记录 #") + QString::number(index) +
                      QStringLiteral(": ") + errorText(e));
        }
        // Skipped records are counted too, so the number in the log is the position in the stored
        // list, from 0.
        ++index;
    }
    if (skipped)
        m_unreadableRecords = *text;
    else
        m_unreadableRecords.reset();
    return list;
}

void SubscriptionManager::writeRecords(const std::vector<Subscription>& list) {
    Json array = Json::array();
    for (const Subscription& s : list)
        array.push_back(s.toJson());
    const QString storeKey = key(kSubscriptionsKey);
    // This has to come before setString, which overwrites the text that could not be read.
    backUpUnreadableValue(m_prefs, m_clock, storeKey, m_unreadableRecords);
    if (!m_prefs.setString(storeKey, QString::fromStdString(array.dump())))
        throw std::runtime_error("could not write the subscription list");
}

// The one path for changing the record list alone. change edits the list in place and returns
// whether to write it; false leaves the stored text untouched. It runs without a wait between read
// and write, so no other queued change can slip in and be lost.
QCoro::Task<void> SubscriptionManager::modifyRecords(std::function<bool(std::vector<Subscription>&)> change) {
    const Attempt alive = m_life.token();
    // The step refers to change and to this frame's locals, so it must stay a named local that
    // lives until the queued run has been awaited.
    auto step = [this, alive, &change]() -> QCoro::Task<void> {
        // The turn may come long after it was asked for, so the manager's life is tested before
        // readRecords uses a member.
        if (!alive)
            throw std::runtime_error("the subscription manager is gone");
        std::vector<Subscription> list = readRecords();
        if (change(list))
            writeRecords(list);
        co_return;
    };
    auto queued = m_prefs.serialized(key(kSubscriptionsKey), step);
    co_await queued;
}

QCoro::Task<std::vector<Subscription>> SubscriptionManager::loadSubscriptions() {
    co_return readRecords();
}

QCoro::Task<void> SubscriptionManager::saveSubscriptions(std::vector<Subscription> subscriptions) {
    // The list passed in is overwritten whole. The read before it still matters: it notices
    // unreadable text, which is then backed up before the write.
    auto modifying = modifyRecords([&subscriptions](std::vector<Subscription>& list) {
        list = std::move(subscriptions);
        return true;
    });
    co_await modifying;
}

// Needs a host and an https scheme; http passes only with allowInsecure, and other schemes such as
// ftp are refused even then. The scheme is compared in lower case.
bool SubscriptionManager::isAllowedSubscriptionUrl(const QString& url, bool allowInsecure) {
    const QUrl parsed(url.trimmed(), QUrl::StrictMode);
    if (!parsed.isValid() || parsed.host().isEmpty())
        return false;
    const QString scheme = parsed.scheme().toLower();
    if (scheme == QLatin1String("https"))
        return true;
    return scheme == QLatin1String("http") && allowInsecure;
}

// Stores the record first and runs its first update afterwards. A failed download therefore leaves
// the subscription in the list, where a later update can try again.
QCoro::Task<SubscriptionChange> SubscriptionManager::addSubscription(QString url, QString remarks,
                                                                     bool allowInsecure,
                                                                     HttpCancelToken cancel) {
    const Attempt alive = m_life.token();
    try {
        if (!isAllowedSubscriptionUrl(url, allowInsecure))
            co_return changeFailure("invalid_url", QStringLiteral("Invalid or insecure subscription URL"));
        // Stays empty when the change finds the URL already in the list; that is how the lambda
        // reports a duplicate to the code after the wait.
        std::optional<Subscription> added;
        auto adding = modifyRecords([&](std::vector<Subscription>& list) {
            for (const Subscription& s : list)
                if (s.url == url)
                    return false;
            Subscription s;
            s.id = QString::fromLatin1(kSubscriptionIdPrefix) + QString::number(m_clock.nowMs());
            s.remarks = remarks;
            s.url = url;
            s.allowInsecure = allowInsecure;
            list.push_back(s);
            added = s;
            return true;
        });
        co_await adding;
        if (!added)
            co_return changeFailure("duplicate", QStringLiteral("Subscription already exists"));
        kLog.info(QStringLiteral("添加订阅: ") + urlHostForLog(url));
        if (!alive)
            throw std::runtime_error("the subscription manager is gone");
        // The new record has no lastUpdated yet, so the guard in updateSubscription does not hold
        // this first run off.
        auto updating = updateSubscription(added->id, cancel);
        SubscriptionUpdate update = co_await updating;
        SubscriptionChange r;
        // Success means that the record was added. Whether nodes arrived is told by update, which
        // may hold a failure.
        r.success = true;
        r.subscription = std::move(added);
        r.update = std::move(update);
        co_return r;
    } catch (const std::exception& e) {
        kLog.error(QStringLiteral("添加订阅失败"), errorText(e));
        co_return changeFailure("exception", errorText(e));
    }
}

// Downloads and processes the new subscription in memory, then swaps it in for the records that
// replaces selects. The URL is tested for duplicates twice: early, to spare a useless download,
// and again inside the swap, because the list can change during the waits.
QCoro::Task<SubscriptionChange>
SubscriptionManager::replaceSubscriptions(std::function<bool(const Subscription&)> replaces, QString url,
                                          QString remarks, bool allowInsecure, HttpCancelToken cancel) {
    const Attempt alive = m_life.token();
    const auto gone = [&alive] {
        if (!alive)
            throw std::runtime_error("the subscription manager is gone");
    };
    // Another record that already has this URL: the list keeps one record per URL.
    const auto taken = [&](const std::vector<Subscription>& list) {
        // A record that is about to be replaced may have the same URL, so a subscription can be
        // replaced by a fresh one from its own address.
        return std::any_of(list.begin(), list.end(),
                           [&](const Subscription& s) { return s.url == url && !replaces(s); });
    };
    try {
        if (!isAllowedSubscriptionUrl(url, allowInsecure))
            co_return changeFailure("invalid_url", QStringLiteral("Invalid or insecure subscription URL"));
        if (taken(readRecords()))
            co_return changeFailure("duplicate", QStringLiteral("Subscription already exists"));
        const QDateTime now = m_clock.now();
        Subscription record;
        record.id = QString::fromLatin1(kSubscriptionIdPrefix) + QString::number(m_clock.nowMs());
        record.remarks = remarks;
        record.url = url;
        record.allowInsecure = allowInsecure;
        record.lastUpdated = now;
        kLog.info(QStringLiteral("替换订阅，下载新订阅: ") + urlHostForLog(url));

        // Until the new one has delivered nodes, nothing is written: an exit or a kill meanwhile
        // leaves the old subscriptions as they were.
        auto downloading = downloadSubscription(url, cancel);
        const Download download = co_await downloading;
        gone();
        if (!download.content) {
            SubscriptionUpdate failed = downloadFailure(download);
            const QString message = failed.message;
            co_return changeFailure("download_failed", message, std::move(failed));
        }
        // With store false the nodes come back in the result alone; the swap below writes them
        // together with the record.
        auto processing = processContent(*download.content, record, false);
        SubscriptionUpdate result = co_await processing;
        gone();
        markPage(result, download);
        // A copy, because the swap consumes nodes while result.nodes still goes out with the
        // answer.
        std::vector<Json> nodes = result.nodes;
        if (!result.success || nodes.empty()) {
            kLog.warn(QStringLiteral("新订阅未提供节点，保留原订阅"));
            co_return changeFailure("no_nodes", QStringLiteral("The new subscription delivered no nodes"),
                                    std::move(result));
        }

        bool duplicate = false;
        bool noRoom = false;
        int stored = 0;
        // Taken before the swap moves nodes away, after which its size would say nothing.
        const std::size_t offered = nodes.size();
        // Both keys in one turn of each queue and one write of the file: old or new, never neither.
        auto swap = [&]() -> QCoro::Task<void> {
            gone();
            std::vector<Subscription> list = readRecords();
            if (taken(list)) {
                duplicate = true;
                co_return;
            }
            auto reading = m_pool.read();
            std::vector<Json> pool = co_await reading;
            gone();
            // An oversized stored pool is cut to its first kPoolLimit entries before room for the
            // new nodes is worked out.
            if (pool.size() > std::size_t(kPoolLimit))
                pool.resize(kPoolLimit);
            // The ids are collected before the records are erased, because the pool step below
            // still has to recognise the nodes of the removed subscriptions.
            QSet<QString> replaced;
            for (const Subscription& s : list)
                if (replaces(s))
                    replaced.insert(s.id);
            std::erase_if(list, [&](const Subscription& s) { return replaced.contains(s.id); });
            stored = SubscriptionPool::replaceNodes(
                pool, [&](const QString& owner) { return owner == record.id || replaced.contains(owner); },
                std::move(nodes), offered);
            if (stored == 0) {
                // Other subscriptions fill the pool: a swap would leave a subscription without
                // nodes in place of one that has them.
                noRoom = true;
                co_return;
            }
            // The count must be set before the records are turned into JSON, so that the stored
            // record agrees with the pool written beside it.
            record.nodeCount = stored;
            list.push_back(record);
            Json array = Json::array();
            for (const Subscription& s : list)
                array.push_back(s.toJson());
            // The same backup as in writeRecords, which cannot be used here because it would write
            // the records without the pool.
            backUpUnreadableValue(m_prefs, m_clock, key(kSubscriptionsKey), m_unreadableRecords);
            const QString poolText = m_pool.textForWrite(pool);
            if (!m_prefs.setStrings({{key(kSubscriptionsKey), QString::fromStdString(array.dump())},
                                     {SubscriptionPool::storeKey(), poolText}}))
                throw std::runtime_error("could not write the subscription list and its nodes");
        };
        // The record turn is the outer one and the pool turn the inner one. Code that needs both
        // has to take them in this order, or two runs could wait for each other. The inner task
        // refers to swap, which lives in this frame until the wait below ends.
        auto queued = m_prefs.serialized(key(kSubscriptionsKey), [&]() -> QCoro::Task<void> {
            return m_prefs.serialized(SubscriptionPool::storeKey(), swap);
        });
        co_await queued;
        if (duplicate)
            co_return changeFailure("duplicate", QStringLiteral("Subscription already exists"));
        if (noRoom) {
            kLog.warn(QStringLiteral("节点池已满，新订阅的节点无处存放，保留原订阅"));
            // Processing filled these in before the swap found no room; they are cleared so that
            // the answer lists no nodes that were not stored.
            result.nodes.clear();
            result.nodeCount = 0;
            result.error = QString::fromLatin1(kNoRoomError);
            co_return changeFailure(kNoRoomError,
                                    QStringLiteral("No room in the node pool for the new nodes"),
                                    std::move(result));
        }
        // The answer says what the pool holds.
        if (result.nodes.size() > std::size_t(stored))
            result.nodes.resize(std::size_t(stored));
        result.nodeCount = stored;
        kLog.info(QStringLiteral("订阅已替换，获得 ") + QString::number(stored) + QStringLiteral(" 个节点"));
        SubscriptionChange r;
        r.success = true;
        r.subscription = record;
        r.update = std::move(result);
        co_return r;
    } catch (const std::exception& e) {
        // An exception thrown before setStrings, such as a failed pool read, leaves both the old
        // records and their nodes in the store.
        kLog.error(QStringLiteral("替换订阅失败"), errorText(e));
        co_return changeFailure("exception", errorText(e));
    }
}

// Removes the record first and its nodes second. An update of the same subscription that is still
// downloading then finds its record missing in its last step and clears the nodes it has just
// stored. A built-in subscription is refused before anything changes.
QCoro::Task<bool> SubscriptionManager::deleteSubscription(QString id) {
    const Attempt alive = m_life.token();
    try {
        bool refused = false;
        auto deleting = modifyRecords([&](std::vector<Subscription>& list) {
            for (const Subscription& s : list) {
                if (s.id == id) {
                    if (s.isBuiltIn) {
                        refused = true;
                        return false;
                    }
                    break;
                }
            }
            std::erase_if(list, [&](const Subscription& s) { return s.id == id; });
            // An unknown id is no error: the list is written as it was, the node removal still
            // runs and the answer is true, so repeating a delete also clears leftover nodes.
            return true;
        });
        co_await deleting;
        if (refused) {
            kLog.warn(QStringLiteral("拒绝删除内置订阅"));
            co_return false;
        }
        if (!alive)
            co_return false;
        auto removing = removeSubscriptionNodes(id);
        co_await removing;
        co_return true;
    } catch (const std::exception& e) {
        kLog.error(QStringLiteral("删除订阅失败"), errorText(e));
        co_return false;
    }
}

// ---- download and processing ---------------------------------------------------------------

QString SubscriptionManager::addTimeBucketQuery(const QString& url) const {
    return tarnix::addTimeBucketQuery(url, m_clock.now(), TimeBucket::HalfHour);
}

QString SubscriptionManager::descrambleLine(const QString& line) const {
    return tarnix::descrambleLine(line, m_settings.contentKey);
}

QString SubscriptionManager::nodeIdHash(const QString& shareLink) {
    return tarnix::nodeIdHash(shareLink);
}

// Reports failure without throwing: content stays empty and reason says why, as "cancelled",
// "empty", "network", "not_found" or "refused". A caller has to test content before using it.
QCoro::Task<SubscriptionManager::Download> SubscriptionManager::downloadSubscription(QString url,
                                                                                     HttpCancelToken cancel) {
    const Attempt alive = m_life.token();
    Download out;
    try {
        const QString target = addTimeBucketQuery(url);
        auto getting =
            m_http.getText(target, m_timings.downloadTimeout, m_timings.downloadAttempts,
                           m_timings.downloadRetryDelayMs, std::nullopt, {}, cancel, m_timings.maxTextBytes);
        const HttpService::TextAnswer answer = co_await getting;
        // No reason is set here, because the callers test their own token right after the wait and
        // give up before reading the answer.
        if (!alive)
            co_return out;
        // Tested before the body and status, so that a cancelled request is not reported as a
        // network failure.
        if (cancel.isCancelled()) {
            kLog.info(QStringLiteral("订阅下载已取消: ") + urlHostForLog(url));
            out.reason = QStringLiteral("cancelled");
            co_return out;
        }
        out.status = answer.status;
        if (!answer.body || answer.body->isEmpty()) {
            kLog.error(QStringLiteral("订阅下载失败，返回内容为空"), urlHostForLog(url));
            // A body that came but is empty gives "empty", and neither body nor status gives
            // "network". With a status and no body, 404 and 410 give "not_found" and others, such
            // as 503, give "refused".
            if (answer.body)
                out.reason = QStringLiteral("empty");
            else if (!answer.status)
                out.reason = QStringLiteral("network");
            else if (*answer.status == 404 || *answer.status == 410)
                out.reason = QStringLiteral("not_found");
            else
                out.reason = QStringLiteral("refused");
            co_return out;
        }
        // A look at the first 512 characters in lower case, so "<!DOCTYPE HTML" is recognised too.
        // The flag does not stop the processing; it only words the failure when no link turns up.
        const QString head = answer.body->left(512).trimmed().toLower();
        out.isPage = head.startsWith(QLatin1String("<!doctype html")) ||
                     head.startsWith(QLatin1String("<html")) || head.contains(QLatin1String("<head")) ||
                     head.contains(QLatin1String("<body"));
        // Descrambling a large body takes a while: off the event loop, on a copy.
        auto parsing = QtConcurrent::run(
            [text = *answer.body, k = m_settings.contentKey] { return parseSubscriptionLines(text, k); });
        const QStringList links = co_await parsing;
        if (!alive)
            co_return out;
        // When no line was recognised, the raw body goes on unchanged, so the importer still gets
        // to read it in its own way.
        out.content = links.isEmpty() ? *answer.body : links.join(QLatin1Char('\n'));
        co_return out;
    } catch (const std::exception& e) {
        kLog.error(QStringLiteral("下载订阅内容异常"), errorText(e));
        out.reason = QStringLiteral("network");
        co_return out;
    }
}

QCoro::Task<SubscriptionUpdate> SubscriptionManager::processContent(QString content,
                                                                    Subscription subscription) {
    return processContent(std::move(content), std::move(subscription), true);
}

// Turns a body into finished node records: import, filter and naming on a worker, configuration,
// then the pool. With store false the pool is left alone. What goes wrong ends as a result whose
// error holds the text, so callers look at error and success instead of catching.
QCoro::Task<SubscriptionUpdate> SubscriptionManager::processContent(QString content,
                                                                    Subscription subscription, bool store) {
    const Attempt alive = m_life.token();
    try {
        BatchImporter importer(m_importStore);
        auto importing = importer.importSubscriptionContent(content);
        ImportOutcome imported = co_await importing;
        if (!alive)
            throw std::runtime_error("the subscription manager is gone");
        // The records are taken over, not copied; their configurations wait until the pool keeps them.
        std::vector<ImportedRecord> servers = std::move(imported.records);
        // prepareNodes assigns fields by key, which throws on JSON lists or plain text; one such
        // record would fail the whole body.
        std::erase_if(servers, [](const ImportedRecord& s) { return !s.record.is_object(); });
        const int failed = imported.result.failed;
        // Links past the content limit were not read; the dialog tells the user how many.
        const int leftOut = imported.result.leftOut;
        if (leftOut > 0)
            kLog.warn(QStringLiteral("订阅内容超过大小限制，未读取 ") + QString::number(leftOut) +
                      QStringLiteral(" 个链接: ") + subscription.id);
        if (servers.empty()) {
            // A captive portal's page or any other body without a readable link says nothing
            // about the subscription: its stored nodes stay.
            kLog.warn(QStringLiteral("订阅内容中没有可用的链接，保留原有节点: ") + subscription.id);
            SubscriptionUpdate r = processFailure(QString::fromLatin1(kNoLinksError));
            r.failed = failed;
            r.leftOut = leftOut;
            co_return r;
        }

        std::optional<QRegularExpression> pattern;
        // An empty filter means no filter, the same as an absent one.
        if (subscription.filter && !subscription.filter->isEmpty()) {
            pattern.emplace(*subscription.filter);
            // An invalid expression matches nothing, so without this test it would filter out
            // every node. Throwing here comes before the pool is touched, and the stored nodes
            // stay.
            if (!pattern->isValid())
                throw std::invalid_argument("the name filter is not a valid expression: " +
                                            toStd(pattern->errorString()));
        }
        // Naming thousands of records takes a while: on a worker, which owns them meanwhile.
        auto preparing = runInBackground([servers = std::move(servers), pattern, subscription,
                                          updateTime = isoTime(m_clock.now()),
                                          suffix = m_settings.locationSuffix]() mutable {
            // The time and the suffix were read when the lambda was built, so the worker uses no
            // member of the manager, which may be gone by then.
            return prepareNodes(std::move(servers), pattern, subscription, updateTime, suffix);
        });
        PreparedNodes prepared = co_await preparing;
        if (!alive)
            throw std::runtime_error("the subscription manager is gone");
        std::vector<ImportedRecord> keptRecords = std::move(prepared.kept);
        const int filteredOut = prepared.filteredOut;
        const int totalCount = prepared.totalCount;
        // Of 10 records with 2 filtered out, totalCount is 8; if 1 of those failed its probe,
        // keptCount is 7 and this is 1. The answer's filtered then says 3. It uses keptCount, not
        // the size of kept, so nodes beyond the pool limit do not count as failed.
        const int droppedForPing = totalCount - int(prepared.keptCount);

        // The pool never holds more than its limit of one subscription's nodes: only those get
        // their configuration; the others are only counted.
        const std::size_t placed = keptRecords.size();
        // With nothing kept the template is not loaded, but the store call further down still runs
        // with the empty list.
        if (placed > 0) {
            auto loading = loadConfigTemplate();
            const Json configTemplate = co_await loading;
            if (!alive)
                throw std::runtime_error("the subscription manager is gone");
            for (std::size_t i = 0; i < placed; ++i)
                keptRecords[i].placeConfiguration(configTemplate);
        }
        std::vector<Json> kept;
        kept.reserve(keptRecords.size());
        for (ImportedRecord& entry : keptRecords)
            kept.push_back(std::move(entry.record));
        keptRecords.clear();
        // The pool takes kept over by move, so the answer needs its own copy beforehand.
        std::vector<Json> answered = kept;

        if (store) {
            auto saving = m_pool.store(std::move(kept), subscription.id, prepared.keptCount);
            const int stored = co_await saving;
            if (!alive)
                throw std::runtime_error("the subscription manager is gone");
            // The pool may have had room for fewer than were kept; the answer says what it holds.
            if (stored < int(answered.size()))
                answered.erase(answered.begin() + std::max(stored, 0), answered.end());
        }
        kLog.info((subscription.isBuiltIn ? QStringLiteral("系统内置订阅") : QStringLiteral("用户订阅")) +
                  QStringLiteral("过滤后剩余 ") + QString::number(answered.size()) + QLatin1Char('/') +
                  QString::number(totalCount) + QStringLiteral(" 个有效节点"));
        SubscriptionUpdate r;
        r.success = true;
        // Read before the next line moves answered away.
        r.nodeCount = int(answered.size());
        r.nodes = std::move(answered);
        r.totalCount = totalCount;
        r.filtered = filteredOut + droppedForPing;
        r.failed = failed;
        r.leftOut = leftOut;
        co_return r;
    } catch (const std::exception& e) {
        kLog.error(QStringLiteral("处理订阅内容失败"), errorText(e));
        co_return processFailure(errorText(e));
    }
}

// Runs in three phases: a queued check that stamps the record, the download and processing outside
// the record queue, and a queued write of the result. A slow server therefore does not block other
// changes to the list.
QCoro::Task<SubscriptionUpdate> SubscriptionManager::updateSubscription(QString id, HttpCancelToken cancel) {
    const Attempt alive = m_life.token();
    try {
        const QDateTime now = m_clock.now();
        // Set only when the check lets the update go ahead. If it is still empty after the wait,
        // answer holds the reason or the skipped result.
        std::optional<Subscription> record;
        SubscriptionUpdate answer;
        auto starting = modifyRecords([&](std::vector<Subscription>& list) {
            const auto it =
                std::find_if(list.begin(), list.end(), [&](const Subscription& s) { return s.id == id; });
            if (it == list.end())
                subscriptionNotFound();
            if (!it->enabled) {
                kLog.info(QStringLiteral("订阅已禁用，跳过更新"));
                answer = updateFailure("disabled", QStringLiteral("Subscription is disabled"));
                return false;
            }
            if (!isAllowedSubscriptionUrl(it->url, it->allowInsecure)) {
                kLog.warn(QStringLiteral("订阅地址不被允许，跳过更新: ") + urlHostForLog(it->url));
                answer = updateFailure("invalid_url", QStringLiteral("Invalid or insecure subscription URL"));
                return false;
            }
            if (it->lastUpdated) {
                // A time in the future (a clock set back) does not hold updates off.
                const qint64 elapsed = it->lastUpdated->msecsTo(now);
                // With a guard of 120000 ms, a call 60000 ms after the last one is skipped and
                // answers success with the stored count. A difference of -5000 ms goes ahead.
                if (elapsed >= 0 && elapsed < m_timings.updateGuardMs) {
                    kLog.debug(QStringLiteral("订阅刚刚更新过，跳过: ") + id);
                    answer = SubscriptionUpdate{};
                    answer.success = true;
                    answer.nodeCount = it->nodeCount;
                    answer.skipped = true;
                    return false;
                }
            }
            // Stamped before the download, so that a second call during it is held off by the
            // guard. The stamp stays when the download fails, so a retry inside the guard is
            // skipped as well.
            it->lastUpdated = now;
            record = *it;
            return true;
        });
        co_await starting;
        if (!record)
            co_return answer;
        if (!alive)
            throw std::runtime_error("the subscription manager is gone");

        auto downloading = downloadSubscription(record->url, cancel);
        const Download download = co_await downloading;
        if (!alive)
            throw std::runtime_error("the subscription manager is gone");
        if (!download.content)
            co_return downloadFailure(download);

        auto processing = processContent(*download.content, *record);
        SubscriptionUpdate result = co_await processing;
        if (!alive)
            throw std::runtime_error("the subscription manager is gone");
        const int count = result.nodeCount;
        const bool noLinks = result.error == QLatin1String(kNoLinksError);

        bool gone = false;
        // The list is read anew and the record looked up by id, because it may have been edited or
        // deleted during the download. Only the time and the count are set, so other edits made
        // meanwhile survive.
        auto finishing = modifyRecords([&](std::vector<Subscription>& list) {
            const auto it =
                std::find_if(list.begin(), list.end(), [&](const Subscription& s) { return s.id == id; });
            if (it == list.end()) {
                gone = true;
                return false;
            }
            it->lastUpdated = now;
            // Nothing readable came: the stored nodes stay, and so does their count.
            if (!noLinks)
                it->nodeCount = count;
            return true;
        });
        co_await finishing;
        if (gone && alive) {
            // Deleted while it downloaded: its fresh nodes must not outlive it.
            auto removing = removeSubscriptionNodes(id);
            co_await removing;
        }
        // processContent delivers the bare code; here it gets its message and, for a web page, the
        // reason.
        if (noLinks) {
            SubscriptionUpdate failed = updateFailure(kNoLinksError, QString::fromLatin1(kNoLinksMessage));
            failed.leftOut = result.leftOut;
            if (download.isPage)
                failed.reason = QStringLiteral("not_subscription");
            co_return failed;
        }
        kLog.info(QStringLiteral("订阅更新成功，获得 ") + QString::number(count) + QStringLiteral(" 个节点"));
        co_return result;
    } catch (const std::exception& e) {
        kLog.error(QStringLiteral("更新订阅失败"), errorText(e));
        co_return updateFailure("exception", errorText(e));
    }
}

// Updates the enabled subscriptions one after another. A failed one goes into results and does not
// stop the rest. The totals count successes, which includes skipped ones with their stored node
// count.
QCoro::Task<SubscriptionUpdateSummary> SubscriptionManager::updateAllSubscriptions() {
    const Attempt alive = m_life.token();
    SubscriptionUpdateSummary answer;
    // One run after another: a second caller waits for the first to finish.
    auto run = [&]() -> QCoro::Task<void> {
        // A snapshot of the list. A subscription disabled or deleted during the run is still
        // reached, but updateSubscription checks the current record again and answers with a
        // failure.
        std::vector<Subscription> enabled = readRecords();
        std::erase_if(enabled, [](const Subscription& s) { return !isSubscriptionEnabled(s); });
        for (const Subscription& s : enabled) {
            if (!alive)
                break;
            auto updating = updateSubscription(s.id);
            SubscriptionUpdate r = co_await updating;
            if (r.success) {
                ++answer.totalUpdated;
                answer.totalNodes += r.nodeCount;
            }
            answer.results.push_back(std::move(r));
        }
    };
    try {
        // The run has a queue key of its own. updateSubscription takes turns under the record key,
        // so holding that one for the whole run would make it wait for itself.
        auto queued = m_prefs.serialized(key(kSubscriptionsKey) + QStringLiteral("#update_all"), run);
        co_await queued;
    } catch (const std::exception& e) {
        kLog.error(QStringLiteral("批量更新订阅失败"), errorText(e));
        // A run that broke off reports nothing of what it did.
        answer = SubscriptionUpdateSummary{};
    }
    co_return answer;
}

// ---- built-in subscription and automatic updates --------------------------------------------

void SubscriptionManager::storeNow(const char* k) {
    // A failed write is only logged: the older time stays in the store, and the next check is
    // judged by that.
    if (!m_prefs.setString(key(k), isoTime(m_clock.now())))
        kLog.warn(QStringLiteral("无法保存时间: ") + key(k));
}

// Makes sure the built-in record exists with the current address, decides whether its nodes are
// due and updates them if so. Without a base address it does nothing. Exceptions end in the log,
// so the caller learns of success only through onDone.
QCoro::Task<void> SubscriptionManager::initBuiltInSubscription(std::function<void()> onDone) {
    const Attempt alive = m_life.token();
    try {
        if (m_settings.baseUrl.isEmpty()) {
            kLog.info(QStringLiteral("未配置服务地址，跳过内置订阅"));
            co_return;
        }
        const QString url = builtInSubscriptionUrl();
        auto ensuring = modifyRecords([&](std::vector<Subscription>& list) {
            const QString builtInId = QString::fromLatin1(kBuiltInSubscriptionId);
            const auto it = std::find_if(list.begin(), list.end(),
                                         [&](const Subscription& s) { return s.id == builtInId; });
            if (it != list.end()) {
                // A record with the right address is left alone. Otherwise the repair starts from
                // a copy, so enabled, the filter, the count and the last update survive the change
                // of address.
                if (it->url == url)
                    return false;
                Subscription repaired = *it;
                repaired.remarks = QString::fromUtf8(kBuiltInRemarks);
                repaired.url = url;
                repaired.allowInsecure = false;
                repaired.isBuiltIn = true;
                *it = repaired;
                kLog.info(QStringLiteral("内置订阅地址已更新"));
                return true;
            }
            Subscription s;
            s.id = builtInId;
            s.remarks = QString::fromUtf8(kBuiltInRemarks);
            s.url = url;
            s.isBuiltIn = true;
            list.push_back(s);
            return true;
        });
        co_await ensuring;
        if (!alive)
            co_return;

        // Stays true when no time is stored or the stored text cannot be read, so doubt leads to
        // an update.
        bool due = true;
        if (const auto last = m_prefs.getString(key(kLastBuiltInUpdateKey))) {
            if (const auto t = parseIsoTime(*last)) {
                const qint64 elapsed = t->msecsTo(m_clock.now());
                // A time in the future (the clock was set back) counts as due.
                due = elapsed < 0 || elapsed > m_timings.builtInRefreshAgeMs;
            }
        }
        // A recent time alone is not enough: if the pool holds no nodes of this subscription, the
        // update runs all the same.
        if (!due) {
            auto looking = getSubscriptionNodes(QString::fromLatin1(kBuiltInSubscriptionId));
            const std::vector<Json> nodes = co_await looking;
            if (!alive)
                co_return;
            due = nodes.empty();
        }
        if (!due) {
            kLog.info(QStringLiteral("未到自动更新时间，跳过更新"));
            co_return;
        }
        auto updating = updateSubscription(QString::fromLatin1(kBuiltInSubscriptionId));
        const SubscriptionUpdate result = co_await updating;
        if (!alive)
            co_return;
        if (!result.success) {
            kLog.error(QStringLiteral("内置订阅更新失败: ") + result.message + result.error);
            co_return;
        }
        // An update held off by the 2-minute rule refreshed nothing: storing a time would hide a
        // failure of the update that did run for the next 30 minutes.
        if (!result.skipped)
            storeNow(kLastBuiltInUpdateKey);
        // Also called after a skipped update, but not after a failed one. Its own try keeps an
        // exception of the callback from being logged as a failed initialisation.
        if (onDone) {
            try {
                onDone();
            } catch (const std::exception& e) {
                kLog.error(QStringLiteral("更新完成回调执行失败"), errorText(e));
            }
        }
    } catch (const std::exception& e) {
        kLog.error(QStringLiteral("初始化内置订阅失败"), errorText(e));
    }
}

// No value means that automatic updates are off; that covers a missing, unreadable, zero or
// negative setting. A positive one is raised to the minimum: with a minimum of 60000, a stored
// 1000 gives 60000.
std::optional<int> SubscriptionManager::storedUpdateInterval() const {
    const QString k = key(kUpdateIntervalKey);
    if (!m_prefs.contains(k))
        return std::nullopt;
    const std::optional<int> value = m_prefs.getInt(k);
    if (!value) {
        kLog.warn(QStringLiteral("自动更新间隔无法读取，视为关闭"));
        return std::nullopt;
    }
    if (*value <= 0) {
        if (*value < 0)
            kLog.warn(QStringLiteral("自动更新间隔为负数，视为关闭"));
        return std::nullopt;
    }
    return std::max(*value, m_timings.minAutoUpdateIntervalMs);
}

// Starts the periodic timer and catches up at once if the last user update is older than the
// interval. The built-in subscription is left out, since initBuiltInSubscription decides about it
// by its own stored time.
QCoro::Task<void> SubscriptionManager::resumeUserAutoUpdate() {
    const Attempt alive = m_life.token();
    try {
        const std::optional<int> interval = storedUpdateInterval();
        if (!interval) {
            kLog.info(QStringLiteral("用户订阅未设置自动更新"));
            co_return;
        }
        // Started before the time checks, because each return below should leave the timer
        // running.
        startAutoUpdateTimer(*interval);
        const std::optional<QString> last = m_prefs.getString(key(kLastUserUpdateKey));
        // Without a usable last time the interval counts from now: the time is stored and no
        // update runs at this start.
        if (!last) {
            storeNow(kLastUserUpdateKey);
            co_return;
        }
        const std::optional<QDateTime> t = parseIsoTime(*last);
        if (!t) {
            kLog.warn(QStringLiteral("解析用户订阅更新时间失败"));
            storeNow(kLastUserUpdateKey);
            co_return;
        }
        const qint64 elapsed = t->msecsTo(m_clock.now());
        // An age equal to the interval is not yet due: with 3600000 ms, 3600000 is skipped and
        // 3600001 updates. A stored time in the future gives a negative age and updates.
        if (elapsed >= 0 && elapsed <= qint64(*interval)) {
            kLog.info(QStringLiteral("未到用户订阅更新时间，跳过自动更新"));
            co_return;
        }
        const std::vector<Subscription> list = readRecords();
        int updated = 0;
        for (const Subscription& s : list) {
            // The id is tested as well as the flag, because a stored record without isBuiltIn is
            // read as false.
            if (!s.enabled || s.isBuiltIn || s.id == QLatin1String(kBuiltInSubscriptionId))
                continue;
            auto updating = updateSubscription(s.id);
            const SubscriptionUpdate r = co_await updating;
            if (!alive)
                co_return;
            if (r.success)
                ++updated;
        }
        // With no success the old time stays, so the next resume finds the update still overdue
        // and tries again.
        if (updated >= 1)
            storeNow(kLastUserUpdateKey);
    } catch (const std::exception& e) {
        kLog.error(QStringLiteral("恢复用户订阅自动更新失败"), errorText(e));
    }
}

// Stops a running timer first, so there is at most one. The timer is a child of the manager and
// dies with it. The minimum is applied here too, for callers that did not get their interval from
// storedUpdateInterval.
void SubscriptionManager::startAutoUpdateTimer(int intervalMs) {
    stopAutoUpdateTimer();
    auto* timer = new QTimer(this);
    timer->setTimerType(Qt::CoarseTimer);
    timer->setInterval(std::max(intervalMs, m_timings.minAutoUpdateIntervalMs));
    connect(timer, &QTimer::timeout, this,
            [this] { detached(autoUpdateTick(), QStringLiteral("自动更新订阅失败")); });
    timer->start();
    m_timer = timer;
    kLog.info(QStringLiteral("订阅自动更新已启动，间隔 ") + QString::number(timer->interval()) +
              QStringLiteral(" ms"));
}

// stop() ends the ticks at once, while deleteLater leaves the object alive until control returns
// to the event loop, which matters if the call comes from the timer's own signal. Calling it
// without a timer is harmless.
void SubscriptionManager::stopAutoUpdateTimer() {
    if (m_timer) {
        m_timer->stop();
        m_timer->deleteLater();
    }
    m_timer = nullptr;
}

bool SubscriptionManager::isAutoUpdateTimerRunning() const {
    return m_timer && m_timer->isActive();
}

// 0 stands for no running timer. Otherwise this is the interval in use, which may be longer than
// the one asked for because of the minimum.
int SubscriptionManager::autoUpdateTimerInterval() const {
    return isAutoUpdateTimerRunning() ? m_timer->interval() : 0;
}

// One round of the timer. The flag is set before the first wait and cleared after the catch, so an
// exception cannot leave it set and block later ticks. If the manager is gone after the wait,
// neither flag, store nor signal is touched.
QCoro::Task<void> SubscriptionManager::autoUpdateTick() {
    const Attempt alive = m_life.token();
    if (m_tickRunning) {
        // A slow service must not stack ticks on top of each other.
        kLog.info(QStringLiteral("上一次自动更新尚未结束，跳过本次"));
        co_return;
    }
    m_tickRunning = true;
    try {
        auto updating = updateAllSubscriptions();
        co_await updating;
    } catch (const std::exception& e) {
        kLog.error(QStringLiteral("自动更新订阅失败"), errorText(e));
    }
    if (!alive)
        co_return;
    m_tickRunning = false;
    // Stored after each finished tick, even when no subscription succeeded, unlike in
    // resumeUserAutoUpdate. The signal comes last, so its receivers already find the new time and
    // a cleared flag.
    storeNow(kLastUserUpdateKey);
    Q_EMIT autoUpdateTickFinished();
}

} // namespace tarnix
