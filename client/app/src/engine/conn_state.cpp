/*
 * Changes the connection, helper and update states and shows the result in the log, the view and
 * the tray. The setters alter EngineState through e.state.with and do the output afterwards from
 * what they learned there. The connection and helper setters stop early when nothing changed,
 * while the update setter emits a view on each call.
 */
#include "tovan/app/engine/conn_state.hpp"

#include <utility>

#include <fmt/format.h>

#include "tovan/app/engine/view_push.hpp"

namespace tovan::app {

asio::awaitable<void> set_conn_state(Engine& e, ConnState next) {
  // Queued under the lock and written after it, so the lines come in the
  // order the changes did.
  const bool changed = co_await e.state.with([&](EngineState& s) {
    if (!s.connection.move_to(next)) return false;
    e.state_log.push(platform::kLevelInfo, std::string(conn_state_name(next)));
    return true;
  });
  e.state_log.drain(e.ports.log);
  if (!changed) co_return;
  co_await emit_view(e);
  co_await refresh_tray(e);
}

asio::awaitable<void> set_helper_state(Engine& e, HelperState next) {
  const bool changed = co_await e.state.with([&](EngineState& s) {
    // The exchange stores the new state and returns the old one, so writing and detecting a change
    // are one step.
    if (std::exchange(s.helper, next) == next) return false;
    e.state_log.push(platform::kLevelInfo, "helper_state");
    e.state_log.push(platform::kLevelInfo, fmt::format("helper -> {}", helper_state_name(next)));
    return true;
  });
  e.state_log.drain(e.ports.log);
  if (!changed) co_return;
  co_await emit_view(e);
}

asio::awaitable<void> set_update_state(Engine& e, UpdatePhase phase, std::uint8_t percent) {
  co_await e.state.with([&](EngineState& s) {
    s.update.move_to(phase, percent);
  });
  co_await emit_view(e);
}

asio::awaitable<void> refresh_tray(Engine& e) {
  struct Seen {
    bool wanted_on;
    ConnState conn;
  };
  // Both fields are read in one visit, so the tooltip and the toggle describe the same moment.
  const Seen seen = co_await e.state.with([](EngineState& s) { return Seen{s.connection.wanted_on, s.connection.state}; });
  e.ports.app.set_tray_tooltip(fmt::format("澜栈 · {}", conn_tray_text(seen.conn)));
  const bool locked = is_locked(seen.conn);
  // A locked state shows "连接" with false as the second argument, even if wanted_on is set.
  e.ports.app.set_tray_toggle(seen.wanted_on && !locked ? "断开" : "连接", !locked);
}

// Only version 0 asks for consent; any other accepted version passes.
asio::awaitable<bool> needs_consent(Engine& e) {
  co_return co_await e.state.with([](EngineState& s) { return s.settings.accepted_rules_version == 0; });
}

}  // namespace tovan::app
