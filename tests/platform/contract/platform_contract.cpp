/*
 * Builds the named cases that hold a registry, a program runner, an instance lock, a durable file
 * replacement and an instance channel to one observable behaviour. A case pairs a label with a
 * lambda that receives an environment, which supplies the objects or folders to work on, and a
 * Failures list, which collects what went wrong. A failed check is only recorded, so a case goes
 * on to its later steps and its clean-up unless it returns by itself. The builders run once, on
 * the first call of the public accessor at the end, and the lists then live as long as the
 * process. Cases of one environment reuse value names, files and folders, so they have to run one
 * after another.
 */
#include "platform_contract.h"

#include <chrono>
#include <cstring>
#include <fstream>
#include <iterator>

#if defined(_WIN32)
#include <windows.h>
#else
#include <cerrno>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#endif

namespace tarnix::contract {

using namespace std::chrono_literals;
using platform::CommandResult;
using platform::RegistryResult;
using platform::RegistryType;
using platform::RegistryValue;

void Failures::check(bool ok, const std::string& what, int line) {
    if (!ok)
        m_list.push_back("line " + std::to_string(line) + ": " + what);
}

// Joins the failures in the order they were recorded, each closed by a newline. The result is
// empty exactly when no check failed.
std::string Failures::text() const {
    std::string out;
    for (const auto& f : m_list)
        out += f + "\n";
    return out;
}

namespace {

// Turns a value into text for failure messages. The type name is part of it because a string "1"
// and a DWORD 1 would otherwise look alike in a message about a changed type.
std::string describe(const std::optional<RegistryValue>& v) {
    if (!v)
        return "(missing)";
    switch (v->type) {
    case RegistryType::Dword:
        return "DWORD " + std::to_string(v->dword);
    case RegistryType::String:
        return "REG_SZ \"" + v->text + "\"";
    case RegistryType::ExpandString:
        return "REG_EXPAND_SZ \"" + v->text + "\"";
    case RegistryType::Other:
        break;
    }
    // Reached for types without a form of their own here. Only the size is printed, so the
    // five-byte sample of type 3 reads "type 3 with 5 bytes", and two values that differ only in
    // their bytes give the same text.
    return "type " + std::to_string(v->nativeType) + " with " + std::to_string(v->raw.size()) + " bytes";
}

// Builds a value of a type that the ofDword, ofString and ofExpandString helpers do not cover.
// Type Other alone does not say which type it is, so nativeType has to carry the registry's own
// number for it.
RegistryValue rawValue(std::uint32_t nativeType, std::vector<std::uint8_t> bytes) {
    RegistryValue v;
    v.type = RegistryType::Other;
    v.nativeType = nativeType;
    v.raw = std::move(bytes);
    return v;
}

// One value to store, with the label that becomes part of the case names built from it.
struct Sample {
    std::string label;
    RegistryValue value;
};

// The values that are stored and read back by two cases each. They sit at the edges: a DWORD with
// the top bit set, an empty string that must differ from a missing value, text beyond ASCII, and
// binary data whose first byte is zero and must not end it. The REG_EXPAND_SZ sample has to come
// back with %USERPROFILE% unexpanded, because the comparison is with the text as written.
const std::vector<Sample>& samples() {
    static const std::vector<Sample> all = {
        {"DWORD 0", RegistryValue::ofDword(0)},
        {"DWORD 1", RegistryValue::ofDword(1)},
        {"DWORD max", RegistryValue::ofDword(0xFFFFFFFFu)},
        {"REG_SZ proxy", RegistryValue::ofString("127.0.0.1:7899")},
        {"REG_SZ empty", RegistryValue::ofString("")},
        {"REG_SZ non-ASCII", RegistryValue::ofString("代理服务器 – Größe ✓")},
        {"REG_SZ bypass list", RegistryValue::ofString("localhost;127.*;10.*;192.168.*;<local>")},
        {"REG_EXPAND_SZ", RegistryValue::ofExpandString("%USERPROFILE%\\proxy.pac")},
        {"REG_BINARY", rawValue(3, {0x00, 0x01, 0xFE, 0xFF, 0x7F})},
    };
    return all;
}

// Takes one value through write, read, exists, remove and exists again under a fixed name. As
// failed checks do not stop it, the remove runs even after a bad read, and the next sample finds
// the name free.
void roundTrip(RegistryEnv& env, Failures& f, const RegistryValue& value) {
    const std::string name = "RoundTrip";
    const RegistryResult w = env.registry.write(env.scratchKey, name, value);
    TARNIX_CONTRACT_CHECK(f, w.ok, "write failed: " + std::to_string(w.code) + " " + w.message);
    RegistryResult err;
    const auto back = env.registry.read(env.scratchKey, name, &err);
    // Comparing an optional with a plain value is false when the optional is empty, so a missing
    // value fails here without being dereferenced.
    TARNIX_CONTRACT_CHECK(f, back == value, "read back " + describe(back) + ", wrote " + describe(value));
    TARNIX_CONTRACT_CHECK(f, env.registry.exists(env.scratchKey, name), "exists() is false after a write");
    TARNIX_CONTRACT_CHECK(f, env.registry.remove(env.scratchKey, name).ok, "remove failed");
    TARNIX_CONTRACT_CHECK(f, !env.registry.exists(env.scratchKey, name), "exists() is true after remove");
}

// A backup is a read of one value written under another name: it must come back with the type
// and data of the original.
void backupKeepsType(RegistryEnv& env, Failures& f, const RegistryValue& value) {
    const std::string name = "Backed", backup = "Backed_bak";
    TARNIX_CONTRACT_CHECK(f, env.registry.write(env.scratchKey, name, value).ok, "write failed");
    const auto original = env.registry.read(env.scratchKey, name);
    TARNIX_CONTRACT_CHECK(f, original.has_value(), "original missing");
    // The check above only records the failure; dereferencing an empty optional further down would
    // be undefined behaviour.
    if (!original)
        return;
    TARNIX_CONTRACT_CHECK(f, env.registry.write(env.scratchKey, backup, *original).ok, "backup write failed");
    const auto copy = env.registry.read(env.scratchKey, backup);
    // The copy is compared with the value first passed in, not with the one read in between. A
    // loss in either of the two write and read passes therefore shows.
    TARNIX_CONTRACT_CHECK(f, copy == value, "backup is " + describe(copy) + ", original " + describe(value));
    env.registry.remove(env.scratchKey, name);
    env.registry.remove(env.scratchKey, backup);
}

// Makes two cases for each sample, 18 for the nine of them, and then adds the cases about
// overwriting, name matching, missing entries and error codes.
std::vector<Case<RegistryEnv>> buildRegistryCases() {
    std::vector<Case<RegistryEnv>> cases;
    for (const auto& s : samples()) {
        // The lambdas capture this copy by value, so each case owns its data and does not depend
        // on the loop variable.
        const RegistryValue v = s.value;
        cases.push_back(
            {"round-trip " + s.label, [v](RegistryEnv& env, Failures& f) { roundTrip(env, f, v); }});
        cases.push_back(
            {"backup keeps " + s.label, [v](RegistryEnv& env, Failures& f) { backupKeepsType(env, f, v); }});
    }
    // Both writes stand for the same digit, so only the type tells them apart. A store that
    // replaced the data but kept the old type would fail the comparison.
    cases.push_back({"overwrite changes the type", [](RegistryEnv& env, Failures& f) {
                         env.registry.write(env.scratchKey, "Changing", RegistryValue::ofString("1"));
                         env.registry.write(env.scratchKey, "Changing", RegistryValue::ofDword(1));
                         const auto v = env.registry.read(env.scratchKey, "Changing");
                         TARNIX_CONTRACT_CHECK(f, v == RegistryValue::ofDword(1), "read back " + describe(v));
                         env.registry.remove(env.scratchKey, "Changing");
                     }});
    // Reads, overwrites and removes one value, each time in a different spelling. The overwrite
    // uses 0 after a first 1: if "proxyenable" had become a second value, the read of
    // "ProxyEnable" would still give 1.
    cases.push_back({"names compare case-insensitively", [](RegistryEnv& env, Failures& f) {
                         env.registry.write(env.scratchKey, "ProxyEnable", RegistryValue::ofDword(1));
                         const auto v = env.registry.read(env.scratchKey, "PROXYENABLE");
                         TARNIX_CONTRACT_CHECK(f, v == RegistryValue::ofDword(1), "read back " + describe(v));
                         env.registry.write(env.scratchKey, "proxyenable", RegistryValue::ofDword(0));
                         const auto w = env.registry.read(env.scratchKey, "ProxyEnable");
                         TARNIX_CONTRACT_CHECK(f, w == RegistryValue::ofDword(0),
                                               "overwrite read " + describe(w));
                         env.registry.remove(env.scratchKey, "PROXYenable");
                         TARNIX_CONTRACT_CHECK(f, !env.registry.exists(env.scratchKey, "ProxyEnable"),
                                               "still there after remove in other case");
                     }});
    cases.push_back(
        {"missing value reads as not found", [](RegistryEnv& env, Failures& f) {
             // A missing value is an empty result with code 0. That is how a caller tells "not
             // there" from a read that failed, which the case on failed opens expects to carry a
             // code other than 0.
             RegistryResult err;
             const auto v = env.registry.read(env.scratchKey, "NeverWritten", &err);
             TARNIX_CONTRACT_CHECK(f, !v, "read gave " + describe(v));
             TARNIX_CONTRACT_CHECK(f, err.code == 0, "not-found code is " + std::to_string(err.code));
             TARNIX_CONTRACT_CHECK(f, !env.registry.exists(env.scratchKey, "NeverWritten"),
                                   "exists() of a missing value");
             // A key that does not exist counts the same as a value that does not exist: no result
             // and code 0, not an error.
             const auto k = env.registry.read(env.scratchKey + "\\NoSuchSubKey", "X", &err);
             TARNIX_CONTRACT_CHECK(f, !k && err.code == 0, "missing key: code " + std::to_string(err.code));
         }});
    // What matters is that the value is gone afterwards, so removing something absent is a
    // success, even when the whole key is absent. Clean-up code can thus remove without asking
    // first.
    cases.push_back({"deleting a missing value succeeds", [](RegistryEnv& env, Failures& f) {
                         const RegistryResult a = env.registry.remove(env.scratchKey, "NeverWritten");
                         TARNIX_CONTRACT_CHECK(f, a.ok, "missing value: " + std::to_string(a.code));
                         const RegistryResult b = env.registry.remove(env.scratchKey + "\\NoSuchSubKey", "X");
                         TARNIX_CONTRACT_CHECK(f, b.ok, "missing key: " + std::to_string(b.code));
                     }});
    cases.push_back(
        {"a failed open reports its code", [](RegistryEnv& env, Failures& f) {
             // Windows refuses a sub-key path that starts with a backslash: ERROR_BAD_PATHNAME.
             const std::string bad = "\\" + env.scratchKey;
             const RegistryResult w = env.registry.write(bad, "X", RegistryValue::ofDword(1));
             TARNIX_CONTRACT_CHECK(f, !w.ok && w.code == 161, "write: code " + std::to_string(w.code));
             // The message has to contain the number as well, so that a text shown or logged
             // without the code still identifies the error.
             TARNIX_CONTRACT_CHECK(f, w.message.find("161") != std::string::npos,
                                   "message without the code: " + w.message);
             // Here the result object is what separates a failure from a missing value, since the
             // returned optional is empty in both cases.
             RegistryResult err;
             const auto v = env.registry.read(bad, "X", &err);
             TARNIX_CONTRACT_CHECK(f, !v && err.code == 161, "read: code " + std::to_string(err.code));
             const RegistryResult r = env.registry.remove(bad, "X");
             TARNIX_CONTRACT_CHECK(f, !r.ok && r.code == 161, "remove: code " + std::to_string(r.code));
             // A registry key name may have at most 255 characters, so 300 of them are refused.
             // The code differs from that of the leading backslash, which shows that the system's
             // own code is passed on and not one fixed number.
             const std::string tooLong = env.scratchKey + "\\" + std::string(300, 'k');
             const RegistryResult l = env.registry.write(tooLong, "X", RegistryValue::ofDword(1));
             TARNIX_CONTRACT_CHECK(f, !l.ok && l.code == 87, "long name: code " + std::to_string(l.code));
         }});
    return cases;
}

// Puts each part in brackets so that empty parts and spaces at the edges can be seen: "a" followed
// by an empty string gives "[a][]".
std::string joined(const std::vector<std::string>& parts) {
    std::string out;
    for (const auto& p : parts)
        out += "[" + p + "]";
    return out;
}

// Treats NUL as the end of an item, not as a separator between items. "a\0\0" gives "a" and an
// empty string, so empty arguments are kept; text after the last NUL is not returned, and empty
// input gives an empty list.
std::vector<std::string> splitNul(const std::string& text) {
    std::vector<std::string> out;
    std::size_t start = 0;
    for (std::size_t i = 0; i < text.size(); ++i)
        if (text[i] == '\0') {
            out.push_back(text.substr(start, i - start));
            // The next item begins after the NUL. Two NULs in a row make start equal to i, and
            // substr then yields the empty item.
            start = i + 1;
        }
    return out;
}

// Sends arguments through the runner to the helper and expects exactly the same list back. The
// helper gets the mode word "args" first and has to print what follows it, each argument ended by
// a NUL, a byte that no argument can contain itself.
void argumentsIntact(RunnerEnv& env, Failures& f, const std::vector<std::string>& args) {
    std::vector<std::string> all = {"args"};
    all.insert(all.end(), args.begin(), args.end());
    const CommandResult r = env.runner.run(env.helper, all, 60s);
    TARNIX_CONTRACT_CHECK(f, r.ok(), "did not run: exit " + std::to_string(r.exitCode) + " " + r.error);
    const auto got = splitNul(r.output);
    TARNIX_CONTRACT_CHECK(f, got == args, "received " + joined(got) + ", sent " + joined(args));
}

// These cases rely on four modes of the helper: "args" prints its arguments back, "exit" ends with
// a given code and error text, "sleep" prints "woke" when it is done, and "flood" prints the given
// number of bytes. A change to the helper has to keep them.
std::vector<Case<RunnerEnv>> buildRunnerCases() {
    std::vector<Case<RunnerEnv>> cases;
    // Sent together, the arguments show whether one runs into its neighbour; the single cases
    // below then show which one is at fault.
    cases.push_back({"all arguments at once",
                     [](RunnerEnv& env, Failures& f) { argumentsIntact(env, f, trickyArguments()); }});
    // Each lambda captures the index and not a reference to the string, and looks the argument up
    // again when it runs. The index is also the case's name, so "argument 2 alone" is the empty
    // string.
    for (std::size_t i = 0; i < trickyArguments().size(); ++i)
        cases.push_back({"argument " + std::to_string(i) + " alone", [i](RunnerEnv& env, Failures& f) {
                             argumentsIntact(env, f, {trickyArguments()[i]});
                         }});
    cases.push_back({"exit code and both streams", [](RunnerEnv& env, Failures& f) {
                         // The helper writes "out" to its standard output and its third argument
                         // to its error stream. The exact comparisons below fail if the streams
                         // are mixed or if a line end is added or lost.
                         const CommandResult r = env.runner.run(env.helper, {"exit", "3", "bad thing"}, 60s);
                         TARNIX_CONTRACT_CHECK(f, r.started && !r.timedOut, "did not run: " + r.error);
                         TARNIX_CONTRACT_CHECK(f, r.exitCode == 3, "exit code " + std::to_string(r.exitCode));
                         TARNIX_CONTRACT_CHECK(f, r.output == "out", "output [" + r.output + "]");
                         TARNIX_CONTRACT_CHECK(f, r.error == "bad thing", "error [" + r.error + "]");
                         // A program that ran and returned 3 counts as started but not as ok().
                         // Callers need both facts, because a program that could not be started is
                         // a different failure.
                         TARNIX_CONTRACT_CHECK(f, !r.ok(), "a non-zero exit is ok()");
                     }});
    cases.push_back({"time-out kills the program", [](RunnerEnv& env, Failures& f) {
                         // The steady clock is used because it does not jump when the system time
                         // is set, which could make the measured duration wrong.
                         const auto start = std::chrono::steady_clock::now();
                         const CommandResult r = env.runner.run(env.helper, {"sleep", "60000"}, 500ms);
                         const auto took = std::chrono::steady_clock::now() - start;
                         TARNIX_CONTRACT_CHECK(f, r.started, "did not start: " + r.error);
                         TARNIX_CONTRACT_CHECK(f, r.timedOut, "not reported as timed out");
                         TARNIX_CONTRACT_CHECK(f, !r.ok(), "a time-out is ok()");
                         // "woke" is what the helper prints once its sleep is over, as the next
                         // case confirms. Its absence shows that the program was stopped and not
                         // merely reported late.
                         TARNIX_CONTRACT_CHECK(f, r.output.find("woke") == std::string::npos,
                                               "it slept to the end");
                         // Generous: only proves that the time-out fired long before the sleep ended.
                         TARNIX_CONTRACT_CHECK(f, took < 30s, "returned after the program's own end");
                     }});
    // The counterpart of the time-out case: a program well within its limit must not be marked as
    // timed out, and its output must be complete.
    cases.push_back({"a short program ends before its time-out", [](RunnerEnv& env, Failures& f) {
                         const CommandResult r = env.runner.run(env.helper, {"sleep", "10"}, 60s);
                         TARNIX_CONTRACT_CHECK(f, r.ok() && r.output == "woke",
                                               "output [" + r.output + "] " + r.error);
                     }});
    cases.push_back({"large output is read while the program runs", [](RunnerEnv& env, Failures& f) {
                         // Far more than a pipe holds: a runner that reads only at the end hangs.
                         const CommandResult r = env.runner.run(env.helper, {"flood", "3000000"}, 60s);
                         TARNIX_CONTRACT_CHECK(f, r.ok(),
                                               "exit " + std::to_string(r.exitCode) + " timed out " +
                                                   std::to_string(r.timedOut));
                         // The exact size matters, because a runner that drops the last piece
                         // after the program ends, or translates line ends, would return a
                         // different number of bytes.
                         TARNIX_CONTRACT_CHECK(f, r.output.size() == 3000000,
                                               "got " + std::to_string(r.output.size()) + " bytes");
                     }});
    // A failed launch is told from a program that failed by started being false. The reason is
    // given in error, the same field that otherwise holds the program's error stream.
    cases.push_back({"a missing program is not started", [](RunnerEnv& env, Failures& f) {
                         const CommandResult r = env.runner.run("tarnix-no-such-program-here", {"x"}, 10s);
                         TARNIX_CONTRACT_CHECK(f, !r.started, "reported as started");
                         TARNIX_CONTRACT_CHECK(f, !r.error.empty(), "no reason given");
                         TARNIX_CONTRACT_CHECK(f, !r.ok(), "ok() without a program");
                     }});
    return cases;
}

// The Run key in two spellings: the registry object takes the path without a root, while the reg
// command needs the root in front. Both must name the same key, because the cases write through
// one and read through the other.
const std::string kRunKey = "Software\\Microsoft\\Windows\\CurrentVersion\\Run";
const std::string kRunKeyArg = "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Run";

// The quotation marks become part of the stored value. Windows treats a Run entry as a command
// line, so a path such as C:\Program Files\... needs them to stay in one piece.
std::string quoted(const std::string& path) {
    return "\"" + path + "\"";
}

// Checks that the reg command and the registry object see one and the same store, in both
// directions. Both cases use the value "Tarnix" below the Run key and end by removing it, so
// neither relies on what the other did.
std::vector<Case<AutoStartEnv>> buildAutoStartCases() {
    std::vector<Case<AutoStartEnv>> cases;
    cases.push_back(
        {"enable, query, disable through reg", [](AutoStartEnv& env, Failures& f) {
             const std::string first = quoted("C:\\Program Files\\Tarnix App\\tarnix.exe");
             const std::string moved = quoted("D:\\Tools\\Tarnix\\tarnix.exe");
             auto& run = env.runner;
             // The lambda holds a reference to the runner and is used only inside this case, while
             // the environment is alive.
             const auto query = [&run](const std::string& key) {
                 return run.run("reg", {"query", key, "/v", "Tarnix"}, 60s);
             };
             // Starts from a known state whatever ran before. The result is not needed, since
             // removing a missing value counts as success.
             env.registry.remove(kRunKey, "Tarnix");

             CommandResult r = query(kRunKeyArg);
             // reg exits with 1 when it finds nothing. started is checked too, so that a reg that
             // could not be launched is not taken for "no such entry".
             TARNIX_CONTRACT_CHECK(f, r.started && r.exitCode == 1,
                                   "query before add: exit " + std::to_string(r.exitCode));

             // /f suppresses the question whether to overwrite, which nobody could answer here.
             // The data has spaces and quotation marks of its own, so this call also depends on
             // the runner passing such arguments on unchanged.
             r = run.run("reg", {"add", kRunKeyArg, "/v", "Tarnix", "/t", "REG_SZ", "/d", first, "/f"}, 60s);
             TARNIX_CONTRACT_CHECK(f, r.ok(), "add: exit " + std::to_string(r.exitCode) + " " + r.error);
             // Read through the registry object and not through reg, so the text has to match to
             // the last quotation mark and the type has to be REG_SZ.
             auto v = env.registry.read(kRunKey, "Tarnix");
             TARNIX_CONTRACT_CHECK(f, v == RegistryValue::ofString(first), "after add: " + describe(v));

             r = query(kRunKeyArg);
             TARNIX_CONTRACT_CHECK(f, r.ok(), "query after add: exit " + std::to_string(r.exitCode));
             // Looks for the three parts separately, because reg puts a heading and spacing around
             // them that this case does not want to depend on.
             TARNIX_CONTRACT_CHECK(f,
                                   r.output.find("Tarnix") != std::string::npos &&
                                       r.output.find("REG_SZ") != std::string::npos &&
                                       r.output.find(first) != std::string::npos,
                                   "query output: " + r.output);
             // The full root name and its short form HKCU have to lead to the same key.
             r = query("HKEY_CURRENT_USER\\Software\\Microsoft\\Windows\\CurrentVersion\\Run");
             TARNIX_CONTRACT_CHECK(f, r.ok() && r.output.find(first) != std::string::npos,
                                   "long root name: exit " + std::to_string(r.exitCode));

             // Enabling again after a move overwrites (/f).
             r = run.run("reg", {"add", kRunKeyArg, "/v", "Tarnix", "/t", "REG_SZ", "/d", moved, "/f"}, 60s);
             TARNIX_CONTRACT_CHECK(f, r.ok(), "second add: exit " + std::to_string(r.exitCode));
             v = env.registry.read(kRunKey, "Tarnix");
             TARNIX_CONTRACT_CHECK(f, v == RegistryValue::ofString(moved),
                                   "after second add: " + describe(v));

             r = run.run("reg", {"delete", kRunKeyArg, "/v", "Tarnix", "/f"}, 60s);
             TARNIX_CONTRACT_CHECK(f, r.ok(), "delete: exit " + std::to_string(r.exitCode) + " " + r.error);
             TARNIX_CONTRACT_CHECK(f, !env.registry.exists(kRunKey, "Tarnix"),
                                   "value still there after delete");

             // Unlike remove() on the registry object, reg treats deleting a missing value as an
             // error and exits with 1. Code that disables auto-start through reg has to expect
             // that code when it was already off.
             r = run.run("reg", {"delete", kRunKeyArg, "/v", "Tarnix", "/f"}, 60s);
             TARNIX_CONTRACT_CHECK(f, r.started && r.exitCode == 1,
                                   "second delete: exit " + std::to_string(r.exitCode));
             r = query(kRunKeyArg);
             TARNIX_CONTRACT_CHECK(f, r.started && r.exitCode == 1,
                                   "query after delete: exit " + std::to_string(r.exitCode));
         }});
    // The opposite direction to the case above: written through the registry object, then looked
    // up with reg.
    cases.push_back(
        {"a value written directly is seen by reg", [](AutoStartEnv& env, Failures& f) {
             const std::string path = quoted("C:\\Users\\Some One\\Tarnix\\tarnix.exe");
             env.registry.write(kRunKey, "Tarnix", RegistryValue::ofString(path));
             const CommandResult r = env.runner.run("reg", {"query", kRunKeyArg, "/v", "Tarnix"}, 60s);
             TARNIX_CONTRACT_CHECK(f, r.ok() && r.output.find(path) != std::string::npos,
                                   "query output: " + r.output);
             env.registry.remove(kRunKey, "Tarnix");
         }});
    return cases;
}

} // namespace

// Arguments that break when a command line is put together carelessly. On Windows, an argument
// with a space is wrapped in quotation marks, so in "trailing space\" the last backslash would
// escape the closing mark unless it is doubled, while "trailing\" needs no marks and no doubling.
// The empty string vanishes if it is not quoted, and %PATH%, $HOME and the backquotes have to
// arrive unexpanded. Case names are built from the position in this list, so inserting an entry
// renames the ones after it.
const std::vector<std::string>& trickyArguments() {
    static const std::vector<std::string> args = {
        "plain",
        "with space",
        "",
        "quote\"inside",
        "\"fully quoted\"",
        "trailing\\",
        "trailing space\\",
        "back\\\\slash\\\\\"quote",
        "C:\\Program Files\\Tarnix\\tarnix.exe",
        "tab\there",
        "^&|<>%PATH% $HOME `x`",
        "代理 服务器",
    };
    return args;
}

namespace {

// Reads the whole file as raw bytes; without binary mode Windows would turn CR LF into LF and
// comparisons would be off. A file that cannot be opened gives an empty string.
std::string readPath(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Replaces the file's content byte for byte. When the file cannot be opened, the stream is already
// in a failed state, the output does nothing and the result is false; folders are not created.
bool writePath(const std::filesystem::path& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    return bool(out);
}

// The names in a folder, for "nothing else was left behind".
std::vector<std::filesystem::path> namesIn(const std::filesystem::path& folder) {
    std::vector<std::filesystem::path> names;
    std::error_code error;
    // With the error code passed in, a folder that cannot be opened yields an empty list instead
    // of an exception.
    for (const auto& entry : std::filesystem::directory_iterator(folder, error))
        names.push_back(entry.path().filename());
    return names;
}

// A fresh empty folder below the environment's.
std::filesystem::path freshFolder(const std::filesystem::path& base, const std::filesystem::path& name) {
    const std::filesystem::path folder = base / name;
    std::error_code error;
    // Clears what an earlier case or run left under this name. A name of several parts, such as
    // "Jürgen Müller/Tarnix", has all its levels created but only the last one emptied.
    std::filesystem::remove_all(folder, error);
    std::filesystem::create_directories(folder, error);
    return folder;
}

// Two lock objects in one process stand for two starts of the program. The lock must therefore
// also refuse a second holder inside the same process, which a POSIX record lock made with fcntl
// would not do, because it belongs to the process as a whole.
std::vector<Case<InstanceLockEnv>> buildInstanceLockCases() {
    using platform::InstanceLock;
    using Result = InstanceLock::Result;
    using Place = InstanceLock::Place;
    std::vector<Case<InstanceLockEnv>> cases;
    cases.push_back(
        {"a second holder is refused until the first lets go", [](InstanceLockEnv& env, Failures& f) {
             const auto path = env.folder / "second.lock";
             InstanceLock first(path), second(path);
             TARNIX_CONTRACT_CHECK(f, first.tryHold("first\n") == Result::Held, "first: " + first.error());
             // Asking again while holding is not a conflict with oneself; it reports Held once
             // more.
             TARNIX_CONTRACT_CHECK(f, first.tryHold("first\n") == Result::Held, "held again");
             // HeldByAnother is kept apart from Failed: the first means that another start is
             // running, the second that the lock could not be tried at all.
             TARNIX_CONTRACT_CHECK(f, second.tryHold("second\n") == Result::HeldByAnother,
                                   "a second holder: " + second.error());
             TARNIX_CONTRACT_CHECK(f, !second.held(), "the refused one holds nothing");
             first.release();
             TARNIX_CONTRACT_CHECK(f, second.tryHold("second\n") == Result::Held, "after the release");
             second.release();
             // The file stays after the release, with the note of the last holder and nothing left
             // of the earlier "first".
             TARNIX_CONTRACT_CHECK(f, readPath(path) == "second\n", "the note: " + readPath(path));
         }});
    // The path as the system's own calls take it: a UTF-8 or ANSI form of it fails on Windows.
    for (const NamedFolder& named : unicodeFolders()) {
        cases.push_back(
            {"held in a data folder named in " + named.label, [named](InstanceLockEnv& env, Failures& f) {
                 // Each name gets a new "Tarnix" folder below it, so the lock file does not exist
                 // when the case begins.
                 const auto folder = freshFolder(env.folder, named.name / u8"Tarnix");
                 const auto path = folder / "tarnix.lock";
                 InstanceLock first(path), second(path);
                 TARNIX_CONTRACT_CHECK(f, first.tryHold("1234\n") == Result::Held, "first: " + first.error());
                 TARNIX_CONTRACT_CHECK(f, first.place() == Place::File, "not the data folder's file");
                 TARNIX_CONTRACT_CHECK(f, second.tryHold("5678\n") == Result::HeldByAnother,
                                       "a second holder: " + second.error());
                 first.release();
                 // The refused start tried with "5678", yet the note is still "1234": a start that
                 // does not get the lock must not touch the holder's text.
                 TARNIX_CONTRACT_CHECK(f, readPath(path) == "1234\n", "the note: " + readPath(path));
             }});
    }
    // What a power cut, a restore or another machine leaves in the file blocks nothing.
    for (const std::string& content : {std::string(), std::string("\0\xff garbage\n\n", 12),
                                       std::string("4242\ntarnix\nbackup-nas\n"), std::string(100000, 'x')}) {
        // The label gives the size and not the content, which may hold a zero byte or be 100000
        // characters long. The four sizes are 0, 12, 23 and 100000, so the names stay distinct.
        cases.push_back({"a file holding " + std::to_string(content.size()) + " bytes of leftovers",
                         [content](InstanceLockEnv& env, Failures& f) {
                             // All four cases use the same file, which is written anew each time.
                             // The content is captured by value because the list it comes from
                             // ends with the loop.
                             const auto path = env.folder / "leftover.lock";
                             TARNIX_CONTRACT_CHECK(f, writePath(path, content), "cannot write the file");
                             InstanceLock lock(path);
                             TARNIX_CONTRACT_CHECK(f, lock.tryHold("1234\nhost\n") == Result::Held,
                                                   "refused: " + lock.error());
                             lock.release();
                             // Only the ten bytes of the new note may remain, even where 100000
                             // stood before. A lock that wrote over the start without shortening
                             // the file would fail here.
                             TARNIX_CONTRACT_CHECK(f, readPath(path) == "1234\nhost\n",
                                                   "the note replaces it");
                         }});
    }
    // No folder is created on the way and no fallback is given, so the lock cannot be tried. The
    // answer has to be Failed and not HeldByAnother, or a start would wrongly conclude that
    // another one is running.
    cases.push_back(
        {"a folder that does not exist fails, and says why", [](InstanceLockEnv& env, Failures& f) {
             InstanceLock lock(env.folder / "missing" / "tarnix.lock");
             TARNIX_CONTRACT_CHECK(f, lock.tryHold("x") == Result::Failed, "not a failure");
             TARNIX_CONTRACT_CHECK(f, !lock.error().empty(), "no reason given");
             TARNIX_CONTRACT_CHECK(f, !lock.held(), "held");
         }});
    // What can stand where the lock file should be, what the first start does about it, and
    // whether what stood there is still there afterwards.
    struct Obstacle {
        std::string label;
        // Puts the obstacle at the given path and returns whether that worked. It expects the
        // parent folder to exist and the path itself to be free.
        std::function<bool(const std::filesystem::path&)> make;
        // Where the first start is expected to hold the lock in spite of the obstacle.
        Place place;
        // Whether kept.txt below the path is expected to survive. Only the folder with a file in
        // it has one, so it is false for the other obstacles.
        bool kept;
    };
    // create_directory returns true only when it made a new folder, so something already at the
    // path counts as a failed set-up.
    const auto emptyFolder = [](const std::filesystem::path& p) {
        return std::filesystem::create_directory(p);
    };
    const auto fullFolder = [](const std::filesystem::path& p) {
        return std::filesystem::create_directory(p) && writePath(p / "kept.txt", "a person's file");
    };
    // The dividing line is whether anything would be lost: an empty folder may give way to the
    // lock file, while a folder with a file in it stays and sends the lock to the fallback.
    std::vector<Obstacle> obstacles = {
        {"an empty folder is replaced by the lock file", emptyFolder, Place::ReplacedFile, false},
        {"a folder with files in it stays, and the lock moves", fullFolder, Place::Fallback, true},
    };
#if !defined(_WIN32)
    // The link is made first and its target written afterwards, directly and not through the link.
    // Left out on Windows, where creating links can need a special right.
    obstacles.push_back({"a link is replaced, and its target stays",
                         [](const std::filesystem::path& p) {
                             std::error_code error;
                             std::filesystem::create_symlink(p.parent_path() / "target.txt", p, error);
                             return !error && writePath(p.parent_path() / "target.txt", "target");
                         },
                         Place::ReplacedFile, false});
#endif
    for (const Obstacle& obstacle : obstacles) {
        cases.push_back(
            {obstacle.label, [obstacle](InstanceLockEnv& env, Failures& f) {
                 // The obstacles share this folder, so it has to be emptied before each of them is
                 // set up.
                 const auto folder = freshFolder(env.folder, "obstacle");
                 const auto path = folder / "tarnix.lock";
                 const auto fallback = folder / "runtime-tarnix.lock";
                 TARNIX_CONTRACT_CHECK(f, obstacle.make(path), "cannot set it up");
                 // The lock is given a function that returns the fallback path, not the path
                 // itself. Both starts get the same one, otherwise they could not meet there.
                 const auto there = [fallback] { return fallback; };
                 InstanceLock first(path, there), second(path, there);
                 TARNIX_CONTRACT_CHECK(f, first.tryHold("first\n") == Result::Held,
                                       "first: " + first.error());
                 TARNIX_CONTRACT_CHECK(f, first.place() == obstacle.place,
                                       "held at " + platform::pathText(first.heldPath()));
                 // The lock is held and error() still has text, because it explains why the usual
                 // file could not be used. Success is therefore read from the result or held(),
                 // not from an empty error().
                 TARNIX_CONTRACT_CHECK(f, !first.error().empty(), "no word of the unusable file");
                 // The second start must meet the first wherever that one ended up: at the
                 // replaced file, or at the fallback after finding the same full folder in the
                 // way.
                 TARNIX_CONTRACT_CHECK(f, second.tryHold("second\n") == Result::HeldByAnother,
                                       "a second start: " + second.error());
                 // After a replacement the path is an ordinary file, below which nothing can
                 // exist, so this gives false. For the full folder it gives true.
                 TARNIX_CONTRACT_CHECK(f, std::filesystem::exists(path / "kept.txt") == obstacle.kept,
                                       "what stood there");
                 // The target exists only in the case with the link. Its unchanged text shows that
                 // the lock replaced the link itself and did not write the note through it.
                 if (std::filesystem::exists(folder / "target.txt"))
                     TARNIX_CONTRACT_CHECK(f, readPath(folder / "target.txt") == "target",
                                           "written through the link");
                 first.release();
                 // Which place the second start gets depends on what the first left behind. After
                 // an empty folder the first reports ReplacedFile and the second plain File; with
                 // the full folder still there, both report Fallback.
                 TARNIX_CONTRACT_CHECK(f, second.tryHold("second\n") == Result::Held,
                                       "after the release: " + second.error());
                 // A replaced file is an ordinary one from then on.
                 TARNIX_CONTRACT_CHECK(
                     f, second.place() == (obstacle.place == Place::Fallback ? Place::Fallback : Place::File),
                     "the second's place");
             }});
    }
    // A start that holds the fallback went there because the usual file could not be used. If a
    // later start now replaced the obstacle and locked the new file, both would hold a lock, each
    // on a different file. The fallback therefore has to be found free before anything is
    // replaced.
    cases.push_back(
        {"nothing is replaced while another start holds the fallback", [](InstanceLockEnv& env, Failures& f) {
             const auto folder = freshFolder(env.folder, "busy-fallback");
             const auto path = folder / "tarnix.lock";
             const auto fallback = folder / "runtime-tarnix.lock";
             std::error_code error;
             std::filesystem::create_directory(path, error);
             // Takes the fallback path as its own main file, which is enough to make it look held
             // to the other lock.
             InstanceLock other(fallback);
             TARNIX_CONTRACT_CHECK(f, other.tryHold("other\n") == Result::Held,
                                   "the fallback: " + other.error());
             InstanceLock lock(path, [fallback] { return fallback; });
             TARNIX_CONTRACT_CHECK(f, lock.tryHold("x") == Result::HeldByAnother,
                                   "not refused: " + lock.error());
             // The folder is empty and could otherwise be replaced, so its survival shows that the
             // order was kept.
             TARNIX_CONTRACT_CHECK(f, std::filesystem::is_directory(path), "replaced meanwhile");
         }});
    cases.push_back(
        {"an unusable file and no fallback fail, and say why", [](InstanceLockEnv& env, Failures& f) {
             const auto folder = freshFolder(env.folder, "no-fallback");
             const auto path = folder / "tarnix.lock";
             std::error_code error;
             std::filesystem::create_directory(path, error);
             // A function that returns an empty path counts the same as having no fallback at all.
             InstanceLock none(path), empty(path, [] { return std::filesystem::path(); });
             for (InstanceLock* lock : {&none, &empty}) {
                 TARNIX_CONTRACT_CHECK(f, lock->tryHold("x") == Result::Failed, "not a failure");
                 TARNIX_CONTRACT_CHECK(f, !lock->held() && !lock->error().empty(), "no reason given");
             }
             // Even an empty folder stays here, unlike in the obstacle case. Without a fallback
             // there is no second place that shows whether another start is already running.
             TARNIX_CONTRACT_CHECK(f, std::filesystem::is_directory(path), "replaced without a fallback");
         }});
    cases.push_back({"an unusable file and an unusable fallback fail with both reasons",
                     [](InstanceLockEnv& env, Failures& f) {
                         const auto folder = freshFolder(env.folder, "bad-fallback");
                         const auto path = folder / "tarnix.lock";
                         std::error_code error;
                         std::filesystem::create_directory(path, error);
                         // The fallback lies in a folder that does not exist. "missing" occurs in
                         // that path and not in the name of the main file, so finding it in the
                         // error shows that the fallback's reason is reported too.
                         InstanceLock lock(path, [folder] { return folder / "missing" / "tarnix.lock"; });
                         TARNIX_CONTRACT_CHECK(f, lock.tryHold("x") == Result::Failed, "not a failure");
                         TARNIX_CONTRACT_CHECK(f, lock.error().find("missing") != std::string::npos,
                                               "reason: " + lock.error());
                     }});
    return cases;
}

// replaceFileDurably takes the file, the new content and the path of a working copy, and returns
// an empty string on success or else the reason. The cases put the copy beside the file, so a
// folder listing with one name proves that it was cleaned up.
std::vector<Case<DurableFileEnv>> buildDurableFileCases() {
    std::vector<Case<DurableFileEnv>> cases;
    // Bytes of every kind: a zero, bytes that are no UTF-8, text in three scripts.
    const std::string mixed = std::string("{\"a\":1}\0\xff\xfe", 11) + "Jürgen Юлия 张三\r\n";
    for (const NamedFolder& named : unicodeFolders()) {
        cases.push_back(
            {"replaces a file whole in a folder named in " + named.label,
             [named, mixed](DurableFileEnv& env, Failures& f) {
                 const auto folder = freshFolder(env.folder, named.name);
                 const auto file = folder / u8"préférences.json";
                 TARNIX_CONTRACT_CHECK(f, writePath(file, "old content"), "cannot write the old file");
                 const std::string why =
                     platform::replaceFileDurably(file, mixed, folder / u8"préférences.json.copy");
                 TARNIX_CONTRACT_CHECK(f, why.empty(), "failed: " + why);
                 // Both sides are compared as bytes, so the zero bytes, the bytes that are not
                 // UTF-8 and the CR LF in the content must all arrive unchanged. Content handled
                 // as a C string would stop at the first zero.
                 TARNIX_CONTRACT_CHECK(f, readPath(file) == mixed, "content: " + readPath(file));
                 TARNIX_CONTRACT_CHECK(f, namesIn(folder).size() == 1, "the copy was left behind");
             }});
    }
    // Replacing must not depend on an old file being there, as there is none the first time a file
    // is saved.
    cases.push_back({"creates the file where there was none", [](DurableFileEnv& env, Failures& f) {
                         const auto folder = freshFolder(env.folder, "new");
                         const std::string why =
                             platform::replaceFileDurably(folder / "a.json", "{}", folder / "a.json.copy");
                         TARNIX_CONTRACT_CHECK(f, why.empty(), "failed: " + why);
                         TARNIX_CONTRACT_CHECK(f, readPath(folder / "a.json") == "{}", "content");
                         TARNIX_CONTRACT_CHECK(f, namesIn(folder).size() == 1, "the copy was left behind");
                     }});
    // No bytes at all, and 3 << 20, which is 3145728 bytes and more than a single write is sure to
    // take.
    for (const std::size_t size : {std::size_t(0), std::size_t(3) << 20}) {
        cases.push_back(
            {"a content of " + std::to_string(size) + " bytes", [size](DurableFileEnv& env, Failures& f) {
                 const auto folder = freshFolder(env.folder, "size");
                 TARNIX_CONTRACT_CHECK(f, writePath(folder / "a.json", "old"), "cannot write");
                 std::string text(size, 'x');
                 // Marks the start of every 4096 bytes with a letter that moves on from block to
                 // block: 'a' at 0, 'b' at 4096, and 'a' again at 106496. Blocks that are missing
                 // or swapped then show, which a text made only of x would partly hide. With size
                 // 0 the loop does not run.
                 for (std::size_t i = 0; i < size; i += 4096)
                     text[i] = char('a' + (i / 4096) % 26);
                 const std::string why =
                     platform::replaceFileDurably(folder / "a.json", text, folder / "a.json.copy");
                 TARNIX_CONTRACT_CHECK(f, why.empty(), "failed: " + why);
                 TARNIX_CONTRACT_CHECK(f, readPath(folder / "a.json") == text, "content differs");
             }});
    }
    cases.push_back(
        {"a copy left by a cut-short write is written over", [](DurableFileEnv& env, Failures& f) {
             const auto folder = freshFolder(env.folder, "leftover");
             // The leftover is much longer than the new content. If the copy were opened without
             // being emptied, the file would end up as "new" followed by 4997 letters z.
             TARNIX_CONTRACT_CHECK(f, writePath(folder / "a.json.copy", std::string(5000, 'z')),
                                   "cannot write the leftover");
             const std::string why =
                 platform::replaceFileDurably(folder / "a.json", "new", folder / "a.json.copy");
             TARNIX_CONTRACT_CHECK(f, why.empty(), "failed: " + why);
             TARNIX_CONTRACT_CHECK(f, readPath(folder / "a.json") == "new", "content");
             TARNIX_CONTRACT_CHECK(f, namesIn(folder).size() == 1, "the leftover stayed");
         }});
    cases.push_back({"a folder that does not exist fails, says why and makes nothing",
                     [](DurableFileEnv& env, Failures& f) {
                         const auto folder = freshFolder(env.folder, "parent");
                         const auto missing = folder / "missing";
                         const std::string why =
                             platform::replaceFileDurably(missing / "a.json", "new", missing / "a.json.copy");
                         TARNIX_CONTRACT_CHECK(f, !why.empty(), "no failure");
                         // Looks in the parent, so it would notice both a created "missing" folder
                         // and a stray copy.
                         TARNIX_CONTRACT_CHECK(f, namesIn(folder).empty(), "something was made");
                     }});
    cases.push_back(
        {"a folder in the file's place stays, and the copy goes", [](DurableFileEnv& env, Failures& f) {
             const auto folder = freshFolder(env.folder, "occupied");
             std::error_code error;
             std::filesystem::create_directory(folder / "a.json", error);
             TARNIX_CONTRACT_CHECK(f, writePath(folder / "a.json" / "inside", "kept"), "cannot fill");
             // A folder cannot be replaced by a file as long as something is in it, so this has to
             // fail at the last step at the latest.
             const std::string why =
                 platform::replaceFileDurably(folder / "a.json", "new", folder / "a.json.copy");
             TARNIX_CONTRACT_CHECK(f, !why.empty(), "no failure");
             TARNIX_CONTRACT_CHECK(f, readPath(folder / "a.json" / "inside") == "kept",
                                   "the folder's content changed");
             // The one name left is the folder a.json itself. The working copy has to be removed
             // after a failure as well, not only after success.
             TARNIX_CONTRACT_CHECK(f, namesIn(folder).size() == 1, "the copy was left behind");
         }});
    return cases;
}

// A listener on a channel's name and a client connected to it, as the program and a later start
// hold them: what failed (empty when both worked), and whether the client sees this user at the far end.
struct ChannelTry {
    std::string failure;
    // Stays false until a connection exists and was asked about, so a failed bind or connect is
    // never reported as this user.
    bool peerIsThisUser = false;
};

#if defined(_WIN32)
// One thread can play both sides, because a client may open a pipe as soon as an instance exists,
// even before the server waits for it. The name is widened character by character, which is right
// only for ASCII.
ChannelTry bindAndConnect(const std::string& name) {
    ChannelTry result;
    const std::wstring pipe = L"\\\\.\\pipe\\" + std::wstring(name.begin(), name.end()); // ASCII
    HANDLE server = ::CreateNamedPipeW(pipe.c_str(), PIPE_ACCESS_DUPLEX, PIPE_TYPE_BYTE | PIPE_WAIT, 1, 4096,
                                       4096, 0, nullptr);
    // This call reports failure with INVALID_HANDLE_VALUE and not with null. The error code is
    // fetched at once, before another system call can change it.
    if (server == INVALID_HANDLE_VALUE) {
        result.failure = "CreateNamedPipeW: error " + std::to_string(::GetLastError());
        return result;
    }
    HANDLE client =
        ::CreateFileW(pipe.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (client == INVALID_HANDLE_VALUE) {
        result.failure = "CreateFileW: error " + std::to_string(::GetLastError());
    } else {
        // The handle is passed as an integer, just as the other branch passes a socket descriptor,
        // so one function serves both systems.
        result.peerIsThisUser = platform::peerIsThisUser(reinterpret_cast<std::intptr_t>(client));
        ::CloseHandle(client);
    }
    ::CloseHandle(server);
    return result;
}
#else
ChannelTry bindAndConnect(const std::string& name) {
    ChannelTry result;
    // Starts out as all zeros, which also supplies the NUL after the name, since the copy below
    // takes only the characters.
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The equal sign keeps one byte for that closing NUL: where sun_path has 108 bytes, as on
    // Linux, the longest name is 107. The same test protects the copy below from running past the
    // array.
    if (name.empty() || name.size() >= sizeof address.sun_path) {
        result.failure = "no name that fits: \"" + name + "\"";
        return result;
    }
    std::memcpy(address.sun_path, name.data(), name.size());
    // A socket's file outlives the socket, and bind refuses a path that exists. That is why the
    // name is unlinked before the bind and again at the end.
    const int server = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int client = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ::unlink(name.c_str());
    const auto* where = reinterpret_cast<const sockaddr*>(&address);
    // No accept and no second thread are needed, because connect on a listening local socket
    // completes as soon as there is room in its queue. The chain stops at the first failure, so
    // errno still belongs to the call named in the message.
    if (::bind(server, where, sizeof address) != 0 || ::listen(server, 4) != 0)
        result.failure = std::string("bind: ") + std::strerror(errno);
    else if (::connect(client, where, sizeof address) != 0)
        result.failure = std::string("connect: ") + std::strerror(errno);
    else
        result.peerIsThisUser = platform::peerIsThisUser(client);
    ::close(client);
    ::close(server);
    ::unlink(name.c_str());
    return result;
}
#endif

// The name the program listens on: its own where it has one, else the runtime folder's.
std::string listenedName(const platform::ChannelNames& names) {
    // An empty own name is a regular answer, for example for a folder path too long for a socket.
    return names.own.empty() ? names.shared : names.own;
}

std::vector<Case<InstanceChannelEnv>> buildInstanceChannelCases() {
    std::vector<Case<InstanceChannelEnv>> cases;
    // A data folder as the program's own channel needs it: with its private run folder.
    const auto dataFolder = [](const InstanceChannelEnv& env, const std::filesystem::path& name) {
        // The folder is made anew for each use, so a socket file from an earlier case cannot be in
        // the way.
        const auto folder = freshFolder(env.folder, name / "Tarnix");
        std::error_code error;
        std::filesystem::create_directory(folder / "run", error);
        std::filesystem::permissions(folder / "run", std::filesystem::perms::owner_all, error);
        return folder;
    };
    for (const NamedFolder& named : unicodeFolders()) {
        cases.push_back({"the channel of a data folder named in " + named.label + " binds and is this user's",
                         [named, dataFolder](InstanceChannelEnv& env, Failures& f) {
                             const auto data = dataFolder(env, named.name);
                             const auto names = platform::channelNames(data, env.runtime);
                             // Really binds and connects instead of inspecting the name, since a
                             // name can look right and still be too long or lie in a folder that
                             // is not there.
                             const ChannelTry tried = bindAndConnect(listenedName(names));
                             TARNIX_CONTRACT_CHECK(f, tried.failure.empty(), tried.failure);
                             TARNIX_CONTRACT_CHECK(f, tried.peerIsThisUser, "the far end is not this user");
                         }});
    }
    cases.push_back({"a data folder too long for a socket's path still has a channel",
                     [dataFolder](InstanceChannelEnv& env, Failures& f) {
                         // The 120 characters alone exceed the 108 bytes of a Linux socket path,
                         // however short the environment's folder is. Outside Windows the own name
                         // must then be empty and the shared one take over; a pipe's name is not a
                         // path in a folder, so on Windows only the connection is tested.
                         const auto data = dataFolder(env, std::string(120, 'x'));
                         const auto names = platform::channelNames(data, env.runtime);
#if !defined(_WIN32)
                         TARNIX_CONTRACT_CHECK(f, names.own.empty(),
                                               "a name that cannot be bound: " + names.own);
                         TARNIX_CONTRACT_CHECK(f, !names.shared.empty(), "no name in the runtime folder");
#endif
                         const ChannelTry tried = bindAndConnect(listenedName(names));
                         TARNIX_CONTRACT_CHECK(f, tried.failure.empty(), tried.failure);
                         TARNIX_CONTRACT_CHECK(f, tried.peerIsThisUser, "the far end is not this user");
                     }});
    // Two starts find each other only if they work out the same name separately, and two data
    // folders must not meet in one channel. Each folder is therefore asked about twice and then
    // compared with the others.
    cases.push_back({"one data folder has one name, two have two", [](InstanceChannelEnv& env, Failures& f) {
                         const auto runtime = env.runtime;
                         std::vector<std::string> seen;
                         for (const NamedFolder& named : unicodeFolders()) {
                             const auto a =
                                 platform::channelNames(env.folder / named.name / "Tarnix", runtime);
                             const auto b =
                                 platform::channelNames(env.folder / named.name / "Tarnix", runtime);
                             TARNIX_CONTRACT_CHECK(f, a.own == b.own && a.shared == b.shared, "asked twice");
                             // Own and shared name are joined into one string, so two folders
                             // count as different when at least one of the two names differs.
                             seen.push_back(a.own + "|" + a.shared);
                         }
                         // j starts after i, so each pair is compared once and no entry with
                         // itself: three folders give three comparisons.
                         for (std::size_t i = 0; i < seen.size(); ++i)
                             for (std::size_t j = i + 1; j < seen.size(); ++j)
                                 TARNIX_CONTRACT_CHECK(f, seen[i] != seen[j], "two folders share " + seen[i]);
                     }});
    // The key is the one earlier versions used, so that a start of this version finds a program
    // of the last one: SHA-256 of the path's UTF-8, its first 12 bytes in hex.
    cases.push_back(
        {"a folder's key is the start of the SHA-256 of its path", [](InstanceChannelEnv&, Failures& f) {
             // 24 hex digits are the first 12 of the 32 bytes of the digest.
             TARNIX_CONTRACT_CHECK(f, platform::folderKey("abc") == "ba7816bf8f01cfea414140de",
                                   "one block: " + platform::folderKey("abc"));
             // These 56 characters no longer fit in one 64-byte block, because SHA-256 adds a
             // marker byte and an 8-byte length: 56 + 1 + 8 = 65. The case therefore covers the
             // step from one block to the next, which "abc" does not reach.
             const std::string twoBlocks = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
             TARNIX_CONTRACT_CHECK(f, platform::folderKey(twoBlocks) == "248d6a61d20638b8e5c02693",
                                   "two blocks: " + platform::folderKey(twoBlocks));
             // Here the encoding decides: the digest must be taken over the six UTF-8 bytes of the
             // two characters. UTF-16 or a local code page would give another key.
             TARNIX_CONTRACT_CHECK(f, platform::folderKey(u8"张三") == "1d841bc0ee98309cb7916670",
                                   "UTF-8: " + platform::folderKey(u8"张三"));
         }});
    return cases;
}

} // namespace

// Builds the list on the first call and returns the same one afterwards, so references to its
// cases stay valid. Initialisation of a local static is thread-safe, and building on demand avoids
// any dependence on the start-up order of globals in other source files.
const std::vector<Case<InstanceChannelEnv>>& instanceChannelCases() {
    static const auto cases = buildInstanceChannelCases();
    return cases;
}

// Folder names that break in different ways when a path passes through a narrow encoding: a
// Western European code page can hold the first but neither of the others. The labels are plain
// ASCII because they become part of case names. Several builders loop over this list, so a new
// entry adds cases to each of them.
const std::vector<NamedFolder>& unicodeFolders() {
    static const std::vector<NamedFolder> folders = {
        {"accented Latin", u8"Jürgen Müller"},
        {"Cyrillic", u8"Юлия"},
        {"Chinese", u8"张三"},
    };
    return folders;
}

const std::vector<Case<DurableFileEnv>>& durableFileCases() {
    static const auto cases = buildDurableFileCases();
    return cases;
}

// The environment's folder has to exist beforehand, since some of the cases put their lock file
// directly into it.
const std::vector<Case<InstanceLockEnv>>& instanceLockCases() {
    static const auto cases = buildInstanceLockCases();
    return cases;
}

const std::vector<Case<RegistryEnv>>& registryCases() {
    static const auto cases = buildRegistryCases();
    return cases;
}

const std::vector<Case<RunnerEnv>>& runnerCases() {
    static const auto cases = buildRunnerCases();
    return cases;
}

// The environment's runner has to be able to run reg, and its registry object must work on the
// same store that reg changes; otherwise the cases cannot pass.
const std::vector<Case<AutoStartEnv>>& autoStartCases() {
    static const auto cases = buildAutoStartCases();
    return cases;
}

} // namespace tarnix::contract
