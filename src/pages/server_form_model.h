#pragma once
// The rules of the add/edit server page, without widgets: its start-up from the page arguments, the
// manual form built from the protocol's schema (controllers, values, visibility, what a keystroke
// refreshes), the texts of labels, hints and headings, and the two ways the page stores what the
// user entered (the form, or pasted links) with the result the page closes with.
#include "core/attempt.h"
#include "nodes/form_schema.h"
#include "pages/field_controller.h"
#include "pages/page_outcome.h"

#include <QHash>
#include <QObject>
#include <QSet>
#include <QString>
#include <QStringList>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <qcoro/qcorotask.h>

namespace tarnix {

class BatchImporter;
class CustomServerStore;
class ServerListSource;

// The page's arguments, fixed for its lifetime. With a node id the page edits that node.
struct ServerPageArguments {
    std::optional<QString> nodeId;
    std::optional<QString> shareLink;
    std::optional<QString> name;
    int initialTab = 0; // new mode only: 0 the share-link tab, 1 the manual form

    bool isEditMode() const { return nodeId.has_value(); }
};

class ServerFormModel : public QObject {
    Q_OBJECT
public:
    using Json = nlohmann::ordered_json;
    static constexpr int kRemarkMaxLength = 20;
    static constexpr char kLogTag[] = "addcustomserver";

    // servers may be null (no list to look the node up in); reloadCustomNodes runs after an edit was
    // stored, so the server list shows it (a failure there is only logged).
    ServerFormModel(ServerPageArguments arguments, CustomServerStore& store, const ServerListSource* servers,
                    std::function<QCoro::Task<void>()> reloadCustomNodes = {}, QObject* parent = nullptr);
    ~ServerFormModel() override;

    const ServerPageArguments& arguments() const { return m_args; }
    bool isEditMode() const { return m_args.isEditMode(); }
    // Edit mode always opens the form.
    int firstTab() const { return isEditMode() ? 1 : m_args.initialTab; }

    // ---- start-up and schema ----
    void initFromArguments();
    void fillFormFromShareLink(const QString& link);
    // Throws ArgumentError for a protocol without a schema (the previous form is then kept).
    void loadFieldDefinitions(bool refresh = true);
    void initFieldControllers();

    // The protocol of a link: the text before "://" lower-cased ("hy2" -> "hysteria2"); "vmess" for an
    // empty link.
    static QString detectLinkProtocol(const QString& link);
    static const QStringList& supportedProtocols();
    static QString protocolDisplayName(const QString& protocol);
    // Texts of the current interface language.
    static QString localizedSectionTitle(const QString& section);
    static QString localizedFieldLabel(const QString& label);
    static QString localizedFieldHint(const QString& hint);

    // ---- the form's state ----
    const QString& protocol() const { return m_protocol; }
    // The protocol dropdown (new mode only): the new schema in one refresh.
    void setProtocol(const QString& protocol);
    // Null until the first schema is loaded.
    const FormSchema* schema() const { return m_schema; }
    const FormValues& formValues() const { return m_values; }
    FieldController* fieldController(const QString& name) const;
    QStringList controllerNames() const;
    FieldController& shareLinkController() { return m_shareLink; }
    FieldController& remarkController() { return m_remark; }

    bool isFieldVisible(const FormFieldSpec& spec) const;
    bool isControllingField(const QString& name) const;
    bool isPasswordHidden(const QString& name) const { return m_passwordHidden.value(name, true); }
    void togglePasswordHidden(const QString& name);
    // The option a select shows: its value, else the default, else the first option.
    QString selectValue(const QString& name, const FormFieldSpec& spec) const;

    // A text, password or number field edited by the user; refreshes only for a controlling field.
    void editField(const QString& name, const QString& text);
    // A select or switch changed by the user; always refreshes.
    void chooseValue(const QString& name, const QVariant& value);
    // The share-link tab's remark, cut to kRemarkMaxLength characters.
    void editRemark(const QString& text);

    // ---- saving ----
    bool isSaving() const { return m_saving; }
    // The required fields that are shown and have no value, in schema order.
    QStringList missingRequiredFields() const;
    // The form's values without the fields that are hidden now, except those the opened link gave
    // whose hiding choice the user has not changed.
    FormValues valuesForSave() const;
    QCoro::Task<PageOutcome> saveForm();
    QCoro::Task<PageOutcome> importConfig();
    // The clipboard's text, none when it had none.
    void pasteText(const std::optional<QString>& clipboardText);
    // The link the page was opened with, for the clipboard, and the toast that confirms it.
    QString copyableShareLink() const { return m_args.shareLink.value_or(QString()); }
    PageOutcome shareLinkCopied() const;

    // The page went away: later steps of running operations change nothing.
    void dispose();
    bool isShown() const { return !m_life.hasEnded(); }

    // The form values as one log line: every password field and every secret key masked.
    QString formValuesForLog(const FormValues& values) const;

Q_SIGNALS:
    // The page rebuilds its form (a schema change, a visibility change, a link filled in).
    void refreshRequested();
    void savingChanged(bool saving);

private:
    void applyLink(const QString& name, const QString& link);
    void setSaving(bool saving);
    void refresh() { Q_EMIT refreshRequested(); }
    // Keeps a select whose options follow another field on one of its current options.
    void reconcileDependentSelects();
    bool keepsHiddenValue(const QString& name, const FormFieldSpec& spec) const;
    QCoro::Task<PageOutcome> storeForm(FormValues values);
    QCoro::Task<PageOutcome> importText(QString text);
    // After an edit was stored: the server list follows, then the page closes with true.
    QCoro::Task<PageOutcome> editSaved();

    ServerPageArguments m_args;
    CustomServerStore& m_store;
    const ServerListSource* m_servers;
    std::function<QCoro::Task<void>()> m_reloadCustomNodes;
    std::unique_ptr<BatchImporter> m_importer;

    FieldController m_shareLink;
    FieldController m_remark;
    QString m_protocol = QStringLiteral("vmess");
    std::map<QString, std::unique_ptr<FieldController>> m_controllers;
    FormValues m_values;
    const FormSchema* m_schema = nullptr;
    QHash<QString, bool> m_passwordHidden;
    // The keys the opened link filled, and the fields the user changed since.
    QSet<QString> m_fromLink;
    QSet<QString> m_changed;
    bool m_saving = false;
    Lifetime m_life;
};

} // namespace tarnix
