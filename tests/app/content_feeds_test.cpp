/*
 * Checks that contacts are cleaned field by field or replaced by the built-in ones, and that
 * announcements are filtered by a given time before the most important one is picked.
 */
#include "tovan/app/view/content_feeds.hpp"

#include <gtest/gtest.h>

#include "tovan/core/contact_links.hpp"

namespace tovan::app {
namespace {

TEST(ContentViewFeeds, ContactsAreCleanedOrFallBackToTheBuiltInOnes) {
  ContentViewFeeds feeds;
  EXPECT_EQ(feeds.contacts(std::nullopt), contacts::default_contacts());
  EXPECT_EQ(feeds.contacts(Contacts{" a@b.co ", "12345", "hi"}), (Contacts{"a@b.co", "", ""}));
}

TEST(ContentViewFeeds, TopIsTheMostImportantActiveItem) {
  ContentViewFeeds feeds;
  announcements::Item low, high;
  low.id = "low";
  high.id = "high";
  high.level = announcements::Level::Warn;
  low.expires = 10;
  EXPECT_EQ(feeds.top_announcement(feeds.active_announcements({high, low}, 5)), "high");
  // At 11 only low, with expires at 10, has run out; high leaves its expiry unset.
  EXPECT_EQ(feeds.expired_announcements({high, low}, 11).size(), 1u);
  EXPECT_FALSE(feeds.top_announcement({}));
}

}  // namespace
}  // namespace tovan::app
