/*
 * Derives interface flags from type and state, formats MAC addresses and picks the default
 * interface. The pick goes from an interface the source marks as default to one holding the probed
 * local address, then to the first whose prefix contains it.
 */
#include "tovan/platform/net_interfaces.hpp"

#include <fmt/format.h>

namespace tovan::platform {
namespace {

// The address lies in the network of `p`. An IPv4 prefix of 0 or one past
// 32 covers every address, as the system's own tables treat it.
bool contains(const IpPrefix& p, const IpAddr& a) {
  if (p.addr.v6 != a.v6) return false;
  if (!a.v6 && (p.prefix_len == 0 || p.prefix_len > 32)) return true;
  // A prefix longer than the address, such as 129 for IPv6, contains nothing.
  if (p.prefix_len > a.bit_count()) return false;
  return mask_to_prefix(p.addr, p.prefix_len) == mask_to_prefix(a, p.prefix_len);
}

const std::vector<IpPrefix>& family(const NetInterface& n, const IpAddr& a) {
  return a.v6 ? n.ipv6 : n.ipv4;
}

}  // namespace

std::uint32_t interface_flags(std::uint32_t if_type, bool up) {
  std::uint32_t f = up ? kIfFlagUp : 0;
  switch (if_type) {
    case kIfTypeEthernet:
    case kIfTypeTokenRing:
    case kIfTypeWireless:
    case kIfTypeIeee1394: f |= kIfFlagBroadcast | kIfFlagMulticast; break;
    case kIfTypePpp:
    case kIfTypeTunnel: f |= kIfFlagPointToPoint | kIfFlagMulticast; break;
    case kIfTypeLoopback: f |= kIfFlagLoopback | kIfFlagMulticast; break;
    case kIfTypeAtm: f |= kIfFlagBroadcast | kIfFlagPointToPoint | kIfFlagMulticast; break;
    // An unlisted type gets no flag beyond the up flag.
    default: break;
  }
  return f;
}

tl::expected<NetInterface, std::string> find_default_interface(InterfaceSource& source) {
  auto list = source.list_interfaces();
  for (const auto& n : list)
    if (n.is_default) return n;
  auto local = source.probe_local_address();
  if (!local) return tl::unexpected(std::string("Local IP address not found"));

  const NetInterface* holder = nullptr;
  for (const auto& n : list) {
    const auto& addrs = family(n, *local);
    bool exact = false;
    for (const auto& p : addrs) exact = exact || p.addr == *local;
    if (exact) {
      holder = &n;
      break;
    }
    // The first containing interface is kept as a fallback, but the scan goes on because a later
    // interface may hold the exact address, which wins.
    if (!holder)
      for (const auto& p : addrs)
        if (contains(p, *local)) {
          holder = &n;
          break;
        }
  }
  if (!holder) return tl::unexpected(std::string("Default interface not found"));
  // If several rows share the holder's index, the first of them is returned, even when a later one
  // matched.
  for (const auto& n : list)
    if (n.index == holder->index) return n;
  return *holder;
}

std::string format_mac_address(const MacAddress& mac) {
  return fmt::format("{:02x}:{:02x}:{:02x}:{:02x}:{:02x}:{:02x}", mac[0], mac[1], mac[2], mac[3],
                     mac[4], mac[5]);
}

}  // namespace tovan::platform
