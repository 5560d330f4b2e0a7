/*
 * Hands an address to the opener only once its scheme and the part that scheme needs have been
 * checked, so a refused one never reaches it.
 */
#include "platform/url_launcher.h"

#include <QDesktopServices>

namespace tarnix::platform {

UrlLauncher::UrlLauncher(Opener opener)
    : m_opener(opener ? std::move(opener)
                      : Opener([](const QUrl& url) { return QDesktopServices::openUrl(url); })) {}

bool UrlLauncher::isAllowed(const QUrl& url) {
    if (!url.isValid())
        return false;
    const QString scheme = url.scheme().toLower();
    if (scheme == QLatin1String("http") || scheme == QLatin1String("https"))
        return !url.host().isEmpty();
    // A mailto address carries its recipient in the path, not the host, so "mailto:" alone is
    // refused.
    if (scheme == QLatin1String("mailto"))
        return !url.path().isEmpty();
    return false;
}

bool UrlLauncher::open(const QUrl& url) const {
    return isAllowed(url) && m_opener(url);
}

UrlLauncher& defaultUrlLauncher() {
    static UrlLauncher launcher;
    return launcher;
}

} // namespace tarnix::platform
