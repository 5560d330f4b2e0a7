#pragma once
#include <QString>
#include <QStringList>
#include <QVariant>
#include <QVariantMap>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

namespace tarnix {

// The values of an add-server form by field key: QString for text, password and select fields,
// qint64 for number fields, bool for switches. A missing key or an invalid QVariant is null.
using FormValues = QVariantMap;

enum class FormFieldType { Text, Password, Number, Select, Switch };

// One entry of a field's "showWhen": the condition on another field's current value.
class ShowCondition {
public:
    using Predicate = std::function<bool(const QVariant&)>;

    // Holds when the value is a text among the items.
    static ShowCondition oneOf(QStringList items);
    // Holds when the value is a text equal to it.
    static ShowCondition equals(const QString& text);
    // Holds when the value is a boolean equal to it.
    static ShowCondition equals(bool value);
    // Holds when the predicate answers true for the value (null when absent).
    static ShowCondition matches(Predicate predicate);

    bool holds(const QVariant& value) const;

    const std::optional<QStringList>& items() const { return m_items; }
    const QVariant& expected() const { return m_expected; }
    bool isPredicate() const { return bool(m_predicate); }

private:
    std::optional<QStringList> m_items;
    QVariant m_expected;
    Predicate m_predicate;
};

// What the form shows for one field. Every member may be absent, as in the schema tables.
struct FormFieldSpec {
    std::optional<FormFieldType> type; // absent reads as Text
    std::optional<QString> label;      // a translation id or a text shown as written
    std::optional<QString> hint;
    std::optional<bool> required;
    QVariant defaultValue; // invalid when absent
    QStringList options;   // select fields only, in display order
    // Options that depend on another field's value (the header types differ by transport): the
    // key of that field and the options for each of its values; other values keep "options".
    QString optionsKey;
    std::vector<std::pair<QString, QStringList>> optionsByValue;
    std::vector<std::pair<QString, ShowCondition>> showWhen;

    FormFieldType effectiveType() const { return type.value_or(FormFieldType::Text); }
    bool isRequired() const { return required.value_or(false); }
    // The options to offer for the current values.
    const QStringList& optionsFor(const FormValues& values) const;
};

struct FormSection {
    QString key;
    std::vector<std::pair<QString, FormFieldSpec>> fields;
};

// The sections of one protocol's form, in display order.
class FormSchema {
public:
    explicit FormSchema(std::vector<FormSection> sections)
        : m_sections(std::move(sections)) {}
    FormSchema(const FormSchema&) = delete;
    FormSchema& operator=(const FormSchema&) = delete;

    const std::vector<FormSection>& sections() const { return m_sections; }
    // The FormFieldSpec of a field by key, nullptr when the schema has no such field.
    const FormFieldSpec* field(const QString& key) const;
    // Every field key, section by section.
    QStringList fieldKeys() const;

private:
    std::vector<FormSection> m_sections;
};

// The schema of a form protocol ("vmess", "vless", "trojan", "ss", "socks", "wireguard",
// "hysteria2" or "hy2", compared exactly). Built on the first request and the same object for the
// rest of the run; "hysteria2" and "hy2" share one. Any other text throws ArgumentError
// "Unsupported protocol: " + the text.
const FormSchema& protocolFieldDefinitions(const QString& protocol);

// Whether a field is shown for the current values: every showWhen entry must hold for the value
// under its key (null when absent).
bool isFieldVisible(const FormFieldSpec& spec, const FormValues& values);

// The translation key of a field label, or empty when the label is shown as written.
QString fieldLabelKey(const QString& label);
// The translation key of a field hint, or empty when the hint is shown as written.
QString fieldHintKey(const QString& hint);

// Option lists shared by the schemas, for anything that needs to offer the same choices.
const QStringList& shadowsocksMethods();
const QStringList& fingerprintOptions();
// The transports of Trojan and VMess; VLESS offers the same without "splithttp".
const QStringList& networkOptions();

} // namespace tarnix
