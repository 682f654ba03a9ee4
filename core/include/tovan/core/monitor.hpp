#pragma once
// Longer probe record of the lines (newest ten probes each) and the health
// judgements the watchdog and the supervisor act on. Times are monotonic
// milliseconds from the caller; nothing here reads a clock.

#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

namespace tovan {

struct ProbeSample {
  std::uint64_t at_ms = 0;
  bool ok = false;
  std::uint32_t latency_ms = 0;  // meaningful only when ok
  bool operator==(const ProbeSample&) const = default;
};

struct MonitorConfig {
  std::uint64_t probe_queue_len = 10;
  std::uint64_t switch_gap_ms = 180000;  // no quality switch sooner after the last switch
  double ratio_margin = 0.25;            // success-ratio lead for a quality switch
  double speed_factor = 0.6;             // candidate median at most this share of the current one
  std::uint64_t min_samples = 3;
  std::uint64_t window_ms = 900000;      // how recent a candidate's last success must be
  std::uint32_t fail_threshold = 3;      // consecutive failures that make a line down
  std::uint32_t slow_ms = 1000;          // a median above this is slow
};

struct ProbeStats {
  std::optional<std::uint64_t> newest_ok_at_ms;
  std::optional<std::uint64_t> last_at_ms;
  std::optional<std::uint32_t> median_ms;  // lower median of all successes
  std::uint64_t count = 0;
  std::uint64_t successes = 0;
  double ratio = 0;
  std::uint32_t trailing_fails = 0;  // failures after the newest success
  bool operator==(const ProbeStats&) const = default;
};

enum class HealthCode : std::uint8_t { NoData = 0, Good = 1, Slow = 2, Poor = 3, Down = 4 };

namespace decision {
struct Stay {
  bool operator==(const Stay&) const = default;
};
struct Switch {
  std::string to;
  bool hard = false;  // the current line is down
  bool operator==(const Switch&) const = default;
};
// The current line is down or failing (or there is none) and no target qualifies.
struct CurrentFailing {
  bool operator==(const CurrentFailing&) const = default;
};
}  // namespace decision

using SwitchDecision = std::variant<decision::Stay, decision::Switch, decision::CurrentFailing>;

// A line to consider probing; lines of one group should not be probed together.
struct ProbeCandidate {
  std::string name;
  std::string group;
};

class Monitor {
 public:
  explicit Monitor(MonitorConfig config = {}) : config_(config) {}

  ProbeStats probe_stats(const std::string& name) const;
  void record_probe(const std::string& name, std::uint64_t at_ms, bool ok, std::uint32_t latency_ms);
  // Forgets the probes of every line not named.
  void retain_probe_rings(std::span<const std::string> names);
  void set_monitor_current(const std::string& name, std::uint64_t now_ms, bool record_switch);
  void reset_monitor();

  HealthCode classify_node(const std::string& name) const;
  // Seconds until the current line should be probed again.
  std::uint64_t next_probe_interval(std::uint64_t now_ms, bool recent_traffic) const;
  // Seconds until the supervisor's slower recheck of the current line.
  std::uint64_t next_recheck_interval_s() const;
  // Up to n lines to probe, best health first, spread over groups; never the current line.
  std::vector<std::string> pick_probe_candidates(std::span<const ProbeCandidate> entries,
                                                 std::size_t n) const;
  SwitchDecision choose_switch_target(std::uint64_t now_ms,
                                      std::span<const std::string> candidates) const;
  // True when the current line is missing or failing and no other listed line is alive.
  bool need_more_candidates(std::span<const std::string> names, std::uint64_t now_ms) const;

  const std::optional<std::string>& current() const { return current_; }
  std::optional<std::uint64_t> last_switch_ms() const { return last_switch_ms_; }
  std::optional<std::uint64_t> steady_since_ms() const { return steady_since_ms_; }
  const MonitorConfig& config() const { return config_; }

 private:
  bool has_data(const ProbeStats& s) const;
  bool is_down(const ProbeStats& s) const;
  bool is_failing(const ProbeStats& s) const;
  bool is_alive(const ProbeStats& s, std::uint64_t now_ms) const;
  bool is_steady(const ProbeStats& s) const;

  std::unordered_map<std::string, std::deque<ProbeSample>> probes_;
  std::optional<std::string> current_;
  std::optional<std::uint64_t> last_switch_ms_;
  std::optional<std::uint64_t> steady_since_ms_;
  MonitorConfig config_;
};

Monitor new_monitor(MonitorConfig config);

// Notes a death of the proxy core at `now_ms` in `deaths` (times older than
// five minutes fall out); true when it makes three or more within that window.
bool restart_window(std::vector<std::uint64_t>& deaths, std::uint64_t now_ms);

}  // namespace tovan
