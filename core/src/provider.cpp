/*
 * Turns nodes into proxy entries, either as one JSON value or as a whole provider file with a
 * "proxies" array. Both routes go through `write_proxy`, which picks the writer for the node's
 * protocol, so an entry has the same members in both. Names come from a hash of the node's
 * identity unless the caller supplies them, and they pair with nodes by index.
 */
#include "tovan/core/provider.hpp"

#include <array>
#include <stdexcept>

#include "tovan/core/sha256.hpp"
#include "tovan/core/hex.hpp"
#include "tovan/core/json_write.hpp"
#include "tovan/core/node_link.hpp"

namespace tovan {

namespace {

// Presented when the link names no fingerprint.
constexpr std::string_view kDefaultFingerprint = "chrome";

// Small helpers so that the member lists below read like the file they write.
struct Out {
  json::TextWriter& s;
  void str(std::string_view k, std::string_view v) { s.text_member(k, v); }
  // An absent value leaves out the key altogether; a present but empty string is still written.
  void opt(std::string_view k, const std::optional<std::string>& v) {
    if (v) str(k, *v);
  }
  void flag(std::string_view k, bool v) {
    s.key(k);
    s.boolean(v);
  }
  template <class Texts>
  void list(std::string_view k, const Texts& v) {
    s.key(k);
    s.begin_array();
    for (const auto& e : v) s.string(e);
    s.end_array();
  }
  // Pair each call with `close()`; members written in between land in the nested object.
  void open(std::string_view k) {
    s.key(k);
    s.begin_object();
  }
  void close() { s.end_object(); }
};

// Members are written in ascending byte order of their keys, as the core's
// files are kept.
void write_vless(Out& o, const Node& node, std::string_view name, const Vless& v) {
  // `get_if` gives null for an alternative that is not held, so at most one of `tls` and `reality`
  // is set, and at most one transport pointer.
  const auto* tls = std::get_if<security::Tls>(&v.security);
  const auto* reality = std::get_if<security::Reality>(&v.security);
  const auto* ws = std::get_if<transport::Ws>(&v.transport);
  const auto* grpc = std::get_if<transport::Grpc>(&v.transport);
  const auto* xhttp = std::get_if<transport::Xhttp>(&v.transport);
  // Two levels of absence: a null pointer means neither security kind is in use, an empty optional
  // means the link gave no value.
  const std::optional<std::string>* sni = tls ? &tls->sni : reality ? &reality->sni : nullptr;
  const std::optional<std::string>* fp =
      tls ? &tls->fingerprint : reality ? &reality->fingerprint : nullptr;

  // A non-empty list from the TLS settings wins; otherwise xhttp gets "h2", also under Reality.
  if (tls && !tls->alpn.empty()) {
    o.list("alpn", tls->alpn);
  } else if (xhttp) {
    o.list("alpn", std::array<std::string_view, 1>{"h2"});
  }
  // Views, not copies: these run for every node of a large list.
  if (fp) o.str("client-fingerprint", fp->has_value() ? std::string_view(**fp) : kDefaultFingerprint);
  o.str("encryption", "");
  o.opt("flow", v.flow);
  if (grpc) {
    o.open("grpc-opts");
    o.str("grpc-service-name", grpc->service_name);
    o.close();
  }
  o.str("name", name);
  if (ws) o.str("network", "ws");
  if (grpc) o.str("network", "grpc");
  if (xhttp) o.str("network", "xhttp");
  o.s.key("port");
  o.s.uinteger(node.port);
  if (reality) {
    o.open("reality-opts");
    o.str("public-key", reality->public_key);
    o.opt("short-id", reality->short_id);
    o.close();
  }
  o.str("server", node.server);
  if (sni) o.opt("servername", *sni);
  if (tls && tls->insecure) o.flag("skip-cert-verify", true);
  // Reality counts as TLS here, so the flag is true for both kinds.
  o.flag("tls", tls || reality);
  o.str("type", "vless");
  o.flag("udp", true);
  o.str("uuid", v.uuid);
  if (ws) {
    o.open("ws-opts");
    // Opened only with a host to put in it, so no empty "headers" object is written.
    if (ws->host) {
      o.open("headers");
      o.str("Host", *ws->host);
      o.close();
    }
    o.str("path", ws->path);
    o.close();
  }
  if (xhttp) {
    o.open("xhttp-opts");
    o.opt("host", xhttp->host);
    o.opt("mode", xhttp->mode);
    o.str("path", xhttp->path);
    o.opt("x-padding-bytes", xhttp->padding_bytes);
    o.close();
  }
}

void write_hysteria2(Out& o, const Node& node, std::string_view name, const Hysteria2& h) {
  o.str("name", name);
  if (h.obfs) {
    o.str("obfs", *h.obfs);
    o.str("obfs-password", h.obfs_password ? std::string_view(*h.obfs_password) : std::string_view());
  }
  o.str("password", h.password);
  o.s.key("port");
  o.s.uinteger(node.port);
  o.opt("ports", h.ports);
  o.str("server", node.server);
  if (h.insecure) o.flag("skip-cert-verify", true);
  o.opt("sni", h.sni);
  o.str("type", "hysteria2");
}

void write_proxy(json::TextWriter& sink, const Node& node, std::string_view name) {
  Out o{sink};
  sink.begin_object();
  if (const auto* v = std::get_if<Vless>(&node.proto)) {
    write_vless(o, node, name, *v);
  } else {
    // `std::get` throws `std::bad_variant_access` on any other alternative, so a new protocol
    // needs its own branch above.
    write_hysteria2(o, node, name, std::get<Hysteria2>(node.proto));
  }
  sink.end_object();
}

// The node's proxy name; `id` is room for its identity, kept across a list's
// nodes so that each name costs one hash and no other allocation.
std::string proxy_id(const Node& node, std::string& id) {
  // The hash covers all of `id`, so a reused buffer gives the right name only if this call
  // replaces what the previous node left there.
  write_node_identity(node, id);
  const auto digest = sha256_raw(id);
  // Five digest bytes make ten lowercase hex digits, twelve characters with "t-". The proxy name
  // scan in redact.cpp matches exactly this shape, so change both together.
  return "t-" + hex_lower(std::span(digest.data(), 5));
}

}  // namespace

std::string proxy_id(const Node& node) {
  std::string id;
  return proxy_id(node, id);
}

json::Value node_to_proxy(const Node& node) {
  std::string text;
  json::TextWriter w(text, /*pretty=*/false);
  write_proxy(w, node, proxy_id(node));
  return json::value_of_written(text);
}

std::vector<std::string> proxy_ids(const std::vector<Node>& nodes) {
  std::vector<std::string> names;
  names.reserve(nodes.size());
  std::string id;
  for (const Node& node : nodes) names.push_back(proxy_id(node, id));
  return names;
}

std::string build_provider_file(const std::vector<Node>& nodes) { return build_provider_file(nodes, proxy_ids(nodes)); }

std::string build_provider_file(const std::vector<Node>& nodes, std::span<const std::string> names) {
  // The loop below indexes `names` by node position, so a shorter list would be read out of
  // bounds.
  if (names.size() != nodes.size()) throw std::invalid_argument("build_provider_file: one name per node");
  std::string out;
  // Only a starting capacity: ten nodes reserve 64 + 5120 = 5184 bytes, and longer output still
  // grows the string.
  out.reserve(64 + nodes.size() * 512);  // a proxy map takes 250 to 500 bytes
  json::TextWriter w(out, /*pretty=*/true);
  w.begin_object();
  w.key("proxies");
  w.begin_array();
  for (std::size_t i = 0; i < nodes.size(); ++i) write_proxy(w, nodes[i], names[i]);
  w.end_array();
  w.end_object();
  return out;
}

// Checks only the four magic bytes, not that the rest decodes. The casts matter where `char` is
// signed: 0xB5 would otherwise compare as -75.
bool is_zstd_frame(std::string_view bytes) {
  return bytes.size() >= 4 && static_cast<unsigned char>(bytes[0]) == 0x28 &&
         static_cast<unsigned char>(bytes[1]) == 0xB5 &&
         static_cast<unsigned char>(bytes[2]) == 0x2F &&
         static_cast<unsigned char>(bytes[3]) == 0xFD;
}

}  // namespace tovan
