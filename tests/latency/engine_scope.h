#pragma once
#include "latency/cloudflare_test_service.h"

namespace tarnix::testkit {

// Gives the latency engine a test environment and restores the previous one (and a fresh state)
// at the end of the scope.
class EngineScope {
public:
    explicit EngineScope(CloudflareTestService::Environment environment)
        : m_previous(CloudflareTestService::setEnvironment(std::move(environment))) {
        CloudflareTestService::reset();
    }
    ~EngineScope() {
        CloudflareTestService::setEnvironment(std::move(m_previous));
        CloudflareTestService::reset();
    }
    EngineScope(const EngineScope&) = delete;
    EngineScope& operator=(const EngineScope&) = delete;

    // Loopback connects take well under a millisecond; quick pauses keep the tests short.
    static CloudflareTestService::Environment loopback() {
        CloudflareTestService::Environment e;
        e.timings.validConnectFloorMs = 0;
        e.timings.attemptPause = std::chrono::milliseconds(20);
        e.ipv6Resolvers.clear();
        // Never the CDN's own ranges: a flow that draws addresses draws them from loopback.
        e.addresses.ipRanges = {QStringLiteral("127.64.0.0/16")};
        return e;
    }

    // The same with the program's own connect floor, for the rows that show what a user meets.
    static CloudflareTestService::Environment loopbackWithDefaultFloor() {
        CloudflareTestService::Environment e = loopback();
        e.timings.validConnectFloorMs = CloudflareTestTimings{}.validConnectFloorMs;
        return e;
    }

private:
    CloudflareTestService::Environment m_previous;
};

} // namespace tarnix::testkit
