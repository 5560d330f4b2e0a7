#pragma once
// Tells the system that the Internet Settings changed, so that running programs pick up a new
// proxy: INTERNET_OPTION_SETTINGS_CHANGED, then INTERNET_OPTION_REFRESH. Each call is reported on
// its own; a call that fails (Wine answers FALSE to some) is reported to the caller for its log and
// is not a failure of the change itself. Plain C++ so that the Win32 side builds without Qt.
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace tarnix::platform {

constexpr std::uint32_t kInternetOptionRefresh = 37;         // INTERNET_OPTION_REFRESH
constexpr std::uint32_t kInternetOptionSettingsChanged = 39; // INTERNET_OPTION_SETTINGS_CHANGED

struct InternetOptionCall {
    std::uint32_t option = 0;
    std::string name; // "INTERNET_OPTION_SETTINGS_CHANGED" or "INTERNET_OPTION_REFRESH"
    bool ok = true;
    long error = 0; // GetLastError() when not ok
};

struct InternetNotifyReport {
    std::vector<InternetOptionCall> calls;
    bool allOk() const;
    // One line per failed call ("INTERNET_OPTION_REFRESH failed: 12018"), empty when all went well.
    std::string failures() const;
};

class InternetSettingsNotifier {
public:
    virtual ~InternetSettingsNotifier() = default;
    virtual InternetNotifyReport notifySettingsChanged() = 0;
};

// This machine's stand-in: records the two calls, answers success. Thread-safe.
class RecordingInternetSettingsNotifier : public InternetSettingsNotifier {
public:
    InternetNotifyReport notifySettingsChanged() override;
    // The options in the order they were sent, over all notifications.
    std::vector<std::uint32_t> options() const;

private:
    mutable std::mutex m_mutex;
    std::vector<std::uint32_t> m_options;
};

std::string internetOptionName(std::uint32_t option);

InternetSettingsNotifier& defaultInternetSettingsNotifier();

} // namespace tarnix::platform
