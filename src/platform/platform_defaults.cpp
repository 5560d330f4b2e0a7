// The implementations a running program uses: the Win32 ones on Windows, this machine's
// stand-ins elsewhere. Tests build their own and pass them in.
#include "platform/command_runner.h"
#include "platform/dns_cache.h"
#include "platform/internet_settings_notifier.h"
#include "platform/registry.h"

#if defined(_WIN32)
#include "platform/win/win_command_runner.h"
#include "platform/win/win_dns_cache.h"
#include "platform/win/win_internet_settings_notifier.h"
#include "platform/win/win_registry.h"
#else
#include "platform/json_file_registry.h"
#include "platform/paths.h"
#include "platform/process_runner.h"
#include "platform/stand_in_command_runner.h"
#include "platform/stand_in_dns_cache.h"
#endif

namespace tarnix::platform {

#if defined(_WIN32)

// Built on the first call and kept until the program exits; the language makes this first
// construction safe when several threads arrive at once.
Registry& defaultRegistry() {
    static WinRegistry registry;
    return registry;
}

CommandRunner& defaultCommandRunner() {
    static WinCommandRunner runner;
    return runner;
}

DnsCache& defaultDnsCache() {
    // The runner is asked for inside the initialiser, so it is complete before the cache is built
    // and is destroyed after it.
    static WinDnsCache cache(defaultCommandRunner());
    return cache;
}

InternetSettingsNotifier& defaultInternetSettingsNotifier() {
    static WinInternetSettingsNotifier notifier;
    return notifier;
}

#else

Registry& defaultRegistry() {
    // dataDir() creates the folder before the registry is given a file name in it.
    static JsonFileRegistry registry(QString(dataDir() + QStringLiteral("/registry.json")).toStdString());
    return registry;
}

DnsCache& defaultDnsCache() {
    static StandInDnsCache cache;
    return cache;
}

CommandRunner& defaultCommandRunner() {
    static ProcessRunner local;
    // The runner keeps references to the registry, the cache and the local runner. All three are
    // complete before it is, and statics are destroyed in reverse order, so they outlive it.
    static StandInCommandRunner runner(defaultRegistry(), defaultDnsCache(), local);
    return runner;
}

InternetSettingsNotifier& defaultInternetSettingsNotifier() {
    static RecordingInternetSettingsNotifier notifier;
    return notifier;
}

#endif

} // namespace tarnix::platform
