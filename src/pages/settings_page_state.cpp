/*
 * Keeps the settings tab's own state and carries out its actions. Connection, theme and language
 * values are read from the providers on each call; the auto-start flag, the found update and the
 * "checking" flag are kept here, and changed() announces new values for them. Work that waits is
 * written as coroutines: each takes a token from m_life before its first wait and tests it before
 * touching members again, because the object may be gone by then. Toasts, dialogs and new pages
 * are placed through the m_context widget.
 */
#include "pages/settings_page_state.h"

#include "build_settings.h"
#include "core/app_localizations.h"
#include "core/app_logger.h"
#include "core/error_text.h"
#include "core/locale_provider.h"
#include "engine/connection_provider.h"
#include "pages/custom_filter_page.h"
#include "pages/policy_page.h"
#include "pages/settings_dialogs.h"
#include "platform/url_launcher.h"
#include "services/ad_service.h"
#include "services/auto_start_service.h"
#include "services/version_service.h"
#include "sources/server_provider.h"
#include "ui/desktop_services.h"
#include "ui/page.h"
#include "ui/page_connection_context.h"
#include "ui/page_stack.h"
#include "ui/providers.h"
#include "ui/ui_utils.h"

#include <QTimer>
#include <QUrl>
#include <exception>
#include <qcoro/qcorotimer.h>

namespace tarnix {

namespace {

const QString kTag = QStringLiteral("SettingsPage");

} // namespace

// The two addresses read m_services, not the moved-from parameter, so m_services must stay
// declared before them in the class. An override that is set but empty still wins over the build
// value, and openWebsite() or openMail() then returns false.
SettingsPageState::SettingsPageState(Providers& providers, QWidget* context, SettingsServices services,
                                     Timings timings, QObject* parent)
    : QObject(parent)
    , m_providers(providers)
    , m_context(context)
    , m_services(std::move(services))
    , m_timings(timings)
    , m_websiteUrl(m_services.websiteUrl.value_or(build::websiteUrl()))
    , m_contactEmail(m_services.contactEmail.value_or(build::contactEmail())) {
    if (context)
        m_connectionContext = new PageConnectionContext(context, &providers.servers());
    // Rows 3, 4 and 6 follow the connection, row 9 the theme.
    connect(&providers.connection(), &ConnectionProvider::changed, this, &SettingsPageState::changed);
    connect(&providers.theme(), &ThemeProvider::changed, this, &SettingsPageState::changed);
}

SettingsPageState::~SettingsPageState() = default;

bool SettingsPageState::isConnected() const {
    return m_providers.connection().isConnected();
}
bool SettingsPageState::globalProxy() const {
    return m_providers.connection().globalProxy();
}
bool SettingsPageState::autoConnect() const {
    return m_providers.connection().autoConnect();
}
bool SettingsPageState::isShown() const {
    return UIUtils::isMounted(m_context);
}

// Uses the supplied version service if there is one and the shared instance otherwise; the other
// methods that need a service choose it the same way.
bool SettingsPageState::hasUpdateService() const {
    const VersionService& versions = m_services.versions ? *m_services.versions : VersionService::instance();
    return versions.hasService();
}

// A running check comes first: with an update already found and a new check under way the answer
// is Spinner, and it goes back to NewVersionBadge when the flag clears.
SettingsPageState::VersionAction SettingsPageState::versionAction() const {
    if (m_isCheckingUpdate)
        return VersionAction::Spinner;
    if (!m_availableUpdate)
        return VersionAction::CheckButton;
    return VersionAction::NewVersionBadge;
}

// Starts both loads without waiting for them, so the first values on show are the defaults until
// changed() arrives.
void SettingsPageState::initState() {
    (void)loadAutoStartState();
    (void)loadUpdateInfo();
}

QCoro::Task<void> SettingsPageState::loadAutoStartState() {
    const Attempt alive = m_life.token();
    AutoStartService& service = m_services.autoStart ? *m_services.autoStart : AutoStartService::instance();
    auto asking = service.isEnabled();
    const bool enabled = co_await asking;
    // The token has to be tested first: isShown() reads m_context, which must not happen once the
    // object is destroyed.
    if (!alive || !isShown())
        co_return;
    m_autoStartEnabled = enabled;
    Q_EMIT changed();
}

// The quiet check at start-up: it shows no toast or dialog, and only a found update changes
// anything.
QCoro::Task<void> SettingsPageState::loadUpdateInfo() {
    if (!hasUpdateService())
        co_return;
    const Attempt alive = m_life.token();
    VersionService& versions = m_services.versions ? *m_services.versions : VersionService::instance();
    auto checking = versions.check(false);
    const VersionCheckResult result = co_await checking;
    if (!alive || !isShown())
        co_return;
    // Both parts are required, since hasUpdate without updateInfo would leave the badge with
    // nothing to show.
    if (result.hasUpdate && result.updateInfo) {
        m_availableUpdate = result.updateInfo;
        Q_EMIT changed();
    }
}

// The switch has already flipped when this runs. Success just records the value; a refusal shows a
// toast, asks the service for the real state and sends that back to the row.
QCoro::Task<void> SettingsPageState::setAutoStart(bool value) {
    const Attempt alive = m_life.token();
    AutoStartService& service = m_services.autoStart ? *m_services.autoStart : AutoStartService::instance();
    auto setting = service.setEnabled(value);
    const bool done = co_await setting;
    if (!alive || !isShown())
        co_return;
    if (done) {
        m_autoStartEnabled = value;
        Q_EMIT changed();
        co_return;
    }
    UIUtils::showToast(m_context, AppLocalizations::current().operationFailed(), kFailureRed);
    // The switch shows what the user asked for; put it back to what the system really has.
    auto asking = service.isEnabled();
    const bool enabled = co_await asking;
    if (!alive || !isShown())
        co_return;
    m_autoStartEnabled = enabled;
    // changed() alone would not move the switch back. Say the row value is false and the user
    // flips it on: after a refusal the rebuild brings false again, equal to the previous row
    // value, so the tile would go on showing true. This signal carries the value for a forced
    // resync.
    Q_EMIT autoStartResynced(enabled);
    Q_EMIT changed();
}

void SettingsPageState::setAutoConnect(bool value) {
    (void)m_providers.connection().setAutoConnect(value);
}

// Returns false, with nothing changed, while connected. True means the request was passed on, not
// that it has finished.
bool SettingsPageState::setGlobalProxy(bool value) {
    if (isConnected())
        return false;
    (void)m_providers.connection().setGlobalProxy(value);
    return true;
}

// Explains the blocked row; when not connected a tap here does nothing.
void SettingsPageState::tapGlobalProxyRow() {
    if (isConnected())
        UIUtils::showToast(m_context, AppLocalizations::current().disconnectVpnFirst(), kWarningOrange);
}

void SettingsPageState::tapCustomFilter() {
    if (isConnected()) {
        UIUtils::showToast(m_context, AppLocalizations::current().disconnectVpnFirst(), kWarningOrange);
        return;
    }
    pushPage(new CustomFilterPage(m_services.cleaner.store));
}

void SettingsPageState::openPolicy(bool privacy) {
    pushPage(new PolicyPage(privacy ? PolicyType::Privacy : PolicyType::Terms));
}

// Takes over the page: it goes to m_push if that is set, otherwise to the nearest page stack, and
// is deleted if neither exists. Callers must not use the pointer afterwards.
void SettingsPageState::pushPage(Page* page) {
    if (m_push) {
        m_push(page);
        return;
    }
    // The walk begins at the context widget itself and passes over a Page that has no stack. A
    // null context skips the loop and ends in the delete below.
    for (QWidget* w = m_context; w; w = w->parentWidget()) {
        if (auto* owner = qobject_cast<Page*>(w); owner && owner->stack()) {
            owner->stack()->push(page);
            return;
        }
    }
    AppLogger::instance().warn(QStringLiteral("没有可用的页面栈，无法打开页面"), kTag);
    delete page;
}

// Setting the same value again emits nothing, which spares the rows a needless rebuild.
void SettingsPageState::setChecking(bool checking) {
    if (m_isCheckingUpdate == checking)
        return;
    m_isCheckingUpdate = checking;
    Q_EMIT changed();
}

QCoro::Task<void> SettingsPageState::checkUpdate() {
    // The flag is set before the first wait, so a second click during a check returns here and two
    // checks never overlap.
    if (m_isCheckingUpdate || !hasUpdateService())
        co_return;
    const Attempt alive = m_life.token();
    QPointer<QWidget> context = m_context;
    setChecking(true);
    VersionService& versions = m_services.versions ? *m_services.versions : VersionService::instance();
    try {
        auto checking = versions.check(true);
        const VersionCheckResult result = co_await checking;
        if (alive && isShown()) {
            const AppLocalizations& t = AppLocalizations::current();
            if (result.failed) {
                // Nothing came back: saying "latest version" here would be a guess.
                UIUtils::showToast(context, t.updateFailed(QString()), kFailureRed, kFailureToast);
            } else if (!result.hasUpdate || !result.updateInfo) {
                UIUtils::showToast(context, t.alreadyLatestVersion(), kSuccessGreen);
            } else {
                // The checking flag is still true at this point, so versionAction() keeps
                // answering Spinner; the badge appears when setChecking(false) runs at the end.
                m_availableUpdate = result.updateInfo;
                Q_EMIT changed();
                // Not awaited; a forced update ends the program through the exit interface.
                (void)UIUtils::showUpdateDialog(context, *result.updateInfo, result.forceUpdate);
            }
        }
    } catch (const std::exception& e) {
        if (alive && isShown())
            UIUtils::showToast(context, AppLocalizations::current().updateFailed(errorText(e)), kFailureRed,
                               kFailureToast);
    }
    // Reached after success and after a caught exception alike. It does not ask isShown(): a flag
    // left true would make every later checkUpdate() return at once.
    if (alive)
        setChecking(false);
}

LocaleId SettingsPageState::currentLocale() const {
    return m_providers.locale().activeLocale();
}

QString SettingsPageState::currentLanguageName() const {
    return SupportedLanguages::entryFor(currentLocale()).nativeName;
}

ThemeMode SettingsPageState::themeMode() const {
    return m_providers.theme().themeMode();
}

// System leaves the switch and shares the final return, which also serves any value outside the
// three modes.
QString SettingsPageState::themeModeText(ThemeMode mode, const AppLocalizations& texts) {
    switch (mode) {
    case ThemeMode::Dark:
        return texts.darkTheme();
    case ThemeMode::Light:
        return texts.lightTheme();
    case ThemeMode::System:
        break;
    }
    return texts.systemTheme();
}

// The locale is set at once and the notification texts follow after the delay. The timer has this
// object as its context, so destroying it cancels the call.
void SettingsPageState::chooseLanguage(const LocaleId& locale) {
    (void)m_providers.locale().setLocale(locale);
    const Attempt alive = m_life.token();
    QTimer::singleShot(m_timings.notificationTextsDelay, this, [this, alive] {
        if (alive && isShown())
            m_providers.connection().updateNotificationTexts(m_connectionContext);
    });
}

void SettingsPageState::chooseTheme(ThemeMode mode) {
    (void)m_providers.theme().setThemeMode(mode);
}

QCoro::Task<void> SettingsPageState::showLanguageDialog() {
    const Attempt alive = m_life.token();
    auto* content = new LanguageDialog(currentLocale(), UIUtils::theme(m_context));
    // The list gets half the window's height, so a window 700 high gives 350.
    if (m_context)
        content->setFixedListHeight(m_context->window()->height() / 2);
    auto showing = UIUtils::showDialog(
        m_context, content, {.barrierDismissible = false, .name = QStringLiteral("languageDialog")});
    const QVariant chosen = co_await showing;
    // An invalid QVariant means the dialog closed without a choice, and the language stays as it
    // is.
    if (!alive || !chosen.isValid())
        co_return;
    chooseLanguage(LocaleId::fromString(chosen.toString()));
}

QCoro::Task<void> SettingsPageState::showThemeDialog() {
    const Attempt alive = m_life.token();
    auto* content = new ThemeDialog(themeMode(), UIUtils::theme(m_context));
    auto showing = UIUtils::showDialog(m_context, content,
                                       {.barrierDismissible = false, .name = QStringLiteral("themeDialog")});
    const QVariant chosen = co_await showing;
    // Validity is tested rather than the number, so a chosen index of 0 is not mistaken for a
    // cancelled dialog.
    if (!alive || !chosen.isValid())
        co_return;
    chooseTheme(ThemeProvider::modeFromIndex(chosen.toInt()));
}

bool SettingsPageState::openWebsite() const {
    if (m_websiteUrl.isEmpty())
        return false;
    return UIUtils::openExternalLink(m_websiteUrl);
}

bool SettingsPageState::openMail() const {
    if (m_contactEmail.isEmpty())
        return false;
    // Built from parts so that the address becomes the path directly after the scheme, without the
    // slashes of a web link.
    QUrl mail;
    mail.setScheme(QStringLiteral("mailto"));
    mail.setPath(m_contactEmail);
    return DesktopServices::urlLauncher().open(mail);
}

// Builds a new cleaner on each call: the supplied dependencies are copied, then the provider
// fields are overwritten with the live ones, while others such as the store stay as supplied.
CacheCleaner SettingsPageState::cleaner() const {
    CacheCleanerDeps deps = m_services.cleaner;
    // Null if servers() returns an object that is not a ServerProvider.
    deps.servers = qobject_cast<ServerProvider*>(&m_providers.servers());
    deps.ads = &m_providers.ads();
    deps.connection = &m_providers.connection();
    deps.theme = &m_providers.theme();
    deps.locale = &m_providers.locale();
    QPointer<QWidget> context = m_context;
    // Captures a guarded pointer instead of this, so the cleaner can still ask after the state
    // object is gone.
    deps.stillShown = [context] { return UIUtils::isMounted(context); };
    return CacheCleaner(std::move(deps));
}

// Asks for confirmation, asks again and disconnects if a connection is up, then runs the cleanup
// behind a loading dialog and reports the result.
QCoro::Task<void> SettingsPageState::clearCache() {
    const Attempt alive = m_life.token();
    QPointer<QWidget> context = m_context;
    // A copy, not a reference, so the texts stay valid and in one language across all the waits
    // below.
    const AppLocalizations t = AppLocalizations::current();
    auto asking = UIUtils::showConfirmDialog(context, {.title = t.clearCache(),
                                                       .message = t.clearCacheConfirm(),
                                                       .cancelText = t.cancel(),
                                                       .confirmText = t.clearCache(),
                                                       .confirmColor = kFailureRed});
    if (!co_await asking || !alive || !UIUtils::isMounted(context))
        co_return;
    // From here on only locals are used: the guarded connection, the cleaner and the pause are
    // taken out of the members now. That is why the later checks ask about the context widget and
    // no longer about the token.
    QPointer<ConnectionProvider> connection = &m_providers.connection();
    const CacheCleaner cleaner = this->cleaner();
    const std::chrono::milliseconds pause = m_timings.clearingPause;
    DialogHandle loading;
    try {
        if (connection && connection->isConnected()) {
            auto warning = UIUtils::showConfirmDialog(context, {.title = t.tip(),
                                                                .message = t.clearCacheDisconnectWarning(),
                                                                .cancelText = t.cancel(),
                                                                .confirmText = t.continueText(),
                                                                .confirmColor = kWarningOrange});
            if (!co_await warning || !UIUtils::isMounted(context))
                co_return;
            // Tested again because the provider may have been destroyed while the warning was
            // open.
            if (connection) {
                auto disconnecting = connection->disconnect();
                co_await disconnecting;
            }
        }
        if (!UIUtils::isMounted(context))
            co_return;
        loading = UIUtils::showLoadingDialog(context, t.clearingCache());
        // The wait returns control to the event loop, which lets the loading dialog be drawn
        // before the cleanup starts.
        auto pausing = QCoro::sleepFor(pause);
        co_await pausing;
        auto running = cleaner.runCleanupTasks();
        const bool cleared = co_await running;
        if (!UIUtils::isMounted(context))
            co_return;
        loading.close();
        if (cleared)
            UIUtils::showToast(context, t.cacheCleared(), kSuccessGreen, kClearResultToast);
        else
            UIUtils::showToast(context, t.operationFailed() + QStringLiteral(": 清理过程中发生错误"),
                               kFailureRed, kClearResultToast);
    } catch (const std::exception& e) {
        AppLogger::instance().error(QStringLiteral("清除缓存失败"), kTag, errorText(e));
        // The handle is declared outside the try block so it can be reached here. If disconnect()
        // threw, no loading dialog was opened and this is still the default handle.
        loading.close();
        if (UIUtils::isMounted(context))
            UIUtils::showToast(context, t.operationFailed() + QStringLiteral(": ") + errorText(e),
                               kFailureRed, kClearResultToast);
    }
}

} // namespace tarnix
