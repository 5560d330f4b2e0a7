#pragma once
// UIUtils: the one place from which pages show transient messages and modal dialogs. Every call
// takes the page (or any widget inside it) as its context; a context that is gone (null, popped,
// outside a window with an overlay) shows nothing, and the confirm dialog then answers false.
// Nothing here blocks: dialogs are awaited with co_await, and after each co_await the caller checks
// that its page still exists (QPointer) before touching it.
//
//     UIUtils::showToast(this, t.saveSuccess(), kSuccessGreen);            // 4 s; one toast at a time
//     UIUtils::showSnackBar(this, {.message = t.copied()});                // bottom bar, 4 s
//     QPointer<ServersPage> self(this);
//     const bool yes = co_await UIUtils::showConfirmDialog(this, {
//         .title = t.deleteServer(), .message = t.confirmDelete(), .confirmColor = kFailureRed});
//     if (!self || !yes) co_return;
//     DialogHandle busy = UIUtils::showLoadingDialog(this, t.testing(), t.pleaseWait());
//     ... co_await work ...;
//     busy.close();                                  // closes the loading dialog, never another one
//     const QVariant v = co_await UIUtils::showDialog(this, new MyDialog, {.name = "myDialog"});
//     const QVariant o = co_await UIUtils::showBottomSheet(this, sheet, {.name = "fragmentSheet"});
//     // inside a dialog or sheet, a button closes it with its value:
//     UIUtils::closeDialog(button, QVariant(2));
//
// Tests: the real overlay (see ui/overlay_host.h for finding layers and clicking their buttons;
// ui/confirm_dialog.h names the confirm dialog's buttons), or a scripted DialogService
// (ui/dialog_service.h; tests/support/ui_fakes) that records requests and answers confirm dialogs.
// Clipboard, process exit and link opening go through ui/desktop_services.h, which tests replace
// with the recording fakes of tests/support/ui_fakes.
#include "core/app_localizations.h"
#include "sources/update_info.h"
#include "ui/dialog_service.h"
#include "ui/icon_table.h"
#include "ui/overlay_host.h"
#include "ui/page.h"
#include "ui/palette.h"
#include "ui/shared_widgets.h"

#include <QColor>
#include <QPointer>
#include <QString>
#include <QVariant>
#include <chrono>
#include <optional>
#include <qcoro/qcorotask.h>
#include <type_traits>
#include <vector>

namespace tarnix {

class UIUtils {
public:
    static constexpr std::chrono::milliseconds kToastDuration{4000};

    // Still on screen: alive, inside a window with an overlay, and neither its page nor its dialog
    // has left.
    static bool isMounted(const QWidget* context);
    // The theme of the context's window.
    static const Theme& theme(const QWidget* context) { return themeOf(context); }

    // Returns at once; the toast appears at the top of the window after this turn and replaces one
    // on screen. Default colour #424242 (dark) or #333333 (light).
    static void showToast(QWidget* context, const QString& message, std::optional<QColor> background = {},
                          std::chrono::milliseconds duration = kToastDuration);
    static void showSnackBar(QWidget* context, SnackBarRequest request);

    // True only when the confirm button ("deleteAllNodes" in the delete layout) was pressed; false
    // when closed otherwise, for a gone context, or when showing failed. Never throws.
    static QCoro::Task<bool> showConfirmDialog(QWidget* context, ConfirmDialogArgs args);
    // Not dismissible by Esc or an outside click; the caller closes it through the handle.
    static DialogHandle showLoadingDialog(QWidget* context, const QString& message,
                                          const QString& detail = {});
    // Completes when the update dialog closes; Esc closes it only when the update is not forced.
    static QCoro::Task<void> showUpdateDialog(QWidget* context, UpdateInfo info, bool forced);
    // Any content as a modal dialog or a bottom sheet; the value it closed with (invalid: none).
    static QCoro::Task<QVariant> showDialog(QWidget* context, QWidget* content, DialogOptions options = {});
    static QCoro::Task<QVariant> showBottomSheet(QWidget* context, QWidget* content,
                                                 SheetOptions options = {});
    // Closes the dialog or sheet that holds the widget with a value.
    static bool closeDialog(const QWidget* inside, const QVariant& value = {});

    // Opens a link from outside (the service, a notice) through the desktop's link opener, which
    // takes only http(s) with a host and mailto; anything else is logged and never handed on.
    // False when refused or when the opener failed: the caller shows its "cannot open" message.
    static bool openExternalLink(const QString& url);

    // One choice of a choice sheet.
    static OptionTile* optionTile(const QWidget* context, OptionTileArgs args);
    // A dense list row.
    static ListTile* listTile(const QWidget* context, ListTileArgs args);
};

struct UpdateDownloadTimings {
    std::chrono::milliseconds forcedExitDelay{500};
    std::chrono::milliseconds linkCopiedToast{5000};
};

// The update dialog's "goToDownload" action: opens the installer (https only) in the browser, else
// puts its address on the clipboard with a 5 s "linkCopied" toast; a forced update then ends the
// process through DesktopServices::processExit() 500 ms later. The dialog stays open otherwise.
QCoro::Task<void> openUpdateDownload(QWidget* context, UpdateInfo info, bool forced,
                                     AppLocalizations texts = AppLocalizations::current(),
                                     UpdateDownloadTimings timings = {});

// Applies the change and repaints only while the widget still exists and is mounted; answers
// whether it ran.
template <typename W, typename F> bool safeSetState(const QPointer<W>& state, F&& change) {
    static_assert(std::is_base_of_v<QWidget, W>);
    if (!state || !UIUtils::isMounted(state.data()))
        return false;
    std::forward<F>(change)();
    state->update();
    return true;
}

} // namespace tarnix
