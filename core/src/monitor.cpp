/*
 * Keeps a bounded queue of probe results for each node and derives from it health codes, probe
 * pacing and the decision to leave the current node. record_probe feeds the queues, and the const
 * methods work the figures out afresh from them on each call. The other state is the current node,
 * the time of the last switch and the time since which the current node has been steady. Times
 * come from the caller, so they must share one clock.
 */
#include "tovan/core/monitor.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <unordered_set>
#include <utility>

#include "saturate.hpp"

namespace tovan {

namespace {

constexpr std::uint64_t kSteadyLongMs = 600000;
constexpr std::uint64_t kDeathWindowMs = 300000;
constexpr std::size_t kDeathLimit = 3;
constexpr std::uint64_t kRatioRouteMinCount = 5;  // "more than 4 samples"

// (bucket, median): lower is healthier. The bucket groups success ratios in tenths.
using HealthRank = std::pair<std::uint64_t, std::uint32_t>;

HealthRank health_rank(const ProbeStats& s) {
  // Ratio 1.0 gives bucket 0, 0.85 gives 10 - 8 = 2, and 0 gives 10. A node without samples gets
  // 11 and so ranks behind one that failed every probe.
  const std::uint64_t bucket =
      s.count > 0 ? 10 - static_cast<std::uint64_t>(std::floor(10.0 * s.ratio)) : 11;
  return {bucket, s.median_ms.value_or(std::numeric_limits<std::uint32_t>::max())};
}

// Too few samples to hold a weak ratio against the line, or a high ratio.
bool mostly_ok(const ProbeStats& s) { return s.count < 5 || s.ratio >= 0.85; }

}  // namespace

Monitor new_monitor(MonitorConfig config) { return Monitor(config); }

// An unknown name or an empty queue returns the default stats with count 0. Samples are read
// oldest first, which the trailing fields rely on.
ProbeStats Monitor::probe_stats(const std::string& name) const {
  ProbeStats s;
  auto it = probes_.find(name);
  if (it == probes_.end() || it->second.empty()) return s;
  std::vector<std::uint32_t> ok;
  for (const auto& p : it->second) {
    ++s.count;
    if (p.ok) {
      ok.push_back(p.latency_ms);
      s.newest_ok_at_ms = p.at_ms;
      // Each success restarts the count, so at the end it holds the failures since the last
      // success.
      s.trailing_fails = 0;
    } else {
      ++s.trailing_fails;
    }
  }
  s.last_at_ms = it->second.back().at_ms;
  s.successes = ok.size();
  s.ratio = static_cast<double>(s.successes) / static_cast<double>(s.count);
  if (!ok.empty()) {
    std::sort(ok.begin(), ok.end());
    // This takes the lower middle for an even count: 80, 100, 200, 900 has index (4 - 1) / 2 = 1
    // and gives 100.
    s.median_ms = ok[(ok.size() - 1) / 2];
  }
  return s;
}

// The demand for a success also guarantees a median, which next_recheck_interval_s reads without a
// check.
bool Monitor::has_data(const ProbeStats& s) const {
  return s.count > 0 && s.trailing_fails < config_.fail_threshold && s.successes > 0;
}

bool Monitor::is_down(const ProbeStats& s) const {
  return s.trailing_fails >= config_.fail_threshold;
}

bool Monitor::is_failing(const ProbeStats& s) const {
  // A weak ratio counts only from five samples on: 3 of 5 is 0.6 and fails, while 2 of 4 does not.
  return is_down(s) || (s.count >= 5 && s.successes >= 1 && s.ratio < 0.7);
}

bool Monitor::is_alive(const ProbeStats& s, std::uint64_t now_ms) const {
  // The latest probe must have succeeded, and recently enough; one trailing failure already makes
  // a node not alive.
  return s.trailing_fails == 0 && s.newest_ok_at_ms &&
         detail::elapsed(now_ms, *s.newest_ok_at_ms) <= config_.window_ms;
}

bool Monitor::is_steady(const ProbeStats& s) const {
  return has_data(s) && mostly_ok(s) && s.median_ms && *s.median_ms <= config_.slow_ms;
}

void Monitor::record_probe(const std::string& name, std::uint64_t at_ms, bool ok,
                           std::uint32_t latency_ms) {
  auto& q = probes_[name];
  // The new sample goes in before the oldest are dropped, so the statistics below already include
  // it.
  q.push_back(ProbeSample{at_ms, ok, latency_ms});
  while (q.size() > config_.probe_queue_len) q.pop_front();
  if (current_ != name) return;
  // Only the current node has a steady clock. An unsteady result clears it, the first steady one
  // starts it, and later steady ones leave the start time alone.
  if (!is_steady(probe_stats(name))) {
    steady_since_ms_.reset();
  } else if (!steady_since_ms_) {
    steady_since_ms_ = at_ms;
  }
}

void Monitor::retain_probe_rings(std::span<const std::string> names) {
  const std::unordered_set<std::string> keep(names.begin(), names.end());
  // The current node gets no exception: if its name is not in the list, its samples go too.
  std::erase_if(probes_, [&](const auto& kv) { return !keep.contains(kv.first); });
}

void Monitor::set_monitor_current(const std::string& name, std::uint64_t now_ms,
                                  bool record_switch) {
  // Naming the same node again keeps its steady time. After a real change the clock starts only
  // with the next steady probe, even if the new node already has good samples.
  if (current_ != name) steady_since_ms_.reset();
  current_ = name;
  // Without record_switch the earlier switch time stays, so the change does not start a new switch
  // gap.
  if (record_switch) last_switch_ms_ = now_ms;
}

void Monitor::reset_monitor() {
  probes_.clear();
  current_.reset();
  last_switch_ms_.reset();
  steady_since_ms_.reset();
}

HealthCode Monitor::classify_node(const std::string& name) const {
  const auto s = probe_stats(name);
  if (s.count == 0) return HealthCode::NoData;
  if (is_down(s)) return HealthCode::Down;
  // After this check at least one success exists, so the median can be read below.
  if (s.successes == 0) return HealthCode::NoData;
  // Under five samples the ratio is ignored: 1 success in 4 with a fast median is still Good.
  if (mostly_ok(s)) return *s.median_ms > config_.slow_ms ? HealthCode::Slow : HealthCode::Good;
  return s.ratio >= 0.7 ? HealthCode::Slow : HealthCode::Poor;
}

// Recent traffic lengthens the wait for a usable node. A healthy one waits 45, or 90 with traffic;
// an idle one that has been steady for ten minutes waits 120. A node that is down or below a ratio
// of 0.7 waits 10.
std::uint64_t Monitor::next_probe_interval(std::uint64_t now_ms, bool recent_traffic) const {
  if (!current_) return 15;
  const auto s = probe_stats(*current_);
  if (s.count == 0) return 15;
  if (is_down(s)) return 10;
  if (s.successes == 0) return 15;
  if (mostly_ok(s)) {
    if (*s.median_ms > config_.slow_ms) return recent_traffic ? 60 : 30;
    if (recent_traffic) return 90;
    if (!steady_since_ms_) return 45;
    return detail::elapsed(now_ms, *steady_since_ms_) >= kSteadyLongMs ? 120 : 45;
  }
  if (s.ratio >= 0.7) return recent_traffic ? 60 : 30;
  return 10;
}

std::uint64_t Monitor::next_recheck_interval_s() const {
  if (!current_) return 60;
  const auto s = probe_stats(*current_);
  if (!has_data(s)) return 60;
  if (mostly_ok(s)) return *s.median_ms > config_.slow_ms ? 180 : 360;
  return s.ratio >= 0.7 ? 180 : 60;
}

std::vector<std::string> Monitor::pick_probe_candidates(std::span<const ProbeCandidate> entries,
                                                        std::size_t n) const {
  std::unordered_set<std::string> used_groups;
  std::vector<std::pair<const ProbeCandidate*, HealthRank>> ranked;
  for (const auto& e : entries) {
    if (current_ && e.name == *current_) {
      // The current node is no candidate, but its group counts as used, so the first pass prefers
      // other groups.
      used_groups.insert(e.group);
      continue;
    }
    ranked.emplace_back(&e, health_rank(probe_stats(e.name)));
  }
  // A stable sort keeps the caller's order between equal ranks, such as nodes that have never been
  // probed.
  std::stable_sort(ranked.begin(), ranked.end(),
                   [](const auto& a, const auto& b) { return a.second < b.second; });

  std::vector<std::string> chosen;
  std::unordered_set<std::string> chosen_names;
  // The first pass takes the healthiest node of each unused group. If the current node is in A and
  // the others are x in A and y, z in B, it picks only y or z.
  for (const auto& [e, rank] : ranked) {
    if (chosen.size() >= n) break;
    if (used_groups.insert(e->group).second) {
      chosen.push_back(e->name);
      chosen_names.insert(e->name);
    }
  }
  // The second pass fills the places left over by health alone, whatever the group.
  for (const auto& [e, rank] : ranked) {
    if (chosen.size() >= n) break;
    if (chosen_names.insert(e->name).second) chosen.push_back(e->name);
  }
  return chosen;
}

SwitchDecision Monitor::choose_switch_target(std::uint64_t now_ms,
                                             std::span<const std::string> candidates) const {
  if (!current_) return decision::CurrentFailing{};

  const std::string* target = nullptr;
  ProbeStats target_stats;
  HealthRank target_rank;
  for (const auto& name : candidates) {
    if (name == *current_) continue;
    auto s = probe_stats(name);
    if (!is_alive(s, now_ms)) continue;
    auto rank = health_rank(s);
    // The strict comparison keeps the earlier candidate when two rank the same.
    if (!target || rank < target_rank) {
      target = &name;
      target_stats = s;
      target_rank = rank;
    }
  }

  const auto cur = probe_stats(*current_);
  // A node that is down is left at once: this test stands before the switch gap and the sample
  // minimum, which would otherwise delay the move.
  if (is_down(cur)) {
    if (target) return decision::Switch{*target, true};
    return decision::CurrentFailing{};
  }
  if (last_switch_ms_ && detail::elapsed(now_ms, *last_switch_ms_) < config_.switch_gap_ms) {
    return decision::Stay{};
  }
  if (cur.count < config_.min_samples) return decision::Stay{};

  if (target && target_stats.count >= config_.min_samples) {
    // With a margin of 0.25, a current ratio of 0.5 needs a target of at least 0.75.
    const bool steadier = cur.count >= kRatioRouteMinCount &&
                          target_stats.ratio >= cur.ratio + config_.ratio_margin;
    // With a speed factor of 0.5, a current median of 400 ms needs a target of 200 ms or less, and
    // its ratio must not be lower.
    const bool faster = cur.median_ms && target_stats.median_ms &&
                        target_stats.ratio >= cur.ratio &&
                        static_cast<double>(*cur.median_ms) * config_.speed_factor >=
                            static_cast<double>(*target_stats.median_ms);
    if (steadier || faster) return decision::Switch{*target, false};
  }
  // Reached when the current node is weak but no candidate is clearly better.
  if (is_failing(cur)) return decision::CurrentFailing{};
  return decision::Stay{};
}

bool Monitor::need_more_candidates(std::span<const std::string> names,
                                   std::uint64_t now_ms) const {
  if (current_) {
    const auto cur = probe_stats(*current_);
    // A current node without samples does not ask for more candidates; it has to be probed first.
    if (cur.count == 0 || !is_failing(cur)) return false;
  }
  for (const auto& name : names) {
    if (current_ && name == *current_) continue;
    if (is_alive(probe_stats(name), now_ms)) return false;
  }
  return true;
}

bool restart_window(std::vector<std::uint64_t>& deaths, std::uint64_t now_ms) {
  // Testing t > now_ms first keeps the unsigned subtraction from wrapping when the clock has gone
  // back. Deaths at 0, 100000 and 299999 reach the limit; if the third comes at 300000, the first
  // has just expired.
  std::erase_if(deaths, [&](std::uint64_t t) { return t > now_ms || now_ms - t >= kDeathWindowMs; });
  // Each call records a death, so it must be made once per death and not as a mere query.
  deaths.push_back(now_ms);
  return deaths.size() >= kDeathLimit;
}

}  // namespace tovan
