#pragma once
// Clamped arithmetic for the line judges: times and scores come from outside
// (a clock, a file, a probe) and must never wrap.

#include <cstdint>
#include <limits>

namespace tovan::detail {

// Time from `then` to `now`, 0 when `then` lies later.
constexpr std::uint64_t elapsed(std::uint64_t now, std::uint64_t then) {
  return now > then ? now - then : 0;
}

// a + b for signed 64-bit values, held at the range ends instead of wrapping.
constexpr std::int64_t add_sat(std::int64_t a, std::int64_t b) {
  std::int64_t out = 0;
  if (__builtin_add_overflow(a, b, &out)) {
    return b > 0 ? std::numeric_limits<std::int64_t>::max()
                 : std::numeric_limits<std::int64_t>::min();
  }
  return out;
}

// A signed 64-bit value held within the unsigned 32-bit range.
constexpr std::uint32_t clamp_u32(std::int64_t v) {
  if (v < 0) return 0;
  if (v > std::numeric_limits<std::uint32_t>::max()) return std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(v);
}

}  // namespace tovan::detail
