/*
 * Follows an announcement feed from the server's answer to the items a user is shown. Times and
 * single entries are parsed first, then whole bodies with their size and count caps, then HTTP
 * answers, which are merged with what was stored before. The last tests pick active, expired and
 * top items from a list and work out when to fetch next. The current time is passed in as a number
 * of Unix seconds, so the results don't depend on the clock of the machine.
 */
#include "tovan/core/announcement_feed.hpp"

#include <gtest/gtest.h>

#include "tovan/core/update.hpp"

namespace tovan::announcements {
namespace {

// The text has to get through parse_strict, which accepts even a repeated key. An empty result in
// the tables below is therefore the entry parser's own refusal.
std::optional<Item> entry(std::string_view text) {
  auto v = json::parse_strict(text);
  EXPECT_TRUE(v) << text;
  return parse_announcement_item(*v, kClientVersion, kPlatform);
}

// A bare date is a day at UTC+8. For 2024-05-01 the day starts at 16:00Z the day before (may1 - 8
// h) and its last second is 15:59:59Z (may1 + 15 h + 3599 s). A date with a time needs a zone,
// either Z or an offset with a colon: 10:00 at -01:30 is 11:30Z. A fraction of a second is
// dropped, but a dot without digits is refused.
TEST(AnnouncementTimes, ReadsDatesAndDateTimes) {
  const std::int64_t may1 = 1714521600;  // 2024-05-01T00:00:00Z
  struct Case {
    const char* text;
    bool day_end;
    std::optional<std::int64_t> want;
  } cases[] = {
      {"2024-05-01", true, may1 + 15 * 3600 + 3599},
      {"2024-05-01", false, may1 - 8 * 3600},
      {" 2024-05-01 10:00:00+08:00 ", false, may1 + 2 * 3600},
      {"2024-05-01T10:00:00.5Z", false, may1 + 10 * 3600},
      {"2024-05-01t10:00:00-01:30", false, may1 + 11 * 3600 + 1800},
      {"2024-05-01T10:00:00", false, std::nullopt},
      {"2024-05-01T10:00:00+0800", false, std::nullopt},
      {"2024-05-01T10:00:00.Z", false, std::nullopt},
      {"2024-05-01T10:00:00Zx", false, std::nullopt},
      {"2024-05-01T24:00:00Z", false, std::nullopt},
      {"2024-02-30", false, std::nullopt},
      {"2023-02-29", false, std::nullopt},
      {"2024-2-03", false, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_item_time(c.text, c.day_end), c.want) << c.text;
  // Century years are leap years only when 400 divides them, so 2000 has a 29 February and 1900
  // has none.
  EXPECT_TRUE(parse_ymd("2000-02-29"));
  EXPECT_FALSE(parse_ymd("1900-02-29"));
}

TEST(AnnouncementEntries, CleaningAndDropping) {
  auto hashed = entry(R"({"text":"a  b","date":"2024-05-01"})");
  ASSERT_TRUE(hashed);
  // An entry without an id gets one from its content: "h-" and the first 12 hex digits of a digest
  // over date, newline and cleaned text. The text is cleaned before it is hashed, so a change in
  // spacing such as "a  b" to "a b" keeps the id.
  EXPECT_EQ(hashed->id, "h-" + update::digest_hex("2024-05-01\na b").substr(0, 12));
  EXPECT_EQ(hashed->text, "a b");

  // A fault in what decides whether, when or where an item shows drops the entry: id, text, mode,
  // expiry, platforms or version bounds. Faults in level, pin or date, and unknown keys, leave it
  // in. The version rows hold only while kClientVersion is no higher than 1.1.4, so raising it
  // past that means changing them.
  struct Case {
    const char* json;
    bool kept;
  } cases[] = {
      {R"({"id":"Abc","text":"x"})", false},
      {R"({"id":"abc","text":"   "})", false},
      {R"({"id":"abc","text":7})", false},
      {R"({"id":"abc","text":"x","text":"y"})", false},
      {R"({"id":"abc","text":"x","mode":"Timed","expires":"2024-05-01"})", false},
      {R"({"id":"abc","text":"x","mode":"timed"})", false},
      {R"({"id":"abc","text":"x","mode":"always","expires":"junk"})", true},
      {R"({"id":"abc","text":"x","expires":"2024-05-01T10:00:00"})", false},
      {R"({"id":"abc","text":"x","expires":5})", false},
      {R"({"id":"abc","text":"x","platforms":["linux"]})", false},
      {R"({"id":"abc","text":"x","platforms":[]})", false},
      {R"({"id":"abc","text":"x","platforms":"windows"})", false},
      {R"({"id":"abc","text":"x","platforms":["linux","windows"]})", true},
      {R"({"id":"abc","text":"x","min_version":"1.2.0"})", false},
      {R"({"id":"abc","text":"x","max_version":"1.1.4"})", true},
      {R"({"id":"abc","text":"x","max_version":"one"})", false},
      {R"({"id":"abc","text":"x","unknown":{"a":1}})", true},
      {R"({"id":"abc","text":"x","level":"Important","pin":"yes","date":"2024-2-03"})", true},
  };
  for (const auto& c : cases) EXPECT_EQ(entry(c.json).has_value(), c.kept) << c.json;

  auto window = entry(R"({"id":"a","text":"x","expires":"2024-05-01","ends_at":"2024-04-20","url":" https://t.app/x "})");
  ASSERT_TRUE(window);
  // ends_at decides here, not the later expires, and as a bare date it runs to the last second of
  // that day.
  EXPECT_EQ(window->expires, parse_item_time("2024-04-20", true));
  EXPECT_EQ(window->url, "https://t.app/x");
  // A bad link costs the entry its url but not its place. The doubled backslash leaves a JSON
  // escape in the text, so the parser sees the control character U+0085.
  for (const char* url : {"http://t.app/x", "https://t.app/a b", "https://t.app/\\u0085x", "https:/"}) {
    auto e = entry(std::string(R"({"id":"a","text":"x","url":")") + url + "\"}");
    ASSERT_TRUE(e);
    EXPECT_FALSE(e->url) << url;
  }
  auto long_text = entry(R"({"id":"a","text":")" + std::string(301, 'z') + "\"}");
  // The limit is 300 characters with the ellipsis counted as one: 301 letters become 299 and the
  // mark.
  EXPECT_EQ(long_text->text, std::string(299, 'z') + "…");
}

TEST(AnnouncementBody, ShapesAndCaps) {
  // Builds n entries of which the first `skipped` have an empty text and are dropped by the
  // parser. The others get the ids i0, i1 and so on by position.
  auto body_of = [](int n, int skipped) {
    std::string s = R"({"items":[)";
    for (int i = 0; i < n; ++i) {
      if (i) s += ",";
      s += i < skipped ? R"({"text":""})" : R"({"id":"i)" + std::to_string(i) + R"(","text":"t"})";
    }
    return s + "]}";
  };
  // The cap of 20 counts entries as they stand in the body, before any are dropped. With 20 bad
  // ones in front, the five good ones after them are not reached.
  EXPECT_TRUE(parse_announcement_body(body_of(25, 20), kClientVersion, kPlatform)->empty());
  EXPECT_EQ(parse_announcement_body(body_of(25, 0), kClientVersion, kPlatform)->size(), 20u);
  auto dup = parse_announcement_body(R"({"items":[{"id":"a","text":"1"},{"id":"a","text":"2"}]})", kClientVersion,
                                     kPlatform);
  ASSERT_EQ(dup->size(), 1u);
  EXPECT_EQ(dup->front().text, "1");

  std::string at_cap = R"({"items":[],"pad":")";
  // The 2 leaves room for the closing quote and brace, which brings the body to exactly kMaxBody.
  // The space added below is harmless in JSON, so that refusal can only come from the size.
  at_cap += std::string(kMaxBody - at_cap.size() - 2, 'x') + "\"}";
  ASSERT_EQ(at_cap.size(), kMaxBody);
  EXPECT_TRUE(parse_announcement_body(at_cap, kClientVersion, kPlatform));
  EXPECT_FALSE(parse_announcement_body(at_cap + " ", kClientVersion, kPlatform));
  for (const char* bad : {"", "[]", "{}", R"({"items":{}})", R"({"items":[]} x)", "{\"items\":[],\"a\":\"\xff\"}"}) {
    EXPECT_FALSE(parse_announcement_body(bad, kClientVersion, kPlatform)) << bad;
  }
}

TEST(AnnouncementAnswers, StatusesStampsAndMerge) {
  // The first argument changes what a missing feed means: with false a 404 is a valid answer
  // without items, with true a 410 is no answer at all.
  auto site404 = announcements_from_response(false, 404, "gone", kClientVersion, kPlatform);
  ASSERT_TRUE(site404);
  EXPECT_TRUE(site404->items.empty());
  EXPECT_FALSE(site404->updated);
  EXPECT_FALSE(announcements_from_response(true, 410, "", kClientVersion, kPlatform));
  EXPECT_FALSE(announcements_from_response(false, 500, R"({"items":[]})", kClientVersion, kPlatform));
  auto ok = announcements_from_response(true, 200, R"({"updated":"2024-05-01T00:00:00Z","items":[]})",
                                        kClientVersion, kPlatform);
  EXPECT_EQ(ok->updated, 1714521600);
  // A stamp without a time is ignored, yet the answer itself stands.
  EXPECT_FALSE(announcements_from_response(true, 200, R"({"updated":"2024-05-01","items":[]})", kClientVersion,
                                           kPlatform)
                   ->updated);

  auto item = [](std::string id) {
    Item i;
    i.id = std::move(id);
    i.text = "t";
    return i;
  };
  // An answer stamped 50 is older than the stored 100, so it can't remove anything: its items come
  // first in their own order, then the stored ones it lacks (b, c, a), and the stamp stays 100. An
  // equal stamp already replaces the list.
  Stored stored{{item("a"), item("b")}, 100};
  Answer older{{item("b"), item("c")}, 50};
  auto merged = apply_announcement_answer(stored, older, true);
  EXPECT_EQ(merged.items, (std::vector<Item>{item("b"), item("c"), item("a")}));
  EXPECT_EQ(merged.updated, 100);
  Answer newer{{item("c")}, 100};
  EXPECT_EQ(apply_announcement_answer(stored, newer, true).items, newer.items);
  // With false as the last argument no merge takes place, and an empty answer clears both items
  // and stamp.
  EXPECT_EQ(apply_announcement_answer(stored, Answer{}, false).items, std::vector<Item>{});
  EXPECT_FALSE(apply_announcement_answer(stored, Answer{}, false).updated);
}

TEST(AnnouncementSelections, ActiveExpiredTopAndBoundary) {
  // Seven items dated 1 to 7 May. Only the oldest, i0, is Important, so its place among the five
  // can't come from its date.
  std::vector<Item> items;
  for (int i = 0; i < 7; ++i) {
    Item it;
    it.id = "i" + std::to_string(i);
    it.date = "2024-05-0" + std::to_string(i + 1);
    it.text = "t";
    it.level = i == 0 ? Level::Important : Level::Info;
    items.push_back(it);
  }
  items[6].expires = 1000;
  auto active = active_announcements(items, 1000);
  ASSERT_EQ(active.size(), 5u);
  EXPECT_EQ(active.front().id, "i6");  // date order once the five are chosen
  EXPECT_EQ(active.back().id, "i0");
  // The expiry second still belongs to the item: at 1000 it is active, at 1001 expired. That is
  // why the next boundary is 1001.
  EXPECT_TRUE(expired_announcements(items, 1000).empty());
  EXPECT_EQ(expired_announcements(items, 1001).size(), 1u);
  EXPECT_EQ(next_announcement_boundary(items, 1000), 1001);
  EXPECT_EQ(top_announcement(active)->id, "i0");
  EXPECT_EQ(unnotified_announcements(items, {"i0"}).size(), 2u);
  EXPECT_FALSE(top_announcement({}));
  items[3].id = "i0";
  EXPECT_EQ(find_announcement_by_id(items, "i0")->date, "2024-05-01");  // the first of two
  EXPECT_FALSE(find_announcement_by_id(items, "I0"));
}

// A success waits 600 seconds. Failures wait 2, 5, 15, 60 and then 120, and a failure with a count
// of 0 gets the longest wait too. No earlier attempt means fetch now.
TEST(AnnouncementSchedule, NextDelay) {
  struct Case {
    std::uint32_t failures;
    bool ok;
    std::int64_t want;
  } cases[] = {{0, true, 600}, {1, false, 2}, {2, false, 5}, {3, false, 15}, {4, false, 60}, {5, false, 120},
               {0, false, 120}};
  for (const auto& c : cases) {
    EXPECT_EQ(announcements_next_delay({1000, c.failures, c.ok}, 1000), c.want) << c.failures;
  }
  EXPECT_EQ(announcements_next_delay({std::nullopt, 0, false}, 5), 0);
  // The time already passed is taken off: 15 seconds from 1000, seen at 1010, leaves 5.
  EXPECT_EQ(announcements_next_delay({1000, 3, false}, 1010), 5);
  EXPECT_EQ(announcements_next_delay({1000, 3, false}, 2000), 0);
  // A time before the last attempt gives the plain 15 seconds. Simple subtraction would give 1015
  // and could hold the next fetch back for as long as the clock was wrong.
  EXPECT_EQ(announcements_next_delay({1000, 3, false}, 0), 15);  // clock stepped back
}

}  // namespace
}  // namespace tovan::announcements
