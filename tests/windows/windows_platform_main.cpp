// The shared registry, command-runner, auto-start, instance-lock, hand-over channel and durable-replace
// cases against the Win32 implementations, plus the Windows-only parts (DNS flush and its fallback,
// WinINet notifications, handles closed on every path). Built with mingw-w64 and run under Wine in a
// private prefix.
#include "contract/platform_contract.h"
#include "platform/win/win_command_runner.h"
#include "platform/win/win_dns_cache.h"
#include "platform/win/win_internet_settings_notifier.h"
#include "platform/win/win_registry.h"
#include "support/platform_fakes/recording_command_runner.h"

#include <windows.h>

#include <cstdio>

using namespace tarnix;
using namespace std::chrono_literals;

namespace {

// These two counters belong to the whole run: report() is the only place that raises them, and
// main() turns them into the totals line and the exit status.
int g_failed = 0;
int g_passed = 0;

// A case passes when its failure list is empty, so one that records nothing, for whatever reason,
// counts as passed. The failure text is printed as it stands, with no line break added after it.
void report(const std::string& group, const std::string& name, const contract::Failures& f) {
    if (f.empty()) {
        ++g_passed;
        std::printf("PASS   %s: %s\n", group.c_str(), name.c_str());
    } else {
        ++g_failed;
        std::printf("FAIL!  %s: %s\n%s", group.c_str(), name.c_str(), f.text().c_str());
    }
    // Redirected output is buffered, so without the flush a crash in a later case would lose the
    // results already reported.
    std::fflush(stdout);
}

template <typename Env>
void runAll(const std::string& group, const std::vector<contract::Case<Env>>& cases, Env env) {
    // Every case of the group gets the same env but a fresh failure list, so a failure is charged
    // only to the case that found it.
    for (const auto& c : cases) {
        contract::Failures f;
        c.run(env, f);
        report(group, c.name, f);
    }
}

std::string helperPath() {
    wchar_t self[MAX_PATH] = {};
    GetModuleFileNameW(nullptr, self, MAX_PATH);
    std::wstring dir(self);
    dir.resize(dir.find_last_of(L"\\/") + 1);
    const std::wstring path = dir + L"platform_contract_helper.exe";
    return std::string(path.begin(), path.end()); // the build folder's path is ASCII
}

// A folder of the prefix's temporary folder for the cases that make their own below it.
std::filesystem::path scratchFolder(const std::wstring& name) {
    wchar_t temp[MAX_PATH] = {};
    GetTempPathW(MAX_PATH, temp);
    // The process id keeps runs at the same time apart: "lock" in process 312 gives
    // tarnix-lock-312.
    const std::filesystem::path dir =
        std::filesystem::path(temp) / (L"tarnix-" + name + L"-" + std::to_wstring(GetCurrentProcessId()));
    // With an error code the call does not throw; a folder that could not be made is returned all
    // the same, and an existing one is no error.
    std::error_code error;
    std::filesystem::create_directories(dir, error);
    return dir;
}

void dnsCases() {
    {
        // The real library with a recorded command: either answer of the API is accepted, as long
        // as the fallback matches it and the flush as a whole succeeds.
        contract::Failures f;
        fakes::RecordingCommandRunner runner;
        platform::WinDnsCache dns(runner);
        const auto o = dns.flushDetailed();
        TARNIX_CONTRACT_CHECK(f, o.ok, "flush failed");
        // The command runs only when the call did not flush.
        TARNIX_CONTRACT_CHECK(f, o.fallbackRan == (o.api != platform::DnsFlushOutcome::Api::Flushed),
                              "fallback ran " + std::to_string(o.fallbackRan));
        TARNIX_CONTRACT_CHECK(f, runner.log().count("ipconfig", {"/flushdns"}) == (o.fallbackRan ? 1 : 0),
                              "ipconfig calls " + std::to_string(runner.log().size()));
        // Printed for information only, since the API's answer depends on the system the test runs
        // on.
        std::printf("       DnsFlushResolverCache answered %d (%s)\n", o.apiResult, o.apiError.c_str());
        report("dns", "flush through dnsapi.dll", f);
    }
    // With the API out of reach the result rests on the command alone: exit 0 must give ok, exit 1
    // must not.
    for (const int exitCode : {0, 1}) {
        contract::Failures f;
        fakes::RecordingCommandRunner runner;
        runner.answer({"ipconfig", "/flushdns"}, fakes::RecordingCommandRunner::exitCode(exitCode));
        // A library name that does not exist forces the Unavailable branch on any machine.
        platform::WinDnsCache dns(runner, "tarnix-no-such-library.dll");
        const auto o = dns.flushDetailed();
        TARNIX_CONTRACT_CHECK(f, o.api == platform::DnsFlushOutcome::Api::Unavailable,
                              "the missing library loaded");
        TARNIX_CONTRACT_CHECK(f, !o.apiError.empty(), "no reason for the missing call");
        const std::vector<std::string> expected = {"ipconfig", "/flushdns"};
        // The size is tested before calls()[0], so the index is valid when it is reached.
        TARNIX_CONTRACT_CHECK(
            f, o.fallbackRan && runner.calls().size() == 1 && runner.calls()[0].argv() == expected,
            "ipconfig /flushdns did not run once");
        TARNIX_CONTRACT_CHECK(f, o.ok == (exitCode == 0), "ok " + std::to_string(o.ok));
        report("dns", "fallback to ipconfig, exit " + std::to_string(exitCode), f);
    }
    {
        // The real ipconfig of the prefix through the real runner.
        contract::Failures f;
        platform::WinCommandRunner runner;
        platform::WinDnsCache dns(runner, "tarnix-no-such-library.dll");
        const auto o = dns.flushDetailed();
        // Only the start is checked; the exit code is printed below, and a non-zero one does not
        // fail the case.
        TARNIX_CONTRACT_CHECK(f, o.fallbackRan && o.fallback.started,
                              "ipconfig did not start: " + o.fallback.error);
        std::printf("       ipconfig /flushdns: exit %d\n", o.fallback.exitCode);
        report("dns", "real ipconfig starts", f);
    }
}

// Checks the number and order of the notifications and that each result agrees with its error
// code. Whether the system accepts them is only printed.
void notifierCases() {
    contract::Failures f;
    platform::WinInternetSettingsNotifier notifier;
    const auto r = notifier.notifySettingsChanged();
    TARNIX_CONTRACT_CHECK(f, r.calls.size() == 2, "calls " + std::to_string(r.calls.size()));
    // Guards the two indexes below when the count is wrong.
    if (r.calls.size() == 2) {
        TARNIX_CONTRACT_CHECK(f, r.calls[0].option == platform::kInternetOptionSettingsChanged,
                              "first option");
        TARNIX_CONTRACT_CHECK(f, r.calls[1].option == platform::kInternetOptionRefresh, "second option");
        // A refused notification is reported with its code, not hidden.
        for (const auto& c : r.calls)
            TARNIX_CONTRACT_CHECK(f, c.ok == (c.error == 0), c.name + " ok without code or failed with 0");
    }
    std::printf("       %s\n", r.allOk() ? "both notifications accepted" : r.failures().c_str());
    report("wininet", "settings changed, then refresh", f);
}

// Looks for leaked handles by repeating successful and failing registry calls and comparing the
// process's handle count before and after.
void handleCase() {
    contract::Failures f;
    platform::WinRegistry reg;
    const std::string key = "Software\\Tarnix\\HandleTest";
    DWORD before = 0, after = 0;
    const bool counted = GetProcessHandleCount(GetCurrentProcess(), &before);
    // Repetition makes a leak stand out: one handle lost per round adds 50, far above the 2
    // allowed below for unrelated changes.
    for (int i = 0; i < 50; ++i) {
        reg.write(key, "V", platform::RegistryValue::ofDword(DWORD(i)));
        reg.read(key, "V");
        reg.read(key, "Missing");
        reg.exists(key, "V");
        reg.read("\\" + key, "V"); // fails to open
        reg.write("\\" + key, "V", platform::RegistryValue::ofDword(1));
        // Removing the value makes the next round's write start without it, and leaves no V behind
        // after the last round.
        reg.remove(key, "V");
        reg.remove(key + "\\Missing", "V");
    }
    // The second count is taken only if the first worked. If either call fails, nothing is
    // compared and the case is reported as passed with the note below.
    if (counted && GetProcessHandleCount(GetCurrentProcess(), &after))
        TARNIX_CONTRACT_CHECK(f, after <= before + 2,
                              "handles grew from " + std::to_string(before) + " to " + std::to_string(after));
    else
        std::printf("       GetProcessHandleCount is not available here\n");
    report("registry", "every path closes its key", f);
}

} // namespace

int main() {
    platform::WinRegistry registry;
    platform::WinCommandRunner runner;
    runAll("registry", contract::registryCases(),
           contract::RegistryEnv{registry, "Software\\Tarnix\\ContractTest"});
    // The helper program has to lie in the same folder as this test program, because helperPath()
    // builds its path from there.
    runAll("runner", contract::runnerCases(), contract::RunnerEnv{runner, helperPath()});
    runAll("auto-start", contract::autoStartCases(), contract::AutoStartEnv{runner, registry});
    runAll("instance lock", contract::instanceLockCases(), contract::InstanceLockEnv{scratchFolder(L"lock")});
    runAll("hand-over channel", contract::instanceChannelCases(),
           contract::InstanceChannelEnv{scratchFolder(L"channel"), scratchFolder(L"runtime")});
    runAll("durable replace", contract::durableFileCases(),
           contract::DurableFileEnv{scratchFolder(L"durable")});
    dnsCases();
    notifierCases();
    handleCase();
    std::printf("Totals: %d passed, %d failed\n", g_passed, g_failed);
    // The exit status is 1 after any number of failures, so the caller learns of them without
    // reading the output.
    return g_failed == 0 ? 0 : 1;
}
