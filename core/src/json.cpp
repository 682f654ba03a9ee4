#include "tovan/core/json.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <set>
#include <stdexcept>

#include <fmt/format.h>

#include "tovan/core/utf8.hpp"

namespace tovan::json {

// ---------------------------------------------------------------- errors

std::string_view kind_name(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::Syntax: return "syntax error";
    case ErrorKind::InvalidType: return "invalid type";
    case ErrorKind::InvalidValue: return "invalid value";
    case ErrorKind::InvalidLength: return "invalid length";
    case ErrorKind::MissingField: return "missing field";
    case ErrorKind::DuplicateField: return "duplicate field";
    case ErrorKind::UnknownVariant: return "unknown variant";
  }
  return "error";
}

std::string Error::message() const {
  switch (kind) {
    case ErrorKind::Syntax: return subject;
    case ErrorKind::InvalidType: return fmt::format("invalid type: {}, expected {}", subject, expected);
    case ErrorKind::InvalidValue: return fmt::format("invalid value: {}, expected {}", subject, expected);
    case ErrorKind::InvalidLength: return fmt::format("invalid length {}, expected {}", index, expected);
    case ErrorKind::MissingField: return fmt::format("missing field `{}`", subject);
    case ErrorKind::DuplicateField: return fmt::format("duplicate field `{}`", subject);
    case ErrorKind::UnknownVariant: return fmt::format("unknown variant `{}`, expected {}", subject, expected);
  }
  return subject;
}

namespace {

// Cut a text for an error message without splitting a UTF-8 sequence.
std::string excerpt(std::string_view s, std::size_t limit = 64) {
  if (s.size() <= limit) return std::string(s);
  std::size_t n = limit;
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
  return std::string(s.substr(0, n)) + "...";
}

// The shortest digits that read back, laid out as the records' writers do:
// plain decimals while the point is at most 16 digits right or 5 left of the
// first digit (100000.0, 0.00001), a whole number keeping ".0"; beyond that
// exponent form without "+" or leading zeros (1e16, 1.5e-7).
std::string format_double(double d) {
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(r.ptr - buf));
  std::string out;
  if (sci.front() == '-') {
    out += '-';
    sci.remove_prefix(1);
  }
  const auto e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e))
    if (c != '.') digits += c;
  int exponent = 0;
  std::string_view exp_text = sci.substr(e + 1);
  if (exp_text.front() == '+') exp_text.remove_prefix(1);
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exponent);
  const int n = static_cast<int>(digits.size());
  const int point = exponent + 1;  // digits before the decimal point
  if (point >= n && point <= 16) {
    out += digits;
    out.append(static_cast<std::size_t>(point - n), '0');
    out += ".0";
  } else if (point > 0 && point <= 16) {
    out += digits.substr(0, static_cast<std::size_t>(point));
    out += '.';
    out += digits.substr(static_cast<std::size_t>(point));
  } else if (point > -5 && point <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out += digits;
  } else {
    out += digits.front();
    if (n > 1) {
      out += '.';
      out += digits.substr(1);
    }
    out += 'e';
    out += std::to_string(point - 1);
  }
  return out;
}

std::string describe(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Null: return "null";
    case Value::Kind::Bool: return fmt::format("boolean `{}`", *v.if_bool());
    case Value::Kind::Int: return fmt::format("integer `{}`", *v.if_int());
    case Value::Kind::Uint: return fmt::format("integer `{}`", *v.if_uint());
    case Value::Kind::Float:
      if (v.is_big_integer()) return fmt::format("integer `{}`", format_double(*v.if_float()));
      return fmt::format("floating point `{}`", format_double(*v.if_float()));
    case Value::Kind::String: return fmt::format("string \"{}\"", excerpt(*v.if_string()));
    case Value::Kind::Array: return "sequence";
    case Value::Kind::Object: return "map";
  }
  return "value";
}

bool fail(detail::Ctx& c, ErrorKind kind, std::string subject, std::string expected, std::size_t index = 0) {
  c.error = Error{kind, std::move(subject), std::move(expected), index};
  return false;
}

}  // namespace

namespace detail {

bool fail_type(Ctx& c, const Value& found, std::string_view expected) {
  return fail(c, ErrorKind::InvalidType, describe(found), std::string(expected));
}
bool fail_value(Ctx& c, const Value& found, std::string_view expected) {
  return fail(c, ErrorKind::InvalidValue, describe(found), std::string(expected));
}
bool fail_length(Ctx& c, std::size_t index, std::string expected) {
  return fail(c, ErrorKind::InvalidLength, {}, std::move(expected), index);
}
bool fail_missing(Ctx& c, std::string_view key) { return fail(c, ErrorKind::MissingField, std::string(key), {}); }
bool fail_duplicate(Ctx& c, std::string_view key) {
  return fail(c, ErrorKind::DuplicateField, std::string(key), {});
}
bool fail_variant(Ctx& c, std::string_view read, std::span<const std::string_view> accepted) {
  std::string names;
  for (auto a : accepted) names += fmt::format("{}`{}`", names.empty() ? "" : ", ", a);
  return fail(c, ErrorKind::UnknownVariant, excerpt(read), accepted.size() == 1 ? names : "one of " + names);
}
bool fail_trailing(Ctx& c, std::size_t count) {
  // Extra elements: in a text the array should have closed already.
  if (c.text) return fail(c, ErrorKind::Syntax, "trailing elements in array", {}, count);
  return fail(c, ErrorKind::InvalidLength, {}, "fewer elements in array", count);
}
std::string with_elements(std::string_view what, std::size_t n) {
  return fmt::format("{} with {} element{}", what, n, n == 1 ? "" : "s");
}
std::string in_sequence(std::size_t n) { return fmt::format("{} element{} in sequence", n, n == 1 ? "" : "s"); }

}  // namespace detail

// ---------------------------------------------------------------- scalar codecs

bool Codec<std::string>::read(const Value& v, std::string& out, detail::Ctx& c) {
  const auto* s = v.if_string();
  if (!s) return detail::fail_type(c, v, "a string");
  out = *s;
  return true;
}

bool Codec<bool>::read(const Value& v, bool& out, detail::Ctx& c) {
  const auto* b = v.if_bool();
  if (!b) return detail::fail_type(c, v, "a boolean");
  out = *b;
  return true;
}

bool Codec<double>::read(const Value& v, double& out, detail::Ctx& c) {
  if (const auto* f = v.if_float()) out = *f;
  else if (const auto* i = v.if_int()) out = static_cast<double>(*i);
  else if (const auto* u = v.if_uint()) out = static_cast<double>(*u);
  else return detail::fail_type(c, v, "f64");
  return true;
}

// ---------------------------------------------------------------- values

bool has_repeated_key(const Value& v) {
  if (const auto* arr = v.if_array()) return std::any_of(arr->begin(), arr->end(), has_repeated_key);
  if (const auto* obj = v.if_object()) {
    std::set<std::string_view> keys;
    for (const auto& m : *obj)
      if (!keys.insert(m.key).second || has_repeated_key(m.value)) return true;
  }
  return false;
}

const Value* Value::find(std::string_view key) const {
  if (const auto* o = if_object()) {
    for (const auto& m : *o) {
      if (m.key == key) return &m.value;
    }
  }
  return nullptr;
}

bool operator==(const Value& a, const Value& b) { return a.data_ == b.data_; }

// ---------------------------------------------------------------- text writer

namespace {

// Bytes that end a plain run: controls, '"', '\\' and every non-ASCII byte.
constexpr std::array<bool, 256> make_stops() {
  std::array<bool, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = true;
  for (int c = 0x80; c < 0x100; ++c) t[c] = true;
  t['"'] = t['\\'] = true;
  return t;
}
constexpr auto kStops = make_stops();

// Text is checked eight bytes at a time: node files are megabytes of plain text.
static_assert(std::endian::native == std::endian::little, "the word scan reads the lowest byte first");
using Word = std::uint64_t;
constexpr Word kOnes = 0x0101010101010101;
constexpr Word kHigh = kOnes * 0x80;

Word load(const char* p) {
  Word w;
  std::memcpy(&w, p, sizeof w);
  return w;
}
void store(char* p, Word w) { std::memcpy(p, &w, sizeof w); }

// Longer text sixteen bytes at once, in the compiler's vectors (SSE2 on every
// x86-64). The lanes of a chunk that end a plain run come out all ones; as
// signed bytes, those from 0x80 up are below 0x20 too.
using Chunk = signed char __attribute__((vector_size(16)));
inline Chunk chunk_stops(Chunk c) { return (c < 0x20) | (c == '"') | (c == '\\'); }

// The high bit of each byte of `w` that ends a plain run. Only the lowest one
// is sure to be exact: a borrow runs up from a true match only.
constexpr Word stops_in(Word w) {
  const Word quote = w ^ (kOnes * '"');
  const Word backslash = w ^ (kOnes * '\\');
  return (w | ((w - kOnes * 0x20) & ~w) | ((quote - kOnes) & ~quote) | ((backslash - kOnes) & ~backslash)) & kHigh;
}

// The first byte from `i` on that ends a plain run, or the size.
std::size_t plain_end(std::string_view s, std::size_t i) {
  for (; i + sizeof(Word) <= s.size(); i += sizeof(Word)) {
    if (const Word stops = stops_in(load(s.data() + i))) return i + static_cast<std::size_t>(std::countr_zero(stops)) / 8;
  }
  while (i < s.size() && !kStops[static_cast<unsigned char>(s[i])]) ++i;
  return i;
}

// Copies `t` to `p` and returns its end, or null if `t` needs an escape.
[[gnu::always_inline]] inline char* put_plain(char* p, std::string_view t) {
  const char* s = t.data();
  const std::size_t n = t.size();
  if (n < sizeof(Word)) {
    // Short text (most keys) as two overlapping halves, or its first, middle
    // and last byte: no branch per byte.
    if (n >= 4) {
      std::uint32_t head, tail;
      std::memcpy(&head, s, 4);
      std::memcpy(&tail, s + n - 4, 4);
      if (stops_in(head | (Word{tail} << 32)) != 0) return nullptr;
      std::memcpy(p, &head, 4);
      std::memcpy(p + n - 4, &tail, 4);
      return p + n;
    }
    if (n == 0) return p;
    const auto first = static_cast<unsigned char>(s[0]);
    const auto middle = static_cast<unsigned char>(s[n / 2]);
    const auto last = static_cast<unsigned char>(s[n - 1]);
    if (stops_in(kOnes * ' ' << 24 | Word{last} << 16 | Word{middle} << 8 | first) != 0) return nullptr;
    p[0] = static_cast<char>(first);
    p[n / 2] = static_cast<char>(middle);
    p[n - 1] = static_cast<char>(last);
    return p + n;
  }
  if (n >= sizeof(Chunk)) {
    Chunk stops{};
    const auto copy = [&](std::size_t at) {
      Chunk c;
      std::memcpy(&c, s + at, sizeof c);
      stops |= chunk_stops(c);
      std::memcpy(p + at, &c, sizeof c);
    };
    std::size_t i = 0;
    for (; i + sizeof(Chunk) <= n; i += sizeof(Chunk)) copy(i);
    if (i < n) copy(n - sizeof(Chunk));  // the last chunk overlaps the one before
    Word halves[2];
    std::memcpy(halves, &stops, sizeof halves);
    return (halves[0] | halves[1]) != 0 ? nullptr : p + n;
  }
  Word stops = 0;
  std::size_t i = 0;
  for (; i + sizeof(Word) <= n; i += sizeof(Word)) {
    const Word w = load(s + i);
    stops |= stops_in(w);
    store(p + i, w);
  }
  if (i < n) {  // the last word overlaps the one before
    const Word w = load(s + n - sizeof(Word));
    stops |= stops_in(w);
    store(p + n - sizeof(Word), w);
  }
  return stops != 0 ? nullptr : p + n;
}

// A line feed and enough blanks for any indent the writer reaches; deeper
// ones are written in pieces.
constexpr std::string_view kIndent =
    "\n                                                                                "
    "                                                                                ";

// Puts a line feed and `blanks` blanks at `p`, whole words at a time; the
// caller's buffer has room for up to 7 bytes more.
char* put_indent(char* p, std::size_t blanks) {
  for (std::size_t i = 0; i <= blanks; i += sizeof(Word)) store(p + i, load(kIndent.data() + i));
  return p + blanks + 1;
}

// Puts a key with what goes before and after it (comma, line feed and indent,
// colon) at `p`; returns the end, or null if the key needs an escape.
[[gnu::always_inline]] inline char* put_plain_key(char* p, std::string_view k, bool first, bool pretty, std::size_t blanks) {
  if (!first) *p++ = ',';
  if (pretty) p = put_indent(p, blanks);
  *p++ = '"';
  p = put_plain(p, k);
  if (p == nullptr) return nullptr;
  *p++ = '"';
  *p++ = ':';
  if (pretty) *p++ = ' ';
  return p;
}

}  // namespace

void append_string(std::string& out, std::string_view s) {
  static constexpr char hex[] = "0123456789abcdef";
  // Room for a share of escapes too (a node file's line feeds and quotes):
  // a text of megabytes is then not copied again as the string grows.
  out.reserve(out.size() + s.size() + s.size() / 4 + 2);
  out += '"';
  std::size_t i = 0;
  while (i < s.size()) {
    // Most text needs no escape: copy each plain ASCII run whole.
    const std::size_t run = plain_end(s, i);
    out.append(s.data() + i, run - i);
    i = run;
    if (i == s.size()) break;
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      const std::size_t start = i;
      // A bad sequence reads as U+FFFD and is written as that; a good one is copied.
      if (utf8::next(s, i) == utf8::kReplacement) {
        utf8::append(out, utf8::kReplacement);
      } else {
        out.append(s.data() + start, i - start);
      }
      continue;
    }
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        out += "\\u00";
        out += hex[c >> 4];
        out += hex[c & 0xF];
    }
    ++i;
  }
  out += '"';
}

char* TextWriter::room(std::size_t n) {
  if (held_.size() - used_ < n) flush();
  return held_.data() + used_;
}

void TextWriter::put(const char* end) { used_ = static_cast<std::size_t>(end - held_.data()); }

void TextWriter::put_char(char c) {
  char* p = room(1);
  *p = c;
  put(p + 1);
}

void TextWriter::flush() {
  out_.append(held_.data(), used_);
  used_ = 0;
}

std::string& TextWriter::text() {
  flush();
  return out_;
}

void TextWriter::ended() {
  if (empty_.empty()) flush();
}

void TextWriter::newline(std::size_t level) {
  if (!pretty_) return;
  const std::size_t blanks = 2 * (base_ + level);
  if (blanks <= 64) {
    put(put_indent(room(80), blanks));
    return;
  }
  std::string& out = text();
  const std::size_t first = std::min(blanks, kIndent.size() - 1);
  out.append(kIndent.data(), first + 1);
  if (blanks > first) out.append(blanks - first, ' ');
}

void TextWriter::before_value() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (empty_.empty()) return;  // the top-level value
  if (!empty_.back()) put_char(',');
  empty_.back() = false;
  newline(empty_.size());
}

void TextWriter::open(char c) {
  before_value();
  put_char(c);
  empty_.push_back(true);
}

void TextWriter::close(char c) {
  const bool was_empty = empty_.back();
  empty_.pop_back();
  if (!was_empty) newline(empty_.size());
  put_char(c);
  ended();
}

void TextWriter::word(std::string_view w) {
  char* p = room(w.size());
  std::memcpy(p, w.data(), w.size());
  put(p + w.size());
}

void TextWriter::null() {
  before_value();
  word("null");
  ended();
}
void TextWriter::boolean(bool b) {
  before_value();
  word(b ? "true" : "false");
  ended();
}
void TextWriter::integer(std::int64_t i) {
  before_value();
  char* p = room(24);
  put(std::to_chars(p, p + 24, i).ptr);
  ended();
}
void TextWriter::uinteger(std::uint64_t u) {
  before_value();
  char* p = room(24);
  put(std::to_chars(p, p + 24, u).ptr);
  ended();
}
void TextWriter::number(double d) {
  before_value();
  text() += std::isfinite(d) ? format_double(d) : "null";
  ended();
}
void TextWriter::string(std::string_view s) {
  before_value();
  if (s.size() <= 128) {
    char* p = room(s.size() + 2);
    *p++ = '"';
    if (char* end = put_plain(p, s)) {
      *end++ = '"';
      put(end);
      ended();
      return;
    }
  }
  append_string(text(), s);
  ended();
}
void TextWriter::begin_object() { open('{'); }
void TextWriter::end_object() { close('}'); }
void TextWriter::begin_array() { open('['); }
void TextWriter::end_array() { close(']'); }

void TextWriter::text_member(std::string_view k, std::string_view v) {
  const std::size_t blanks = pretty_ ? 2 * (base_ + empty_.size()) : 0;
  if (k.size() <= 48 && v.size() <= 128 && blanks <= 64) {
    char* p = put_plain_key(room(256), k, empty_.back() != 0, pretty_, blanks);
    if (p != nullptr) {
      *p++ = '"';
      p = put_plain(p, v);
    }
    if (p != nullptr) {
      *p++ = '"';
      empty_.back() = false;
      put(p);
      return;
    }
  }
  key(k);
  string(v);
}

void TextWriter::key(std::string_view k) {
  const bool first = empty_.back() != 0;
  const std::size_t blanks = pretty_ ? 2 * (base_ + empty_.size()) : 0;
  empty_.back() = false;
  after_key_ = true;
  // The usual key, short and plain, goes in with its comma, indent and colon
  // as one piece: large files are mostly keys.
  if (k.size() <= 48 && blanks <= 64) {
    if (char* p = put_plain_key(room(128), k, first, pretty_, blanks)) {
      put(p);
      return;
    }
  }
  if (!first) put_char(',');
  newline(empty_.size());
  append_string(text(), k);
  text() += pretty_ ? ": " : ":";
}

// ---------------------------------------------------------------- values from text

Value value_of_written(std::string_view written) {
  auto v = parse_strict(written);
  if (!v) throw std::logic_error("written JSON does not read back: " + v.error().message());
  return std::move(*v);
}

}  // namespace tovan::json
