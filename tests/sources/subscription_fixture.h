#pragma once
// A subscription manager on a temporary preferences file and a clock the test moves, downloading
// from the fake HTTPS service (test CA) and probing links through the real latency engine against
// loopback targets.
#include "core/http_service.h"
#include "core/preferences_store.h"
#include "latency/cloudflare_test_service.h"
#include "latency/engine_scope.h"
#include "nodes/custom_server_store.h"
#include "platform/clock.h"
#include "sources/subscription_manager.h"
#include "support/artifacts.h"
#include "support/await.h"
#include "support/fake_service/fake_service.h"
#include "support/loopback_targets/loopback_targets.h"
#include "support/scrambler.h"
#include "support/test_ca/test_ca.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <memory>
#include <nlohmann/json.hpp>

namespace tarnix::testkit {

inline const QByteArray kContentKey = QByteArrayLiteral("K3y!zQ9#aB");
inline const QString kLocationSuffix = QStringLiteral("-svc.example");
inline const QString kUuid = QStringLiteral("a3482e88-686a-4a58-8126-99c9df64b7bf");

// A vless link to host:port with the name as its fragment (percent-encoded).
inline QString vless(const QString& host, int port, const QString& name = QStringLiteral("n")) {
    return QStringLiteral("vless://") + kUuid + QLatin1Char('@') + host + QLatin1Char(':') +
           QString::number(port) + QStringLiteral("?type=tcp&security=tls&sni=s.example#") +
           QString::fromLatin1(QUrl::toPercentEncoding(name));
}

struct SubscriptionFixture {
    using Json = nlohmann::ordered_json;

    QTemporaryDir dir;
    platform::ManualClock clock{QDateTime(QDate(2026, 3, 1), QTime(10, 47, 12, 250))};
    NodeIdGenerator ids{clock};
    std::unique_ptr<PreferencesStore> prefs;
    TestCa ca;
    FakeService service;
    std::unique_ptr<HttpService> http;
    EngineScope engine;
    std::unique_ptr<CustomServerStore> customs;
    LoopbackTargets kit;
    std::unique_ptr<SubscriptionManager> manager;

    // The engine runs on loopback with the tests' floor of 0 unless a test asks for another. The
    // custom server store (and with it every import) measures through tester, the engine when none.
    explicit SubscriptionFixture(
        SubscriptionTimings timings = quickTimings(),
        CloudflareTestService::Environment engineEnvironment = EngineScope::loopback(),
        NodeLatencyTester* tester = nullptr)
        : engine(std::move(engineEnvironment)) {
        prefs = std::make_unique<PreferencesStore>(dir.filePath(QStringLiteral("preferences.json")));
        service.startHttps(ca);
        http = std::make_unique<HttpService>();
        http->addTrustedCertificates({ca.caCertificate()});
        customs = std::make_unique<CustomServerStore>(
            *prefs, tester ? tester : &CloudflareNodeLatencyTester::instance(), clock, ids);
        manager = std::make_unique<SubscriptionManager>(*prefs, *http, *customs, clock, settings(), timings);
    }

    static SubscriptionTimings quickTimings() {
        SubscriptionTimings t;
        t.downloadTimeout = std::chrono::milliseconds(4000);
        t.minAutoUpdateIntervalMs = 50;
        return t;
    }

    SubscriptionSettings settings() const {
        SubscriptionSettings s;
        QString base = service.httpsUrl(QStringLiteral("/")).toString();
        base.chop(1);
        s.baseUrl = base;
        s.contentKey = kContentKey;
        s.locationSuffix = kLocationSuffix;
        return s;
    }

    QString url(const QString& path) const { return service.httpsUrl(path).toString(); }

    // Links to new accepting listeners (kept) and refused ports (dropped).
    QStringList acceptingLinks(int count, const QString& namePrefix = QStringLiteral("ok")) {
        QStringList links;
        for (int i = 0; i < count; ++i) {
            auto* t = kit.accepting();
            links << vless(t->host(), t->port(), namePrefix + QString::number(i));
        }
        return links;
    }
    QString refusedLink(const QString& name = QStringLiteral("closed")) {
        const auto e = kit.refused();
        return vless(e.host, e.port, name);
    }

    Json stored(const char* key) const {
        const auto text = prefs->getString(QString::fromLatin1(key));
        return text ? Json::parse(text->toStdString()) : Json();
    }
    Json records() const { return stored(SubscriptionManager::kSubscriptionsKey); }
    Json pool() const { return stored(SubscriptionManager::kPoolKey); }
    QStringList poolValues(const char* field) const {
        QStringList out;
        for (const auto& n : pool())
            out << QString::fromStdString(n.value(field, std::string()));
        return out;
    }

    // Stores a record as the dialog would have, without downloading.
    void storeRecords(const Json& list) {
        prefs->setString(QString::fromLatin1(SubscriptionManager::kSubscriptionsKey),
                         QString::fromStdString(list.dump()));
    }
    static Json record(const QString& id, const QString& url, const QString& remarks = QStringLiteral("r")) {
        Json r = Json::object();
        r["id"] = id.toStdString();
        r["remarks"] = remarks.toStdString();
        r["url"] = url.toStdString();
        return r;
    }

    // Evidence for whoever reads the test run: the final store and the service's request log.
    void writeArtifacts() const {
        const QString folder = tarnix::testkit::artifactDir();
        if (folder.isEmpty())
            return;
        QDir().mkpath(folder);
        QFile::remove(folder + QStringLiteral("/preferences.json"));
        QFile::copy(prefs->filePath(), folder + QStringLiteral("/preferences.json"));
        QFile log(folder + QStringLiteral("/fake_service_requests.txt"));
        if (log.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
            for (const FakeRequest& r : service.requests())
                log.write(r.method + ' ' + r.target + '\n');
        }
    }
};

} // namespace tarnix::testkit
