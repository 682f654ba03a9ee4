/*
 * Fetches the node list of the active ID and puts it to use. check_and_apply_subscription fetches,
 * then apply_subscription records a summary, queues the cache save and hands the list to
 * push_node_provider. That builds the node file and line tables off the state lock, swaps them in
 * as one step and updates a running core. A list can also lock the connection through used-up
 * traffic or expiry: push_node_provider only reports this, and its callers stop the core and set
 * the state. Saves and removals of cache files take numbered turns, so a late save does not undo a
 * newer change.
 */
#include <algorithm>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <unordered_map>
#include <utility>

#include <asio/co_spawn.hpp>
#include <asio/experimental/deferred.hpp>
#include <asio/experimental/parallel_group.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "tovan/app/engine/view_push.hpp"
#include "tovan/app/runtime/blocking_pool.hpp"
#include "tovan/app/connect/connect.hpp"
#include "tovan/app/store/file_turns.hpp"
#include "tovan/app/store/sub_cache.hpp"
#include "tovan/core/node.hpp"
#include "tovan/core/provider.hpp"
#include "tovan/core/subid.hpp"

namespace tovan::app {

namespace {

// Compares with the room left above b, since the sum itself could wrap: the maximum less 5, plus
// 10, gives the maximum and not 4.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// Signed overflow is undefined in C++, so both directions are tested before the addition.
std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
  if (b > 0 && a > std::numeric_limits<std::int64_t>::max() - b) return std::numeric_limits<std::int64_t>::max();
  if (b < 0 && a < std::numeric_limits<std::int64_t>::min() - b) return std::numeric_limits<std::int64_t>::min();
  return a + b;
}

// Groups lines by server, with Hysteria2 lines kept apart from others on the same one: server "s1"
// gives "hy2:s1" for Hysteria2 and "s1" otherwise.
std::string host_key(const Node& node) {
  return std::holds_alternative<Hysteria2>(node.proto) ? "hy2:" + node.server : node.server;
}

}  // namespace

// Says whether the list forbids connecting. Traffic is checked before expiry, so a list that fails
// both is locked for traffic. Without user info there is no lock.
std::optional<ConnState> subscription_lock(const Fetched& f, std::int64_t elapsed_secs) {
  if (!f.info) return std::nullopt;
  const UserInfo& info = *f.info;
  // A total of zero means no limit. Upload 60 and download 40 against a total of 100 already lock,
  // as reaching the limit is enough. The capped sum keeps huge counters from wrapping to a small
  // number.
  if (!(info.unknown & UserInfo::kTotalUnknown) && info.total != 0 &&
      saturating_add(info.upload, info.download) >= info.total) {
    return ConnState::LockedTraffic;
  }
  // The service's own time plus the seconds since the fetch is compared, not the local wall clock.
  // With service time 900 and expiry 1000, the lock comes once 100 seconds have passed.
  if (!(info.unknown & UserInfo::kExpireUnknown) && info.expire > 0 &&
      saturating_add(f.server_now, elapsed_secs) >= info.expire) {
    return ConnState::LockedExpired;
  }
  return std::nullopt;
}

namespace {

struct LineTables {
  LineState::Groups groups;
  LineState::Endpoints endpoints;
};

// Names and nodes are paired by position, so there must be a node for each name. If a name came
// twice, the later node would win.
LineTables line_tables(const std::vector<Node>& nodes, const std::vector<std::string>& names) {
  LineTables t;
  t.groups.reserve(names.size());
  t.endpoints.reserve(names.size());
  for (std::size_t i = 0; i < names.size(); ++i) {
    t.groups[names[i]] = host_key(nodes[i]);
    t.endpoints[names[i]] = {nodes[i].server, nodes[i].port};
  }
  return t;
}

}  // namespace

// Puts a list in use and returns the lock it implies, without stopping the core or changing the
// connection state. The optional callback runs on the pool while other jobs read the same list, so
// it may only read it.
asio::awaitable<std::optional<ConnState>> push_node_provider(Engine& e, Fetched fetched, Instant fetched_at,
                                                             std::function<void(const Fetched&)> beside) {
  const auto elapsed =
      std::chrono::duration_cast<std::chrono::seconds>(e.ports.clock.monotonic() - fetched_at).count();
  // Must come before the list is moved into shared ownership below. A fetch instant ahead of the
  // clock counts as no time elapsed.
  const std::optional<ConnState> lock = subscription_lock(fetched, std::max<std::int64_t>(elapsed, 0));

  // Shared with the pool's jobs, which outlive this frame if it is destroyed.
  auto list = std::make_shared<Fetched>(std::move(fetched));
  auto names = std::make_shared<std::vector<std::string>>(proxy_ids(list->nodes));
  // The names are registered for redaction before the list reaches the engine or the core.
  platform::set_log_redaction_names(*names);

  // The node file, the line tables and what the caller does beside (the
  // cache's copy) only read the list: they are made side by side on the pool.
  namespace ax = asio::experimental;
  auto& pool = e.ports.blocking;
  auto write_file = [list, names] {
    return std::make_shared<const std::string>(build_provider_file(list->nodes, *names));
  };
  auto tables = [list, names] { return line_tables(list->nodes, *names); };
  auto aside = [list, beside = std::move(beside)] {
    if (beside) beside(*list);
  };
  auto ex = co_await asio::this_coro::executor;
  auto group = ax::make_parallel_group(asio::co_spawn(ex, runtime::run_blocking(pool, std::move(write_file)), ax::deferred),
                                       asio::co_spawn(ex, runtime::run_blocking(pool, std::move(tables)), ax::deferred),
                                       asio::co_spawn(ex, runtime::run_blocking(pool, std::move(aside)), ax::deferred));
  // Waits for all three jobs even when one throws. An exception is then rethrown before the state
  // is touched, so the old list stays in use as a whole.
  auto made = group.async_wait(ax::wait_for_all(), asio::use_awaitable);
  auto [order, file_error, node_file, tables_error, t, aside_error] = co_await std::move(made);
  for (const std::exception_ptr& error : {file_error, tables_error, aside_error})
    if (error) std::rethrow_exception(error);

  // Everything is built before the lock. The old list, file and tables come
  // back from the swaps and are freed on the pool, off the lock and off the
  // start's way.
  struct Previous {
    std::optional<Fetched> list;
    std::shared_ptr<const std::string> file;
    std::vector<std::string> names;
    LineTables tables;
  };
  auto previous = std::make_shared<Previous>(Previous{std::move(*list), node_file, {}, {}});
  ControllerClientPtr controller = co_await e.state.with([&](EngineState& s) {
    // Read before the swap, after which this place holds the old list.
    const std::chrono::seconds interval = refresh_interval(previous->list->update_hours);
    // Lines and subscription change in the same step, so no reader sees the new names with the old
    // list.
    s.lines.take_nodes(*names, t.groups, t.endpoints);
    s.subscription.take(previous->list, previous->file, fetched_at, interval);
    return s.connection.controller;
  });
  previous->names = std::move(*names);
  previous->tables = std::move(t);
  pool.post([previous = std::move(previous)]() mutable { previous.reset(); });

  // Without a core there is nothing to update, as start_core sends the node file itself; with a
  // lock, the caller stops the core.
  if (lock || !controller) co_return lock;
  // Named first: GCC 12 destroys some temporaries of a co_await expression twice.
  Request write{request::WriteProvider{*node_file}};
  HelperLink link = e.helper_link();
  auto answer = co_await helper_request(link, std::move(write));
  // The core is told to reload only after the helper has written the new file; otherwise it would
  // read the old one again.
  if (answer && answer->ok) {
    auto reload = [controller] { return controller->reload_provider(); };
    co_await runtime::run_blocking(e.ports.blocking, std::move(reload));
  }
  co_return lock;
}

// The fetch for the active ID. Besides returning the list it logs the outcome and stores how far
// the local clock is from the server's.
asio::awaitable<tl::expected<Fetched, FetchError>> fetch_subscription(Engine& e, std::string id) {
  auto client = e.http_client;
  const std::int64_t now = unix_now_secs(e.ports.clock);
  auto fetch = [client, id, now] { return http_get_capped(*client, id, now); };
  tl::expected<Fetched, FetchError> got = co_await runtime::run_blocking(e.ports.blocking, std::move(fetch));
  if (!got) {
    log_info(e, got.error() == FetchError::Net ? "fetch_net" : "fetch_invalid");
    co_return got;
  }
  // The local clock is read again after the fetch, so the request's duration is not taken for a
  // clock error. A difference of 29 seconds becomes 0, while 30 is kept.
  std::int64_t offset = got->server_now - unix_now_secs(e.ports.clock);
  if (offset > -30 && offset < 30) offset = 0;
  co_await e.state.with([offset](EngineState& s) { s.report.set_clock_offset(offset); });
  log_info(e, "fetch_ok", static_cast<std::int64_t>(got->nodes.size()));
  co_return got;
}

namespace {

// Cache saves on a fetch are not awaited, so every save and removal of a
// cache file goes in turns.
FileTurns& cache_turns() {
  static FileTurns turns;
  return turns;
}

// The save holds the list shared, so a task that ends first leaves it
// nothing dangling.
std::function<void()> cache_save(Engine& e, const std::string& key, std::shared_ptr<const SubCache> cache) {
  auto folder = e.data_folder();
  auto& dp = e.ports.data_protection;
  // The turn is taken when the save is prepared, not when it runs, so the order holds even if the
  // pool runs the jobs in another order.
  const std::uint64_t turn = cache_turns().take(sub_cache_path(folder, key));
  return [&dp, folder = std::move(folder), key, turn, cache = std::move(cache)] {
    cache_turns().run(sub_cache_path(folder, key), turn, [&] { save_sub_cache(dp, folder, key, *cache); });
  };
}

}  // namespace

// Moves the list into the shared cache entry instead of copying it and moves it back once the save
// is done. Until then the caller's list is empty of content and must not be read.
asio::awaitable<void> write_sub_cache(Engine& e, std::string key, Fetched& fetched, std::int64_t fetched_unix) {
  auto cache = std::make_shared<SubCache>(SubCache{std::move(fetched), fetched_unix});
  auto save = [step = cache_save(e, key, cache)] {
    step();
    return true;
  };
  auto saving = runtime::run_blocking(e.ports.blocking, std::move(save));
  co_await std::move(saving);
  fetched = std::move(cache->fetched);
}

asio::awaitable<void> drop_sub_cache(Engine& e, std::string key) {
  auto folder = e.data_folder();
  // Taken before the job is queued, so a save prepared earlier goes first and cannot bring the
  // file back after the removal.
  const std::uint64_t turn = cache_turns().take(sub_cache_path(folder, key));
  auto remove = [folder, key = std::move(key), turn] {
    cache_turns().run(sub_cache_path(folder, key), turn, [&] { remove_sub_cache(folder, key); });
    return true;
  };
  auto removing = runtime::run_blocking(e.ports.blocking, std::move(remove));
  co_await std::move(removing);
}

// Takes over a freshly fetched list for the given ID. On a lock it stops the core and sets that
// state.
asio::awaitable<void> apply_subscription(Engine& e, std::string id, Fetched fetched) {
  const std::string key = sha256_hex(id);
  const std::int64_t now = unix_now_secs(e.ports.clock);
  // The start does not wait for the cache: a copy is made beside the node
  // file and saved on the pool while the list goes on to the core. The save
  // takes its turn here, in the order of the fetches.
  auto cache = std::make_shared<SubCache>(SubCache{{}, now});
  auto copy_and_save = [&pool = e.ports.blocking, cache, save = cache_save(e, key, cache)](const Fetched& list) {
    // The save reads this same entry, so it must be filled before the save is posted.
    cache->fetched = list;
    pool.post(save);
  };
  co_await e.state.with([&](EngineState& s) {
    // The summary needs the list's info, so it is stored before the list is moved into the push.
    s.saved.remember(key, SavedSummary{fetched.info, fetched.server_now, now});
    s.subscription.cancel_refresh();
    s.content.make_contacts_due();
  });
  const Instant fetched_at = e.ports.clock.monotonic();
  std::optional<ConnState> lock = co_await push_node_provider(e, std::move(fetched), fetched_at, std::move(copy_and_save));
  co_await e.state.with([](EngineState& s) { s.subscription.set_list_fresh(true); });
  if (lock) {
    co_await stop_core(e);
    co_await set_conn_state(e, *lock);
    co_return;
  }
  const bool was_locked = co_await e.state.with([](EngineState& s) { return is_locked(s.connection.state); });
  // A list without a lock ends an earlier one. The state has to leave the lock, or run_connect
  // would stop right after this call.
  if (was_locked) co_await set_conn_state(e, ConnState::Off);
  co_await emit_view(e);
}

// The service refused the ID. Its cached list is dropped as well, so a later connect cannot start
// from it; then the core is stopped and the connection goes off.
asio::awaitable<void> on_subscription_invalid(Engine& e) {
  auto id = co_await e.state.with([](EngineState& s) {
    s.connection.refuse_id(std::string(kInvalidIdNotice));
    return active_service_id(s);
  });
  if (id) {
    auto dropping = drop_sub_cache(e, sha256_hex(*id));
    co_await std::move(dropping);
  }
  co_await stop_core(e);
  co_await set_conn_state(e, ConnState::Off);
}

// With no active ID there is nothing to fetch and the answer is GoOn. It is GoOn for a locked list
// too, so callers must check the state for a lock.
asio::awaitable<SubscriptionOutcome> check_and_apply_subscription(Engine& e) {
  auto id = co_await e.state.with([](EngineState& s) { return active_service_id(s); });
  if (!id) co_return SubscriptionOutcome::GoOn;
  // The fetch gets a copy because the ID is needed again to apply the list.
  std::string fetch_id = *id;
  auto got = co_await fetch_subscription(e, std::move(fetch_id));
  if (!got) co_return got.error() == FetchError::Net ? SubscriptionOutcome::NetworkFailure : SubscriptionOutcome::Invalid;
  co_await apply_subscription(e, std::move(*id), std::move(*got));
  co_return SubscriptionOutcome::GoOn;
}

}  // namespace tovan::app
