/*
 * Takes the connection from wanted to connected and back to stopped. run_connect goes through
 * consent, the node list, the helper and the core in that order, and each step that fails leaves
 * the state locked, off or waiting for a retry. The stages share the engine state, read and
 * changed in short steps under its lock, while slow calls run on the blocking pool between them;
 * that is why facts such as a lock are read again after a wait. stop_core undoes what start_core
 * set up but leaves the connection state to its caller. run_connect and stop_core do not take the
 * operation lock themselves; switch_connection and stop_core_exclusive take it around them.
 */
#include <fmt/format.h>

#include "tovan/app/engine/view_push.hpp"
#include "tovan/app/runtime/blocking_pool.hpp"
#include "tovan/app/engine/retry.hpp"
#include "tovan/app/engine/rules_live.hpp"
#include "tovan/app/engine/upkeep.hpp"
#include "tovan/app/connect/connect.hpp"
#include "tovan/app/store/saved.hpp"
#include "tovan/app/store/sub_cache.hpp"
#include "tovan/core/mihomo_config.hpp"
#include "tovan/core/selector.hpp"
#include "tovan/core/subid.hpp"

namespace tovan::app {

namespace {

// The stage is stored before the view is pushed, so the view never shows Connecting with the stage
// before this one.
asio::awaitable<void> set_stage(Engine& e, ConnectStage stage) {
  co_await e.state.with([stage](EngineState& s) { s.connection.enter_stage(stage); });
  co_await set_conn_state(e, ConnState::Connecting);
  co_await emit_view(e);
}

asio::awaitable<void> clear_stage(Engine& e) {
  co_await e.state.with([](EngineState& s) { s.connection.leave_stage(); });
}

// A list in memory, or one loaded from the protected cache file. False when
// the list must be fetched first.
asio::awaitable<bool> list_at_hand(Engine& e) {
  struct Seen {
    bool in_memory = false;
    std::optional<std::string> id;
  };
  // Both facts come from one step under the lock, so the ID belongs to the same moment as the
  // answer about the list.
  Seen seen = co_await e.state.with([](EngineState& s) { return Seen{s.subscription.fetched.has_value(), active_service_id(s)}; });
  if (seen.in_memory || !seen.id) co_return seen.in_memory;

  auto& dp = e.ports.data_protection;
  auto folder = e.data_folder();
  auto load = [&dp, folder, key = sha256_hex(*seen.id)] { return load_sub_cache(dp, folder, key); };
  std::optional<SubCache> cache = co_await runtime::run_blocking(e.ports.blocking, std::move(load));
  if (!cache) co_return false;

  // A wall clock set back since the fetch would give a negative age, so that counts as zero.
  // Fetched at 1000 and read at 1600, the list is 600 seconds old.
  const std::int64_t age = std::max<std::int64_t>(unix_now_secs(e.ports.clock) - cache->fetched_unix, 0);
  const Instant now = e.ports.clock.monotonic();
  Instant fetched_at = now;
  // A list older than the monotonic clock's start cannot be dated on it; its
  // age moves into the service time instead, so the expiry check sees the same.
  if (now.time_since_epoch() >= std::chrono::seconds(age)) {
    fetched_at = now - std::chrono::seconds(age);
  } else {
    // With an age of 600 and a monotonic clock only 200 seconds old, the list is dated now and its
    // service time moves 600 forward; service time plus elapsed time comes to the same sum.
    cache->fetched.server_now += age;
  }
  log_info(e, "cache_used", static_cast<std::int64_t>(cache->fetched.nodes.size()));
  std::optional<ConnState> lock = co_await push_node_provider(e, std::move(cache->fetched), fetched_at);
  // Marks the list as one from the cache; apply_subscription sets the mark to true for a fetched
  // one.
  co_await e.state.with([](EngineState& s) { s.subscription.set_list_fresh(false); });
  if (lock) {
    co_await stop_core(e);
    co_await set_conn_state(e, *lock);
    // The lock rests on an old list, and the user may have renewed since, so a refresh is made due
    // at once.
    const Instant recheck = e.ports.clock.monotonic();
    co_await e.state.with([recheck](EngineState& s) { s.subscription.refresh_by(recheck); });
  }
  // True even when the list turned out locked; the caller has to check for the lock itself.
  co_return true;
}

// What the core's configuration is built from, copied in one step. It is kept until the core is
// up, to tell whether the rules changed meanwhile.
struct StartPlan {
  std::optional<std::string> preferred;
  std::shared_ptr<const std::string> node_file;
  std::vector<CustomRule> rules;
  bool smart = true;
  bool block_ads = false;
  std::optional<std::string> mirror;

  // Compares only what shapes the rules, taking the options through core_rule_options just as the
  // plan did. The preferred line and the node file are left out.
  bool same_rules(const Persist& settings) const {
    const RuleOptions o = core_rule_options(settings);
    return rules == settings.custom_rules && smart == o.cn_direct && block_ads == o.block_ads && mirror == o.mirror;
  }
};

// Starts the core. The error text on failure.
asio::awaitable<tl::expected<std::optional<std::string>, std::string>> start_core(Engine& e) {
  // A start needs a list, at least one node and a built node file; each one missing gives its own
  // error text for the log.
  auto plan = co_await e.state.with([](EngineState& s) -> tl::expected<StartPlan, std::string> {
    if (!s.subscription.fetched) return tl::unexpected(std::string("no subscription"));
    if (s.subscription.fetched->nodes.empty()) return tl::unexpected(std::string("no nodes"));
    if (!s.subscription.node_file) return tl::unexpected(std::string("no node file"));
    StartPlan p;
    p.preferred = saved_or_first_node(s.lines.names, last_working_line(s));
    p.node_file = s.subscription.node_file;
    p.rules = s.settings.custom_rules;
    RuleOptions options = core_rule_options(s.settings);
    p.smart = options.cn_direct;
    p.block_ads = options.block_ads;
    p.mirror = options.mirror;
    return p;
  });
  if (!plan) co_return tl::unexpected(plan.error());

  auto& ports = e.ports.local_ports;
  auto pick = [&ports] { return ports.free_local_port(); };
  std::optional<std::uint16_t> controller_port = co_await runtime::run_blocking(e.ports.blocking, std::move(pick));
  if (!controller_port) co_return tl::unexpected(std::string("no local port"));
  CoreOptions options;
  // Each start makes a new secret, and the controller listens on the loopback address only.
  options.secret = random_hex_id(16, e.ports.random);
  options.controller_addr = fmt::format("127.0.0.1:{}", *controller_port);
  // Nothing is bound to the first port yet, so a second plain pick could return the same one; the
  // taken port is excluded.
  auto pick_other = [&ports, taken = *controller_port] { return free_local_port_other_than(ports, taken); };
  options.direct_port = co_await runtime::run_blocking(e.ports.blocking, std::move(pick_other));
  options.mixed_port = kMixedPort;
  options.tun = true;
  std::string config =
      build_mihomo_config(options, plan->preferred, plan->rules, plan->smart, plan->block_ads, plan->mirror);

  // Arguments are named first: GCC 12 destroys some temporaries of a
  // co_await expression twice.
  Request start{request::Start{std::move(config), *plan->node_file}};
  HelperLink link = e.helper_link();
  auto answer = co_await helper_request(link, std::move(start));
  // Two failures are told apart: no answer from the helper, and an answer that refuses the start,
  // which may come without a text.
  if (!answer) co_return tl::unexpected(answer.error());
  if (!answer->ok) co_return tl::unexpected(answer->error.value_or(""));

  ControllerClientPtr controller = e.ports.controllers(options.controller_addr, options.secret);
  bool up = false;
  // The first question goes out at once and a pause comes before each later one, so three attempts
  // would mean two pauses. It stops at the first answer.
  for (int attempt = 0; attempt < kVersionAttempts && !up; ++attempt) {
    if (attempt > 0) co_await e.ports.sleeper.sleep(kCorePollPause);
    auto ask = [controller] { return controller->version().has_value(); };
    up = co_await runtime::run_blocking(e.ports.blocking, std::move(ask));
  }
  if (!up) {
    // The controller is not in the engine state yet, and stop_core asks the helper to stop only
    // when it finds one there. The half-started core must therefore be stopped here.
    co_await helper_stop_core(link);
    co_return tl::unexpected(std::string("core did not come up"));
  }
  // Waits for the main group to list its lines. Unlike the version check this is no condition: if
  // the group stays empty, the start goes on.
  for (int attempt = 0; attempt < kGroupAttempts; ++attempt) {
    if (attempt > 0) co_await e.ports.sleeper.sleep(kCorePollPause);
    auto ask = [controller] {
      auto group = controller->proxy_group(kMainGroup);
      return group && !group->all.empty();
    };
    const bool filled = co_await runtime::run_blocking(e.ports.blocking, std::move(ask));
    if (filled) break;
  }

  // A rule command during the start found no core to reload and only saved;
  // the core then runs the copy taken above, so it is reloaded now.
  const bool rules_changed = co_await e.state.with([&](EngineState& s) {
    // Publishing the controller and comparing the rules happen in one step. A rule change before
    // it shows in the comparison, and one after it finds a core to reload, so none is lost.
    s.connection.take_core(controller, options);
    s.finder.forget_measured();
    if (plan->preferred) select_line(s, e.ports.clock, *plan->preferred, std::nullopt);
    return !plan->same_rules(s.settings);
  });
  if (rules_changed) co_await apply_rules_live(e);
  auto& proxy = e.ports.system_proxy;
  // The system proxy is set only once the core answers, so programs are not sent to a port nobody
  // listens on. A failure here is logged and the start still counts as a success.
  auto point = [&proxy] { return proxy.set_system_proxy(kMixedPort); };
  auto set = co_await runtime::run_blocking(e.ports.blocking, std::move(point));
  if (!set) log_error(e, "system proxy", set.error());
  co_return plan->preferred;
}

// Records a failed start and schedules another, unless on_core_died reports that retries are
// halted.
asio::awaitable<void> core_start_failed(Engine& e, const std::string& text) {
  log_error(e, "core start", text);
  log_info(e, "core_start_fail");
  const WallTime now = e.ports.clock.wall();
  co_await e.state.with([now](EngineState& s) {
    s.connection.fail(ConnFailure::CoreStart, now);
  });
  const bool halted = co_await on_core_died(e);
  if (halted) co_return;
  co_await schedule_retry(e);
}

// A resumed retry keeps the selector's switch interval; a fresh connect does not.
asio::awaitable<void> post_connect(std::shared_ptr<Engine> self, bool resuming) {
  co_await post_connect_refresh(*self, resuming ? FinderMode::InitialGap : FinderMode::Initial);
}

// Marks the connection first and leaves the follow-up work to a task of its own, so the caller,
// and any lock it holds, does not wait for it.
asio::awaitable<void> finish_connect(Engine& e, bool resuming) {
  co_await mark_connected(e);
  spawn_task(e, "after connect", [resuming](std::shared_ptr<Engine> self) { return post_connect(std::move(self), resuming); });
}

}  // namespace

asio::awaitable<void> mark_connected(Engine& e) {
  // The connection and the finder get the same instant, so times counted from either agree.
  const Instant now = e.ports.clock.monotonic();
  co_await e.state.with([now](EngineState& s) {
    s.connection.mark_connected(now);
    s.finder.connected(now);
  });
  co_await set_conn_state(e, ConnState::Connected);
}

asio::awaitable<void> run_connect(Engine& e) {
  // Awaited values are bound before they are tested: GCC 12 miscompiles a
  // co_await inside a condition.
  const bool consent_missing = co_await needs_consent(e);
  if (consent_missing) {
    co_await emit_view(e);
    co_return;
  }
  struct Wish {
    bool resuming = false;
    bool go = false;
  };
  Wish wish = co_await e.state.with([](EngineState& s) {
    // Whether this is a retry must be read now: set_stage later turns Retrying into Connecting,
    // and finish_connect still needs to know.
    return Wish{s.connection.state == ConnState::Retrying, s.connection.wanted_on && !is_locked(s.connection.state) && !s.connection.retries_halted};
  });
  if (!wish.go) {
    co_await emit_view(e);
    co_return;
  }

  const bool at_hand = co_await list_at_hand(e);
  const bool locked = co_await e.state.with([](EngineState& s) { return is_locked(s.connection.state); });
  // A cached list can lock the connection; the core is then already stopped and the state set, so
  // nothing is left to do.
  if (locked) co_return;

  if (!at_hand) {
    co_await set_stage(e, ConnectStage::Verifying);
    const SubscriptionOutcome outcome = co_await check_and_apply_subscription(e);
    switch (outcome) {
      case SubscriptionOutcome::NetworkFailure: {
        const WallTime now = e.ports.clock.wall();
        co_await e.state.with([now](EngineState& s) {
          s.connection.fail(ConnFailure::SubNetwork, now);
        });
        // A network failure may pass, so the attempt is repeated later; a refused ID below is not
        // retried.
        co_await schedule_retry(e);
        co_return;
      }
      case SubscriptionOutcome::Invalid:
        co_await clear_stage(e);
        co_await on_subscription_invalid(e);
        co_return;
      // This also covers having no active ID; start_core then fails for want of a list.
      case SubscriptionOutcome::GoOn:
        break;
    }
    // The list just fetched may have locked the connection, so the check is made again.
    const bool locked_now = co_await e.state.with([](EngineState& s) { return is_locked(s.connection.state); });
    if (locked_now) co_return;
  }

  HelperLink link = e.helper_link();
  HelperState helper = co_await helper_status(link);
  co_await set_helper_state(e, helper);
  // Only a helper that is starting or stopped is worth waiting for; in other states but Ready the
  // flow ends at once, with the connection off and no retry scheduled.
  if (helper == HelperState::Starting || helper == HelperState::Stopped) {
    co_await set_stage(e, ConnectStage::Helper);
    helper = co_await wait_helper_ready(e, kHelperWait);
  }
  if (helper != HelperState::Ready) {
    log_info(e, "helper_missing");
    log_error(e, "helper", helper_state_name(helper));
    co_await clear_stage(e);
    co_await set_conn_state(e, ConnState::Off);
    co_await emit_view(e);
    co_return;
  }

  struct Running {
    bool core = false;
    bool line = false;
  };
  Running running = co_await e.state.with([](EngineState& s) {
    return Running{s.connection.controller != nullptr, s.lines.selector.current().has_value()};
  });
  // A core that is already running is kept. It only needs a current line, and one is picked when
  // there is none; failing that, a retry is scheduled.
  if (running.core) {
    bool line = running.line;
    if (!line) line = co_await quick_pick(e);
    if (line) {
      co_await finish_connect(e, wish.resuming);
    } else {
      co_await schedule_retry(e);
    }
    co_return;
  }

  co_await set_stage(e, ConnectStage::Preparing);
  auto started = co_await start_core(e);
  if (!started) {
    co_await core_start_failed(e, started.error());
    co_return;
  }
  co_await finish_connect(e, wish.resuming);
}

// Can be called with no core running. The proxy is restored before the helper stops the core, so
// programs are not left pointing at a closed port. The connection state is not set here, because
// callers differ: some go to Off, others to a lock.
asio::awaitable<void> stop_core(Engine& e) {
  // The generation moves with the controller: a round still probing the old
  // core starts no further check, and what its checks answer is dropped.
  ControllerClientPtr controller = co_await e.state.with([](EngineState& s) {
    return s.connection.release_core();
  });
  auto& proxy = e.ports.system_proxy;
  auto restore = [&proxy] {
    proxy.restore_system_proxy();
    return true;
  };
  co_await runtime::run_blocking(e.ports.blocking, std::move(restore));
  if (controller) {
    HelperLink link = e.helper_link();
    co_await helper_stop_core(link);
  }
  co_await e.state.with([](EngineState& s) {
    s.proxy_guard.hand_back();
    forget_line_measures(s);
    s.connection.core_stopped();
    s.finder.forget_rounds();
  });
}

// For callers that do not hold the operation lock; one that does must call stop_core, or it would
// wait for itself.
asio::awaitable<void> stop_core_exclusive(Engine& e) {
  auto held = co_await e.op_lock.lock();
  co_await stop_core(e);
}

// Stores the user's wish and acts on it. While the state is locked the call is ignored, for off as
// well as on, and consent is asked about only when turning on.
asio::awaitable<void> switch_connection(Engine& e, bool on) {
  auto held = co_await e.op_lock.lock();
  const bool locked = co_await e.state.with([](EngineState& s) { return is_locked(s.connection.state); });
  if (locked) co_return;
  if (on) {
    const bool consent_missing = co_await needs_consent(e);
    if (consent_missing) co_return;
  }
  co_await e.state.with([on](EngineState& s) {
    // Set before run_connect, which reads the wish and returns without connecting when it is off.
    s.connection.want(on);
  });
  // The view and the tray show the new wish before the slow part begins.
  co_await emit_view(e);
  co_await refresh_tray(e);
  if (on) {
    co_await run_connect(e);
  } else {
    co_await stop_core(e);
    co_await set_conn_state(e, ConnState::Off);
  }
}

// No index means the active ID; an index past the end gives nothing.
asio::awaitable<std::optional<std::string>> service_id_at(Engine& e, std::optional<std::uint64_t> index) {
  co_return co_await e.state.with([index](EngineState& s) -> std::optional<std::string> {
    if (!index) return active_service_id(s);
    if (*index >= s.saved.ids.size()) return std::nullopt;
    return s.saved.ids[*index];
  });
}

// The members only forward. The app:: prefix is needed, since the bare name would find the member
// itself and recurse without end.
asio::awaitable<void> ConnectFlow::run_connect(Engine& e) { return app::run_connect(e); }
asio::awaitable<void> ConnectFlow::stop_core(Engine& e) { return app::stop_core(e); }
asio::awaitable<void> ConnectFlow::switch_connection(Engine& e, bool on) { return app::switch_connection(e, on); }
asio::awaitable<void> ConnectFlow::stop_core_exclusive(Engine& e) { return app::stop_core_exclusive(e); }

}  // namespace tovan::app
