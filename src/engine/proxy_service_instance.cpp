// The shared instance lives in its own file so that code using a ProxyService of its own (tests)
// links without the machine's platform layer.
#include "engine/proxy_service.h"

#include "core/proxy_crash_recovery.h"

#include "platform/command_runner.h"
#include "platform/dns_cache.h"
#include "platform/registry.h"

namespace tarnix {

ProxyService& ProxyService::instance() {
    static ProxyService service(platform::defaultRegistry(), platform::defaultCommandRunner(),
                                platform::defaultDnsCache());
    return service;
}

namespace {
class SystemProxyCrashRecovery : public ProxyCrashRecovery {
public:
    QCoro::Task<void> restoreProxyAfterCrash() override {
        return ProxyService::instance().restoreProxyAfterCrash();
    }
};
} // namespace

void installProxyCrashRecovery() {
    setProxyCrashRecovery(std::make_shared<SystemProxyCrashRecovery>());
}

} // namespace tarnix
