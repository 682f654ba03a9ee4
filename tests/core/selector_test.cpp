/*
 * Checks how a Selector turns latency samples into scores and decides when another line should
 * replace the current one. Samples are recorded by name; the median of the newest ones plus a
 * penalty gives the score, and pick_better compares the scores of the candidates with that of the
 * current line. Sample order matters, since the last one recorded is the newest. The tests pass in
 * their own times, so no clock is read, and each test builds its own Selector. The last tests
 * cover free functions that choose or order names from lists.
 */
#include "tovan/core/selector.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace tovan {
namespace {

// As a sample this is a failed probe; as an expected value it means no result.
constexpr auto kNone = std::nullopt;
using Names = std::vector<std::string>;

// Records from left to right, so the last value in the braces is the newest sample. A trailing
// kNone therefore takes away the line's score.
void feed(Selector& s, const std::string& name, std::initializer_list<Latency> samples) {
  for (const auto& l : samples) s.record_sample(name, l);
}

// The back of the deque is the newest sample. Failures among the newest three are left out, and
// with two values remaining the lower one is taken: {100, kNone, 300} gives 100, not the mean 200.
TEST(SelectorMedian, UsesNewestThreeAndNeedsNewestSuccess) {
  struct Case {
    std::deque<Latency> queue;
    std::optional<std::uint32_t> median;
  };
  const Case cases[] = {
      {{}, kNone},
      {{500}, 500},
      {{100, kNone, 300}, 100},           // lower of two
      {{100, 300, kNone}, kNone},         // newest failed: no median whatever came before
      {{900, 900, 30, 10, 20}, 20},       // only the newest three count
      {{kNone, kNone, 40}, 40},
      {{300, 100, 200}, 200},
  };
  for (const auto& c : cases) EXPECT_EQ(median_recent(c.queue), c.median);
}

TEST(SelectorSamples, QueueKeepsFiveNewest) {
  Selector s;
  EXPECT_EQ(s.record_sample("a", 77), 1u);
  // record_sample returns the queue length after the insert, so it climbs from 2 to 5 here. The 77
  // is then the oldest entry, and the next sample removes it.
  for (std::size_t i = 2; i <= 5; ++i) EXPECT_EQ(s.record_sample("a", kNone), i);
  EXPECT_EQ(s.last_ok_latency("a"), 77u);  // old, but still in the queue
  EXPECT_EQ(s.record_sample("a", kNone), 5u);
  EXPECT_EQ(s.last_ok_latency("a"), kNone);  // the sixth sample pushed it out
  EXPECT_FALSE(s.has_recent_success("a"));
  EXPECT_FALSE(s.has_recent_success("unknown"));

  feed(s, "b", {50, kNone, kNone});
  EXPECT_TRUE(s.has_recent_success("b"));
  EXPECT_FALSE(s.has_two_recent_successes("b"));
  s.record_sample("b", 60);  // 50 leaves the newest three
  EXPECT_FALSE(s.has_two_recent_successes("b"));
  // The newest three are now {kNone, 60, 70}, which makes two successes.
  s.record_sample("b", 70);
  EXPECT_TRUE(s.has_two_recent_successes("b"));
}

TEST(SelectorSamples, RetainDropsUnlistedLines) {
  Selector s;
  feed(s, "a", {10});
  feed(s, "b", {20});
  // The list may name lines that have no samples, such as c. Here a is dropped because it is not
  // named.
  s.retain_samples(Names{"b", "c"});
  EXPECT_EQ(s.node_score("a"), kNone);
  EXPECT_EQ(s.node_score("b"), 20u);
}

// The sum is held between 0 and the largest 32-bit value instead of wrapping: 250 - 500 gives 0,
// and kMax - 5 + 10 gives kMax.
TEST(SelectorScore, MedianPlusPenaltyHeldWithinRange) {
  constexpr auto kMax = std::numeric_limits<std::uint32_t>::max();
  struct Case {
    std::uint32_t median;
    std::optional<std::int32_t> penalty;
    std::uint32_t score;
  };
  const Case cases[] = {
      {250, 40, 290},
      {250, kNone, 250},
      {kMax, std::numeric_limits<std::int32_t>::max(), kMax},  // would wrap to a tiny score
      {kMax - 5, 10, kMax},
      {250, -500, 0},                                          // would wrap to a huge score
  };
  for (const auto& c : cases) {
    Selector s;
    // One success is its own median, so the sample sets the median directly.
    s.record_sample("a", c.median);
    if (c.penalty) s.set_penalty("a", *c.penalty, 0);
    EXPECT_EQ(s.node_score("a"), c.score) << c.median;
  }
  Selector s;
  s.set_penalty("a", 40, 0);
  EXPECT_EQ(s.node_score("a"), kNone);  // a penalty alone gives no score
}

// The age is now minus set_at, and the penalty stays while that is below the maximum: 2699999 is
// kept, 2700000 is not. In the last row an unsigned 1000 - 5000 would wrap to a huge age and drop
// a fresh penalty.
TEST(SelectorPenalty, ExpiresAtExactlyTheMaximumAge) {
  constexpr std::uint64_t kMaxAge = 2700000;
  struct Case {
    std::uint64_t set_at, now;
    bool kept;
  };
  const Case cases[] = {
      {1000, 1000 + kMaxAge - 1, true},
      {1000, 1000 + kMaxAge, false},
      {5000, 1000, true},  // set later than now: age 0
  };
  for (const auto& c : cases) {
    Selector s;
    s.set_penalty("a", 40, c.set_at);
    s.expire_penalties(c.now, kMaxAge);
    EXPECT_EQ(s.penalty("a").has_value(), c.kept) << c.now;
  }
}

TEST(SelectorReset, KeepsOnlyTheReliableSet) {
  Selector s;
  s.set_reliable({"a"});
  feed(s, "a", {10});
  s.set_penalty("a", 5, 0);
  // Sets both the current line and the switch time, so the checks after the reset see two values
  // that were really cleared.
  s.set_current_node("a", 100);
  s.reset_selector();
  EXPECT_EQ(s.node_score("a"), kNone);
  EXPECT_EQ(s.penalty("a"), kNone);
  EXPECT_EQ(s.current(), kNone);
  EXPECT_EQ(s.last_switch_ms(), kNone);
  EXPECT_TRUE(s.reliable().contains("a"));
}

TEST(SelectorCurrent, SwitchTimeOnlyChangesWhenGiven) {
  Selector s;
  s.set_current_node("a", 100);
  // Without a time the current line moves on, but the recorded time stays that of the switch to a.
  s.set_current_node("b", std::nullopt);
  EXPECT_EQ(s.current(), "b");
  EXPECT_EQ(s.last_switch_ms(), 100u);
}

TEST(SelectorBest, LowestScoreEarlierWinsTies) {
  Selector s;
  feed(s, "a", {300});
  feed(s, "b", {200});
  feed(s, "c", {200});
  feed(s, "d", {100, kNone});  // no score
  // b and c tie at 200 and b is listed first. The 100 of d does not count, because its newest
  // probe failed.
  auto best = s.best_scored_candidate(Names{"d", "a", "b", "c"});
  ASSERT_TRUE(best);
  EXPECT_EQ(best->first, "b");
  EXPECT_EQ(best->second, 200u);
  EXPECT_EQ(s.best_scored_candidate(Names{"d", "x"}), kNone);
}

// The current line scores `current` (1000 unless given); the last switch
// happened at t = 1000000.
struct PickCase {
  const char* what;
  std::uint32_t candidate;
  bool reliable;
  // Added to kSwitchAt to give the present time. An enforced gap is over from 300000 on; 299999 is
  // still too early.
  std::uint64_t since_switch;
  bool enforce_gap;
  bool switches;
  std::uint32_t current = 1000;
};

// Has no state of its own; it ties the PickCase table to the test body below.
class PickBetter : public ::testing::TestWithParam<PickCase> {};

// The candidate wins when its score is at most 0.7 of the current one, or 0.7 * 0.85 of it when
// the current line is in the reliable set. For a current score of 1000 these limits are 700 and
// 595.
TEST_P(PickBetter, RatioAndGapBoundaries) {
  const auto& c = GetParam();
  constexpr std::uint64_t kSwitchAt = 1000000;
  Selector s;
  // Equal samples make each median exactly the number in the table. The candidate gets two
  // successes because a line with fewer among its newest three is not eligible.
  feed(s, "cur", {c.current, c.current, c.current});
  feed(s, "cand", {c.candidate, c.candidate});
  s.set_current_node("cur", kSwitchAt);
  if (c.reliable) s.set_reliable({"cur"});
  else s.set_reliable({"other"});  // a non-empty set without the current line changes nothing
  auto advice = s.pick_better(Names{"cur", "cand"}, c.enforce_gap, kSwitchAt + c.since_switch);
  EXPECT_EQ(advice, c.switches ? std::optional<std::string>("cand") : kNone);
}

// Rows one unit apart, such as 700 and 701, pin the comparison to "at most". In exact arithmetic
// 0.595 * 106521 is 63379.995, so whether 63380 passes depends on single-precision rounding. The
// tests are named by index because gtest allows no spaces or punctuation in such names.
INSTANTIATE_TEST_SUITE_P(
    Table, PickBetter,
    ::testing::Values(PickCase{"0.7 of 1000 switches", 700, false, 300000, true, true},
                    PickCase{"just above the ratio", 701, false, 300000, true, false},
                    PickCase{"gap not yet over", 700, false, 299999, true, false},
                    PickCase{"gap ignored when not enforced", 700, false, 0, false, true},
                    PickCase{"reliable line: 0.7*0.85 of 1000", 595, true, 300000, true, true},
                    PickCase{"reliable line: just above", 596, true, 300000, true, false},
                    PickCase{"reliable line kept against 700", 700, true, 300000, true, false},
                    // Single precision: 0.7f * 90 rounds to 63, where doubles give 62.99...
                    PickCase{"float product of 90 reaches 63", 63, false, 300000, true, true, 90},
                    PickCase{"float product of 90 stays below 64", 64, false, 300000, true, false, 90},
                    // 0.7f * 0.85f first, then the score: 63380 is reached only in that order.
                    PickCase{"reliable: ratio product first", 63380, true, 300000, true, true, 106521},
                    PickCase{"reliable: one above", 63381, true, 300000, true, false, 106521}),
    [](const auto& info) { return "case" + std::to_string(info.index); });

TEST(SelectorPickBetter, NeedsCurrentLineAndTwoRecentSuccesses) {
  Selector s;
  feed(s, "cur", {1000});
  feed(s, "once", {kNone, kNone, 100});
  // Scores 400, the lower of its two successes, which is well under 0.7 of the 1000 that cur
  // scores.
  feed(s, "twice", {kNone, 400, 500});
  EXPECT_EQ(s.pick_better(Names{"once", "twice"}, false, 0), kNone);  // no current line

  s.set_current_node("cur", std::nullopt);
  // "once" scores best but answered only once lately.
  EXPECT_EQ(s.pick_better(Names{"once", "twice"}, false, 0), "twice");
  EXPECT_EQ(s.pick_better(Names{"once"}, false, 0), kNone);
}

TEST(SelectorPickBetter, UnscoredCurrentTakesBestAtOnce) {
  Selector s;
  feed(s, "cur", {100, kNone});  // newest failed: no score
  feed(s, "once", {kNone, kNone, 900});
  feed(s, "b", {800});
  // The switch time equals the present time passed below, so an enforced gap would block the
  // change if it applied here.
  s.set_current_node("cur", 1000);
  // Gap and two-successes rule are ignored; the best scored candidate wins.
  EXPECT_EQ(s.pick_better(Names{"once", "b"}, true, 1000), "b");
}

TEST(SelectorPickBetter, EqualScoresEarlierCandidateWinsAndGapSeesNoFutureSwitch) {
  Selector s;
  feed(s, "cur", {1000, 1000});
  feed(s, "a", {300, 300});
  feed(s, "b", {300, 300});
  s.set_current_node("cur", 5000);
  // Both score 300. Samples were recorded for a first, so it is the order of the list that
  // decides.
  EXPECT_EQ(s.pick_better(Names{"b", "a"}, false, 0), "b");
  // A switch time after the present time counts as no time passed.
  EXPECT_EQ(s.pick_better(Names{"b", "a"}, true, 1000), kNone);
}

// A saved name counts only while it is still listed; otherwise the first entry is used. An empty
// list gives nothing, even with a saved name.
TEST(SelectorLists, SavedOrFirstNode) {
  const Names list{"a", "b"};
  EXPECT_EQ(saved_or_first_node(list, "b"), "b");
  EXPECT_EQ(saved_or_first_node(list, "x"), "a");
  EXPECT_EQ(saved_or_first_node(list, std::nullopt), "a");
  EXPECT_EQ(saved_or_first_node(Names{}, "a"), kNone);
}

TEST(SelectorLists, ProbeOrder) {
  Selector s;
  feed(s, "b", {300});
  feed(s, "d", {100});
  feed(s, "e", {300});
  feed(s, "z", {1});  // scored but not listed
  const Names names{"a", "b", "c", "d", "e"};
  // x is not listed, so c leads. The scored lines follow by rising score, with ties in list order
  // (d 100, then b and e at 300), and the unscored a comes last.
  EXPECT_EQ(probe_order(names, "x", "c", s), (Names{"c", "d", "b", "e", "a"}));
  // e is named twice but appears once.
  EXPECT_EQ(probe_order(names, "e", "e", s), (Names{"e", "d", "b", "a", "c"}));
  EXPECT_EQ(probe_order(names, std::nullopt, std::nullopt, Selector{}), names);
}

TEST(SelectorLists, PickFinalists) {
  const std::vector<std::pair<std::string, Latency>> results{
      {"a", 300}, {"b", kNone}, {"c", 100}, {"d", 100}};
  const Names extras{"b", "e", "c"};
  // The two fastest successes come first, then the extras not yet taken. b is added although its
  // probe failed, e is left out because it has no result, and c is not repeated.
  EXPECT_EQ(pick_finalists(results, extras, 2), (Names{"c", "d", "b"}));
  EXPECT_EQ(pick_finalists(results, extras, 0), (Names{"b", "c"}));
  EXPECT_EQ(pick_finalists(results, Names{}, 10), (Names{"c", "d", "a"}));
}

}  // namespace
}  // namespace tovan
