#pragma once
// Short-memory judge of the lines: the newest five probe results of each line,
// finalist penalties and the reliable set decide which line scores best and
// whether a switch is worth it. Times are monotonic milliseconds from the
// caller; nothing here reads a clock.

#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

namespace tovan {

// One probe result: the latency in milliseconds, or nothing for a failure.
using Latency = std::optional<std::uint32_t>;

struct SelectorConfig {
  std::uint64_t min_switch_ms = 300000;  // gap between switches advised by pick_better
  float switch_ratio = 0.7f;             // a candidate must score at most this share of the current line
};

struct Penalty {
  std::int32_t penalty = 0;
  std::uint64_t set_at_ms = 0;
  bool operator==(const Penalty&) const = default;
};

class Selector {
 public:
  static constexpr std::size_t kQueueLen = 5;

  explicit Selector(SelectorConfig config = {}) : config_(config) {}

  // Appends a probe result to the line's queue; returns the queue length (1 to 5).
  std::size_t record_sample(const std::string& name, Latency latency);
  // Forgets the samples of every line not named.
  void retain_samples(std::span<const std::string> names);
  // A given switch time becomes the last switch; without one it stays as it was.
  void set_current_node(const std::string& name, std::optional<std::uint64_t> switch_ms);
  void set_penalty(const std::string& name, std::int32_t penalty, std::uint64_t now_ms);
  // Drops every penalty at least `max_age_ms` old.
  void expire_penalties(std::uint64_t now_ms, std::uint64_t max_age_ms);
  // Clears samples, penalties, the current line and the switch time; keeps the reliable set.
  void reset_selector();

  bool has_recent_success(const std::string& name) const;
  bool has_two_recent_successes(const std::string& name) const;
  // Median of the newest three samples plus the penalty, held within 32 bits.
  std::optional<std::uint32_t> node_score(const std::string& name) const;
  // Newest successful latency, however old.
  std::optional<std::uint32_t> last_ok_latency(const std::string& name) const;
  // Lowest-scoring candidate and its score; the earlier one wins a tie.
  std::optional<std::pair<std::string, std::uint32_t>> best_scored_candidate(
      std::span<const std::string> candidates) const;
  // A line worth switching to, or nothing.
  std::optional<std::string> pick_better(std::span<const std::string> candidates, bool enforce_gap,
                                         std::uint64_t now_ms) const;

  const std::optional<std::string>& current() const { return current_; }
  std::optional<std::uint64_t> last_switch_ms() const { return last_switch_ms_; }
  const std::unordered_set<std::string>& reliable() const { return reliable_; }
  void set_reliable(std::unordered_set<std::string> reliable) { reliable_ = std::move(reliable); }
  std::optional<Penalty> penalty(const std::string& name) const;
  const SelectorConfig& config() const { return config_; }

 private:
  const std::deque<Latency>* queue(const std::string& name) const;
  std::size_t recent_successes(const std::string& name) const;

  std::unordered_map<std::string, std::deque<Latency>> samples_;
  std::unordered_set<std::string> reliable_;
  std::unordered_map<std::string, Penalty> penalties_;
  std::optional<std::string> current_;
  std::optional<std::uint64_t> last_switch_ms_;
  SelectorConfig config_;
};

Selector new_selector(SelectorConfig config);

// Lower median of the successes among the newest three samples; nothing when
// the queue is empty or its newest sample failed.
std::optional<std::uint32_t> median_recent(const std::deque<Latency>& queue);

// The preferred line when listed, else the first line, else nothing.
std::optional<std::string> saved_or_first_node(std::span<const std::string> names,
                                               const std::optional<std::string>& preferred);

// Preferred lines first, then scored lines best first, then the rest; each once.
std::vector<std::string> probe_order(std::span<const std::string> names,
                                     const std::optional<std::string>& first,
                                     const std::optional<std::string>& second,
                                     const Selector& selector);

// The n fastest answered lines, then each extra that took part in the round.
std::vector<std::string> pick_finalists(std::span<const std::pair<std::string, Latency>> results,
                                        std::span<const std::string> extras, std::size_t n);

}  // namespace tovan
