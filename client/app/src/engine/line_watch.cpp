/*
 * Watches the line in use and moves off it when it does badly. A watchdog pass takes a snapshot of
 * the state, probes the current line, probes the candidates too if that line is weak or a recheck
 * was asked for, and then lets the monitor choose between switching, searching and staying. Probes
 * and core requests run outside the state, so the connection's generation is compared again before
 * their results are written. check_line_now is the direct variant: one probe, then a repair search
 * if the line fails or its traffic is stalled.
 */
#include "tovan/app/engine/line_watch.hpp"

#include <utility>
#include <variant>
#include <vector>

#include "probe_runner.hpp"
#include "tovan/app/engine/conn_state.hpp"
#include "tovan/app/engine/finder.hpp"
#include "tovan/app/engine/task.hpp"
#include "tovan/app/engine/upkeep.hpp"
#include "tovan/app/engine/view_push.hpp"

// GCC 12 takes the coroutine frame's own operator delete for a mismatch
// when it inlines a frame's destruction (a false positive).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace tovan::app {

namespace {

// Copies of what a pass needs, so that it can probe without holding the state. While go is false
// the other fields stay empty.
struct WatchStart {
  bool go = false;
  ControllerClientPtr client;
  std::string line;
  std::vector<std::string> candidates;
  std::uint64_t generation = 0;
};

// Checks and claims in one state access: start_watchdog runs in the same call that found
// watchdog_running false, so two passes cannot both begin.
WatchStart begin_watch(EngineState& s, bool recheck, Instant now, int hour) {
  WatchStart st;
  if (s.finder.watchdog_running || s.finder.progress || !s.connection.controller || !s.lines.selector.current()) return st;
  st.go = true;
  st.client = s.connection.controller;
  st.line = *s.lines.selector.current();
  s.finder.start_watchdog(now, recheck);
  refresh_reliable_set(s, hour);
  std::vector<ProbeCandidate> entries;
  entries.reserve(s.lines.names.size());
  for (const auto& name : s.lines.names) {
    auto it = s.lines.proxy_groups.find(name);
    // A line without a proxy group is passed as its own group: a name "A" missing from the map
    // becomes the pair A, A.
    entries.push_back(ProbeCandidate{name, it == s.lines.proxy_groups.end() ? name : it->second});
  }
  st.candidates = s.lines.monitor.pick_probe_candidates(entries, kWatchCandidates);
  // The generation belongs to the client copied above; each later write compares it to notice that
  // the connection was replaced meanwhile.
  st.generation = s.connection.generation;
  return st;
}

asio::awaitable<std::optional<std::uint32_t>> probe_line(Engine& e, ControllerClientPtr client, std::string line) {
  co_return co_await probe_connectivity(e.ports.blocking, e.ports.sleeper, std::move(client), std::move(line),
                                        probe_url(), fallback_probe_url(), kProbeTimeoutMs);
}

// Records a probe of the current connection; false when it is gone.
asio::awaitable<bool> record_if_same(Engine& e, BusyGuard& busy, std::uint64_t gen, const std::string& line,
                                     std::optional<std::uint32_t> delay, bool stamp) {
  const WallTime wall_now = e.ports.clock.wall();
  co_return co_await e.state.with([&](EngineState& s) {
    if (s.connection.generation != gen) {
      // This already runs inside a state access, so the guard is released through the overload
      // that takes the state. Callers can then return at once.
      busy.release(s);
      return false;
    }
    record_probe_result(e, s, line, delay, false);
    // Set for the probe of the current line only, not for those of the candidates.
    if (stamp) s.finder.measured(wall_now);
    return true;
  });
}

// The current line fails and nothing else is known to work: search under
// the operation lock, when it is free and the connection is still this one.
// True when it searched.
asio::awaitable<bool> search_for_line(Engine& e, BusyGuard& busy, std::uint64_t gen) {
  // Does not wait for the lock. If another operation holds it, the false result sends the watchdog
  // on to its normal ending.
  std::optional<runtime::AsyncMutex::Guard> op = e.op_lock.try_lock();
  if (!op) co_return false;
  const bool still = co_await e.state.with([&](EngineState& s) {
    return s.connection.generation == gen && s.connection.wanted_on && s.connection.state == ConnState::Connected;
  });
  if (!still) co_return false;
  log_info(e, "current_failing");
  // The watchdog's claim is given up before the search, so it is not held for the whole round. The
  // view is pushed below as well, which is why the caller returns directly on true.
  co_await busy.release();
  const bool found = co_await finder_round(e, FinderMode::Repair);
  if (!found) co_await on_round_failed(e, false);
  co_await check_need_more(e);
  co_await start_report_task(e);
  co_await emit_view(e);
  co_return true;
}

}  // namespace

asio::awaitable<void> line_watchdog(Engine& e, bool recheck) {
  const Instant started = e.ports.clock.monotonic();
  const int hour = e.ports.clock.local_hour();
  WatchStart st = co_await e.state.with([&](EngineState& s) { return begin_watch(s, recheck, started, hour); });
  if (!st.go) co_return;
  // Made only after go was seen. A guard made earlier would, on a refused pass, clear the flag of
  // the pass that is still running.
  BusyGuard busy(e, [](EngineState& s) { s.finder.watchdog_done(); });
  const std::uint64_t gen = st.generation;

  const std::optional<std::uint32_t> delay = co_await probe_line(e, st.client, st.line);
  const bool recorded = co_await record_if_same(e, busy, gen, st.line, delay, true);
  if (!recorded) co_return;
  // Classified after the probe above was recorded, so the verdict takes that result into account.
  const HealthCode health = co_await e.state.with([&](EngineState& s) { return s.lines.monitor.classify_node(st.line); });

  if (health == HealthCode::Poor || health == HealthCode::Down || recheck) {
    ProbeRunner<ProbeResult> runner(e.executor);
    // All candidates are probed side by side. One whose probe throws still yields a result with no
    // delay, so the loop below gets one result for every start.
    for (const auto& c : st.candidates)
      runner.start(connectivity_probe_task(e.ports.blocking, e.ports.sleeper, st.client, c, probe_url(),
                                           fallback_probe_url(), kProbeTimeoutMs),
                   ProbeResult{c, std::nullopt});
    while (runner.running() > 0) {
      ProbeResult r = co_await runner.next();
      const bool same = co_await record_if_same(e, busy, gen, r.first, r.second, false);
      // Leaving early is fine for the runner: the probes still running keep its shared queue alive
      // and their results are dropped. The busy guard was released by record_if_same.
      if (!same) co_return;
    }
  }

  const Instant now = e.ports.clock.monotonic();
  const std::uint64_t now_ms = monotonic_ms(e.ports.clock);
  struct Choice {
    SwitchDecision decision;
    bool traffic = false;
  };
  // The decision and the traffic flag come from one state access, so they describe the same
  // moment.
  Choice choice = co_await e.state.with([&](EngineState& s) {
    return Choice{s.lines.monitor.choose_switch_target(now_ms, st.candidates), traffic_recent(s, now)};
  });

  if (auto* sw = std::get_if<decision::Switch>(&choice.decision)) {
    // Compared before the request and again after it, because the connection can be replaced while
    // the blocking call runs. Without the second check the new connection would be given a line
    // chosen for the old one.
    const bool same = co_await e.state.with([&](EngineState& s) { return s.connection.generation == gen; });
    if (same) {
      bool accepted = false;
      try {
        auto select = [client = st.client, to = sw->to] { return client->select_proxy(to); };
        accepted = co_await runtime::run_blocking(e.ports.blocking, std::move(select));
      } catch (const std::exception& ex) {
        log_error(e, "select line", ex.what());
      }
      if (accepted) {
        // Only a quality switch passes on its time; a hard one passes none.
        const std::optional<std::uint64_t> at =
            sw->hard ? std::nullopt : std::optional<std::uint64_t>(monotonic_ms(e.ports.clock));
        const bool still = co_await e.state.with([&](EngineState& s) {
          if (s.connection.generation != gen) return false;
          select_line(s, e.ports.clock, sw->to, at);
          return true;
        });
        if (still) {
          co_await remember_last_working(e, sw->to);
          log_info(e, sw->hard ? "switch_hard" : "switch_quality");
        }
      }
    }
  } else if (std::holds_alternative<decision::CurrentFailing>(choice.decision)) {
    // Recent traffic outweighs failed probes: the failure is logged and no search starts.
    if (choice.traffic) {
      log_info(e, "probe_fail_traffic_ok");
    } else {
      const bool searched = co_await search_for_line(e, busy, gen);
      if (searched) co_return;
    }
  }
  co_await busy.release();
  co_await emit_view(e);
}

// Takes neither the operation lock nor the watchdog's claim. Both callers, on_resume and the
// supervisor's quiet pass, already hold the operation lock, which also covers the repair search
// below.
asio::awaitable<void> check_line_now(Engine& e) {
  struct Now {
    ControllerClientPtr client;
    std::optional<std::string> line;
  };
  Now n = co_await e.state.with([](EngineState& s) { return Now{s.connection.controller, s.lines.selector.current()}; });
  if (!n.client || !n.line) co_return;
  const std::optional<std::uint32_t> delay = co_await probe_line(e, n.client, *n.line);
  const Instant now = e.ports.clock.monotonic();
  const WallTime wall_now = e.ports.clock.wall();
  const bool stalled = co_await e.state.with([&](EngineState& s) {
    record_probe_result(e, s, *n.line, delay, false);
    s.finder.probed(wall_now, now);
    return s.lines.traffic_stalled;
  });
  // A good probe alone is not enough: a line that answers in 80 ms but has traffic_stalled set
  // still goes to the repair search.
  if (delay && !stalled) co_return;
  const bool found = co_await finder_round(e, FinderMode::Repair);
  if (!found) co_await on_round_failed(e, false);
}

}  // namespace tovan::app
