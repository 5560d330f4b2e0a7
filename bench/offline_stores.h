#pragma once
// The node stores of the benches on a private preferences file: the custom servers without a
// latency test, and the subscriptions with no service address, so nothing is downloaded.
#include "core/http_service.h"
#include "core/preferences_store.h"
#include "nodes/custom_server_store.h"
#include "platform/clock.h"
#include "sources/subscription_manager.h"

#include <QTemporaryDir>

namespace tarnix::bench {

struct OfflineStores {
    static SubscriptionSettings offline() {
        SubscriptionSettings s;
        s.baseUrl.clear();
        return s;
    }

    QTemporaryDir dir;
    platform::ManualClock clock;
    NodeIdGenerator ids{clock};
    PreferencesStore prefs{dir.filePath(QStringLiteral("preferences.json"))};
    CustomServerStore customs{prefs, nullptr, clock, ids};
    HttpService http;
    SubscriptionManager manager{prefs, http, customs, clock, offline()};
};

} // namespace tarnix::bench
