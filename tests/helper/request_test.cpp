#include "tovan/helper/request.hpp"

#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "tovan/core/json.hpp"

namespace tovan::helper {
namespace {

// What the general reader makes of a line: the strict tree, no repeated key,
// then the request record. The request reader must agree with it everywhere.
std::optional<Request> through_tree(std::string_view line) {
  auto value = tovan::json::parse_strict_within(line, kMaxRequestDepth);
  if (!value || value->if_object() == nullptr || tovan::json::has_repeated_key(*value)) return std::nullopt;
  auto request = tovan::json::read<Request>(*value);
  if (!request) return std::nullopt;
  return std::move(*request);
}

std::string nested_ping(std::size_t levels) {  // the request object is the first level
  return R"({"op":"ping","x":)" + std::string(levels - 2, '[') + "{}" + std::string(levels - 2, ']') + "}";
}

TEST(ParseRequest, AgreesWithTheTreeReader) {
  struct Case {
    std::string line;
    std::optional<Request> want;
  };
  const std::vector<Case> cases = {
      // Accepted: every op, members in any order, unknown members of any kind.
      {R"({"op":"ping"})", request::Ping{}},
      {R"({"op":"stop"})", request::Stop{}},
      {" {\"op\":\"status\"} \r\n\t", request::Status{}},
      {R"({"provider":"p\"\n","op":"start","config":"c\u00e9"})", request::Start{"c\u00e9", "p\"\n"}},
      {R"({"op":"write_provider","provider":""})", request::WriteProvider{""}},
      {R"({"op":"ping","config":1,"provider":[2],"x":{"op":3,"y":null}})", request::Ping{}},
      {R"({"op":"write_provider","provider":"p","config":{"k":true}})", request::WriteProvider{"p"}},
      {R"({"op":"ping","x":{"a":1},"y":{"a":1}})", request::Ping{}},
      {R"({"op":"ping","n":123456789012345678901234567890})", request::Ping{}},
      {nested_ping(kMaxRequestDepth), request::Ping{}},
      // Refused: not one object.
      {"", std::nullopt},
      {"[]", std::nullopt},
      {R"("ping")", std::nullopt},
      {"null", std::nullopt},
      {R"([{"op":"ping"}])", std::nullopt},
      {R"({"op":"ping"} {"op":"ping"})", std::nullopt},
      {R"({"op":"ping"}x)", std::nullopt},
      // Refused: cut input and bad bytes.
      {R"({"op":"start","config":"c","provider":"p)", std::nullopt},
      {R"({"op":"start","config":"c","provider":"p")", std::nullopt},
      {R"({"op":"ping",)", std::nullopt},
      {"\xEF\xBB\xBF{\"op\":\"ping\"}", std::nullopt},
      {std::string("{\"op\":\"ping\"}\0", 14), std::nullopt},
      {std::string("{\"op\":\"pi\0ng\"}", 14), std::nullopt},
      {"{\"op\":\"ping\",\"x\":\"\xFF\"}", std::nullopt},
      {R"({"op":"ping","z":1e999999})", std::nullopt},
      // Refused: repeated keys at any level.
      {R"({"op":"ping","op":"ping"})", std::nullopt},
      {R"({"op":"start","config":"a","config":"b","provider":"p"})", std::nullopt},
      {R"({"op":"ping","x":{"a":1,"a":2}})", std::nullopt},
      {R"({"op":"ping","x":[{"b":[{"a":1,"a":1}]}]})", std::nullopt},
      // Refused: too deep.
      {nested_ping(kMaxRequestDepth + 1), std::nullopt},
      // Refused: the op and its texts missing or of the wrong kind.
      {R"({})", std::nullopt},
      {R"({"config":"c","provider":"p"})", std::nullopt},
      {R"({"op":"Ping"})", std::nullopt},
      {R"({"op":0})", std::nullopt},
      {R"({"op":null})", std::nullopt},
      {R"({"op":["ping"]})", std::nullopt},
      {R"({"op":{"ping":1}})", std::nullopt},
      {R"({"op":"start","config":"c"})", std::nullopt},
      {R"({"op":"start","provider":"p"})", std::nullopt},
      {R"({"op":"start","config":null,"provider":"p"})", std::nullopt},
      {R"({"op":"start","config":"c","provider":["p"]})", std::nullopt},
      {R"({"op":"start","config":{"c":"c"},"provider":"p"})", std::nullopt},
      {R"({"op":"write_provider","provider":7})", std::nullopt},
      {R"({"op":"write_provider","config":"c"})", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(parse_request(c.line), c.want);
    EXPECT_EQ(through_tree(c.line), c.want);
  }
}

// Every operation, found through the one table of names, reads back as the
// operation written, texts and all; one read as another (say, as the status
// request) fails here, whichever operation is added next.
template <std::size_t... I>
void each_operation_reads_back(std::index_sequence<I...>) {
  auto check = [](auto op) {
    if constexpr (requires { op.config; }) op.config = "c\n";
    if constexpr (requires { op.provider; }) op.provider = "p\"";
    const Request sent = op;
    std::string line = helper_request_line(sent);
    line.pop_back();
    SCOPED_TRACE(line);
    const auto got = parse_request(line);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->index(), sent.index());
    EXPECT_EQ(*got, sent);
  };
  (check(std::variant_alternative_t<I, Request>{}), ...);
}

TEST(ParseRequest, EveryOperationReadsBackAsItself) {
  each_operation_reads_back(std::make_index_sequence<std::variant_size_v<Request>>{});
}

// A start request as the app writes it, node file and all, reads back whole.
TEST(ParseRequest, ReadsBackWhatTheAppWrites) {
  std::string provider = "proxies:\n";
  for (int i = 0; i < 200; ++i) provider += "  - {name: \"香港 " + std::to_string(i) + "\", server: h\\x" + std::to_string(i) + "}\n";
  const Request sent = request::Start{"mixed-port: 17890\r\n\tmode: rule\n\x01", provider};
  std::string line = helper_request_line(sent);
  line.pop_back();
  EXPECT_EQ(parse_request(line), std::optional<Request>(sent));
}

}  // namespace
}  // namespace tovan::helper
