#include "nodes/node_config.h"

#include "core/app_logger.h"
#include "nodes/config_template.h"
#include "nodes/json_text.h"
#include "nodes/node_errors.h"
#include "nodes/share_link_url.h"

#include <stdexcept>
#include <string_view>

namespace tarnix {

using Json = nlohmann::ordered_json;

QString formatEndpoint(const QString& host) {
    if (host.contains(u':') && !host.contains(u'[') && !host.contains(u']'))
        return QLatin1Char('[') + host + QLatin1Char(']');
    return host;
}

QCoro::Task<Json> loadConfigTemplate() {
    auto loading = ConfigTemplate::load();
    Json parsed = co_await loading;
    if (const auto it = parsed.find("outbounds"); it != parsed.end() && it->is_array()) {
        AppLogger::instance().debug(QStringLiteral("发现outbounds配置,包含") + QString::number(it->size()) +
                                        QStringLiteral("个出站规则"),
                                    QStringLiteral("v2rayparser"));
    }
    // The reader already hands out a deep copy: only its shape is checked, it is not copied again.
    checkConfigTemplateShape(parsed);
    co_return std::move(parsed);
}

void placePrunedOutbound(Json& configuration, Json pruned) {
    const auto it = configuration.is_object() ? configuration.find("outbounds") : configuration.end();
    if (it == configuration.end() || !it->is_array())
        throw TypeError(QStringLiteral("the configuration template has no \"outbounds\" list"));
    Json& outbounds = *it;
    for (Json& item : outbounds) {
        if (!item.is_object())
            continue;
        if (const auto tag = item.find("tag"); tag != item.end() && *tag == "proxy") {
            item = std::move(pruned);
            return;
        }
    }
    outbounds.insert(outbounds.begin(), std::move(pruned));
}

Json prunedOutbound(const ShareLinkUrl& link) {
    return pruneEmptyValues(link.outbound()).value_or(Json::object());
}

void placeNodeOutbound(Json& configuration, const ShareLinkUrl& link) {
    placePrunedOutbound(configuration, prunedOutbound(link));
}

QCoro::Task<Json> buildNodeConfig(const ShareLinkUrl& link) {
    // Taken before the first suspension, so the link need not outlive the call.
    Json pruned = prunedOutbound(link);
    auto loading = loadConfigTemplate();
    Json configuration = co_await loading;
    placePrunedOutbound(configuration, std::move(pruned));
    co_return configuration;
}

NodeConfigWriter::NodeConfigWriter(const Json& configTemplate) {
    // A marker takes the outbound's place; the text around its one occurrence is what every node
    // shares. A template that happens to hold the marker's text gets another marker.
    for (int attempt = 0;; ++attempt) {
        const std::string marker = "tarnix node outbound " + std::to_string(attempt);
        Json configuration = copyConfigTemplate(configTemplate);
        placePrunedOutbound(configuration, Json(marker));
        // The store writes what is not UTF-8 replaced: so is the template's part of every node.
        const std::string text = configuration.dump(-1, ' ', false, Json::error_handler_t::replace);
        const std::string quoted = Json(marker).dump();
        const std::size_t at = text.find(quoted);
        if (at == std::string::npos || text.find(quoted, at + 1) != std::string::npos)
            continue;
        m_before = text.substr(0, at);
        m_after = text.substr(at + quoted.size());
        return;
    }
}

namespace {

// nlohmann's own writer, appending to out.
void appendDumpedByLibrary(std::string& out, const Json& value, Json::error_handler_t handler) {
    nlohmann::detail::serializer<Json> writer(nlohmann::detail::output_adapter<char, std::string>(out), ' ',
                                              handler);
    writer.dump(value, false, false, 0);
}

// Whether the text is written between quotes as it stands: printable ASCII without a quote or a
// backslash.
bool isPlainText(const std::string& text) {
    for (const char c : text) {
        const auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u > 0x7e || c == '"' || c == '\\')
            return false;
    }
    return true;
}

void appendText(std::string& out, const std::string& text, Json::error_handler_t handler) {
    if (!isPlainText(text)) {
        appendDumpedByLibrary(out, Json(text), handler);
        return;
    }
    out += '"';
    out += text;
    out += '"';
}

// Appends value's text, as dump() with the handler writes it, to out without a text of its own:
// thousands of records are written into one reserved text. Maps, lists, plain texts and integers
// are written here; what needs escaping, and fractions, by the library's own writer.
void appendDump(std::string& out, const Json& value, Json::error_handler_t handler) {
    switch (value.type()) {
    case Json::value_t::object: {
        out += '{';
        bool first = true;
        for (const auto& [key, item] : value.get_ref<const Json::object_t&>()) {
            if (!first)
                out += ',';
            first = false;
            appendText(out, key, handler);
            out += ':';
            appendDump(out, item, handler);
        }
        out += '}';
        return;
    }
    case Json::value_t::array: {
        out += '[';
        bool first = true;
        for (const Json& item : value.get_ref<const Json::array_t&>()) {
            if (!first)
                out += ',';
            first = false;
            appendDump(out, item, handler);
        }
        out += ']';
        return;
    }
    case Json::value_t::string:
        appendText(out, value.get_ref<const std::string&>(), handler);
        return;
    case Json::value_t::boolean:
        out += value.get<bool>() ? "true" : "false";
        return;
    case Json::value_t::null:
        out += "null";
        return;
    case Json::value_t::number_integer:
        out += std::to_string(value.get<std::int64_t>());
        return;
    case Json::value_t::number_unsigned:
        out += std::to_string(value.get<std::uint64_t>());
        return;
    default:
        appendDumpedByLibrary(out, value, handler);
    }
}

} // namespace

void NodeConfigWriter::writeConfiguration(std::string& out, const Json& pruned,
                                          Json::error_handler_t handler) const {
    out += m_before;
    appendDump(out, pruned, handler);
    out += m_after;
}

std::string NodeConfigWriter::write(const ShareLinkUrl& link) const {
    const std::string outbound = prunedOutbound(link).dump();
    std::string text;
    text.reserve(m_before.size() + outbound.size() + m_after.size());
    text += m_before;
    text += outbound;
    text += m_after;
    return text;
}

namespace {

// Where the value of the map's own key starts in the map's compact text (quotedKey: the key written
// as text, with its colon), or npos. Texts are skipped whole, and only keys of the map itself count.
std::size_t topLevelValue(std::string_view text, std::string_view quotedKey) {
    int depth = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '"') {
            if (depth == 1 && (text[i - 1] == '{' || text[i - 1] == ',') &&
                text.substr(i, quotedKey.size()) == quotedKey)
                return i + quotedKey.size();
            for (++i; i < text.size() && text[i] != '"'; ++i)
                if (text[i] == '\\')
                    ++i;
        } else if (c == '{' || c == '[') {
            ++depth;
        } else if (c == '}' || c == ']') {
            --depth;
        }
    }
    return std::string::npos;
}

} // namespace

void NodeConfigWriter::writeRecord(std::string& out, const Json& record, const Json& pruned,
                                   Json::error_handler_t handler) const {
    const auto config = record.find("v2rayConfig");
    if (config == record.end()) {
        appendDump(out, record, handler);
        return;
    }
    if (!config->is_null()) {
        Json copy = record;
        *copy.find("v2rayConfig") = nullptr;
        writeRecord(out, copy, pruned, handler);
        return;
    }
    // The record is written once with its "v2rayConfig" null, and the configuration takes the
    // place of that null; what follows it is short (the keys after it).
    const std::size_t start = out.size();
    appendDump(out, record, handler);
    const std::size_t at = topLevelValue(std::string_view(out).substr(start), "\"v2rayConfig\":");
    if (at == std::string::npos || out.compare(start + at, 4, "null") != 0)
        throw std::logic_error("the record's text has no \"v2rayConfig\" of its own");
    const std::string rest = out.substr(start + at + 4);
    out.resize(start + at);
    writeConfiguration(out, pruned, handler);
    out += rest;
}

namespace {
// About what a record's own values and its node's outbound take beside the template's text.
constexpr std::size_t kRoomPerRecord = 768;
} // namespace

std::string encodeRecordList(const std::vector<Json>& list, const std::vector<PendingConfigRecord>& appended,
                             const NodeConfigWriter* writer) {
    constexpr auto handler = Json::error_handler_t::replace;
    std::string text = "[";
    // Room for the configurations' text at once: a list of thousands grows to megabytes, and each
    // regrowth copies all of it.
    if (writer)
        text.reserve(appended.size() * (writer->templateSize() + kRoomPerRecord));
    bool first = true;
    for (const Json& record : list) {
        if (!first)
            text += ',';
        first = false;
        appendDump(text, record, handler);
    }
    for (const PendingConfigRecord& r : appended) {
        if (!first)
            text += ',';
        first = false;
        if (!writer)
            throw std::logic_error("records with their configuration to write, and no writer");
        writer->writeRecord(text, r.record, r.outbound, handler);
    }
    text += ']';
    return text;
}

} // namespace tarnix
