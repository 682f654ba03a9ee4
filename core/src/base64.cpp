#include "base64.hpp"

#include <algorithm>
#include <array>
#include <climits>
#include <cstdint>

#include <openssl/evp.h>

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
// variant demands and no stray bits after the last byte. The checks are ours;
// OpenSSL does the decoding.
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

  // OpenSSL reads the standard padded form; others are rewritten into it.
  const std::size_t missing = (4 - data.size() % 4) % 4;
  std::string rewritten;
  std::string_view in = s;
  if (url || pad != missing) {
    rewritten.assign(data);
    if (url) {
      for (char& c : rewritten) c = c == '-' ? '+' : c == '_' ? '/' : c;
    }
    rewritten.append(missing, '=');
    in = rewritten;
  }
  std::string out(in.size() / 4 * 3, '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(in.data()),
                                static_cast<int>(in.size()));
  if (n < 0) return std::nullopt;
  out.resize(static_cast<std::size_t>(n) - missing);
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
