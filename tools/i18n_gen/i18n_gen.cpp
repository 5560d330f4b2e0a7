// Build-time generator for the translation keys.
//
//   i18n_gen <keys.json> <out-dir> <complete-table.json>... -- <other-table.json>...
//
// Reads the key list (the single source of the translation keys), checks every table against it and
// writes two files into <out-dir>/i18n/: translation_keys.h (one constant per key, the ordered list of
// all keys) and app_localizations_getters.inc (one getter per plain key, included into the class).
// A table holding a key outside the list, an empty text, or a complete table lacking a key stops the
// build, so a misspelt key never reaches a user as a raw key.
#include <nlohmann/json.hpp>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

using Json = nlohmann::ordered_json;

struct Key {
    std::string name;
    std::string getterName;
    bool formatted = false;
};

[[noreturn]] void fail(const std::string& message) {
    std::cerr << "i18n_gen: " << message << '\n';
    std::exit(1);
}

Json readJson(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        fail("cannot open " + path);
    try {
        return Json::parse(in);
    } catch (const std::exception& e) {
        fail(path + ": " + e.what());
    }
}

bool isIdentifier(const std::string& s) {
    if (s.empty() || !(std::isalpha(static_cast<unsigned char>(s[0])) || s[0] == '_'))
        return false;
    for (char c : s)
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_'))
            return false;
    return true;
}

// Words C++ reserves; a key spelt like one needs a getterName in the key list.
const std::set<std::string> kReserved = {
    "alignas", "alignof", "and", "asm", "auto", "bool", "break", "case", "catch", "char", "class", "const",
    "constexpr", "continue", "default", "delete", "do", "double", "else", "enum", "explicit", "export",
    "extern", "false", "float", "for", "friend", "goto", "if", "inline", "int", "long", "mutable",
    "namespace", "new", "noexcept", "not", "nullptr", "operator", "or", "private", "protected", "public",
    "register", "return", "short", "signed", "sizeof", "static", "struct", "switch", "template", "this",
    "throw", "true", "try", "typedef", "typeid", "typename", "union", "unsigned", "using", "virtual", "void",
    "volatile", "while", "xor", "requires", "concept", "co_await", "co_return", "co_yield", "char8_t",
    "consteval", "constinit",
    // members of the class the getters are included into
    "translate", "table", "localeId", "of", "current", "setCurrent", "load", "fill", "fillInOrder"};

std::vector<Key> readKeys(const std::string& path) {
    Json list = readJson(path);
    if (!list.is_array())
        fail(path + ": expected an array of key entries");
    std::vector<Key> keys;
    std::set<std::string> seen;
    for (const auto& entry : list) {
        if (!entry.is_object() || !entry.contains("key") || !entry["key"].is_string())
            fail(path + ": an entry without a \"key\" text");
        Key k;
        k.name = entry["key"].get<std::string>();
        if (!isIdentifier(k.name))
            fail(path + ": key \"" + k.name + "\" is not an identifier");
        if (!seen.insert(k.name).second)
            fail(path + ": key \"" + k.name + "\" is listed twice");
        k.getterName = entry.value("getterName", k.name);
        if (!isIdentifier(k.getterName) || kReserved.count(k.getterName))
            fail(path + ": key \"" + k.name + "\" needs a usable \"getterName\"");
        k.formatted = entry.value("getter", std::string()) == "formatted";
        if (!entry.contains("placeholders") || !entry["placeholders"].is_array())
            fail(path + ": key \"" + k.name + "\" has no \"placeholders\" list");
        keys.push_back(std::move(k));
    }
    return keys;
}

void checkTable(const std::string& path, const std::vector<Key>& keys, bool complete) {
    Json table = readJson(path);
    if (!table.is_object())
        fail(path + ": expected one JSON object of key to text");
    std::set<std::string> known;
    for (const auto& k : keys)
        known.insert(k.name);
    for (auto it = table.begin(); it != table.end(); ++it) {
        if (!known.count(it.key()))
            fail(path + ": key \"" + it.key() + "\" is not in the key list");
        if (!it.value().is_string() || it.value().get<std::string>().empty())
            fail(path + ": key \"" + it.key() + "\" has no text");
    }
    if (complete)
        for (const auto& k : keys)
            if (!table.contains(k.name))
                fail(path + ": key \"" + k.name + "\" is missing");
}

// Writes only when the content changed, so an unchanged key list rebuilds nothing.
void writeIfChanged(const std::filesystem::path& path, const std::string& content) {
    {
        std::ifstream in(path, std::ios::binary);
        if (in) {
            std::stringstream old;
            old << in.rdbuf();
            if (old.str() == content)
                return;
        }
    }
    std::filesystem::create_directories(path.parent_path());
    const auto tmp = path.string() + ".tmp";
    {
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        if (!out)
            fail("cannot write " + tmp);
        out << content;
    }
    std::filesystem::rename(tmp, path);
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 3)
        fail("usage: i18n_gen <keys.json> <out-dir> <complete-table>... [-- <table>...]");
    const std::vector<Key> keys = readKeys(argv[1]);
    const std::filesystem::path outDir = argv[2];
    bool complete = true;
    for (int i = 3; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--") {
            complete = false;
            continue;
        }
        checkTable(arg, keys, complete);
    }

    std::ostringstream header;
    header << "// Generated from assets/i18n/keys.json by tools/i18n_gen; do not edit.\n"
              "#pragma once\n\n#include <QStringView>\n\n#include <array>\n\n"
              "namespace tarnix::i18n {\n\n"
              "inline constexpr int kKeyCount = "
           << keys.size() << ";\n\nnamespace keys {\n";
    for (const auto& k : keys)
        header << "inline constexpr QStringView " << k.getterName << " = u\"" << k.name << "\";\n";
    header << "} // namespace keys\n\n"
              "// Every key in the order of the key list.\n"
              "inline constexpr std::array<QStringView, kKeyCount> kAllKeys = {\n";
    for (const auto& k : keys)
        header << "    keys::" << k.getterName << ",\n";
    header << "};\n\n} // namespace tarnix::i18n\n";

    std::ostringstream getters;
    getters << "// Generated from assets/i18n/keys.json by tools/i18n_gen; do not edit.\n"
               "// Included inside the AppLocalizations class: one getter per key without arguments.\n";
    for (const auto& k : keys)
        if (!k.formatted)
            getters << "QString " << k.getterName
                    << "() const { return translate(i18n::keys::" << k.getterName << "); }\n";

    writeIfChanged(outDir / "i18n" / "translation_keys.h", header.str());
    writeIfChanged(outDir / "i18n" / "app_localizations_getters.inc", getters.str());
    return 0;
}
