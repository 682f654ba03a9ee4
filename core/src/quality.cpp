/*
 * Condenses a window of optional response times into median, 90th percentile, loss share and a
 * score that grows with loss and spread; a window without answers gives no summary.
 */
#include "tovan/core/quality.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

namespace tovan {

namespace {

constexpr std::uint32_t kHeavyLossCost = 1000;

}  // namespace

std::optional<QualitySummary> summarize_quality(
    std::span<const std::optional<std::uint32_t>> window) {
  std::vector<std::uint32_t> answers;
  for (const auto& s : window) {
    if (s) answers.push_back(*s);
  }
  if (answers.empty()) return std::nullopt;
  std::sort(answers.begin(), answers.end());

  const std::size_t k = answers.size();
  const std::size_t lost = window.size() - k;
  QualitySummary q;
  q.median_ms = answers[(k - 1) / 2];
  // Nearest rank, zero-based: 5 answers give ceil(4.5) - 1 = 4, the slowest. It never falls below
  // the median's index, so the unsigned subtraction below cannot wrap.
  const double p90_rank = std::ceil(0.9 * static_cast<double>(k)) - 1;
  q.p90_ms = answers[static_cast<std::size_t>(std::clamp(p90_rank, 0.0, static_cast<double>(k - 1)))];
  q.loss = static_cast<double>(lost) / static_cast<double>(window.size());

  // 20 points per percent lost, plus the spread between typical and slow answers.
  const double raw = 20 * q.loss * 100 + static_cast<double>(q.p90_ms - q.median_ms);
  constexpr auto kMax = std::numeric_limits<std::uint32_t>::max();
  q.score = static_cast<std::uint32_t>(std::clamp(std::round(raw), 0.0, static_cast<double>(kMax)));
  // One loss in five is 20% but adds no surcharge, because two losses are required.
  if (q.loss > 0.1 && lost >= 2) {
    q.score = q.score > kMax - kHeavyLossCost ? kMax : q.score + kHeavyLossCost;
  }
  return q;
}

}  // namespace tovan
