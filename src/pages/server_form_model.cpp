/*
 * Holds the state of the page that adds or edits a server, either through a form built from a
 * protocol's schema or through pasted link text. The schema decides which text controllers and
 * values exist; a link fills them, edits change them, and visibility rules decide what is saved.
 * saveForm turns the values into a share link for the store, while importConfig hands over the
 * pasted text itself. Both share one saving flag, so they cannot overlap, and both return a
 * PageOutcome with the toast and the value to close with. Coroutines check a lifetime token after
 * each wait, and dispose() ends that lifetime.
 */
#include "pages/server_form_model.h"

#include "core/app_localizations.h"
#include "core/error_text.h"
#include "core/redaction.h"
#include "core/tagged_log.h"
#include "engine/server_list_source.h"
#include "nodes/batch_import.h"
#include "nodes/custom_server_store.h"
#include "nodes/node_errors.h"
#include "nodes/share_link_from_form.h"
#include "nodes/share_link_to_form.h"
#include "nodes/share_link_url.h"
#include "nodes/share_link_validation.h"

#include <exception>

namespace tarnix {

namespace {

const TaggedLog kLog(QString::fromLatin1(ServerFormModel::kLogTag));

const AppLocalizations& texts() {
    return AppLocalizations::current();
}

// An absent value and a null one both read as empty text, so callers can compare texts without
// testing the variant first.
QString textOf(const QVariant& value) {
    if (!value.isValid() || value.isNull())
        return {};
    return value.toString();
}

// An empty string that was set counts as a value here. Code that needs actual text, such as
// missingRequiredFields, tests for emptiness as well.
bool hasValue(const QVariant& value) {
    return value.isValid() && !value.isNull();
}

// These are the field types that own a FieldController. Selects and switches live only in
// m_values.
bool isTextLike(FormFieldType type) {
    return type == FormFieldType::Text || type == FormFieldType::Password || type == FormFieldType::Number;
}

// A number field's value: the integer of its text, nothing when the text is no integer.
QVariant numberValue(const QString& text) {
    bool ok = false;
    // Spaces around the number are dropped, so " 443 " gives 443, while "44a" and an empty text
    // give no value at all.
    const qint64 n = text.trimmed().toLongLong(&ok);
    return ok ? QVariant::fromValue(n) : QVariant();
}

ToastRequest toast(const QString& text, ToastKind kind, int durationMs = 4000) {
    return ToastRequest{text, kind, durationMs};
}

// An empty list that still has the AddedServers type, for closing an add page that added nothing.
QVariant emptyList() {
    return QVariant::fromValue(AddedServers{});
}

// A refusal this page raises itself, with its reason code (see refusalReasonOf).
class SaveFailure : public std::runtime_error {
public:
    // The reason stays apart from the exception text: the page translates the reason, and the
    // joined text, such as "invalid_link: Failed to generate share link", goes to the log.
    explicit SaveFailure(const QString& reason, const QString& detail = {})
        : std::runtime_error(QString(reason + QStringLiteral(": ") + detail).toStdString())
        , m_reason(reason) {}
    const QString& reason() const { return m_reason; }

private:
    QString m_reason;
};

// The translated text of a refusal code: "port_range" is the key "refusalPortRange". A code
// without a text reads as a link that cannot be read, never as the code itself.
QString refusalText(const QString& code) {
    QString key = QStringLiteral("refusal");
    for (const QString& part : code.split(u'_', Qt::SkipEmptyParts))
        key += part.left(1).toUpper() + part.mid(1);
    const QString text = texts().translate(key);
    // A key that comes back unchanged is taken as having no translation.
    return text == key ? texts().translate(u"refusalInvalidLink") : text;
}

// The reason code of a store's refusal.
QString reasonOfResult(const ServerSaveResult& result) {
    // A missing server is recognised by its error text, not by the message. In the other case the
    // message is cut at "; ", and split() yields at least one part even for an empty message, so
    // first() has something to return.
    if (result.error == QLatin1String("Server not found"))
        return QStringLiteral("node_not_found");
    // The first problem named; a message the validator did not write reads as an unreadable link.
    return refusalReasonOf(result.message.split(QStringLiteral("; ")).first());
}

// "Failed: 2 (reason, reason)": a count with the translated reasons of the result's codes.
QString countWithReasons(const QString& label, int count, const QStringList& codes) {
    QStringList reasons;
    for (const QString& c : codes)
        reasons << refusalText(c);
    QString line = label + QStringLiteral(": ") + QString::number(count);
    if (!reasons.isEmpty())
        line += QStringLiteral(" (") + reasons.join(QStringLiteral(", ")) + QLatin1Char(')');
    return line;
}

} // namespace

// Only stores what it is given; the form has no fields until initFromArguments runs. The store is
// held by reference and shared with the importer, so it must outlive this object.
ServerFormModel::ServerFormModel(ServerPageArguments arguments, CustomServerStore& store,
                                 const ServerListSource* servers,
                                 std::function<QCoro::Task<void>()> reloadCustomNodes, QObject* parent)
    : QObject(parent)
    , m_args(std::move(arguments))
    , m_store(store)
    , m_servers(servers)
    , m_reloadCustomNodes(std::move(reloadCustomNodes))
    , m_importer(std::make_unique<BatchImporter>(store)) {
    kLog.info(isEditMode() ? QStringLiteral("编辑模式，节点: ") + *m_args.nodeId
                           : QStringLiteral("新增模式，初始标签: ") + QString::number(m_args.initialTab));
}

ServerFormModel::~ServerFormModel() = default;

// ---- start-up -------------------------------------------------------------------------------

void ServerFormModel::initFromArguments() {
    // A model already disposed of builds nothing.
    if (m_life.hasEnded())
        return;
    if (!isEditMode()) {
        loadFieldDefinitions(true);
        kLog.info(QStringLiteral("初始化新增模式，索引: ") + QString::number(m_args.initialTab));
        return;
    }
    const QString passedLink = m_args.shareLink.value_or(QString());
    try {
        // The scheme must be known before the definitions load, since they are looked up by
        // m_protocol. Without a passed link the current protocol is used.
        if (!passedLink.isEmpty())
            m_protocol = detectLinkProtocol(passedLink);
        loadFieldDefinitions(false);
    } catch (const std::exception& e) {
        // No schema for the passed link's scheme: the page stays without fields and data.
        kLog.error(QStringLiteral("加载表单定义失败: ") + m_protocol, errorMessageOf(e));
        refresh();
        return;
    }
    try {
        std::optional<ServerNode> node;
        // The server list is asked first, so its name and link win over those the page was opened
        // with. The passed link is used when there is no list, no such node, a node without a
        // link, or a lookup that throws.
        if (m_servers)
            node = m_servers->findServerById(*m_args.nodeId);
        if (node && node->shareLink && !node->shareLink->isEmpty()) {
            kLog.info(QStringLiteral("同步Provider节点数据: ") + node->name);
            applyLink(node->name, *node->shareLink);
        } else if (!passedLink.isEmpty()) {
            kLog.warn(QStringLiteral("未找到Provider数据，回退至传入参数"));
            applyLink(m_args.name.value_or(QString()), passedLink);
        } else {
            kLog.error(QStringLiteral("加载失败：无可用节点数据"));
        }
    } catch (const std::exception& e) {
        kLog.error(QStringLiteral("同步数据异常，回退至传入参数"), errorMessageOf(e));
        if (!passedLink.isEmpty())
            applyLink(m_args.name.value_or(QString()), passedLink);
    }
    refresh();
}

// Fills both ways of editing at once: the remark and link text that importConfig reads, and the
// form that saveForm reads.
void ServerFormModel::applyLink(const QString& name, const QString& link) {
    m_remark.setText(name.left(kRemarkMaxLength));
    m_shareLink.setText(link);
    fillFormFromShareLink(link);
}

// Errors end here in the log and are not passed on. A link that cannot be parsed leaves the fields
// as they were, or with their defaults if its scheme had already switched the form.
void ServerFormModel::fillFormFromShareLink(const QString& link) {
    try {
        const QString p = detectLinkProtocol(link);
        if (p != m_protocol) {
            // Loaded first, then taken: a scheme without a schema keeps the form as it was.
            const QString previous = m_protocol;
            m_protocol = p;
            try {
                loadFieldDefinitions(false);
            } catch (...) {
                // The lookup throws before m_schema is assigned, so putting the name back is
                // enough to make protocol and schema agree again.
                m_protocol = previous;
                throw;
            }
        }
        const std::optional<FormValues> params = shareLinkToFormParams(link);
        if (!params) {
            kLog.error(QStringLiteral("链接解析返回null - 链接: ") + linkForLog(link));
            return;
        }
        for (auto it = params->cbegin(); it != params->cend(); ++it) {
            // The text goes to the field's controller, while the original variant is stored below,
            // so numbers and switches keep their type.
            const QString text = textOf(it.value());
            if (FieldController* c = fieldController(it.key()); c && c->text() != text)
                c->setText(text);
            const FormFieldSpec* spec = m_schema ? m_schema->field(it.key()) : nullptr;
            // A text the link left empty is saved empty, as its field shows it, not as the
            // field's default (a Reality spiderX "/" the link never had).
            const bool emptyText = text.isEmpty() && spec && isTextLike(spec->effectiveType()) &&
                                   spec->effectiveType() != FormFieldType::Number;
            // An empty text replaces the default only in text and password fields. A number field
            // with empty text keeps the default that initFieldControllers stored, as an empty text
            // is no integer.
            if (hasValue(it.value()) && (!text.isEmpty() || emptyText)) {
                m_values.insert(it.key(), it.value());
                // Remembered so that keepsHiddenValue can tell a value of the link from a default
                // of the schema.
                m_fromLink.insert(it.key());
            }
        }
        const QString name = m_args.name.value_or(QString());
        if (!name.isEmpty()) {
            // The name the servers page shows wins over the link's own remark.
            if (FieldController* c = fieldController(QStringLiteral("remark")))
                c->setText(name);
            m_values.insert(QStringLiteral("remark"), name);
        }
        // Runs after all values are in, because the options of one select can depend on another
        // field that the loop reached later.
        reconcileDependentSelects();
        refresh();
    } catch (const std::exception& e) {
        kLog.error(QStringLiteral("链接解析失败 - 链接: ") + linkForLog(link), errorMessageOf(e));
    }
}

QString ServerFormModel::detectLinkProtocol(const QString& link) {
    try {
        if (link.isEmpty())
            return QStringLiteral("vmess");
        const qsizetype at = link.indexOf(QStringLiteral("://"));
        QString p = (at < 0 ? link : link.left(at)).toLower();
        if (p == QLatin1String("hy2"))
            p = QStringLiteral("hysteria2");
        return p;
    } catch (const std::exception& e) {
        kLog.warn(QStringLiteral("协议检测失败，使用默认值: ") + errorText(e));
        return QStringLiteral("vmess");
    }
}

void ServerFormModel::loadFieldDefinitions(bool refreshAfter) {
    // Only a pointer is kept, so the schema must live as long as the model uses it. This line
    // comes first because a lookup that throws then leaves controllers and values untouched.
    m_schema = &protocolFieldDefinitions(m_protocol);
    m_passwordHidden.clear();
    initFieldControllers();
    if (refreshAfter)
        refresh();
}

// Rebuilds the controllers and values for the current schema. Controllers whose field name exists
// in both schemas are carried over, so an address typed under one protocol is still there under
// the next. Values are computed afresh from those texts and the defaults, and the records of link
// values and user changes start empty.
void ServerFormModel::initFieldControllers() {
    std::map<QString, std::unique_ptr<FieldController>> old = std::move(m_controllers);
    m_controllers.clear();
    m_values.clear();
    m_fromLink.clear();
    m_changed.clear();
    if (!m_schema)
        return;
    for (const FormSection& section : m_schema->sections()) {
        for (const auto& [name, spec] : section.fields) {
            const FormFieldType type = spec.effectiveType();
            if (isTextLike(type)) {
                if (type == FormFieldType::Password)
                    m_passwordHidden.insert(name, true);
                const QString defaultText = textOf(spec.defaultValue);
                std::unique_ptr<FieldController> controller;
                if (auto it = old.find(name); it != old.end()) {
                    // The same object moves over instead of a copy, so pointers handed out by
                    // fieldController stay valid for fields that both schemas have.
                    controller = std::move(it->second);
                    old.erase(it);
                    if (hasValue(spec.defaultValue) && controller->text().isEmpty())
                        controller->setText(defaultText);
                } else {
                    controller = std::make_unique<FieldController>(defaultText);
                }
                const QString text = controller->text();
                if (!text.isEmpty()) {
                    // A carried-over text that is no integer stores nothing in a number field, not
                    // even the default. The text stays visible, and a required field then counts
                    // as missing.
                    const QVariant v = type == FormFieldType::Number ? numberValue(text) : QVariant(text);
                    if (hasValue(v))
                        m_values.insert(name, v);
                } else if (hasValue(spec.defaultValue)) {
                    // Reached only when the default itself reads as empty text, since any other
                    // default is already in the controller by now.
                    m_values.insert(name, spec.defaultValue);
                }
                m_controllers.emplace(name, std::move(controller));
            } else if (type == FormFieldType::Select) {
                if (hasValue(spec.defaultValue)) {
                    m_values.insert(name, spec.defaultValue);
                } else {
                    // The options are worked out from the values stored so far, so a field they
                    // depend on counts here only if it comes earlier in the schema.
                    const QStringList& options = spec.optionsFor(m_values);
                    if (!options.isEmpty())
                        m_values.insert(name, options.first());
                }
            } else if (type == FormFieldType::Switch) {
                // A switch without a default is stored as false rather than left out, so rules
                // that look at it find a value.
                m_values.insert(name, hasValue(spec.defaultValue) ? spec.defaultValue : QVariant(false));
            }
        }
    }
    // The remark controller exists even when the schema has no such field, because
    // fillFormFromShareLink writes a node's name there. In that case only the controller is made
    // and no value is stored.
    const QString remark = QStringLiteral("remark");
    if (m_controllers.find(remark) == m_controllers.end()) {
        auto it = old.find(remark);
        if (it != old.end()) {
            m_controllers.emplace(remark, std::move(it->second));
            old.erase(it);
        } else {
            m_controllers.emplace(remark, std::make_unique<FieldController>());
        }
    }
    // What is left in old goes now: no widget may edit a field the schema no longer has.
}

// Limits what setProtocol accepts. The scheme of a link is not checked against this list, only
// against the schemas that can be loaded.
const QStringList& ServerFormModel::supportedProtocols() {
    static const QStringList protocols = {QStringLiteral("vmess"),    QStringLiteral("vless"),
                                          QStringLiteral("trojan"),   QStringLiteral("ss"),
                                          QStringLiteral("socks"),    QStringLiteral("wireguard"),
                                          QStringLiteral("hysteria2")};
    return protocols;
}

// Protocols without a name of their own are shown in capitals, so "vless" becomes "VLESS".
QString ServerFormModel::protocolDisplayName(const QString& protocol) {
    if (protocol == QLatin1String("hysteria2"))
        return QStringLiteral("HYSTERIA2");
    if (protocol == QLatin1String("ss"))
        return QStringLiteral("Shadowsocks");
    return protocol.toUpper();
}

// A section without a translation shows its schema name.
QString ServerFormModel::localizedSectionTitle(const QString& section) {
    if (section == QLatin1String("transport"))
        return texts().transportSettings();
    if (section == QLatin1String("tls"))
        return texts().securitySettings();
    if (section == QLatin1String("plugin"))
        return texts().pluginSettings();
    if (section == QLatin1String("advanced") || section == QLatin1String("bandwidth"))
        return texts().advancedSettings();
    return section;
}

// A label without a key is shown as the schema has it. Hints follow the same rule.
QString ServerFormModel::localizedFieldLabel(const QString& label) {
    const QString key = fieldLabelKey(label);
    return key.isEmpty() ? label : texts().translate(key);
}

QString ServerFormModel::localizedFieldHint(const QString& hint) {
    const QString key = fieldHintKey(hint);
    return key.isEmpty() ? hint : texts().translate(key);
}

// ---- the form's state -----------------------------------------------------------------------

void ServerFormModel::setProtocol(const QString& protocol) {
    // The protocol is fixed while editing, where it comes from the node's link. Choosing the
    // current protocol again does nothing, so it does not reset the values.
    if (isEditMode() || protocol == m_protocol || !supportedProtocols().contains(protocol))
        return;
    kLog.info(QStringLiteral("切换协议: ") + protocol);
    const QString previous = m_protocol;
    m_protocol = protocol;
    try {
        loadFieldDefinitions(false);
    } catch (const std::exception& e) {
        // The failed lookup changed nothing else, so the old form stays usable once its name is
        // restored.
        m_protocol = previous;
        kLog.error(QStringLiteral("加载表单定义失败: ") + protocol, errorMessageOf(e));
    }
    refresh();
}

// The model keeps ownership. The pointer holds until a later load of definitions drops a field of
// that name, so it should be fetched again after a protocol change.
FieldController* ServerFormModel::fieldController(const QString& name) const {
    const auto it = m_controllers.find(name);
    return it == m_controllers.end() ? nullptr : it->second.get();
}

QStringList ServerFormModel::controllerNames() const {
    QStringList names;
    for (const auto& [name, controller] : m_controllers)
        names << name;
    return names;
}

bool ServerFormModel::isFieldVisible(const FormFieldSpec& spec) const {
    // The namespace is needed, because inside the class the plain name finds this member and not
    // the free function.
    return tarnix::isFieldVisible(spec, m_values);
}

// True when some field's showWhen rule watches this one. editField uses it to refresh only when
// the set of visible fields may change.
bool ServerFormModel::isControllingField(const QString& name) const {
    if (!m_schema)
        return false;
    for (const FormSection& section : m_schema->sections())
        for (const auto& [key, spec] : section.fields) {
            for (const auto& [watched, condition] : spec.showWhen)
                if (watched == name)
                    return true;
        }
    return false;
}

// The choice lasts until the next load of definitions, which hides every password field again.
void ServerFormModel::togglePasswordHidden(const QString& name) {
    m_passwordHidden.insert(name, !isPasswordHidden(name));
    refresh();
}

// Looks for the stored value, then the default, then the first option, and is empty only when all
// three are missing. It stores nothing, so asking what a dropdown shows does not change what is
// saved.
QString ServerFormModel::selectValue(const QString& name, const FormFieldSpec& spec) const {
    if (const QVariant v = m_values.value(name); hasValue(v))
        return v.toString();
    if (hasValue(spec.defaultValue))
        return spec.defaultValue.toString();
    const QStringList& options = spec.optionsFor(m_values);
    return options.isEmpty() ? QString() : options.first();
}

void ServerFormModel::editField(const QString& name, const QString& text) {
    FieldController* controller = fieldController(name);
    if (!controller)
        return;
    controller->setText(text);
    // Marks the field as changed even if the text is the same as before. keepsHiddenValue depends
    // on this record.
    m_changed.insert(name);
    const FormFieldSpec* spec = m_schema ? m_schema->field(name) : nullptr;
    if (spec && spec->effectiveType() == FormFieldType::Number) {
        // Half-typed numbers take the value away instead of keeping the last good one: going from
        // "443" to "443x" removes 443, while the field still shows what was typed. A required
        // field then stops the save.
        const QVariant v = numberValue(text);
        if (hasValue(v))
            m_values.insert(name, v);
        else
            m_values.remove(name);
    } else {
        m_values.insert(name, text);
    }
    // Ordinary typing causes no refresh. One is needed only when other fields may appear or
    // disappear.
    if (isControllingField(name))
        refresh();
}

// The value is stored before the dependent selects are checked, since their options are computed
// from m_values.
void ServerFormModel::chooseValue(const QString& name, const QVariant& value) {
    m_values.insert(name, value);
    m_changed.insert(name);
    reconcileDependentSelects();
    refresh();
}

// Makes each visible select with dependent options hold a value that its current options allow. It
// is one pass in schema order, so a corrected value already counts for the fields after it.
void ServerFormModel::reconcileDependentSelects() {
    if (!m_schema)
        return;
    for (const FormSection& section : m_schema->sections())
        for (const auto& [name, spec] : section.fields) {
            // A hidden select keeps what the link gave it (an mKCP header under QUIC): the user
            // cannot see it, so nothing they chose makes it wrong.
            if (spec.effectiveType() != FormFieldType::Select || spec.optionsKey.isEmpty() ||
                !isFieldVisible(spec))
                continue;
            const QStringList& options = spec.optionsFor(m_values);
            // A value still on offer is kept, and so is the value of a select that has no options
            // at the moment.
            if (options.isEmpty() || options.contains(textOf(m_values.value(name))))
                continue;
            // The header type "http" of TCP is no choice under mKCP: what the dropdown shows is stored.
            const QString fallback = textOf(spec.defaultValue);
            // The default wins if it is on offer, otherwise the first option does. With "http"
            // stored, the options "a" and "b" and the default "b", the result is "b"; with the
            // default "c" it is "a". The correction is not entered in m_changed, which holds only
            // what the user did.
            m_values.insert(name, options.contains(fallback) ? fallback : options.first());
        }
}

// This remark belongs to the link text and is read by importText. The form's own remark field is
// separate and goes through editField. The limit counts UTF-16 units, as left() does, and longer
// text is cut.
void ServerFormModel::editRemark(const QString& text) {
    const QString remark = text.left(kRemarkMaxLength);
    m_remark.setText(remark);
    kLog.debug(QStringLiteral("备注变更: ") +
               (text.size() > kRemarkMaxLength ? remark + QStringLiteral("...") : remark));
}

// ---- saving ---------------------------------------------------------------------------------

QStringList ServerFormModel::missingRequiredFields() const {
    QStringList missing;
    if (!m_schema)
        return missing;
    for (const FormSection& section : m_schema->sections())
        for (const auto& [name, spec] : section.fields) {
            if (!spec.isRequired() || !isFieldVisible(spec))
                continue;
            const QVariant v = m_values.value(name);
            if (!hasValue(v) || v.toString().isEmpty())
                missing << name;
        }
    return missing;
}

FormValues ServerFormModel::valuesForSave() const {
    // Works on a copy, so a value filtered out here is still in the form if the user makes its
    // field visible again. Values that belong to no field of the schema pass through untouched.
    FormValues values = m_values;
    if (!m_schema)
        return values;
    for (const FormSection& section : m_schema->sections())
        for (const auto& [name, spec] : section.fields) {
            // Visibility is judged by the full m_values, not by the shrinking copy, so removing
            // one field cannot hide another and the order of fields does not matter.
            if (!isFieldVisible(spec) && !keepsHiddenValue(name, spec)) {
                values.remove(name);
                kLog.debug(QStringLiteral("过滤隐藏字段: ") + name);
            }
        }
    return values;
}

bool ServerFormModel::keepsHiddenValue(const QString& name, const FormFieldSpec& spec) const {
    // A value the link gave, hidden by a choice the user left as the link had it, is part of the
    // node (a header type under QUIC, a path under a TCP http header): saving unchanged keeps it.
    if (!m_fromLink.contains(name))
        return false;
    // One changed field among those watched is enough to drop the value, even if the user chose
    // the same setting again. With a path that depends on a header type, choosing any header type
    // means a hidden path is no longer saved.
    for (const auto& [watched, condition] : spec.showWhen)
        if (m_changed.contains(watched))
            return false;
    return true;
}

QString ServerFormModel::formValuesForLog(const FormValues& values) const {
    Json dump = Json::object();
    for (auto it = values.cbegin(); it != values.cend(); ++it) {
        const FormFieldSpec* spec = m_schema ? m_schema->field(it.key()) : nullptr;
        const std::string key = it.key().toStdString();
        const QVariant& v = it.value();
        // This test comes before the type tests, so a password is masked whatever type its value
        // has. An empty one is logged as empty, which shows in the log that it was missing.
        if (spec && spec->effectiveType() == FormFieldType::Password && !textOf(v).isEmpty())
            dump[key] = kRedactionMask;
        else if (v.typeId() == QMetaType::Bool)
            dump[key] = v.toBool();
        else if (v.typeId() == QMetaType::LongLong || v.typeId() == QMetaType::Int)
            dump[key] = v.toLongLong();
        else if (!hasValue(v))
            dump[key] = nullptr;
        else
            dump[key] = v.toString().toStdString();
    }
    // The whole dump still passes through redactConfig, since the mask above covers only fields
    // the schema marks as passwords.
    return QString::fromStdString(redactConfig(dump).dump());
}

// The signal goes out only on a real change, so setting the same state twice tells listeners
// nothing new.
void ServerFormModel::setSaving(bool saving) {
    if (m_saving == saving)
        return;
    m_saving = saving;
    Q_EMIT savingChanged(saving);
}

// Checks the form, holds the saving flag while storeForm works, and returns its outcome. Missing
// fields end the call before the flag is set, and the page stays open with a toast.
QCoro::Task<PageOutcome> ServerFormModel::saveForm() {
    // A second call during a save or an import returns an empty outcome at once, so one press
    // cannot store twice.
    if (m_saving || m_life.hasEnded())
        co_return PageOutcome{};
    kLog.info(QStringLiteral("开始保存表单数据"));
    const QStringList missing = missingRequiredFields();
    if (!missing.isEmpty()) {
        kLog.warn(QStringLiteral("基本验证失败，缺失字段: ") + missing.join(QStringLiteral(", ")) +
                  QStringLiteral("\n当前formValues: ") + formValuesForLog(m_values));
        co_return PageOutcome{toast(texts().inputServerInfo(), ToastKind::Refused), std::nullopt};
    }
    // The values are taken before the first wait and before savingChanged goes out, so edits made
    // during the save do not alter what is stored.
    FormValues values = valuesForSave();
    const Attempt alive = m_life.token();
    setSaving(true);
    auto storing = storeForm(std::move(values));
    PageOutcome outcome = co_await storing;
    // After dispose() the flag is left alone and the outcome is emptied, so a page that is gone
    // gets neither a toast nor a closing value.
    if (alive)
        setSaving(false);
    else
        outcome = PageOutcome{};
    co_return outcome;
}

// Builds the link from the values, then adds a server or updates the edited one. Refusals are
// thrown as SaveFailure and meet other exceptions in the handler below, so logging and the failure
// toast are in one place. A duplicate is the exception: it returns its own toast directly.
QCoro::Task<PageOutcome> ServerFormModel::storeForm(FormValues values) {
    const Attempt alive = m_life.token();
    const bool editing = isEditMode();
    try {
        const std::optional<QString> link = shareLinkFromForm(m_protocol, values);
        if (!link) {
            kLog.error(QStringLiteral("链接生成失败 - 参数: ") + formValuesForLog(values));
            throw SaveFailure(QStringLiteral("invalid_link"),
                              QStringLiteral("Failed to generate share link"));
        }
        kLog.info(QStringLiteral("链接生成成功: ") + linkForLog(*link));
        const QString remarkText = textOf(values.value(QStringLiteral("remark")));
        // An empty remark is passed as none, not as an empty string.
        const std::optional<QString> remark = remarkText.isEmpty() ? std::nullopt : std::optional(remarkText);
        if (!editing) {
            kLog.info(QStringLiteral("保存新节点"));
            auto saving = m_store.saveCustomServer(remark, *link);
            const ServerSaveResult result = co_await saving;
            if (!alive)
                co_return PageOutcome{};
            if (!result.success) {
                // A duplicate closes the page with an empty list, so the caller learns that
                // nothing was added.
                if (result.error == QLatin1String("duplicate")) {
                    kLog.warn(QStringLiteral("节点重复"));
                    co_return PageOutcome{toast(texts().nodeAlreadyExists(), ToastKind::Refused),
                                          emptyList()};
                }
                throw SaveFailure(reasonOfResult(result), result.message);
            }
            kLog.info(QStringLiteral("保存操作成功"));
            // The save result is not used for the record itself: the list is read back and its
            // last entry is taken as the new server, which relies on the store appending. If the
            // list comes back empty, the page still reports success, with no record.
            auto loading = m_store.loadCustomServers();
            const std::vector<Json> stored = co_await loading;
            if (!alive)
                co_return PageOutcome{};
            AddedServers added;
            if (!stored.empty())
                added.records.push_back(stored.back());
            co_return PageOutcome{toast(texts().serverAdded(), ToastKind::Success),
                                  QVariant::fromValue(added)};
        }
        kLog.info(QStringLiteral("更新节点: ") + *m_args.nodeId);
        auto updating = m_store.updateCustomServer(*m_args.nodeId, *link, remark);
        const ServerSaveResult result = co_await updating;
        if (!alive)
            co_return PageOutcome{};
        if (!result.success) {
            const QString& message = result.message;
            kLog.warn(QStringLiteral("后端验证失败: ") + result.error + QStringLiteral(" - ") + message);
            throw SaveFailure(reasonOfResult(result), message);
        }
        kLog.info(QStringLiteral("保存操作成功"));
        auto finishing = editSaved();
        co_return co_await finishing;
    } catch (const std::exception& e) {
        kLog.error(QStringLiteral("保存流程异常"), errorMessageOf(e));
        if (!alive)
            co_return PageOutcome{};
        // The reason the code knows, translated; an unforeseen failure's text stays in the log.
        const auto* refusal = dynamic_cast<const SaveFailure*>(&e);
        PageOutcome outcome{
            toast(refusal ? texts().operationFailed() + QStringLiteral(": ") + refusalText(refusal->reason())
                          : texts().operationFailed(),
                  ToastKind::Failure),
            std::nullopt};
        // A new server closes the page; an edit stays open for a correction.
        if (!editing)
            outcome.closeWith = emptyList();
        co_return outcome;
    }
}

// The counterpart of saveForm for pasted text, with the same flag and the same rule for a page
// that has gone. Empty text gives a hint and leaves the page open.
QCoro::Task<PageOutcome> ServerFormModel::importConfig() {
    if (m_saving || m_life.hasEnded())
        co_return PageOutcome{};
    kLog.info(QStringLiteral("开始导入配置流程"));
    // The text is copied here, so pasting something else during the import does not affect it.
    const QString text = m_shareLink.text();
    if (text.isEmpty()) {
        kLog.warn(QStringLiteral("导入内容为空"));
        co_return PageOutcome{toast(texts().pasteServerConfig(), ToastKind::Plain), std::nullopt};
    }
    const Attempt alive = m_life.token();
    setSaving(true);
    auto importing = importText(text);
    PageOutcome outcome = co_await importing;
    if (alive)
        setSaving(false);
    else
        outcome = PageOutcome{};
    co_return outcome;
}

// Adds every server it can from the text, or in edit mode replaces the edited node's link with the
// text as it stands. The remark comes from m_remark, not from the form's values.
QCoro::Task<PageOutcome> ServerFormModel::importText(QString text) {
    const Attempt alive = m_life.token();
    const QString remarkText = m_remark.text();
    const std::optional<QString> remark = remarkText.isEmpty() ? std::nullopt : std::optional(remarkText);
    try {
        if (!isEditMode()) {
            kLog.info(QStringLiteral("导入新节点"));
            auto importing = m_importer->batchImportServers(text, false, remark, true);
            ImportResult result = co_await importing;
            const int added = result.added;
            const int failed = result.failed;
            const int duplicates = result.duplicates;
            const int leftOut = result.leftOut;
            kLog.info(QStringLiteral("导入统计 - 成功:") + QString::number(added) +
                      QStringLiteral(", 失败:") + QString::number(failed) + QStringLiteral(", 重复:") +
                      QString::number(duplicates));
            if (!alive)
                co_return PageOutcome{};
            // The toast gets one line for each kind of result that occurred. With 2 added, 1
            // duplicate and 1 failed, the added line is put in front last, and the lines read
            // added 2, duplicate 1, failed 1 with its reason.
            QStringList lines;
            if (duplicates > 0)
                lines << texts().duplicate() + QStringLiteral(": ") + QString::number(duplicates);
            if (failed > 0)
                lines << countWithReasons(texts().failed(), failed, result.reasons);
            if (leftOut > 0)
                lines << countWithReasons(texts().importLeftOut(), leftOut, {result.leftOutReason()});
            if (added < 1) {
                kLog.warn(QStringLiteral("导入无效或全部重复"));
                // Without failures or left-out entries there is no reason to list. Duplicates
                // alone say that all nodes exist, and a text that gave nothing at all says that
                // the operation failed.
                if (failed == 0 && leftOut == 0)
                    co_return PageOutcome{
                        toast(duplicates > 0 ? texts().allNodesExist() : texts().operationFailed(),
                              ToastKind::Refused),
                        emptyList()};
                // Nothing added, but the reasons are known: they are the message.
                lines.prepend(texts().operationFailed());
                co_return PageOutcome{toast(lines.join(QLatin1Char('\n')), ToastKind::Refused), emptyList()};
            }
            lines.prepend(texts().serverAdded() + QStringLiteral(": ") + QString::number(added));
            const QString message = lines.join(QLatin1Char('\n'));
            AddedServers servers;
            servers.records = std::move(result.servers);
            co_return PageOutcome{toast(message, ToastKind::Success), QVariant::fromValue(servers)};
        }
        kLog.info(QStringLiteral("更新节点: ") + *m_args.nodeId);
        auto updating = m_store.updateCustomServer(*m_args.nodeId, text, remark);
        const ServerSaveResult result = co_await updating;
        if (!alive)
            co_return PageOutcome{};
        // A refused update gives no closing value, so the page stays open with the text for
        // another try.
        if (!result.success) {
            kLog.error(QStringLiteral("节点更新失败"), result.error);
            co_return PageOutcome{
                toast(texts().operationFailed() + QStringLiteral(": ") + refusalText(reasonOfResult(result)),
                      ToastKind::Failure),
                std::nullopt};
        }
        kLog.info(QStringLiteral("节点更新成功"));
        auto finishing = editSaved();
        co_return co_await finishing;
    } catch (const std::exception& e) {
        kLog.error(QStringLiteral("导入流程异常"), errorMessageOf(e));
        if (!alive)
            co_return PageOutcome{};
        co_return PageOutcome{toast(texts().operationFailed(), ToastKind::Failure), emptyList()};
    }
}

// The common end of both edit paths, called once the store has accepted the update. The stored
// change stands whatever the reload does, so a reload failure derived from std::exception still
// ends in the saved toast.
QCoro::Task<PageOutcome> ServerFormModel::editSaved() {
    const Attempt alive = m_life.token();
    if (m_reloadCustomNodes) {
        // The edit is stored; a server list that fails to follow is only logged.
        try {
            auto reloading = m_reloadCustomNodes();
            co_await reloading;
            kLog.info(QStringLiteral("数据状态已同步"));
        } catch (const std::exception& e) {
            kLog.error(QStringLiteral("数据同步失败"), errorMessageOf(e));
        }
        // Only the reload suspends this coroutine, so the lifetime needs checking only on this
        // branch.
        if (!alive)
            co_return PageOutcome{};
    }
    // An edit closes with true, while the add paths close with an AddedServers list.
    co_return PageOutcome{toast(texts().saved(), ToastKind::Success), QVariant(true)};
}

// Replaces the link text only. The form is not filled from it, and nothing is stored until
// importConfig runs. An empty clipboard leaves the present text as it is.
void ServerFormModel::pasteText(const std::optional<QString>& clipboardText) {
    kLog.info(QStringLiteral("执行剪贴板粘贴"));
    if (!clipboardText || clipboardText->isEmpty()) {
        kLog.warn(QStringLiteral("剪贴板无文本数据"));
        return;
    }
    if (m_life.hasEnded())
        return;
    m_shareLink.setText(*clipboardText);
    kLog.info(QStringLiteral("粘贴成功，长度: ") + QString::number(clipboardText->size()));
}

PageOutcome ServerFormModel::shareLinkCopied() const {
    kLog.info(QStringLiteral("分享链接已复制: ") + linkForLog(copyableShareLink()));
    // There is no closing value, so the page stays open after copying.
    return PageOutcome{toast(texts().linkCopied(), ToastKind::Success, 2000), std::nullopt};
}

// Makes the tokens held by running coroutines read as ended, so they return empty outcomes and
// leave the model's state alone. It does not cancel a store call already under way, which may
// still complete.
void ServerFormModel::dispose() {
    m_life.end();
}

} // namespace tarnix
