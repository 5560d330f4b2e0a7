#pragma once
#include <QString>
#include <cstddef>
#include <nlohmann/json.hpp>
#include <optional>

namespace tarnix {

// Removes // and /* */ comments outside JSON strings; nothing else changes (white space, trailing
// commas and line structure stay). Never fails: an unterminated block comment swallows the rest,
// an unterminated string keeps it.
QString stripJsonComments(const QString& text);

// Recursively drops nulls and maps and lists that are or become empty; nullopt when nothing is
// left. Texts (empty ones included), numbers and booleans stay. Key order is kept.
std::optional<nlohmann::ordered_json> pruneEmptyValues(const nlohmann::ordered_json& value);
// The same, in place in a value handed over: nothing is copied.
std::optional<nlohmann::ordered_json> pruneEmptyValues(nlohmann::ordered_json&& value);

// An empty map with room for the given number of keys. A map that outgrows its room is regrown, and
// regrowing copies every value in it deeply (its entries cannot move without a possible throw), so a
// map filled key by key gets its room first.
nlohmann::ordered_json objectWithRoom(std::size_t keys);

// Throws TypeError when the template is not a map or its "outbounds" is present, not null and not
// a list: the shape that copyConfigTemplate and placing a node's outbound rely on.
void checkConfigTemplateShape(const nlohmann::ordered_json& configTemplate);

// A working copy of a configuration template with its own "outbounds" list, so that a caller can
// replace outbounds without touching the template. Throws TypeError when the template is not a map
// or its "outbounds" is present, not null and not a list.
nlohmann::ordered_json copyConfigTemplate(const nlohmann::ordered_json& configTemplate);

} // namespace tarnix
