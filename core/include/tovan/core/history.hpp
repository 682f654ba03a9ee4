#pragma once
// Long memory of the lines: per network and line, decaying success and
// failure weights and a smoothed latency, kept apart for the evening and the
// rest of the day.

#include <array>
#include <cstdint>
#include <optional>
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

// The functions below take the network fingerprint, the line name and, where a
// slot is meant, the local hour (0 to 23). Times are Unix seconds. Reading
// never decays: the weights are those of the slot's last update.

// Records one probe: decays the slot's weights (half-life one day), then adds
// the result.
void record_history(History& history, const std::string& fingerprint, const std::string& name,
                    bool ok, std::uint32_t latency_ms, std::int64_t now_s, int local_hour);

// The slot when it was ever updated.
std::optional<Stat> history_slot(const History& history, const std::string& fingerprint,
                                 const std::string& name, int local_hour);

// Lower is better: near the smoothed latency for a line that works, inflated
// up to fourfold by failures; 100000 without enough history, 1000000 for a
// line that only failed.
double history_score(const History& history, const std::string& fingerprint,
                     const std::string& name, int local_hour);

bool history_is_failing(const History& history, const std::string& fingerprint,
                        const std::string& name, int local_hour);
bool history_is_reliable(const History& history, const std::string& fingerprint,
                         const std::string& name, int local_hour);

// Forgets lines not probed for four days and keeps the 400 most recently
// updated keys. Slots holding a value that is not finite are cleared, so the
// history always saves in a form that reads back.
void prune_history(History& history, std::int64_t now_s);

}  // namespace tovan
