#pragma once
#include "ui/providers.h"

#include <QList>
#include <QObject>
#include <QPointer>
#include <functional>

namespace tarnix {

// How each slot makes its provider; the standard ones take no arguments. Tests pass their own.
struct ProviderFactories {
    std::function<ConnectionProvider*()> connection;
    std::function<ServerListSource*()> servers;
    std::function<ThemeProvider*()> theme;
    std::function<LocaleProvider*()> locale;
    std::function<AdService*()> ads;
    std::function<DownloadProvider*()> downloads;

    static ProviderFactories standard();
};

// The root's six slots, in their fixed order. A provider is made when first looked up (the theme and
// the locale then load their stored values) and all are disposed together, in the reverse order of
// their creation, so that none outlives one it may look up.
class AppProviders final : public Providers {
public:
    explicit AppProviders(ProviderFactories factories = ProviderFactories::standard());
    ~AppProviders() override;
    AppProviders(const AppProviders&) = delete;
    AppProviders& operator=(const AppProviders&) = delete;

    ConnectionProvider& connection() override;
    ServerListSource& servers() override;
    ThemeProvider& theme() override;
    LocaleProvider& locale() override;
    AdService& ads() override;
    DownloadProvider& downloads() override;

    // Disposes every created provider, last created first. Idempotent.
    void disposeAll();

private:
    template <typename T> T& slot(T*& held, const std::function<T*()>& make, void (*afterCreate)(T&));

    ProviderFactories m_factories;
    ConnectionProvider* m_connection = nullptr;
    ServerListSource* m_servers = nullptr;
    ThemeProvider* m_theme = nullptr;
    LocaleProvider* m_locale = nullptr;
    AdService* m_ads = nullptr;
    DownloadProvider* m_downloads = nullptr;
    // Each created provider with its own dispose step, in the order of creation.
    QList<std::function<void()>> m_disposers;
    bool m_disposed = false;
};

} // namespace tarnix
