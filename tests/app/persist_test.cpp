/*
 * Checks how the saved Persist record is read from and written to JSON, both as text and as a
 * value tree. A table pairs input texts with the record they must give, or with nothing when the
 * whole text must be refused. The remaining tests compare the default record with a stored file,
 * show which fields are read but not written back, and send a filled record through both forms.
 */
#include "tovan/app/store/persist.hpp"

#include <gtest/gtest.h>

#include "../support/temp_dir.hpp"

using tovan::Onboarding;
using tovan::parse_persist;
using tovan::Persist;
using tovan::persist_from_value;
using tovan::persist_to_value;
using tovan::write_persist_pretty;

namespace {

// The file comes back as one string and is compared exactly, so spacing, key order and a line
// break at the end all matter.
std::string golden(const char* name) {
  return tovan::testing::slurp(std::filesystem::path(TOVAN_TEST_DATA) / "state" / name);
}

// Builds an expected record as the defaults plus one change. The callable must take its argument
// by reference; taken by value it would compile and leave the record untouched.
Persist with(auto change) {
  Persist p;
  change(p);
  return p;
}

}  // namespace

TEST(Persist, DefaultRecordWritesTheGoldenFile) {
  EXPECT_EQ(write_persist_pretty(Persist{}), golden("default.json"));
  // An empty object and an empty array both give the default record, so missing fields are filled
  // in and not refused.
  EXPECT_EQ(parse_persist("{}"), Persist{});
  EXPECT_EQ(parse_persist("[]"), Persist{});
  EXPECT_EQ(parse_persist(golden("default.json")), Persist{});
}

TEST(Persist, ReadingRules) {
  // An empty expected means refusal, whereas Persist{} means the text is accepted and leaves the
  // defaults. The two null cases show the difference: a null autostart_wanted is accepted, a null
  // onboarding is refused.
  const struct {
    const char* what;
    std::string text;
    std::optional<Persist> expected;  // nothing: the whole record fails
  } cases[] = {
      {"first twelve fields by position",
       R"([7,null,{},null,true,null,[],false,true,false,null,5])",
       with([](Persist& p) {
         // Elements 1, 5, 9 and 12 of the array are the ones that differ from the defaults: 7,
         // true, true and 5.
         p.accepted_rules_version = 7;
         p.autostart_init = true;
         p.block_ads = true;
         p.geo_try_at = 5;
       })},
      {"24 positional elements",
       R"([0,null,{},null,false,null,[],false,false,false,null,null,false,null,null,null,"r",[],[],[],[],[false,[],3],"id",null])",
       with([](Persist& p) {
         // These are elements 17, 22 and 23. The onboarding element is itself positional, and its
         // third entry is guide_version. One element more, as in the next case, and the record is
         // refused.
         p.announce_read = "r";
         p.onboarding.guide_version = 3;
         p.install_id = "id";
       })},
      {"25 positional elements",
       R"([0,null,{},null,false,null,[],false,false,false,null,null,false,null,null,null,null,[],[],[],[],[false,[],0],null,null,0])",
       std::nullopt},
      {"read-only key held as a string", R"({"announce_read":"a1"})",
       with([](Persist& p) { p.announce_read = "a1"; })},
      {"read-only key held as a number", R"({"announce_read":1})", std::nullopt},
      {"largest accepted rules version", R"({"accepted_rules_version":4294967295})",
       with([](Persist& p) { p.accepted_rules_version = 4294967295u; })},
      {"rules version past 32 bits", R"({"accepted_rules_version":4294967296})", std::nullopt},
      {"negative rules version", R"({"accepted_rules_version":-1})", std::nullopt},
      {"rules version with a fraction", R"({"accepted_rules_version":1.0})", std::nullopt},
      {"autostart wish null", R"({"autostart_wanted":null})", Persist{}},
      {"onboarding null", R"({"onboarding":null})", std::nullopt},
      {"onboarding without guide_version", R"({"onboarding":{"welcome_done":true,"tips_seen":["qr"]}})",
       with([](Persist& p) { p.onboarding = Onboarding{true, {"qr"}, 0}; })},
      {"custom_rules null", R"({"custom_rules":null})", std::nullopt},
      {"custom_rules empty", R"({"custom_rules":[]})", Persist{}},
      {"custom rule", R"({"custom_rules":[{"kind":"domain","value":"a.cn","action":"direct"}]})",
       with([](Persist& p) {
         // The text gives kind, value and action but nothing for the last member, which must then
         // come out true.
         p.custom_rules = {{tovan::matcher::Domain{"a.cn"}, tovan::Action::Direct, true}};
       })},
      {"last_working value a number", R"({"last_working":{"k":1}})", std::nullopt},
      {"last_working repeated key keeps the last", R"({"last_working":{"k":"a","k":"b"}})",
       with([](Persist& p) { p.last_working = {{"k", "b"}}; })},
      {"key given twice", R"({"block_ads":true,"block_ads":true})", std::nullopt},
      {"key in another case is unknown", R"({"Block_Ads":true})", Persist{}},
      {"unknown keys with nested values",
       R"({"later":{"x":[1,{"y":null}]},"block_ads":true})",
       with([](Persist& p) { p.block_ads = true; })},
      {"60 read identifiers read whole",
       [] {
         // Builds "0","1" and so on up to "59", with a comma before every entry but the first.
         std::string ids;
         for (int i = 0; i < 60; ++i) ids += (i ? ",\"" : "\"") + std::to_string(i) + "\"";
         return R"({"announce_read_ids":[)" + ids + "]}";
       }(),
       with([](Persist& p) {
         for (int i = 0; i < 60; ++i) p.announce_read_ids.push_back(std::to_string(i));
       })},
  };
  for (const auto& c : cases) {
    auto got = parse_persist(c.text);
    if (c.expected) {
      // ASSERT guards the dereference below. It also leaves the test, so cases after a wrongly
      // refused one are not run.
      ASSERT_TRUE(got) << c.what << ": " << got.error().message();
      EXPECT_EQ(*got, *c.expected) << c.what;
    } else {
      EXPECT_FALSE(got) << c.what;
    }
  }
}

TEST(Persist, ReadOnlyFieldsAreCopiedButNeverWritten) {
  auto p = parse_persist(
      R"({"announce_notify_off":true,"announce_id":"i","announce_at":3,"announce_notified":"n","announce_read":"r","install_id":"abc"})");
  ASSERT_TRUE(p);
  const Persist copy = *p;  // what the engine saves after letting the state lock go
  EXPECT_EQ(copy, *p);
  const auto text = write_persist_pretty(*p);
  EXPECT_EQ(text.find("announce_notify_off"), std::string::npos);
  // The quotes are part of the search so that the longer key announce_read_ids does not match.
  EXPECT_EQ(text.find("\"announce_read\""), std::string::npos);
  // Of the six keys read above, install_id alone survives writing and reading again.
  EXPECT_EQ(parse_persist(text), with([](Persist& q) { q.install_id = "abc"; }));
  // The table above accepts 24 positional fields; the five that are not written back leave 19.
  // Fields still at their defaults are counted, so they are written too.
  EXPECT_EQ(persist_to_value(*p).if_object()->size(), 19u);
}

TEST(Persist, FullRecordRoundTripsThroughTextAndValue) {
  // Leaves out the five fields that are read but not written, since they could not come back
  // equal.
  Persist p = with([](Persist& q) {
    q.accepted_rules_version = 1;
    q.announce_updated = -7;
    q.last_working = {{"h:net", "t-0123456789"}, {"h2:net", "线路"}};
    // Set to false and not left alone, because false must stay distinct from no wish at all, which
    // a null stands for.
    q.autostart_wanted = false;
    q.custom_rules = {{tovan::matcher::Ip{"10.0.0.0/8"}, tovan::Action::Reject, false}};
    q.rules_global = true;
    q.geo_ok_at = 1;
    q.announce_notified_ids = {"a"};
    q.onboarding = Onboarding{true, {"qr", "smart"}, 3};
    q.update_highest_seen = "1.2.0";
  });
  EXPECT_EQ(parse_persist(write_persist_pretty(p)), p);
  EXPECT_EQ(persist_from_value(persist_to_value(p)), p);
}

TEST(Persist, PrettyLayout) {
  Persist p = with([](Persist& q) { q.onboarding.tips_seen = {"qr", "a\"b\\c\n"}; });
  const auto text = write_persist_pretty(p);
  // Each level indents by two spaces and each list element takes its own line. The quote,
  // backslash and line break inside a tip must come out escaped, or the text would no longer read
  // back.
  EXPECT_NE(text.find("  \"onboarding\": {\n    \"welcome_done\": false,\n    \"tips_seen\": [\n"
                      "      \"qr\",\n      \"a\\\"b\\\\c\\n\"\n    ],\n    \"guide_version\": 0\n  },\n"),
            std::string::npos)
      << text;
  // The text ends at the closing brace, with no line break after it.
  EXPECT_EQ(text.back(), '}');
}
