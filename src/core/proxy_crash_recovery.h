#pragma once
#include <memory>
#include <qcoro/qcorotask.h>

namespace tarnix {

// Repairs the system proxy left behind by an abnormal end of the previous run. The system-proxy
// service implements it and registers itself with setProxyCrashRecovery(); until something is
// registered, the repair does nothing. Start-up reaches it only through restoreProxyAfterCrash().
class ProxyCrashRecovery {
public:
    virtual ~ProxyCrashRecovery() = default;
    virtual QCoro::Task<void> restoreProxyAfterCrash() = 0;
};

// Replaces the registered repair (nullptr brings back the no-op). Answers the previous one, so a
// test can put it back.
std::shared_ptr<ProxyCrashRecovery> setProxyCrashRecovery(std::shared_ptr<ProxyCrashRecovery> recovery);

// Runs the registered repair, after ending the cores that the crashed run left behind (they would
// keep the local ports, and the first connect would find them taken). Never throws: a failure is
// logged and start-up goes on.
QCoro::Task<void> restoreProxyAfterCrash();

// Ends the cores recorded by an earlier run of the program that has ended, each only while its
// recorded identity still matches (platform::StartedProcesses::endOrphans), off the calling thread.
// Answers how many were ended. Never throws.
QCoro::Task<int> endCoresLeftBehind();

} // namespace tarnix
