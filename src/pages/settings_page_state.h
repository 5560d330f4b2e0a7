#pragma once
// What the settings tab does, without its widgets: the auto-start switch and its query, the update
// check of the version row, the rules of the rows that a connection blocks, the language and theme
// choices, the two links and the cache clearing with its questions. The page draws this state and
// hands clicks here; tests drive it with any widget inside a window with an overlay as context.
#include "core/attempt.h"
#include "core/supported_languages.h"
#include "engine/connection_context.h"
#include "pages/cache_cleaner.h"
#include "sources/update_info.h"
#include "ui/theme_provider.h"

#include <QObject>
#include <QPointer>
#include <QString>
#include <chrono>
#include <functional>
#include <optional>
#include <qcoro/qcorotask.h>

class QWidget;

namespace tarnix {

class AppLocalizations;
class AutoStartService;
class Page;
class Providers;
class VersionService;

struct SettingsPageTimings {
    // After a language choice, before the tray texts follow it.
    std::chrono::milliseconds notificationTextsDelay{100};
    // Between the loading dialog and the clearing, so the dialog is seen.
    std::chrono::milliseconds clearingPause{200};
};

// The services the page works with; a missing one is the program's shared one.
struct SettingsServices {
    AutoStartService* autoStart = nullptr;
    VersionService* versions = nullptr;
    CacheCleanerDeps cleaner{};
    // The addresses of the website and mail rows; none: the build's settings.
    std::optional<QString> websiteUrl{};
    std::optional<QString> contactEmail{};
};

class SettingsPageState : public QObject {
    Q_OBJECT
public:
    using Timings = SettingsPageTimings;

    static constexpr std::chrono::milliseconds kFailureToast{5000};
    static constexpr std::chrono::milliseconds kClearResultToast{6000};

    // context: the page; its dialogs, toasts and pushed pages go there, and "still shown" means it.
    SettingsPageState(Providers& providers, QWidget* context, SettingsServices services = {},
                      Timings timings = {}, QObject* parent = nullptr);
    ~SettingsPageState() override;

    // Fields
    bool autoStartEnabled() const { return m_autoStartEnabled; }
    bool isCheckingUpdate() const { return m_isCheckingUpdate; }
    const std::optional<UpdateInfo>& availableUpdate() const { return m_availableUpdate; }
    bool isConnected() const;
    bool globalProxy() const;
    bool autoConnect() const;
    bool isShown() const;

    // Whether the build has an update service; without one the version row offers no check.
    bool hasUpdateService() const;
    // The version row's right side.
    enum class VersionAction { Spinner, CheckButton, NewVersionBadge };
    VersionAction versionAction() const;

    // Starts the auto-start query and the unforced update check, one after the other.
    void initState();
    QCoro::Task<void> loadAutoStartState();
    QCoro::Task<void> loadUpdateInfo();

    // The switch has already shown the new value.
    QCoro::Task<void> setAutoStart(bool value);
    void setAutoConnect(bool value);
    // Refused while connected (the row's switch is inert then); answers whether it was taken.
    bool setGlobalProxy(bool value);
    // A tap on the global-proxy row: while connected, the "disconnect first" toast.
    void tapGlobalProxyRow();
    // The custom filter row: the page is pushed unless connected (then the toast).
    void tapCustomFilter();
    void openPolicy(bool privacy);

    QCoro::Task<void> checkUpdate();

    // Language and theme.
    LocaleId currentLocale() const;
    QString currentLanguageName() const;
    ThemeMode themeMode() const;
    static QString themeModeText(ThemeMode mode, const AppLocalizations& texts);
    // Sets the language at once; the tray texts follow after the delay while the page is shown.
    void chooseLanguage(const LocaleId& locale);
    void chooseTheme(ThemeMode mode);
    QCoro::Task<void> showLanguageDialog();
    QCoro::Task<void> showThemeDialog();

    // The website and mail rows; an address the build leaves empty opens nothing.
    QString websiteUrl() const { return m_websiteUrl; }
    QString contactEmail() const { return m_contactEmail; }
    bool openWebsite() const;
    bool openMail() const;

    QCoro::Task<void> clearCache();
    CacheCleaner cleaner() const;

    ConnectionContext* connectionContext() const { return m_connectionContext; }
    // Where pushed pages go; none: the page stack of the context's page.
    void setPagePusher(std::function<void(Page*)> push) { m_push = std::move(push); }

Q_SIGNALS:
    void changed();
    // The auto-start switch must show this value again, whatever it shows now.
    void autoStartResynced(bool value);

private:
    void pushPage(Page* page);
    void setChecking(bool checking);

    Providers& m_providers;
    QPointer<QWidget> m_context;
    SettingsServices m_services;
    Timings m_timings;
    QString m_websiteUrl;
    QString m_contactEmail;
    QPointer<ConnectionContext> m_connectionContext;
    std::function<void(Page*)> m_push;

    bool m_autoStartEnabled = false;
    bool m_isCheckingUpdate = false;
    std::optional<UpdateInfo> m_availableUpdate;
    Lifetime m_life; // last, so flows resumed while the rest goes see it ended
};

} // namespace tarnix
