#pragma once
#include "platform/internet_settings_notifier.h"

namespace tarnix::platform {

// InternetSetOptionW(NULL, ...) with INTERNET_OPTION_SETTINGS_CHANGED, then INTERNET_OPTION_REFRESH.
class WinInternetSettingsNotifier : public InternetSettingsNotifier {
public:
    InternetNotifyReport notifySettingsChanged() override;
};

} // namespace tarnix::platform
