/*
 * Looks up a neighbour's hardware address and nudges the kernel into finding one. Each lookup
 * reads the whole table afresh, over rtnetlink if that works and otherwise from the ARP text, then
 * scans it for the interface and address. A solicit only sends an empty datagram and reports
 * nothing, so its effect can be seen only in a later lookup.
 */
#include <arpa/inet.h>
#include <linux/neighbour.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <fstream>
#include <sstream>

#include "neighbour_dump.hpp"
#include "netlink_dump.hpp"
#include "tovan/platform/neighbours.hpp"

namespace tovan::platform {
namespace linux_net {
namespace {

// Closes its descriptor on every return path. A copy would close the same descriptor twice, so
// keep it where it is made.
struct Fd {
  int fd;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

std::optional<std::vector<Neighbour>> netlink_neighbours() {
  NetlinkDumper kernel(NETLINK_ROUTE);
  if (!kernel.valid()) return std::nullopt;
  struct {
    nlmsghdr h;
    ndmsg nd;
  } req{};
  // The header's 16 bytes and the ndmsg's 12 lie back to back, so the length is 28.
  req.h.nlmsg_len = sizeof req;
  req.h.nlmsg_type = RTM_GETNEIGH;
  req.h.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  req.h.nlmsg_seq = 1;
  req.nd.ndm_family = AF_UNSPEC;
  NeighbourDump dump;
  // Stopping on failed as well spares a wait for more data. dump() then returns true, so failed
  // has to be tested again below.
  const bool read = kernel.dump(req, [&](std::span<const std::uint8_t> chunk) {
    parse_neighbour_dump(chunk, dump);
    return dump.done || dump.failed;
  });
  if (!read || dump.failed) return std::nullopt;
  return std::move(dump.entries);
}

std::vector<Neighbour> arp_neighbours() {
  std::ifstream in("/proc/net/arp");
  std::ostringstream text;
  text << in.rdbuf();
  auto rows = parse_arp(text.str());
  // The text names devices only, while lookup() compares indexes, so they are filled in here.
  for (auto& r : rows) r.index = ::if_nametoindex(r.device.c_str());
  return rows;
}

}  // namespace

std::vector<Neighbour> read_neighbours() {
  if (auto rows = netlink_neighbours()) return std::move(*rows);
  return arp_neighbours();
}

}  // namespace linux_net

std::optional<MacAddress> LinuxNeighbourTable::lookup(std::uint32_t if_index, const IpAddr& addr) {
  for (const auto& n : linux_net::read_neighbours())
    if (n.index == if_index && n.addr == addr) return n.mac;
  return std::nullopt;
}

// Unprivileged programs may not add probe entries; a datagram makes the
// kernel resolve the next hop itself. Port 9 (discard) is meant to be sent to.
void LinuxNeighbourTable::solicit(std::uint32_t if_index, const IpAddr& addr) {
  linux_net::Fd s{::socket(addr.v6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0)};
  if (s.fd < 0) return;
  if (addr.v6) {
    sockaddr_in6 to{};
    to.sin6_family = AF_INET6;
    to.sin6_port = htons(9);
    std::memcpy(&to.sin6_addr, addr.bytes.data(), 16);
    to.sin6_scope_id = if_index;  // a link-local gateway names its link
    ::sendto(s.fd, "", 0, MSG_DONTWAIT, reinterpret_cast<const sockaddr*>(&to), sizeof to);
  } else {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(9);
    std::memcpy(&to.sin_addr, addr.bytes.data(), 4);
    ::sendto(s.fd, "", 0, MSG_DONTWAIT, reinterpret_cast<const sockaddr*>(&to), sizeof to);
  }
}

}  // namespace tovan::platform
