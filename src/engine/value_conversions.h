#pragma once
#include <cstdint>
#include <nlohmann/json.hpp>

namespace tarnix {

// Any decoded JSON value to an integer: integers as they are, numeric texts (trimmed, integer or
// real form) and reals truncated toward zero and clamped to the 64-bit range; NaN, the
// infinities, non-numeric texts, null and everything else give 0.
std::int64_t toIntSafe(const nlohmann::ordered_json& value);

// A deep copy (JSON values are already keyed by text, so this is a plain value copy).
inline nlohmann::ordered_json toStringDynamicMap(const nlohmann::ordered_json& value) {
    return value;
}

} // namespace tarnix
