#pragma once
// The one DNS cache flush of the engine: the resolver's own flush first, "ipconfig /flushdns" when
// that fails. Never throws; the outcome says what worked.
#include <QString>
#include <chrono>
#include <qcoro/qcorotask.h>

namespace tarnix {

class TaggedLog;
namespace platform {
class CommandRunner;
class DnsCache;
} // namespace platform

struct DnsFlushOutcome {
    bool ok = false; // flushed, by the resolver call or the command
    QString error;   // why not, when not
};

// The collaborators are taken by reference and must outlive the flush; the caller's own object is
// not touched, so a service that goes away meanwhile is not reached.
QCoro::Task<DnsFlushOutcome> flushDnsCache(platform::DnsCache& dns, platform::CommandRunner& commands,
                                           std::chrono::milliseconds commandTimeout, const TaggedLog& log);

} // namespace tarnix
