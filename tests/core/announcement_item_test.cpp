/*
 * Fixes the JSON form of an announcement item in both directions. Items are written with all eight
 * keys in a set order and null for what is absent, then read back as text and as a value tree.
 * Reading is looser than writing, taking defaults for missing keys and accepting arrays by
 * position. The last test pins the kind and detail of the error for each refused input.
 */
#include "tovan/core/announcement_item.hpp"

#include <gtest/gtest.h>

#include "../support/refused.hpp"

#include "tovan/core/json.hpp"

namespace {

using namespace tovan;
using announcements::Item;
using announcements::Level;
using K = json::ErrorKind;
using tovan::testing::refused;

TEST(AnnouncementJson, PrettyFormAndRoundTrips) {
  const Item bare{"a1", std::nullopt, "正文", Level::Info, false, std::nullopt, std::nullopt, std::nullopt};
  EXPECT_EQ(json::to_pretty(bare),
            "{\n  \"id\": \"a1\",\n  \"date\": null,\n  \"text\": \"正文\",\n  \"level\": \"info\",\n"
            "  \"pin\": false,\n  \"expires\": null,\n  \"starts\": null,\n  \"url\": null\n}");
  // Twelve combinations of level, pin and optional fields, each taken through both the text and
  // the tree.
  for (Level level : {Level::Info, Level::Warn, Level::Important}) {
    for (bool pin : {false, true}) {
      for (bool optional : {false, true}) {
        Item it{"id", std::nullopt, "t", level, pin, std::nullopt, std::nullopt, std::nullopt};
        if (optional) {
          it.date = "2026-01-02";
          it.expires = -5;
          // The largest signed 64-bit value, which a detour through a double would change.
          it.starts = 9223372036854775807;
          // An empty url has to come back as empty, not as absent.
          it.url = "";
        }
        EXPECT_EQ(json::read_text<Item>(json::to_pretty(it)), it);
        EXPECT_EQ(json::read<Item>(json::to_value(it)), it);
      }
    }
  }
  EXPECT_NE(json::to_pretty(Item{"i", {}, "t", Level::Warn, true, -5, {}, {}}).find("\"expires\": -5,"),
            std::string::npos);
}

// An array fills the fields in their declared order, and the ones past its end take their
// defaults, so ["i",null,"t"] equals the minimal object. A level may also be an object with the
// level's name as its one key and null as its value.
TEST(AnnouncementJson, ReadsWithDefaults) {
  const Item minimal{"i", std::nullopt, "t", Level::Info, false, std::nullopt, std::nullopt, std::nullopt};
  struct Case {
    const char* text;
    Item want;
  } cases[] = {
      {R"({"id":"i","text":"t"})", minimal},
      {R"({"id":"i","text":"t","other":{"level":1}})", minimal},
      {R"(["i",null,"t"])", minimal},
      {R"({"id":"i","text":"t","level":{"important":null}})",
       {"i", std::nullopt, "t", Level::Important, false, std::nullopt, std::nullopt, std::nullopt}},
      {R"(["i","2026-01-01","t","warn",true,1,2,"u"])", {"i", "2026-01-01", "t", Level::Warn, true, 1, 2, "u"}},
  };
  for (const auto& c : cases) EXPECT_EQ(json::read_text<Item>(c.text), c.want) << c.text;
}

// The index says where an array went wrong. ["i"] reports 2 and not 1, because position 1 is the
// date, which may be missing, and the text at 2 is the first required element it lacks. Where id
// and text are both missing, id is named, being declared first. A whole number one past the i64
// range is InvalidValue, while 1.5 is InvalidType.
TEST(AnnouncementJson, RefusedInputs) {
  struct Case {
    const char* text;
    K kind;
    const char* detail;
    std::size_t index = 0;
  } cases[] = {
      {R"({"id":"i"})", K::MissingField, "text"},
      {R"({"date":"d"})", K::MissingField, "id"},
      {R"({"id":"i","text":"t","level":null})", K::InvalidType, "enum Level"},
      {R"({"id":"i","text":"t","pin":null})", K::InvalidType, "a boolean"},
      {R"({"id":"i","text":"t","level":"Warn"})", K::UnknownVariant, "`info`, `warn`, `important`"},
      {R"({"id":"i","text":"t","expires":1.5})", K::InvalidType, "i64"},
      {R"({"id":"i","text":"t","starts":9223372036854775808})", K::InvalidValue, "i64"},
      {R"({"id":"i","text":"t","id":"j"})", K::DuplicateField, "id"},
      {R"([])", K::InvalidLength, "struct Item with 8 elements", 0},
      {R"(["i"])", K::InvalidLength, "struct Item with 8 elements", 2},
      {R"(["i",null])", K::InvalidLength, "struct Item with 8 elements", 2},
      {R"(["i",null,"t","info",false,null,null,null,1])", K::Syntax, "", 9},
      {R"(true)", K::InvalidType, "struct Item"},
  };
  for (const auto& c : cases) EXPECT_TRUE(refused(json::read_text<Item>(c.text), c.kind, c.detail, c.index)) << c.text;
}

}  // namespace
