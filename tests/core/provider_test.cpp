/*
 * Checks how nodes become the proxy list text that the engine reads. node_to_proxy turns one node
 * into a JSON object, proxy_id names it, and build_provider_file writes a list of nodes as text.
 * The tests compare whole texts with stored files, then look at single members, key order and
 * naming. A small separate test covers the recognition of zstd data by its first bytes.
 */
#include "tovan/core/provider.hpp"

#include <gtest/gtest.h>

#include "../support/temp_dir.hpp"
#include "tovan/core/node_link.hpp"

namespace tovan {
namespace {

using namespace transport;
using namespace security;

// The display name is not ASCII, and differs from the proxy name, which is derived by proxy_id.
Node vless(Transport t, Security s, std::optional<std::string> flow = std::nullopt) {
  return Node{"显示名", "v.example", 443, Vless{"uuid-1", std::move(flow), std::move(t), std::move(s)}};
}

Node hy2(Hysteria2 h) { return Node{"hy", "2001:db8::5", 8443, std::move(h)}; }

// TOVAN_TEST_DATA has to name the test data directory when this is compiled.
std::string golden(const std::string& name) {
  return tovan::testing::slurp(std::string(TOVAN_TEST_DATA) + "/provider/" + name);
}

// Returns the keys as stored, without sorting, so comparing the result checks their order as well.
// The value must be an object, because the pointer is used unchecked.
std::vector<std::string> keys(const json::Value& obj) {
  std::vector<std::string> out;
  for (const auto& m : *obj.if_object()) out.push_back(m.key);
  return out;
}

// Every object, nested ones included, in ascending byte order of its keys.
bool keys_sorted(const json::Value& v) {
  if (const auto* arr = v.if_array()) {
    for (const auto& e : *arr) {
      if (!keys_sorted(e)) return false;
    }
  }
  if (const auto* obj = v.if_object()) {
    for (std::size_t i = 0; i < obj->size(); ++i) {
      // The comparison is strict, so a repeated key fails as well as a misplaced one.
      if (i > 0 && !((*obj)[i - 1].key < (*obj)[i].key)) return false;
      if (!keys_sorted((*obj)[i].value)) return false;
    }
  }
  return true;
}

json::Value strings(std::vector<std::string> v) {
  json::Value::Array a;
  for (auto& s : v) a.emplace_back(std::move(s));
  return json::Value(std::move(a));
}

TEST(BuildProviderFile, EmptyList) {
  // No nodes still gives a complete document with an empty list, and the text has no final
  // newline.
  EXPECT_EQ(build_provider_file({}), "{\n  \"proxies\": []\n}");
}

TEST(BuildProviderFile, GoldenTextForEachKind) {
  // The hysteria2 password holds a quote, a backslash and a newline, so its stored file also pins
  // the escaping.
  struct Case {
    const char* file;
    Node node;
  };
  const Case cases[] = {
      {"vless_tcp_none.yaml", vless(Tcp{}, None{})},
      {"vless_ws_tls.yaml",
       vless(Ws{"/ws?ed=2048", "cdn.example"}, Tls{"s.example", {}, {"h2", "http/1.1"}, true},
             "xtls-rprx-vision")},
      {"vless_xhttp_reality.yaml",
       vless(Xhttp{"/x", "x.example", "stream-one", "100-1000"},
             Reality{"r.example", "firefox", "PUBKEY", "0a1b"})},
      {"vless_grpc_tls.yaml", vless(Grpc{"svc"}, Tls{{}, {}, {}, false})},
      {"hysteria2.yaml", hy2(Hysteria2{"p\"w\\\n", "443,20000-30000", "h.example", true,
                                       "salamander", {}})},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(build_provider_file({c.node}), golden(c.file)) << c.file;
  }
}

// The names the engine already holds are written as given, in node order.
TEST(BuildProviderFile, NamesAtHandAreWrittenAsGiven) {
  const std::vector<Node> nodes = {vless(Tcp{}, None{}), hy2(Hysteria2{"pw", {}, {}, false, {}, {}}),
                                   vless(Grpc{"svc"}, Tls{{}, {}, {}, false})};
  std::vector<std::string> names;
  // Names made with proxy_id give the same text as passing no names, which fixes proxy_id as the
  // default name.
  for (const Node& n : nodes) names.push_back(proxy_id(n));
  EXPECT_EQ(build_provider_file(nodes, names), build_provider_file(nodes));
  const std::vector<std::string> others = {"t-0000000001", "t-0000000002", "t-0000000003"};
  const std::string text = build_provider_file(nodes, others);
  // With other names passed in, no derived name may be left anywhere in the text.
  for (const auto& name : names) EXPECT_EQ(text.find(name), std::string::npos);
  EXPECT_LT(text.find("t-0000000001"), text.find("t-0000000002"));
  EXPECT_LT(text.find("t-0000000002"), text.find("t-0000000003"));
  // Two names for three nodes are refused with an exception, rather than leaving a node unnamed.
  EXPECT_THROW((void)build_provider_file(nodes, std::span(names).first(2)), std::invalid_argument);
}

// A setting that is absent or empty leaves its key out instead of writing null. Tcp has no network
// key, and an obfs password without obfs is dropped.
TEST(NodeToProxy, MembersByKind) {
  struct Case {
    const char* what;
    Node node;
    std::vector<std::string> keys;
  };
  const Case cases[] = {
      {"tcp none", vless(Tcp{}, None{}),
       {"encryption", "name", "port", "server", "tls", "type", "udp", "uuid"}},
      {"ws tls, empty alpn, no host", vless(Ws{"/", {}}, Tls{}),
       {"client-fingerprint", "encryption", "name", "network", "port", "server", "tls", "type",
        "udp", "uuid", "ws-opts"}},
      {"grpc reality", vless(Grpc{"g"}, Reality{}),
       {"client-fingerprint", "encryption", "grpc-opts", "name", "network", "port",
        "reality-opts", "server", "tls", "type", "udp", "uuid"}},
      {"hy2 bare", hy2(Hysteria2{}), {"name", "password", "port", "server", "type"}},
      {"hy2 obfs password without obfs", hy2(Hysteria2{"p", {}, {}, false, {}, "op"}),
       {"name", "password", "port", "server", "type"}},
  };
  for (const Case& c : cases) EXPECT_EQ(keys(node_to_proxy(c.node)), c.keys) << c.what;
}

// Optional keys are where sorting could break, so the lists pair a filled and a bare form of most
// kinds: 6 transports, 5 securities and 2 flows make 60 nodes. Two hysteria2 nodes follow, one
// with every optional set and one with none.
TEST(NodeToProxy, KeysAreSortedForEveryCombination) {
  const Transport transports[] = {Tcp{}, Ws{"/", "h"}, Ws{"/", {}}, Xhttp{"/", "h", "m", "p"},
                                  Xhttp{"/", {}, {}, {}}, Grpc{"g"}};
  const Security securities[] = {None{}, Tls{"s", "f", {"a"}, true}, Tls{},
                                 Reality{"s", "f", "k", "id"}, Reality{}};
  for (const auto& t : transports) {
    for (const auto& sec : securities) {
      for (const auto& flow : {std::optional<std::string>(), std::optional<std::string>("f")}) {
        const Node n = vless(t, sec, flow);
        EXPECT_TRUE(keys_sorted(node_to_proxy(n))) << build_provider_file({n});
      }
    }
  }
  for (bool on : {false, true}) {
    std::optional<std::string> o = on ? std::optional<std::string>("x") : std::nullopt;
    const Node n = hy2(Hysteria2{"p", o, o, on, o, o});
    EXPECT_TRUE(keys_sorted(node_to_proxy(n))) << build_provider_file({n});
  }
}

TEST(NodeToProxy, TlsDetails) {
  // Returns a copy, because v is local and a pointer from find would dangle once the lambda
  // returns. An absent key gives nullopt, which stays distinct from a key with an empty value.
  auto member = [](const Node& n, std::string_view key) {
    const json::Value v = node_to_proxy(n);
    const json::Value* m = v.find(key);
    return m ? std::optional<json::Value>(*m) : std::nullopt;
  };
  // Xhttp gets alpn h2 when the node lists none, even without security, and a list of its own
  // replaces that default. Ws gets no default.
  EXPECT_EQ(member(vless(Xhttp{"/", {}, {}, {}}, Reality{}), "alpn"), strings({"h2"}));
  EXPECT_EQ(member(vless(Xhttp{"/", {}, {}, {}}, Tls{{}, {}, {"a", "b"}, false}), "alpn"),
            strings({"a", "b"}));
  EXPECT_EQ(member(vless(Xhttp{"/", {}, {}, {}}, None{}), "alpn"), strings({"h2"}));
  EXPECT_FALSE(member(vless(Ws{"/", {}}, Tls{}), "alpn"));
  // A tls node without a fingerprint is written with chrome; one that has a fingerprint keeps it.
  EXPECT_EQ(member(vless(Tcp{}, Tls{}), "client-fingerprint"), json::Value("chrome"));
  EXPECT_EQ(member(vless(Tcp{}, Tls{{}, "firefox", {}, false}), "client-fingerprint"),
            json::Value("firefox"));
  EXPECT_FALSE(member(vless(Tcp{}, Tls{}), "skip-cert-verify"));
  EXPECT_EQ(member(vless(Tcp{}, Tls{}), "tls"), json::Value(true));
  EXPECT_EQ(member(vless(Tcp{}, Tls{}), "port"), json::Value(443));
  json::Value::Object path_only;
  path_only.push_back({"path", json::Value("/")});
  EXPECT_EQ(member(vless(Ws{"/", {}}, None{}), "ws-opts"), json::Value(path_only));
  json::Value::Object key_only;
  key_only.push_back({"public-key", json::Value("k")});
  EXPECT_EQ(member(vless(Tcp{}, Reality{{}, {}, "k", {}}), "reality-opts"), json::Value(key_only));
  // Obfs without a password writes an empty password, whereas the reverse case above writes
  // neither key.
  EXPECT_EQ(member(hy2(Hysteria2{"p", {}, {}, false, "salamander", {}}), "obfs-password"),
            json::Value(""));
}

// The first two links differ just in the name after "#", the third in the path, which is part of
// the identity.
TEST(ProxyId, FollowsTheIdentityNotTheName) {
  const auto a = *parse_node_link("vless://u@h.example:443?type=ws&path=/a#one");
  const auto a2 = *parse_node_link("vless://u@h.example:443?type=ws&path=/a#two");
  const auto b = *parse_node_link("vless://u@h.example:443?type=ws&path=/b#one");
  EXPECT_EQ(proxy_id(a), proxy_id(a2));
  EXPECT_NE(proxy_id(a), proxy_id(b));
  // SHA-256("hy2|h|443|") begins with these five bytes.
  EXPECT_EQ(proxy_id(Node{"x", "h", 443, Hysteria2{}}), "t-8808c4c29d");
  const std::string id = proxy_id(a);
  // "t-" and ten hex digits, two for each of five hash bytes, make 12. The length is checked first
  // because the search for other characters starts at index 2, past the prefix.
  ASSERT_EQ(id.size(), 12u);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef", 2), std::string::npos);
}

TEST(IsZstdFrame, Magic) {
  using namespace std::string_literals;
  EXPECT_FALSE(is_zstd_frame(""));
  EXPECT_FALSE(is_zstd_frame("\x28\xB5\x2F"s));
  EXPECT_FALSE(is_zstd_frame("\x28\xB5\x2F\xFE"s));
  EXPECT_TRUE(is_zstd_frame("\x28\xB5\x2F\xFD"s));
  // The s suffix keeps the zero byte; a plain literal turned into a string would end before it.
  // Bytes after the first four don't affect the answer, so true says nothing about whether the
  // data can be decompressed.
  EXPECT_TRUE(is_zstd_frame("\x28\xB5\x2F\xFD\x00\x01"s));
}

}  // namespace
}  // namespace tovan
