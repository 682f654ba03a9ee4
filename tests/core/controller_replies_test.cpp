/*
 * Checks the readers for three replies of the controller: a proxy group, a delay and a snapshot of
 * connections. The first test shows which fields are taken and what stands in for missing ones,
 * the second which error each bad reply gives. The third holds the group and connection readers to
 * json::read_text for the same types, so both ways of reading have to agree on values and errors
 * alike.
 */
#include "tovan/core/controller_replies.hpp"

#include <gtest/gtest.h>

#include "../support/refused.hpp"
#include "tovan/core/json.hpp"

namespace {

using namespace tovan;
using K = json::ErrorKind;
using tovan::testing::refused;

TEST(ControllerReplies, ReadsWhatTheSystemUses) {
  // Only the member names are kept. Other keys are skipped, and a group without "all", or an empty
  // array, is an empty group and not an error.
  EXPECT_EQ(proxy_group_from_json(R"({"type":"Selector","now":"a","all":["a","b"],"history":[],"hidden":false})"),
            (G{{"a", "b"}}));
  EXPECT_EQ(proxy_group_from_json(R"({"name":"x"})"), G{});
  EXPECT_EQ(proxy_group_from_json("[]"), G{});
  EXPECT_EQ(delay_from_json("{\"delay\":0}\n"), Delay{0});
  // The largest unsigned 32-bit value still fits. One more is refused in the next test.
  EXPECT_EQ(delay_from_json(R"({"delay":4294967295,"meanDelay":3})"), Delay{4294967295u});

  // The upload count is the largest unsigned 64-bit value, which a signed integer or a double
  // could not hold exactly.
  const Conn full{"c1", 18446744073709551615u, 7, {"t-0123456789", "proxy"}, Meta{"HTTP"}};
  auto s = connections_from_json(
      R"({"downloadTotal":1,"connections":[{"id":"c1","upload":18446744073709551615,"download":7,)"
      R"("chains":["t-0123456789","proxy"],"metadata":{"type":"HTTP","host":"x"},"rule":"Match"},)"
      R"({"id":"c2"},["c3",1]]})");
  ASSERT_TRUE(s) << s.error().message();
  // A connection needs only its id. ["c3",1] is read by position as id and upload, and what is
  // left out becomes zero or empty.
  EXPECT_EQ(s->connections, (std::vector<Conn>{full, Conn{"c2", 0, 0, {}, {}}, Conn{"c3", 1, 0, {}, {}}}));
  // Null for the whole list reads like a missing one. That holds for this key alone: null for
  // "all", "chains" or "metadata" is refused below.
  EXPECT_EQ(connections_from_json(R"({"connections":null})"), Snapshot{});
  EXPECT_EQ(connections_from_json(R"({})"), Snapshot{});
  EXPECT_EQ(connections_from_json(R"({"connections":[]})")->connections, std::vector<Conn>{});
  EXPECT_EQ(connections_from_json(R"([])"), Snapshot{});
}

TEST(ControllerReplies, RefusedReplies) {
  struct Case {
    tl::expected<void, json::Error> result;
    const char* what;
    K kind;
    const char* detail;
  };
  // The readers return three different value types. Dropping the value and keeping the error gives
  // them one type, so that they fit in a single table.
  const auto drop = [](auto r) -> tl::expected<void, json::Error> {
    if (r) return {};
    return tl::unexpected(r.error());
  };
  // A whole number outside the range is InvalidValue, as with -1 or 4294967296 for a delay, while
  // a fraction or null is InvalidType. Arrays fail differently by length: an empty one lacks a
  // required field and is InvalidLength, one too long is Syntax. A fault inside a single
  // connection refuses the whole reply.
  const Case cases[] = {
      {drop(proxy_group_from_json(R"({"all":null})")), "all null", K::InvalidType, "a sequence"},
      {drop(proxy_group_from_json(R"({"all":["a",1]})")), "all number", K::InvalidType, "a string"},
      {drop(proxy_group_from_json(R"(["a"])")), "all as text", K::InvalidType, "a sequence"},
      {drop(proxy_group_from_json(R"("g")")), "group text", K::InvalidType, "struct G"},
      {drop(delay_from_json(R"({})")), "no delay", K::MissingField, "delay"},
      {drop(delay_from_json(R"({"delay":-1})")), "negative", K::InvalidValue, "u32"},
      {drop(delay_from_json(R"({"delay":4294967296})")), "past u32", K::InvalidValue, "u32"},
      {drop(delay_from_json(R"({"delay":1.5})")), "fraction", K::InvalidType, "u32"},
      {drop(delay_from_json(R"({"delay":null})")), "null", K::InvalidType, "u32"},
      {drop(delay_from_json(R"([])")), "empty array", K::InvalidLength, "struct Delay with 1 element"},
      {drop(delay_from_json(R"([1,2])")), "long array", K::Syntax, ""},
      {drop(delay_from_json(R"({"delay":1} {"delay":2})")), "two values", K::Syntax, ""},
      {drop(delay_from_json(R"(5)")), "number", K::InvalidType, "struct Delay"},
      {drop(connections_from_json(R"({"connections":[{"upload":1}]})")), "no id", K::MissingField, "id"},
      {drop(connections_from_json(R"({"connections":[[]]})")), "empty conn", K::InvalidLength,
       "struct Conn with 5 elements"},
      {drop(connections_from_json(R"({"connections":[{"id":"a","upload":18446744073709551616}]})")), "past u64",
       K::InvalidValue, "u64"},
      {drop(connections_from_json(R"({"connections":[{"id":"a","download":-1}]})")), "negative", K::InvalidValue,
       "u64"},
      {drop(connections_from_json(R"({"connections":[{"id":"a","upload":null}]})")), "null upload",
       K::InvalidType, "u64"},
      {drop(connections_from_json(R"({"connections":[{"id":"a","chains":null}]})")), "null chains",
       K::InvalidType, "a sequence"},
      {drop(connections_from_json(R"({"connections":[{"id":"a","metadata":null}]})")), "null meta",
       K::InvalidType, "struct Meta"},
      {drop(connections_from_json(R"({"connections":[{"id":"a","metadata":{"type":null}}]})")), "null type",
       K::InvalidType, "a string"},
      {drop(connections_from_json(R"({"connections":{}})")), "map", K::InvalidType, "a sequence"},
      {drop(connections_from_json(R"(1)")), "number", K::InvalidType, "struct Snapshot"},
      {drop(connections_from_json(R"({"connections":[1]})")), "conn number", K::InvalidType, "struct Conn"},
  };
  for (const auto& c : cases) EXPECT_TRUE(refused(c.result, c.kind, c.detail)) << c.what;
}

// Groups and connections are read from the parser's events: whatever the
// body, they give what the tree reader gives, every cut of it included.
TEST(ControllerReplies, ReadAsTheTreeReaderReads) {
  // Has an escape, nested arrays and objects under an unknown key, so that the cuts below also
  // fall inside an escape and inside values the reader skips.
  const std::string group =
      R"({"type":"Selector","now":"a","all":["a","b\u00e9"],"history":[{"time":"t","delay":3}],)"
      R"("extra":{"x":[1,[2,{"y":null}]]},"hidden":false})";
  const std::string conns =
      R"({"downloadTotal":1,"connections":[{"id":"c1","upload":18446744073709551615,"download":7,)"
      R"("chains":["t-0123456789","proxy"],"metadata":{"type":"HTTP","host":"x"},"rule":"Match"},)"
      R"({"id":"c2"},["c3",1],{"id":"c4","metadata":["SOCKS"]}]})";
  const std::string groups[] = {
      group, R"({"all":[],"all":[]})", R"({"all":{"a":1}})", R"({"all":[null]})", R"([["a"]])", R"([["a"],1])",
      R"({"all":["a"]} x)", "\xEF\xBB\xBF{}", "",
  };
  // The last body holds two faults, an empty connection and a repeated key. Both readers have to
  // report the same one, so the order in which they check matters as well as what they refuse.
  const std::string snapshots[] = {
      conns, R"({"connections":[{"id":"a","id":"b"}]})", R"({"connections":[{"id":"a","metadata":{"type":1}}]})",
      R"({"connections":[{"id":"a","chains":"c"}]})", R"({"connections":[[]],"connections":null})",
  };
  const auto same_group = [](const std::string& body) {
    // Comparing the expected objects compares the errors when both sides failed, so a refusal of
    // another kind fails the test too.
    EXPECT_EQ(proxy_group_from_json(body), json::read_text<G>(body)) << body;
  };
  const auto same_snapshot = [](const std::string& body) {
    EXPECT_EQ(connections_from_json(body), json::read_text<Snapshot>(body)) << body;
  };
  for (const auto& body : groups) same_group(body);
  for (const auto& body : snapshots) same_snapshot(body);
  // Every proper prefix is tried, from the empty text to one character short. The whole bodies are
  // in the lists above.
  for (std::size_t n = 0; n < group.size(); ++n) same_group(group.substr(0, n));
  for (std::size_t n = 0; n < conns.size(); ++n) same_snapshot(conns.substr(0, n));
}

}  // namespace
