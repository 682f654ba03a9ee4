/*
 * Scores lines by their recent latencies and decides which one to use, probe first or compare
 * further. record_sample fills a queue per name, node_score turns its newest samples plus any
 * penalty into one number, and the choosing functions compare those numbers, lower being better.
 * Time comes in through arguments, so callers must use one clock for switches, penalties and
 * decisions. pick_better only proposes a name; the caller has to report the switch through
 * set_current_node, or the current line and the minimum gap stay as they were.
 */
#include "tovan/core/selector.hpp"

#include <algorithm>
#include <string_view>

#include "saturate.hpp"

namespace tovan {

namespace {

// Scores and success counts look at this many of the newest samples, though the queue may hold
// more.
constexpr std::size_t kRecent = 3;

bool contains(std::span<const std::string> names, const std::string& name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

}  // namespace

Selector new_selector(SelectorConfig config) { return Selector(config); }

std::optional<std::uint32_t> median_recent(const std::deque<Latency>& queue) {
  // A failed newest sample leaves the line without a score, whatever came before it.
  if (queue.empty() || !queue.back()) return std::nullopt;
  std::vector<std::uint32_t> ok;
  const std::size_t take = std::min(queue.size(), kRecent);
  for (auto it = queue.end() - static_cast<std::ptrdiff_t>(take); it != queue.end(); ++it) {
    if (*it) ok.push_back(**it);
  }
  std::sort(ok.begin(), ok.end());
  // The newest sample succeeded, so ok is not empty and the index is valid. Two successes give the
  // lower one, 80 for 80 and 120; three give the middle one.
  return ok[(ok.size() - 1) / 2];
}

std::size_t Selector::record_sample(const std::string& name, Latency latency) {
  auto& q = samples_[name];
  q.push_back(latency);
  while (q.size() > kQueueLen) q.pop_front();
  return q.size();
}

void Selector::retain_samples(std::span<const std::string> names) {
  // Only samples go; a penalty on a dropped name stays until it expires or the selector is reset.
  std::erase_if(samples_, [&](const auto& kv) { return !contains(names, kv.first); });
}

void Selector::set_current_node(const std::string& name, std::optional<std::uint64_t> switch_ms) {
  current_ = name;
  // Without a time the previous switch time stands, so a minimum gap already running is not
  // restarted.
  if (switch_ms) last_switch_ms_ = switch_ms;
}

void Selector::set_penalty(const std::string& name, std::int32_t penalty, std::uint64_t now_ms) {
  // A new penalty replaces the old one instead of adding to it, and its age starts again.
  penalties_[name] = Penalty{penalty, now_ms};
}

void Selector::expire_penalties(std::uint64_t now_ms, std::uint64_t max_age_ms) {
  std::erase_if(penalties_, [&](const auto& kv) {
    // If the clock has gone back behind set_at_ms, the age counts as 0 instead of wrapping to a
    // huge value that would expire the penalty.
    return detail::elapsed(now_ms, kv.second.set_at_ms) >= max_age_ms;
  });
}

void Selector::reset_selector() {
  samples_.clear();
  penalties_.clear();
  current_.reset();
  last_switch_ms_.reset();
}

// The pointer leads into samples_, so it must not be held across a call that changes the samples.
const std::deque<Latency>* Selector::queue(const std::string& name) const {
  auto it = samples_.find(name);
  return it == samples_.end() ? nullptr : &it->second;
}

std::size_t Selector::recent_successes(const std::string& name) const {
  const auto* q = queue(name);
  if (!q) return 0;
  const std::size_t take = std::min(q->size(), kRecent);
  // The successes need not be in a row: answered, failed, answered counts as two.
  return static_cast<std::size_t>(
      std::count_if(q->end() - static_cast<std::ptrdiff_t>(take), q->end(),
                    [](const Latency& l) { return l.has_value(); }));
}

bool Selector::has_recent_success(const std::string& name) const {
  return recent_successes(name) >= 1;
}

bool Selector::has_two_recent_successes(const std::string& name) const {
  return recent_successes(name) >= 2;
}

std::optional<std::uint32_t> Selector::node_score(const std::string& name) const {
  const auto* q = queue(name);
  if (!q) return std::nullopt;
  auto median = median_recent(*q);
  if (!median) return std::nullopt;
  // Widened to 64 bits so that adding the penalty cannot overflow before the clamp. A median of
  // 120 with a penalty of 300 scores 420; with -200 it scores 0.
  std::int64_t score = *median;
  if (auto p = penalties_.find(name); p != penalties_.end()) score += p->second.penalty;
  // A huge penalty must not wrap a bad line round to a low score, nor a
  // negative one turn a score into a huge one.
  return detail::clamp_u32(score);
}

// Unlike node_score this searches the whole queue, so a line whose newest probes failed can still
// report an older latency.
std::optional<std::uint32_t> Selector::last_ok_latency(const std::string& name) const {
  const auto* q = queue(name);
  if (!q) return std::nullopt;
  for (auto it = q->rbegin(); it != q->rend(); ++it) {
    if (*it) return **it;
  }
  return std::nullopt;
}

std::optional<Penalty> Selector::penalty(const std::string& name) const {
  auto it = penalties_.find(name);
  if (it == penalties_.end()) return std::nullopt;
  return it->second;
}

std::optional<std::pair<std::string, std::uint32_t>> Selector::best_scored_candidate(
    std::span<const std::string> candidates) const {
  std::optional<std::pair<std::string, std::uint32_t>> best;
  for (const auto& name : candidates) {
    auto score = node_score(name);
    // The strict comparison leaves a tie with the earlier candidate.
    if (score && (!best || *score < best->second)) best.emplace(name, *score);
  }
  return best;
}

std::optional<std::string> Selector::pick_better(std::span<const std::string> candidates,
                                                 bool enforce_gap, std::uint64_t now_ms) const {
  if (!current_) return std::nullopt;
  const auto cur = node_score(*current_);
  // The gap protects only a current line that still has a score; one whose newest probe failed can
  // be left at once.
  if (enforce_gap && last_switch_ms_ && cur &&
      detail::elapsed(now_ms, *last_switch_ms_) < config_.min_switch_ms) {
    return std::nullopt;
  }

  std::optional<std::pair<const std::string*, std::uint32_t>> winner;
  for (const auto& name : candidates) {
    if (name == *current_) continue;
    // Against a scored line only candidates that answered twice lately compete.
    if (cur && !has_two_recent_successes(name)) continue;
    auto score = node_score(name);
    if (score && (!winner || *score < winner->second)) winner.emplace(&name, *score);
  }
  if (!winner) return std::nullopt;
  // With no current score there is nothing to weigh against, so the best candidate wins without
  // the ratio test.
  if (!cur) return *winner->first;

  // Single precision on purpose: the thresholds (700 of 1000, 595 for a
  // reliable line) are defined by these products.
  const float best = static_cast<float>(winner->second);
  const float current = static_cast<float>(*cur);
  const bool reliable = !reliable_.empty() && reliable_.contains(*current_);
  const float ratio = reliable ? config_.switch_ratio * 0.85f : config_.switch_ratio;
  // The candidate must be better by a margin, which keeps two similar lines from alternating. At a
  // ratio of 0.7, a current score of 1000 gives way to 690 but not to 710.
  if (ratio * current >= best) return *winner->first;
  return std::nullopt;
}

std::optional<std::string> saved_or_first_node(std::span<const std::string> names,
                                               const std::optional<std::string>& preferred) {
  // A preferred name that is no longer listed is ignored in favour of the first name.
  if (preferred && contains(names, *preferred)) return *preferred;
  if (names.empty()) return std::nullopt;
  return names.front();
}

std::vector<std::string> probe_order(std::span<const std::string> names,
                                     const std::optional<std::string>& first,
                                     const std::optional<std::string>& second,
                                     const Selector& selector) {
  // Views into `names`: at thousands of lines, copies into two sets cost
  // more than the ordering itself.
  const std::unordered_set<std::string_view> listed(names.begin(), names.end());
  std::vector<std::string> out;
  out.reserve(names.size());
  std::unordered_set<std::string_view> seen;
  seen.reserve(names.size());
  // Skips names that are not listed or already placed, so the passes below can overlap freely and
  // each name comes out once.
  auto add = [&](const std::string& name) {
    if (listed.contains(name) && seen.insert(name).second) out.push_back(name);
  };
  // The passes run by priority. For A, B, C, D with first C and scores of 90 for A and 50 for B,
  // the order is C, B, A, D.
  if (first) add(*first);
  if (second) add(*second);

  std::vector<std::pair<const std::string*, std::uint32_t>> scored;
  for (const auto& name : names) {
    if (auto s = selector.node_score(name)) scored.emplace_back(&name, *s);
  }
  std::stable_sort(scored.begin(), scored.end(),
                   [](const auto& a, const auto& b) { return a.second < b.second; });
  for (const auto& [name, score] : scored) add(*name);
  for (const auto& name : names) add(name);
  return out;
}

// Returns the n fastest that answered, then the extras, so the result can be longer than n. Equal
// latencies keep the order of the results.
std::vector<std::string> pick_finalists(std::span<const std::pair<std::string, Latency>> results,
                                        std::span<const std::string> extras, std::size_t n) {
  std::vector<std::pair<const std::string*, std::uint32_t>> answered;
  for (const auto& [name, latency] : results) {
    if (latency) answered.emplace_back(&name, *latency);
  }
  std::stable_sort(answered.begin(), answered.end(),
                   [](const auto& a, const auto& b) { return a.second < b.second; });

  std::vector<std::string> out;
  for (std::size_t i = 0; i < answered.size() && i < n; ++i) out.push_back(*answered[i].first);
  for (const auto& extra : extras) {
    // An extra has to appear in the results but need not have answered. With n of 2, A 90, B 50, C
    // 70, D failed and D as extra, the outcome is B, C, D.
    const bool took_part = std::any_of(results.begin(), results.end(),
                                       [&](const auto& r) { return r.first == extra; });
    if (took_part && std::find(out.begin(), out.end(), extra) == out.end()) out.push_back(extra);
  }
  return out;
}

}  // namespace tovan
