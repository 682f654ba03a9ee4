#pragma once
// Condenses a finalist's window of probes into one penalty that punishes loss
// and jitter, so a lossy or jittery line must be clearly faster to win.

#include <cstdint>
#include <optional>
#include <span>

namespace tovan {

struct QualitySummary {
  double loss = 0;             // share of lost probes, 0 to 1
  std::uint32_t median_ms = 0; // lower median of the answers
  std::uint32_t p90_ms = 0;
  std::uint32_t score = 0;     // lower is better
  bool operator==(const QualitySummary&) const = default;
};

// Samples in probe order, nothing for a lost probe; no summary when nothing answered.
std::optional<QualitySummary> summarize_quality(std::span<const std::optional<std::uint32_t>> window);

}  // namespace tovan
