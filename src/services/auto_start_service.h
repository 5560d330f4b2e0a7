#pragma once
// Starting the program when the user logs on. On Windows: one value under the per-user Run key,
// read and written only through the registry tool "reg". Elsewhere: the desktop's autostart entry
// (freedesktop.org "Tarnix.desktop" in the user's autostart folder), which the session starts at
// login. The value or the entry is the only record.
#include <QString>
#include <chrono>
#include <qcoro/qcorotask.h>

namespace tarnix {

namespace platform {
class CommandRunner;
}

struct AutoStartTimings {
    // Bound of one "reg" run; reg answers in well under a second.
    std::chrono::milliseconds commandTimeout{10000};
};

class AutoStartService {
public:
    using Timings = AutoStartTimings;

    static constexpr char kRunKey[] = "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Run";
    static constexpr char kValueName[] = "Tarnix";

    static constexpr char kDesktopEntryName[] = "Tarnix.desktop";

    // The program's own for the running executable: the Run value through the platform's runner on
    // Windows, the desktop's autostart entry elsewhere.
    static AutoStartService& instance();

    // The Run value. executablePath: the full path written into it (inside double quotes).
    AutoStartService(platform::CommandRunner& commands, QString executablePath, Timings timings = {});
    // The autostart entry at desktopEntryPath, starting executablePath.
    AutoStartService(QString desktopEntryPath, QString executablePath);

    // Never fails: any failure answers false.
    QCoro::Task<bool> isEnabled();
    // True when the value was written (enable) or is gone afterwards (disable).
    QCoro::Task<bool> setEnabled(bool enable);

    // The data of the Run value: the path enclosed in double quotes.
    static QString runValueData(const QString& executablePath);
    // The running executable in the system's own spelling.
    static QString currentExecutablePath();
    // The user's autostart entry: "autostart/Tarnix.desktop" in the configuration folder
    // ($XDG_CONFIG_HOME, by default ~/.config).
    static QString defaultDesktopEntryPath();
    // The entry's Exec value for the executable: the path as one quoted argument.
    static QString desktopExecValue(const QString& executablePath);
    // The whole entry for the executable.
    static QByteArray desktopEntryText(const QString& executablePath);

private:
    QCoro::Task<bool> isRunValueSet();
    QCoro::Task<bool> setRunValue(bool enable);
    bool isDesktopEntrySet() const;
    bool setDesktopEntry(bool enable) const;

    platform::CommandRunner* m_commands = nullptr; // none: the desktop entry
    QString m_desktopEntryPath;
    QString m_executablePath;
    Timings m_timings;
};

} // namespace tarnix
