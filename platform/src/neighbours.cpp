/*
 * Fills in gateway MAC addresses that an interface list lacks by asking a neighbour resolver.
 * GatewayResolvingSource wraps another source and completes its rows; PollingNeighbourResolver
 * answers from the neighbour table and solicits an address only when it is not there.
 */
#include "tovan/platform/neighbours.hpp"

namespace tovan::platform {
namespace {

bool known(const MacAddress& mac) {
  for (auto b : mac)
    if (b != 0) return true;
  return false;
}

std::optional<MacAddress> first_resolved(NeighbourResolver& resolver, std::uint32_t index,
                                         const std::vector<IpAddr>& addrs) {
  for (const auto& a : addrs)
    if (auto m = resolver.resolve(index, a); m && known(*m)) return m;
  return std::nullopt;
}

}  // namespace

void resolve_gateway_macs(std::vector<NetInterface>& interfaces, NeighbourResolver& resolver) {
  for (auto& n : interfaces) {
    if (!n.gateway || known(n.gateway->mac) || !(n.flags & kIfFlagUp) || !n.mac || !known(*n.mac)) continue;
    // IPv4 addresses are tried first, IPv6 only if none of them resolves; failing both, the MAC
    // stays all zero.
    auto m = first_resolved(resolver, n.index, n.gateway->ipv4);
    if (!m) m = first_resolved(resolver, n.index, n.gateway->ipv6);
    if (m) n.gateway->mac = *m;
  }
}

std::vector<NetInterface> GatewayResolvingSource::list_interfaces() {
  auto rows = inner_.list_interfaces();
  resolve_gateway_macs(rows, resolver_);
  return rows;
}

std::optional<MacAddress> PollingNeighbourResolver::resolve(std::uint32_t if_index, const IpAddr& addr) {
  // Sleeps up to polls_ times step_ before giving up, so an address that does not answer holds the
  // caller that long.
  if (auto m = table_.lookup(if_index, addr)) return m;
  table_.solicit(if_index, addr);
  for (int i = 0; i < polls_; ++i) {
    sleeper_.sleep_for(step_);
    if (auto m = table_.lookup(if_index, addr)) return m;
  }
  return std::nullopt;
}

}  // namespace tovan::platform
