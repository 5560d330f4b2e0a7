/*
 * Picks the server a connection will use and returns it as a target whose name, user id, port and
 * path come from the chosen group, or from the caller's defaults where the group leaves them out.
 * A fallback list is drawn from at random and a lone group is taken untested; several groups go
 * through a test of their usage API, batch by batch. Two memories shorten that test: the last
 * winner is reused for a limited time, and groups that failed recently are left out. The tests are
 * coroutines that can outlive the chooser, so lifetime tokens are taken before a wait and checked
 * after it.
 */
#include "engine/server_group_chooser.h"

#include "core/app_logger.h"
#include "core/error_text.h"
#include "core/json_fields.h"
#include "engine/config_log.h"
#include "engine/connection_error.h"
#include "engine/core_log.h"
#include "engine/core_network.h"
#include "engine/server_group_source.h"
#include "engine/value_conversions.h"
#include "platform/clock.h"

#include <QHostAddress>
#include <QHostInfo>
#include <QtConcurrent>
#include <qcoro/qcorofuture.h>

namespace tarnix {

namespace {
const TaggedLog& log = coreLog();
QString num(std::int64_t v) {
    return TaggedLog::num(v);
}
// Used for log lines. The fallback stands in only when jsonText gives no value, so a name that is
// present but empty is logged as empty.
QString serverNameOr(const nlohmann::ordered_json& group, const QString& fallback) {
    return jsonText(group, "serverName").value_or(fallback);
}
} // namespace

// An id of exactly 8 characters becomes "***"; one of 9 or more is shortened by cutForLog.
QString cutUserId(const QString& id) {
    // A short id cut to 8 characters would still be all of it: it is masked whole instead.
    return id.size() > 8 ? cutForLog(id, 8) : QStringLiteral("***");
}

// ---- failure cache ----

std::optional<QString> NodeFailureCache::keyOf(const std::optional<QString>& serverName,
                                               const std::optional<QString>& uuid) {
    // Without a name there is no key: marking such a group does nothing and looking it up reports
    // no failure.
    if (!serverName || serverName->isEmpty())
        return std::nullopt;
    // The uuid is part of the key, so one server can be blocked for one user id and stay usable
    // for another. Name "s1" with uuid "u1" gives "s1_u1"; with a missing or empty uuid it gives
    // "s1".
    return uuid && !uuid->isEmpty() ? *serverName + QLatin1Char('_') + *uuid : *serverName;
}

void NodeFailureCache::markNodeFailed(const std::optional<QString>& serverName,
                                      const std::optional<QString>& uuid) {
    const auto key = keyOf(serverName, uuid);
    if (!key)
        return;
    // Removing the old entry before appending keeps keys unique and the vector ordered from oldest
    // to newest failure. The eviction below relies on that order: the front entry is the one that
    // failed longest ago. A repeated failure also restarts its hour.
    std::erase_if(m_entries, [&](const auto& e) { return e.first == *key; });
    m_entries.emplace_back(*key, m_clock.nowMs());
    if (m_entries.size() > maxEntries)
        m_entries.erase(m_entries.begin());
}

// Not a pure query: an entry found to be expired is erased here. Expired entries that nobody asks
// about stay and still count in size().
bool NodeFailureCache::isNodeRecentlyFailed(const std::optional<QString>& serverName,
                                            const std::optional<QString>& uuid) {
    const auto key = keyOf(serverName, uuid);
    if (!key)
        return false;
    const auto it =
        std::find_if(m_entries.begin(), m_entries.end(), [&](const auto& e) { return e.first == *key; });
    if (it == m_entries.end())
        return false;
    // One hour in milliseconds, with the limit included: a failure marked at 0 still blocks at
    // 3600000 and is dropped at 3600001.
    if (m_clock.nowMs() - it->second <= 3600 * 1000)
        return true;
    m_entries.erase(it);
    return false;
}

// ---- chooser ----

ServerGroupChooser::ServerGroupChooser(CoreNetwork& network, const platform::Clock& clock, Timings timings)
    : m_network(network)
    , m_clock(clock)
    , m_timings(timings)
    , m_failures(clock) {}

ServerGroupChooser::~ServerGroupChooser() = default;

// Throws ConnectionError when no group passes the test, when the chooser goes away during it, or
// when the group's port is not an integer. Having no groups is no error: the defaults come back
// with noGroups set.
QCoro::Task<GroupTarget> ServerGroupChooser::decide(QString name, int port) {
    GroupTarget target{name, std::nullopt, port, std::nullopt, false};
    // A missing source counts as an empty list. The return for empty groups therefore also
    // guarantees that m_source is set for the calls below it.
    std::vector<nlohmann::ordered_json> groups =
        m_source ? m_source->getGroups() : std::vector<nlohmann::ordered_json>{};
    std::optional<nlohmann::ordered_json> group;
    if (groups.empty()) {
        target.noGroups = true;
        co_return target;
    }
    if (m_source->usingFallback()) {
        log.info(QStringLiteral("检测到回滚配置,随机选择服务器(跳过API测试)"));
        group = m_source->randomGroup();
        if (group)
            log.info(QStringLiteral("随机选中服务器: ") + serverNameOr(*group, QString()));
    } else if (groups.size() == 1) {
        log.info(QStringLiteral("使用唯一的服务器配置"));
        const auto all = m_source->allGroups();
        // The first entry of allGroups() is preferred; the one from getGroups() serves only when
        // that list is empty.
        group = all.empty() ? groups.front() : all.front();
    } else {
        log.info(QStringLiteral("检测到 ") + num(groups.size()) +
                 QStringLiteral(" 个服务器配置,开始API可用性测试"));
        // Taken before the wait, because m_life itself may not be read once the chooser is
        // destroyed.
        const Attempt alive = m_life.token();
        group = co_await chooseServerConfig(std::move(groups));
        // chooseServerConfig also returns nothing when the chooser is gone, so this check comes
        // first to keep that case from being logged as all servers being unusable.
        if (!alive.isCurrent())
            throw ConnectionError("REMOTE_UNREACHABLE");
        if (!group) {
            log.error(QStringLiteral("所有服务器配置均不可用,无法建立连接"));
            throw ConnectionError("REMOTE_UNREACHABLE");
        }
    }
    if (!group) // a fallback list that emptied meanwhile: keep the defaults
        co_return target;

    log.info(QStringLiteral("使用服务器群组配置"));
    // From here on the group overrides the defaults field by field; a missing or empty text leaves
    // the default in place.
    if (auto s = jsonText(*group, "serverName"); s && !s->isEmpty())
        target.serverName = *s;
    if (auto u = jsonText(*group, "uuid"); u && !u->isEmpty()) {
        target.userId = *u;
        log.info(QStringLiteral("使用服务器群组UUID: ") + cutUserId(*u));
    }
    // A missing or null port keeps the caller's port. A port written as text, such as "443", is
    // refused instead of converted.
    if (const auto it = group->find("port"); it != group->end() && !it->is_null()) {
        if (!it->is_number_integer())
            throw ConnectionError("CONFIG_INVALID"); // a group port must be an integer
        target.port = static_cast<int>(it->get<std::int64_t>());
        log.info(QStringLiteral("使用服务器群组端口: ") + num(target.port));
    }
    if (auto p = jsonText(*group, "path"); p && !p->isEmpty()) {
        target.path = *p;
        log.info(QStringLiteral("使用服务器群组路径: ") + *p);
    }
    co_return target;
}

// Returns the cached winner while it is fresh. Otherwise it tests the groups in order and stops at
// the first batch with a usable server, so the result is the best of that batch and not of the
// whole list. Returns nothing when every batch fails or the chooser is destroyed meanwhile.
QCoro::Task<std::optional<nlohmann::ordered_json>>
ServerGroupChooser::chooseServerConfig(std::vector<nlohmann::ordered_json> groups) {
    const std::int64_t now = m_clock.nowMs();
    if (m_best) {
        // The comparison is strict, so a winner exactly bestGroupTtl old is tested again. A hit
        // returns without looking at the groups passed in.
        if (now - m_best->second < m_timings.bestGroupTtl.count()) {
            log.info(QStringLiteral("使用10分钟内的缓存服务器: ") + serverNameOr(m_best->first, QString()));
            // A copy: handed an lvalue, the task's promise would move the cached group out.
            co_return std::optional<nlohmann::ordered_json>(m_best->first);
        }
        log.info(QStringLiteral("服务器缓存已过期(>10分钟),重新测试"));
        m_best.reset();
    }
    const std::size_t n = groups.size();
    log.info(QStringLiteral("开始批次测试 ") + num(n) + QStringLiteral(" 个服务器配置"));
    if (m_failures.size() > 0)
        log.warn(QStringLiteral("当前黑名单中有 ") + num(m_failures.size()) + QStringLiteral(" 个服务器"));

    std::vector<nlohmann::ordered_json> candidates;
    std::vector<nlohmann::ordered_json> filtered;
    for (const auto& g : groups) {
        if (m_failures.isNodeRecentlyFailed(jsonText(g, "serverName"), jsonText(g, "uuid")))
            filtered.push_back(g);
        else
            candidates.push_back(g);
    }
    // With every group blocked there would be nothing left to test and no connection for up to an
    // hour, so the failures are forgotten and the full list is tried once more.
    if (candidates.empty() && n > 0) {
        log.warn(QStringLiteral("所有服务器都在黑名单中(") + num(n) +
                 QStringLiteral("个),临时清空黑名单重试"));
        m_failures.clear();
        candidates = groups;
    } else if (candidates.size() < n) {
        log.warn(QStringLiteral("从黑名单中过滤了 ") + num(n - candidates.size()) +
                 QStringLiteral(" 个服务器"));
        log.info(QStringLiteral("- 原始服务器数: ") + num(n));
        log.info(QStringLiteral("- 过滤后服务器数: ") + num(candidates.size()));
        log.warn(QStringLiteral("被过滤的服务器列表:"));
        for (const auto& g : filtered) {
            const auto u = jsonText(g, "uuid");
            log.warn(QStringLiteral("  ✘ ") + serverNameOr(g, QStringLiteral("unknown")) +
                     QStringLiteral(" (uuid: ") +
                     (u && !u->isEmpty() ? cutUserId(*u) : QStringLiteral("none")) + QStringLiteral(")"));
        }
    }

    // Division rounded up, so a partly filled last batch is counted. If batchSize were 5, 12
    // candidates would give (12 + 4) / 5 = 3 batches starting at 0, 5 and 10, the last holding 2.
    // No candidates give 0 batches and the loop is skipped.
    const std::size_t total = (candidates.size() + batchSize - 1) / batchSize;
    const Attempt alive = m_life.token();
    for (std::size_t b = 0; b < total; ++b) {
        const std::size_t first = b * batchSize;
        const std::size_t size = std::min(batchSize, candidates.size() - first);
        log.info(QStringLiteral("测试第 ") + num(b + 1) + QLatin1Char('/') + num(total) +
                 QStringLiteral(" 批服务器 (") + num(size) + QStringLiteral(" 个)"));
        for (std::size_t i = 0; i < size; ++i)
            log.info(QStringLiteral("批次 ") + num(b + 1) + QStringLiteral(" - 服务器 ") + num(i + 1) +
                     QStringLiteral(": ") + serverNameOr(candidates[first + i], QString()));
        // Tasks start at once, so the members of a batch are tested at the same time.
        std::vector<QCoro::Task<ServerTestResult>> running;
        running.reserve(size);
        for (std::size_t i = 0; i < size; ++i)
            running.push_back(testServerAvailability(candidates[first + i]));
        std::vector<ServerTestResult> results;
        // Waiting in order costs no more than the slowest test, since all are already running.
        // Every task is awaited before the lifetime check; this loop touches only locals, so it
        // may finish after the chooser is gone.
        for (auto& t : running)
            results.push_back(co_await t);
        if (!alive.isCurrent())
            co_return std::nullopt;

        // Points into results, which must not grow or be reassigned while these pointers are in
        // use.
        std::vector<const ServerTestResult*> usable;
        for (const auto& r : results)
            if (r.available)
                usable.push_back(&r);
        log.info(QStringLiteral("批次 ") + num(b + 1) + QStringLiteral(" 测试完成: 成功 ") +
                 num(usable.size()) + QLatin1Char('/') + num(size));
        if (!usable.empty()) {
            log.info(QStringLiteral("第 ") + num(b + 1) + QStringLiteral(" 批找到 ") + num(usable.size()) +
                     QStringLiteral(" 个可用服务器"));
            const ServerTestResult* best = usable.front();
            for (const auto* r : usable) {
                log.info(QStringLiteral("- ") + serverNameOr(r->config, QString()) +
                         QStringLiteral(": remaining=") + num(r->remaining));
                // Strictly greater, so on a tie the earlier group stays: 500, 900, 900 selects the
                // second.
                if (r->remaining > best->remaining)
                    best = r;
            }
            log.info(QStringLiteral("选中最佳服务器: ") + serverNameOr(best->config, QString()) +
                     QStringLiteral(", remaining: ") + num(best->remaining));
            // The clock is read again because the tests took time; the lifetime of the cached
            // winner counts from its success, not from the start of the search.
            m_best.emplace(best->config, m_clock.nowMs());
            co_return best->config;
        }
        log.warn(QStringLiteral("✘ 第 ") + num(b + 1) + QStringLiteral(" 批无可用服务器"));
        if (b + 1 == total) {
            log.error(QStringLiteral("所有批次测试完成,无可用服务器"));
            log.error(QStringLiteral("  - 总批次数: ") + num(total));
            log.error(QStringLiteral("  - 总测试服务器数: ") + num(candidates.size()));
        }
    }
    m_best.reset();
    log.error(QStringLiteral("所有服务器都不可用"));
    log.error(QStringLiteral("黑名单中的服务器数: ") + num(m_failures.size()));
    co_return std::nullopt;
}

// Takes the group by value so that the coroutine owns it across its waits. Exceptions from the
// request or from parsing end up as an unavailable result, so one bad server does not abort its
// batch.
QCoro::Task<ServerTestResult> ServerGroupChooser::testServerAvailability(nlohmann::ordered_json group) {
    const auto serverName = jsonText(group, "serverName");
    const auto uuid = jsonText(group, "uuid");
    if (!serverName || !uuid) {
        const QString reason = QStringLiteral("配置不完整(缺少") +
                               (serverName ? QStringLiteral("uuid") : QStringLiteral("serverName")) +
                               QStringLiteral(")");
        log.warn(QStringLiteral("✘ 服务器配置缺少serverName或uuid"));
        log.info(QStringLiteral("配置详情: ") + configForLog(group));
        m_failures.markNodeFailed(serverName, uuid);
        log.warn(QStringLiteral("- 已将 ") + serverName.value_or(QStringLiteral("unknown")) +
                 QStringLiteral(" 加入黑名单(原因:") + reason + QStringLiteral(")"));
        co_return ServerTestResult{group, 0, false};
    }
    const QString label = QLatin1Char('[') + *serverName + QLatin1Char(']');
    QString reason;
    const Attempt alive = m_life.token();
    try {
        const QString url = QStringLiteral("https://") + *serverName + QStringLiteral("/getusage");
        log.info(label + QStringLiteral(" 查询API: ") + url);
        // Only logged, never sent; cutting never throws, and a short id is masked whole.
        log.info(label + QStringLiteral(" uuid: ") + cutUserId(*uuid));
        // The outcome only affects the log; the request below is made even when the lookup fails.
        if (co_await resolveHost(*serverName))
            log.info(label + QStringLiteral(" DNS预解析成功"));
        // Leaves without marking a failure: the server is not to blame, and m_failures no longer
        // exists.
        if (!alive.isCurrent())
            co_return ServerTestResult{group, 0, false};
        const QUrl target(url);
        const auto body = co_await m_network.getString(target, m_timings.usageTimeout);
        if (!alive.isCurrent())
            co_return ServerTestResult{group, 0, false};
        if (!body) {
            reason = QStringLiteral("API调用超时或失败");
            log.warn(label + QStringLiteral(" ✘ ") + reason);
        } else {
            log.info(label + QStringLiteral(" API响应内容: ") + body->left(200));
            // Throws on a body that is not JSON, such as an HTML error page; the handler below
            // turns that into a failure of this server.
            const auto answer = nlohmann::ordered_json::parse(body->toStdString());
            // The order of the checks matters: value() throws on anything but an object, and [] on
            // a const object needs the key to exist. A missing "success" becomes null and, like
            // the text "true", does not equal true.
            const bool shaped =
                answer.is_object() && answer.value("success", nlohmann::ordered_json()) == true &&
                answer.contains("data") && answer["data"].is_object() &&
                answer["data"].contains("remaining") && !answer["data"]["remaining"].is_null();
            if (shaped) {
                const std::int64_t r = toIntSafe(answer["data"]["remaining"]);
                // A remaining count equal to minRemaining is still accepted.
                if (r < minRemaining) {
                    reason = QStringLiteral("剩余次数不足(") + num(r) + QStringLiteral(" < 300)");
                    log.warn(label + QStringLiteral(" ✘ ") + reason);
                } else {
                    log.info(label + QStringLiteral(" 可用, remaining: ") + num(r));
                    co_return ServerTestResult{group, r, true};
                }
            } else {
                reason = QStringLiteral("API返回格式错误");
                log.warn(label + QStringLiteral(" ✘ ") + reason);
                log.info(label + QStringLiteral(" 返回数据: ") + QString::fromStdString(answer.dump()));
            }
        }
    } catch (const std::exception& e) {
        // Only the first line of the error text is kept, so the reason fits in one log entry.
        reason = QStringLiteral("API调用异常:") + errorText(e).section(QLatin1Char('\n'), 0, 0);
        log.warn(label + QStringLiteral(" ✘ ") + reason);
    }
    // No answer, a malformed answer, too little remaining and an exception all arrive here, and
    // the group is then filtered out of later searches for an hour or until the list is cleared.
    m_failures.markNodeFailed(serverName, uuid);
    log.warn(label + QStringLiteral(" 已加入黑名单(原因:") + reason + QStringLiteral(")"));
    co_return ServerTestResult{group, 0, false};
}

// QHostInfo::fromName blocks, so it runs on a pool thread. The lambda copies the name and does not
// capture the chooser, and no member is used after the wait.
QCoro::Task<bool> ServerGroupChooser::resolveHost(QString name) {
    auto lookup = [name] {
        const QHostInfo hi = QHostInfo::fromName(name);
        if (hi.error() != QHostInfo::NoError)
            return false;
        // Only an IPv4 address counts as success; a host with IPv6 addresses alone gives false and
        // the warning.
        for (const auto& a : hi.addresses())
            if (a.protocol() == QAbstractSocket::IPv4Protocol)
                return true;
        return false;
    };
    QFuture<bool> future = QtConcurrent::run(lookup);
    const bool ok = co_await future;
    if (!ok)
        log.warn(QStringLiteral("DNS预解析失败: ") + name);
    co_return ok;
}

} // namespace tarnix
