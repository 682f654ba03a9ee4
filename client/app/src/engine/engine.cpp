/*
 * Builds the Engine from stored data and holds the helpers shared by its tasks: time conversion,
 * logging, lookup and ordering of lines, and the start of background work. build_engine fills a
 * local EngineState and hands it over whole, so nothing else can see it half built. The lookup
 * helpers take an EngineState directly, so their caller must already have access to it. The spawn
 * functions all pass through spawn_task, which keeps the Engine alive while its task runs.
 */
#include "tovan/app/engine/engine.hpp"

#include <algorithm>
#include <source_location>
#include <unordered_set>

#include <fmt/format.h>

#include "tovan/app/engine/task.hpp"
#include "tovan/app/store/stored.hpp"
#include "tovan/core/messages.hpp"
#include "tovan/core/subid.hpp"
#include "tovan/platform/crash.hpp"

namespace tovan::app {

// A time before the epoch gives 0, so callers never get a negative stamp.
std::int64_t unix_secs(WallTime t) {
  const auto since = t.time_since_epoch();
  if (since.count() < 0) return 0;
  return std::chrono::duration_cast<std::chrono::seconds>(since).count();
}

std::int64_t unix_millis(WallTime t) {
  const auto since = t.time_since_epoch();
  if (since.count() < 0) return 0;
  return std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
}

std::int64_t unix_now_secs(const platform::Clock& clock) { return unix_secs(clock.wall()); }

// Counts from the monotonic clock's own origin, so only differences between two readings mean
// anything; do not mix it with unix_millis.
std::uint64_t monotonic_ms(const platform::Clock& clock) {
  const auto since = clock.monotonic().time_since_epoch();
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

// Nullopt means there was no start, which is different from 0 ms. A negative difference is raised
// to 0 before the cast, since -1 as an unsigned number would be enormous.
std::optional<std::uint64_t> duration_millis(const std::optional<Instant>& since, const platform::Clock& clock) {
  if (!since) return std::nullopt;
  const auto d = clock.monotonic() - *since;
  return static_cast<std::uint64_t>(std::max<std::int64_t>(
      0, std::chrono::duration_cast<std::chrono::milliseconds>(d).count()));
}

// Carries the server's time forward with the monotonic clock, so changing the local wall clock
// does not shift it: a server_now of 1000 fetched 90 s ago gives 1090. Until there is a fetch, the
// local wall clock is used.
std::int64_t server_now_secs(const EngineState& s, const platform::Clock& clock) {
  if (!s.subscription.fetched || !s.subscription.fetched_at) return unix_now_secs(clock);
  const auto passed = std::chrono::duration_cast<std::chrono::seconds>(clock.monotonic() - *s.subscription.fetched_at);
  return s.subscription.fetched->server_now + passed.count();
}

void log_info(Engine& e, std::string_view label, std::optional<std::int64_t> number) {
  if (number)
    e.ports.log.write(platform::kLevelInfo, fmt::format("{} {}", label, *number));
  else
    e.ports.log.write(platform::kLevelInfo, label);
}

void log_error(Engine& e, std::string_view label, std::string_view text) {
  e.ports.log.write(platform::kLevelError, fmt::format("{}: {}", label, text));
}

// The active value is an index into ids and may be out of range; with two ids, index 2 counts as
// no selection.
std::optional<std::string> active_service_id(const EngineState& s) {
  if (!s.saved.active || *s.saved.active >= s.saved.ids.size()) return std::nullopt;
  return s.saved.ids[*s.saved.active];
}

// The key joins the service and the network, so the same service can remember a different line on
// each network. A change to this format would orphan the entries already in last_working.
std::optional<std::string> last_working_key(const EngineState& s) {
  auto id = active_service_id(s);
  if (!id) return std::nullopt;
  return fmt::format("{}:{}", sha256_hex(*id), s.lines.network_fingerprint);
}

std::optional<std::string> last_working_line(const EngineState& s) {
  auto key = last_working_key(s);
  if (!key) return std::nullopt;
  auto it = s.settings.last_working.find(*key);
  if (it == s.settings.last_working.end()) return std::nullopt;
  return it->second;
}

// Puts the preferred lines first and sorts the rest by ascending key, lowest first. Preferred
// lines are never dropped for a bad history; the others may be.
std::vector<std::string> candidate_order(const EngineState& s, const std::optional<std::string>& first,
                                         const std::optional<std::string>& second, int local_hour) {
  auto is_preferred = [&](const std::string& name) {
    return (first && name == *first) || (second && name == *second);
  };
  std::vector<std::string> order = probe_order(s.lines.names, first, second, s.lines.selector);
  // Counts only the unbroken run of preferred names at the front. A preferred name further back
  // would be sorted and filtered like the rest.
  std::size_t lead = 0;
  while (lead < order.size() && is_preferred(order[lead])) ++lead;

  // The lines after the preferred ones, each looked up once: its sort key
  // and whether its history says it fails here at this hour.
  struct Candidate {
    double key = 0;
    bool failing = false;
    std::string name;
  };
  std::vector<Candidate> rest;
  rest.reserve(order.size() - lead);
  // Starts at lead because the preferred lines stay in any case. With one preferred line and four
  // others, three of them failing, kept is 2 and all five stay; with two failing, kept is 3 and
  // the failing two are left out.
  std::size_t kept = lead;
  for (std::size_t i = lead; i < order.size(); ++i) {
    // A reference into order, so each lookup by name has to come before the string is moved out
    // below.
    const std::string& name = order[i];
    // A score from the selector takes precedence; the stored history is used only for a line
    // without one.
    const auto score = s.lines.selector.node_score(name);
    const double key = score ? static_cast<double>(*score)
                             : history_score(s.lines.history, s.lines.network_fingerprint, name, local_hour);
    const bool failing = history_is_failing(s.lines.history, s.lines.network_fingerprint, name, local_hour);
    if (!failing) ++kept;
    rest.push_back(Candidate{key, failing, std::move(order[i])});
  }
  // Stable, so lines with equal keys keep the order probe_order gave them.
  std::stable_sort(rest.begin(), rest.end(), [](const auto& a, const auto& b) { return a.key < b.key; });
  // Cuts off the strings that were moved from before the sorted names are appended.
  order.resize(lead);
  // Failing lines are left out unless that would leave two or fewer.
  for (auto& c : rest)
    if (kept <= 2 || !c.failing) order.push_back(std::move(c.name));
  return order;
}

// Builds the set afresh instead of adding to it, so a line that has gone or is no longer reliable
// at this hour drops out.
void refresh_reliable_set(EngineState& s, int local_hour) {
  std::unordered_set<std::string> reliable;
  for (const auto& name : s.lines.names)
    if (history_is_reliable(s.lines.history, s.lines.network_fingerprint, name, local_hour)) reliable.insert(name);
  s.lines.selector.set_reliable(std::move(reliable));
}

std::shared_ptr<Engine> build_engine(const EnginePorts& ports, asio::any_io_executor executor,
                                     const std::filesystem::path& data_folder,
                                     const std::filesystem::path& resource_dir, EngineSteps steps) {
  Stored stored = load_stored(data_folder, ports.data_protection, ports.credentials, unix_now_secs(ports.clock),
                              ports.log);
  // One reading seeds all the timers below, so the times measured from them count from start-up.
  const Instant built_at = ports.clock.monotonic();

  EngineState s;
  s.settings = std::move(stored.persist);
  s.lines.history = std::move(stored.history);
  s.saved.ids = std::move(stored.saved.ids);
  s.saved.active = stored.saved.active;
  s.saved.unreadable = stored.saved_unreadable;
  // Keyed by the hash of the id, not by the id itself, so a lookup in summaries has to hash first.
  for (auto& [id, cache] : stored.caches)
    s.saved.summaries.insert_or_assign(
        sha256_hex(id), SavedSummary{std::move(cache.fetched.info), cache.fetched.server_now, cache.fetched_unix});
  s.lines.selector = new_selector(SelectorConfig{300000, 0.7f});
  s.lines.monitor = new_monitor(MonitorConfig{});
  s.lines.network_fingerprint = ports.network.network_fingerprint();
  if (s.saved.unreadable) s.connection.show_notice(message_text(MessageCode::SavedIdsUnreadable));
  s.lines.history_saved_at = built_at;
  s.lines.traffic_checked_at = built_at;
  s.finder.last_probe_at = built_at;
  s.finder.last_recheck_at = built_at;
  s.finder.finalist_at = built_at;

  auto http = service_http_client(ports.http);
  return std::make_shared<Engine>(ports, std::move(executor), std::move(stored.state_store), resource_dir,
                                  std::move(http), std::move(s), std::move(steps));
}

void set_pending_notice(Engine& e, std::string text) {
  e.state.try_with([&](EngineState& s) { s.connection.show_notice(std::move(text)); });
}

// The closure owns the Engine pointer, the name and the task. A coroutine lambda's captures live
// in the closure and not in the coroutine's frame, so the closure has to outlive the run; the
// Engine reference passed on by the tasks below depends on that too.
void spawn_task(Engine& e, std::string_view name, std::function<asio::awaitable<void>(std::shared_ptr<Engine>)> task) {
  e.tasks->spawn(
      e.executor,
      [self = e.shared_from_this(), name = std::string(name), task = std::move(task)]() -> asio::awaitable<void> {
        co_await run_task(name, task(self));
      },
      platform::ReportEscapes{});
}

// The inner lambda is not a coroutine itself: it passes its arguments on and returns the step's
// coroutine. The step is looked up when the task starts, not when it is spawned. The spawners
// below work the same way.
void spawn_line_watchdog(Engine& e, bool recheck) {
  spawn_task(e, "line watchdog", [recheck](std::shared_ptr<Engine> self) {
    return need(self->steps.lines, "lines").line_watchdog(*self, recheck);
  });
}

void spawn_optimise_task(Engine& e, FinderMode mode) {
  spawn_task(e, "finder round", [mode](std::shared_ptr<Engine> self) {
    return need(self->steps.lines, "lines").optimise_task(*self, mode);
  });
}

void spawn_finalist_round(Engine& e, bool wide) {
  spawn_task(e, "finalist round", [wide](std::shared_ptr<Engine> self) {
    return need(self->steps.lines, "lines").finalist_round(*self, wide);
  });
}

void spawn_rules_update(Engine& e) {
  spawn_task(e, "rules update", [](std::shared_ptr<Engine> self) {
    return need(self->steps.updates, "updates").rules_update_task(*self);
  });
}

}  // namespace tovan::app
