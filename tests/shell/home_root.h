#pragma once
// The home page in the real root of the interface, in the real window (RootWindow): a plain server
// list the test fills, and the page as the first page's only content, as the main screen's tab
// holds it. Link tarnix_app.
#include "shell/home_page.h"
#include "support/artifacts.h"
#include "support/connection_fixture.h"
#include "support/root_window.h"
#include "ui/page.h"
#include "ui/page_stack.h"

#include <QDir>
#include <QVBoxLayout>
#include <functional>

namespace tarnix::testkit {

class HomeRoot : public RootWindow {
public:
    using RootWindow::RootWindow;

    // The connection slot's provider: none gives one over the private store.
    std::function<ConnectionProvider*()> makeConnection;
    // The list slot's provider: none gives a plain list of initialNodes (then in list).
    std::function<ServerListSource*()> makeServers;
    std::vector<ServerNode> initialNodes;

    bool open(HomePageOptions options) {
        ProviderFactories providers = factories();
        providers.connection = [this] {
            return makeConnection ? makeConnection() : new ConnectionProvider({.store = &store});
        };
        providers.servers = [this]() -> ServerListSource* {
            if (makeServers)
                return makeServers();
            list = new StaticServerList;
            list->nodes = initialNodes;
            return list;
        };
        return RootWindow::open(std::move(providers), [this, options](Providers& p) -> Page* {
            auto* host = new Page;
            host->setObjectName(QStringLiteral("mainScreenStandIn"));
            auto* layout = new QVBoxLayout(host);
            layout->setContentsMargins(0, 0, 0, 0);
            page = new HomePage(p, options, host);
            layout->addWidget(page);
            return host;
        });
    }

    // The window as it is on screen, as <artifact folder>/<name>.png.
    QImage shot(const QString& name) {
        QTest::qWait(60); // posted layouts and shows of widgets built just now
        const QImage image = root->grab().toImage();
        const QString folder = tarnix::testkit::artifactDir();
        if (!folder.isEmpty()) {
            QDir().mkpath(folder);
            image.save(folder + QLatin1Char('/') + name + QStringLiteral(".png"));
        }
        return image;
    }

    StaticServerList* list = nullptr; // the root's, made when the root looks it up
    HomePage* page = nullptr;
};

} // namespace tarnix::testkit
