/*
 * Turns the kernel's network tables, text from /proc and binary netlink messages, into the
 * program's own records and joins them per interface. The text parsers split each line into fields
 * and drop a line that is too short or does not parse, so an odd row costs only itself. The
 * netlink parsers instead mark the dump failed when a message's length makes no sense, and keep
 * their progress in the dump object so that it can be carried from chunk to chunk. assemble() then
 * merges the parsed tables with the links. All input comes in as arguments; nothing is read from
 * the system here.
 */
#include "tovan/platform/linux_net_tables.hpp"

#include <linux/inet_diag.h>
#include <linux/neighbour.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <charconv>
#include <cstring>
#include <sstream>

#include "gateway_mac.hpp"

namespace tovan::platform::linux_net {
namespace {

// Bits of a route's flags column. Both must be set for a gateway to count.
constexpr std::uint32_t kRtfUp = 0x1;
constexpr std::uint32_t kRtfGateway = 0x2;
// Set in an ARP row once the hardware address is known; rows without it are dropped.
constexpr std::uint32_t kAtfComplete = 0x2;

// Address flags from the if_inet6 table, which assemble() hands on as booleans.
constexpr std::uint32_t kIfaTemporary = 0x01;
constexpr std::uint32_t kIfaDadFailed = 0x08;
constexpr std::uint32_t kIfaDeprecated = 0x20;
constexpr std::uint32_t kIfaTentative = 0x40;
constexpr std::uint32_t kScopeLink = 0x20;

std::vector<std::string> fields(const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> out;
  for (std::string f; in >> f;) out.push_back(std::move(f));
  return out;
}

// A blank line reaches f as an empty vector, so each caller checks the field count before it
// indexes.
template <class F>
void each_line(std::string_view text, bool skip_header, F&& f) {
  std::istringstream in{std::string(text)};
  std::string line;
  if (skip_header) std::getline(in, line);
  while (std::getline(in, line)) f(fields(line));
}

// Sixteen digits fill 64 bits, hence the limit. The whole text has to be digits: "1F90" gives
// 8080, while "0x2" stops at the x and gives nothing.
std::optional<std::uint64_t> hex(std::string_view s) {
  std::uint64_t v = 0;
  if (s.empty() || s.size() > 16) return std::nullopt;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v, 16);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// An IPv4 address as the kernel prints a network-order word: the word's
// bytes in memory are the address's bytes.
std::optional<IpAddr> ipv4_word(std::string_view s) {
  auto v = hex(s);
  // With exactly eight digits the cast to 32 bits loses nothing. On a little-endian host
  // "0101A8C0" lies in memory as C0 A8 01 01, which is 192.168.1.1.
  if (!v || s.size() != 8) return std::nullopt;
  const auto word = static_cast<std::uint32_t>(*v);
  IpAddr a;
  std::memcpy(a.bytes.data(), &word, 4);
  return a;
}

// 32 hex digits, most significant byte first.
std::optional<IpAddr> ipv6_hex(std::string_view s) {
  if (s.size() != 32) return std::nullopt;
  IpAddr a;
  a.v6 = true;
  for (std::size_t i = 0; i < 16; ++i) {
    auto b = hex(s.substr(2 * i, 2));
    if (!b) return std::nullopt;
    a.bytes[i] = static_cast<std::uint8_t>(*b);
  }
  return a;
}

std::optional<MacAddress> mac_text(std::string_view s) {
  if (s.size() != 17) return std::nullopt;
  MacAddress m{};
  for (std::size_t i = 0; i < 6; ++i) {
    // Six pairs and five colons make the 17 characters; the colons sit at 2, 5, 8, 11 and 14.
    if (i > 0 && s[3 * i - 1] != ':') return std::nullopt;
    auto b = hex(s.substr(3 * i, 2));
    if (!b) return std::nullopt;
    m[i] = static_cast<std::uint8_t>(*b);
  }
  return m;
}

// Tests the whole array, so an IPv4 address needs the bytes after its fourth to be zero too.
bool is_zero(const IpAddr& a) {
  for (auto b : a.bytes)
    if (b != 0) return false;
  return true;
}

template <class T>
void push_once(std::vector<T>& v, const T& x) {
  for (const auto& y : v)
    if (y == x) return;
  v.push_back(x);
}

}  // namespace

std::vector<RouteGateway> parse_ipv4_routes(std::string_view text) {
  std::vector<RouteGateway> out;
  each_line(text, true, [&](const std::vector<std::string>& f) {
    if (f.size() < 8) return;
    auto dest = ipv4_word(f[1]);
    auto gw = ipv4_word(f[2]);
    auto flags = hex(f[3]);
    auto mask = ipv4_word(f[7]);
    if (!dest || !gw || !flags || !mask) return;
    // Only a default route passes, with destination and mask both zero. A zero gateway means the
    // route has no router to name.
    if (!is_zero(*dest) || !is_zero(*mask) || is_zero(*gw)) return;
    if ((*flags & (kRtfUp | kRtfGateway)) != (kRtfUp | kRtfGateway)) return;
    out.push_back({f[0], *gw});
  });
  return out;
}

std::vector<RouteGateway> parse_ipv6_routes(std::string_view text) {
  std::vector<RouteGateway> out;
  each_line(text, false, [&](const std::vector<std::string>& f) {
    if (f.size() < 10) return;
    auto dest_len = hex(f[1]);
    auto gw = ipv6_hex(f[4]);
    auto flags = hex(f[8]);
    // A prefix length of 0 already marks the default route, so the destination itself is not
    // looked at.
    if (!dest_len || !gw || !flags || *dest_len != 0 || is_zero(*gw)) return;
    if ((*flags & (kRtfUp | kRtfGateway)) != (kRtfUp | kRtfGateway)) return;
    out.push_back({f[9], *gw});
  });
  return out;
}

std::vector<Neighbour> parse_arp(std::string_view text) {
  std::vector<Neighbour> out;
  each_line(text, true, [&](const std::vector<std::string>& f) {
    if (f.size() < 6) return;
    auto addr = parse_ipv4(f[0]);
    // hex() takes no prefix, so "0x2" is passed on as "2". A value without the prefix drops the
    // row.
    auto flags = f[2].starts_with("0x") ? hex(std::string_view(f[2]).substr(2)) : std::nullopt;
    auto mac = mac_text(f[3]);
    if (!addr || !flags || !mac || !(*flags & kAtfComplete)) return;
    out.push_back({f[5], *addr, *mac});
  });
  return out;
}

namespace {

// The kernel's records are read by copying: a buffer from recv() promises
// no alignment, and a length field may lie.
template <class T>
bool read_at(std::span<const std::uint8_t> bytes, std::size_t at, T& out) {
  // Written as a subtraction because at + sizeof(T) could wrap round; the first test keeps the
  // subtraction itself from doing so.
  if (at > bytes.size() || bytes.size() - at < sizeof(T)) return false;
  std::memcpy(&out, bytes.data() + at, sizeof(T));
  return true;
}

// An entry still being resolved, or one that failed, has none of these states. NUD_NOARP is left
// out too.
constexpr std::uint16_t kKnownStates = NUD_REACHABLE | NUD_STALE | NUD_DELAY | NUD_PROBE | NUD_PERMANENT;

std::optional<Neighbour> neighbour_message(std::span<const std::uint8_t> msg) {
  ndmsg nd{};
  if (!read_at(msg, NLMSG_HDRLEN, nd)) return std::nullopt;
  if (nd.ndm_family != AF_INET && nd.ndm_family != AF_INET6) return std::nullopt;
  if (!(nd.ndm_state & kKnownStates)) return std::nullopt;
  Neighbour n;
  n.index = static_cast<std::uint32_t>(nd.ndm_ifindex);
  n.addr.v6 = nd.ndm_family == AF_INET6;
  bool have_addr = false, have_mac = false;
  // The first attribute follows the 16-byte header and the 12-byte ndmsg, at offset 28.
  for (std::size_t at = NLMSG_HDRLEN + NLMSG_ALIGN(sizeof(ndmsg)); at < msg.size();) {
    rtattr attr{};
    // A bad length ends the walk, not the message: what was read before it still counts. Refusing
    // lengths below the header's size also keeps the loop from standing still.
    if (!read_at(msg, at, attr) || attr.rta_len < sizeof(rtattr) || attr.rta_len > msg.size() - at) break;
    const auto value = msg.subspan(at + RTA_LENGTH(0), attr.rta_len - RTA_LENGTH(0));
    // The size must fit the family, or the copy could overrun the array or leave part of the
    // address unset.
    if (attr.rta_type == NDA_DST && value.size() == (n.addr.v6 ? 16u : 4u)) {
      std::memcpy(n.addr.bytes.data(), value.data(), value.size());
      have_addr = true;
    } else if (attr.rta_type == NDA_LLADDR && value.size() == n.mac.size()) {
      std::memcpy(n.mac.data(), value.data(), value.size());
      have_mac = true;
    }
    // Attributes are padded to 4 bytes: a MAC has rta_len 4 + 6 = 10, and the next attribute
    // starts 12 bytes on.
    at += RTA_ALIGN(attr.rta_len);
  }
  bool zero_mac = true;
  for (auto b : n.mac) zero_mac = zero_mac && b == 0;
  // Index 0 names no interface, and assemble() reads it as a sign to go by the device name, so
  // such an entry must not get through.
  if (!have_addr || !have_mac || zero_mac || n.index == 0) return std::nullopt;
  return n;
}

}  // namespace

// Can be called for chunk after chunk: entries pile up in dump, and once done or failed is set a
// further call does nothing.
void parse_neighbour_dump(std::span<const std::uint8_t> bytes, NeighbourDump& dump) {
  for (std::size_t at = 0; at < bytes.size() && !dump.done && !dump.failed;) {
    nlmsghdr h{};
    // A message has to lie wholly inside the chunk. A length below the header's would let the walk
    // crawl or stop moving, so it fails the dump.
    if (!read_at(bytes, at, h) || h.nlmsg_len < NLMSG_HDRLEN || h.nlmsg_len > bytes.size() - at) {
      dump.failed = true;
      break;
    }
    const auto msg = bytes.subspan(at, h.nlmsg_len);
    if (h.nlmsg_type == NLMSG_DONE)
      dump.done = true;
    else if (h.nlmsg_type == NLMSG_ERROR)
      dump.failed = true;
    else if (h.nlmsg_type == RTM_NEWNEIGH)
      if (auto n = neighbour_message(msg)) dump.entries.push_back(std::move(*n));
    // Message types not handled above are stepped over in the same way.
    at += NLMSG_ALIGN(h.nlmsg_len);
  }
}

std::vector<std::uint64_t> parse_tcp_listeners(std::string_view text, std::uint16_t port) {
  constexpr std::uint64_t kListen = 0x0A;
  std::vector<std::uint64_t> out;
  each_line(text, true, [&](const std::vector<std::string>& f) {
    // sl local rem st queues timer retransmits uid timeout inode
    if (f.size() < 10) return;
    auto colon = f[1].rfind(':');
    if (colon == std::string::npos) return;
    // The port is in hex after the last colon: "0100007F:1F90" gives 8080.
    auto local_port = hex(std::string_view(f[1]).substr(colon + 1));
    auto state = hex(f[3]);
    std::uint64_t inode = 0;
    // Unlike the other columns the inode is decimal, so hex() would misread it.
    auto [end, ec] = std::from_chars(f[9].data(), f[9].data() + f[9].size(), inode);
    if (!local_port || !state || ec != std::errc() || end != f[9].data() + f[9].size()) return;
    if (*local_port == port && *state == kListen && inode != 0) out.push_back(inode);
  });
  return out;
}

// Walks the messages as parse_neighbour_dump() does, with the same rules for done and failed.
void parse_listener_dump(std::span<const std::uint8_t> bytes, std::uint16_t port, ListenerDump& dump) {
  constexpr std::uint8_t kListen = 10;  // TCP_LISTEN
  for (std::size_t at = 0; at < bytes.size() && !dump.done && !dump.failed;) {
    nlmsghdr h{};
    if (!read_at(bytes, at, h) || h.nlmsg_len < NLMSG_HDRLEN || h.nlmsg_len > bytes.size() - at) {
      dump.failed = true;
      break;
    }
    if (h.nlmsg_type == NLMSG_DONE) {
      dump.done = true;
    } else if (h.nlmsg_type == NLMSG_ERROR) {
      dump.failed = true;
    } else if (h.nlmsg_type == SOCK_DIAG_BY_FAMILY) {
      // Testing nlmsg_len first keeps a short message from being filled up with bytes of the next
      // one, since read_at() knows only where the chunk ends.
      inet_diag_msg m{};
      // The port is in network order, whatever the host's.
      if (h.nlmsg_len >= NLMSG_HDRLEN + sizeof m && read_at(bytes, at + NLMSG_HDRLEN, m) &&
          (m.idiag_family == AF_INET || m.idiag_family == AF_INET6) && m.idiag_state == kListen &&
          ntohs(m.id.idiag_sport) == port && m.idiag_inode != 0)
        dump.inodes.push_back(m.idiag_inode);
    }
    at += NLMSG_ALIGN(h.nlmsg_len);
  }
}

std::vector<Inet6Address> parse_if_inet6(std::string_view text) {
  std::vector<Inet6Address> out;
  each_line(text, false, [&](const std::vector<std::string>& f) {
    if (f.size() < 6) return;
    auto addr = ipv6_hex(f[0]);
    auto index = hex(f[1]);
    auto plen = hex(f[2]);
    auto scope = hex(f[3]);
    auto flags = hex(f[4]);
    // The prefix length is hex as well: "40" is /64, and "80" is /128, the longest accepted.
    if (!addr || !index || !plen || !scope || !flags || *plen > 128) return;
    out.push_back({static_cast<std::uint32_t>(*index), {*addr, static_cast<std::uint8_t>(*plen)},
                   static_cast<std::uint32_t>(*scope), static_cast<std::uint32_t>(*flags)});
  });
  return out;
}

std::uint32_t if_type_of(const Link& link) {
  switch (link.arp_type) {
    // Wireless cards report the same type number as wired ones, so the link's own flag tells them
    // apart.
    case 1: return link.wireless ? kIfTypeWireless : kIfTypeEthernet;  // ARPHRD_ETHER
    case 19: return kIfTypeAtm;
    case 24: return kIfTypeIeee1394;
    case 512: return kIfTypePpp;
    case 772: return kIfTypeLoopback;
    case 800: return kIfTypeTokenRing;
    case 768:    // IP in IP
    case 769:    // IPv6 in IPv6
    case 776:    // SIT
    case 778:    // GRE
    case 823:    // IPv6 GRE
    case 65534:  // tun devices
      return kIfTypeTunnel;
    default: return kIfTypeOther;
  }
}

std::uint8_t oper_state_of(const Link& link) {
  const auto& s = link.operstate;
  if (s == "up") return kOperUp;
  if (s == "down") return kOperDown;
  if (s == "lowerlayerdown") return kOperLowerLayerDown;
  if (s == "testing") return kOperTesting;
  if (s == "dormant") return kOperDormant;
  if (s == "notpresent") return kOperNotPresent;
  // Loopback and most tunnels never report a state; carrier tells.
  return link.running ? kOperUp : kOperUnknown;
}

// Gives one NetInterface per link, in the order of links. Type and state are set first because the
// flags are computed from them.
std::vector<NetInterface> assemble(const std::vector<Link>& links, const Tables& tables,
                                   const std::optional<IpAddr>& local) {
  std::vector<NetInterface> out;
  for (const auto& link : links) {
    NetInterface n;
    n.index = link.index;
    n.name = n.friendly_name = link.name;
    n.if_type = if_type_of(link);
    n.oper_state = oper_state_of(link);
    n.flags = interface_flags(n.if_type, n.oper_state == kOperUp);
    n.mac = link.mac;
    n.ipv4 = link.ipv4;
    // The three IPv6 lists grow together, so position i describes the same address in each of
    // them.
    for (const auto& a : tables.inet6) {
      if (a.index != link.index) continue;
      n.ipv6.push_back(a.prefix);
      // Only a link-local address needs its link named; the others get 0.
      n.ipv6_scope_ids.push_back(a.scope == kScopeLink ? link.index : 0);
      n.ipv6_flags.push_back({(a.flags & kIfaDeprecated) != 0, (a.flags & kIfaTemporary) != 0,
                              (a.flags & kIfaTentative) != 0, (a.flags & kIfaDadFailed) != 0});
    }
    n.mtu = link.mtu;
    // Megabits become bits per second: 1000 gives 1000000000. Without a known speed both fields
    // keep their initial value.
    if (link.speed_mbps) n.transmit_speed = n.receive_speed = *link.speed_mbps * 1000000;
    n.stats = link.stats;
    // The default interface is the one that carries the local address, whatever the route tables
    // say.
    if (local)
      for (const auto& p : local->v6 ? n.ipv6 : n.ipv4) n.is_default = n.is_default || p.addr == *local;

    // A link that is not up gets no gateway, even if a route still names it.
    if (n.oper_state == kOperUp) {
      NetGateway gw;
      // Two default routes through the same router give one entry, in the place of the first.
      for (const auto& r : tables.routes4)
        if (r.device == link.name) push_once(gw.ipv4, r.gateway);
      for (const auto& r : tables.routes6)
        if (r.device == link.name) push_once(gw.ipv6, r.gateway);
      detail::set_gateway_mac(gw, [&](const IpAddr& a) -> std::optional<MacAddress> {
        for (const auto& nb : tables.neighbours)
          if ((nb.index != 0 ? nb.index == link.index : nb.device == link.name) && nb.addr == a) return nb.mac;
        return std::nullopt;
      });
      if (!gw.ipv4.empty() || !gw.ipv6.empty()) n.gateway = std::move(gw);
    }
    out.push_back(std::move(n));
  }
  return out;
}

}  // namespace tovan::platform::linux_net
