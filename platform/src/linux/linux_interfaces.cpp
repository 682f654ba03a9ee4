/*
 * Collects the machine's network interfaces and the local address it would use towards the
 * outside. Links come from the interface index, getifaddrs and /sys; IPv6 addresses and routes
 * come from /proc, neighbours from read_neighbours. list_interfaces probes the local address,
 * fills the tables and gives everything to assemble, which builds the result. A file that cannot
 * be read leaves its part empty instead of stopping the listing.
 */
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <type_traits>

#include "neighbour_dump.hpp"
#include "tovan/platform/linux_net_tables.hpp"
#include "tovan/platform/net_interfaces.hpp"

namespace tovan::platform {
namespace {

// A file that cannot be opened gives an empty string.
std::string read_text(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Reads as signed first, so that the -1 the kernel may show for an unknown link speed becomes no
// value instead of a huge unsigned one.
template <class T>
std::optional<T> read_number(const std::filesystem::path& p) {
  std::ifstream in(p);
  long long v = 0;
  if (!(in >> v) || v < 0) return std::nullopt;
  return static_cast<T>(v);
}

std::uint8_t prefix_of(const sockaddr_in* mask) {
  if (!mask) return 32;
  return static_cast<std::uint8_t>(__builtin_popcount(mask->sin_addr.s_addr));
}

// Builds the list in three passes: names and indexes, then flags and addresses, then details from
// /sys. Later passes only fill in links the first one found.
std::vector<linux_net::Link> read_links() {
  std::vector<linux_net::Link> links;
  if (auto* names = ::if_nameindex()) {
    for (auto* p = names; p->if_index != 0 && p->if_name != nullptr; ++p) {
      linux_net::Link l;
      l.index = p->if_index;
      l.name = p->if_name;
      links.push_back(std::move(l));
    }
    ::if_freenameindex(names);
  }
  ifaddrs* all = nullptr;
  if (::getifaddrs(&all) == 0) {
    for (auto* a = all; a != nullptr; a = a->ifa_next) {
      if (!a->ifa_name) continue;
      for (auto& l : links) {
        if (l.name != a->ifa_name) continue;
        // getifaddrs gives one entry per address, so an interface can turn up several times; one
        // running entry is enough.
        l.running = l.running || (a->ifa_flags & IFF_RUNNING);
        if (!a->ifa_addr) break;
        if (a->ifa_addr->sa_family == AF_PACKET) {
          const auto* ll = reinterpret_cast<const sockaddr_ll*>(a->ifa_addr);
          // Only six-byte hardware addresses are taken; other lengths leave mac as it was.
          if (ll->sll_halen == 6) {
            MacAddress m{};
            std::memcpy(m.data(), ll->sll_addr, 6);
            l.mac = m;
          }
        } else if (a->ifa_addr->sa_family == AF_INET) {
          IpAddr addr;
          std::memcpy(addr.bytes.data(), &reinterpret_cast<const sockaddr_in*>(a->ifa_addr)->sin_addr, 4);
          l.ipv4.push_back({addr, prefix_of(reinterpret_cast<const sockaddr_in*>(a->ifa_netmask))});
        }
        break;
      }
    }
    ::freeifaddrs(all);
  }
  const std::filesystem::path sys = "/sys/class/net";
  for (auto& l : links) {
    // Kernel names never hold a slash, but a path is built from it.
    if (l.name.find('/') != std::string::npos || l.name == "." || l.name == "..") continue;
    const auto dir = sys / l.name;
    l.arp_type = read_number<std::uint32_t>(dir / "type").value_or(0);
    std::error_code ec;
    l.wireless = std::filesystem::exists(dir / "wireless", ec) || std::filesystem::exists(dir / "phy80211", ec);
    l.operstate = read_text(dir / "operstate");
    // The kernel ends the text with a newline; only the bare word is kept.
    while (!l.operstate.empty() && std::isspace(static_cast<unsigned char>(l.operstate.back())))
      l.operstate.pop_back();
    l.mtu = read_number<std::uint32_t>(dir / "mtu");
    l.speed_mbps = read_number<std::uint64_t>(dir / "speed");
    auto rx = read_number<std::uint64_t>(dir / "statistics" / "rx_bytes");
    auto tx = read_number<std::uint64_t>(dir / "statistics" / "tx_bytes");
    // Counters are kept only as a pair, stamped with the time they were read.
    if (rx && tx) l.stats = InterfaceStats{*rx, *tx, std::chrono::system_clock::now()};
  }
  return links;
}

// A datagram socket "connected" to an outside address sends nothing but
// makes the system pick the route and the local address it would use.
template <class SockAddr>
constexpr auto family_member() {
  // The two address types name their family field differently; a pointer to member lets one
  // template set either.
  if constexpr (std::is_same_v<SockAddr, sockaddr_in>)
    return &sockaddr_in::sin_family;
  else
    return &sockaddr_in6::sin6_family;
}

template <class SockAddr>
bool local_end_towards(int family, const SockAddr& to, SockAddr& me) {
  const int fd = ::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  SockAddr any{};
  any.*family_member<SockAddr>() = static_cast<sa_family_t>(family);
  socklen_t len = sizeof me;
  // Binding the empty address leaves the choice of local address to connect, and getsockname then
  // reads it. me holds an answer only when all three succeed.
  const bool ok = ::bind(fd, reinterpret_cast<const sockaddr*>(&any), sizeof any) == 0 &&
                  ::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0 &&
                  ::getsockname(fd, reinterpret_cast<sockaddr*>(&me), &len) == 0;
  ::close(fd);
  return ok;
}

}  // namespace

std::optional<IpAddr> LinuxInterfaceSource::probe_local_address() {
  sockaddr_in to4{}, me4{};
  to4.sin_family = AF_INET;
  to4.sin_port = htons(1);
  ::inet_pton(AF_INET, "10.254.254.254", &to4.sin_addr);
  // IPv4 is asked first; IPv6 is tried only when that fails.
  if (local_end_towards(AF_INET, to4, me4)) {
    IpAddr a;
    std::memcpy(a.bytes.data(), &me4.sin_addr, 4);
    return a;
  }
  sockaddr_in6 to6{}, me6{};
  to6.sin6_family = AF_INET6;
  to6.sin6_port = htons(1);
  ::inet_pton(AF_INET6, "fdff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", &to6.sin6_addr);
  if (local_end_towards(AF_INET6, to6, me6)) {
    IpAddr a;
    a.v6 = true;
    std::memcpy(a.bytes.data(), &me6.sin6_addr, 16);
    return a;
  }
  return std::nullopt;
}

std::vector<NetInterface> LinuxInterfaceSource::list_interfaces() {
  const auto local = probe_local_address();
  linux_net::Tables t;
  t.inet6 = linux_net::parse_if_inet6(read_text("/proc/net/if_inet6"));
  t.routes4 = linux_net::parse_ipv4_routes(read_text("/proc/net/route"));
  t.routes6 = linux_net::parse_ipv6_routes(read_text("/proc/net/ipv6_route"));
  t.neighbours = linux_net::read_neighbours();
  return linux_net::assemble(read_links(), t, local);
}

}  // namespace tovan::platform
