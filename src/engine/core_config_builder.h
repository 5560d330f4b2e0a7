#pragma once
#include <QString>
#include <nlohmann/json.hpp>
#include <optional>
#include <qcoro/qcorotask.h>

namespace tarnix {

class PreferencesStore;
class ServerGroupChooser;

// Turns a node into the complete core configuration. The standard road fills the template with
// the node's address and port and a server group; the custom road starts from the node's own
// configuration. Both then adapt headers, routing and DNS to the device's country and to global
// mode, and end with the custom routing-rule stage and the fragment stage.
class CoreConfigBuilder {
public:
    using Json = nlohmann::ordered_json;
    CoreConfigBuilder(ServerGroupChooser& chooser, PreferencesStore* store = nullptr,
                      QString templatePath = {});

    // Standard road; throws ConnectionError "CONFIG_INVALID" (template unreadable) or
    // "REMOTE_UNREACHABLE" (no usable server group).
    QCoro::Task<Json> buildConfig(bool globalProxy, QString ip, QString name, int port);
    // Custom road; throws only when config is not a JSON object. A failure later on gives back the
    // node's configuration unchanged.
    Json buildCustomConfig(const Json& config, bool globalProxy);

    // A fresh deep copy of the parsed template; throws ConnectionError "CONFIG_INVALID".
    QCoro::Task<Json> loadConfigTemplate();
    // The device's country in lower case, read once from "user_info_cache"; "cn" by default.
    QString countryCode();

    static void replaceRequestHeaders(Json& config);
    static std::optional<int> apiPortFromConfig(const Json& config);
    static std::optional<int> inboundPortsFromConfig(const Json& config, const QString& tag);
    static std::optional<int> proxyPortFromConfig(const Json& config);
    static void rewriteRoutingRegion(Json& config, const QString& code);
    static void applyRegionalDns(Json& config, const QString& code);
    static void applyGlobalMode(Json& config, const QString& code);
    // The two closing stages; each leaves the configuration unchanged while nothing is stored.
    // The routing-rule stage puts the user's cached list rules right after the DNS rules, ahead of
    // every other rule; it throws only for a "routing" that is neither an object nor null.
    void applyCustomFilterRules(Json& config);
    // The fragment stage appends the preset's "fragment" outbound and makes the first "proxy"
    // outbound dial through it; it never throws.
    void applyFragmentOutbound(Json& config);
    // The compiled list rules of "filter_routing_rules_cache"; nullopt when there are none to read
    // (absent, another version, unreadable), an empty list when the user cleared both lists. The key
    // is never removed here.
    std::optional<Json> loadFilterRulesCache();

    static bool isTlsPort(int port);

private:
    PreferencesStore& store() const;
    ServerGroupChooser& m_chooser;
    PreferencesStore* m_store;
    QString m_templatePath;
    std::optional<QString> m_countryCode;
};

} // namespace tarnix
