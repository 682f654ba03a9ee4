/*
 * Turns text into an unsigned 64-bit number, refusing bad input without throwing.
 */
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>

namespace tovan {

// Decimal digits with an optional leading "+"; nothing past 2^64-1.
inline std::optional<std::uint64_t> parse_u64(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  // Checked after the sign, so "+" alone fails too.
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto d = static_cast<std::uint64_t>(c - '0');
    // Tested before multiplying, since unsigned overflow wraps silently: after
    // 1844674407370955161, digit 5 fits, 6 fails.
    if (v > (std::numeric_limits<std::uint64_t>::max() - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

}  // namespace tovan
