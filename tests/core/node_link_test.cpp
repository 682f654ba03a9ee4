/*
 * Checks how a share link becomes a node, and how a node yields the text that identifies it. Most
 * cases are rows of a link and the expected node or error, compared as whole results, so a wrong
 * field and a wrong error both show up. Separate tests cover a run of links parsed one after
 * another, the error texts and percent decoding. The expected nodes come from small builders whose
 * defaults match what the plainest link gives.
 */
#include "tovan/core/node_link.hpp"

#include <gtest/gtest.h>

namespace tovan {
namespace {

// The uuid and flow come last with defaults, since most links here use u1 and carry no flow. The
// server is given as the node should hold it, an IPv6 address without its brackets.
Node vless(std::string name, std::string server, std::uint16_t port, Transport t, Security s,
           std::string uuid = "u1", std::optional<std::string> flow = std::nullopt) {
  return Node{std::move(name), std::move(server), port,
              Vless{std::move(uuid), std::move(flow), std::move(t), std::move(s)}};
}

Node hy2(std::string name, std::string server, std::uint16_t port, Hysteria2 h) {
  return Node{std::move(name), std::move(server), port, std::move(h)};
}

struct Case {
  std::string link;
  // Holds either a node or an error, so accepted and refused links fit in one table and need one
  // comparison.
  tl::expected<Node, LinkError> want;
};

// Marks the value as an error, so that it fills the error side of Case::want.
tl::unexpected<LinkError> fails(LinkError e) { return tl::unexpected(e); }

// A missing type means tcp and a missing security means none; raw is another word for tcp, and
// splithttp for xhttp. The path defaults to "/" for ws and xhttp, but the grpc service name
// defaults to "". The scheme ignores letter case and outer spaces are dropped, while query values
// are matched exactly: type=WS is Unsupported.
TEST(ParseNodeLink, Vless) {
  using namespace transport;
  using namespace security;
  // Empty values count as absent: "sni=" gives no sni, "pbk=" fails like a missing key, and
  // "h2,,http/1.1" gives two alpn entries. For the insecure flags, 1 and true switch it on, True
  // does not. A bad port and no port are different errors: "a.example:" has a colon with nothing
  // after it and gives BadPort, while "[2001:db8::1]443" has no colon after the bracket and gives
  // NoPort.
  const Case cases[] = {
      {"vless://u1@a.example:443", vless("", "a.example", 443, Tcp{}, None{})},
      {"  VLESS://u1@a.example:443#HK%2001  ", vless("HK 01", "a.example", 443, Tcp{}, None{})},
      {"vless://u1@a.example:+443?type=raw", vless("", "a.example", 443, Tcp{}, None{})},
      {"vless://u1@[2001:db8::1]:8443/ignored/path?type=tcp#v6",
       vless("v6", "2001:db8::1", 8443, Tcp{}, None{})},
      {"vless://u1@a.example:443?type=ws", vless("", "a.example", 443, Ws{"/", {}}, None{})},
      {"vless://u1@a.example:443?type=ws&path=%2Fws%3Fed%3D2048&host=cdn.example",
       vless("", "a.example", 443, Ws{"/ws?ed=2048", "cdn.example"}, None{})},
      {"vless://u1@a.example:443?type=grpc&serviceName=svc",
       vless("", "a.example", 443, Grpc{"svc"}, None{})},
      {"vless://u1@a.example:443?type=grpc", vless("", "a.example", 443, Grpc{""}, None{})},
      {"vless://u1@a.example:443?type=splithttp&path=/x&mode=packet-up",
       vless("", "a.example", 443, Xhttp{"/x", {}, "packet-up", {}}, None{})},
      {"vless://u1@a.example:443?type=xhttp&extra=%7B%22mode%22%3A%22stream-one%22%2C"
       "%22xPaddingBytes%22%3A%22100-1000%22%7D",
       vless("", "a.example", 443, Xhttp{"/", {}, "stream-one", "100-1000"}, None{})},
      // query mode wins over extra; a numeric padding gives its decimal text
      {"vless://u1@a.example:443?type=xhttp&mode=auto&extra=%7B%22mode%22%3A%22x%22%2C"
       "%22x_padding_bytes%22%3A512%7D",
       vless("", "a.example", 443, Xhttp{"/", {}, "auto", "512"}, None{})},
      // xPaddingBytes present but not text or number: the fallback key is not read
      {"vless://u1@a.example:443?type=xhttp&extra={\"xPaddingBytes\":true,"
       "\"x_padding_bytes\":\"9\"}",
       vless("", "a.example", 443, Xhttp{"/", {}, {}, {}}, None{})},
      {"vless://u1@a.example:443?type=xhttp&extra=not-json",
       vless("", "a.example", 443, Xhttp{"/", {}, {}, {}}, None{})},
      // only the top level of one object counts, and its later equal member
      {"vless://u1@a.example:443?type=xhttp&extra={\"mode\":\"a\",\"mode\":\"b\",\"o\":{\"xPaddingBytes\":\"1\"}}",
       vless("", "a.example", 443, Xhttp{"/", {}, "b", {}}, None{})},
      {"vless://u1@a.example:443?type=xhttp&extra=[{\"mode\":\"a\"}]",
       vless("", "a.example", 443, Xhttp{"/", {}, {}, {}}, None{})},
      {"vless://u1@a.example:443?type=xhttp&extra={\"mode\":\"a\"}tail",
       vless("", "a.example", 443, Xhttp{"/", {}, {}, {}}, None{})},
      {"vless://u1@a.example:443?type=xhttp&extra={\"xPaddingBytes\":1.5e3,\"mode\":[\"a\"]}",
       vless("", "a.example", 443, Xhttp{"/", {}, {}, "1500.0"}, None{})},
      {"vless://u1@a.example:443?security=tls&sni=s.example&fp=firefox&alpn=h2,,http/1.1"
       "&allowInsecure=1",
       vless("", "a.example", 443, Tcp{}, Tls{"s.example", "firefox", {"h2", "http/1.1"}, true})},
      {"vless://u1@a.example:443?security=tls&allowInsecure=True",
       vless("", "a.example", 443, Tcp{}, Tls{{}, {}, {}, false})},
      {"vless://u1@a.example:443?security=tls&insecure=true&sni=",
       vless("", "a.example", 443, Tcp{}, Tls{{}, {}, {}, true})},
      {"vless://u1@a.example:443?security=reality&pbk=KEY&sid=ab&sni=r.example&flow=xtls-rprx-vision",
       vless("", "a.example", 443, Tcp{}, Reality{"r.example", {}, "KEY", "ab"}, "u1",
             "xtls-rprx-vision")},
      // none security ignores its keys
      {"vless://u1@a.example:443?security=none&sni=x&pbk=y",
       vless("", "a.example", 443, Tcp{}, None{})},
      // keys are percent-decoded too, and a decoded key replaces a plain one
      {"vless://u1@a.example:443?type=grpc&%74ype=ws&path=/p",
       vless("", "a.example", 443, Ws{"/p", {}}, None{})},
      // the later of two equal keys wins
      {"vless://u1@a.example:443?type=ws&path=/one&path=/two",
       vless("", "a.example", 443, Ws{"/two", {}}, None{})},
      // the last "@" splits; "%" without two hex digits stays
      {"vless://a@b%zz@h.example:1#%E4%B8%AD%GG",
       vless("中%GG", "h.example", 1, Tcp{}, None{}, "a@b%zz")},
      {"vless://u1@a.example:65535", vless("", "a.example", 65535, Tcp{}, None{})},
      // the name is cut off first, then the query: "@", "?" and "/" after them are plain text
      {"vless://u1@a.example:443?type=ws&path=/a@b#n?@/x",
       vless("n?@/x", "a.example", 443, Ws{"/a@b", {}}, None{})},
      // failures
      {"u1@a.example:443", fails(LinkError::NoScheme)},
      {"vmess://u1@a.example:443", fails(LinkError::Unsupported)},
      {"vless://a.example:443", fails(LinkError::NoUserinfo)},
      {"vless://u1@[2001:db8::1:443", fails(LinkError::BadIpv6)},
      {"vless://u1@[2001:db8::1]443", fails(LinkError::NoPort)},
      {"vless://u1@[2001:db8::1]", fails(LinkError::NoPort)},
      {"vless://u1@a.example", fails(LinkError::NoPort)},
      {"vless://u1@:443", fails(LinkError::EmptyHost)},
      {"vless://@a.example:443", fails(LinkError::NoUuid)},
      {"vless://u1@a.example:0", fails(LinkError::BadPort)},
      {"vless://u1@a.example:65536", fails(LinkError::BadPort)},
      {"vless://u1@a.example:44x", fails(LinkError::BadPort)},
      {"vless://u1@a.example:", fails(LinkError::BadPort)},
      {"vless://u1@a.example:443?type=h2", fails(LinkError::Unsupported)},
      {"vless://u1@a.example:443?type=WS", fails(LinkError::Unsupported)},
      {"vless://u1@a.example:443?security=xtls", fails(LinkError::Unsupported)},
      {"vless://u1@a.example:443?security=reality", fails(LinkError::RealityWithoutPbk)},
      {"vless://u1@a.example:443?security=reality&pbk=", fails(LinkError::RealityWithoutPbk)},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_node_link(c.link), c.want) << c.link;
}

// Lines that share an `extra` and lines that do not, in turn: each takes
// its own settings.
TEST(ParseNodeLink, EachLineTakesItsOwnExtra) {
  // Decodes to {"mode":"one","xPaddingBytes":"1-2"}.
  const std::string one = "extra=%7B%22mode%22%3A%22one%22%2C%22xPaddingBytes%22%3A%221-2%22%7D";
  // Decodes to {"x_padding_bytes":"3-4"}. It uses the fallback key and has no mode, so a mode
  // carried over from the line before would be seen at once.
  const std::string two = "extra=%7B%22x_padding_bytes%22%3A%223-4%22%7D";
  // The order of the rows is the test, so don't sort them or remove repeats. Equal extras return
  // after a different one, a query mode overrides the extra in one row without touching the next,
  // and "%7B", a lone "{", fails to parse twice in succession. The row with just a path must then
  // come out with no settings from any earlier row.
  const struct {
    std::string query;
    transport::Xhttp want;
  } lines[] = {
      {one, {"/", {}, "one", "1-2"}},
      {two, {"/", {}, {}, "3-4"}},
      {one, {"/", {}, "one", "1-2"}},
      {"mode=q&" + one, {"/", {}, "q", "1-2"}},
      {one, {"/", {}, "one", "1-2"}},
      {"extra=%7B", {"/", {}, {}, {}}},
      {"extra=%7B", {"/", {}, {}, {}}},
      {"path=/p", {"/p", {}, {}, {}}},
      {two, {"/", {}, {}, "3-4"}},
  };
  for (const auto& l : lines) {
    const auto node = parse_node_link("vless://u1@a.example:443?type=xhttp&" + l.query);
    // Needed before node is dereferenced; it also ends the run, since later rows depend on the
    // ones before.
    ASSERT_TRUE(node) << l.query;
    EXPECT_EQ(std::get<Vless>(node->proto).transport, Transport(l.want)) << l.query;
  }
}

// A port list or range is kept whole in ports, and its first number becomes the port:
// "20000-30000" gives port 20000 and ports "20000-30000". A single number leaves ports absent. The
// text must start with a valid port, so "-443", ",443" and "70000,1" give BadPort. An empty
// password is accepted, unlike an empty vless uuid.
TEST(ParseNodeLink, Hysteria2) {
  Hysteria2 plain{"pw", {}, {}, false, {}, {}};
  const Case cases[] = {
      {"hysteria2://pw@h.example:443#HY", hy2("HY", "h.example", 443, plain)},
      {"HY2://pw@h.example:443", hy2("", "h.example", 443, plain)},
      {"hy2://@h.example:443", hy2("", "h.example", 443, Hysteria2{})},
      {"hy2://p%40w@h.example:443?sni=s&insecure=1&obfs=salamander&obfs-password=o",
       hy2("", "h.example", 443, Hysteria2{"p@w", {}, "s", true, "salamander", "o"})},
      {"hy2://pw@h.example:443?insecure=yes&sni=&obfs=", hy2("", "h.example", 443, plain)},
      {"hy2://pw@h.example:443,20000-30000",
       hy2("", "h.example", 443, Hysteria2{"pw", "443,20000-30000", {}, false, {}, {}})},
      {"hy2://pw@h.example:20000-30000",
       hy2("", "h.example", 20000, Hysteria2{"pw", "20000-30000", {}, false, {}, {}})},
      {"hy2://pw@[::1]:443,444", hy2("", "::1", 443, Hysteria2{"pw", "443,444", {}, false, {}, {}})},
      {"hy2://pw@h.example:-443", fails(LinkError::BadPort)},
      {"hy2://pw@h.example:,443", fails(LinkError::BadPort)},
      {"hy2://pw@h.example:70000,1", fails(LinkError::BadPort)},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_node_link(c.link), c.want) << c.link;
}

// Unsupported has an empty text, so code that shows these texts can't take an empty one to mean
// success.
TEST(ParseNodeLink, ErrorTexts) {
  EXPECT_EQ(link_error_text(LinkError::NoScheme), "no scheme");
  EXPECT_EQ(link_error_text(LinkError::RealityWithoutPbk), "reality without pbk");
  EXPECT_EQ(link_error_text(LinkError::Unsupported), "");
}

// A plus sign stays a plus sign, and the unfinished "%2" is kept as written. Bytes that are not
// valid UTF-8 become U+FFFD: %ff gives one and leaves the following A alone, and %e4%b8, two bytes
// of a three-byte character, gives one for the pair rather than one each.
TEST(PercentDecode, BytesBecomeUtf8WithReplacement) {
  EXPECT_EQ(percent_decode("a%20b+c%2"), "a b+c%2");
  EXPECT_EQ(percent_decode("%ff%41"), "\uFFFDA");
  EXPECT_EQ(percent_decode("%e4%b8"), "\uFFFD");
}

// The parts are kind, server, port and path, joined by "|". The name, the uuid and the ws host "x"
// do not appear, so nodes that differ just there share an identity. Grpc puts its service name in
// the path's place; tcp and hysteria2 leave it empty but keep the last bar.
TEST(NodeIdentity, KindServerPortAndPath) {
  using namespace transport;
  using security::None;
  EXPECT_EQ(node_identity(hy2("n", "h", 443, {})), "hy2|h|443|");
  EXPECT_EQ(node_identity(vless("n", "h", 1, Tcp{}, None{})), "vless-tcp|h|1|");
  EXPECT_EQ(node_identity(vless("n", "h", 1, Ws{"/p", "x"}, None{})), "vless-ws|h|1|/p");
  EXPECT_EQ(node_identity(vless("n", "h", 1, Xhttp{"/x", {}, {}, {}}, None{})),
            "vless-xhttp|h|1|/x");
  EXPECT_EQ(node_identity(vless("n", "::1", 1, Grpc{"svc"}, None{})), "vless-grpc|::1|1|svc");
}

}  // namespace
}  // namespace tovan
