#pragma once
// The home page in the real root of the interface, in the real window: a private preferences store
// with the theme mode and the locale, a plain server list the test fills, and the page as the first
// page's only content, as the main screen's tab holds it. Link tarnix_app.
#include "app/app_root_widget.h"
#include "core/locale_provider.h"
#include "core/preferences_store.h"
#include "engine/connection_provider.h"
#include "platform/device_info.h"
#include "platform/system_appearance.h"
#include "shell/ad_service.h"
#include "shell/download_provider.h"
#include "shell/home_page.h"
#include "shell/main_window.h"
#include "support/await.h"
#include "support/connection_fixture.h"
#include "ui/page.h"
#include "ui/page_stack.h"
#include "ui/theme_provider.h"

#include <QDir>
#include <QTemporaryDir>
#include <QTest>
#include <QVBoxLayout>
#include <functional>

namespace tarnix::testkit {

class HomeRoot {
public:
    // themeMode: the stored index (system 0, light 1, dark 2); locale such as "ar_SA".
    HomeRoot(int themeMode, const QString& locale)
        : store(dir.filePath(QStringLiteral("preferences.json")))
        , device(QStringLiteral("en_US"), QStringLiteral("UTC"))
        , desktop(false) {
        stored = store.setInt(QStringLiteral("theme_mode"), themeMode) &&
                 store.setString(QStringLiteral("selected_locale"), locale);
    }

    // The connection slot's provider: none gives one over the private store.
    std::function<ConnectionProvider*()> makeConnection;
    // The list slot's provider: none gives a plain list of initialNodes (then in list).
    std::function<ServerListSource*()> makeServers;
    std::vector<ServerNode> initialNodes;

    bool open(HomePageOptions options) {
        if (!stored)
            return false;
        await(setUpWindow(window));
        ProviderFactories factories{
            .connection =
                [this] {
                    return makeConnection ? makeConnection() : new ConnectionProvider({.store = &store});
                },
            .servers = [this]() -> ServerListSource* {
                if (makeServers)
                    return makeServers();
                list = new StaticServerList;
                list->nodes = initialNodes;
                return list;
            },
            .theme = [this] { return new ThemeProvider(&store, &desktop); },
            .locale = [this] { return new LocaleProvider(&store, &device); },
            .ads = [] { return new AdService; },
            .downloads = [] { return new DownloadProvider; },
        };
        root = new AppRootWidget(std::move(factories), [this, options](Providers& p) -> Page* {
            auto* host = new Page;
            host->setObjectName(QStringLiteral("mainScreenStandIn"));
            auto* layout = new QVBoxLayout(host);
            layout->setContentsMargins(0, 0, 0, 0);
            page = new HomePage(p, options, host);
            layout->addWidget(page);
            return host;
        });
        window.setRoot(root);
        return QTest::qWaitForWindowExposed(&window);
    }

    // The window as it is on screen, as <artifact folder>/<name>.png.
    QImage shot(const QString& name) {
        QTest::qWait(60); // posted layouts and shows of widgets built just now
        const QImage image = root->grab().toImage();
        const QString folder = qEnvironmentVariable("TARNIX_ARTIFACT_DIR");
        if (!folder.isEmpty()) {
            QDir().mkpath(folder);
            image.save(folder + QLatin1Char('/') + name + QStringLiteral(".png"));
        }
        return image;
    }

    QTemporaryDir dir;
    PreferencesStore store;
    platform::FixedDeviceInfo device;
    platform::FixedSystemAppearance desktop;
    MainWindow window;
    AppRootWidget* root = nullptr;
    StaticServerList* list = nullptr; // the root's, made when the root looks it up
    HomePage* page = nullptr;
    bool stored = false;
};

} // namespace tarnix::testkit
