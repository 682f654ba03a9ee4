/*
 * Turns facts about the machine and its network into short strings: a digest that stands for the
 * current network, the machine GUID and a readable Windows version. network_fingerprint hashes
 * whatever network_description returns, so changing the wording of that text changes the digests
 * made from it.
 */
#include "tovan/platform/network_identity.hpp"

#include "tovan/core/decimal.hpp"
#include "tovan/core/digest.hpp"
#include "tovan/core/utf8.hpp"
#include "tovan/platform/registry_values.hpp"

namespace tovan::platform {
namespace {

constexpr std::uint32_t kKeyWow64_64Key = 0x0100;

// The build text as an unsigned 32-bit decimal: an optional "+", then digits
// only, no overflow.
std::optional<std::uint32_t> build_number(std::string_view text) {
  auto n = parse_u64(text);
  if (!n || *n > 0xFFFFFFFFu) return std::nullopt;
  return static_cast<std::uint32_t>(*n);
}

std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  // The search resumes after the inserted text, so a replacement that contains `from` is not
  // replaced again.
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

// Leading and trailing white space vanishes, since flush adds a space only between two non-empty
// pieces.
std::string collapse_white_space(std::string_view text) {
  std::string out;
  std::string piece;
  std::size_t pos = 0;
  auto flush = [&] {
    if (piece.empty()) return;
    if (!out.empty()) out += ' ';
    out += piece;
    piece.clear();
  };
  while (pos < text.size()) {
    const std::size_t at = pos;
    const char32_t cp = utf8::next(text, pos);
    if (utf8::is_white_space(cp))
      flush();
    else
      piece.append(text.substr(at, pos - at));
  }
  flush();
  return out;
}

}  // namespace

bool has_local_network(InterfaceSource& source) {
  for (const auto& n : source.list_interfaces())
    if ((n.flags & kIfFlagUp) && !(n.flags & kIfFlagLoopback) && n.gateway) return true;
  return false;
}

std::string network_description(const std::optional<NetInterface>& iface) {
  if (!iface) return "unknown";
  if (!iface->gateway) return "if:" + iface->name;
  const auto& gw = *iface->gateway;
  const std::string mac = format_mac_address(gw.mac);
  // An all-zero MAC counts as not resolved; the gateway's first IPv4 address then stands in for
  // it.
  if (mac != "00:00:00:00:00:00") return "mac:" + mac;
  if (gw.ipv4.empty()) return "gw:None";
  return "gw:Some(" + ip_to_text(gw.ipv4.front()) + ")";
}

std::string network_fingerprint(InterfaceSource& source) {
  auto iface = find_default_interface(source);
  // Without a default interface the digest is that of "unknown", so the caller gets no error.
  return digest_hex(network_description(iface ? std::optional(*iface) : std::nullopt));
}

std::optional<std::string> read_machine_guid(Registry& registry) {
  if (!registry.open_key(Hive::LocalMachine, kCryptographyKey, kKeyRead | kKeyWow64_64Key))
    return std::nullopt;
  auto value = registry.get_value(Hive::LocalMachine, kCryptographyKey, "MachineGuid");
  if (!value) return std::nullopt;
  auto text = registry_text(*value);
  if (!text) return std::nullopt;
  return *text;
}

std::string os_description(Registry& registry) {
  if (!registry.open_key(Hive::LocalMachine, kWindowsVersionKey, kKeyRead)) return "windows";
  auto text = [&](std::string_view name) {
    auto v = registry.get_value(Hive::LocalMachine, kWindowsVersionKey, name);
    auto t = v ? registry_text(*v) : tl::unexpected(v.error());
    // A missing or non-text value becomes empty, and the description is still built from the rest.
    return t ? *t : std::string();
  };
  const std::string build = text("CurrentBuild");
  std::string product = text("ProductName");
  const std::string display = text("DisplayVersion");
  // The product name of Windows 11 still says "Windows 10"; the build tells.
  if (auto n = build_number(build); n && *n > 21999)
    product = replace_all(std::move(product), "Windows 10", "Windows 11");
  // With build 22631, product "Windows 10 Pro" and no display version, this gives "Windows 11 Pro
  // (22631)"; collapsing removes the double space the empty value leaves.
  return collapse_white_space(product + " " + display + " (" + build + ")");
}

}  // namespace tovan::platform
