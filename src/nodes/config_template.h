#pragma once
// The one reader of the core configuration template, shared by the node configurations and the
// core configuration builder.
#include <QString>
#include <nlohmann/json.hpp>
#include <qcoro/qcorotask.h>

namespace tarnix {

// Removes line comments, block comments and commas before a closing brace or bracket, all only
// outside string literals, so a string holding "//", "/*" or ", ]" stays whole.
QString stripJsonCommentsAndTrailingCommas(const QString& text);

// Decodes JSON with comments and trailing commas; the top level must be an object. Throws
// std::runtime_error with a readable message otherwise.
nlohmann::ordered_json parseJsonWithComments(const QString& text);

class ConfigTemplate {
public:
    // ":/assets/js/v2ray_config.json"
    static QString defaultPath();
    // A fresh deep copy of the parsed template; read and decoded on a worker once per path and
    // process. Throws std::runtime_error when the file cannot be read or decoded (nothing cached).
    static QCoro::Task<nlohmann::ordered_json> load(QString path = {});
    static void clearCache();
};

} // namespace tarnix
