#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "tovan/core/ip_text.hpp"
#include "tovan/core/json.hpp"
#include "tovan/core/mihomo_config.hpp"
#include "tovan/helper/launch.hpp"

namespace tovan::helper {
namespace {

using json::Value;

bool loopback_host(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  auto ip = parse_ip(host);
  if (!ip) return false;
  if (!ip->v6) return ip->bytes[0] == 127;
  static constexpr std::array<std::uint8_t, 16> v6_loopback{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return ip->bytes == v6_loopback;
}

// "host:port" with an IPv4 address or a bracketed IPv6 address.
bool loopback_endpoint(std::string_view addr) {
  std::string_view host;
  if (!addr.empty() && addr.front() == '[') {
    auto close = addr.find(']');
    if (close == std::string_view::npos || close + 1 >= addr.size() || addr[close + 1] != ':') return false;
    host = addr.substr(0, close + 1);
  } else {
    auto colon = addr.rfind(':');
    if (colon == std::string_view::npos) return false;
    host = addr.substr(0, colon);
  }
  return loopback_host(host);
}

// A provider file name that resolves inside the run folder.
bool inside_run_folder(const std::string& path) {
  if (path.empty() || path.find('\0') != std::string::npos) return false;
  std::filesystem::path p(path);
  // "/x" is no absolute path on Windows, yet names the root of the drive.
  if (p.is_absolute() || p.has_root_name() || p.has_root_directory()) return false;
  if (path.find('\\') != std::string::npos) return false;
  int depth = 0;
  for (const auto& part : p) {
    if (part == "..") --depth;
    else if (part != "." && !part.empty()) ++depth;
    if (depth < 0) return false;
  }
  return depth > 0;
}

char ascii_upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

// Windows opens a device for these names in any folder, whatever extension
// follows and in any case; "¹", "²" and "³" count as digits there.
bool device_name(std::string_view part) {
  std::string stem(part.substr(0, part.find('.')));
  while (!stem.empty() && stem.back() == ' ') stem.pop_back();
  for (char& c : stem) c = ascii_upper(c);
  static constexpr std::string_view kNames[] = {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"};
  if (std::find(std::begin(kNames), std::end(kNames), stem) != std::end(kNames)) return true;
  if (!stem.starts_with("COM") && !stem.starts_with("LPT")) return false;
  const std::string_view number = std::string_view(stem).substr(3);
  if (number.size() == 1) return number[0] >= '0' && number[0] <= '9';
  return number == "\xC2\xB9" || number == "\xC2\xB2" || number == "\xC2\xB3";
}

// Why the core, as LocalSystem or root, would open something other than the
// file named: a device, an alternate data stream ("a:b"), or a part that
// Windows opens without its trailing dots and blanks. Nothing when it is plain.
std::optional<std::string_view> unplain_path(std::string_view path) {
  if (path.find(':') != std::string_view::npos) return "provider path names a stream";
  for (std::size_t at = 0; at <= path.size();) {
    const std::size_t end = std::min(path.find('/', at), path.size());
    const std::string_view part = path.substr(at, end - at);
    if (device_name(part)) return "provider path names a device";
    if (part != "." && part != ".." && (part.ends_with('.') || part.ends_with(' ')))
      return "provider path part ends in a dot or a blank";
    at = end + 1;
  }
  return std::nullopt;
}

tl::unexpected<std::string> refuse(std::string_view why) {
  return tl::unexpected("config rejected: " + std::string(why));
}

// The core reads the text as YAML, whose readers disagree on which of two
// equal keys wins, so a repeat anywhere could smuggle a second value past us.
const std::string* repeated_key(const Value& v) {
  if (const auto* array = v.if_array()) {
    for (const auto& item : *array)
      if (const auto* key = repeated_key(item)) return key;
  } else if (const auto* object = v.if_object()) {
    std::vector<const std::string*> keys;
    for (const auto& m : *object) keys.push_back(&m.key);
    std::sort(keys.begin(), keys.end(), [](auto* a, auto* b) { return *a < *b; });
    auto twice = std::adjacent_find(keys.begin(), keys.end(), [](auto* a, auto* b) { return *a == *b; });
    if (twice != keys.end()) return *twice;
    for (const auto& m : *object)
      if (const auto* key = repeated_key(m.value)) return key;
  }
  return nullptr;
}

bool same_but_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size() || a == b) return false;
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  for (std::size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

// The core decodes providers and listeners without regard to the keys'
// case, so a "Path" beside a checked "path" would reach it unchecked.
tl::expected<const Value*, std::string> checked_member(const Value& object, std::string_view key) {
  for (const auto& m : *object.if_object())
    if (same_but_case(m.key, key)) return refuse("key " + m.key + " differs from " + std::string(key) + " only in case");
  return object.find(key);
}

bool is_string_where(const Value* v, bool (*ok)(std::string_view)) {
  const auto* s = v ? v->if_string() : nullptr;
  return s && ok(*s);
}

tl::expected<void, std::string> check_providers(const Value& doc, const char* section) {
  const Value* list = doc.find(section);
  if (!list) return {};
  const auto* providers = list->if_object();
  if (!providers) return refuse(std::string(section) + " is not an object");
  for (const auto& [name, provider] : *providers) {
    if (!provider.if_object()) return refuse(std::string(section) + " entry is not an object");
    auto member = checked_member(provider, "path");
    if (!member) return tl::unexpected(member.error());
    const Value* path = *member;
    if (!path) continue;
    if (!path->if_string() || !inside_run_folder(*path->if_string()))
      return refuse("provider path outside the run folder");
    if (auto why = unplain_path(*path->if_string())) return refuse(*why);
  }
  return {};
}

tl::expected<void, std::string> check_listeners(const Value& doc) {
  if (const Value* listeners = doc.find("listeners")) {
    const auto* list = listeners->if_array();
    if (!list) return refuse("listeners is not a list");
    for (const auto& l : *list) {
      if (!l.if_object()) return refuse("every listener must listen on a loopback address");
      auto listen = checked_member(l, "listen");
      if (!listen) return tl::unexpected(listen.error());
      if (!is_string_where(*listen, loopback_host)) return refuse("every listener must listen on a loopback address");
    }
  }
  if (const Value* dns = doc.find("dns"); dns && dns->if_object()) {
    auto listen = checked_member(*dns, "listen");
    if (!listen) return tl::unexpected(listen.error());
    if (*listen && !is_string_where(*listen, loopback_endpoint)) return refuse("dns listen must be a loopback address");
  }
  return {};
}

}  // namespace

tl::expected<void, std::string> check_core_config(std::string_view config) {
  auto parsed = json::parse_strict(config);
  if (!parsed || !parsed->if_object()) return refuse("not a JSON object");
  const Value& doc = *parsed;
  if (const auto* key = repeated_key(doc)) return refuse("repeated key " + *key);

  for (const auto& m : *doc.if_object())
    if (std::find(core_config_keys.begin(), core_config_keys.end(), m.key) == core_config_keys.end())
      return refuse(m.key + " is not allowed");

  if (!is_string_where(doc.find("external-controller"), loopback_endpoint))
    return refuse("external-controller must listen on a loopback address");

  const Value* secret = doc.find("secret");
  if (!secret || !secret->if_string() || secret->if_string()->empty()) return refuse("secret is empty");

  const Value* lan = doc.find("allow-lan");
  if (lan && !(lan->if_bool() && !*lan->if_bool())) return refuse("allow-lan must be false");
  const Value* bind = doc.find("bind-address");
  if (bind && !is_string_where(bind, loopback_host)) return refuse("bind-address must be a loopback address");

  if (auto ok = check_listeners(doc); !ok) return ok;
  if (auto ok = check_providers(doc, "proxy-providers"); !ok) return ok;
  return check_providers(doc, "rule-providers");
}

}  // namespace tovan::helper
