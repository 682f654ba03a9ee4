#include <random>
#include <string>

#include <gtest/gtest.h>

#include "tovan/core/json.hpp"
#include "tovan/helper/request.hpp"

namespace tovan::helper {
namespace {

// The one-pass reader must give exactly what the general parser gives, or
// leave the line to it.
void expect_same_as_parser(const std::string& line, const std::string& what) {
  auto fast = read_text_object(line);
  if (!fast) return;
  auto general = json::parse_strict_within(line, kMaxRequestDepth);
  ASSERT_TRUE(general.has_value()) << what << ": the reader took a line the parser refuses";
  EXPECT_EQ(*fast, *general) << what;
}

const std::string kStart = R"({"op":"start","config":"{\n  \"mode\": \"rule\"\n}","provider":")"
                           R"({\"proxies\": [{\"name\": \"东京 01 \\\"甲\\\"\", \"tab\": \"\t\"}]}"})";

TEST(RequestReader, TakesObjectsOfTextsAsTheParserReadsThem) {
  const std::string cases[] = {
      kStart,
      R"({"op":"status"})",
      " \t\r\n{ \"op\" : \"status\" , \"x\" : \"\" } \n",
      R"({"a":"\"\\\/\b\f\n\r\t"})",
      R"({"a":"\u0041\u00e9\u6f9c\uFFFF\u0000"})",
      R"({"op":"status","op":"stop"})",  // repeats are kept; the request reader refuses them
      "{\"x\":\"澜栈 \xF0\x9F\x98\x80\"}",
  };
  for (const auto& line : cases) {
    auto fast = read_text_object(line);
    ASSERT_TRUE(fast.has_value()) << line;
    expect_same_as_parser(line, line);
  }
}

TEST(RequestReader, LeavesEveryOtherLineToTheParser) {
  const std::string cases[] = {
      "",
      "{}",
      R"({"op":1})",
      R"({"op":"status","n":[1]})",
      R"({"op":"status",})",
      R"({"op":"status"}x)",
      R"({"op" "status"})",
      R"(["status"])",
      R"({"a":"\ud83d\ude00"})",  // surrogate pairs
      R"({"a":"\ud83d"})",
      R"({"a":"\x"})",
      R"({"a":"\u12"})",
      R"({"a":"\u12g4"})",
      "{\"a\":\"tab\there\"}",
      std::string("{\"a\":\"\0\"}", 8),
      "{\"a\":\"\xff\"}",
      "{\"a\":\"\xED\xA0\x80\"}",  // an encoded surrogate
      "{\"a\":\"\xC0\xAF\"}",      // an overlong form
      "{\"a\":\"\xE6\xBE\"}",      // cut short
      "\xEF\xBB\xBF{\"op\":\"status\"}",
      R"({"op":"status")",
      R"({"op":"status)",
  };
  for (const auto& line : cases) EXPECT_FALSE(read_text_object(line).has_value()) << line;
}

// Lines one or two bytes away from a good one, where the two readers could
// part: whatever the reader takes, the parser takes and reads the same.
TEST(RequestReader, AgreesWithTheParserOnDamagedLines) {
  const char bytes[] = {'"', '\\', 'u', 'd', '8', '0', 'n', '{', '}', ',', ':', ' ', '\n', '\x01', '\0', '\x7f',
                        '\x80', '\xbf', '\xc3', '\xe6', '\xed', '\xf0', '\xf4', '\xff', 'x'};
  std::mt19937 random(20261217);
  for (int round = 0; round < 20000; ++round) {
    std::string line = kStart;
    const int edits = 1 + static_cast<int>(random() % 2);
    for (int i = 0; i < edits; ++i) {
      const std::size_t at = random() % line.size();
      const char b = bytes[random() % sizeof bytes];
      switch (random() % 3) {
        case 0: line[at] = b; break;
        case 1: line.insert(line.begin() + static_cast<std::ptrdiff_t>(at), b); break;
        default: line.erase(at, 1); break;
      }
    }
    expect_same_as_parser(line, "round " + std::to_string(round));
    if (::testing::Test::HasFailure()) return;
  }
}

}  // namespace
}  // namespace tovan::helper
