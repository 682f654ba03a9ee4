#pragma once
// Choosing the line by measuring the lines through the running core: the
// finder round (a quick scan of every line, then careful probes of the
// fastest), the finalist round (eight slow probes of a few lines whose
// steadiness becomes the selector's penalties), and what both share.
//
// Callers hold no engine lock. The rounds never take the operation lock;
// they note the connection generation at their start and drop every result
// once it changed.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include <asio/awaitable.hpp>

#include "tovan/app/engine/engine.hpp"

namespace tovan::app {

inline constexpr std::size_t kScanParallel = 8;
inline constexpr std::size_t kFinalistParallel = 3;
inline constexpr std::size_t kFinalistCount = 8;
inline constexpr std::size_t kFinalistProbes = 2;
inline constexpr std::uint32_t kScanTimeoutMs = 2000;
inline constexpr std::uint32_t kProbeTimeoutMs = 5000;
inline constexpr std::size_t kSteadyLinesAtOnce = 4;
inline constexpr std::uint64_t kPenaltyLifetimeMs = 2700000;
inline constexpr std::chrono::seconds kSteadyRoundGap{2700};
inline constexpr std::chrono::seconds kRecentTraffic{90};

// The two public addresses that answer 204; the core fetches them through a
// line to measure it. Their hosts are build settings.
std::string probe_url();
std::string fallback_probe_url();

// Records one probe in the selector, the monitor, the report book and the
// history. A failed scan probe (short time-out) counts in the selector only.
void record_probe_result(Engine& e, EngineState& s, const std::string& line, std::optional<std::uint32_t> delay,
                         bool scan);

// Whether data was seen flowing at most 90 s ago.
bool traffic_recent(const EngineState& s, Instant now);

// True when a line has a score after the round, or another round runs.
asio::awaitable<bool> finder_round(Engine& e, FinderMode mode);
asio::awaitable<void> finalist_round(Engine& e, bool wide);
// After a fruitless round: keeps a path that still carries traffic, else
// schedules a reconnect.
asio::awaitable<void> on_round_failed(Engine& e, bool set_outcome);
asio::awaitable<void> check_need_more(Engine& e);
asio::awaitable<void> set_probe_outcome(Engine& e, ProbeOutcomeKind kind);
asio::awaitable<void> remember_last_working(Engine& e, std::string line);
// The optimisation pass of one connection (`generation`): a finder round,
// then the outcome shown to the user.
asio::awaitable<void> optimise_pass(Engine& e, std::uint64_t generation, FinderMode mode);
asio::awaitable<void> optimise_task(Engine& e, FinderMode mode);

// Starts the report task when one is wired.
asio::awaitable<void> start_report_task(Engine& e);

// The rounds above and the line watchdog (`line_watch.hpp`).
class FinderLineTasks : public LineTaskSteps {
 public:
  asio::awaitable<void> optimise_pass(Engine& e, std::uint64_t generation, FinderMode mode) override;
  asio::awaitable<void> optimise_task(Engine& e, FinderMode mode) override;
  asio::awaitable<void> line_watchdog(Engine& e, bool recheck) override;
  asio::awaitable<void> finalist_round(Engine& e, bool wide) override;
};

}  // namespace tovan::app
