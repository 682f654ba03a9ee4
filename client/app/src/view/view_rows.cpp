/*
 * Builds the view's rows for announcements and saved services. A saved service is judged from the
 * summary kept under its ID's hash, with the server's time carried forward by the local time
 * passed since the fetch. The rows keep the order of the lists they come from.
 */
#include "tovan/app/view/view_rows.hpp"

#include <algorithm>

#include "tovan/core/subid.hpp"

namespace tovan::app {

namespace {

// The row tells only whether the item has a link, not the address itself.
AnnouncementRow announcement_row(const announcements::Item& item, bool unread) {
  return AnnouncementRow{item.id, item.date, item.text, item.level, item.url.has_value(), unread};
}

}  // namespace

std::vector<AnnouncementRow> announcement_rows(const std::vector<announcements::Item>& items, const EngineState& s) {
  const auto& read = s.settings.announce_read_ids;
  std::vector<AnnouncementRow> rows;
  rows.reserve(items.size());
  for (const auto& item : items)
    rows.push_back(announcement_row(item, std::find(read.begin(), read.end(), item.id) == read.end()));
  return rows;
}

std::vector<AnnouncementRow> expired_announcement_rows(const std::vector<announcements::Item>& items) {
  std::vector<AnnouncementRow> rows;
  rows.reserve(items.size());
  // Expired items are not looked up in the read list and do not count as unread.
  for (const auto& item : items) rows.push_back(announcement_row(item, false));
  return rows;
}

namespace {

// A summary without usage data is "ok". Otherwise, with a server time of 1000 fetched at local
// time 500 and a local time of 560 now, the service time is 1060, so an expiry of 1050 has passed.
void judge(SavedRow& row, const SavedSummary& summary, std::int64_t local_now) {
  row.status = "ok";
  if (!summary.info) return;
  const UserInfo& info = *summary.info;
  fill_quota(row, info);
  // A local clock set back after the fetch counts as no time passed.
  const std::int64_t service_now = summary.server_now + std::max<std::int64_t>(0, local_now - summary.fetched_unix);
  row.status = subscription_status(info, service_now);
}

}  // namespace

// Used-up traffic wins over expiry when both hold. No total means no limit, an expiry of 0 or
// below means none, and the second of expiry itself already counts as expired.
std::string subscription_status(const UserInfo& info, std::int64_t service_now) {
  const Quota q = quota_of(info);
  if (q.total && q.used >= *q.total) return "traffic_used_up";
  if (!q.expire_unknown && info.expire > 0 && info.expire <= service_now) return "expired";
  return "ok";
}

std::vector<SavedRow> saved_rows(const EngineState& s, const platform::Clock& clock) {
  const std::int64_t local_now = unix_now_secs(clock);
  std::vector<SavedRow> rows;
  rows.reserve(s.saved.ids.size());
  for (std::size_t i = 0; i < s.saved.ids.size(); ++i) {
    SavedRow row;
    // The index is the position in saved.ids, the same numbering saved.active uses.
    row.index = i;
    row.masked = mask_service_id(s.saved.ids[i]);
    row.active = s.saved.active && *s.saved.active == i;
    // Summaries are keyed by the SHA-256 of the ID. A service without one skips the judging and
    // keeps the row's initial status.
    if (auto it = s.saved.summaries.find(sha256_hex(s.saved.ids[i])); it != s.saved.summaries.end())
      judge(row, it->second, local_now);
    rows.push_back(std::move(row));
  }
  return rows;
}

}  // namespace tovan::app
