/*
 * Holds the recovery steps that the supervisor, the resume handler and the helper watchdog share.
 * They decide whether a dead core may be started again, set up a later retry, bring up the helper
 * and pick a first line without probing. Helper and core calls are made outside the state; their
 * outcome is stored in a separate access afterwards.
 */
#include "tovan/app/engine/retry.hpp"

#include <algorithm>

#include "tovan/app/engine/conn_state.hpp"
#include "tovan/app/engine/view_push.hpp"

namespace tovan::app {

// Returns true when retries have ended, and by then the core is stopped and the state is Off. On
// false nothing but the death count has been touched, and reconnecting is left to the caller.
asio::awaitable<bool> on_core_died(Engine& e) {
  const std::uint64_t now = monotonic_ms(e.ports.clock);
  const bool halt = co_await e.state.with([&](EngineState& s) { return s.connection.count_death(now); });
  if (!halt) co_return false;
  log_error(e, "core", "died 3 times within 5 minutes; automatic retries stopped");
  co_await need(e.steps.connection, "connection").stop_core(e);
  co_await e.state.with([](EngineState& s) {
    s.connection.halt_retries();
  });
  co_await set_conn_state(e, ConnState::Off);
  co_await emit_view(e);
  co_return true;
}

asio::awaitable<void> schedule_retry(Engine& e) {
  bool online = true;  // a check that cannot run counts as a network
  try {
    auto check = [&network = e.ports.network] { return network.has_local_network(); };
    online = co_await runtime::run_blocking(e.ports.blocking, check);
  } catch (const std::exception& ex) {
    log_error(e, "network check", ex.what());
  }
  const WallTime wall_now = e.ports.clock.wall();
  const Instant now = e.ports.clock.monotonic();
  co_await e.state.with([&](EngineState& s) {
    s.connection.mark_retry(online, wall_now, now);
  });
  co_await set_conn_state(e, ConnState::Retrying);
}

// Polls until the helper is in a state other than Starting or Stopped, or the deadline passes;
// either way the last state seen is returned, so the caller must still compare it with Ready.
asio::awaitable<HelperState> wait_helper_ready(Engine& e, std::chrono::milliseconds deadline) {
  const Instant start = e.ports.clock.monotonic();
  const HelperLink link = e.helper_link();
  bool started = false;
  for (;;) {
    const HelperState seen = co_await helper_status(link);
    co_await set_helper_state(e, seen);
    // The flag limits this wait to one start request; a helper that stays Stopped after it is only
    // polled.
    if (seen == HelperState::Stopped && !started) {
      started = true;
      co_await helper_blocking_op(link);
    } else if (seen != HelperState::Starting && seen != HelperState::Stopped) {
      co_return seen;
    }
    // Tested after the poll, so the status is read at least once even with a zero deadline.
    if (e.ports.clock.monotonic() - start >= deadline) co_return seen;
    co_await e.ports.sleeper.sleep(kHelperPollPause);
  }
}

asio::awaitable<void> ensure_helper_and_connect(Engine& e) {
  // A helper already known to be Ready ends the call here, so the regular rounds connect only when
  // they find it newly ready.
  if (co_await e.state.with([](EngineState& s) { return s.helper == HelperState::Ready; })) co_return;

  const HelperLink link = e.helper_link();
  HelperState seen = co_await helper_status(link);
  // Waits only if the start request succeeded; otherwise seen stays Stopped and is stored as such.
  // The wait keeps its own flag, so a helper still Stopped can be asked a second time.
  if (seen == HelperState::Stopped && co_await helper_blocking_op(link))
    seen = co_await wait_helper_ready(e, kHelperWaitEnsure);
  co_await set_helper_state(e, seen);
  if (seen != HelperState::Ready) co_return;

  const bool wanted = co_await e.state.with([](EngineState& s) {
    // The active index must lie within the list: with 2 saved ids an index of 2 does not count.
    // Locked states are left out because connecting cannot lift them.
    return s.connection.wanted_on && s.saved.active && *s.saved.active < s.saved.ids.size() && !is_locked(s.connection.state);
  });
  if (!wanted) co_return;
  auto op = co_await e.op_lock.lock();
  co_await need(e.steps.connection, "connection").run_connect(e);
}

// Takes the last working line or the first one, with no measurement, so a connection has a line at
// once. False means no controller, no lines, or a core that refused or threw.
asio::awaitable<bool> quick_pick(Engine& e) {
  struct Pick {
    ControllerClientPtr client;
    std::string line;
  };
  const std::optional<Pick> pick = co_await e.state.with([](EngineState& s) -> std::optional<Pick> {
    if (!s.connection.controller) return std::nullopt;
    auto line = saved_or_first_node(s.lines.names, last_working_line(s));
    if (!line) return std::nullopt;
    return Pick{s.connection.controller, std::move(*line)};
  });
  if (!pick) co_return false;

  bool selected = false;
  try {
    auto select = [client = pick->client, line = pick->line] { return client->select_proxy(line); };
    selected = co_await runtime::run_blocking(e.ports.blocking, select);
  } catch (const std::exception& ex) {
    log_error(e, "select line", ex.what());
  }
  if (!selected) co_return false;

  const std::uint64_t now = monotonic_ms(e.ports.clock);
  co_await e.state.with([&](EngineState& s) {
    // The selector and monitor are told only after the core accepted the line, and both in one
    // access, so they do not name a line the core is not using.
    s.lines.selector.set_current_node(pick->line, std::nullopt);
    s.lines.monitor.set_monitor_current(pick->line, now, false);
  });
  log_info(e, "pick_quick");
  co_return true;
}

}  // namespace tovan::app
