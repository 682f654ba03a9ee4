/*
 * Checks the JSON form of a showcase Item and its Action: the written text, reading back from text
 * or from a value, and the error for refused input. An item can be read from an object with its
 * keys in any order or from an array in field order. An action is told apart by its type, which is
 * the first element in the array form. Refusals are compared by kind, detail and index.
 */
#include "tovan/core/showcase_item.hpp"

#include <gtest/gtest.h>

#include "../support/refused.hpp"

#include "tovan/core/json.hpp"

namespace {

using namespace tovan;
using showcase::Item;
using K = json::ErrorKind;
using tovan::testing::refused;

// Has both optional fields set, so a test can copy it and clear either one.
const Item vpn{"vpn", "加速", "快", {"new", "hot"}, "showcase/vpn.png", showcase::Url{"https://x.test/vpn", "看看"}, -3, 20000};

TEST(ShowcaseJson, PrettyFormAndRoundTrips) {
  const Item bare{"i", "n", "t", {}, std::nullopt, showcase::Contact{"问", "联系"}, 2, std::nullopt};
  // The whole text is compared, so key order and indentation count too. Empty optionals are
  // written as null rather than left out.
  EXPECT_EQ(json::to_pretty(bare),
            "{\n  \"id\": \"i\",\n  \"name\": \"n\",\n  \"tagline\": \"t\",\n  \"tags\": [],\n  \"icon\": null,\n"
            "  \"action\": {\n    \"type\": \"contact\",\n    \"text\": \"问\",\n    \"label\": \"联系\"\n  },\n"
            "  \"order\": 2,\n  \"end_day\": null\n}");
  for (const showcase::Action& a : {showcase::Action{showcase::Url{"u", "l"}}, showcase::Action{showcase::Contact{"t", "l"}}}) {
    // The two bits of opt clear icon and end_day, so 0 to 3 covers the four combinations for both
    // kinds of action.
    for (int opt = 0; opt < 4; ++opt) {
      Item it = vpn;
      it.action = a;
      if (opt & 1) it.icon.reset();
      if (opt & 2) it.end_day.reset();
      EXPECT_EQ(json::read_text<Item>(json::to_pretty(it)), it);
      EXPECT_EQ(json::read<Item>(json::to_value(it)), it);
    }
  }
}

TEST(ShowcaseJson, ReadsOtherForms) {
  // Expected where the input leaves out end_day. As the last field and an optional one it may be
  // missing even from the array form, which then ends with the order, -3.
  Item short_form = vpn;
  short_form.end_day.reset();
  struct Case {
    const char* text;
    Item want;
  } cases[] = {
      {R"({"order":-3,"action":{"label":"看看","url":"https://x.test/vpn","type":"url"},"tags":["new","hot"],)"
       R"("tagline":"快","name":"加速","id":"vpn","icon":"showcase/vpn.png","end_day":20000,"x":1})",
       vpn},
      {R"(["vpn","加速","快",["new","hot"],"showcase/vpn.png",["url","https://x.test/vpn","看看"],-3])", short_form},
      {R"({"id":"vpn","name":"加速","tagline":"快","tags":["new","hot"],"icon":"showcase/vpn.png",)"
       R"("action":{"type":"url","url":"https://x.test/vpn","label":"看看","text":"ignored"},"order":-3})",
       short_form},
  };
  for (const auto& c : cases) EXPECT_EQ(json::read_text<Item>(c.text), c.want) << c.text;
  // Keys that belong to the other kind of action are ignored, like unknown ones.
  EXPECT_EQ(json::read_text<showcase::Action>(R"({"type":"contact","url":"u","text":"t","label":"l"})"),
            showcase::Action(showcase::Contact{"t", "l"}));
  EXPECT_EQ(json::read_text<showcase::Action>(R"(["contact","t","l"])"), showcase::Action(showcase::Contact{"t", "l"}));
}

TEST(ShowcaseJson, RefusedInputs) {
  // Left open and without order, so a case can append the rest. The cases that need a different
  // action cut it off before that key.
  const std::string head = R"({"id":"i","name":"n","tagline":"t","tags":[],"action":{"type":"url","url":"u","label":"l"})";
  struct Case {
    std::string text;
    K kind;
    std::string detail;
    // For an array that is too short this is the number of elements found: six elements lack the
    // order and give 6. Inside an action the type is not counted, so ["url","u"] gives 1.
    std::size_t index = 0;
  } cases[] = {
      {head + "}", K::MissingField, "order"},
      {head + R"(,"order":2.0})", K::InvalidType, "i64"},
      {head + R"(,"order":1,"tags":null})", K::DuplicateField, "tags"},
      {R"({"id":"i","name":"n","tagline":"t","tags":null,"order":1})", K::InvalidType, "a sequence"},
      {R"({"id":"i","name":"n","tagline":"t","order":1,"action":{"type":"url","url":"u","label":"l"}})",
       K::MissingField, "tags"},
      {R"(["i","n","t",[],null,["url","u","l"]])", K::InvalidLength, "struct Item with 8 elements", 6},
      {R"(["i","n","t",[]])", K::InvalidLength, "struct Item with 8 elements", 4},
      {R"([])", K::InvalidLength, "struct Item with 8 elements", 0},
      {R"(["i","n","t",[],null,["url","u","l"],1,null,0])", K::Syntax, "", 9},
      {head.substr(0, head.find("\"action\"")) + R"("action":{"type":"URL","url":"u","label":"l"},"order":1})",
       K::UnknownVariant, "`url`, `contact`"},
      {head.substr(0, head.find("\"action\"")) + R"("action":{"type":"url","text":"u","label":"l"},"order":1})",
       K::MissingField, "url"},
      {head.substr(0, head.find("\"action\"")) + R"("action":{"url":"u","label":"l"},"order":1})", K::MissingField,
       "type"},
      {head.substr(0, head.find("\"action\"")) + R"("action":["url","u"],"order":1})", K::InvalidLength,
       "struct variant Action::Url with 2 elements", 1},
      {head.substr(0, head.find("\"action\"")) + R"("action":["contact","t","l","x"],"order":1})", K::InvalidLength,
       "2 elements in sequence", 3},
      {head.substr(0, head.find("\"action\"")) + R"("action":[],"order":1})", K::MissingField, "type"},
      {head.substr(0, head.find("\"action\"")) + R"("action":"url","order":1})", K::InvalidType,
       "internally tagged enum Action"},
      {head.substr(0, head.find("\"action\"")) + R"("action":{"type":0,"url":"u","label":"l"},"order":1})",
       K::InvalidType, "variant identifier"},
  };
  // Some rows also fix which error comes first. A second tags key is reported as a duplicate
  // although its null would be refused as well, and a null tags is reported before the missing
  // action.
  for (const auto& c : cases) EXPECT_TRUE(refused(json::read_text<Item>(c.text), c.kind, c.detail, c.index)) << c.text;
}

}  // namespace
