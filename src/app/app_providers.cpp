/*
 * Creates the application's providers on first lookup and tears them down in reverse. Every
 * accessor goes through slot(), which returns the held provider or makes one, queues its disposal
 * and then runs the optional load step. disposeAll(), also called by the destructor, drains that
 * queue from the end.
 */
#include "app/app_providers.h"

#include "core/app_logger.h"
#include "core/locale_provider.h"
#include "engine/connection_provider.h"
#include "services/ad_service.h"
#include "services/download_provider.h"
#include "sources/server_provider.h"
#include "ui/theme_provider.h"

#include <stdexcept>

namespace tarnix {
namespace {

// The check is made at compile time on the slot's declared type; a type without dispose() is just
// deleted.
template <typename T> void disposeOf(T* p) {
    if constexpr (requires { p->dispose(); })
        p->dispose();
    delete p;
}

} // namespace

ProviderFactories ProviderFactories::standard() {
    return ProviderFactories{
        .connection = [] { return new ConnectionProvider(); },
        .servers = []() -> ServerListSource* { return new ServerProvider(); },
        .theme = [] { return new ThemeProvider(); },
        .locale = [] { return new LocaleProvider(); },
        .ads = [] { return new AdService(); },
        .downloads = [] { return new DownloadProvider(); },
    };
}

AppProviders::AppProviders(ProviderFactories factories)
    : m_factories(std::move(factories)) {}

AppProviders::~AppProviders() {
    disposeAll();
}

template <typename T>
T& AppProviders::slot(T*& held, const std::function<T*()>& make, void (*afterCreate)(T&)) {
    if (held)
        return *held;
    if (m_disposed)
        throw std::logic_error("provider looked up after the root was disposed");
    held = make ? make() : nullptr;
    if (!held)
        throw std::logic_error("provider factory gave no provider");
    // Points at the member itself, which stays put because the class cannot be copied. Queued only
    // after make() returns, so a provider looked up during construction is queued earlier and
    // disposed later.
    T** where = &held;
    m_disposers.append([where] {
        T* p = *where;
        *where = nullptr;
        disposeOf(p);
    });
    // Runs last, so a provider whose load throws is already held and will still be disposed.
    if (afterCreate)
        afterCreate(*held);
    return *held;
}

ConnectionProvider& AppProviders::connection() {
    return slot<ConnectionProvider>(m_connection, m_factories.connection, nullptr);
}

ServerListSource& AppProviders::servers() {
    return slot<ServerListSource>(m_servers, m_factories.servers, nullptr);
}

ThemeProvider& AppProviders::theme() {
    return slot<ThemeProvider>(m_theme, m_factories.theme, [](ThemeProvider& p) { p.load(); });
}

LocaleProvider& AppProviders::locale() {
    return slot<LocaleProvider>(m_locale, m_factories.locale, [](LocaleProvider& p) { p.load(); });
}

AdService& AppProviders::ads() {
    return slot<AdService>(m_ads, m_factories.ads, nullptr);
}

DownloadProvider& AppProviders::downloads() {
    return slot<DownloadProvider>(m_downloads, m_factories.downloads, nullptr);
}

void AppProviders::disposeAll() {
    // Set first: a dispose step can still reach providers that are alive, but cannot create new
    // ones.
    m_disposed = true;
    while (!m_disposers.isEmpty())
        m_disposers.takeLast()();
}

} // namespace tarnix
