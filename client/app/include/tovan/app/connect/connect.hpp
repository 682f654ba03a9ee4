#pragma once
// From "the user wants to be connected" to a running core that carries the
// system's traffic, and back: the subscription fetch and its application,
// the node-list push to a running core, the connect flow and the stop.

#include <chrono>
#include <functional>
#include <cstdint>
#include <optional>
#include <string>

#include <asio/awaitable.hpp>
#include <tl/expected.hpp>

#include "tovan/app/engine/conn_state.hpp"
#include "tovan/app/engine/engine.hpp"
#include "tovan/app/store/sub_cache.hpp"
#include "tovan/core/subscription.hpp"

namespace tovan::app {

inline constexpr std::string_view kInvalidIdNotice = "服务 ID 已失效，请重新输入";
inline constexpr std::uint16_t kMixedPort = 17890;
inline constexpr int kVersionAttempts = 30;
inline constexpr int kGroupAttempts = 10;
inline constexpr std::chrono::milliseconds kCorePollPause{300};
inline constexpr std::chrono::milliseconds kHelperWait{15'000};

// The lock a list puts on the connection: LockedTraffic, LockedExpired, or
// none when it is usable. `elapsed_secs`: seconds since the fetch.
std::optional<ConnState> subscription_lock(const Fetched& f, std::int64_t elapsed_secs);

// Installs a node list in the engine and, when usable and a core runs, in
// the core. Returns the list's lock; changes no connection state. `beside`
// is given the list on the pool while its node file is written.
asio::awaitable<std::optional<ConnState>> push_node_provider(Engine& e, Fetched fetched, Instant fetched_at,
                                                             std::function<void(const Fetched&)> beside = {});

asio::awaitable<tl::expected<Fetched, FetchError>> fetch_subscription(Engine& e, std::string id);
// The protected cache file of the ID whose key is `key`, written or deleted
// on the blocking pool; a failure is ignored. The list is lent to the save
// and is back in `fetched` when it ends, never copied.
asio::awaitable<void> write_sub_cache(Engine& e, std::string key, Fetched& fetched, std::int64_t fetched_unix);
asio::awaitable<void> drop_sub_cache(Engine& e, std::string key);
asio::awaitable<void> apply_subscription(Engine& e, std::string id, Fetched fetched);
asio::awaitable<void> on_subscription_invalid(Engine& e);
asio::awaitable<SubscriptionOutcome> check_and_apply_subscription(Engine& e);

// Takes the operation lock itself.
asio::awaitable<void> switch_connection(Engine& e, bool on);
// The caller holds the operation lock.
asio::awaitable<void> run_connect(Engine& e);
// Restores the system proxy, stops a core we started, resets the line state.
// The caller holds the operation lock and sets the connection state.
asio::awaitable<void> stop_core(Engine& e);
asio::awaitable<void> stop_core_exclusive(Engine& e);
asio::awaitable<void> mark_connected(Engine& e);
// A copy of the saved ID at `index`, or of the active one.
asio::awaitable<std::optional<std::string>> service_id_at(Engine& e, std::optional<std::uint64_t> index);

// The connect and stop flows above.
class ConnectFlow : public ConnectionSteps {
 public:
  asio::awaitable<void> run_connect(Engine& e) override;
  asio::awaitable<void> stop_core(Engine& e) override;
  asio::awaitable<void> switch_connection(Engine& e, bool on) override;
  asio::awaitable<void> stop_core_exclusive(Engine& e) override;
};

}  // namespace tovan::app
