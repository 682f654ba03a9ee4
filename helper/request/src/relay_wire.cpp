/*
 * Turns raw bytes into checked requests and answers, and writes both back out, without doing any
 * input or output itself. A connection's bytes go through received_head, which finds the blank
 * line and has parse_request_head check the head; authorized and relayed_call then judge the
 * result, and core_request writes it anew for the core. The core's reply takes the way back
 * through parse_core_answer and relay_answer, while refusals become answers in refusal_answer. No
 * state is kept between calls. relayed_call compares text without decoding it, so it relies on the
 * path check made while the head was parsed.
 */
#include "tovan/helper/relay_wire.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "tovan/core/hex.hpp"

namespace tovan::helper {
namespace {

tl::unexpected<HttpRefusal> refuse(int status, std::string message) {
  return tl::unexpected(HttpRefusal{status, std::move(message)});
}

// ASCII only and independent of the locale, so header names compare the same on every machine.
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool same_name(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return lower(x) == lower(y);
         });
}

bool token_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// Where char is signed, bytes from 0x80 up are negative and fail the first comparison; where it is
// unsigned they fail the second. Either way only printable ASCII other than the space passes.
bool visible(char c) { return c > 0x20 && c < 0x7f; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Digits only: from_chars takes no sign or blank for an unsigned value, and the whole text must be
// used up, so "+5" and "5 " give nothing. Twelve digits at most.
std::optional<std::size_t> decimal(std::string_view s) {
  std::size_t v = 0;
  if (s.empty() || s.size() > 12) return std::nullopt;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// One line of the head at a time, each ended by "\r\n".
class Lines {
 public:
  // Holds a view, not a copy: the text must outlive this object and the lines it hands out.
  explicit Lines(std::string_view text) : rest_(text) {}
  std::optional<std::string_view> next() {
    auto end = rest_.find("\r\n");
    // An unfinished last line is not returned and stays in rest(). "A\r\n\r\n" gives "A", then an
    // empty line, then nothing.
    if (end == std::string_view::npos) return std::nullopt;
    auto line = rest_.substr(0, end);
    rest_.remove_prefix(end + 2);
    return line;
  }
  std::string_view rest() const { return rest_; }

 private:
  std::string_view rest_;
};

// A path segment as the application encodes line and group names: no
// empty, "." or ".." segment, and "%" only before two hexadecimal digits.
bool plain_segment(std::string_view s) {
  // Nothing is decoded here, so "%2e%2e" would pass; canonical_path is what refuses the encoded
  // forms. Query names and values go through this check too.
  if (s.empty() || s == "." || s == "..") return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '%') {
      // Both digits must lie inside the text: "%4" has size 2 and is refused at i = 0, "%41" has
      // size 3 and goes on.
      if (i + 2 >= s.size()) return false;
      if (!std::isxdigit(static_cast<unsigned char>(s[i + 1])) || !std::isxdigit(static_cast<unsigned char>(s[i + 2])))
        return false;
      i += 2;
    } else if (!(std::isalnum(static_cast<unsigned char>(c)) ||
                 std::string_view("-._~!$&'()*+,;=:@").find(c) != std::string_view::npos)) {
      return false;
    }
  }
  return true;
}

// The path as parse_request_head allows it. A router that decodes first, or
// resolves dot segments, or merges slashes, would reach another route than
// the one relayed_call let pass.
bool canonical_path(std::string_view path) {
  if (path.empty() || path.front() != '/') return false;
  path.remove_prefix(1);
  while (true) {
    const auto slash = path.find('/');
    const std::string_view segment = path.substr(0, slash);
    // Only the last segment may be empty: "/" and "/a/" pass, "//a" and "/a//b" do not.
    // relayed_call is stricter and refuses an empty last segment as well.
    if (segment.empty() && slash != std::string_view::npos) return false;
    // Counts decoded characters, so "%2e%2E" has length 2 and is refused like "..", while "..."
    // has length 3 and stays an ordinary name.
    std::size_t length = 0;  // once decoded
    bool dots = true;
    for (std::size_t i = 0; i < segment.size(); ++i, ++length) {
      char c = segment[i];
      if (c == '%') {
        if (i + 2 >= segment.size()) return false;
        const int hi = hex_digit_value(segment[i + 1]), lo = hex_digit_value(segment[i + 2]);
        if (hi < 0 || lo < 0) return false;
        c = static_cast<char>(hi * 16 + lo);
        // A decoded "/" would split one segment into two. A plain one cannot occur here, as the
        // path was already cut at slashes.
        if (c == '/') return false;
        i += 2;
      }
      // Checked after decoding, so this one test covers both "\" and "%5C".
      if (c == '\\') return false;
      dots = dots && c == '.';
    }
    if (dots && (length == 1 || length == 2)) return false;
    if (slash == std::string_view::npos) return true;
    path.remove_prefix(slash + 1);
  }
}

std::vector<std::string_view> segments_of(std::string_view path) {
  std::vector<std::string_view> out;
  // The path must not be empty. relayed_call checks that before calling, and each pattern in
  // kCalls starts with "/". A trailing slash yields an empty last segment.
  path.remove_prefix(1);  // the leading "/"
  while (true) {
    auto slash = path.find('/');
    out.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return out;
}

// The calls the application makes, "*" standing for one segment.
struct Call {
  std::string_view method;
  std::string_view path;
};
// The list is the whole permission: a method and path not found here is refused by relayed_call. A
// match says nothing about the body, which "PUT /configs" needs checked separately.
constexpr std::array kCalls{
    Call{"GET", "/version"},
    Call{"GET", "/proxies"},
    Call{"GET", "/proxies/*"},
    Call{"PUT", "/proxies/*"},
    Call{"GET", "/proxies/*/delay"},
    Call{"GET", "/connections"},
    Call{"GET", "/providers/proxies"},
    Call{"GET", "/providers/proxies/*"},
    Call{"PUT", "/providers/proxies/*"},
    Call{"GET", "/providers/proxies/*/healthcheck"},
    Call{"GET", "/providers/proxies/*/*/healthcheck"},
    Call{"GET", "/providers/rules"},
    Call{"PUT", "/providers/rules/*"},
    Call{"PUT", "/configs"},
};

bool matches(std::string_view pattern, const std::vector<std::string_view>& segments) {
  auto want = segments_of(pattern);
  if (want.size() != segments.size()) return false;
  for (std::size_t i = 0; i < want.size(); ++i)
    if (want[i] != "*" && want[i] != segments[i]) return false;
  return true;
}

std::string_view reason_of(int status) {
  switch (status) {
    case 200: return "OK";
    case 204: return "No Content";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 408: return "Request Timeout";
    case 413: return "Content Too Large";
    case 431: return "Request Header Fields Too Large";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    // The core may answer with any status from 200 to 599; one not listed keeps its number and
    // gets this neutral word, as in "HTTP/1.1 500 Status".
    default: return "Status";
  }
}

}  // namespace

std::optional<std::size_t> head_end(std::string_view bytes) {
  auto at = bytes.find("\r\n\r\n");
  if (at == std::string_view::npos) return std::nullopt;
  return at + 4;
}

tl::expected<RequestHead, HttpRefusal> parse_request_head(std::string_view head) {
  if (head.size() > kMaxRequestHead) return refuse(431, "request head too large");
  Lines lines(head);
  auto first = lines.next();
  if (!first) return refuse(400, "bad request");
  // METHOD SP target SP HTTP/1.x
  auto sp1 = first->find(' ');
  // A missing first space carries npos over to sp2, so the one check below covers both spaces. A
  // third space ends up in the version text and fails the exact comparison there.
  auto sp2 = sp1 == std::string_view::npos ? sp1 : first->find(' ', sp1 + 1);
  if (sp2 == std::string_view::npos) return refuse(400, "bad request");
  RequestHead out;
  out.method = std::string(first->substr(0, sp1));
  out.target = std::string(first->substr(sp1 + 1, sp2 - sp1 - 1));
  const std::string_view version = first->substr(sp2 + 1);
  if (out.method.empty() || out.method.size() > 16 ||
      !std::all_of(out.method.begin(), out.method.end(), [](char c) { return c >= 'A' && c <= 'Z'; }))
    return refuse(400, "bad request");
  if (out.target.empty() || out.target.front() != '/' || !std::all_of(out.target.begin(), out.target.end(), visible))
    return refuse(400, "bad request");
  if (version != "HTTP/1.1" && version != "HTTP/1.0") return refuse(400, "bad request");
  if (!canonical_path(std::string_view(out.target).substr(0, out.target.find('?'))))
    return refuse(400, "path not in canonical form");

  bool have_length = false;
  std::size_t count = 0;
  while (auto line = lines.next()) {
    if (line->empty()) break;  // the blank line that ends the head
    if (++count > kMaxHeaderLines) return refuse(431, "too many header fields");
    auto colon = line->find(':');
    if (colon == 0 || colon == std::string_view::npos) return refuse(400, "bad request");
    const std::string_view name = line->substr(0, colon);
    // A blank is no token character, so "Content-Length : 5" and a continuation line starting with
    // a blank are both refused.
    if (!std::all_of(name.begin(), name.end(), token_char)) return refuse(400, "bad request");
    const std::string_view value = trim(line->substr(colon + 1));
    // Refuses control characters, a lone CR or LF among them. core_request copies the content type
    // into its own head unescaped, so such a byte would otherwise reach the core's header lines.
    if (!std::all_of(value.begin(), value.end(), [](char c) { return visible(c) || c == ' ' || c == '\t'; }))
      return refuse(400, "bad request");
    if (same_name(name, "content-length")) {
      auto n = decimal(value);
      // Two lengths could be read two ways.
      if (!n || have_length) return refuse(400, "bad request");
      // The limit itself, 8388608, passes and 8388609 gets 413. A number of 13 digits or more
      // never comes this far: decimal refuses it and the answer is 400.
      if (*n > kMaxRequestBody) return refuse(413, "request body too large");
      out.content_length = *n;
      have_length = true;
    } else if (same_name(name, "transfer-encoding")) {
      // Content-Length is thereby the only thing that says how long a request body is.
      return refuse(501, "transfer-encoding is not supported");
    } else if (same_name(name, "authorization")) {
      if (out.authorization) return refuse(400, "bad request");
      out.authorization = std::string(value);
    } else if (same_name(name, "content-type")) {
      if (out.content_type) return refuse(400, "bad request");
      out.content_type = std::string(value);
    }
  }
  // The caller must cut the head right after its blank line; body bytes left on it would be
  // refused here.
  if (!lines.rest().empty()) return refuse(400, "bad request");
  return out;
}

std::optional<tl::expected<ReceivedHead, HttpRefusal>> received_head(std::string_view bytes) {
  // Only the first 16 KiB are searched, so a blank line ending beyond them counts as absent
  // however many bytes have arrived.
  const auto end = head_end(bytes.substr(0, std::min(bytes.size(), kMaxRequestHead)));
  if (!end) {
    // Below the limit the caller reads more and asks again with all bytes so far; at the limit
    // more bytes cannot help.
    if (bytes.size() < kMaxRequestHead) return std::nullopt;
    return refuse(431, "request head too large");
  }
  auto head = parse_request_head(bytes.substr(0, *end));
  if (!head) return tl::unexpected(std::move(head.error()));
  // Bytes from body_at on may already hold some or all of the body.
  return ReceivedHead{std::move(*head), *end};
}

bool relayed_call(std::string_view method, std::string_view target) {
  const auto query = target.find('?');
  const std::string_view path = target.substr(0, query);
  if (path.empty() || path.front() != '/') return false;
  if (query != std::string_view::npos) {
    const std::string_view q = target.substr(query + 1);
    for (auto part = q; !part.empty();) {
      auto amp = part.find('&');
      auto item = part.substr(0, amp);
      auto eq = item.find('=');
      // Each item needs a name: "=x" and the empty item in "a&&b" are refused, while "a", "a=" and
      // "a=1" pass. A plain "/" in a value is refused, so a URL has to come percent-encoded.
      if (eq == 0 || !plain_segment(item.substr(0, eq)) ||
          (eq != std::string_view::npos && eq + 1 < item.size() && !plain_segment(item.substr(eq + 1))))
        return false;
      if (amp == std::string_view::npos) break;
      part.remove_prefix(amp + 1);
    }
  }
  const auto segments = segments_of(path);
  if (!std::all_of(segments.begin(), segments.end(), plain_segment)) return false;
  return std::any_of(kCalls.begin(), kCalls.end(),
                     [&](const Call& c) { return c.method == method && matches(c.path, segments); });
}

bool authorized(const std::optional<std::string>& authorization, std::string_view secret) {
  // An empty secret admits nobody; without this test the bare text "Bearer " would match.
  if (!authorization || secret.empty()) return false;
  const std::string expected = fmt::format("Bearer {}", secret);
  const std::string& given = *authorization;
  // A length difference marks the result as unequal from the start. The loop still runs over the
  // whole expected text, reading missing characters as 0, and has no early exit.
  unsigned diff = given.size() == expected.size() ? 0u : 1u;
  for (std::size_t i = 0; i < expected.size(); ++i)
    diff |= static_cast<unsigned char>(expected[i]) ^ static_cast<unsigned char>(i < given.size() ? given[i] : 0);
  return diff == 0;
}

// Writes a fresh head instead of passing on the caller's: of its fields only the content type
// survives, and the authorization is left out. The length comes from the body given here, not from
// head.content_length, so a replaced body is still framed correctly.
std::string core_request(const RequestHead& head, std::string_view body) {
  std::string out = fmt::format("{} {} HTTP/1.0\r\nHost: core\r\n", head.method, head.target);
  if (head.content_type) out += fmt::format("Content-Type: {}\r\n", *head.content_type);
  if (head.method != "GET" || !body.empty()) out += fmt::format("Content-Length: {}\r\n", body.size());
  out += "\r\n";
  out += body;
  return out;
}

tl::expected<CoreAnswer, std::string> parse_core_answer(std::string_view bytes) {
  auto end = head_end(bytes.substr(0, std::min(bytes.size(), kMaxRequestHead)));
  if (!end) return tl::unexpected(std::string("no answer head"));
  Lines lines(bytes.substr(0, *end));
  auto first = lines.next();
  // HTTP/1.x SP 3DIGIT [SP reason]
  if (!first || first->size() < 12 || !first->starts_with("HTTP/1.") || (*first)[8] != ' ')
    return tl::unexpected(std::string("bad status line"));
  auto status = decimal(first->substr(9, 3));
  // Interim 1xx answers are refused, as they would be followed by another head. The character
  // after the third digit must be a space, so "HTTP/1.1 2000" fails.
  if (!status || *status < 200 || *status > 599 || (first->size() > 12 && (*first)[12] != ' '))
    return tl::unexpected(std::string("bad status line"));
  CoreAnswer out;
  out.status = static_cast<int>(*status);
  std::optional<std::size_t> length;
  while (auto line = lines.next()) {
    if (line->empty()) break;
    auto colon = line->find(':');
    if (colon == std::string_view::npos) return tl::unexpected(std::string("bad header"));
    const std::string_view name = line->substr(0, colon);
    const std::string_view value = trim(line->substr(colon + 1));
    // The body is passed on as it stands, so chunk size lines would end up in the application's
    // data.
    if (same_name(name, "transfer-encoding")) return tl::unexpected(std::string("chunked answer"));
    if (same_name(name, "content-length")) {
      length = decimal(value);
      if (!length) return tl::unexpected(std::string("bad length"));
    } else if (same_name(name, "content-type") &&
               std::all_of(value.begin(), value.end(), [](char c) { return visible(c) || c == ' '; })) {
      // A content type with other characters is dropped rather than failing the answer;
      // relay_answer writes this text into a header unescaped.
      out.content_type = std::string(value);
    }
  }
  std::string_view body = bytes.substr(*end);
  if (length) {
    // With a length of 5, four body bytes are an error and eight are cut to the first five.
    // Without a length, everything up to the end of the connection is the body.
    if (body.size() < *length) return tl::unexpected(std::string("answer cut short"));
    body = body.substr(0, *length);
  }
  out.body = std::string(body);
  return out;
}

std::string relay_answer(int status, const std::optional<std::string>& content_type, std::string_view body) {
  std::string out = fmt::format("HTTP/1.1 {} {}\r\n", status, reason_of(status));
  // A 204 has no body, so a content type or body passed in is ignored.
  if (status == 204) return out + "Connection: close\r\n\r\n";
  if (content_type) out += fmt::format("Content-Type: {}\r\n", *content_type);
  out += fmt::format("Content-Length: {}\r\nConnection: close\r\n\r\n", body.size());
  out += body;
  return out;
}

std::string refusal_answer(const HttpRefusal& refusal) {
  // dump escapes quotes and control characters in the message, but throws when the text is not
  // valid UTF-8.
  return relay_answer(refusal.status, "application/json", nlohmann::json{{"message", refusal.message}}.dump());
}

}  // namespace tovan::helper
