/*
 * Keeps the rules of the user's own subscription: loading it, checking and saving its URL,
 * updating its nodes and setting the update interval. Saving and updating each have an outer
 * method that claims a busy flag, catches exceptions and cleans up, and inner steps that do the
 * work and answer a PageOutcome for the dialog to carry out. isIdle() keeps the two from
 * overlapping. The dialog can close during any wait, so the steps check the lifetime token and
 * isShown() before they change what is displayed. Work that belongs to nodes already stored, such
 * as their time and the server list, goes on without the dialog.
 */
#include "pages/subscription_dialog_state.h"

#include "core/app_localizations.h"
#include "core/error_text.h"
#include "core/preferences_store.h"
#include "core/subscription_ids.h"
#include "core/tagged_log.h"
#include "platform/clock.h"
#include "sources/subscription_content.h"
#include "sources/subscription_manager.h"

#include <QUrl>
#include <algorithm>
#include <exception>

namespace tarnix {

namespace {

const TaggedLog kLog(QString::fromLatin1(SubscriptionDialogState::kLogTag));

const AppLocalizations& texts() {
    return AppLocalizations::current();
}

QString key(const char* k) {
    return QString::fromLatin1(k);
}

// An entry counts as built in by its flag or by its id, so either mark alone protects it.
// saveSteps() and removeUserSubscriptions() use this test to pick what is replaced or deleted; a
// wider one would take built-in entries along.
bool isUserSubscription(const Subscription& s) {
    return !s.isBuiltIn && s.id != QLatin1String(kBuiltInSubscriptionId);
}

ToastRequest toast(const QString& text, ToastKind kind, int durationMs = 4000) {
    return ToastRequest{text, kind, durationMs};
}

// A result's text, with a line for the links that lay past the content limit when there were any.
QString withLinksNotRead(const QString& text, const SubscriptionUpdate& result) {
    // With 0 left out the text comes back unchanged; with 7 a second line tells of the 7 links.
    const int notRead = result.leftOut;
    if (notRead <= 0)
        return text;
    return text + QLatin1Char('\n') + texts().subscriptionLinksNotRead(notRead);
}

// 0 means no automatic update; the others are 3, 12 and 24 hours in milliseconds.
// intervalChoices() extends a copy, so this list stays as it is.
const QList<int>& standardIntervals() {
    static const QList<int> v = {0, 3 * SubscriptionDialogState::kHourMs,
                                 12 * SubscriptionDialogState::kHourMs,
                                 24 * SubscriptionDialogState::kHourMs};
    return v;
}

} // namespace

QString parsedUrlScheme(const QString& url) {
    const QUrl parsed(url.trimmed(), QUrl::StrictMode);
    return parsed.isValid() ? parsed.scheme().toLower() : QString();
}

// The manager, the preferences and the clock must last until the last operation has ended, which
// after release() can be later than the dialog. An empty reload function is allowed;
// reloadServerList() then does nothing.
SubscriptionDialogState::SubscriptionDialogState(SubscriptionManager& manager, PreferencesStore& preferences,
                                                 const platform::Clock& clock,
                                                 std::function<QCoro::Task<void>()> reloadSubscriptionNodes,
                                                 QString freeNodeListUrl, QObject* parent)
    : QObject(parent)
    , m_manager(manager)
    , m_prefs(preferences)
    , m_clock(clock)
    , m_reloadSubscriptionNodes(std::move(reloadSubscriptionNodes))
    , m_freeNodeListUrl(std::move(freeNodeListUrl)) {}

SubscriptionDialogState::~SubscriptionDialogState() = default;

// Decides who deletes the object. dispose() comes first, so that a running operation gives up. An
// idle state is deleted on return by the unique_ptr; otherwise the pointer lets go, because the
// running coroutine still uses the members after its wait, and m_released leaves the deletion to
// operationEnded().
void SubscriptionDialogState::release(std::unique_ptr<SubscriptionDialogState> state) {
    if (!state)
        return;
    state->dispose();
    if (state->isIdle())
        return;
    state->m_released = true;
    // The operation under way deletes it once it has ended.
    state.release();
}

// Called by both outer methods when their work is over; false tells them to answer an empty
// outcome. A released object has no other owner and so arranges its own end, with deleteLater()
// because the calling coroutine is still running inside it.
bool SubscriptionDialogState::operationEnded() {
    if (m_released) {
        deleteLater();
        return false;
    }
    return !m_disposed;
}

// A stored interval that is not standard must be in the list, or the box could not show it. With 6
// hours both saved and selected, the first pass appends it and the second finds it there, which
// gives five choices.
QList<int> SubscriptionDialogState::intervalChoices() const {
    QList<int> choices = standardIntervals();
    for (int extra : {m_savedInterval, m_selectedInterval})
        if (!choices.contains(extra))
            choices.append(extra);
    return choices;
}

// An error blocks the update, also one left by a failed update, until an edit, a paste, a clear or
// a new save removes it.
bool SubscriptionDialogState::canUpdateNow() const {
    return isIdle() && !m_url.text().isEmpty() && !m_errorText;
}

// nullopt removes the error. Steps that assign m_errorText directly rely on a later refresh() to
// show it.
void SubscriptionDialogState::setError(std::optional<QString> text) {
    m_errorText = std::move(text);
    refresh();
}

// ---- loading --------------------------------------------------------------------------------

QCoro::Task<Subscription> SubscriptionDialogState::findUserSubscription() {
    // The first entry that is not built in counts as the user's. Without one an empty subscription
    // comes back, which callers recognise by isEmpty().
    auto loading = m_manager.loadSubscriptions();
    const std::vector<Subscription> all = co_await loading;
    for (const Subscription& s : all)
        if (isUserSubscription(s))
            co_return s;
    co_return emptySubscription();
}

// Fills the fields from the stored subscription or, when there is none, puts the given list URL
// into the input. That suggestion leaves m_savedUrl unset, so a save treats it as a new URL. A
// failure is only logged.
QCoro::Task<void> SubscriptionDialogState::loadUserSubscription() {
    const Attempt alive = m_life.token();
    try {
        auto finding = findUserSubscription();
        const Subscription sub = co_await finding;
        if (!alive || !isShown())
            co_return;
        if (!sub.isEmpty()) {
            // The nodes are read before any field is set, so a dialog closed during this wait
            // leaves the fields untouched.
            auto reading = m_manager.getSubscriptionNodes(sub.id);
            const std::vector<Json> nodes = co_await reading;
            if (!alive || !isShown())
                co_return;
            m_savedUrl = sub.url;
            m_url.setText(sub.url);
            m_lastUpdate = sub.lastUpdated;
            m_nodeCount = int(nodes.size());
            refresh();
            // A missing or negative stored value counts as 0. Saved and selected interval start
            // out equal, so opening the dialog is not yet a change to save.
            const int stored = m_prefs.getInt(key(SubscriptionManager::kUpdateIntervalKey)).value_or(0);
            m_selectedInterval = m_savedInterval = std::max(stored, 0);
            refresh();
        } else {
            m_url.setText(m_freeNodeListUrl);
            refresh();
        }
    } catch (const std::exception& e) {
        kLog.error(QStringLiteral("加载订阅失败"), tarnix::errorText(e));
    }
}

// ---- input ----------------------------------------------------------------------------------

bool SubscriptionDialogState::validateSubscriptionUrl(const QString& input) {
    // Empty text passes, because saving it is how a subscription is removed. On failure the error
    // is already set, so callers only have to stop.
    const QString text = input.trimmed();
    if (text.isEmpty())
        return true;
    // Counted before parsing, so that two URLs get their own message instead of the one for an
    // invalid URL. Blank lines between do not count.
    int lines = 0;
    for (const QString& line : text.split(QLatin1Char('\n')))
        if (!line.trimmed().isEmpty())
            ++lines;
    if (lines > 1) {
        setError(texts().onlyOneUrlAllowed());
        return false;
    }
    const QUrl url(text, QUrl::StrictMode);
    // A strict parse also accepts a relative address such as example.com/list, so the missing
    // scheme needs a test of its own.
    if (!url.isValid() || url.scheme().isEmpty()) {
        setError(texts().invalidUrl());
        return false;
    }
    const QString scheme = url.scheme().toLower();
    if (scheme != QLatin1String("http") && scheme != QLatin1String("https")) {
        setError(texts().onlyHttpHttpsAllowed());
        return false;
    }
    // "https:list.txt" has a scheme but nowhere to download from.
    if (url.host().isEmpty()) {
        setError(texts().invalidUrl());
        return false;
    }
    return true;
}

// Runs on every change of the input. Removing the error also lets the update button work again;
// the last result stays.
void SubscriptionDialogState::editUrl(const QString& text) {
    m_url.setText(text);
    if (m_errorText)
        setError(std::nullopt);
}

// Changes only the input and the selected interval. The stored subscription goes when a following
// save finds its URL emptied.
void SubscriptionDialogState::clear() {
    if (!isIdle())
        return;
    m_url.setText(QString());
    m_errorText.reset();
    m_selectedInterval = 0;
    refresh();
}

// Takes effect with the next save; until then the stored value and the running timer stay as they
// are.
void SubscriptionDialogState::chooseInterval(int intervalMs) {
    if (!isIdle())
        return;
    m_selectedInterval = std::max(intervalMs, 0);
    refresh();
}

// nullopt is logged as a failed read, while empty text is ignored so that it does not wipe the
// input. The pasted text is not checked here but when it is saved or used for an update.
void SubscriptionDialogState::pasteSubscriptionUrl(const std::optional<QString>& clipboardText) {
    if (!clipboardText) {
        kLog.warn(QStringLiteral("粘贴失败"));
        return;
    }
    if (clipboardText->isEmpty() || m_disposed || !isIdle())
        return;
    m_url.setText(*clipboardText);
    m_errorText.reset();
    refresh();
}

// Stores the value and brings the timer in line with it, so the two agree. 12 hours is stored in
// milliseconds, starts the timer and is logged as 12; 0 or less is stored as 0 and stops it.
void SubscriptionDialogState::setAutoUpdateInterval(int intervalMs) {
    const int ms = std::max(intervalMs, 0);
    m_prefs.setInt(key(SubscriptionManager::kUpdateIntervalKey), ms);
    if (ms == 0) {
        m_manager.stopAutoUpdateTimer();
        kLog.info(QStringLiteral("停止订阅自动更新"));
    } else {
        m_manager.startAutoUpdateTimer(ms);
        kLog.info(QStringLiteral("启动订阅自动更新: ") + QString::number(ms / kHourMs) +
                  QStringLiteral("小时"));
    }
}

// Uses the same clock as lastUpdatedText(), so stored and displayed times have one source.
void SubscriptionDialogState::storeNow(const char* k) {
    m_prefs.setString(key(k), isoTime(m_clock.now()));
}

// An exception ends here in the log: the change is already stored by then, and a failed reload
// must not turn it into a failed save or update.
QCoro::Task<void> SubscriptionDialogState::reloadServerList() {
    if (!m_reloadSubscriptionNodes)
        co_return;
    try {
        auto reloading = m_reloadSubscriptionNodes();
        co_await reloading;
    } catch (const std::exception& e) {
        kLog.error(QStringLiteral("刷新订阅节点失败"), tarnix::errorText(e));
    }
}

// The first match wins, so the order matters when error and reason are both set:
// "not_subscription" is reported ahead of "no_links". nullopt leaves the wording to the caller.
std::optional<QString> SubscriptionDialogState::failureCauseText(const SubscriptionUpdate& result) {
    const QString& error = result.error;
    const QString& reason = result.reason;
    if (error == QLatin1String("no_room"))
        return texts().subscriptionNoRoom();
    if (reason == QLatin1String("not_subscription"))
        return texts().subscriptionNotASubscription();
    if (error == QLatin1String("no_links"))
        return texts().subscriptionNoUsableLinks();
    if (reason == QLatin1String("not_found"))
        return texts().subscriptionNotFound();
    if (reason == QLatin1String("network"))
        return texts().subscriptionUnreachable();
    // The text quotes the status number, so a refusal without one falls through to the caller's
    // general text.
    if (reason == QLatin1String("refused") && result.status.value_or(0) > 0)
        return texts().subscriptionServerRefused(*result.status);
    return std::nullopt;
}

// Keeps the toast as the result shown inside the dialog, which also makes carryOut() leave the
// dialog open. Outcomes that should close it at once must not pass through here.
PageOutcome SubscriptionDialogState::reported(PageOutcome outcome) {
    m_result = outcome.toast;
    refresh();
    return outcome;
}

// The two known codes have their own texts; for others the message in the answer is used, and the
// general text if that is empty.
QString SubscriptionDialogState::addFailureText(const SubscriptionChange& result) const {
    const QString& error = result.error;
    if (error == QLatin1String("duplicate"))
        return texts().subscriptionAlreadyExists();
    if (error == QLatin1String("invalid_url"))
        return texts().invalidSubscriptionUrl();
    const QString& message = result.message;
    return message.isEmpty() ? texts().subscriptionAddFailed() : message;
}

// ---- saving ---------------------------------------------------------------------------------

QCoro::Task<PageOutcome> SubscriptionDialogState::saveSubscription() {
    // The outer half of a save; saveSteps() does the work. An empty outcome shows no toast and
    // leaves the dialog open.
    if (!isIdle() || m_disposed)
        co_return PageOutcome{};
    const QString url = m_url.text().trimmed();
    if (!validateSubscriptionUrl(url))
        co_return PageOutcome{};
    const Attempt alive = m_life.token();
    // Set before the first wait, so a second click finds the state busy. The old result must go as
    // well, or carryOut() would take it for this save's and keep the dialog open.
    m_saving = true;
    m_errorText.reset();
    m_result.reset();
    refresh();
    PageOutcome outcome;
    try {
        auto saving = saveSteps(url);
        outcome = co_await saving;
    } catch (const std::exception& e) {
        kLog.error(QStringLiteral("保存订阅失败"), tarnix::errorText(e));
        if (alive && isShown())
            m_errorText = texts().subscriptionOperationFailed(tarnix::errorText(e));
        outcome = PageOutcome{};
    }
    // The object is gone, so not even the flag may be written.
    if (!alive)
        co_return PageOutcome{};
    // Success, refusal and exception all get here, as the catch above does not return; otherwise
    // the dialog would stay locked.
    m_saving = false;
    if (!operationEnded())
        co_return PageOutcome{};
    refresh();
    co_return outcome;
}

// Walks over its own copy of the list, so deleting does not disturb the loop. It removes every
// user entry, not just the first one that findUserSubscription() would show.
QCoro::Task<void> SubscriptionDialogState::removeUserSubscriptions() {
    auto loading = m_manager.loadSubscriptions();
    const std::vector<Subscription> all = co_await loading;
    for (const Subscription& s : all) {
        if (!isUserSubscription(s))
            continue;
        auto deleting = m_manager.deleteSubscription(s.id);
        co_await deleting;
    }
}

// Takes one of four paths: a new URL, an emptied URL, only another interval, or no change. With
// nothing saved, value_or() makes an empty input count as unchanged, so there is nothing to
// delete. The URL is passed by value so that it lasts through the waits.
QCoro::Task<PageOutcome> SubscriptionDialogState::saveSteps(QString url) {
    const Attempt alive = m_life.token();
    const bool urlChanged = url != m_savedUrl.value_or(QString());
    const bool intervalChanged = m_selectedInterval != m_savedInterval;

    if (urlChanged && !url.isEmpty()) {
        kLog.info(QStringLiteral("订阅URL发生变化，更新订阅"));
        // Plain http is allowed when the user typed it, in any letter case.
        const bool allowInsecure = parsedUrlScheme(url) == QLatin1String("http");
        if (!SubscriptionManager::isAllowedSubscriptionUrl(url, allowInsecure)) {
            // Checked before anything is removed: a refused URL keeps the old subscription.
            m_errorText = texts().invalidSubscriptionUrl();
            kLog.warn(QStringLiteral("订阅添加失败: ") + *m_errorText);
            co_return PageOutcome{};
        }
        // The old subscription stays stored until the new one has delivered nodes; then one write
        // swaps them, so a failed change, an exit or a kill meanwhile loses nothing.
        auto replacing = m_manager.replaceSubscriptions(&isUserSubscription, url, texts().userSubscription(),
                                                        allowInsecure, m_requests);
        const SubscriptionChange result = co_await replacing;
        if (!alive)
            co_return PageOutcome{};
        const SubscriptionUpdate updateResult = result.update.value_or(SubscriptionUpdate{});
        const int count = updateResult.nodeCount;
        if (!result.success) {
            if (!alive || !isShown())
                co_return PageOutcome{};
            // Without an update part only the change's own error can be shown, such as a
            // duplicate; with one, the download's cause is used below.
            if (!result.update) {
                m_errorText = addFailureText(result);
                kLog.warn(QStringLiteral("订阅添加失败: ") + *m_errorText);
                co_return PageOutcome{};
            }
            // When no cause is known, a download that worked but gave no usable nodes is told
            // apart from one that failed.
            m_errorText = failureCauseText(updateResult)
                              .value_or(updateResult.success ? texts().translate(i18n::keys::noQualifiedNodes)
                                                             : texts().translate(i18n::keys::updateFailed));
            kLog.warn(QStringLiteral("新订阅未提供节点，保留原订阅: ") + *m_errorText);
            co_return reported(PageOutcome{
                toast(withLinksNotRead(*m_errorText, updateResult), ToastKind::Failure), std::nullopt});
        }
        // Swapped: the time, the interval and the server list follow it, the dialog still there or not.
        storeNow(SubscriptionManager::kLastUserUpdateKey);
        // Still the choice made before the save, as chooseInterval() refuses changes while one
        // runs.
        const int interval = m_selectedInterval;
        if (alive && isShown()) {
            // The dialog stays open on the result, so the saved values must follow now; a second
            // save then finds no change.
            m_savedUrl = url;
            m_lastUpdate = m_clock.now();
            m_nodeCount = count;
            m_savedInterval = interval;
            refresh();
        }
        kLog.info(QStringLiteral("订阅添加成功: ") + QString::number(count) + QStringLiteral(" 个节点"));
        setAutoUpdateInterval(interval);
        auto reloading = reloadServerList();
        co_await reloading;
        if (!alive || !isShown())
            co_return PageOutcome{};
        co_return reported(
            PageOutcome{toast(withLinksNotRead(texts().subscriptionAddedWithNodes(count), updateResult),
                              ToastKind::Success),
                        QVariant(true)});
    }

    // The input is empty here and a URL was saved, so this is a deletion. The entries go first: if
    // that throws, the timer, the interval and the stored time stay as they were.
    if (urlChanged) {
        kLog.info(QStringLiteral("删除用户订阅"));
        auto removing = removeUserSubscriptions();
        co_await removing;
        m_manager.stopAutoUpdateTimer();
        setAutoUpdateInterval(0);
        m_prefs.remove(key(SubscriptionManager::kLastUserUpdateKey));
        auto reloading = reloadServerList();
        co_await reloading;
        if (!alive || !isShown())
            co_return PageOutcome{};
        m_savedUrl.reset();
        m_savedInterval = 0;
        // Not passed through reported(), so the dialog closes at once and answers true.
        co_return PageOutcome{toast(texts().subscriptionDeleted(), ToastKind::Success), QVariant(true)};
    }

    // The nodes are the same, so nothing is downloaded or reloaded, and the empty QVariant tells
    // the opener that the subscription did not change.
    if (intervalChanged) {
        kLog.info(QStringLiteral("仅更新间隔发生变化，保存设置"));
        setAutoUpdateInterval(m_selectedInterval);
        m_savedInterval = m_selectedInterval;
        co_return PageOutcome{toast(texts().saved(), ToastKind::Success), QVariant()};
    }

    kLog.info(QStringLiteral("无变化，关闭对话框"));
    // QVariant() is a value and so closes the dialog, unlike the nullopt of a failure.
    co_return PageOutcome{std::nullopt, QVariant()};
}

// ---- update now -----------------------------------------------------------------------------

QCoro::Task<PageOutcome> SubscriptionDialogState::updateSubscriptionNow() {
    // Built like saveSubscription(), with m_updating as its flag and updateSteps() for the work.
    if (!isIdle() || m_disposed)
        co_return PageOutcome{};
    const Attempt alive = m_life.token();
    m_updating = true;
    m_errorText.reset();
    m_result.reset();
    refresh();
    PageOutcome outcome;
    try {
        auto updating = updateSteps();
        outcome = co_await updating;
    } catch (const std::exception& e) {
        kLog.error(QStringLiteral("订阅更新异常"), tarnix::errorText(e));
        // Unlike a save, an exception here also brings a toast, so its text is needed for both;
        // nullopt keeps the dialog open.
        const QString text = texts().updateFailedError(tarnix::errorText(e));
        if (alive && isShown())
            m_errorText = text;
        outcome = PageOutcome{toast(text, ToastKind::Failure, 5000), std::nullopt};
    }
    if (!alive)
        co_return PageOutcome{};
    m_updating = false;
    if (!operationEnded())
        co_return PageOutcome{};
    refresh();
    co_return outcome;
}

// A stored subscription is updated from its own entry, whatever the input holds; an edited URL
// counts only once it is saved. With nothing stored, the typed URL is added first.
QCoro::Task<PageOutcome> SubscriptionDialogState::updateSteps() {
    const Attempt alive = m_life.token();
    auto finding = findUserSubscription();
    const Subscription sub = co_await finding;
    if (!alive || !isShown())
        co_return PageOutcome{};
    if (!sub.isEmpty()) {
        auto updating = m_manager.updateSubscription(sub.id, m_requests);
        SubscriptionUpdate result = co_await updating;
        if (!alive)
            co_return PageOutcome{};
        auto finishing = finishUpdate(sub.id, std::move(result), false);
        co_return co_await finishing;
    }

    const QString url = m_url.text().trimmed();
    // An input of nothing but blanks gets this far, since canUpdateNow() tests the untrimmed text.
    if (url.isEmpty()) {
        m_errorText = texts().enterSubscriptionUrl();
        co_return PageOutcome{toast(texts().enterSubscriptionUrl(), ToastKind::Refused), std::nullopt};
    }
    if (!validateSubscriptionUrl(url))
        co_return PageOutcome{};
    kLog.info(QStringLiteral("检测到未保存的订阅，自动保存后更新"));
    const bool allowInsecure = parsedUrlScheme(url) == QLatin1String("http");
    auto adding = m_manager.addSubscription(url, texts().userSubscription(), allowInsecure, m_requests);
    const SubscriptionChange added = co_await adding;
    if (!alive)
        co_return PageOutcome{};
    if (!added.success) {
        if (!alive || !isShown())
            co_return PageOutcome{};
        m_errorText = addFailureText(added);
        co_return PageOutcome{toast(*m_errorText, ToastKind::Failure, 5000), std::nullopt};
    }
    const QString id = added.subscription ? added.subscription->id : QString();
    // The add has downloaded the list itself: its answer stands unless a fresh update replaces it.
    SubscriptionUpdate result = added.update.value_or(SubscriptionUpdate{});
    // If the dialog was closed during the add, the second update is left out and finishUpdate()
    // works with the add's own answer.
    if (alive && isShown()) {
        m_savedUrl = url;
        refresh();
        kLog.info(QStringLiteral("订阅保存成功，开始更新"));
        auto updating = m_manager.updateSubscription(id, m_requests);
        SubscriptionUpdate fresh = co_await updating;
        if (!alive)
            co_return PageOutcome{};
        if (!fresh.skipped)
            result = std::move(fresh);
    }
    auto finishing = finishUpdate(id, std::move(result), true);
    co_return co_await finishing;
}

// The common end of both update paths. justAdded marks that the add has just downloaded nodes, so
// even a skipped answer goes on to store the time and reload the list. id and result are passed by
// value, as they must last through the waits.
QCoro::Task<PageOutcome> SubscriptionDialogState::finishUpdate(QString id, SubscriptionUpdate result,
                                                               bool justAdded) {
    const Attempt alive = m_life.token();
    if (!result.success) {
        kLog.warn(QStringLiteral("订阅更新失败"));
        if (!alive || !isShown())
            co_return PageOutcome{};
        m_errorText = failureCauseText(result).value_or(texts().translate(i18n::keys::updateFailed));
        co_return reported(
            PageOutcome{toast(withLinksNotRead(*m_errorText, result), ToastKind::Failure), std::nullopt});
    }
    if (result.skipped && !justAdded) {
        // Answered by the guard against back-to-back updates: nothing was downloaded, so the
        // stored time and count stay and no fresh nodes are announced.
        kLog.info(QStringLiteral("订阅刚刚更新过，未重新下载"));
        if (!alive || !isShown())
            co_return PageOutcome{};
        // Only a hint: it is not kept as a result, and the dialog stays open.
        co_return PageOutcome{toast(texts().subscriptionRecentlyUpdated(), ToastKind::Info), std::nullopt};
    }
    // Fresh nodes are stored: their time and the server list follow, the dialog still there or not.
    storeNow(SubscriptionManager::kLastUserUpdateKey);
    auto reloading = reloadServerList();
    co_await reloading;
    if (!alive || !isShown())
        co_return PageOutcome{};
    // The count is read back from the stored nodes instead of being taken from the answer, so the
    // dialog shows what is there now.
    auto reading = m_manager.getSubscriptionNodes(id);
    const std::vector<Json> nodes = co_await reading;
    if (!alive || !isShown())
        co_return PageOutcome{};
    m_lastUpdate = m_clock.now();
    m_nodeCount = int(nodes.size());
    if (m_nodeCount == 0) {
        // Updated, but nothing in it answered: that is no success to announce.
        m_errorText = texts().translate(i18n::keys::noQualifiedNodes);
        refresh();
        kLog.warn(QStringLiteral("订阅更新后没有可用节点"));
        co_return reported(
            PageOutcome{toast(withLinksNotRead(*m_errorText, result), ToastKind::Failure), std::nullopt});
    }
    refresh();
    kLog.info(QStringLiteral("订阅更新成功: ") + QString::number(m_nodeCount) + QStringLiteral(" 个节点"));
    co_return reported(
        PageOutcome{toast(withLinksNotRead(texts().subscriptionUpdatedWithNodes(m_nodeCount), result),
                          ToastKind::Success),
                    QVariant(true)});
}

// ---- texts ----------------------------------------------------------------------------------

QString SubscriptionDialogState::lastUpdatedText() const {
    return lastUpdatedText(m_lastUpdate, m_clock.now());
}

// Each step rounds down: 59 seconds is just now, 119 seconds is 1 minute ago and 47 hours is 1 day
// ago. From 7 days on the date itself is given.
QString SubscriptionDialogState::lastUpdatedText(const std::optional<QDateTime>& t, const QDateTime& now) {
    if (!t || !t->isValid())
        return texts().neverUpdated();
    const qint64 seconds = t->secsTo(now);
    // A time ahead of now, as after the clock was set back, gives negative seconds and also reads
    // as just now.
    if (seconds < 60)
        return texts().justNow();
    const qint64 minutes = seconds / 60;
    if (minutes < 60)
        return texts().nMinutesAgo(int(minutes));
    const qint64 hours = minutes / 60;
    if (hours < 24)
        return texts().nHoursAgo(int(hours));
    const qint64 days = hours / 24;
    if (days < 7)
        return texts().nDaysAgo(int(days));
    return t->date().toString(QStringLiteral("yyyy-MM-dd"));
}

// Counts whole units only: 12 hours stays in hours, 24 hours becomes 1 day and 48 hours 2 days.
// Zero or less is the label for no automatic update.
QString SubscriptionDialogState::updateIntervalLabel(int intervalMs) {
    if (intervalMs <= 0)
        return texts().noAutoUpdate();
    const int hours = intervalMs / kHourMs;
    if (hours > 23)
        return texts().everyNDays(hours / 24);
    return texts().everyNHours(hours);
}

} // namespace tarnix
