/*
 * Runs the engine's regular pass. After two steps of its own, supervise tries the operation lock
 * and gives up the pass if something else holds it. Under the lock, take_pass_start notes what is
 * due, and the pass then goes by the connection state: locked ones only refresh the subscription,
 * Off and Retrying may connect, and Connected checks the core, the system proxy and the line. An
 * event that was handled ends the pass, and quiet_pass starts routine work only when none was.
 */
#include "tovan/app/engine/supervisor.hpp"

#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "tovan/app/connect/connect.hpp"
#include "tovan/app/connect/subscription_refresh.hpp"
#include "tovan/app/engine/conn_state.hpp"
#include "tovan/app/engine/finder.hpp"
#include "tovan/app/engine/line_watch.hpp"
#include "tovan/app/engine/retry.hpp"
#include "tovan/app/engine/task.hpp"
#include "tovan/app/engine/upkeep.hpp"
#include "tovan/app/engine/view_push.hpp"

namespace tovan::app {

namespace {

using std::chrono::milliseconds;

bool has_active(const EngineState& s) { return s.saved.active && *s.saved.active < s.saved.ids.size(); }

// The tunnel just came up, so the announcements are fetched again
// through it unless a fetch succeeded less than a minute ago.
asio::awaitable<void> note_tunnel(Engine& e) {
  const bool up = co_await e.state.with(
      [](EngineState& s) { return s.connection.controller != nullptr && s.connection.state == ConnState::Connected; });
  // The exchange stores the new value and returns the old one, so the rest runs only on the change
  // from down to up, not on each connected pass.
  const bool was = e.was_connected.exchange(up);
  if (!up || was) co_return;
  const std::int64_t now = unix_now_secs(e.ports.clock);
  bool fresh = false;
  {
    std::lock_guard lock(e.announce_mu);
    const AnnounceSchedule& a = e.announce_schedule;
    // An age of 59 s is fresh and 60 s is not. A negative age, seen when the wall clock was set
    // back, does not count as fresh either.
    fresh = a.last_ok && a.last_fetch_at && now - *a.last_fetch_at >= 0 && now - *a.last_fetch_at <= 59;
  }
  if (fresh) co_return;
  e.ports.log.write(platform::kLevelInfo, "announcements: connected, fetching through the tunnel");
  if (e.steps.content) e.steps.content->request_announcements_fetch(e, std::chrono::seconds(0));
}

// The credential store could not be read; try again every 30 s.
asio::awaitable<void> retry_saved_list(Engine& e) {
  const Instant now = e.ports.clock.monotonic();
  const bool due = co_await e.state.with([&](EngineState& s) {
    return s.saved.reread_due(now, kSavedReloadGap);
  });
  if (!due) co_return;
  // The guard lives until this function returns, so it covers the reload and the connect and is
  // free again when supervise tries the same lock.
  std::optional<runtime::AsyncMutex::Guard> op = e.op_lock.try_lock();
  if (!op) co_return;
  const bool readable = co_await reload_saved_ids(e);
  if (!readable) co_return;
  co_await emit_view(e);
  const bool active = co_await e.state.with([](EngineState& s) { return has_active(s); });
  if (active) co_await need(e.steps.connection, "connection").run_connect(e);
}

// What a supervisor pass saw of the state as it began.
struct PassStart {
  bool net_changed = false;
  bool refresh_due = false;
  ConnState conn_at_start = ConnState::Off;
  bool wanted_on_at_start = false;
  bool retry_due = false;
  bool probe_due = false;
  bool recheck_due = false;
  bool traffic_due = false;
  bool finalist_due = false;
};

// Besides noting what is due it changes the state: it moves to a new network, expires penalties
// and promotes a later refresh. It must therefore run once per pass, and net_changed is reported
// by the pass that made the move.
PassStart take_pass_start(EngineState& s, const std::string& fingerprint, Instant t, std::uint64_t now_ms) {
  PassStart n;
  if (fingerprint != s.lines.network_fingerprint) {
    s.lines.move_to_network(fingerprint);
    n.net_changed = true;
  }
  s.lines.selector.expire_penalties(now_ms, kPenaltyLifetimeMs);
  s.subscription.promote_later(t);
  // A locked connection uses its own refresh interval in place of the subscription's.
  const auto interval = is_locked(s.connection.state) ? std::chrono::seconds(kLockedRefreshInterval) : s.subscription.refresh_interval;
  const bool recent = traffic_recent(s, t);
  if (has_active(s) && s.subscription.fetched && !s.subscription.refresh_running) {
    // A set refresh_at decides alone: if it lies 5 minutes ahead, nothing is due even when the
    // last fetch is older than the interval. Without it, an unknown fetch time counts as due.
    if (s.subscription.refresh_at)
      n.refresh_due = t >= *s.subscription.refresh_at;
    else
      n.refresh_due = !s.subscription.fetched_at || t - *s.subscription.fetched_at >= interval;
  }
  // Kept for the whole pass. The state can move while the pass awaits, so later steps read it
  // again where they need the present value.
  n.conn_at_start = s.connection.state;
  n.wanted_on_at_start = s.connection.wanted_on;
  n.retry_due = s.connection.retry_at && t >= *s.connection.retry_at;
  n.probe_due = t - s.finder.last_probe_at >= std::chrono::seconds(s.lines.monitor.next_probe_interval(now_ms, recent));
  n.recheck_due = t - s.finder.last_recheck_at >= std::chrono::seconds(s.lines.monitor.next_recheck_interval_s());
  n.traffic_due = s.connection.controller && t - s.lines.traffic_checked_at >= kTrafficCheckGap;
  n.finalist_due = !s.finder.finalist_running && t - s.finder.finalist_at >= kSteadyRoundGap;
  return n;
}

// The verdict of the core's open connections.
asio::awaitable<TrafficVerdict> check_traffic_now(Engine& e) {
  const Instant now = e.ports.clock.monotonic();
  ControllerClientPtr client = co_await e.state.with([&](EngineState& s) {
    s.lines.start_traffic_check(now);
    return s.connection.controller;
  });
  if (!client) co_return TrafficVerdict::Undecided;
  std::optional<Snapshot> snap;
  try {
    auto ask = [client] { return client->connections(); };
    auto got = co_await runtime::run_blocking(e.ports.blocking, std::move(ask));
    if (got) snap = std::move(*got);
  } catch (const std::exception& ex) {
    log_error(e, "traffic check", ex.what());
  }
  if (!snap) co_return TrafficVerdict::Undecided;
  co_return co_await e.state.with([&](EngineState& s) {
    return s.lines.judge_traffic(*snap, now);
  });
}

// Whether the helper says the core runs; a failed request counts as no.
asio::awaitable<bool> core_runs(Engine& e) {
  Request status{request::Status{}};
  HelperLink link = e.helper_link();
  auto answer = co_await helper_request(link, std::move(status));
  co_return answer && answer->running;
}

// Not the opposite of core_runs: both return false when the helper gives no answer. A connected
// pass takes that silence as a dead core, while a retrying pass needs a clear "not running" before
// it counts a death.
asio::awaitable<bool> helper_answers_not_running(Engine& e) {
  Request status{request::Status{}};
  HelperLink link = e.helper_link();
  auto answer = co_await helper_request(link, std::move(status));
  co_return answer && !answer->running;
}

// The core was found dead: forget it, then reconnect unless retries halt.
asio::awaitable<void> core_died(Engine& e, std::string_view word) {
  co_await e.state.with([](EngineState& s) {
    s.connection.forget_core();
    s.finder.drop_progress();
    s.lines.forget_conn_counts();
  });
  log_info(e, word);
  // Counts the death. Once the limit is reached, on_core_died has already stopped the core and set
  // the state to Off, so no reconnect may follow.
  const bool halted = co_await on_core_died(e);
  if (halted) co_return;
  co_await need(e.steps.connection, "connection").run_connect(e);
}

// The system proxy still points at the core, else it is set again
// once; a second change within ten minutes of that is left alone.
asio::awaitable<void> guard_system_proxy(Engine& e) {
  const Instant now = e.ports.clock.monotonic();
  const bool due = co_await e.state.with([&](EngineState& s) {
    if (!s.connection.controller) return false;
    return s.proxy_guard.check_due(now, kProxyGuardGap);
  });
  if (!due) co_return;
  auto& proxy = e.ports.system_proxy;
  auto look = [&proxy] { return proxy.system_proxy_is_ours(kMixedPort); };
  // Starts as Unreadable so that a query that throws ends at the check below; only a definite
  // NotOurs leads to a write.
  platform::ProxyOwnership ours = platform::ProxyOwnership::Unreadable;
  try {
    ours = co_await runtime::run_blocking(e.ports.blocking, std::move(look));
  } catch (const std::exception& ex) {
    log_error(e, "system proxy", ex.what());
  }
  if (ours != platform::ProxyOwnership::NotOurs) co_return;
  using Act = ProxyGuardState::Act;
  // Read again because the query may have taken a while on the blocking pool.
  const Instant looked = e.ports.clock.monotonic();
  const Act act = co_await e.state.with([&](EngineState& s) { return s.proxy_guard.found_changed(looked, kProxyGiveUp); });
  if (act == Act::Reapply) {
    log_error(e, "system proxy", "changed by another program; set again");
    auto point = [&proxy] { return proxy.set_system_proxy(kMixedPort); };
    tl::expected<void, std::string> set = tl::unexpected(std::string("system proxy write failed"));
    try {
      set = co_await runtime::run_blocking(e.ports.blocking, std::move(point));
    } catch (const std::exception& ex) {
      set = tl::unexpected(std::string(ex.what()));
    }
    if (!set) log_error(e, "system proxy", set.error());
  } else if (act == Act::GiveUp) {
    log_error(e, "system proxy", "changed again within 10 minutes; leaving it");
    co_await emit_view(e);
  }
}

// A lost current line or a new network; true when one was handled (the pass ends).
asio::awaitable<bool> line_events(Engine& e, bool net_changed) {
  const bool gone = co_await e.state.with([](EngineState& s) { return s.lines.take_current_gone(); });
  if (gone) {
    log_info(e, "current_gone");
    co_await e.state.with([](EngineState& s) {
      // Must come before quick_pick, which stores the new line in both the selector and the
      // monitor; a reset afterwards would wipe it.
      s.lines.selector.reset_selector();
      s.lines.monitor.reset_monitor();
    });
    // Gets some line in use at once and leaves finding a better one to the task spawned next. If
    // none can be selected, a retry is scheduled instead.
    const bool picked = co_await quick_pick(e);
    if (picked)
      spawn_optimise_task(e, FinderMode::Repair);
    else
      co_await schedule_retry(e);
    co_return true;
  }
  if (!net_changed) co_return false;
  log_info(e, "net_change");
  const std::uint64_t now_ms = monotonic_ms(e.ports.clock);
  co_await e.state.with([&](EngineState& s) {
    // Copied before forget_measures and set again after it: the measurements belong to the old
    // network, but the line in use stays the same.
    const std::optional<std::string> current = s.lines.selector.current();
    s.lines.forget_measures();
    if (current) {
      s.lines.selector.set_current_node(*current, std::nullopt);
      s.lines.monitor.set_monitor_current(*current, now_ms, false);
    }
  });
  spawn_optimise_task(e, FinderMode::Repair);
  co_return true;
}

// Nothing went wrong; start what is due.
asio::awaitable<void> quiet_pass(Engine& e, const PassStart& n, TrafficVerdict verdict) {
  // A running search already probes lines and may change the current one, so the pass starts
  // nothing beside it.
  const bool searching = co_await e.state.with([](EngineState& s) { return s.finder.progress.has_value(); });
  if (searching) co_return;
  // A stall is dealt with in this pass, under the operation lock, and the routine tasks wait for a
  // later one.
  if (verdict == TrafficVerdict::Stalled) {
    log_info(e, "traffic_stall");
    co_await check_line_now(e);
    co_return;
  }
  if (n.probe_due || n.recheck_due) spawn_line_watchdog(e, n.recheck_due);
  if (n.finalist_due) {
    // Looked up again, because a search may have begun since the first look.
    const bool free = co_await e.state.with([](EngineState& s) { return !s.finder.progress; });
    if (free) spawn_finalist_round(e, false);
  }
  if (e.steps.updates) spawn_rules_update(e);
  co_await save_history_throttled(e);
}

asio::awaitable<void> supervise_locked(Engine& e) {
  const Instant t = e.ports.clock.monotonic();
  const std::uint64_t now_ms = monotonic_ms(e.ports.clock);
  const std::string fingerprint = co_await current_fingerprint(e);
  const PassStart n = co_await e.state.with([&](EngineState& s) { return take_pass_start(s, fingerprint, t, now_ms); });
  ConnectionSteps& connection = need(e.steps.connection, "connection");

  if (e.steps.content) e.steps.content->refresh_contacts_if_due(e);

  if (is_locked(n.conn_at_start)) {
    // While locked, a due subscription refresh is the only thing that can lead out, so other
    // passes end here.
    if (!n.refresh_due) co_return;
    SubscriptionSteps& subscription = need(e.steps.subscription, "subscription");
    const SubscriptionOutcome outcome = co_await subscription.check_and_apply_subscription(e);
    if (outcome != SubscriptionOutcome::GoOn) {
      // Counted from the end of the failed check, so a slow request does not use up the delay.
      const Instant later = e.ports.clock.monotonic() + kRefreshRetryDelay;
      co_await e.state.with([&](EngineState& s) { s.subscription.refresh_by(later); });
    }
    // Read afresh, since applying the subscription may have lifted the lock. It then connects only
    // if the user had the connection on.
    const bool still = co_await e.state.with([](EngineState& s) { return is_locked(s.connection.state); });
    if (!still && n.wanted_on_at_start) co_await connection.run_connect(e);
    co_return;
  }

  // The locked state a used-up or expired subscription puts the connection in.
  const std::optional<ConnState> locked_as = co_await e.state.with([&](EngineState& s) -> std::optional<ConnState> {
    if (!s.subscription.fetched) return std::nullopt;
    // Age in whole seconds: 90.7 s gives 90 and an unknown fetch time gives 0. A refresh that
    // finishes after t was read makes the age negative, and the max below turns that into 0.
    const auto elapsed = s.subscription.fetched_at
                             ? std::chrono::duration_cast<std::chrono::seconds>(t - *s.subscription.fetched_at).count()
                             : 0;
    return subscription_lock(*s.subscription.fetched, std::max<std::int64_t>(elapsed, 0));
  });
  // Comes before the wanted_on test, so the lock is shown even when the connection is switched
  // off.
  if (locked_as) {
    co_await connection.stop_core(e);
    co_await set_conn_state(e, *locked_as);
    co_return;
  }
  if (!n.wanted_on_at_start) co_return;

  if (n.refresh_due) {
    // The pending request is cancelled as the refresh starts. The task runs on its own and this
    // pass does not wait for it.
    co_await e.state.with([](EngineState& s) { s.subscription.cancel_refresh(); });
    spawn_task(e, "subscription refresh", [](std::shared_ptr<Engine> self) { return subscription_refresh_task(*self); });
  }

  TrafficVerdict verdict = TrafficVerdict::Undecided;
  // Done before the switch because two states use it: Flowing ends a retry and Stalled triggers a
  // line check.
  if (n.traffic_due) verdict = co_await check_traffic_now(e);

  switch (n.conn_at_start) {
    case ConnState::Off: {
      const bool go = co_await e.state.with([](EngineState& s) { return has_active(s) && s.helper == HelperState::Ready; });
      if (go) co_await connection.run_connect(e);
      co_return;
    }
    case ConnState::Retrying: {
      // Tested before retry_due, so traffic that gets through ends the retry at once, with no
      // reconnect and no waiting for the retry time.
      if (verdict == TrafficVerdict::Flowing) {
        log_info(e, "traffic_proves_path");
        co_await mark_connected(e);
        co_return;
      }
      if (!n.retry_due) co_return;
      const bool has_core = co_await e.state.with([](EngineState& s) { return s.connection.controller != nullptr; });
      // A core known to be dead goes through core_died, so that it counts towards the limit;
      // run_connect alone would skip the count.
      if (has_core) {
        const bool dead = co_await helper_answers_not_running(e);
        if (dead) {
          co_await core_died(e, "core_died_retrying");
          co_return;
        }
      }
      co_await connection.run_connect(e);
      co_return;
    }
    case ConnState::Connected:
      break;
    // The locked states have returned above, so this leaves Connecting alone.
    default:
      co_return;
  }

  const bool alive = co_await core_runs(e);
  if (!alive) {
    co_await core_died(e, "core_died");
    co_return;
  }
  co_await e.state.with([&](EngineState& s) {
    s.connection.forget_deaths_after(t, kDeathWindowClear);
  });

  co_await guard_system_proxy(e);
  // A handled event ends the pass, because the verdict and due flags were taken for the line or
  // network before it.
  const bool handled = co_await line_events(e, n.net_changed);
  if (handled) co_return;
  co_await quiet_pass(e, n, verdict);
}

}  // namespace

// The query blocks (it may send ARP requests): never under the state lock.
asio::awaitable<std::string> current_fingerprint(Engine& e) {
  auto read = [&network = e.ports.network] { return network.network_fingerprint(); };
  std::string fp;
  try {
    fp = co_await runtime::run_blocking(e.ports.blocking, std::move(read));
  } catch (const std::exception&) {
    // A failed read acts as a network named "unknown": it compares as different from any other
    // fingerprint, and a later good read compares as a change again.
    fp = "unknown";
  }
  co_return fp;
}

asio::awaitable<void> supervise(Engine& e) {
  co_await note_tunnel(e);
  co_await retry_saved_list(e);
  // Skips the pass when a connect, resume or search holds the lock; waiting would let passes pile
  // up behind it.
  std::optional<runtime::AsyncMutex::Guard> op = e.op_lock.try_lock();
  if (!op) co_return;
  co_await supervise_locked(e);
}

// The app:: prefix picks the free function, since the plain name would call this method again.
asio::awaitable<void> SupervisorPass::supervise(Engine& e) { return app::supervise(e); }

}  // namespace tovan::app
