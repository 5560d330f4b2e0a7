#pragma once

namespace tarnix {

// The subscription id of the nodes that ship with the app.
inline constexpr char kBuiltInSubscriptionId[] = "built_in_subscription";

} // namespace tarnix
