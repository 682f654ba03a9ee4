#include "tovan/core/traffic.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace tovan {
namespace {

using V = TrafficVerdict;

// A connection through a line of the main group.
struct C {
  std::string id;
  std::uint64_t upload, download;
};
using Conns = std::vector<C>;

Snapshot snapshot(const Conns& conns) {
  Snapshot s{std::vector<Conn>{}};
  for (const auto& c : conns) {
    s.connections->push_back(Conn{c.id, c.upload, c.download, {"t-0123456789", "TOVAN"}, {"HTTP"}});
  }
  return s;
}

struct Step {
  Conns conns;
  V verdict;
  std::uint32_t strikes;
};

void run(const char* what, const std::vector<Step>& steps) {
  ConnTracker t;
  for (std::size_t i = 0; i < steps.size(); ++i) {
    EXPECT_EQ(check_traffic(t, snapshot(steps[i].conns)), steps[i].verdict)
        << what << ", check " << i;
    EXPECT_EQ(t.strikes, steps[i].strikes) << what << ", check " << i;
  }
}

Conns silent(int n, std::uint64_t download = 0) {
  Conns out;
  for (int i = 0; i < n; ++i) out.push_back({"s" + std::to_string(i), 10, download});
  return out;
}

Conns join(Conns a, const Conns& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(Traffic, StallStrikesInSequence) {
  const Conns start{{"a", 0, 0}, {"b", 0, 0}};
  run("two stalling connections, then quiet",
      {{start, V::Undecided, 0},                                  // new connections add nothing
       {{{"a", 2048, 0}, {"b", 5000, 0}}, V::Undecided, 1},       // first suspicious check
       {{{"a", 4096, 0}, {"b", 9000, 0}}, V::Stalled, 2},         // second in a row
       {{{"a", 4096, 0}, {"b", 9000, 0}}, V::Stalled, 3},         // marks stay without download
       {{{"a", 4096, 100}, {"b", 9000, 100}}, V::Undecided, 0}});  // some download: marks gone
  run("one stalling connection alone is no sign",
      {{start, V::Undecided, 0},
       {{{"a", 2048, 0}, {"b", 0, 0}}, V::Undecided, 0},
       {{{"a", 4096, 0}, {"b", 0, 0}}, V::Undecided, 0}});
  run("uploads under 2048 bytes mark nothing",
      {{start, V::Undecided, 0}, {{{"a", 2047, 0}, {"b", 2047, 0}}, V::Undecided, 0}});
  run("a suspicious check, then a quiet one, then suspicious again",
      {{start, V::Undecided, 0},
       {{{"a", 2048, 0}, {"b", 2048, 0}}, V::Undecided, 1},
       {{{"c", 0, 0}}, V::Undecided, 0},
       {{{"c", 0, 0}}, V::Undecided, 0}});
}

TEST(Traffic, RealDownloadMeansFlowingWhateverElse) {
  const Conns before = join({{"a", 0, 0}, {"b", 0, 0}, {"c", 0, 0}}, silent(6));
  run("4096 bytes received",
      {{before, V::Undecided, 0},
       {{{"a", 0, 4096}, {"b", 3000, 0}, {"c", 3000, 0}}, V::Flowing, 0}});
  run("4095 bytes over two connections are not enough, 4096 are",
      {{{{"a", 0, 0}, {"b", 0, 0}}, V::Undecided, 0},
       {{{"a", 0, 4000}, {"b", 0, 95}}, V::Undecided, 0},
       {{{"a", 0, 8000}, {"b", 0, 191}}, V::Flowing, 0}});
  run("a counter that went down grows by nothing",
      {{{{"a", 9000, 9000}}, V::Undecided, 0}, {{{"a", 0, 0}}, V::Undecided, 0}});
  run("huge counters do not wrap the total",
      {{{{"a", 0, 0}, {"b", 0, 0}}, V::Undecided, 0},
       {{{"a", 0, UINT64_MAX}, {"b", 0, UINT64_MAX}}, V::Flowing, 0}});
}

TEST(Traffic, SilentClosedConnections) {
  run("six closed without a byte received",
      {{silent(6), V::Undecided, 0}, {{}, V::Undecided, 1}, {{}, V::Undecided, 0}});
  run("five are not enough", {{silent(5), V::Undecided, 0}, {{}, V::Undecided, 0}});
  run("closed after receiving are not silent",
      {{silent(6, 1), V::Undecided, 0}, {{}, V::Undecided, 0}});
  run("still open are not closed",
      {{silent(6), V::Undecided, 0}, {silent(6), V::Undecided, 0}});
}

TEST(Traffic, OnlyLineTrafficCounts) {
  struct Case {
    const char* type;
    std::vector<std::string> chains;
    bool counted;
  };
  const Case cases[] = {
      {"HTTP", {"t-0123456789", "TOVAN"}, true},
      {"", {"TOVAN"}, true},
      {"Inner", {"t-0123456789", "TOVAN"}, false},
      {"HTTP", {"t-0123456789", "CTRL", "TOVAN"}, false},
      {"HTTP", {"DIRECT"}, false},
      {"HTTP", {}, false},
      {"HTTP", {"tovan"}, false},  // group names match exactly
  };
  for (const auto& c : cases) {
    // Two stalling connections of this kind, then six silent ones that close.
    auto of_kind = [&](const std::string& id, std::uint64_t upload) {
      return Conn{id, upload, 0, c.chains, {c.type}};
    };
    ConnTracker t;
    check_traffic(t, Snapshot{std::vector<Conn>{of_kind("a", 0), of_kind("b", 0)}});
    check_traffic(t, Snapshot{std::vector<Conn>{of_kind("a", 4096), of_kind("b", 4096)}});
    EXPECT_EQ(t.strikes, c.counted ? 1u : 0u) << c.type << " " << c.chains.size();
    EXPECT_EQ(t.conns.size(), c.counted ? 2u : 0u);

    ConnTracker closing;
    std::vector<Conn> six;
    for (const char* id : {"s0", "s1", "s2", "s3", "s4", "s5"}) six.push_back(of_kind(id, 10));
    check_traffic(closing, Snapshot{six});
    check_traffic(closing, Snapshot{});
    EXPECT_EQ(closing.strikes, c.counted ? 1u : 0u) << c.type << " " << c.chains.size();
  }
}

TEST(Traffic, AbsentListCountsAsEmpty) {
  ConnTracker t;
  check_traffic(t, snapshot(silent(6)));
  EXPECT_EQ(check_traffic(t, Snapshot{}), V::Undecided);  // all closed, all silent
  EXPECT_EQ(t.strikes, 1u);
  EXPECT_TRUE(t.conns.empty());
}

TEST(Traffic, ResetForgetsCountersAndStrikes) {
  ConnTracker t;
  check_traffic(t, snapshot({{"a", 0, 0}, {"b", 0, 0}}));
  check_traffic(t, snapshot({{"a", 4096, 0}, {"b", 4096, 0}}));
  ASSERT_EQ(t.strikes, 1u);
  reset_conn_tracker(t);
  EXPECT_TRUE(t.conns.empty());
  EXPECT_EQ(t.strikes, 0u);
  // Counters of the old core never meet the new one's: the same ids are new again.
  EXPECT_EQ(check_traffic(t, snapshot({{"a", 99999, 0}, {"b", 99999, 0}})), V::Undecided);
  EXPECT_EQ(t.strikes, 0u);
}

}  // namespace
}  // namespace tovan
