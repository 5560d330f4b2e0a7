/*
 * Keeps the user's server records as one JSON list under a single preferences key. A change to the
 * list runs through changeList, which queues one step on that key: read the list, let a callback
 * edit it, write it back if the callback says so. Clearing queues its own step on the same key.
 * Decoding and encoding happen on workers, so code that resumes after an await checks a lifetime
 * token before it touches the store again. Stored text that cannot be decoded reads as an empty
 * list, but is remembered and backed up before anything overwrites or removes it.
 */
#include "nodes/custom_server_store.h"

#include "core/background_job.h"
#include "core/error_text.h"
#include "core/json_fields.h"
#include "core/preferences_store.h"
#include "core/tagged_log.h"
#include "nodes/node_config.h"
#include "nodes/node_errors.h"
#include "nodes/node_latency_tester.h"
#include "nodes/server_node.h"
#include "nodes/share_link_url.h"
#include "nodes/share_link_validation.h"
#include "platform/clock.h"

#include <QRandomGenerator>
#include <algorithm>
#include <bit>
#include <qcoro/qcorofuture.h>
#include <stdexcept>

namespace tarnix {

namespace {

using Json = nlohmann::ordered_json;

const TaggedLog logger(QStringLiteral("v2rayparser"));
// Thrown when the token shows, after a wait, that the store was destroyed; it stops the step
// before any member is used.
constexpr char kStoreGone[] = "the server store is gone";
NodeLatencyTester* g_defaultTester = nullptr;

std::string toStd(const QString& s) {
    return s.toStdString();
}

QString schemeOf(const QString& link) {
    const qsizetype sep = link.indexOf(QLatin1String("://"));
    return (sep < 0 ? link : link.left(sep)).toLower();
}

ServerSaveResult failure(const char* code, const QString& message = {}) {
    ServerSaveResult r;
    r.error = QString::fromLatin1(code);
    r.message = message;
    return r;
}

} // namespace

// One generator for the process, so that its users share the record of numbers already given out
// in a millisecond and cannot hand out the same id twice.
NodeIdGenerator& NodeIdGenerator::shared() {
    static NodeIdGenerator generator(platform::defaultClock());
    return generator;
}

NodeIdGenerator::NodeIdGenerator(const platform::Clock& clock, RandomSource random)
    : m_clock(clock)
    , m_random(std::move(random)) {}

int NodeIdGenerator::randomNumber() {
    // An injected source is forced into 0..9999, the range the random generator below has, because
    // the number is used as an index into the bit set.
    if (m_random)
        return std::clamp(m_random(), 0, 9999);
    return int(QRandomGenerator::global()->bounded(10000));
}

void NodeIdGenerator::startMillisecond(qint64 ms) {
    m_ms = ms;
    m_used.fill(0);
    m_usedCount = 0;
    // The bits past the last number count as used, so a scan never lands on them.
    constexpr int tail = kNumbers % 64;
    // These bits are not added to m_usedCount, which counts real numbers only and is compared with
    // kNumbers. For 10000 numbers tail would be 16, so the upper 48 bits of the last word are set.
    if (tail != 0)
        m_used.back() = ~((quint64(1) << tail) - 1);
}

void NodeIdGenerator::markUsed(int n) {
    // Number 130 is bit 2 of word 2. The number must be unused so far: the count grows on each
    // call, and a repeat would make the millisecond look full too early.
    m_used[std::size_t(n >> 6)] |= quint64(1) << (n & 63);
    ++m_usedCount;
}

int NodeIdGenerator::nextUnused(int n) const {
    const int first = n >> 6;
    // One round more than there are words, so the first word is seen a second time without its
    // mask and the numbers below n get their turn.
    for (int k = 0; k <= kWords; ++k) {
        const int word = (first + k) % kWords;
        quint64 bits = m_used[std::size_t(word)];
        // The first word is looked at from n on; the numbers below n come last, on the way round.
        if (k == 0)
            bits |= (quint64(2) << (n & 63)) - 1;
        if (~bits != 0)
            return word * 64 + std::countr_one(bits);
    }
    // Reached only when every number is used; makeNodeId rules that out by checking the count
    // first.
    return n;
}

QString NodeIdGenerator::makeNodeId(const QString& prefix, const QSet<QString>& taken) {
    const qint64 now = m_clock.nowMs();
    // The millisecond only moves forward. If the clock stands still or is set back, the old m_ms
    // and its used numbers stay in force, so earlier ids are not repeated.
    if (now > m_ms)
        startMillisecond(now);
    for (;;) {
        // With all numbers of the millisecond given out, the generator borrows the next one, ahead
        // of the clock if need be, instead of waiting. This also guarantees that nextUnused finds
        // a free number.
        if (m_usedCount >= kNumbers)
            startMillisecond(m_ms + 1);
        // Fresh draws first; a source that keeps repeating itself then gets the next unused number.
        int n = randomNumber();
        for (int draw = 0; draw < 32 && isUsed(n); ++draw)
            n = randomNumber();
        if (isUsed(n))
            n = nextUnused(n);
        markUsed(n);
        QString id =
            prefix + QLatin1Char('_') + QString::number(m_ms) + QLatin1Char('_') + QString::number(n);
        // A number a stored record holds in this millisecond stays marked: it is never free here.
        if (!taken.contains(id))
            return id;
    }
}

// The number behind a default name: "vless07" gives 7, while "vless", "vless1a" and a number too
// large for int give none.
std::optional<int> protocolNameNumber(const QString& protocol, const QString& name) {
    if (!name.startsWith(protocol) || name.size() == protocol.size())
        return std::nullopt;
    const QStringView digits = QStringView(name).mid(protocol.size());
    // toInt alone would accept a sign, so "vless-5" has to be refused here.
    for (QChar c : digits)
        if (c < QLatin1Char('0') || c > QLatin1Char('9'))
            return std::nullopt;
    bool ok = false;
    const int n = digits.toInt(&ok);
    return ok ? std::optional<int>(n) : std::nullopt;
}

CustomServerStore& CustomServerStore::instance() {
    // No tester is passed, so this store uses the one given to setDefaultLatencyTester. It is
    // looked up at each probe and may therefore be set after the store exists.
    static CustomServerStore store(PreferencesStore::instance(), nullptr, platform::defaultClock(),
                                   NodeIdGenerator::shared());
    return store;
}

void CustomServerStore::setDefaultLatencyTester(NodeLatencyTester* tester) {
    g_defaultTester = tester;
}

CustomServerStore::CustomServerStore(PreferencesStore& preferences, NodeLatencyTester* tester,
                                     const platform::Clock& clock, NodeIdGenerator& ids, QObject* parent)
    : QObject(parent)
    , m_preferences(preferences)
    , m_tester(tester)
    , m_clock(clock)
    , m_ids(ids) {}

CustomServerStore::~CustomServerStore() = default;

NodeLatencyTester* CustomServerStore::latencyTester() const {
    return m_tester ? m_tester : g_defaultTester;
}

// Answers an empty list both when nothing is stored and when the text cannot be decoded.
// m_unreadableText tells the two apart: it holds the text only in the second case, and
// backUpUnreadableValue relies on it.
QCoro::Task<std::vector<Json>> CustomServerStore::readList() {
    const QString key = QString::fromLatin1(kStoreKey);
    const std::optional<QString> text = m_preferences.getString(key);
    if (!text || text->trimmed().isEmpty()) {
        m_unreadableText.reset();
        logger.debug(QStringLiteral("本地存储中无自定义服务器数据"));
        co_return std::vector<Json>{};
    }
    // The store may go while the list decodes on a worker (its page or the program ends); nothing of
    // it is touched then.
    const Attempt alive = m_life.token();
    std::vector<Json> list;
    // The failure is kept as text and handled after the token check, because recording it writes
    // to a member of the store.
    std::optional<QString> failure;
    try {
        auto decoding = runInBackground([t = *text] { return decodeJsonMapList(t); });
        list = co_await decoding;
    } catch (const std::exception& e) {
        failure = errorText(e);
    }
    if (!alive)
        throw std::runtime_error(kStoreGone);
    if (failure) {
        m_unreadableText = *text;
        logger.error(QStringLiteral("加载自定义服务器失败"), *failure);
        co_return std::vector<Json>{};
    }
    m_unreadableText.reset();
    logger.info(QStringLiteral("成功加载自定义服务器，数量: ") + QString::number(list.size()) +
                QStringLiteral("个"));
    co_return list;
}

// Reads outside the queue, so a change still waiting there is not in the answer. Callers that mean
// to edit the list go through modifyList or appendToList.
QCoro::Task<std::vector<Json>> CustomServerStore::loadCustomServers() {
    auto reading = readList();
    co_return co_await reading;
}

// True means the write may go on: nothing needed a backup, or the backup was stored. False means
// the backup failed and the caller must leave the stored value alone.
bool CustomServerStore::backUpUnreadableValue() {
    const QString key = QString::fromLatin1(kStoreKey);
    // If the stored value is no longer the text that failed to decode, it was replaced in the
    // meantime and there is nothing to rescue.
    if (!m_unreadableText || m_preferences.getString(key) != m_unreadableText)
        return true;
    const QString backupKey = QString::fromLatin1(kBackupKeyPrefix) + QString::number(m_clock.nowMs());
    if (!m_preferences.setString(backupKey, *m_unreadableText))
        return false;
    logger.error(QStringLiteral("自定义服务器数据无法解析，写入前已备份到 ") + backupKey,
                 QStringLiteral("原数据长度: ") + QString::number(m_unreadableText->size()));
    // Forgotten only once the backup is stored, so that a failed backup is tried again before the
    // next write.
    m_unreadableText.reset();
    return true;
}

// Encodes the list together with the appended records, whose configurations are left to the
// writer, and stores the text. Throws when the store is gone, or when the backup or the write
// fails; the callers turn that into their own result.
QCoro::Task<void> CustomServerStore::writeList(std::vector<Json> list,
                                               std::vector<PendingConfigRecord> appended,
                                               std::shared_ptr<const NodeConfigWriter> writer) {
    const Attempt alive = m_life.token();
    // Handed to the encoder, not copied: the list may hold thousands of configurations.
    auto encoding =
        runInBackground([list = std::move(list), appended = std::move(appended), writer = std::move(writer)] {
            const std::string text = encodeRecordList(list, appended, writer.get());
            return QString::fromUtf8(text.data(), qsizetype(text.size()));
        });
    const QString text = co_await encoding;
    if (!alive)
        throw std::runtime_error(kStoreGone);
    // Must come before setString, which would overwrite the only copy of the unreadable text.
    if (!backUpUnreadableValue())
        throw std::runtime_error("could not back up the unreadable server list; nothing written");
    if (!m_preferences.setString(QString::fromLatin1(kStoreKey), text))
        throw std::runtime_error("could not write the server list");
}

// The common path of edits to the list. Reading and writing belong to the same queued step, so the
// callback works on the list as it is when its turn comes, not as it was when the caller asked. An
// exception from the callback leaves the stored list as it was.
QCoro::Task<void> CustomServerStore::changeList(ListChange change,
                                                std::shared_ptr<const NodeConfigWriter> writer) {
    const Attempt alive = m_life.token();
    // A coroutine lambda finds its captures in the closure object, so step is a named local that
    // lives in this frame until the await below ends. The captured references to change and writer
    // depend on the same frame.
    auto step = [this, alive, &change, &writer]() -> QCoro::Task<void> {
        // The step may have waited in the queue for a long time, so the token is checked before
        // the first use of this.
        if (!alive)
            throw std::runtime_error(kStoreGone);
        auto reading = readList();
        std::vector<Json> list = co_await reading;
        if (!alive)
            throw std::runtime_error(kStoreGone);
        std::vector<PendingConfigRecord> appended;
        auto changing = change(list, appended);
        const bool write = co_await changing;
        if (!alive)
            throw std::runtime_error(kStoreGone);
        // When the callback answers false its edits are dropped with the local list and the stored
        // text is not rewritten.
        if (write) {
            auto writing = writeList(std::move(list), std::move(appended), writer);
            co_await writing;
        }
    };
    auto queued = m_preferences.serialized(QString::fromLatin1(kStoreKey), step);
    co_await queued;
}

QCoro::Task<void>
CustomServerStore::modifyList(std::function<QCoro::Task<bool>(std::vector<Json>& list)> change) {
    // No writer is needed, since this callback cannot append pending records.
    auto changing = changeList(
        [&change](std::vector<Json>& list, std::vector<PendingConfigRecord>&) { return change(list); }, {});
    co_await changing;
}

QCoro::Task<void> CustomServerStore::appendToList(
    std::shared_ptr<const NodeConfigWriter> writer,
    std::function<QCoro::Task<std::vector<PendingConfigRecord>>(std::vector<Json>& list)> change) {
    auto changing = changeList(
        [&change](std::vector<Json>& list, std::vector<PendingConfigRecord>& appended) -> QCoro::Task<bool> {
            auto answering = change(list);
            appended = co_await answering;
            // Only appended records cause a write. If the callback edits the list but answers with
            // no records, those edits are not stored.
            co_return !appended.empty();
        },
        std::move(writer));
    co_await changing;
}

QCoro::Task<void> CustomServerStore::saveCustomServers(std::vector<Json> list) {
    // The stored list is read although it is replaced whole: that read notices undecodable text,
    // which writeList then backs up. Unlike the save, update and delete of one server, this lets
    // exceptions reach the caller.
    auto modifying = modifyList([&list](std::vector<Json>& stored) -> QCoro::Task<bool> {
        stored = std::move(list);
        co_return true;
    });
    co_await modifying;
}

// Measures one address and port. None means that no figure exists, because there is no tester or
// it gave no result; an exception from the tester passes through to the caller.
QCoro::Task<std::optional<int>> CustomServerStore::probe(QString address, int port) {
    NodeLatencyTester* tester = latencyTester();
    if (!tester)
        co_return std::nullopt;
    NodeLatencyRequest request;
    request.timeoutMs = kProbeTimeoutMs;
    request.hosts = QStringList{address};
    request.port = port;
    request.sequential = true;
    auto testing = tester->testLatency(request);
    const std::vector<NodeLatency> results = co_await testing;
    if (results.empty())
        co_return std::nullopt;
    co_return results.front().latency;
}

// The lowest free number counts, so gaps are filled: with vless01, vless02 and vless04 stored the
// answer is "vless03". Two digits are a minimum width, so 100 gives "vless100". Names the user
// chose freely take up no number.
QString CustomServerStore::nextProtocolName(const QString& protocol, const std::vector<Json>& records) {
    QSet<int> used;
    for (const Json& r : records) {
        if (jsonText(r, "protocol") != protocol)
            continue;
        if (const auto name = jsonText(r, "name"))
            if (const auto n = protocolNameNumber(protocol, *name))
                used.insert(*n);
    }
    int n = 1;
    while (used.contains(n))
        ++n;
    return protocol + QString::number(n).rightJustified(2, QLatin1Char('0'));
}

QSet<QString> CustomServerStore::idsOf(const std::vector<Json>& records) {
    QSet<QString> ids;
    for (const Json& r : records)
        if (const auto id = jsonText(r, "id"))
            ids.insert(*id);
    return ids;
}

QString CustomServerStore::makeNodeId(const QString& prefix, const std::vector<Json>& records) {
    return m_ids.makeNodeId(prefix, idsOf(records));
}

QString CustomServerStore::makeNodeId(const QString& prefix, const QSet<QString>& takenIds) {
    return m_ids.makeNodeId(prefix, takenIds);
}

// An early answer for the caller, read outside the queue; saveCustomServer checks again on the
// list it is about to change. A failed read is logged and answered as no duplicate.
QCoro::Task<bool> CustomServerStore::isDuplicateShareLink(QString link) {
    try {
        auto reading = readList();
        const std::vector<Json> list = co_await reading;
        for (const Json& r : list)
            if (jsonText(r, "shareLink") == link)
                co_return true;
    } catch (const std::exception& e) {
        logger.error(QStringLiteral("分享链接重复性检查失败"), errorText(e));
    }
    co_return false;
}

QCoro::Task<ServerSaveResult> CustomServerStore::saveCustomServer(std::optional<QString> name, QString link) {
    logger.info(QStringLiteral("开始保存自定义服务器，备注: ") + (name ? *name : QStringLiteral("默认命名")));
    ServerSaveResult result;
    const Attempt alive = m_life.token();
    try {
        // Everything from the duplicate check to the new record happens inside the queued step, so
        // the name, the id and the check all refer to the same list. The probe is awaited in there
        // too, so the step lasts as long as the probe does.
        auto modifying = modifyList([&](std::vector<Json>& list) -> QCoro::Task<bool> {
            for (const Json& r : list) {
                // Links are compared as exact text: the same server written with another remark
                // counts as new. A record without a link matches nothing.
                if (jsonText(r, "shareLink") == link) {
                    logger.warn(QStringLiteral("发现重复服务器，跳过保存操作"));
                    result = failure("duplicate", QStringLiteral("Server already exists"));
                    co_return false;
                }
            }
            const std::unique_ptr<ShareLinkUrl> parsed = parseShareLink(link);
            const QStringList errors = validateShareLink(*parsed);
            if (!errors.isEmpty()) {
                const QString joined = errors.join(QStringLiteral("; "));
                logger.warn(QStringLiteral("分享链接配置验证失败: ") + joined);
                result = failure("validation_failed", joined);
                co_return false;
            }
            const QString protocol = schemeOf(link);
            const QString address = parsed->address();
            const int port = int(parsed->port());
            int ping = kFailedPing;
            // A server that cannot be measured is still saved; no figure and an exception both
            // leave kFailedPing.
            try {
                auto probing = probe(address, port);
                ping = (co_await probing).value_or(kFailedPing);
            } catch (const std::exception& e) {
                logger.warn(QStringLiteral("服务器延迟测试失败，使用默认值999ms: ") + errorText(e));
            }
            // An empty name is treated like none and gets the next default name of the protocol.
            const QString finalName = name && !name->isEmpty() ? *name : nextProtocolName(protocol, list);
            auto building = buildNodeConfig(*parsed);
            Json config = co_await building;
            // The id generator and the clock used below are reached through the store, which may
            // have gone during the awaits above.
            if (!alive)
                throw std::runtime_error(kStoreGone);
            // ordered_json keeps keys in the order of insertion, so this sequence is the order in
            // the stored text.
            Json record = Json::object();
            record["id"] = toStd(makeNodeId(QStringLiteral("custom"), list));
            record["name"] = toStd(finalName);
            record["protocol"] = toStd(protocol);
            record["shareLink"] = toStd(link);
            record["ip"] = toStd(address);
            record["port"] = port;
            record["ping"] = ping;
            record["addedTime"] = toStd(NodeTimestamp(m_clock.now()).toIsoText());
            record["v2rayConfig"] = std::move(config);
            // Copied into the list first, because the record itself is moved into the result
            // below.
            list.push_back(record);
            result = ServerSaveResult{};
            // Set before the list is written. If the write then fails, its exception arrives at
            // the catch below, which replaces this success with a failure.
            result.success = true;
            result.server = std::move(record);
            co_return true;
        });
        co_await modifying;
    } catch (const std::exception& e) {
        const QString text = errorMessageOf(e);
        logger.error(QStringLiteral("保存自定义服务器失败"), text);
        result = failure("invalid", text);
    }
    co_return result;
}

// Rebuilds the record for a new link at the same place in the list and keeps its id and added
// time. An unknown id or a link that fails validation writes nothing.
QCoro::Task<ServerSaveResult> CustomServerStore::updateCustomServer(QString id, QString link,
                                                                    std::optional<QString> name) {
    ServerSaveResult result;
    try {
        auto modifying = modifyList([&](std::vector<Json>& list) -> QCoro::Task<bool> {
            const auto it = std::find_if(list.begin(), list.end(),
                                         [&](const Json& r) { return jsonText(r, "id") == id; });
            if (it == list.end()) {
                logger.warn(QStringLiteral("更新未找到指定ID的服务器: ") + id);
                result = failure("Server not found");
                co_return false;
            }
            const std::size_t index = std::size_t(it - list.begin());
            const std::unique_ptr<ShareLinkUrl> parsed = parseShareLink(link);
            const QStringList errors = validateShareLink(*parsed);
            if (!errors.isEmpty()) {
                const QString joined = errors.join(QStringLiteral("; "));
                logger.warn(QStringLiteral("配置验证失败: ") + joined);
                result = failure("validation_failed", joined);
                co_return false;
            }
            const QString protocol = schemeOf(link);
            // A full copy, since the fields taken over are read from it after the awaits, when the
            // new record is built.
            const Json old = list[index];
            int oldPing = kFailedPing;
            if (const auto p = old.find("ping"); p != old.end() && p->is_number())
                oldPing = p->get<int>();
            const QString address = parsed->address();
            const int port = int(parsed->port());
            logger.info(QStringLiteral("测试新服务器延迟，地址: ") + address + QLatin1Char(':') +
                        QString::number(port));
            int ping = oldPing;
            try {
                auto probing = probe(address, port);
                const auto measured = co_await probing;
                // A figure within kLastValidPing replaces the old one; a larger one counts as no
                // answer. With 80 stored, a probe answering 45 stores 45, while one above the
                // limit, or no figure at all, leaves 80.
                if (measured && *measured <= kLastValidPing) {
                    ping = *measured;
                    logger.info(QStringLiteral("新服务器延迟测试成功，延迟: ") + QString::number(ping) +
                                QStringLiteral("ms"));
                } else if (measured) {
                    // An unanswered probe says nothing new about the server: its last figure stays.
                    logger.warn(QStringLiteral("新服务器延迟测试失败，保留原值: ") +
                                QString::number(oldPing) + QStringLiteral("ms，错误: 无响应"));
                }
            } catch (const std::exception& e) {
                logger.warn(QStringLiteral("新服务器延迟测试失败，保留原值: ") + QString::number(oldPing) +
                            QStringLiteral("ms，错误: ") + errorText(e));
            }
            auto building = buildNodeConfig(*parsed);
            Json config = co_await building;
            Json record = Json::object();
            record["id"] = old.value("id", Json());
            // Without a name argument the old name stays; a given one is stored as it is, even
            // when empty. A field the old record lacks becomes null.
            record["name"] = name ? Json(toStd(*name)) : old.value("name", Json());
            record["protocol"] = toStd(protocol);
            record["shareLink"] = toStd(link);
            record["ip"] = toStd(address);
            record["port"] = port;
            record["ping"] = ping;
            record["addedTime"] = old.value("addedTime", Json());
            record["v2rayConfig"] = std::move(config);
            // No store member is used after the awaits of this callback, so it has no token check
            // of its own; changeList makes one before it writes.
            list[index] = std::move(record);
            logger.info(QStringLiteral("服务器配置更新成功，ID: ") + id + QStringLiteral("，新延迟: ") +
                        QString::number(ping) + QStringLiteral("ms"));
            result = ServerSaveResult{};
            result.success = true;
            co_return true;
        });
        co_await modifying;
    } catch (const std::exception& e) {
        const QString text = errorMessageOf(e);
        logger.error(QStringLiteral("更新服务器配置失败，ID: ") + id, text);
        result = failure("exception", text);
    }
    co_return result;
}

// True only when a record was removed and the shorter list was written.
QCoro::Task<bool> CustomServerStore::deleteCustomServer(QString id) {
    bool removed = false;
    try {
        auto modifying = modifyList([&](std::vector<Json>& list) -> QCoro::Task<bool> {
            const auto before = list.size();
            // Removes all records with this id, should the list hold more than one.
            list.erase(std::remove_if(list.begin(), list.end(),
                                      [&](const Json& r) { return jsonText(r, "id") == id; }),
                       list.end());
            removed = list.size() != before;
            if (!removed)
                logger.warn(QStringLiteral("未找到要删除的服务器，ID: ") + id);
            co_return removed;
        });
        co_await modifying;
    } catch (const std::exception& e) {
        logger.error(QStringLiteral("删除服务器失败，ID: ") + id, errorText(e));
        // removed may already be true here if the write failed, so false is answered directly.
        co_return false;
    }
    if (removed)
        logger.info(QStringLiteral("服务器删除成功，ID: ") + id);
    co_return removed;
}

QCoro::Task<bool> CustomServerStore::clearCustomServers() {
    bool cleared = false;
    const Attempt alive = m_life.token();
    // Removes the key instead of writing an empty list, and so queues its own step rather than
    // using changeList. Each early return leaves cleared false, which is reported as a failure
    // below.
    auto step = [this, alive, &cleared]() -> QCoro::Task<void> {
        if (!alive)
            co_return;
        auto reading = readList();
        // The list itself is not needed. The read sets m_unreadableText when the stored text
        // cannot be decoded, so that the backup below can save it before the key is removed.
        co_await reading;
        if (!alive)
            co_return;
        if (!backUpUnreadableValue())
            co_return;
        cleared = m_preferences.remove(QString::fromLatin1(kStoreKey));
    };
    try {
        auto queued = m_preferences.serialized(QString::fromLatin1(kStoreKey), step);
        co_await queued;
    } catch (const std::exception& e) {
        logger.error(QStringLiteral("清空服务器数据失败"), errorText(e));
        co_return false;
    }
    if (!cleared) {
        logger.error(QStringLiteral("清空服务器数据失败"),
                     QStringLiteral("the preferences file could not be written"));
        co_return false;
    }
    logger.info(QStringLiteral("所有自定义服务器已清空"));
    co_return true;
}

} // namespace tarnix
