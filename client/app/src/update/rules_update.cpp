/*
 * Refreshes the core's rule sets in the background once a connection has lasted long enough and
 * the last success or attempt is old enough. A pass is opened under the state lock, then probes
 * the mirror, switches the running configuration if the mirror's usability changed, refreshes each
 * rule set through the controller and is closed under the lock again. Settings are copied with a
 * sequence number under the lock and written to disk outside it. The connection generation ties a
 * success to the connection it began on.
 */
#include "tovan/app/update/rules_update.hpp"

#include <utility>

#include "tovan/app/engine/rules_live.hpp"
#include "tovan/app/engine/task.hpp"
#include "tovan/app/runtime/blocking_pool.hpp"
#include "tovan/app/update/update_http.hpp"
#include "tovan/core/mihomo_config.hpp"
#include "tovan/core/provider.hpp"
#include "tovan/core/rule_sets.hpp"

// GCC 12 takes the coroutine frame's own operator delete for a mismatch
// when it inlines a frame's destruction (a false positive).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace tovan::app {

namespace {

// Reads just enough of the answer to see whether it begins like a zstd frame. Status 200 is
// accepted beside 206 because a server may ignore the Range header.
class ProbeSink final : public HttpBodySink {
 public:
  bool on_head(const HttpResponseHead& head) override { return head.status == 200 || head.status == 206; }
  bool on_chunk(std::string_view chunk) override {
    usable = is_zstd_frame(chunk);
    return false;  // the first chunk decides
  }
  bool usable = false;
};

// The shared copy belongs to the job, so the record stays alive until it has been written.
asio::awaitable<void> save_copy(Engine& e, std::pair<std::uint64_t, Persist> saving) {
  StateStore& store = *e.store;
  auto copy = std::make_shared<std::pair<std::uint64_t, Persist>>(std::move(saving));
  // No frame of its own: GCC 12 mistakes an inlined frame's delete for a mismatch.
  return runtime::run_blocking(e.ports.blocking, [&store, copy] { save_state(store, copy->first, copy->second); });
}

}  // namespace

// A success stamp blocks a new pass while it is younger than the interval, and also when it lies
// slightly ahead of now, within the allowed skew. A stamp further in the future is ignored, so a
// clock that was once wrong can't hold updates back for long. An attempt stamp ahead of now never
// blocks.
bool rules_update_due(const Persist& p, std::int64_t now) {
  const bool recent_success = p.geo_ok_at && now - *p.geo_ok_at < kRulesSuccessInterval &&
                              *p.geo_ok_at - now <= kRulesClockSkew;
  const bool recent_attempt = p.geo_try_at && now - *p.geo_try_at >= 0 && now - *p.geo_try_at < kRulesAttemptSpacing;
  return !recent_success && !recent_attempt;
}

// Blocking. The tight timeouts and the 16-byte range keep the probe short, and redirects are off
// so that only the mirror's own answer counts.
bool probe_rule_mirror(HttpClientFactory& http, const std::string& url, bool direct, std::uint16_t port) {
  HttpClientOptions options = update_http_options(direct ? std::optional(port) : std::nullopt);
  options.connect_timeout = kRulesProbeConnectTimeout;
  options.read_timeout.reset();
  options.request_timeout = kRulesProbeTimeout;
  options.follow_redirects = false;
  auto client = http.make(options);
  if (!client) return false;
  HttpRequest req;
  req.url = url;
  req.headers.emplace_back("Range", "bytes=0-15");
  ProbeSink sink;
  auto result = client->send(req, sink);
  // A transfer the sink ended after the first chunk is the one good outcome.
  return result.has_value() && result->stopped && sink.usable;
}

namespace {

// What one pass needs after the lock is given up. The controller is shared, so it stays alive even
// if the connection ends midway.
struct Pass {
  ControllerClientPtr controller;
  std::uint64_t generation = 0;
  bool direct = false;
  std::uint16_t port = 0;
  bool mirror = false;
  std::pair<std::uint64_t, Persist> saving;
};

// The gate, under the state lock: a pass that gets through is marked
// running and its attempt is stamped.
std::optional<Pass> open_pass(Engine& e, EngineState& s, std::int64_t now) {
  const bool held = s.connection.connected_since && e.ports.clock.monotonic() - *s.connection.connected_since >= kRulesMinConnected;
  if (s.update.rules_running || s.connection.state != ConnState::Connected || !held || !rules_update_due(s.settings, now) ||
      !s.connection.controller) {
    return std::nullopt;
  }
  s.update.start_rules();
  // Stamping the attempt before any work spaces out failing passes as well as successful ones.
  s.settings.geo_try_at = now;
  Pass p;
  p.controller = s.connection.controller;
  p.generation = s.connection.generation;
  if (s.connection.running && s.connection.running->direct_port) {
    p.direct = true;
    p.port = *s.connection.running->direct_port;
  }
  p.mirror = s.settings.rules_mirror;
  // The sequence number is taken in the same locked step as the copy, so the numbers follow the
  // order of the changes.
  p.saving = {e.store->take_seq(), s.settings};
  return p;
}

// Ends a pass; a success counts only for the connection it started on.
std::optional<std::pair<std::uint64_t, Persist>> close_pass(Engine& e, EngineState& s, BusyGuard& busy,
                                                            const Pass& pass, bool all_ok) {
  // The mark is cleared even when the pass failed or the connection changed; only the success
  // stamp depends on those.
  busy.release(s);
  if (!all_ok || s.connection.generation != pass.generation) return std::nullopt;
  s.settings.geo_ok_at = unix_now_secs(e.ports.clock);
  return std::pair{e.store->take_seq(), s.settings};
}

// The stored choice and the running configuration follow the probe.
asio::awaitable<void> follow_mirror(Engine& e, bool usable) {
  auto saving = co_await e.state.with([&](EngineState& s) {
    s.settings.rules_mirror = usable;
    return std::pair{e.store->take_seq(), s.settings};
  });
  // The choice is saved before the running configuration is changed to match it.
  co_await save_copy(e, std::move(saving));
  co_await apply_rules_live(e);
}

}  // namespace

asio::awaitable<void> rules_update_task(Engine& e) {
  const std::int64_t now = unix_now_secs(e.ports.clock);
  std::optional<Pass> pass = co_await e.state.with([&](EngineState& s) { return open_pass(e, s, now); });
  if (!pass) co_return;
  // The guard is created only after the gate has let this pass through, so a refused call can't
  // clear the mark of a pass that is still running.
  BusyGuard busy(e, [](EngineState& s) { s.update.rules_done(); });
  co_await save_copy(e, std::move(pass->saving));

  const std::string url = rule_set_url(update_mirror_base() + "/rules");
  HttpClientFactory& http = e.ports.http;
  auto probe = [&http, url, direct = pass->direct, port = pass->port] {
    return probe_rule_mirror(http, url, direct, port);
  };
  auto probing = runtime::run_blocking(e.ports.blocking, std::move(probe));
  const bool usable = co_await std::move(probing);
  if (usable != pass->mirror) co_await follow_mirror(e, usable);

  ControllerClientPtr controller = pass->controller;
  auto refresh = [controller] {
    bool ok = true;
    // The refresh stands left of &&, so a failed set doesn't keep the later ones from being
    // refreshed.
    for (const auto& set : RULE_SETS) ok = controller->refresh_rule_set(set.name).has_value() && ok;
    return ok;
  };
  auto refreshing = runtime::run_blocking(e.ports.blocking, std::move(refresh));
  const bool all_ok = co_await std::move(refreshing);

  auto done = co_await e.state.with([&](EngineState& s) { return close_pass(e, s, busy, *pass, all_ok); });
  if (done) co_await save_copy(e, std::move(*done));
  // The logged number packs both results: 1 for all sets refreshed, 2 for a usable mirror, so 3
  // means both.
  log_info(e, "rules_update", (all_ok ? 1 : 0) + (usable ? 2 : 0));
}

}  // namespace tovan::app
