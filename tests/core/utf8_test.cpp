#include "tovan/core/utf8.hpp"

#include <gtest/gtest.h>

#include "../support/utf16_bytes.hpp"

namespace tovan::utf8 {
namespace {

std::string le(std::u16string_view units) { return tovan::testing::utf16_bytes(units); }

TEST(Utf16, TextRoundTripsThroughBothForms) {
  for (std::string_view text : {"", "plain", "澜栈 ü", "😀 outside the first plane"}) {
    const std::string bytes = to_utf16le(text);
    EXPECT_EQ(to_utf16le_strict(text), bytes) << text;
    EXPECT_EQ(from_utf16le(bytes), text);
    EXPECT_EQ(from_utf16le_strict(bytes), text);
  }
  EXPECT_EQ(to_utf16le("😀"), le(u"\xD83D\xDE00"));
}

TEST(Utf16, BadInputIsReplacedByTheLossyFormAndRefusedByTheStrictOne) {
  const struct {
    const char* what;
    std::string bytes;
    std::string lossy;
  } utf16[] = {
      {"odd length", le(u"ab") + "x", "ab"},
      {"lone high surrogate at the end", le(u"a\xD83D"), "a\uFFFD"},
      {"high surrogate before a letter", le(u"\xD83D" u"b"), "\uFFFDb"},
      {"lone low surrogate", le(u"\xDE00" u"c"), "\uFFFDc"},
      {"two high surrogates", le(u"\xD83D\xD83D\xDE00"), "\uFFFD😀"},
  };
  for (const auto& c : utf16) {
    EXPECT_EQ(from_utf16le(c.bytes), c.lossy) << c.what;
    EXPECT_EQ(from_utf16le_strict(c.bytes), std::nullopt) << c.what;
  }
  const struct {
    const char* what;
    std::string text;
    std::u16string lossy;
  } utf8[] = {
      {"stray continuation byte", "a\x80", u"a\uFFFD"},
      {"encoded surrogate", "\xED\xA0\x80", u"\uFFFD\uFFFD\uFFFD"},
      {"overlong slash", "\xC0\xAF", u"\uFFFD\uFFFD"},
      {"cut short", "\xE6\xBE", u"\uFFFD"},
  };
  for (const auto& c : utf8) {
    EXPECT_EQ(to_utf16le(c.text), le(c.lossy)) << c.what;
    EXPECT_EQ(to_utf16le_strict(c.text), std::nullopt) << c.what;
  }
}

}  // namespace
}  // namespace tovan::utf8
