/*
 * Fills the shared page set with one factory per tab. No page is built here: each comes into being
 * when its factory is called, with the providers and parent given then.
 */
#include "app/tab_pages.h"

#include "pages/servers_page.h"
#include "pages/settings_page.h"
#include "shell/home_page.h"
#include "shell/main_screen_pages.h"

namespace tarnix {

void installTabPages() {
    // Held by reference: a copy would leave the shared set unchanged.
    MainScreenPages& pages = MainScreenPages::standard();
    pages.home = [](Providers& providers, QWidget* parent) -> QWidget* {
        return new HomePage(providers, parent);
    };
    pages.servers = [](Providers& providers, QWidget* parent) -> QWidget* {
        return new ServersPage(providers, parent);
    };
    pages.settings = [](Providers& providers, QWidget* parent) -> QWidget* {
        return new SettingsPage(providers, parent);
    };
}

} // namespace tarnix
