#pragma once
// What the page widgets share in carrying out their rules' outcomes.
#include "pages/page_outcome.h"

#include <QWidget>
#include <functional>
#include <qcoro/qcorotask.h>

namespace tarnix {

class ServerListSource;
class ServerProvider;

// Shows the toast over the context's window. It belongs to the window's root, so it stays on screen
// when the page or dialog closes right after it.
void showOutcomeToast(QWidget* context, const ToastRequest& toast);

// One reload of the server provider (reloadCustomNodes, reloadSubscriptionNodes) as the rules call
// it; none when the list is no provider. The provider may go first: the call then does nothing.
std::function<QCoro::Task<void>()> providerReload(ServerListSource* servers,
                                                  QCoro::Task<void> (ServerProvider::*reload)());

} // namespace tarnix
