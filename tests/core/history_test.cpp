/*
 * Checks the probe history: for each network and name it holds two slots, evening and daytime,
 * with decayed success and failure weights, a blended latency and the time of the last update.
 * record_history decays and adds, the judging functions read one slot without changing it, and
 * prune_history drops old, surplus and damaged entries. Time and hour are passed in, so the tests
 * need no clock.
 */
#include "tovan/core/history.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace tovan {
namespace {

constexpr std::int64_t kDay = 86400;
constexpr std::int64_t kT = 1700000000;  // an arbitrary present time
constexpr int kEvening = 20;
constexpr int kDaytime = 10;
const std::string kNet = "net1";

// The key is the network, a bar, then the name. Indexing creates a missing entry, so a check that
// an entry is gone has to use contains or size; slot itself would bring it back empty.
Stat& slot(History& h, const std::string& name, std::size_t index) {
  return h.entries[kNet + "|" + name][index];
}

TEST(HistoryRecord, HourChoosesTheSlot) {
  // Hours from 19 on use slot 0 and earlier ones slot 1. After a record at 19, hour 23 finds it,
  // while hour 18 finds nothing although the entry exists.
  struct Case {
    int hour;
    std::size_t index;
  };
  // 18:59 is hour 18, 19:00 is hour 19.
  const Case cases[] = {{0, 1}, {18, 1}, {19, 0}, {23, 0}};
  for (const auto& c : cases) {
    History h;
    record_history(h, kNet, "a", true, 100, kT, c.hour);
    EXPECT_EQ(slot(h, "a", c.index).at, kT) << c.hour;
    EXPECT_EQ(slot(h, "a", 1 - c.index), Stat{}) << c.hour;  // the other slot is untouched
  }
  History h;
  record_history(h, kNet, "a", true, 100, kT, 19);
  EXPECT_TRUE(history_slot(h, kNet, "a", 23));
  EXPECT_FALSE(history_slot(h, kNet, "a", 18));
  EXPECT_FALSE(history_slot(h, "net2", "a", 19));  // another network is another key
  EXPECT_TRUE(h.entries.contains("net1|a"));
}

TEST(HistoryRecord, FirstSuccessSetsLatencyLaterOnesBlend) {
  History h;
  record_history(h, kNet, "a", false, 0, kT, kDaytime);
  EXPECT_EQ(slot(h, "a", 1), (Stat{0, 1, 0, kT}));
  // The failure left no latency, so the first success sets 200 outright; blending with 0 would
  // give 60. An hour later 100 blends to 30 + 140 = 170, and the earlier success has decayed to
  // about 0.97 before the new one is added.
  record_history(h, kNet, "a", true, 200, kT, kDaytime);
  EXPECT_DOUBLE_EQ(slot(h, "a", 1).ewma_ms, 200);
  record_history(h, kNet, "a", true, 100, kT + 3600, kDaytime);
  const Stat& s = slot(h, "a", 1);
  EXPECT_DOUBLE_EQ(s.ewma_ms, 0.3 * 100 + 0.7 * 200);
  EXPECT_DOUBLE_EQ(s.ok, std::exp2(-3600.0 / kDay) + 1);
  EXPECT_EQ(s.at, kT + 3600);
  record_history(h, kNet, "a", false, 999, kT + 3600, kDaytime);
  EXPECT_DOUBLE_EQ(slot(h, "a", 1).ewma_ms, 170);  // a failure leaves the latency alone
}

TEST(HistoryRecord, WeightsHalveOverExactlyOneDay) {
  struct Case {
    const char* what;
    std::int64_t at;
    double ok_after, fail_after;
  };
  // Each row starts from 2 successes and 4 failures and adds a failure after the decay: one day
  // old gives 2 / 2 = 1 and 4 / 2 + 1 = 3. A zero or future stamp causes no decay, so a clock set
  // back cannot make the weights grow.
  const Case cases[] = {
      {"one day old", kT - kDay, 1, 3},
      {"two days old", kT - 2 * kDay, 0.5, 2},
      {"never updated", 0, 2, 5},
      {"updated in the future", kT + 10, 2, 5},
      {"updated now", kT, 2, 5},
  };
  for (const auto& c : cases) {
    History h;
    slot(h, "a", 1) = Stat{2, 4, 150, c.at};
    record_history(h, kNet, "a", false, 0, kT, kDaytime);
    EXPECT_DOUBLE_EQ(slot(h, "a", 1).ok, c.ok_after) << c.what;
    EXPECT_DOUBLE_EQ(slot(h, "a", 1).fail, c.fail_after) << c.what;
    EXPECT_EQ(slot(h, "a", 1).at, kT) << c.what;
  }
}

TEST(HistoryJudge, ScoreFailingAndReliable) {
  struct Case {
    const char* what;
    Stat stat;
    double score;
    bool failing, reliable;
  };
  // The scores fit latency × (1 + 3 × failure share): 3 successes and 1 failure at 200 give 200 ×
  // 1.75 = 350. A total weight below 1 scores 100000 like no record, and failures alone score
  // 1000000. Failing takes a share of at least 0.7 and a weight of at least 4; reliable allows a
  // share up to 0.1.
  const Case cases[] = {
      {"never probed", Stat{}, 100000, false, false},
      {"weights without an update count as absent", Stat{5, 0, 100, 0}, 100000, false, false},
      {"weight decayed below 1", Stat{0.5, 0.4, 100, kT}, 100000, false, false},
      {"only failures", Stat{0, 1, 0, kT}, 1000000, false, false},
      {"a quarter failed", Stat{3, 1, 200, kT}, 350, false, false},
      {"never failed", Stat{4, 0, 150, kT}, 150, false, true},
      {"share exactly 0.7 at weight 4", Stat{1.2, 2.8, 100, kT}, 310, true, false},
      {"share 0.7 below weight 4", Stat{1.17, 2.73, 100, kT}, 310, false, false},
      {"share just under 0.7", Stat{1.3, 2.7, 100, kT}, 302.5, false, false},
      {"share exactly 0.1", Stat{3.6, 0.4, 100, kT}, 130, false, true},
      {"share just over 0.1", Stat{3.5, 0.5, 100, kT}, 137.5, false, false},
  };
  for (const auto& c : cases) {
    History h;
    slot(h, "a", 0) = c.stat;
    EXPECT_NEAR(history_score(h, kNet, "a", kEvening), c.score, 1e-9) << c.what;
    EXPECT_EQ(history_is_failing(h, kNet, "a", kEvening), c.failing) << c.what;
    EXPECT_EQ(history_is_reliable(h, kNet, "a", kEvening), c.reliable) << c.what;
    EXPECT_EQ(history_score(h, kNet, "a", kDaytime), 100000) << c.what;  // slots never mix
  }
}

TEST(HistoryJudge, ReadingDoesNotDecay) {
  History h;
  // Decay happens on recording. Applied here, with a stamp of 1, it would shrink the weight of 4
  // to nothing.
  slot(h, "a", 1) = Stat{4, 0, 150, 1};  // updated long ago
  EXPECT_TRUE(history_is_reliable(h, kNet, "a", kDaytime));
  EXPECT_EQ(history_slot(h, kNet, "a", kDaytime), (Stat{4, 0, 150, 1}));
}

TEST(HistoryPrune, ForgetsAfterFourDays) {
  constexpr std::int64_t kFour = 4 * kDay;
  struct Case {
    const char* what;
    std::int64_t evening_at, day_at;
    bool kept;
  };
  // The newer of the two stamps decides, and an age of exactly four days already counts as old.
  // The last row has a stamp to which four days cannot be added without overflow, and it is kept.
  const Case cases[] = {
      {"newer slot exactly four days old", kT - kFour, 0, false},
      {"one second younger", 0, kT - kFour + 1, true},
      {"one slot old, the other fresh", kT - 10 * kDay, kT - 5, true},
      {"never updated", 0, 0, false},
      {"updated at the end of time", std::numeric_limits<std::int64_t>::max(), 0, true},
  };
  for (const auto& c : cases) {
    History h;
    slot(h, "a", 0).at = c.evening_at;
    slot(h, "a", 1).at = c.day_at;
    prune_history(h, kT);
    EXPECT_EQ(h.entries.size(), c.kept ? 1u : 0u) << c.what;
  }
}

TEST(HistoryPrune, KeepsThe400NewestKeys) {
  History h;
  // The stamps rise by a second per name and alternate between the slots, so the age of an entry
  // has to come from its newer slot.
  for (int i = 0; i < 401; ++i) slot(h, "line" + std::to_string(i), i % 2).at = kT - 1000 + i;
  prune_history(h, kT);
  ASSERT_EQ(h.entries.size(), 400u);
  EXPECT_FALSE(h.entries.contains(kNet + "|line0"));  // the oldest update goes
  EXPECT_TRUE(h.entries.contains(kNet + "|line1"));

  prune_history(h, kT);
  EXPECT_EQ(h.entries.size(), 400u);  // at the cap nothing more goes
}

TEST(HistoryFinite, DamagedSlotNeverReachesTheFile) {
  constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
  constexpr double kInf = std::numeric_limits<double>::infinity();
  constexpr double kBig = std::numeric_limits<double>::max();

  // A slot holding a value that is not finite starts afresh when next recorded.
  History h;
  slot(h, "a", 1) = Stat{kNaN, 1, 100, kT - kDay};
  slot(h, "b", 1) = Stat{kInf, 1, 100, 1};  // infinity times a decay of 0 would be NaN
  record_history(h, kNet, "a", true, 80, kT, kDaytime);
  record_history(h, kNet, "b", true, 80, kT, kDaytime);
  EXPECT_EQ(slot(h, "a", 1), (Stat{1, 0, 80, kT}));
  EXPECT_EQ(slot(h, "b", 1), (Stat{1, 0, 80, kT}));

  // Extreme finite values stay finite.
  slot(h, "c", 1) = Stat{kBig, kBig, kBig, kT - 1};
  // The weights are at their largest and one second old, so hardly decayed, and the latency is the
  // largest unsigned 32-bit value; neither the sums nor the blend may reach infinity.
  record_history(h, kNet, "c", true, 4294967295u, kT, kDaytime);
  record_history(h, kNet, "c", false, 0, kT, kDaytime);
  const Stat& c = slot(h, "c", 1);
  EXPECT_TRUE(std::isfinite(c.ok) && std::isfinite(c.fail) && std::isfinite(c.ewma_ms));

  // Pruning clears damaged slots of lines not probed since, keeping the rest.
  History p;
  slot(p, "d", 0) = Stat{1, 1, kNaN, kT};
  slot(p, "d", 1) = Stat{2, 0, 90, kT};
  slot(p, "e", 0) = Stat{-kInf, 0, 90, kT};
  prune_history(p, kT);
  // The damaged slot is reset alone. Its entry survives because the daytime slot still holds data,
  // whereas e had nothing but the damaged slot.
  EXPECT_EQ(slot(p, "d", 0), Stat{});
  EXPECT_EQ(slot(p, "d", 1), (Stat{2, 0, 90, kT}));
  EXPECT_FALSE(p.entries.contains(kNet + "|e"));  // nothing left of it
}

}  // namespace
}  // namespace tovan
