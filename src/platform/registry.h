#pragma once
// Access to values under HKEY_CURRENT_USER. Plain C++ so that the Win32 implementation builds
// without Qt; texts are UTF-8.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tarnix::platform {

enum class RegistryType {
    Dword,        // REG_DWORD
    String,       // REG_SZ
    ExpandString, // REG_EXPAND_SZ
    Other,        // any other native type, carried as raw bytes
};

struct RegistryValue {
    RegistryType type = RegistryType::String;
    std::uint32_t dword = 0;       // for Dword
    std::string text;              // for String and ExpandString
    std::uint32_t nativeType = 0;  // the native type number, for Other
    std::vector<std::uint8_t> raw; // the native bytes, for Other

    static RegistryValue ofDword(std::uint32_t v) { return {RegistryType::Dword, v, {}, 0, {}}; }
    static RegistryValue ofString(std::string s) { return {RegistryType::String, 0, std::move(s), 0, {}}; }
    static RegistryValue ofExpandString(std::string s) {
        return {RegistryType::ExpandString, 0, std::move(s), 0, {}};
    }
    bool operator==(const RegistryValue&) const = default;
};

struct RegistryResult {
    bool ok = true;
    long code = 0; // the native error code when not ok
    std::string message;
};

class Registry {
public:
    virtual ~Registry() = default;
    // key: a path below HKEY_CURRENT_USER with backslashes, e.g.
    // "Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings".
    // Reads a value with its type; nullopt when the key or value is missing or cannot be read
    // (then *error, when given, holds the code; 0 for "not found").
    virtual std::optional<RegistryValue> read(const std::string& key, const std::string& name,
                                              RegistryResult* error = nullptr) = 0;
    // Creates the key when needed and writes the value with its type.
    virtual RegistryResult write(const std::string& key, const std::string& name,
                                 const RegistryValue& value) = 0;
    // Deleting a missing value (or a value of a missing key) succeeds.
    virtual RegistryResult remove(const std::string& key, const std::string& name) = 0;
    virtual bool exists(const std::string& key, const std::string& name) = 0;
};

// The registry of this machine: the Win32 registry on Windows, the JSON-file stand-in elsewhere.
Registry& defaultRegistry();

} // namespace tarnix::platform
