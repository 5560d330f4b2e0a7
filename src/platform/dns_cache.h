#pragma once
// The DNS resolver cache flush. Blocking; thread-safe.
namespace tarnix::platform {

class DnsCache {
public:
    virtual ~DnsCache() = default;
    virtual bool flush() = 0;
};

DnsCache& defaultDnsCache();

} // namespace tarnix::platform
