/*
 * Draws the subscription dialog and passes edits and clicks on to a SubscriptionDialogState, which
 * holds the rules. Data runs in a circle: a widget signal calls the state, the state announces a
 * change, and sync() copies the state back into the widgets. Saving and updating run as coroutines
 * whose PageOutcome goes to carryOut(), which shows a toast, keeps the dialog open or closes it.
 * The widgets exist only from the first showEvent() on, so code that can run earlier must check
 * for them. On destruction the state is handed over, not simply deleted, since an operation may
 * still be using it.
 */
#include "pages/subscription_dialog.h"

#include "core/app_localizations.h"
#include "core/preferences_store.h"
#include "pages/busy_button.h"
#include "pages/outcome_display.h"
#include "platform/clock.h"
#include "sources/server_provider.h"
#include "sources/subscription_manager.h"
#include "ui/desktop_services.h"
#include "ui/field_decoration.h"
#include "ui/icon_view.h"
#include "ui/overlay_host.h"
#include "ui/shared_widgets.h"
#include "ui/ui_utils.h"

#include <QComboBox>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QVBoxLayout>

namespace tarnix {

namespace {

const AppLocalizations& texts() {
    return AppLocalizations::current();
}

} // namespace

// Connects first and loads last, so no change made by the load goes unheard. The load may end
// before the dialog is shown: sync() then does nothing, and showEvent() fetches the values once
// the widgets exist.
SubscriptionDialog::SubscriptionDialog(SubscriptionManager& manager, PreferencesStore& preferences,
                                       const platform::Clock& clock, ServerListSource* servers,
                                       QString freeNodeListUrl, QWidget* parent)
    : QWidget(parent)
    , m_state(std::make_unique<SubscriptionDialogState>(
          manager, preferences, clock, providerReload(servers, &ServerProvider::reloadSubscriptionNodes),
          std::move(freeNodeListUrl))) {
    setObjectName(QStringLiteral("subscriptionDialog"));
    connect(m_state.get(), &SubscriptionDialogState::changed, this, &SubscriptionDialog::sync);
    // Typing comes through here too: the input calls editUrl(), which sets the controller. The
    // comparison ends that circle and leaves the cursor alone, as setPlainText() would move it to
    // the start.
    connect(&m_state->urlController(), &FieldController::textChanged, this, [this](const QString& t) {
        if (m_url && m_url->toPlainText() != t)
            m_url->setPlainText(t);
        // The URL decides whether the status line shows and whether an update can start.
        sync();
    });
    // Not awaited: the coroutine starts at once and checks the state's own lifetime after each
    // wait.
    m_state->loadUserSubscription();
}

SubscriptionDialog::SubscriptionDialog(ServerListSource* servers, QWidget* parent)
    : SubscriptionDialog(SubscriptionManager::instance(), PreferencesStore::instance(),
                         platform::defaultClock(), servers, build::freeNodeListUrl(), parent) {}

// With a save or an update under way, release() lets the state live until that has ended. m_state
// is null afterwards, so nothing later in the destruction may use it.
SubscriptionDialog::~SubscriptionDialog() {
    SubscriptionDialogState::release(std::move(m_state));
}

QCoro::Task<QVariant> SubscriptionDialog::show(QWidget* context, SubscriptionDialog* dialog) {
    // A tap outside does not close it; its close button and Esc do, a save or an update under way
    // then being given up.
    auto showing = UIUtils::showDialog(
        context, dialog,
        {.barrierDismissible = false, .backDismissible = true, .name = QStringLiteral("subscriptionDialog")});
    co_return co_await showing;
}

// A widget can be shown again after a hide, but the widgets are made only the first time. m_built
// must be true before the sync() below, which does nothing otherwise.
void SubscriptionDialog::showEvent(QShowEvent* event) {
    if (!m_built) {
        m_built = true;
        // However its layer closes, what runs is given up at once.
        if (OverlayLayer* layer = OverlayHost::layerOf(this))
            connect(layer, &OverlayLayer::finished, this, [this] { m_state->dispose(); });
        build();
        // The controller may have received its URL before the input existed, so the text is copied
        // here once.
        m_url->setPlainText(m_state->urlController().text());
        sync();
    }
    QWidget::showEvent(event);
}

// Makes the widgets from top to bottom and connects them; values that change stay blank for sync()
// to fill. Names such as statusLine are also selectors in the style sheets here, so both must be
// changed together.
void SubscriptionDialog::build() {
    const Theme& theme = themeOf(this);
    setMinimumWidth(340);
    auto* col = new QVBoxLayout(this);
    col->setContentsMargins(20, 16, 20, 16);
    col->setSpacing(12);

    auto* titleRow = new QHBoxLayout;
    auto* icon = new ui::IconView(ui::Icon::Subscriptions, 24);
    icon->setColor(theme.primary);
    titleRow->addWidget(icon);
    QLabel* title = makeTextLabel(texts().subscriptionManagement(), 18, 700, theme.onSurface);
    titleRow->addWidget(title, 1);
    m_close =
        new CircleIconButton(ui::Icon::Close, 32, 18, withAlpha(theme.onSurface, 0.06), theme.onSurface);
    m_close->setObjectName(QStringLiteral("closeButton"));
    m_close->setAccessibleName(texts().close());
    connect(m_close, &QAbstractButton::clicked, this, &SubscriptionDialog::closeWithNothing);
    titleRow->addWidget(m_close);
    col->addLayout(titleRow);

    QLabel* description = makeTextLabel(texts().subscriptionDescription(), 14, 400, bodySmallColor(theme));
    description->setWordWrap(true);
    col->addWidget(description);

    m_statusLine = new QFrame;
    m_statusLine->setObjectName(QStringLiteral("statusLine"));
    // Without the selector the border would pass on to the labels inside the frame.
    m_statusLine->setStyleSheet(QStringLiteral("#statusLine { border: 1px solid %1; border-radius: 10px; }")
                                    .arg(cssColor(dividerColor(theme))));
    auto* statusRow = new QHBoxLayout(m_statusLine);
    statusRow->setContentsMargins(12, 8, 12, 8);
    m_lastUpdated = makeTextLabel(QString(), 13, 400, bodySmallColor(theme));
    m_lastUpdated->setObjectName(QStringLiteral("lastUpdatedText"));
    statusRow->addWidget(m_lastUpdated, 1);
    auto* divider = new QFrame;
    divider->setFrameShape(QFrame::VLine);
    divider->setStyleSheet(QStringLiteral("color: %1;").arg(cssColor(dividerColor(theme))));
    statusRow->addWidget(divider);
    m_nodeCount = makeTextLabel(QString(), 14, 700, theme.onSurface);
    m_nodeCount->setObjectName(QStringLiteral("nodeCount"));
    statusRow->addWidget(m_nodeCount);
    // The line shows only while the URL input holds text; its place stays, so that typing neither
    // grows the dialog nor moves the buttons under the user's pointer.
    QSizePolicy keepPlace = m_statusLine->sizePolicy();
    keepPlace.setRetainSizeWhenHidden(true);
    m_statusLine->setSizePolicy(keepPlace);
    col->addWidget(m_statusLine);

    // The result of the last save or update: here no toast of the page behind can replace it.
    m_resultBox = new QFrame;
    m_resultBox->setObjectName(QStringLiteral("resultBox"));
    auto* resultRow = new QHBoxLayout(m_resultBox);
    resultRow->setContentsMargins(12, 8, 12, 8);
    m_resultText = makeTextLabel(QString(), 13, 500, theme.onSurface);
    m_resultText->setObjectName(QStringLiteral("resultText"));
    m_resultText->setWordWrap(true);
    resultRow->addWidget(m_resultText, 1);
    m_resultBox->setVisible(false);
    col->addWidget(m_resultBox);

    auto* intervalRow = new QHBoxLayout;
    m_interval = new QComboBox;
    m_interval->setObjectName(QStringLiteral("intervalSelect"));
    // activated fires only for a choice by the user, not when sync() refills the box or sets its
    // index. The state gets the milliseconds stored with the entry, not its position.
    connect(m_interval, &QComboBox::activated, this,
            [this](int index) { m_state->chooseInterval(m_interval->itemData(index).toInt()); });
    // The select of the add/edit form: the one decoration of every input.
    intervalRow->addWidget(new DecoratedField(fieldDecoration(this, {}), m_interval), 1, Qt::AlignVCenter);
    m_updateNow = new BusyButton(texts().updateNow());
    m_updateNow->setObjectName(QStringLiteral("updateNowButton"));
    filledButtonStyle(this).apply(m_updateNow);
    // The returned task is dropped; the coroutine runs on by itself and checks m_life after its
    // wait.
    connect(m_updateNow, &QPushButton::clicked, this, [this] { runUpdateNow(); });
    intervalRow->addWidget(m_updateNow);
    col->addLayout(intervalRow);

    m_url = new QPlainTextEdit;
    m_url->setObjectName(QStringLiteral("urlInput"));
    m_url->setPlaceholderText(texts().enterSubscriptionUrl());
    // Tab moves on to the next control instead of putting a tab character into the URL.
    m_url->setTabChangesFocus(true);
    const int line = m_url->fontMetrics().lineSpacing();
    // Room for four to five lines: with a line spacing of 18 the height stays between 88 and 106.
    m_url->setMinimumHeight(4 * line + 16);
    m_url->setMaximumHeight(5 * line + 16);
    connect(m_url, &QPlainTextEdit::textChanged, this, [this] { m_state->editUrl(m_url->toPlainText()); });
    m_urlField = new DecoratedField(
        fieldDecoration(this, {.label = texts().subscriptionUrl(), .hint = texts().enterSubscriptionUrl()}),
        m_url);
    col->addWidget(m_urlField);

    auto* note = new QFrame;
    note->setObjectName(QStringLiteral("onlyOneNote"));
    note->setStyleSheet(QStringLiteral("#onlyOneNote { background: %1; border-radius: 10px; }")
                            .arg(cssColor(withAlpha(theme.primary, 0.08))));
    auto* noteRow = new QHBoxLayout(note);
    noteRow->setContentsMargins(10, 8, 10, 8);
    auto* noteIcon = new ui::IconView(ui::Icon::Info, 18);
    noteIcon->setColor(theme.primary);
    noteRow->addWidget(noteIcon);
    QLabel* noteText = makeTextLabel(texts().onlyOneUrlAllowed(), 13, 400, theme.onSurface);
    noteText->setWordWrap(true);
    noteRow->addWidget(noteText, 1);
    col->addWidget(note);

    auto* actions = new QHBoxLayout;
    actions->setSpacing(8);
    m_clear = new QPushButton(texts().clear());
    m_clear->setObjectName(QStringLiteral("clearButton"));
    outlinedButtonStyle(this).apply(m_clear);
    connect(m_clear, &QPushButton::clicked, this, [this] { m_state->clear(); });
    m_paste = new QPushButton(texts().pasteUrl());
    m_paste->setObjectName(QStringLiteral("pasteButton"));
    // Only the light theme gives this button a colour of its own; with nullopt the choice is left
    // to the style.
    filledButtonStyle(this, theme.isDark() ? std::nullopt : std::optional<QColor>(kWarningOrange))
        .apply(m_paste);
    connect(m_paste, &QPushButton::clicked, this,
            [this] { m_state->pasteSubscriptionUrl(DesktopServices::clipboard().text()); });
    m_save = new BusyButton(texts().save());
    m_save->setObjectName(QStringLiteral("saveButton"));
    filledButtonStyle(this).apply(m_save);
    connect(m_save, &QPushButton::clicked, this, [this] { runSave(); });
    // The casts give the list one element type, as m_save is a BusyButton.
    for (QPushButton* b : {static_cast<QPushButton*>(m_clear), m_paste, static_cast<QPushButton*>(m_save)}) {
        fitButton(b, 68, 140);
        actions->addWidget(b, 1);
    }
    col->addLayout(actions);
}

// Copies the whole state whichever part has changed, so callers need not say what to refresh. It
// may be called before the widgets exist.
void SubscriptionDialog::sync() {
    if (!m_built)
        return;
    const SubscriptionDialogState& s = *m_state;
    const bool idle = s.isIdle();
    m_url->setReadOnly(!idle);
    m_url->setEnabled(idle);
    m_interval->setEnabled(idle);
    m_clear->setEnabled(idle);
    m_paste->setEnabled(idle);
    m_save->setBusy(s.isSaving());
    m_save->setEnabled(idle);
    m_updateNow->setBusy(s.isUpdating());
    m_updateNow->setEnabled(s.canUpdateNow());

    m_statusLine->setVisible(!s.urlController().text().isEmpty());
    m_lastUpdated->setText(s.lastUpdatedText());
    m_nodeCount->setText(QString::number(s.nodeCount()));
    m_urlField->setErrorText(s.errorText().value_or(QString()));
    if (const auto& result = s.result()) {
        // Success is green, any other kind red. When there is no result the old text and colour
        // may stay, since the box is hidden below.
        const QColor tone = result->kind == ToastKind::Success ? kSuccessGreen : kFailureRed;
        m_resultBox->setStyleSheet(
            QStringLiteral("#resultBox { background: %1; border: 1px solid %2; border-radius: 10px; }")
                .arg(cssColor(withAlpha(tone, 0.10)), cssColor(withAlpha(tone, 0.45))));
        m_resultText->setText(result->text);
    }
    m_resultBox->setVisible(s.result().has_value());

    const QList<int> choices = s.intervalChoices();
    // The list is the standard choices plus a stored interval that is not among them, so its
    // length tells when it has changed. With 6 hours stored there are five entries; once a
    // standard choice is saved there are four.
    if (m_interval->count() != choices.size()) {
        m_interval->clear();
        for (int ms : choices)
            m_interval->addItem(SubscriptionDialogState::updateIntervalLabel(ms), ms);
    }
    // Set on every sync, because a load or a clear changes the interval without the box. An
    // interval not found gives -1, which max() turns into the first entry.
    m_interval->setCurrentIndex(std::max(0, int(choices.indexOf(s.selectedInterval()))));
}

// closeWith has two levels: without a value the dialog stays open, while any value, even an empty
// QVariant, closes it. A save without changes brings QVariant() and closes; a refused URL brings
// nullopt and stays.
void SubscriptionDialog::carryOut(const PageOutcome& outcome) {
    if (outcome.toast)
        showOutcomeToast(this, *outcome.toast);
    if (!outcome.closeWith)
        return;
    // Only outcomes that went through the state's reported() leave a result here. A deletion or a
    // mere interval change has none and closes at once.
    if (m_state->result()) {
        // A result to read: the dialog stays and closes with it when the user closes it.
        m_closeWith = *outcome.closeWith;
        return;
    }
    UIUtils::closeDialog(this, *outcome.closeWith);
}

// m_closeWith starts as an empty QVariant, meaning no change. A later failed attempt does not
// reset it, so an earlier success is still answered.
void SubscriptionDialog::closeWithNothing() {
    // Also while a save or an update runs: it is then given up. A result the dialog was showing
    // closes with what it answered.
    UIUtils::closeDialog(this, m_closeWith);
}

// The token is taken before the wait, because the dialog can be destroyed while the state goes on
// saving. After the wait no member may be touched until it has been checked.
QCoro::Task<void> SubscriptionDialog::runSave() {
    const Attempt alive = m_life.token();
    auto saving = m_state->saveSubscription();
    const PageOutcome outcome = co_await saving;
    if (!alive)
        co_return;
    carryOut(outcome);
}

// Guarded like runSave(). If the dialog was closed but not yet destroyed, the state answers an
// empty outcome and carryOut() does nothing.
QCoro::Task<void> SubscriptionDialog::runUpdateNow() {
    const Attempt alive = m_life.token();
    auto updating = m_state->updateSubscriptionNow();
    const PageOutcome outcome = co_await updating;
    if (!alive)
        co_return;
    carryOut(outcome);
}

} // namespace tarnix
