/*
 * Opens toasts, snack bars, dialogs and sheets in the overlay host found through the context
 * widget. Each request first checks that the context is still mounted and otherwise ends quietly
 * with nothing, false, an empty handle or an invalid QVariant. The awaited dialogs then suspend on
 * the handle's result, while the loading dialog hands its handle straight back. The service in use
 * and the update dialog factory are process-wide state kept here.
 */
#include "ui/dialog_service.h"

#include "core/error_text.h"
#include "core/tagged_log.h"
#include "ui/confirm_dialog.h"
#include "ui/toast_view.h"
#include "ui/ui_utils.h"

#include <QPointer>
#include <exception>

namespace tarnix {
namespace {

const TaggedLog kLog(QStringLiteral("UIUtils"));

DialogService* g_current = nullptr;

// A local static is built on first use, so a factory can be registered during static
// initialisation of another file, whatever the order.
UpdateDialogFactory& factorySlot() {
    static UpdateDialogFactory factory;
    return factory;
}

} // namespace

DialogService& DialogService::standard() {
    static OverlayDialogService service;
    return service;
}

DialogService& DialogService::current() {
    return g_current ? *g_current : standard();
}

DialogService* DialogService::setCurrent(DialogService* service) {
    DialogService* previous = g_current;
    g_current = service;
    return previous;
}

void DialogService::setUpdateDialogFactory(UpdateDialogFactory factory) {
    factorySlot() = std::move(factory);
}

// This refers to the slot itself, so a later registration changes what the reference shows; copy
// it to keep the old factory.
const UpdateDialogFactory& DialogService::updateDialogFactory() {
    return factorySlot();
}

void OverlayDialogService::showToast(QWidget* context, ToastArgs args) {
    // A page that is gone shows nothing; a toast asked for just before its page closes stays.
    if (!UIUtils::isMounted(context))
        return;
    Toasts::show(OverlayHost::of(context), args.message, args.background, args.duration);
}

void OverlayDialogService::showSnackBar(QWidget* context, SnackBarRequest request) {
    if (!UIUtils::isMounted(context))
        return;
    SnackBarView::present(OverlayHost::of(context), {.message = std::move(request.message),
                                                     .background = request.background,
                                                     .duration = request.duration,
                                                     .actionText = std::move(request.actionText),
                                                     .onAction = std::move(request.onAction)});
}

QCoro::Task<bool> OverlayDialogService::showConfirmDialog(QWidget* context, ConfirmDialogArgs args) {
    QPointer<QWidget> ctx(context);
    // Declared outside the try because the wait comes after it: the handlers cover building and
    // opening only, and an exception out of the wait reaches whoever awaits the task.
    DialogHandle handle;
    try {
        if (!UIUtils::isMounted(ctx))
            co_return false;
        OverlayHost* host = OverlayHost::of(ctx);
        auto* content = new ConfirmDialog(std::move(args), host->theme());
        handle = host->open(
            content,
            {.barrierDismissible = false, .backDismissible = true, .name = QStringLiteral("confirmDialog")});
    } catch (const std::exception& e) {
        kLog.error(QStringLiteral("显示确认对话框失败"), errorText(e));
        co_return false;
    } catch (...) {
        kLog.error(QStringLiteral("显示确认对话框失败"));
        co_return false;
    }
    const QVariant value = co_await handle.result();
    // Only a stored bool true counts as consent. toBool() alone would also accept the integer 1 or
    // the text "yes"; with the type check these give false, as an invalid value does.
    co_return value.typeId() == QMetaType::Bool&& value.toBool();
}

// Returns at once instead of waiting. Neither the barrier nor back closes this dialog, so the
// caller has to see to its end, and must expect an empty handle when the context is gone.
DialogHandle OverlayDialogService::showLoadingDialog(QWidget* context, QString message, QString detail) {
    if (!UIUtils::isMounted(context))
        return {};
    OverlayHost* host = OverlayHost::of(context);
    auto* content = new LoadingDialog(message, detail, host->theme());
    return host->open(content, {.barrierDismissible = false,
                                .backDismissible = false,
                                .name = QStringLiteral("loadingDialog"),
                                .compact = true});
}

QCoro::Task<void> OverlayDialogService::showUpdateDialog(QWidget* context, UpdateInfo info, bool forced) {
    QPointer<QWidget> ctx(context);
    DialogHandle handle;
    try {
        if (!UIUtils::isMounted(ctx))
            co_return;
        const UpdateDialogFactory& factory = DialogService::updateDialogFactory();
        // Calling an empty std::function would throw and be logged as a general exception; testing
        // first logs the actual reason.
        if (!factory) {
            kLog.error(QStringLiteral("显示更新对话框失败"), QStringLiteral("no update dialog"));
            co_return;
        }
        QWidget* content = factory(info, forced);
        if (!content) {
            kLog.error(QStringLiteral("显示更新对话框失败"), QStringLiteral("no update dialog"));
            co_return;
        }
        // The barrier never closes this dialog. With forced true back is off as well, which leaves
        // only the ways out that the content itself offers.
        handle = OverlayHost::of(ctx)->open(content, {.barrierDismissible = false,
                                                      .backDismissible = !forced,
                                                      .name = QStringLiteral("updateDialog")});
    } catch (const std::exception& e) {
        kLog.error(QStringLiteral("显示更新对话框失败"), errorText(e));
        co_return;
    } catch (...) {
        kLog.error(QStringLiteral("显示更新对话框失败"));
        co_return;
    }
    // The value is dropped; the wait only makes the task last as long as the dialog.
    co_await handle.result();
}

QCoro::Task<QVariant> OverlayDialogService::showDialog(QWidget* context, QWidget* content,
                                                       DialogOptions options) {
    if (!UIUtils::isMounted(context)) {
        // Deleted directly, not through deleteLater(), so the caller's pointer is already dangling
        // when the task finishes.
        delete content;
        co_return QVariant();
    }
    // The handle is a temporary that lives until the full expression ends, so it stays alive
    // throughout the wait.
    co_return co_await OverlayHost::of(context)->open(content, std::move(options)).result();
}

QCoro::Task<QVariant> OverlayDialogService::showBottomSheet(QWidget* context, QWidget* content,
                                                            SheetOptions options) {
    if (!UIUtils::isMounted(context)) {
        delete content;
        co_return QVariant();
    }
    co_return co_await OverlayHost::of(context)->openSheet(content, std::move(options)).result();
}

} // namespace tarnix
