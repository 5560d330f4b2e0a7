/*
 * Trims the link, parses it strictly, checks it against the platform's allow test and only then
 * hands it to the desktop's opener. A refused link, a failed open and an exception each end in a
 * log line, with the address redacted wherever it is written.
 */
#include "services/ad_url_launcher.h"

#include "core/app_logger.h"
#include "core/error_text.h"
#include "core/redaction.h"
#include "platform/url_launcher.h"
#include "ui/desktop_services.h"

#include <QUrl>
#include <exception>

namespace tarnix {

namespace {
const QString kTag = QStringLiteral("AdUrlLauncher");
}

QCoro::Task<void> AdUrlLauncher::open(std::optional<QString> url) {
    // A missing or blank link ends without a log line.
    if (!url || url->trimmed().isEmpty())
        co_return;
    try {
        const QUrl parsed(url->trimmed(), QUrl::StrictMode);
        if (!platform::UrlLauncher::isAllowed(parsed)) {
            AppLogger::instance().warn(QStringLiteral("广告链接不可打开: ") + redactUrl(*url), kTag);
            co_return;
        }
        if (!DesktopServices::urlLauncher().open(parsed))
            AppLogger::instance().warn(QStringLiteral("无法打开广告链接: ") + redactUrl(*url), kTag);
    } catch (const std::exception& e) {
        AppLogger::instance().error(QStringLiteral("打开广告链接失败"), kTag, errorText(e));
    } catch (...) {
        AppLogger::instance().error(QStringLiteral("打开广告链接失败"), kTag);
    }
}

} // namespace tarnix
