/*
 * Drives the line monitor with made-up probe histories and clock values, so no test has to wait
 * for real time. Probes recorded per line feed its statistics, and the tests check what follows
 * from them: health code, probing intervals, switch decision and the choice of lines to probe. The
 * steady tests name the current line before recording its probes, because probes of other lines
 * leave the steady mark alone. A separate function that counts recent deaths in a list owned by
 * the caller is checked last.
 */
#include "tovan/core/monitor.hpp"

#include <gtest/gtest.h>

namespace tovan {
namespace {

using Probe = std::optional<std::uint32_t>;  // latency, or nothing for a failure
using Names = std::vector<std::string>;
constexpr auto X = std::nullopt;

// Records the probes one second apart, the last one at `last_ms`.
void feed(Monitor& m, const std::string& name, const std::vector<Probe>& probes,
          std::uint64_t last_ms = 100000) {
  // Six probes ending at 50000 start at 45000. The last time must be at least 1000 ms per earlier
  // probe, or the subtraction wraps; with an empty list it wraps too, but the loop then records
  // nothing.
  std::uint64_t at = last_ms - 1000 * (probes.size() - 1);
  for (const auto& p : probes) {
    m.record_probe(name, at, p.has_value(), p.value_or(0));
    at += 1000;
  }
}

std::vector<Probe> times(std::size_t n, Probe p) { return std::vector<Probe>(n, p); }

std::vector<Probe> concat(std::vector<Probe> a, const std::vector<Probe>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(MonitorStats, CountsRatioMedianAndTrailingFailures) {
  Monitor m;
  // The probes fall at 45000 to 50000, so the newest success is the 200 at 48000. The median uses
  // the sorted successes 100, 200, 300 and skips the three failures.
  feed(m, "a", {300, X, 100, 200, X, X}, 50000);
  const auto s = m.probe_stats("a");
  EXPECT_EQ(s.count, 6u);
  EXPECT_EQ(s.successes, 3u);
  EXPECT_DOUBLE_EQ(s.ratio, 0.5);
  EXPECT_EQ(s.median_ms, 200u);
  EXPECT_EQ(s.trailing_fails, 2u);
  EXPECT_EQ(s.newest_ok_at_ms, 48000u);
  EXPECT_EQ(s.last_at_ms, 50000u);
  EXPECT_EQ(m.probe_stats("unknown"), ProbeStats{});

  feed(m, "b", times(12, 50));
  EXPECT_EQ(m.probe_stats("b").count, 10u);  // the queue keeps ten
  m.retain_probe_rings(Names{"a"});
  EXPECT_EQ(m.probe_stats("b").count, 0u);
  EXPECT_EQ(m.probe_stats("a").count, 6u);
}

struct HealthCase {
  const char* what;
  std::vector<Probe> probes;
  HealthCode code;
  std::uint64_t probe_quiet_s, probe_traffic_s, recheck_s;
};

class MonitorHealth : public ::testing::TestWithParam<HealthCase> {};

TEST_P(MonitorHealth, CodeAndIntervalsOfTheCurrentLine) {
  const auto& c = GetParam();
  Monitor m;
  m.set_monitor_current("cur", 0, false);
  feed(m, "cur", c.probes);
  EXPECT_EQ(m.classify_node("cur"), c.code) << c.what;
  EXPECT_EQ(m.next_probe_interval(100000, false), c.probe_quiet_s) << c.what;
  EXPECT_EQ(m.next_probe_interval(100000, true), c.probe_traffic_s) << c.what;
  EXPECT_EQ(m.next_recheck_interval_s(), c.recheck_s) << c.what;
}

// The success ratio does not judge a short history: 1200 ms and one failure is 0.5, yet Slow and
// not Poor. Three failures at the end give Down even though 6 of 9 probes succeeded. With ten
// samples 0.9 is steady, 0.8 is Slow at 300 ms and 0.6 is Poor. Cases are named by index because
// test names cannot hold the spaces in the descriptions.
INSTANTIATE_TEST_SUITE_P(
    Table, MonitorHealth,
    ::testing::Values(
        HealthCase{"no samples", {}, HealthCode::NoData, 15, 15, 60},
        HealthCase{"two failures, no success", {X, X}, HealthCode::NoData, 15, 15, 60},
        HealthCase{"down after earlier successes", concat(times(6, 100), times(3, X)),
                   HealthCode::Down, 10, 10, 60},
        HealthCase{"one slow success then a failure", {1200, X}, HealthCode::Slow, 30, 60, 180},
        HealthCase{"fast and steady", times(5, 300), HealthCode::Good, 45, 90, 360},
        HealthCase{"ratio 0.9 counts as steady", concat({X}, times(9, 300)), HealthCode::Good,
                   45, 90, 360},
        HealthCase{"ratio 0.8: slow though fast", concat({X, X}, times(8, 300)), HealthCode::Slow,
                   30, 60, 180},
        HealthCase{"ratio 0.6: poor", concat(times(4, X), times(6, 300)), HealthCode::Poor, 10, 10,
                   60}),
    [](const auto& info) { return "case" + std::to_string(info.index); });

TEST(MonitorHealth, NoCurrentLineProbesSoon) {
  Monitor m;
  feed(m, "a", times(5, 300));
  EXPECT_EQ(m.next_probe_interval(0, false), 15u);
  EXPECT_EQ(m.next_recheck_interval_s(), 60u);
}

TEST(MonitorSteady, ProbingSlowsAfterTenSteadyMinutes) {
  Monitor m;
  m.set_monitor_current("cur", 0, false);
  m.record_probe("cur", 5000, true, 300);
  EXPECT_EQ(m.steady_since_ms(), 5000u);
  m.record_probe("cur", 50000, true, 300);
  EXPECT_EQ(m.steady_since_ms(), 5000u);  // the first steady probe keeps the mark

  struct Case {
    std::uint64_t now;
    bool traffic;
    std::uint64_t interval;
  };
  // Ten minutes after the mark at 5000 is 605000, and that moment already counts. Traffic keeps
  // its 90 seconds even then. The time 1000 lies before the mark, where a plain unsigned
  // difference would wrap to a huge steady period, so it must give 45.
  const Case cases[] = {
      {605000 - 1, false, 45}, {605000, false, 120}, {605000, true, 90}, {1000, false, 45}};
  for (const auto& c : cases) EXPECT_EQ(m.next_probe_interval(c.now, c.traffic), c.interval);

  // A failure leaves a short record steady; a weak ratio clears the mark.
  m.record_probe("cur", 60000, false, 0);
  m.record_probe("cur", 61000, false, 0);
  EXPECT_EQ(m.steady_since_ms(), 5000u);
  // With four samples at ratio 0.5 the mark stood. This success raises the ratio, but a fifth
  // sample is enough for the ratio to count, and 0.6 is too weak.
  m.record_probe("cur", 62000, true, 300);  // five samples, ratio 0.6
  EXPECT_EQ(m.steady_since_ms(), std::nullopt);

  // Probes of other lines leave the mark alone; another current line clears it.
  m.set_monitor_current("n", 70000, false);
  m.record_probe("n", 70000, true, 300);
  EXPECT_EQ(m.steady_since_ms(), 70000u);
  m.record_probe("other", 71000, false, 0);
  m.set_monitor_current("n", 72000, false);
  EXPECT_EQ(m.steady_since_ms(), 70000u);
  // The true argument records this as a switch, so its time becomes the last switch time.
  m.set_monitor_current("other", 72000, true);
  EXPECT_EQ(m.steady_since_ms(), std::nullopt);
  EXPECT_EQ(m.last_switch_ms(), 72000u);
}

TEST(MonitorSteady, SlowMedianIsNotSteady) {
  Monitor m;
  m.set_monitor_current("cur", 0, false);
  m.record_probe("cur", 1000, true, 1001);
  EXPECT_EQ(m.steady_since_ms(), std::nullopt);
  // The limit of 1000 is inclusive. Averaging 1000 and 1001 would give 1000.5 and fail. The mark
  // starts at this probe, not at the slow one before it.
  m.record_probe("cur", 2000, true, 1000);  // lower median of two: 1000
  EXPECT_EQ(m.steady_since_ms(), 2000u);
}

TEST(MonitorReset, ClearsEverything) {
  Monitor m;
  m.set_monitor_current("cur", 10, true);
  feed(m, "cur", {300});
  m.reset_monitor();
  EXPECT_EQ(m.current(), std::nullopt);
  EXPECT_EQ(m.last_switch_ms(), std::nullopt);
  EXPECT_EQ(m.steady_since_ms(), std::nullopt);
  EXPECT_EQ(m.probe_stats("cur").count, 0u);
}

// Large enough that subtracting the longest age used below, 900001 ms, and the probe spacing stays
// above zero.
constexpr std::uint64_t kNow = 10000000;
const SwitchDecision kStay = decision::Stay{};
const SwitchDecision kFailing = decision::CurrentFailing{};
// The flag is true when the current line is down and the switch is made at once, and false when a
// better line replaces one that is not down.
SwitchDecision soft(const std::string& to) { return decision::Switch{to, false}; }
SwitchDecision hard(const std::string& to) { return decision::Switch{to, true}; }

struct SwitchCase {
  const char* what;
  std::vector<Probe> current;
  std::vector<Probe> target;
  std::uint64_t target_last_ms;  // time of the target's newest probe
  // Milliseconds between the last switch and now; when empty, no switch is recorded and the gap
  // rule does not apply.
  std::optional<std::uint64_t> since_switch;
  SwitchDecision expected;
};

class MonitorSwitch : public ::testing::TestWithParam<SwitchCase> {};

TEST_P(MonitorSwitch, Decision) {
  const auto& c = GetParam();
  Monitor m;
  if (c.since_switch) m.set_monitor_current("cur", kNow - *c.since_switch, true);
  else m.set_monitor_current("cur", 0, false);
  feed(m, "cur", c.current, kNow);
  if (!c.target.empty()) feed(m, "t", c.target, c.target_last_ms);
  EXPECT_EQ(m.choose_switch_target(kNow, Names{"cur", "t"}), c.expected) << c.what;
}

const auto kHalf = concat(times(5, X), times(5, 1000));  // 10 samples, ratio 0.5, newest ok
const auto kDown = concat(times(5, 300), times(3, X));
const auto kSteady1000 = times(5, 1000);

// A soft switch has two routes. By speed, the target's median may be at most 0.6 of the current
// one, so 600 passes against 1000 and 601 does not, and its ratio must not be lower. By ratio, it
// must gain 0.25: three of four passes against 0.5, while 0.7 does not. The gap of 180000 ms and
// the success age of 900000 ms both include their limits. When no target qualifies, the current
// line decides: kHalf is failing, the steady one stays.
INSTANTIATE_TEST_SUITE_P(
    Table, MonitorSwitch,
    ::testing::Values(
        SwitchCase{"down, no alive target", kDown, {300, X}, kNow, {}, kFailing},
        SwitchCase{"down, alive target: at once despite the gap", kDown, {300}, kNow, 0, hard("t")},
        SwitchCase{"switch gap not over", kSteady1000, times(5, 100), kNow, 179999, kStay},
        SwitchCase{"switch gap over", kSteady1000, times(5, 100), kNow, 180000, soft("t")},
        SwitchCase{"current has two samples", {1000, 1000}, times(5, 100), kNow, {}, kStay},
        SwitchCase{"target has two samples", kSteady1000, {100, 100}, kNow, {}, kStay},
        SwitchCase{"speed: 0.6 of the median", kSteady1000, times(3, 600), kNow, {}, soft("t")},
        SwitchCase{"speed: just above 0.6", kSteady1000, times(3, 601), kNow, {}, kStay},
        SwitchCase{"speed needs an equal ratio", kSteady1000, {X, 100, 100, 100}, kNow, {}, kStay},
        SwitchCase{"ratio: 0.5 + 0.25 reached", kHalf, {X, 900, 900, 900}, kNow, {}, soft("t")},
        SwitchCase{"ratio: 0.7 falls short, current failing", kHalf,
                   concat(times(3, X), times(7, 900)), kNow, {}, kFailing},
        SwitchCase{"ratio route needs five current samples", {1000, X, 1000, X}, times(4, 900),
                   kNow, {}, kStay},
        SwitchCase{"target's newest probe failed", kHalf, {100, 100, 100, X}, kNow, {}, kFailing},
        SwitchCase{"target's last success too old", kHalf, times(5, 100), kNow - 900001, {},
                   kFailing},
        SwitchCase{"target's last success just in the window", kHalf, times(5, 100),
                   kNow - 900000, {}, soft("t")}),
    [](const auto& info) { return "case" + std::to_string(info.index); });

TEST(MonitorSwitch, NoCurrentLineIsFailingAndBestRankWins) {
  Monitor m;
  EXPECT_EQ(m.choose_switch_target(kNow, Names{}), kFailing);

  m.set_monitor_current("cur", 0, false);
  feed(m, "cur", kDown, kNow);
  feed(m, "a", {X, 200, 200}, kNow);    // ratio 0.67: bucket 4
  feed(m, "b", {500, 500, 500}, kNow);  // bucket 0
  feed(m, "c", {500, 500, 500}, kNow);  // same rank as b: the earlier wins
  // Buckets rank before latency: a has the lowest median, 200, but loses to the 500 of b because
  // its ratio is worse.
  EXPECT_EQ(m.choose_switch_target(kNow, Names{"a", "b", "c"}), hard("b"));
  EXPECT_EQ(m.choose_switch_target(kNow, Names{"a", "c", "b"}), hard("c"));
}

TEST(MonitorCandidates, BestFirstOneLinePerGroupFirst) {
  Monitor m;
  feed(m, "A", times(5, 100));
  feed(m, "B", times(5, 200));
  feed(m, "C", times(5, 300));
  const std::vector<ProbeCandidate> entries{
      {"U", "z"}, {"C", "y"}, {"B", "x"}, {"A", "x"}};  // U never probed: ranks last
  EXPECT_EQ(m.pick_probe_candidates(entries, 2), (Names{"A", "C"}));
  EXPECT_EQ(m.pick_probe_candidates(entries, 3), (Names{"A", "C", "U"}));
  // A second line from a used group comes only after each group has given one, so B follows even
  // the unprobed U.
  EXPECT_EQ(m.pick_probe_candidates(entries, 4), (Names{"A", "C", "U", "B"}));
  EXPECT_EQ(m.pick_probe_candidates(entries, 0), Names{});

  // The current line is never picked and its group counts as used.
  m.set_monitor_current("C", 0, false);
  EXPECT_EQ(m.pick_probe_candidates(entries, 2), (Names{"A", "U"}));
  m.set_monitor_current("U", 0, false);
  EXPECT_EQ(m.pick_probe_candidates(entries, 2), (Names{"A", "C"}));
  EXPECT_EQ(m.pick_probe_candidates(entries, 3), (Names{"A", "C", "B"}));
}

TEST(MonitorCandidates, NeedMoreWhenCurrentFailsAndNothingIsAlive) {
  struct Case {
    const char* what;
    std::optional<std::vector<Probe>> current;  // nothing: no current line
    std::vector<Probe> other;
    bool need;
  };
  // A line whose newest probe failed is not alive, so 100 followed by a failure still calls for
  // more. A current line without probes is not failing, hence false even with nothing alive.
  const Case cases[] = {
      {"no current line, nothing listed alive", std::nullopt, {X}, true},
      {"no current line, another alive", std::nullopt, {100}, false},
      {"current line never probed", std::vector<Probe>{}, {X}, false},
      {"current line healthy", times(3, 100), {X}, false},
      {"current down, others dead", kDown, {100, X}, true},
      {"current down, another alive", kDown, {100}, false},
      {"current failing by ratio", concat(times(4, X), times(6, 300)), {}, true},
  };
  for (const auto& c : cases) {
    Monitor m;
    if (c.current) {
      m.set_monitor_current("cur", 0, false);
      if (!c.current->empty()) feed(m, "cur", *c.current, kNow);
    }
    if (!c.other.empty()) feed(m, "o", c.other, kNow);
    EXPECT_EQ(m.need_more_candidates(Names{"cur", "o"}, kNow), c.need) << c.what;
  }
  EXPECT_TRUE(Monitor{}.need_more_candidates(Names{}, 0));
}

TEST(MonitorRestartWindow, ThreeDeathsWithinFiveMinutes) {
  struct Case {
    std::vector<std::uint64_t> deaths;
    std::vector<bool> verdicts;
  };
  // Five minutes are 300000 ms: a death at 0 is still inside at 299999 and out at 300000, so only
  // two remain.
  const Case cases[] = {
      {{0, 100000, 299999}, {false, false, true}},
      {{0, 100000, 300000}, {false, false, false}},  // the first has dropped out
      {{0, 1, 2, 3}, {false, false, true, true}},
  };
  for (const auto& c : cases) {
    std::vector<std::uint64_t> list;
    std::vector<bool> got;
    // The same list goes from call to call; each call adds the new death and drops those outside
    // the window before giving its verdict.
    for (auto t : c.deaths) got.push_back(restart_window(list, t));
    EXPECT_EQ(got, c.verdicts);
  }
  // Times after the present one (a clock that went back) are dropped.
  std::vector<std::uint64_t> list{500000, 600000};
  EXPECT_FALSE(restart_window(list, 400000));
  EXPECT_EQ(list, (std::vector<std::uint64_t>{400000}));
}

}  // namespace
}  // namespace tovan
