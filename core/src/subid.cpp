/*
 * Turns pasted text into a service ID of exactly 16 lowercase hex digits, and formats such IDs for
 * display and for links. parse_service_id does the main work: it drops invisible characters, then
 * sends text with a slash to parse_link and peels labels, brackets and punctuation off the rest.
 * Both ways end in is_service_id, so a returned ID has met the strict form. load_saved_ids puts
 * stored entries through the same parser.
 */
#include "tovan/core/subid.hpp"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "tovan/core/digest.hpp"
#include "tovan/core/endpoints.hpp"
#include "tovan/core/utf8.hpp"

namespace tovan {

namespace {

// Covers zero-width characters, directional marks and the byte order mark, which can travel along
// with copied text. One left inside an ID would make it fail the 16-character check.
bool is_invisible(char32_t cp) {
  return (cp >= 0x200B && cp <= 0x200F) || (cp >= 0x202A && cp <= 0x202E) ||
         (cp >= 0x2060 && cp <= 0x2069) || cp == 0xFEFF;
}

// The full-width forms lie at a fixed distance from ASCII: U+FF21 minus 0xFEE0 is U+0041, 'A'. The
// ideographic space lies outside that block and needs its own case.
char32_t fold(char32_t cp) {
  if (cp >= 0xFF01 && cp <= 0xFF5E) return cp - 0xFEE0;
  if (cp == 0x3000) return U' ';
  return cp;
}

bool starts_with(std::u32string_view s, std::u32string_view p) {
  return s.substr(0, p.size()) == p;
}

constexpr std::array<std::u32string_view, 6> kLabels = {U"服务 ID", U"服务ID", U"订阅 ID",
                                                       U"订阅ID",  U"ID",     U"id"};

constexpr std::u32string_view kTrailingPunct = U"!,.;。！，；";

struct Pair {
  char32_t open, close;
};
constexpr std::array<Pair, 12> kPairs = {{
    {U'"', U'"'},
    {U'\'', U'\''},
    {U'\u201C', U'\u201D'},
    {U'\u2018', U'\u2019'},
    {U'\u300C', U'\u300D'},
    {U'\u300E', U'\u300F'},
    {U'\u300A', U'\u300B'},
    {U'(', U')'},
    {U'\uFF08', U'\uFF09'},
    {U'\u3010', U'\u3011'},
    {U'[', U']'},
    {U'<', U'>'},
}};

struct ErrorTexts {
  std::string_view text, user_text;
};
// Indexed by the numeric value of ServiceIdError, so the rows must stay in the order of the
// enumerators.
constexpr std::array<ErrorTexts, 3> kErrorTexts = {{
    {"empty", "请输入服务 ID"},
    {"foreign subscription", "只能导入澜栈的服务 ID"},
    {"malformed subscription id", "服务 ID 格式不正确"},
}};

// Drops a leading label such as "服务 ID:" when a separator follows it.
std::u32string_view drop_label(std::u32string_view s) {
  // Without a colon the text comes back whole, label included, so "ID 0123" later fails as
  // malformed instead of being guessed at.
  for (auto label : kLabels) {
    if (!starts_with(s, label)) continue;
    auto rest = s.substr(label.size());
    while (!rest.empty() && utf8::is_white_space(rest.front())) rest.remove_prefix(1);
    if (!rest.empty() && (rest.front() == U':' || rest.front() == U'：')) {
      return utf8::trim(rest.substr(1));
    }
  }
  return s;
}

// Removes a whole run of trailing punctuation but only one pair of brackets. The punctuation goes
// first because it would hide the closing bracket, as in "(id)."
std::u32string_view strip_once(std::u32string_view s) {
  s = utf8::trim(s);
  while (!s.empty() && kTrailingPunct.find(s.back()) != std::u32string_view::npos) {
    s.remove_suffix(1);
  }
  s = utf8::trim(s);
  for (const Pair& p : kPairs) {
    // The size check keeps a lone quote from matching as both its own opening and closing mark,
    // and keeps size() - 2 from wrapping.
    if (s.size() >= 2 && s.front() == p.open && s.back() == p.close) {
      return utf8::trim(s.substr(1, s.size() - 2));
    }
  }
  return s;
}

// Compares the prefix exactly and changes no letter case, so an ID with capitals is malformed in a
// link though accepted when pasted alone. One trailing slash is tolerated.
tl::expected<std::string, ServiceIdError> parse_link(std::u32string_view text) {
  const std::string link = utf8::from_u32(text);
  const std::string prefix = fmt::format("https://{}:2096/sub/", endpoints::control_host);
  if (link.compare(0, prefix.size(), prefix) != 0) {
    return tl::unexpected(ServiceIdError::Foreign);
  }
  std::string_view rest = std::string_view(link).substr(prefix.size());
  if (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
  if (!is_service_id(rest)) return tl::unexpected(ServiceIdError::Malformed);
  return std::string(rest);
}

}  // namespace

std::string_view service_id_error_text(ServiceIdError e) {
  return kErrorTexts[static_cast<std::size_t>(e) % kErrorTexts.size()].text;
}

std::string_view service_id_error_user_text(ServiceIdError e) {
  return kErrorTexts[static_cast<std::size_t>(e) % kErrorTexts.size()].user_text;
}

std::string strip_invisible_chars(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    const char32_t cp = utf8::next(text, pos);
    if (!is_invisible(cp)) utf8::append(out, cp);
  }
  return out;
}

// Appends to `out` without clearing it, so earlier content stays in front.
void fold_fullwidth(std::string_view text, std::string& out) {
  std::size_t pos = 0;
  while (pos < text.size()) utf8::append(out, fold(utf8::next(text, pos)));
}

bool is_service_id(std::string_view text) {
  if (text.size() != 16) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

tl::expected<std::string, ServiceIdError> parse_service_id(std::string_view text) {
  std::u32string chars;
  chars.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    const char32_t cp = utf8::next(text, pos);
    if (!is_invisible(cp)) chars.push_back(cp);
  }
  std::u32string_view s = utf8::trim(std::u32string_view(chars));
  if (s.empty()) return tl::unexpected(ServiceIdError::Empty);
  // Links leave here before folding and label removal, which apply to bare IDs only.
  if (s.find(U'/') != std::u32string_view::npos) return parse_link(s);

  std::u32string folded(s);
  for (char32_t& cp : folded) cp = fold(cp);
  // `s` now views `folded`, which must stay alive and unchanged until the ID is built. For
  // "ID：「0123456789ABCDEF」。" folding turns the colon into ASCII, drop_label removes "ID:",
  // strip_once removes the full stop and brackets, and the loop below lowers the letters.
  s = drop_label(utf8::trim(std::u32string_view(folded)));
  // Two passes undo two nested layers; a third layer stays and fails the final check.
  for (int pass = 0; pass < 2; ++pass) s = strip_once(s);

  std::string id;
  for (char32_t cp : s) {
    if (cp >= U'A' && cp <= U'Z') cp += U'a' - U'A';
    utf8::append(id, cp);
  }
  if (!is_service_id(id)) return tl::unexpected(ServiceIdError::Malformed);
  return id;
}

tl::expected<std::string, ServiceIdError> parse_service_id_owned(std::string text) {
  // A well-formed ID would pass through the parser unchanged, so it is returned without decoding.
  if (is_service_id(text)) return text;
  return parse_service_id(text);
}

// An ID of four characters or fewer is shown whole after the dots.
std::string mask_service_id(std::string_view id) {
  const std::size_t keep = id.size() < 4 ? id.size() : 4;
  return fmt::format("••••{}", id.substr(id.size() - keep));
}

std::string subscription_url(std::string_view id) {
  return fmt::format("https://{}:2096/sub/{}", endpoints::control_host, id);
}

std::string sha256_hex(std::string_view text) { return sha256_hex_prefix(text, 8); }

SalvagedIds load_saved_ids(const json::Value& value) {
  SalvagedIds out;
  const json::Value* ids = value.if_object() ? value.find("ids") : nullptr;
  if (ids == nullptr || ids->if_array() == nullptr) return out;

  const json::Value* active = value.find("active");
  const std::uint64_t* wanted = active ? active->if_uint() : nullptr;
  const auto& entries = *ids->if_array();
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const std::string* text = entries[i].if_string();
    if (text == nullptr) continue;
    auto id = parse_service_id(*text);
    if (!id || std::find(out.ids.begin(), out.ids.end(), *id) != out.ids.end()) continue;
    // Translates the saved position into one in the filtered list: with a bad entry at 0 and good
    // ones at 1 and 2, a saved active of 2 becomes 1. If the active entry itself is skipped,
    // out.active keeps its initial value.
    if (wanted != nullptr && *wanted == i) out.active = out.ids.size();
    out.ids.push_back(std::move(*id));
  }
  return out;
}

}  // namespace tovan
