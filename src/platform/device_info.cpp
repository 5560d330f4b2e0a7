/*
 * Answers from Qt's system locale and time zone when asked and stores nothing itself.
 */
#include "platform/device_info.h"

#include <QDateTime>
#include <QLocale>
#include <QTimeZone>

namespace tarnix::platform {

QString DeviceInfo::localeName() const {
    return QLocale::system().name();
}

QString DeviceInfo::timeZoneId() const {
    return QString::fromUtf8(QTimeZone::systemTimeZoneId());
}

QString DeviceInfo::timeZoneName() const {
#ifdef Q_OS_WIN
    const QByteArray windowsId = QTimeZone::ianaIdToWindowsId(QTimeZone::systemTimeZoneId());
    // An id without a Windows counterpart comes back empty and falls through to the abbreviation.
    if (!windowsId.isEmpty())
        return QString::fromUtf8(windowsId);
#endif
    return QTimeZone::systemTimeZone().abbreviation(QDateTime::currentDateTime());
}

int DeviceInfo::utcOffsetSeconds() const {
    // Taken for this moment, so daylight saving counts: Berlin gives 3600 in winter, 7200 in
    // summer.
    return QTimeZone::systemTimeZone().offsetFromUtc(QDateTime::currentDateTime());
}

DeviceInfo& defaultDeviceInfo() {
    static DeviceInfo info;
    return info;
}

} // namespace tarnix::platform
