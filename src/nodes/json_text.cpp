/*
 * Cleans JSON text of comments, drops empty parts from parsed values and guards the shape of a
 * configuration template. The text step is one pass over characters with three flags; the pruning
 * steps recurse depth first, so a parent is judged only after its children. Pruning has a copying
 * form for values the caller keeps and an in-place form for values it gives up, and both yield the
 * same result. No state is kept between calls.
 */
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
            // The backslash is kept and the next character is copied unseen, so in "a\"//b" the
            // inner quote does not end the string and the slashes stay text.
            out += c;
            escaped = true;
        } else if (c == u'"' && !inBlock) {
            // Quotes inside a block comment never get here, so an apostrophe-like lone quote there
            // cannot open a string and hide the closing mark.
            inString = !inString;
            out += c;
        } else if (inString) {
            out += c;
        } else if (inBlock) {
            if (c == u'*' && i + 1 < n && text[i + 1] == u'/') {
                inBlock = false;
                // Steps over the slash, which could otherwise begin a new comment with the
                // character after it.
                ++i;
            }
        } else if (c == u'/' && i + 1 < n) {
            const QChar next = text[i + 1];
            if (next == u'/') {
                const qsizetype lineEnd = text.indexOf(u'\n', i + 2);
                if (lineEnd < 0)
                    break;
                // For "//\n" lineEnd is 2, so i becomes 1 and the loop's increment lands on 2,
                // where the line feed is copied.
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

namespace {

// Whether pruning would change the value: a null, or a map or list that is or holds something empty.
bool needsPruning(const ordered_json& value) {
    if (value.is_null())
        return true;
    if (value.is_object() || value.is_array()) {
        if (value.empty())
            return true;
        for (const auto& item : value) {
            if (needsPruning(item))
                return true;
        }
    }
    return false;
}

} // namespace

std::optional<ordered_json> pruneEmptyValues(const ordered_json& value) {
    // Most subtrees have nothing to drop: one plain copy is cheaper than rebuilding them.
    if (!needsPruning(value))
        return value;
    if (value.is_null())
        return std::nullopt;
    if (value.is_object()) {
        ordered_json out = ordered_json::object();
        // The keys are unique already, so they are appended without the map's duplicate search.
        auto& items = out.get_ref<ordered_json::object_t&>();
        items.reserve(value.size());
        for (auto it = value.begin(); it != value.end(); ++it) {
            // A child that prunes to nothing takes its key with it: {"a":{"b":null}} loses "b",
            // then "a", and ends as nullopt.
            if (auto pruned = pruneEmptyValues(it.value()))
                items.emplace_back(it.key(), std::move(*pruned));
        }
        if (items.empty())
            return std::nullopt;
        return out;
    }
    // Only a list can reach this point, since needsPruning is false for texts, numbers and
    // booleans.
    ordered_json out = ordered_json::array();
    auto& items = out.get_ref<ordered_json::array_t&>();
    items.reserve(value.size());
    for (const auto& item : value) {
        if (auto pruned = pruneEmptyValues(item))
            items.push_back(std::move(*pruned));
    }
    if (items.empty())
        return std::nullopt;
    return out;
}

namespace {

// Prunes value in place; false when nothing of it is left.
bool pruneInPlace(ordered_json& value) {
    if (value.is_null())
        return false;
    if (value.is_object()) {
        auto& items = value.get_ref<ordered_json::object_t&>();
        for (auto it = items.begin(); it != items.end();) {
            if (pruneInPlace(it->second))
                ++it;
            else
                it = items.erase(it);
        }
        return !items.empty();
    }
    if (value.is_array()) {
        auto& items = value.get_ref<ordered_json::array_t&>();
        std::erase_if(items, [](ordered_json& item) { return !pruneInPlace(item); });
        return !items.empty();
    }
    return true;
}

} // namespace

// The caller's value is altered even when the result is nullopt, so it must not be read
// afterwards.
std::optional<ordered_json> pruneEmptyValues(ordered_json&& value) {
    if (!pruneInPlace(value))
        return std::nullopt;
    return std::move(value);
}

ordered_json objectWithRoom(std::size_t keys) {
    ordered_json out = ordered_json::object();
    // Only capacity is set: the map still counts as empty, and pruning drops it if no key is
    // added.
    out.get_ref<ordered_json::object_t&>().reserve(keys);
    return out;
}

void checkConfigTemplateShape(const ordered_json& configTemplate) {
    // Must come before the lookup: find on a list or a text just returns end(), which would pass
    // as a template without "outbounds".
    if (!configTemplate.is_object())
        throw TypeError(QStringLiteral("configuration template must be a map, got ") +
                        QLatin1String(configTemplate.type_name()));
    const auto it = configTemplate.find("outbounds");
    // Absent and null pass here, but placePrunedOutbound later refuses both.
    if (it != configTemplate.end() && !it->is_null() && !it->is_array())
        throw TypeError(QStringLiteral("configuration template \"outbounds\" must be a list, got ") +
                        QLatin1String(it->type_name()));
}

ordered_json copyConfigTemplate(const ordered_json& configTemplate) {
    checkConfigTemplateShape(configTemplate);
    // nlohmann values own their children, so the copy is deep; nothing relies on sharing.
    return configTemplate;
}

} // namespace tarnix
