/*
 * Sends a page view without making the caller wait. The short overload first gives the shared
 * service its Clarity check, once per run, then calls the long one, which adds the window size
 * when there is a window.
 */
#include "services/page_statistics_reporter.h"

#include "core/error_text.h"
#include "core/tagged_log.h"
#include "services/clarity_service.h"
#include "sources/location_service.h"

#include <QWidget>
#include <exception>

namespace tarnix {

namespace {

// Taking the task by value keeps it alive in this frame after the caller returns; a standard
// exception ends in the log.
QCoro::Task<void> detached(QCoro::Task<void> task) {
    try {
        co_await std::move(task);
    } catch (const std::exception& e) {
        TaggedLog(QStringLiteral("locationservice")).error(QStringLiteral("统计处理失败"), errorText(e));
    }
}

} // namespace

void reportPageView(const QWidget* context, const QString& pageName, LocationService& location) {
    std::optional<QSizeF> size;
    if (context && context->window())
        size = QSizeF(context->window()->size());
    detached(location.sendPageStatistics(size, pageName));
}

void reportPageView(const QWidget* context, const QString& pageName) {
    static const bool hooked = [] {
        PageStatisticsSettings settings;
        settings.claritySupported = [] { return ClarityService::isSupported(); };
        LocationService::instance().setPageStatistics(std::move(settings));
        return true;
    }();
    Q_UNUSED(hooked);
    reportPageView(context, pageName, LocationService::instance());
}

} // namespace tarnix
