/*
 * Checks what the engine holds right after it is built from a data folder, a credential store and
 * cached subscriptions, and then the small helpers around its state. Tests of the first kind must
 * prepare files and credentials before calling build, since loading happens there. The helpers for
 * clocks, last working line, candidate order and reliable set mostly work on a plain EngineState
 * with the time or hour passed in, so they need no running tasks. The last test replaces the
 * engine's steps with recorders and drains the loop to see which tasks were started.
 */
#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../support/engine_world.hpp"
#include "tovan/app/engine/conn_state.hpp"
#include "tovan/app/store/state_store.hpp"
#include "tovan/app/store/sub_cache.hpp"
#include "tovan/core/messages.hpp"
#include "tovan/core/subid.hpp"
#include "tovan/platform/credential_store.hpp"

namespace tovan::app {
namespace {

using namespace std::chrono_literals;
using testing::EngineWorld;
namespace fs = std::filesystem;

// Saved ids as they stand in the credential store. Summaries, cache files and last-working keys
// use their SHA-256 in hex instead, so lookups below hash them first.
const std::string kIdA = "0123456789abcdef";
const std::string kB = "fedcba9876543210";
const std::string kC = "00000000aaaaaaaa";

// Must run before build, which reads the saved list. A failed ASSERT here leaves only this helper,
// not the calling test.
void save_ids(EngineWorld& w, const std::string& json) {
  ASSERT_TRUE(platform::CredentialEntry(w.credentials, "Tovan", "subscriptions").set_password(json));
}

TEST(BuildEngine, FreshFolderStartsFromTheInitialValues) {
  EngineWorld w;
  // The virtual clock stands still during build, so timestamps set there equal this reading
  // exactly.
  const auto built_at = w.rt.time.monotonic();
  auto e = w.build();
  const EngineState s = w.state(*e);

  EXPECT_TRUE(fs::is_directory(w.data_folder()));
  EXPECT_EQ(e->data_folder(), w.data_folder());
  // With no state file the settings are those of a default Persist.
  EXPECT_EQ(s.settings, Persist{});
  EXPECT_TRUE(s.saved.ids.empty());
  EXPECT_FALSE(s.saved.active);
  EXPECT_FALSE(s.saved.unreadable);
  EXPECT_FALSE(s.connection.notice);
  EXPECT_TRUE(s.saved.summaries.empty());
  EXPECT_EQ(s.connection.state, ConnState::Off);
  EXPECT_EQ(s.helper, HelperState::Ready);
  EXPECT_TRUE(s.connection.wanted_on);
  EXPECT_FALSE(s.connection.retries_halted);
  EXPECT_EQ(s.connection.retry_backoff, 2s);
  // Three hours.
  EXPECT_EQ(s.subscription.refresh_interval, 10800s);
  EXPECT_EQ(s.connection.generation, 0u);
  EXPECT_FALSE(s.connection.controller);
  EXPECT_FALSE(s.connection.running);
  // Selector and monitor limits are in milliseconds: 5 minutes here, 3 and 15 minutes for the
  // monitor below.
  EXPECT_EQ(s.lines.selector.config().min_switch_ms, 300000u);
  EXPECT_FLOAT_EQ(s.lines.selector.config().switch_ratio, 0.7f);
  EXPECT_EQ(s.lines.monitor.config().switch_gap_ms, 180000u);
  EXPECT_EQ(s.lines.monitor.config().window_ms, 900000u);
  EXPECT_EQ(s.lines.network_fingerprint, "wifi-home");
  // These times start at the moment of building instead of at zero, so intervals measured from
  // them begin with the engine.
  for (auto at : {s.lines.history_saved_at, s.lines.traffic_checked_at, s.finder.last_probe_at, s.finder.last_recheck_at, s.finder.finalist_at})
    EXPECT_EQ(at, built_at);
  EXPECT_EQ(s.update.phase, UpdatePhase::Idle);
  EXPECT_FALSE(s.update.busy);
  EXPECT_EQ(s.report.next_at, 0);
  EXPECT_FALSE(s.report.book.need_more);
  EXPECT_FALSE(e->was_connected);
  EXPECT_FALSE(e->announce_fetch_in_flight);
  EXPECT_FALSE(e->announce_schedule.last_fetch_at);
  EXPECT_TRUE(w.log.lines().empty());
  EXPECT_FALSE(fs::exists(w.data_folder() / "state.json")) << "building writes nothing";
}

// A saved list that cannot be decoded must not stop the build. The list is empty as on a fresh
// start, and the unreadable flag and the notice tell the two apart.
TEST(BuildEngine, UnreadableSavedListGivesEmptyListNoticeAndOneLine) {
  EngineWorld w;
  // Writes the raw blob past set_password, under the user name followed by the service name. The
  // explicit length 2 keeps the zero byte, which would otherwise end the string; with the "x" the
  // blob has three bytes.
  w.credentials.blobs["subscriptions.Tovan"] = std::string("{\0", 2) + "x";
  auto e = w.build();
  const EngineState s = w.state(*e);
  EXPECT_TRUE(s.saved.ids.empty());
  EXPECT_FALSE(s.saved.active);
  EXPECT_TRUE(s.saved.unreadable);
  EXPECT_EQ(s.connection.notice, message_text(MessageCode::SavedIdsUnreadable));
  EXPECT_EQ(w.log.lines(), std::vector<std::string>{"ERROR saved: keychain read failed: bad encoding"});
}

TEST(BuildEngine, DamagedStateFileLoadsWhatStillReads) {
  EngineWorld w;
  // The folder has to exist before the copy, because build has not created it yet.
  fs::create_directories(w.data_folder());
  const fs::path fixture = fs::path(TOVAN_TEST_DATA) / "state" / "two-bad-keys";
  fs::copy_file(fixture / "state.json", w.data_folder() / "state.json");
  auto e = w.build();
  // Only rules_mirror differs from the defaults: the damaged keys fall back one by one while a
  // readable one is kept. A copy under the name state.json.bad must remain as well.
  Persist expected;
  expected.rules_mirror = true;
  EXPECT_EQ(w.state(*e).settings, expected);
  EXPECT_TRUE(fs::exists(w.data_folder() / "state.json.bad"));
}

// Summaries are built from the cache files, not from the id list, so the third id stays in the
// list without getting a summary.
TEST(BuildEngine, SavedSummariesOnlyForReadableCaches) {
  EngineWorld w;
  // The active index counts from zero, so 1 means the second id.
  save_ids(w, R"({"ids":["0123456789abcdef","fedcba9876543210","00000000aaaaaaaa"],"active":1})");
  fs::create_directories(w.data_folder());
  Fetched with_info{{}, UserInfo{1, 2, 300, 1'900'000'000, 0}, 1'800'000'000, 12};
  Fetched without_info{{}, std::nullopt, 1'800'000'100, std::nullopt};
  save_sub_cache(w.data_protection, w.data_folder(), sha256_hex(kIdA), SubCache{with_info, 1'800'000'005});
  save_sub_cache(w.data_protection, w.data_folder(), sha256_hex(kB), SubCache{without_info, 1'800'000'105});
  auto e = w.build();
  const EngineState s = w.state(*e);
  EXPECT_EQ(s.saved.ids, (std::vector<std::string>{kIdA, kB, kC}));
  EXPECT_EQ(s.saved.active, 1u);
  ASSERT_EQ(s.saved.summaries.size(), 2u);
  // The summary takes the user info and the time inside the fetched data (…000) together with the
  // cache's own time (…005).
  EXPECT_EQ(s.saved.summaries.at(sha256_hex(kIdA)), (SavedSummary{with_info.info, 1'800'000'000, 1'800'000'005}));
  // Missing user info does not cost the cache its summary; only that field is empty.
  EXPECT_EQ(s.saved.summaries.at(sha256_hex(kB)), (SavedSummary{std::nullopt, 1'800'000'100, 1'800'000'105}));
  EXPECT_FALSE(s.saved.summaries.contains(sha256_hex(kC)));
}

// Setting a notice does not wait for the state lock: when the lock is taken, the new text is
// dropped and the old one stays.
TEST(PendingNotice, ReplacesTheNoticeOnlyWhenTheLockIsFree) {
  EngineWorld w;
  auto e = w.build();
  set_pending_notice(*e, "澜栈上次意外退出，已自动恢复");
  EXPECT_EQ(w.state(*e).connection.notice, "澜栈上次意外退出，已自动恢复");
  {
    // The lock lives until the closing brace, so it is held during the next call and free again
    // before the state is read.
    auto held = e->state.mutex().try_lock();
    set_pending_notice(*e, "lost");
  }
  EXPECT_EQ(w.state(*e).connection.notice, "澜栈上次意外退出，已自动恢复");
}

TEST(EngineClocks, UnixServerAndMonotonicTime) {
  EngineWorld w;
  auto e = w.build();
  // A separate state that does not belong to the engine, so its fields can be set without the
  // lock.
  EngineState s;
  const auto now = unix_now_secs(w.rt.time);
  // Without fetched data the server time falls back to the local wall clock.
  EXPECT_EQ(server_now_secs(s, w.rt.time), now) << "before any fetch";
  s.subscription.fetched = Fetched{{}, std::nullopt, 5'000, std::nullopt};
  s.subscription.fetched_at = w.rt.time.monotonic();
  w.rt.time.sleep_for(100'500ms);
  // The server's time at the fetch plus the monotonic time since: 5000 + 100.5 seconds, cut to
  // 5100. Setting the wall clock therefore does not shift it.
  EXPECT_EQ(server_now_secs(s, w.rt.time), 5'100);
  EXPECT_EQ(duration_millis(s.subscription.fetched_at, w.rt.time), 100'500u);
  EXPECT_FALSE(duration_millis(std::nullopt, w.rt.time));
  w.rt.time.set_wall(platform::Clock::Wall{} - 10s);
  // A wall time ten seconds before the epoch is clamped to 0 instead of going negative.
  EXPECT_EQ(unix_now_secs(w.rt.time), 0) << "before 1970";
  const auto before = monotonic_ms(w.rt.time);
  w.rt.time.sleep_for(1234ms);
  // Only the difference is checked, because the starting point of a monotonic clock has no
  // meaning.
  EXPECT_EQ(monotonic_ms(w.rt.time) - before, 1234u);
}

// Info lines are a name with an optional number, where negative values are printed too; error
// lines put a colon between name and text.
TEST(EngineLog, TwoShapes) {
  EngineWorld w;
  auto e = w.build();
  log_info(*e, "pick_quick");
  log_info(*e, "report", 204);
  log_info(*e, "phase_a_alive", -1);
  log_error(*e, "saved", "keychain busy");
  EXPECT_EQ(w.log.lines(), (std::vector<std::string>{"INFO pick_quick", "INFO report 204", "INFO phase_a_alive -1",
                                                      "ERROR saved: keychain busy"}));
}

// The key joins the hash of the active id and the network fingerprint with a colon, so a line is
// remembered per subscription and network. No active id, or an index outside the list, gives no
// key and therefore no line.
TEST(LastWorking, KeyNeedsAnActiveIdInsideTheList) {
  EngineState s;
  s.lines.network_fingerprint = "net";
  s.saved.ids = {kIdA, kB};
  EXPECT_FALSE(last_working_key(s));
  // Two ids allow the indexes 0 and 1, so 2 is the first one outside.
  s.saved.active = 2;
  EXPECT_FALSE(last_working_key(s)) << "index past the end";
  EXPECT_FALSE(last_working_line(s));
  s.saved.active = 1;
  const std::string key = sha256_hex(kB) + ":net";
  EXPECT_EQ(last_working_key(s), key);
  EXPECT_FALSE(last_working_line(s)) << "no entry yet";
  s.settings.last_working[key] = "t-00000000b1";
  EXPECT_EQ(last_working_line(s), "t-00000000b1");
}

// --- Candidate order ---------------------------------------------------

constexpr std::int64_t kNowS = 1'800'000'000;

// Enough history to be failing: many failures, no success.
void make_failing(EngineState& s, const std::string& name, int hour) {
  // Records under the state's current fingerprint and the given hour, so the fingerprint must be
  // set before this is called and the later lookup must use the same hour.
  for (int i = 0; i < 20; ++i) record_history(s.lines.history, s.lines.network_fingerprint, name, false, 0, kNowS, hour);
}

// Failing lines are left out only if at least three candidates remain; the preferred line counts
// among them even when it is failing.
TEST(CandidateOrder, PreferredFirstThenByScoreDroppingFailingOnlyWithThreeKept) {
  const int hour = 10;
  EngineState s;
  s.lines.network_fingerprint = "net";
  s.lines.names = {"t-a", "t-b", "t-c", "t-d"};
  make_failing(s, "t-a", hour);
  make_failing(s, "t-b", hour);
  ASSERT_TRUE(history_is_failing(s.lines.history, "net", "t-a", hour));

  // t-a preferred keeps its place although failing; t-b is dropped; 3 kept.
  s.lines.selector.record_sample("t-d", 80);
  s.lines.selector.record_sample("t-c", 200);
  // After the preferred t-a come the others by score, the faster sample first: t-d with 80 before
  // t-c with 200.
  EXPECT_EQ(candidate_order(s, "t-a", std::nullopt, hour), (std::vector<std::string>{"t-a", "t-d", "t-c"}));

  // Only two kept (t-c, t-d): the list stays whole, failing lines included.
  EXPECT_EQ(candidate_order(s, std::nullopt, std::nullopt, hour).size(), 4u);
}

TEST(ReliableSet, RebuiltWholeFromTheHistory) {
  const int hour = 10;
  EngineState s;
  s.lines.network_fingerprint = "net";
  s.lines.names = {"t-a", "t-b"};
  // An old entry that has no history, to show that the set is replaced and not added to.
  s.lines.selector.set_reliable({"t-old"});
  // Thirty successes make t-b reliable; t-a is listed too but has no history and stays out.
  for (int i = 0; i < 30; ++i) record_history(s.lines.history, "net", "t-b", true, 90, kNowS, hour);
  refresh_reliable_set(s, hour);
  EXPECT_EQ(s.lines.selector.reliable(), (std::unordered_set<std::string>{"t-b"}));
}

// Each starter must return before its task runs, and must hand its argument on to the step it
// starts.
TEST(TaskStarters, StartDetachedTasksWithTheirArgument) {
  EngineWorld w;
  auto e = w.build();
  std::vector<std::string> ran;
  // Records the argument of each step instead of doing the work. It holds the list by reference,
  // so the tasks must finish before the list goes out of scope.
  struct Lines : testing::TestLineTaskSteps {
    explicit Lines(std::vector<std::string>& ran) : ran(ran) {}
    asio::awaitable<void> line_watchdog(Engine&, bool recheck) override {
      ran.push_back(recheck ? "watchdog recheck" : "watchdog");
      co_return;
    }
    asio::awaitable<void> optimise_task(Engine&, FinderMode mode) override {
      ran.push_back("optimise " + std::to_string(static_cast<int>(mode)));
      co_return;
    }
    asio::awaitable<void> finalist_round(Engine&, bool wide) override {
      ran.push_back(wide ? "finalist wide" : "finalist");
      co_return;
    }
    std::vector<std::string>& ran;
  };
  struct Updates : testing::TestUpdateSteps {
    explicit Updates(std::vector<std::string>& ran) : ran(ran) {}
    asio::awaitable<void> rules_update_task(Engine&) override {
      ran.push_back("rules update");
      co_return;
    }
    std::vector<std::string>& ran;
  };
  // The recorders have to be in place before the starters are called, as the tasks reach their
  // work through e->steps.
  e->steps.lines = std::make_shared<Lines>(ran);
  e->steps.updates = std::make_shared<Updates>(ran);
  spawn_line_watchdog(*e, true);
  spawn_optimise_task(*e, FinderMode::Repair);
  spawn_finalist_round(*e, false);
  spawn_rules_update(*e);
  EXPECT_TRUE(ran.empty()) << "starters return at once";
  // The detached tasks run only here, in the order they were started. "optimise 3" is the numeric
  // value of FinderMode::Repair.
  w.rt.run_until_idle();
  EXPECT_EQ(ran, (std::vector<std::string>{"watchdog recheck", "optimise 3", "finalist", "rules update"}));
  // No connection step is set in this engine, and need reports that by throwing instead of
  // returning an empty pointer.
  EXPECT_THROW(need(e->steps.connection, "connection"), std::logic_error);
}

}  // namespace
}  // namespace tovan::app
