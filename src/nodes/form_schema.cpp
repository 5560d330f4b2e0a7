/*
 * Describes the entry form of each supported proxy protocol as data and answers the questions a
 * form asks of it. protocolFieldDefinitions picks a schema by protocol text; the schema is an
 * ordered list of sections, each holding ordered key and spec pairs built through the chained
 * Field helper. A caller then keeps the entered values by field key and passes them to
 * isFieldVisible and optionsFor, which look up the controlling field's value to decide whether a
 * field shows and what it offers. Labels and hints in the specs are ids or plain text, which
 * fieldLabelKey and fieldHintKey turn into translation keys. The schemas and option lists are
 * function statics handed out by reference, so they are shared by all callers and not changed
 * after they are built.
 */
#include "nodes/form_schema.h"

#include "core/app_logger.h"
#include "nodes/node_errors.h"

#include <QHash>

namespace tarnix {

namespace {

const QString kParserTag = QStringLiteral("v2rayparser");

// Decodes as UTF-8, so every key, label, hint and option in the tables becomes a QString the same
// way and compares equal to the same text written elsewhere in the file.
QString s(const char* text) {
    return QString::fromUtf8(text);
}

QStringList list(std::initializer_list<const char*> items) {
    QStringList out;
    out.reserve(qsizetype(items.size()));
    for (const char* item : items)
        out.append(s(item));
    return out;
}

// Builds one FormFieldSpec in the order the schema tables read.
class Field {
public:
    // The label is only what is shown. The key under which the value is kept is not part of the
    // spec: it is the first half of the pair given to fields(), so "auth" can carry the label
    // "password".
    Field(FormFieldType type, const char* label) {
        m_spec.type = type;
        m_spec.label = s(label);
    }
    Field& hint(const char* text) {
        m_spec.hint = s(text);
        return *this;
    }
    Field& required(bool value) {
        m_spec.required = value;
        return *this;
    }
    // The three def overloads decide the kind of QVariant stored, which matters because
    // ShowCondition::holds compares by kind. A string literal lands here and not in the bool
    // overload, since array to pointer is the closer match.
    Field& def(const char* text) {
        m_spec.defaultValue = s(text);
        return *this;
    }
    // Numbers have to arrive as qint64, hence qint64(30) in the tables: a plain int converts
    // equally well to qint64 and to bool, so def(30) would be ambiguous and not compile.
    Field& def(qint64 value) {
        m_spec.defaultValue = QVariant::fromValue(value);
        return *this;
    }
    // Stores a real boolean, the only kind that ShowCondition::equals(true) or equals(false) can
    // match.
    Field& def(bool value) {
        m_spec.defaultValue = value;
        return *this;
    }
    Field& options(const QStringList& items) {
        m_spec.options = items;
        return *this;
    }
    // Makes the choices depend on another field: key names that field, and byValue pairs each of
    // its values with a list. Set options() as well, because optionsFor falls back to it for
    // values that have no pair.
    Field& optionsBy(const char* key, std::vector<std::pair<QString, QStringList>> byValue) {
        m_spec.optionsKey = s(key);
        m_spec.optionsByValue = std::move(byValue);
        return *this;
    }
    // Each call adds a condition and replaces none; isFieldVisible wants all of them to hold, so
    // two calls mean "and". For "or" over values of one field use whenIn.
    Field& when(const char* key, ShowCondition condition) {
        m_spec.showWhen.emplace_back(s(key), std::move(condition));
        return *this;
    }
    Field& whenIn(const char* key, std::initializer_list<const char*> items) {
        return when(key, ShowCondition::oneOf(list(items)));
    }
    // The s() call is needed: a bare const char* would select equals(bool), because pointer to
    // bool is a built-in conversion and beats the one to QString, and the condition would then
    // wait for the boolean true.
    Field& whenIs(const char* key, const char* text) { return when(key, ShowCondition::equals(s(text))); }
    // Lets a finished chain stand where a FormFieldSpec is expected, as in the pairs given to
    // fields(). It returns a copy, so the spec outlives the temporary Field on which the chain
    // ran.
    operator FormFieldSpec() const { return m_spec; }

private:
    FormFieldSpec m_spec;
};

// This and the four helpers below return a Field by value, and the setters chained on it return
// references to that temporary. Let the chain end in a FormFieldSpec within the same expression; a
// Field& kept beyond it would dangle.
Field text(const char* label) {
    return Field(FormFieldType::Text, label);
}
Field password(const char* label) {
    return Field(FormFieldType::Password, label);
}
Field number(const char* label) {
    return Field(FormFieldType::Number, label);
}
Field select(const char* label) {
    return Field(FormFieldType::Select, label);
}
Field toggle(const char* label) {
    return Field(FormFieldType::Switch, label);
}

using Fields = std::vector<std::pair<QString, FormFieldSpec>>;

// Keeps the pairs in the order written, which is the order FormSchema::fieldKeys reports.
// Duplicate keys are not detected here, and FormSchema::field would find only the first, so keys
// must be unique across all sections of one schema.
Fields fields(std::initializer_list<std::pair<const char*, FormFieldSpec>> items) {
    Fields out;
    out.reserve(items.size());
    for (const auto& [key, spec] : items)
        out.emplace_back(s(key), spec);
    return out;
}

// Literal hints like these two are not in the list of fieldHintKey, which answers an empty string
// for them. They only advise the user: nothing in the schema enforces the port range.
const char* const kHostHint = "1.2.3.4 or domain.com";
const char* const kPortHint = "1-65535";

// Built on the first call, so it does not depend on the order in which globals are initialised,
// and the reference stays valid until the program ends. The other option lists work the same way.
const QStringList& flowOptions() {
    static const QStringList v = list({"", "xtls-rprx-vision", "xtls-rprx-vision-udp443"});
    return v;
}
// The list of networkOptions without "splithttp". The texts are also what the whenIn and whenIs
// conditions of the transport section compare with, so renaming one here means renaming it there.
const QStringList& vlessNetworkOptions() {
    static const QStringList v = list({"tcp", "kcp", "ws", "h2", "quic", "grpc", "httpupgrade", "xhttp"});
    return v;
}
const QStringList& tcpHeaderTypes() {
    static const QStringList v = list({"none", "http"});
    return v;
}
// The core refuses the "http" header for mKCP ("unknown config id"); it knows these.
const QStringList& kcpHeaderTypes() {
    static const QStringList v = list({"none", "srtp", "utp", "wechat-video", "dtls", "wireguard"});
    return v;
}
const QStringList& quicSecurityOptions() {
    static const QStringList v = list({"none", "aes-128-gcm", "chacha20-poly1305"});
    return v;
}
const QStringList& grpcModes() {
    static const QStringList v = list({"gun", "multi"});
    return v;
}
const QStringList& xhttpModes() {
    static const QStringList v = list({"", "auto", "packet-up", "packet-down"});
    return v;
}

// The header type select of Trojan, VLESS ("type" is the transport) and VMess ("net").
Field headerType(const char* transportKey) {
    // transportKey names the field that holds the transport, which differs because VMess uses
    // "type" for the header type itself. With "kcp" selected, optionsFor returns kcpHeaderTypes;
    // with "tcp" it returns "none" and "http"; with "ws" the field is hidden. The default "none"
    // must stay in both lists so that it is a valid choice for either transport.
    return select("headerType")
        .options(tcpHeaderTypes())
        .optionsBy(transportKey, {{s("tcp"), tcpHeaderTypes()}, {s("kcp"), kcpHeaderTypes()}})
        .def("none")
        .whenIn(transportKey, {"tcp", "kcp"});
}

// The start of every protocol's first section. The port default is stored as a qint64, for example
// 443 or 51820, while the address has no default and must be entered.
Fields addressFields(qint64 defaultPort) {
    return fields({{"address", text("address").hint(kHostHint).required(true)},
                   {"port", number("port").hint(kPortHint).required(true).def(defaultPort)}});
}

// head is taken by value, so the caller's list is left as it was and a temporary can be passed in
// directly. The fields of tail follow those of head in the form.
Fields append(Fields head, const Fields& tail) {
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
}

// The hint is a translation key known to fieldHintKey, not text to show as it stands.
FormFieldSpec remarkField() {
    return text("remark").hint("remarkHint").required(false);
}

std::unique_ptr<FormSchema> hysteria2Schema() {
    // True for any value whose text form is not empty. An absent value reaches it as an invalid
    // QVariant and gives false, so the hop interval stays hidden until port hopping is filled in:
    // "20000-50000" shows it, clearing the field hides it again.
    const auto hasText = [](const QVariant& v) {
        return v.isValid() && !v.isNull() && !v.toString().isEmpty();
    };
    // Keys and labels differ in several places: "portHoppingInterval" is labelled "hopInterval"
    // and "bandwidthDown" is labelled "downloadBandwidth". Conditions and lookups use the key,
    // translation uses the label. The interval's default of 30 is in seconds, as its hint says.
    return std::make_unique<FormSchema>(std::vector<FormSection>{
        {s("basic"),
         append(addressFields(443),
                fields({{"auth", password("password").hint("Authentication password").required(true)},
                        {"remark", remarkField()}}))},
        {s("transport"),
         fields({{"obfsPassword",
                  password("Obfs Password").hint("Salamander obfuscation password").required(false)},
                 {"portHopping", text("portHopping").hint("e.g., 20000-50000").required(false)},
                 {"portHoppingInterval", number("hopInterval")
                                             .hint("Port hopping interval (seconds)")
                                             .def(qint64(30))
                                             .when("portHopping", ShowCondition::matches(hasText))}})},
        {s("tls"),
         fields({{"sni", text("SNI").hint("Server Name Indication").required(false)},
                 {"alpn", text("ALPN").hint("e.g., h3 (comma separated)").required(false).def("h3")},
                 {"insecure", toggle("allowInsecure").def(false)},
                 {"pinSHA256", text("pinSHA256").hint("Certificate SHA256 fingerprint").required(false)}})},
        {s("bandwidth"),
         fields(
             {{"bandwidthDown",
               number("downloadBandwidth").hint("Download bandwidth (Mbps)").required(false)},
              {"bandwidthUp", number("uploadBandwidth").hint("Upload bandwidth (Mbps)").required(false)}})},
    });
}

std::unique_ptr<FormSchema> wireGuardSchema() {
    // No field here depends on another, so all are visible whatever has been entered. Only the
    // pre-shared key, MTU, reserved and remark may be left out.
    return std::make_unique<FormSchema>(std::vector<FormSection>{
        {s("basic"), append(addressFields(51820), fields({{"remark", remarkField()}}))},
        {s("wireguard"),
         fields({// The keys are secrets: masked like every password field.
                 {"secretKey", password("Private Key").hint("Base64 encoded private key").required(true)},
                 {"localAddress",
                  text("Local Address").hint("10.0.0.2/32,fd00::2/128").required(true).def("10.0.0.2/32")},
                 {"publicKey", text("Public Key").hint("Base64 encoded public key").required(true)},
                 {"preSharedKey", password("Pre-shared Key").hint("Optional pre-shared key").required(false)},
                 {"mtu", number("MTU").hint("1280-1420").required(false).def(qint64(1280))},
                 {"reserved", text("Reserved").hint("0,0,0").required(false).def("0,0,0")}})},
    });
}

std::unique_ptr<FormSchema> socksSchema() {
    // Both credentials are optional, so a server without a login needs just the address and port.
    return std::make_unique<FormSchema>(std::vector<FormSection>{
        {s("basic"),
         append(addressFields(1080),
                fields({{"username", text("username").hint("Optional username").required(false)},
                        {"password", password("password").hint("Optional password").required(false)},
                        {"remark", remarkField()}}))},
    });
}

std::unique_ptr<FormSchema> shadowsocksSchema() {
    // The three plugin details appear only while "usePlugin" holds the boolean true. A value
    // stored as the text "true" would keep them hidden, because the condition compares the kind as
    // well.
    return std::make_unique<FormSchema>(std::vector<FormSection>{
        {s("basic"),
         append(addressFields(8388),
                fields({{"password", password("password").hint("passwordHint").required(true)},
                        {"method",
                         select("method").required(true).def("aes-256-gcm").options(shadowsocksMethods())},
                        {"remark", remarkField()}}))},
        {s("plugin"),
         fields(
             {{"usePlugin", toggle("v2ray-plugin").required(false).def(false)},
              {"pluginMode", select("Plugin Mode")
                                 .def("websocket-http")
                                 .options(list({"websocket-http", "websocket-https", "quic"}))
                                 .when("usePlugin", ShowCondition::equals(true))},
              {"obfsHost", text("Host").hint("example.com").when("usePlugin", ShowCondition::equals(true))},
              {"obfsPath", text("Path").hint("/").def("/").when("usePlugin", ShowCondition::equals(true))}})},
    });
}

// The TLS section shared by Trojan and VLESS; only the default security differs.
FormSection tlsRealitySection(const char* defaultSecurity) {
    // defaultSecurity must be one of the three options. "none" leaves only the security select
    // visible; "tls" adds sni, fp, alpn and allowInsecure; "reality" adds sni, fp, pbk, sid, spx
    // and pqv. pbk is marked required whatever the selection, so code that checks required fields
    // has to ask isFieldVisible first, or a plain TLS server would be asked for a key that its
    // form does not show.
    return {
        s("tls"),
        fields({{"security", select("security")
                                 .options(list({"none", "tls", "reality"}))
                                 .required(true)
                                 .def(defaultSecurity)},
                {"sni", text("SNI").hint("example.com").whenIn("security", {"tls", "reality"})},
                {"fp", select("fingerprint")
                           .options(fingerprintOptions())
                           .def("chrome")
                           .whenIn("security", {"tls", "reality"})},
                {"alpn", text("ALPN").hint("h2,http/1.1").whenIs("security", "tls")},
                {"allowInsecure", toggle("allowInsecure").def(false).whenIs("security", "tls")},
                {"pbk", text("publicKey").hint("publicKeyHint").required(true).whenIs("security", "reality")},
                {"sid", text("shortId").hint("shortIdHint").whenIs("security", "reality")},
                {"spx", text("spiderX").hint("/").def("/").whenIs("security", "reality")},
                {"pqv", text("mldsa65Verify")
                            .hint("Post-quantum verification")
                            .required(false)
                            .whenIs("security", "reality")}})};
}

std::unique_ptr<FormSchema> trojanSchema() {
    // Two fields are labelled "mode", so they need separate keys: "grpcMode" and "xhttpMode".
    // VLESS and VMess use "mode" for the gRPC one, so code that reads the values cannot use one
    // key for all three protocols. Here the xhttp mode is also free text, where the other two
    // offer a select.
    return std::make_unique<FormSchema>(std::vector<FormSection>{
        {s("basic"), append(addressFields(443),
                            fields({{"password", password("password").hint("passwordHint").required(true)},
                                    {"flow", select("flow").options(flowOptions()).required(false).def("")},
                                    {"remark", remarkField()}}))},
        {s("transport"),
         fields(
             {{"type", select("network").options(networkOptions()).required(true).def("tcp")},
              {"headerType", headerType("type")},
              {"path", text("path").hint("/").def("/").whenIn(
                           "type", {"ws", "h2", "httpupgrade", "splithttp", "xhttp"})},
              {"host",
               text("host")
                   .hint("example.com")
                   .whenIn("type", {"ws", "h2", "tcp", "httpupgrade", "kcp", "splithttp", "xhttp"})},
              {"xhttpMode", text("mode").hint("xhttp/splithttp mode").whenIn("type", {"splithttp", "xhttp"})},
              {"xhttpExtra", text("extra").hint("extra settings").whenIn("type", {"splithttp", "xhttp"})},
              {"seed", text("seed").hint("seedHint").whenIs("type", "kcp")},
              {"quicSecurity",
               select("quicSecurity").options(quicSecurityOptions()).def("none").whenIs("type", "quic")},
              {"key", text("key").hint("quicKeyHint").whenIs("type", "quic")},
              {"serviceName", text("serviceName").hint("grpcServiceNameHint").whenIs("type", "grpc")},
              {"grpcMode", select("mode").options(grpcModes()).def("gun").whenIs("type", "grpc")},
              {"authority", text("authority").hint("").whenIs("type", "grpc")}})},
        tlsRealitySection("tls"),
    });
}

std::unique_ptr<FormSchema> vlessSchema() {
    // "type" is the transport and controls the rest of its section. For "ws" that leaves path and
    // host; for "grpc" it leaves serviceName, mode and authority. TLS starts at "none", unlike the
    // Trojan form.
    return std::make_unique<FormSchema>(std::vector<FormSection>{
        {s("basic"),
         append(addressFields(443),
                fields({{"id", text("UUID").hint("xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx").required(true)},
                        {"flow", select("flow").options(flowOptions()).required(false).def("")},
                        {"remark", remarkField()}}))},
        {s("transport"),
         fields(
             {{"type", select("network").options(vlessNetworkOptions()).required(true).def("tcp")},
              {"headerType", headerType("type")},
              {"path", text("path").hint("/").def("/").whenIn("type", {"ws", "h2", "httpupgrade", "xhttp"})},
              {"host",
               text("host").hint("example.com").whenIn("type", {"ws", "h2", "tcp", "httpupgrade", "xhttp"})},
              {"seed", text("seed").hint("seedHint").whenIs("type", "kcp")},
              {"quicSecurity",
               select("quicSecurity").options(quicSecurityOptions()).def("none").whenIs("type", "quic")},
              {"key", text("key").hint("quicKeyHint").whenIs("type", "quic")},
              {"serviceName", text("serviceName").hint("grpcServiceNameHint").whenIs("type", "grpc")},
              {"mode", select("mode").options(grpcModes()).def("gun").whenIs("type", "grpc")},
              {"authority", text("authority").hint("").whenIs("type", "grpc")},
              {"xhttpMode",
               select("mode").options(xhttpModes()).def("").whenIn("type", {"xhttp", "splithttp"})},
              {"xhttpExtra", text("extra").hint("JSON string").whenIn("type", {"xhttp", "splithttp"})}})},
        tlsRealitySection("none"),
    });
}

std::unique_ptr<FormSchema> vmessSchema() {
    // Shared by host and path, so with "tcp" both are shown, whereas the Trojan and VLESS forms
    // show only host. The list refers to an array that lives as long as this variable; whenIn
    // copies the texts into a QStringList, so nothing refers to it after the function returns.
    const std::initializer_list<const char*> httpLike = {"tcp",         "ws",        "h2",
                                                         "httpupgrade", "splithttp", "xhttp"};
    // Some keys mean something else than in VLESS: "net" is the transport, "type" the header type,
    // "security" the cipher and "tls" the TLS switch. Conditions in the TLS section therefore test
    // "tls", and a section copied from another protocol would test the wrong field.
    return std::make_unique<FormSchema>(std::vector<FormSection>{
        {s("basic"),
         append(addressFields(443),
                fields({{"id", text("UUID").hint("xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx").required(true)},
                        {"security",
                         select("security")
                             .options(list({"auto", "aes-128-gcm", "chacha20-poly1305", "none", "zero"}))
                             .required(true)
                             .def("auto")},
                        {"remark", remarkField()}}))},
        {s("transport"),
         fields({{"net", select("network").options(networkOptions()).required(true).def("tcp")},
                 {"type", headerType("net")},
                 {"host", text("host").hint("example.com").whenIn("net", httpLike)},
                 {"path", text("path").hint("/").def("/").whenIn("net", httpLike)},
                 {"seed", text("seed").hint("seedHint").whenIs("net", "kcp")},
                 {"quicSecurity",
                  select("quicSecurity").options(quicSecurityOptions()).def("none").whenIs("net", "quic")},
                 {"key", text("key").hint("quicKeyHint").whenIs("net", "quic")},
                 {"serviceName", text("serviceName").hint("grpcServiceNameHint").whenIs("net", "grpc")},
                 {"mode", select("mode").options(grpcModes()).def("gun").whenIs("net", "grpc")},
                 {"authority", text("authority").hint("").whenIs("net", "grpc")},
                 {"xhttpMode",
                  select("mode").options(xhttpModes()).def("").whenIn("net", {"xhttp", "splithttp"})},
                 {"xhttpExtra", text("extra").hint("JSON string").whenIn("net", {"xhttp", "splithttp"})}})},
        {s("tls"),
         fields(
             {{"tls", select("TLS").options(list({"none", "tls"})).required(true).def("none")},
              {"sni", text("SNI").hint("example.com").whenIs("tls", "tls")},
              {"fp", select("fingerprint").options(fingerprintOptions()).def("chrome").whenIs("tls", "tls")},
              {"alpn", text("ALPN").hint("h2,http/1.1").whenIs("tls", "tls")},
              {"allowInsecure", toggle("allowInsecure").def(false).whenIs("tls", "tls")}})},
    });
}

} // namespace

// ---- conditions ------------------------------------------------------------------------------

ShowCondition ShowCondition::oneOf(QStringList items) {
    // An empty list still makes a list condition, one that no value meets.
    ShowCondition c;
    c.m_items = std::move(items);
    return c;
}

ShowCondition ShowCondition::equals(const QString& text) {
    ShowCondition c;
    // Held as a QString variant; holds tells this apart from the boolean overload by the kind
    // stored in m_expected.
    c.m_expected = text;
    return c;
}

ShowCondition ShowCondition::equals(bool value) {
    ShowCondition c;
    c.m_expected = value;
    return c;
}

ShowCondition ShowCondition::matches(Predicate predicate) {
    ShowCondition c;
    // The predicate must be callable: holds takes an empty one for no predicate at all and goes on
    // to compare with an expected value that was not set.
    c.m_predicate = std::move(predicate);
    return c;
}

bool ShowCondition::holds(const QVariant& value) const {
    // The factories each fill one member, and the first one found set decides. A predicate
    // receives the value untouched, even an invalid one, and has to deal with that itself.
    if (m_predicate)
        return m_predicate(value);
    // A missing value is an invalid QVariant and not a QString, so list and text conditions are
    // false for it. Numbers fail as well, even when their text would match.
    const bool isText = value.typeId() == QMetaType::QString;
    if (m_items)
        return isText && m_items->contains(value.toString());
    // Compared by kind and value, so the text "true" never passes for the boolean true.
    if (m_expected.typeId() == QMetaType::Bool)
        return value.typeId() == QMetaType::Bool && value.toBool() == m_expected.toBool();
    // Exact and case-sensitive: "TLS" does not meet a condition on "tls".
    return isText && value.toString() == m_expected.toString();
}

bool isFieldVisible(const FormFieldSpec& spec, const FormValues& values) {
    // A field without conditions is always visible. Only the values of the controlling fields are
    // tested, not whether those fields are visible themselves; that is enough for the schemas
    // here, whose controlling fields have no conditions.
    for (const auto& [key, condition] : spec.showWhen) {
        if (!condition.holds(values.value(key)))
            return false;
    }
    return true;
}

// ---- specs and schemas ----------------------------------------------------------------------

const QStringList& FormFieldSpec::optionsFor(const FormValues& values) const {
    // For a headerType field with "type" set to "kcp", the pair for "kcp" gives the mKCP list. A
    // missing or non-text value, or one without a pair such as "grpc", ends at the plain options.
    // The reference points into this spec, so it must not be kept longer than the spec.
    if (!optionsKey.isEmpty()) {
        const QVariant v = values.value(optionsKey);
        if (v.typeId() == QMetaType::QString) {
            for (const auto& [value, items] : optionsByValue)
                if (value == v.toString())
                    return items;
        }
    }
    return options;
}

const FormFieldSpec* FormSchema::field(const QString& key) const {
    // Searches the sections in order and answers the first match, or null for an unknown key,
    // which the caller has to check. The pointer belongs to the schema; for those from
    // protocolFieldDefinitions it stays valid while the program runs.
    for (const FormSection& section : m_sections)
        for (const auto& [k, spec] : section.fields)
            if (k == key)
                return &spec;
    return nullptr;
}

QStringList FormSchema::fieldKeys() const {
    // Section by section in form order, including fields that the current values would hide, since
    // no values are consulted.
    QStringList out;
    for (const FormSection& section : m_sections)
        for (const auto& entry : section.fields)
            out.append(entry.first);
    return out;
}

const QStringList& shadowsocksMethods() {
    // The select offers the methods in this order. "aes-256-gcm" has to stay in the list because
    // the Shadowsocks form uses it as its default.
    static const QStringList v = list({"none",
                                       "plain",
                                       "aes-128-gcm",
                                       "aes-192-gcm",
                                       "aes-256-gcm",
                                       "chacha20-poly1305",
                                       "chacha20-ietf-poly1305",
                                       "xchacha20-poly1305",
                                       "xchacha20-ietf-poly1305",
                                       "2022-blake3-aes-128-gcm",
                                       "2022-blake3-aes-256-gcm",
                                       "2022-blake3-chacha20-poly1305",
                                       "aes-128-cfb",
                                       "aes-192-cfb",
                                       "aes-256-cfb",
                                       "aes-128-ctr",
                                       "aes-192-ctr",
                                       "aes-256-ctr",
                                       "bf-cfb",
                                       "camellia-128-cfb",
                                       "camellia-192-cfb",
                                       "camellia-256-cfb",
                                       "cast5-cfb",
                                       "des-cfb",
                                       "idea-cfb",
                                       "rc4",
                                       "rc4-md5",
                                       "rc2-cfb",
                                       "salsa20",
                                       "chacha20",
                                       "chacha20-ietf",
                                       "seed-cfb"});
    return v;
}

const QStringList& fingerprintOptions() {
    // "chrome" is the default of each fingerprint select and must remain among these.
    static const QStringList v = list(
        {"", "randomized", "chrome", "firefox", "safari", "ios", "android", "edge", "360", "qq", "random"});
    return v;
}

const QStringList& networkOptions() {
    // Used by Trojan and VMess; VLESS has its own list. A transport added here also needs its name
    // in the conditions of those two forms, otherwise choosing it shows no field of its own.
    static const QStringList v =
        list({"tcp", "kcp", "ws", "h2", "quic", "grpc", "httpupgrade", "splithttp", "xhttp"});
    return v;
}

const FormSchema& protocolFieldDefinitions(const QString& protocol) {
    // The names are matched exactly, case included: "ss" is known, "shadowsocks" or "VMess" is
    // not. An unknown name throws, so no caller ever gets an empty schema.
    AppLogger::instance().debug(QStringLiteral("获取协议字段定义，协议: ") + cutForLog(protocol), kParserTag);
    // Function statics: each schema is built on its first request, once, even with concurrent callers.
    if (protocol == QLatin1String("hysteria2") || protocol == QLatin1String("hy2")) {
        // Both spellings lead to this one schema object. If building it threw, the static would
        // remain uninitialised and the next request would try again.
        static const auto schema = hysteria2Schema();
        return *schema;
    }
    if (protocol == QLatin1String("wireguard")) {
        static const auto schema = wireGuardSchema();
        return *schema;
    }
    if (protocol == QLatin1String("socks")) {
        static const auto schema = socksSchema();
        return *schema;
    }
    if (protocol == QLatin1String("ss")) {
        static const auto schema = shadowsocksSchema();
        return *schema;
    }
    if (protocol == QLatin1String("trojan")) {
        static const auto schema = trojanSchema();
        return *schema;
    }
    if (protocol == QLatin1String("vless")) {
        static const auto schema = vlessSchema();
        return *schema;
    }
    if (protocol == QLatin1String("vmess")) {
        static const auto schema = vmessSchema();
        return *schema;
    }
    AppLogger::instance().error(QStringLiteral("不支持的协议类型: ") + cutForLog(protocol), kParserTag);
    // The exception carries the whole protocol text, while the log line above gets it through
    // cutForLog.
    throw ArgumentError(QStringLiteral("Unsupported protocol: ") + protocol);
}

// ---- translation keys ------------------------------------------------------------------------

QString fieldLabelKey(const QString& label) {
    // Label ids and the translation key each one shows; a label not listed is shown as written.
    static const QHash<QString, QString> keys = [] {
        // Filled once inside the lambda and constant afterwards, so later calls only read it.
        // Lookup is case-sensitive, which is why "TLS" and "tls" both need an entry.
        QHash<QString, QString> m;
        for (const char* same : {"address",
                                 "port",
                                 "password",
                                 "username",
                                 "method",
                                 "encryption",
                                 "network",
                                 "security",
                                 "remark",
                                 "protocol",
                                 "host",
                                 "path",
                                 "headerType",
                                 "flow",
                                 "fingerprint",
                                 "mode",
                                 "serviceName",
                                 "publicKey",
                                 "shortId",
                                 "spiderX",
                                 "key",
                                 "seed",
                                 "quicSecurity",
                                 "pluginMode",
                                 "mux",
                                 "pinSHA256",
                                 "portHopping",
                                 "uuid",
                                 "sni",
                                 "alpn",
                                 "allowInsecure",
                                 "tls",
                                 "privateKey",
                                 "preSharedKey",
                                 "localAddress",
                                 "mtu",
                                 "reserved",
                                 "obfsPassword",
                                 "hopInterval",
                                 "downloadBandwidth",
                                 "uploadBandwidth"})
            m.insert(s(same), s(same));
        // Several names may share one key: "Private Key", a label, and "secretKey", a field key,
        // both give "privateKey". So a lookup by field key works too for the names listed. A
        // left-hand name must not repeat one from the list above, since insert would replace that
        // entry.
        const std::pair<const char*, const char*> aliases[] = {
            {"UUID", "uuid"},
            {"SNI", "sni"},
            {"ALPN", "alpn"},
            {"insecure", "allowInsecure"},
            {"TLS", "tls"},
            {"useV2rayPlugin", "useV2rayPlugin"},
            {"usePlugin", "useV2rayPlugin"},
            {"Private Key", "privateKey"},
            {"secretKey", "privateKey"},
            {"Public Key", "publicKey"},
            {"Pre-shared Key", "preSharedKey"},
            {"Local Address", "localAddress"},
            {"MTU", "mtu"},
            {"Reserved", "reserved"},
            {"Obfs Password", "obfsPassword"},
            {"portHoppingInterval", "hopInterval"},
            {"bandwidthDown", "downloadBandwidth"},
            {"bandwidthUp", "uploadBandwidth"},
        };
        for (const auto& [shown, key] : aliases)
            m.insert(s(shown), s(key));
        return m;
    }();
    // An unlisted label gives an empty string, the sign to show the label itself. "Host" and
    // "Plugin Mode" are such labels: they differ from the listed "host" and "pluginMode".
    return keys.value(label);
}

// A hint that is a translation key is answered as it is, any other with an empty string:
// "seedHint" comes back, "example.com" does not and is meant to be shown literally. A new
// translated hint must be added to this list, or its id would count as plain text.
QString fieldHintKey(const QString& hint) {
    static const QStringList keys =
        list({"remarkHint", "passwordHint", "usernameHint", "quicKeyHint", "grpcServiceNameHint", "seedHint",
              "publicKeyHint", "shortIdHint", "muxHint"});
    return keys.contains(hint) ? hint : QString();
}

} // namespace tarnix
