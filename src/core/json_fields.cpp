/*
 * Reads single values from parsed JSON. The readers that take a key go through jsonField, so a
 * non-object, a missing key and a null end in one absent case before the type is tested; jsonInt
 * and jsonShownText start from a value already found.
 */
#include "core/json_fields.h"

#include <algorithm>
#include <cstdint>
#include <limits>

namespace tarnix {

using Json = nlohmann::ordered_json;

// The pointer leads into object itself, so it holds only while object lives unchanged.
const Json* jsonField(const Json& object, const char* key) {
    if (!object.is_object())
        return nullptr;
    const auto it = object.find(key);
    if (it == object.end() || it->is_null())
        return nullptr;
    return &*it;
}

std::optional<QString> jsonText(const Json& object, const char* key) {
    const Json* v = jsonField(object, key);
    if (!v || !v->is_string())
        return std::nullopt;
    return QString::fromStdString(v->get_ref<const std::string&>());
}

QString jsonTextOr(const Json& object, const char* key, const QString& fallback) {
    return jsonText(object, key).value_or(fallback);
}

int jsonIntOr(const Json& object, const char* key, int fallback) {
    const Json* v = jsonField(object, key);
    if (!v || !v->is_number_integer())
        return fallback;
    // Unsigned values need a branch of their own: one above the int64 range would turn negative if
    // read as signed and be held to the wrong end. 3000000000 gives 2147483647.
    if (v->is_number_unsigned())
        return int(
            std::min<std::uint64_t>(v->get<std::uint64_t>(), std::uint64_t(std::numeric_limits<int>::max())));
    return int(std::clamp<std::int64_t>(v->get<std::int64_t>(), std::numeric_limits<int>::min(),
                                        std::numeric_limits<int>::max()));
}

bool jsonFlagOr(const Json& object, const char* key, bool fallback) {
    const Json* v = jsonField(object, key);
    return v && v->is_boolean() ? v->get<bool>() : fallback;
}

// Refuses where jsonIntOr clamps: 3000000000 gives none. Unsigned is tested first because
// is_number_integer is true for it too.
std::optional<int> jsonInt(const Json& value) {
    if (value.is_number_unsigned()) {
        const auto u = value.get<std::uint64_t>();
        if (u <= std::uint64_t(std::numeric_limits<int>::max()))
            return int(u);
    } else if (value.is_number_integer()) {
        const auto i = value.get<std::int64_t>();
        if (i >= std::numeric_limits<int>::min() && i <= std::numeric_limits<int>::max())
            return int(i);
    }
    return std::nullopt;
}

QString jsonShownText(const Json& value) {
    if (value.is_string())
        return QString::fromStdString(value.get_ref<const std::string&>());
    return QString::fromStdString(value.dump());
}

} // namespace tarnix
