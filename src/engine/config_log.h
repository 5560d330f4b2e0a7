#pragma once
#include <QString>
#include <nlohmann/json.hpp>

namespace tarnix {

// A configuration or group as JSON text for a log line, with secrets masked.
QString configForLog(const nlohmann::ordered_json& value);

} // namespace tarnix
