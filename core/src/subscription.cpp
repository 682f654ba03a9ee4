/*
 * Reads a subscription server's HTTP answer into nodes, quota figures, server time and a refresh
 * interval. read_subscription_response judges the status and size first, then the headers, and
 * last the body through decode_subscription. The server time has to be settled before the body,
 * because an answer without nodes is accepted only when the quota figures show the plan used up or
 * expired at that time. Headers that cannot be read are treated as absent and do not fail the
 * answer. refresh_interval later turns the stored hours into a bounded wait.
 */
#include "tovan/core/subscription.hpp"

#include <algorithm>
#include <array>
#include <climits>
#include <limits>

#include "ascii.hpp"
#include "base64.hpp"
#include "tovan/core/decimal.hpp"
#include "tovan/core/node_link.hpp"
#include "tovan/core/utf8.hpp"

namespace tovan {

namespace {

// Takes one optional sign and leaves the digits to parse_u64, then checks the magnitude against
// the signed range.
std::optional<std::int64_t> parse_i64(std::string_view s) {
  const bool negative = !s.empty() && s.front() == '-';
  if (negative) s.remove_prefix(1);
  else if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  // A plus left after the sign, as in "-+5", is refused here before parse_u64 sees it.
  if (s.empty() || s.front() == '+') return std::nullopt;
  const auto magnitude = parse_u64(s);
  if (!magnitude) return std::nullopt;
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (negative) {
    // The negative side reaches one further: a magnitude of 2^63 is the smallest int64.
    // Subtracting from zero in unsigned arithmetic gives its bit pattern without signed overflow.
    if (*magnitude > kMax + 1) return std::nullopt;
    return static_cast<std::int64_t>(0 - *magnitude);
  }
  if (*magnitude > kMax) return std::nullopt;
  return static_cast<std::int64_t>(*magnitude);
}

// Tries the standard alphabet before the URL one, each with and without padding. Bytes that decode
// but are not valid UTF-8 do not count as a success, so the next variant still gets its turn.
std::optional<std::string> decode_any_base64(std::string_view s) {
  static constexpr std::array<std::pair<bool, bool>, 4> kVariants = {
      {{false, true}, {false, false}, {true, true}, {true, false}}};
  for (const auto& [url, padded] : kVariants) {
    auto bytes = decode_base64(s, url, padded);
    if (bytes && utf8::valid(*bytes)) return bytes;
  }
  return std::nullopt;
}

// ---- HTTP dates -------------------------------------------------------------

constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
constexpr std::array<std::string_view, 7> kDays = {"Sun", "Mon", "Tue", "Wed",
                                                   "Thu", "Fri", "Sat"};
constexpr std::array<std::string_view, 7> kLongDays = {
    "Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};

// Counts days since 1970-01-01 in the Gregorian calendar. January and February belong to the
// previous year, which puts the leap day at the end of a year. For 1970-01-01, y becomes 1969, era
// 4, yoe 369, doy 306 and doe 135080; 4 * 146097 + 135080 - 719468 is 0.
std::int64_t days_from_civil(std::int64_t y, int m, int d) {
  y -= m <= 2;
  // Division truncates toward zero, so negative years are shifted first to round down to the right
  // 400-year era.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const std::int64_t yoe = y - era * 400;
  const std::int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

// `m` must be 1 to 12, since it indexes the table; to_unix gets it from month_of, which yields
// nothing else.
int days_in_month(std::int64_t y, int m) {
  static constexpr int kLen[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  return m == 2 && leap ? 29 : kLen[m - 1];
}

// Accepts bare digits only, with no sign or blank. There is no overflow check: the callers pass at
// most four characters.
std::optional<int> digits(std::string_view s) {
  if (s.empty()) return std::nullopt;
  int v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  return v;
}

std::optional<int> month_of(std::string_view s) {
  for (std::size_t i = 0; i < kMonths.size(); ++i) {
    if (kMonths[i] == s) return static_cast<int>(i) + 1;
  }
  return std::nullopt;
}

// The position in `names` is the weekday number, Sunday being 0, which is what to_unix compares
// against. Matching is case-sensitive.
std::optional<int> weekday_of(std::string_view s, const std::array<std::string_view, 7>& names) {
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i] == s) return static_cast<int>(i);
  }
  return std::nullopt;
}

// Checks the fields (the weekday included) and counts the seconds; `time` is
// "HH:MM:SS".
std::optional<std::int64_t> to_unix(int weekday, std::optional<int> year, std::optional<int> month,
                                    std::optional<int> day, std::string_view time) {
  if (!year || !month || !day || time.size() != 8 || time[2] != ':' || time[5] != ':') {
    return std::nullopt;
  }
  const auto hour = digits(time.substr(0, 2));
  const auto minute = digits(time.substr(3, 2));
  const auto second = digits(time.substr(6, 2));
  if (!hour || !minute || !second || *day < 1 || *day > days_in_month(*year, *month) ||
      *hour > 23 || *minute > 59 || *second > 59) {
    return std::nullopt;
  }
  // For 6 November 1994 `days` is 9075, with remainder 3, and (3 + 11) % 7 is 0, Sunday. The 11 is
  // 4 for the Thursday plus 7 to lift the negative remainders of dates before 1970.
  const std::int64_t days = days_from_civil(*year, *month, *day);
  // 1970-01-01 was a Thursday.
  if (((days % 7) + 11) % 7 != weekday) return std::nullopt;
  return days * 86400 + *hour * 3600 + *minute * 60 + *second;
}

// "Sun, 06 Nov 1994 08:49:37 GMT"
std::optional<std::int64_t> parse_imf(std::string_view s) {
  // The length is checked first because the fixed offsets below would otherwise read past the end
  // or make substr throw.
  if (s.size() != 29 || s.substr(3, 2) != ", " || s[7] != ' ' || s[11] != ' ' || s[16] != ' ' ||
      s.substr(25) != " GMT") {
    return std::nullopt;
  }
  const auto wd = weekday_of(s.substr(0, 3), kDays);
  if (!wd) return std::nullopt;
  return to_unix(*wd, digits(s.substr(12, 4)), month_of(s.substr(8, 3)), digits(s.substr(5, 2)),
                 s.substr(17, 8));
}

// "Sunday, 06-Nov-94 08:49:37 GMT"
std::optional<std::int64_t> parse_rfc850(std::string_view s) {
  // The weekday name varies in length, so the text is cut at the comma and the fixed offsets count
  // from the day number.
  const auto comma = s.find(", ");
  if (comma == std::string_view::npos) return std::nullopt;
  const auto wd = weekday_of(s.substr(0, comma), kLongDays);
  s.remove_prefix(comma + 2);
  if (!wd || s.size() != 22 || s[2] != '-' || s[6] != '-' || s[9] != ' ' ||
      s.substr(18) != " GMT") {
    return std::nullopt;
  }
  auto yy = digits(s.substr(7, 2));
  // Two-digit years pivot at 70: 69 becomes 2069, while 70 becomes 1970 and 94 becomes 1994.
  if (yy) *yy += *yy < 70 ? 2000 : 1900;
  return to_unix(*wd, yy, month_of(s.substr(3, 3)), digits(s.substr(0, 2)), s.substr(10, 8));
}

// "Sun Nov  6 08:49:37 1994"
std::optional<std::int64_t> parse_asctime(std::string_view s) {
  if (s.size() != 24 || s[3] != ' ' || s[7] != ' ' || s[10] != ' ' || s[19] != ' ') {
    return std::nullopt;
  }
  const auto wd = weekday_of(s.substr(0, 3), kDays);
  if (!wd) return std::nullopt;
  std::string_view day = s.substr(8, 2);
  // A single-digit day is padded with a space, which digits would refuse.
  if (day.front() == ' ') day.remove_prefix(1);
  return to_unix(*wd, digits(s.substr(20, 4)), month_of(s.substr(4, 3)), digits(day),
                 s.substr(11, 8));
}

// ---- answer ---------------------------------------------------------------

bool used_up(const UserInfo& info) {
  // A total of zero means no limit here, and a total that could not be parsed proves nothing, so
  // neither counts as used up.
  if (info.unknown & UserInfo::kTotalUnknown || info.total == 0) return false;
  // The sum stops at the largest value; a wrapped one could look like little use.
  const std::uint64_t used = info.upload > std::numeric_limits<std::uint64_t>::max() - info.download
                                 ? std::numeric_limits<std::uint64_t>::max()
                                 : info.upload + info.download;
  return used >= info.total;
}

// Zero and negative expiry times mean no expiry. The expiry second itself already counts as
// expired.
bool expired(const UserInfo& info, std::int64_t server_now) {
  return !(info.unknown & UserInfo::kExpireUnknown) && info.expire > 0 &&
         server_now >= info.expire;
}

}  // namespace

// Names match without regard to case and the first match wins. Invalid UTF-8 in the value is
// repaired, so callers can treat it as text.
std::optional<std::string> first_header(const HttpHeaders& headers, std::string_view name) {
  for (const auto& [key, value] : headers) {
    if (ascii_iequals(key, name)) return utf8::lossy(value);
  }
  return std::nullopt;
}

std::string_view fetch_error_text(FetchError e) {
  return e == FetchError::Net ? "fetch_net" : "fetch_invalid";
}

std::string remove_whitespace(std::string_view text) {
  // Removing characters never lengthens the text, so a buffer of the input's size is enough; `n`
  // is the write position and becomes the final length.
  std::string out(text.size(), '\0');
  std::size_t n = 0;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const char c = text[pos];
    if (static_cast<unsigned char>(c) < 0x80) {  // the common case, byte by byte
      if (c != ' ' && (c < '\t' || c > '\r')) out[n++] = c;
      ++pos;
      continue;
    }
    const std::size_t start = pos;
    // next moves `pos` past the whole character, and the original bytes are copied instead of
    // being encoded again.
    if (!utf8::is_white_space(utf8::next(text, pos))) {
      text.copy(out.data() + n, pos - start, start);
      n += pos - start;
    }
  }
  out.resize(n);
  return out;
}

std::optional<std::int64_t> parse_http_date(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  if (auto t = parse_imf(text)) return t;
  if (auto t = parse_rfc850(text)) return t;
  return parse_asctime(text);
}

// Reads pairs such as "upload=1; download=2; total=10". Unknown keys and pieces without '=' are
// skipped, and a repeated key overwrites the earlier value. If no known field parses, the result
// is nullopt, even when some were present but unreadable.
std::optional<UserInfo> parse_subscription_userinfo(std::string_view text) {
  UserInfo info;
  bool any = false;
  while (true) {
    const auto semi = text.find(';');
    const std::string_view piece = text.substr(0, semi);
    const auto eq = piece.find('=');
    if (eq != std::string_view::npos) {
      std::string key(utf8::trim(piece.substr(0, eq)));
      for (char& c : key) c = ascii_lower(c);
      std::string_view value = utf8::trim(piece.substr(eq + 1));
      // Lets whole numbers written as decimals through, so "1024.0" reads as 1024; "1024.5" is
      // left as it is.
      if (value.size() >= 2 && value.substr(value.size() - 2) == ".0") value.remove_suffix(2);
      auto take_u64 = [&](std::uint64_t& field, std::uint8_t flag) {
        if (const auto v = parse_u64(value)) {
          field = *v;
          any = true;
        } else {
          info.unknown |= flag;
        }
      };
      if (key == "upload") take_u64(info.upload, UserInfo::kUploadUnknown);
      else if (key == "download") take_u64(info.download, UserInfo::kDownloadUnknown);
      else if (key == "total") take_u64(info.total, UserInfo::kTotalUnknown);
      else if (key == "expire") {
        if (const auto v = parse_i64(value)) {
          info.expire = *v;
          any = true;
        } else {
          info.unknown |= UserInfo::kExpireUnknown;
        }
      }
    }
    if (semi == std::string_view::npos) break;
    text.remove_prefix(semi + 1);
  }
  if (!any) return std::nullopt;
  return info;
}

namespace {

// The nodes kept so far, by the hash of their identity: a repeat costs a
// probe instead of a string set's allocation and hashing per node. Equal
// hashes are confirmed on the identities themselves.
class SeenNodes {
 public:
  explicit SeenNodes(std::size_t expected) {
    // The size must be a power of two for the mask to work, and twice the expected count keeps the
    // table at most half full.
    std::size_t size = 16;
    while (size < expected * 2) size *= 2;
    slots_.assign(size, Slot{});
  }

  // Whether the node with the identity `id` repeats one of `kept`; if not, it
  // is noted as kept at `index`.
  bool repeats(const std::vector<Node>& kept, const std::string& id, std::size_t index) {
    // Setting the low bit can make two different hashes equal, which costs only an extra
    // comparison of identities.
    const std::uint64_t hash = std::hash<std::string_view>{}(id) | 1;  // 0 marks a free slot
    std::size_t mask = slots_.size() - 1;
    // Ends because the table is at most half full between calls, so a free slot is always reached.
    for (std::size_t i = hash & mask;; i = (i + 1) & mask) {
      Slot& slot = slots_[i];
      if (slot.hash == 0) {
        slot = {hash, index};
        // grow replaces the storage `slot` refers to, so the slot is filled before and not touched
        // after.
        if (++used_ * 2 > slots_.size()) grow();
        return false;
      }
      if (slot.hash == hash) {
        // Slots hold positions, not identities, so nodes already noted must keep their index in
        // `kept`. decode_subscription removes only the newest node, and only while it is not
        // noted.
        write_node_identity(kept[slot.index], other_);
        if (other_ == id) return true;
      }
    }
  }

 private:
  struct Slot {
    std::uint64_t hash = 0;
    std::size_t index = 0;
  };

  void grow() {
    std::vector<Slot> old(slots_.size() * 2);
    // After the swap slots_ is the larger, empty table and `old` holds the entries. They are known
    // to be distinct, so they are placed without comparing identities.
    old.swap(slots_);
    const std::size_t mask = slots_.size() - 1;
    for (const Slot& s : old) {
      if (s.hash == 0) continue;
      std::size_t i = s.hash & mask;
      while (slots_[i].hash != 0) i = (i + 1) & mask;
      slots_[i] = s;
    }
  }

  std::vector<Slot> slots_;
  std::size_t used_ = 0;
  // Scratch buffer, kept as a member so its memory is reused between comparisons.
  std::string other_;
};

}  // namespace

// Accepts a plain list of links or the same list in base64, and keeps the first of equal nodes in
// list order. Lines that are not readable links are skipped one by one; nullopt means the body
// could not be decoded or left no node.
std::optional<std::vector<Node>> decode_subscription(std::string_view body) {
  // `repaired` and `decoded` own the text that the views below point into, so both must outlive
  // the loop.
  std::string repaired;
  std::string_view text = body;
  if (!utf8::valid(body)) {
    repaired = utf8::lossy(body);
    text = repaired;
  }
  const std::string_view trimmed = utf8::trim(text);
  std::string decoded;
  std::string_view list = trimmed;
  if (trimmed.find("://") == std::string_view::npos) {
    // Unwrapped bodies, the usual kind, decode as they are; white space or
    // other bytes outside the alphabet fail every variant at once, and the
    // body is tried again without white space.
    auto bytes = decode_any_base64(trimmed);
    if (!bytes) bytes = decode_any_base64(remove_whitespace(trimmed));
    if (!bytes) return std::nullopt;
    decoded = std::move(*bytes);
    list = decoded;
  }

  // Sized once so that the nodes are not moved as the list grows: real links
  // are seldom under 128 bytes. A list that kept far fewer gives the rest back.
  const std::size_t expected = list.size() / 128 + 1;
  std::vector<Node> nodes;
  nodes.reserve(expected);
  SeenNodes seen(expected);
  std::string id;
  while (!list.empty()) {
    const auto lf = list.find('\n');
    const std::string_view line = utf8::trim(list.substr(0, lf));
    list = lf == std::string_view::npos ? std::string_view{} : list.substr(lf + 1);
    if (line.empty()) continue;
    // Read where it is kept, so no node is moved.
    Node& node = nodes.emplace_back();
    // A result that tests true means the line gave no node, so the slot just added is taken back.
    if (read_node_link(line, node)) {
      nodes.pop_back();
      continue;
    }
    write_node_identity(node, id);
    if (seen.repeats(nodes, id, nodes.size() - 1)) nodes.pop_back();
  }
  if (nodes.empty()) return std::nullopt;
  if (nodes.size() < nodes.capacity() / 4) nodes.shrink_to_fit();
  return nodes;
}

tl::expected<Fetched, FetchError> read_subscription_response(std::uint16_t status,
                                                             const HttpHeaders& headers,
                                                             std::string_view body,
                                                             std::int64_t now) {
  // Server errors and rate limiting are reported as network trouble; other statuses outside 200 to
  // 299 make the answer invalid.
  if (status >= 500 || status == 429) return tl::unexpected(FetchError::Net);
  if (status < 200 || status > 299 || body.size() > kSubscriptionBodyLimit) {
    return tl::unexpected(FetchError::Invalid);
  }

  Fetched fetched;
  if (const auto v = first_header(headers, "subscription-userinfo")) {
    fetched.info = parse_subscription_userinfo(*v);
  }
  // The caller's clock is the fallback when the Date header is missing, unreadable or before 1970.
  fetched.server_now = now;
  if (const auto v = first_header(headers, "date")) {
    const auto t = parse_http_date(*v);
    if (t && *t >= 0) fetched.server_now = *t;
  }
  if (const auto v = first_header(headers, "profile-update-interval")) {
    const auto hours = parse_u64(utf8::trim(*v));
    // Zero hours is treated as absent, which leads refresh_interval to its three-hour default.
    if (hours && *hours > 0) fetched.update_hours = hours;
  }

  if (auto nodes = decode_subscription(body)) {
    fetched.nodes = std::move(*nodes);
    return fetched;
  }
  // An ended plan may come with no usable nodes. Returning the figures with an empty node list
  // lets the caller tell this from a broken answer.
  if (fetched.info && (used_up(*fetched.info) || expired(*fetched.info, fetched.server_now))) {
    return fetched;
  }
  return tl::unexpected(FetchError::Invalid);
}

std::chrono::seconds refresh_interval(std::optional<std::uint64_t> update_hours) {
  if (!update_hours) return std::chrono::hours(3);
  // Nanosecond clocks overflow past this many seconds (about 292 years).
  constexpr auto kMaxSecs = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::nanoseconds::max()).count());
  // The hours are compared before multiplying, so the product cannot overflow. The cap is
  // 9223372036 seconds: 2562047 hours still multiply out, and 2562048 gives the cap.
  const std::uint64_t secs = *update_hours > kMaxSecs / 3600 ? kMaxSecs : *update_hours * 3600;
  return std::chrono::seconds(static_cast<std::int64_t>(secs));
}

}  // namespace tovan
