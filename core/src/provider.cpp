#include "tovan/core/provider.hpp"

#include "digest.hpp"
#include "tovan/core/node_link.hpp"

namespace tovan {

namespace {

using nlohmann::json;

// Presented when the link names no fingerprint.
constexpr const char* kDefaultFingerprint = "chrome";

void add_vless(json& p, const Vless& v) {
  p["type"] = "vless";
  p["uuid"] = v.uuid;
  p["udp"] = true;
  p["encryption"] = "";
  if (v.flow) p["flow"] = *v.flow;

  if (const auto* tls = std::get_if<security::Tls>(&v.security)) {
    p["tls"] = true;
    if (tls->sni) p["servername"] = *tls->sni;
    p["client-fingerprint"] = tls->fingerprint.value_or(kDefaultFingerprint);
    if (!tls->alpn.empty()) p["alpn"] = tls->alpn;
    if (tls->insecure) p["skip-cert-verify"] = true;
  } else if (const auto* r = std::get_if<security::Reality>(&v.security)) {
    p["tls"] = true;
    if (r->sni) p["servername"] = *r->sni;
    p["client-fingerprint"] = r->fingerprint.value_or(kDefaultFingerprint);
    json opts = {{"public-key", r->public_key}};
    if (r->short_id) opts["short-id"] = *r->short_id;
    p["reality-opts"] = std::move(opts);
  } else {
    p["tls"] = false;
  }

  if (const auto* ws = std::get_if<transport::Ws>(&v.transport)) {
    p["network"] = "ws";
    json opts = {{"path", ws->path}};
    if (ws->host) opts["headers"] = {{"Host", *ws->host}};
    p["ws-opts"] = std::move(opts);
  } else if (const auto* g = std::get_if<transport::Grpc>(&v.transport)) {
    p["network"] = "grpc";
    p["grpc-opts"] = {{"grpc-service-name", g->service_name}};
  } else if (const auto* x = std::get_if<transport::Xhttp>(&v.transport)) {
    p["network"] = "xhttp";
    json opts = {{"path", x->path}};
    if (x->host) opts["host"] = *x->host;
    if (x->mode) opts["mode"] = *x->mode;
    if (x->padding_bytes) opts["x-padding-bytes"] = *x->padding_bytes;
    p["xhttp-opts"] = std::move(opts);
    if (!p.contains("alpn")) p["alpn"] = json::array({"h2"});
  }
}

void add_hysteria2(json& p, const Hysteria2& h) {
  p["type"] = "hysteria2";
  p["password"] = h.password;
  if (h.ports) p["ports"] = *h.ports;
  if (h.sni) p["sni"] = *h.sni;
  if (h.insecure) p["skip-cert-verify"] = true;
  if (h.obfs) {
    p["obfs"] = *h.obfs;
    p["obfs-password"] = h.obfs_password.value_or("");
  }
}

}  // namespace

std::string proxy_id(const Node& node) {
  return "t-" + sha256_hex_prefix(node_identity(node), 5);
}

json node_to_proxy(const Node& node) {
  json p = json::object();
  p["name"] = proxy_id(node);
  p["server"] = node.server;
  p["port"] = node.port;
  if (const auto* v = std::get_if<Vless>(&node.proto)) {
    add_vless(p, *v);
  } else {
    add_hysteria2(p, std::get<Hysteria2>(node.proto));
  }
  return p;
}

std::string build_provider_file(const std::vector<Node>& nodes) {
  json proxies = json::array();
  for (const Node& node : nodes) proxies.push_back(node_to_proxy(node));
  const json file = {{"proxies", std::move(proxies)}};
  // Texts from links are valid UTF-8 already; replace guards records that
  // came from elsewhere.
  return file.dump(2, ' ', false, json::error_handler_t::replace);
}

bool is_zstd_frame(std::string_view bytes) {
  return bytes.size() >= 4 && static_cast<unsigned char>(bytes[0]) == 0x28 &&
         static_cast<unsigned char>(bytes[1]) == 0xB5 &&
         static_cast<unsigned char>(bytes[2]) == 0x2F &&
         static_cast<unsigned char>(bytes[3]) == 0xFD;
}

}  // namespace tovan
