#pragma once
// Reading one field of a JSON object. Every reader takes any value: a value that is not an object, a
// missing key and a null all read as absent. The lenient readers (jsonText, jsonTextOr, jsonIntOr,
// jsonFlagOr) read a value of another type as absent too; a strict reader (a stored record whose
// wrong type is an error of its own) finds the value with jsonField and names the fault itself.
#include <QString>
#include <nlohmann/json.hpp>
#include <optional>

namespace tarnix {

// The value under key; none when there is no such value or it is null.
const nlohmann::ordered_json* jsonField(const nlohmann::ordered_json& object, const char* key);

// The text under key; none when the value is absent or not a text.
std::optional<QString> jsonText(const nlohmann::ordered_json& object, const char* key);
QString jsonTextOr(const nlohmann::ordered_json& object, const char* key, const QString& fallback = {});

// An integer under key, held to the range of int; fallback when the value is absent or not an
// integer.
int jsonIntOr(const nlohmann::ordered_json& object, const char* key, int fallback = 0);

// A boolean under key; fallback when the value is absent or not a boolean.
bool jsonFlagOr(const nlohmann::ordered_json& object, const char* key, bool fallback = false);

// The value as an int; none for another type or an integer out of int's range.
std::optional<int> jsonInt(const nlohmann::ordered_json& value);

// The value as display text: a text as it is, any other value in its JSON form.
QString jsonShownText(const nlohmann::ordered_json& value);

} // namespace tarnix
