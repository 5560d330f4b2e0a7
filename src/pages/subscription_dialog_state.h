#pragma once
// The rules of the subscription dialog, without widgets: the user's one subscription URL and the
// period of its automatic updates, checked, saved, refreshed or removed through the subscription
// manager. The built-in subscription is never shown or touched here.
#include "build_settings.h"
#include "core/http_service.h"
#include "pages/field_controller.h"
#include "pages/page_outcome.h"
#include "sources/subscription.h"

#include <QDateTime>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <qcoro/qcorotask.h>
#include <vector>

namespace tarnix {

class PreferencesStore;
class SubscriptionManager;
struct SubscriptionChange;
struct SubscriptionUpdate;
namespace platform {
class Clock;
}

class SubscriptionDialogState : public QObject {
    Q_OBJECT
public:
    using Json = nlohmann::ordered_json;
    static constexpr char kLogTag[] = "SubscriptionManager";
    static constexpr int kHourMs = 60 * 60 * 1000;

    // reloadSubscriptionNodes has the server list read the node pool again after a change.
    // freeNodeListUrl prefills the input of a user without a subscription (empty: nothing).
    SubscriptionDialogState(SubscriptionManager& manager, PreferencesStore& preferences,
                            const platform::Clock& clock,
                            std::function<QCoro::Task<void>()> reloadSubscriptionNodes = {},
                            QString freeNodeListUrl = build::freeNodeListUrl(), QObject* parent = nullptr);
    ~SubscriptionDialogState() override;

    // ---- state ----
    FieldController& urlController() { return m_url; }
    const FieldController& urlController() const { return m_url; }
    bool isSaving() const { return m_saving; }
    bool isUpdating() const { return m_updating; }
    // Every control of the dialog but its close works only while idle.
    bool isIdle() const { return !m_saving && !m_updating; }
    const std::optional<QString>& errorText() const { return m_errorText; }
    // What the last save or update did with the nodes, in words and colour: shown in the dialog
    // itself, where no other toast can replace it. None before any, and after a removal or an
    // interval change.
    const std::optional<ToastRequest>& result() const { return m_result; }
    const std::optional<QString>& savedUrl() const { return m_savedUrl; }
    const std::optional<QDateTime>& lastUpdate() const { return m_lastUpdate; }
    int nodeCount() const { return m_nodeCount; }
    int selectedInterval() const { return m_selectedInterval; }
    int savedInterval() const { return m_savedInterval; }
    // Off, 3 h, 12 h and 24 h in ms; a stored interval that is none of them is offered after them.
    QList<int> intervalChoices() const;
    // Idle, an URL entered and no error shown.
    bool canUpdateNow() const;

    // ---- actions ----
    QCoro::Task<void> loadUserSubscription();
    // The first stored subscription that is not built in; an empty one when there is none.
    QCoro::Task<Subscription> findUserSubscription();
    // Checks the trimmed input; a refusal sets errorText and answers false.
    bool validateSubscriptionUrl(const QString& text);
    QCoro::Task<PageOutcome> saveSubscription();
    QCoro::Task<PageOutcome> updateSubscriptionNow();
    // The clipboard's text, none when it had none.
    void pasteSubscriptionUrl(const std::optional<QString>& clipboardText);
    // Stores the interval and starts or stops the timer that applies it.
    void setAutoUpdateInterval(int intervalMs);
    void chooseInterval(int intervalMs);
    // The user typed: an error shown goes away.
    void editUrl(const QString& text);
    // Empties the input and the error and chooses no automatic update; stores nothing.
    void clear();

    // ---- texts ----
    QString lastUpdatedText() const;
    static QString lastUpdatedText(const std::optional<QDateTime>& t, const QDateTime& now);
    static QString updateIntervalLabel(int intervalMs);

    // The dialog went away: the download of a running operation is given up, and its later steps
    // change nothing of the dialog. What that operation has already stored is carried through
    // (the time, the interval, the server list's reload), so nothing is left half done.
    void dispose() {
        m_disposed = true;
        m_requests.cancel();
    }
    bool isShown() const { return !m_disposed; }
    // The dialog's end: disposes of the state, which an operation under way keeps until it ends.
    static void release(std::unique_ptr<SubscriptionDialogState> state);

Q_SIGNALS:
    // The dialog redraws.
    void changed();

private:
    static bool alive(const QPointer<SubscriptionDialogState>& self) { return self && !self->m_disposed; }
    void refresh() { Q_EMIT changed(); }
    // The operation under way has ended: false when the dialog is gone (a released state goes now).
    bool operationEnded();
    void setError(std::optional<QString> text);
    QCoro::Task<PageOutcome> saveSteps(QString url);
    QCoro::Task<PageOutcome> updateSteps();
    QCoro::Task<PageOutcome> finishUpdate(QString id, SubscriptionUpdate result, bool justAdded);
    // Deletes the user subscriptions and their pool nodes.
    QCoro::Task<void> removeUserSubscriptions();
    QCoro::Task<void> reloadServerList();
    QString addFailureText(const SubscriptionChange& result) const;
    // Why a download or its processing gave no nodes (not found, not a subscription, no usable
    // links, the network, no room in the pool); none when the answer names no cause.
    static std::optional<QString> failureCauseText(const SubscriptionUpdate& result);
    // Remembers the outcome's toast as the dialog's result and hands the outcome on.
    PageOutcome reported(PageOutcome outcome);
    void storeNow(const char* key);

    SubscriptionManager& m_manager;
    PreferencesStore& m_prefs;
    const platform::Clock& m_clock;
    std::function<QCoro::Task<void>()> m_reloadSubscriptionNodes;
    QString m_freeNodeListUrl;

    FieldController m_url;
    bool m_saving = false;
    bool m_updating = false;
    std::optional<QString> m_errorText;
    std::optional<ToastRequest> m_result;
    std::optional<QString> m_savedUrl;
    std::optional<QDateTime> m_lastUpdate;
    int m_nodeCount = 0;
    int m_selectedInterval = 0;
    int m_savedInterval = 0;
    bool m_disposed = false;
    bool m_released = false;
    // The requests of the operation under way, given up when the dialog goes.
    HttpCancelToken m_requests;
};

// The scheme of an URL as it parses ("HTTP://h" -> "http"); empty when it has none.
QString parsedUrlScheme(const QString& url);

} // namespace tarnix
