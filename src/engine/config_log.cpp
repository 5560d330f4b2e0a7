/*
 * Dumps redacted JSON on one line, replacing invalid UTF-8 instead of letting dump() throw.
 */
#include "engine/config_log.h"

#include "core/redaction.h"

namespace tarnix {

QString configForLog(const nlohmann::ordered_json& value) {
    return QString::fromStdString(
        redactConfig(value).dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
}

} // namespace tarnix
