/*
 * Keeps registry values in a JSON document of the form keys, then key name, then value name, then
 * an entry with type and data. Each operation normalises the key, takes the file lock, loads and
 * checks the whole document, and only then looks up or changes a value. Nothing is cached between
 * calls, so the file is the only shared state. Writes and removals go through changeLocked, which
 * holds the lock from the load to the end of the save.
 */
#include "platform/json_file_registry.h"

// This machine only; Windows uses the Win32 implementations in win/.
#if !defined(_WIN32)

#include "platform/durable_file.h"
#include "platform/locked_file.h"
#include "platform/registry_codes.h"

#include <nlohmann/json.hpp>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <thread>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tarnix::platform {

namespace {

using json = nlohmann::ordered_json;
namespace codes = registry_codes;

// Counted in bytes for each part between backslashes, not for the key as a whole.
constexpr std::size_t kMaxKeyComponent = 255;

// Folds only A to Z, whatever the locale, and leaves the bytes of other UTF-8 letters alone:
// "Proxy" matches "PROXY", but É and é stay different names.
std::string lower(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z')
            c = char(c - 'A' + 'a');
    return s;
}

bool sameName(const std::string& a, const std::string& b) {
    return a.size() == b.size() && lower(a) == lower(b);
}

using locked_file::asideName;
using locked_file::errnoText;
using locked_file::FileLock;

RegistryResult failure(long code, std::string message) {
    return {false, code, std::move(message)};
}

// A key as Windows would resolve it: empty components collapse, a leading backslash and an
// over-long component are refused with Windows' own codes.
RegistryResult normaliseKey(const std::string& key, std::string& out) {
    if (!key.empty() && key.front() == '\\')
        return failure(codes::kBadPathname,
                       "Failed to open registry key: " + std::to_string(codes::kBadPathname));
    out.clear();
    std::size_t start = 0;
    while (start <= key.size()) {
        std::size_t end = key.find('\\', start);
        if (end == std::string::npos)
            end = key.size();
        const std::string part = key.substr(start, end - start);
        if (part.size() > kMaxKeyComponent)
            return failure(codes::kInvalidParameter,
                           "Failed to open registry key: " + std::to_string(codes::kInvalidParameter));
        if (!part.empty())
            out += (out.empty() ? "" : "\\") + part;
        start = end + 1;
    }
    return {};
}

// The inverse of encode. An entry that fits none of the known forms gives nullopt, which
// wellFormed takes as damage to the whole file.
std::optional<RegistryValue> decode(const json& entry) {
    if (!entry.is_object() || !entry.contains("type") || !entry.contains("data"))
        return std::nullopt;
    const json& type = entry["type"];
    const json& data = entry["data"];
    // The range is checked before the narrowing, so 4294967296 is refused instead of turning into
    // 0. Negative numbers and fractions are not unsigned and fail as well.
    if (type == "REG_DWORD" && data.is_number_unsigned() && data.get<std::uint64_t>() <= 0xFFFFFFFFu)
        return RegistryValue::ofDword(data.get<std::uint32_t>());
    if (type == "REG_SZ" && data.is_string())
        return RegistryValue::ofString(data.get<std::string>());
    if (type == "REG_EXPAND_SZ" && data.is_string())
        return RegistryValue::ofExpandString(data.get<std::string>());
    // Types without a name of their own are stored under their number, with the bytes as hex.
    if (type.is_number_unsigned() && data.is_string()) {
        const std::string hex = data.get<std::string>();
        if (hex.size() % 2 != 0)
            return std::nullopt;
        RegistryValue v;
        v.type = RegistryType::Other;
        v.nativeType = type.get<std::uint32_t>();
        for (std::size_t i = 0; i < hex.size(); i += 2) {
            const auto nibble = [](char c) -> int {
                if (c >= '0' && c <= '9')
                    return c - '0';
                if (c >= 'a' && c <= 'f')
                    return c - 'a' + 10;
                // Capital digits are refused too, since encode writes small ones.
                return -1;
            };
            const int hi = nibble(hex[i]), lo = nibble(hex[i + 1]);
            if (hi < 0 || lo < 0)
                return std::nullopt;
            // The pair "1f" gives 1 * 16 + 15 = 31.
            v.raw.push_back(std::uint8_t(hi * 16 + lo));
        }
        return v;
    }
    return std::nullopt;
}

json encode(const RegistryValue& v) {
    switch (v.type) {
    case RegistryType::Dword:
        return {{"type", "REG_DWORD"}, {"data", v.dword}};
    case RegistryType::String:
        return {{"type", "REG_SZ"}, {"data", v.text}};
    case RegistryType::ExpandString:
        return {{"type", "REG_EXPAND_SZ"}, {"data", v.text}};
    case RegistryType::Other:
        break;
    }
    // Two digits for each byte, with leading zeros kept, so that decode can split the text into
    // pairs: the bytes 10 and 255 become "0aff".
    static const char digits[] = "0123456789abcdef";
    std::string hex;
    for (std::uint8_t b : v.raw) {
        hex += digits[b >> 4];
        hex += digits[b & 15];
    }
    return {{"type", v.nativeType}, {"data", hex}};
}

// One bad entry condemns the document. In return, code that runs after a successful load can use
// doc["keys"] as an object and decode its entries without checking again.
bool wellFormed(const json& doc) {
    if (!doc.is_object() || !doc.contains("keys") || !doc["keys"].is_object())
        return false;
    for (const auto& [key, values] : doc["keys"].items()) {
        if (!values.is_object())
            return false;
        for (const auto& [name, entry] : values.items())
            if (!decode(entry))
                return false;
    }
    return true;
}

// Reads the whole file. A missing file is an empty registry.
RegistryResult load(const std::string& path, json& doc) {
    // Set before the file is opened, so that the return for a missing file already leaves a usable
    // empty document.
    doc = json{{"keys", json::object()}};
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT)
            return {};
        return failure(codes::kRegistryIoFailed,
                       "Cannot read the registry file " + path + ": " + errnoText(errno));
    }
    std::string text;
    char buf[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            // Saved before the close, which may change errno.
            const int err = errno;
            ::close(fd);
            return failure(codes::kRegistryIoFailed,
                           "Cannot read the registry file " + path + ": " + errnoText(err));
        }
        if (n == 0)
            break;
        text.append(buf, std::size_t(n));
    }
    ::close(fd);
    // The false turns exceptions off: text that does not parse comes back as a discarded value,
    // tested below.
    json parsed = json::parse(text, nullptr, false);
    if (!parsed.is_discarded() && wellFormed(parsed)) {
        doc = std::move(parsed);
        return {};
    }
    // Moving the file away keeps its content for a person to look at and clears the path. This
    // call still fails, so the caller hears of it; a later one that finds no file starts with an
    // empty registry.
    const std::string aside = asideName(path);
    if (::rename(path.c_str(), aside.c_str()) != 0)
        return failure(codes::kRegistryCorrupt,
                       "The registry file " + path +
                           " does not decode and could not be set aside: " + errnoText(errno));
    return failure(codes::kRegistryCorrupt,
                   "The registry file " + path + " did not decode; it was set aside as " + aside);
}

RegistryResult save(const std::string& path, const json& doc) {
    std::string text;
    try {
        // dump throws on text that is not UTF-8. The whole text is made before the file is
        // touched, so such a value leaves the old content in place.
        text = doc.dump(2) + "\n";
    } catch (const json::exception&) {
        return failure(codes::kInvalidParameter, "A registry text is not valid UTF-8");
    }
    // The lock keeps the other writers away, so one copy's name serves them all; a copy a killed
    // writer left is written over.
    if (const std::string why = replaceFileDurably(path, text, path + ".tmp"); !why.empty())
        return failure(codes::kRegistryIoFailed, "Cannot write the registry file: " + why);
    return {};
}

// A plain scan, because the JSON library's own lookup is case-sensitive. The pointer leads into
// the document and holds only until a member is added to or erased from the same object, as
// ordered_json keeps its members in a vector.
json* findMember(json& object, const std::string& name) {
    for (auto it = object.begin(); it != object.end(); ++it)
        if (sameName(it.key(), name))
            return &it.value();
    return nullptr;
}

void eraseMember(json& object, const std::string& name) {
    for (auto it = object.begin(); it != object.end(); ++it)
        if (sameName(it.key(), name)) {
            // Erasing invalidates the iterator, so the loop has to end here.
            object.erase(it);
            return;
        }
}

// One change of the file, made under its lock on the document as it is now: `change` gets the document
// and the key's canonical name and returns the result (it saves the document when it altered it).
template <typename Change>
RegistryResult changeLocked(const std::string& path, std::chrono::milliseconds lockTimeout,
                            const std::string& key, Change change) {
    // A bad key is refused before the lock, without waiting and without touching the file.
    std::string canonical;
    if (RegistryResult r = normaliseKey(key, canonical); !r.ok)
        return r;
    // Lives until change has returned, its save included. If it were let go between load and save,
    // another process could write in between and its change would be lost.
    FileLock lock(path, lockTimeout);
    if (!lock.locked())
        return failure(codes::kLockViolation, "Cannot lock the registry file: " + lock.error());
    json doc;
    if (RegistryResult r = load(path, doc); !r.ok)
        return r;
    return change(doc, canonical);
}

} // namespace

JsonFileRegistry::JsonFileRegistry(std::string path, std::chrono::milliseconds lockTimeout)
    : m_path(std::move(path))
    , m_lockTimeout(lockTimeout) {}

// Returns nullopt both for a missing value and for a failure; the two differ only in error, which
// is left untouched when a value is found.
std::optional<RegistryValue> JsonFileRegistry::read(const std::string& key, const std::string& name,
                                                    RegistryResult* error) {
    const auto fail = [error](RegistryResult r) -> std::optional<RegistryValue> {
        if (error)
            *error = std::move(r);
        return std::nullopt;
    };
    std::string canonical;
    if (RegistryResult r = normaliseKey(key, canonical); !r.ok)
        return fail(r);
    // Reading needs the exclusive lock as well, since load may rename the file.
    FileLock lock(m_path, m_lockTimeout);
    if (!lock.locked())
        return fail(failure(codes::kLockViolation, "Cannot lock the registry file: " + lock.error()));
    json doc;
    if (RegistryResult r = load(m_path, doc); !r.ok)
        return fail(r);
    if (json* values = findMember(doc["keys"], canonical))
        if (json* entry = findMember(*values, name))
            return decode(*entry);
    // Code 0 marks a value that is simply absent; the other failures carry a code from
    // registry_codes.
    return fail({false, 0, "The value does not exist"});
}

RegistryResult JsonFileRegistry::write(const std::string& key, const std::string& name,
                                       const RegistryValue& value) {
    return changeLocked(m_path, m_lockTimeout, key, [&](json& doc, const std::string& canonical) {
        json& keys = doc["keys"];
        json* values = findMember(keys, canonical);
        if (!values) {
            keys[canonical] = json::object();
            // Looked up again after the insertion, so the pointer leads to the object now stored
            // in the document.
            values = &keys[canonical];
        }
        if (json* entry = findMember(*values, name))
            *entry = encode(value); // keeps the name as first spelled, like Windows
        else
            (*values)[name] = encode(value);
        return save(m_path, doc);
    });
}

RegistryResult JsonFileRegistry::remove(const std::string& key, const std::string& name) {
    return changeLocked(m_path, m_lockTimeout, key, [&](json& doc, const std::string& canonical) {
        json* values = findMember(doc["keys"], canonical);
        // Removing what is not there succeeds and leaves the file unwritten. A key that loses its
        // last value stays as an empty object.
        if (!values || !findMember(*values, name))
            return RegistryResult{};
        eraseMember(*values, name);
        return save(m_path, doc);
    });
}

// Also false when the read fails, for example on a lock timeout, and it can wait as long as read
// does. Where the difference matters, call read and look at its error.
bool JsonFileRegistry::exists(const std::string& key, const std::string& name) {
    return read(key, name).has_value();
}

} // namespace tarnix::platform

#endif // !_WIN32
