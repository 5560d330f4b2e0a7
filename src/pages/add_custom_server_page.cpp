/*
 * Creates its widgets at the first show and keeps them in step with a ServerFormModel through
 * signals. Typing and choices go to the model; the model answers through text controllers, which
 * update one editor, or through refreshRequested, which replaces the whole block of manual fields.
 * Saving and importing are coroutines that await a PageOutcome and pass it to carryOut for a
 * toast, a close or both. Until m_built is set the widget pointers are null, so the slots that use
 * them return at once.
 */
#include "pages/add_custom_server_page.h"

#include "core/app_localizations.h"
#include "core/tagged_log.h"
#include "nodes/custom_server_store.h"
#include "pages/busy_button.h"
#include "pages/outcome_display.h"
#include "pages/settings_page.h"
#include "sources/server_provider.h"
#include "ui/app_scroll_behavior.h"
#include "ui/desktop_services.h"
#include "ui/field_decoration.h"
#include "ui/icon_view.h"
#include "ui/shared_widgets.h"
#include "ui/ui_utils.h"

#include <QApplication>
#include <QComboBox>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QRegularExpressionValidator>
#include <QScrollArea>
#include <QStackedWidget>
#include <QTabBar>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

namespace tarnix {

namespace {

// Logs under the model's own tag, so the lines of page and model stand together in the log.
const TaggedLog kLog(QString::fromLatin1(ServerFormModel::kLogTag));

// Asked for again at each use rather than stored, so widgets built or retitled after a language
// change get the new texts.
const AppLocalizations& texts() {
    return AppLocalizations::current();
}

// An empty place of no size, where a hidden field would be.
QWidget* emptyPlace() {
    auto* w = new QWidget;
    w->setFixedSize(0, 0);
    return w;
}

} // namespace

// Makes the model and its connections but no widgets. The model may signal before the page is
// shown; both slots then return early, and buildPage reads the model's state later, so nothing is
// lost.
AddCustomServerPage::AddCustomServerPage(ServerPageArguments arguments, CustomServerStore& store,
                                         ServerListSource* servers, QWidget* parent)
    : Page(parent)
    , m_model(
          std::make_unique<ServerFormModel>(std::move(arguments), store, servers,
                                            providerReload(servers, &ServerProvider::reloadCustomNodes))) {
    setObjectName(QStringLiteral("addCustomServerPage"));
    connect(m_model.get(), &ServerFormModel::refreshRequested, this, &AddCustomServerPage::rebuildManualForm);
    connect(m_model.get(), &ServerFormModel::savingChanged, this, &AddCustomServerPage::syncSaving);
    // The start-up runs after the first frame, only while the page is still there.
    QTimer::singleShot(0, this, [this] { m_model->initFromArguments(); });
}

AddCustomServerPage::AddCustomServerPage(ServerPageArguments arguments, ServerListSource* servers,
                                         QWidget* parent)
    : AddCustomServerPage(std::move(arguments), CustomServerStore::instance(), servers, parent) {}

// The model is a member, so it is still whole while dispose() runs here. The child widgets go
// later still, with the QWidget base, which is after the model has been destroyed.
AddCustomServerPage::~AddCustomServerPage() {
    m_model->dispose();
}

// Before the first show there is no tab bar, so the answer is the tab that buildPage will open.
int AddCustomServerPage::currentTab() const {
    return m_tabs ? m_tabs->currentIndex() : m_model->firstTab();
}

// Has no effect before the first show; the request is not remembered, and buildPage opens the
// model's first tab.
void AddCustomServerPage::setCurrentTab(int index) {
    if (m_tabs)
        m_tabs->setCurrentIndex(index);
}

void AddCustomServerPage::showEvent(QShowEvent* event) {
    if (!m_built) {
        // Set before buildPage, because that ends with rebuildManualForm and syncSaving, which do
        // nothing while the flag is false. Later shows skip the block and keep the widgets with
        // their contents.
        m_built = true;
        buildPage();
    }
    Page::showEvent(event);
}

// The order matters: both tabs must exist before the last two calls, since rebuildManualForm needs
// the protocol box and the field block, and syncSaving needs the buttons of both tabs.
void AddCustomServerPage::buildPage() {
    const bool editing = m_model->isEditMode();
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    // The form's title stands a little larger than a plain bar's.
    m_title =
        makeTextLabel(editing ? texts().editNode() : texts().addServer(), 20, 600, themeOf(this).onSurface);
    m_title->setObjectName(QStringLiteral("pageTitle"));
    column->addWidget(makeAppBar({.name = QStringLiteral("appBar"), .ownTitle = m_title}).bar);

    m_tabs = new QTabBar;
    m_tabs->setObjectName(QStringLiteral("tabs"));
    m_tabs->setExpanding(true);
    m_tabs->setDrawBase(false);
    m_tabs->addTab(editing ? texts().shareLink() : texts().importFromClipboard());
    m_tabs->addTab(texts().manualAdd());
    column->addWidget(m_tabs);

    m_body = new QStackedWidget;
    m_body->addWidget(buildShareLinkSection());
    m_body->addWidget(buildManualTab());
    column->addWidget(m_body, 1);
    // Connected after the tabs are added, as a tab bar already reports a change when its first tab
    // arrives.
    connect(m_tabs, &QTabBar::currentChanged, m_body, &QStackedWidget::setCurrentIndex);
    m_tabs->setCurrentIndex(m_model->firstTab());
    // Set directly as well, because the bar sends no signal when the index does not change: with a
    // first tab of 0 the bar is already there.
    m_body->setCurrentIndex(m_model->firstTab());
    // Fills the still empty field block from the model as it is now, including whatever changed
    // before the page was built.
    rebuildManualForm();
    syncSaving();
}

// Both inputs are tied to the model in two directions, so each needs a stop against its own echo:
// the remark through the signal it listens to, the link through a comparison of texts.
QWidget* AddCustomServerPage::buildShareLinkSection() {
    const bool editing = m_model->isEditMode();
    const Theme& theme = themeOf(this);
    auto* tab = new QWidget;
    tab->setObjectName(QStringLiteral("shareLinkTab"));
    auto* col = new QVBoxLayout(tab);
    col->setContentsMargins(16, 16, 16, 16);
    col->setSpacing(16);

    auto* info = new QFrame;
    info->setObjectName(QStringLiteral("infoBox"));
    // The "#infoBox" selector limits the border and background to the frame; a rule without it
    // would pass on to the icon and label inside.
    info->setStyleSheet(
        QStringLiteral("#infoBox { background: %1; border: 1px solid %2; border-radius: 12px; }")
            .arg(cssColor(withAlpha(theme.primary, 0.08)), cssColor(withAlpha(theme.primary, 0.3))));
    auto* infoRow = new QHBoxLayout(info);
    infoRow->setContentsMargins(12, 12, 12, 12);
    auto* infoIcon = new ui::IconView(ui::Icon::Info, 20);
    infoIcon->setColor(theme.primary);
    infoRow->addWidget(infoIcon, 0, Qt::AlignTop);
    QLabel* infoText = makeTextLabel(
        editing ? texts().pasteNewShareLinkToUpdate() : texts().pasteServerInfo(), 14, 400, theme.onSurface);
    infoText->setWordWrap(true);
    infoRow->addWidget(infoText, 1);
    col->addWidget(info);

    // Decided once, when the tab is built: a node without a copyable link gets no button at all,
    // not a disabled one.
    if (editing && !m_model->copyableShareLink().isEmpty()) {
        auto* copy = new QPushButton(texts().shareLink());
        copy->setObjectName(QStringLiteral("copyShareLinkButton"));
        outlinedButtonStyle(this).apply(copy);
        connect(copy, &QPushButton::clicked, this, &AddCustomServerPage::copyShareLink);
        col->addWidget(copy);
    }

    m_remarkInput = new QLineEdit(m_model->remarkController().text());
    m_remarkInput->setObjectName(QStringLiteral("remarkInput"));
    m_remarkInput->setMaxLength(ServerFormModel::kRemarkMaxLength);
    m_remarkInput->setPlaceholderText(texts().remarkHint());
    // textEdited reports typing but not setText, so a text that comes from the model is not sent
    // back to it as an edit.
    connect(m_remarkInput, &QLineEdit::textEdited, m_model.get(), &ServerFormModel::editRemark);
    // The comparison skips the editor in which the change began. Calling setText there would move
    // the cursor to the end after a keystroke in the middle of the text.
    connect(&m_model->remarkController(), &FieldController::textChanged, m_remarkInput,
            [this](const QString& t) {
                if (m_remarkInput->text() != t)
                    m_remarkInput->setText(t);
            });
    col->addWidget(new DecoratedField(
        fieldDecoration(this, {.label = texts().remark(), .hint = texts().remarkHint()}), m_remarkInput));

    m_linkInput = new QPlainTextEdit;
    m_linkInput->setObjectName(QStringLiteral("shareLinkInput"));
    m_linkInput->setPlaceholderText(texts().pasteServerConfig());
    // Set before the connection below is made, so that the first fill is not reported to the model
    // as a change.
    m_linkInput->setPlainText(m_model->shareLinkController().text());
    // A plain text edit has no signal for typing alone; textChanged also fires when code sets the
    // text. A model change therefore goes box, controller and perhaps back, where the equal texts
    // end the round.
    connect(m_linkInput, &QPlainTextEdit::textChanged, this,
            [this] { m_model->shareLinkController().setText(m_linkInput->toPlainText()); });
    connect(&m_model->shareLinkController(), &FieldController::textChanged, m_linkInput,
            [this](const QString& t) {
                if (m_linkInput->toPlainText() != t)
                    m_linkInput->setPlainText(t);
            });
    auto* linkField =
        new DecoratedField(fieldDecoration(this, {.hint = texts().pasteServerConfig()}), m_linkInput);
    col->addWidget(linkField, 1);

    auto* buttons = new QHBoxLayout;
    buttons->setSpacing(12);
    m_pasteButton = new QPushButton(texts().pasteLink());
    m_pasteButton->setObjectName(QStringLiteral("pasteLinkButton"));
    outlinedButtonStyle(this).apply(m_pasteButton);
    connect(m_pasteButton, &QPushButton::clicked, this, &AddCustomServerPage::pasteFromClipboard);
    auto* importButton = new BusyButton(editing ? texts().save() : texts().addServer());
    importButton->setObjectName(QStringLiteral("importButton"));
    filledButtonStyle(this).apply(importButton);
    // The returned task is dropped on purpose of the slot's void form: a QCoro task starts at once
    // and runs on without its handle.
    connect(importButton, &QPushButton::clicked, this, [this] { runImport(); });
    m_importButton = importButton;
    buttons->addWidget(m_pasteButton, 1);
    buttons->addWidget(importButton, 1);
    col->addLayout(buttons);
    return tab;
}

// Builds the fixed frame of the form, which is the protocol box, an empty block for the fields and
// the save button. Only the block is exchanged by rebuildManualForm, so the other pointers stay
// valid.
QWidget* AddCustomServerPage::buildManualTab() {
    m_formScroll = new QScrollArea;
    m_formScroll->setObjectName(QStringLiteral("manualTab"));
    m_formScroll->setWidgetResizable(true);
    m_formScroll->setFrameShape(QFrame::NoFrame);
    AppScrollBehavior::keepWheelForScrolling(m_formScroll);
    auto* content = new QWidget;
    auto* col = new QVBoxLayout(content);
    col->setContentsMargins(16, 16, 16, 16);
    col->setSpacing(0);

    m_protocolSelect = new QComboBox;
    m_protocolSelect->setObjectName(QStringLiteral("protocolSelect"));
    // The display name is what the user sees, while the item data holds the protocol's own name,
    // which the handler below passes to the model.
    for (const QString& p : ServerFormModel::supportedProtocols())
        m_protocolSelect->addItem(ServerFormModel::protocolDisplayName(p), p);
    // The protocol of an existing node cannot be changed here, in contrast to that of a new one.
    m_protocolSelect->setEnabled(!m_model->isEditMode());
    // activated fires for a choice by the user and not for setCurrentIndex, so the selection made
    // in rebuildManualForm does not set the protocol again.
    connect(m_protocolSelect, &QComboBox::activated, this,
            [this](int index) { m_model->setProtocol(m_protocolSelect->itemData(index).toString()); });
    auto* protocolField =
        new DecoratedField(fieldDecoration(this, {.label = texts().protocol()}), m_protocolSelect);
    protocolField->setContentsMargins(0, 8, 0, 8);
    col->addWidget(protocolField);

    // A placeholder that marks the position between protocol and save button. Its parent must keep
    // a QVBoxLayout, because rebuildManualForm looks that layout up to put the new block in the
    // same place.
    m_formFields = new QWidget;
    m_formFields->setObjectName(QStringLiteral("formFields"));
    m_formLayout = new QVBoxLayout(m_formFields);
    m_formLayout->setContentsMargins(0, 0, 0, 0);
    m_formLayout->setSpacing(0);
    col->addWidget(m_formFields);

    auto* save = new BusyButton(texts().save());
    save->setObjectName(QStringLiteral("saveFormButton"));
    save->setIcon(QIcon());
    filledButtonStyle(this).apply(save);
    connect(save, &QPushButton::clicked, this, [this] { runSaveForm(); });
    m_saveButton = save;
    col->addSpacing(16);
    col->addWidget(save);
    col->addStretch(1);
    m_formScroll->setWidget(content);
    return m_formScroll;
}

// Replaces the block as a whole instead of changing single fields, since visibility and select
// options can depend on other values. The new block is complete before it takes the old one's
// place.
void AddCustomServerPage::rebuildManualForm() {
    if (!m_built)
        return;
    ++m_rebuilds;
    // "hy2" is shown under the entry "hysteria2". A protocol that is not in the list gives -1 and
    // leaves the selection as it was.
    const int index = ServerFormModel::supportedProtocols().indexOf(
        m_model->protocol() == QLatin1String("hy2") ? QStringLiteral("hysteria2") : m_model->protocol());
    if (index >= 0)
        m_protocolSelect->setCurrentIndex(index);
    // The focused editor keeps its focus across the rebuild that its own keystroke caused.
    QString focusedName;
    // Remembers the name, not the pointer, since the editor itself is about to be replaced. Focus
    // outside the block, such as on the save button, is left alone.
    if (QWidget* f = QApplication::focusWidget(); f && m_formFields->isAncestorOf(f))
        focusedName = f->objectName();
    auto* fresh = new QWidget;
    fresh->setObjectName(QStringLiteral("formFields"));
    auto* layout = new QVBoxLayout(fresh);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    // Without a schema the block stays empty, but it still replaces the old one, so no fields of
    // an earlier protocol remain.
    if (const FormSchema* schema = m_model->schema()) {
        const Theme& theme = themeOf(this);
        for (const FormSection& section : schema->sections()) {
            // The "basic" section stands without a heading; its fields follow the protocol box
            // directly.
            if (section.key != QLatin1String("basic")) {
                QLabel* heading = makeTextLabel(ServerFormModel::localizedSectionTitle(section.key), 16, 700,
                                                theme.onSurface);
                heading->setObjectName(QStringLiteral("section_") + section.key);
                heading->setContentsMargins(0, 16, 0, 4);
                layout->addWidget(heading);
            }
            for (const auto& [name, spec] : section.fields)
                layout->addWidget(buildFormField(name, spec));
        }
    }
    // Swapping inside the outer layout keeps the position; removing and adding would put the block
    // below the save button and the stretch.
    auto* outer = qobject_cast<QVBoxLayout*>(m_formFields->parentWidget()->layout());
    outer->replaceWidget(m_formFields, fresh);
    // Out of the page at once (a lookup by name must never find an old field), deleted once the
    // keystroke or click that caused the rebuild has been handled.
    m_formFields->hide();
    m_formFields->setParent(nullptr);
    m_formFields->deleteLater();
    m_formFields = fresh;
    m_formLayout = layout;
    fresh->show();
    if (!focusedName.isEmpty()) {
        // The field may be hidden in the new form and then is not found, so focus is not restored.
        // A line editor gets its cursor at the end without a selection, so the next key adds to
        // the text instead of replacing it.
        if (auto* again = m_formFields->findChild<QWidget*>(focusedName)) {
            again->setFocus();
            if (auto* line = qobject_cast<QLineEdit*>(again))
                line->end(false);
        }
    }
}

// Returns a widget without a parent, which the caller has to put into a layout. The object names
// "field_", "input_" and "eye_" plus the field's name are part of the contract: the focus handling
// above finds the new editor by them.
QWidget* AddCustomServerPage::buildFormField(const QString& name, const FormFieldSpec& spec) {
    if (!m_model->isFieldVisible(spec))
        return emptyPlace();
    // A spec without a label uses the field's name as the key for the localized text.
    const QString label = ServerFormModel::localizedFieldLabel(spec.label.value_or(name));
    const QString hint = ServerFormModel::localizedFieldHint(spec.hint.value_or(QString()));
    const bool required = spec.isRequired();
    const Theme& theme = themeOf(this);
    QWidget* field = nullptr;

    switch (spec.effectiveType()) {
    case FormFieldType::Text:
    case FormFieldType::Password:
    case FormFieldType::Number: {
        // The text lives in the model's controller, not in the editor, so it is still there when a
        // rebuild makes a new editor.
        QPointer<FieldController> controller = m_model->fieldController(name);
        if (!controller) {
            kLog.warn(QStringLiteral("控制器缺失: ") + name);
            return emptyPlace();
        }
        auto* edit = new QLineEdit(controller->text());
        edit->setObjectName(QStringLiteral("input_") + name);
        if (spec.effectiveType() == FormFieldType::Number) {
            edit->setInputMethodHints(Qt::ImhDigitsOnly);
            // Takes digits or nothing: "443" can be typed, "-1" and "4a" cannot. It sets no range,
            // and text set by code does not pass through it.
            edit->setValidator(
                new QRegularExpressionValidator(QRegularExpression(QStringLiteral("[0-9]*")), edit));
        }
        // The name is captured by value, as the reference ends with this call while the editor
        // stays. With the model as context, the connection ends when the model is destroyed.
        connect(edit, &QLineEdit::textEdited, m_model.get(),
                [model = m_model.get(), name](const QString& t) { model->editField(name, t); });
        // Tied to the editor's lifetime, so a controller that serves several rebuilds in turn does
        // not write to an editor already deleted.
        connect(controller, &FieldController::textChanged, edit, [edit](const QString& t) {
            if (edit->text() != t)
                edit->setText(t);
        });
        auto* decorated = new DecoratedField(
            fieldDecoration(this, {.label = label, .hint = hint, .required = required}), edit);
        if (spec.effectiveType() == FormFieldType::Password) {
            // Read from the model, so a password the user has revealed does not become hidden
            // again when another field causes a rebuild.
            const bool hidden = m_model->isPasswordHidden(name);
            edit->setEchoMode(hidden ? QLineEdit::Password : QLineEdit::Normal);
            auto* eye = new QToolButton;
            eye->setObjectName(QStringLiteral("eye_") + name);
            eye->setAutoRaise(true);
            eye->setCursor(Qt::PointingHandCursor);
            eye->setAccessibleName(label);
            auto* icon =
                new ui::IconView(hidden ? ui::Icon::PasswordHidden : ui::Icon::PasswordShown, 20, eye);
            icon->setColor(hintColor(theme));
            // The icon lies on top of the button and would otherwise take the clicks meant for it.
            icon->setAttribute(Qt::WA_TransparentForMouseEvents);
            eye->setFixedSize(28, 28);
            // Centres the icon: (28 - 20) / 2 = 4 on each side.
            icon->move(4, 4);
            connect(eye, &QToolButton::clicked, m_model.get(),
                    [model = m_model.get(), name] { model->togglePasswordHidden(name); });
            decorated->setTrailingWidget(eye);
        }
        field = decorated;
        break;
    }
    case FormFieldType::Select: {
        auto* select = new QComboBox;
        select->setObjectName(QStringLiteral("input_") + name);
        const QStringList& options = spec.optionsFor(m_model->formValues());
        // An empty option is shown as a blank, but its data stays the empty string, and that is
        // what a choice passes to the model.
        for (const QString& option : options)
            select->addItem(option.isEmpty() ? QStringLiteral(" ") : option, option);
        // A value that is not among the options gives -1, which max turns into 0, so the first
        // option is shown instead of an empty box.
        const int current = options.indexOf(m_model->selectValue(name, spec));
        select->setCurrentIndex(std::max(current, 0));
        connect(select, &QComboBox::activated, m_model.get(),
                [model = m_model.get(), select, name](int index) {
                    model->chooseValue(name, select->itemData(index).toString());
                });
        field = new DecoratedField(fieldDecoration(this, {.label = label, .required = required}), select);
        break;
    }
    case FormFieldType::Switch: {
        auto* row = new QFrame;
        row->setObjectName(QStringLiteral("switchRow_") + name);
        row->setStyleSheet(QStringLiteral("#switchRow_%1 { background: %2; border-radius: 12px; }")
                               .arg(name, cssColor(theme.inputFill)));
        auto* rowLayout = new QHBoxLayout(row);
        rowLayout->setContentsMargins(12, 8, 12, 8);
        auto* textCol = new QVBoxLayout;
        textCol->setSpacing(2);
        textCol->addWidget(makeTextLabel(label, 15, 500, theme.onSurface));
        if (!hint.isEmpty())
            textCol->addWidget(makeTextLabel(hint, 13, 400, bodySmallColor(theme)));
        rowLayout->addLayout(textCol, 1);
        // The program's switch, whose track reads 3:1 whether it is on or off.
        auto* toggle = new ToggleSwitch(theme);
        toggle->setObjectName(QStringLiteral("input_") + name);
        toggle->setAccessibleName(label);
        toggle->setOn(m_model->formValues().value(name).toBool());
        // The handler flips the switch itself and then reports the new state: a click on a switch
        // that is off turns it on and passes true.
        connect(toggle, &QAbstractButton::clicked, m_model.get(), [model = m_model.get(), toggle, name] {
            toggle->setOn(!toggle->isOn());
            model->chooseValue(name, toggle->isOn());
        });
        rowLayout->addWidget(toggle, 0, Qt::AlignVCenter);
        field = row;
        break;
    }
    }
    // Reached without a field when the type matches none of the cases above.
    if (!field)
        return emptyPlace();
    auto* place = new QWidget;
    place->setObjectName(QStringLiteral("field_") + name);
    auto* l = new QVBoxLayout(place);
    l->setContentsMargins(0, 8, 0, 8);
    l->addWidget(field);
    return place;
}

// The model has one saving flag for both actions, so an import also blocks the form's save button
// and the reverse. The casts hold because both builders create these members as BusyButton.
void AddCustomServerPage::syncSaving() {
    if (!m_built)
        return;
    const bool saving = m_model->isSaving();
    static_cast<BusyButton*>(m_saveButton)->setBusy(saving);
    static_cast<BusyButton*>(m_importButton)->setBusy(saving);
}

// The toast comes first, while the page is still open; an outcome without closeWith leaves the
// user on the page.
void AddCustomServerPage::carryOut(const PageOutcome& outcome) {
    if (outcome.toast)
        showOutcomeToast(this, *outcome.toast);
    if (outcome.closeWith)
        finish(*outcome.closeWith);
}

// The page can be closed while the save runs. The token is a local of the coroutine, so it can be
// checked afterwards without touching the page, and an outcome for a page that is gone is dropped.
QCoro::Task<void> AddCustomServerPage::runSaveForm() {
    const Attempt alive = m_life.token();
    auto saving = m_model->saveForm();
    const PageOutcome outcome = co_await saving;
    if (!alive)
        co_return;
    carryOut(outcome);
}

// Follows the same pattern as runSaveForm: the token must be taken before the await and checked
// before any member is used.
QCoro::Task<void> AddCustomServerPage::runImport() {
    const Attempt alive = m_life.token();
    auto importing = m_model->importConfig();
    const PageOutcome outcome = co_await importing;
    if (!alive)
        co_return;
    carryOut(outcome);
}

// The clipboard text goes to the model and not straight into the link box, which follows through
// its controller.
void AddCustomServerPage::pasteFromClipboard() {
    m_model->pasteText(DesktopServices::clipboard().text());
}

// The clipboard is filled before the model is asked for the outcome, so the message is shown after
// the copy.
void AddCustomServerPage::copyShareLink() {
    DesktopServices::clipboard().setText(m_model->copyableShareLink());
    carryOut(m_model->shareLinkCopied());
}

// Before the first show there is nothing to retitle, as buildPage reads the texts of that moment.
// Field labels and hints are set while fields are built, so the form is built again to change
// them.
void AddCustomServerPage::retranslate() {
    if (!m_built)
        return;
    const bool editing = m_model->isEditMode();
    m_title->setText(editing ? texts().editNode() : texts().addServer());
    m_tabs->setTabText(0, editing ? texts().shareLink() : texts().importFromClipboard());
    m_tabs->setTabText(1, texts().manualAdd());
    rebuildManualForm();
}

} // namespace tarnix
