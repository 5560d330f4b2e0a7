/*
 * Turns toast requests into calls on the shared toast helper and wraps a provider reload as a
 * callable task. The request's kind picks the colour, and the reload holds its provider weakly, so
 * it may be kept longer than the provider lives.
 */
#include "pages/outcome_display.h"

#include "sources/server_provider.h"
#include "ui/overlay_host.h"
#include "ui/palette.h"
#include "ui/ui_utils.h"

#include <QPointer>
#include <chrono>

namespace tarnix {

namespace {

std::optional<QColor> toastColor(ToastKind kind) {
    switch (kind) {
    case ToastKind::Success:
        return kSuccessGreen;
    case ToastKind::Failure:
        return kFailureRed;
    case ToastKind::Refused:
        return kWarningOrange;
    case ToastKind::Info:
        return kAccentBlue;
    case ToastKind::Plain:
        break;
    }
    return std::nullopt;
}

} // namespace

void showOutcomeToast(QWidget* context, const ToastRequest& toast) {
    OverlayHost* host = OverlayHost::of(context);
    UIUtils::showToast(host ? host->root() : context, toast.text, toastColor(toast.kind),
                       std::chrono::milliseconds(toast.durationMs));
}

std::function<QCoro::Task<void>()> providerReload(ServerListSource* servers,
                                                  QCoro::Task<void> (ServerProvider::*reload)()) {
    // The cast yields null for a null list and for another list type alike, so callers get an
    // empty function and must test it before calling.
    QPointer<ServerProvider> provider = qobject_cast<ServerProvider*>(servers);
    if (!provider)
        return {};
    return [provider, reload]() -> QCoro::Task<void> {
        if (!provider)
            co_return;
        auto reloading = (provider.data()->*reload)();
        co_await reloading;
    };
}

} // namespace tarnix
