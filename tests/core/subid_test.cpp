/*
 * Checks how pasted text becomes a service ID of 16 lower-case hex digits, or an error that tells
 * why not. Text with an ASCII slash is taken as a link and must have the expected address; other
 * text is folded to half width and freed from its label, wrapping pairs and closing punctuation
 * before the final check. Further tests cover the helpers for cleaning, masking and hashing. The
 * last ones load saved ID lists, where entries are cleaned in the same way and the active index
 * must follow its entry.
 */
#include "tovan/core/subid.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "tovan/core/endpoints.hpp"

namespace tovan {
namespace {

constexpr const char* kPastedId = "0123456789abcdef";

// Takes the host from the endpoints header, so the expected links follow a change of host there.
std::string link(std::string_view id) {
  return "https://" + std::string(endpoints::control_host) + ":2096/sub/" + std::string(id);
}

struct PasteCase {
  std::string input;
  tl::expected<std::string, ServiceIdError> want;
};

// Lets a table row name just the error and still convert to the expected type of want.
tl::unexpected<ServiceIdError> fails(ServiceIdError e) { return tl::unexpected(e); }

TEST(ParseServiceId, CleansWhatUsersPaste) {
  // Empty means that nothing was left after blanks and invisible characters were removed. "ID:" is
  // Malformed instead, because the text still held a label. Upper-case digits are accepted when
  // typed but refused inside a link.
  const PasteCase cases[] = {
      // empties
      {"", fails(ServiceIdError::Empty)},
      {"   \t ", fails(ServiceIdError::Empty)},
      {"\u200B\uFEFF\u200B", fails(ServiceIdError::Empty)},
      {"\u3000\u00A0", fails(ServiceIdError::Empty)},
      // typed IDs
      {kPastedId, kPastedId},
      {"0123456789ABCDEF", kPastedId},
      {"  0123456789abcdef\n", kPastedId},
      {"01234567\u200B89abcdef", kPastedId},
      {"ID：０１２３４５６７８９ＡＢＣＤＥＦ。", kPastedId},
      {"服务 ID : 「0123456789abcdef」", kPastedId},
      {"服务ID:0123456789abcdef", kPastedId},
      {"订阅 ID：0123456789abcdef", kPastedId},
      {"id: 0123456789abcdef!", kPastedId},
      {"ID 0123456789abcdef", fails(ServiceIdError::Malformed)},  // label without colon
      {"Id: 0123456789abcdef", fails(ServiceIdError::Malformed)},  // not a label
      {"0123456789abcdef.,;！", kPastedId},
      {"ＩＤ：「０１２３４５６７８９ａｂｃｄｅｆ」", kPastedId},  // label and pair only once folded
      {"ID:", fails(ServiceIdError::Malformed)},
      // a full-width slash is no link: links are told apart before folding
      {"０１２３４５６７８９ａｂｃｄｅｆ／", fails(ServiceIdError::Malformed)},
      {"\"0123456789abcdef\"", kPastedId},
      {"（0123456789abcdef）", kPastedId},
      {"<0123456789abcdef>", kPastedId},
      {"“【0123456789abcdef】”", kPastedId},  // two passes
      {"(“【0123456789abcdef】”)", fails(ServiceIdError::Malformed)},  // a third pair
      {"“0123456789abcdef\"", fails(ServiceIdError::Malformed)},  // pairs do not mix
      {"\"", fails(ServiceIdError::Malformed)},
      {"0123456789abcde", fails(ServiceIdError::Malformed)},
      {"0123456789abcdefa", fails(ServiceIdError::Malformed)},
      {"0123456789abcdeg", fails(ServiceIdError::Malformed)},
      // links
      {link(kPastedId), kPastedId},
      {link(kPastedId) + "/", kPastedId},
      {" " + link(kPastedId) + "\u200B", kPastedId},
      {link(kPastedId) + "//", fails(ServiceIdError::Malformed)},
      {link("0123456789ABCDEF"), fails(ServiceIdError::Malformed)},
      {link("0123456789abcdef?x=1"), fails(ServiceIdError::Malformed)},
      {"http://" + std::string(endpoints::control_host) + ":2096/sub/" + kPastedId,
       fails(ServiceIdError::Foreign)},
      {"https://other.example:2096/sub/0123456789abcdef", fails(ServiceIdError::Foreign)},
      {"0123456789abcdef/", fails(ServiceIdError::Foreign)},
      {"a/b", fails(ServiceIdError::Foreign)},
      // bytes that are not UTF-8 never crash or pass
      {"\xff\xfe" "0123456789abcdef", fails(ServiceIdError::Malformed)},
  };
  for (const PasteCase& c : cases) {
    // Both entry points run on each row, so they cannot drift apart in result or error.
    EXPECT_EQ(parse_service_id(c.input), c.want) << c.input;
    EXPECT_EQ(parse_service_id_owned(c.input), c.want) << c.input;
  }
}

TEST(ServiceIdError, TextForms) {
  EXPECT_EQ(service_id_error_text(ServiceIdError::Empty), "empty");
  EXPECT_EQ(service_id_error_text(ServiceIdError::Foreign), "foreign subscription");
  EXPECT_EQ(service_id_error_text(ServiceIdError::Malformed), "malformed subscription id");
  EXPECT_EQ(service_id_error_user_text(ServiceIdError::Empty), "请输入服务 ID");
  EXPECT_EQ(service_id_error_user_text(ServiceIdError::Foreign), "只能导入澜栈的服务 ID");
  EXPECT_EQ(service_id_error_user_text(ServiceIdError::Malformed), "服务 ID 格式不正确");
}

TEST(ServiceIdText, CleanersAndChecks) {
  // U+2000 is a space with a width, not an invisible character, so it stays.
  EXPECT_EQ(strip_invisible_chars("a\u200Bb\u202Ac\u2069d\uFEFF\u2000e"), "abcd\u2000e");
  // Starts non-empty to show that fold_fullwidth appends to out instead of replacing it.
  std::string out = "x";
  fold_fullwidth("ＡＢ！～\u3000Ｚ中", out);
  // Full-width forms map to their ASCII counterparts and U+3000 to a plain space; other characters
  // such as 中 pass unchanged.
  EXPECT_EQ(out, "xAB!~ Z中");
  EXPECT_TRUE(is_service_id(kPastedId));
  // This check is strict about case; lowering the letters is left to the parser.
  EXPECT_FALSE(is_service_id("0123456789ABCDEF"));
  EXPECT_FALSE(is_service_id(""));
}

TEST(ServiceIdText, MaskUrlAndKey) {
  EXPECT_EQ(mask_service_id(kPastedId), "••••cdef");
  EXPECT_EQ(subscription_url(kPastedId), link(kPastedId));
  // SHA-256("abc") begins ba7816bf8f01cfea.
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea");
  // The key is the first 16 hex digits of the digest, whatever the length of the text: empty, 16
  // or 100000 bytes.
  for (const std::string& text : {std::string(), std::string(kPastedId), std::string(100000, 'x')}) {
    const std::string key = sha256_hex(text);
    ASSERT_EQ(key.size(), 16u);
    EXPECT_EQ(key.find_first_not_of("0123456789abcdef"), std::string::npos);
  }
  EXPECT_NE(sha256_hex(kPastedId), sha256_hex("0123456789abcdee"));
}

}  // namespace
}  // namespace tovan

namespace tovan {
namespace {

// Takes valid JSON only, since the parse result is dereferenced without a check.
json::Value parsed(std::string_view text) { return *json::parse_strict(text); }

// active counts positions in the list as saved, so it has to be mapped to the kept list. In
// [7,"nope",b,c] with active 3 two entries are skipped and c ends at index 1. An index that is
// missing, negative, past the end or not written as an integer is dropped without losing the IDs.
TEST(LoadSavedIds, SalvagesIdsAndFollowsTheActiveOne) {
  const std::string a = "0123456789abcdef", b = "fedcba9876543210", c = "00000000000000aa";
  struct PasteCase {
    std::string json;
    SalvagedIds want;
  };
  const PasteCase cases[] = {
      {R"({"ids":["0123456789abcdef","0123456789ABCDEF",7,"nope"],"active":0})", {{a}, 0}},
      // the upper-case copy is the active entry, and it was dropped as a repeat
      {R"({"ids":["0123456789abcdef","0123456789ABCDEF",7,"nope"],"active":1})", {{a}, {}}},
      // entries before the active one were skipped: it keeps its ID
      {R"({"ids":[7,"nope","fedcba9876543210","00000000000000aa"],"active":3})", {{b, c}, 1}},
      {R"({"ids":["0123456789abcdef","0123456789abcdef","fedcba9876543210"],"active":2})",
       {{a, b}, 1}},
      {R"({"ids":["0123456789abcdef",null,"fedcba9876543210"],"active":1})", {{a, b}, {}}},
      {R"({"ids":[" ID: 0123456789ABCDEF。"],"active":0})", {{a}, 0}},
      {R"({"ids":["0123456789abcdef"],"active":1})", {{a}, {}}},
      {R"({"ids":["0123456789abcdef"],"active":0.0})", {{a}, {}}},
      {R"({"ids":["0123456789abcdef"],"active":-1})", {{a}, {}}},
      {R"({"ids":["0123456789abcdef"],"active":"0"})", {{a}, {}}},
      {R"({"ids":["0123456789abcdef"],"active":18446744073709551615})", {{a}, {}}},
      {R"({"ids":["0123456789abcdef"]})", {{a}, {}}},
      {R"({"ids":"0123456789abcdef","active":0})", {}},
      {R"({"active":0})", {}},
      {R"(["0123456789abcdef"])", {}},
      {R"(null)", {}},
  };
  for (const PasteCase& c : cases) EXPECT_EQ(load_saved_ids(parsed(c.json)), c.want) << c.json;
}

TEST(LoadSavedIds, KeepsMoreThanTenIds) {
  std::string json = R"({"ids":[)";
  // The format pads with zeros to 16 hex digits, so each number is a valid and distinct ID.
  for (int i = 0; i < 12; ++i) json += (i ? "," : "") + fmt::format(R"("{:016x}")", i);
  json += R"(],"active":11})";
  const SalvagedIds got = load_saved_ids(parsed(json));
  EXPECT_EQ(got.ids.size(), 12u);
  // Nothing was dropped, so the index stays the same.
  EXPECT_EQ(got.active, 11u);
}

}  // namespace
}  // namespace tovan
