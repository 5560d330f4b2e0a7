#include "nodes/node_config.h"

#include "core/app_logger.h"
#include "nodes/config_template.h"
#include "nodes/json_text.h"
#include "nodes/node_errors.h"
#include "nodes/share_link_url.h"

namespace tarnix {

using Json = nlohmann::ordered_json;

QString formatEndpoint(const QString& host) {
    if (host.contains(u':') && !host.contains(u'[') && !host.contains(u']'))
        return QLatin1Char('[') + host + QLatin1Char(']');
    return host;
}

QCoro::Task<Json> loadConfigTemplate() {
    auto loading = ConfigTemplate::load();
    Json parsed = co_await loading;
    if (const auto it = parsed.find("outbounds"); it != parsed.end() && it->is_array()) {
        AppLogger::instance().debug(QStringLiteral("发现outbounds配置,包含") + QString::number(it->size()) +
                                        QStringLiteral("个出站规则"),
                                    QStringLiteral("v2rayparser"));
    }
    // The reader already hands out a deep copy: only its shape is checked, it is not copied again.
    checkConfigTemplateShape(parsed);
    co_return std::move(parsed);
}

void placePrunedOutbound(Json& configuration, Json pruned) {
    const auto it = configuration.is_object() ? configuration.find("outbounds") : configuration.end();
    if (it == configuration.end() || !it->is_array())
        throw TypeError(QStringLiteral("the configuration template has no \"outbounds\" list"));
    Json& outbounds = *it;
    for (Json& item : outbounds) {
        if (!item.is_object())
            continue;
        if (const auto tag = item.find("tag"); tag != item.end() && *tag == "proxy") {
            item = std::move(pruned);
            return;
        }
    }
    outbounds.insert(outbounds.begin(), std::move(pruned));
}

Json prunedOutbound(const ShareLinkUrl& link) {
    return pruneEmptyValues(link.outbound()).value_or(Json::object());
}

void placeNodeOutbound(Json& configuration, const ShareLinkUrl& link) {
    placePrunedOutbound(configuration, prunedOutbound(link));
}

QCoro::Task<Json> buildNodeConfig(const ShareLinkUrl& link) {
    // Taken before the first suspension, so the link need not outlive the call.
    Json pruned = prunedOutbound(link);
    auto loading = loadConfigTemplate();
    Json configuration = co_await loading;
    placePrunedOutbound(configuration, std::move(pruned));
    co_return configuration;
}

NodeConfigWriter::NodeConfigWriter(const Json& configTemplate) {
    // A marker takes the outbound's place; the text around its one occurrence is what every node
    // shares. A template that happens to hold the marker's text gets another marker.
    for (int attempt = 0;; ++attempt) {
        const std::string marker = "tarnix node outbound " + std::to_string(attempt);
        Json configuration = copyConfigTemplate(configTemplate);
        placePrunedOutbound(configuration, Json(marker));
        const std::string text = configuration.dump();
        const std::string quoted = Json(marker).dump();
        const std::size_t at = text.find(quoted);
        if (at == std::string::npos || text.find(quoted, at + 1) != std::string::npos)
            continue;
        m_before = text.substr(0, at);
        m_after = text.substr(at + quoted.size());
        return;
    }
}

std::string NodeConfigWriter::write(const ShareLinkUrl& link) const {
    const std::string outbound = prunedOutbound(link).dump();
    std::string text;
    text.reserve(m_before.size() + outbound.size() + m_after.size());
    text += m_before;
    text += outbound;
    text += m_after;
    return text;
}

} // namespace tarnix
