#pragma once
#include <QString>

namespace tarnix::platform {

// What the device says about its user: the locale name ("zh_CN") and the time-zone id
// ("Asia/Shanghai"). Injectable so that tests choose them.
class DeviceInfo {
public:
    virtual ~DeviceInfo() = default;
    virtual QString localeName() const;
    virtual QString timeZoneId() const;
};

class FixedDeviceInfo : public DeviceInfo {
public:
    FixedDeviceInfo(QString localeName, QString timeZoneId)
        : m_locale(std::move(localeName))
        , m_timeZone(std::move(timeZoneId)) {}
    QString localeName() const override { return m_locale; }
    QString timeZoneId() const override { return m_timeZone; }

private:
    QString m_locale;
    QString m_timeZone;
};

DeviceInfo& defaultDeviceInfo();

} // namespace tarnix::platform
