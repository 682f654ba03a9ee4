/*
 * Checks the sort orders of showcase items, announcements and update sources. Each test builds a
 * short list, sorts it in place and compares the resulting ids or names, which shows both the main
 * key and how ties fall. The selection test chains two of the sorts with a cut between them, where
 * the order of the steps decides the result.
 */
#include "tovan/core/orderings.hpp"

#include <gtest/gtest.h>

namespace tovan {
namespace {

using announcements::Item;
using announcements::Level;

// The defaults are info level, not pinned, no date and no expiry, so a case names just the keys it
// is about.
Item ann(std::string id, Level level = Level::Info, bool pin = false,
         std::optional<std::string> date = std::nullopt,
         std::optional<std::int64_t> expires = std::nullopt) {
  Item i;
  i.id = std::move(id);
  i.level = level;
  i.pin = pin;
  i.date = std::move(date);
  i.expires = expires;
  return i;
}

template <class T>
std::vector<std::string> ids(const std::vector<T>& items) {
  std::vector<std::string> out;
  for (const auto& i : items) {
    // A positioned announcement keeps its id one level down in item. The branch must be chosen at
    // compile time, since neither type has the other's member path.
    if constexpr (std::is_same_v<T, PositionedAnnouncement>) out.push_back(i.item.id);
    else out.push_back(i.id);
  }
  return out;
}

// Records each item's index in the feed before any sorting, which the later sorts can use to
// settle ties.
std::vector<PositionedAnnouncement> positioned(std::vector<Item> items) {
  std::vector<PositionedAnnouncement> out;
  for (std::size_t i = 0; i < items.size(); ++i) out.push_back({std::move(items[i]), i});
  return out;
}

TEST(ShowcaseOrder, SmallerOrderFirstTiesKeepFeedOrder) {
  std::vector<showcase::Item> items(3);
  items[0].id = "X", items[0].order = 5;
  items[1].id = "Y", items[1].order = -1;
  items[2].id = "Z", items[2].order = 5;
  drift_sort_showcase_items(items);
  EXPECT_EQ(ids(items), (std::vector<std::string>{"Y", "X", "Z"}));
}

TEST(NotificationOrder, LevelThenPinThenDate) {
  struct Case {
    const char* what;
    std::vector<Item> in;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"level outranks pin",
       {ann("w", Level::Warn, true), ann("i", Level::Important, false)}, {"i", "w"}},
      {"pinned first", {ann("a"), ann("p", Level::Info, true)}, {"p", "a"}},
      {"dated before undated, even when later in the feed",
       {ann("u"), ann("d", Level::Info, false, "2024-01-01")}, {"d", "u"}},
      {"later date first", {ann("old", Level::Info, false, "2023-12-31"),
                            ann("new", Level::Info, false, "2024-01-01")}, {"new", "old"}},
      {"equal keys keep feed order", {ann("1"), ann("2"), ann("3")}, {"1", "2", "3"}},
  };
  for (const Case& c : cases) {
    // The table is const and the sort works in place, so it needs a copy.
    auto items = c.in;
    drift_sort_banner_announcements(items);
    EXPECT_EQ(ids(items), c.want) << c.what;
  }
  // The date compares byte by byte, then a longer text is the greater.
  EXPECT_TRUE(banner_announcement_less(ann("a", Level::Info, false, "2024-01-01x"),
                                       ann("b", Level::Info, false, "2024-01-01")));
  // Equal keys must compare false, as a sort needs a strict ordering; feed order then comes from
  // the sort being stable.
  EXPECT_FALSE(banner_announcement_less(ann("a"), ann("b")));
}

TEST(ImportanceOrder, TiesFallToPosition) {
  // Positions do not follow the list order here, to show they decide.
  std::vector<PositionedAnnouncement> items = {{ann("later"), 4}, {ann("earlier"), 1},
                                               {ann("imp", Level::Important), 9}};
  drift_sort_active_announcements(items);
  EXPECT_EQ(ids(items), (std::vector<std::string>{"imp", "earlier", "later"}));
}

// The selection of active announcements as the service client makes it: the
// five most important, shown newest first.
TEST(ActiveSelection, FiveMostImportantNewestFirst) {
  auto items = positioned({
      ann("info-old", Level::Info, false, "2024-01-01"),
      ann("info-new", Level::Info, false, "2024-03-01"),
      ann("warn-a", Level::Warn, false, "2024-01-05"),
      ann("imp-undated", Level::Important),
      ann("warn-pin", Level::Warn, true, "2023-06-01"),
      ann("warn-b", Level::Warn, false, "2024-02-01"),
      ann("imp-dated", Level::Important, false, "2024-01-10"),
  });
  drift_sort_active_announcements(items);
  // Must come between the two sorts. By importance both info items rank last and are cut, although
  // info-new has the latest date of all; sorting by date first would have kept it.
  items.resize(5);
  sort_announcements_by_date(items);
  EXPECT_EQ(ids(items), (std::vector<std::string>{"warn-b", "imp-dated", "warn-a", "warn-pin",
                                                  "imp-undated"}));
}

TEST(ExpiryOrder, MostRecentlyExpiredFirst) {
  // Level and pin play no part: e300b is important and pinned, yet stays behind e300a, which has
  // the same expiry and came first.
  auto items = positioned({ann("never"), ann("e100", Level::Info, false, {}, 100),
                           ann("e300a", Level::Info, false, {}, 300),
                           ann("e300b", Level::Important, true, {}, 300)});
  drift_sort_announcement_list(items);
  EXPECT_EQ(ids(items), (std::vector<std::string>{"e300a", "e300b", "e100", "never"}));
}

TEST(SourcePriority, OwnerBeforeGithubWhateverTheListing) {
  // A local type with a priority member is enough for the sort, and the smaller number goes first.
  struct Source {
    std::string name;
    std::uint8_t priority;
  };
  std::vector<Source> sources = {{"github", 1}, {"owner", 0}};
  drift_sort_update_entries(sources);
  EXPECT_EQ(sources[0].name, "owner");
  EXPECT_EQ(sources[1].name, "github");
}

}  // namespace
}  // namespace tovan
