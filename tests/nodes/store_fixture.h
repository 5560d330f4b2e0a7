/*
 * Gives a test its own store together with everything that store depends on, and helpers to build
 * links and records for it. setStored() and stored() go straight to the preferences and not
 * through the store, so a test can lay down a list beforehand and check afterwards what was really
 * written. RecordingTester notes the latency requests that the store's users make.
 */
#pragma once
// A custom server store on a temporary preferences file, with a clock and random source the test
// controls, probing through the real latency engine on loopback.
#include "core/app_logger.h"
#include "core/preferences_store.h"
#include "latency/cloudflare_test_service.h"
#include "latency/engine_scope.h"
#include "nodes/custom_server_store.h"
#include "nodes/node_latency_tester.h"
#include "platform/clock.h"

#include <QTemporaryDir>
#include <memory>
#include <nlohmann/json.hpp>

namespace tarnix::testkit {

inline const QString kUuid = QStringLiteral("a3482e88-686a-4a58-8126-99c9df64b7bf");

// "vless://<uuid>@host:port?type=tcp&security=tls#name" (no name without one).
inline QString vlessLink(const QString& host, int port, const QString& name = {}) {
    QString link = QStringLiteral("vless://") + kUuid + QLatin1Char('@') + host + QLatin1Char(':') +
                   QString::number(port) + QStringLiteral("?type=tcp&security=tls&sni=s.example");
    if (!name.isEmpty())
        link += QLatin1Char('#') + name;
    return link;
}

// Passes every run to the real engine and keeps each request.
class RecordingTester : public NodeLatencyTester {
public:
    QList<NodeLatencyRequest> requests;
    QCoro::Task<std::vector<NodeLatency>> testLatency(NodeLatencyRequest request) override {
        // Noted before the run starts, so a request is on record even while its run is still
        // going.
        requests << request;
        auto testing = CloudflareNodeLatencyTester::instance().testLatency(request);
        co_return co_await testing;
    }
};

// Members are built in this order and destroyed in reverse. The clock and randoms stand before
// ids, which uses both, and prefs and tester before store, which refers to them. The engine scope
// is already in force when the constructor body creates the store.
struct StoreFixture {
    using Json = nlohmann::ordered_json;

    QTemporaryDir dir;
    platform::ManualClock clock{QDateTime(QDate(2026, 3, 1), QTime(10, 20, 30, 400))};
    std::shared_ptr<QList<int>> randoms = std::make_shared<QList<int>>();
    // Hands out the queued numbers in order, then 4242 once the list is empty. The lambda shares
    // the list, so a test can refill it through randoms at a later time.
    NodeIdGenerator ids{clock, [r = randoms] { return r->isEmpty() ? 4242 : r->takeFirst(); }};
    std::unique_ptr<PreferencesStore> prefs;
    RecordingTester tester;
    std::unique_ptr<CustomServerStore> store;
    EngineScope engine{EngineScope::loopback()};

    StoreFixture() {
        prefs = std::make_unique<PreferencesStore>(dir.filePath(QStringLiteral("preferences.json")));
        store = std::make_unique<CustomServerStore>(*prefs, &tester, clock, ids);
    }

    QString key() const { return QString::fromLatin1(CustomServerStore::kStoreKey); }
    // The stored list as JSON; null when the key is absent.
    Json stored() const {
        const auto text = prefs->getString(key());
        return text ? Json::parse(text->toStdString()) : Json();
    }
    void setStored(const Json& list) { prefs->setString(key(), QString::fromStdString(list.dump())); }
    QStringList storedNames() const {
        QStringList names;
        // Iterating a null JSON value yields nothing, so an absent key gives an empty list of
        // names.
        for (const auto& r : stored())
            names << QString::fromStdString(r.value("name", std::string()));
        return names;
    }
};

inline nlohmann::ordered_json record(const QString& id, const QString& protocol, const QString& name,
                                     const QString& link = {}) {
    nlohmann::ordered_json r = nlohmann::ordered_json::object();
    r["id"] = id.toStdString();
    r["name"] = name.toStdString();
    r["protocol"] = protocol.toStdString();
    // Without a link the field is a JSON null, not an empty string.
    r["shareLink"] = link.isEmpty() ? nlohmann::ordered_json() : nlohmann::ordered_json(link.toStdString());
    r["ip"] = "127.0.0.1";
    r["port"] = 1;
    r["ping"] = 120;
    r["addedTime"] = "2025-01-02T03:04:05.000";
    r["v2rayConfig"] = nlohmann::ordered_json::object();
    return r;
}

// Test helpers shared by the store and import tests.
inline QString str(const nlohmann::ordered_json& j, const char* key) {
    // Throws when the key is missing or its value is not a string, so a malformed record fails the
    // test.
    return QString::fromStdString(j.at(key).get<std::string>());
}

inline QStringList words(const char* commaSeparated) {
    const QString s = QString::fromUtf8(commaSeparated);
    // split() on an empty text would give a list with one empty string; words("") has to mean no
    // words.
    return s.isEmpty() ? QStringList() : s.split(QLatin1Char(','));
}

} // namespace tarnix::testkit

// Both arguments occur twice in the macro, so they must have no side effects. For ordered_json the
// order of the members counts as well: {"a":1,"b":2} differs from {"b":2,"a":1}.
#define COMPARE_JSON(actual, expected)                                                                       \
    QVERIFY2(                                                                                                \
        (actual) == (expected),                                                                              \
        (nlohmann::ordered_json(actual).dump() + " != " + nlohmann::ordered_json(expected).dump()).c_str())
