/*
 * Converts between UTF-8, UTF-32 and little-endian UTF-16, and trims Unicode white space. next
 * decodes one code point and append encodes one, and the lenient conversions are built from that
 * pair, with kReplacement standing in for malformed input. The strict variants check their input
 * first and return none instead of replacing anything. valid applies the same lead byte table as
 * next, so both agree on what is well formed.
 */
#include "tovan/core/utf8.hpp"

#include <cstdint>
#include <cstring>

namespace tovan::utf8 {

namespace {

bool is_cont(unsigned char b) { return (b & 0xC0) == 0x80; }

// Bytes needed after a lead byte and the allowed range of the first of them
// (which rules out overlong forms, surrogates and values past U+10FFFF).
struct Lead {
  // Holds -1 for a byte that cannot start a sequence, so test it before using it as a count.
  int extra;
  // Applies to the first continuation byte only; later ones may be anything from 0x80 to 0xBF.
  unsigned char lo, hi;
};

Lead lead_of(unsigned char b) {
  if (b >= 0xC2 && b <= 0xDF) return {1, 0x80, 0xBF};
  // E0 A0 80 is U+0800, the first value that needs three bytes; a smaller second byte would be an
  // overlong form.
  if (b == 0xE0) return {2, 0xA0, 0xBF};
  if ((b >= 0xE1 && b <= 0xEC) || b == 0xEE || b == 0xEF) return {2, 0x80, 0xBF};
  // ED 9F BF is U+D7FF, the last value before the surrogates.
  if (b == 0xED) return {2, 0x80, 0x9F};
  if (b == 0xF0) return {3, 0x90, 0xBF};
  if (b >= 0xF1 && b <= 0xF3) return {3, 0x80, 0xBF};
  // F4 8F BF BF is U+10FFFF, the highest code point.
  if (b == 0xF4) return {3, 0x80, 0x8F};
  return {-1, 0, 0};
}

}  // namespace

// Needs pos < text.size(). Moves pos forward by at least one byte even on bad input, so loops over
// it always end.
char32_t next(std::string_view text, std::size_t& pos) {
  const auto b0 = static_cast<unsigned char>(text[pos]);
  if (b0 < 0x80) {
    ++pos;
    return b0;
  }
  const Lead lead = lead_of(b0);
  if (lead.extra < 0) {
    ++pos;
    return kReplacement;
  }
  // The shift leaves just the payload bits of the lead: five, four or three for one, two or three
  // extra bytes. E2 82 AC starts as 0x2, grows to 0x82 and ends as 0x20AC.
  char32_t cp = b0 & (0x3F >> lead.extra);
  std::size_t i = pos + 1;
  for (int k = 0; k < lead.extra; ++k, ++i) {
    if (i >= text.size()) {
      // A sequence cut off by the end of the text gives a single replacement for all its bytes.
      pos = i;
      return kReplacement;
    }
    const auto b = static_cast<unsigned char>(text[i]);
    const bool ok = k == 0 ? (b >= lead.lo && b <= lead.hi) : is_cont(b);
    if (!ok) {
      // The byte that does not fit is left for the next call, as it may start a character of its
      // own: E2 41 gives a replacement and then "A".
      pos = i;
      return kReplacement;
    }
    cp = (cp << 6) | (b & 0x3F);
  }
  pos = i;
  return cp;
}

bool valid(std::string_view bytes) {
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    // Skip ASCII eight bytes at a time.
    while (pos + 8 <= bytes.size()) {
      std::uint64_t word;
      std::memcpy(&word, bytes.data() + pos, 8);
      // The mask picks the top bit of each of the eight bytes, so the result does not depend on
      // byte order.
      if (word & 0x8080808080808080ULL) break;
      pos += 8;
    }
    if (pos >= bytes.size()) break;
    const auto b0 = static_cast<unsigned char>(bytes[pos]);
    if (b0 < 0x80) {
      ++pos;
      continue;
    }
    const Lead lead = lead_of(b0);
    // pos + extra is the index of the last byte needed. The negative case is tested first so that
    // -1 is never cast to a huge size.
    if (lead.extra < 0 || pos + static_cast<std::size_t>(lead.extra) >= bytes.size()) return false;
    const auto b1 = static_cast<unsigned char>(bytes[pos + 1]);
    if (b1 < lead.lo || b1 > lead.hi) return false;
    for (int k = 2; k <= lead.extra; ++k) {
      if (!is_cont(static_cast<unsigned char>(bytes[pos + k]))) return false;
    }
    pos += static_cast<std::size_t>(lead.extra) + 1;
  }
  return true;
}

// Does not check cp. A surrogate would be written as three bytes that valid refuses, so from_u32
// expects text without them.
void append(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

std::string lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    // Copy runs of ASCII straight through; most bodies are all ASCII.
    const std::size_t start = pos;
    while (pos < bytes.size() && static_cast<unsigned char>(bytes[pos]) < 0x80) ++pos;
    out.append(bytes.substr(start, pos - start));
    if (pos < bytes.size()) append(out, next(bytes, pos));
  }
  return out;
}

std::u32string to_u32(std::string_view text) {
  std::u32string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) out.push_back(next(text, pos));
  return out;
}

std::string from_u32(std::u32string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char32_t cp : text) append(out, cp);
  return out;
}

std::string to_utf16le(std::string_view text) {
  std::string out;
  // Two bytes out for each byte in is enough for valid text: ASCII doubles, and a four-byte
  // character becomes four bytes.
  out.reserve(text.size() * 2);
  auto unit = [&out](char32_t u) {
    out.push_back(static_cast<char>(u & 0xFF));
    out.push_back(static_cast<char>(u >> 8));
  };
  std::size_t pos = 0;
  while (pos < text.size()) {
    char32_t cp = next(text, pos);
    if (cp >= 0x10000) {
      // U+1F600 leaves 0xF600, whose upper ten bits give D83D and whose lower ten give DE00.
      cp -= 0x10000;
      unit(0xD800 + (cp >> 10));
      unit(0xDC00 + (cp & 0x3FF));
    } else {
      unit(cp);
    }
  }
  return out;
}

std::string from_utf16le(std::string_view bytes) {
  std::string out;
  // An odd last byte is dropped by the division; from_utf16le_strict refuses such input.
  const std::size_t n = bytes.size() / 2;
  out.reserve(n);
  auto unit = [&](std::size_t k) {
    return static_cast<char32_t>(static_cast<unsigned char>(bytes[2 * k]) |
                                 (static_cast<unsigned char>(bytes[2 * k + 1]) << 8));
  };
  for (std::size_t k = 0; k < n; ++k) {
    const char32_t u = unit(k);
    // The k + 1 < n test has to come before unit(k + 1), which would otherwise read past the end.
    if (u >= 0xD800 && u <= 0xDBFF && k + 1 < n && unit(k + 1) >= 0xDC00 && unit(k + 1) <= 0xDFFF) {
      append(out, 0x10000 + ((u - 0xD800) << 10) + (unit(k + 1) - 0xDC00));
      ++k;
    } else if (u >= 0xD800 && u <= 0xDFFF) {
      append(out, kReplacement);
    } else {
      append(out, u);
    }
  }
  return out;
}

std::optional<std::string> to_utf16le_strict(std::string_view text) {
  if (!valid(text)) return std::nullopt;
  return to_utf16le(text);
}

std::optional<std::string> from_utf16le_strict(std::string_view bytes) {
  if (bytes.size() % 2 != 0) return std::nullopt;
  bool high_open = false;
  for (std::size_t i = 0; i < bytes.size(); i += 2) {
    const unsigned u = static_cast<unsigned char>(bytes[i]) | (static_cast<unsigned char>(bytes[i + 1]) << 8);
    const bool high = u >= 0xD800 && u <= 0xDBFF;
    const bool low = u >= 0xDC00 && u <= 0xDFFF;
    // A low surrogate must come exactly when a high one is open. This one test catches both a high
    // half without its partner and a low half on its own.
    if (high_open != low) return std::nullopt;
    high_open = high;
  }
  // The text ended right after a high surrogate.
  if (high_open) return std::nullopt;
  return from_utf16le(bytes);
}

bool is_white_space(char32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 ||
         cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 ||
         cp == 0x202F || cp == 0x205F || cp == 0x3000;
}

std::string_view trim(std::string_view text) {
  // Leading: decode forward.
  std::size_t pos = 0;
  while (pos < text.size()) {
    // Decodes on a copy, so that pos moves only past white space and not past the first character
    // to keep.
    std::size_t at = pos;
    if (!is_white_space(next(text, at))) break;
    pos = at;
  }
  text.remove_prefix(pos);
  // Trailing: step back to the start of the last code point, which in valid
  // UTF-8 is the last byte that is not a continuation byte.
  while (!text.empty()) {
    std::size_t start = text.size() - 1;
    // Steps back over three bytes at most, since a sequence has no more than four.
    while (start > 0 && is_cont(static_cast<unsigned char>(text[start])) &&
           text.size() - start < 4)
      --start;
    std::size_t at = start;
    const char32_t cp = next(text, at);
    // If decoding from start does not end exactly at the end of the text, the tail is malformed
    // and is left in place.
    if (at != text.size() || !is_white_space(cp)) break;
    text.remove_suffix(text.size() - start);
  }
  return text;
}

std::u32string_view trim(std::u32string_view text) {
  while (!text.empty() && is_white_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_white_space(text.back())) text.remove_suffix(1);
  return text;
}

}  // namespace tovan::utf8
