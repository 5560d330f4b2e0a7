/*
 * Builds request addresses for the service's files and stamps a URL with a coarse local time.
 * addTimeBucketQuery takes its stamp from timeBucket, and installerUrl leaves the joining to
 * serviceFileUrl. The functions keep no state; the caller passes the time in.
 */
#include "sources/service_files.h"

#include "core/app_logger.h"
#include "sources/subscription_content.h"

#include <QUrl>
#include <QUrlQuery>

namespace tarnix {

// At 09:47 the text ends in 0930 for HalfHour and in 09 for Hour.
QString timeBucket(const QDateTime& localTime, TimeBucket bucket) {
    const QDateTime t = localTime.toLocalTime();
    if (bucket == TimeBucket::Hour)
        return t.toString(QStringLiteral("yyyyMMddHH"));
    const int minutes = t.time().minute() < 30 ? 0 : 30;
    return t.toString(QStringLiteral("yyyyMMddHH")) +
           QStringLiteral("%1").arg(minutes, 2, 10, QLatin1Char('0'));
}

QString addTimeBucketQuery(const QString& url, const QDateTime& now, TimeBucket bucket) {
    if (!url.startsWith(QLatin1String("http://")) && !url.startsWith(QLatin1String("https://")))
        return url;
    QUrl parsed(url, QUrl::StrictMode);
    if (!parsed.isValid() || parsed.host().isEmpty()) {
        AppLogger::instance().warn(QStringLiteral("添加时间戳失败，使用原URL: ") + urlHostForLog(url),
                                   QStringLiteral("SubscriptionManager"));
        return url;
    }
    QUrlQuery query(parsed);
    // addQueryItem appends, so an old "t" has to go first or the URL would carry two.
    query.removeAllQueryItems(QStringLiteral("t"));
    query.addQueryItem(QStringLiteral("t"), timeBucket(now, bucket));
    parsed.setQuery(query);
    return parsed.toString(QUrl::FullyEncoded);
}

QString serviceFileUrl(const QString& path, const QString& baseUrl) {
    QString base = baseUrl;
    // The path brings its own leading slash, so a base ending in "//" loses both and the join has
    // one.
    while (base.endsWith(QLatin1Char('/')))
        base.chop(1);
    return base + path;
}

QString installerUrl(const QString& version, const QString& baseUrl) {
    QString path = QString::fromLatin1(kInstallerPathTemplate);
    // The version comes from the service's update description: it stays inside one path segment.
    path.replace(QStringLiteral("{version}"), QString::fromLatin1(QUrl::toPercentEncoding(version)));
    return serviceFileUrl(path, baseUrl);
}

} // namespace tarnix
