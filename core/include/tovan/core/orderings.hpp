#pragma once
// The fixed orders of the content lists: showcase items, announcements for a
// notification, the active and expired announcements, and update sources.
// Every sort is stable: elements the order does not separate keep their order.

#include <algorithm>
#include <cstddef>
#include <vector>

#include "tovan/core/announcement_item.hpp"
#include "tovan/core/showcase_item.hpp"

namespace tovan {

// An announcement with its index in the whole stored list, counted before
// any filtering.
struct PositionedAnnouncement {
  announcements::Item item;
  std::size_t position = 0;
  bool operator==(const PositionedAnnouncement&) const = default;
};

// Smaller `order` first.
void drift_sort_showcase_items(std::vector<showcase::Item>& items);

// Notification order: higher level, then pinned, then dated, then later date.
bool banner_announcement_less(const announcements::Item& a, const announcements::Item& b);
void drift_sort_banner_announcements(std::vector<announcements::Item>& items);

// Importance order: the notification order, then the smaller position.
bool active_announcement_less(const PositionedAnnouncement& a, const PositionedAnnouncement& b);
void drift_sort_active_announcements(std::vector<PositionedAnnouncement>& items);

// Date order: dated first, later date first, then the smaller position.
bool announcement_date_less(const PositionedAnnouncement& a, const PositionedAnnouncement& b);
void sort_announcements_by_date(std::vector<PositionedAnnouncement>& items);

// Expiry order: with an expiry first, later expiry first, then the smaller
// position.
bool announcement_expiry_less(const PositionedAnnouncement& a, const PositionedAnnouncement& b);
void drift_sort_announcement_list(std::vector<PositionedAnnouncement>& items);

// Update sources, smaller `priority` first. Any record with a `priority`
// member sorts this way.
template <class Source>
void drift_sort_update_entries(std::vector<Source>& sources) {
  std::stable_sort(sources.begin(), sources.end(),
                   [](const Source& a, const Source& b) { return a.priority < b.priority; });
}

}  // namespace tovan
