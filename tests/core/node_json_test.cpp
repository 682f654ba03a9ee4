/*
 * Pins the JSON form of a node in both directions: the exact bytes that json::to_compact writes,
 * and what json::read_text<Node> accepts or refuses. One table of nodes and texts is run both
 * ways, a second feeds looser layouts to the reader, and the refusal tables pair a bad text with
 * the error kind and a piece of the error's detail. A last test keeps empty and absent texts
 * apart. The tests share no mutable state, so they can run in any order.
 */
#include "tovan/core/node_json.hpp"

#include <gtest/gtest.h>

#include "../support/refused.hpp"

#include "tovan/core/json.hpp"

namespace {

using namespace tovan;
using K = json::ErrorKind;
using tovan::testing::refused;

Node vless(Transport t, Security s, std::optional<std::string> flow = "xtls-rprx-vision") {
  return Node{"香港 01", "hk.example.net", 443, Vless{"u-1", std::move(flow), std::move(t), std::move(s)}};
}

// One node of each transport and each security kind, with their exact bytes.
struct Golden {
  Node node;
  // Compared byte for byte, so key order counts and no space may slip in between the joined raw
  // string pieces.
  const char* text;
};
// An absent optional is written as null rather than left out, while an empty text stays "": the
// xhttp case has host "" next to padding_bytes null. Each tagged object starts with its tag. The
// hysteria2 cases take the port to both ends of its range, 0 and 65535, so a port of 0 is valid in
// JSON although a link with port 0 is refused.
const Golden goldens[] = {
    {vless(transport::Tcp{}, security::None{}, std::nullopt),
     R"({"name":"香港 01","server":"hk.example.net","port":443,"proto":{"type":"vless","uuid":"u-1","flow":null,)"
     R"("transport":{"network":"tcp"},"security":{"security":"none"}}})"},
    {vless(transport::Ws{"/a", std::nullopt}, security::Tls{"sni.test", std::nullopt, {}, true}),
     R"({"name":"香港 01","server":"hk.example.net","port":443,"proto":{"type":"vless","uuid":"u-1",)"
     R"("flow":"xtls-rprx-vision","transport":{"network":"ws","path":"/a","host":null},)"
     R"("security":{"security":"tls","sni":"sni.test","fingerprint":null,"alpn":[],"insecure":true}}})"},
    {vless(transport::Xhttp{"/x", "", "auto", std::nullopt},
           security::Reality{std::nullopt, "chrome", "pk", std::string("ab")}),
     R"({"name":"香港 01","server":"hk.example.net","port":443,"proto":{"type":"vless","uuid":"u-1",)"
     R"("flow":"xtls-rprx-vision","transport":{"network":"xhttp","path":"/x","host":"","mode":"auto",)"
     R"("padding_bytes":null},"security":{"security":"reality","sni":null,"fingerprint":"chrome",)"
     R"("public_key":"pk","short_id":"ab"}}})"},
    {vless(transport::Grpc{"svc"}, security::Tls{std::nullopt, "firefox", {"h2", "http/1.1"}, false}),
     R"({"name":"香港 01","server":"hk.example.net","port":443,"proto":{"type":"vless","uuid":"u-1",)"
     R"("flow":"xtls-rprx-vision","transport":{"network":"grpc","service_name":"svc"},)"
     R"("security":{"security":"tls","sni":null,"fingerprint":"firefox","alpn":["h2","http/1.1"],"insecure":false}}})"},
    {Node{"hy", "1.2.3.4", 0, Hysteria2{"pw", std::nullopt, std::nullopt, false, std::nullopt, std::nullopt}},
     R"({"name":"hy","server":"1.2.3.4","port":0,"proto":{"type":"hysteria2","password":"pw","ports":null,)"
     R"("sni":null,"insecure":false,"obfs":null,"obfs_password":null}})"},
    {Node{"hy", "h", 65535, Hysteria2{"pw", "443,5000-6000", "s", true, "salamander", ""}},
     R"({"name":"hy","server":"h","port":65535,"proto":{"type":"hysteria2","password":"pw","ports":"443,5000-6000",)"
     R"("sni":"s","insecure":true,"obfs":"salamander","obfs_password":""}})"},
};

// The same table serves writing and reading, so a new field has to appear in both the node and its
// text before either check passes.
TEST(NodeJson, GoldenBytesAndRoundTrip) {
  for (const auto& g : goldens) {
    EXPECT_EQ(json::to_compact(g.node), g.text);
    EXPECT_EQ(json::read_text<Node>(g.text), g.node) << g.text;
  }
}

// Reading is looser than writing. A tag may stand anywhere in its object, an absent optional key
// reads as null, and an object may be replaced by an array holding the tag and then the fields in
// order. Transport and security tags may also be a zero-based index: with none 0, tls 1 and
// reality 2, {"security":2,"public_key":""} reads as Reality{}. There is no round trip here,
// because the writer has a single form.
TEST(NodeJson, ReadsOtherwiseLaidOutForms) {
  const auto hy = Hysteria2{"pw", std::nullopt, std::nullopt, false, std::nullopt, std::nullopt};
  struct Case {
    // Just the inner proto value; the loop wraps it in a node with valid outer fields.
    const char* proto;
    Proto want;
  } cases[] = {
      // tag last, keys of the other variant ignored
      {R"({"password":"pw","insecure":false,"uuid":"x","type":"hysteria2"})", hy},
      {R"(["hysteria2","pw",null,null,false,null,null])", hy},
      {R"({"type":"vless","uuid":"u","password":"p","sni":"s","transport":{"path":"/a","network":"ws"},)"
       R"("security":["tls",null,null,[],false]})",
       Vless{"u", std::nullopt, transport::Ws{"/a", std::nullopt}, security::Tls{}}},
      {R"({"type":"vless","uuid":"u","flow":null,"transport":{"network":"tcp","path":"/a"},"security":{"security":2,"public_key":""}})",
       Vless{"u", std::nullopt, transport::Tcp{}, security::Reality{}}},
      {R"({"type":"vless","uuid":"u","transport":[1,"/a",null],"security":["none"]})",
       Vless{"u", std::nullopt, transport::Ws{"/a", std::nullopt}, security::None{}}},
      {R"({"type":"vless","uuid":"u","transport":[3,"g"],"security":{"security":1,"alpn":["h2"],"insecure":true}})",
       Vless{"u", std::nullopt, transport::Grpc{"g"}, security::Tls{std::nullopt, std::nullopt, {"h2"}, true}}},
  };
  for (const auto& c : cases) {
    auto r = json::read_text<Node>(std::string(R"({"name":"n","server":"s","port":1,"proto":)") + c.proto + "}");
    // The result is dereferenced next, so a refusal must stop here. This ends the whole test, and
    // later cases are then not tried.
    ASSERT_TRUE(r) << c.proto << ": " << r.error().message();
    EXPECT_EQ(r->proto, c.want) << c.proto;
  }
  // The node itself may be an array too, in the order name, server, port, proto, with the proto
  // array nested inside. Proto(hy) gives both sides of the comparison the same variant type.
  EXPECT_EQ(json::read_text<Node>(R"(["n","s",1,["hysteria2","pw",null,null,false,null,null]])")->proto, Proto(hy));
}

// A case passes when both the error kind and the detail match. Several outer cases carry an empty
// proto, which has no tag, yet expect the port or name error: the problem met first in the text is
// the one reported.
TEST(NodeJson, RefusedInputs) {
  const std::string ws_tls = R"("transport":{"network":"ws","path":"/a"},"security":{"security":"none"})";
  // The port separates range from type: 65536 and -1 are integers outside u16 and give
  // InvalidValue, while 443.0 and "443" give InvalidType. Array lengths leave out the tag, so the
  // hysteria2 array with "pw" and four more values has 5 of 6 elements. Too few elements name the
  // struct, too many name just the count, but a surplus element in the node's own array is a
  // Syntax error.
  struct Case {
    std::string node;
    K kind;
    std::string detail;  // subject or expected
  } cases[] = {
      {R"({"name":"n","server":"s","port":65536,"proto":{}})", K::InvalidValue, "u16"},
      {R"({"name":"n","server":"s","port":-1,"proto":{}})", K::InvalidValue, "u16"},
      {R"({"name":"n","server":"s","port":443.0,"proto":{}})", K::InvalidType, "u16"},
      {R"({"name":"n","server":"s","port":"443","proto":{}})", K::InvalidType, "u16"},
      {R"({"name":"n","server":"s","port":1})", K::MissingField, "proto"},
      {R"({"name":1,"server":"s","port":1,"proto":{}})", K::InvalidType, "a string"},
      {R"({"name":"n","server":"s","port":1,"proto":[]})", K::MissingField, "type"},
      {R"({"name":"n","server":"s","port":1,"proto":{"type":"VLESS"}})", K::UnknownVariant, "`vless`, `hysteria2`"},
      {R"({"name":"n","server":"s","port":1,"proto":{"type":0}})", K::InvalidType, "variant identifier"},
      {R"({"name":"n","server":"s","port":1,"proto":"vless"})", K::InvalidType, "internally tagged enum Proto"},
      {R"({"name":"n","server":"s","port":1,"proto":{"type":"hysteria2","password":"p"}})", K::MissingField,
       "insecure"},
      {R"({"name":"n","server":"s","port":1,"proto":{"type":"hysteria2","password":"p","insecure":null}})",
       K::InvalidType, "a boolean"},
      {R"({"name":"n","server":"s","port":1,"proto":{"type":"vless","uuid":"u","security":{"security":"none"}}})",
       K::MissingField, "transport"},
      {R"({"name":"n","server":"s","port":1,"proto":["hysteria2","pw",null,null,false,null]})", K::InvalidLength,
       "struct Hysteria2 with 6 elements"},
      {R"({"name":"n","server":"s","port":1,"proto":["vless","u",null,["tcp"],["none"],1]})", K::InvalidLength,
       "4 elements in sequence"},
      {R"(["n","s",1])", K::InvalidLength, "struct Node with 4 elements"},
      {R"(["n","s",1,["vless","u",null,["tcp"],["none"]],5])", K::Syntax, ""},
      {R"("n")", K::InvalidType, "struct Node"},
  };
  // Closes both the proto and the node, so the argument must be complete members without a
  // trailing comma. Flow is left out, which is allowed, and so cannot be the cause of a refusal.
  const auto proto = [](std::string rest) {
    return R"({"name":"n","server":"s","port":1,"proto":{"type":"vless","uuid":"u",)" + rest + "}}";
  };
  // Index tags have their own rules: 4 is one past the last transport and gives InvalidValue,
  // whereas -1, 1.5 and true are not identifiers at all and give InvalidType. The outer proto tag
  // takes no index, so "type":0 above is refused. A repeated key is refused even when its first
  // value was null, as with host. Null suits an optional text but not alpn, which needs a
  // sequence.
  std::vector<Case> nested = {
      {proto(R"("transport":{"network":"WS","path":"/a"},"security":{"security":"none"})"), K::UnknownVariant,
       "`tcp`, `ws`, `xhttp`, `grpc`"},
      {proto(R"("transport":{"network":4},"security":{"security":"none"})"), K::InvalidValue,
       "variant index 0 <= i < 4"},
      {proto(R"("transport":{"network":"tcp"},"security":{"security":3})"), K::InvalidValue,
       "variant index 0 <= i < 3"},
      {proto(R"("transport":{"network":-1},"security":{"security":"none"})"), K::InvalidType, "variant identifier"},
      {proto(R"("transport":{"network":1.5},"security":{"security":"none"})"), K::InvalidType, "variant identifier"},
      {proto(R"("transport":{"network":true},"security":{"security":"none"})"), K::InvalidType, "variant identifier"},
      {proto(R"("transport":{"path":"/a"},"security":{"security":"none"})"), K::MissingField, "network"},
      {proto(R"("transport":{"network":"ws","network":"ws","path":"/a"},"security":{"security":"none"})"),
       K::DuplicateField, "network"},
      {proto(R"("transport":{"network":"ws","host":null,"host":"h","path":"/a"},"security":{"security":"none"})"),
       K::DuplicateField, "host"},
      {proto(R"("transport":["ws","/a"],"security":["none"])"), K::InvalidLength,
       "struct variant Transport::Ws with 2 elements"},
      {proto(R"("transport":["ws","/a",null,1],"security":["none"])"), K::InvalidLength, "2 elements in sequence"},
      {proto(R"("transport":["grpc","g",1],"security":["none"])"), K::InvalidLength, "1 element in sequence"},
      {proto(R"("transport":["tcp",1],"security":["none"])"), K::InvalidLength, "0 elements in sequence"},
      {proto(R"("transport":["xhttp","/x",null,null],"security":["none"])"), K::InvalidLength,
       "struct variant Transport::Xhttp with 4 elements"},
      {proto(R"("transport":["grpc"],"security":["none"])"), K::InvalidLength,
       "struct variant Transport::Grpc with 1 element"},
      {proto(R"("transport":"tcp","security":["none"])"), K::InvalidType, "internally tagged enum Transport"},
      {proto(R"("transport":null,"security":["none"])"), K::InvalidType, "internally tagged enum Transport"},
      {proto(R"("transport":["tcp"],"security":{"security":"TLS"})"), K::UnknownVariant, "`none`, `tls`, `reality`"},
      {proto(R"("transport":["tcp"],"security":[])"), K::MissingField, "security"},
      {proto(R"("transport":["tcp"],"security":{"security":"tls","alpn":[]})"), K::MissingField, "insecure"},
      {proto(R"("transport":["tcp"],"security":{"security":"tls","alpn":[],"insecure":1})"), K::InvalidType,
       "a boolean"},
      {proto(R"("transport":["tcp"],"security":{"security":"tls","alpn":[],"insecure":"false"})"), K::InvalidType,
       "a boolean"},
      {proto(R"("transport":["tcp"],"security":{"security":"tls","alpn":null,"insecure":true})"), K::InvalidType,
       "a sequence"},
      {proto(R"("transport":["tcp"],"security":{"security":"reality"})"), K::MissingField, "public_key"},
      {proto(R"("transport":["tcp"],"security":["tls",null,null,[]])"), K::InvalidLength,
       "struct variant Security::Tls with 4 elements"},
      {proto(R"("transport":["tcp"],"security":["reality",null,null,"k"])"), K::InvalidLength,
       "struct variant Security::Reality with 4 elements"},
      {proto(R"("transport":["tcp"],"security":["reality",null,null,"k",null,0])"), K::InvalidLength,
       "4 elements in sequence"},
      {proto(R"("transport":["tcp"],"security":7)"), K::InvalidType, "internally tagged enum Security"},
  };
  // A failed expectation does not stop the loop, so one run shows every case that broke, each with
  // its input.
  for (const auto& c : cases) EXPECT_TRUE(refused(json::read_text<Node>(c.node), c.kind, c.detail)) << c.node;
  for (const auto& c : nested) EXPECT_TRUE(refused(json::read_text<Node>(c.node), c.kind, c.detail)) << c.node;
}

TEST(NodeJson, EmptyAndAbsentTextsStayApart) {
  // Each optional text is set to "", flow included, so a reader or writer that folded "" into null
  // anywhere would change the node.
  const Node n = vless(transport::Ws{"", ""}, security::Reality{"", "", "", ""}, "");
  const auto back = json::read_text<Node>(json::to_compact(n));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, n);
  // This node differs from the original in the host alone, absent instead of empty. It proves that
  // node equality sees that difference, without which the check above would show nothing.
  EXPECT_NE(*back, vless(transport::Ws{"", std::nullopt}, security::Reality{"", "", "", ""}, ""));
}

}  // namespace
