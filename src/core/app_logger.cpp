#include "core/app_logger.h"

#include <QDateTime>
#include <QTimer>
#include <cstdio>
#include <qcoro/qcorotimer.h>

namespace tarnix {

AppLogger& AppLogger::instance()
{
    static AppLogger logger;
    return logger;
}

void AppLogger::error(const QString& message, const QString& tag, const std::optional<QString>& error,
                      const std::optional<QString>& stackTrace)
{
    const QString level = QStringLiteral("ERROR");
    log(level, message, tag);
    if (error)
        log(level, QStringLiteral("错误详情: ") + *error, tag);
    if (stackTrace)
        log(level, QStringLiteral("堆栈跟踪:\n") + *stackTrace, tag);
}

void AppLogger::log(const QString& level, const QString& message, const QString& tag)
{
    const QString entry = level + QStringLiteral(" [") + tag + QStringLiteral("] ") + message;
    const QByteArray line =
        (QDateTime::currentDateTime().toString(Qt::ISODateWithMs) + QLatin1Char(' ') + entry).toUtf8();
    QMutexLocker lock(&m_mutex);
    std::fprintf(stderr, "%s\n", line.constData());
    if (m_capturing)
        m_captured.append(entry);
}

QCoro::Task<void> AppLogger::closeAll()
{
    QTimer pause;
    pause.setSingleShot(true);
    pause.start(500);
    co_await pause;
}

void AppLogger::startCapture()
{
    QMutexLocker lock(&m_mutex);
    m_capturing = true;
    m_captured.clear();
}

QStringList AppLogger::capturedEntries() const
{
    QMutexLocker lock(&m_mutex);
    return m_captured;
}

void AppLogger::stopCapture()
{
    QMutexLocker lock(&m_mutex);
    m_capturing = false;
    m_captured.clear();
}

} // namespace tarnix
