#include "tovan/helper/request.hpp"

#include <cstring>

#include "tovan/core/json.hpp"

namespace tovan::helper {

namespace {

// The bytes a text may hold as they are: no quote, backslash or control byte.
// Non-ASCII bytes are checked as UTF-8 afterwards, as the general parser does.
constexpr bool plain(unsigned char c) { return c >= 0x20 && c != '"' && c != '\\'; }

bool blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Well-formed UTF-8 only: no overlong forms, no surrogates, nothing past U+10FFFF.
bool valid_utf8(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const auto* end = p + s.size();
  while (p < end) {
    const unsigned char c = *p;
    if (c < 0x80) {
      ++p;
      continue;
    }
    int more = 0;
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) more = 1;
    else if (c == 0xE0) more = 2, lo = 0xA0;
    else if (c == 0xED) more = 2, hi = 0x9F;
    else if (c >= 0xE1 && c <= 0xEF) more = 2;
    else if (c == 0xF0) more = 3, lo = 0x90;
    else if (c >= 0xF1 && c <= 0xF3) more = 3;
    else if (c == 0xF4) more = 3, hi = 0x8F;
    else return false;
    if (end - p <= more) return false;
    if (p[1] < lo || p[1] > hi) return false;
    for (int i = 2; i <= more; ++i) {
      if (p[i] < 0x80 || p[i] > 0xBF) return false;
    }
    p += more + 1;
  }
  return true;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A quoted text at `at`, unescaped; `at` moves past its closing quote. Plain
// runs are copied whole: a start request is megabytes of escaped text, and a
// byte at a time is what made it slow. Nothing for anything the general
// parser would have to judge (surrogate escapes, bad escapes, raw control
// bytes, bad UTF-8).
std::optional<std::string> read_text(std::string_view line, std::size_t& at) {
  if (at >= line.size() || line[at] != '"') return std::nullopt;
  ++at;
  std::string out;
  while (true) {
    std::size_t run = at;
    while (run < line.size() && plain(static_cast<unsigned char>(line[run]))) ++run;
    out.append(line.data() + at, run - at);
    at = run;
    if (at >= line.size()) return std::nullopt;
    const char c = line[at];
    if (c == '"') break;
    if (c != '\\' || at + 1 >= line.size()) return std::nullopt;  // a control byte
    const char e = line[at + 1];
    at += 2;
    switch (e) {
      case '"': out += '"'; break;
      case '\\': out += '\\'; break;
      case '/': out += '/'; break;
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case 'u': {
        if (at + 4 > line.size()) return std::nullopt;
        unsigned cp = 0;
        for (int i = 0; i < 4; ++i) {
          const int d = hex_digit(line[at + static_cast<std::size_t>(i)]);
          if (d < 0) return std::nullopt;
          cp = cp * 16 + static_cast<unsigned>(d);
        }
        at += 4;
        if (cp >= 0xD800 && cp <= 0xDFFF) return std::nullopt;
        if (cp < 0x80) {
          out += static_cast<char>(cp);
        } else if (cp < 0x800) {
          out += static_cast<char>(0xC0 | (cp >> 6));
          out += static_cast<char>(0x80 | (cp & 0x3F));
        } else {
          out += static_cast<char>(0xE0 | (cp >> 12));
          out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
          out += static_cast<char>(0x80 | (cp & 0x3F));
        }
        break;
      }
      default: return std::nullopt;
    }
  }
  ++at;
  return out;
}

void skip_blanks(std::string_view line, std::size_t& at) {
  while (at < line.size() && blank(line[at])) ++at;
}

}  // namespace

std::optional<json::Value> read_text_object(std::string_view line) {
  if (!valid_utf8(line)) return std::nullopt;
  std::size_t at = 0;
  skip_blanks(line, at);
  if (at >= line.size() || line[at] != '{') return std::nullopt;
  ++at;
  json::Value::Object members;
  while (true) {
    skip_blanks(line, at);
    auto key = read_text(line, at);
    if (!key) return std::nullopt;
    skip_blanks(line, at);
    if (at >= line.size() || line[at] != ':') return std::nullopt;
    ++at;
    skip_blanks(line, at);
    auto text = read_text(line, at);
    if (!text) return std::nullopt;
    members.push_back({std::move(*key), json::Value(std::move(*text))});
    skip_blanks(line, at);
    if (at >= line.size()) return std::nullopt;
    if (line[at] == '}') break;
    if (line[at] != ',') return std::nullopt;
    ++at;
  }
  ++at;
  skip_blanks(line, at);
  if (at != line.size()) return std::nullopt;
  return json::Value(std::move(members));
}

// A start request carries the node file and the configuration, megabytes of
// text: the line is read once, by the one-pass reader when it is an object of
// texts (what the application sends), else by the general parser, its nesting
// bounded by the parser itself.
std::optional<Request> parse_request(std::string_view line) {
  auto value = read_text_object(line);
  if (!value) {
    auto parsed = json::parse_strict_within(line, kMaxRequestDepth);
    if (!parsed) return std::nullopt;
    value = std::move(*parsed);
  }
  if (value->if_object() == nullptr || json::has_repeated_key(*value)) return std::nullopt;
  auto request = json::read<Request>(*value);
  if (!request) return std::nullopt;
  return std::move(*request);
}

}  // namespace tovan::helper
