/*
 * Pins down how a window of answer times, with lost answers as nullopt, is reduced to loss,
 * median, p90 and score. A table fixes the arithmetic and rounding. Separate tests cover a window
 * without answers, which gives nullopt, and a score that would outgrow its 32-bit type.
 */
#include "tovan/core/quality.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <vector>

namespace tovan {
namespace {

using Window = std::vector<std::optional<std::uint32_t>>;
constexpr auto X = std::nullopt;

Window repeat(std::size_t n, std::optional<std::uint32_t> v) { return Window(n, v); }
Window join(Window a, const Window& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(Quality, Summaries) {
  struct Case {
    const char* what;
    Window window;
    QualitySummary expected;
  };
  // The rows fit score = (p90 - median) + 2000 * loss: 100, 110, 120, 200 with one lost of five
  // gives 90 + 400 = 490. Two lost of ten costs 1000 more, one of five or a loss of exactly 0.1
  // does not. An even count takes the lower median.
  const Case cases[] = {
      {"one answer", {80}, {0, 80, 80, 0}},
      {"one lost of five", {100, 120, X, 200, 110}, {0.2, 110, 200, 490}},
      {"two lost of ten: heavy loss", join(repeat(8, 50), {X, X}), {0.2, 50, 50, 1400}},
      {"two lost of twenty: loss exactly 0.1", join(repeat(18, 50), {X, X}), {0.1, 50, 50, 200}},
      {"two answers", {30, 10}, {0, 10, 30, 20}},
      {"p90 of ten is the ninth", {1, 2, 3, 4, 5, 6, 7, 8, 9, 100}, {0, 5, 9, 4}},
      {"loss 1/3 rounds to the nearest", {X, 10, 10}, {1.0 / 3, 10, 10, 667}},
      {"a half rounds up: 62.5", join(repeat(31, 40), {X}), {1.0 / 32, 40, 40, 63}},
  };
  for (const auto& c : cases) {
    auto q = summarize_quality(c.window);
    ASSERT_TRUE(q) << c.what;
    EXPECT_DOUBLE_EQ(q->loss, c.expected.loss) << c.what;
    EXPECT_EQ(q->median_ms, c.expected.median_ms) << c.what;
    EXPECT_EQ(q->p90_ms, c.expected.p90_ms) << c.what;
    EXPECT_EQ(q->score, c.expected.score) << c.what;
  }
}

TEST(Quality, NothingAnsweredGivesNoSummary) {
  EXPECT_EQ(summarize_quality(Window{}), std::nullopt);
  EXPECT_EQ(summarize_quality(Window{X, X, X}), std::nullopt);
}

TEST(Quality, ScoreHeldWithinRange) {
  constexpr auto kMax = std::numeric_limits<std::uint32_t>::max();
  // Spread near the top of the range, heavy loss on top: held, not wrapped.
  auto q = summarize_quality(Window{0, kMax, X, X, X});
  ASSERT_TRUE(q);
  // The spread alone is already kMax - 0, so adding the loss cost in 32 bits would wrap to a
  // small, good-looking score.
  EXPECT_EQ(q->score, kMax);
}

}  // namespace
}  // namespace tovan
