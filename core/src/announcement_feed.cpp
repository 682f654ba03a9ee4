/*
 * Turns a fetched announcement body into checked items, merges them with the stored ones and works
 * out which to show, list as expired or notify about, and when to look again.
 * announcements_from_response judges the HTTP status and has the body parsed entry by entry; its
 * Answer goes to apply_announcement_answer, which yields the list the later queries are meant to
 * work on. Nothing here reads a clock or keeps state: the caller passes `now` in Unix seconds. The
 * item id ties the steps together, since duplicates, merging and notification all compare it.
 */
#include "tovan/core/announcement_feed.hpp"

#include <algorithm>
#include <chrono>
#include <set>

#include "tovan/core/orderings.hpp"
#include "tovan/core/update.hpp"
#include "tovan/core/utf8.hpp"

namespace tovan::announcements {
namespace {

bool digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}
// Only for text that passed digits(). The callers hand over at most four characters, so the int
// cannot overflow.
int num(std::string_view s) {
  int v = 0;
  for (char c : s) v = v * 10 + (c - '0');
  return v;
}
std::int64_t day_start(const Ymd& d) {
  using namespace std::chrono;
  // The day count is negative before 1970 and the arithmetic still holds: 1969-12-31 gives -1 day
  // and so -86400.
  auto days = sys_days{year{d.year} / month{d.month} / day{d.day}}.time_since_epoch().count();
  return static_cast<std::int64_t>(days) * 86400;
}

bool valid_id(std::string_view id) {
  return !id.empty() && id.size() <= 40 && std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
  });
}

// Absent or null: none; a readable text: its time; anything else refuses the
// entry (the outer optional is empty).
std::optional<std::optional<std::int64_t>> time_field(const json::Value& e, std::string_view key, bool day_end) {
  // The two levels of optional must stay apart: an empty inner value means "no limit", an empty
  // outer one means the limit could not be read. Merging them would show an item without the limit
  // its author gave.
  const auto* v = e.find(key);
  if (!v || v->is_null()) return std::optional<std::int64_t>{};
  const auto* s = v->if_string();
  if (!s) return std::nullopt;
  auto t = parse_item_time(*s, day_end);
  if (!t) return std::nullopt;
  return std::optional<std::int64_t>{*t};
}

// Records each item's place in the given list before any filtering, so the sorts still know the
// original order after items have been removed.
std::vector<PositionedAnnouncement> positioned(const std::vector<Item>& items) {
  std::vector<PositionedAnnouncement> out;
  for (std::size_t i = 0; i < items.size(); ++i) out.push_back({items[i], i});
  return out;
}

std::vector<Item> plain(std::vector<PositionedAnnouncement>&& p) {
  std::vector<Item> out;
  for (auto& x : p) out.push_back(std::move(x.item));
  return out;
}

// Reads only the body's "updated" time and treats every fault as no time at all, so a body with a
// bad stamp can still deliver its items and merely counts as undated.
std::optional<std::int64_t> stamp_of(std::string_view body) {
  if (body.size() > kMaxBody) return std::nullopt;
  auto v = json::parse_strict(body);
  if (!v || !v->if_object()) return std::nullopt;
  const auto* u = v->find("updated");
  const auto* s = u ? u->if_string() : nullptr;
  return s ? parse_feed_datetime(*s) : std::nullopt;
}

}  // namespace

std::optional<std::string> collapse_whitespace(std::string_view text) {
  std::u32string out;
  bool gap = false;
  for (char32_t cp : utf8::to_u32(text)) {
    if (utf8::is_white_space(cp)) {
      gap = true;
      continue;
    }
    // The space is written only when another character follows, so blanks at either end vanish: "
    // a \n b " becomes "a b".
    if (gap && !out.empty()) out.push_back(U' ');
    gap = false;
    out.push_back(cp);
  }
  if (out.empty()) return std::nullopt;
  // Counts code points, not bytes, so a character is never cut in half. A text of 301 becomes 299
  // plus the ellipsis, exactly 300.
  if (out.size() > 300) {
    out.resize(299);
    out.push_back(U'\u2026');
  }
  return utf8::from_u32(out);
}

std::optional<Ymd> parse_ymd(std::string_view text) {
  auto t = utf8::trim(text);
  if (t.size() != 10 || t[4] != '-' || t[7] != '-') return std::nullopt;
  auto y = t.substr(0, 4), m = t.substr(5, 2), d = t.substr(8, 2);
  if (!digits(y) || !digits(m) || !digits(d)) return std::nullopt;
  Ymd r{num(y), static_cast<unsigned>(num(m)), static_cast<unsigned>(num(d))};
  using namespace std::chrono;
  // The digits alone would let 2023-02-30 through; ok() knows the length of each month and the
  // leap years.
  if (!year_month_day{year{r.year} / month{r.month} / day{r.day}}.ok()) return std::nullopt;
  return r;
}

std::optional<std::int64_t> parse_feed_datetime(std::string_view text) {
  auto t = utf8::trim(text);
  // Nineteen characters for date and time plus at least one for the zone. This also keeps the
  // fixed substr and index positions below within the text.
  if (t.size() < 20) return std::nullopt;
  auto date = parse_ymd(t.substr(0, 10));
  if (!date) return std::nullopt;
  if (t[10] != 'T' && t[10] != 't' && t[10] != ' ') return std::nullopt;
  auto hms = t.substr(11, 8);
  if (hms[2] != ':' || hms[5] != ':') return std::nullopt;
  auto hh = hms.substr(0, 2), mm = hms.substr(3, 2), ss = hms.substr(6, 2);
  if (!digits(hh) || !digits(mm) || !digits(ss)) return std::nullopt;
  // Second 60 is accepted as a leap second and simply counts on: 23:59:60 gives the same value as
  // 00:00:00 of the next day.
  if (num(hh) > 23 || num(mm) > 59 || num(ss) > 60) return std::nullopt;
  auto rest = t.substr(19);
  if (!rest.empty() && rest[0] == '.') {
    // A fraction needs at least one digit after the point and is then dropped, since the result
    // has whole seconds.
    std::size_t n = 1;
    while (n < rest.size() && rest[n] >= '0' && rest[n] <= '9') ++n;
    if (n == 1) return std::nullopt;
    rest.remove_prefix(n);
  }
  // The offset is subtracted at the end, because local time runs ahead of UTC by it:
  // 08:00:00+08:00 is 00:00:00 UTC. "Z" leaves it at 0, and a time without a zone is refused.
  std::int64_t offset = 0;
  if (rest == "Z" || rest == "z") {
  } else if (rest.size() == 6 && (rest[0] == '+' || rest[0] == '-') && rest[3] == ':' && digits(rest.substr(1, 2)) &&
             digits(rest.substr(4, 2)) && num(rest.substr(1, 2)) <= 23 && num(rest.substr(4, 2)) <= 59) {
    offset = (num(rest.substr(1, 2)) * 3600 + num(rest.substr(4, 2)) * 60) * (rest[0] == '-' ? -1 : 1);
  } else {
    return std::nullopt;
  }
  return day_start(*date) + num(hh) * 3600 + num(mm) * 60 + num(ss) - offset;
}

std::optional<std::int64_t> parse_item_time(std::string_view text, bool day_end) {
  // A bare date means that day at UTC+8, from its first to its last second. For 1970-01-02 the day
  // starts at 86400 in UTC, so the result is 57600 as a start and 143999 as an end.
  if (auto d = parse_ymd(text)) return day_start(*d) - 8 * 3600 + (day_end ? 86399 : 0);
  return parse_feed_datetime(text);
}

// Faults fall into two groups. A bad date, level, address or pin is ignored and the item stays; a
// bad text, id, mode, time, version bound or platform list refuses the item, since ignoring a
// limit would show it to people it was not meant for.
std::optional<Item> parse_announcement_item(const json::Value& e, std::string_view version,
                                            std::string_view platform) {
  const auto* obj = e.if_object();
  if (!obj || json::has_repeated_key(e)) return std::nullopt;
  Item item;
  const auto* text = e.find("text");
  if (!text || !text->if_string()) return std::nullopt;
  auto cleaned = collapse_whitespace(*text->if_string());
  if (!cleaned) return std::nullopt;
  item.text = *cleaned;
  if (const auto* d = e.find("date"); d && d->if_string() && parse_ymd(*d->if_string())) item.date = *d->if_string();
  if (const auto* id = e.find("id"); id && id->if_string()) {
    if (!valid_id(*id->if_string())) return std::nullopt;
    item.id = *id->if_string();
  } else {
    // Without an id of its own an item gets one from its date and cleaned text, so the same entry
    // keeps its id from fetch to fetch, while an edited one counts as new and can be notified
    // again.
    auto digest = update::digest_hex(item.date.value_or("") + "\n" + item.text);
    item.id = "h-" + digest.substr(0, 12);
  }
  if (const auto* l = e.find("level"); l && l->if_string()) {
    if (*l->if_string() == "important") item.level = Level::Important;
    if (*l->if_string() == "warn") item.level = Level::Warn;
  }
  const auto* mode = e.find("mode");
  const std::string* mode_text = mode && !mode->is_null() ? mode->if_string() : nullptr;
  if (mode && !mode->is_null() && (!mode_text || (*mode_text != "timed" && *mode_text != "always")))
    return std::nullopt;
  // Mode "always" skips this block, so its time fields are not even read and a broken one does no
  // harm. No mode at all is treated like "timed", except that an end is not required.
  if (!mode_text || *mode_text == "timed") {
    auto expires = time_field(e, "expires", true);
    auto ends = time_field(e, "ends_at", true);
    auto starts = time_field(e, "starts_at", false);
    if (!expires || !ends || !starts) return std::nullopt;
    // With both ends given the earlier one wins; with neither, `expires` stays empty.
    if (*expires && *ends) {
      item.expires = std::min(**expires, **ends);
    } else {
      item.expires = *expires ? *expires : *ends;
    }
    if (mode_text && !item.expires) return std::nullopt;
    item.starts = *starts;
  }
  if (const auto* u = e.find("url"); u && u->if_string()) {
    auto url = utf8::trim(*u->if_string());
    const auto cps = utf8::to_u32(url);
    // Validity is checked on the bytes and the blanks and control characters on the code points,
    // so C1 controls and Unicode spaces are caught as well.
    bool clean = utf8::valid(url) && std::none_of(cps.begin(), cps.end(), [](char32_t cp) {
      return utf8::is_white_space(cp) || cp < 0x20 || (cp >= 0x7F && cp <= 0x9F);
    });
    if (url.size() >= 8 && url.size() <= 300 && url.starts_with("https://") && clean)
      item.url = std::string(url);
  }
  auto own = update::parse_version(version);
  // Both bounds are inclusive. With version 1.1.4, a minimum of 1.2.0 refuses the item and a
  // maximum of 1.1.4 lets it pass. If the own version does not parse, only items without bounds
  // get through.
  for (auto [key, below] : {std::pair{"min_version", true}, std::pair{"max_version", false}}) {
    const auto* v = e.find(key);
    if (!v || v->is_null()) continue;
    const auto* s = v->if_string();
    auto bound = s ? update::parse_version(*s) : std::nullopt;
    if (!bound || !own) return std::nullopt;
    auto order = update::compare_versions(*own, *bound);
    if (below ? order < 0 : order > 0) return std::nullopt;
  }
  if (const auto* p = e.find("platforms"); p && !p->is_null()) {
    const auto* arr = p->if_array();
    // none_of is true for an empty array, so an empty list of platforms refuses the item
    // everywhere; leaving the key out is the way to address all.
    if (!arr || std::none_of(arr->begin(), arr->end(), [&](const json::Value& x) {
          return x.if_string() && *x.if_string() == platform;
        }))
      return std::nullopt;
  }
  if (const auto* p = e.find("pin"); p && p->if_bool() && *p->if_bool()) item.pin = true;
  return item;
}

tl::expected<std::vector<Item>, std::string> parse_announcement_body(std::string_view body, std::string_view version,
                                                                     std::string_view platform) {
  if (body.size() > kMaxBody) return tl::unexpected(std::string("announcements: body over 32768 bytes"));
  auto v = json::parse_strict(body);
  if (!v) return tl::unexpected("announcements: " + v.error().message());
  const auto* items = v->find("items");
  if (!v->if_object() || !items || !items->if_array())
    return tl::unexpected(std::string("announcements: no items array"));
  std::vector<Item> out;
  const auto& arr = *items->if_array();
  // The limit counts entries as they stand in the feed, not accepted ones: if five of the first
  // twenty are refused, the twenty-first is still not looked at.
  for (std::size_t i = 0; i < arr.size() && i < 20; ++i) {
    auto item = parse_announcement_item(arr[i], version, platform);
    if (!item) continue;
    // Of two entries with the same id the first stays. A refused entry is skipped without failing
    // the rest of the body.
    if (std::any_of(out.begin(), out.end(), [&](const Item& k) { return k.id == item->id; })) continue;
    out.push_back(std::move(*item));
  }
  return out;
}

tl::expected<Answer, std::string> announcements_from_response(bool from_mirror, int status, std::string_view body,
                                                              std::string_view version, std::string_view platform) {
  if (status >= 200 && status <= 299) {
    auto items = parse_announcement_body(body, version, platform);
    if (!items) return tl::unexpected(items.error());
    return Answer{std::move(*items), stamp_of(body)};
  }
  // Away from the mirror, 404 and 410 mean that there are no announcements: a success with an
  // empty list, which then clears the stored one. From the mirror they are errors like any other
  // status, and the stored items are left alone.
  if (!from_mirror && (status == 404 || status == 410)) return Answer{{}, stamp_of(body)};
  return tl::unexpected("announcements: HTTP " + std::to_string(status));
}

Stored apply_announcement_answer(const Stored& stored, const Answer& answer, bool from_mirror) {
  // Puts the answer's items first and adds stored ones whose ids it lacks until there are twenty,
  // so an id in both takes the answer's copy.
  auto merged = [&] {
    auto list = answer.items;
    for (const auto& s : stored.items) {
      if (list.size() >= 20) break;
      if (std::none_of(answer.items.begin(), answer.items.end(), [&](const Item& a) { return a.id == s.id; }))
        list.push_back(s);
    }
    return list;
  };
  if (!from_mirror) return {answer.items, answer.updated};
  if (!stored.updated) return {merged(), answer.updated};
  // A mirror replaces the stored list only when its stamp is at least as new. With 200 stored, an
  // answer stamped 100 or undated is merged and the stamp stays 200, so an older copy cannot drop
  // items or turn the time back.
  if (answer.updated && *answer.updated >= *stored.updated) return {answer.items, answer.updated};
  return {merged(), stored.updated};
}

std::vector<Item> active_announcements(const std::vector<Item>& items, std::int64_t now) {
  std::vector<PositionedAnnouncement> shown;
  for (auto& p : positioned(items))
    if ((!p.item.starts || *p.item.starts <= now) && (!p.item.expires || *p.item.expires >= now))
      shown.push_back(std::move(p));
  // Sorted twice for two purposes: this order decides which five survive the cut, the later one
  // how they are laid out. Cutting after the sort by date would keep a different five.
  drift_sort_active_announcements(shown);
  if (shown.size() > 5) shown.resize(5);
  sort_announcements_by_date(shown);
  return plain(std::move(shown));
}

std::vector<Item> expired_announcements(const std::vector<Item>& items, std::int64_t now) {
  std::vector<PositionedAnnouncement> gone;
  // The strict comparison mirrors the inclusive one in active_announcements, so an item is still
  // active in the very second it expires and is never in both lists.
  for (auto& p : positioned(items))
    if (p.item.expires && *p.item.expires < now) gone.push_back(std::move(p));
  drift_sort_announcement_list(gone);
  return plain(std::move(gone));
}

std::vector<Item> unnotified_announcements(const std::vector<Item>& items, const std::vector<std::string>& notified) {
  std::vector<PositionedAnnouncement> fresh;
  for (auto& p : positioned(items))
    if (std::find(notified.begin(), notified.end(), p.item.id) == notified.end()) fresh.push_back(std::move(p));
  drift_sort_active_announcements(fresh);
  // Items beyond the first two are only left out of this result; they come up again on a later
  // call as long as their ids are not in `notified`. Start and end times are not checked here.
  if (fresh.size() > 2) fresh.resize(2);
  return plain(std::move(fresh));
}

std::optional<Item> top_announcement(const std::vector<Item>& items) {
  std::optional<Item> best;
  for (const auto& i : items)
    if (!best || !banner_announcement_less(*best, i)) best = i;
  return best;
}

std::optional<std::int64_t> next_announcement_boundary(const std::vector<Item>& items, std::int64_t now) {
  std::optional<std::int64_t> next;
  auto consider = [&](std::int64_t t) {
    if (t > now && (!next || t < *next)) next = t;
  };
  for (const auto& i : items) {
    if (i.starts) consider(*i.starts);
    // One second past the end, because the item is still active at `expires` itself. At now = 100,
    // a start at 150 and an end at 120 give 121. The guard keeps the addition from overflowing.
    if (i.expires && *i.expires < INT64_MAX) consider(*i.expires + 1);
  }
  return next;
}

std::int64_t announcements_next_delay(const AnnouncementSchedule& s, std::int64_t now) {
  std::int64_t period = 120;
  if (s.last_ok) {
    period = 600;
  } else if (s.failures >= 1 && s.failures <= 4) {
    constexpr std::int64_t backoff[] = {2, 5, 15, 60};
    // One to four failures in a row wait 2, 5, 15 and 60; from the fifth on the period of 120
    // applies.
    period = backoff[s.failures - 1];
  }
  if (!s.last_fetch_at) return 0;
  // Counts from the last fetch: after a success at 1000, a call at 1100 gives 500. An overdue
  // fetch gives 0, and a clock set back cannot stretch the wait beyond one period.
  return std::clamp(period + *s.last_fetch_at - now, std::int64_t{0}, period);
}

std::optional<Item> find_announcement_by_id(const std::vector<Item>& items, std::string_view id) {
  auto it = std::find_if(items.begin(), items.end(), [&](const Item& i) { return i.id == id; });
  if (it == items.end()) return std::nullopt;
  return *it;
}

}  // namespace tovan::announcements
