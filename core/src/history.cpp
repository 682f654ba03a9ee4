/*
 * Keeps decaying success and failure weights and a smoothed latency for each fingerprint and name,
 * and judges lines by them. Each entry has two slots chosen by local hour, so evening results do
 * not mix with the rest of the day. Recording ages a slot before adding to it, while the queries
 * read the weights as last stored. Pruning drops stale entries and then caps their number.
 */
#include "tovan/core/history.hpp"

#include <algorithm>
#include <cmath>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "saturate.hpp"

namespace tovan {

namespace {

constexpr double kHalfLifeS = 86400;
constexpr std::int64_t kForgetAfterS = 345600;  // four days
constexpr std::size_t kMaxKeys = 400;
constexpr double kMinWeight = 4;

std::string line_key(const std::string& fingerprint, const std::string& name) {
  return fmt::format("{}|{}", fingerprint, name);
}

// Hours 19 to 23 use slot 0, all others slot 1.
std::size_t slot_index(int local_hour) { return local_hour >= 19 && local_hour <= 23 ? 0 : 1; }

bool finite(const Stat& s) {
  return std::isfinite(s.ok) && std::isfinite(s.fail) && std::isfinite(s.ewma_ms);
}

const Stat* find_slot(const History& history, const std::string& fingerprint,
                      const std::string& name, int local_hour) {
  auto it = history.entries.find(line_key(fingerprint, name));
  if (it == history.entries.end()) return nullptr;
  const Stat& s = it->second[slot_index(local_hour)];
  // A slot whose time is below 1 counts as never written, so its queries behave as for an unknown
  // line.
  return s.at >= 1 ? &s : nullptr;
}

std::int64_t newest_update(const StatPair& pair) { return std::max(pair[0].at, pair[1].at); }

}  // namespace

void record_history(History& history, const std::string& fingerprint, const std::string& name,
                    bool ok, std::uint32_t latency_ms, std::int64_t now_s, int local_hour) {
  Stat& s = history.entries[line_key(fingerprint, name)][slot_index(local_hour)];
  // A slot damaged in memory starts afresh rather than spreading the damage.
  if (!finite(s)) s = Stat{};
  // Weights halve for every 86400 seconds since the last update: 4 successes become 2 after one
  // day. An equal or earlier clock leaves them as they are, since a negative age would make them
  // grow.
  if (s.at > 0 && s.at < now_s) {
    const double decay = std::exp2(-static_cast<double>(now_s - s.at) / kHalfLifeS);
    s.ok *= decay;
    s.fail *= decay;
  }
  s.at = now_s;
  if (ok) {
    const double latency = latency_ms;
    // The first success sets the average outright; later ones move it by 30 percent, so 100 ms
    // followed by 200 ms gives 130. Failures leave it untouched.
    s.ewma_ms = s.ok > 0 ? 0.3 * latency + 0.7 * s.ewma_ms : latency;
    s.ok += 1;
  } else {
    s.fail += 1;
  }
}

std::optional<Stat> history_slot(const History& history, const std::string& fingerprint,
                                 const std::string& name, int local_hour) {
  const Stat* s = find_slot(history, fingerprint, name, local_hour);
  if (!s) return std::nullopt;
  return *s;
}

// Latency scaled up by the share of failures: 3 successes, 1 failure and 200 ms give (0.25 * 3 +
// 1) * 200 = 350. Too little data scores 100000 and failures alone 1000000.
double history_score(const History& history, const std::string& fingerprint,
                     const std::string& name, int local_hour) {
  const Stat* s = find_slot(history, fingerprint, name, local_hour);
  const double weight = s ? s->ok + s->fail : 0;
  if (!s || weight < 1) return 100000;
  if (!(s->ok > 0)) return 1000000;
  const double fail_share = s->fail / weight;
  return (fail_share * 3 + 1) * s->ewma_ms;
}

bool history_is_failing(const History& history, const std::string& fingerprint,
                        const std::string& name, int local_hour) {
  const Stat* s = find_slot(history, fingerprint, name, local_hour);
  if (!s) return false;
  const double weight = s->ok + s->fail;
  // The minimum weight keeps a few early results from deciding: 3 failures alone do not count as
  // failing, but 3 failures and 1 success do, at 0.75.
  return weight >= kMinWeight && s->fail / weight >= 0.7;
}

bool history_is_reliable(const History& history, const std::string& fingerprint,
                         const std::string& name, int local_hour) {
  const Stat* s = find_slot(history, fingerprint, name, local_hour);
  if (!s) return false;
  const double weight = s->ok + s->fail;
  return weight >= kMinWeight && s->fail / weight <= 0.1;
}

void prune_history(History& history, std::int64_t now_s) {
  for (auto& [key, pair] : history.entries) {
    for (auto& s : pair) {
      if (!finite(s)) s = Stat{};
    }
  }
  std::erase_if(history.entries, [&](const auto& kv) {
    // An entry lives as long as its newer slot, and goes once that slot is exactly four days old.
    return detail::add_sat(newest_update(kv.second), kForgetAfterS) <= now_s;
  });
  if (history.entries.size() <= kMaxKeys) return;

  std::vector<std::pair<std::int64_t, const std::string*>> by_age;
  by_age.reserve(history.entries.size());
  for (const auto& [key, pair] : history.entries) by_age.emplace_back(newest_update(pair), &key);
  // The key breaks ties so the same history always keeps the same keys.
  std::sort(by_age.begin(), by_age.end(),
            [](const auto& a, const auto& b) {
              return a.first != b.first ? a.first < b.first : *a.second < *b.second;
            });
  std::vector<std::string> drop;
  // Takes the oldest entries beyond the cap: with 403, indexes 0 to 2. The keys are copied because
  // by_age points into the entries about to be erased.
  for (std::size_t i = 0; i + kMaxKeys < by_age.size(); ++i) drop.push_back(*by_age[i].second);
  for (const auto& key : drop) history.entries.erase(key);
}

}  // namespace tovan
