#pragma once
// This machine has no resolver cache of its own to flush: the stand-in records that a flush was
// asked for and answers success.
#include "platform/dns_cache.h"

#include <atomic>

namespace tarnix::platform {

class StandInDnsCache : public DnsCache {
public:
    bool flush() override {
        ++m_flushes;
        return true;
    }
    int flushCount() const { return m_flushes.load(); }

private:
    std::atomic<int> m_flushes{0};
};

} // namespace tarnix::platform
