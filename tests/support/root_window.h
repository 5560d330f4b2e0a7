#pragma once
// The real root of the interface in the real window, for screenshot tests: a private preferences
// store holding the theme mode and the locale, fixed device facts, the standard providers over that
// store, and the first page the test gives. Link tarnix_app.
#include "app/app_root_widget.h"
#include "core/locale_provider.h"
#include "core/preferences_store.h"
#include "engine/connection_provider.h"
#include "platform/device_info.h"
#include "platform/system_appearance.h"
#include "services/ad_service.h"
#include "services/download_provider.h"
#include "shell/main_window.h"
#include "support/await.h"
#include "support/connection_fixture.h"
#include "support/window_wait.h"
#include "ui/theme_provider.h"

#include <QTemporaryDir>
#include <QTest>

namespace tarnix::testkit {

class RootWindow {
public:
    // themeMode: the stored index (system 0, light 1, dark 2); locale such as "ar_SA".
    RootWindow(int themeMode, const QString& locale)
        : store(dir.filePath(QStringLiteral("preferences.json")))
        , device(QStringLiteral("en_US"), QStringLiteral("UTC"))
        , desktop(false) {
        stored = store.setInt(QStringLiteral("theme_mode"), themeMode) &&
                 store.setString(QStringLiteral("selected_locale"), locale);
    }

    ProviderFactories factories() {
        return {
            .connection = [this] { return new ConnectionProvider({.store = &store}); },
            .servers = []() -> ServerListSource* { return new StaticServerList; },
            .theme = [this] { return new ThemeProvider(&store, &desktop); },
            .locale = [this] { return new LocaleProvider(&store, &device); },
            .ads = [] { return new AdService; },
            .downloads = [] { return new DownloadProvider; },
        };
    }

    // Sets the window up, puts the root with the first page in it and waits until it is on screen.
    bool open(AppRootWidget::FirstPage firstPage) { return open(factories(), std::move(firstPage)); }
    // The same over providers of the test's own, where a standard one will not do.
    bool open(ProviderFactories providers, AppRootWidget::FirstPage firstPage) {
        if (!stored)
            return false;
        await(setUpWindow(window));
        root = new AppRootWidget(std::move(providers), std::move(firstPage));
        // The window is often on screen before the root goes in; then the root's show is only posted
        // and the window being exposed says nothing about it. On screen is the root's first frame,
        // with what its pages start after their first frame.
        testkit::FrameWatch firstFrame(root);
        window.setRoot(root);
        return testkit::waitForWindowExposed(&window) && firstFrame.wait();
    }

    QTemporaryDir dir;
    PreferencesStore store;
    platform::FixedDeviceInfo device;
    platform::FixedSystemAppearance desktop;
    MainWindow window;
    AppRootWidget* root = nullptr;
    bool stored = false;
};

} // namespace tarnix::testkit
