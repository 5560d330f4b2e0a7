/*
 * Reads, writes, deletes and looks up single values below HKEY_CURRENT_USER. Each operation
 * converts the UTF-8 key path and value name to UTF-16, opens the key with just the access right
 * it needs, makes its value call and leaves closing to a local guard. Absence is kept apart from
 * failure: reading a missing key or value reports code 0, and deleting one counts as success.
 * Values that are neither numbers nor strings travel as raw bytes with their native type, so that
 * write() can store what read() returned.
 */
#include "platform/win/win_registry.h"

#include "platform/win/win_text.h"

#include <windows.h>

namespace tarnix::platform {

namespace {

using win::toUtf8;
using win::toWide;

// Closes the key on every way out.
class Key {
public:
    // m_key stays null until a call has filled it through out(), and then there is nothing to
    // close.
    ~Key() {
        if (m_key)
            RegCloseKey(m_key);
    }
    // For one open call per Key: filling it a second time would lose the first handle without
    // closing it.
    HKEY* out() { return &m_key; }
    HKEY get() const { return m_key; }

private:
    HKEY m_key = nullptr;
};

// The code follows the text directly, so the text must bring its own separator: "Failed to read
// value: " with code 5 gives "Failed to read value: 5".
RegistryResult failure(const char* what, LONG code) {
    return {false, long(code), std::string(what) + std::to_string(code)};
}

// Reported when a text is not valid UTF-8. No registry call has run at that point, so there is no
// system code to pass on.
constexpr LONG kInvalidText = ERROR_INVALID_PARAMETER;

} // namespace

std::optional<RegistryValue> WinRegistry::read(const std::string& key, const std::string& name,
                                               RegistryResult* error) {
    // Fills the caller's error if there is one and yields the empty result, so each failing branch
    // is a single return. A successful read does not touch the error; callers must look at the
    // returned optional.
    const auto fail = [error](RegistryResult r) -> std::optional<RegistryValue> {
        if (error)
            *error = std::move(r);
        return std::nullopt;
    };
    const auto wkey = toWide(key);
    const auto wname = toWide(name);
    if (!wkey || !wname)
        return fail(failure("Failed to open registry key: ", kInvalidText));
    Key k;
    LONG rc = RegOpenKeyExW(HKEY_CURRENT_USER, wkey->c_str(), 0, KEY_QUERY_VALUE, k.out());
    // Code 0 together with a failed result means "not there", which callers can tell from a
    // refused or broken access.
    if (rc == ERROR_FILE_NOT_FOUND)
        return fail({false, 0, "The key does not exist"});
    if (rc != ERROR_SUCCESS)
        return fail(failure("Failed to open registry key: ", rc));

    std::vector<BYTE> data;
    DWORD type = 0;
    DWORD size = 0;
    // Without a buffer the call gives only type and size. A missing value already fails here, and
    // its code skips the loop and reaches the checks below.
    rc = RegQueryValueExW(k.get(), wname->c_str(), nullptr, &type, nullptr, &size);
    // The value may grow between the two calls; a few turns settle it.
    for (int attempt = 0; attempt < 4 && rc == ERROR_SUCCESS; ++attempt) {
        data.resize(size + 2); // room for a missing terminating zero
        // The call is told of size bytes, not size + 2, so it never writes into the spare room.
        DWORD got = size;
        rc = RegQueryValueExW(k.get(), wname->c_str(), nullptr, &type, data.data(), &got);
        if (rc == ERROR_SUCCESS) {
            // Cuts the buffer to what was really stored: for a 10-byte value it was 12 bytes long
            // and becomes 10 again.
            data.resize(got);
            break;
        }
        if (rc == ERROR_MORE_DATA) {
            // got now holds the size that is needed. The code goes back to success because the
            // loop condition tests it.
            size = got;
            rc = ERROR_SUCCESS;
            continue;
        }
    }
    if (rc == ERROR_FILE_NOT_FOUND)
        return fail({false, 0, "The value does not exist"});
    if (rc != ERROR_SUCCESS)
        return fail(failure("Failed to read value: ", rc));

    // A REG_DWORD of another length is not forced into a number; it falls through to the raw form
    // at the end.
    if (type == REG_DWORD && data.size() == 4) {
        DWORD v = 0;
        memcpy(&v, data.data(), 4);
        return RegistryValue::ofDword(v);
    }
    if (type == REG_SZ || type == REG_EXPAND_SZ) {
        // Whole UTF-16 units only: 7 stored bytes give 3 units and the odd last byte is dropped.
        std::wstring text(data.size() / 2, L'\0');
        memcpy(text.data(), data.data(), text.size() * 2);
        // Stored with one terminating zero (or, when written carelessly, none or several).
        while (!text.empty() && text.back() == L'\0')
            text.pop_back();
        const std::string utf8 = toUtf8(text);
        return type == REG_SZ ? RegistryValue::ofString(utf8) : RegistryValue::ofExpandString(utf8);
    }
    RegistryValue v;
    v.type = RegistryType::Other;
    v.nativeType = type;
    v.raw.assign(data.begin(), data.end());
    return v;
}

RegistryResult WinRegistry::write(const std::string& key, const std::string& name,
                                  const RegistryValue& value) {
    const auto wkey = toWide(key);
    const auto wname = toWide(name);
    if (!wkey || !wname)
        return failure("Failed to open registry key: ", kInvalidText);
    Key k;
    // Opens the key or creates it when it is missing, so writing needs no earlier setup.
    // Non-volatile keys outlast a restart.
    LONG rc = RegCreateKeyExW(HKEY_CURRENT_USER, wkey->c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                              KEY_SET_VALUE, nullptr, k.out(), nullptr);
    if (rc != ERROR_SUCCESS)
        return failure("Failed to open registry key: ", rc);
    switch (value.type) {
    case RegistryType::Dword: {
        const DWORD v = value.dword;
        rc = RegSetValueExW(k.get(), wname->c_str(), 0, REG_DWORD, reinterpret_cast<const BYTE*>(&v),
                            sizeof v);
        return rc == ERROR_SUCCESS ? RegistryResult{} : failure("Failed to set DWORD value: ", rc);
    }
    case RegistryType::String:
    case RegistryType::ExpandString: {
        const auto text = toWide(value.text);
        if (!text)
            return failure("Failed to set string value: ", kInvalidText);
        // The size counts bytes, not characters: "abc" is stored as (3 + 1) * 2 = 8 bytes.
        const DWORD bytes = DWORD((text->size() + 1) * sizeof(wchar_t)); // with the terminating zero
        rc = RegSetValueExW(k.get(), wname->c_str(), 0,
                            value.type == RegistryType::String ? REG_SZ : REG_EXPAND_SZ,
                            reinterpret_cast<const BYTE*>(text->c_str()), bytes);
        return rc == ERROR_SUCCESS ? RegistryResult{} : failure("Failed to set string value: ", rc);
    }
    case RegistryType::Other:
        break;
    }
    // Writes the bytes under the type they were read with. An empty list becomes a value that
    // exists but has no data.
    rc = RegSetValueExW(k.get(), wname->c_str(), 0, value.nativeType,
                        value.raw.empty() ? nullptr : value.raw.data(), DWORD(value.raw.size()));
    return rc == ERROR_SUCCESS ? RegistryResult{} : failure("Failed to set value: ", rc);
}

RegistryResult WinRegistry::remove(const std::string& key, const std::string& name) {
    const auto wkey = toWide(key);
    const auto wname = toWide(name);
    if (!wkey || !wname)
        return failure("Failed to open registry key: ", kInvalidText);
    Key k;
    LONG rc = RegOpenKeyExW(HKEY_CURRENT_USER, wkey->c_str(), 0, KEY_SET_VALUE, k.out());
    if (rc == ERROR_FILE_NOT_FOUND)
        return {}; // no key, so no value
    if (rc != ERROR_SUCCESS)
        return failure("Failed to open registry key: ", rc);
    rc = RegDeleteValueW(k.get(), wname->c_str());
    // A value that is already gone is the state the caller asked for, so removing twice succeeds
    // twice.
    if (rc == ERROR_SUCCESS || rc == ERROR_FILE_NOT_FOUND)
        return {};
    return failure("Failed to delete value: ", rc);
}

// Every failure ends as false, so a key that may not be opened looks like a missing one. Use
// read() with an error result where the difference matters.
bool WinRegistry::exists(const std::string& key, const std::string& name) {
    const auto wkey = toWide(key);
    const auto wname = toWide(name);
    if (!wkey || !wname)
        return false;
    Key k;
    if (RegOpenKeyExW(HKEY_CURRENT_USER, wkey->c_str(), 0, KEY_QUERY_VALUE, k.out()) != ERROR_SUCCESS)
        return false;
    return RegQueryValueExW(k.get(), wname->c_str(), nullptr, nullptr, nullptr, nullptr) == ERROR_SUCCESS;
}

} // namespace tarnix::platform
