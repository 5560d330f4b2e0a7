#include "support/fake_service/remote_ping_route.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QUrl>

namespace tarnix::testkit {

RemotePingRoute::RemotePingRoute(FakeService& service, QString path, QString key)
    : m_key(std::move(key)) {
    service.setHandler(path, [this](const FakeRequest& r) { return answer(r); });
}

FakeResponse RemotePingRoute::answer(const FakeRequest& request) {
    m_rawQueries << request.query;
    QString key;
    QString ip;
    // Split on the raw text first: an encoded "," or "&" inside a target must not split it.
    for (const QString& item : request.query.split(QLatin1Char('&'))) {
        const qsizetype eq = item.indexOf(QLatin1Char('='));
        const QString name = item.left(eq);
        const QString value = eq < 0 ? QString() : item.mid(eq + 1);
        if (name == QLatin1String("key"))
            key = QUrl::fromPercentEncoding(value.toLatin1());
        else if (name == QLatin1String("ip"))
            ip = value;
    }
    QStringList targets;
    for (const QString& t : ip.split(QLatin1Char(','), Qt::SkipEmptyParts))
        targets << QUrl::fromPercentEncoding(t.toLatin1());
    m_groups << targets;
    if (key != m_key)
        return FakeResponse::text(403, "{\"error\":\"bad key\"}");
    if (m_body)
        return FakeResponse::text(200, *m_body);
    QJsonArray results;
    for (const QString& t : targets) {
        const auto it = m_latencies.constFind(t);
        if (it != m_latencies.constEnd())
            results.append(QJsonObject{{QStringLiteral("target"), t}, {QStringLiteral("latency"), *it}});
    }
    return FakeResponse::text(200, QJsonDocument(QJsonObject{{QStringLiteral("results"), results}}).toJson());
}

} // namespace tarnix::testkit
