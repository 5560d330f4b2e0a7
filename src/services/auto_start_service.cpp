/*
 * Turns start at login on or off and reports its state through one of two back ends, fixed by the
 * constructor: a command runner selects the registry, a desktop entry path leaves m_commands null
 * and selects the file. isEnabled and setEnabled branch on that pointer alone. The registry side
 * builds an argument list, runs reg on a worker and judges the result by its start, time-out and
 * exit code. The file side reads or replaces the entry directly on the calling thread. No state is
 * cached, so each query looks at the registry or the file again.
 */
#include "services/auto_start_service.h"

#include "core/tagged_log.h"
#include "platform/command_runner.h"
#include "platform/durable_file.h"
#include "platform/paths.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QStringList>
#include <QtConcurrent/QtConcurrentRun>
#include <exception>
#include <qcoro/qcorofuture.h>
#include <string>
#include <vector>

namespace tarnix {

namespace {

const TaggedLog kLog(QStringLiteral("AutoStartService"));
const std::string kKey = AutoStartService::kRunKey;
const std::string kName = AutoStartService::kValueName;

QString text(const std::string& s) {
    return QString::fromUtf8(s.data(), qsizetype(s.size()));
}

QString runEntry() {
    return QLatin1String(AutoStartService::kRunKey) + QLatin1Char('\\') +
           QLatin1String(AutoStartService::kValueName);
}

// Runs "reg" on a worker so that the event loop goes on while it runs.
QCoro::Task<platform::CommandResult> runReg(platform::CommandRunner& commands, std::vector<std::string> args,
                                            std::chrono::milliseconds timeout) {
    // The closure owns the arguments and the timeout, but holds the runner by reference, so the
    // runner must outlive the worker's run.
    auto future = QtConcurrent::run([&commands, args = std::move(args), timeout] {
        try {
            return commands.run("reg", args, timeout);
        } catch (const std::exception& e) {
            // A standard exception becomes a result carrying its text in error, instead of being
            // rethrown at the co_await.
            platform::CommandResult failed;
            failed.error = e.what();
            return failed;
        }
    });
    co_return co_await future;
}

// A command that never ran (tool missing, time-out) is a failure, not a "no" from reg.
QString whyNotRun(const platform::CommandResult& r) {
    if (r.timedOut)
        return QStringLiteral("reg 超时");
    return QStringLiteral("无法运行 reg: ") + text(r.error);
}

} // namespace

// The executable path is read once, when the first call builds the static, so the QCoreApplication
// must exist by then.
AutoStartService& AutoStartService::instance() {
#if defined(Q_OS_WIN)
    static AutoStartService service(platform::defaultCommandRunner(), currentExecutablePath());
#else
    // The registry stand-in would answer for a Run value that nothing reads at login.
    static AutoStartService service(defaultDesktopEntryPath(), currentExecutablePath());
#endif
    return service;
}

AutoStartService::AutoStartService(platform::CommandRunner& commands, QString executablePath, Timings timings)
    : m_commands(&commands)
    , m_executablePath(std::move(executablePath))
    , m_timings(timings) {}

AutoStartService::AutoStartService(QString desktopEntryPath, QString executablePath)
    : m_desktopEntryPath(std::move(desktopEntryPath))
    , m_executablePath(std::move(executablePath)) {}

QString AutoStartService::defaultDesktopEntryPath() {
    return QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) +
           QStringLiteral("/autostart/") + QLatin1String(kDesktopEntryName);
}

QString AutoStartService::desktopExecValue(const QString& executablePath) {
    // Inside a quoted argument '"', '`', '$' and '\' take a backslash; the value's own escaping
    // then doubles every backslash.
    QString quoted;
    for (const QChar c : executablePath) {
        if (c == QLatin1Char('"') || c == QLatin1Char('`') || c == QLatin1Char('$') || c == QLatin1Char('\\'))
            quoted += QLatin1Char('\\');
        quoted += c;
    }
    // The doubling has to follow the loop because it must also cover the backslashes the loop
    // added. For example, a$b becomes a\$b in the loop and a\\$b here, while a single backslash in
    // the path ends as four.
    quoted.replace(QLatin1Char('\\'), QStringLiteral("\\\\"));
    // A '%' would be read as a field code.
    quoted.replace(QLatin1Char('%'), QStringLiteral("%%"));
    return QLatin1Char('"') + quoted + QLatin1Char('"');
}

// isDesktopEntrySet searches for the Exec line written here, so both must go on building it from
// desktopExecValue; if they differed, a freshly written entry would read as not enabled.
QByteArray AutoStartService::desktopEntryText(const QString& executablePath) {
    const QString text = QStringLiteral("[Desktop Entry]\n"
                                        "Type=Application\n"
                                        "Name=Tarnix\n"
                                        "Exec=") +
                         desktopExecValue(executablePath) +
                         QStringLiteral("\n"
                                        "Terminal=false\n"
                                        "X-GNOME-Autostart-enabled=true\n");
    return text.toUtf8();
}

// A file that is missing or cannot be opened counts as not enabled.
bool AutoStartService::isDesktopEntrySet() const {
    QFile file(m_desktopEntryPath);
    if (!file.open(QIODevice::ReadOnly))
        return false;
    // Only an entry that starts this executable counts; one of a moved copy is written anew.
    const QByteArray exec = "Exec=" + desktopExecValue(m_executablePath).toUtf8();
    const QList<QByteArray> lines = file.readAll().split('\n');
    // Both flags are gathered over the whole file because a disabling line may stand before or
    // after Exec. Either disabling line outweighs a matching Exec line.
    bool hidden = false;
    bool ours = false;
    for (const QByteArray& raw : lines) {
        const QByteArray line = raw.trimmed();
        ours = ours || line == exec;
        hidden = hidden || line == "Hidden=true" || line == "X-GNOME-Autostart-enabled=false";
    }
    return ours && !hidden;
}

bool AutoStartService::setDesktopEntry(bool enable) const {
    if (!enable) {
        // A missing entry is already the state asked for, so only an existing file that cannot be
        // removed makes disabling fail.
        if (QFile::exists(m_desktopEntryPath) && !QFile::remove(m_desktopEntryPath)) {
            kLog.error(QStringLiteral("删除登录自启动项失败：") + m_desktopEntryPath);
            return false;
        }
        kLog.info(QStringLiteral("登录自启动已禁用"));
        return true;
    }
    const QFileInfo info(m_desktopEntryPath);
    // mkpath also succeeds when the folder is already there, so the first enable and later ones
    // take the same way.
    if (!QDir().mkpath(info.absolutePath())) {
        kLog.error(QStringLiteral("无法创建自启动目录：") + info.absolutePath());
        return false;
    }
    const std::string failure = platform::replaceFileDurably(
        platform::nativePath(m_desktopEntryPath), desktopEntryText(m_executablePath).toStdString(),
        platform::nativePath(m_desktopEntryPath + QStringLiteral(".tmp")));
    // The returned text describes the failure; empty means the entry was written.
    if (!failure.empty()) {
        kLog.error(QStringLiteral("写入登录自启动项失败：") + m_desktopEntryPath,
                   QString::fromStdString(failure));
        return false;
    }
    kLog.info(QStringLiteral("登录自启动已启用：") + m_desktopEntryPath);
    return true;
}

// Without a runner the task finishes without suspending, since the file is read at once; with one
// it waits for reg while the event loop goes on.
QCoro::Task<bool> AutoStartService::isEnabled() {
    if (!m_commands) {
        const bool enabled = isDesktopEntrySet();
        kLog.info(enabled ? QStringLiteral("登录自启动状态：已启用")
                          : QStringLiteral("登录自启动状态：未启用"));
        co_return enabled;
    }
    co_return co_await isRunValueSet();
}

QCoro::Task<bool> AutoStartService::setEnabled(bool enable) {
    kLog.info(enable ? QStringLiteral("请求启用自启动") : QStringLiteral("请求禁用自启动"));
    if (!m_commands)
        co_return setDesktopEntry(enable);
    co_return co_await setRunValue(enable);
}

QString AutoStartService::runValueData(const QString& executablePath) {
    return QLatin1Char('"') + executablePath + QLatin1Char('"');
}

QString AutoStartService::currentExecutablePath() {
    // Qt reports the path with forward slashes; on Windows they become backslashes here, elsewhere
    // the path stays as it is.
    return QDir::toNativeSeparators(QCoreApplication::applicationFilePath());
}

QCoro::Task<bool> AutoStartService::isRunValueSet() {
    kLog.debug(QStringLiteral("检查Windows自启动状态"));
    std::vector<std::string> args{"query", kKey, "/v", kName};
    const auto r = co_await runReg(*m_commands, std::move(args), m_timings.commandTimeout);
    // The answer is the same false as for an absent value; only the error line in the log tells
    // the two apart.
    if (!r.started || r.timedOut) {
        kLog.error(QStringLiteral("检查Windows自启动状态失败"), whyNotRun(r));
        co_return false;
    }
    const QString output = text(r.output);
    // Exit code 0 and the value's name in the output are both required. The stored data takes no
    // part in the answer and is only logged below.
    const bool enabled = r.exitCode == 0 && output.contains(QLatin1String(kValueName));
    if (enabled) {
        kLog.info(QStringLiteral("Windows自启动状态：已启用"));
        QStringList lines;
        // Splitting at runs of CR and LF handles either line ending and drops blank lines, so that
        // just the lines naming the value reach the log.
        const auto all = output.split(QRegularExpression(QStringLiteral("[\r\n]+")), Qt::SkipEmptyParts);
        for (const QString& line : all) {
            if (line.contains(QLatin1String(kValueName)))
                lines.append(line.trimmed());
        }
        kLog.debug(QStringLiteral("注册表值：") + lines.join(QLatin1Char('\n')));
    } else {
        kLog.info(QStringLiteral("Windows自启动状态：未启用"));
        if (r.exitCode != 0)
            kLog.debug(QStringLiteral("注册表查询返回码：") + QString::number(r.exitCode));
    }
    co_return enabled;
}

// Both commands carry /f, so reg overwrites or deletes without asking for a confirmation. Each
// branch first rules out a run that did not start or timed out, and only then lets the exit code
// decide.
QCoro::Task<bool> AutoStartService::setRunValue(bool enable) {
    if (enable) {
        kLog.debug(QStringLiteral("可执行文件路径：") + m_executablePath);
        kLog.debug(QStringLiteral("添加注册表项：") + runEntry());
        // The quoted path goes as one argument; the runner never splits or re-reads it.
        std::vector<std::string> args{"add", kKey,     "/v", kName,
                                      "/t",  "REG_SZ", "/d", runValueData(m_executablePath).toStdString(),
                                      "/f"};
        const auto r = co_await runReg(*m_commands, std::move(args), m_timings.commandTimeout);
        if (!r.started || r.timedOut) {
            kLog.error(QStringLiteral("设置Windows自启动失败"), whyNotRun(r));
            co_return false;
        }
        if (r.exitCode == 0) {
            kLog.info(QStringLiteral("Windows自启动启用成功"));
            co_return true;
        }
        kLog.error(QStringLiteral("添加注册表项失败，返回码：") + QString::number(r.exitCode));
        // The tool's own error text is logged as a second line, and left out when it is blank.
        if (!text(r.error).trimmed().isEmpty())
            kLog.error(QStringLiteral("错误信息：") + text(r.error).trimmed());
        co_return false;
    }
    kLog.debug(QStringLiteral("删除注册表项：") + runEntry());
    std::vector<std::string> args{"delete", kKey, "/v", kName, "/f"};
    const auto r = co_await runReg(*m_commands, std::move(args), m_timings.commandTimeout);
    if (!r.started || r.timedOut) {
        kLog.error(QStringLiteral("设置Windows自启动失败"), whyNotRun(r));
        co_return false;
    }
    // Exit code 1 is taken to mean that the value was absent, which is the state asked for, so
    // disabling when nothing is set also returns true. Other nonzero codes fail.
    if (r.exitCode == 0 || r.exitCode == 1) {
        if (r.exitCode == 1)
            kLog.debug(QStringLiteral("注册表项不存在，无需删除"));
        kLog.info(QStringLiteral("Windows自启动禁用成功"));
        co_return true;
    }
    kLog.error(QStringLiteral("删除注册表项失败，返回码：") + QString::number(r.exitCode));
    if (!text(r.error).trimmed().isEmpty())
        kLog.error(QStringLiteral("错误信息：") + text(r.error).trimmed());
    co_return false;
}

} // namespace tarnix
