/*
 * Keeps the stored announcements fresh and shows new ones to the user. A request sets the
 * in-flight mark, notes the planned time and spawns a pass, which tries routes and sources until
 * one answers, merges the answer into the settings, saves, notifies and pushes the view. One loop
 * requests a pass when the schedule says it is due; another watches for announcements that start
 * or end as time passes. The schedule is guarded by announce_mu, the settings and the notified ids
 * by the state lock.
 */
#include "tovan/app/content/announcements.hpp"

#include <algorithm>
#include <mutex>
#include <utility>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/experimental/deferred.hpp>
#include <asio/experimental/parallel_group.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "tovan/app/content/feed_io.hpp"
#include "tovan/app/engine/conn_state.hpp"
#include "tovan/app/engine/task.hpp"
#include "tovan/app/engine/view_push.hpp"
#include "tovan/app/runtime/blocking_pool.hpp"

// GCC 12 takes the coroutine frame's own operator delete for a mismatch
// when it inlines a frame's destruction (a false positive).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace tovan::app {

namespace {

constexpr std::size_t kNotifiedKept = 50;
constexpr std::chrono::seconds kSchedulerPause{1};

// Reads a 2xx body up to the cap; any other status is not read at all.
class AnnouncementSink final : public HttpBodySink {
 public:
  std::string body;
  bool too_large = false;
  bool on_head(const HttpResponseHead& head) override { return head.status >= 200 && head.status <= 299; }
  bool on_chunk(std::string_view chunk) override {
    // The body never grows past the cap, so the subtraction cannot wrap. A chunk that does not fit
    // is refused whole: with 10 bytes of room, 11 bytes are rejected and the body stays as it was.
    if (chunk.size() > announcements::kMaxBody - body.size()) {
      too_large = true;
      return false;
    }
    body.append(chunk);
    return true;
  }
};

std::vector<std::string> ids_of(const std::vector<announcements::Item>& items) {
  std::vector<std::string> out;
  for (const auto& i : items) out.push_back(i.id);
  return out;
}

// Appends the newly notified ids and keeps the newest 50.
void remember_notified(std::vector<std::string>& notified, const std::vector<announcements::Item>& chosen) {
  // The list is searched as it grows, so an id that occurs twice among the chosen items is still
  // stored once.
  for (const auto& item : chosen)
    if (std::find(notified.begin(), notified.end(), item.id) == notified.end()) notified.push_back(item.id);
  // The oldest ids are at the front: a list of 53 loses its first 3.
  if (notified.size() > kNotifiedKept)
    notified.erase(notified.begin(), notified.begin() + static_cast<std::ptrdiff_t>(notified.size() - kNotifiedKept));
}

void notify(Engine& e, const std::vector<std::string>& texts) {
  for (const auto& t : texts) e.ports.app.show_announcement(t);
}

// Ends the in-flight mark and wakes the scheduler however the pass ends.
struct InFlightEnd {
  Engine& e;
  ~InFlightEnd() {
    // The mark must be cleared before the wake. In the other order the scheduler could ask for a
    // fetch while the mark is still set, and that request would be dropped.
    e.announce_fetch_in_flight.store(false);
    e.announce_wake.notify();
  }
};

// Connection facts copied under the state lock, so that the slow requests can run without holding
// it. A mixed_port of zero means there is no proxy port to use.
struct RouteFacts {
  bool usable = false;
  std::uint16_t mixed_port = 0;
  std::optional<std::uint16_t> direct_port;
};

struct SourceAnswer {
  announcements::Answer answer;
  bool from_mirror = false;
};

// The routes in order; the first source that answers ends the pass.
asio::awaitable<std::optional<SourceAnswer>> try_routes(Engine& e, const RouteFacts& facts) {
  std::vector<std::string_view> routes;
  // The proxy route comes first, but only while connected. Each route asks the site before the
  // mirror, so a pass makes at most four requests.
  if (facts.usable) routes.push_back("proxy");
  routes.push_back("direct");
  const std::pair<bool, std::string> sources[] = {{false, site_url("/announcements.json")},
                                                  {true, control_url("/tovan/announcements.json")}};
  for (auto route : routes) {
    std::shared_ptr<HttpClient> client;
    if (route == "proxy") {
      if (facts.mixed_port != 0) client = proxied_http_client(e.ports.http, facts.mixed_port);
    } else {
      client = optional_proxy_http_client(e.ports.http, facts.direct_port);
    }
    if (!client) {
      e.ports.log.write(platform::kLevelInfo, fmt::format("announcements route={} no client", route));
      continue;
    }
    for (const auto& src : sources) {
      const bool from_mirror = src.first;
      const auto started = e.ports.clock.monotonic();
      // The job runs on the blocking pool, so it holds its own share of the client and its own
      // copy of the URL.
      auto job = [client, url = src.second, from_mirror] { return fetch_announcement_source(*client, url, from_mirror); };
      auto got = co_await runtime::run_blocking(e.ports.blocking, std::move(job));
      const auto ms =
          std::chrono::duration_cast<std::chrono::milliseconds>(e.ports.clock.monotonic() - started).count();
      const std::string_view source = from_mirror ? "mirror" : "site";
      if (!got) {
        e.ports.log.write(platform::kLevelInfo, fmt::format("announcements route={} source={} failed={} ms={}", route,
                                                            source, net_error_text(got.error()), ms));
        continue;
      }
      e.ports.log.write(platform::kLevelInfo, fmt::format("announcements route={} source={} ok items={} ms={}", route,
                                                          source, got->items.size(), ms));
      co_return SourceAnswer{std::move(*got), from_mirror};
    }
  }
  co_return std::nullopt;
}

struct PassOutcome {
  std::vector<std::string> texts;
  SettingsSave save;
  std::size_t active = 0;  // logged once the state lock is released
};

// Must run with the state locked. It merges the answer, picks the items active by server time, and
// from those the ones not yet notified. Texts are only collected here; the caller shows them after
// the lock is released.
PassOutcome apply_pass(Engine& e, EngineState& s, const SourceAnswer& f) {
  auto& p = s.settings;
  auto merged = announcements::apply_announcement_answer({p.announcements, p.announce_updated}, f.answer, f.from_mirror);
  p.announcements = std::move(merged.items);
  p.announce_updated = merged.updated;
  const auto active = announcements::active_announcements(p.announcements, server_now_secs(s, e.ports.clock));
  const auto chosen = announcements::unnotified_announcements(active, p.announce_notified_ids);
  remember_notified(p.announce_notified_ids, chosen);
  PassOutcome out;
  out.active = active.size();
  for (const auto& c : chosen) out.texts.push_back(c.text);
  // The snapshot comes last so that it holds both the merged items and the new notified ids. Taken
  // before remember_notified, it would miss the ids, and a restart could show the same
  // announcements again.
  out.save = take_settings_save(e, s);
  return out;
}

// True when woken, false when the sleep ran out. Whichever ends first ends
// the wait, failure included: a sleep cancelled from outside must end the
// task rather than leave it parked on the wake signal, which the engine owns.
asio::awaitable<bool> sleep_or_wake(Engine& e, std::chrono::seconds d) {
  namespace ax = asio::experimental;
  auto ex = co_await asio::this_coro::executor;
  // Deferred operations do not start until the group is awaited, so neither wait runs ahead of the
  // other's setup.
  auto group = ax::make_parallel_group(asio::co_spawn(ex, e.ports.sleeper.sleep(d), ax::deferred),
                                       asio::co_spawn(ex, e.announce_wake.wait(), ax::deferred));
  // When one wait completes, the group cancels the other and resumes only after both have
  // finished.
  auto waiting = group.async_wait(ax::wait_for_one(), asio::use_awaitable);
  auto [order, slept, woken] = co_await std::move(waiting);
  // order[0] is the index of the wait that finished first: 0 for the sleep, 1 for the wake signal.
  // Only the winner's exception is passed on, because the loser's may just report its
  // cancellation. An order of 1, 0 without an error returns true.
  const std::exception_ptr& first = order[0] == 0 ? slept : woken;
  if (first) std::rethrow_exception(first);
  co_return order[0] == 1;
}

// The save stays empty when nothing new has to be notified, since the settings are then unchanged.
struct WindowChange {
  bool changed = false;
  std::vector<std::string> texts;
  std::optional<SettingsSave> save;
  std::size_t active = 0;  // logged once the state lock is released
};

WindowChange window_step(Engine& e, EngineState& s, std::vector<std::string>& remembered) {
  auto& p = s.settings;
  const auto active = announcements::active_announcements(p.announcements, server_now_secs(s, e.ports.clock));
  auto ids = ids_of(active);
  WindowChange out;
  // Ids are compared in order, so equal lists mean that no announcement has started or ended since
  // the last step.
  if (ids == remembered) return out;
  out.changed = true;
  remembered = std::move(ids);
  const auto chosen = announcements::unnotified_announcements(active, p.announce_notified_ids);
  // An announcement that only ended still counts as a change, but brings no texts and no save; the
  // caller then just pushes the view.
  if (!chosen.empty()) {
    remember_notified(p.announce_notified_ids, chosen);
    for (const auto& c : chosen) out.texts.push_back(c.text);
    out.save = take_settings_save(e, s);
  }
  out.active = active.size();
  return out;
}

}  // namespace

// Blocks the calling thread until the exchange ends, which is why try_routes runs it on the
// blocking pool.
tl::expected<announcements::Answer, NetError> fetch_announcement_source(HttpClient& client, std::string_view url,
                                                                        bool from_mirror) {
  HttpRequest req;
  req.url = std::string(url);
  req.headers.emplace_back("Cache-Control", "no-cache");
  req.timeout = kContentTimeout;
  AnnouncementSink sink;
  auto res = client.send(req, sink);
  if (!res) return tl::unexpected(net_error_of(res.error().kind));
  if (sink.too_large) return tl::unexpected(NetError{NetErrorKind::TooLarge, 0});
  const auto status = res->head.status;
  // The parser also gets statuses outside 2xx, for which the sink leaves the body empty, and it
  // decides whether they count as an answer.
  auto answer = announcements::announcements_from_response(from_mirror, status, sink.body,
                                                           announcements::kClientVersion, announcements::kPlatform);
  if (!answer) {
    // A 2xx reply without an answer is a parse failure; any other status is reported as itself, so
    // 503 becomes an Http error carrying 503.
    if (status >= 200 && status <= 299) return tl::unexpected(NetError{NetErrorKind::Parse, 0});
    return tl::unexpected(NetError{NetErrorKind::Http, status});
  }
  return std::move(*answer);
}

// The in-flight mark must already be set by request_announcements_fetch; this task only clears it.
asio::awaitable<void> fetch_announcements(Engine& e, std::chrono::seconds delay) {
  std::optional<SourceAnswer> got;
  {
    // This scope covers the delay, the requests and the schedule update. It closes before the
    // answer is applied, so the scheduler wakes to an updated schedule and does not wait for the
    // disk write.
    InFlightEnd end{e};
    if (delay > std::chrono::seconds::zero()) co_await e.ports.sleeper.sleep(delay);
    const RouteFacts facts = co_await e.state.with([](EngineState& s) {
      RouteFacts f;
      f.usable = s.connection.controller && s.connection.state == ConnState::Connected && s.connection.running;
      if (s.connection.running) f.mixed_port = s.connection.running->mixed_port;
      if (s.connection.controller && s.connection.running) f.direct_port = s.connection.running->direct_port;
      return f;
    });
    got = co_await try_routes(e, facts);

    std::optional<std::uint32_t> failures;
    {
      std::lock_guard lock(e.announce_mu);
      auto& sched = e.announce_schedule;
      if (got) {
        sched.last_ok = true;
        sched.failures = 0;
      } else {
        // After a failure the time is reset to now, so the next delay counts from the end of the
        // failed pass. After a success the planned time set by the request stays.
        sched.last_fetch_at = unix_now_secs(e.ports.clock);
        sched.last_ok = false;
        // The count stops at its maximum, because wrapping to zero would look like no failures at
        // all.
        if (sched.failures < UINT32_MAX) ++sched.failures;
        failures = sched.failures;
      }
    }
    if (failures)
      e.ports.log.write(platform::kLevelInfo,
                        fmt::format("announcements: no usable answer ({} in a row), cache kept", *failures));
  }
  if (!got) {
    log_info(e, "announcements", -1);
    co_return;
  }
  PassOutcome outcome = co_await e.state.with([&](EngineState& s) { return apply_pass(e, s, *got); });
  log_info(e, "announcements", static_cast<std::int64_t>(outcome.active));
  // The notified ids are written out before the texts are shown, so stopping between the two does
  // not depend on an unsaved list.
  co_await write_settings_save(e, std::move(outcome.save));
  notify(e, outcome.texts);
  co_await emit_view(e);
}

void request_announcements_fetch(Engine& e, std::chrono::seconds delay) {
  // The exchange tests and sets the mark in one step, so of two simultaneous callers only one
  // spawns a task.
  if (e.announce_fetch_in_flight.exchange(true)) return;
  {
    std::lock_guard lock(e.announce_mu);
    // The planned time is recorded before the task exists: a request at 1000 with a delay of 8
    // stores 1008. A scheduler that looks during the delay then counts from the planned fetch.
    e.announce_schedule.last_fetch_at = unix_now_secs(e.ports.clock) + delay.count();
    e.announce_schedule.last_ok = false;
  }
  spawn_task(e, "announcements fetch", [delay](std::shared_ptr<Engine> self) { return fetch_announcements(*self, delay); });
}

void nudge_announcements_fetch(Engine& e) {
  std::optional<std::int64_t> due;
  {
    std::lock_guard lock(e.announce_mu);
    due = e.announce_schedule.last_fetch_at;
  }
  const auto now = unix_now_secs(e.ports.clock);
  // A nudge is ignored within a minute of the last or planned fetch. For 1000, times from 940 to
  // 1059 are skipped and 1060 goes ahead.
  if (due && *due - 60 <= now && now < *due + 60) return;
  request_announcements_fetch(e, std::chrono::seconds::zero());
}

asio::awaitable<void> announcements_scheduler(Engine& e) {
  for (;;) {
    std::int64_t wait = 0;
    {
      std::lock_guard lock(e.announce_mu);
      wait = announcements::announcements_next_delay(e.announce_schedule, unix_now_secs(e.ports.clock));
    }
    if (wait <= 0) {
      request_announcements_fetch(e, std::chrono::seconds::zero());
      // If a fetch is already in flight the request does nothing and the schedule may still say
      // due, so this pause keeps the loop from spinning.
      co_await e.ports.sleeper.sleep(kSchedulerPause);
      continue;
    }
    // Whether it was woken does not matter, as the next round works out the delay afresh from the
    // schedule.
    co_await sleep_or_wake(e, std::chrono::seconds(wait));
  }
}

asio::awaitable<void> announcements_window_timer(Engine& e) {
  // Starting from what is active now means the first step reports only changes made after this
  // point.
  std::vector<std::string> remembered = co_await e.state.with([&](EngineState& s) {
    return ids_of(announcements::active_announcements(s.settings.announcements, server_now_secs(s, e.ports.clock)));
  });
  for (;;) {
    const std::int64_t wait = co_await e.state.with([&](EngineState& s) -> std::int64_t {
      const auto now = server_now_secs(s, e.ports.clock);
      auto boundary = announcements::next_announcement_boundary(s.settings.announcements, now);
      if (!boundary) return 60;
      // A boundary 5 seconds away gives a sleep of 5, one 300 seconds away gives 60. The lower
      // limit prevents a busy loop; the upper one lets newly fetched items or a corrected clock be
      // noticed within a minute.
      return std::clamp<std::int64_t>(*boundary - now, 1, 60);
    });
    co_await e.ports.sleeper.sleep(std::chrono::seconds(wait));
    WindowChange change = co_await e.state.with([&](EngineState& s) { return window_step(e, s, remembered); });
    if (!change.changed) continue;
    log_info(e, "announcements-window", static_cast<std::int64_t>(change.active));
    if (change.save) co_await write_settings_save(e, std::move(*change.save));
    notify(e, change.texts);
    co_await emit_view(e);
  }
}

}  // namespace tovan::app
