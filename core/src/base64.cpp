#include "base64.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <climits>
#include <cstdint>
#include <cstring>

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
  const std::size_t rest = data.size() % 4;
  if (rest == 1) return std::nullopt;

  // One pass checks and decodes four characters at a time: a subscription
  // body is megabytes of it.
  const B64Table& table = url ? kUrlAlphabet : kStdAlphabet;
  const auto* in = reinterpret_cast<const unsigned char*>(data.data());
  const std::size_t whole = data.size() - rest;
  std::string out(whole / 4 * 3 + (rest == 0 ? 0 : rest - 1), '\0');
  char* o = out.data();
  std::size_t i = 0;
  // Four characters make three bytes, put as one four-byte store while the
  // output has a byte of room past them.
  if constexpr (std::endian::native == std::endian::little) {
    const std::size_t stores = out.size() >= 4 ? (out.size() - 4) / 3 + 1 : 0;
    for (const std::size_t end = std::min(whole, stores * 4); i < end; i += 4) {
      const int a = table[in[i]], b = table[in[i + 1]], c = table[in[i + 2]], d = table[in[i + 3]];
      if ((a | b | c | d) < 0) return std::nullopt;
      const std::uint32_t bytes = __builtin_bswap32(static_cast<std::uint32_t>(a) << 26 | static_cast<std::uint32_t>(b) << 20 |
                                                     static_cast<std::uint32_t>(c) << 14 | static_cast<std::uint32_t>(d) << 8);
      std::memcpy(o, &bytes, 4);
      o += 3;
    }
  }
  for (; i < whole; i += 4) {
    const int a = table[in[i]], b = table[in[i + 1]], c = table[in[i + 2]], d = table[in[i + 3]];
    if ((a | b | c | d) < 0) return std::nullopt;
    const auto n = static_cast<std::uint32_t>(a << 18 | b << 12 | c << 6 | d);
    *o++ = static_cast<char>(n >> 16);
    *o++ = static_cast<char>(n >> 8 & 0xFF);
    *o++ = static_cast<char>(n & 0xFF);
  }
  if (rest != 0) {
    const int a = table[in[whole]], b = table[in[whole + 1]], c = rest == 3 ? table[in[whole + 2]] : 0;
    if ((a | b | c) < 0) return std::nullopt;
    // No stray bits after the last byte.
    if ((rest == 2 && (b & 0x0F) != 0) || (rest == 3 && (c & 0x03) != 0)) return std::nullopt;
    const auto n = static_cast<std::uint32_t>(a << 18 | b << 12 | c << 6);
    *o++ = static_cast<char>(n >> 16);
    if (rest == 3) *o++ = static_cast<char>(n >> 8 & 0xFF);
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
