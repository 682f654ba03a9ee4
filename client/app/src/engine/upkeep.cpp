/*
 * Reloads saved ids, resets line state, saves the line history and refreshes the node list after a
 * connect. Engine state is read and changed in short holds of the state lock, while keychain and
 * file work goes to the blocking pool outside them. The lock is free between two holds, so a
 * coroutine that acts on an earlier reading has to compare it again first, as the connection
 * generation is here.
 */
#include "tovan/app/engine/upkeep.hpp"

#include <optional>
#include <string>

#include <fmt/format.h>

#include "tovan/app/store/history_file.hpp"
#include "tovan/app/store/saved.hpp"
#include "tovan/core/messages.hpp"

namespace tovan::app {

asio::awaitable<bool> reload_saved_ids(Engine& e) {
  auto load = [&credentials = e.ports.credentials] { return load_saved_list(credentials); };
  // Starts as a failure, so that success can only come from a finished read.
  tl::expected<Saved, std::string> loaded = tl::unexpected(std::string("keychain read failed"));
  try {
    loaded = co_await runtime::run_blocking(e.ports.blocking, load);
  } catch (const std::exception& ex) {
    loaded = tl::unexpected(std::string(ex.what()));
  }
  if (!loaded) {
    log_error(e, "saved", loaded.error());
    co_return false;
  }
  // The count has to be read here, before the ids are moved into the state below.
  e.ports.log.write(platform::kLevelInfo, fmt::format("saved: keychain readable again ({} id(s))", loaded->ids.size()));
  co_await e.state.with([&](EngineState& s) {
    s.saved.readable_again(std::move(loaded->ids), loaded->active);
    s.connection.clear_notice_if(message_text(MessageCode::SavedIdsUnreadable));
  });
  co_return true;
}

asio::awaitable<void> reset_line_state(Engine& e) {
  co_await e.state.with([](EngineState& s) {
    s.subscription.forget();
    s.lines.forget_nodes();
    s.report.forget_book();
    s.connection.reset_backoff();
    forget_line_measures(s);
  });
}

// Takes the state instead of the engine, so that reset_line_state can run it inside the lock hold
// it already has.
void forget_line_measures(EngineState& s) {
  s.lines.forget_measures();
  s.connection.cancel_retry();
}

// Selector and monitor have to agree on the current line, so both are set together. The selector
// gets the switch time itself, the monitor only whether there was one.
void select_line(EngineState& s, const platform::Clock& clock, const std::string& line,
                 std::optional<std::uint64_t> switch_ms) {
  s.lines.selector.set_current_node(line, switch_ms);
  s.lines.monitor.set_monitor_current(line, monotonic_ms(clock), switch_ms.has_value());
}

asio::awaitable<void> save_history_throttled(Engine& e) {
  const Instant now = e.ports.clock.monotonic();
  const std::int64_t now_s = unix_now_secs(e.ports.clock);
  // Its text is taken under the lock and written off it: at thousands of
  // lines the file is large. The gap keeps two writes from overlapping.
  std::optional<std::string> text = co_await e.state.with([&](EngineState& s) -> std::optional<std::string> {
    if (!s.lines.prune_for_save(now, now_s, kHistorySaveGap)) return std::nullopt;
    return history_text(s.lines.history);
  });
  if (!text) co_return;
  // The closure owns the folder and the text, so the write needs nothing from the engine state
  // while it runs on the pool.
  auto write = [folder = e.data_folder(), text = std::move(*text)] {
    save_history_text(folder, text);
    return true;
  };
  co_await runtime::run_blocking(e.ports.blocking, std::move(write));
}

asio::awaitable<void> post_connect_refresh(Engine& e, FinderMode mode) {
  const Instant now = e.ports.clock.monotonic();
  const std::uint64_t generation = co_await e.state.with([](EngineState& s) { return s.connection.generation; });
  const bool fetch = co_await e.state.with([&](EngineState& s) {
    // The fetch is skipped only if the list is marked fresh, has a fetch time and is younger than
    // kFreshNodeListAge.
    return !(s.subscription.node_list_fresh && s.subscription.fetched_at && now - *s.subscription.fetched_at < kFreshNodeListAge);
  });
  if (fetch) {
    if (!co_await need(e.steps.subscription, "subscription").refresh_subscription(e)) co_return;
  }
  // The refresh may have taken a while with the lock free. If the connection was replaced or
  // dropped meanwhile, this pass belongs to an old one and must not go on to the lines.
  const bool same = co_await e.state.with(
      [&](EngineState& s) { return s.connection.generation == generation && s.connection.state == ConnState::Connected; });
  if (!same) co_return;
  co_await need(e.steps.lines, "lines").optimise_pass(e, generation, mode);
}

asio::awaitable<void> subscription_refresh_task(Engine& e) {
  co_await need(e.steps.subscription, "subscription").refresh_subscription(e);
}

}  // namespace tovan::app
