#pragma once
#include "support/fake_service/fake_service.h"

#include <QHash>
#include <QString>
#include <QStringList>
#include <optional>

namespace tarnix::testkit {

// The remote TCP-ping service on a FakeService route: GET <path>?key=K&ip=T1,T2,... answers
// {"results": [{"target": T, "latency": ms}, ...]} for the targets it has a latency for.
//
//   RemotePingRoute remote(svc, "/tcping", "test-key-1234");
//   remote.setLatency("127.0.0.1:443", 42);
//   remote.setBody(R"({"results": [{"target": "a:1", "latency": "x"}]})");  // a scripted body instead
//   remote.groups()   // the decoded target list of each request, in order
class RemotePingRoute {
public:
    RemotePingRoute(FakeService& service, QString path, QString key);

    void setLatency(const QString& target, int latencyMs) { m_latencies.insert(target, latencyMs); }
    // Every later request answers this body as it is.
    void setBody(const QByteArray& body) { m_body = body; }

    // The decoded "ip" lists of the requests, in order.
    QList<QStringList> groups() const { return m_groups; }
    // The raw (still encoded) query of each request.
    QStringList rawQueries() const { return m_rawQueries; }
    int requestCount() const { return int(m_groups.size()); }

private:
    FakeResponse answer(const FakeRequest& request);

    QString m_key;
    QHash<QString, int> m_latencies;
    std::optional<QByteArray> m_body;
    QList<QStringList> m_groups;
    QStringList m_rawQueries;
};

} // namespace tarnix::testkit
