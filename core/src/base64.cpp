#include "base64.hpp"

#include <algorithm>
#include <array>
#include <climits>
#include <cstdint>

namespace tovan {

namespace {

// Value of each byte in the standard (first row) and URL-safe alphabet, -1
// for bytes outside it.
using B64Table = std::array<std::int8_t, 256>;
constexpr B64Table make_b64_table(char c62, char c63) {
  B64Table t{};
  for (auto& v : t) v = -1;
  for (int i = 0; i < 26; ++i) {
    t['A' + i] = static_cast<std::int8_t>(i);
    t['a' + i] = static_cast<std::int8_t>(26 + i);
  }
  for (int i = 0; i < 10; ++i) t['0' + i] = static_cast<std::int8_t>(52 + i);
  t[static_cast<unsigned char>(c62)] = 62;
  t[static_cast<unsigned char>(c63)] = 63;
  return t;
}
constexpr B64Table kStdAlphabet = make_b64_table('+', '/');
constexpr B64Table kUrlAlphabet = make_b64_table('-', '_');

int b64_value(char c, bool url) {
  return (url ? kUrlAlphabet : kStdAlphabet)[static_cast<unsigned char>(c)];
}

}  // namespace

// One RFC 4648 variant, strictly: only its alphabet, padding exactly as the
// variant demands and no stray bits after the last byte.
std::optional<std::string> decode_base64(std::string_view s, bool url, bool padded) {
  if (s.size() > static_cast<std::size_t>(INT_MAX) / 2) return std::nullopt;
  std::size_t pad = 0;
  if (padded) {
    if (s.size() % 4 != 0) return std::nullopt;
    while (pad < 2 && pad < s.size() && s[s.size() - 1 - pad] == '=') ++pad;
  }
  const std::string_view data = s.substr(0, s.size() - pad);
  if (data.size() % 4 == 1) return std::nullopt;
  if (!std::all_of(data.begin(), data.end(), [&](char c) { return b64_value(c, url) >= 0; })) {
    return std::nullopt;
  }
  if (!data.empty()) {
    const int last = b64_value(data.back(), url);
    if ((data.size() % 4 == 2 && (last & 0x0F) != 0) ||
        (data.size() % 4 == 3 && (last & 0x03) != 0)) {
      return std::nullopt;
    }
  }

  std::string out;
  out.reserve(data.size() / 4 * 3 + 2);
  std::uint32_t bits = 0;
  int held = 0;
  for (const char c : data) {
    bits = (bits << 6) | static_cast<std::uint32_t>(b64_value(c, url));
    held += 6;
    if (held >= 8) {
      held -= 8;
      out.push_back(static_cast<char>((bits >> held) & 0xFF));
    }
  }
  return out;
}

}  // namespace tovan

namespace tovan {

std::string encode_base64(std::string_view bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    std::uint32_t n = static_cast<unsigned char>(bytes[i]) << 16;
    if (i + 1 < bytes.size()) n |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    if (i + 2 < bytes.size()) n |= static_cast<unsigned char>(bytes[i + 2]);
    out.push_back(kAlphabet[(n >> 18) & 63]);
    out.push_back(kAlphabet[(n >> 12) & 63]);
    out.push_back(i + 1 < bytes.size() ? kAlphabet[(n >> 6) & 63] : '=');
    out.push_back(i + 2 < bytes.size() ? kAlphabet[n & 63] : '=');
  }
  return out;
}

}  // namespace tovan
