/*
 * Turns the JSON feed of a service into the short, ordered list of cards to show. parse_showcase
 * fails as a whole when the document itself is wrong, while an entry that parse_showcase_entry
 * refuses is dropped without affecting the others. Dates are handled as day counts since
 * 1970-01-01, the unit day_number produces, so callers must pass `today` in it. A list already
 * parsed can be filtered again with showcase_items_on_day as days pass. Icon paths and icon bytes
 * are checked separately, since an entry carries only the path.
 */
#include "tovan/core/showcase_feed.hpp"

#include <algorithm>
#include <climits>

#include <fmt/format.h>

#include "base64.hpp"
#include "tovan/core/utf8.hpp"

namespace tovan::showcase {
namespace {

bool is_control(char32_t cp) { return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F); }

// Trimmed, without control characters and without angle brackets, so that
// nothing the service sends can read as markup on the page.
std::u32string cleaned(const json::Value& obj, std::string_view key) {
  const auto* v = obj.find(key);
  const auto* s = v ? v->if_string() : nullptr;
  // A missing field and one that is not a string both read as empty text; the caller decides
  // whether that is acceptable.
  if (!s) return {};
  const auto all = utf8::to_u32(*s);
  std::u32string out;
  for (char32_t cp : utf8::trim(std::u32string_view(all)))
    if (!is_control(cp) && cp != U'<' && cp != U'>') out.push_back(cp);
  return out;
}

bool valid_id(std::string_view id) {
  return !id.empty() && id.size() <= 32 && std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
  });
}

std::optional<std::string> link(const json::Value* v) {
  const auto* s = v ? v->if_string() : nullptr;
  if (!s) return std::nullopt;
  auto url = utf8::trim(*s);
  const auto cps = utf8::to_u32(url);
  // Tested on code points rather than bytes, so that white space outside ASCII is found too. The
  // length limits below count bytes.
  bool clean = std::none_of(cps.begin(), cps.end(), [](char32_t cp) { return utf8::is_white_space(cp) || is_control(cp); });
  if (url.size() < 8 || url.size() > 300 || !url.starts_with("https://") || !clean) return std::nullopt;
  return std::string(url);
}

// A decimal piece of a date, with an optional leading "+".
std::optional<std::int64_t> date_piece(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty() || !std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
  std::int64_t v = 0;
  // No overflow check is needed: the caller passes pieces of a ten-character text.
  for (char c : s) v = v * 10 + (c - '0');
  return v;
}

// Days since 1970-01-01 of a proleptic Gregorian date, by arithmetic only: a
// day past the month's end runs on into the next month.
std::int64_t days_from_civil(std::int64_t y, std::int64_t m, std::int64_t d) {
  // The year is counted from March, which puts the leap day at its very end; January and February
  // belong to the year before.
  y -= m <= 2;
  // Division truncates toward zero, so a negative year is shifted first: January of year 0 has y =
  // -1 and falls in era -1.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const std::int64_t yoe = y - era * 400;
  // The fraction gives the days before each month, counted from March: 0 for March, 31 for April,
  // 61 for May.
  const std::int64_t doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // 400 years have 146097 days, and 719468 days lie between 0000-03-01 and 1970-01-01. For
  // 1970-01-01 itself, era 4 and doe 135080 add up to 719468, so the result is 0.
  return era * 146097 + doe - 719468;
}

std::optional<std::int64_t> whole_number(const json::Value* v) {
  if (!v) return std::nullopt;
  if (const auto* i = v->if_int()) return *i;
  // An unsigned value too large for the signed type counts as no number instead of turning
  // negative.
  if (const auto* u = v->if_uint(); u && *u <= static_cast<std::uint64_t>(INT64_MAX)) return static_cast<std::int64_t>(*u);
  return std::nullopt;
}

}  // namespace

// Has three outcomes: no value when the key is missing or not a string, an error when the text is
// no date, otherwise the day count. Callers must keep the first two apart, as a missing date means
// no limit while a bad one rejects the entry.
tl::expected<std::optional<std::int64_t>, std::string> parse_showcase_date(const json::Value& entry,
                                                                           std::string_view key) {
  const auto* v = entry.find(key);
  const auto* s = v ? v->if_string() : nullptr;
  if (!s) return std::optional<std::int64_t>{};
  if (s->size() < 10) return tl::unexpected(std::string("date too short"));
  // Only the first ten bytes are read, so a time after the date is ignored: "1970-01-02T08:00"
  // gives 1.
  std::string_view head(s->data(), 10);
  std::int64_t parts[3];
  for (int i = 0; i < 3; ++i) {
    auto dash = head.find('-');
    auto piece = date_piece(head.substr(0, dash));
    if (!piece) return tl::unexpected(std::string("not a date"));
    parts[i] = *piece;
    if (i < 2) {
      if (dash == std::string_view::npos) return tl::unexpected(std::string("not a date"));
      head.remove_prefix(dash + 1);
    }
  }
  if (parts[1] < 1 || parts[1] > 12 || parts[2] < 1 || parts[2] > 31) return tl::unexpected(std::string("not a date"));
  return std::optional<std::int64_t>{days_from_civil(parts[0], parts[1], parts[2])};
}

std::optional<Item> parse_showcase_entry(const json::Value& e, std::int64_t today) {
  if (!e.if_object() || json::has_repeated_key(e)) return std::nullopt;
  Item item;
  const auto* id = e.find("id");
  if (!id || !id->if_string() || !valid_id(*id->if_string())) return std::nullopt;
  item.id = *id->if_string();
  // Only a literal false switches an entry off; a missing or non-boolean value leaves it on.
  if (const auto* en = e.find("enabled"); en && en->if_bool() && !*en->if_bool()) return std::nullopt;

  const auto name = cleaned(e, "name"), tagline = cleaned(e, "tagline");
  // The limits count code points after cleaning, so a Chinese character counts as one, not as its
  // three UTF-8 bytes.
  if (name.empty() || name.size() > 32 || tagline.size() > 24) return std::nullopt;
  item.name = utf8::from_u32(name);
  item.tagline = utf8::from_u32(tagline);

  // Missing or null tags are fine, but any other value that is not an array, or a single bad tag,
  // rejects the entire entry.
  if (const auto* tags = e.find("tags"); tags && !tags->is_null()) {
    const auto* arr = tags->if_array();
    if (!arr || arr->size() > 3) return std::nullopt;
    for (const auto& t : *arr) {
      const auto* s = t.if_string();
      auto tag = s ? utf8::trim(*s) : std::string_view{};
      auto n = utf8::to_u32(tag).size();
      if (n < 1 || n > 6) return std::nullopt;
      item.tags.emplace_back(tag);
    }
  }
  if (const auto* p = e.find("placements"); p && p->if_array()) {
    const auto& arr = *p->if_array();
    // An entry without a placements array is shown. Once there is an array it must name "app", so
    // an empty one hides the entry.
    if (std::none_of(arr.begin(), arr.end(), [](const json::Value& x) { return x.if_string() && *x.if_string() == "app"; }))
      return std::nullopt;
  }
  auto start = parse_showcase_date(e, "start");
  // Both ends are inclusive: an entry shows on its start day and still on its end day.
  if (!start || (*start && **start > today)) return std::nullopt;
  auto end = parse_showcase_date(e, "end");
  if (!end || (*end && **end < today)) return std::nullopt;
  item.end_day = *end;

  const auto* action = e.find("action");
  if (!action) return std::nullopt;
  const auto label = utf8::from_u32(cleaned(*action, "label"));
  const auto* type = action->find("type");
  const auto* type_text = type ? type->if_string() : nullptr;
  if (type_text && *type_text == "contact") {
    auto text = utf8::from_u32(cleaned(e, "contact_text"));
    if (text.empty()) text = "咨询：" + item.name;
    item.action = Contact{std::move(text), label.empty() ? "联系团队" : label};
  } else if (type_text && *type_text == "url") {
    auto url = link(action->find("url"));
    if (!url) return std::nullopt;
    item.action = Url{std::move(*url), label.empty() ? "了解详情" : label};
  } else {
    return std::nullopt;
  }
  // A path that fails the check costs the entry its icon, not its place in the list.
  if (const auto* icon = e.find("icon"); icon && icon->if_string()) item.icon = showcase_icon_path(*icon->if_string());
  item.order = whole_number(e.find("order")).value_or(0);
  return item;
}

tl::expected<std::vector<Item>, std::string> parse_showcase(std::string_view body, std::int64_t today) {
  if (body.size() > kMaxBody) return tl::unexpected(std::string("showcase: body over 32768 bytes"));
  auto doc = json::parse_strict(body);
  if (!doc) return tl::unexpected("showcase: " + doc.error().message());
  const auto* top = doc->if_object();
  if (!top) return tl::unexpected(std::string("showcase: not a JSON object"));
  // Lookups by key would settle for one of two equal keys, so a repeat of either key read below
  // fails the document.
  for (std::string_view key : {"version", "items"})
    if (std::count_if(top->begin(), top->end(), [&](const auto& m) { return m.key == key; }) > 1)
      return tl::unexpected(fmt::format("showcase: repeated key {}", key));
  const auto* version = doc->find("version");
  // An empty optional never equals 1, so a missing or non-integer version fails here as well.
  if (whole_number(version) != 1)
    return tl::unexpected(std::string("showcase: version is not 1"));
  const auto* items = doc->find("items");
  if (!items || !items->if_array()) return tl::unexpected(std::string("showcase: no items array"));
  std::vector<Item> out;
  for (const auto& entry : *items->if_array()) {
    auto item = parse_showcase_entry(entry, today);
    if (!item) continue;
    // The first accepted entry keeps the id. One refused above, for example because it has
    // expired, does not block a later entry with the same id.
    if (std::any_of(out.begin(), out.end(), [&](const Item& k) { return k.id == item->id; })) continue;
    out.push_back(std::move(*item));
  }
  std::stable_sort(out.begin(), out.end(), [](const Item& a, const Item& b) { return a.order < b.order; });
  // Cut only after sorting, so the cards with the lowest order survive wherever they stood in the
  // feed. Equal orders keep the feed's sequence.
  if (out.size() > kMaxCards) out.resize(kMaxCards);
  return out;
}


std::int64_t day_number(std::int64_t unix_secs) {
  auto d = unix_secs / 86400;
  // Rounds down rather than toward zero, so second -1 belongs to day -1 and not to day 0.
  return (unix_secs % 86400 < 0) ? d - 1 : d;
}

// Looks at the end day only. Entries that had not started were dropped while parsing, so they
// appear only once the feed is parsed again.
std::vector<Item> showcase_items_on_day(const std::vector<Item>& items, std::int64_t day) {
  std::vector<Item> out;
  std::copy_if(items.begin(), items.end(), std::back_inserter(out),
               [&](const Item& i) { return !i.end_day || *i.end_day >= day; });
  return out;
}

std::optional<std::string> showcase_icon_path(std::string_view text) {
  constexpr std::string_view head = "/showcase/", tail = ".png";
  // The minimum of 14 is head plus tail, which keeps the two from overlapping and the subtraction
  // below from wrapping. The maximum leaves 60 characters for the name.
  if (text.size() < 14 || text.size() > 74 || !text.starts_with(head) || !text.ends_with(tail)) return std::nullopt;
  auto name = text.substr(head.size(), text.size() - head.size() - tail.size());
  // Without dots, slashes or percent signs the name cannot lead out of the /showcase/ directory.
  bool plain = std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
  });
  if (!plain) return std::nullopt;
  return std::string(text);
}

std::optional<std::string> icon_data_url(std::string_view bytes) {
  // These eight bytes open every PNG file. Nothing after them is examined, so a match does not
  // prove that the image can be decoded.
  constexpr std::string_view signature("\x89PNG\r\n\x1a\n", 8);
  if (bytes.size() > kMaxIcon || !bytes.starts_with(signature)) return std::nullopt;
  return "data:image/png;base64," + encode_base64(bytes);
}

}  // namespace tovan::showcase
