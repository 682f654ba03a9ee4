#include <arpa/inet.h>

#include <filesystem>

#include <nlohmann/json.hpp>

#include "tovan/helper/launch.hpp"

namespace tovan::helper {
namespace {

using nlohmann::json;

bool loopback_host(std::string host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  in_addr v4{};
  if (::inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (::inet_pton(AF_INET6, host.c_str(), &v6) == 1) return IN6_IS_ADDR_LOOPBACK(&v6);
  return false;
}

// "host:port" with an IPv4 address or a bracketed IPv6 address.
bool loopback_endpoint(const std::string& addr) {
  std::string host;
  if (!addr.empty() && addr.front() == '[') {
    auto close = addr.find(']');
    if (close == std::string::npos || close + 1 >= addr.size() || addr[close + 1] != ':') return false;
    host = addr.substr(0, close + 1);
  } else {
    auto colon = addr.rfind(':');
    if (colon == std::string::npos) return false;
    host = addr.substr(0, colon);
  }
  return loopback_host(host);
}

// A provider file name that resolves inside the run folder.
bool inside_run_folder(const std::string& path) {
  if (path.empty() || path.find('\0') != std::string::npos) return false;
  std::filesystem::path p(path);
  if (p.is_absolute() || p.has_root_name()) return false;
  if (path.find('\\') != std::string::npos) return false;
  int depth = 0;
  for (const auto& part : p) {
    if (part == "..") --depth;
    else if (part != "." && !part.empty()) ++depth;
    if (depth < 0) return false;
  }
  return depth > 0;
}

tl::unexpected<std::string> refuse(std::string_view why) {
  return tl::unexpected("config rejected: " + std::string(why));
}

tl::expected<void, std::string> check_providers(const json& doc, const char* section) {
  auto it = doc.find(section);
  if (it == doc.end()) return {};
  if (!it->is_object()) return refuse(std::string(section) + " is not an object");
  for (const auto& [name, provider] : it->items()) {
    if (!provider.is_object()) return refuse(std::string(section) + " entry is not an object");
    auto path = provider.find("path");
    if (path == provider.end()) continue;
    if (!path->is_string() || !inside_run_folder(path->get<std::string>()))
      return refuse("provider path outside the run folder");
  }
  return {};
}

}  // namespace

tl::expected<void, std::string> check_core_config(std::string_view config) {
  json doc = json::parse(config, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return refuse("not a JSON object");

  auto controller = doc.find("external-controller");
  if (controller == doc.end() || !controller->is_string() || !loopback_endpoint(controller->get<std::string>()))
    return refuse("external-controller must listen on a loopback address");
  auto tls = doc.find("external-controller-tls");
  if (tls != doc.end() && !(tls->is_string() && (tls->get<std::string>().empty() || loopback_endpoint(tls->get<std::string>()))))
    return refuse("external-controller-tls must listen on a loopback address");
  for (const char* key : {"external-controller-unix", "external-controller-pipe"})
    if (doc.contains(key)) return refuse(std::string(key) + " is not allowed");

  auto secret = doc.find("secret");
  if (secret == doc.end() || !secret->is_string() || secret->get<std::string>().empty())
    return refuse("secret is empty");

  auto lan = doc.find("allow-lan");
  if (lan != doc.end() && !(lan->is_boolean() && !lan->get<bool>())) return refuse("allow-lan must be false");
  auto bind = doc.find("bind-address");
  if (bind != doc.end() && !(bind->is_string() && loopback_host(bind->get<std::string>())))
    return refuse("bind-address must be a loopback address");

  for (const auto& [key, _] : doc.items())
    if (key.rfind("external-ui", 0) == 0) return refuse(key + " is not allowed");

  auto listeners = doc.find("listeners");
  if (listeners != doc.end()) {
    if (!listeners->is_array()) return refuse("listeners is not a list");
    for (const auto& l : *listeners) {
      auto listen = l.is_object() ? l.find("listen") : l.end();
      if (!l.is_object() || listen == l.end() || !listen->is_string() || !loopback_host(listen->get<std::string>()))
        return refuse("every listener must listen on a loopback address");
    }
  }

  auto dns = doc.find("dns");
  if (dns != doc.end() && dns->is_object()) {
    auto listen = dns->find("listen");
    if (listen != dns->end() && !(listen->is_string() && loopback_endpoint(listen->get<std::string>())))
      return refuse("dns listen must be a loopback address");
  }

  if (auto ok = check_providers(doc, "proxy-providers"); !ok) return ok;
  return check_providers(doc, "rule-providers");
}

}  // namespace tovan::helper
