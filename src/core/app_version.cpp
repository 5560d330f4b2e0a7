/*
 * Keeps one version text behind a mutex, starting from the default and replaced when load() reads
 * a usable one. load() runs the reader on the calling thread, so the future it returns has already
 * finished. appVersion() and loadAppVersion() share a single loader, which is built on first use.
 */
#include "core/app_version.h"

#include "build_settings.h"
#include "core/error_text.h"

#include <QCoreApplication>
#include <QPromise>
#include <cstdio>
#include <stdexcept>

namespace tarnix {

AppVersionLoader::AppVersionLoader(Reader reader, QString defaultVersion, Console console)
    : m_reader(std::move(reader))
    , m_console(std::move(console))
    , m_version(std::move(defaultVersion)) {
    if (!m_console) {
        m_console = [](const QString& line) {
            std::fprintf(stdout, "%s\n", line.toUtf8().constData());
            std::fflush(stdout);
        };
    }
}

QFuture<void> AppVersionLoader::load() {
    // Held while the reader and the console run, so neither may call load() or version() on this
    // loader: QMutex is not recursive and the thread would block forever.
    QMutexLocker lock(&m_mutex);
    if (m_completion)
        return *m_completion;
    QPromise<void> promise;
    m_completion = promise.future();
    promise.start();
    try {
        const QString version = m_reader();
        if (version.trimmed().isEmpty())
            throw std::runtime_error("no version in the package information");
        // Assigned only after the check, so a failed read leaves the default. A reader answer of "
        // 1.2.0\n" is stored as "1.2.0".
        m_version = version.trimmed();
    } catch (const std::exception& e) {
        m_console(QStringLiteral("Failed to get package info: ") + errorText(e));
        m_console(QStringLiteral("Using default version: ") + m_version);
    } catch (...) {
        m_console(QStringLiteral("Failed to get package info: unknown error"));
        m_console(QStringLiteral("Using default version: ") + m_version);
    }
    promise.finish();
    return *m_completion;
}

QString AppVersionLoader::version() const {
    QMutexLocker lock(&m_mutex);
    return m_version;
}

QString AppVersionLoader::readPackageVersion() {
    // The application's version is set from the build's package version in main().
    const QString version = QCoreApplication::applicationVersion();
    if (version.isEmpty())
        throw std::runtime_error("the application has no version");
    return version;
}

namespace {
AppVersionLoader& sharedLoader() {
    static AppVersionLoader loader(&AppVersionLoader::readPackageVersion, build::defaultVersion());
    return loader;
}
} // namespace

QString appVersion() {
    return sharedLoader().version();
}
QFuture<void> loadAppVersion() {
    return sharedLoader().load();
}

} // namespace tarnix
