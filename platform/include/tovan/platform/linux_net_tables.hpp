#pragma once
// Readers of the kernel's network tables as text, and the assembly of
// adapter records from them, apart from the code that fetches them so they
// can be checked on fixed tables.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tovan/platform/net_interfaces.hpp"

namespace tovan::platform::linux_net {

struct RouteGateway {
  std::string device;
  IpAddr gateway;
  bool operator==(const RouteGateway&) const = default;
};

// Default routes through a gateway, in table order, from /proc/net/route
// (IPv4) and /proc/net/ipv6_route (IPv6).
std::vector<RouteGateway> parse_ipv4_routes(std::string_view text);
std::vector<RouteGateway> parse_ipv6_routes(std::string_view text);

struct Neighbour {
  std::string device;  // as /proc/net/arp names it; empty from rtnetlink
  IpAddr addr;
  MacAddress mac{};
  std::uint32_t index = 0;  // as rtnetlink gives it; 0 from /proc/net/arp
  bool operator==(const Neighbour&) const = default;
};

// Resolved entries of /proc/net/arp; incomplete ones are left out.
std::vector<Neighbour> parse_arp(std::string_view text);

// One read of an rtnetlink neighbour dump (RTM_NEWNEIGH messages, both
// families): the entries with a known hardware address, and whether the dump
// ended or broke off.
struct NeighbourDump {
  std::vector<Neighbour> entries;
  bool done = false;    // NLMSG_DONE seen
  bool failed = false;  // an error message or a malformed one
};
void parse_neighbour_dump(std::span<const std::uint8_t> bytes, NeighbourDump& dump);

struct Inet6Address {
  std::uint32_t index = 0;
  IpPrefix prefix;
  std::uint32_t scope = 0;  // the kernel's scope: 0x20 is link-local
  std::uint32_t flags = 0;  // IFA_F_* bits
  bool operator==(const Inet6Address&) const = default;
};

// /proc/net/if_inet6.
std::vector<Inet6Address> parse_if_inet6(std::string_view text);

// The socket inodes of TCP sockets listening on `port` (any local address),
// from /proc/net/tcp or /proc/net/tcp6.
std::vector<std::uint64_t> parse_tcp_listeners(std::string_view text, std::uint16_t port);

// One read of a sock_diag dump of TCP sockets (inet_diag messages, either
// family): the inodes of those listening on `port`, and whether the dump
// ended or broke off. The same answer as the text tables, without the
// kernel walking every connection of the machine to print them.
struct ListenerDump {
  std::vector<std::uint64_t> inodes;
  bool done = false;    // NLMSG_DONE seen
  bool failed = false;  // an error message or a malformed one
};
void parse_listener_dump(std::span<const std::uint8_t> bytes, std::uint16_t port, ListenerDump& dump);

// One link as the kernel lists it.
struct Link {
  std::uint32_t index = 0;
  std::string name;
  std::uint32_t arp_type = 0;  // ARPHRD_*
  bool wireless = false;
  std::string operstate;  // sysfs text: "up", "down", "unknown", ...
  bool running = false;   // IFF_RUNNING
  std::optional<MacAddress> mac;
  std::vector<IpPrefix> ipv4;
  std::optional<std::uint32_t> mtu;
  std::optional<std::uint64_t> speed_mbps;
  std::optional<InterfaceStats> stats;
};

struct Tables {
  std::vector<Inet6Address> inet6;
  std::vector<RouteGateway> routes4;
  std::vector<RouteGateway> routes6;
  std::vector<Neighbour> neighbours;
};

// The system's interface type for a link.
std::uint32_t if_type_of(const Link& link);
// The operational state of a NetInterface for a link.
std::uint8_t oper_state_of(const Link& link);

// One record per link, in the links' order; `local` decides the default flag.
std::vector<NetInterface> assemble(const std::vector<Link>& links, const Tables& tables,
                                   const std::optional<IpAddr>& local);

}  // namespace tovan::platform::linux_net
