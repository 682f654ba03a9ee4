#include "tovan/core/redact.hpp"

#include <array>
#include <cstdint>

#include "tovan/core/utf8.hpp"

namespace tovan {
namespace {

// Byte classes for the hand-written scanners; non-ASCII bytes have none.
enum : std::uint8_t {
  kAddr = 1,       // may appear in an address token
  kTail = 2,       // trailing '-' '.' ':' set aside from a token
  kSep = 4,        // splits a token into pieces
  kHex = 8,
  kDigit = 16,
  kAlpha = 32,
  kLinkDelim = 64, // ASCII link delimiters (white space and quote-like marks)
  kDotColon = 128,
};

constexpr std::array<std::uint8_t, 256> make_classes() {
  std::array<std::uint8_t, 256> t{};
  for (int c = '0'; c <= '9'; ++c) t[c] |= kAddr | kHex | kDigit;
  for (int c = 'a'; c <= 'z'; ++c) t[c] |= kAddr | kAlpha;
  for (int c = 'A'; c <= 'Z'; ++c) t[c] |= kAddr | kAlpha;
  for (int c = 'a'; c <= 'f'; ++c) t[c] |= kHex;
  for (int c = 'A'; c <= 'F'; ++c) t[c] |= kHex;
  for (char c : std::string_view("%-.:[]_")) t[static_cast<std::uint8_t>(c)] |= kAddr;
  for (char c : std::string_view("-.:")) t[static_cast<std::uint8_t>(c)] |= kTail;
  for (char c : std::string_view(".:")) t[static_cast<std::uint8_t>(c)] |= kDotColon;
  for (char c : std::string_view("-.:_")) t[static_cast<std::uint8_t>(c)] |= kSep;
  for (int c = 0x09; c <= 0x0d; ++c) t[c] |= kLinkDelim;
  for (char c : std::string_view(" \"'(),<>`")) t[static_cast<std::uint8_t>(c)] |= kLinkDelim;
  return t;
}

constexpr auto kClass = make_classes();

inline bool has(char c, std::uint8_t cls) { return (kClass[static_cast<std::uint8_t>(c)] & cls) != 0; }

// Plain loops instead of find(): tokens are short, and a library call per
// token costs more than the scan itself.
inline std::size_t index_of(std::string_view s, char c, std::size_t from = 0) {
  for (std::size_t i = from; i < s.size(); ++i) {
    if (s[i] == c) return i;
  }
  return std::string_view::npos;
}

inline std::size_t last_index_of(std::string_view s, char c) {
  for (std::size_t i = s.size(); i > 0; --i) {
    if (s[i - 1] == c) return i - 1;
  }
  return std::string_view::npos;
}

// Position of `needle` (at least two bytes) in `s` from `from`; the first two
// bytes are checked inline before the rest is compared.
inline std::size_t find_name(std::string_view s, std::string_view needle, std::size_t from) {
  if (needle.size() > s.size()) return std::string_view::npos;
  const char a = needle[0], b = needle[1];
  const std::size_t last = s.size() - needle.size();
  for (std::size_t i = from; i <= last; ++i) {
    if (s[i] == a && s[i + 1] == b && s.compare(i + 2, needle.size() - 2, needle.substr(2)) == 0) return i;
  }
  return std::string_view::npos;
}

inline bool has_scheme_mark(std::string_view s) {
  for (std::size_t i = 0; i + 2 < s.size(); ++i) {
    if (s[i] == ':' && s[i + 1] == '/' && s[i + 2] == '/') return true;
  }
  return false;
}

// Byte length of the Unicode white-space character starting at s[i], or 0.
// Beyond ASCII: U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029,
// U+202F, U+205F, U+3000.
std::size_t space_at(std::string_view s, std::size_t i) {
  const auto b = [&](std::size_t k) { return static_cast<std::uint8_t>(s[i + k]); };
  const std::uint8_t c = b(0);
  if (c < 0x80) return (c == ' ' || (c >= 0x09 && c <= 0x0d)) ? 1 : 0;
  const std::size_t left = s.size() - i;
  if (c == 0xC2) return (left >= 2 && (b(1) == 0x85 || b(1) == 0xA0)) ? 2 : 0;
  if (left < 3) return 0;
  if (c == 0xE1) return (b(1) == 0x9A && b(2) == 0x80) ? 3 : 0;
  if (c == 0xE3) return (b(1) == 0x80 && b(2) == 0x80) ? 3 : 0;
  if (c != 0xE2) return 0;
  if (b(1) == 0x80) {
    const std::uint8_t d = b(2);
    return ((d >= 0x80 && d <= 0x8A) || d == 0xA8 || d == 0xA9 || d == 0xAF) ? 3 : 0;
  }
  return (b(1) == 0x81 && b(2) == 0x9F) ? 3 : 0;
}

// Whether replacing some text by "<name>" could make `name` appear where it
// was not: only when the name overlaps a placeholder, i.e. a prefix of it is
// a suffix of the placeholder, a suffix of it a prefix, or one holds the other.
bool may_arise_from_placeholder(std::string_view name) {
  const std::string_view p = kNamePlaceholder;
  if (p.find(name) != std::string_view::npos || name.find(p) != std::string_view::npos) return true;
  for (std::size_t k = 1; k < p.size() && k <= name.size(); ++k) {
    if (name.substr(0, k) == p.substr(p.size() - k) || name.substr(name.size() - k) == p.substr(0, k))
      return true;
  }
  return false;
}

// Pass 1 the direct way: each name in list order, on the result of the previous
// one, whole occurrences left to right without overlap.
bool replace_names_in_turn(std::string_view text, std::span<const std::string> names, std::string& out) {
  bool changed = false;
  std::string cur;
  std::string_view in = text;
  for (const auto& name : names) {
    if (utf8::trim(name).size() < 2) continue;
    std::size_t pos = find_name(in, name, 0);
    if (pos == std::string_view::npos) continue;
    std::string next;
    next.reserve(in.size() + 16);
    std::size_t from = 0;
    while (pos != std::string_view::npos) {
      next.append(in, from, pos - from);
      next.append(kNamePlaceholder);
      from = pos + name.size();
      pos = find_name(in, name, from);
    }
    next.append(in, from);
    cur = std::move(next);
    in = cur;
    changed = true;
  }
  if (changed) out = std::move(cur);
  return changed;
}

// Pass 1. One scan finds every occurrence of every name in the original
// text. When they do not touch one another, and no name can arise from a
// placeholder, replacing them all at once gives exactly what replacing name
// after name gives; otherwise the names are replaced in turn. Returns false
// when nothing matched, leaving `out` untouched.
bool replace_names(std::string_view text, std::span<const std::string> names, std::string& out) {
  constexpr std::size_t kMaxQuick = 64;
  if (names.size() > kMaxQuick) return replace_names_in_turn(text, names, out);

  std::array<bool, 256> first{};
  std::array<bool, kMaxQuick> eligible{};
  bool any_eligible = false;
  for (std::size_t k = 0; k < names.size(); ++k) {
    const auto& n = names[k];
    if (utf8::trim(n).size() < 2) continue;
    if (may_arise_from_placeholder(n)) return replace_names_in_turn(text, names, out);
    eligible[k] = true;
    first[static_cast<std::uint8_t>(n[0])] = true;
    any_eligible = true;
  }
  if (!any_eligible) return false;

  struct Hit {
    std::size_t pos, len;
  };
  std::array<Hit, 32> hits;
  std::size_t hit_count = 0, last_end = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (!first[static_cast<std::uint8_t>(text[i])]) continue;
    for (std::size_t k = 0; k < names.size(); ++k) {
      const std::string& n = names[k];
      if (!eligible[k] || n.size() > text.size() - i || n[1] != text[i + 1] || n[0] != text[i] ||
          text.compare(i, n.size(), n) != 0)
        continue;
      // Touching occurrences, or more than fit here: let the exact way decide.
      if (i < last_end || hit_count == hits.size()) return replace_names_in_turn(text, names, out);
      hits[hit_count++] = {i, n.size()};
      last_end = i + n.size();
    }
  }
  if (hit_count == 0) return false;

  out.clear();
  out.reserve(text.size() + hit_count * kNamePlaceholder.size());
  std::size_t from = 0;
  for (std::size_t h = 0; h < hit_count; ++h) {
    out.append(text, from, hits[h].pos - from);
    out.append(kNamePlaceholder);
    from = hits[h].pos + hits[h].len;
  }
  out.append(text, from);
  return true;
}

// Length of the link delimiter at s[i], or 0.
inline std::size_t link_delim_at(std::string_view s, std::size_t i) {
  const char c = s[i];
  if (static_cast<std::uint8_t>(c) < 0x80) return has(c, kLinkDelim) ? 1 : 0;
  return space_at(s, i);
}

// Pass 2: tokens between link delimiters that hold "://" become "<url>".
void replace_links(std::string_view text, std::string& out) {
  out.clear();
  out.reserve(text.size());
  std::size_t start = 0, i = 0;
  auto flush = [&](std::size_t end) {
    if (end > start) {
      std::string_view tok = text.substr(start, end - start);
      if (has_scheme_mark(tok)) out.append(kUrlPlaceholder);
      else out.append(tok);
    }
  };
  while (i < text.size()) {
    std::size_t n = link_delim_at(text, i);
    if (n == 0) {
      ++i;
      continue;
    }
    flush(i);
    out.append(text, i, n);
    i += n;
    start = i;
  }
  flush(i);
}

bool all_of(std::string_view s, std::uint8_t cls) {
  for (char c : s) {
    if (!has(c, cls)) return false;
  }
  return true;
}

enum class Mask { Keep, Ip, Id, Host };

bool is_ipv6_like(std::string_view inner) {
  std::string_view front = inner.substr(0, index_of(inner, '%'));
  int colons = 0;
  bool hex_digit = false;
  for (char c : front) {
    if (c == ':') ++colons;
    else if (has(c, kHex)) hex_digit = true;
    else if (c != '.') return false;
  }
  if (colons < 2 || !hex_digit) return false;
  std::size_t from = 0;
  while (true) {
    std::size_t colon = index_of(front, ':', from);
    std::string_view piece = front.substr(from, colon == std::string_view::npos ? colon : colon - from);
    if (piece.size() >= 5 && !is_ip_literal(piece)) return false;
    if (colon == std::string_view::npos) return true;
    from = colon + 1;
  }
}

bool is_file_suffix(std::string_view label) {
  static constexpr std::string_view kSuffixes[] = {"json", "toml", "yaml", "log", "exe", "dll", "mrs",
                                                   "txt",  "zip",  "tsx",  "rs",  "py",  "ts"};
  for (auto s : kSuffixes) {
    if (label == s) return true;
  }
  return false;
}

bool is_host_name(std::string_view inner) {
  std::size_t last_dot = last_index_of(inner, '.');
  if (last_dot == std::string_view::npos) return false;
  std::string_view last = inner.substr(last_dot + 1);
  if (last.size() < 2 || last.size() > 63 || !all_of(last, kAlpha) || is_file_suffix(last)) return false;
  std::size_t from = 0;
  while (from <= last_dot) {
    std::size_t dot = index_of(inner, '.', from);
    std::string_view label = inner.substr(from, dot - from);
    if (label.empty() || label.size() > 63) return false;
    for (char c : label) {
      if (!has(c, kAlpha | kDigit) && c != '-') return false;
    }
    from = dot + 1;
  }
  return true;
}

bool has_id_like_piece(std::string_view inner) {
  std::size_t start = 0;
  for (std::size_t i = 0; i <= inner.size(); ++i) {
    if (i == inner.size() || has(inner[i], kSep)) {
      if (is_id_like(inner.substr(start, i - start))) return true;
      start = i + 1;
    }
  }
  return false;
}

// The rule chain for one address token; `tail` receives the trailing
// '-' '.' ':' run that a placeholder keeps.
Mask classify(std::string_view token, std::string_view& tail) {
  std::size_t core_len = token.size();
  while (core_len > 0 && has(token[core_len - 1], kTail)) --core_len;
  tail = token.substr(core_len);
  std::string_view inner = token.substr(0, core_len);
  while (!inner.empty() && (inner.front() == '[' || inner.front() == ']')) inner.remove_prefix(1);
  while (!inner.empty() && (inner.back() == '[' || inner.back() == ']')) inner.remove_suffix(1);

  // A word with only its tail punctuated, such as a label "state:".
  if (inner.size() < 12 && index_of(inner, '.') == std::string_view::npos &&
      index_of(inner, ':') == std::string_view::npos)
    return Mask::Keep;

  std::string_view host = inner;
  if (std::size_t colon = last_index_of(inner, ':'); colon != std::string_view::npos) {
    std::string_view port = inner.substr(colon + 1);
    if (!port.empty() && all_of(port, kDigit)) host = inner.substr(0, colon);
  }
  if (is_ip_literal(host) || is_ipv6_like(inner)) return Mask::Ip;
  if (is_id_like(inner)) return Mask::Id;
  if (is_host_name(inner)) return Mask::Host;
  if (has_id_like_piece(inner)) return Mask::Id;
  return Mask::Keep;
}

std::string_view placeholder(Mask m) {
  switch (m) {
    case Mask::Ip: return kIpPlaceholder;
    case Mask::Id: return kIdPlaceholder;
    case Mask::Host: return kHostPlaceholder;
    case Mask::Keep: break;
  }
  return {};
}

// Pass 3: every run of address characters goes through the rule chain.
// Only a token holding '.' or ':' or a run of 12 hex digits can match a
// rule, so the walk looks for those bytes alone (a loop with almost no
// unpredictable branches) and widens each find to its whole token. Kept text
// is copied in one piece up to the next masked token.
void replace_addresses(std::string_view text, std::string& out) {
  out.clear();
  out.reserve(text.size() + 16);
  const std::size_t n = text.size();
  std::size_t copied = 0, i = 0;
  while (i < n) {
    std::size_t hex_run = 0;
    for (; i < n; ++i) {
      const std::uint8_t cls = kClass[static_cast<std::uint8_t>(text[i])];
      hex_run = (cls & kHex) ? hex_run + 1 : 0;
      if ((cls & kDotColon) || hex_run >= 12) break;
    }
    if (i == n) break;
    // Hex runs and '.' ':' are address characters, so i lies inside a token
    // that starts after everything handled so far.
    std::size_t start = i, end = i;
    while (start > copied && has(text[start - 1], kAddr)) --start;
    while (end < n && has(text[end], kAddr)) ++end;
    i = end;
    std::string_view tail;
    const Mask mask = classify(text.substr(start, end - start), tail);
    if (mask == Mask::Keep) continue;
    out.append(text, copied, start - copied);
    out.append(placeholder(mask));
    out.append(tail);
    copied = end;
  }
  out.append(text, copied);
}

constexpr std::size_t kProxyNameSize = 12;  // "t-" and ten hex digits

constexpr std::array<std::int8_t, 256> make_lower_hex() {
  std::array<std::int8_t, 256> t{};
  for (auto& v : t) v = -1;
  for (int c = '0'; c <= '9'; ++c) t[c] = static_cast<std::int8_t>(c - '0');
  for (int c = 'a'; c <= 'f'; ++c) t[c] = static_cast<std::int8_t>(c - 'a' + 10);
  return t;
}

constexpr auto kLowerHex = make_lower_hex();

// Whether a proxy name starts at s[i] (twelve bytes must be left), and its
// ten digits as a number.
inline bool proxy_name_at(std::string_view s, std::size_t i, std::uint64_t& digits) {
  if (s[i] != 't' || s[i + 1] != '-') return false;
  std::uint64_t v = 0;
  for (std::size_t k = i + 2; k < i + kProxyNameSize; ++k) {
    const std::int8_t d = kLowerHex[static_cast<std::uint8_t>(s[k])];
    if (d < 0) return false;
    v = v << 4 | static_cast<std::uint64_t>(d);
  }
  digits = v;
  return true;
}

// Pass 1 when every name is a proxy name: one walk over the text, each place
// with the names' shape looked up in the set. Two such places never overlap
// ('t' is no hex digit) and "<name>" holds no hex run a name could end in, so
// this is what replacing the names one after another gives.
bool replace_proxy_names(std::string_view text, const std::unordered_set<std::uint64_t>& names, std::string& out) {
  if (names.empty() || text.size() < kProxyNameSize) return false;
  const std::size_t last = text.size() - kProxyNameSize;
  bool any = false;
  std::size_t copied = 0;
  for (std::size_t i = text.find('t'); i <= last; i = text.find('t', i)) {
    std::uint64_t digits = 0;
    if (!proxy_name_at(text, i, digits) || !names.contains(digits)) {
      ++i;
      continue;
    }
    if (!any) {
      out.clear();
      out.reserve(text.size());
      any = true;
    }
    out.append(text, copied, i - copied);
    out.append(kNamePlaceholder);
    i += kProxyNameSize;
    copied = i;
  }
  if (any) out.append(text, copied);
  return any;
}

// Passes 2 and 3.
std::string redact_links_and_addresses(std::string_view text) {
  std::string linked;
  // A "://" can only sit inside a token, so without one pass 2 changes nothing.
  if (text.find("://") != std::string_view::npos) {
    replace_links(text, linked);
    text = linked;
  }
  std::string out;
  replace_addresses(text, out);
  return out;
}

}  // namespace

bool is_ip_literal(std::string_view text) {
  int parts = 0;
  std::size_t from = 0;
  while (true) {
    std::size_t dot = index_of(text, '.', from);
    std::string_view part = text.substr(from, dot == std::string_view::npos ? dot : dot - from);
    if (++parts > 4 || part.empty() || part.size() > 3 || !all_of(part, kDigit)) return false;
    int value = 0;
    for (char c : part) value = value * 10 + (c - '0');
    if (value > 255) return false;
    if (dot == std::string_view::npos) return parts == 4;
    from = dot + 1;
  }
}

bool is_id_like(std::string_view text) {
  if (text.size() < 12) return false;
  bool digit = false;
  for (char c : text) {
    if (!has(c, kHex)) return false;
    digit = digit || has(c, kDigit);
  }
  return digit;
}

std::string redact_line(std::string_view text, std::span<const std::string> node_names) {
  std::string named;
  if (replace_names(text, node_names, named)) text = named;
  return redact_links_and_addresses(text);
}

RedactNames::RedactNames(std::span<const std::string> names) {
  proxy_names_.reserve(names.size());
  for (const auto& name : names) {
    std::uint64_t digits = 0;
    if (name.size() == kProxyNameSize && proxy_name_at(name, 0, digits)) {
      proxy_names_.insert(digits);
    } else if (utf8::trim(name).size() >= 2) {
      other_names_.assign(names.begin(), names.end());
      proxy_names_ = {};
      return;
    }
  }
}

std::string redact_line(std::string_view text, const RedactNames& names) {
  std::string named;
  const bool replaced = names.other_names_.empty() ? replace_proxy_names(text, names.proxy_names_, named)
                                                   : replace_names(text, names.other_names_, named);
  if (replaced) text = named;
  return redact_links_and_addresses(text);
}

}  // namespace tovan
