#pragma once
#include <QString>

namespace tarnix::platform {

// What the device says about its user: the locale name ("zh_CN"), the time-zone id
// ("Asia/Shanghai"), the zone's name for the current time as the system shows it (Windows: the zone
// name, "China Standard Time"; elsewhere its abbreviation, "CST") and the current UTC offset.
// Injectable so that tests choose them.
class DeviceInfo {
public:
    virtual ~DeviceInfo() = default;
    virtual QString localeName() const;
    virtual QString timeZoneId() const;
    virtual QString timeZoneName() const;
    virtual int utcOffsetSeconds() const;
};

class FixedDeviceInfo : public DeviceInfo {
public:
    FixedDeviceInfo(QString localeName, QString timeZoneId, QString timeZoneName = {},
                    int utcOffsetSeconds = 0)
        : m_locale(std::move(localeName))
        , m_timeZone(std::move(timeZoneId))
        , m_zoneName(std::move(timeZoneName))
        , m_offset(utcOffsetSeconds) {}
    QString localeName() const override { return m_locale; }
    QString timeZoneId() const override { return m_timeZone; }
    QString timeZoneName() const override { return m_zoneName; }
    int utcOffsetSeconds() const override { return m_offset; }

private:
    QString m_locale;
    QString m_timeZone;
    QString m_zoneName;
    int m_offset = 0;
};

DeviceInfo& defaultDeviceInfo();

} // namespace tarnix::platform
