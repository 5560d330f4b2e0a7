#pragma once
// The resolver cache flush: DnsFlushResolverCache from dnsapi.dll, and "ipconfig /flushdns" when
// the call is missing or answers 0. Thread-safe.
#include "platform/command_runner.h"
#include "platform/dns_cache.h"

#include <string>

namespace tarnix::platform {

struct DnsFlushOutcome {
    enum class Api { Flushed, ReturnedZero, Unavailable };
    Api api = Api::Unavailable;
    int apiResult = 0;
    std::string apiError; // why the call could not be made, for Unavailable
    bool fallbackRan = false;
    CommandResult fallback; // the ipconfig run, when it ran
    bool ok = false;
};

class WinDnsCache : public DnsCache {
public:
    // library: the DLL to load; tests name a missing one to force the fallback.
    explicit WinDnsCache(CommandRunner& runner, std::string library = "dnsapi.dll");
    bool flush() override { return flushDetailed().ok; }
    DnsFlushOutcome flushDetailed();

private:
    CommandRunner& m_runner;
    std::string m_library;
};

} // namespace tarnix::platform
