/*
 * Answers the view's questions about announcements, showcase items and contacts by handing them to
 * the core feed functions. Nothing is kept between calls: the caller passes the list and the time
 * or day to judge it by. top_announcement takes no time, so it must be given a list that
 * active_announcements has already filtered.
 */
#include "tovan/app/view/content_feeds.hpp"

#include "tovan/core/announcement_feed.hpp"
#include "tovan/core/contact_links.hpp"
#include "tovan/core/showcase_feed.hpp"

namespace tovan::app {

std::vector<announcements::Item> ContentViewFeeds::active_announcements(
    const std::vector<announcements::Item>& items, std::int64_t now) const {
  return announcements::active_announcements(items, now);
}

std::vector<announcements::Item> ContentViewFeeds::expired_announcements(
    const std::vector<announcements::Item>& items, std::int64_t now) const {
  return announcements::expired_announcements(items, now);
}

std::optional<std::string> ContentViewFeeds::top_announcement(
    const std::vector<announcements::Item>& active) const {
  auto top = announcements::top_announcement(active);
  if (!top) return std::nullopt;
  return top->id;
}

std::vector<showcase::Item> ContentViewFeeds::showcase_on_day(const std::vector<showcase::Item>& items,
                                                              std::int64_t day) const {
  return showcase::showcase_items_on_day(items, day);
}

// Stored contacts are normalized each time they are read; the defaults serve only when nothing is
// stored.
Contacts ContentViewFeeds::contacts(const std::optional<Contacts>& stored) const {
  return stored ? contacts::normalize_contacts(*stored) : contacts::default_contacts();
}

}  // namespace tovan::app
