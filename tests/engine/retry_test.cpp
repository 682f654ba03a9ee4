/*
 * Checks how the engine recovers: when repeated core deaths end the retries, how long the next
 * retry waits, how the helper service is brought up, and which line is picked first. Each test
 * builds an EngineWorld, sets the state it needs, runs one function to its end on the fake runtime
 * and then reads the state, the helper's calls and the log. Time passes only on the fake clock, so
 * waits and deadlines can be compared exactly. Flows stands in for the real connection steps where
 * a test needs to see whether the core was stopped or a connect was started.
 */
#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../support/engine_world.hpp"
#include "tovan/app/engine/retry.hpp"

namespace tovan::app {
namespace {

using namespace std::chrono_literals;
using testing::EngineWorld;
using testing::FakeHelperClient;

// Gives the engine a stop_core and a run_connect that count their calls.
struct Flows {
  int stops = 0;
  int connects = 0;
  // Sampled inside run_connect, since afterwards the lock is released and could no longer tell.
  bool op_lock_held_in_connect = false;

  struct Counting : testing::TestConnectionSteps {
    explicit Counting(Flows& f) : f(f) {}
    asio::awaitable<void> stop_core(Engine&) override {
      ++f.stops;
      co_return;
    }
    asio::awaitable<void> run_connect(Engine& en) override {
      ++f.connects;
      f.op_lock_held_in_connect = en.op_lock.is_locked();
      co_return;
    }
    // Writes straight into the Flows that was wired, which therefore has to stay in place as long
    // as the engine may call these steps.
    Flows& f;
  };

  // Call before the function under test, which would otherwise use the steps that came with the
  // world.
  void wire(Engine& e) { e.steps.connection = std::make_shared<Counting>(*this); }
};

struct DeathCase {
  // Three values in rising order, as the loop sleeps for the differences and the third answer is
  // compared with halts.
  std::vector<int> at_s;  // seconds after the first death
  bool halts;
};

TEST(CoreDeaths, ThreeWithinFiveMinutesHaltTheRetries) {
  // At the third death of {0, 200, 300} only two deaths still count. With {0, 299, 299} the first
  // is 299 s old and still counts, which makes three.
  const DeathCase cases[] = {
      {{0, 100, 200}, true},
      {{0, 200, 300}, false},  // the first is exactly 300000 ms old and forgotten
      {{0, 299, 299}, true},
  };
  for (const auto& c : cases) {
    EngineWorld w;
    auto e = w.build();
    Flows flows;
    flows.wire(*e);
    w.rt.run(e->state.with([](EngineState& s) {
      // Set beforehand so that the halting case can show the stage being cleared and the state
      // going to Off.
      s.connection.stage = ConnectStage::Preparing;
      s.connection.state = ConnState::Connected;
    }));
    std::vector<bool> answers;
    int last = 0;
    for (int at : c.at_s) {
      // Moves the clock by the gap since the last death: 0, 100 and 100 s for {0, 100, 200}.
      w.rt.time.sleep_for(std::chrono::seconds(at - last));
      last = at;
      answers.push_back(w.rt.run(on_core_died(*e)));
    }
    // Only the death that completes the three returns true, which tells the caller that retries
    // are over.
    EXPECT_EQ(answers, (std::vector<bool>{false, false, c.halts})) << c.at_s[1] << "," << c.at_s[2];
    const auto s = w.state(*e);
    EXPECT_EQ(s.connection.retries_halted, c.halts);
    EXPECT_EQ(flows.stops, c.halts ? 1 : 0);
    if (c.halts) {
      EXPECT_EQ(s.connection.state, ConnState::Off);
      EXPECT_FALSE(s.connection.stage);
      EXPECT_EQ(w.log.lines(), (std::vector<std::string>{
                                   "ERROR core: died 3 times within 5 minutes; automatic retries stopped",
                                   "INFO off"}));
      EXPECT_EQ(w.views, 2) << "one for the state, one more at the end";
    } else {
      EXPECT_EQ(s.connection.state, ConnState::Connected);
      EXPECT_TRUE(w.log.lines().empty());
    }
  }
}

TEST(ScheduleRetry, BackOffDoublesToAMinute) {
  EngineWorld w;
  auto e = w.build();
  std::vector<std::chrono::seconds> waits;
  for (int i = 0; i < 7; ++i) {
    w.rt.run(schedule_retry(*e));
    const auto s = w.state(*e);
    // schedule_retry stores a due time and returns without waiting, so the difference to the
    // present clock is the whole back-off.
    waits.push_back(std::chrono::duration_cast<std::chrono::seconds>(*s.connection.retry_at - w.rt.time.monotonic()));
    w.rt.time.sleep_for(1s);
  }
  // Doubles from 2 s; the sixth step would be 64 s and is cut to 60, where it stays.
  EXPECT_EQ(waits, (std::vector<std::chrono::seconds>{2s, 4s, 8s, 16s, 32s, 60s, 60s}));
  const auto s = w.state(*e);
  EXPECT_EQ(s.connection.state, ConnState::Retrying);
  EXPECT_FALSE(s.connection.offline);
  // The seven one-second sleeps have passed since the first call, so the stored time is that of
  // the first failure; later retries for the same reason do not renew it.
  EXPECT_EQ(s.connection.last_error, (LastError{ConnFailure::NoLine, w.rt.time.wall() - 7s}));
  EXPECT_EQ(w.views, 1) << "retrying is set once";
}

struct ReasonCase {
  bool online;
  bool check_fails;
  ConnFailure kind;
};

TEST(ScheduleRetry, OfflineReplacesTheReasonOnlineKeepsIt) {
  const ReasonCase cases[] = {
      {false, false, ConnFailure::Offline},
      {true, false, ConnFailure::SubNetwork},
      {false, true, ConnFailure::SubNetwork},  // a check that cannot run counts as online
  };
  for (const auto& c : cases) {
    EngineWorld w;
    auto e = w.build();
    w.network.online = c.online;
    w.network.fail_checks = c.check_fails;
    // Starts with a known reason, so the test can tell whether it was kept or replaced by Offline.
    w.rt.run(e->state.with([](EngineState& s) { s.connection.last_error = LastError{ConnFailure::SubNetwork, WallTime{}}; }));
    w.rt.run(schedule_retry(*e));
    const auto s = w.state(*e);
    EXPECT_EQ(s.connection.last_error->kind, c.kind);
    // A failed check must not mark the engine offline, even though the fake network is offline in
    // that case.
    EXPECT_EQ(s.connection.offline, !c.online && !c.check_fails);
    EXPECT_EQ(w.network.checks, 1);
  }
}

TEST(WaitHelperReady, ReadyAtOnceAsksOnceAndDoesNotWait) {
  EngineWorld w;
  auto e = w.build();
  const auto t0 = w.rt.time.monotonic();
  EXPECT_EQ(w.rt.run(wait_helper_ready(*e, 15s)), HelperState::Ready);
  // The fake clock has not moved, so no poll interval was waited for.
  EXPECT_EQ(w.rt.time.monotonic(), t0);
  EXPECT_EQ(w.helper.calls(), (std::vector<std::string>{"query", "call ping"}));
  EXPECT_EQ(w.views, 0) << "ready was already stored";
}

TEST(WaitHelperReady, StoppedServiceIsStartedOnceAndPolledUntilTheDeadline) {
  EngineWorld w;
  auto e = w.build();
  w.helper.set_service_state(HelperServiceState::Stopped);
  // Makes the start request fail, so the service stays stopped and the wait has to run to its
  // deadline.
  w.helper.set_start_result(false);
  const auto t0 = w.rt.time.monotonic();
  EXPECT_EQ(w.rt.run(wait_helper_ready(*e, 1400ms)), HelperState::Stopped);
  EXPECT_EQ(w.rt.time.monotonic() - t0, 1400ms);
  // The start is asked for once, after the first query; the later polls only query and never
  // repeat it.
  EXPECT_EQ(w.helper.calls(), (std::vector<std::string>{"query", "start", "query", "query"}));
  EXPECT_EQ(w.state(*e).helper, HelperState::Stopped);
}

TEST(WaitHelperReady, StartedServiceBecomesReadyAtTheNextPoll) {
  EngineWorld w;
  auto e = w.build();
  w.helper.set_service_state(HelperServiceState::Stopped);
  EXPECT_EQ(w.rt.run(wait_helper_ready(*e, 15s)), HelperState::Ready);
  // The ping comes only after a query that finds the service running, so the stopped round has
  // none.
  EXPECT_EQ(w.helper.calls(), (std::vector<std::string>{"query", "start", "query", "call ping"}));
  EXPECT_EQ(w.log.lines().back(), "INFO helper -> ready");
}

TEST(EnsureHelper, ReadyHelperIsLeftAlone) {
  EngineWorld w;
  auto e = w.build();
  Flows flows;
  flows.wire(*e);
  w.rt.run(ensure_helper_and_connect(*e));
  // The world begins with the helper stored as ready, and that is trusted without even a query.
  EXPECT_TRUE(w.helper.calls().empty());
  EXPECT_EQ(flows.connects, 0);
}

struct EnsureCase {
  bool wanted_on;
  // An index into the saved IDs. The list holds one entry, so 0 is valid and 1 is not.
  std::optional<std::uint64_t> active;
  ConnState conn;
  int connects;
};

TEST(EnsureHelper, ConnectsOnlyWhenWantedActiveAndUnlocked) {
  const EnsureCase cases[] = {
      {true, 0, ConnState::Off, 1},
      {false, 0, ConnState::Off, 0},
      {true, std::nullopt, ConnState::Off, 0},
      {true, 1, ConnState::Off, 0},  // past the end of the list
      {true, 0, ConnState::LockedTraffic, 0},
  };
  for (const auto& c : cases) {
    EngineWorld w;
    auto e = w.build();
    Flows flows;
    flows.wire(*e);
    w.rt.run(e->state.with([&](EngineState& s) {
      // The stored state is out of date while the fake service works, so the function has to ask
      // again and ends at Ready in all cases, whether or not it connects.
      s.helper = HelperState::NotInstalled;
      s.connection.wanted_on = c.wanted_on;
      s.saved.ids = {"0123456789abcdef"};
      s.saved.active = c.active;
      s.connection.state = c.conn;
    }));
    w.rt.run(ensure_helper_and_connect(*e));
    EXPECT_EQ(w.state(*e).helper, HelperState::Ready);
    EXPECT_EQ(flows.connects, c.connects);
    if (c.connects) {
      // run_connect has to be entered with the operation lock held, and the lock must be free
      // again once the function returns.
      EXPECT_TRUE(flows.op_lock_held_in_connect);
    }
    EXPECT_FALSE(e->op_lock.is_locked());
  }
}

TEST(EnsureHelper, StoppedServiceThatWillNotStartStaysStopped) {
  EngineWorld w;
  auto e = w.build();
  Flows flows;
  flows.wire(*e);
  w.helper.set_service_state(HelperServiceState::Stopped);
  w.helper.set_start_result(false);
  w.rt.run(e->state.with([](EngineState& s) { s.helper = HelperState::Stopped; }));
  w.rt.run(ensure_helper_and_connect(*e));
  // A refused start ends the attempt here; there is no polling as in wait_helper_ready.
  EXPECT_EQ(w.helper.calls(), (std::vector<std::string>{"query", "start"}));
  EXPECT_EQ(w.state(*e).helper, HelperState::Stopped);
  EXPECT_EQ(flows.connects, 0);
}

TEST(QuickPick, LastWorkingLineWhenListedElseTheFirst) {
  struct Case {
    // In the second case the remembered line is no longer listed, so the pick falls back to the
    // first.
    std::optional<std::string> last_working;
    const char* picked;
  } cases[] = {{std::nullopt, "t-aaaaaaaaaa"}, {"t-gone000000", "t-aaaaaaaaaa"}, {"t-bbbbbbbbbb", "t-bbbbbbbbbb"}};
  for (const auto& c : cases) {
    EngineWorld w;
    auto e = w.build();
    auto client = w.controllers.client;
    w.rt.run(e->state.with([&](EngineState& s) {
      s.connection.controller = client;
      s.lines.names = {"t-aaaaaaaaaa", "t-bbbbbbbbbb"};
      s.saved.ids = {"0123456789abcdef"};
      s.saved.active = 0;
      // The key is taken from the state as filled so far and dereferenced at once, so the active
      // ID is set first.
      if (c.last_working) s.settings.last_working[*last_working_key(s)] = *c.last_working;
    }));
    EXPECT_TRUE(w.rt.run(quick_pick(*e)));
    EXPECT_EQ(client->selected(), c.picked);
    const auto s = w.state(*e);
    EXPECT_EQ(s.lines.selector.current(), c.picked);
    EXPECT_EQ(s.lines.monitor.current(), c.picked);
    // Selector and monitor both learn the line, but a first pick is not recorded as a switch and
    // leaves no switch time.
    EXPECT_FALSE(s.lines.selector.last_switch_ms());
    EXPECT_FALSE(s.lines.monitor.last_switch_ms());
    EXPECT_EQ(w.log.lines(), std::vector<std::string>{"INFO pick_quick"});
  }
}

TEST(QuickPick, NothingToPickOrARefusalChangesNothing) {
  EngineWorld w;
  auto e = w.build();
  EXPECT_FALSE(w.rt.run(quick_pick(*e))) << "no core";
  auto client = w.controllers.client;
  w.rt.run(e->state.with([&](EngineState& s) { s.connection.controller = client; }));
  EXPECT_FALSE(w.rt.run(quick_pick(*e))) << "no lines";
  w.rt.run(e->state.with([&](EngineState& s) { s.lines.names = {"t-aaaaaaaaaa"}; }));
  // Core and line are both present now, so only the refused select can make the pick fail.
  client->fail_next("select");
  EXPECT_FALSE(w.rt.run(quick_pick(*e)));
  // The line is stored only after the controller accepts it, so state and core cannot disagree
  // after a refusal.
  EXPECT_FALSE(w.state(*e).lines.selector.current());
  EXPECT_TRUE(w.log.lines().empty());
}

}  // namespace
}  // namespace tovan::app
