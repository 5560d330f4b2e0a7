/*
 * Turns page requests for toasts, dialogs and sheets into calls on the DialogService that is
 * current at that moment, so a service swapped in later serves the next call. Link opening, the
 * mounted check and the update download have their logic here. The download coroutine builds on
 * the others: it tries the browser, falls back to clipboard and toast if the page is still
 * mounted, and ends the process after a delay when the update is forced.
 */
#include "ui/ui_utils.h"

#include "core/error_text.h"
#include "core/redaction.h"
#include "core/tagged_log.h"
#include "platform/url_launcher.h"
#include "ui/desktop_services.h"

#include <QStringList>
#include <QUrl>
#include <exception>
#include <qcoro/qcorotimer.h>

namespace tarnix {
namespace {

const TaggedLog kLog(QStringLiteral("UIUtils"));

} // namespace

// Walks from the widget itself up through its parents, so one finished page or closed layer at any
// level makes the answer false. A button whose dialog layer has closed is thus unmounted even
// while the button object still exists.
bool UIUtils::isMounted(const QWidget* context) {
    if (!context || !OverlayHost::of(context))
        return false;
    for (const QWidget* w = context; w; w = w->parentWidget()) {
        if (auto* page = qobject_cast<const Page*>(w); page && page->hasFinished())
            return false;
        if (auto* layer = qobject_cast<const OverlayLayer*>(w); layer && layer->isClosed())
            return false;
    }
    return true;
}

void UIUtils::showToast(QWidget* context, const QString& message, std::optional<QColor> background,
                        std::chrono::milliseconds duration) {
    DialogService::current().showToast(context,
                                       {.message = message, .background = background, .duration = duration});
}

void UIUtils::showSnackBar(QWidget* context, SnackBarRequest request) {
    DialogService::current().showSnackBar(context, std::move(request));
}

QCoro::Task<bool> UIUtils::showConfirmDialog(QWidget* context, ConfirmDialogArgs args) {
    // Not a coroutine itself: the service is called at once and its task goes straight to the
    // caller, who awaits it.
    return DialogService::current().showConfirmDialog(context, std::move(args));
}

DialogHandle UIUtils::showLoadingDialog(QWidget* context, const QString& message, const QString& detail) {
    return DialogService::current().showLoadingDialog(context, message, detail);
}

QCoro::Task<void> UIUtils::showUpdateDialog(QWidget* context, UpdateInfo info, bool forced) {
    return DialogService::current().showUpdateDialog(context, std::move(info), forced);
}

QCoro::Task<QVariant> UIUtils::showDialog(QWidget* context, QWidget* content, DialogOptions options) {
    return DialogService::current().showDialog(context, content, std::move(options));
}

QCoro::Task<QVariant> UIUtils::showBottomSheet(QWidget* context, QWidget* content, SheetOptions options) {
    return DialogService::current().showBottomSheet(context, content, std::move(options));
}

bool UIUtils::closeDialog(const QWidget* inside, const QVariant& value) {
    // Goes to the overlay directly, so a replaced DialogService does not see this call.
    return OverlayHost::closeWith(inside, value);
}

bool UIUtils::openExternalLink(const QString& url) {
    // Strict parsing makes a malformed address, such as one with a stray percent sign, invalid
    // instead of repairing it.
    const QUrl parsed(url, QUrl::StrictMode);
    if (!parsed.isValid() || !platform::UrlLauncher::isAllowed(parsed)) {
        // Logs the given text, since an invalid QUrl would come out empty.
        kLog.warn(QStringLiteral("链接不可打开: ") + redactUrl(url));
        return false;
    }
    if (!DesktopServices::urlLauncher().open(parsed)) {
        kLog.warn(QStringLiteral("无法打开链接: ") + redactUrl(url));
        return false;
    }
    return true;
}

OptionTile* UIUtils::optionTile(const QWidget* context, OptionTileArgs args) {
    // No parent is passed; the context serves for the theme, and the caller must place the tile in
    // a layout or under a parent.
    return new OptionTile(std::move(args), themeOf(context));
}

ListTile* UIUtils::listTile(const QWidget* context, ListTileArgs args) {
    return new ListTile(std::move(args), themeOf(context));
}

QCoro::Task<void> openUpdateDownload(QWidget* context, UpdateInfo info, bool forced, AppLocalizations texts,
                                     UpdateDownloadTimings timings) {
    // Turns null if the widget is destroyed, which isMounted answers with false.
    QPointer<QWidget> ctx(context);
    try {
        const QString address = info.windowsDownloadUrl();
        const QUrl url(address, QUrl::StrictMode);
        bool opened = false;
        // The address comes from the service: only an https installer goes to the browser.
        if (url.isValid() && url.scheme() == QLatin1String("https") && !url.host().isEmpty()) {
            opened = DesktopServices::urlLauncher().open(url);
            if (!opened)
                kLog.warn(QStringLiteral("无法打开下载链接: ") + redactUrl(address));
        } else {
            kLog.warn(QStringLiteral("下载链接不是 https，未打开: ") + redactUrl(address));
        }
        if (!opened && UIUtils::isMounted(ctx)) {
            // Reached when the address was refused or the launcher failed; with the page gone, the
            // clipboard stays untouched too.
            DesktopServices::clipboard().setText(address);
            UIUtils::showToast(ctx, texts.linkCopied(), std::nullopt, timings.linkCopiedToast);
        }
    } catch (const std::exception& e) {
        kLog.error(QStringLiteral("跳转下载链接失败"), errorText(e));
        // Leaves before the forced exit, so after an exception the program keeps running.
        co_return;
    } catch (...) {
        kLog.error(QStringLiteral("跳转下载链接失败"));
        co_return;
    }
    if (!forced)
        co_return;
    // Suspends without blocking, so the event loop goes on; the context is not touched afterwards.
    co_await QCoro::sleepFor(timings.forcedExitDelay);
    // Through the one exit interface: the shell's clean-up restores the system proxy first.
    DesktopServices::processExit().exitProcess(0);
}

} // namespace tarnix
