#pragma once
// Standard padded base64 of test bodies, written apart from the code under
// test: six bits at a time from a running bit count.

#include <string>
#include <string_view>

namespace tovan::test {

inline std::string base64(std::string_view bytes) {
  static constexpr std::string_view kDigits = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  const std::size_t bits = bytes.size() * 8;
  for (std::size_t at = 0; at < bits; at += 6) {
    unsigned v = 0;
    for (std::size_t b = at; b < at + 6; ++b) {
      const unsigned bit = b < bits ? (static_cast<unsigned char>(bytes[b / 8]) >> (7 - b % 8)) & 1u : 0u;
      v = (v << 1) | bit;
    }
    out.push_back(kDigits[v]);
  }
  while (out.size() % 4 != 0) out.push_back('=');
  return out;
}

}  // namespace tovan::test
