/*
 * Tries the resolver library first and turns to ipconfig when that attempt does not report
 * success, keeping the details of both in one outcome. The library is loaded and released within
 * the call, so no module handle outlives it.
 */
#include "platform/win/win_dns_cache.h"

#include "platform/win/win_text.h"

#include <windows.h>

#include <chrono>

namespace tarnix::platform {

WinDnsCache::WinDnsCache(CommandRunner& runner, std::string library)
    : m_runner(runner)
    , m_library(std::move(library)) {}

DnsFlushOutcome WinDnsCache::flushDetailed() {
    DnsFlushOutcome outcome;
    const auto wide = win::toWide(m_library);
    // Only System32 is searched, so a DLL of the same name beside the program is not picked up. A
    // name that cannot be converted leaves dll null and also leads to the fallback.
    HMODULE dll = wide ? LoadLibraryExW(wide->c_str(), nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32) : nullptr;
    if (!dll) {
        outcome.apiError = "cannot load " + m_library + ": " + win::errorText(GetLastError());
    } else {
        using Flush = BOOL(WINAPI*)();
        const auto fn =
            reinterpret_cast<Flush>(reinterpret_cast<void*>(GetProcAddress(dll, "DnsFlushResolverCache")));
        if (!fn) {
            outcome.apiError = "DnsFlushResolverCache is missing: " + win::errorText(GetLastError());
        } else {
            outcome.apiResult = int(fn());
            outcome.api =
                outcome.apiResult != 0 ? DnsFlushOutcome::Api::Flushed : DnsFlushOutcome::Api::ReturnedZero;
        }
        FreeLibrary(dll);
    }
    if (outcome.api == DnsFlushOutcome::Api::Flushed) {
        outcome.ok = true;
        return outcome;
    }
    // From here ok depends on ipconfig alone.
    outcome.fallbackRan = true;
    outcome.fallback = m_runner.run("ipconfig", {"/flushdns"}, std::chrono::seconds(5));
    outcome.ok = outcome.fallback.ok();
    return outcome;
}

} // namespace tarnix::platform
