/*
 * Sums up the outcome of the option calls in a report, and provides a notifier that records the
 * options in memory instead of calling the system. Its mutex guards the recorded list, which
 * options hands out as a copy.
 */
#include "platform/internet_settings_notifier.h"

namespace tarnix::platform {

// A report without calls counts as successful.
bool InternetNotifyReport::allOk() const {
    for (const auto& c : calls)
        if (!c.ok)
            return false;
    return true;
}

std::string InternetNotifyReport::failures() const {
    std::string out;
    for (const auto& c : calls)
        if (!c.ok)
            out += (out.empty() ? "" : "\n") + c.name + " failed: " + std::to_string(c.error);
    return out;
}

std::string internetOptionName(std::uint32_t option) {
    switch (option) {
    case kInternetOptionSettingsChanged:
        return "INTERNET_OPTION_SETTINGS_CHANGED";
    case kInternetOptionRefresh:
        return "INTERNET_OPTION_REFRESH";
    default:
        return "INTERNET_OPTION_" + std::to_string(option);
    }
}

InternetNotifyReport RecordingInternetSettingsNotifier::notifySettingsChanged() {
    InternetNotifyReport report;
    std::lock_guard lock(m_mutex);
    // The lock spans both entries, so notifications from two threads are recorded as whole pairs,
    // settings changed before refresh.
    for (const std::uint32_t option : {kInternetOptionSettingsChanged, kInternetOptionRefresh}) {
        m_options.push_back(option);
        report.calls.push_back({option, internetOptionName(option), true, 0});
    }
    return report;
}

std::vector<std::uint32_t> RecordingInternetSettingsNotifier::options() const {
    std::lock_guard lock(m_mutex);
    return m_options;
}

} // namespace tarnix::platform
