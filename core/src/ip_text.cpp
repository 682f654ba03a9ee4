/*
 * Parses IPv4 and IPv6 text into address bytes, masks them to a prefix and prints them in short
 * form. An IPv4 address occupies the first four bytes, and the v6 flag tells the printer which
 * form to use. IPv6 text is split at "::" into two lists of 16-bit words, which are then placed
 * from the front and from the back of the address.
 */
#include "tovan/core/ip_text.hpp"

#include <fmt/format.h>

#include <vector>

#include "tovan/core/hex.hpp"

namespace tovan {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

std::optional<std::array<std::uint8_t, 4>> parse_dotted(std::string_view text) {
  std::array<std::uint8_t, 4> out{};
  std::size_t part = 0;
  std::size_t pos = 0;
  while (true) {
    std::size_t end = text.find('.', pos);
    std::string_view piece = text.substr(pos, end == std::string_view::npos ? text.npos : end - pos);
    // Testing part here stops a fifth number before it is written past the array. The empty check
    // refuses leading, doubled and trailing dots, and three digits at most keep value below 1000.
    if (part == 4 || piece.empty() || piece.size() > 3) return std::nullopt;
    // Leading zeros are refused because some parsers read them as octal; a lone "0" is fine.
    if (piece.size() > 1 && piece[0] == '0') return std::nullopt;
    unsigned value = 0;
    for (char c : piece) {
      if (!is_digit(c)) return std::nullopt;
      value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (value > 255) return std::nullopt;
    out[part++] = static_cast<std::uint8_t>(value);
    if (end == std::string_view::npos) break;
    pos = end + 1;
  }
  if (part != 4) return std::nullopt;
  return out;
}

// Reads the groups of one side of a "::" (or of a whole address without one)
// as 16-bit words; an IPv4 tail counts as two words when allowed.
bool parse_groups(std::string_view text, bool allow_v4_tail, std::vector<std::uint16_t>& words) {
  // An empty side is valid because "::" may start or end the address.
  if (text.empty()) return true;
  std::size_t pos = 0;
  while (true) {
    std::size_t end = text.find(':', pos);
    std::string_view piece = text.substr(pos, end == std::string_view::npos ? text.npos : end - pos);
    // Only the last piece may be dotted. This branch returns without the word limit below, so the
    // caller's count check is what refuses an address that is too long.
    if (end == std::string_view::npos && allow_v4_tail && piece.find('.') != piece.npos) {
      auto v4 = parse_dotted(piece);
      if (!v4) return false;
      words.push_back(static_cast<std::uint16_t>((*v4)[0] << 8 | (*v4)[1]));
      words.push_back(static_cast<std::uint16_t>((*v4)[2] << 8 | (*v4)[3]));
      return true;
    }
    if (piece.empty() || piece.size() > 4) return false;
    unsigned value = 0;
    for (char c : piece) {
      int h = hex_digit_value(c);
      if (h < 0) return false;
      value = value * 16 + static_cast<unsigned>(h);
    }
    words.push_back(static_cast<std::uint16_t>(value));
    if (words.size() > 8) return false;
    if (end == std::string_view::npos) return true;
    pos = end + 1;
  }
}

}  // namespace

std::optional<IpAddr> parse_ipv4(std::string_view text) {
  auto dotted = parse_dotted(text);
  if (!dotted) return std::nullopt;
  IpAddr addr;
  for (std::size_t i = 0; i < 4; ++i) addr.bytes[i] = (*dotted)[i];
  return addr;
}

std::optional<IpAddr> parse_ipv6(std::string_view text) {
  std::vector<std::uint16_t> head, tail;
  std::size_t gap = text.find("::");
  if (gap == std::string_view::npos) {
    if (!parse_groups(text, true, head) || head.size() != 8) return std::nullopt;
  } else {
    // No IPv4 tail is allowed before the gap, as it must be the last part of the address.
    if (!parse_groups(text.substr(0, gap), false, head)) return std::nullopt;
    if (!parse_groups(text.substr(gap + 2), true, tail)) return std::nullopt;
    // "::" stands for at least one zero group.
    if (head.size() + tail.size() > 7) return std::nullopt;
  }
  IpAddr addr;
  addr.v6 = true;
  auto put = [&](std::size_t index, std::uint16_t word) {
    addr.bytes[2 * index] = static_cast<std::uint8_t>(word >> 8);
    addr.bytes[2 * index + 1] = static_cast<std::uint8_t>(word & 0xff);
  };
  for (std::size_t i = 0; i < head.size(); ++i) put(i, head[i]);
  for (std::size_t i = 0; i < tail.size(); ++i) put(8 - tail.size() + i, tail[i]);
  return addr;
}

std::optional<IpAddr> parse_ip(std::string_view text) {
  // The order cannot misread an IPv6 address, since a colon is never accepted in dotted form.
  if (auto v4 = parse_ipv4(text)) return v4;
  return parse_ipv6(text);
}

// Clears every bit after the first prefix bits, counted from byte 0 in both families. A prefix as
// long as the array or longer changes nothing.
IpAddr mask_to_prefix(IpAddr addr, unsigned prefix) {
  for (unsigned i = 0; i < addr.bytes.size(); ++i) {
    unsigned first_bit = i * 8;
    if (prefix >= first_bit + 8) continue;
    unsigned keep = prefix > first_bit ? prefix - first_bit : 0;
    // The cast keeps the low byte of the shifted mask. For prefix 20, byte 2 has keep 4, and
    // 0xff00 >> 4 is 0x0ff0, giving 0xf0; byte 3 has keep 0 and is cleared.
    addr.bytes[i] &= static_cast<std::uint8_t>(0xff00u >> keep);
  }
  return addr;
}

std::string ip_to_text(const IpAddr& addr) {
  const auto& b = addr.bytes;
  if (!addr.v6) return fmt::format("{}.{}.{}.{}", b[0], b[1], b[2], b[3]);

  // Ten zero bytes followed by ff ff mark an IPv4-mapped address, printed with a dotted tail that
  // parse_ipv6 reads back.
  bool mapped = b[10] == 0xff && b[11] == 0xff;
  for (std::size_t i = 0; i < 10 && mapped; ++i) mapped = b[i] == 0;
  if (mapped) return fmt::format("::ffff:{}.{}.{}.{}", b[12], b[13], b[14], b[15]);

  std::array<unsigned, 8> words{};
  for (std::size_t i = 0; i < 8; ++i) words[i] = static_cast<unsigned>(b[2 * i] << 8 | b[2 * i + 1]);

  // Longest run of at least two zero groups; a later run must be strictly longer.
  std::size_t best_start = 8, best_len = 1;
  for (std::size_t i = 0; i < 8;) {
    if (words[i] != 0) {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < 8 && words[j] == 0) ++j;
    if (j - i > best_len) {
      best_start = i;
      best_len = j - i;
    }
    i = j;
  }

  std::string out;
  for (std::size_t i = 0; i < 8; ++i) {
    // With no run found best_start stays 8, which i never reaches. For 2001:db8::1 the run starts
    // at 2 with length 5, so i moves to 6 and the loop's increment takes it to the last word.
    if (i == best_start) {
      out += "::";
      i += best_len - 1;
      continue;
    }
    // No separator is added straight after "::", which already ends in a colon.
    if (!out.empty() && out.back() != ':') out += ':';
    out += fmt::format("{:x}", words[i]);
  }
  return out;
}

}  // namespace tovan
