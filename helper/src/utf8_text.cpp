/*
 * Decodes UTF-8 one sequence at a time and builds validation on top of that decoder, with a
 * shortcut over runs of ASCII.
 */
#include "utf8_text.hpp"

#include <cstdint>
#include <cstring>

namespace tovan::helper {

char32_t next_code_point(std::string_view s, std::size_t& i) {
  // The caller must keep i below s.size(), since the lead byte is read unchecked.
  unsigned char c = static_cast<unsigned char>(s[i]);
  int len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
  if (len == 0 || i + static_cast<std::size_t>(len) > s.size()) {
    ++i;
    return 0xFFFD;
  }
  // Keeps the payload bits of the lead byte: for 0xE2, len is 3, the mask 0x0F and the result 2.
  char32_t cp = len == 1 ? c : c & (0x7F >> len);
  for (int k = 1; k < len; ++k) {
    unsigned char cc = static_cast<unsigned char>(s[i + static_cast<std::size_t>(k)]);
    if ((cc >> 6) != 2) {
      ++i;
      return 0xFFFD;
    }
    cp = (cp << 6) | (cc & 0x3F);
  }
  // Smallest code point for each length, indexed by len: C0 80 decodes to 0, below 0x80, and is
  // refused as overlong.
  static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    ++i;
    return 0xFFFD;
  }
  i += static_cast<std::size_t>(len);
  return cp;
}

bool is_valid_utf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    // Request lines are mostly ASCII: eight such bytes at a time.
    if (s.size() - i >= 8) {
      std::uint64_t word;
      std::memcpy(&word, s.data() + i, 8);
      if ((word & 0x8080808080808080u) == 0) {
        i += 8;
        continue;
      }
    }
    std::size_t at = i;
    if (next_code_point(s, i) == 0xFFFD) {
      // U+FFFD itself is three bytes; a bad sequence moves one.
      if (i - at != 3) return false;
    }
  }
  return true;
}

}  // namespace tovan::helper
