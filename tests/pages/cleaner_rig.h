#pragma once
// The clearing's real collaborators on one temporary preferences file: the subscription manager,
// the custom server store and the server list of the sources fixture, an icon cache in the
// fixture's folder, and the theme, language, connection and ad providers over the same store.
#include "core/locale_provider.h"
#include "engine/connection_provider.h"
#include "pages/cache_cleaner.h"
#include "platform/device_info.h"
#include "platform/system_appearance.h"
#include "services/ad_service.h"
#include "services/icon_cache_manager.h"
#include "sources/server_provider_fixture.h"
#include "ui/theme_provider.h"

#include <QDir>
#include <QFile>
#include <QSet>

namespace tarnix::testkit {

struct CleanerRig : ServerProviderFixture {
    // Apart from the store's folder, so that a test can take that folder away alone.
    QTemporaryDir iconsDir;
    QString documents = iconsDir.path();
    IconCacheManager icons{*http, [this] { return documents; }};
    platform::FixedSystemAppearance desktop{false};
    platform::FixedDeviceInfo device{QStringLiteral("en_US"), QStringLiteral("UTC")};
    ThemeProvider theme{prefs.get(), &desktop};
    LocaleProvider locale{prefs.get(), &device};
    ConnectionProvider connection{{.store = prefs.get()}};
    AdService ads;
    bool shown = true;

    CacheCleanerDeps deps() {
        CacheCleanerDeps d;
        d.store = prefs.get();
        d.icons = &icons;
        d.customs = customs.get();
        d.subscriptions = manager.get();
        d.servers = provider.get();
        d.ads = &ads;
        d.connection = &connection;
        d.theme = &theme;
        d.locale = &locale;
        d.stillShown = [this] { return shown; };
        return d;
    }

    QString iconFolder() const {
        return documents + QStringLiteral("/") + QLatin1String(IconCacheManager::kFolderName);
    }
    // Puts a file of this many bytes into the icon cache folder.
    bool putIcon(const QString& name, qint64 bytes) const {
        QDir().mkpath(iconFolder());
        QFile f(iconFolder() + QStringLiteral("/") + name);
        return f.open(QIODevice::WriteOnly) && f.write(QByteArray(bytes, 'i')) == bytes;
    }
    QStringList iconFiles() const { return QDir(iconFolder()).entryList(QDir::Files); }
    QSet<QString> keys() const {
        const QStringList k = prefs->keys();
        return QSet<QString>(k.begin(), k.end());
    }

    static Json builtInRecord() {
        Json r = record(QStringLiteral("built_in_subscription"), QStringLiteral("https://127.0.0.1/sub"));
        r["isBuiltIn"] = true;
        return r;
    }
    // A pool of this many built-in nodes and this many of a user subscription "sub_user".
    static Json mixedPool(int builtIn, int user) {
        Json pool = Json::array();
        for (int i = 0; i < builtIn; ++i)
            pool.push_back(poolEntry(QStringLiteral("sub_b") + QString::number(i),
                                     QStringLiteral("built_in_subscription")));
        for (int i = 0; i < user; ++i)
            pool.push_back(
                poolEntry(QStringLiteral("sub_u") + QString::number(i), QStringLiteral("sub_user")));
        return pool;
    }
};

} // namespace tarnix::testkit
