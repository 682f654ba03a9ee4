/*
 * Pins the lines exchanged with the helper: a Request or Response becomes one compact JSON object
 * ending in a newline, and the same line is read back. Requests are a union tagged by op; a
 * response is a plain record with defaults for the fields other than ok. Written bytes are
 * compared exactly, then other accepted forms and malformed lines go to the two readers.
 */
#include "tovan/core/helper_pipe.hpp"

#include <gtest/gtest.h>

#include "../support/refused.hpp"

namespace {

using namespace tovan;
using K = json::ErrorKind;
using tovan::testing::refused;

TEST(HelperPipe, RequestLinesByteForByte) {
  struct Case {
    Request request;
    const char* line;
  } cases[] = {
      {request::Ping{}, "{\"op\":\"ping\"}\n"},
      {request::Stop{}, "{\"op\":\"stop\"}\n"},
      {request::Status{}, "{\"op\":\"status\"}\n"},
      {request::WriteProvider{"proxies: []"}, "{\"op\":\"write_provider\",\"provider\":\"proxies: []\"}\n"},
      {request::Start{"mixed-port: 17890\r\nmode: rule\n", "p\t\"q\""},
       "{\"op\":\"start\",\"config\":\"mixed-port: 17890\\r\\nmode: rule\\n\",\"provider\":\"p\\t\\\"q\\\"\"}\n"},
  };
  for (const auto& c : cases) {
    // Line breaks inside config and provider have to be escaped, or a raw one would split the
    // request in two. The final newline need not be stripped before reading, as JSON allows white
    // space after the value.
    const std::string line = helper_request_line(c.request);
    EXPECT_EQ(line, c.line);
    EXPECT_EQ(line.find('\n'), line.size() - 1);  // one line, however many its texts have
    EXPECT_EQ(helper_request_from_json(line), c.request) << line;
  }
}

TEST(HelperPipe, RefusedRequests) {
  // A request may also come as an array with the tag first, and its length then counts the fields
  // after the tag: start with c alone has one of two. op accepts no index, so 0 is a wrong type.
  // Two objects on one line are a syntax error, not a second request.
  struct Case {
    const char* line;
    K kind;
    const char* detail;
  } cases[] = {
      {R"({"op":"start","config":"c"})", K::MissingField, "provider"},
      {R"({"op":"write_provider"})", K::MissingField, "provider"},
      {R"({"op":"Ping"})", K::UnknownVariant, "`ping`, `start`, `write_provider`, `stop`, `status`"},
      {R"({"op":0})", K::InvalidType, "variant identifier"},
      {R"({"config":"c"})", K::MissingField, "op"},
      {R"(["start","c"])", K::InvalidLength, "struct variant Request::Start with 2 elements"},
      {R"(["write_provider"])", K::InvalidLength, "struct variant Request::WriteProvider with 1 element"},
      {R"(["ping",1])", K::InvalidLength, "0 elements in sequence"},
      {R"("ping")", K::InvalidType, "internally tagged enum Request"},
      {R"({"op":"ping"} {"op":"ping"})", K::Syntax, ""},
  };
  for (const auto& c : cases) EXPECT_TRUE(refused(helper_request_from_json(c.line), c.kind, c.detail)) << c.line;
}

TEST(HelperPipe, ResponseLeavesAbsentKeysOut) {
  // An empty optional drops its key instead of writing null, while running is written even when
  // false.
  EXPECT_EQ(helper_response_line(Response{true, std::nullopt, kHelperProto, std::nullopt, false}),
            "{\"ok\":true,\"proto\":1,\"running\":false}\n");
  const Response full{false, "bad request", 1, std::string(64, 'a'), true};
  const std::string line = helper_response_line(full);
  EXPECT_EQ(line, "{\"ok\":false,\"error\":\"bad request\",\"proto\":1,\"core_sha256\":\"" + std::string(64, 'a') +
                      "\",\"running\":true}\n");
  EXPECT_EQ(helper_response_from_json(line), full);
}

TEST(HelperPipe, ReadsReplies) {
  struct Case {
    // Missing keys fall back to proto 0, running false and empty optionals, and null for an
    // optional reads as empty. A carriage return before the newline is accepted, and proto goes up
    // to 4294967295, the largest unsigned 32-bit value.
    const char* line;
    Response want;
  } cases[] = {
      {"{\"ok\":true,\"proto\":1,\"running\":false}\n", {true, std::nullopt, 1, std::nullopt, false}},
      {"{\"ok\":false,\"error\":\"bad request\",\"proto\":1,\"running\":false}\r\n",
       {false, "bad request", 1, std::nullopt, false}},
      {R"({"ok":true})", {true, std::nullopt, 0, std::nullopt, false}},
      {R"({"ok":true,"error":null,"core_sha256":null,"extra":{}})", {true, std::nullopt, 0, std::nullopt, false}},
      {R"({"ok":true,"proto":4294967295})", {true, std::nullopt, 4294967295u, std::nullopt, false}},
      {R"([true])", {true, std::nullopt, 0, std::nullopt, false}},
      {R"([true,"e",2,"h",true])", {true, "e", 2, "h", true}},
  };
  for (const auto& c : cases) EXPECT_EQ(helper_response_from_json(c.line), c.want) << c.line;
}

TEST(HelperPipe, RefusedReplies) {
  struct Case {
    // A default covers only an absent key: proto or running given as null is refused. 4294967296
    // and -1 do not fit proto and are wrong values, not wrong types. An empty array lacks the
    // required ok, and a sixth element is a syntax error.
    const char* line;
    K kind;
    const char* detail;
  } cases[] = {
      {"", K::Syntax, ""},
      {"\n", K::Syntax, ""},
      {R"({"proto":1})", K::MissingField, "ok"},
      {R"({"ok":true,"proto":4294967296})", K::InvalidValue, "u32"},
      {R"({"ok":true,"proto":-1})", K::InvalidValue, "u32"},
      {R"({"ok":true,"proto":null})", K::InvalidType, "u32"},
      {R"({"ok":true,"running":null})", K::InvalidType, "a boolean"},
      {R"({"ok":"true"})", K::InvalidType, "a boolean"},
      {"{\"ok\":true}\nx", K::Syntax, ""},
      {R"([])", K::InvalidLength, "struct Response with 5 elements"},
      {R"([true,null,1,null,false,1])", K::Syntax, ""},
      {R"(true)", K::InvalidType, "struct Response"},
  };
  for (const auto& c : cases) EXPECT_TRUE(refused(helper_response_from_json(c.line), c.kind, c.detail)) << c.line;
}

}  // namespace
