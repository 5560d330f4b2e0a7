#pragma once
// The real providers of the servers tab over one preferences file and a given server list, and the
// text ads its list takes in. Header only: the servers page tests and the servers page bench build
// on them.
#include "core/locale_provider.h"
#include "engine/connection_provider.h"
#include "platform/device_info.h"
#include "platform/system_appearance.h"
#include "services/ad_service.h"
#include "services/download_provider.h"
#include "sources/server_provider.h"
#include "ui/providers.h"
#include "ui/theme_provider.h"

#include <QList>

namespace tarnix::testkit {

class FixtureProviders : public Providers {
public:
    FixtureProviders(PreferencesStore& store, ServerProvider& servers)
        : m_connection({.store = &store})
        , m_servers(servers)
        , m_desktop(false)
        , m_device(QStringLiteral("en_US"), QStringLiteral("UTC"))
        , m_theme(&store, &m_desktop)
        , m_locale(&store, &m_device) {}
    ~FixtureProviders() override { m_connection.dispose(); }
    ConnectionProvider& connection() override { return m_connection; }
    ServerListSource& servers() override { return m_servers; }
    ThemeProvider& theme() override { return m_theme; }
    LocaleProvider& locale() override { return m_locale; }
    AdService& ads() override { return m_ads; }
    DownloadProvider& downloads() override { return m_downloads; }

private:
    ConnectionProvider m_connection;
    ServerProvider& m_servers;
    platform::FixedSystemAppearance m_desktop;
    platform::FixedDeviceInfo m_device;
    ThemeProvider m_theme;
    LocaleProvider m_locale;
    AdService m_ads;
    DownloadProvider m_downloads;
};

// Text ads of the servers tab, "ad0" first, each with its index as priority.
inline QList<AdItem> textAds(int count) {
    QList<AdItem> out;
    for (int i = 0; i < count; ++i) {
        AdItem ad;
        ad.id = QStringLiteral("ad%1").arg(i);
        ad.type = QStringLiteral("text");
        ad.pages = {QStringLiteral("servers")};
        // A text ad with nothing to show is never listed.
        ad.content.text = QStringLiteral("Ad %1").arg(i);
        ad.priority = i;
        out << ad;
    }
    return out;
}

} // namespace tarnix::testkit
