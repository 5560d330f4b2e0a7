/*
 * Carries out one reg command line on a Registry and words the answer as the tool's output. The
 * arguments go through the key check first, then the switch parser, and only then to the branch
 * for the operation, so a malformed call returns before the registry is touched. Values pass
 * between text and RegistryValue in both directions: parseDword reads what ADD is given, while
 * typeName and dataText print what QUERY found. Refusals and registry errors all end with exit
 * code 1 and a text in the error stream.
 */
#include "platform/reg_command.h"

#include "platform/stand_in_answer.h"

#include <cstdio>
#include <optional>

namespace tarnix::platform {

namespace {

const char* const kNotFound = "ERROR: The system was unable to find the specified registry key or value.\r\n";
const char* const kDone = "The operation completed successfully.\r\n";

using stand_in::answer;
using stand_in::upper;

CommandResult syntaxError(const std::string& op) {
    return answer(1, {}, "ERROR: Invalid syntax.\r\nType \"REG " + upper(op) + " /?\" for usage.\r\n");
}

// "HKCU\\X" and "HKEY_CURRENT_USER\\X" name the sub-key X; other roots are not ours.
std::optional<std::string> subKey(const std::string& full) {
    for (const char* root : {"HKCU\\", "HKEY_CURRENT_USER\\"}) {
        const std::string r = root;
        // Only the prefix is compared without regard to case; the rest keeps its spelling, so
        // "hkcu\Software\X" gives "Software\X".
        if (full.size() >= r.size() && upper(full.substr(0, r.size())) == r)
            return full.substr(r.size());
    }
    // The bare root is valid and gives an empty sub-key, which callers must keep apart from
    // nullopt, the answer for a foreign root.
    if (upper(full) == "HKCU" || upper(full) == "HKEY_CURRENT_USER")
        return std::string();
    return std::nullopt;
}

const char* typeName(const RegistryValue& v) {
    switch (v.type) {
    case RegistryType::Dword:
        return "REG_DWORD";
    case RegistryType::String:
        return "REG_SZ";
    case RegistryType::ExpandString:
        return "REG_EXPAND_SZ";
    case RegistryType::Other:
        break;
    }
    return v.nativeType == 3 ? "REG_BINARY" : "REG_UNKNOWN";
}

std::string dataText(const RegistryValue& v) {
    if (v.type == RegistryType::Dword) {
        char buf[16];
        // Lower-case hex without padding: 255 becomes "0xff". The longest text, "0xffffffff",
        // takes 11 bytes with its terminator.
        std::snprintf(buf, sizeof buf, "0x%x", unsigned(v.dword));
        return buf;
    }
    if (v.type == RegistryType::Other) {
        static const char digits[] = "0123456789ABCDEF";
        std::string hex;
        for (std::uint8_t b : v.raw) {
            // High half first, two digits for each byte: the bytes 1 and 60 give "013C".
            hex += digits[b >> 4];
            hex += digits[b & 15];
        }
        return hex;
    }
    return v.text;
}

std::optional<std::uint32_t> parseDword(const std::string& s) {
    // Ten characters hold both "4294967295" and "0xFFFFFFFF", and they keep the 64-bit sum below
    // from overflowing.
    if (s.empty() || s.size() > 10)
        return std::nullopt;
    // A bare "0x" is too short to count as hex, so it is read as decimal and refused at the "x".
    const bool hex = s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X');
    std::uint64_t v = 0;
    for (std::size_t i = hex ? 2 : 0; i < s.size(); ++i) {
        const char c = s[i];
        int d = -1;
        if (c >= '0' && c <= '9')
            d = c - '0';
        else if (hex && c >= 'a' && c <= 'f')
            d = c - 'a' + 10;
        else if (hex && c >= 'A' && c <= 'F')
            d = c - 'A' + 10;
        if (d < 0)
            return std::nullopt;
        v = v * (hex ? 16 : 10) + std::uint64_t(d);
    }
    // Ten decimal digits can still exceed 32 bits: "4294967296" is refused here rather than
    // wrapped to 0.
    if (v > 0xFFFFFFFFu)
        return std::nullopt;
    return std::uint32_t(v);
}

struct Options {
    std::optional<std::string> name, type, data;
    bool force = false;
    bool ok = true;
};

Options parseOptions(const std::vector<std::string>& args) {
    Options o;
    // Starts after the operation and the key, and stops at the first switch that is unknown,
    // repeated or lacks its value.
    for (std::size_t i = 2; i < args.size() && o.ok; ++i) {
        const std::string opt = upper(args[i]);
        const bool hasNext = i + 1 < args.size();
        if (opt == "/F") {
            o.force = true;
        } else if ((opt == "/V" || opt == "/T" || opt == "/D") && hasNext) {
            auto& slot = opt == "/V" ? o.name : opt == "/T" ? o.type : o.data;
            o.ok = !slot.has_value();
            // The next argument is taken as it stands, even if it looks like a switch: "/d /f"
            // stores the text "/f" and does not set force.
            slot = args[++i];
        } else {
            o.ok = false;
        }
    }
    return o;
}

} // namespace

CommandResult runRegCommand(Registry& registry, const std::vector<std::string>& args) {
    if (args.size() < 2)
        return syntaxError(args.empty() ? "" : args[0]);
    const std::string op = upper(args[0]);
    const auto key = subKey(args[1]);
    // Checked before the switches, so a foreign root is reported as such even when the switches
    // are wrong too.
    if (!key)
        return answer(1, {}, "ERROR: Invalid key name.\r\nType \"REG " + op + " /?\" for usage.\r\n");
    const Options o = parseOptions(args);
    // Only what the program uses is known here: one named value at a time.
    if (!o.ok || !o.name || (op != "QUERY" && op != "ADD" && op != "DELETE"))
        return syntaxError(op);

    if (op == "QUERY") {
        if (o.force || o.type || o.data)
            return syntaxError(op);
        RegistryResult err;
        const auto value = registry.read(*key, *o.name, &err);
        // Code 0 is how read() says "not found"; any other code is a real failure and passes on
        // the registry's own message.
        if (!value)
            return err.code == 0 ? answer(1, {}, kNotFound) : answer(1, {}, "ERROR: " + err.message + "\r\n");
        std::string out = "\r\nHKEY_CURRENT_USER";
        if (!key->empty())
            out += "\\" + *key;
        // The root is printed in its long form even if the caller wrote HKCU. A Dword of 1 named N
        // gives the line "    N    REG_DWORD    0x1".
        out += "\r\n    " + *o.name + "    " + typeName(*value) + "    " + dataText(*value) + "\r\n\r\n";
        return answer(0, out);
    }

    if (op == "ADD") {
        // Without /t the value is a REG_SZ, and without /d its data is empty.
        const std::string type = o.type ? upper(*o.type) : "REG_SZ";
        const std::string data = o.data.value_or("");
        RegistryValue value;
        if (type == "REG_SZ") {
            value = RegistryValue::ofString(data);
        } else if (type == "REG_EXPAND_SZ") {
            value = RegistryValue::ofExpandString(data);
        } else if (type == "REG_DWORD") {
            // Empty data counts as 0 for a number, since parseDword itself refuses an empty text.
            const auto n = parseDword(data.empty() ? "0" : data);
            if (!n)
                return syntaxError(op);
            value = RegistryValue::ofDword(*n);
        } else {
            return syntaxError(op);
        }
        // Without /f reg.exe asks before overwriting; nobody can answer here, so it is a "no".
        if (!o.force && registry.exists(*key, *o.name))
            return answer(1, {}, "ERROR: Value " + *o.name + " exists and /f was not given.\r\n");
        const RegistryResult r = registry.write(*key, *o.name, value);
        if (!r.ok)
            return answer(1, {}, "ERROR: " + r.message + "\r\n");
        return answer(0, kDone);
    }

    // DELETE
    if (o.type || o.data)
        return syntaxError(op);
    if (!o.force)
        return answer(1, {}, "ERROR: Deleting needs /f here, nobody can confirm the question.\r\n");
    // Registry::remove also succeeds for a missing value, so only this question beforehand lets
    // the caller learn that there was nothing to delete.
    if (!registry.exists(*key, *o.name))
        return answer(1, {}, kNotFound);
    const RegistryResult r = registry.remove(*key, *o.name);
    if (!r.ok)
        return answer(1, {}, "ERROR: " + r.message + "\r\n");
    return answer(0, kDone);
}

} // namespace tarnix::platform
