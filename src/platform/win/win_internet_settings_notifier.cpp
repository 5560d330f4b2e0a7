#include "platform/win/win_internet_settings_notifier.h"

#include <windows.h>

#include <wininet.h>

namespace tarnix::platform {

InternetNotifyReport WinInternetSettingsNotifier::notifySettingsChanged() {
    static_assert(INTERNET_OPTION_SETTINGS_CHANGED == kInternetOptionSettingsChanged);
    static_assert(INTERNET_OPTION_REFRESH == kInternetOptionRefresh);
    InternetNotifyReport report;
    // Both are sent even when the first fails: each is a hint to other programs, not a step.
    for (const DWORD option : {DWORD(INTERNET_OPTION_SETTINGS_CHANGED), DWORD(INTERNET_OPTION_REFRESH)}) {
        InternetOptionCall call;
        call.option = option;
        call.name = internetOptionName(option);
        call.ok = InternetSetOptionW(nullptr, option, nullptr, 0) != FALSE;
        call.error = call.ok ? 0 : long(GetLastError());
        report.calls.push_back(call);
    }
    return report;
}

} // namespace tarnix::platform
