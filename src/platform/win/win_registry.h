#pragma once
// HKEY_CURRENT_USER through the Win32 registry calls. Every operation opens the key itself and
// closes it on every path; no handle is kept between operations. Thread-safe.
#include "platform/registry.h"

namespace tarnix::platform {

class WinRegistry : public Registry {
public:
    std::optional<RegistryValue> read(const std::string& key, const std::string& name,
                                      RegistryResult* error = nullptr) override;
    RegistryResult write(const std::string& key, const std::string& name,
                         const RegistryValue& value) override;
    RegistryResult remove(const std::string& key, const std::string& name) override;
    bool exists(const std::string& key, const std::string& name) override;
};

} // namespace tarnix::platform
