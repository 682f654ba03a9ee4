/*
 * Measures the lines and moves the connection to a better one. finder_round scans the ordered
 * lines, probes the best again with more care and lets the selector choose; finalist_round
 * compares a few lines over longer series and feeds a quality penalty into the same selector. Both
 * copy what they need from EngineState, probe without holding it, and compare the connection
 * generation when they return, so results from an old connection are not written into a new one.
 * optimise_pass runs a round and then handles its outcome, retry and reports.
 */
#include "tovan/app/engine/finder.hpp"

#include <algorithm>
#include <limits>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "probe_runner.hpp"
#include "tovan/app/engine/conn_state.hpp"
#include "tovan/app/engine/line_watch.hpp"
#include "tovan/app/engine/retry.hpp"
#include "tovan/app/engine/task.hpp"
#include "tovan/app/engine/upkeep.hpp"
#include "tovan/app/engine/view_push.hpp"
#include "tovan/core/endpoints.hpp"
#include "tovan/core/quality.hpp"

namespace tovan::app {

namespace {

// InitialGap belongs to both groups: it is shown as an initial round and also passes true for the
// gap to pick_better.
bool mode_is_initial(FinderMode mode) { return mode == FinderMode::Initial || mode == FinderMode::InitialGap; }
bool mode_keeps_gap(FinderMode mode) { return mode == FinderMode::InitialGap || mode == FinderMode::Repair; }

// An exception is logged and counts as a refusal, so the callers leave the selected line as it
// was.
asio::awaitable<bool> select_on_core(Engine& e, ControllerClientPtr client, std::string line) {
  bool accepted = false;
  try {
    auto select = [client = std::move(client), line = std::move(line)] { return client->select_proxy(line); };
    accepted = co_await runtime::run_blocking(e.ports.blocking, std::move(select));
  } catch (const std::exception& ex) {
    log_error(e, "select line", ex.what());
  }
  co_return accepted;
}

// While checks come in, at most one view per 100 ms; the last one held back
// is always sent when the phase ends.
constexpr std::chrono::milliseconds kRoundViewPause{100};

// The held flag means that a view was skipped since the last one sent. finder_round uses one pacer
// for both phases, so the pause also holds across the change of phase.
struct ViewPacer {
  std::optional<Instant> sent_at;
  bool held = false;
};

// Calls at 0, 40 and 120 ms give sent, held, sent. Only a flag is kept for the held one, not its
// content, so the next call to emit_view makes up for it.
asio::awaitable<void> paced_view(Engine& e, ViewPacer& pacer) {
  const Instant now = e.ports.clock.monotonic();
  if (pacer.sent_at && now - *pacer.sent_at < kRoundViewPause) {
    pacer.held = true;
    co_return;
  }
  pacer.sent_at = now;
  pacer.held = false;
  co_await emit_view(e);
}

asio::awaitable<void> send_held_view(Engine& e, ViewPacer& pacer) {
  if (!pacer.held) co_return;
  pacer.sent_at = e.ports.clock.monotonic();
  pacer.held = false;
  co_await emit_view(e);
}

// What a round takes along from EngineState so that it can probe without holding it. The fields
// after the first are filled only for Go.
struct FinderStart {
  enum class What { NoCore, Busy, NoLines, Go } what = What::NoCore;
  ControllerClientPtr client;
  std::vector<std::string> order;
  std::vector<std::string> preferred;
  std::vector<std::string> names;
  std::uint64_t generation = 0;
};

// Has to run within a single visit to the state: the test for a running round and begin_round
// belong together, or two rounds could both start.
FinderStart begin_finder(EngineState& s, FinderMode mode, int hour) {
  FinderStart st;
  if (!s.connection.controller) return st;
  if (s.finder.progress) {
    st.what = FinderStart::What::Busy;
    return st;
  }
  if (s.lines.names.empty()) {
    st.what = FinderStart::What::NoLines;
    return st;
  }
  st.what = FinderStart::What::Go;
  st.client = s.connection.controller;
  const std::optional<std::string> current = s.lines.selector.current();
  const std::optional<std::string> last = last_working_line(s);
  st.order = candidate_order(s, current, last, hour);
  // Reliability depends on the hour, so it is renewed here, before the round asks the selector to
  // pick.
  refresh_reliable_set(s, hour);
  ProbeProgressState p;
  p.scan_total = static_cast<std::uint32_t>(st.order.size());
  p.initial = mode_is_initial(mode);
  p.manual = mode == FinderMode::Manual;
  p.generation = s.connection.generation;
  s.finder.begin_round(p);
  if (current) st.preferred.push_back(*current);
  // Without a current line the comparison is true and the last working one is added; when both are
  // the same line it is listed once.
  if (last && last != current) st.preferred.push_back(*last);
  // The full list, not the filtered order: a line that candidate_order left out can still be
  // picked on a score it already has.
  st.names = s.lines.names;
  st.generation = s.connection.generation;
  return st;
}

// Probes `lines` (in order, `parallel` at a time) and records each result
// as it comes, counting it in the round's progress: phase A (`scan`) with a
// short time-out, phase B carefully. The results, or nothing when the
// connection changed meanwhile.
asio::awaitable<std::optional<std::vector<std::pair<std::string, Latency>>>> probe_lines(
    Engine& e, const FinderStart& st, const std::vector<std::string>& lines, bool scan, ViewPacer& pacer) {
  const std::size_t parallel = scan ? kScanParallel : kFinalistParallel;
  const std::uint32_t timeout = scan ? kScanTimeoutMs : kProbeTimeoutMs;
  std::vector<std::pair<std::string, Latency>> results;
  results.reserve(lines.size());
  ProbeRunner<ProbeResult> runner(e.executor);
  std::size_t next = 0;
  // Fills the free slots, then waits for one result, so with a limit of 2 and five lines two start
  // at once and each result lets in the next. The second half of the condition collects the probes
  // still running once all have been started.
  while (next < lines.size() || runner.running() > 0) {
    while (runner.running() < parallel && next < lines.size()) {
      const std::string& line = lines[next++];
      runner.start(node_delay_probe(e.ports.blocking, st.client, line, probe_url(), timeout),
                   ProbeResult{line, std::nullopt});
    }
    ProbeResult r = co_await runner.next();
    // The generation is compared in the same visit that records the result; in two visits the
    // connection could change in between.
    const bool same = co_await e.state.with([&](EngineState& s) {
      if (s.connection.generation != st.generation) {
        s.finder.end_progress(st.generation);
        return false;
      }
      record_probe_result(e, s, r.first, r.second, scan);
      s.finder.count_probe(scan);
      return true;
    });
    if (!same) co_return std::nullopt;
    co_await paced_view(e, pacer);
    // Results are in the order they finished, not the order of the lines, so match them by name
    // and not by position.
    results.push_back(std::move(r));
  }
  co_await send_held_view(e, pacer);
  co_return results;
}

}  // namespace

std::string probe_url() { return fmt::format("http://{}/generate_204", endpoints::probe_host_1); }
std::string fallback_probe_url() { return fmt::format("http://{}/generate_204", endpoints::probe_host_2); }

// A gap of exactly kRecentTraffic still counts as recent; no traffic seen yet gives false.
bool traffic_recent(const EngineState& s, Instant now) { return s.lines.traffic_at && now - *s.lines.traffic_at <= kRecentTraffic; }

// Feeds one result to the selector, the monitor, the report book and the line history. It changes
// the state directly, so call it only from within a visit.
void record_probe_result(Engine& e, EngineState& s, const std::string& line, std::optional<std::uint32_t> delay,
                         bool scan) {
  s.lines.selector.record_sample(line, delay);
  // A failed scan check is weak evidence because its time-out is short, so it skips the monitor
  // and the history. The selector still gets it, and so does the report book, which is told that
  // it was a scan. A successful scan counts everywhere.
  const bool counted = !(scan && !delay);
  if (counted) s.lines.monitor.record_probe(line, monotonic_ms(e.ports.clock), delay.has_value(), delay.value_or(0));
  if (e.steps.reports && !s.lines.proxy_endpoints.empty()) {
    auto it = s.lines.proxy_endpoints.find(line);
    if (it != s.lines.proxy_endpoints.end())
      e.steps.reports->record_probe(s.report.book, it->second.first, it->second.second, delay, scan);
  }
  if (counted)
    s.lines.record_probe(line, delay, unix_now_secs(e.ports.clock), e.ports.clock.local_hour());
}

asio::awaitable<void> start_report_task(Engine& e) {
  if (e.steps.reports) co_await e.steps.reports->start_report(e);
}

// Returns whether the selector has a scored candidate at the end, not whether the line changed. No
// core, no lines or a changed connection give false, which optimise_pass treats as a failed round
// if the connection is still its own.
asio::awaitable<bool> finder_round(Engine& e, FinderMode mode) {
  const int hour = e.ports.clock.local_hour();
  FinderStart st = co_await e.state.with([&](EngineState& s) { return begin_finder(s, mode, hour); });
  // Another round is already at work, so this is no failure; false would make optimise_pass go on
  // to on_round_failed.
  if (st.what == FinderStart::What::Busy) co_return true;
  if (st.what != FinderStart::What::Go) co_return false;
  const std::uint64_t gen = st.generation;
  ViewPacer pacer;
  co_await paced_view(e, pacer);

  std::optional<std::vector<std::pair<std::string, Latency>>> scanned =
      co_await probe_lines(e, st, st.order, true, pacer);
  if (!scanned) co_return false;
  const auto alive =
      std::count_if(scanned->begin(), scanned->end(), [](const auto& p) { return p.second.has_value(); });
  log_info(e, "phase_a_alive", static_cast<std::int64_t>(alive));

  // Phase B: the fastest lines and the preferred ones, twice each.
  std::vector<std::string> finalists;
  // Each pick goes into the list kFinalistProbes times in a row, and the progress expects the
  // length of this repeated list: three picks at two probes each make six.
  for (auto& name : pick_finalists(*scanned, st.preferred, kFinalistCount))
    for (std::size_t i = 0; i < kFinalistProbes; ++i) finalists.push_back(name);
  const bool same = co_await e.state.with([&](EngineState& s) {
    if (s.connection.generation != gen) {
      s.finder.end_progress(gen);
      return false;
    }
    s.finder.expect_finalists(static_cast<std::uint32_t>(finalists.size()));
    return true;
  });
  if (!same) co_return false;
  const auto measured = co_await probe_lines(e, st, finalists, false, pacer);
  if (!measured) co_return false;

  struct Verdict {
    bool same = false;
    std::optional<std::string> target;
    bool best = false;
  };
  const WallTime wall_now = e.ports.clock.wall();
  const std::uint64_t now_ms = monotonic_ms(e.ports.clock);
  Verdict v = co_await e.state.with([&](EngineState& s) {
    Verdict out;
    if (s.connection.generation != gen) {
      s.finder.end_progress(gen);
      return out;
    }
    out.same = true;
    s.finder.end_progress(gen);
    s.finder.measured(wall_now);
    // No target means staying on the present line, which is a normal result. That is why best is
    // asked separately and decides what the round returns.
    out.target = s.lines.selector.pick_better(st.names, mode_keeps_gap(mode), now_ms);
    out.best = s.lines.selector.best_scored_candidate(st.names).has_value();
    return out;
  });
  if (!v.same) co_return false;

  if (v.target) {
    // The core is switched first and the state follows only if it accepted, so a refusal leaves
    // the state naming the line still in use.
    const bool accepted = co_await select_on_core(e, st.client, *v.target);
    if (accepted) {
      const std::uint64_t at = monotonic_ms(e.ports.clock);
      // The call to the core was a wait outside the state, so the generation has to be compared
      // once more.
      const bool same = co_await e.state.with([&](EngineState& s) {
        if (s.connection.generation != gen) return false;
        select_line(s, e.ports.clock, *v.target, at);
        s.finder.switched();
        return true;
      });
      if (!same) co_return false;
      log_info(e, "switch_faster");
    }
  }

  // A current line without a score is not remembered. The return type is spelled out so that the
  // name leaves the visit as a copy and not as a reference into the state.
  std::optional<std::string> working = co_await e.state.with([](EngineState& s) -> std::optional<std::string> {
    const auto& current = s.lines.selector.current();
    if (current && s.lines.selector.node_score(*current)) return *current;
    return std::nullopt;
  });
  if (working) co_await remember_last_working(e, std::move(*working));
  co_await save_history_throttled(e);
  co_await emit_view(e);
  co_return v.best;
}

namespace {

struct SteadyStart {
  bool go = false;
  std::vector<std::string> lines;
  std::vector<std::string> names;
  ControllerClientPtr client;
  std::uint64_t generation = 0;
};

// Needs a connection in the Connected state, where begin_finder is content with a controller. The
// current line goes first, with or without a score; its rivals must have one.
SteadyStart begin_finalist(EngineState& s, bool wide, Instant now) {
  SteadyStart st;
  if (!s.connection.controller || s.finder.finalist_running || s.connection.state != ConnState::Connected) return st;
  const std::optional<std::string> current = s.lines.selector.current();
  std::vector<std::pair<std::uint32_t, std::string>> scored;
  for (const auto& name : s.lines.names) {
    // The current line is added separately below and would otherwise be probed twice.
    if (current && name == *current) continue;
    if (auto score = s.lines.selector.node_score(name)) scored.emplace_back(*score, name);
  }
  std::stable_sort(scored.begin(), scored.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  if (current) st.lines.push_back(*current);
  // With A current and B 80, C 60, D 90, E 120 scored, a wide round takes A, C, B, D and a narrow
  // one takes A, C.
  const std::size_t others = wide ? 3 : 1;
  for (std::size_t i = 0; i < scored.size() && i < others; ++i) st.lines.push_back(scored[i].second);
  if (st.lines.empty()) return st;
  st.go = true;
  // Comes after the last early return, so a round that does not go never marks itself as running.
  s.finder.start_finalists(now);
  st.generation = s.connection.generation;
  st.names = s.lines.names;
  st.client = s.connection.controller;
  return st;
}

// The quality score is unsigned; the penalty is signed.
std::int32_t penalty_of(std::uint32_t score) {
  // The limit is applied while the value is still unsigned: 3,000,000,000 becomes 2,147,483,647
  // instead of turning negative in the cast.
  return static_cast<std::int32_t>(std::min<std::uint32_t>(score, std::numeric_limits<std::int32_t>::max()));
}

}  // namespace

asio::awaitable<void> finalist_round(Engine& e, bool wide) {
  const Instant started = e.ports.clock.monotonic();
  SteadyStart st = co_await e.state.with([&](EngineState& s) { return begin_finalist(s, wide, started); });
  if (st.go) {
    // Pairs with start_finalists in begin_finalist, so that an exception on the way does not leave
    // the round marked as running. Code that is already inside a visit passes its state to release
    // instead.
    BusyGuard busy(e, [](EngineState& s) { s.finder.finalists_done(); });
    const std::uint64_t gen = st.generation;
    bool same = true;
    using Series = std::pair<std::string, std::vector<std::optional<std::uint32_t>>>;
    ProbeRunner<Series> runner(e.executor);
    std::size_t next = 0;
    // Once the generation differs, same turns false and no further series is started or collected.
    while (same && (next < st.lines.size() || runner.running() > 0)) {
      while (runner.running() < kSteadyLinesAtOnce && next < st.lines.size()) {
        const std::string& line = st.lines[next++];
        runner.start(repeated_delay_probe(e.ports.blocking, e.ports.sleeper, st.client, line, probe_url(),
                                          kProbeTimeoutMs),
                     Series{line, {}});
      }
      Series r = co_await runner.next();
      const std::uint64_t now_ms = monotonic_ms(e.ports.clock);
      std::optional<QualitySummary> summary;
      same = co_await e.state.with([&](EngineState& s) {
        if (s.connection.generation != gen) {
          busy.release(s);
          return false;
        }
        // Passed as careful probes, not scans, so the failures in the series also reach the
        // monitor and the history.
        for (const auto& delay : r.second) record_probe_result(e, s, r.first, delay, false);
        summary = summarize_quality(r.second);
        if (summary) s.lines.selector.set_penalty(r.first, penalty_of(summary->score), now_ms);
        return true;
      });
      if (same && summary)
        log_info(e, "finalist",
                 static_cast<std::int64_t>(std::uint64_t{summary->median_ms} + std::uint64_t{summary->score}));
    }

    std::optional<std::string> target;
    if (same) {
      const std::uint64_t now_ms = monotonic_ms(e.ports.clock);
      same = co_await e.state.with([&](EngineState& s) {
        // Released before the generation is compared, so the mark is cleared on both paths.
        busy.release(s);
        if (s.connection.generation != gen) return false;
        // A narrow round keeps the gap. A wide one does not, which matches the manual round that
        // starts it in optimise_pass.
        target = s.lines.selector.pick_better(st.names, !wide, now_ms);
        return true;
      });
    }
    if (same) {
      if (target) {
        const bool accepted = co_await select_on_core(e, st.client, *target);
        if (accepted) {
          const std::uint64_t at = monotonic_ms(e.ports.clock);
          const bool still = co_await e.state.with([&](EngineState& s) {
            if (s.connection.generation != gen) return false;
            select_line(s, e.ports.clock, *target, at);
            return true;
          });
          if (still) {
            co_await remember_last_working(e, *target);
            log_info(e, "switch_steadier");
            // A wide round follows a manual request, so its switch is shown as an outcome; a
            // narrow round switches without one.
            if (wide) co_await set_probe_outcome(e, ProbeOutcomeKind::Switched);
          }
        }
      }
      co_await save_history_throttled(e);
      co_await emit_view(e);
    }
  }
  // Outside the block above, so reports are started even when there was nothing to compare.
  co_await start_report_task(e);
}

// A failed round alone does not lead to a retry if the current line still appears to work. The
// set_outcome argument matters only in that case; the retry branch ignores it.
asio::awaitable<void> on_round_failed(Engine& e, bool set_outcome) {
  const Instant now = e.ports.clock.monotonic();
  const bool alive = co_await e.state.with([&](EngineState& s) {
    const auto& current = s.lines.selector.current();
    // A stall outweighs the signs of life below, so recent traffic or a recent success cannot hide
    // it.
    if (!s.connection.controller || !current || s.lines.traffic_stalled) return false;
    return traffic_recent(s, now) || s.lines.selector.has_recent_success(*current);
  });
  if (alive) {
    log_info(e, "round_failed_path_alive");
    if (set_outcome) co_await set_probe_outcome(e, ProbeOutcomeKind::Incomplete);
    co_return;
  }
  log_info(e, "round_failed_retry");
  co_await schedule_retry(e);
}

asio::awaitable<void> check_need_more(Engine& e) {
  const std::uint64_t now_ms = monotonic_ms(e.ports.clock);
  const bool more = co_await e.state.with([&](EngineState& s) {
    // The cheap tests come first, so the monitor is asked only when there is a controller and at
    // least one line.
    if (!s.connection.controller || s.lines.names.empty() || !s.lines.monitor.need_more_candidates(s.lines.names, now_ms)) return false;
    // Set before the report task starts, so the request is already in the state when that task
    // runs.
    s.report.ask_more();
    return true;
  });
  if (!more) co_return;
  log_info(e, "need_more");
  co_await start_report_task(e);
}

asio::awaitable<void> set_probe_outcome(Engine& e, ProbeOutcomeKind kind) {
  const WallTime at = e.ports.clock.wall();
  co_await e.state.with([&](EngineState& s) { s.finder.end_with(kind, at); });
  co_await emit_view(e);
}

// Writes only when the line differs from the stored one, so repeated rounds on the same line cost
// no disk write. Without an active service there is no key and nothing is saved.
asio::awaitable<void> remember_last_working(Engine& e, std::string line) {
  struct Save {
    std::uint64_t seq = 0;
    Persist copy;
  };
  std::optional<Save> save = co_await e.state.with([&](EngineState& s) -> std::optional<Save> {
    auto key = last_working_key(s);
    if (!key) return std::nullopt;
    auto it = s.settings.last_working.find(*key);
    if (it != s.settings.last_working.end() && it->second == line) return std::nullopt;
    s.settings.last_working.insert_or_assign(*key, line);
    // The number is taken in the same visit as the copy, so a higher number goes with newer
    // settings whatever order the writes run in.
    return Save{e.store->take_seq(), s.settings};
  });
  if (!save) co_return;
  // Works on its own copy of the settings, but the store is a plain pointer owned by the Engine,
  // so the Engine must live until the write ends.
  auto write = [store = e.store.get(), save = std::move(*save)] {
    save_state(*store, save.seq, save.copy);
    return true;
  };
  co_await runtime::run_blocking(e.ports.blocking, std::move(write));
}

// The generation is the caller's, taken before the round. If it no longer matches or the state is
// not Connected, the pass ends without an outcome or a retry.
asio::awaitable<void> optimise_pass(Engine& e, std::uint64_t generation, FinderMode mode) {
  const bool found = co_await finder_round(e, mode);
  co_await check_need_more(e);
  co_await start_report_task(e);
  struct After {
    bool still = false;
    bool switched = false;
  };
  const After after = co_await e.state.with([&](EngineState& s) {
    return After{s.connection.generation == generation && s.connection.state == ConnState::Connected, s.finder.switched_in_round};
  });
  if (!after.still) co_return;
  if (!found) {
    // A repair round passes false, so its failure shows no outcome while the path is still alive.
    co_await on_round_failed(e, mode != FinderMode::Repair);
    co_return;
  }
  // An automatic round that kept its line ends silently, whereas a manual one gets an answer
  // either way: Switched or Best.
  if (mode != FinderMode::Manual && !after.switched) co_return;
  co_await set_probe_outcome(e, after.switched ? ProbeOutcomeKind::Switched : ProbeOutcomeKind::Best);
  // Spawned as a task of its own, so this pass does not wait for the long series.
  if (mode == FinderMode::Manual) spawn_finalist_round(e, true);
}

// The generation is read when the task runs, not when it was spawned, so the pass belongs to the
// connection present at that moment.
asio::awaitable<void> optimise_task(Engine& e, FinderMode mode) {
  const std::uint64_t generation = co_await e.state.with([](EngineState& s) { return s.connection.generation; });
  co_await optimise_pass(e, generation, mode);
}

// Each returns the free function's coroutine: no frame holds this object.
asio::awaitable<void> FinderLineTasks::optimise_pass(Engine& e, std::uint64_t generation, FinderMode mode) {
  return app::optimise_pass(e, generation, mode);
}
asio::awaitable<void> FinderLineTasks::optimise_task(Engine& e, FinderMode mode) { return app::optimise_task(e, mode); }
asio::awaitable<void> FinderLineTasks::line_watchdog(Engine& e, bool recheck) { return app::line_watchdog(e, recheck); }
asio::awaitable<void> FinderLineTasks::finalist_round(Engine& e, bool wide) { return app::finalist_round(e, wide); }

}  // namespace tovan::app
