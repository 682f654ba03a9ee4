/*
 * Orders showcase items and announcements for display. Announcement comparators reduce their keys
 * to a three-way result, then turn it into the strict less-than that `std::stable_sort` needs.
 * Those taking a `PositionedAnnouncement` settle ties by position, while the showcase and banner
 * sorts leave ties in input order.
 */
#include "tovan/core/orderings.hpp"

#include <optional>
#include <string>

namespace tovan {

namespace {

// Three-way, negative when `a` comes first: a present value before an absent
// one, then the greater (later) value first. Dates compare byte by byte.
template <class T>
int later_first(const std::optional<T>& a, const std::optional<T>& b) {
  // Past this line both are present or both absent, so the dereferences below only ever see two
  // values.
  if (a.has_value() != b.has_value()) return a ? -1 : 1;
  if (!a || *a == *b) return 0;
  // Since bytes decide, "9" comes before "10"; greater means later only if the values share one
  // fixed-width format.
  return *a > *b ? -1 : 1;
}

int by_importance(const announcements::Item& a, const announcements::Item& b) {
  if (a.level != b.level) return a.level > b.level ? -1 : 1;
  if (a.pin != b.pin) return a.pin ? -1 : 1;
  return later_first(a.date, b.date);
}

// `position` counts only when `c` is 0. Equal positions give false both ways, which keeps the
// ordering strict.
bool then_position(int c, const PositionedAnnouncement& a, const PositionedAnnouncement& b) {
  return c != 0 ? c < 0 : a.position < b.position;
}

}  // namespace

void drift_sort_showcase_items(std::vector<showcase::Item>& items) {
  std::stable_sort(items.begin(), items.end(),
                   [](const showcase::Item& a, const showcase::Item& b) { return a.order < b.order; });
}

bool banner_announcement_less(const announcements::Item& a, const announcements::Item& b) {
  return by_importance(a, b) < 0;
}

void drift_sort_banner_announcements(std::vector<announcements::Item>& items) {
  std::stable_sort(items.begin(), items.end(), banner_announcement_less);
}

bool active_announcement_less(const PositionedAnnouncement& a, const PositionedAnnouncement& b) {
  return then_position(by_importance(a.item, b.item), a, b);
}

void drift_sort_active_announcements(std::vector<PositionedAnnouncement>& items) {
  std::stable_sort(items.begin(), items.end(), active_announcement_less);
}

bool announcement_date_less(const PositionedAnnouncement& a, const PositionedAnnouncement& b) {
  return then_position(later_first(a.item.date, b.item.date), a, b);
}

void sort_announcements_by_date(std::vector<PositionedAnnouncement>& items) {
  std::stable_sort(items.begin(), items.end(), announcement_date_less);
}

// Latest expiry first; an announcement without one goes after those that have it.
bool announcement_expiry_less(const PositionedAnnouncement& a, const PositionedAnnouncement& b) {
  return then_position(later_first(a.item.expires, b.item.expires), a, b);
}

void drift_sort_announcement_list(std::vector<PositionedAnnouncement>& items) {
  std::stable_sort(items.begin(), items.end(), announcement_expiry_less);
}

}  // namespace tovan
