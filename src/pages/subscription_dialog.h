#pragma once
// The modal dialog in which the user sets, changes, refreshes or removes their own subscription.
// The rules live in SubscriptionDialogState; this widget shows them. It is opened with show() and
// answers true when the user subscription was added, deleted or refreshed, nothing otherwise.
// Tapping outside does not close it. Its close button and Esc always do: a save or an update under
// way is then given up (the old subscription stays), and nothing it would show appears. What a
// finished save or update did with the nodes stays in the dialog until the user closes it.
#include "core/attempt.h"
#include "pages/subscription_dialog_state.h"

#include <QVariant>
#include <QWidget>
#include <memory>
#include <qcoro/qcorotask.h>

class QComboBox;
class QFrame;
class QLabel;
class QPlainTextEdit;
class QPushButton;

namespace tarnix {

class BusyButton;
class CircleIconButton;
class DecoratedField;
class PreferencesStore;
class ServerListSource;
class SubscriptionManager;
namespace platform {
class Clock;
}

class SubscriptionDialog : public QWidget {
    Q_OBJECT
public:
    // servers: when it is the server provider, it reloads the subscription nodes after a change.
    SubscriptionDialog(SubscriptionManager& manager, PreferencesStore& preferences,
                       const platform::Clock& clock, ServerListSource* servers,
                       QString freeNodeListUrl = build::freeNodeListUrl(), QWidget* parent = nullptr);
    // Over the program's shared services.
    explicit SubscriptionDialog(ServerListSource* servers, QWidget* parent = nullptr);
    ~SubscriptionDialog() override;

    // Opens the dialog over the context's window and completes with its result.
    static QCoro::Task<QVariant> show(QWidget* context, SubscriptionDialog* dialog);

    SubscriptionDialogState& state() { return *m_state; }

protected:
    // The widgets are made once the dialog is inside its window, so they take that window's theme.
    void showEvent(QShowEvent* event) override;

private:
    void build();
    void sync();
    void carryOut(const PageOutcome& outcome);
    QCoro::Task<void> runSave();
    QCoro::Task<void> runUpdateNow();
    void closeWithNothing();

    std::unique_ptr<SubscriptionDialogState> m_state;
    CircleIconButton* m_close = nullptr;
    QFrame* m_statusLine = nullptr;
    QFrame* m_resultBox = nullptr;
    QLabel* m_resultText = nullptr;
    // What the dialog closes with once the user has read a result it kept open for.
    QVariant m_closeWith;
    QLabel* m_lastUpdated = nullptr;
    QLabel* m_nodeCount = nullptr;
    QComboBox* m_interval = nullptr;
    BusyButton* m_updateNow = nullptr;
    QPlainTextEdit* m_url = nullptr;
    DecoratedField* m_urlField = nullptr;
    QPushButton* m_clear = nullptr;
    QPushButton* m_paste = nullptr;
    BusyButton* m_save = nullptr;
    bool m_built = false;
    Lifetime m_life; // last, so flows resumed while the rest goes see it ended
};

} // namespace tarnix
