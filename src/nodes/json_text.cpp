#include "nodes/json_text.h"

#include "nodes/node_errors.h"

namespace tarnix {

using nlohmann::ordered_json;

QString stripJsonComments(const QString& text) {
    QString out;
    out.reserve(text.size());
    bool inString = false;
    bool escaped = false;
    bool inBlock = false;
    const qsizetype n = text.size();
    for (qsizetype i = 0; i < n; ++i) {
        const QChar c = text[i];
        if (escaped) {
            if (!inBlock)
                out += c;
            escaped = false;
        } else if (c == u'\\' && inString) {
            out += c;
            escaped = true;
        } else if (c == u'"' && !inBlock) {
            inString = !inString;
            out += c;
        } else if (inString) {
            out += c;
        } else if (inBlock) {
            if (c == u'*' && i + 1 < n && text[i + 1] == u'/') {
                inBlock = false;
                ++i;
            }
        } else if (c == u'/' && i + 1 < n) {
            const QChar next = text[i + 1];
            if (next == u'/') {
                const qsizetype lineEnd = text.indexOf(u'\n', i + 2);
                if (lineEnd < 0)
                    break;
                i = lineEnd - 1; // the line feed itself is kept by the next round
            } else if (next == u'*') {
                inBlock = true;
                ++i;
            } else {
                out += c;
            }
        } else {
            out += c;
        }
    }
    return out;
}

std::optional<ordered_json> pruneEmptyValues(const ordered_json& value) {
    if (value.is_null())
        return std::nullopt;
    if (value.is_object()) {
        ordered_json out = ordered_json::object();
        for (auto it = value.begin(); it != value.end(); ++it) {
            if (auto pruned = pruneEmptyValues(it.value()))
                out.emplace(it.key(), std::move(*pruned));
        }
        if (out.empty())
            return std::nullopt;
        return out;
    }
    if (value.is_array()) {
        ordered_json out = ordered_json::array();
        for (const auto& item : value) {
            if (auto pruned = pruneEmptyValues(item))
                out.push_back(std::move(*pruned));
        }
        if (out.empty())
            return std::nullopt;
        return out;
    }
    return value;
}

ordered_json copyConfigTemplate(const ordered_json& configTemplate) {
    if (!configTemplate.is_object())
        throw TypeError(QStringLiteral("configuration template must be a map, got ") +
                        QLatin1String(configTemplate.type_name()));
    const auto it = configTemplate.find("outbounds");
    if (it != configTemplate.end() && !it->is_null() && !it->is_array())
        throw TypeError(QStringLiteral("configuration template \"outbounds\" must be a list, got ") +
                        QLatin1String(it->type_name()));
    // nlohmann values own their children, so the copy is deep; nothing relies on sharing.
    return configTemplate;
}

} // namespace tarnix
