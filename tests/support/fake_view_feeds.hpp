/*
 * Answers the view's questions about announcements, showcase items and contacts from the arguments
 * alone, with no clock and no state but the fallback contacts. Lists keep their input order, which
 * decides the top announcement.
 */
#pragma once
// Plain feed rules for view tests: an announcement is active until its
// expiry, every showcase item shows, stored contacts are used as they are.

#include <algorithm>

#include "tovan/app/view/build_view.hpp"

namespace tovan::testing {

class FakeViewFeeds final : public app::ViewFeeds {
 public:
  Contacts fallback{"help@tovan.test", "+10000000000", "你好"};

  std::vector<announcements::Item> active_announcements(const std::vector<announcements::Item>& items,
                                                        std::int64_t now) const override {
    std::vector<announcements::Item> out;
    for (const auto& i : items) {
      // The bound is exclusive: an item expiring at 100 is active at 99 and expired at 100, so
      // together with the opposite test below each item lands in exactly one list.
      if (!i.expires || *i.expires > now) out.push_back(i);
    }
    return out;
  }
  std::vector<announcements::Item> expired_announcements(const std::vector<announcements::Item>& items,
                                                         std::int64_t now) const override {
    std::vector<announcements::Item> out;
    for (const auto& i : items) {
      if (i.expires && *i.expires <= now) out.push_back(i);
    }
    return out;
  }
  std::optional<std::string> top_announcement(const std::vector<announcements::Item>& active) const override {
    if (active.empty()) return std::nullopt;
    return active.front().id;
  }
  std::vector<showcase::Item> showcase_on_day(const std::vector<showcase::Item>& items, std::int64_t) const override {
    return items;
  }
  // Stored contacts replace the fallback as a whole; single fields are not merged.
  Contacts contacts(const std::optional<Contacts>& stored) const override { return stored.value_or(fallback); }
};

}  // namespace tovan::testing
