/*
 * Carries announcements from a response body to stored state and on to the lists shown.
 * announcements_from_response yields an Answer or an error text; apply_announcement_answer
 * combines that Answer with the current Stored, and the selection functions work on a plain item
 * list. Time, version and platform come in as arguments, so the caller supplies them and keeps the
 * Stored and AnnouncementSchedule values between calls.
 */
#pragma once
// The announcements document: reading, merging with the stored list, the
// selections the view and notifications use, and the fetch schedule.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "tovan/core/announcement_item.hpp"
#include "tovan/core/json_value.hpp"

namespace tovan::announcements {

inline constexpr std::size_t kMaxBody = 32768;
inline constexpr std::string_view kPlatform = "windows";
inline constexpr std::string_view kClientVersion = "1.1.4";

struct Answer {
  std::vector<Item> items;
  std::optional<std::int64_t> updated;
};

// Same shape as Answer but a separate type, so a fetched answer cannot be passed by mistake where
// the stored list is expected.
struct Stored {
  std::vector<Item> items;
  std::optional<std::int64_t> updated;
};

struct AnnouncementSchedule {
  // Empty is distinct from 0, which would be a real time.
  std::optional<std::int64_t> last_fetch_at;
  std::uint32_t failures = 0;
  bool last_ok = false;
};

std::optional<std::string> collapse_whitespace(std::string_view text);
struct Ymd {
  int year;
  unsigned month;
  unsigned day;
};
std::optional<Ymd> parse_ymd(std::string_view text);
std::optional<std::int64_t> parse_feed_datetime(std::string_view text);
std::optional<std::int64_t> parse_item_time(std::string_view text, bool day_end);

// An empty result carries no reason, unlike the error text of parse_announcement_body.
std::optional<Item> parse_announcement_item(const json::Value& entry, std::string_view version,
                                            std::string_view platform);
tl::expected<std::vector<Item>, std::string> parse_announcement_body(std::string_view body, std::string_view version,
                                                                     std::string_view platform);
tl::expected<Answer, std::string> announcements_from_response(bool from_mirror, int status, std::string_view body,
                                                              std::string_view version, std::string_view platform);
// Leaves `stored` unchanged, so the caller must keep the returned value or the merge is lost.
Stored apply_announcement_answer(const Stored& stored, const Answer& answer, bool from_mirror);

std::vector<Item> active_announcements(const std::vector<Item>& items, std::int64_t now);
std::vector<Item> expired_announcements(const std::vector<Item>& items, std::int64_t now);
std::vector<Item> unnotified_announcements(const std::vector<Item>& items, const std::vector<std::string>& notified);
std::optional<Item> top_announcement(const std::vector<Item>& items);
std::optional<std::int64_t> next_announcement_boundary(const std::vector<Item>& items, std::int64_t now);
std::int64_t announcements_next_delay(const AnnouncementSchedule& s, std::int64_t now);
// The first item whose id is exactly `id`.
std::optional<Item> find_announcement_by_id(const std::vector<Item>& items, std::string_view id);

}  // namespace tovan::announcements
