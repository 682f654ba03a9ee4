/*
 * Declares the ViewFeeds implementation that holds no data of its own, so each answer depends on
 * the arguments and the feeds' rules, not on earlier calls.
 */
#pragma once
// The view's content rules backed by the feeds' own selections.

#include "tovan/app/view/build_view.hpp"

namespace tovan::app {

class ContentViewFeeds final : public ViewFeeds {
 public:
  std::vector<announcements::Item> active_announcements(const std::vector<announcements::Item>& items,
                                                        std::int64_t now) const override;
  std::vector<announcements::Item> expired_announcements(const std::vector<announcements::Item>& items,
                                                         std::int64_t now) const override;
  // Takes a list already filtered by active_announcements, not the stored items; none means no
  // item is on top.
  std::optional<std::string> top_announcement(const std::vector<announcements::Item>& active) const override;
  std::vector<showcase::Item> showcase_on_day(const std::vector<showcase::Item>& items,
                                              std::int64_t day) const override;
  // Answers a Contacts value even when nothing is stored.
  Contacts contacts(const std::optional<Contacts>& stored) const override;
};

}  // namespace tovan::app
