/*
 * Runs the engine's state setters in a simulated world and checks what each change leaves behind:
 * log lines, view pushes and tray texts. Most tests build an EngineWorld, run a setter to its end
 * on the world's runtime and compare the recorded output. Two tests put LockWatchLog in place of
 * the usual sink, which must happen before build(), to see how log lines relate to the state lock;
 * one of them uses real threads.
 */
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/thread_pool.hpp>
#include <gtest/gtest.h>

#include "../support/engine_world.hpp"
#include "tovan/app/engine/conn_state.hpp"

namespace tovan::app {
namespace {

using testing::EngineWorld;

// Records the lines and whether the state lock was held while one was
// written; yields after each line so that other threads get in between.
class LockWatchLog final : public platform::LogSink {
 public:
  void write(std::string_view level, std::string_view text) noexcept override {
    // The flag is set and never cleared, so a single line written under the lock is enough to show
    // at the end.
    if (lock != nullptr && lock->is_locked()) under_lock = true;
    lines.write(level, text);
    std::this_thread::yield();
  }
  // Null until the engine exists: the sink has to be in place before build(), and the mutex
  // belongs to the built engine. Lines written in between are recorded without a lock check.
  runtime::AsyncMutex* lock = nullptr;
  std::atomic<bool> under_lock{false};
  testing::RecordingLog lines;
};

// The first two fields are set on the engine, the last two are the tray entries expected. Both
// inputs matter: Connected gives 断开 while wanted_on is true and 连接 once it is false.
struct TrayCase {
  ConnState conn;
  bool wanted_on;
  const char* tooltip;
  const char* toggle;
};

TEST(ConnState, EachStateGivesItsTrayTexts) {
  const TrayCase cases[] = {
      {ConnState::LockedExpired, true, "澜栈 · 有效期已结束", "toggle 连接 disabled"},
      {ConnState::LockedTraffic, true, "澜栈 · 用量已用完", "toggle 连接 disabled"},
      {ConnState::LockedTraffic, false, "澜栈 · 用量已用完", "toggle 连接 disabled"},
      {ConnState::Off, false, "澜栈 · 未连接", "toggle 连接 enabled"},
      {ConnState::Connecting, true, "澜栈 · 连接中", "toggle 断开 enabled"},
      {ConnState::Connected, true, "澜栈 · 已连接", "toggle 断开 enabled"},
      {ConnState::Connected, false, "澜栈 · 已连接", "toggle 连接 enabled"},  // a stop in progress
      {ConnState::Retrying, true, "澜栈 · 连接中", "toggle 断开 enabled"},
  };
  for (const auto& c : cases) {
    EngineWorld w;
    auto e = w.build();
    // Set before the state change, because the tray texts are made during that change and a plain
    // edit of the state refreshes nothing.
    w.rt.run(e->state.with([&](EngineState& s) { s.connection.wanted_on = c.wanted_on; }));
    w.rt.run(set_conn_state(*e, c.conn));
    const auto name = std::string(conn_state_name(c.conn));
    // A new engine is already Off, so the setter finds no change and the texts have to be asked
    // for with refresh_tray.
    if (c.conn == ConnState::Off) {
      EXPECT_TRUE(w.tray().empty()) << "off is the initial state: no change";
      w.rt.run(refresh_tray(*e));
    } else {
      EXPECT_EQ(w.log.lines(), std::vector<std::string>{"INFO " + name});
      EXPECT_EQ(w.views, 1) << name;
    }
    EXPECT_EQ(w.tray(), (std::vector<std::string>{std::string("tooltip ") + c.tooltip, c.toggle})) << name;
  }
}

TEST(ConnState, SameValueTwiceChangesNothingButLockedToLockedIsAChange) {
  EngineWorld w;
  auto e = w.build();
  w.rt.run(set_conn_state(*e, ConnState::Connected));
  w.rt.run(set_conn_state(*e, ConnState::Connected));
  EXPECT_EQ(w.views, 1);
  w.rt.run(set_conn_state(*e, ConnState::LockedExpired));
  w.rt.run(set_conn_state(*e, ConnState::LockedTraffic));
  EXPECT_EQ(w.views, 3);
  EXPECT_EQ(w.log.lines(),
            (std::vector<std::string>{"INFO connected", "INFO locked_expired", "INFO locked_traffic"}));
  // Three real changes with a tooltip and a toggle entry each make six; the repeated Connected
  // adds none.
  EXPECT_EQ(w.tray().size(), 6u);
}

TEST(ConnState, ConcurrentChangesLogAndPushInLockOrder) {
  EngineWorld w;
  auto e = w.build();
  // Holding the lock from outside makes both setters queue on it, so the runtime goes idle with
  // neither change made.
  auto held = e->state.mutex().try_lock();
  w.rt.spawn(set_conn_state(*e, ConnState::Connecting));
  w.rt.spawn(set_conn_state(*e, ConnState::Connected));
  w.rt.run_until_idle();
  EXPECT_TRUE(w.log.lines().empty());
  // Frees the lock; the waiters then get it in the order they were spawned.
  held.reset();
  w.rt.run_until_idle();
  EXPECT_EQ(w.log.lines(), (std::vector<std::string>{"INFO connecting", "INFO connected"}));
  EXPECT_EQ(w.views, 2);
  EXPECT_EQ(w.state(*e).connection.state, ConnState::Connected);
}

// Single-threaded, a held lock can only be the writer's own.
TEST(ConnState, StateLinesAreWrittenWithTheStateLockFree) {
  EngineWorld w;
  LockWatchLog log;
  w.log_sink = &log;
  auto e = w.build();
  log.lock = &e->state.mutex();
  w.rt.run(set_conn_state(*e, ConnState::Connecting));
  w.rt.run(set_helper_state(*e, HelperState::NotInstalled));
  EXPECT_EQ(log.lines.lines(),
            (std::vector<std::string>{"INFO connecting", "INFO helper_state", "INFO helper -> not_installed"}));
  EXPECT_FALSE(log.under_lock);
}

TEST(ConnState, ChangesFromManyThreadsLogInTheOrderOfTheChanges) {
  EngineWorld w;
  LockWatchLog log;
  w.log_sink = &log;
  auto e = w.build();
  e->steps.view = std::make_shared<testing::SilentView>();  // w.views is not for threads
  {
    asio::thread_pool pool(4);
    for (int i = 0; i < 1000; ++i)
      asio::co_spawn(pool, set_conn_state(*e, i % 2 == 0 ? ConnState::Connected : ConnState::Retrying), asio::detached);
    // Waits for every spawned setter, so the lines and the state are read below with no writer
    // left.
    pool.join();
  }
  // Each change flips the state between the two, so in the order of the
  // changes the lines alternate and the last names the final state.
  const auto lines = log.lines.lines();
  // The number of lines varies, since a setter that finds its own value already there writes
  // nothing: Connected, Connected, Retrying gives two lines. At least one is needed for back().
  ASSERT_FALSE(lines.empty());
  for (std::size_t i = 1; i < lines.size(); ++i) ASSERT_NE(lines[i], lines[i - 1]) << "line " << i << " of " << lines.size();
  EXPECT_EQ(lines.back(), "INFO " + std::string(conn_state_name(w.state(*e).connection.state)));
}

TEST(HelperState, ChangeLogsTwoLinesAndPushesAView) {
  EngineWorld w;
  auto e = w.build();
  // Ready is what a new engine already holds, so this call must leave no trace.
  w.rt.run(set_helper_state(*e, HelperState::Ready));
  EXPECT_EQ(w.views, 0);
  EXPECT_TRUE(w.log.lines().empty());
  w.rt.run(set_helper_state(*e, HelperState::NotInstalled));
  EXPECT_EQ(w.views, 1);
  EXPECT_EQ(w.log.lines(), (std::vector<std::string>{"INFO helper_state", "INFO helper -> not_installed"}));
  EXPECT_EQ(w.state(*e).helper, HelperState::NotInstalled);
  EXPECT_TRUE(w.tray().empty());
}

TEST(UpdateState, EveryCallPushesAView) {
  EngineWorld w;
  auto e = w.build();
  w.rt.run(set_update_state(*e, UpdatePhase::Downloading, 40));
  // Unlike the connection and helper setters, this one pushes again for equal values.
  w.rt.run(set_update_state(*e, UpdatePhase::Downloading, 40));
  EXPECT_EQ(w.views, 2);
  const auto s = w.state(*e);
  EXPECT_EQ(s.update.phase, UpdatePhase::Downloading);
  EXPECT_EQ(s.update.percent, 40);
}

TEST(Consent, NeededUntilTheRulesAreAccepted) {
  EngineWorld w;
  auto e = w.build();
  EXPECT_TRUE(w.rt.run(needs_consent(*e))) << "first start";
  w.rt.run(e->state.with([](EngineState& s) { s.settings.accepted_rules_version = 3; }));
  EXPECT_FALSE(w.rt.run(needs_consent(*e)));
}

}  // namespace
}  // namespace tovan::app
