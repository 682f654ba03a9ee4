/*
 * Checks how a showcase feed becomes a list of cards. An entry that breaks a rule is skipped,
 * while a document of the wrong shape or size gives no list at all; the kept cards are sorted by
 * order and cut to a cap. Entries are judged against a fixed day passed in by the tests, so the
 * date rules do not depend on when they run. Separate tests cover day numbers, icon paths and PNG
 * data URLs.
 */
#include "tovan/core/showcase_feed.hpp"

#include <gtest/gtest.h>

#include "tovan/core/json.hpp"

namespace tovan::showcase {
namespace {

TEST(ShowcaseFeed, DaysAndVisibility) {
  EXPECT_EQ(day_number(0), 0);
  // Rounds down, not towards zero: one second before 1970 belongs to day -1.
  EXPECT_EQ(day_number(-1), -1);
  EXPECT_EQ(day_number(1714521600), 19844);  // 2024-05-01
  Item open, ends;
  open.id = "a";
  ends.id = "b";
  ends.end_day = 19844;
  // end_day is inclusive: the card shows on day 19844 and is gone on 19845. A card without end_day
  // stays.
  EXPECT_EQ(showcase_items_on_day({open, ends}, 19844).size(), 2u);
  EXPECT_EQ(showcase_items_on_day({open, ends}, 19845), std::vector<Item>{open});
}

// The part between "/showcase/" and ".png" may hold letters, digits, underscores and hyphens, from
// none up to 60 of them.
TEST(ShowcaseFeed, IconPathsAndDataUrls) {
  for (const char* ok : {"/showcase/.png", "/showcase/a_B-9.png"}) EXPECT_TRUE(showcase_icon_path(ok)) << ok;
  for (const char* bad : {"/showcase/a b.png", "/showcase/a.jpg", "/showcase/../x.png", "/other/abcd.png",
                          "/showcase/a.png?x=<b>"}) {
    EXPECT_FALSE(showcase_icon_path(bad)) << bad;
  }
  EXPECT_FALSE(showcase_icon_path("/showcase/" + std::string(61, 'a') + ".png"));
  EXPECT_TRUE(showcase_icon_path("/showcase/" + std::string(60, 'a') + ".png"));

  const std::string png("\x89PNG\r\n\x1a\n", 8);
  // The eight signature bytes are enough to pass as a PNG; the rest of the data is not examined.
  // Ten bytes give 16 base64 characters, the last two being padding.
  EXPECT_EQ(icon_data_url(png + "ab"), "data:image/png;base64,iVBORw0KGgphYg==");
  auto at_cap = png + std::string(kMaxIcon - png.size(), 'x');
  EXPECT_TRUE(icon_data_url(at_cap));
  EXPECT_FALSE(icon_data_url(at_cap + "x"));
  EXPECT_FALSE(icon_data_url("<svg onload=alert(1)>"));
  EXPECT_FALSE(icon_data_url(png.substr(0, 7)));
}

// 2024-05-01 UTC.
constexpr std::int64_t kToday = 19844;

// The text must be valid JSON, since the value is dereferenced right after the check. A broken
// card rule shows up as nullopt.
std::optional<Item> entry(const std::string& text) {
  auto v = json::parse_strict(text);
  EXPECT_TRUE(v) << text;
  return parse_showcase_entry(*v, kToday);
}

// Pastes extra in front of the closing brace of a valid card, so extra must be empty or start with
// a comma.
std::string card(const std::string& extra) {
  return R"({"id":"vpn-pro","name":"Pro","action":{"type":"url","url":"https://tovan.app/pro"})" + extra + "}";
}

// A value of the wrong type is not treated alike in all fields: "enabled":"no", "placements":"web"
// and "start":7 are ignored and the card stays, while tags that are neither null nor an array drop
// it. Both dates are inclusive, so a start of 2024-05-01 already shows on kToday.
TEST(ShowcaseEntries, KeptAndSkippedCards) {
  struct Case {
    std::string extra;
    bool kept;
  } cases[] = {
      {"", true},
      {R"(,"enabled":false)", false},
      {R"(,"enabled":"no")", true},
      {R"(,"tags":["a","b","c","d"])", false},
      {R"(,"tags":["1234567"])", false},
      {R"(,"tags":[""])", false},
      {R"(,"tags":[7])", false},
      {R"(,"tags":"a")", false},
      {R"(,"tags":null)", true},
      {R"(,"tagline":")" + std::string(24, 't') + "\"", true},
      {R"(,"tagline":")" + std::string(25, 't') + "\"", false},
      {R"(,"placements":["web"])", false},
      {R"(,"placements":["web","app"])", true},
      {R"(,"placements":"web")", true},
      {R"(,"start":"2024-05-02")", false},
      {R"(,"start":"2024-05-01")", true},
      {R"(,"start":"2024-5-1")", false},
      {R"(,"start":7)", true},
      {R"(,"end":"2024-04-30")", false},
      {R"(,"end":"2024-13-01")", false},
      {R"(,"end":"2024-05-00")", false},
      {R"(,"end":"2024-05-32")", false},
      {R"(,"end":"20x4-05-01")", false},
      {R"(,"tags":[],"tags":["a"])", false},
  };
  for (const auto& c : cases) EXPECT_EQ(entry(card(c.extra)).has_value(), c.kept) << c.extra;

  for (const char* bad :
       {R"({"id":"A","name":"n","action":{"type":"url","url":"https://a.b/c"}})",
        R"({"id":"","name":"n","action":{"type":"url","url":"https://a.b/c"}})",
        R"({"id":7,"name":"n","action":{"type":"url","url":"https://a.b/c"}})",
        R"({"id":"a","action":{"type":"url","url":"https://a.b/c"}})",
        R"({"id":"a","name":"n"})",
        R"({"id":"a","name":"n","action":{"type":"mail"}})",
        R"({"id":"a","name":"n","action":{"type":1}})",
        R"({"id":"a","name":"n","action":"url"})",
        R"({"id":"a","name":"n","action":{"type":"url","url":"http://a.b/c"}})",
        R"({"id":"a","name":"n","action":{"type":"url","url":"https://a.b/c d"}})",
        R"({"id":"a","name":"n","action":{"type":"url"}})", "[]"}) {
    EXPECT_FALSE(entry(bad)) << bad;
  }
  // Replacing the opening brace puts a second id before the first one. Either id alone would pass,
  // so the refusal comes from the repeat.
  EXPECT_FALSE(entry(card(R"(,"x":1)").replace(0, 1, R"({"id":"b",)")));  // the id twice
  EXPECT_TRUE(entry(R"({"id":")" + std::string(32, 'a') + R"(","name":"n","action":{"type":"contact"}})"));
  EXPECT_FALSE(entry(R"({"id":")" + std::string(33, 'a') + R"(","name":"n","action":{"type":"contact"}})"));
}

TEST(ShowcaseEntries, CleanedTextsDefaultsAndFields) {
  auto contact = entry(R"({"id":"c","name":" <b>A</b>\u0007 ","action":{"type":"contact"},"order":-3})");
  ASSERT_TRUE(contact);
  // Angle brackets and the control character are removed and the ends trimmed, but the letters
  // inside the tags stay.
  EXPECT_EQ(contact->name, "bA/b");
  // Without contact_text the message is built from the cleaned name, not the raw one.
  EXPECT_EQ(contact->action, (Action{Contact{"咨询：bA/b", "联系团队"}}));
  EXPECT_EQ(contact->order, -3);

  auto url = entry(card(R"(,"tags":[" 快 ","稳"],"icon":"/showcase/pro.png","end":"2024-04-31T12:00:00Z","order":1.0)"));
  ASSERT_TRUE(url);
  EXPECT_EQ(url->tags, (std::vector<std::string>{"快", "稳"}));
  EXPECT_EQ(url->icon, "/showcase/pro.png");
  EXPECT_EQ(url->end_day, kToday);  // the 31st of April runs on into May
  // 1.0 is not written as an integer, so the order falls back to 0 and the card is kept.
  EXPECT_EQ(url->order, 0);
  EXPECT_EQ(url->action, (Action{Url{"https://tovan.app/pro", "了解详情"}}));

  auto labelled = entry(
      R"({"id":"c","name":"名","contact_text":" 我想问 ","action":{"type":"contact","label":"问问","text":"ignored"}})");
  // contact_text of the entry supplies the message; the text inside the action is not used.
  EXPECT_EQ(labelled->action, (Action{Contact{"我想问", "问问"}}));

  // A bad icon costs the card its icon, not its place.
  for (const char* icon : {"/showcase/a b.png", "/showcase/a.jpg", "7"}) {
    auto c = entry(card(std::string(R"(,"icon":")") + icon + "\""));
    ASSERT_TRUE(c) << icon;
    EXPECT_FALSE(c->icon) << icon;
  }
  // One more than the largest signed 64-bit value, so it falls back to 0 like other unusable
  // orders.
  EXPECT_EQ(entry(card(R"(,"order":9223372036854775808)"))->order, 0);
  EXPECT_EQ(entry(card(R"(,"order":"5")"))->order, 0);

  auto named = [](const std::string& n) {
    return entry(R"({"id":"a","name":")" + n + R"(","action":{"type":"contact"}})");
  };
  std::string wide;
  for (int i = 0; i < 32; ++i) wide += "名";  // counted in characters, not bytes
  EXPECT_TRUE(named(wide));
  EXPECT_FALSE(named(wide + "名"));
  EXPECT_TRUE(named(std::string(32, 'x')));
  EXPECT_FALSE(named(std::string(33, 'x')));
  // Cleaning removes both characters, and the empty name that remains is refused.
  EXPECT_FALSE(named("<>"));
}

TEST(ShowcaseDocument, ShapesCapsOrderAndLimit) {
  for (const char* bad : {R"({"items":[]})", R"({"version":2,"items":[]})", R"({"version":1.0,"items":[]})",
                          R"({"version":"1","items":[]})", R"({"version":1})", R"({"version":1,"items":{}})",
                          R"({"version":1,"version":1,"items":[]})", "[]", "not json", "{\"version\":1,\"items\":[\"\xff\"]}"}) {
    EXPECT_FALSE(parse_showcase(bad, kToday)) << bad;
  }
  std::string at_cap = R"({"version":1,"items":[],"pad":")";
  // Fills the body through a field the parser does not know; the 2 leaves room for the closing
  // quote and brace.
  at_cap += std::string(kMaxBody - at_cap.size() - 2, 'x') + "\"}";
  ASSERT_EQ(at_cap.size(), kMaxBody);
  EXPECT_TRUE(parse_showcase(at_cap, kToday));
  // A trailing blank is still valid JSON, so the size alone causes this refusal.
  EXPECT_FALSE(parse_showcase(at_cap + " ", kToday));

  std::string body = R"({"version":1,"unknown":{"a":1},"items":[)";
  // The order values run from 15 down to 1, so sorting must turn the sequence round and put c14
  // first.
  for (int i = 0; i < 15; ++i) {
    body += R"({"id":"c)" + std::to_string(i) + R"(","name":"n","action":{"type":"contact"},"order":)" +
            std::to_string(15 - i) + "},";
  }
  // Repeats an id with a lower order. If the later entry won, it would stand first under the name
  // "dup".
  body += R"({"id":"c14","name":"dup","action":{"type":"contact"},"order":0},)";
  body += R"({"id":"tie","name":"n","action":{"type":"contact"},"order":1},{"bad":true}]})";
  auto items = parse_showcase(body, kToday);
  ASSERT_TRUE(items);
  ASSERT_EQ(items->size(), kMaxCards);
  std::vector<std::string> ids;
  for (const auto& i : *items) ids.push_back(i.id);
  // Sixteen cards remain after the repeat and the bad entry are dropped, and the cap cuts c3 to
  // c0. tie shares order 1 with c14 and comes later in the body, so it stays behind it.
  EXPECT_EQ(ids, (std::vector<std::string>{"c14", "tie", "c13", "c12", "c11", "c10", "c9", "c8", "c7", "c6", "c5",
                                           "c4"}));
  EXPECT_EQ(items->front().name, "n");
}

}  // namespace
}  // namespace tovan::showcase
