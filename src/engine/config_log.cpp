#include "engine/config_log.h"

#include <array>
#include <string_view>

namespace tarnix {

namespace {
constexpr std::array<std::string_view, 9> secretKeys{"id",  "uuid",      "password",     "pass",      "secretKey",
                                                     "preSharedKey", "auth", "privateKey", "obfs-password"};

void mask(nlohmann::ordered_json& v)
{
    if (v.is_object()) {
        for (auto it = v.begin(); it != v.end(); ++it) {
            bool secret = false;
            for (auto k : secretKeys)
                secret = secret || it.key() == k;
            if (secret && it->is_string())
                *it = "***";
            else
                mask(*it);
        }
    } else if (v.is_array()) {
        for (auto& e : v)
            mask(e);
    }
}
} // namespace

QString configForLog(const nlohmann::ordered_json& value)
{
    nlohmann::ordered_json copy = value;
    mask(copy);
    return QString::fromStdString(copy.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
}

} // namespace tarnix
