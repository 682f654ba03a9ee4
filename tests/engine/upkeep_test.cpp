/*
 * Checks how the engine reloads saved ids, resets and selects lines, throttles history saves and
 * refreshes after a connect. The tests set engine state through state.with(), drive the coroutine
 * under test with the world's runtime, and compare a snapshot, the log or the files on disk.
 * Time-based rules are reached by moving the world's clock rather than waiting. For the refresh
 * flows, recording steps replace the real fetch and optimisation, so that what ran, and in which
 * order, can be compared as plain strings.
 */
#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../support/engine_world.hpp"
#include "tovan/app/engine/upkeep.hpp"
#include "tovan/app/store/history_file.hpp"
#include "tovan/core/messages.hpp"
#include "tovan/platform/credential_store.hpp"

namespace tovan::app {
namespace {

using namespace std::chrono_literals;
using testing::EngineWorld;
namespace fs = std::filesystem;


// The explicit length of 2 keeps the NUL byte in the blob; a plain C string would end before it.
// The stored text is thus three bytes, which the reload reports as "bad encoding". Call this
// before build(), so that the engine starts out with the unreadable flag and its notice.
void make_unreadable(EngineWorld& w) { w.credentials.blobs["subscriptions.Tovan"] = std::string("{\0", 2) + "x"; }

// ASSERT_TRUE leaves only this helper when the write fails; the calling test carries on and then
// fails on its own expectations.
void save_ids(EngineWorld& w, const std::string& json) {
  ASSERT_TRUE(platform::CredentialEntry(w.credentials, "Tovan", "subscriptions").set_password(json));
}

TEST(ReloadSavedIds, ReadableAgainClearsOnlyItsOwnNotice) {
  for (bool crash_notice : {false, true}) {
    EngineWorld w;
    make_unreadable(w);
    auto e = w.build();
    // Set after build(), so it takes the place of the unreadable notice. The reload may remove
    // only the notice about unreadable ids, so this one has to survive.
    if (crash_notice) set_pending_notice(*e, "澜栈上次意外退出，已自动恢复");
    save_ids(w, R"({"ids":["0123456789abcdef"],"active":0})");
    // Drops what was logged during build(); the exact comparison below then covers the reload
    // alone.
    w.log.clear();
    EXPECT_TRUE(w.rt.run(reload_saved_ids(*e)));
    const auto s = w.state(*e);
    EXPECT_EQ(s.saved.ids, std::vector<std::string>{"0123456789abcdef"});
    // The active entry is an optional index into ids, so 0 means the first id and is not the same
    // as none.
    EXPECT_EQ(s.saved.active, 0u);
    EXPECT_FALSE(s.saved.unreadable);
    EXPECT_FALSE(s.saved.retry_at);
    if (crash_notice)
      EXPECT_EQ(s.connection.notice, "澜栈上次意外退出，已自动恢复");
    else
      EXPECT_FALSE(s.connection.notice);
    EXPECT_EQ(w.log.lines(), std::vector<std::string>{"INFO saved: keychain readable again (1 id(s))"});
    EXPECT_EQ(w.views, 0) << "the callers push the view";
  }
}

TEST(ReloadSavedIds, EmptyListStillClearsTheFlag) {
  EngineWorld w;
  make_unreadable(w);
  auto e = w.build();
  // Removes the entry altogether. A missing entry counts as a successful read of an empty list,
  // unlike a damaged one, so the reload returns true and the flag goes.
  w.credentials.blobs.clear();
  EXPECT_TRUE(w.rt.run(reload_saved_ids(*e)));
  const auto s = w.state(*e);
  EXPECT_TRUE(s.saved.ids.empty());
  EXPECT_FALSE(s.saved.active);
  EXPECT_FALSE(s.saved.unreadable);
}

TEST(ReloadSavedIds, StillUnreadableLogsAndChangesNothing) {
  EngineWorld w;
  make_unreadable(w);
  auto e = w.build();
  w.log.clear();
  EXPECT_FALSE(w.rt.run(reload_saved_ids(*e)));
  const auto s = w.state(*e);
  EXPECT_TRUE(s.saved.unreadable);
  // The notice dates from build(): a failed reload returns false, logs the error and leaves both
  // flag and notice in place.
  EXPECT_EQ(s.connection.notice, message_text(MessageCode::SavedIdsUnreadable));
  EXPECT_EQ(w.log.lines(), std::vector<std::string>{"ERROR saved: keychain read failed: bad encoding"});
}

TEST(ResetLineState, ForgetsTheLinesButKeepsHistorySettingsAndState) {
  EngineWorld w;
  auto e = w.build();
  // Gives the fields values that differ from what is expected after the reset, so a field the
  // reset forgets shows up below.
  w.rt.run(e->state.with([&](EngineState& s) {
    // An empty Fetched still fills the optional, which is enough to see it cleared.
    s.subscription.fetched = Fetched{};
    s.subscription.fetched_at = w.rt.time.monotonic();
    s.lines.names = {"t-aaaaaaaaaa"};
    // Kept by the reset, unlike the names and endpoints set around it.
    s.lines.proxy_groups = {{"t-aaaaaaaaaa", "g"}};
    s.lines.proxy_endpoints = {{"t-aaaaaaaaaa", {"1.2.3.4", 443}}};
    s.report.book.need_more = true;
    record_report_probe(s.report.book, "1.2.3.4", 443, 50, false);
    s.lines.selector.set_current_node("t-aaaaaaaaaa", 5);
    s.lines.monitor.set_monitor_current("t-aaaaaaaaaa", 5, true);
    s.connection.retry_backoff = 32s;
    s.connection.retry_at = s.subscription.refresh_at = s.lines.traffic_at = w.rt.time.monotonic();
    s.lines.traffic_stalled = true;
    s.lines.conn_tracker.strikes = 2;
    s.lines.history.entries["net|t-aaaaaaaaaa"] = {};
    s.settings.block_ads = true;
    s.connection.state = ConnState::Connected;
  }));
  w.rt.run(reset_line_state(*e));
  const auto s = w.state(*e);
  EXPECT_FALSE(s.subscription.fetched);
  EXPECT_FALSE(s.subscription.fetched_at);
  EXPECT_TRUE(s.lines.names.empty());
  EXPECT_TRUE(s.lines.proxy_endpoints.empty());
  EXPECT_TRUE(s.report.book.entries.empty());
  EXPECT_FALSE(s.report.book.need_more);
  EXPECT_FALSE(s.lines.selector.current());
  EXPECT_FALSE(s.lines.monitor.current());
  EXPECT_EQ(s.connection.retry_backoff, 2s);
  // One check for three optionals: it fails if any of them is still set.
  EXPECT_FALSE(s.connection.retry_at || s.subscription.refresh_at || s.lines.traffic_at);
  EXPECT_FALSE(s.lines.traffic_stalled);
  EXPECT_EQ(s.lines.conn_tracker.strikes, 0u);
  // From here on come the parts that must outlive the reset: groups, history, settings and the
  // connection state.
  EXPECT_EQ(s.lines.proxy_groups.size(), 1u);
  EXPECT_EQ(s.lines.history.entries.size(), 1u);
  EXPECT_TRUE(s.settings.block_ads);
  EXPECT_EQ(s.connection.state, ConnState::Connected);
}

TEST(SelectLine, SwitchTimeOnlyWhenGiven) {
  EngineWorld w;
  // A bare state is enough, since select_line takes it by reference and needs no engine or lock;
  // the world supplies only the clock.
  EngineState s;
  select_line(s, w.rt.time, "t-aaaaaaaaaa", 1234);
  EXPECT_EQ(s.lines.selector.last_switch_ms(), 1234u);
  const auto monitor_switch = s.lines.monitor.last_switch_ms();
  // Without this, two empty optionals would compare equal at the end and the test would pass
  // without proving that the time was kept.
  ASSERT_TRUE(monitor_switch);
  // With no switch time, both selector and monitor move to the new line but keep the times from
  // the first call.
  select_line(s, w.rt.time, "t-bbbbbbbbbb", std::nullopt);
  EXPECT_EQ(s.lines.selector.current(), "t-bbbbbbbbbb");
  EXPECT_EQ(s.lines.monitor.current(), "t-bbbbbbbbbb");
  EXPECT_EQ(s.lines.selector.last_switch_ms(), 1234u);
  EXPECT_EQ(s.lines.monitor.last_switch_ms(), monitor_switch);
}

TEST(SaveHistory, AtMostOnceEveryFiveMinutes) {
  EngineWorld w;
  auto e = w.build();
  const fs::path file = w.data_folder() / "history.json";
  // name is copied into the inner lambda because that may run only when w.rt.run drives the
  // awaitable, after probe has returned.
  auto probe = [&](const char* name) {
    return e->state.with([&, name](EngineState& s) {
      record_history(s.lines.history, s.lines.network_fingerprint, name, true, 80, unix_now_secs(w.rt.time), 10);
    });
  };
  w.rt.run(probe("t-aaaaaaaaaa"));
  w.rt.run(save_history_throttled(*e));
  EXPECT_FALSE(fs::exists(file)) << "the first save comes 300 s after construction";
  w.rt.advance(300s);
  w.rt.run(save_history_throttled(*e));
  ASSERT_TRUE(fs::exists(file));
  EXPECT_EQ(load_history(w.data_folder()).entries.size(), 1u);
  w.rt.run(probe("t-bbbbbbbbbb"));
  w.rt.advance(299s);
  w.rt.run(save_history_throttled(*e));
  EXPECT_EQ(load_history(w.data_folder()).entries.size(), 1u) << "within 300 s of the last save";
  // 299 s + 1 s makes exactly 300 s since the last save, and the limit is inclusive, so the second
  // entry reaches the file now.
  w.rt.advance(1s);
  w.rt.run(save_history_throttled(*e));
  EXPECT_EQ(load_history(w.data_folder()).entries.size(), 2u);
}

// The file is written on the blocking pool from a text taken under the lock:
// at thousands of lines a write under the lock held every other task up.
TEST(SaveHistory, WritesOffTheStateLock) {
  EngineWorld w;
  auto e = w.build();
  const fs::path file = w.data_folder() / "history.json";
  w.rt.run(e->state.with([&](EngineState& s) {
    record_history(s.lines.history, s.lines.network_fingerprint, "t-aaaaaaaaaa", true, 80, unix_now_secs(w.rt.time), 10);
  }));
  w.rt.advance(300s);
  auto save = w.rt.spawn(save_history_throttled(*e));
  // An io_context that ran out of work stays stopped until restart(); without it poll() would
  // return at once.
  w.rt.io.restart();
  // poll() runs only the handlers that are ready and does not wait, so the save gets as far as
  // handing over its write.
  w.rt.io.poll();
  // Needs the same state lock, so it can finish in the next poll only if the save has let go of
  // it.
  auto other = w.rt.spawn(e->state.with([](EngineState&) { return true; }));
  w.rt.io.restart();
  w.rt.io.poll();
  EXPECT_TRUE(other->done) << "the lock is free while the file is written";
  EXPECT_FALSE(fs::exists(file)) << "nothing written on the engine's thread";
  w.rt.run_until_idle();
  EXPECT_TRUE(save->done);
  EXPECT_EQ(load_history(w.data_folder()).entries.size(), 1u);
}

// Gives the engine a refresh and an optimisation pass that record what ran.
struct RefreshFlows {
  // Both steps append here, so the order between refresh and optimisation is checked as well. They
  // hold a reference to this object, which must stay alive while the engine can run them.
  std::vector<std::string> ran;
  bool refresh_answer = true;
  bool stop_during_refresh = false;

  struct Refresh : testing::TestSubscriptionSteps {
    explicit Refresh(RefreshFlows& f) : f(f) {}
    asio::awaitable<bool> refresh_subscription(Engine& en) override {
      f.ran.push_back("refresh");
      // Imitates a stop during the fetch: generation 7 becomes 8, and the caller must notice that
      // its connection is gone although the refresh succeeded.
      if (f.stop_during_refresh) co_await en.state.with([](EngineState& s) { ++s.connection.generation; });
      co_return f.refresh_answer;
    }
    RefreshFlows& f;
  };
  struct Optimise : testing::TestLineTaskSteps {
    explicit Optimise(RefreshFlows& f) : f(f) {}
    asio::awaitable<void> optimise_pass(Engine&, std::uint64_t generation, FinderMode mode) override {
      // Records the generation and the mode's numeric value, so InitialGap on generation 7 reads
      // "optimise 7 1".
      f.ran.push_back("optimise " + std::to_string(generation) + " " + std::to_string(static_cast<int>(mode)));
      co_return;
    }
    RefreshFlows& f;
  };

  void wire(Engine& e) {
    e.steps.subscription = std::make_shared<Refresh>(*this);
    e.steps.lines = std::make_shared<Optimise>(*this);
  }
};

// One row: the starting state, how the refresh behaves, and the exact steps expected in order.
struct PostConnectCase {
  const char* name;
  bool fresh;
  std::chrono::seconds fetched_ago;
  bool refresh_answer;
  bool stop_during_refresh;
  std::vector<std::string> ran;
};

// The fetch is skipped only when the fresh flag is set and the list is under 600 s old: 599 s
// skips it, 600 s does not. A rejected ID or a changed generation ends the flow before
// optimisation.
TEST(PostConnectRefresh, FetchesUnlessFreshThenOptimisesTheSameConnection) {
  const PostConnectCase cases[] = {
      {"fresh list", true, 599s, true, false, {"optimise 7 1"}},
      {"fresh flag but old", true, 600s, true, false, {"refresh", "optimise 7 1"}},
      {"not fetched in this connect", false, 10s, true, false, {"refresh", "optimise 7 1"}},
      {"service ID rejected", false, 10s, false, false, {"refresh"}},
      {"stopped meanwhile", false, 10s, true, true, {"refresh"}},
  };
  for (const auto& c : cases) {
    EngineWorld w;
    auto e = w.build();
    RefreshFlows flows;
    flows.refresh_answer = c.refresh_answer;
    flows.stop_during_refresh = c.stop_during_refresh;
    flows.wire(*e);
    w.rt.run(e->state.with([&](EngineState& s) {
      s.connection.generation = 7;
      s.connection.state = ConnState::Connected;
      s.subscription.node_list_fresh = c.fresh;
      s.subscription.fetched_at = w.rt.time.monotonic();
    }));
    // fetched_at was set to the current time, so moving the clock gives the list its age.
    w.rt.time.sleep_for(c.fetched_ago);
    w.rt.run(post_connect_refresh(*e, FinderMode::InitialGap));
    EXPECT_EQ(flows.ran, c.ran) << c.name;
  }
}

TEST(SubscriptionRefreshTask, RunsOneRefresh) {
  EngineWorld w;
  auto e = w.build();
  RefreshFlows flows;
  flows.wire(*e);
  w.rt.run(subscription_refresh_task(*e));
  // The task refreshes once and starts no optimisation pass itself.
  EXPECT_EQ(flows.ran, std::vector<std::string>{"refresh"});
}

}  // namespace
}  // namespace tovan::app
