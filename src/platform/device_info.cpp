#include "platform/device_info.h"

#include <QLocale>
#include <QTimeZone>

namespace tarnix::platform {

QString DeviceInfo::localeName() const {
    return QLocale::system().name();
}

QString DeviceInfo::timeZoneId() const {
    return QString::fromUtf8(QTimeZone::systemTimeZoneId());
}

DeviceInfo& defaultDeviceInfo() {
    static DeviceInfo info;
    return info;
}

} // namespace tarnix::platform
