/*
 * Builds the list of network interfaces from the system's adapter records. list_interfaces fetches
 * the records, the neighbour table and the local address used for outgoing traffic, and
 * interfaces_from joins the three without any system call of its own. Traffic counters are added
 * afterwards, one query per interface. The adapter records are a linked list inside one buffer,
 * which has to stay alive until interfaces_from returns.
 */
#include "tovan/platform/net_interfaces.hpp"

#include "tovan/platform/win_adapters.hpp"

#include <ws2tcpip.h>
#include <netioapi.h>

#include <cstring>
#include <memory>

#include "gateway_mac.hpp"
#include "wide.hpp"

namespace tovan::platform {
namespace win {
namespace {

std::uint8_t oper_state_of(IF_OPER_STATUS s) {
  switch (s) {
    case IfOperStatusUp: return kOperUp;
    case IfOperStatusDown: return kOperDown;
    case IfOperStatusTesting: return kOperTesting;
    case IfOperStatusDormant: return kOperDormant;
    case IfOperStatusNotPresent: return kOperNotPresent;
    case IfOperStatusLowerLayerDown: return kOperLowerLayerDown;
    default: return kOperUnknown;
  }
}

// The system says "unknown" with the largest value.
std::optional<std::uint64_t> speed_of(ULONG64 bits_per_second) {
  // Zero is treated as unknown too, so a caller never gets a speed of 0.
  if (bits_per_second == 0 || bits_per_second == ~ULONG64{0}) return std::nullopt;
  return bits_per_second;
}

// Keeps the first occurrence and thus the system's order.
void push_once(std::vector<IpAddr>& list, const IpAddr& a) {
  for (const auto& x : list)
    if (x == a) return;
  list.push_back(a);
}

}  // namespace

// Gives nothing for a null pointer or a family other than IPv4 and IPv6. An IPv4 address fills
// only the first four bytes.
std::optional<IpAddr> ip_of(const SOCKADDR* sa) {
  if (sa == nullptr) return std::nullopt;
  IpAddr a;
  if (sa->sa_family == AF_INET) {
    std::memcpy(a.bytes.data(), &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, 4);
    return a;
  }
  if (sa->sa_family == AF_INET6) {
    a.v6 = true;
    std::memcpy(a.bytes.data(), &reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr, 16);
    return a;
  }
  return std::nullopt;
}

std::vector<NetInterface> interfaces_from(const IP_ADAPTER_ADDRESSES* first, std::span<const Neighbour> neighbours,
                                          const std::optional<IpAddr>& local) {
  std::vector<NetInterface> out;
  for (const auto* a = first; a != nullptr; a = a->Next) {
    NetInterface n;
    // The IPv4 index is 0 when the adapter has no IPv4, and the IPv6 index then stands in.
    // Neighbour matching and the counter query both rely on this number.
    n.index = a->IfIndex != 0 ? a->IfIndex : a->Ipv6IfIndex;
    n.name = a->AdapterName != nullptr ? a->AdapterName : "";
    if (a->FriendlyName != nullptr) n.friendly_name = narrow(a->FriendlyName);
    if (a->Description != nullptr) n.description = narrow(a->Description);
    n.if_type = a->IfType;
    n.oper_state = oper_state_of(a->OperStatus);
    n.flags = interface_flags(n.if_type, n.oper_state == kOperUp);
    if (a->PhysicalAddressLength == 6) {
      MacAddress m{};
      std::memcpy(m.data(), a->PhysicalAddress, 6);
      n.mac = m;
    }
    for (const auto* u = a->FirstUnicastAddress; u != nullptr; u = u->Next) {
      auto ip = ip_of(u->Address.lpSockaddr);
      if (!ip) continue;
      const IpPrefix p{*ip, u->OnLinkPrefixLength};
      if (!ip->v6) {
        n.ipv4.push_back(p);
        continue;
      }
      // ipv6, ipv6_scope_ids and ipv6_flags run in parallel: entry 2 of each describes the same
      // address. Push to all three or to none.
      n.ipv6.push_back(p);
      n.ipv6_scope_ids.push_back(reinterpret_cast<const sockaddr_in6*>(u->Address.lpSockaddr)->sin6_scope_id);
      n.ipv6_flags.push_back({u->DadState == IpDadStateDeprecated, u->SuffixOrigin == IpSuffixOriginRandom,
                              u->DadState == IpDadStateTentative, u->DadState == IpDadStateDuplicate});
    }
    n.transmit_speed = speed_of(a->TransmitLinkSpeed);
    n.receive_speed = speed_of(a->ReceiveLinkSpeed);
    for (const auto* d = a->FirstDnsServerAddress; d != nullptr; d = d->Next)
      if (auto ip = ip_of(d->Address.lpSockaddr)) push_once(n.dns_servers, *ip);
    // Zero and the largest value both mean that no MTU is known.
    if (a->Mtu != 0 && a->Mtu != ~ULONG{0}) n.mtu = a->Mtu;
    n.dhcp_enabled = a->Dhcpv4Enabled != 0;
    // The default interface is the one that holds the local address found by the probe; without a
    // probe result none is marked here.
    if (local)
      for (const auto& p : local->v6 ? n.ipv6 : n.ipv4) n.is_default = n.is_default || p.addr == *local;

    // Gateways are gathered only for an interface that is up.
    if (n.oper_state == kOperUp) {
      NetGateway gw;
      for (const auto* g = a->FirstGatewayAddress; g != nullptr; g = g->Next) {
        auto ip = ip_of(g->Address.lpSockaddr);
        if (!ip) continue;
        push_once(ip->v6 ? gw.ipv6 : gw.ipv4, *ip);
      }
      detail::set_gateway_mac(gw, [&](const IpAddr& addr) -> std::optional<MacAddress> {
        for (const auto& nb : neighbours)
          if (nb.if_index == n.index && nb.addr == addr) return nb.mac;
        return std::nullopt;
      });
      // An adapter without gateway addresses keeps the field unset instead of holding an empty
      // gateway.
      if (!gw.ipv4.empty() || !gw.ipv6.empty()) n.gateway = std::move(gw);
    }
    out.push_back(std::move(n));
  }
  return out;
}

}  // namespace win

namespace {

// A datagram socket "connected" to an outside address sends nothing but
// makes the system pick the route and the local address it would use.
std::optional<IpAddr> local_end_towards(int family, const char* text) {
  sockaddr_storage to{}, me{};
  int to_len = 0;
  if (family == AF_INET) {
    auto* v4 = reinterpret_cast<sockaddr_in*>(&to);
    v4->sin_family = AF_INET;
    // Any port but 0 would do, since no datagram is sent.
    v4->sin_port = htons(1);
    ::inet_pton(AF_INET, text, &v4->sin_addr);
    to_len = sizeof(sockaddr_in);
  } else {
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&to);
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(1);
    ::inet_pton(AF_INET6, text, &v6->sin6_addr);
    to_len = sizeof(sockaddr_in6);
  }
  const SOCKET s = ::WSASocketW(family, SOCK_DGRAM, IPPROTO_UDP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET) return std::nullopt;
  int me_len = sizeof me;
  std::optional<IpAddr> out;
  // connect picks the route and getsockname then reads the local address it chose. With no route
  // connect fails, and the result stays empty.
  if (::connect(s, reinterpret_cast<const sockaddr*>(&to), to_len) == 0 &&
      ::getsockname(s, reinterpret_cast<sockaddr*>(&me), &me_len) == 0)
    out = win::ip_of(reinterpret_cast<const SOCKADDR*>(&me));
  ::closesocket(s);
  return out;
}

struct FreeTable {
  void operator()(void* p) const { ::FreeMibTable(p); }
};

}  // namespace

// IPv6 is tried only when IPv4 gives no address, so a machine with both reports its IPv4 one. The
// Winsock start must succeed before the first socket is made, and its cleanup comes after the last
// is closed.
std::optional<IpAddr> WinInterfaceSource::probe_local_address() {
  WSADATA wsa{};
  if (::WSAStartup(MAKEWORD(2, 2), &wsa) != 0) return std::nullopt;
  auto found = local_end_towards(AF_INET, "10.254.254.254");
  if (!found) found = local_end_towards(AF_INET6, "fdff:ffff:ffff:ffff:ffff:ffff:ffff:ffff");
  ::WSACleanup();
  return found;
}

std::vector<NetInterface> WinInterfaceSource::list_interfaces() {
  constexpr ULONG kFlags = GAA_FLAG_INCLUDE_GATEWAYS | GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST;
  // The list can grow between the sizing call and the reading one.
  ULONG size = 16 * 1024;
  std::unique_ptr<std::byte[]> buffer;
  ULONG status = ERROR_BUFFER_OVERFLOW;
  // A call that finds the buffer too small writes the needed size into size, so the next round
  // allocates that much. After four rounds it gives up.
  for (int attempt = 0; attempt < 4 && status == ERROR_BUFFER_OVERFLOW; ++attempt) {
    buffer = std::make_unique<std::byte[]>(size);
    status = ::GetAdaptersAddresses(AF_UNSPEC, kFlags, nullptr,
                                    reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.get()), &size);
  }
  // A failure looks the same to the caller as a machine without adapters.
  if (status != ERROR_SUCCESS) return {};
  const auto neighbours = win::read_neighbours();
  auto list = win::interfaces_from(reinterpret_cast<const IP_ADAPTER_ADDRESSES*>(buffer.get()), neighbours,
                                   probe_local_address());
  for (auto& n : list) {
    // The row is looked up by index alone. If that fails, the interface stays in the list without
    // counters from this call.
    MIB_IF_ROW2 row{};
    row.InterfaceIndex = n.index;
    if (::GetIfEntry2(&row) == NO_ERROR)
      n.stats = InterfaceStats{row.InOctets, row.OutOctets, std::chrono::system_clock::now()};
  }
  return list;
}

}  // namespace tovan::platform
