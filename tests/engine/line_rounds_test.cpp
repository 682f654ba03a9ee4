// The finder and finalist rounds and the line watchdog, in virtual time on a
// connected engine whose core answers scripted per-line delays.

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "supervision_world.hpp"
#include "tovan/app/engine/finder.hpp"
#include "tovan/app/engine/line_watch.hpp"

namespace tovan::app {
namespace {

using namespace std::chrono_literals;

// Forwards to the fake core and notes how many delay tests the blocking
// pool held at once (the queued pool runs them only when drained).
class CountingCore final : public ControllerClient {
 public:
  CountingCore(testing::FakeControllerClient& inner, runtime::QueuedBlockingPool& pool) : inner_(inner), pool_(pool) {}
  // Highest number of delay tests seen outstanding at once, the running one included.
  std::size_t most = 0;
  // Timeouts in call order; the value tells a scan probe (2000) from a finalist probe (5000).
  std::vector<std::uint32_t> timeouts;

  tl::expected<std::string, ControllerError> version() override { return inner_.version(); }
  tl::expected<G, ControllerError> proxy_group(std::string_view g) override { return inner_.proxy_group(g); }
  bool select_proxy(std::string_view line) override { return inner_.select_proxy(line); }
  std::optional<std::uint32_t> proxy_delay_test(std::string_view line, std::string_view url,
                                                std::uint32_t timeout_ms) override {
    // The running test has already left the queue, so one is added: with seven still queued, eight
    // are outstanding.
    most = std::max(most, pool_.queued() + 1);
    timeouts.push_back(timeout_ms);
    return inner_.proxy_delay_test(line, url, timeout_ms);
  }
  tl::expected<Snapshot, ControllerError> connections() override { return inner_.connections(); }
  tl::expected<void, ControllerError> reload_provider() override { return inner_.reload_provider(); }
  tl::expected<void, ControllerError> replace_config(std::string_view c) override { return inner_.replace_config(c); }
  tl::expected<void, ControllerError> refresh_rule_set(std::string_view n) override {
    return inner_.refresh_rule_set(n);
  }

 private:
  testing::FakeControllerClient& inner_;
  runtime::QueuedBlockingPool& pool_;
};

// Sets the default for names not in the list at this moment, and each listed line as well, so that
// a delay given earlier to a single line does not survive. An empty delay makes the lines stop
// answering.
void set_all(SupervisionWorld& f, std::optional<std::uint32_t> delay) {
  f.core().set_default_delay(delay);
  for (const auto& name : f.state().lines.names) f.core().set_delay(name, delay);
}

TEST(FinderRound, ScansEveryLineEightAtATimeAndShowsItsProgress) {
  SupervisionWorld f(20);
  f.connect();
  auto counting = std::make_shared<CountingCore>(f.core(), f.w.rt.pool);
  // Swapped in after the connect, so the counts below cover this round's tests and not those made
  // while connecting.
  f.edit([&](EngineState& s) { s.connection.controller = counting; });
  f.progress.clear();
  // Connecting may have logged the same line already, so the test compares with this count and
  // expects exactly one more.
  const int rounds = f.logged("INFO phase_a_alive 20");

  EXPECT_TRUE(f.w.rt.run(finder_round(*f.e, FinderMode::Manual)));
  EXPECT_LE(counting->most, kScanParallel);
  // The lower bound matters as well: probes sent one after another would keep the maximum at 1 and
  // still pass the check above.
  EXPECT_GE(counting->most, kFinalistParallel);
  // 20 scans with 2 s, then 8 finalists twice with 5 s.
  EXPECT_EQ(std::count(counting->timeouts.begin(), counting->timeouts.end(), 2000u), 20);
  EXPECT_EQ(std::count(counting->timeouts.begin(), counting->timeouts.end(), 5000u), 16);

  // The view saw the round start, advance, and end.
  ASSERT_GE(f.progress.size(), 3u);
  ASSERT_TRUE(f.progress.front());
  EXPECT_EQ(f.progress.front()->scan_total, 20u);
  EXPECT_TRUE(f.progress.front()->manual);
  EXPECT_FALSE(f.progress.front()->initial);
  std::uint32_t scanned = 0;
  // Takes the highest count over all views, because views are coalesced and which of them shows
  // the full scan is not fixed. Empty entries mean no round was running.
  for (const auto& p : f.progress)
    if (p) scanned = std::max(scanned, p->scan_done);
  EXPECT_EQ(scanned, 20u);
  EXPECT_FALSE(f.progress.back());
  EXPECT_FALSE(f.state().finder.progress);
  EXPECT_TRUE(f.state().finder.tested_at);
  EXPECT_EQ(f.logged("INFO phase_a_alive 20"), rounds + 1);
  f.check_invariants();
}

// Checks that answer within 100 ms of the last view are shown together: a
// round whose answers all come at once shows its start, each phase's end
// with the full count, and its end.
TEST(FinderRound, ViewsDuringARoundAreCoalesced) {
  SupervisionWorld f(20);
  f.connect();
  f.progress.clear();
  EXPECT_TRUE(f.w.rt.run(finder_round(*f.e, FinderMode::Manual)));
  ASSERT_EQ(f.progress.size(), 4u);
  ASSERT_TRUE(f.progress[0] && f.progress[1] && f.progress[2]);
  EXPECT_EQ(f.progress[0]->scan_done, 0u);
  EXPECT_EQ(f.progress[1]->scan_done, 20u);
  EXPECT_EQ(f.progress[2]->finalists_done, f.progress[2]->finalists_total);
  // Without this, a round with no finalists would pass the line above as 0 of 0.
  EXPECT_GT(f.progress[2]->finalists_total, 0u);
  EXPECT_FALSE(f.progress[3]);
}

TEST(FinderRound, RefusesWithoutCoreOrLinesAndYieldsToARunningRound) {
  SupervisionWorld f;
  f.connect();
  f.edit([](EngineState& s) { s.finder.progress = ProbeProgressState{}; });
  const auto calls = f.core().calls().size();
  // True here means that a search is already under way, not that this call found a line; the
  // unchanged call count shows that it never reached the core.
  EXPECT_TRUE(f.w.rt.run(finder_round(*f.e, FinderMode::Repair)));
  EXPECT_EQ(f.core().calls().size(), calls);

  // The progress must go first, or the round would answer true for the running search before it
  // looked at the lines.
  f.edit([](EngineState& s) {
    s.finder.progress.reset();
    s.lines.names.clear();
  });
  EXPECT_FALSE(f.w.rt.run(finder_round(*f.e, FinderMode::Repair)));
  f.edit([](EngineState& s) { s.connection.controller.reset(); });
  EXPECT_FALSE(f.w.rt.run(finder_round(*f.e, FinderMode::Repair)));
}

TEST(FinderRound, NoLineAnsweringFindsNothingAndLeavesTheHistoryAlone) {
  SupervisionWorld f;
  f.connect();
  // The connect has already scored lines, so history and selector are emptied; whatever is found
  // afterwards comes from this round.
  f.edit([](EngineState& s) {
    s.lines.history = History{};
    s.lines.selector.reset_selector();
  });
  set_all(f, std::nullopt);
  f.report_probes.clear();
  EXPECT_FALSE(f.w.rt.run(finder_round(*f.e, FinderMode::Repair)));
  EXPECT_EQ(f.logged("INFO phase_a_alive 0"), 1);
  const EngineState s = f.state();
  // Only phase B probes (5 s) count against a line in the history.
  EXPECT_TRUE(std::all_of(f.report_probes.begin(), f.report_probes.end(),
                          [](const std::string& p) { return p.find("fail") != std::string::npos; }));
  // A line that fails the scan ends up with no score at all, not with a bad one.
  for (const auto& name : s.lines.names) EXPECT_FALSE(s.lines.selector.node_score(name)) << name;
}

// A slower line is left for a faster one only when the faster one scores
// under 70 % of it, and within 300 s of a quality switch not at all.
TEST(FinderRound, SwitchesOnlyPastTheRatioAndTheGap) {
  SupervisionWorld f(2);
  set_all(f, 100);
  f.connect();
  const std::string a = f.line(0), b = f.line(1);
  // Both lines answer in 100 ms, so the start is pinned here; the steps below depend on which line
  // is current.
  ASSERT_EQ(f.current(), a);

  f.core().set_delay(a, 130);  // 100 is 77 % of 130: not enough
  f.w.rt.run(optimise_task(*f.e, FinderMode::Repair));
  EXPECT_EQ(f.current(), a);
  EXPECT_EQ(f.logged("INFO switch_faster"), 0);

  // 100 is 33 % of 300, well under the 70 % limit, and no quality switch has happened yet that
  // could hold it back.
  f.core().set_delay(a, 300);
  f.w.rt.run(optimise_task(*f.e, FinderMode::Repair));
  EXPECT_EQ(f.current(), b);
  // The engine's idea of the current line and the line selected in the core must move together.
  EXPECT_EQ(f.core().selected(), b);
  EXPECT_EQ(f.logged("INFO switch_faster"), 1);
  ASSERT_TRUE(f.state().finder.outcome);
  EXPECT_EQ(f.state().finder.outcome->kind, ProbeOutcomeKind::Switched);

  f.core().set_delay(a, 100);
  // The delays are swapped, so the ratio alone would allow the way back at once; only the time
  // since the switch can hold it.
  f.core().set_delay(b, 300);
  f.w.rt.advance(240s);
  f.w.rt.run(optimise_task(*f.e, FinderMode::Repair));
  EXPECT_EQ(f.current(), b) << "within the gap";
  // 240 s and 60 s bring the time since the switch to the full 300 s, so the same delays now lead
  // to a switch.
  f.w.rt.advance(60s);
  f.w.rt.run(optimise_task(*f.e, FinderMode::Repair));
  EXPECT_EQ(f.current(), a) << "past the gap";
  // The line that works is remembered for this ID on this network.
  EXPECT_EQ(f.state().settings.last_working.at(*last_working_key(f.state())), a);
  f.check_invariants();
}

TEST(FinderRound, AStopDuringTheScanDropsEveryResult) {
  SupervisionWorld f(12);
  f.connect();
  f.edit([](EngineState& s) { s.lines.selector.reset_selector(); });
  // Spawned and not run to its end, so that the test can step in while the probes are outstanding.
  auto round = f.w.rt.spawn(finder_round(*f.e, FinderMode::Repair));
  // The first eight probes wait in the pool; the connection goes meanwhile
  // (a stop or a reconnect moves the generation on).
  f.w.rt.io.restart();
  // An io_context that ran out of work stays stopped until restarted, and poll would return at
  // once. poll runs ready handlers but not the queued pool, so the probes stay waiting.
  f.w.rt.io.poll();
  ASSERT_EQ(f.w.rt.pool.queued(), kScanParallel);
  // The controller stays in place, so the probes still answer; the changed generation alone must
  // make the round drop them.
  f.edit([](EngineState& s) { ++s.connection.generation; });
  f.w.rt.run_until_idle();
  ASSERT_TRUE(round->done);
  EXPECT_FALSE(round->get());
  const EngineState s = f.state();
  EXPECT_FALSE(s.finder.progress);
  // The scores were reset before the round, so one found here would have come from a dropped
  // probe.
  for (const auto& name : s.lines.names) EXPECT_FALSE(s.lines.selector.node_score(name));
  f.check_invariants();
}

// The stop itself ends the round: the checks in flight when the controller
// is taken out land nowhere, and no further check starts, though the core
// still answers until the helper has stopped it.
TEST(FinderRound, AStopEndsTheRoundWhenItTakesTheControllerOut) {
  SupervisionWorld f(20);
  f.connect();
  f.edit([](EngineState& s) {
    s.lines.selector.reset_selector();
    s.lines.history = History{};
  });
  f.report_probes.clear();
  // Counts the delay tests that reached the fake core by their path, so other calls, such as those
  // of the stop, do not disturb the number.
  auto delay_tests = [&] {
    const auto calls = f.core().calls();
    return std::count_if(calls.begin(), calls.end(),
                         [](const std::string& c) { return c.find("/healthcheck") != std::string::npos; });
  };
  const auto before = delay_tests();
  const int rounds = f.logged("INFO phase_a_alive 20");
  auto round = f.w.rt.spawn(finder_round(*f.e, FinderMode::Repair));
  f.w.rt.io.restart();
  f.w.rt.io.poll();
  ASSERT_EQ(f.w.rt.pool.queued(), kScanParallel);
  // Uses the real stop and not a changed generation, to show at which point of the stop the round
  // ends.
  auto stop = f.w.rt.spawn(stop_core(*f.e));
  f.w.rt.io.restart();
  f.w.rt.io.poll();
  // The stop must have got as far as removing the controller while the eight probes still wait;
  // otherwise the checks below would show nothing about that moment.
  ASSERT_FALSE(f.state().connection.controller);
  f.w.rt.run_until_idle();
  ASSERT_TRUE(stop->done);
  ASSERT_TRUE(round->done);
  EXPECT_FALSE(round->get());
  // The eight queued probes still run, but the other twelve of the 20 lines are never started.
  EXPECT_EQ(delay_tests() - before, static_cast<std::ptrdiff_t>(kScanParallel));
  const EngineState s = f.state();
  EXPECT_TRUE(s.lines.history.entries.empty());
  EXPECT_TRUE(f.report_probes.empty());
  EXPECT_FALSE(s.finder.progress);
  // A dropped round must not report a scan result, so the count stays where the connect left it.
  EXPECT_EQ(f.logged("INFO phase_a_alive 20"), rounds);
}

TEST(FinalistRound, PenaltiesComeFromEightProbesAndExpireAfter45Minutes) {
  SupervisionWorld f(3);
  set_all(f, 100);
  f.connect();
  const std::string a = f.line(0);
  f.core().set_delay(f.line(1), 200);
  f.core().set_delay(f.line(2), 300);
  const auto before = f.core().calls().size();
  f.w.rt.run(finalist_round(*f.e, false));
  // Narrow: the current line and the best other one, eight probes each.
  EXPECT_EQ(f.core().calls().size() - before, 16u);
  EXPECT_EQ(f.logged("INFO finalist 100"), 1);
  EXPECT_EQ(f.logged("INFO finalist 200"), 1);
  EXPECT_EQ(f.reports, 2);  // the post-connect pass's and this round's
  const EngineState s = f.state();
  ASSERT_TRUE(s.lines.selector.penalty(a));
  ASSERT_TRUE(s.lines.selector.penalty(f.line(1)));
  // The slowest line was not measured, so it gets no penalty, not even a zero one.
  EXPECT_FALSE(s.lines.selector.penalty(f.line(2)));
  EXPECT_FALSE(s.finder.finalist_running);

  // The supervisor drops them 2,700,000 ms after they were set; the round
  // it then starts finds no answering line and sets none.
  const std::uint64_t set_at = s.lines.selector.penalty(a)->set_at_ms;
  set_all(f, std::nullopt);
  // Moves to one second before the limit. The difference turns the target moment into a duration:
  // set at 10,000 with the clock at 12,000, it advances 10,000 + 2,699,000 - 12,000 = 2,697,000
  // ms.
  f.w.rt.advance(std::chrono::milliseconds(set_at + 2699000 - monotonic_ms(f.w.rt.time)));
  f.pass();
  EXPECT_TRUE(f.state().lines.selector.penalty(a));
  f.w.rt.advance(1s);
  // Time alone removes nothing; the penalty goes when a supervisor pass finds it old enough, so
  // each step in time is followed by a pass.
  f.pass();
  EXPECT_FALSE(f.state().lines.selector.penalty(a));
  EXPECT_FALSE(f.state().lines.selector.penalty(f.line(1)));
}

TEST(FinalistRound, WideRoundMeasuresFourLinesAndHugeScoresStaySigned) {
  SupervisionWorld f(5);
  set_all(f, 100);
  f.connect();
  // Fits an unsigned 32-bit value but not a signed one: narrowed to 32 signed bits, it would turn
  // into -294,967,296 and could make a penalty negative.
  f.core().set_delay(f.line(3), 4000000000u);
  const auto before = f.core().calls().size();
  f.w.rt.run(finalist_round(*f.e, true));
  // Four lines with eight probes each; one of the five lines is left out.
  EXPECT_EQ(f.core().calls().size() - before, 32u);
  for (const auto& name : f.state().lines.names) {
    const auto p = f.state().lines.selector.penalty(name);
    // A line that was not measured has no penalty, so only those present are checked.
    if (p) {
      EXPECT_GE(p->penalty, 0) << name;
    }
  }
}

TEST(FinalistRound, OnlyWhileConnectedAndNotTwice) {
  SupervisionWorld f;
  f.connect();
  f.edit([](EngineState& s) { s.finder.finalist_running = true; });
  const auto before = f.core().calls().size();
  f.w.rt.run(finalist_round(*f.e, false));
  EXPECT_EQ(f.core().calls().size(), before);
  // The flag belongs to the round that set it, so a refused call must not clear it on its way out.
  EXPECT_TRUE(f.state().finder.finalist_running);
}

// Three lines answering in 100 ms, set before the connect so that it finds a working line. Each
// test then breaks what it needs and runs single watchdog passes by hand through watch().
struct WatchFixture : SupervisionWorld {
  WatchFixture() : SupervisionWorld(3) {
    set_all(*this, 100);
    connect();
  }
  void watch(bool recheck = false) { w.rt.run(line_watchdog(*e, recheck)); }
  std::size_t delay_calls() {
    std::size_t n = 0;
    // The comparison yields a bool, so each matching call adds one.
    for (const auto& c : core().calls()) n += c.find("/healthcheck") != std::string::npos;
    return n;
  }
};

TEST(LineWatchdog, GoodLineIsProbedAloneUnlessARecheckIsDue) {
  WatchFixture f;
  auto n = f.delay_calls();
  f.watch();
  EXPECT_EQ(f.delay_calls() - n, 1u);
  n = f.delay_calls();
  f.watch(true);
  EXPECT_EQ(f.delay_calls() - n, 3u);  // the current line and two others
  // The pass must clear its own flag when it ends, because a flag left set makes later passes do
  // nothing.
  EXPECT_FALSE(f.state().finder.watchdog_running);
  EXPECT_TRUE(f.state().finder.tested_at);
}

TEST(LineWatchdog, DoesNothingWithoutALineOrBesideAnotherSearch) {
  WatchFixture f;
  const auto n = f.delay_calls();
  const int views = f.w.views;
  f.edit([](EngineState& s) { s.finder.watchdog_running = true; });
  f.watch();
  // Each edit clears the previous obstacle before setting the next, so every pass is refused for
  // one reason: another watchdog, a running search, then no current line.
  f.edit([](EngineState& s) {
    s.finder.watchdog_running = false;
    s.finder.progress = ProbeProgressState{};
  });
  f.watch();
  f.edit([](EngineState& s) {
    s.finder.progress.reset();
    s.lines.selector.reset_selector();
  });
  f.watch();
  // Both counts were taken before the first pass, so one comparison covers all three.
  EXPECT_EQ(f.delay_calls(), n);
  EXPECT_EQ(f.w.views, views);
}

TEST(LineWatchdog, DownLineSwitchesHardToAWorkingOne) {
  WatchFixture f;
  const std::string a = f.line(0);
  const auto switched_at = f.state().lines.selector.last_switch_ms();
  f.core().set_delay(a, std::nullopt);
  // Two failures already on record; the pass's own probe makes three.
  const std::uint64_t now_ms = monotonic_ms(f.w.rt.time);
  f.edit([&](EngineState& s) {
    // Recorded straight into the monitor with the present time, which spares the test two passes
    // that would probe and might act on their own.
    s.lines.monitor.record_probe(a, now_ms, false, 0);
    s.lines.monitor.record_probe(a, now_ms, false, 0);
  });
  f.watch();
  EXPECT_NE(f.current(), a);
  EXPECT_EQ(f.logged("INFO switch_hard"), 1);
  EXPECT_EQ(f.state().lines.selector.last_switch_ms(), switched_at) << "a hard switch keeps the switch time";
}

// The current line fails and no other line answers.
TEST(LineWatchdog, FailingLineWithoutAlternativeSearches) {
  struct Case {
    const char* name;
    bool traffic_60s_ago;
    bool lock_held;
    // Null where no particular log line is expected.
    const char* logged;
    bool searched;
  };
  const Case cases[] = {
      {"traffic proves the path", true, false, "INFO probe_fail_traffic_ok", false},
      {"a connect holds the lock", false, true, nullptr, false},
      {"free to search", false, false, "INFO current_failing", true},
  };
  for (const auto& c : cases) {
    WatchFixture f;
    set_all(f, std::nullopt);
    if (c.traffic_60s_ago) {
      const Instant at = f.w.rt.time.monotonic();
      f.edit([&](EngineState& s) { s.lines.traffic_at = at; });
      // 60 s is recent enough for the traffic to vouch for the path although the probes fail.
      f.w.rt.advance(60s);
    }
    std::optional<runtime::AsyncMutex::Guard> held;
    // The guard lives in held, so the lock stays taken through all three passes.
    if (c.lock_held) held = f.e->op_lock.try_lock();
    // One failed probe is not enough to call a line failing; three passes put three failures on
    // record.
    for (int i = 0; i < 3; ++i) f.watch();
    // All lines are silent, so a search that did run leaves a scan line with 0 alive.
    EXPECT_EQ(f.logged("INFO phase_a_alive 0") > 0, c.searched) << c.name;
    if (c.logged) {
      EXPECT_GE(f.logged(c.logged), 1) << c.name;
    }
    // Retrying is set by a search that failed. Without a search, the connection state must not
    // change merely because probes fail.
    EXPECT_EQ(f.state().connection.state == ConnState::Retrying, c.searched) << c.name;
    EXPECT_FALSE(f.state().finder.watchdog_running) << c.name;
    held.reset();
    f.check_invariants();
  }
}

TEST(LineWatchdog, AStopWhileCandidatesAreProbedDropsTheirResults) {
  WatchFixture f;
  const std::string b = f.line(1), c = f.line(2);
  const auto before_b = f.state().lines.monitor.probe_stats(b).count;
  const auto before_c = f.state().lines.monitor.probe_stats(c).count;
  auto pass = f.w.rt.spawn(line_watchdog(*f.e, true));
  // The current line's probe answers; the two candidates' probes wait.
  f.w.rt.io.restart();
  f.w.rt.io.poll();
  // Runs the current line's probe; the poll that follows delivers its answer, and only then are
  // the two candidates' probes queued.
  f.w.rt.pool.drain();
  f.w.rt.io.restart();
  f.w.rt.io.poll();
  ASSERT_EQ(f.w.rt.pool.queued(), 2u);
  f.edit([](EngineState& s) { ++s.connection.generation; });
  f.w.rt.run_until_idle();
  ASSERT_TRUE(pass->done);
  const EngineState s = f.state();
  EXPECT_FALSE(s.finder.watchdog_running);
  // The probes still run in the pool, so it is the unchanged count in the monitor that shows their
  // results were dropped.
  EXPECT_EQ(s.lines.monitor.probe_stats(b).count, before_b);
  EXPECT_EQ(s.lines.monitor.probe_stats(c).count, before_c);
}

TEST(CheckLineNow, SearchesUnlessTheLineAnswersAndTrafficFlows) {
  struct Case {
    bool answers;
    bool stalled;
    bool searched;
  };
  // An answering line is enough only while traffic flows: a stall forces a search although the
  // probe succeeds.
  for (const Case c : {Case{true, false, false}, Case{true, true, true}, Case{false, false, true}}) {
    WatchFixture f;
    if (!c.answers) f.core().set_delay(f.line(0), std::nullopt);
    f.edit([&](EngineState& s) { s.lines.traffic_stalled = c.stalled; });
    // Both numbers are counted because a silent current line leaves 2 of the 3 lines alive, while
    // a stalled but answering one leaves 3.
    const int rounds = f.logged("INFO phase_a_alive 3") + f.logged("INFO phase_a_alive 2");
    f.w.rt.run(check_line_now(*f.e));
    const int after = f.logged("INFO phase_a_alive 3") + f.logged("INFO phase_a_alive 2");
    EXPECT_EQ(after > rounds, c.searched) << c.answers << c.stalled;
  }
}

TEST(RoundFailed, RecentTrafficKeepsThePathUpTo90Seconds) {
  // The limit is inclusive: at 90 s the traffic still counts, at 91 s it no longer does.
  for (const auto& [age, alive] : {std::pair{90s, true}, std::pair{91s, false}}) {
    WatchFixture f;
    set_all(f, std::nullopt);
    // Three failed samples put the current line on record as failing, so only the traffic can
    // still speak for the path.
    for (int i = 0; i < 3; ++i)
      f.edit([&](EngineState& s) { s.lines.selector.record_sample(*s.lines.selector.current(), std::nullopt); });
    const Instant at = f.w.rt.time.monotonic();
    f.edit([&](EngineState& s) { s.lines.traffic_at = at; });
    f.w.rt.advance(age);
    f.w.rt.run(on_round_failed(*f.e, true));
    EXPECT_EQ(f.logged("INFO round_failed_path_alive"), alive ? 1 : 0);
    EXPECT_EQ(f.state().connection.state, alive ? ConnState::Connected : ConnState::Retrying);
    if (alive) {
      // With the path alive the search is reported as incomplete, not as a lost connection.
      EXPECT_EQ(f.state().finder.outcome->kind, ProbeOutcomeKind::Incomplete);
    }
  }
}

TEST(RememberLastWorking, SavesOnlyAChange) {
  WatchFixture f;
  const std::string b = f.line(1);
  // The store's sequence number moves on with a save, so two calls with the same line may raise it
  // by just one.
  const auto seq = f.e->store->next_seq.load();
  f.w.rt.run(remember_last_working(*f.e, b));
  f.w.rt.run(remember_last_working(*f.e, b));
  EXPECT_EQ(f.e->store->next_seq.load(), seq + 1);
  // Loads the state from the store again, so the check covers what was saved and not merely what
  // the engine holds in memory.
  EXPECT_EQ(load_state(*f.e->store).last_working.at(*last_working_key(f.state())), b);
}

}  // namespace
}  // namespace tovan::app
