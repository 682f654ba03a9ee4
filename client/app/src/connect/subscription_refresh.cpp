/*
 * Downloads the active service's subscription again and applies it, one run at a time. A run
 * claims the refresh mark under the state lock, fetches without holding the op lock, then takes
 * the op lock and acts on the answer only if the same service is still active. The result is false
 * only when the fetch failed with something other than a network error.
 */
#include "tovan/app/connect/subscription_refresh.hpp"

#include <optional>
#include <string>
#include <utility>

#include "tovan/app/connect/connect.hpp"
#include "tovan/app/engine/task.hpp"
#include "tovan/app/engine/view_push.hpp"

namespace tovan::app {

asio::awaitable<bool> refresh_subscription(Engine& e) {
  const std::optional<std::string> id = co_await e.state.with([](EngineState& s) -> std::optional<std::string> {
    if (s.subscription.refresh_running) return std::nullopt;
    std::optional<std::string> active = active_service_id(s);
    if (active) s.subscription.start_refresh();
    return active;
  });
  if (!id) co_return true;
  BusyGuard busy(e, [](EngineState& s) { s.subscription.refresh_done(); });
  std::string fetch_id = *id;
  auto got = co_await fetch_subscription(e, std::move(fetch_id));

  auto op = co_await e.op_lock.lock();
  // The active service may have changed during the download, so an answer for the old one is
  // dropped, good or bad.
  const bool same = co_await e.state.with([&](EngineState& s) {
    busy.release(s);
    return active_service_id(s) == id;
  });
  if (!same) co_return true;

  if (!got) {
    if (got.error() != FetchError::Net) {
      co_await on_subscription_invalid(e);
      co_return false;
    }
    // A network failure does not show that the subscription is bad, so it is kept and a retry time
    // is noted.
    const Instant later = e.ports.clock.monotonic() + kRefreshRetryDelay;
    const bool third = co_await e.state.with([&](EngineState& s) {
      return s.subscription.refresh_failed(later);
    });
    if (third) co_await emit_view(e);
    co_return true;
  }
  co_await e.state.with([](EngineState& s) { s.subscription.refresh_worked(); });
  co_await apply_subscription(e, std::move(*id), std::move(*got));
  co_return true;
}

asio::awaitable<SubscriptionOutcome> SubscriptionSync::check_and_apply_subscription(Engine& e) {
  return app::check_and_apply_subscription(e);
}
asio::awaitable<bool> SubscriptionSync::refresh_subscription(Engine& e) { return app::refresh_subscription(e); }

}  // namespace tovan::app
