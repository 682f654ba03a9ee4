#pragma once
// Long memory of the lines: per network and line, decaying success and
// failure weights and a smoothed latency, kept apart for the evening and the
// rest of the day.

#include <array>
#include <cstdint>
#include <string>
#include <unordered_map>

namespace tovan {

// One time-of-day slot of one line key.
struct Stat {
  double ok = 0;       // decayed weight of successful probes as of `at`
  double fail = 0;     // decayed weight of failed probes as of `at`
  double ewma_ms = 0;  // smoothed latency of the successes; 0 before the first
  std::int64_t at = 0; // Unix seconds of the last update; 0 = never updated
  bool operator==(const Stat&) const = default;
};

// Evening slot (local 19:00 to 23:59) first, then all other hours.
using StatPair = std::array<Stat, 2>;

struct History {
  // Key: network fingerprint + "|" + line name.
  std::unordered_map<std::string, StatPair> entries;
  bool operator==(const History&) const = default;
};

}  // namespace tovan
