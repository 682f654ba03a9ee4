#pragma once
// The periodic fetch of the active subscription, started by the supervisor
// pass and after a connect.

#include <chrono>

#include <asio/awaitable.hpp>

#include "tovan/app/engine/engine.hpp"

namespace tovan::app {

// After a failed refresh, the next one is this far off.
inline constexpr std::chrono::seconds kRefreshRetryDelay{120};

// Fetches the active subscription again and applies it. False only when the
// service rejected the active ID (that has then been handled).
asio::awaitable<bool> refresh_subscription(Engine& e);

// The fetch and application of `connect.hpp` and the refresh above.
class SubscriptionSync : public SubscriptionSteps {
 public:
  asio::awaitable<SubscriptionOutcome> check_and_apply_subscription(Engine& e) override;
  asio::awaitable<bool> refresh_subscription(Engine& e) override;
};

}  // namespace tovan::app
