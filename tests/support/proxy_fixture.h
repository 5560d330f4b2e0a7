#pragma once
// Registry states for the system-proxy tests: a snapshot of the Internet Settings key and the
// prior-value cases every scenario runs through.
#include "engine/proxy_service.h"
#include "platform/dns_cache.h"
#include "platform/registry.h"

#include <QMetaType>
#include <QString>
#include <QStringList>
#include <atomic>
#include <map>
#include <string>

namespace tarnix::testkit {

using RegState = std::map<std::string, platform::RegistryValue>;

// The user's own proxy, set before the program ever ran; the program must give it back as it was.
inline const RegState kUserProxy = {{"ProxyEnable", platform::RegistryValue::ofDword(1)},
                                    {"ProxyServer", platform::RegistryValue::ofString("10.20.30.40:3128")},
                                    {"ProxyOverride", platform::RegistryValue::ofString("*.corp;<local>")}};
// The same with the bypass list as REG_EXPAND_SZ, which the restore gives back as REG_SZ.
inline const RegState kUserProxyExpandOverride = {
    {"ProxyEnable", platform::RegistryValue::ofDword(1)},
    {"ProxyServer", platform::RegistryValue::ofString("proxy.corp:8080")},
    {"ProxyOverride", platform::RegistryValue::ofExpandString("*.corp;<local>")}};

inline QString describe(const platform::RegistryValue& v) {
    using platform::RegistryType;
    switch (v.type) {
    case RegistryType::Dword:
        return QStringLiteral("DWORD:") + QString::number(v.dword);
    case RegistryType::String:
        return QStringLiteral("SZ:") + QString::fromStdString(v.text);
    case RegistryType::ExpandString:
        return QStringLiteral("EXPAND_SZ:") + QString::fromStdString(v.text);
    case RegistryType::Other:
        return QStringLiteral("TYPE") + QString::number(v.nativeType) + QLatin1Char(':') +
               QString::fromLatin1(
                   QByteArray(reinterpret_cast<const char*>(v.raw.data()), qsizetype(v.raw.size())).toHex());
    }
    return {};
}

inline QString describe(const RegState& s) {
    QStringList parts;
    for (const auto& [name, value] : s)
        parts << QString::fromStdString(name) + QLatin1Char('=') + describe(value);
    return QLatin1Char('{') + parts.join(QStringLiteral(", ")) + QLatin1Char('}');
}

inline platform::RegistryValue binary(std::uint32_t nativeType, std::vector<std::uint8_t> bytes) {
    platform::RegistryValue v;
    v.type = platform::RegistryType::Other;
    v.nativeType = nativeType;
    v.raw = std::move(bytes);
    return v;
}

// A DNS cache whose flush result a test chooses.
class CountingDnsCache : public platform::DnsCache {
public:
    bool flush() override {
        ++flushes;
        return result;
    }
    std::atomic<bool> result{true};
    std::atomic<int> flushes{0};
};

// The values a user may have had before the program ever touched them.
struct PriorCase {
    const char* name;
    RegState values;
};

inline std::vector<PriorCase> priorCases() {
    using platform::RegistryValue;
    return {
        {"absent", {}},
        {"proxy off", {{"ProxyEnable", RegistryValue::ofDword(0)}}},
        {"own proxy", kUserProxy},
        {"expand-string override", kUserProxyExpandOverride},
        {"binary server",
         {{"ProxyEnable", RegistryValue::ofDword(0)}, {"ProxyServer", binary(3, {0x01, 0x00, 0xfe})}}},
        {"string enable",
         {{"ProxyEnable", RegistryValue::ofString("1")}, {"ProxyServer", RegistryValue::ofString("")}}},
    };
}

// The proxy values, their backups and the applied mark as a registry holds them now.
inline RegState proxyValuesIn(platform::Registry& registry) {
    const std::string key = ProxyService::kSettingsKey;
    RegState s;
    for (const std::string base : {"ProxyEnable", "ProxyServer", "ProxyOverride"}) {
        for (const std::string& name : {base, base + "_bak"}) {
            if (auto v = registry.read(key, name))
                s[name] = *v;
        }
    }
    if (auto v = registry.read(key, ProxyService::kAppliedMarker))
        s[ProxyService::kAppliedMarker] = *v;
    return s;
}

// Puts a registry back to a prior state of the proxy values (nothing of ours applied).
inline void resetProxyValues(platform::Registry& registry, const RegState& prior) {
    const std::string key = ProxyService::kSettingsKey;
    for (const auto& [name, value] : proxyValuesIn(registry))
        registry.remove(key, name);
    for (const auto& [name, value] : prior)
        registry.write(key, name, value);
}

// What the restore gives back for a prior state: text values come back as REG_SZ.
inline RegState restoredForm(RegState s) {
    for (auto& [name, value] : s) {
        if (value.type == platform::RegistryType::ExpandString)
            value.type = platform::RegistryType::String;
    }
    if (!s.count("ProxyEnable"))
        s["ProxyEnable"] = platform::RegistryValue::ofDword(0);
    return s;
}

} // namespace tarnix::testkit

Q_DECLARE_METATYPE(tarnix::testkit::RegState)
