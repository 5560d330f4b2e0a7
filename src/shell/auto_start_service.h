#pragma once
// Starting the program when the user logs on to Windows: one value under the per-user Run key,
// read and written only through the registry tool "reg". The value is the only record.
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

    // The program's own: the platform's runner and the running executable.
    static AutoStartService& instance();

    // executablePath: the full path written into the Run value (inside double quotes).
    AutoStartService(platform::CommandRunner& commands, QString executablePath, Timings timings = {});

    // Never fails: any failure answers false.
    QCoro::Task<bool> isEnabled();
    // True when the value was written (enable) or is gone afterwards (disable).
    QCoro::Task<bool> setEnabled(bool enable);

    // The data of the Run value: the path enclosed in double quotes.
    static QString runValueData(const QString& executablePath);
    // The running executable in the system's own spelling.
    static QString currentExecutablePath();

private:
    platform::CommandRunner& m_commands;
    QString m_executablePath;
    Timings m_timings;
};

} // namespace tarnix
