#pragma once
#include <QFuture>
#include <QMutex>
#include <QString>
#include <functional>
#include <optional>

namespace tarnix {

// Reads the program's version once. The first load() reads the package information and completes
// its future; every later call answers that same future, pending or completed, and reads nothing.
// A failed read prints "Failed to get package info: <error>" and "Using default version: <version>"
// to the console, keeps the default and still completes normally.
class AppVersionLoader {
public:
    // Answers the version text; throws (any std::exception) when it cannot be read.
    using Reader = std::function<QString()>;
    // Where the two failure lines go; the default prints each as a line on standard output.
    using Console = std::function<void(const QString& line)>;

    explicit AppVersionLoader(Reader reader, QString defaultVersion, Console console = {});

    QFuture<void> load();
    QString version() const;

    // The default reader: the version in the program's package information.
    static QString readPackageVersion();

private:
    Reader m_reader;
    Console m_console;
    mutable QMutex m_mutex;
    QString m_version;
    std::optional<QFuture<void>> m_completion;
};

// The process-wide version: the build's default until loadAppVersion() has read the package
// information. Shown as "v" + appVersion().
QString appVersion();
QFuture<void> loadAppVersion();

} // namespace tarnix
