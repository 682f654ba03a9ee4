// The view snapshot built from engine states: golden files for the states
// the page draws (read by the page's tests too), and tables of derivations.

#include <chrono>
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "../support/engine_world.hpp"
#include "../support/fake_view_feeds.hpp"
#include "tovan/app/view/build_view.hpp"
#include "tovan/core/provider.hpp"
#include "tovan/core/subid.hpp"

namespace tovan::app {
namespace {

using namespace std::chrono_literals;
using testing::EngineWorld;
using testing::FakeViewFeeds;

// Sample ids; summaries are filed under their SHA-256, while the list of saved ids holds them as
// they are.
const std::string kA = "0123456789abcdef";
const std::string kB = "fedcba9876543210";

// Port, uuid and transport are fixed, so two nodes made here differ only in name and server.
Node vless_node(std::string name, std::string server) {
  return Node{std::move(name), std::move(server), 443, Vless{"uuid-1", std::nullopt, transport::Tcp{}, security::None{}}};
}

// Member order matters: e is initialised by w.build(), so w has to be declared, and thus
// constructed, before it. On destruction the fixture's hold on the engine goes first, while the
// world still exists.
struct ViewFixture {
  EngineWorld w;
  FakeViewFeeds feeds;
  std::shared_ptr<Engine> e = w.build();

  // Runs a plain change on the state under its lock and waits until it is done, so the next view()
  // sees it.
  template <class F>
  void edit(F f) {
    w.rt.run(e->state.with([&](EngineState& s) { f(s); }));
  }
  // Builds a new snapshot on each call; a View taken before an edit does not follow it.
  View view() { return w.rt.run(build_view(*e, feeds)); }
};

// A connected engine with two lines, one of them current and measured.
void connected_with_lines(ViewFixture& f) {
  // Two clocks are needed: the monotonic one for fetched_at and connected_since, the wall clock in
  // Unix seconds for expiry and summaries.
  const auto now_mono = f.w.rt.time.monotonic();
  const std::int64_t now = unix_now_secs(f.w.rt.time);
  f.edit([&](EngineState& s) {
    s.saved.ids = {kA, kB};
    s.saved.active = 0;
    s.settings.accepted_rules_version = 1;
    s.settings.onboarding = Onboarding{true, {"qr"}, 3};
    s.settings.custom_rules = {CustomRule{matcher::Domain{"example.com"}, Action::Proxy, true},
                               CustomRule{matcher::Ip{"10.0.0.0/8"}, Action::Direct, false}};
    s.settings.geo_ok_at = now - 3600;
    // The first two UserInfo numbers add up to the usage: 1,000 + 2,000 = 3,000 of 10,000, with
    // the expiry 30 days ahead.
    Fetched f1{{vless_node("东京", "a.example"), vless_node("大阪", "b.example")},
               UserInfo{1'000, 2'000, 10'000, now + 86'400 * 30, 0}, now, 6};
    s.subscription.fetched = f1;
    s.subscription.fetched_at = now_mono;
    s.saved.summaries[sha256_hex(kA)] = SavedSummary{f1.info, now, now};
    // The second id has used 5 + 5 = 10 of 10, so its row has nothing left; its expiry is 0.
    s.saved.summaries[sha256_hex(kB)] = SavedSummary{UserInfo{5, 5, 10, 0, 0}, now, now};
    s.lines.names = {proxy_id(f1.nodes[0]), proxy_id(f1.nodes[1])};
    s.connection.state = ConnState::Connected;
    s.connection.wanted_on = true;
    s.helper = HelperState::Ready;
    s.connection.connected_since = now_mono;
    // Selector and monitor each keep their own current line, so both are set to the same one
    // before the probes are recorded.
    s.lines.selector.set_current_node(s.lines.names[0], std::nullopt);
    s.lines.monitor.set_monitor_current(s.lines.names[0], 1, false);
    s.lines.monitor.record_probe(s.lines.names[0], 1, true, 120);
    s.lines.monitor.record_probe(s.lines.names[0], 2, true, 80);
    s.finder.tested_at = f.w.rt.time.wall() - 20s;
    // Built from whole Unix seconds on top of the epoch, which drops any fraction the wall clock
    // may carry.
    s.finder.outcome = ProbeOutcomeState{ProbeOutcomeKind::Best, WallTime{} + std::chrono::seconds(now)};
    s.update.phase = UpdatePhase::Downloading;
    s.update.percent = 42;
    PendingUpdate offered;
    offered.version = "1.2.0";
    s.update.pending = offered;
  });
  // Puts distance between the stored times and the snapshot: the connection is then 90 s old and
  // the last test 20 + 90 = 110 s.
  f.w.rt.advance(90s);
}

std::string golden_path(const std::string& name) { return std::string(TOVAN_TEST_DATA) + "/view/" + name + ".json"; }

// Set TOVAN_UPDATE_GOLDEN=1 to write the files anew after a deliberate change.
void expect_golden(const std::string& name, const View& v) {
  // The newline belongs to the compared text, so the golden files must end with one.
  const std::string json = view_to_json(v) + "\n";
  // Only the presence of the variable counts, so even a value of 0 rewrites the file. The
  // comparison then reads back what was just written, so an updating run does not check the
  // content; look at the file's diff instead.
  if (std::getenv("TOVAN_UPDATE_GOLDEN")) testing::spit(golden_path(name), json);
  EXPECT_EQ(json, testing::slurp(golden_path(name))) << name;
}

TEST(ViewGolden, FreshEngine) {
  ViewFixture f;
  expect_golden("fresh_engine", f.view());
}

TEST(ViewGolden, ConnectedWithLines) {
  ViewFixture f;
  connected_with_lines(f);
  // The autostart entry lives in the world, outside the engine state, so it is set here and not
  // through edit().
  f.w.autostart.entry = true;
  expect_golden("connected_with_lines", f.view());
}

TEST(ViewGolden, ErrorStates) {
  // The defaults describe a healthy helper with nothing else wrong, so a row names only what
  // departs from that. Fields are given by position: a new one belongs at the end.
  struct Case {
    const char* name;
    ConnState conn;
    std::optional<ConnFailure> failure;
    bool offline = false;
    bool halted = false;
    HelperState helper = HelperState::Ready;
    const char* notice = nullptr;
  };
  const Case cases[] = {
      {"error_sub_network", ConnState::Retrying, ConnFailure::SubNetwork},
      {"error_core_start", ConnState::Retrying, ConnFailure::CoreStart},
      {"error_offline", ConnState::Retrying, ConnFailure::Offline, true},
      {"error_no_line", ConnState::Retrying, ConnFailure::NoLine},
      {"error_core_failed", ConnState::Off, ConnFailure::CoreStart, false, true},
      {"error_helper_missing", ConnState::Off, std::nullopt, false, false, HelperState::NotInstalled},
      {"error_helper_broken", ConnState::Off, std::nullopt, false, false, HelperState::Broken},
      {"error_invalid_id", ConnState::Off, std::nullopt, false, false, HelperState::Ready,
       "服务 ID 已失效，请重新输入"},
      {"locked_expired", ConnState::LockedExpired, std::nullopt},
      {"locked_traffic", ConnState::LockedTraffic, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ViewFixture f;
    const WallTime now = f.w.rt.time.wall();
    f.edit([&](EngineState& s) {
      s.saved.ids = {kA};
      s.saved.active = 0;
      s.settings.accepted_rules_version = 1;
      s.connection.state = c.conn;
      // Off can mean two things. With retries halted the user still wants the connection, as in
      // error_core_failed; without that, as in error_helper_missing, it is simply not wanted.
      s.connection.wanted_on = c.conn != ConnState::Off || c.halted;
      if (c.failure) s.connection.last_error = LastError{*c.failure, now};
      s.connection.offline = c.offline;
      s.connection.retries_halted = c.halted;
      s.helper = c.helper;
      if (c.notice) s.connection.notice = c.notice;
      if (c.notice) s.connection.wanted_on = false;
    });
    // The row's name is also the golden file's name, so renaming a row means renaming its file.
    expect_golden(c.name, f.view());
  }
}

// The order of precedence shows in the connected rows: the first test round hides a poor line, so
// "正在测速" wins even with poor set. A connecting state without a stage falls back to "请稍候".
TEST(ViewStatus, LineOfEachStateInOrder) {
  struct Case {
    ConnState conn;
    std::optional<ConnectStage> stage;
    bool initial_round;
    bool poor;
    const char* color;
    const char* title;
    const char* line;
  };
  const Case cases[] = {
      {ConnState::Off, std::nullopt, false, false, "grey", "未连接", "未连接"},
      {ConnState::Connecting, ConnectStage::Verifying, false, false, "grey", "正在连接", "正在验证服务 ID"},
      {ConnState::Connecting, ConnectStage::Helper, false, false, "grey", "正在连接", "正在启动后台服务"},
      {ConnState::Connecting, ConnectStage::Preparing, false, false, "grey", "正在连接", "正在准备连接"},
      {ConnState::Connecting, std::nullopt, false, false, "grey", "正在连接", "请稍候"},
      {ConnState::Connected, std::nullopt, true, true, "yellow", "已连接", "正在测速"},
      {ConnState::Connected, std::nullopt, false, true, "yellow", "已连接", "线路较慢，正在优化"},
      {ConnState::Connected, std::nullopt, false, false, "green", "已连接", "可以正常使用"},
      {ConnState::Retrying, std::nullopt, false, false, "yellow", "正在优化线路", "正在切换到更稳定的线路"},
      {ConnState::LockedExpired, std::nullopt, false, false, "red", "有效期已结束", "续用后就能继续连接"},
      {ConnState::LockedTraffic, std::nullopt, false, false, "red", "用量已用完", "续用后就能继续连接"},
  };
  for (const auto& c : cases) {
    ViewFixture f;
    f.edit([&](EngineState& s) {
      s.connection.state = c.conn;
      s.connection.stage = c.stage;
      // The first flag marks the initial round, here with 0 of 4 probes done.
      if (c.initial_round) s.finder.progress = ProbeProgressState{true, false, 0, 4, 0, 0};
      s.lines.selector.set_current_node("t-1", std::nullopt);
      // c.poor sits in the loop condition, so a healthy row records nothing. Three failed probes
      // in a row are enough for the monitor to call the line poor.
      for (std::uint64_t i = 1; c.poor && i <= 3; ++i) s.lines.monitor.record_probe("t-1", i, false, 0);
    });
    View v = f.view();
    SCOPED_TRACE(c.line);
    EXPECT_EQ(v.status.color, c.color);
    EXPECT_EQ(v.status.title, c.title);
    EXPECT_EQ(v.status.line, c.line);
  }
}

// Both limits are inclusive: 400 is still Good and 1000 still Slow. For 900, 100, 300 the median
// is 300, hence Good, whereas the mean of about 433 would be Slow. No probes means Unknown, and
// three failures mean Down.
TEST(ViewLink, GradeFromDelayAndHealth) {
  struct Case {
    std::vector<std::optional<std::uint32_t>> probes;  // monitor probes, none = failed
    Grade grade;
    const char* label;
  };
  const Case cases[] = {
      {{400}, Grade::Good, "良好"},          {{401}, Grade::Slow, "一般"},
      {{1000}, Grade::Slow, "一般"},         {{1001}, Grade::VerySlow, "较慢"},
      {{}, Grade::Unknown, "检测中"},        {{std::nullopt, std::nullopt, std::nullopt}, Grade::Down, "优化中"},
      {{900, 100, 300}, Grade::Good, "良好"},  // the median counts
  };
  for (const auto& c : cases) {
    ViewFixture f;
    f.edit([&](EngineState& s) {
      s.connection.state = ConnState::Connected;
      s.lines.selector.set_current_node("t-1", std::nullopt);
      std::uint64_t at = 1;
      // Probe times rise by one from 1, keeping the order of the row; a failed probe is passed
      // with a delay of 0, which does not make it a fast one.
      for (auto p : c.probes) s.lines.monitor.record_probe("t-1", at++, p.has_value(), p.value_or(0));
    });
    View v = f.view();
    // Has to stop the test here, because the next lines dereference the link.
    ASSERT_TRUE(v.link);
    EXPECT_EQ(v.link->grade, c.grade);
    EXPECT_EQ(v.link->grade_label, c.label);
  }
  // Without a current line there is no link, while connected too.
  ViewFixture f;
  // No line is selected and no probe recorded, so nothing counts as poor and the status stays
  // green.
  f.edit([](EngineState& s) { s.connection.state = ConnState::Connected; });
  View v = f.view();
  EXPECT_FALSE(v.link);
  EXPECT_EQ(v.status.color, "green");
}

// The first pair is worth 70 points and the second 30, rounded down: 2 of 4 gives 35, 1 of 3 gives
// 23, and 4 of 4 plus 1 of 3 gives 70 + 10 = 80. An empty first pair counts as complete, hence 70
// for all zeros. Both pairs complete would make 100, which is held at 99.
TEST(ViewLink, ProbePercentNeverShowsAHundred) {
  struct Case {
    std::uint32_t a, b, c, d;
    std::uint8_t percent;
  };
  const Case cases[] = {{0, 0, 0, 0, 70}, {4, 4, 2, 2, 99}, {0, 4, 0, 2, 0},
                        {2, 4, 0, 0, 35}, {4, 4, 1, 3, 80}, {1, 3, 0, 0, 23}};
  for (const auto& c : cases) {
    EXPECT_EQ(probe_percent(ProbeProgressState{false, false, c.a, c.b, c.c, c.d}), c.percent)
        << c.a << "/" << c.b << " " << c.c << "/" << c.d;
  }
}

// The engine's kinds reach the page as the words its types list.
TEST(ViewWords, UpdatePhaseAndProbeOutcome) {
  const std::pair<UpdatePhase, const char*> phases[] = {
      {UpdatePhase::Idle, "idle"},         {UpdatePhase::Off, "off"},       {UpdatePhase::Checking, "checking"},
      {UpdatePhase::Downloading, "downloading"}, {UpdatePhase::Ready, "ready"}, {UpdatePhase::Latest, "latest"},
      {UpdatePhase::Manual, "manual"},     {UpdatePhase::Failed, "failed"}, {UpdatePhase::Interrupted, "interrupted"},
  };
  for (const auto& [phase, word] : phases) {
    ViewFixture f;
    f.edit([&](EngineState& s) { s.update.phase = phase; });
    EXPECT_EQ(f.view().update.phase, word);
  }
  const std::pair<ProbeOutcomeKind, const char*> outcomes[] = {
      {ProbeOutcomeKind::Switched, "switched"}, {ProbeOutcomeKind::Best, "best"}, {ProbeOutcomeKind::Incomplete, "incomplete"}};
  for (const auto& [kind, word] : outcomes) {
    ViewFixture f;
    f.edit([&](EngineState& s) {
      // The outcome is part of the link, which exists only with a current line while connected;
      // the update phases above need neither.
      s.connection.state = ConnState::Connected;
      s.lines.selector.set_current_node("t-1", std::nullopt);
      // The odd 123 ms show that at_ms keeps milliseconds instead of cutting to whole seconds.
      s.finder.outcome = ProbeOutcomeState{kind, WallTime{} + 1'700'000'000'123ms};
    });
    const View v = f.view();
    ASSERT_TRUE(v.link && v.link->outcome) << word;
    EXPECT_EQ(v.link->outcome->kind, word);
    EXPECT_EQ(v.link->outcome->at_ms, 1'700'000'000'123);
  }
}

TEST(ViewRows, SubAndSavedRows) {
  ViewFixture f;
  const std::int64_t now = unix_now_secs(f.w.rt.time);
  const std::string kC = "00000000aaaaaaaa";
  const std::string kD = "11111111bbbbbbbb";
  const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  f.edit([&](EngineState& s) {
    s.saved.ids = {kA, kB, kC, kD};
    s.saved.active = 0;
    // The sub block is drawn from this fetch, the saved rows from the summaries. A has no summary,
    // so its row shows no status although sub is filled. max + 10 would wrap round to 9; it has to
    // stop at max, and the remaining amount at 0.
    s.subscription.fetched = Fetched{{}, UserInfo{max, 10, 100, 0, 0}, now, std::nullopt};
    // B: fetched an hour ago with an expiry that has passed on the service's clock since.
    s.saved.summaries[sha256_hex(kB)] = SavedSummary{UserInfo{1, 1, 0, now - 1000 + 3600 - 10, 0}, now - 1000, now - 3600};
    // A summary without usage data still counts as "ok", and its expiry is shown as 0.
    s.saved.summaries[sha256_hex(kC)] = SavedSummary{std::nullopt, now, now};
    // kTotalUnknown marks the total of 5 as unreliable, which must reach the page as
    // quota_unknown.
    s.saved.summaries[sha256_hex(kD)] = SavedSummary{UserInfo{1, 1, 5, 0, UserInfo::kTotalUnknown}, now, now};
  });
  View v = f.view();
  ASSERT_TRUE(v.sub);
  EXPECT_EQ(v.sub->used, max);  // saturated
  EXPECT_EQ(v.sub->remaining, 0u);
  EXPECT_EQ(v.sub->total, 100u);
  // Stops the test before the rows are indexed.
  ASSERT_EQ(v.saved.size(), 4u);
  EXPECT_TRUE(v.saved[0].active);
  EXPECT_EQ(v.saved[0].status, std::nullopt);  // nothing known about A's own fetch
  EXPECT_EQ(v.saved[1].status, "expired");
  EXPECT_EQ(v.saved[1].remaining, std::nullopt);  // total 0
  EXPECT_EQ(v.saved[2].status, "ok");
  EXPECT_EQ(v.saved[2].expire, 0);
  EXPECT_EQ(v.saved[3].status, "ok");  // an unreadable total never locks
  EXPECT_TRUE(v.saved[3].quota_unknown);
  EXPECT_EQ(v.saved[3].masked, "••••bbbb");

  // An active index outside the list: no sub and no active row.
  f.edit([](EngineState& s) { s.saved.active = 9; });
  v = f.view();
  EXPECT_FALSE(v.sub);
  for (const auto& row : v.saved) EXPECT_FALSE(row.active);
}

TEST(ViewFlags, OfflineStaleTakenAndOnboarding) {
  // The three flags are the expected results, not the input: each row gets the same troubled
  // state, and the connection state alone decides what shows. Offline shows while connecting or
  // retrying, stale and taken while connected.
  struct Case {
    ConnState conn;
    bool offline, stale, taken;
  };
  const Case cases[] = {
      {ConnState::Connecting, true, false, false}, {ConnState::Retrying, true, false, false},
      {ConnState::Connected, false, true, true},   {ConnState::Off, false, false, false},
  };
  for (const auto& c : cases) {
    ViewFixture f;
    f.edit([&](EngineState& s) {
      s.connection.state = c.conn;
      s.connection.offline = true;
      s.subscription.refresh_failures = 3;
      s.proxy_guard.taken = true;
    });
    View v = f.view();
    EXPECT_EQ(v.offline, c.offline);
    EXPECT_EQ(v.sub_stale, c.stale);
    EXPECT_EQ(v.proxy_taken, c.taken);
  }
  // The guide goes away from version 2 and the coach from version 3, so version 2 shows the coach
  // alone.
  for (std::uint32_t version : {0u, 2u, 3u}) {
    ViewFixture f;
    f.edit([&](EngineState& s) { s.settings.onboarding.guide_version = version; });
    View v = f.view();
    EXPECT_EQ(v.onboarding.show_guide, version < 2);
    EXPECT_EQ(v.onboarding.show_coach, version < 3);
    // Separate from the version: raising guide_version does not mark the welcome as done.
    EXPECT_FALSE(v.onboarding.welcome_done);
  }
}

TEST(PushView, EmitsTheSnapshotAsTheViewEvent) {
  ViewFixture f;
  f.w.rt.run(push_view(*f.e, f.feeds));
  auto calls = f.w.app.calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].what, "emit");
  EXPECT_EQ(calls[0].a, "view");
  // The second snapshot can be compared word for word because neither the state nor the clock has
  // been moved since the push.
  EXPECT_EQ(calls[0].b, view_to_json(f.view()));
}

}  // namespace
}  // namespace tovan::app
