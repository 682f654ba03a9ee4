/*
 * Feeds the same text to json::read_events and json::read_text and requires equal results, be it a
 * value or an error. read_text serves as the reference, so the tables list inputs and agree() does
 * the judging. Small builders splice raw JSON into an otherwise complete cache text, which lets a
 * case vary one spot, while two_lines() supplies a filled record whose written form is also cut
 * and altered byte by byte. A few checks against literal values keep the tests from resting on
 * agreement alone.
 */
#include "tovan/core/json_events.hpp"

#include <gtest/gtest.h>

#include "tovan/app/store/sub_cache.hpp"
#include "tovan/core/node_json.hpp"

// Named apart: a unity batch may hold other tests' helpers.
namespace events_test {

using namespace tovan;

// Used for failure messages: an accepted record is printed as compact JSON, so two records that
// differ can be compared field by field.
std::string shown(const tl::expected<SubCache, json::Error>& r) {
  return r ? "accepted " + json::to_compact(*r) : "refused: " + r.error().message();
}

// The event reader must give what the text reader gives: the same record, or
// the same refusal.
::testing::AssertionResult agree(const std::string& text) {
  const auto tree = json::read_text<SubCache>(text);
  const auto events = json::read_events<SubCache>(text);
  // Equal means both hold equal records or both hold equal errors. A record against an error is a
  // mismatch, and so are two refusals with different errors.
  if (tree == events) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "text reader " << shown(tree) << "\nevent reader " << shown(events);
}

// Holds one node of each protocol used here, with some optionals filled and others left empty, so
// that both states pass through the writer and the readers.
SubCache two_lines() {
  Node vless{"t-0123456789", "edge.example.net", 443,
             Vless{"uuid-1", "xtls-rprx-vision", transport::Xhttp{"/x", "cdn.example", std::nullopt, "100-200"},
                   security::Reality{"sni.example", "chrome", "pk", std::nullopt}}};
  Node hy2{"t-abcdef0123", "10.0.0.1", 5000, Hysteria2{"pw", "5000-6000", std::nullopt, true, "salamander", "o"}};
  return SubCache{Fetched{{vless, hy2}, UserInfo{1, 2, 3, 1900000000, 8}, 1700000000, 24}, 1700000100};
}

// Follows the closing bracket of the nodes array and closes both the fetched object and the cache
// around it.
const std::string kTail = R"(,"info":null,"server_now":7,"update_hours":null},"fetched_unix":8})";

// Takes the raw text between the array brackets, neither quoted nor checked: an empty string gives
// an empty list, and a malformed piece makes the whole cache malformed.
std::string with_nodes(const std::string& nodes) { return R"({"fetched":{"nodes":[)" + nodes + "]" + kTail; }

// The piece becomes the last field of a node whose name, server and port are in place, so what a
// case changes is confined to proto.
std::string with_proto(const std::string& proto) {
  return with_nodes(R"({"name":"n","server":"s","port":1,"proto":)" + proto + "}");
}

TEST(JsonEvents, GivesWhatTheTextReaderGives) {
  const std::string written = json::to_compact(two_lines());
  // Agreement would also hold if both readers refused the text, so the round trip is first checked
  // against the record itself.
  ASSERT_EQ(json::read_events<SubCache>(written), two_lines());
  const std::string vless_ws = R"({"type":"vless","uuid":"u","flow":null,"transport":{"network":"ws","path":"/a",)"
                               R"("host":null},"security":{"security":"tls","sni":null,"fingerprint":null,)"
                               R"("alpn":["h2"],"insecure":false}})";
  // Entries carry no expected outcome: the group headings say what is tried, and agree() asks that
  // both readers end alike. The two bracket entries put 127 and 128 arrays inside the outer
  // object, for total depths of 128 and 129. The zero byte is inserted as a std::string of length
  // one, since text taken from a plain literal would end at it.
  const std::string texts[] = {
      written,
      json::to_pretty(two_lines()),
      with_nodes(""),
      with_proto(vless_ws),
      // other layouts the codec reads: positional records and unions, the tag
      // after other keys, numbered tags, unknown keys, omitted optionals
      R"(["n",7])",
      R"({"fetched":[[],null,7,null],"fetched_unix":8})",
      R"({"fetched_unix":8,"fetched":{"update_hours":3,"server_now":7,"info":[1,2,3,4],"nodes":[]}})",
      with_nodes(R"(["n","s",1,["hysteria2","pw",null,null,false,null,null]])"),
      with_proto(R"({"password":"pw","insecure":false,"uuid":"x","type":"hysteria2"})"),
      with_proto(R"({"type":"vless","uuid":"u","transport":[1,"/a",null],"security":["none"]})"),
      with_proto(R"({"type":"vless","uuid":"u","transport":{"path":"/a","network":"ws"},"security":{"security":2,"public_key":""}})"),
      with_proto(R"({"type":"vless","uuid":"u","extra":{"a":[1,{"b":2}]},"transport":{"network":"tcp","x":[]},"security":{"security":"none"}})"),
      R"({"fetched":{"nodes":[],"server_now":7,"extra":[[[]]]},"fetched_unix":8,"more":{}})",
      // wrong types
      R"({"fetched":{"nodes":{},"info":null,"server_now":7,"update_hours":null},"fetched_unix":8})",
      R"({"fetched":{"nodes":[1],"info":null,"server_now":7,"update_hours":null},"fetched_unix":8})",
      R"({"fetched":{"nodes":[],"info":"x","server_now":7,"update_hours":null},"fetched_unix":8})",
      R"({"fetched":{"nodes":[],"info":null,"server_now":7.5,"update_hours":null},"fetched_unix":8})",
      R"({"fetched":{"nodes":[],"info":null,"server_now":7,"update_hours":-1},"fetched_unix":8})",
      R"({"fetched":{"nodes":[],"info":null,"server_now":7,"update_hours":99999999999999999999},"fetched_unix":8})",
      R"({"fetched":{"nodes":[],"info":null,"server_now":7,"update_hours":1e3},"fetched_unix":8})",
      R"({"fetched":{"nodes":[],"info":[1,2,3,4,5,6],"server_now":7,"update_hours":null},"fetched_unix":8})",
      with_nodes(R"({"name":1,"server":"s","port":1,"proto":{}})"),
      with_nodes(R"({"name":"n","server":"s","port":65536,"proto":{}})"),
      with_proto(R"("vless")"),
      with_proto(R"({"type":0})"),
      with_proto(R"({"type":"VLESS"})"),
      with_proto(R"({"type":["vless"]})"),
      with_proto(R"({"type":{"a":1},"uuid":"u"})"),
      with_proto(R"({"type":"hysteria2","password":"p","insecure":null})"),
      with_proto(R"({"type":"vless","uuid":"u","transport":{"network":4},"security":{"security":"none"}})"),
      with_proto(R"({"type":"vless","uuid":"u","transport":{"network":"tcp"},"security":{"security":"tls","alpn":null,"insecure":true}})"),
      // repeats
      R"({"fetched":{"nodes":[],"nodes":[],"info":null,"server_now":7,"update_hours":null},"fetched_unix":8})",
      with_proto(R"({"type":"hysteria2","type":"hysteria2","password":"p","insecure":true})"),
      with_proto(R"({"type":"hysteria2","password":"p","insecure":true,"type":"vless"})"),
      with_proto(R"({"type":"vless","uuid":"u","transport":{"network":"ws","host":null,"host":"h","path":"/a"},"security":{"security":"none"}})"),
      // missing fields
      R"({"fetched":{"nodes":[],"info":null,"update_hours":null},"fetched_unix":8})",
      R"({"fetched":{"info":null,"server_now":7}})",
      R"({})",
      with_proto("{}"),
      with_proto(R"({"type":"hysteria2","password":"p"})"),
      with_proto(R"({"type":"vless","uuid":"u","security":{"security":"none"}})"),
      // not a record at all, and bytes the parser must not see
      "", " ", "null", "[]", "7", "\"x\"", "{", "{}{}", "{} x",
      "\xEF\xBB\xBF" + written,
      written.substr(0, 40) + std::string(1, '\0') + written.substr(40),
      R"({"fetched":{"nodes":[],"info":null,"server_now":7,"update_hours":null},"fetched_unix":8,"x":)" +
          std::string(127, '[') + std::string(127, ']') + "}",
      R"({"fetched":{"nodes":[],"info":null,"server_now":7,"update_hours":null},"fetched_unix":8,"x":)" +
          std::string(128, '[') + std::string(128, ']') + "}",
      // a refused record followed by worse: the syntax error is what counts
      R"({"fetched":{"nodes":7,"info":null,"server_now":7,"update_hours":null},"fetched_unix":8,)",
      R"({"fetched":{"nodes":7},"x":)" + std::string(200, '['),
  };
  for (const auto& text : texts) EXPECT_TRUE(agree(text)) << text;
}

// Every cut and many one-byte changes of a written cache: whatever the damage,
// both readers load the same cache or refuse it alike.
TEST(JsonEvents, DamagedTextsAreJudgedAlike) {
  const std::string written = json::to_compact(two_lines());
  // The cut at 0 is the empty text. The loop stops one short of the full length because the whole
  // text is covered by the test above.
  for (std::size_t n = 0; n < written.size(); ++n) EXPECT_TRUE(agree(written.substr(0, n))) << "cut at " << n;
  for (std::size_t at = 0; at < written.size(); ++at) {
    // A replacement may equal the byte already there; the text is then unchanged and the readers
    // must still agree.
    for (const char c : {'"', '{', '}', '[', ']', ',', ':', '1', '-', 'n', 'x', ' '}) {
      // Each round starts from the undamaged text, so one byte at most differs and damage does not
      // pile up.
      std::string text = written;
      text[at] = c;
      EXPECT_TRUE(agree(text)) << "byte " << at << " made " << c;
    }
  }
}

TEST(JsonEvents, ReadsOtherRecordsAsTheTextReaderDoes) {
  // Bare nodes, outside a cache: keyed, positional, and without the proto field.
  const struct {
    const char* text;
  } cases[] = {
      {R"({"name":"n","server":"s","port":1,"proto":{"type":"hysteria2","password":"p","insecure":true}})"},
      {R"(["n","s",1,["hysteria2","pw",null,null,false,null,null]])"},
      {R"({"name":"n","server":"s","port":1})"},
  };
  for (const auto& c : cases) EXPECT_EQ(json::read_events<Node>(c.text), json::read_text<Node>(c.text)) << c.text;
  // Checked against a literal list instead of the text reader. The parentheses keep the commas of
  // the braced list from splitting the macro's arguments.
  EXPECT_EQ(json::read_events<std::vector<std::string>>(R"(["a","b"])"),
            (std::vector<std::string>{"a", "b"}));
  using Map = std::map<std::string, int>;
  // The check asks that both readers treat the repeated key alike, without saying which value
  // wins. The alias is needed because the comma in the map type would split the macro's arguments.
  EXPECT_EQ(json::read_events<Map>(R"({"a":1,"a":2})"), json::read_text<Map>(R"({"a":1,"a":2})"));
}

}  // namespace events_test
