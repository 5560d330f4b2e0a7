#pragma once
// The fake ad service over HTTPS as the ad tests run it: a test CA, the service started on it once,
// a client that trusts it, and, for the tests of the ad service itself, a fresh preferences store,
// picture cache and manual clock per test. A test class derives from one of them next to QObject
// and calls its start from initTestCase and its reset from init. Link tarnix_testca.
#include "ad_test_support.h"

#include "core/http_service.h"
#include "core/preferences_store.h"
#include "platform/clock.h"
#include "services/ad_image_cache.h"
#include "services/ad_service.h"
#include "support/test_ca/test_ca.h"

#include <QTemporaryDir>
#include <QTest>
#include <memory>

namespace tarnix::adtest {

class FakeAdServer {
protected:
    // A failure here ends the test case: nothing after it could reach the service.
    void startServer() {
        QVERIFY2(m_ca.isValid(), qPrintable(m_ca.errorString()));
        QVERIFY(m_service.startHttps(m_ca));
        resetRequestLog();
        m_http.addTrustedCertificates({m_ca.caCertificate()});
    }
    // Each test sets the routes it needs and counts only its own requests.
    void resetServer() {
        m_service.clearRoutes();
        m_service.clearRequests();
    }

    testkit::TestCa m_ca;
    testkit::FakeService m_service;
    HttpService m_http;
};

class AdServiceRig : public FakeAdServer {
protected:
    explicit AdServiceRig(QDateTime start)
        : m_start(std::move(start))
        , m_clock(m_start) {}

    // Nothing persisted or cached by an earlier test, and the clock back at the start.
    void resetAdState() {
        resetServer();
        m_dir = std::make_unique<QTemporaryDir>();
        m_store = std::make_unique<PreferencesStore>(m_dir->filePath(QStringLiteral("preferences.json")));
        m_images = std::make_unique<AdImageCache>(m_http);
        m_clock.set(m_start);
    }

    AdService::Settings settings() {
        return {.store = m_store.get(),
                .http = &m_http,
                .clock = &m_clock,
                .images = m_images.get(),
                .baseUrl = m_service.httpsUrl(QStringLiteral("/")).toString()};
    }

    const QDateTime m_start;
    platform::ManualClock m_clock;
    std::unique_ptr<QTemporaryDir> m_dir;
    std::unique_ptr<PreferencesStore> m_store;
    std::unique_ptr<AdImageCache> m_images;
};

} // namespace tarnix::adtest
